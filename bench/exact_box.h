/*
 * Works out the weights of an exact area average for each axis, applies them across the rows and
 * then down the columns, and scores an 8-bit image against the unrounded result. Both passes of
 * reduce() take their weights from taps(). The result is interleaved r, g, b doubles, row by row,
 * and psnr() indexes it with the test image's own width and height. The image under test must
 * therefore have the size given to reduce() as target, and both images must hold 32-bit QRgb
 * pixels.
 */
#pragma once
// The exact reference for thumbnail quality: a full decode reduced by a box filter with exact
// coverage computed in double precision, and the PSNR of a thumbnail against it.
#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pikora::exact_box {

// The covered fraction of each source index for each target index along one axis.
struct Tap {
    // Source index that w[0] belongs to; w[k] weighs source index first + k.
    int first = 0;
    std::vector<double> w;
};

// Target cell i covers the source interval from i * scale to (i + 1) * scale. With src 5 and dst 2
// the scale is 2.5: cell 0 gets the weights 0.4, 0.4, 0.2 from index 0, and cell 1 gets 0.2, 0.4,
// 0.4 from index 2, so index 2 is shared.
inline std::vector<Tap> taps(int src, int dst)
{
    std::vector<Tap> out(static_cast<size_t>(dst));
    const double scale = double(src) / double(dst);
    for (int i = 0; i < dst; ++i) {
        const double a = i * scale, b = (i + 1) * scale;
        Tap& t = out[size_t(i)];
        t.first = int(std::floor(a));
        // The bound s < src matters when rounding puts the last b just above src.
        for (int s = t.first; s < src && s < b; ++s) {
            const double cover = std::min(b, double(s + 1)) - std::max(a, double(s));
            // Dividing by the scale makes the weights add up to 1, so a flat colour keeps its
            // value.
            t.w.push_back(cover / scale);
        }
    }
    return out;
}

// Reference reduction, per channel, in double precision.
inline std::vector<double> reduce(const QImage& src, QSize target)
{
    const int sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    const std::vector<Tap> tx = taps(sw, tw), ty = taps(sh, th);
    // Already tw wide but still sh high, as only the horizontal pass has run.
    std::vector<double> rows(size_t(tw) * size_t(sh) * 3);
    for (int y = 0; y < sh; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < tw; ++x) {
            double r = 0, g = 0, b = 0;
            const Tap& t = tx[size_t(x)];
            for (size_t k = 0; k < t.w.size(); ++k) {
                const QRgb p = line[t.first + int(k)];
                r += t.w[k] * qRed(p);
                g += t.w[k] * qGreen(p);
                b += t.w[k] * qBlue(p);
            }
            double* o = &rows[(size_t(y) * size_t(tw) + size_t(x)) * 3];
            o[0] = r, o[1] = g, o[2] = b;
        }
    }
    std::vector<double> out(size_t(tw) * size_t(th) * 3, 0.0);
    for (int y = 0; y < th; ++y) {
        const Tap& t = ty[size_t(y)];
        for (size_t k = 0; k < t.w.size(); ++k) {
            const double* in = &rows[size_t(t.first + int(k)) * size_t(tw) * 3];
            double* o = &out[size_t(y) * size_t(tw) * 3];
            for (int i = 0; i < tw * 3; ++i)
                o[i] += t.w[k] * in[i];
        }
    }
    return out;
}

inline double psnr(const std::vector<double>& ref, const QImage& test)
{
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < test.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(test.constScanLine(y));
        for (int x = 0; x < test.width(); ++x) {
            const double* r = &ref[(size_t(y) * size_t(test.width()) + size_t(x)) * 3];
            const double d[3] = {r[0] - qRed(line[x]), r[1] - qGreen(line[x]),
                                 r[2] - qBlue(line[x])};
            sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            n += 3;
        }
    }
    if (n == 0)
        return NAN;
    const double mse = sum / double(n);
    // An exact match would divide by zero and is given as 99; an mse of 1 gives about 48.1 dB.
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace pikora::exact_box
