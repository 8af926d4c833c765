/*
 * Scales an image by averaging, for each target pixel, the source area it covers. The row-wise
 * class collects pushed rows into a full-size image and hands that to the same function when the
 * result is asked for, so nothing is scaled while rows arrive and the whole source stays in
 * memory.
 */
#include "platform/halftone.h"

#include <vector>

namespace halftone {

// First version: exact box filter in double precision, straightforward and slow.
QImage stretch(const QImage& input, QSize target)
{
    if (target.isEmpty() || input.isNull())
        return {};
    const bool alpha = input.hasAlphaChannel();
    // Averaging premultiplied values weights each colour by its alpha, so transparent pixels don't
    // tint their neighbours.
    const QImage src = input.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    QImage out(target, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    const double sx = double(sw) / tw, sy = double(sh) / th;
    for (int ty = 0; ty < th; ++ty) {
        const double y0 = ty * sy, y1 = (ty + 1) * sy;
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(ty));
        for (int tx = 0; tx < tw; ++tx) {
            const double x0 = tx * sx, x1 = (tx + 1) * sx;
            double acc[4] = {0, 0, 0, 0};
            // Edge pixels count by the fraction covered: 5 source pixels onto 2 give a step of
            // 2.5, so target 0 takes pixels 0 and 1 whole and half of pixel 2, and target 1 starts
            // at int(2.5) = 2 with the other half.
            for (int y = int(y0); y < sh && y < y1; ++y) {
                const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
                const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
                for (int x = int(x0); x < sw && x < x1; ++x) {
                    const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
                    const QRgb p = row[x];
                    acc[0] += w * qAlpha(p);
                    acc[1] += w * qRed(p);
                    acc[2] += w * qGreen(p);
                    acc[3] += w * qBlue(p);
                }
            }
            const double area = sx * sy;
            auto ch = [&](int i) { return int(std::min(255.0, acc[i] / area + 0.5)); };
            dst[tx] = qRgba(ch(1), ch(2), ch(3), alpha ? ch(0) : 255);
        }
    }
    return out;
}

struct RowStretcher::Impl {
    QImage full;
    int next = 0;
    bool bottomUp = false;
    QSize target;
};

RowStretcher::RowStretcher(int sourceWidth, int sourceHeight, QSize target, bool hasAlpha,
                           bool bottomUp)
    : d(new Impl)
{
    d->full = QImage(sourceWidth, sourceHeight,
                     hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // Rows that are never pushed stay zero and enter the result as such.
    d->full.fill(0);
    d->bottomUp = bottomUp;
    d->target = target;
}

RowStretcher::~RowStretcher() = default;

void RowStretcher::pushRow(const quint32* row)
{
    if (d->next >= d->full.height())
        return;
    const int y = d->bottomUp ? d->full.height() - 1 - d->next : d->next;
    std::copy(row, row + d->full.width(), reinterpret_cast<quint32*>(d->full.scanLine(y)));
    ++d->next;
}

QImage RowStretcher::result() { return stretch(d->full, d->target); }

} // namespace halftone
