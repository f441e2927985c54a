/*
 * Turns a byte stream into length-prefixed messages and back. Bytes go from a ByteSource through
 * readExactly, which joins short reads, to readFrame, which sorts the result into a message, an
 * end between messages or a failure. The source keeps the position, so repeated readFrame calls on
 * one source yield successive messages.
 */
#include "host/native/Framing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessary::native {

long DescriptorSource::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

long BytesSource::read(char* buffer, std::size_t size) {
  // Once the bytes are used up this is 0, which callers take as the end; until then chunk_ is at
  // least 1, so a read with room makes progress.
  const std::size_t n = std::min({size, chunk_, bytes_.size() - offset_});
  std::memcpy(buffer, bytes_.data() + offset_, n);
  offset_ += n;
  return static_cast<long>(n);
}

namespace {

// Fills `size` bytes at `buffer`. Answers how many arrived before the end, or -1 on an error.
long readExactly(ByteSource& in, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long got = in.read(buffer + done, size - done);
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

Frame failure(Frame::Kind kind, std::uint32_t length = 0) {
  Frame frame;
  frame.kind = kind;
  frame.length = length;
  // errno is taken here, so nothing that may change it can run between the failed read and this
  // call.
  frame.error = kind == Frame::Kind::readError ? errno : 0;
  return frame;
}

}  // namespace

Frame readFrame(ByteSource& in, std::uint32_t limit) {
  char prefix[4];
  const long got = readExactly(in, prefix, sizeof prefix);
  if (got < 0)
    return failure(Frame::Kind::readError);
  if (got == 0)
    return failure(Frame::Kind::end);
  if (got < 4)
    return failure(Frame::Kind::truncated);
  std::uint32_t length;
  std::memcpy(&length, prefix, sizeof length);
  if (length > limit)
    return failure(Frame::Kind::tooLong, length);

  // Grown as the bytes arrive, so that a prefix that promises much and delivers little costs
  // little.
  Frame result;
  result.kind = Frame::Kind::message;
  result.length = length;
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  while (result.body.size() < length) {
    const std::size_t start = result.body.size();
    // A length of 150000 arrives in pieces of 65536, 65536 and 18928 bytes; a length of 0 skips
    // the loop and gives an empty message.
    const std::size_t want = std::min<std::size_t>(kPiece, length - start);
    result.body.resize(start + want);
    const long piece = readExactly(in, result.body.data() + start, want);
    if (piece < 0)
      return failure(Frame::Kind::readError, length);
    if (static_cast<std::size_t>(piece) < want)
      return failure(Frame::Kind::truncated, length);
  }
  return result;
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  out += body;
  return out;
}

}  // namespace tessary::native
