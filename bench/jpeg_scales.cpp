// Time and quality of JPEG thumbnails at each of libjpeg's reduced scales, through the loader:
// its own choice, then 1/8, 1/4 and 1/2 forced by the detail it is asked for. Quality is PSNR
// against the exact reference (full decode and the exact box at the drawn size). The modes take
// turns file by file, so that a change in the machine's load hits all of them alike.
// Usage: bench_jpeg_scales [--runs N] FOLDER...
// Prints per folder and mode: the median of the runs' milliseconds per file, the PSNR minimum
// and median, and how many files miss 44 dB; with BENCH_PSNR_EACH=1, first each file's PSNR.
#include "exact_box.h"
#include "picture/jpeg_scale.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace pikora;

namespace {

struct Mode {
    const char* name;
    int denominator; // 0: the loader's own choice
};
constexpr Mode kModes[] = {{"own", 0}, {"1/8", 8}, {"1/4", 4}, {"1/2", 2}};

// A detail size for which the loader picks `denominator` on a picture of `full`, if any.
std::optional<QSize> detailFor(QSize full, int denominator)
{
    for (int k = 4096; k >= 1; --k) {
        const QSize d(std::max(1, full.width() / k), std::max(1, full.height() / k));
        if (picture::jpegScaleDenominator(full, d) == denominator)
            return d;
    }
    return std::nullopt;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 5;
    if (args.size() >= 2 && args[0] == QLatin1String("--runs")) {
        runs = std::max(1, args[1].toInt());
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        std::fputs("usage: bench_jpeg_scales [--runs N] FOLDER...\n", stderr);
        return 2;
    }
    constexpr int kModeCount = int(std::size(kModes));
    std::printf("%-10s %-5s %10s %10s %12s %8s\n", "folder", "scale", "ms/file", "PSNR min",
                "PSNR median", "<44 dB");
    for (const QString& folder : args) {
        const QDir dir(folder);
        const QStringList names = dir.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
        struct File {
            QString path;
            QSize size;
            std::vector<double> reference;
            std::optional<QSize> detail[kModeCount];
            double quality[kModeCount] = {};
        };
        std::vector<File> files;
        for (const QString& name : names) {
            File f;
            f.path = dir.filePath(name);
            QImageReader reader(f.path);
            reader.setAutoTransform(true);
            reader.setAllocationLimit(2048);
            const QImage full = reader.read().convertToFormat(QImage::Format_RGB32);
            if (full.isNull())
                continue;
            f.size = full.size();
            f.reference = exact_box::reduce(full, thumbnailFit(f.size));
            for (int m = 1; m < kModeCount; ++m)
                f.detail[m] = detailFor(f.size, kModes[m].denominator);
            files.push_back(std::move(f));
        }
        auto load = [](const File& f, int m) {
            picture::Request r;
            r.path = f.path;
            r.fit = thumbnailFit;
            if (m > 0) {
                const QSize d = *f.detail[m];
                r.decodeFit = [d](QSize) { return d; };
            }
            return picture::load(r);
        };
        // Run -1 warms the page cache and measures the quality.
        std::vector<double> msPerRun[kModeCount];
        for (int run = -1; run < runs; ++run) {
            double ms[kModeCount] = {};
            for (size_t i = 0; i < files.size(); ++i) {
                File& f = files[i];
                for (int k = 0; k < kModeCount; ++k) {
                    const int m = (k + int(i) + run + 1) % kModeCount;
                    if (m > 0 && !f.detail[m])
                        continue;
                    QElapsedTimer t;
                    t.start();
                    const picture::Picture p = load(f, m);
                    ms[m] += double(t.nsecsElapsed()) / 1e6;
                    if (run < 0)
                        f.quality[m] = p.ok() ? exact_box::psnr(f.reference, p.image) : 0.0;
                }
            }
            if (run >= 0)
                for (int m = 0; m < kModeCount; ++m)
                    msPerRun[m].push_back(ms[m]);
        }
        if (qEnvironmentVariableIntValue("BENCH_PSNR_EACH"))
            for (const File& f : files) {
                std::printf("  %-16s %5dx%-5d", qPrintable(QFileInfo(f.path).fileName()),
                            f.size.width(), f.size.height());
                for (int m = 0; m < kModeCount; ++m)
                    std::printf(" %s %5.1f", kModes[m].name, f.quality[m]);
                std::printf("\n");
            }
        for (int m = 0; m < kModeCount; ++m) {
            std::vector<double> q;
            for (const File& f : files)
                if (m == 0 || f.detail[m])
                    q.push_back(f.quality[m]);
            if (q.empty())
                continue;
            const long below = std::count_if(q.begin(), q.end(), [](double v) { return v < 44; });
            std::printf("%-10s %-5s %10.2f %10.1f %12.1f %5ld/%zu\n",
                        qPrintable(QDir(folder).dirName()), kModes[m].name,
                        median(msPerRun[m]) / double(q.size()),
                        *std::min_element(q.begin(), q.end()), median(q), below, q.size());
        }
    }
    return 0;
}
