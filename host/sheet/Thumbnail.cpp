#include "host/sheet/Thumbnail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/FileDescriptor.h"
#include "platform/Mutex.h"

namespace tessary::sheet {
namespace {

// Above this many pixels an image is decoded only while no other such image is: a list of large
// photos must not hold all of them in memory at once.
constexpr std::uint64_t kLargePixels = 16'000'000;

// Guards no data: holding it is the turn to decode a large image.
platform::Mutex& largeDecodes() {
  static platform::Mutex mutex;
  return mutex;
}

struct Fit {
  int pixels;
};

// The loader has read the image's size: ask for it scaled to fit, so that the formats that can
// decode at a reduced scale do.
void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const int pixels = static_cast<const Fit*>(data)->pixels;
  if (width <= pixels && height <= pixels)
    return;
  const double scale =
      std::min(static_cast<double>(pixels) / width, static_cast<double>(pixels) / height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                             std::max(1, static_cast<int>(height * scale)));
}

// Feeds the file to `loader` in pieces; false when it cannot be read or the loader refuses it.
bool feed(GdkPixbufLoader* loader, const std::string& path) {
  const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return false;
  guchar buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0)
      return true;
    if (got < 0 || !gdk_pixbuf_loader_write(loader, buffer, static_cast<gsize>(got), nullptr))
      return false;
  }
}

GdkPixbuf* decode(const std::string& path, GdkPixbufFormat* format, int pixels) {
  gchar* name = gdk_pixbuf_format_get_name(format);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(name, nullptr);
  g_free(name);
  if (!loader)
    return nullptr;
  Fit fit{pixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(sizePrepared), &fit);
  const bool fed = feed(loader, path);
  // Closed in any case, so that the loader lets go of what it holds.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf)
    g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf)
    return nullptr;
  // A format that cannot scale as it decodes is scaled here.
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (width <= pixels && height <= pixels)
    return pixbuf;
  const double scale =
      std::min(static_cast<double>(pixels) / width, static_cast<double>(pixels) / height);
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(pixbuf, std::max(1, static_cast<int>(width * scale)),
                              std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  return scaled;
}

}  // namespace

GdkPixbuf* decodeThumbnail(const std::string& path, int pixels) {
  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  if (!format || width <= 0 || height <= 0)
    return nullptr;
  const std::uint64_t declared =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (declared > kMostThumbnailPixels)
    return nullptr;
  if (declared <= kLargePixels)
    return decode(path, format, pixels);
  const platform::MutexLock oneAtATime(largeDecodes());
  return decode(path, format, pixels);
}

}  // namespace tessary::sheet
