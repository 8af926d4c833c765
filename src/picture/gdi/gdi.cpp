/*
 * Fits a picture's natural size into a longest side, and tells how much larger an image is than
 * another such fit.
 */
#include "picture/gdi/gdi.h"

#include <algorithm>
#include <cmath>

namespace pikora::gdi {

QSize imageSize(QSizeF natural, int maxSide)
{
    double w = natural.width(), h = natural.height();
    const double longest = std::max(w, h);
    if (longest > maxSide) {
        w = w * maxSide / longest;
        h = h * maxSide / longest;
    }
    // Neither side drops below one pixel: 3000 x 1 at maxSide 300 gives 300 x 1.
    return QSize(std::max(1, int(std::lround(w))), std::max(1, int(std::lround(h))));
}

double shownScale(QSizeF natural, QSize image, int shownSide)
{
    const QSize shown = imageSize(natural, shownSide);
    return double(std::max(image.width(), image.height())) /
           std::max(shown.width(), shown.height());
}

} // namespace pikora::gdi
