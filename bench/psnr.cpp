// Quality of thumbnails: PSNR of each against the exact reference, a full decode reduced by a
// box filter with exact coverage computed in double precision.
// Usage: bench_psnr pikora SOURCE_DIR OUT_DIR   (OUT_DIR/NAME.png: 64 x 64 drawings; the picture
//                                                 is cut out of the drawing by the geometry)
//        bench_psnr peer SOURCE_DIR OUT_DIR     (OUT_DIR/NAME.png or BASENAME.png at the
//                                                 peer's own size)
// Prints files compared, min, median and mean PSNR in dB; with BENCH_PSNR_EACH=1 in the
// environment, first each file's PSNR, lowest first.
#include "thumbnails/thumbnail_geometry.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The covered fraction of each source index for each target index along one axis.
struct Tap {
    // The source index that w[0] belongs to; w[k] weighs source index first + k.
    int first = 0;
    std::vector<double> w;
};

// Target index i covers the source span from i * scale to (i + 1) * scale, and each source index
// is weighted by its share of that span, so the weights sum to 1. From 10 to 4 the scale is 2.5:
// index 1 covers 2.5 to 5, so first is 2 and the weights are 0.2, 0.4 and 0.4.
std::vector<Tap> taps(int src, int dst)
{
    std::vector<Tap> out(static_cast<size_t>(dst));
    const double scale = double(src) / double(dst);
    for (int i = 0; i < dst; ++i) {
        const double a = i * scale, b = (i + 1) * scale;
        Tap& t = out[size_t(i)];
        t.first = int(std::floor(a));
        // The test against src keeps a span whose end was rounded up past the last pixel from
        // reading beyond the line.
        for (int s = t.first; s < src && s < b; ++s) {
            const double cover = std::min(b, double(s + 1)) - std::max(a, double(s));
            t.w.push_back(cover / scale);
        }
    }
    return out;
}

// Reference reduction, per channel, in double precision.
std::vector<double> reduce(const QImage& src, QSize target)
{
    const int sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    const std::vector<Tap> tx = taps(sw, tw), ty = taps(sh, th);
    // The width is reduced first, into rows of the target width but the source height, then the
    // height. From 4000 x 3000 to 62 x 47 this holds 62 x 3000 x 3 doubles. Both buffers store r,
    // g, b side by side, row after row.
    std::vector<double> rows(size_t(tw) * size_t(sh) * 3);
    for (int y = 0; y < sh; ++y) {
        // Reading a line as QRgb needs a format of 32 bits a pixel; the caller converts to RGB32
        // for this.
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
    // Starts at zero because the vertical pass adds one weighted source row after another into
    // each target row.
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

// ref must have been reduced to exactly test's size, as it is indexed by test's width. Its values
// are not rounded, so even a perfectly rounded thumbnail differs by up to 0.5 a channel: a mean
// square of at most 0.25, or at least about 54 dB.
double psnr(const std::vector<double>& ref, const QImage& test)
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
    // An empty picture has no samples. The worker leaves the NaN out of the results, since it
    // would also upset their sort.
    if (n == 0)
        return NAN;
    const double mse = sum / double(n);
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (qstrcmp(argv[1], "pikora") != 0 && qstrcmp(argv[1], "peer") != 0)) {
        std::fputs("usage: bench_psnr pikora|peer SOURCE_DIR OUT_DIR\n", stderr);
        return 2;
    }
    const bool pikora = qstrcmp(argv[1], "pikora") == 0;
    const QDir src(QString::fromLocal8Bit(argv[2])), out(QString::fromLocal8Bit(argv[3]));
    const QStringList names =
        src.entryList({QStringLiteral("*.jpg"), QStringLiteral("*.bmp"), QStringLiteral("*.gif")},
                      QDir::Files, QDir::Name);
    std::vector<double> values;
    std::vector<std::pair<double, QString>> each;
    std::mutex m;
    std::atomic<int> next{0};
    int missing = 0;
    const auto work = [&] {
        for (;;) {
            // The shared counter hands each index to one thread. Every thread ends on its first
            // index past the end.
            const int i = next++;
            if (i >= int(names.size()))
                return;
            const QString& name = names.at(i);
            QImageReader reader(src.filePath(name));
            // Applies the orientation stored in the file, so that the full picture is upright
            // before its size and pixels are used.
            reader.setAutoTransform(true);
            // In megabytes. A picture that needs more than this fails to load and is counted as
            // missing.
            reader.setAllocationLimit(2048);
            QImage full = reader.read().convertToFormat(QImage::Format_RGB32);
            QString thumbPath = out.filePath(name + QStringLiteral(".png"));
            // For peers, a.jpg is looked up as a.jpg.png first and then as a.png.
            if (!pikora && !QFileInfo::exists(thumbPath))
                thumbPath =
                    out.filePath(QFileInfo(name).completeBaseName() + QStringLiteral(".png"));
            QImage thumb = QImage(thumbPath).convertToFormat(QImage::Format_RGB32);
            if (full.isNull() || thumb.isNull()) {
                std::lock_guard lock(m);
                ++missing;
                continue;
            }
            if (pikora) {
                const ThumbnailGeometry g = thumbnailGeometry(full.size());
                thumb = thumb.copy(g.x, g.y, g.w, g.h);
            }
            // The costly part runs before the lock is taken, so threads wait for each other only
            // while storing results.
            const double v = psnr(reduce(full, thumb.size()), thumb);
            std::lock_guard lock(m);
            if (!std::isnan(v)) {
                values.push_back(v);
                each.emplace_back(v, name);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < QThread::idealThreadCount(); ++t)
        threads.emplace_back(work);
    // After the joins the results are read without the mutex.
    for (std::thread& t : threads)
        t.join();
    if (values.empty()) {
        std::printf("0 compared, %d missing\n", missing);
        return 1;
    }
    std::sort(values.begin(), values.end());
    if (qEnvironmentVariableIntValue("BENCH_PSNR_EACH")) {
        std::sort(each.begin(), each.end());
        for (const auto& [v, name] : each)
            std::printf("%6.1f dB  %s\n", v, qPrintable(name));
    }
    // This is the mean of the decibel values, not the PSNR of the mean error: 30 dB and 50 dB give
    // 40 dB.
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= double(values.size());
    std::printf("%zu compared, %d missing, PSNR min %.1f dB, median %.1f dB, mean %.1f dB\n",
                values.size(), missing, values.front(), values[values.size() / 2], mean);
    return 0;
}
