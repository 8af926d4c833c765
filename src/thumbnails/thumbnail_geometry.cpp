/*
 * Fits a source size into the target inside its frame, shrinking by one ratio for both sides, then
 * centres the result.
 */
#include "thumbnails/thumbnail_geometry.h"
#include "platform/vbnum.h"

#include <cmath>

namespace pikora {

ThumbnailGeometry thumbnailGeometry(QSize source, int tw, int th)
{
    // 200 x 100 takes ratio 0.31, giving 62 x 31 at x 1, y 16.
    ThumbnailGeometry g;
    const int sw = source.width(), sh = source.height();
    if (tw - 2 * tileMetrics::kFrame >= sw && th - 2 * tileMetrics::kFrame >= sh)
        g.sngRatio = 1.0f;
    else if (sw > sh)
        g.sngRatio = float(tw - 2 * tileMetrics::kFrame) / float(sw);
    else
        g.sngRatio = float(th - 2 * tileMetrics::kFrame) / float(sh);
    // The product is formed in double precision from the single-precision factor.
    g.w = vb::roundHalfEven32(double(sw) * double(g.sngRatio));
    g.h = vb::roundHalfEven32(double(sh) * double(g.sngRatio));
    // Rounding down leaves an odd spare pixel on the right or bottom.
    g.x = int(std::floor((tw - g.w) / 2.0));
    g.y = int(std::floor((th - g.h) / 2.0));
    return g;
}

QSize thumbnailFit(QSize source)
{
    const ThumbnailGeometry g = thumbnailGeometry(source);
    return QSize(g.w, g.h);
}

} // namespace pikora
