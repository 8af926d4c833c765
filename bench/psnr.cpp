// Quality of thumbnails: PSNR of each against the exact reference, a full decode reduced by a
// box filter with exact coverage computed in double precision.
// Usage: bench_psnr pikora SOURCE_DIR OUT_DIR   (OUT_DIR/NAME.png: 64 x 64 drawings; the picture
//                                                 is cut out of the drawing by the geometry)
//        bench_psnr peer SOURCE_DIR OUT_DIR     (OUT_DIR/NAME.png or BASENAME.png at the
//                                                 peer's own size)
// Prints files compared, min, median and mean PSNR in dB; with BENCH_PSNR_EACH=1 in the
// environment, first each file's PSNR, lowest first.
#include "exact_box.h"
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

using namespace pikora;

using exact_box::psnr;
using exact_box::reduce;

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
