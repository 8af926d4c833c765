// Per-file cost of a 1024 x 768 GIF reduced to its thumbnail: our loader against Qt's reader
// plus the same area filter. Reading the file is included in both.
#include "base/halftone.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace pikora;

namespace {

// Output callback for giflib: UserData is the QByteArray pointer handed to EGifOpen(). The return
// value is the number of bytes taken, and anything less than n would count as a write error.
int writeToArray(GifFileType* gif, const GifByteType* data, int n)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// A photo-like picture: smooth shapes and fine noise, ordered-dithered to a 6x7x6 colour cube.
QByteArray makeGif(int w, int h, bool interlace)
{
    // The cube fills 6 * 7 * 6 = 252 entries and the last four stay black. The table still has
    // 256, because giflib accepts only powers of two as a colour map size.
    std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
            for (int b = 0; b < 6; ++b)
                colours[size_t(r * 42 + g * 6 + b)] = {GifByteType(r * 51), GifByteType(g * 42),
                                                       GifByteType(b * 51)};
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    std::vector<GifPixelType> pixels(size_t(w) * size_t(h));
    // A fixed seed gives the same noise, and so the same file, on every run.
    quint32 noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Takes the noise from high bits, since the low bits of such a generator repeat after
            // a short period. Subtracting 7.5 centres the range 0 to 15 on zero.
            const double n = ((noise >> 24) & 15) - 7.5;
            const double r = 128 + 100 * std::sin(x / 97.0) * std::cos(y / 53.0) + n;
            const double g = 128 + 90 * std::sin((x + y) / 71.0) + n;
            const double b = 128 + 110 * std::cos(std::hypot(x - w / 2, y - h / 3) / 40.0) + n;
            const double t = (bayer[y & 3][x & 3] + 0.5) / 16.0;
            // Scales v to 0..levels - 1, adds the threshold t, which lies strictly between 0 and
            // 1, and cuts off the fraction. For v = 128 and 6 levels that is 2.51 + t, so the half
            // of the 4 x 4 cells with t above 0.49 get level 3 and the others level 2.
            auto q = [&](double v, int levels) {
                return std::clamp(int(std::clamp(v, 0.0, 255.0) / 255.0 * (levels - 1) + t), 0,
                                  levels - 1);
            };
            pixels[size_t(y) * size_t(w) + size_t(x)] =
                GifPixelType(q(r, 6) * 42 + q(g, 7) * 6 + q(b, 6));
        }
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToArray, &error);
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    EGifPutScreenDesc(gif, w, h, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr);
    // GIF stores interlaced rows in four passes, and giflib writes lines in the order it is given
    // them, so the loop must do the reordering. For 16 rows the order is 0, 8, then 4, 12, then 2,
    // 6, 10, 14, then the odd rows.
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int p = 0; p < (interlace ? 4 : 1); ++p)
        for (int y = interlace ? start[p] : 0; y < h; y += interlace ? step[p] : 1)
            EGifPutLine(gif, pixels.data() + size_t(y) * size_t(w), w);
    // Writes the end of the file through writeToArray(), so out is complete only after this call.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

double bestMs = 0; // the fastest run of the last medianMs(), less disturbed by other load

// Calls f the given number of times and times each call by itself. runs must be at least 1, as
// front() needs an element. With an even count the upper of the two middle values is returned: for
// 100 runs that is times[50], the 51st fastest.
template <typename F> double medianMs(int runs, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    bestMs = times.front();
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Any argument leaves the folder and both GIFs on disk after the program ends.
    if (argc > 1)
        dir.setAutoRemove(false);
    const int runs = 100;
    std::printf("1024 x 768 GIF to its thumbnail, median (and best) of %d runs per file\n", runs);
    for (bool interlace : {false, true}) {
        const QString path = dir.filePath(interlace ? "interlaced.gif" : "plain.gif");
        const QByteArray bytes = makeGif(1024, 768, interlace);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 1;
        f.close();

        QSize size;
        const double ours = medianMs(runs, [&] {
            picture::Request r;
            r.path = path;
            r.fit = thumbnailFit;
            size = picture::load(r).image.size();
        });
        // Copied at once, because the next medianMs() overwrites bestMs.
        const double oursBest = bestMs;
        // The reader is made anew inside the timed body, since a second read() on the same reader
        // would go on to the next frame instead of decoding the first again.
        const double qt = medianMs(runs, [&] {
            QImageReader reader(path, "gif");
            const QImage image = reader.read();
            size = halftone::stretch(image, thumbnailFit(image.size())).size();
        });
        const double qtBest = bestMs;
        const double oursFull = medianMs(runs, [&] {
            picture::Request r;
            r.path = path;
            size = picture::load(r).image.size();
        });
        const double qtFull = medianMs(runs, [&] {
            QImageReader reader(path, "gif");
            size = reader.read().size();
        });
        // Decoded once outside the timing, so that stretchOnly holds the area filter alone.
        QImage decoded = QImageReader(path, "gif").read();
        const double stretchOnly = medianMs(
            runs, [&] { size = halftone::stretch(decoded, thumbnailFit(decoded.size())).size(); });
        const double readOnly = medianMs(runs, [&] {
            QFile in(path);
            in.open(QIODevice::ReadOnly);
            size.setWidth(int(in.readAll().size()));
        });
        std::printf("%-11s (%lld bytes): to thumbnail: pikora %.2f ms (best %.2f), Qt reader + "
                    "stretch %.2f ms (best %.2f); full size: pikora %.2f ms, Qt reader %.2f ms; "
                    "stretch alone %.2f ms; read alone %.2f ms\n",
                    interlace ? "interlaced" : "plain", qlonglong(bytes.size()), ours, oursBest, qt,
                    qtBest, oursFull, qtFull, stretchOnly, readOnly);
    }
    return 0;
}
