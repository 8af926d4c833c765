// The viewer's own build of a folder, in the real window on the offscreen platform: the rate,
// the peak memory and the largest gap between two turns of the event loop while it builds.
// Usage: bench_viewer_build [--jobs N] [--nice N] FOLDER
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"
#include "thumbnails/load_thumbnails.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    int jobs = 0;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc)
            jobs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--nice") == 0 && i + 1 < argc)
            thumbnails::setBuildWorkerNiceness(std::atoi(argv[++i]));
        else
            folder = argv[i];
    }
    if (!folder) {
        std::fputs("usage: bench_viewer_build [--jobs N] FOLDER\n", stderr);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QTemporaryDir settings;
    basPikora::strIniFile = settings.filePath(QStringLiteral("pikora.ini"));
    thumbnails::setBuildWorkers(jobs);

    frmPikora form;
    form.blnActivated = true;
    form.show();
    QCoreApplication::processEvents();
    if (!form.filHidden->setPath(QFile::decodeName(folder))) {
        std::fprintf(stderr, "cannot read %s\n", folder);
        return 2;
    }

    // Twice: the first build of a process also pays for loading fonts and starting up; the
    // second is what every later folder costs.
    for (int run = 1; run <= 2; ++run) {
        // A zero-interval timer fires once per turn of the event loop; the longest time between
        // two firings is the longest the window went without handling its events.
        QElapsedTimer clock;
        qint64 last = 0, worst = 0, worstAt = 0;
        int step = 0, worstStep = 0;
        thumbnails::setProgressProbe([&](int, const QString&) { ++step; });
        QTimer turn;
        turn.setInterval(0);
        QObject::connect(&turn, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (now - last > worst) {
                worst = now - last;
                worstAt = now;
                worstStep = step;
            }
            last = now;
        });
        turn.start();
        clock.start();
        form.LoadThumbnails();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        if (clock.nsecsElapsed() - last > worst) {
            worst = clock.nsecsElapsed() - last;
            worstAt = clock.nsecsElapsed();
            worstStep = step;
        }
        turn.stop();

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const int files = form.filHidden->listCount();
        std::printf(
            "build %d: %d files, %d tiles, %.3f s, %.1f images/s, largest event-loop gap %.1f ms "
            "(ending %.3f s in, at file %d), peak memory %.1f MiB\n",
            run, files, form.optThumb.count(), seconds, files / seconds, double(worst) / 1e6,
            double(worstAt) / 1e9, worstStep, double(usage.ru_maxrss) / 1024.0);
    }
    return 0;
}
