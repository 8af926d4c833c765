// What a thumbnail costs from its file and from a normal cache entry, one at a time, by format
// and pixel count: the figures behind entryPays(). Each source is a crop of one photo, written
// by Qt at that size; the entry is the 2 x drawn-size PNG the cache writes. Medians of ROUNDS
// loads of the page-cached files, in microseconds, with the entry's encode (the writer's cost).
// Then where one entry's read goes, step by step, for the entry of a 320 x 240 picture in the
// shape we write and in the shapes other programs write (compressed, filtered, with alpha): the
// file's read, the decode by the common-shape reader and by libpng, and the whole entry read to
// a drawn tile (the file, the checks, the decode and the halving to the tile).
// Usage: bench_cache_cost PHOTO [ROUNDS]
#include "picture/entry_png.h"
#include "picture/loader.h"
#include "picture/png_reader.h"
#include "picture/thumbnail_cache.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

using namespace pikora;

namespace {

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (qstrcmp(format, "jpeg") == 0)
        writer.setQuality(90);
    writer.write(image);
    return out;
}

template <typename F> double medianMicros(int rounds, F f)
{
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        t.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One entry of a 320 x 240 picture (128 x 96) in several shapes: its bytes, and the read's steps.
void breakdown(const QImage& photo, int rounds)
{
    const QImage entry =
        photo.scaled(QSize(128, 96), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QString uri = QStringLiteral("file:///home/someone/Pictures/a-folder/p00001.jpg");
    const std::vector<std::pair<const char*, QString>> keys = {
        {"Thumb::URI", uri},
        {"Thumb::MTime", QStringLiteral("1700000000")},
        {"Thumb::Size", QStringLiteral("15234")},
        {"Software", QStringLiteral("a program")}};
    const auto qtPng = [&](const QImage& image, int quality) {
        QImage tagged = image;
        for (const auto& [key, value] : keys)
            tagged.setText(QString::fromLatin1(key), value);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        writer.setQuality(quality); // Qt's zlib level is (100 - quality) * 9 / 91
        writer.write(tagged);
        return out;
    };
    struct Shape {
        const char* name;
        QByteArray png;
    };
    const QImage alpha = entry.convertToFormat(QImage::Format_ARGB32);
    const std::vector<Shape> shapes = {
        {"ours", picture::detail::entry::write(entry, keys)},
        {"zlib 6, filtered", qtPng(entry, 50)},
        {"zlib 1, filtered", qtPng(entry, 80)},
        {"RGBA, zlib 6", qtPng(alpha, 50)},
    };
    std::printf("\none entry of 128 x 96, us: %-18s %7s %8s %8s %8s %8s\n", "shape", "bytes",
                "file", "common", "libpng", "total");
    QTemporaryDir dir;
    for (const Shape& shape : shapes) {
        const QString path = dir.filePath(QStringLiteral("entry.png"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(shape.png);
        f.close();
        const double common = medianMicros(rounds, [&] {
            (void)picture::detail::entry::read(shape.png, 1024, {"Thumb::URI", "Thumb::MTime"});
        });
        QString error;
        const double libpng = medianMicros(rounds, [&] {
            (void)picture::detail::png::read(
                shape.png, QStringLiteral("entry"), [](QSize, QString&) { return true; }, error);
        });
        const double file = medianMicros(rounds, [&] {
            QFile in(path);
            in.open(QIODevice::ReadOnly);
            (void)in.readAll();
        });
        const picture::FileStamp stamp{uri.toLatin1(), 1700000000, 15234};
        const auto own = [](std::optional<QSize>, bool) {
            return std::optional<QSize>(QSize(320, 240));
        };
        const double total = medianMicros(rounds, [&] {
            QFile in(path);
            in.open(QIODevice::ReadOnly);
            (void)picture::pictureFromEntry(in.readAll(), stamp, thumbnailFitAt(1.0), own);
        });
        std::printf("%-35s %7lld %8.1f %8.1f %8.1f %8.1f\n", shape.name, qint64(shape.png.size()),
                    file, common, libpng, total);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_cache_cost PHOTO [ROUNDS]\n");
        return 2;
    }
    const QImage photo =
        QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 51;
    if (photo.isNull())
        return 2;
    QTemporaryDir dir;
    const QList<QSize> sizes = {{160, 120},  {320, 240},  {480, 360},   {640, 480},   {800, 600},
                                {1024, 768}, {1280, 960}, {1600, 1200}, {2048, 1536}, {4000, 3000}};
    const QList<QByteArray> formats = {"jpeg", "png", "gif", "bmp"};
    std::printf("%-6s %10s %10s %10s %10s %10s %8s %8s\n", "format", "size", "pixels", "decode us",
                "entry us", "encode us", "d/entry", "d/encode");
    for (const QByteArray& format : formats) {
        for (const QSize size : sizes) {
            const QImage crop = photo.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QString path = dir.filePath(QStringLiteral("f%1x%2.%3")
                                                  .arg(size.width())
                                                  .arg(size.height())
                                                  .arg(QString::fromLatin1(format)));
            QFile file(path);
            // Qt writes no GIF: ImageMagick makes it from a PNG.
            const bool viaMagick = format == "gif";
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(encode(crop, viaMagick ? "png" : format.constData())) <= 0)
                continue;
            file.close();
            if (viaMagick && QProcess::execute(QStringLiteral("convert"),
                                               {QStringLiteral("png:") + path, path}) != 0)
                continue;
            picture::Request request;
            request.path = path;
            request.fit = thumbnailFitAt(1.0);
            const picture::Picture decoded = picture::load(request);
            if (!decoded.ok())
                continue;
            const double decode = medianMicros(rounds, [&] { (void)picture::load(request); });

            // The entry as the cache writes it: twice the drawn size, fast zlib.
            const QSize drawn = thumbnailFit(size);
            QImage entry = crop.scaled(drawn * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            struct stat st {};
            ::stat(QFile::encodeName(path).constData(), &st);
            const picture::FileStamp stamp{picture::fileUri(path), qint64(st.st_mtim.tv_sec),
                                           qint64(st.st_size)};
            const std::vector<std::pair<const char*, QString>> keys = {
                {"Thumb::URI", QString::fromLatin1(stamp.uri)},
                {"Thumb::MTime", QString::number(stamp.mtime)},
                {"Thumb::Size", QString::number(stamp.size)}};
            QByteArray png;
            const double write =
                medianMicros(rounds, [&] { png = picture::detail::entry::write(entry, keys); });
            const QString entryPath = path + QStringLiteral(".entry.png");
            QFile ef(entryPath);
            ef.open(QIODevice::WriteOnly);
            ef.write(png);
            ef.close();
            const auto own = [size](std::optional<QSize>, bool) {
                return std::optional<QSize>(size);
            };
            const double fromEntry = medianMicros(rounds, [&] {
                QFile f(entryPath);
                f.open(QIODevice::ReadOnly);
                (void)picture::pictureFromEntry(f.readAll(), stamp, request.fit, own);
            });
            std::printf("%-6s %10s %10lld %10.0f %10.0f %10.0f %8.2f %8.2f\n", format.constData(),
                        qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())),
                        qint64(size.width()) * size.height(), decode, fromEntry, write,
                        decode / fromEntry, decode / write);
        }
    }
    breakdown(photo, rounds);
    return 0;
}
