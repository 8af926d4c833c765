// Tiles drawn from thumbnail cache entries against the tiles drawn from the files themselves:
// PSNR over the picture area, and whether frame and background match to the pixel.
// Usage: bench_cache_psnr SOURCE_DIR FILE_TILES CACHE_TILES   (each *_TILES/NAME.png a 64 x 64
//        drawing of pikora-thumbs --out; the geometry follows from the file's own size)
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QDir>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace pikora;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: bench_cache_psnr SOURCE_DIR FILE_TILES CACHE_TILES\n", stderr);
        return 2;
    }
    const QDir source(QString::fromLocal8Bit(argv[1]));
    const QDir fileTiles(QString::fromLocal8Bit(argv[2])),
        cacheTiles(QString::fromLocal8Bit(argv[3]));
    std::vector<double> values;
    int sameFrame = 0;
    for (const QString& name : fileTiles.entryList({"*.png"}, QDir::Files, QDir::Name)) {
        const QImage a(fileTiles.filePath(name)), b(cacheTiles.filePath(name));
        if (a.isNull() || b.isNull() || a.size() != b.size())
            continue;
        QString original = name;
        original.chop(4);
        picture::Request r;
        r.path = source.filePath(original);
        r.fit = [](QSize) { return QSize(1, 1); }; // only the own size is wanted
        const picture::Picture p = picture::load(r);
        if (!p.ok())
            continue;
        const ThumbnailGeometry g = thumbnailGeometry(p.fullSize);
        double sum = 0;
        bool frameEqual = true;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb pa = a.pixel(x, y), pb = b.pixel(x, y);
                const bool inside = x >= g.x && x < g.x + g.w && y >= g.y && y < g.y + g.h;
                if (!inside) {
                    frameEqual = frameEqual && pa == pb;
                    continue;
                }
                for (int d : {qRed(pa) - qRed(pb), qGreen(pa) - qGreen(pb), qBlue(pa) - qBlue(pb)})
                    sum += double(d) * d;
            }
        sameFrame += frameEqual;
        const double n = 3.0 * g.w * g.h;
        const double mse = n > 0 ? sum / n : 0;
        values.push_back(mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
        if (qEnvironmentVariableIsSet("BENCH_PSNR_EACH"))
            std::printf("%7.2f dB  %s\n", values.back(), qPrintable(original));
    }
    if (values.empty()) {
        std::fputs("no tiles compared\n", stderr);
        return 1;
    }
    std::sort(values.begin(), values.end());
    std::printf("%d tiles: PSNR over the picture min %.2f dB, median %.2f dB; frame and background "
                "identical in %d\n",
                int(values.size()), values.front(), values[values.size() / 2], sameFrame);
    return 0;
}
