// Throughput of the area filter on typical thumbnail reductions, next to Qt's smooth scaling of
// the same images in the same run. Prints megapixels of source per second. Qt's smooth scaling
// may use several threads on large images; run under `taskset -c 0` to compare one core each.
#include "platform/halftone.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Smooth gradients with noise: closer to a photo than pure noise, and not constant.
QImage photoLike(QSize size, bool alpha)
{
    QImage img(size, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QRandomGenerator rng(42);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = int(rng.bounded(16u));
            const int r = (x * 255 / size.width() + n) & 0xff;
            const int g = (y * 255 / size.height() + n) & 0xff;
            const int b = ((x + y) & 0xff);
            const int a = alpha ? 128 + (x & 127) : 255;
            row[x] = qPremultiply(qRgba(r, g, b, a));
        }
    }
    return img;
}

// Megapixels of source per second: the best of five rounds of at least 0.2 s each, so that a
// busy machine disturbs the figure less.
double rate(const QImage& src, const std::function<QImage()>& f)
{
    f(); // warm up
    double best = 0;
    quint64 sink = 0;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        int runs = 0;
        do {
            sink += f().pixel(0, 0);
            ++runs;
        } while (timer.nsecsElapsed() < 200'000'000);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        best = std::max(best, double(src.width()) * src.height() * runs / seconds / 1e6);
    }
    if (sink == 1) // keeps the results alive
        std::puts("");
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QSize sources[] = {{4000, 3000}, {1920, 1080}, {640, 480}};
    std::printf("%-24s %12s %12s %8s\n", "source -> target", "box MP/s", "Qt MP/s", "ratio");
    for (bool alpha : {false, true}) {
        for (const QSize s : sources) {
            const QImage src = photoLike(s, alpha);
            const QSize t = thumbnailFit(s);
            const double box = rate(src, [&] { return halftone::stretch(src, t); });
            const double qt = rate(src, [&] {
                return src.scaled(t, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            });
            char label[64];
            std::snprintf(label, sizeof label, "%dx%d -> %dx%d%s", s.width(), s.height(), t.width(),
                          t.height(), alpha ? " a" : "");
            std::printf("%-24s %12.0f %12.0f %8.2f\n", label, box, qt, box / qt);
        }
    }
    return 0;
}
