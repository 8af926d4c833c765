// A 12-megapixel JPEG to its thumbnail size, one file at a time: the loader's own decoder
// (libjpeg-turbo at 1/8 streamed into the area filter) next to Qt's reader with a scaled size
// plus the same filter, in the same run. Makes its own test files (quality 90, baseline and
// progressive) in a temporary folder. Prints the median time per file in milliseconds.
#include "platform/halftone.h"
#include "platform/picture/loader.h"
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

namespace {

QImage photoLike(QSize size) {
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(40, 90, 200));
    sky.setColorAt(1, QColor(250, 220, 160));
    p.fillRect(img.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator rng(5);
    for (int i = 0; i < 60; ++i) {
        const QPointF c(rng.bounded(size.width()), rng.bounded(size.height()));
        const double r = 40 + rng.bounded(size.width() / 6);
        QRadialGradient g(c, r);
        g.setColorAt(0, QColor::fromRgb(rng.generate() | 0xff000000u));
        g.setColorAt(1, QColor::fromRgb(rng.generate() | 0xff000000u));
        p.setBrush(g);
        p.setPen(QPen(Qt::black, 4));
        p.drawEllipse(c, r, r * 0.7);
    }
    p.end();
    // Fine grain, as sensor noise gives every real photo: it is what costs entropy decoding.
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = int(rng.bounded(13u)) - 6;
            row[x] = qRgb(qBound(0, qRed(row[x]) + n, 255), qBound(0, qGreen(row[x]) + n, 255),
                          qBound(0, qBlue(row[x]) + n, 255));
        }
    }
    return img;
}

double medianMs(const std::function<QImage()>& f, int runs) {
    f(); // warm the page cache and the code
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const QImage out = f();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (out.isNull())
            std::fputs("warning: no image\n", stderr);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QTemporaryDir dir;
    const QSize size(4000, 3000);
    const QImage img = photoLike(size);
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
        const double ours = medianMs(
            [&] {
                picture::Request r;
                r.path = path;
                r.fit = thumbnailFit;
                return picture::load(r).image;
            },
            runs);
        const double qtTwice = medianMs(
            [&] {
                QImageReader reader(path);
                reader.setScaledSize(drawn * 2);
                return halftone::stretch(reader.read(), drawn);
            },
            runs);
        const double qtDirect = medianMs(
            [&] {
                QImageReader reader(path);
                reader.setScaledSize(drawn);
                return reader.read();
            },
            runs);
        const double qtFull = medianMs(
            [&] {
                QImageReader reader(path);
                return halftone::stretch(reader.read(), drawn);
            },
            std::max(1, runs / 3));
        std::printf("%-12s %10.1f %14.1f %14.1f %12.1f\n", progressive ? "progressive" : "baseline",
                    ours, qtTwice, qtDirect, qtFull);
    }
    return 0;
}
