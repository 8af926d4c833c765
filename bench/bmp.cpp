// Bitmap decode for thumbnails: our decoder streaming into the area filter against Qt's reader
// followed by the same filter, on a generated 1920 x 1080 picture in each common depth.
#include "../tests/common/photo.h"
#include "base/halftone.h"
#include "picture/bmp_decoder.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pikora;

namespace {

// Median milliseconds per call over `runs` calls.
template <typename F> double medianMs(int runs, F f)
{
    // With an even number of runs this gives the upper of the two middle values: for 30 runs,
    // t[15], the 16th smallest. At least one run is required, since an empty list has no middle;
    // main ensures that.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        t.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The decoder's own share of the thumbnail path: every row decoded, none kept.
class DiscardRows final : public picture::detail::bmp::RowSink {
public:
    // The same single-row buffer is handed out for every row, so each row overwrites the last and
    // no full picture is held. The width must be at least 1, because row() reads the first pixel.
    explicit DiscardRows(qint64 width) : row_(size_t(width)) {}
    quint32* rowBuffer(qint64) override { return row_.data(); }
    void row(qint64, const quint32* pixels) override { sum_ += pixels[0]; }
    quint32 sum_ = 0;

private:
    std::vector<quint32> row_;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    const QImage source = photoLike(QSize(1920, 1080));
    QTemporaryDir dir;

    struct Case {
        const char* name;
        QImage::Format format;
    } cases[] = {{"24-bit", QImage::Format_RGB888},
                 {"32-bit", QImage::Format_RGB32},
                 {"8-bit palette", QImage::Format_Indexed8}};

    std::printf("1920 x 1080 bitmap to a thumbnail, median of %d runs, ms per file\n", runs);
    std::printf("%-14s %10s %11s %12s %14s %12s\n", "depth", "read file", "rows only", "ours (fit)",
                "Qt + stretch", "ours (full)");
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(' ', '_') + ".bmp");
        QImage img = c.format == QImage::Format_Indexed8
                         ? source.convertToFormat(c.format, Qt::ThresholdDither)
                         : source.convertToFormat(c.format);
        if (!img.save(path, "BMP")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        const double read = medianMs(runs, [&] {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            volatile qsizetype n = f.readAll().size();
            (void)n;
        });
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();
        const double rows = medianMs(runs, [&] {
            using namespace picture::detail;
            const Bytes b{reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()};
            bmp::Dib dib;
            if (!bmp::parse(b, 14, b.le().u32(10), dib).isEmpty())
                std::abort();
            DiscardRows sink(dib.width);
            bmp::decode(b, dib, bmp::alphaOf(b, dib) == bmp::Alpha::Real, sink);
        });
        picture::Request request;
        request.path = path;
        request.fit = thumbnailFit;
        const double ours = medianMs(runs, [&] {
            const picture::Picture p = picture::load(request);
            if (!p.ok())
                std::abort();
        });
        const double qt = medianMs(runs, [&] {
            QImageReader reader(path, "bmp");
            const QImage full = reader.read();
            const QImage small = halftone::stretch(full, thumbnailFit(full.size()));
            if (small.isNull())
                std::abort();
        });
        picture::Request fullRequest;
        fullRequest.path = path;
        const double oursFull = medianMs(runs, [&] {
            if (!picture::load(fullRequest).ok())
                std::abort();
        });
        std::printf("%-14s %10.2f %11.2f %12.2f %14.2f %12.2f\n", c.name, read, rows, ours, qt,
                    oursFull);
    }
    return 0;
}
