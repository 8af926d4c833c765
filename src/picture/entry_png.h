#pragma once
// Cache entries in the shape most of them have (8-bit RGB or RGBA, not interlaced, text in tEXt),
// read and written without libpng: an entry's pixels are a few tens of KiB, and libpng's set-up,
// unfiltering and row callbacks cost several times what the pixels themselves do.
#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace pikora::picture::detail::entry {

// The PNG as Format_RGB32 (RGB) or Format_ARGB32 (RGBA), its tEXt values of `keys` (the first of
// each, at most kMaxTextBytes) as the image's text; nothing when it has any other shape or
// anything in it is off (a checksum, a chunk's length, too little or too much pixel data), for
// libpng to give its verdict. Never allocates more than maxSide x maxSide pixels.
std::optional<QImage> read(QByteArrayView png, int maxSide,
                           std::initializer_list<const char*> keys);

// image (Format_RGB32 as RGB, Format_ARGB32 as straight RGBA) as a PNG with the keys in tEXt
// chunks: filter None and stored deflate blocks, which read back at the speed of a copy (bench/
// cache_cost). A value beyond Latin-1 goes in an iTXt chunk; empty when it cannot be written.
QByteArray write(const QImage& image, const std::vector<std::pair<const char*, QString>>& keys);

} // namespace pikora::picture::detail::entry
