#pragma once
// Device-independent bitmaps inside metafile records, decoded by the same bitmap reader as BMP
// files. Every size comes from the record's own bytes and is checked against them.
#include <QByteArrayView>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace pikora::gdi {

// Bitmaps larger than this many pixels are refused: the helper has at most a gigabyte to work in.
inline constexpr qint64 kMaxBitmapPixels = qint64(64) * 1024 * 1024;

struct Dib {
    QImage image;         // premultiplied ARGB32, or RGB32 when opaque; top row first
    bool mono = false;    // one bit per pixel: drawn in the text and background colours
    bool bottomUp = true; // the file's first row is the bottom one (source rows count from it)
    QString error;
};

// A bitmap this small is decoded whatever its data; a larger one only when its data can set
// every pixel (an RLE bitmap whose data stops at once is refused before its pixels exist).
inline constexpr qint64 kFreeBitmapPixels = qint64(1) << 20;

// The PNG, JPEG or GIF in `data` as Qt reads it, or a null image: a PNG that cannot fill what
// it claims is refused before the reader allocates it, and its text chunks and colour profile
// are never inflated. Larger than maxPixels is refused; a side above maxSide is scaled to it.
QImage readEmbeddedPicture(QByteArrayView data, qint64 maxPixels, int maxSide = 0);

// The bitmap whose info header starts at infoOffset within `record` and whose bits start at
// bitsOffset, or follow the colour table when bitsOffset < 0. With `palette` (DIB_PAL_COLORS)
// the colour table holds 16-bit indexes into that palette (colours 0x00BBGGRR).
Dib readDib(QByteArrayView record, qint64 infoOffset = 0, qint64 bitsOffset = -1,
            const std::vector<quint32>* palette = nullptr);

} // namespace pikora::gdi
