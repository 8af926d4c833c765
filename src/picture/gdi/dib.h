#pragma once
// Device-independent bitmaps inside metafile records, decoded by the same bitmap reader as BMP
// files. Every size comes from the record's own bytes and is checked against them.
#include <QImage>
#include <QtGlobal>

#include <cstddef>

namespace gdi {

// The bitmap whose info header starts at infoOffset and whose pixels start at bitsOffset, both
// inside the `size` bytes at `data` (a record). A null image when it cannot be read.
QImage decodeDib(const uchar* data, size_t size, size_t infoOffset, size_t bitsOffset);

// A packed bitmap: the info header, its colour table, then the pixels.
QImage decodePackedDib(const uchar* data, size_t size);

} // namespace gdi
