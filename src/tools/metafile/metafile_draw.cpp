/*
 * Turns the bytes of one metafile into a picture and packs its sizes into the header that precedes
 * the pixels. Input passes through stages that each can end in an error result: gzip unwrapping,
 * format detection from the leading bytes, rendering, and a check for a blank canvas. header() is
 * meant for a result that succeeded, since it reads the image's dimensions.
 */
#include "metafile_draw.h"

#include "base/bytes.h"
#include "gunzip.h"
#include "picture/gdi/gdi.h"

#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pikora::metafile_draw {

namespace {

// True when every pixel is the same: a canvas nothing was drawn on.
bool uniform(const QImage& image)
{
    // Needs a non-null image, so draw() tests isNull() first.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        // Reading rows as QRgb relies on 32 bits per pixel, as does the caller that writes width *
        // 4 bytes a row.
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != first)
                return false;
    }
    return true;
}

Drawn failed(std::string reason)
{
    Drawn d;
    d.error = std::move(reason);
    return d;
}

} // namespace

Drawn draw(std::vector<uchar> data, int maxSide)
{
    // Only one gzip layer is removed; the result is then identified like uncompressed input.
    if (gunzip::looksLikeGzip(data.data(), data.size())) {
        std::vector<uchar> inflated;
        std::string error;
        if (!gunzip::inflate(data.data(), data.size(), size_t(metafile_protocol::kMaxInflatedBytes),
                             inflated, error))
            return failed(error);
        data = std::move(inflated);
    }

    bytes::LeReader file(data.data(), data.size());
    // 40 bytes hold the 22-byte placeable header and the 18-byte WMF header after it.
    const bool placeable = data.size() >= 40 && file.u32(0) == 0x9AC6CDD7u;
    const bool plainWmf =
        data.size() >= 18 && (file.u16(0) == 1 || file.u16(0) == 2) && file.u16(2) == 9;
    const bool emf =
        data.size() >= 88 && file.u32(0) == 1 && std::memcmp(data.data() + 40, " EMF", 4) == 0;
    // The view borrows the buffer, so `data` must stay unchanged until rendering returns.
    const QByteArrayView bytes(data.data(), qsizetype(data.size()));
    const bool pict = !placeable && !plainWmf && !emf && gdi::isPict(bytes);
    if (!placeable && !plainWmf && !emf && !pict)
        return failed("not a metafile");

    const int shownSide = metafile_protocol::kMaxSide;
    gdi::Rendered rendered = pict  ? gdi::renderPict(bytes, maxSide)
                             : emf ? gdi::renderEmf(bytes, maxSide, shownSide)
                                   : gdi::renderWmf(bytes, maxSide, shownSide);
    if (!rendered.ok())
        return failed(rendered.error.toStdString());
    if (rendered.image.isNull())
        return failed("nothing rendered");
    // A picture of one colour is a canvas nothing was drawn on, as from an EMF+ drawing whose
    // EMF records draw nothing.
    if (uniform(rendered.image))
        return failed("no drawing");
    Drawn d;
    d.image = std::move(rendered.image);
    d.naturalSize = rendered.naturalSize;
    return d;
}

std::array<uchar, metafile_protocol::kHeaderSize> header(const Drawn& drawn)
{
    // Clamping before the cast keeps a negative size from wrapping: 0.4 rounds to 0 and becomes 1.
    const auto full = [](double v) {
        return quint32(std::clamp(std::lround(v), 1L, long(metafile_protocol::kMaxFullSide)));
    };
    std::array<uchar, metafile_protocol::kHeaderSize> h{};
    std::memcpy(h.data(), metafile_protocol::kMagic, 4);
    qToLittleEndian<quint32>(quint32(drawn.image.width()), h.data() + 4);
    qToLittleEndian<quint32>(quint32(drawn.image.height()), h.data() + 8);
    qToLittleEndian<quint32>(full(drawn.naturalSize.width()), h.data() + 12);
    qToLittleEndian<quint32>(full(drawn.naturalSize.height()), h.data() + 16);
    return h;
}

} // namespace pikora::metafile_draw
