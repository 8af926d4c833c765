#include "picture/bytes.h"
#include "picture/formats.h"
#include "picture/memory_budget.h"
#include "platform/halftone.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace picture::detail {

Picture failure(const QString& reason)
{
    Picture p;
    p.error = reason.isEmpty() ? QStringLiteral("cannot be read") : reason;
    return p;
}

Picture finish(QImage image, QSize fullSize, const Request& request)
{
    if (image.isNull())
        return failure(QStringLiteral("no image"));
    const QImage::Format want =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    Picture p;
    p.fullSize = fullSize;
    if (request.fit) {
        const QSize target = request.fit(fullSize);
        if (target.isEmpty())
            return p;
        if (image.size() != target) {
            p.image = halftone::stretch(image, target);
            return p;
        }
    }
    p.image = image.format() == want ? std::move(image) : image.convertToFormat(want);
    return p;
}

namespace {

QString chunkName(const uchar* type)
{
    for (int i = 0; i < 4; ++i)
        if (!std::isalpha(type[i]))
            return QStringLiteral("a chunk");
    return QStringLiteral("the %1 chunk")
        .arg(QLatin1String(reinterpret_cast<const char*>(type), 4));
}

} // namespace

// libpng allocates an ancillary chunk whole, as long as its header says, and the whole image
// before the first row. A file that cannot hold what either claims is refused first: deflate
// makes at most 1032 bytes of 1, so less pixel data than that share cannot fill the image.
QString refusePng(Bytes f)
{
    constexpr qint64 kDeflateRatio = 1032;
    qint64 pos = 8, pixelData = 0, rawBytes = 0;
    QSize size;
    while (f.size - pos >= 8) {
        const qint64 length = be32(f.data + pos);
        const uchar* type = f.data + pos + 4;
        const qint64 left = std::max<qint64>(f.size - pos - 12, 0);
        if (std::memcmp(type, "IDAT", 4) == 0) {
            pixelData += std::min(length, left); // cut short: the decoder keeps what came
        } else if (length > left) {
            return QStringLiteral("refused: %1 claims %2 bytes, more than the %3 left in the file")
                .arg(chunkName(type))
                .arg(length)
                .arg(left);
        }
        if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13 && !size.isValid()) {
            // Clamped so the product cannot overflow; the reader refuses such sides anyway.
            const qint64 w = std::min<qint64>(be32(f.data + pos + 8), 1 << 24);
            const qint64 h = std::min<qint64>(be32(f.data + pos + 12), 1 << 24);
            static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
            const int depth = f.data[pos + 16], colourType = f.data[pos + 17];
            const int bits = depth * (colourType < 7 ? kChannels[colourType] : 1);
            size = QSize(int(std::min<qint64>(w, INT_MAX)), int(std::min<qint64>(h, INT_MAX)));
            rawBytes = h * (1 + (w * bits + 7) / 8);
        }
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
        pos += 12 + length;
    }
    if (size.isValid() && (pixelData + 1) * kDeflateRatio < rawBytes)
        return QStringLiteral("refused: %1 bytes of pixel data cannot fill a %2 x %3 image")
            .arg(pixelData)
            .arg(size.width())
            .arg(size.height());
    return {};
}

Picture fromQtReader(Bytes file, const Request& request, const char* format)
{
    if (std::strcmp(format, "png") == 0) {
        const QString refused = refusePng(file);
        if (!refused.isEmpty())
            return failure(refused);
    }
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data),
                                             static_cast<qsizetype>(file.size));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid())
        return failure(reader.errorString());
    if (qint64(size.width()) * size.height() > kMaxPixels)
        return failure(QStringLiteral("image too large"));
    // The decoded image and its conversion to the output format.
    const qint64 bytes = qint64(size.width()) * size.height() * 8;
    const QString refused = reserveMemory(bytes, "the decoded image");
    if (!refused.isEmpty())
        return failure(refused);
    // Also bounds what a header that differs from the one read above makes Qt allocate.
    reader.setAllocationLimit(int(std::min<qint64>(decodeBudgetBytes() >> 20, INT_MAX)));
    QImage image;
    if (!reader.read(&image))
        return failure(reader.errorString());
    // Read the size before the move: argument evaluation order is unspecified.
    const QSize fullSize = image.size();
    return finish(std::move(image), fullSize, request);
}

Picture loadPng(Bytes file, const Request& request)
{
    return fromQtReader(file, request, "png");
}

} // namespace picture::detail
