#include "picture/gdi/dib.h"

#include "picture/bmp_decoder.h"

namespace gdi {

namespace {

QImage decode(const uchar* data, size_t size, qint64 infoOffset, qint64 bitsOffset)
{
    using namespace picture::detail;
    if (!data || size == 0 || qint64(size) < 0)
        return {};
    const Bytes bytes{data, qint64(size)};
    bmp::Dib dib;
    if (!bmp::parse(bytes, infoOffset, bitsOffset, dib).isEmpty())
        return {};
    if (dib.coding == bmp::Coding::Jpeg || dib.coding == bmp::Coding::Png) {
        if (dib.pixelOffset < 0 || dib.pixelOffset >= bytes.size)
            return {};
        QImage image;
        image.loadFromData(data + dib.pixelOffset,
                           int(std::min<qint64>(bytes.size - dib.pixelOffset, INT_MAX)),
                           dib.coding == bmp::Coding::Jpeg ? "JPEG" : "PNG");
        return image;
    }
    QImage image;
    if (!bmp::decodeImage(bytes, dib, image).error.isEmpty())
        return {};
    return image;
}

} // namespace

QImage decodeDib(const uchar* data, size_t size, size_t infoOffset, size_t bitsOffset)
{
    if (infoOffset >= size || bitsOffset >= size)
        return {};
    return decode(data, size, qint64(infoOffset), qint64(bitsOffset));
}

QImage decodePackedDib(const uchar* data, size_t size)
{
    return decode(data, size, 0, -1);
}

} // namespace gdi
