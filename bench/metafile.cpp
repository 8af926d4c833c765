// Per-file cost of WMF and EMF thumbnails through the helper process, its start included: every
// corpus WMF and EMF loaded with the thumbnail's fit, one at a time and again with one load per
// core running at once (as a folder build runs them), by one or more builds of the helper.
//
//   bench_metafile [--slowest N] [--jobs J] [HELPER...]
//
// Without HELPER the build's own helper is timed. With several, the files are loaded by each in
// turn, so that their figures come from the same minutes of the machine. Prints the summary per
// corpus folder and the N slowest files (default 10).
#include "picture/metafile.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

using namespace pikora;

namespace {

struct Timing {
    double alone = 0;  // ms, one load at a time
    double loaded = 0; // ms, among J loads at once
    bool ok = false;
};

double loadMs(const QString& path, const QString& helper, bool& ok)
{
    picture::Request r;
    r.path = path;
    r.fit = thumbnailFit;
    r.metafileHelper.path = helper;
    QElapsedTimer t;
    t.start();
    ok = picture::load(r).ok();
    return double(t.nsecsElapsed()) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int slowest = 10;
    int jobs = int(std::max(1u, std::thread::hardware_concurrency()));
    QStringList helpers;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--slowest") && i + 1 < args.size())
            slowest = args[++i].toInt();
        else if (args[i] == QLatin1String("--jobs") && i + 1 < args.size())
            jobs = std::max(1, args[++i].toInt());
        else
            helpers << QFileInfo(args[i]).absoluteFilePath();
    }
    // The benchmarks sit one folder below the helper in a build folder.
    if (helpers.isEmpty())
        helpers << picture::detail::metafileHelperFor(QCoreApplication::applicationDirPath() +
                                                      QStringLiteral("/.."));
    for (const QString& h : helpers)
        if (!QFileInfo(h).isExecutable()) {
            std::fprintf(stderr, "no helper at %s\n", qPrintable(h));
            return 1;
        }

    const QDir corpus(QStringLiteral(PIKORA_CORPUS_DIR));
    QStringList files;
    for (const char* family : {"emf", "wmf"}) {
        QDirIterator it(corpus.filePath(QLatin1String(family)), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".md")))
                files << corpus.relativeFilePath(path);
        }
    }
    files.sort();
    if (files.isEmpty()) {
        std::fprintf(stderr, "no metafiles under %s\n", PIKORA_CORPUS_DIR);
        return 1;
    }

    // timings[h][f]
    std::vector<std::vector<Timing>> timings(size_t(helpers.size()),
                                             std::vector<Timing>(size_t(files.size())));
    for (int f = 0; f < files.size(); ++f)
        for (int h = 0; h < helpers.size(); ++h) {
            Timing& t = timings[size_t(h)][size_t(f)];
            t.alone = loadMs(corpus.filePath(files[f]), helpers[h], t.ok);
        }
    // Each build has its own loaded round, its loads among their own kind.
    for (int h = 0; h < helpers.size(); ++h) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int j = 0; j < jobs; ++j)
            threads.emplace_back([&] {
                for (int f; (f = next++) < files.size();) {
                    bool ok = false;
                    timings[size_t(h)][size_t(f)].loaded =
                        loadMs(corpus.filePath(files[f]), helpers[h], ok);
                }
            });
        for (std::thread& t : threads)
            t.join();
    }

    std::printf("%d files, %d loads at once under load\n", int(files.size()), jobs);
    for (int h = 0; h < helpers.size(); ++h) {
        std::printf("helper %d: %s\n", h + 1, qPrintable(helpers[h]));
        std::map<QString, std::vector<double>> byFolder;
        std::vector<double> alone, loaded;
        int ok = 0;
        for (int f = 0; f < files.size(); ++f) {
            const Timing& t = timings[size_t(h)][size_t(f)];
            ok += t.ok;
            byFolder[QFileInfo(files[f]).path()].push_back(t.alone);
            alone.push_back(t.alone);
            loaded.push_back(t.loaded);
        }
        for (const auto& [folder, ms] : byFolder)
            std::printf("  %-40s %3zu files: median %6.1f ms, 90th percentile %6.1f ms, max %6.1f "
                        "ms\n",
                        qPrintable(folder), ms.size(), percentile(ms, 0.5), percentile(ms, 0.9),
                        *std::max_element(ms.begin(), ms.end()));
        const auto over = [](const std::vector<double>& v) {
            return std::count_if(v.begin(), v.end(), [](double ms) { return ms > 1000; });
        };
        std::printf("  all: %d loaded; alone median %.1f ms, max %.1f ms, %d over 1 s; under load "
                    "median %.1f ms, max %.1f ms, %d over 1 s\n",
                    ok, percentile(alone, 0.5), percentile(alone, 1), int(over(alone)),
                    percentile(loaded, 0.5), percentile(loaded, 1), int(over(loaded)));
    }

    // The slowest files by their worst time under any helper.
    std::vector<int> order(size_t(files.size()));
    for (int f = 0; f < files.size(); ++f)
        order[size_t(f)] = f;
    const auto worst = [&](int f) {
        double ms = 0;
        for (const auto& perHelper : timings)
            ms = std::max({ms, perHelper[size_t(f)].alone, perHelper[size_t(f)].loaded});
        return ms;
    };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return worst(a) > worst(b); });
    std::printf("\nslowest %d (ms; alone, then under load, per helper)\n", slowest);
    for (int i = 0; i < std::min<int>(slowest, int(order.size())); ++i) {
        const int f = order[size_t(i)];
        for (const auto& perHelper : timings)
            std::printf("%7.0f", perHelper[size_t(f)].alone);
        std::printf("   ");
        for (const auto& perHelper : timings)
            std::printf("%7.0f", perHelper[size_t(f)].loaded);
        std::printf("   %s\n", qPrintable(files[f]));
    }
    return 0;
}
