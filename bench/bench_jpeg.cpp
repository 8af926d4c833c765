// A 12-megapixel JPEG to its thumbnail size, one file at a time: the loader's own decoder
// (libjpeg-turbo at 1/8 streamed into the area filter) next to Qt's reader with a scaled size
// plus the same filter, in the same run. Makes its own test files (quality 90, baseline and
// progressive) in a temporary folder. Prints the median time per file in milliseconds.
#include "../tests/common/photo.h"
#include "base/halftone.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace pikora;

namespace {

// The methods take turns, run after run, so that a change in the machine's load hits all of
// them alike. Gives the median milliseconds of each.
std::vector<double> medianMs(const std::vector<std::function<QImage()>>& methods, int runs)
{
    std::vector<std::vector<double>> ms(methods.size());
    for (int i = -1; i < runs; ++i) { // run -1 warms the page cache and the code
        for (size_t m = 0; m < methods.size(); ++m) {
            QElapsedTimer t;
            t.start();
            const QImage out = methods[m]();
            if (i >= 0)
                ms[m].push_back(double(t.nsecsElapsed()) / 1e6);
            if (out.isNull())
                std::fputs("warning: no image\n", stderr);
        }
    }
    std::vector<double> medians;
    for (auto& v : ms) {
        std::sort(v.begin(), v.end());
        medians.push_back(v[v.size() / 2]);
    }
    return medians;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QTemporaryDir dir;
    const QSize size(4000, 3000);
    const QImage img = photoLike(size, {.shapes = 60, .minRadius = 40, .outline = 4, .grain = 6});
    const QSize drawn = thumbnailFit(size);
    std::printf("%dx%d JPEG, quality 90, to %dx%d; median of %d runs, ms per file\n", size.width(),
                size.height(), drawn.width(), drawn.height(), runs);
    std::printf("%-12s %10s %14s %14s %12s\n", "file", "loader", "Qt 2x + box", "Qt to size",
                "Qt full+box");
    for (bool progressive : {false, true}) {
        const QString path = dir.filePath(progressive ? "progressive.jpg" : "baseline.jpg");
        QImageWriter writer(path, "jpeg");
        writer.setQuality(90);
        writer.setProgressiveScanWrite(progressive);
        if (!writer.write(img)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        const std::vector<double> ms = medianMs({[&] {
                                                     picture::Request r;
                                                     r.path = path;
                                                     r.fit = thumbnailFit;
                                                     return picture::load(r).image;
                                                 },
                                                 [&] {
                                                     QImageReader reader(path);
                                                     reader.setScaledSize(drawn * 2);
                                                     return halftone::stretch(reader.read(), drawn);
                                                 },
                                                 [&] {
                                                     QImageReader reader(path);
                                                     reader.setScaledSize(drawn);
                                                     return reader.read();
                                                 },
                                                 [&] {
                                                     QImageReader reader(path);
                                                     return halftone::stretch(reader.read(), drawn);
                                                 }},
                                                runs);
        std::printf("%-12s %10.1f %14.1f %14.1f %12.1f\n", progressive ? "progressive" : "baseline",
                    ms[0], ms[1], ms[2], ms[3]);
    }
    return 0;
}
