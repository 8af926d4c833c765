#pragma once
// The device-independent bitmap decoder shared by BMP files, headerless DIBs and the bitmap
// entries of icons and cursors. All offsets and sizes are 64-bit so that no header value can
// overflow them; every read is checked against the file's bytes.
#include "picture/formats.h"

#include <QImage>
#include <array>
#include <vector>

namespace pikora::picture::detail::bmp {

enum class Coding { Rgb, Rle4, Rle8, Rle24, BitFields, Jpeg, Png };

// One colour channel of a bit-field pixel: (pixel & mask) >> shift is a value of `bits` bits,
// scaled to 0..255 by round(v * 255 / (2^bits - 1)).
struct Channel {
    quint32 mask = 0;
    int shift = 0;
    int bits = 0;
    std::vector<uchar> lut; // for channels of up to 16 bits
    uchar scale(quint32 pixel) const
    {
        const quint32 v = (pixel & mask) >> shift;
        if (!lut.empty())
            return lut[v];
        if (bits == 0)
            return 0;
        const quint64 max = (quint64(1) << bits) - 1;
        return uchar((quint64(v) * 510 + max) / (2 * max));
    }
};

struct Dib {
    qint64 width = 0;
    qint64 height = 0; // always positive; topDown says which way the rows go
    bool topDown = false;
    int bpp = 0;
    Coding coding = Coding::Rgb;
    Channel red, green, blue, alpha; // 16- and 32-bit pixels
    bool hasAlphaField = false;      // an alpha mask, or the 64-bit format
    std::array<QRgb, 256> palette{}; // opaque; entries the file does not give are black
    qint64 pixelOffset = 0;          // absolute position of the pixel data in the file
    qint64 stride = 0;               // bytes per row of uncompressed data
    Bytes iccProfile;                // an embedded colour profile (never a linked one)
};

// Reads the info header at headerPos. pixelOffset < 0 means the pixels follow the palette
// (headerless DIBs and icon entries). An icon entry has its height doubled (the AND mask
// follows the colours) and may carry alpha in the fourth byte of 32-bit pixels.
QString parse(Bytes file, qint64 headerPos, qint64 pixelOffset, Dib& dib, bool iconEntry = false);

// How the alpha samples of a bitmap are to be taken. Unused: the file has an alpha field but
// every sample is 0, which writers that do not know alpha leave behind; the pixels are opaque.
enum class Alpha { None, Real, Unused };
Alpha alphaOf(Bytes file, const Dib& dib);

// Receives decoded rows in file order (row 0 is the bottom row of a bottom-up bitmap) as
// premultiplied 0xAARRGGBB. The decoder writes a whole row into rowBuffer(r), then calls row(r).
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual quint32* rowBuffer(qint64 fileRow) = 0;
    virtual void row(qint64 fileRow, const quint32* pixels) = 0;
};

struct Decoded {
    QString error;
    bool transparent = false; // some pixel is not opaque, or was left undefined
};

// Decodes the rows into sink. withAlpha: alphaOf() said Real. RLE bitmaps always count as
// possibly transparent (skipped pixels are transparent) and report what they found.
Decoded decode(Bytes file, const Dib& dib, bool withAlpha, RowSink& sink);

// Decodes into a new image: Format_ARGB32_Premultiplied when transparent, else Format_RGB32.
// Reserves the image's memory from the decode budget first.
Decoded decodeImage(Bytes file, const Dib& dib, QImage& out);
// The same without the budget, for a process of its own (the metafile helper).
Decoded decodeInto(Bytes file, const Dib& dib, QImage& out);

} // namespace pikora::picture::detail::bmp
