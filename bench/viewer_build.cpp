// The viewer's own build of a folder, in the real window: the rate, the peak memory and the
// largest gap between two turns of the event loop while it builds.
// Usage: bench_viewer_build [--jobs N] [--nice N] [--start] [--drag N] [--maximized] [--cache]
//                           [--fill] FOLDER
//   default   two builds of FOLDER in a shown window (the second is what every later folder
//             costs)
//   --start   the real start-up: the window opens with FOLDER as its last folder and loads it
//             on its first activation; prints the time from the process start to the painted
//             grid, the largest event-loop gap, peak memory and the memory held afterwards
//   --drag N  after the start-up, drags the scroll bar's thumb from top to bottom in N steps
//             and prints how long each step takes to reach a painted grid and the largest
//             event-loop gap of the drag
//   --maximized  the window opens maximized (with --start or --drag)
// The platform is offscreen unless QT_QPA_PLATFORM says otherwise (bench/viewer_display.sh
// runs it on Xvfb with a window manager).
// The decode is measured unless --cache, which builds through the thumbnail cache of
// $XDG_CACHE_HOME as the viewer does by default. With --fill the window stays open (idle, as a
// user looks at it) until the entries made after the build are written, and prints how long
// that took after the grid.
#include "main_window/frmPikora.h"
#include "picture/thumbnail_cache.h"
#include "shell/basPikora.h"
#include "shell/names.h"
#include "window_watch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace pikora;

namespace {

// Seconds since this process was started by the kernel, so start-up (loading libraries,
// connecting to the display) counts as well.
double secondsSinceProcessStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20)
        return -1;
    const double startTicks = fields.at(19).toDouble(); // field 22, starttime
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9 -
           startTicks / double(sysconf(_SC_CLK_TCK));
}

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    double mib = -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            mib = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return mib;
}

double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// A zero-interval timer fires once per turn of the event loop; the longest time between two
// firings is the longest the window went without handling its events.
class TurnClock {
public:
    TurnClock()
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        worst_ = worstBefore_ = 0;
        step = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop()
    {
        tick();
        timer_.stop();
    }
    double worstMs() const { return double(worst_) / 1e6; }
    double worstBeforeMs() const { return double(worstBefore_) / 1e6; }
    double worstEndsAt() const { return double(worstAt_) / 1e9; }
    int worstStep() const { return worstStep_; }
    int step = 0;

private:
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        // Before the first file the window is still being made (fonts, the first paint).
        if (step == 0 && now - last_ > worstBefore_)
            worstBefore_ = now - last_;
        else if (step > 0 && now - last_ > worst_) {
            worst_ = now - last_;
            worstAt_ = now;
            worstStep_ = step;
        }
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0, worst_ = 0, worstAt_ = 0, worstBefore_ = 0;
    int worstStep_ = 0;
};

using bench::median;
using bench::PaintWatch;

// With the window idle, until the entries the build left out are written (--fill).
void waitForTheFill(double since, const char* what)
{
    QEventLoop loop;
    // Polled with the event loop turning, as an open window's is.
    QTimer check;
    check.setInterval(20);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (picture::ThumbnailCache::waitFilled(std::chrono::milliseconds(0)))
            loop.quit();
    });
    check.start();
    loop.exec();
    std::printf("entries made after the build: written %.3f s after %s, %llu files\n",
                secondsSinceProcessStart() - since, what,
                static_cast<unsigned long long>(picture::ThumbnailCache::filesFilled()));
}

int runStart(frmPikora& form, int dragSteps, bool fill)
{
    TurnClock turns;
    PaintWatch watch(form.picSlide);
    // The carrier is hidden while the build runs; its first paint after the build is the grid.
    form.buildOptions.probe = [&](int, const QString&) {
        ++turns.step;
        watch.painted = false;
    };
    bool built = false;
    double gridAt = 0;
    // A local loop, not the application's: quitting that would close the window.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (built || form.isBuilding() || !form.blnActivated || turns.step == 0)
            return;
        if (form.picSlide->isVisible() && watch.painted) {
            built = true;
            gridAt = secondsSinceProcessStart();
            turns.stop();
            loop.quit();
        }
    });
    turns.start();
    poll.start();
    form.show();
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    poll.stop();
    if (!built) {
        std::fputs("the grid was never shown\n", stderr);
        return 1;
    }
    const double peakAtGrid = peakMiB(), rssAtGrid = residentMiB();
    // What stays once the window is idle again.
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    const int tiles = form.optThumb.count();
    std::printf("start to grid: %.3f s, %d files, %d tiles, largest event-loop gap %.1f ms "
                "(ending %.3f s into the run, at file %d; before the first file %.1f ms)\n",
                gridAt, form.filHidden->listCount(), tiles, turns.worstMs(), turns.worstEndsAt(),
                turns.worstStep(), turns.worstBeforeMs());
    const double rssIdle = residentMiB();

    std::printf("memory: peak %.1f MiB, resident at grid %.1f MiB, resident 1 s later %.1f MiB "
                "(%.2f KiB a tile)\n",
                std::max(peakAtGrid, peakMiB()), rssAtGrid, rssIdle,
                tiles > 0 ? rssIdle * 1024.0 / tiles : 0.0);

    if (fill)
        waitForTheFill(gridAt, "the grid");
    if (dragSteps <= 0)
        return 0;
    QScrollBar* bar = form.vsbSlide;
    if (bar->maximum() <= 0) {
        std::fputs("nothing to scroll\n", stderr);
        return 1;
    }
    std::vector<double> steps;
    QElapsedTimer clock;
    TurnClock dragTurns;
    dragTurns.start();
    dragTurns.step = 1;
    bar->setSliderDown(true);
    QElapsedTimer whole;
    whole.start();
    for (int i = 1; i <= dragSteps; ++i) {
        watch.painted = false;
        clock.start();
        bar->setSliderPosition(int(qint64(bar->maximum()) * i / dragSteps));
        while (!watch.painted && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        steps.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    bar->setSliderDown(false);
    dragTurns.stop();
    const double total = double(whole.nsecsElapsed()) / 1e9;
    std::printf("drag: %d steps over %d pixels in %.3f s, each step to a painted grid: median "
                "%.1f ms, largest %.1f ms; largest event-loop gap %.1f ms; viewport %dx%d; "
                "peak memory %.1f MiB, resident %.1f MiB\n",
                dragSteps, bar->maximum(), total, median(steps),
                *std::max_element(steps.begin(), steps.end()), dragTurns.worstMs(),
                form.picFrame->scaleWidth(), form.picFrame->scaleHeight(), peakMiB(),
                residentMiB());
    return 0;
}

int runTwice(frmPikora& form, bool fill)
{
    form.blnActivated = true;
    form.show();
    QCoreApplication::processEvents();
    // Twice: the first build of a process also pays for loading fonts and starting up; the
    // second is what every later folder costs.
    for (int run = 1; run <= 2; ++run) {
        TurnClock turns;
        form.buildOptions.probe = [&](int, const QString&) { ++turns.step; };
        QElapsedTimer clock;
        clock.start();
        turns.start();
        form.LoadThumbnails();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        turns.stop();
        const int files = form.filHidden->listCount();
        std::printf(
            "build %d: %d files, %d tiles, %.3f s, %.1f images/s, largest event-loop gap %.1f ms "
            "(ending %.3f s in, at file %d), peak memory %.1f MiB\n",
            run, files, form.optThumb.count(), seconds, files / seconds, turns.worstMs(),
            turns.worstEndsAt(), turns.worstStep(), peakMiB());
    }
    if (fill)
        waitForTheFill(secondsSinceProcessStart(), "the second build");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    thumbnails::BuildOptions build;
    int drag = 0;
    bool start = false, cache = false, maximized = false, fill = false;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc)
            build.workers = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--cache") == 0)
            cache = true;
        else if (std::strcmp(argv[i], "--fill") == 0)
            fill = true;
        else if (std::strcmp(argv[i], "--nice") == 0 && i + 1 < argc)
            build.niceness = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--start") == 0)
            start = true;
        else if (std::strcmp(argv[i], "--maximized") == 0)
            maximized = true;
        else if (std::strcmp(argv[i], "--drag") == 0 && i + 1 < argc)
            drag = std::atoi(argv[++i]);
        else
            folder = argv[i];
    }
    if (!folder) {
        std::fputs("usage: bench_viewer_build [--jobs N] [--nice N] [--start] [--drag N] "
                   "[--maximized] [--cache] [--fill] FOLDER\n",
                   stderr);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QTemporaryDir settings;
    const QString settingsFile = settings.filePath(QStringLiteral("pikora.ini"));
    if (!cache)
        shell::Settings(settingsFile)
            .setText(shell::SettingKey::ThumbnailCache, QStringLiteral("False"));
    if (start || drag > 0) {
        QFile ini(settingsFile);
        if (!ini.open(QIODevice::WriteOnly) ||
            ini.write("[Main]\nLast Path=" + QByteArray(folder) + "\n" +
                      (cache ? "" : "Thumbnail Cache=False\n") +
                      (maximized ? "Maximized=True\n" : "")) < 0) {
            std::fputs("cannot write the settings file\n", stderr);
            return 2;
        }
    }

    frmPikora form(settingsFile, build);
    if (start || drag > 0)
        return runStart(form, drag, fill);
    if (!form.filHidden->setPath(QFile::decodeName(folder))) {
        std::fprintf(stderr, "cannot read %s\n", folder);
        return 2;
    }
    return runTwice(form, fill);
}
