#pragma once

// The picture of an image attachment in its row of the sheet, made on a worker thread.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <string>

namespace tessary::sheet {

// Images that declare more pixels than this get the file-type icon: most formats are decoded
// whole before they are scaled, four bytes a pixel.
inline constexpr std::uint64_t kMostThumbnailPixels = 100'000'000;

// The image at `path` scaled to fit `pixels` × `pixels`, or null when it cannot be read, is not an
// image, or declares more than kMostThumbnailPixels. Its declared size is read first; formats
// that can decode at a reduced scale (JPEG, SVG) do so. An SVG is read from its bytes alone: it
// has no base to resolve a reference against, so no file beside it is opened. One image larger
// than a screen or two is decoded at a time. Any thread; the caller owns the result.
GdkPixbuf* decodeThumbnail(const std::string& path, int pixels);

}  // namespace tessary::sheet
