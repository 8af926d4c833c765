#include "base/bytes.h"
#include "base/halftone.h"
#include "picture/formats.h"
#include "picture/memory_budget.h"
#include "picture/png_chunks.h"
#include "picture/png_reader.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace pikora::picture::detail {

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
    if (std::strcmp(format, "png") == 0)
        return loadPng(file, request);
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

// libpng directly: its warnings and errors go to pikora.loader, not to stderr.
Picture loadPng(Bytes file, const Request& request)
{
    QString refused = png::refuse(file);
    if (!refused.isEmpty())
        return failure(refused);
    // Text and colour profiles are of no use for a thumbnail; what is left is a copy.
    const QByteArray kept = png::withoutBulk(file);
    refused = reserveMemory(kept.size(), "the PNG without its text");
    if (!refused.isEmpty())
        return failure(refused);
    const QByteArrayView bytes =
        kept.isNull() ? QByteArrayView(file.data, qsizetype(file.size)) : QByteArrayView(kept);
    QString error;
    QImage image = png::read(
        bytes, request.path,
        [](QSize size, QString& why) {
            if (size.isEmpty()) {
                why = QStringLiteral("no image");
                return false;
            }
            if (qint64(size.width()) * size.height() > kMaxPixels) {
                why = QStringLiteral("image too large");
                return false;
            }
            // The decoded image and its conversion to the output format.
            why = reserveMemory(qint64(size.width()) * size.height() * 8, "the decoded image");
            return why.isEmpty();
        },
        error);
    if (image.isNull())
        return failure(error);
    const QSize fullSize = image.size();
    return finish(std::move(image), fullSize, request);
}

} // namespace pikora::picture::detail
