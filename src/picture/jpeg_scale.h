#pragma once
// When a JPEG thumbnail decodes at libjpeg's 1/8 DCT scale instead of full size.
#include <QSize>
#include <QtGlobal>

namespace picture {

// At 1/8 scale each pixel is an 8 x 8 block's mean, and where a drawn pixel's edge cuts through
// blocks their detail is lost. Measured on photos: drawn pixels spanning about 5 blocks came out
// at 45 to 54 dB PSNR against the full decode, those spanning 6 or more at 52 dB and better.
// Below this margin the full decode is worth its time.
inline constexpr int kEighthScaleMargin = 6;

// stored: the image's size as stored; target: the drawn size in the same orientation.
inline bool decodeAtEighth(QSize stored, QSize target)
{
    const qint64 eighthW = (qint64(stored.width()) + 7) / 8;
    const qint64 eighthH = (qint64(stored.height()) + 7) / 8;
    return eighthW >= qint64(kEighthScaleMargin) * target.width() &&
           eighthH >= qint64(kEighthScaleMargin) * target.height();
}

} // namespace picture
