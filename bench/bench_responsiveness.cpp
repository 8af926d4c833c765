// How responsive the real window stays while it builds heavy folders, offscreen:
//  - the largest gap between two turns of the event loop during a build of 12-megapixel JPEGs
//    and of 50-megapixel bitmaps (and how many gaps exceed 50 ms);
//  - the time from a click on Refresh or Browse, made while a long build runs, to the start of
//    the new build (its first progress step) and to its end.
// Usage: bench_responsiveness [--jobs N] [--data DIR] [--jpegs N] [--bmps N]
// The folders are generated into DIR (default: a temporary folder) unless they exist there.
#include "../tests/common/photo.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"
#include "shell/names.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace pikora;

namespace {

// Files already in the folder are counted and reused, so a later run with the same --data skips
// the slow encoding. Only their number is checked, not their content. A count of 0 returns true at
// once, before the folder is made.
bool makeJpegs(const QString& dir, int count)
{
    if (QDir(dir).entryList({QStringLiteral("*.jpg")}, QDir::Files).size() >= count)
        return true;
    QDir().mkpath(dir);
    // The photo is drawn once and varied per file by one rectangle, because drawing 12 megapixels
    // afresh for each file would be slow.
    const QImage base = photoLike(QSize(4000, 3000), {.seed = 1});
    for (int i = 0; i < count; ++i) {
        QImage image = base;
        // The temporary painter ends with this statement, so the image is free again before it is
        // saved. Painting detaches the copy, which leaves base untouched for the next file. The
        // remainders keep the rectangle inside the picture: x is at most 2999 + 900 = 3899 of
        // 4000, y at most 1999 + 700 = 2699 of 3000.
        QPainter(&image).fillRect(i * 37 % 3000, i * 53 % 2000, 900, 700,
                                  QColor::fromHsv(i * 29 % 360, 160, 200));
        if (!image.save(QStringLiteral("%1/photo%2.jpg").arg(dir).arg(i, 3, 10, QLatin1Char('0')),
                        "JPEG", 90))
            return false;
    }
    return true;
}

// 50 megapixels, 24 bits: 150 MB each, written as bytes.
bool makeBmps(const QString& dir, int count)
{
    if (QDir(dir).entryList({QStringLiteral("*.bmp")}, QDir::Files).size() >= count)
        return true;
    QDir().mkpath(dir);
    const int w = 8660, h = 5774;
    // Bitmap rows are padded to a multiple of 4 bytes. Here 8660 * 3 = 25980 is already one, so no
    // padding is added, and a file takes 54 + 25980 * 5774 = 150008574 bytes, which fits the
    // 32-bit size field.
    const qint64 stride = (qint64(w) * 3 + 3) & ~qint64(3);
    // A 14-byte file header and a 40-byte info header. Fields not set below stay 0, and a 0 in the
    // compression field means plain pixels.
    QByteArray header(54, 0);
    uchar* p = reinterpret_cast<uchar*>(header.data());
    p[0] = 'B';
    p[1] = 'M';
    qToLittleEndian<quint32>(quint32(54 + stride * h), p + 2);
    qToLittleEndian<quint32>(54, p + 10);
    qToLittleEndian<quint32>(40, p + 14);
    qToLittleEndian<qint32>(w, p + 18);
    // A positive height means that rows are stored bottom-up, so y = 0 in the loop below is the
    // lowest row of the picture.
    qToLittleEndian<qint32>(h, p + 22);
    qToLittleEndian<quint16>(1, p + 26);
    qToLittleEndian<quint16>(24, p + 28);
    QByteArray row(stride, 0);
    for (int i = 0; i < count; ++i) {
        QFile f(QStringLiteral("%1/big%2.bmp").arg(dir).arg(i, 2, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(header) != header.size())
            return false;
        for (int y = 0; y < h; ++y) {
            // Pixels are stored as blue, green, red: blue grows to the right, green with each row,
            // and red depends on the file. The red value wraps at a byte, so i = 5 gives 300 - 256
            // = 44.
            for (int x = 0; x < w; ++x) {
                row[3 * x] = char(x * 255 / w);
                row[3 * x + 1] = char(y * 255 / h);
                row[3 * x + 2] = char(i * 60);
            }
            if (f.write(row) != row.size())
                return false;
        }
    }
    return true;
}

// Times between turns of the event loop, taken by a zero-interval timer, which fires once per
// turn.
class TurnClock {
public:
    TurnClock()
    {
        timer_.setInterval(0);
        // Each timeout stores the time since the previous one and moves the mark. The lambda needs
        // no separate disconnect, because the connection ends with timer_, a member of the same
        // object.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            gaps_.push_back(now - last_);
            last_ = now;
        });
    }
    // Earlier gaps are dropped, so one object can measure several times. Times count from the
    // clock's start, hence last_ = 0, and the first gap runs from here to the first turn.
    void start()
    {
        gaps_.clear();
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // Adds the stretch from the last turn to now, without which a block at the very end would go
    // unseen. If no turn happened at all, the whole period becomes one gap. After this call
    // turns() is therefore one more than the number of timeouts.
    void stop()
    {
        gaps_.push_back(clock_.nsecsElapsed() - last_);
        timer_.stop();
    }
    double worstMs() const
    {
        return gaps_.empty() ? 0 : double(*std::max_element(gaps_.begin(), gaps_.end())) / 1e6;
    }
    int over(double ms) const
    {
        return int(std::count_if(gaps_.begin(), gaps_.end(),
                                 [ms](qint64 g) { return double(g) / 1e6 > ms; }));
    }
    size_t turns() const { return gaps_.size(); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<qint64> gaps_;
};

// Answers the folder question at once with a preset path, so that Browse can run with nobody at
// the screen. The answer must be set before the click.
class FixedChooser final : public shell::FolderChooser {
public:
    QString chooseFolder(const shell::FolderRequest&) override { return answer; }
    QString answer;
};

// The events are posted, not sent, so they wait for a turn of the event loop as real input does,
// and that wait is part of the measured response. The button acts on the release, which needs the
// press before it. Qt takes ownership of both events and deletes them.
void click(QToolButton* button)
{
    const QPointF at = QRectF(button->rect()).center();
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at,
                                                        button->mapToGlobal(at), Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at,
                                                        button->mapToGlobal(at), Qt::LeftButton,
                                                        Qt::NoButton, Qt::NoModifier));
}

// The path is set before either clock starts, so that its cost stays out of the figures.
// LoadThumbnails holds this function until it returns, so turns are recorded only where the build
// itself lets the event loop run.
void buildOnce(frmPikora& form, const QString& folder, const char* label)
{
    form.filHidden->setPath(folder);
    TurnClock turns;
    QElapsedTimer clock;
    turns.start();
    clock.start();
    form.LoadThumbnails();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    turns.stop();
    std::printf("%-26s %4d files %7.2f s  %6.1f images/s  largest gap %6.1f ms  gaps > 50 ms: "
                "%d of %zu turns\n",
                label, form.filHidden->listCount(), seconds, form.filHidden->listCount() / seconds,
                turns.worstMs(), turns.over(50), turns.turns());
    std::fflush(stdout);
}

// Starts a build of `longFolder`, clicks `key` after `afterMs`, and reports when the new build
// took its first step and when it ended.
void interrupt(frmPikora& form, FixedChooser& chooser, const QString& longFolder,
               const QString& nextFolder, const QString& key, int afterMs, const char* label)
{
    form.filHidden->setPath(longFolder);
    chooser.answer = nextFolder;
    QElapsedTimer clock;
    qint64 clicked = -1, firstStep = -1, handlerRan = -1;
    std::uint64_t longGeneration = 0;
    form.buildOptions.probe = [&](int, const QString&) {
        if (clicked >= 0 && firstStep < 0 && form.buildGeneration() != longGeneration)
            firstStep = clock.nsecsElapsed();
    };
    QMetaObject::Connection seen = QObject::connect(form.filHidden, &FileListBox::pathChange, [&] {
        if (clicked >= 0 && handlerRan < 0)
            handlerRan = clock.nsecsElapsed();
    });
    QTimer::singleShot(afterMs, [&] {
        longGeneration = form.buildGeneration();
        clicked = clock.nsecsElapsed();
        click(form.toolbarWidget(key));
    });
    TurnClock turns;
    turns.start();
    clock.start();
    form.LoadThumbnails();
    // The new build ran inside the old one's yield; both have returned by now.
    const double total = double(clock.nsecsElapsed() - clicked) / 1e6;
    turns.stop();
    form.buildOptions.probe = {};
    QObject::disconnect(seen);
    std::printf("%-26s click after %d ms: new build's first step %.1f ms after the click%s, "
                "new build done %.1f ms after it; %d tiles; largest gap %.1f ms\n",
                label, afterMs, firstStep < 0 ? -1.0 : double(firstStep - clicked) / 1e6,
                key == u"Browse" && handlerRan >= 0
                    ? qPrintable(QStringLiteral(" (folder set %1 ms after)")
                                     .arg(double(handlerRan - clicked) / 1e6, 0, 'f', 1))
                    : "",
                total, form.optThumb.count(), turns.worstMs());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int jobs = 0, jpegs = 60, bmps = 10;
    QString data;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc)
            jobs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc)
            data = QFile::decodeName(argv[++i]);
        else if (std::strcmp(argv[i], "--jpegs") == 0 && i + 1 < argc)
            jpegs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--bmps") == 0 && i + 1 < argc)
            bmps = std::atoi(argv[++i]);
        else {
            std::fputs(
                "usage: bench_responsiveness [--jobs N] [--data DIR] [--jpegs N] [--bmps N]\n",
                stderr);
            return 2;
        }
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QTemporaryDir scratch;
    if (data.isEmpty())
        data = scratch.path();
    const QString jpegDir = data + QStringLiteral("/jpeg-12mp");
    const QString bmpDir = data + QStringLiteral("/bmp-50mp");
    const QString smallDir = data + QStringLiteral("/small");
    QElapsedTimer making;
    making.start();
    if (!makeJpegs(jpegDir, jpegs) || !makeBmps(bmpDir, bmps) || !QDir().mkpath(smallDir)) {
        std::fputs("cannot write the data sets\n", stderr);
        return 2;
    }
    QImage(40, 30, QImage::Format_RGB32).save(smallDir + QStringLiteral("/one.bmp"));
    std::printf("data sets ready in %.1f s (%d JPEGs of 12 MP, %d bitmaps of 50 MP) in %s\n",
                double(making.elapsed()) / 1e3, jpegs, bmps, qPrintable(data));

    QTemporaryDir settings;
    const QString settingsFile = settings.filePath(QStringLiteral("pikora.ini"));
    // The decode is measured, not the thumbnail cache.
    shell::Settings(settingsFile)
        .setText(shell::SettingKey::ThumbnailCache, QStringLiteral("False"));
    FixedChooser chooser;
    shell::setFolderChooser(&chooser);

    thumbnails::BuildOptions build;
    build.workers = jobs;
    frmPikora form(settingsFile, build);
    form.blnActivated = true;
    form.show();
    QCoreApplication::processEvents();
    std::printf("workers: %d\n", jobs > 0 ? jobs : QThread::idealThreadCount());

    buildOnce(form, jpegDir, "build 12 MP JPEGs");
    buildOnce(form, bmpDir, "build 50 MP bitmaps");
    for (int after : {100, 400}) {
        interrupt(form, chooser, jpegDir, smallDir, QStringLiteral("Refresh"), after,
                  "Refresh in JPEG build");
        interrupt(form, chooser, jpegDir, smallDir, QStringLiteral("Browse"), after,
                  "Browse in JPEG build");
        interrupt(form, chooser, bmpDir, smallDir, QStringLiteral("Refresh"), after,
                  "Refresh in bitmap build");
        interrupt(form, chooser, bmpDir, smallDir, QStringLiteral("Browse"), after,
                  "Browse in bitmap build");
    }
    shell::setFolderChooser(nullptr);
    return 0;
}
