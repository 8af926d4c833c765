/*
 * Turns a bitmap, with or without its file header, into a Picture. After the header is parsed,
 * embedded JPEG or PNG data goes to Qt's reader. Other bitmaps are decoded row by row: through a
 * sink into a stretcher when the wanted size differs from the full one, or else straight into a
 * full-size image once its memory is reserved. A colour profile is applied last, to the finished
 * pixels.
 */
#include "base/bytes.h"
#include "base/halftone.h"
#include "picture/bmp_decoder.h"
#include "picture/memory_budget.h"

#include <QColorSpace>

#include <vector>

namespace pikora::picture::detail {
namespace bmp {

namespace {

// Uses one buffer for every row, so a row's pixels last only until the next is decoded. The
// stretcher is held by reference and must outlive the sink.
class StretchSink final : public RowSink {
public:
    StretchSink(halftone::RowStretcher& stretcher, qint64 width)
        : stretcher_(stretcher), buffer_(size_t(width))
    {
    }
    quint32* rowBuffer(qint64) override { return buffer_.data(); }
    void row(qint64, const quint32* pixels) override { stretcher_.pushRow(pixels); }

private:
    halftone::RowStretcher& stretcher_;
    std::vector<quint32> buffer_;
};

} // namespace

Decoded decodeImage(Bytes f, const Dib& d, QImage& out)
{
    Decoded result;
    result.error = reserveMemory(d.width * d.height * 4, "the decoded image");
    if (!result.error.isEmpty())
        return result;
    return decodeInto(f, d, out);
}

} // namespace bmp

namespace {

// Brings pixels described by an embedded profile to sRGB; a profile that is sRGB already, or
// one Qt cannot read, leaves them as they are.
void applyProfile(QImage& image, Bytes profile)
{
    if (image.isNull() || profile.size <= 0)
        return;
    // fromRawData borrows the profile's bytes without copying them, so the file data must stay
    // alive during this call.
    const QColorSpace space = QColorSpace::fromIccProfile(QByteArray::fromRawData(
        reinterpret_cast<const char*>(profile.data), static_cast<qsizetype>(profile.size)));
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb))
        return;
    // Setting the colour space only labels the pixels; the conversion changes them. The label is
    // then removed.
    image.setColorSpace(space);
    image.convertToColorSpace(QColorSpace::SRgb);
    image.setColorSpace(QColorSpace());
}

} // namespace

Picture loadBmp(Bytes file, const Request& request, bool headerless)
{
    qint64 pixelOffset = -1;
    qint64 headerPos = 0;
    if (!headerless) {
        // An OS/2 bitmap array holds whole bitmap files, each after a 14-byte array header;
        // their pixel offsets count from the start of the array.
        const qint64 start = file.size >= 2 && file.data[1] == 'A' ? 14 : 0;
        if (file.size < start + 18 || file.data[start] != 'B' || file.data[start + 1] != 'M')
            return failure(QStringLiteral("truncated file header"));
        // The offset is not moved by the array header, while the header position is.
        pixelOffset = file.le().u32(size_t(start) + 10);
        headerPos = start + 14;
    }
    bmp::Dib dib;
    const QString error = bmp::parse(file, headerPos, pixelOffset, dib);
    if (!error.isEmpty())
        return failure(error);

    if (dib.coding == bmp::Coding::Jpeg || dib.coding == bmp::Coding::Png) {
        const Bytes embedded{file.data + dib.pixelOffset, file.size - dib.pixelOffset};
        return fromQtReader(embedded, request, dib.coding == bmp::Coding::Jpeg ? "jpeg" : "png");
    }

    Picture picture;
    picture.fullSize = QSize(int(dib.width), int(dib.height));
    const QSize target = request.fit ? request.fit(picture.fullSize) : picture.fullSize;
    // An empty target returns the full size alone, without an error and without decoding a pixel.
    if (target.isEmpty())
        return picture;

    if (target != picture.fullSize) {
        // Stream the rows into the area filter: memory stays at a few rows.
        const bmp::Alpha alpha = bmp::alphaOf(file, dib);
        // Whether a run-length stream sets every pixel is known only after decoding, so it is
        // stretched with alpha and loses the alpha afterwards if nothing was left out.
        const bool rle = dib.coding != bmp::Coding::Rgb && dib.coding != bmp::Coding::BitFields;
        halftone::RowStretcher stretcher(int(dib.width), int(dib.height), target,
                                         alpha == bmp::Alpha::Real, !dib.topDown);
        bmp::StretchSink sink(stretcher, dib.width);
        const bmp::Decoded decoded = bmp::decode(file, dib, alpha == bmp::Alpha::Real, sink);
        if (!decoded.error.isEmpty())
            return failure(decoded.error);
        picture.image = stretcher.result();
        if (rle && !decoded.transparent)
            picture.image = picture.image.convertToFormat(QImage::Format_RGB32);
        applyProfile(picture.image, dib.iccProfile);
        return picture;
    }

    const bmp::Decoded decoded = bmp::decodeImage(file, dib, picture.image);
    if (!decoded.error.isEmpty())
        return failure(decoded.error);
    applyProfile(picture.image, dib.iccProfile);
    return picture;
}

} // namespace pikora::picture::detail
