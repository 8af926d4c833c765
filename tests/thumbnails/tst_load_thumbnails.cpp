/*
 * Drives frmPikora::LoadThumbnails on real temporary folders and checks the tiles, the count
 * label, the progress bar and the selection it leaves behind. The usual path is to write small
 * pictures, point filHidden at the folder, hang a probe on buildOptions, run the build and
 * compare. The probe runs inside the build, once a step, so it can observe the half-built window
 * or post an action that the build's next yield will handle. The stat override below slows chosen
 * file names so that listings can be caught while still waiting. A fresh form and settings folder
 * serve one test row and are gone before the next.
 */
#include "../common/desktop_apps.h"
#include "../common/log_capture.h"
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "picture/thumbnail_cache.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"
#include "thumbnails/caption.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <dlfcn.h>
#include <sys/stat.h>
#include <thread>

using namespace pikora;

// This program's stat, the one the folder listing calls: a name ending in "slow.bmp" takes a
// third of a second to answer, as on a slow network mount, one ending in "late.bmp" one and a
// half seconds.
extern "C" int stat(const char* path, struct stat* st)
{
    using Real = int (*)(const char*, struct stat*);
    // RTLD_NEXT skips this definition and finds the C library's function. A plain call to stat
    // here would land in this same function and recurse without end. The static keeps the lookup
    // to the first call.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    // The sleep blocks the thread that asked. The test of suffixes works on the path as given, so
    // a symbolic link named q-slow.bmp is slow whatever it points to.
    if (QByteArray(path).endsWith("slow.bmp"))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (QByteArray(path).endsWith("late.bmp"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return real(path, st);
}

namespace {

// A GIF of one colour (Qt writes none): 3-bit LZW codes, a clear code before every two pixels
// so the code width never grows.
QByteArray solidGif(QSize size, QColor colour)
{
    // Layout written below: signature, screen size, global colour table, one image block, trailer.
    // No animation or transparency blocks are added.
    QByteArray d("GIF89a");
    // GIF numbers are little-endian: 640 (0x0280) goes out as 80 02.
    auto u16 = [&](int v) {
        d.append(char(v & 0xff));
        d.append(char(v >> 8));
    };
    u16(size.width());
    u16(size.height());
    // The high bit announces a global colour table and the low three bits hold 1, meaning 2^(1+1)
    // = 4 entries. The loop below must therefore write exactly four.
    d.append(char(0x81));
    d.append('\0');
    d.append('\0'); // global table of 4 colours
    // The four entries are the same colour, so the pixel index 0 used further down gives the
    // wanted colour without choosing a slot.
    for (int i = 0; i < 4; ++i) {
        d.append(char(colour.red()));
        d.append(char(colour.green()));
        d.append(char(colour.blue()));
    }
    d.append(',');
    u16(0);
    u16(0);
    u16(size.width());
    u16(size.height());
    d.append('\0');
    d.append(char(2)); // minimum code size
    QByteArray data;
    quint32 acc = 0;
    int bits = 0;
    // Codes are packed from the low bit up. Fewer than 8 bits are pending on entry, so acc holds
    // at most 7 + 3 = 10 bits. Two pixels give the codes 4, 0, 0, 5, that is 12 bits, which come
    // out as the bytes 04 0A.
    auto code = [&](int c) {
        acc |= quint32(c) << bits;
        bits += 3;
        while (bits >= 8) {
            data.append(char(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    const int pixels = size.width() * size.height();
    // With a minimum code size of 2, code 4 clears the table and code 5 ends the data. Clearing
    // before each pair leaves the decoder's table too small to need 4-bit codes. An odd pixel
    // count makes the last group one pixel short.
    for (int i = 0; i < pixels; i += 2) {
        code(4);
        code(0);
        if (i + 1 < pixels)
            code(0);
    }
    code(5);
    // The end code may leave a partly filled byte. Dropping it would cut the end code off.
    if (bits > 0)
        data.append(char(acc & 0xff));
    // A GIF sub-block states its length in one byte, so the data is cut into pieces of at most 255
    // bytes. The zero byte after the loop is the empty block that ends the chain.
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        d.append(char(block.size()));
        d.append(block);
    }
    d.append('\0');
    d.append(';');
    return d;
}

// Returns void because QVERIFY leaves the function with a bare return when it fails. That return
// ends this helper alone; the test that called it carries on with the failure recorded.
void writeImage(const QString& path, QSize size, const char* format, QColor colour = Qt::darkCyan)
{
    if (qstrcmp(format, "GIF") == 0) {
        QVERIFY(testfile::write(path, solidGif(size, colour)));
        return;
    }
    QImage img(size, QImage::Format_RGB32);
    img.fill(colour);
    QVERIFY2(img.save(path, format), qPrintable(path));
}

// The colour at the middle of a tile's drawing, where every picture of these tests lies.
QColor middle(const Tile& tile)
{
    // The drawing is 64 x 64 logical pixels while its image is addressed in device pixels, hence
    // the scaling: at a ratio of 2 the middle is (64, 64) of a 128 x 128 image.
    return tile.picture.image().pixelColor(QPoint(32, 32) * tile.picture.devicePixelRatio());
}

// Compares the channels separately with a tolerance of 8, for JPEG pictures, whose lossy coding
// may shift a pure colour slightly.
bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 &&
           qAbs(a.blue() - b.blue()) <= 8;
}

// An icon (type 1) or cursor (type 2) file with one 32-bit entry of the given side.
QByteArray iconFile(int type, int side)
{
    QByteArray d;
    auto u8 = [&](int v) { d.append(char(v)); };
    auto u16 = [&](int v) {
        u8(v & 0xff);
        u8((v >> 8) & 0xff);
    };
    auto u32 = [&](quint32 v) {
        u16(int(v & 0xffff));
        u16(int(v >> 16));
    };
    // The one-bit mask has its rows padded to 32 bits. For side 32 that is 4 bytes a row and 128
    // in total, so the entry holds 40 + 4096 + 128 = 4264 bytes.
    const int mask = (side + 31) / 32 * 4 * side;
    const quint32 bytes = 40 + quint32(side * side * 4 + mask);
    u16(0);
    u16(type);
    u16(1);
    // Width and height are one byte each in the directory entry, so a side above 255 does not fit
    // as itself.
    u8(side);
    u8(side);
    u8(0);
    u8(0);
    // The next two fields depend on the type: a cursor stores its hotspot here, (3, 4), while an
    // icon stores 1 plane and 32 bits per pixel.
    u16(type == 2 ? 3 : 1);
    u16(type == 2 ? 4 : 32);
    u32(bytes);
    // The picture data starts right after the 6-byte file header and the single 16-byte directory
    // entry, 6 + 16 = 22.
    u32(22);
    u32(40);
    u32(quint32(side));
    // The bitmap header inside an icon counts the colour rows and the mask rows together, so its
    // height is twice the side.
    u32(quint32(side * 2));
    u16(1);
    u16(32);
    u32(0);
    u32(quint32(side * side * 4));
    u32(0);
    u32(0);
    u32(0);
    u32(0);
    // Written low byte first, the value becomes C0 80 20 FF: blue, green, red and full alpha. The
    // tiles are later expected to show (0x20, 0x80, 0xC0). The zero mask that follows leaves the
    // pixels opaque.
    for (int i = 0; i < side * side; ++i)
        u32(0xff2080c0u);
    d.append(QByteArray(mask, '\0'));
    return d;
}

// Gives the tile tags in index order, so comparing with a list checks the number of tiles, their
// order and their file names at once.
QStringList tags(const frmPikora& form)
{
    QStringList out;
    for (int i = 0; i < form.optThumb.count(); ++i)
        out << form.optThumb[i].tag;
    return out;
}

} // namespace

// Qt Test calls init and cleanup around each data row as well as each plain test, so the rows
// share no tiles, selection or build options.
class TestLoadThumbnails : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // The folder has to exist before the form is built, because the form is given the path of
        // a settings file inside it.
        settingsDir_.reset(new QTemporaryDir);
        QVERIFY(settingsDir_->isValid());
        form_.reset(new frmPikora(testfile::settingsIn(*settingsDir_)));
        QVERIFY(testwindow::exposeWithoutStartupLoad(*form_));
    }
    void cleanup()
    {
        // One test changes the process-wide default locale. Putting it back here works even when
        // that test stopped early at a failed check.
        QLocale::setDefault(QLocale::c());
        // The form goes first, so the cursor check that follows also catches a wait cursor that
        // outlived its window.
        form_.reset();
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void mainPath_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("one-worker") << 1;
        QTest::newRow("many-workers") << 8;
    }
    void mainPath()
    {
        QFETCH(int, workers);
        // The same expectations hold for one worker and for eight, so the order of the tiles must
        // not depend on which picture is decoded first.
        form_->buildOptions.workers = workers;
        QTemporaryDir dir;
        writeImage(dir.filePath("b.jpg"), {640, 480}, "JPEG", Qt::red);
        writeImage(dir.filePath("A.bmp"), {100, 50}, "BMP", Qt::darkGreen);
        writeImage(dir.filePath("c.gif"), {32, 32}, "GIF", Qt::blue);
        writeImage(dir.filePath("d.png"), {32, 32}, "PNG"); // not in the pattern
        writeImage(dir.filePath(".hidden.jpg"), {32, 32}, "JPEG");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        QStringList duringBuild;
        // The probe borrows locals of the test by reference, so no build may run once the test
        // function has returned. A failed check inside it leaves just the probe, not the build.
        f.buildOptions.probe = [&](int, const QString&) {
            duringBuild << f.lblCount->text();
            QVERIFY(f.picSlide->isHidden());
            QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        };
        f.LoadThumbnails();

        QCOMPARE(tags(f), (QStringList{"A.bmp", "b.jpg", "c.gif"}));
        // Three steps each saw the final number already: the label shows the count of listed files
        // before the first tile is finished.
        QCOMPARE(duringBuild, QStringList(3, QStringLiteral("Images: 3")));
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 3"));
        QCOMPARE(f.optThumb.value(), 0);
        QCOMPARE(f.lngSelected, 0);
        QVERIFY(!f.picSlide->isHidden());
        QVERIFY(f.picProgress->isHidden());
        QVERIFY(!f.isBuilding());
        const QString first = QDir::toNativeSeparators(dir.path()) + QDir::separator() + "A.bmp";
        QCOMPARE(f.txtDateiname->text(), first);
        for (int i = 0; i < 3; ++i) {
            const Tile& t = f.optThumb[i];
            QVERIFY(t.visible);
            // Dividing by the device pixel ratio gives the logical size, so the check holds on
            // high-density screens too.
            QCOMPARE(t.picture.size() / t.picture.devicePixelRatio(), QSize(64, 64));
            QCOMPARE(t.caption, t.tag);
        }
        // Each tile keeps its own copy of its drawing.
        QCOMPARE(middle(f.optThumb[0]), QColor(Qt::darkGreen));
        // This tile comes from a JPEG and needs the tolerance; the BMP and GIF tiles store their
        // colour exactly and are compared for equality.
        QVERIFY(near(middle(f.optThumb[1]), Qt::red));
        QCOMPARE(middle(f.optThumb[2]), QColor(Qt::blue));
        // Placed by the image's own size: 100 x 50 is framed from (0, 15), 32 x 32 from (15, 15).
        const QImage a = f.optThumb[0].picture.image(), c = f.optThumb[2].picture.image();
        // 100 x 50 fitted into 64 x 64 is 64 x 32, which centred leaves 16 rows above it, and the
        // black frame takes the last of those, row 15. The 32 x 32 picture is not enlarged and
        // leaves 16 on both sides in the same way.
        QCOMPARE(a.pixelColor(QPoint(0, 15) * a.devicePixelRatio()), QColor(Qt::black));
        // One row further out must still be the plain tile background, which pins the frame to a
        // single exact place.
        QCOMPARE(a.pixelColor(QPoint(0, 14) * a.devicePixelRatio()),
                 f.palette().color(QPalette::Button));
        QCOMPARE(c.pixelColor(QPoint(15, 15) * c.devicePixelRatio()), QColor(Qt::black));
        QCOMPARE(c.pixelColor(QPoint(14, 14) * c.devicePixelRatio()),
                 f.palette().color(QPalette::Button));
    }

    // The "Thumbnail Cache" setting: absent or true fills the cache, false leaves it alone.
    void thumbnailCacheSetting_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("written");
        QTest::newRow("absent-means-on") << QByteArray() << true;
        QTest::newRow("true") << QByteArray("Thumbnail Cache=True") << true;
        QTest::newRow("false") << QByteArray("Thumbnail Cache=False") << false;
        QTest::newRow("false-lower-case") << QByteArray("Thumbnail Cache=false") << false;
        QTest::newRow("zero") << QByteArray("Thumbnail Cache=0") << false;
    }
    void thumbnailCacheSetting()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, written);
        // The form was already built by init, so the setting takes effect only if it is read after
        // construction.
        QVERIFY(testfile::write(testfile::settingsIn(*settingsDir_), "[Main]\n" + line + "\n"));
        QTemporaryDir dir, cacheHome;
        const QByteArray before = qgetenv("XDG_CACHE_HOME");
        // Sends cache entries to a temporary folder, so the test neither reads nor fills the cache
        // of the user running it.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
        // Large enough that an entry pays during the build, and small enough that it is made
        // after the build.
        writeImage(dir.filePath("a.jpg"), {1200, 900}, "JPEG", Qt::red);
        writeImage(dir.filePath("b.jpg"), {800, 600}, "JPEG", Qt::blue);
        writeImage(dir.filePath("c.jpg"), {320, 240}, "JPEG", Qt::green);
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        f.LoadThumbnails();
        // Entries may still be made after the build has returned. Both waits must come before the
        // folder is counted, and before the variable is put back, or late entries could be missed
        // or go elsewhere.
        picture::ThumbnailCache::flushWrites();
        QVERIFY(picture::ThumbnailCache::waitFilled(std::chrono::seconds(20)));
        qputenv("XDG_CACHE_HOME", before);
        QCOMPARE(tags(f), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
        // A folder that was not created lists as empty, so the rows that switch the cache off need
        // no special case.
        const QStringList entries =
            QDir(cacheHome.filePath("thumbnails/normal")).entryList(QDir::Files);
        QCOMPARE(entries.size(), written ? 3 : 0);
    }

    void failingFileInTheMiddle()
    {
        QTemporaryDir dir;
        writeImage(dir.filePath("1.jpg"), {50, 50}, "JPEG");
        QVERIFY(testfile::write(dir.filePath("2.jpg"), "not a picture at all"));
        // Twelve bytes in all, starting with the BMP signature but shorter than the 14-byte file
        // header: it looks like a bitmap and then cannot be read.
        QVERIFY(testfile::write(dir.filePath("3.bmp"),
                                QByteArray("BM") + QByteArray(10, '\xff'))); // truncated
        writeImage(dir.filePath("4.jpg"), {50, 50}, "JPEG");
        writeImage(dir.filePath("5.gif"), {50, 50}, "GIF");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        QString during;
        f.buildOptions.probe = [&](int, const QString&) { during = f.lblCount->text(); };
        f.LoadThumbnails();
        // While building, the label counts the five listed files; afterwards it counts the three
        // that became tiles.
        QCOMPARE(during, QStringLiteral("Images: 5"));
        QCOMPARE(tags(f), (QStringList{"1.jpg", "4.jpg", "5.gif"}));
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 3"));
    }

    void progressStepsOfEightFiles()
    {
        QTemporaryDir dir;
        QStringList names;
        for (int i = 0; i < 8; ++i) {
            names << QStringLiteral("f%1.bmp").arg(i);
            writeImage(dir.filePath(names.last()), {8, 8}, "BMP");
        }
        QVERIFY(testfile::write(dir.filePath("f3.bmp"), "broken")); // a failure still counts a step
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        QList<int> percents;
        QStringList texts;
        f.buildOptions.probe = [&](int p, const QString& t) {
            percents << p;
            texts << t;
            QVERIFY(!f.picProgress->isHidden());
        };
        f.LoadThumbnails();
        // Exact halves go to the even neighbour: 12.5 gives 12 and 37.5 gives 38, then 62.5 gives
        // 62 and 87.5 gives 88. Rounding halves up would give 13 and 63 instead.
        QCOMPARE(percents, (QList<int>{12, 25, 38, 50, 62, 75, 88, 100}));
        // The broken f3.bmp is reported in its place like the others, so there are eight steps for
        // seven tiles.
        QCOMPARE(texts, names);
        QCOMPARE(f.optThumb.count(), 7);
    }

    // Icons and cursors are told by their content: upper-case names, and an icon under a bitmap
    // name, load as the others.
    void iconsAndCursorsByContent()
    {
        QTemporaryDir dir;
        QVERIFY(testfile::write(dir.filePath("LOGO.ICO"), iconFile(1, 32)));
        QVERIFY(testfile::write(dir.filePath("Pointer.Cur"), iconFile(2, 32)));
        QVERIFY(testfile::write(dir.filePath("favicon.bmp"), iconFile(1, 32)));
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        f.LoadThumbnails();
        // This order ignores case: comparing character codes would put LOGO.ICO ahead of
        // favicon.bmp.
        QCOMPARE(tags(f), (QStringList{"favicon.bmp", "LOGO.ICO", "Pointer.Cur"}));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(middle(f.optThumb[i]), QColor(0x20, 0x80, 0xc0));
    }

    void captionMeasuredInTheTileFont()
    {
        QTemporaryDir dir;
        const QString longName = QStringLiteral("a rather long name for one tile of eighty.jpg");
        writeImage(dir.filePath(longName), {16, 16}, "JPEG");
        writeImage(dir.filePath("short.jpg"), {16, 16}, "JPEG");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        f.LoadThumbnails();
        QCOMPARE(tags(f), (QStringList{longName, "short.jpg"}));
        const QFontMetrics fm(f.picSlide->font());
        const QString cut = f.optThumb[0].caption;
        // The size check demands that at least one character was really dropped, not merely that
        // dots were added to the full name.
        QVERIFY2(cut.endsWith(u"...") && cut.size() < longName.size() + 3, qPrintable(cut));
        QVERIFY(longName.startsWith(cut.chopped(3)));
        // The caption may use 80 - 15 = 65 pixels, and the three dots take their own width out of
        // that before the name gets its share.
        const int room = 80 - 15 - fm.horizontalAdvance(QStringLiteral("..."));
        QVERIFY(fm.horizontalAdvance(cut.chopped(3)) <= room);
        // The longest such beginning: one more character would not fit.
        QVERIFY(fm.horizontalAdvance(longName.left(cut.size() - 3 + 1)) > room);
        QCOMPARE(f.optThumb[1].caption, QStringLiteral("short.jpg"));
    }

    void countInTheUsersLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("count");
        QTest::newRow("english-comma") << "en_US"
                                       << "Images: 1,234";
        QTest::newRow("german-dot") << "de_DE"
                                    << "Images: 1.234";
    }
    void countInTheUsersLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, count);
        // The default is changed after init has built the form, so the separator must be chosen
        // when the label is written, not when the window is made.
        QLocale::setDefault(QLocale(locale));
        QTemporaryDir dir;
        // The picture is encoded once in memory and the same bytes are written 1234 times, which
        // spares encoding it for each file. The number is just large enough to need a group
        // separator.
        QImage img(2, 2, QImage::Format_RGB32);
        img.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(img.save(&buffer, "BMP"));
        for (int i = 0; i < 1234; ++i)
            QVERIFY(testfile::write(
                dir.filePath(QStringLiteral("p%1.bmp").arg(i, 4, 10, QLatin1Char('0'))), bytes));
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        QString during;
        f.buildOptions.probe = [&](int, const QString&) { during = f.lblCount->text(); };
        f.LoadThumbnails();
        QCOMPARE(f.optThumb.count(), 1234);
        QCOMPARE(during, count);
        QCOMPARE(f.lblCount->text(), count);
    }

    void refreshPicksUpAddedAndRemovedFiles()
    {
        QTemporaryDir dir;
        writeImage(dir.filePath("a.jpg"), {20, 20}, "JPEG");
        writeImage(dir.filePath("b.jpg"), {20, 20}, "JPEG");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        f.LoadThumbnails();
        QCOMPARE(tags(f), (QStringList{"a.jpg", "b.jpg"}));
        QVERIFY(QFile::remove(dir.filePath("a.jpg")));
        writeImage(dir.filePath("c.bmp"), {20, 20}, "BMP");
        writeImage(dir.filePath("0.gif"), {20, 20}, "GIF");
        // The path is not set again, so this second build has to list the folder anew by itself.
        // The name 0.gif sorts first, which puts a different file under the selected tile 0.
        f.LoadThumbnails();
        QCOMPARE(tags(f), (QStringList{"0.gif", "b.jpg", "c.bmp"}));
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 3"));
        // Tile 0 stayed selected through the rebuild: its new path is shown all the same.
        QVERIFY(f.txtDateiname->text().endsWith(QStringLiteral("0.gif")));
    }

    // A Browse or Refresh handled inside a yield of a running build: the running build stops,
    // the new one runs, and the tiles are the new build's alone.
    void reentryInsideAYield_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("atStep");
        QTest::addColumn<int>("totalSteps"); // the stopped builds' steps and the last one's
        // The first build stops after its third step and the new one makes ten, 13 in all. A first
        // build that ran on would make the sum larger.
        QTest::newRow("refresh-during-loop") << "refresh" << 3 << 3 + 10;
        QTest::newRow("browse-during-loop") << "browse" << 3 << 3 + 4;
        QTest::newRow("browse-in-first-step") << "browse" << 1 << 1 + 4;
        QTest::newRow("browse-on-last-step") << "browse" << 10 << 10 + 4;
        // The first build stops at step 2. Overall step 3 is the first step of the refresh and
        // triggers another one, which then makes its ten: 2 + 1 + 10 = 13.
        QTest::newRow("refresh-inside-the-refresh") << "refresh-twice" << 2 << 2 + 1 + 10;
    }
    void reentryInsideAYield()
    {
        QFETCH(QString, action);
        QFETCH(int, atStep);
        QFETCH(int, totalSteps);
        QTemporaryDir a, b;
        QStringList namesA, namesB;
        for (int i = 0; i < 10; ++i) {
            namesA << QStringLiteral("a%1.jpg").arg(i);
            writeImage(a.filePath(namesA.last()), {300, 200}, "JPEG");
        }
        for (int i = 0; i < 4; ++i) {
            namesB << QStringLiteral("b%1.bmp").arg(i);
            writeImage(b.filePath(namesB.last()), {30, 20}, "BMP");
        }
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(a.path()));
        int steps = 0, fired = 0;
        f.buildOptions.probe = [&](int, const QString&) {
            ++steps;
            // Lets the chosen step through and, for the double refresh, the step right after it,
            // which already belongs to the nested build.
            if (steps != atStep &&
                !(action == "refresh-twice" && fired == 1 && steps == atStep + 1))
                return;
            ++fired;
            // Posted, so that it runs in the yield of the step, as a click would.
            QMetaObject::invokeMethod(
                &f,
                [&f, &b, action] {
                    if (action == "browse")
                        QVERIFY(f.filHidden->setPath(b.path()));
                    f.LoadThumbnails();
                },
                Qt::QueuedConnection);
        };
        // The posted action runs on this call's own stack, so the nested builds have finished by
        // the time it returns and the results can be compared at once.
        f.LoadThumbnails();
        const QStringList expected = action == "browse" ? namesB : namesA;
        QCOMPARE(tags(f), expected);
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: %1").arg(expected.size()));
        QVERIFY(!f.isBuilding());
        QVERIFY(f.picProgress->isHidden());
        QVERIFY(!f.picSlide->isHidden());
        // The superseded builds stopped at that yield instead of going on with their list.
        QCOMPARE(steps, totalSteps);
    }

    // A Refresh clicked while the build's own listing waits for a slow stat runs in that wait
    // and builds the folder; the listing it overtook is dropped, and its build must not go on
    // to unload the tiles the newer one made.
    void refreshWhileTheListingWaits()
    {
        QTemporaryDir dir;
        QStringList names;
        for (int i = 0; i < 5; ++i) {
            names << QStringLiteral("p%1.bmp").arg(i);
            writeImage(dir.filePath(names.last()), {30, 20}, "BMP");
        }
        // The link's name makes its stat take 300 ms, which keeps the listing waiting long enough
        // for the posted refresh to run. It also sorts after the p files.
        QVERIFY(QFile::link(dir.filePath("p0.bmp"), dir.filePath("q-slow.bmp")));
        names << QStringLiteral("q-slow.bmp");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        // Posted, so that it runs in the first yield: the wait of the listing below.
        QMetaObject::invokeMethod(
            &f, [&f] { f.LoadThumbnails(); }, Qt::QueuedConnection);
        f.LoadThumbnails();
        // Two builds were asked for, yet the six names appear once each and none is missing.
        QCOMPARE(tags(f), names);
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 6"));
        QVERIFY(!f.isBuilding());
    }

    void closeInsideAYield()
    {
        QTemporaryDir dir;
        for (int i = 0; i < 10; ++i)
            writeImage(dir.filePath(QStringLiteral("p%1.jpg").arg(i)), {200, 200}, "JPEG");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        int steps = 0;
        f.buildOptions.probe = [&](int, const QString&) {
            // Posting the close lets the probe return first, so the window goes away in the yield
            // of step 4 and not in the middle of the probe.
            if (++steps == 4)
                QMetaObject::invokeMethod(
                    &f, [&f] { f.close(); }, Qt::QueuedConnection);
        };
        f.LoadThumbnails();
        QVERIFY(f.isUnloaded());
        // The build noticed the unload at that very yield; a fifth step would mean it had kept
        // working on a closed window.
        QCOMPARE(steps, 4);
        QVERIFY(!f.isBuilding());
        // Nothing of the build's end ran: the count of files still shows, the bar was not hidden.
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 10"));
        QVERIFY(!f.picProgress->isHidden());
        QVERIFY(f.picSlide->isHidden());
        // A command after the unload starts no build.
        f.LoadThumbnails();
        QCOMPARE(steps, 4);
    }

    // Edit inside a yield: a selected index beyond the tiles made so far opens nothing; a tile
    // already made opens its own file.
    void editInsideAYield()
    {
        testapps::Desktop desktop;
        QVERIFY(desktop.install(QStringLiteral("viewer.desktop"), QStringLiteral("image/jpeg;")));
        // Takes the place of the real launcher: it notes the last argument, where the file path is
        // expected, and reports success without starting a program.
        struct Recorder : shell::Launcher {
            QStringList opened;
            bool start(const shell::Command& command) override
            {
                opened << QFile::decodeName(command.arguments.last());
                return true;
            }
        } recorder;
        shell::setLauncher(&recorder);
        QTemporaryDir dir;
        for (int i = 0; i < 6; ++i)
            writeImage(dir.filePath(QStringLiteral("e%1.jpg").arg(i)), {40, 40}, "JPEG");
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        int steps = 0;
        f.buildOptions.probe = [&](int, const QString&) {
            // At the fourth step three tiles exist, indexes 0 to 2. Index 5 would be valid once
            // the build is complete, and index 1 is valid already.
            if (++steps != 4)
                return;
            QMetaObject::invokeMethod(
                &f,
                [&f] {
                    f.lngSelected = 5; // no tile yet: three are made
                    f.tbrMain_ButtonClick(f.toolbarButton(QStringLiteral("Edit")));
                    f.lngSelected = 1;
                    f.tbrMain_ButtonClick(f.toolbarButton(QStringLiteral("Edit")));
                },
                Qt::QueuedConnection);
        };
        f.LoadThumbnails();
        // The launcher is held by address and the recorder is a local, so it is withdrawn before
        // the recorder goes out of scope.
        shell::setLauncher(nullptr);
        // Exactly one path is expected: the request for index 5 opened nothing, and index 1 opened
        // e1.jpg.
        QCOMPARE(recorder.opened,
                 QStringList{QDir::toNativeSeparators(dir.path()) + QDir::separator() + "e1.jpg"});
        QCOMPARE(f.optThumb.count(), 6);
    }

    void nothingLoadsClearsTileZero()
    {
        QTemporaryDir good, bad;
        writeImage(good.filePath("old.jpg"), {40, 40}, "JPEG");
        QVERIFY(testfile::write(bad.filePath("x.jpg"), "garbage"));
        // A GIF signature with nothing behind it: the type can be told from the content, but there
        // is no picture to read.
        QVERIFY(testfile::write(bad.filePath("y.gif"), "GIF89a"));
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(good.path()));
        f.LoadThumbnails();
        QCOMPARE(tags(f), QStringList{"old.jpg"});
        QVERIFY(f.filHidden->setPath(bad.path()));
        f.LoadThumbnails();
        // Tile 0 outlives a build that loads nothing. It stays as the one element of the array,
        // and its tag, caption and picture must be emptied so that old.jpg no longer shows.
        QCOMPARE(f.optThumb.count(), 1);
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 0"));
        QVERIFY(f.optThumb[0].tag.isEmpty());
        QVERIFY(f.optThumb[0].caption.isEmpty());
        QVERIFY(f.optThumb[0].picture.isNull());
        QVERIFY(!f.picSlide->isHidden());
    }

    // An entry listed while its stat is still asked, and answered a folder, makes no tile and
    // is no failed picture; it leaves the list.
    void pendingEntryThatIsAFolderLeavesNoTile()
    {
        QTemporaryDir dir;
        writeImage(dir.filePath("a.bmp"), {30, 20}, "BMP");
        writeImage(dir.filePath("c.bmp"), {30, 20}, "BMP");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("b-late.bmp")));
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        // Checks the premise: the link is still unanswered after setPath. Had its stat of one and
        // a half seconds been waited for, the rest of the test would prove nothing.
        QVERIFY(f.filHidden->pending() &&
                f.filHidden->pending()->contains(QStringLiteral("b-late.bmp")));
        QString during;
        f.buildOptions.probe = [&](int, const QString&) { during = f.lblCount->text(); };
        testlog::Capture log;
        f.LoadThumbnails();
        QCOMPARE(tags(f), (QStringList{"a.bmp", "c.bmp"}));
        // The pending entry is counted among the listed files and drops out of the count once it
        // proves to be a folder.
        QCOMPARE(during, QStringLiteral("Images: 3"));
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 2"));
        QVERIFY2(log.messages().empty(), qPrintable(log.describe()));
        // The list may lose the entry a little later than the tiles do, so this check keeps
        // handling events and retries until the two agree or its time runs out.
        QTRY_COMPARE(f.filHidden->entries(), (QStringList{"a.bmp", "c.bmp"}));
    }

    void emptyFolderAndNonFiles()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.jpg")));
        // A FIFO without a writer blocks whoever opens it for reading, so its name alone must not
        // be enough to get it listed as a picture.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo.jpg")).constData(), 0600), 0);
        frmPikora& f = *form_;
        QVERIFY(f.filHidden->setPath(dir.path()));
        int steps = 0;
        f.buildOptions.probe = [&](int, const QString&) { ++steps; };
        f.LoadThumbnails();
        // With no file to load the build takes no step at all, and the progress bar is hidden
        // again afterwards.
        QCOMPARE(steps, 0);
        QCOMPARE(f.lblCount->text(), QStringLiteral("Images: 0"));
        QVERIFY(f.picProgress->isHidden());
        writeImage(dir.filePath("real.jpg"), {10, 10}, "JPEG");
        f.LoadThumbnails(); // would block forever on the FIFO if it were listed
        QCOMPARE(tags(f), QStringList{"real.jpg"});
    }

private:
    // Members are destroyed in reverse order, so the form goes before the folder that holds its
    // settings file.
    std::unique_ptr<QTemporaryDir> settingsDir_;
    std::unique_ptr<frmPikora> form_;
};

// The class with Q_OBJECT lives in this source file, so its generated moc code has to be included
// here, after the class definition.
QTEST_MAIN(TestLoadThumbnails)
#include "tst_load_thumbnails.moc"
