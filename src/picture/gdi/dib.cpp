#include "picture/gdi/dib.h"

#include "picture/bmp_decoder.h"

namespace gdi {

Dib readDib(QByteArrayView record, qint64 infoOffset, qint64 bitsOffset)
{
    namespace bmp = picture::detail::bmp;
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
        out.image.loadFromData(record.sliced(qsizetype(dib.pixelOffset)),
                               dib.coding == bmp::Coding::Jpeg ? "JPEG" : "PNG");
        if (out.image.isNull())
            out.error = QStringLiteral("unreadable embedded picture");
        out.bottomUp = false;
        return out;
    }
    if (dib.width <= 0 || dib.height <= 0 || dib.width * dib.height > kMaxBitmapPixels) {
        out.error = QStringLiteral("bitmap too large");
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

} // namespace gdi
