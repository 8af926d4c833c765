// Scrolling a grid of many tiles in the real window, without building it from files first: N
// tiles are made from synthetic drawings (a noisy framed picture on the button face, packed like
// every tile) and laid out by the window, which is then shown.
// Usage: bench_viewer_drag [--tiles N] [--steps N] [--keys N] [--maximized]
//   --tiles N  tiles in the grid (default 100000)
//   --steps N  drags the scroll bar's thumb from top to bottom in N steps (default 200) and
//              prints how long each step takes to reach a painted grid
//   --keys N   then presses Page Down N times, and Down N times, each to a painted grid
//   --maximized  the window maximized rather than at its default size
// The platform is offscreen unless QT_QPA_PLATFORM says otherwise (run it on Xvfb with a
// window manager for a real display).
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"
#include "shell/names.h"
#include "window_watch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <vector>

using namespace pikora;

namespace {

using bench::median;
using bench::PaintWatch;

double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// A drawing like the build's: the face around a framed picture of photo-like noise, different
// for every seed.
QImage drawing(QSize size, const QColor& face, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(face);
    const QRect frame(1, 8, size.width() - 2, size.height() * 3 / 4);
    quint32 state = seed * 2654435761u + 1;
    const auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return int(state % 24);
    };
    for (int y = frame.top() + 1; y < frame.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = frame.left() + 1; x < frame.right(); ++x) {
            const int base = int((seed * 7 + quint32(x) * 3 + quint32(y) * 2) % 200);
            line[x] = qRgb(base + noise(), (base * 3 / 4) + noise(), 255 - base - noise());
        }
    }
    QPainter p(&image);
    p.setPen(Qt::black);
    p.drawRect(frame.adjusted(0, 0, -1, -1));
    return image;
}

// Runs until the carrier has painted, at most 5 s; the milliseconds it took.
double toPaint(PaintWatch& watch, const std::function<void()>& action)
{
    QElapsedTimer clock;
    watch.painted = false;
    clock.start();
    action();
    while (!watch.painted && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    return double(clock.nsecsElapsed()) / 1e6;
}

void print(const char* what, const std::vector<double>& v)
{
    std::printf("%s: %zu, each to a painted grid: median %.2f ms, largest %.2f ms\n", what,
                v.size(), median(v), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

} // namespace

int main(int argc, char** argv)
{
    int tiles = 100000, steps = 200, keys = 0;
    bool maximized = false;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--maximized") == 0)
            maximized = true;
        else if (valued && std::strcmp(argv[i], "--tiles") == 0)
            tiles = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--steps") == 0)
            steps = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--keys") == 0)
            keys = std::max(0, std::atoi(argv[++i]));
        else {
            std::fputs("usage: bench_viewer_drag [--tiles N] [--steps N] [--keys N] "
                       "[--maximized]\n",
                       stderr);
            return 2;
        }
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QTemporaryDir settings;
    const QString settingsFile = settings.filePath(QStringLiteral("pikora.ini"));

    frmPikora form(settingsFile);
    // No folder is loaded on activation; the tiles are made here.
    form.blnActivated = true;
    if (maximized)
        form.setWindowState(FormState::Maximized);
    form.show();
    QCoreApplication::processEvents();
    if (maximized) {
        // A window manager maximizes the window a little later.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    QElapsedTimer clock;
    clock.start();
    const QColor face = form.palette().color(QPalette::Button);
    const qreal dpr = form.devicePixelRatioF();
    const QSize pictureSize = (QSizeF(64, 64) * dpr).toSize();
    OptionButtonArray& array = form.optThumb;
    for (int i = 0; i < tiles; ++i) {
        if (i > 0)
            array.load(i);
        Tile& tile = array[i];
        QImage image = drawing(pictureSize, face, quint32(i));
        image.setDevicePixelRatio(dpr);
        tile.tag = QStringLiteral("f%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        tile.picture = image;
        tile.caption = tile.tag;
        tile.visible = true;
    }
    form.picSlide->setBackColor(face);
    form.Form_Resize();
    form.picSlide->show();
    PaintWatch watch(form.picSlide);
    // The first paint, with the packers still at work.
    toPaint(watch, [] {});
    std::printf("%d tiles made and laid out in %.2f s, peak memory %.1f MiB, viewport %dx%d\n",
                array.count(), double(clock.nsecsElapsed()) / 1e9, peakMiB(),
                form.picFrame->scaleWidth(), form.picFrame->scaleHeight());

    QScrollBar* bar = form.vsbSlide;
    std::vector<double> drag;
    bar->setSliderDown(true);
    QElapsedTimer whole;
    whole.start();
    for (int i = 1; i <= steps; ++i) {
        drag.push_back(toPaint(
            watch, [&] { bar->setSliderPosition(int(qint64(bar->maximum()) * i / steps)); }));
    }
    bar->setSliderDown(false);
    std::printf("drag over %d pixels in %.3f s; ", bar->maximum(),
                double(whole.nsecsElapsed()) / 1e9);
    print("steps", drag);

    if (keys > 0) {
        const auto press = [&](int key) {
            return toPaint(watch, [&] {
                QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(form.picSlide, &event);
            });
        };
        array.setValue(0);
        bar->setValue(0);
        QCoreApplication::processEvents();
        std::vector<double> pages, downs;
        for (int i = 0; i < keys; ++i)
            pages.push_back(press(Qt::Key_PageDown));
        for (int i = 0; i < keys; ++i)
            downs.push_back(press(Qt::Key_Down));
        print("Page Down", pages);
        print("Down", downs);
    }
    std::printf("peak memory %.1f MiB\n", peakMiB());
    return 0;
}
