#pragma once
// Which of libjpeg's DCT scales (1/8, 1/4, 1/2 or full size) a JPEG thumbnail decodes at.
#include <QSize>
#include <QtGlobal>

namespace pikora::picture {

// At 1/8 scale each pixel is an 8 x 8 block's mean; where a drawn pixel's edge cuts through
// blocks, the filter weighs the part it covers by the parabola through the neighbours' means.
// Measured on photos of 2 to 5.5 megapixels against the full decode: drawn pixels spanning 4.5
// or more blocks came out at 49.6 dB and better (median 56), 3.6 to 3.9 blocks down to 42.6 dB.
// In halves of a block:
inline constexpr int kEighthScaleMarginHalves = 9;
// At 1/4 and 1/2 scale a pixel comes from the block's lowest frequencies, smooth but not its
// exact mean. Measured on the wallpaper photos and crops of them: 8 or more decoded pixels to a
// drawn pixel came out at 49 to 61 dB (median 57), 5 to 6 at 45 to 57 dB; at 1/4 on photos of
// 2 to 2.2 megapixels, 7.3 to 7.7 decoded pixels came out at 51 to 59 dB (median 56).
inline constexpr int kReducedScaleMargin = 8;
inline constexpr int kQuarterScaleMargin = 7;

// The denominator of the scale (8, 4, 2 or 1): the smallest picture whose pixels span at least
// the margin in each direction of a drawn pixel. stored: the image's size as stored; target:
// the drawn size in the same orientation.
inline int jpegScaleDenominator(QSize stored, QSize target)
{
    for (int denom : {8, 4, 2}) {
        const qint64 w = (qint64(stored.width()) + denom - 1) / denom;
        const qint64 h = (qint64(stored.height()) + denom - 1) / denom;
        const qint64 halves = denom == 8   ? kEighthScaleMarginHalves
                              : denom == 4 ? 2 * kQuarterScaleMargin
                                           : 2 * kReducedScaleMargin;
        if (2 * w >= halves * target.width() && 2 * h >= halves * target.height())
            return denom;
    }
    return 1;
}

} // namespace pikora::picture
