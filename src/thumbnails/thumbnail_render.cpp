/*
 * Paints a thumbnail straight into device pixels: button face first, then the picture copied or
 * blended over its background, then the frame. Both the size asked of the loader and the rectangle
 * drawn come from imageRect, so a picture reduced to that size is copied without a second
 * resampling. The drawing depends on the arguments alone, which lets build workers make it.
 */
#include "thumbnails/thumbnail_render.h"
#include "base/halftone.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QtMath>

namespace pikora {

namespace {

int device(int logical, qreal dpr)
{
    return qRound(logical * dpr);
}

struct DeviceRect {
    int x0, y0, x1, y1; // half-open
};

// Edges are rounded, not sizes, so neighbouring areas meet without a gap. A 62 x 29 picture at
// ratio 1.5 covers rows 26 to 69, which is 43 rows, where rounding its height alone would give 44.
DeviceRect imageRect(const ThumbnailGeometry& g, qreal dpr)
{
    return {device(g.x, dpr), device(g.y, dpr), device(g.x + g.w, dpr), device(g.y + g.h, dpr)};
}

void fill(QImage& img, int x0, int y0, int x1, int y1, QRgb colour)
{
    x0 = qMax(x0, 0);
    y0 = qMax(y0, 0);
    x1 = qMin(x1, img.width());
    y1 = qMin(y1, img.height());
    for (int y = y0; y < y1; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = x0; x < x1; ++x)
            row[x] = colour;
    }
}

} // namespace

std::function<QSize(QSize)> thumbnailFitAt(qreal dpr)
{
    if (dpr == 1.0)
        return thumbnailFit;
    // Must give the same size as `drawn` in renderThumbnail; one pixel of difference would send
    // every reduced picture through the area filter again.
    return [dpr](QSize full) {
        const DeviceRect r = imageRect(thumbnailGeometry(full), dpr);
        return QSize(r.x1 - r.x0, r.y1 - r.y0);
    };
}

QImage renderThumbnail(const picture::Picture& pic, const QColor& buttonFace,
                       const QColor& background, qreal dpr)
{
    const int side = device(kThumbnailSize, dpr);
    QImage out(side, side, QImage::Format_RGB32);
    const QRgb face = buttonFace.rgb() | 0xff000000u;
    out.fill(face);
    out.setDevicePixelRatio(dpr);

    // Placement follows the full size, as pic.image may already be reduced and would then pass for
    // a small picture.
    const ThumbnailGeometry g = thumbnailGeometry(pic.fullSize);
    const DeviceRect r = imageRect(g, dpr);
    const QSize drawn(r.x1 - r.x0, r.y1 - r.y0);
    if (!drawn.isEmpty() && !pic.image.isNull()) {
        QImage src = pic.image.size() == drawn ? pic.image : halftone::stretch(pic.image, drawn);
        const bool alpha = src.hasAlphaChannel();
        if (src.format() != QImage::Format_RGB32 &&
            src.format() != QImage::Format_ARGB32_Premultiplied)
            src = src.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied
                                            : QImage::Format_RGB32);
        // Over is linear in premultiplied colour, so compositing after the area filter gives
        // what filtering the composited picture would.
        const QRgb back = background.rgb();
        const quint32 fr = qRed(back), fg = qGreen(back), fb = qBlue(back);
        for (int y = 0; y < drawn.height(); ++y) {
            const auto* s = reinterpret_cast<const QRgb*>(src.constScanLine(y));
            auto* d = reinterpret_cast<QRgb*>(out.scanLine(r.y0 + y)) + r.x0;
            if (!alpha) {
                for (int x = 0; x < drawn.width(); ++x)
                    d[x] = s[x] | 0xff000000u;
                continue;
            }
            for (int x = 0; x < drawn.width(); ++x) {
                // Premultiplied source over the opaque background, rounded to nearest.
                const quint32 p = s[x], inv = 255 - qAlpha(p);
                const auto over = [inv](quint32 c, quint32 base) {
                    // Divides by 255 with shifts: base 240 with inv 127 is 30480, t is 30608, and
                    // the result 120 is 119.53 rounded. The qMin keeps a sum past 255 from
                    // spilling into the next channel.
                    const quint32 t = base * inv + 128;
                    return qMin<quint32>(255, c + ((t + (t >> 8)) >> 8));
                };
                d[x] = qRgb(int(over(quint32(qRed(p)), fr)), int(over(quint32(qGreen(p)), fg)),
                            int(over(quint32(qBlue(p)), fb)));
            }
        }
    }

    // The frame: one logical pixel on every side, touching the picture; drawn also when the
    // picture is empty (124 x 1 gives h = 0 and only the outline).
    const QRgb black = qRgb(0, 0, 0);
    // The outer edges are rounded on their own, so thickness can vary: at ratio 1.5 a picture 62
    // wide gets two pixels on the left (0 to 2) and one on the right (95 to 96).
    const int fx0 = device(g.x - 1, dpr), fy0 = device(g.y - 1, dpr);
    const int fx1 = device(g.x + g.w + 1, dpr), fy1 = device(g.y + g.h + 1, dpr);
    // The top and bottom strips include the corners; the side strips span just the picture's rows
    // and vanish when it has none.
    fill(out, fx0, fy0, fx1, r.y0, black);
    fill(out, fx0, r.y1, fx1, fy1, black);
    fill(out, fx0, r.y0, r.x0, r.y1, black);
    fill(out, r.x1, r.y0, fx1, r.y1, black);
    return out;
}

} // namespace pikora
