/*
 * Checks decodeThumbnail against files made on the spot: PNGs assembled chunk by chunk around a
 * zlib stream, a text file under an image's name, and an SVG that refers to a FIFO. Each test
 * writes into the fixture's folder, which is removed afterwards. Besides the size of the returned
 * pixbuf, the tests watch side effects: the growth of the process's peak memory, and whether the
 * FIFO was opened for reading.
 */
#include "host/sheet/Thumbnail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace tessary::sheet {
namespace {

namespace fs = std::filesystem;

// Appends the most significant byte first, as PNG stores its numbers: 3000 becomes 00 00 0b b8.
void putBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xff);
}

// The length counts `data` alone, but the checksum covers the four letters of `kind` too, so an
// empty IEND still carries one.
void putChunk(std::string& out, const char* kind, const std::string& data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(kind, 4) + data;
  out += typed;
  putBigEndian(out, static_cast<std::uint32_t>(
                        ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// A grey PNG of side × side pixels: small on disk, side² × 3 bytes once decoded.
void writePng(const fs::path& path, std::uint32_t side) {
  z_stream stream{};
  // A failed assertion here returns from writePng only; the calling test goes on without the file.
  ASSERT_EQ(::deflateInit(&stream, 1), Z_OK);
  // Each row starts with its filter, none.
  std::string row(1 + std::size_t{side} * 3, '\x80');
  row[0] = '\0';
  std::string compressed;
  char buffer[1 << 16];
  // One pass more than there are rows: the last one has no input and only finishes the stream.
  for (std::uint32_t y = 0; y <= side; ++y) {
    const bool last = y == side;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A completely filled buffer may mean that more output is waiting, so deflate runs again until
    // it leaves room.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      ::deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  ::deflateEnd(&stream);
  std::string header;
  putBigEndian(header, side);
  putBigEndian(header, side);
  // The length is given because the literal holds zero bytes, the first of which would otherwise
  // end the string.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", compressed);
  putChunk(png, "IEND", "");
  std::ofstream(path, std::ios::binary) << png;
}

// The high-water mark, in kilobytes on Linux. It never falls, so the difference of two readings is
// growth beyond the earlier peak.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side out of each other's folders.
    folder_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
              ("thumbnail-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(ThumbnailTest, ImagesAreScaledToFit) {
  writePng(folder_ / "wide.png", 3000);
  GdkPixbuf* thumbnail = decodeThumbnail((folder_ / "wide.png").string(), 64);
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(thumbnail), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(thumbnail), 64);
  g_object_unref(thumbnail);
  std::ofstream(folder_ / "not-an-image.png") << "text";
  EXPECT_EQ(decodeThumbnail((folder_ / "not-an-image.png").string(), 64), nullptr);
}

// 16000 × 16000 declared in 0.7 MB: decoded whole, 768 MB for an icon.
TEST_F(ThumbnailTest, AnImageThatDeclaresTooManyPixelsIsNotDecoded) {
  const fs::path huge = folder_ / "huge.png";
  writePng(huge, 16000);
  // Read after the file is written, so that compressing it does not count.
  const long before = peakKilobytes();
  // 256 million pixels are over kMostThumbnailPixels, so the size alone settles it.
  EXPECT_EQ(decodeThumbnail(huge.string(), 64), nullptr);
  EXPECT_LT(peakKilobytes() - before, 100 * 1024) << "kB more at the peak";
}

// An SVG that names a file beside it: a FIFO, whose opening for reading would wait for a writer.
// The probe below is that writer: its non-blocking open succeeds only while a reader has it open.
TEST_F(ThumbnailTest, AnSvgOpensNoFileItReferences) {
  const fs::path fifo = folder_ / "beside.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& href : {std::string("beside.png"), "file://" + fifo.string()}) {
    SCOPED_TRACE(href);
    const fs::path svg = folder_ / "picture.svg";
    std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' "
                          "xmlns:xlink='http://www.w3.org/1999/xlink' width='200' height='100'>"
                          "<rect width='200' height='100' fill='teal'/>"
                          "<image xlink:href='"
                       << href << "' width='200' height='100'/></svg>";
    // Decoded on another thread: should the FIFO be opened, that thread blocks while this one
    // still probes and releases it.
    auto made = std::async(std::launch::async, [&] { return decodeThumbnail(svg.string(), 64); });
    bool opened = false;
    while (made.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        opened = true;
        ::close(writer);  // the reader sees the end and goes on
      }
    }
    EXPECT_FALSE(opened);
    GdkPixbuf* thumbnail = made.get();
    ASSERT_NE(thumbnail, nullptr);
    // The scale is the smaller of 64/200 and 64/100, 0.32, which makes 200 × 100 into 64 × 32.
    EXPECT_EQ(gdk_pixbuf_get_width(thumbnail), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(thumbnail), 32);
    g_object_unref(thumbnail);
  }
}

}  // namespace
}  // namespace tessary::sheet
