#include "picture/gdi/dib.h"

#include "base/bytes.h"
#include "picture/bmp_decoder.h"
#include "picture/png_chunks.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>

namespace pikora::gdi {

namespace {

// A copy of the bitmap with its table of palette indexes turned into the palette's colours, or
// an empty array when there is no such table (more than 8 bits a pixel) or it does not fit.
QByteArray withPaletteColours(QByteArrayView record, qint64 infoOffset, qint64 bitsOffset,
                              const std::vector<quint32>& palette, qint64& newBitsOffset)
{
    const qint64 n = record.size();
    if (infoOffset < 0 || infoOffset + 16 > n)
        return {};
    const auto* h = reinterpret_cast<const uchar*>(record.data()) + infoOffset;
    bytes::LeReader info(h, size_t(n - infoOffset));
    const qint64 headerSize = info.u32(0);
    const bool core = headerSize == 12;
    if (headerSize < 12 || infoOffset + headerSize > n || (!core && headerSize < 16))
        return {};
    const int bpp = info.u16(core ? 10 : 14);
    const quint32 used = !core && headerSize >= 36 ? info.u32(32) : 0;
    if (bpp < 1 || bpp > 8)
        return {};
    const qint64 entries = std::min<qint64>(used ? used : (1 << bpp), 256);
    const qint64 tableAt = infoOffset + headerSize;
    if (tableAt + 2 * entries > n)
        return {};
    const qint64 bitsAt = bitsOffset >= 0 ? bitsOffset : tableAt + 2 * entries;
    if (bitsAt < tableAt + 2 * entries || bitsAt > n)
        return {};
    const int entrySize = core ? 3 : 4;
    QByteArray out(reinterpret_cast<const char*>(h), qsizetype(headerSize));
    if (used)
        qToLittleEndian<quint32>(quint32(entries), out.data() + 32);
    for (qint64 i = 0; i < entries; ++i) {
        const quint16 index = bytes::le16(h + headerSize + 2 * i);
        const quint32 c = index < palette.size() ? palette[index] : 0;
        const char e[4] = {char((c >> 16) & 0xFF), char((c >> 8) & 0xFF), char(c & 0xFF), 0};
        out.append(e, entrySize);
    }
    newBitsOffset = out.size();
    out.append(record.sliced(qsizetype(bitsAt)));
    return out;
}

// The most pixels `bytes` of pixel data can set: whole rows of uncompressed data, and a run of
// 255 pixels for each two bytes of RLE4 and RLE8 (each four of RLE24). Skipped pixels are left
// transparent, so a larger bitmap is mostly nothing.
qint64 pixelsSettable(const picture::detail::bmp::Dib& dib, qint64 bytes)
{
    using picture::detail::bmp::Coding;
    switch (dib.coding) {
    case Coding::Rle4:
    case Coding::Rle8:
        return bytes / 2 * 255;
    case Coding::Rle24:
        return bytes / 4 * 255;
    default:
        return dib.stride > 0 ? (bytes + dib.stride - 1) / dib.stride * dib.width : 0;
    }
}

} // namespace

QImage readEmbeddedPicture(QByteArrayView data, qint64 maxPixels, int maxSide)
{
    namespace png = picture::detail::png;
    const picture::detail::Bytes bytes{reinterpret_cast<const uchar*>(data.data()),
                                       qint64(data.size())};
    QByteArray raw;
    if (data.startsWith("\x89PNG\r\n\x1a\n")) {
        if (!png::refuse(bytes).isEmpty())
            return {};
        raw = png::withoutBulk(bytes);
    }
    if (raw.isNull())
        raw = QByteArray::fromRawData(data.data(), data.size());
    QBuffer buffer(&raw);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    // Told by its signature: other formats (TIFF, icons) are not read here, and probing every
    // image plugin would load them all into the helper.
    const char* format = data.startsWith("\x89PNG\r\n\x1a\n") ? "png"
                         : data.startsWith("\xff\xd8\xff")    ? "jpeg"
                         : data.startsWith("GIF8")            ? "gif"
                                                              : nullptr;
    if (!format)
        return {};
    QImageReader reader(&buffer, format);
    const QSize size = reader.size();
    if (size.isEmpty() || qint64(size.width()) * size.height() > maxPixels)
        return {};
    if (maxSide > 0 && std::max(size.width(), size.height()) > maxSide)
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    return reader.read();
}

Dib readDib(QByteArrayView record, qint64 infoOffset, qint64 bitsOffset,
            const std::vector<quint32>* palette)
{
    namespace bmp = picture::detail::bmp;
    if (palette) {
        qint64 bits = -1;
        const QByteArray coloured =
            withPaletteColours(record, infoOffset, bitsOffset, *palette, bits);
        if (!coloured.isEmpty())
            return readDib(coloured, 0, bits);
    }
    Dib out;
    const picture::detail::Bytes bytes{reinterpret_cast<const uchar*>(record.data()),
                                       qint64(record.size())};
    if (bytes.size <= 0 || infoOffset < 0 || infoOffset >= bytes.size || bitsOffset >= bytes.size) {
        out.error = QStringLiteral("no bitmap");
        return out;
    }
    bmp::Dib dib;
    out.error = bmp::parse(bytes, infoOffset, bitsOffset, dib);
    if (!out.error.isEmpty())
        return out;
    if (dib.coding == bmp::Coding::Jpeg || dib.coding == bmp::Coding::Png) {
        if (dib.pixelOffset < 0 || dib.pixelOffset >= bytes.size) {
            out.error = QStringLiteral("no embedded picture");
            return out;
        }
        out.image =
            readEmbeddedPicture(record.sliced(qsizetype(dib.pixelOffset)), kMaxBitmapPixels);
        if (out.image.isNull())
            out.error = QStringLiteral("unreadable embedded picture");
        out.bottomUp = false;
        return out;
    }
    if (dib.width <= 0 || dib.height <= 0 || dib.width * dib.height > kMaxBitmapPixels) {
        out.error = QStringLiteral("bitmap too large");
        return out;
    }
    const qint64 pixels = dib.width * dib.height;
    if (pixels > kFreeBitmapPixels &&
        pixels > pixelsSettable(dib, std::max<qint64>(bytes.size - dib.pixelOffset, 0))) {
        out.error = QStringLiteral("bitmap larger than its data can fill");
        return out;
    }
    // No decode budget here: the helper process has limits of its own.
    out.error = bmp::decodeInto(bytes, dib, out.image).error;
    if (!out.error.isEmpty())
        return out;
    out.mono = dib.bpp == 1;
    out.bottomUp = !dib.topDown;
    return out;
}

} // namespace pikora::gdi
