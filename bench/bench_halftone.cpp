// Throughput of the area filter on typical thumbnail reductions, next to Qt's smooth scaling of
// the same images in the same run. Prints megapixels of source per second. Qt's smooth scaling
// may use several threads on large images; run under `taskset -c 0` to compare one core each.
#include "../tests/common/photo.h"
#include "base/halftone.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace pikora;

namespace {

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
            const QImage src = photoLike(s, {.alpha = alpha});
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
