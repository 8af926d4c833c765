#include "picture/formats.h"
#include "platform/halftone.h"

#include <QBuffer>
#include <QImageReader>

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

Picture fromQtReader(Bytes file, const Request& request, const char* format)
{
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data),
                                             static_cast<qsizetype>(file.size));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(int(kMaxDecodeBytes / (1024 * 1024)));
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels)
        return failure(QStringLiteral("image too large"));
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
