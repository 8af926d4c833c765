// Per-file cost of WMF and EMF thumbnails through the helper process, its start included:
// every corpus file of a few sources, each loaded with the thumbnail's fit.
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QDir corpus(QStringLiteral(PIKORA_CORPUS_DIR));
    for (const char* folder :
         {"wmf/libwmf", "wmf/libreoffice/emfio", "emf/libemf2svg/emf", "emf/libreoffice/emfio"}) {
        std::vector<double> ok, failed;
        QDirIterator it(corpus.filePath(QLatin1String(folder)), QDir::Files);
        while (it.hasNext()) {
            picture::Request r;
            r.path = it.next();
            r.fit = thumbnailFit;
            QElapsedTimer t;
            t.start();
            const bool loaded = picture::load(r).ok();
            (loaded ? ok : failed).push_back(t.nsecsElapsed() / 1e6);
        }
        if (ok.empty())
            continue;
        std::sort(ok.begin(), ok.end());
        std::sort(failed.begin(), failed.end());
        std::printf("%-24s %3zu loaded: median %.1f ms, 90th percentile %.1f ms, max %.1f ms; "
                    "%zu failed: median %.1f ms\n",
                    folder, ok.size(), ok[ok.size() / 2], ok[ok.size() * 9 / 10], ok.back(),
                    failed.size(), failed.empty() ? 0.0 : failed[failed.size() / 2]);
    }
    return 0;
}
