// A tile picture's packed size and the CPU its packing and unpacking take, on real drawings
// (the PNGs that `pikora-thumbs --out DIR` writes).
// Usage: bench_tile_picture DIR [ROUNDS]
#include "tiles/tile_picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace pikora;

namespace {
// User and system time of all threads together, as seconds with a fraction: 2 s and 500000000 ns
// give 2.5. Only the difference between two calls is used.
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: bench_tile_picture DIR [ROUNDS]\n", stderr);
        return 2;
    }
    // Text that is not a number reads as 0, so it runs one round, as 0 or a negative count does.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    std::vector<QImage> drawings;
    for (const QString& name : dir.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        QImage image(dir.filePath(name));
        // Files that fail to load are left out, so the averages divide by the drawings actually
        // held.
        if (!image.isNull())
            drawings.push_back(image.convertToFormat(QImage::Format_RGB32));
    }
    if (drawings.empty()) {
        std::fputs("no drawings\n", stderr);
        return 2;
    }
    const double n = double(drawings.size());
    for (int round = 0; round < rounds; ++round) {
        // The packers run in the background: the process's CPU time covers them all.
        const double cpu0 = processCpuSeconds();
        // Built afresh in each round, so every round packs all the drawings again.
        std::vector<TilePicture> pictures(drawings.begin(), drawings.end());
        // Packing must be over before the sizes are added up and unpacking is timed. Sleeping
        // between checks keeps this thread's polling, which the CPU figure includes, small.
        while (!std::all_of(pictures.begin(), pictures.end(),
                            [](const TilePicture& p) { return p.isPacked(); }))
            QThread::usleep(200);
        const double packCpu = processCpuSeconds() - cpu0;
        qint64 bytes = 0;
        for (const TilePicture& p : pictures)
            bytes += p.heldBytes();
        QElapsedTimer clock;
        clock.start();
        // Summing and printing one pixel of each picture makes the unpacked result used. Pixel
        // (32, 32) needs drawings of at least 33 x 33.
        qint64 checksum = 0;
        for (const TilePicture& p : pictures)
            checksum += p.image().pixel(32, 32);
        // Elapsed time, not CPU time: 3000000 ns over 100 drawings is 30 us each.
        const double unpack = double(clock.nsecsElapsed()) / 1e3 / n;
        std::printf("%zu drawings: %.0f bytes a picture, pack %.1f us CPU, unpack %.1f us "
                    "(checksum %lld)\n",
                    drawings.size(), double(bytes) / n, packCpu * 1e6 / n, unpack,
                    static_cast<long long>(checksum));
    }
    return 0;
}
