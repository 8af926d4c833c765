// Folders a user may point the viewer at: empty, damaged and misnamed files, things that are not
// files, odd names, huge counts, and files or the folder itself changing while the build runs.
// For each the build must end, the window stay usable and the count match the tiles made.
#include "../common/bmp_builder.h"
#include "../common/files.h"
#include "../common/metafile_helper.h"
#include "../common/settings_file.h"
#include "../common/window.h"
#include "base/file_names.h"
#include "main_window/frmPikora.h"
#include "picture/loader.h"
#include "platform/vbnum.h"
#include "shell/basPikora.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace pikora;

namespace {

// One decoding thread: the build reads at most two files ahead of the one it shows, so a change
// made from inside the build's first step reaches every later file.
thumbnails::BuildOptions oneWorker(thumbnails::ProgressProbe probe = {})
{
    thumbnails::BuildOptions options;
    options.workers = 1;
    options.probe = std::move(probe);
    options.metafileHelper = testhelper::builtHelper();
    return options;
}

const char* const kExtensions[] = {"bmp", "dib", "rle", "gif", "jpg", "wmf", "emf", "ico", "cur"};

QString corpus(const char* relative)
{
    return QStringLiteral(PIKORA_CORPUS_DIR "/") + QLatin1String(relative);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A name given as raw bytes, since not every byte string is a valid QString.
bool writeRaw(const QString& dir, const QByteArray& name, const QByteArray& bytes)
{
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

QStringList tileTags(const frmPikora& form)
{
    QStringList tags;
    for (int i = 0; i < form.optThumb.count(); ++i)
        tags << form.optThumb[i].tag;
    if (tags == QStringList{QString()})
        tags.clear();
    return tags;
}

// The names of the listed files that the loader reads, in list order: what the tiles must be.
QStringList loadable(const frmPikora& form)
{
    QStringList names;
    for (const QString& name : form.filHidden->entries()) {
        picture::Request r;
        r.path = fileName::join(form.filHidden->path(), name);
        r.metafileHelper = testhelper::builtHelper();
        if (picture::load(r).ok())
            names << name;
    }
    return names;
}

bool canMount()
{
    static const bool ok = [] {
        QTemporaryDir probe;
        const QByteArray where = QFile::encodeName(probe.path());
        if (::mount("pikora-test", where.constData(), "tmpfs", 0, "size=64k") != 0)
            return false;
        ::umount(where.constData());
        return true;
    }();
    return ok;
}

// The environment of a child run as another user, who may reach nothing of the source or build
// tree (a clone in a home folder of mode 0700): every file the environment names (the offscreen
// screen's configuration, the sanitizers' suppressions) is copied into `dir`, which the user can
// read, and named there. False when a file could not be copied.
bool relocateNamedFiles(QProcessEnvironment& env, const QString& dir)
{
    // An option is a whole field (print_suppressions=0 names no file).
    static const QRegularExpression named(
        QStringLiteral("(?:^|[:, ])(configfile|suppressions)=([^:, ]+)"));
    for (const char* variable :
         {"QT_QPA_PLATFORM", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString name = QString::fromLatin1(variable);
        QString value = env.value(name);
        for (qsizetype from = 0;;) {
            const QRegularExpressionMatch m = named.match(value, from);
            if (!m.hasMatch())
                break;
            const QString copy =
                QDir(dir).filePath(name + u'-' + QFileInfo(m.captured(2)).fileName());
            if (!QFile::exists(copy) && !QFile::copy(m.captured(2), copy))
                return false;
            if (!QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ReadGroup | QFile::ReadOther))
                return false;
            value.replace(m.capturedStart(2), m.capturedLength(2), copy);
            from = m.capturedStart(2) + copy.size();
        }
        if (env.contains(name))
            env.insert(name, value);
    }
    return true;
}

} // namespace

class TestHostileFolders : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void hostileFiles_data();
    void hostileFiles();
    void damagedFiles_data();
    void damagedFiles();
    void oddNames();
    void unreadableFile();
    void twentyThousandFiles();
    void fileChangedDuringBuild_data();
    void fileChangedDuringBuild();
    void fileTruncatedWhileDecoded();
    void folderGoneDuringBuild_data();
    void folderGoneDuringBuild();
    void settingsFileKept_data();
    void settingsFileKept();

private:
    // Builds `folder` in `form` as the toolbar's Refresh does after a folder change.
    void build(frmPikora& form, const QString& folder);
    // The build ended, the count and the tiles agree with `expected`, and the window still
    // builds a good folder and selects a tile.
    void verifyBuilt(frmPikora& form, const QStringList& expected);
    void verifyUsable(frmPikora& form);
    QString folder() const { return dir_->filePath(QStringLiteral("images")); }

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestHostileFolders::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(folder()));
}

void TestHostileFolders::cleanup()
{
    if (dir_) {
        // Leave nothing the removal cannot enter or that still sits on a mount.
        for (const QString& mounted : {folder(), dir_->filePath(QStringLiteral("settings"))})
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
        QDirIterator it(dir_->path(),
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ::chmod(QFile::encodeName(it.next()).constData(), 0755);
    }
    dir_.reset();
}

void TestHostileFolders::build(frmPikora& form, const QString& path)
{
    QVERIFY(form.filHidden->setPath(path));
    form.LoadThumbnails();
}

void TestHostileFolders::verifyBuilt(frmPikora& form, const QStringList& expected)
{
    QVERIFY(!form.isBuilding());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(form.lblCount->text(), QStringLiteral("Images: ") + vb::formatCount(expected.size()));
    QCOMPARE(tileTags(form), expected);
    QCOMPARE(form.optThumb.count(), qMax(1, int(expected.size())));
    QVERIFY(!form.picSlide->isHidden());
    QVERIFY(form.picProgress->isHidden());
}

void TestHostileFolders::verifyUsable(frmPikora& form)
{
    const QString good = dir_->filePath(QStringLiteral("good"));
    QVERIFY(QDir().mkpath(good));
    QVERIFY(testfile::write(good + QStringLiteral("/one.bmp"), testbmp::solid24(5, 4)));
    build(form, good);
    verifyBuilt(form, {QStringLiteral("one.bmp")});
    form.optThumb_Click(0);
    QCOMPARE(form.txtDateiname->text(), QDir(good).filePath(QStringLiteral("one.bmp")));
}

void TestHostileFolders::hostileFiles_data()
{
    using Setup = std::function<bool(const QString& dir)>;
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("tiles");
    QTest::addColumn<int>("listed");

    QTest::newRow("zero- and one-byte files of every extension") << Setup([](const QString& d) {
        for (const char* ext : kExtensions) {
            if (!testfile::write(d + QStringLiteral("/empty.") + QLatin1String(ext), {}) ||
                !testfile::write(d + QStringLiteral("/one.") + QLatin1String(ext), "B"))
                return false;
        }
        return testfile::write(d + QStringLiteral("/zz-good.bmp"), testbmp::solid24(3, 3));
    }) << QStringList{QStringLiteral("zz-good.bmp")} << 19;
    // 3.6 gigapixels claimed by a 100-byte file: must fail at once, without the allocation
    // (the address sanitizer aborts on an allocation that large).
    QTest::newRow("bitmap header claiming 60000 x 60000") << Setup([](const QString& d) {
        return testfile::write(d + QStringLiteral("/huge.bmp"),
                               testbmp::solid24(4, 4, 0x10, 60000, 60000)) &&
               testfile::write(d + QStringLiteral("/huge-top-down.bmp"),
                               testbmp::solid24(4, 4, 0x10, 60000, -60000)) &&
               testfile::write(d + QStringLiteral("/ok.bmp"), testbmp::solid24(2, 2));
    }) << QStringList{QStringLiteral("ok.bmp")} << 3;
    // The format is decided from the content: a PNG named .jpg loads, text named .jpg fails.
    QTest::newRow("png and text renamed to jpg") << Setup([](const QString& d) {
        QImage image(7, 5, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        return image.save(&buffer, "PNG") && testfile::write(d + QStringLiteral("/png.jpg"), png) &&
               testfile::write(d + QStringLiteral("/text.jpg"), "just some words\n");
    }) << QStringList{QStringLiteral("png.jpg")} << 2;
    // Not files: never listed, never opened (a FIFO would block the build for ever).
    QTest::newRow("directory, fifo and dangling symlink with image names")
        << Setup([](const QString& d) {
               const QByteArray n = QFile::encodeName(d);
               return QDir().mkpath(d + QStringLiteral("/folder.jpg")) &&
                      ::mkfifo((n + "/pipe.gif").constData(), 0644) == 0 &&
                      ::symlink("nowhere.bmp", (n + "/dangling.bmp").constData()) == 0 &&
                      testfile::write(d + QStringLiteral("/real.bmp"), testbmp::solid24(2, 3));
           })
        << QStringList{QStringLiteral("real.bmp")} << 1;
    QTest::newRow("symlink loop") << Setup([](const QString& d) {
        const QByteArray n = QFile::encodeName(d);
        return ::symlink("loop-b.jpg", (n + "/loop-a.jpg").constData()) == 0 &&
               ::symlink("loop-a.jpg", (n + "/loop-b.jpg").constData()) == 0 &&
               ::symlink(".", (n + "/self.ico").constData()) == 0 &&
               testfile::write(d + QStringLiteral("/real.bmp"), testbmp::solid24(2, 3));
    }) << QStringList{QStringLiteral("real.bmp")}
                                  << 1;
    // A symlink to a good file is a file.
    QTest::newRow("symlink to a file") << Setup([](const QString& d) {
        const QByteArray n = QFile::encodeName(d);
        return testfile::write(d + QStringLiteral("/a.bmp"), testbmp::solid24(2, 3)) &&
               ::symlink("a.bmp", (n + "/b.bmp").constData()) == 0;
    }) << QStringList{QStringLiteral("a.bmp"), QStringLiteral("b.bmp")}
                                       << 2;
}

void TestHostileFolders::hostileFiles()
{
    using Setup = std::function<bool(const QString& dir)>;
    QFETCH(Setup, setup);
    QFETCH(QStringList, tiles);
    QFETCH(int, listed);
    QVERIFY(setup(folder()));
    frmPikora form(testfile::settingsIn(*dir_), oneWorker());
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    QCOMPARE(form.filHidden->listCount(), listed);
    verifyBuilt(form, tiles);
    verifyUsable(form);
}

void TestHostileFolders::damagedFiles_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("ext");
    const struct {
        const char* family;
        const char* file;
        const char* ext;
    } sources[] = {
        {"jpeg", "jpeg/libjpeg-turbo/testorig.jpg", "jpg"},
        {"gif", "gif/peterdn-gif-test-suite/animated_transparent_loop.gif", "gif"},
        {"bmp", "bmp/bmpsuite/g/pal8.bmp", "bmp"},
        {"bmp-rle", "bmp/bmpsuite/g/pal8rle.bmp", "rle"},
        {"ico", "ico_cur/pillow/hopper.ico", "ico"},
        {"wmf", "wmf/libwmf/ant.wmf", "wmf"},
        {"emf", "emf/libemf2svg/emf/test-001.emf", "emf"},
    };
    for (const auto& s : sources)
        QTest::newRow(s.family) << corpus(s.file) << QString::fromLatin1(s.ext);
}

// Truncated and bit-flipped copies of a real file, next to the intact one: each damaged file
// costs at most its own tile. Cut to its first bytes, a file has no picture to show.
void TestHostileFolders::damagedFiles()
{
    QFETCH(QString, source);
    QFETCH(QString, ext);
    const QByteArray original = readFile(source);
    QVERIFY2(!original.isEmpty(), qPrintable(source));
    const qsizetype n = original.size();
    const QString d = folder() + u'/';
    const QString dot = u'.' + ext;
    QVERIFY(testfile::write(d + QStringLiteral("intact") + dot, original));
    QVERIFY(testfile::write(d + QStringLiteral("cut-8") + dot, original.left(8)));
    QVERIFY(testfile::write(d + QStringLiteral("cut-header") + dot,
                            original.left(qMin<qsizetype>(n - 1, 40))));
    QVERIFY(testfile::write(d + QStringLiteral("cut-half") + dot, original.left(n / 2)));
    QVERIFY(testfile::write(d + QStringLiteral("cut-last-byte") + dot, original.left(n - 1)));
    const struct {
        const char* name;
        qsizetype from, step;
    } flips[] = {{"flip-header", 2, 5},
                 {"flip-middle", n / 2, n},
                 {"flip-every-97th", 0, 97},
                 {"flip-every-13th", 20, 13}};
    for (const auto& f : flips) {
        QByteArray bytes = original;
        for (qsizetype i = f.from; i < n && i < f.from + 40 * f.step; i += f.step)
            bytes[i] = char(bytes[i] ^ (0x55 << (i % 2)));
        QVERIFY(testfile::write(d + QLatin1String(f.name) + dot, bytes));
    }

    frmPikora form(testfile::settingsIn(*dir_), oneWorker());
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    QCOMPARE(form.filHidden->listCount(), 1 + 4 + 4);
    const QStringList expected = loadable(form);
    QVERIFY(!expected.contains(QStringLiteral("cut-8") + dot));
    verifyBuilt(form, expected);
    verifyUsable(form);
}

void TestHostileFolders::oddNames()
{
    const QByteArray image = testbmp::solid24(3, 2);
    const QByteArray names[] = {
        "with  spaces .bmp",
        "quotes \"double\" and 'single'.bmp",
        "new\nline.bmp",
        "invalid utf-8 \xff\xfe\xc3(.bmp",
        "-leading dash; $(touch x) `y`.bmp",
        QByteArray(251, 'n') + ".bmp", // 255 bytes, the longest name the file system takes
        QByteArray(125, 'x').replace("x", "\xc3\xa4") + ".bmp", // 254 bytes of two-byte letters
    };
    QStringList expected;
    for (const QByteArray& name : names) {
        QVERIFY2(writeRaw(folder(), name, image), name.constData());
        expected << fileName::decode(name);
    }
    expected.sort(Qt::CaseInsensitive);
    frmPikora form(testfile::settingsIn(*dir_), oneWorker());
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    QCOMPARE(form.filHidden->listCount(), int(std::size(names)));
    verifyBuilt(form, loadable(form));
    // Every one of them is a good picture and must show, whatever its name.
    QCOMPARE(tileTags(form), expected);
    verifyUsable(form);
}

// A file the user may not read costs its tile. Root reads everything, so as root the check runs
// in a copy of this test executable as an unprivileged user.
void TestHostileFolders::unreadableFile()
{
    const QByteArray child = qgetenv("PIKORA_HOSTILE_CHILD_DIR");
    if (!child.isEmpty()) {
        QVERIFY(::geteuid() != 0);
        frmPikora form(testfile::settingsIn(*dir_), oneWorker());
        testwindow::showWithoutStartupLoad(form);
        build(form, QFile::decodeName(child));
        QCOMPARE(form.filHidden->listCount(), 2);
        verifyBuilt(form, {QStringLiteral("b-readable.bmp")});
        return;
    }
    const QString d = folder();
    QVERIFY(testfile::write(d + QStringLiteral("/a-locked.bmp"), testbmp::solid24(4, 4)));
    QVERIFY(testfile::write(d + QStringLiteral("/b-readable.bmp"), testbmp::solid24(4, 4)));
    QVERIFY(QFile::setPermissions(d + QStringLiteral("/a-locked.bmp"), {}));
    if (::geteuid() != 0) {
        frmPikora form(testfile::settingsIn(*dir_), oneWorker());
        testwindow::showWithoutStartupLoad(form);
        build(form, d);
        verifyBuilt(form, {QStringLiteral("b-readable.bmp")});
        return;
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty() || !::getpwnam("nobody"))
        QSKIP("running as root, and no setpriv or no user nobody to drop to");
    // A copy the unprivileged user can run, whatever the permissions of the build folder.
    const QString exe = dir_->filePath(QStringLiteral("tst-as-nobody"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), exe));
    for (const QString& p : {dir_->path(), d, exe})
        QVERIFY(::chmod(QFile::encodeName(p).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(d + QStringLiteral("/b-readable.bmp")).constData(), 0644) ==
            0);
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PIKORA_HOSTILE_CHILD_DIR"), d);
    env.insert(QStringLiteral("HOME"), dir_->path());
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QVERIFY(relocateNamedFiles(env, dir_->path()));
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(setpriv, {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                         QStringLiteral("--clear-groups"), exe, QStringLiteral("unreadableFile")});
    QVERIFY(proc.waitForFinished(120000));
    const QByteArray out = proc.readAll();
    QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("PASS   : TestHostileFolders::unreadableFile()"), out.constData());
}

void TestHostileFolders::twentyThousandFiles()
{
    const int count = 20000;
    QStringList expected;
    expected.reserve(count);
    QByteArray bytes = testbmp::solid24(2, 2);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("f%1.bmp").arg(i, 5, 10, QLatin1Char('0'));
        bytes[54] = char(i); // not all the same picture
        QVERIFY(testfile::write(folder() + u'/' + name, bytes));
        expected << name;
    }
    frmPikora form(testfile::settingsIn(*dir_), oneWorker());
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    verifyBuilt(form, expected);
    QCOMPARE(form.optThumb[count - 1].picture.size(), QSize(64, 64));
    verifyUsable(form);
}

void TestHostileFolders::fileChangedDuringBuild_data()
{
    using Change = std::function<bool(const QString& path)>;
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("stillLoads");
    QTest::newRow("deleted") << Change([](const QString& p) { return QFile::remove(p); }) << false;
    QTest::newRow("replaced by another picture") << Change([](const QString& p) {
        return QFile::remove(p) && testfile::write(p, testbmp::solid24(9, 1, 0x20));
    }) << true;
    QTest::newRow("replaced by a fifo") << Change([](const QString& p) {
        return QFile::remove(p) && ::mkfifo(QFile::encodeName(p).constData(), 0644) == 0;
    }) << false;
    QTest::newRow("replaced by a directory")
        << Change([](const QString& p) { return QFile::remove(p) && QDir().mkpath(p); }) << false;
    QTest::newRow("replaced by a symlink loop") << Change([](const QString& p) {
        const QByteArray n = QFile::encodeName(p);
        return QFile::remove(p) && ::symlink(n.constData(), n.constData()) == 0;
    }) << false;
    QTest::newRow("truncated to nothing") << Change([](const QString& p) {
        return ::truncate(QFile::encodeName(p).constData(), 0) == 0;
    }) << false;
    QTest::newRow("truncated into the header") << Change([](const QString& p) {
        return ::truncate(QFile::encodeName(p).constData(), 20) == 0;
    }) << false;
    QTest::newRow("made unreadable") << Change([](const QString& p) {
        return ::chmod(QFile::encodeName(p).constData(), 0) == 0;
    }) << (::geteuid() == 0);
}

// The file list is read when the build starts; a file changed after that and before its turn
// costs only its own tile.
void TestHostileFolders::fileChangedDuringBuild()
{
    using Change = std::function<bool(const QString& path)>;
    QFETCH(Change, change);
    QFETCH(bool, stillLoads);
    QStringList names;
    for (int i = 0; i < 16; ++i) {
        names << QStringLiteral("p%1.bmp").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(testfile::write(folder() + u'/' + names.last(),
                                testbmp::solid24(6, 5, quint8(i * 10))));
    }
    const QString victim = names.at(10);
    int steps = 0;
    bool changed = false;
    frmPikora form(testfile::settingsIn(*dir_), oneWorker([&](int, const QString&) {
                       if (steps++ == 0)
                           changed = change(folder() + u'/' + victim);
                   }));
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    QVERIFY(changed);
    QCOMPARE(steps, 16);
    if (!stillLoads)
        names.removeOne(victim);
    verifyBuilt(form, names);
    verifyUsable(form);
}

// Another program cuts a large file short while a worker decodes it (a download being replaced,
// a card being synced). Reading a mapping of it would then raise SIGBUS and end the viewer; the
// build must instead give that file a tile or none, and go on. The moment of the cut varies
// from round to round, so that some land inside the decode.
void TestHostileFolders::fileTruncatedWhileDecoded()
{
    const QString big = folder() + QStringLiteral("/a-big.bmp");
    const QString small = QStringLiteral("b-small.bmp");
    const QByteArray bytes = testbmp::solid24(4000, 3000, 0x40);
    QVERIFY(testfile::write(folder() + u'/' + small, testbmp::solid24(3, 3)));
    frmPikora form(testfile::settingsIn(*dir_), oneWorker());
    testwindow::showWithoutStartupLoad(form);
    for (int round = 0; round < 8; ++round) {
        QVERIFY(testfile::write(big, bytes));
        std::thread cutter;
        // The first step waits for the big file, which the worker is reading or decoding then.
        form.buildOptions.probe = [&](int, const QString&) {
            if (cutter.joinable())
                return;
            cutter = std::thread([&big, round] {
                std::this_thread::sleep_for(std::chrono::microseconds(1000 * round));
                ::truncate(QFile::encodeName(big).constData(), 4096);
            });
        };
        build(form, folder());
        if (cutter.joinable())
            cutter.join();
        const QStringList tags = tileTags(form);
        QVERIFY2(tags.endsWith(small), qPrintable(tags.join(u',')));
        verifyBuilt(form, tags);
    }
    form.buildOptions.probe = {};
    verifyUsable(form);
}

void TestHostileFolders::folderGoneDuringBuild_data()
{
    QTest::addColumn<bool>("mounted");
    QTest::newRow("folder deleted") << false;
    QTest::newRow("file system unmounted") << true;
}

// The folder vanishes after the first file: the rest fail, the build ends with the tiles it
// made, and a Refresh of the vanished folder shows an empty window.
void TestHostileFolders::folderGoneDuringBuild()
{
    QFETCH(bool, mounted);
    const QByteArray where = QFile::encodeName(folder());
    if (mounted) {
        if (!canMount())
            QSKIP("mounting a tmpfs is not permitted here");
        QVERIFY(::mount("pikora-test", where.constData(), "tmpfs", 0, "size=4m") == 0);
    }
    for (int i = 0; i < 12; ++i)
        QVERIFY(
            testfile::write(folder() + QStringLiteral("/g%1.bmp").arg(i, 2, 10, QLatin1Char('0')),
                            testbmp::solid24(8, 8)));
    int steps = 0;
    bool gone = false;
    frmPikora form(testfile::settingsIn(*dir_), oneWorker([&](int, const QString&) {
                       if (steps++ != 0)
                           return;
                       gone = mounted ? ::umount2(where.constData(), MNT_DETACH) == 0
                                      : QDir(folder()).removeRecursively();
                   }));
    testwindow::showWithoutStartupLoad(form);
    build(form, folder());
    QVERIFY(gone);
    // The two files read ahead before the folder went may still show; none after them.
    const QStringList tags = tileTags(form);
    QVERIFY2(tags.size() <= 2, qPrintable(tags.join(u',')));
    QStringList expected;
    for (int i = 0; i < tags.size(); ++i)
        expected << QStringLiteral("g%1.bmp").arg(i, 2, 10, QLatin1Char('0'));
    verifyBuilt(form, expected);
    form.LoadThumbnails();
    verifyBuilt(form, {});
    verifyUsable(form);
}

// The start-up load and the close both write the settings file. Whatever state it or its folder
// is in, it ends as the old file or the new one: never empty, cut short or gone, and the build
// and the window do not suffer for it.
void TestHostileFolders::settingsFileKept_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("writable");
    QTest::newRow("settings folder read-only") << "read-only" << false;
    QTest::newRow("disk full while writing") << "full" << false;
    QTest::newRow("binary garbage around the keys") << "garbage" << true;
    QTest::newRow("a line of most of the size limit") << "long-line" << true;
    QTest::newRow("no final newline") << "no-final-newline" << true;
}

void TestHostileFolders::settingsFileKept()
{
    QFETCH(QString, condition);
    QFETCH(bool, writable);
    QVERIFY(testfile::write(folder() + QStringLiteral("/one.bmp"), testbmp::solid24(5, 5)));
    QVERIFY(testfile::write(folder() + QStringLiteral("/two.bmp"), testbmp::solid24(5, 5)));
    const QString settingsDir = dir_->filePath(QStringLiteral("settings"));
    QVERIFY(QDir().mkpath(settingsDir));
    const QByteArray where = QFile::encodeName(settingsDir);
    const QString ini = settingsDir + QStringLiteral("/pikora.ini");
    const QByteArray lastPath = "[Main]\nLast Path=" + QFile::encodeName(folder()) + "\n";

    QByteArray old;
    if (condition == u"garbage") {
        QRandomGenerator rng(7);
        QByteArray noise(4096, 0);
        for (char& c : noise)
            c = char(rng.bounded(256));
        old = noise + "\n" + lastPath + noise;
    } else if (condition == u"long-line") {
        old = lastPath + "[Big]\nblob=" + QByteArray(900 * 1024, 'x') + "\n";
    } else if (condition == u"no-final-newline") {
        old = lastPath + "[Other]\nkept=yes";
    } else {
        old = "; hand-edited\n" + lastPath + "Window Position=1, 2, 3\n";
    }
    if (condition == u"full") {
        if (!canMount())
            QSKIP("mounting a tmpfs is not permitted here");
        QVERIFY(::mount("pikora-test", where.constData(), "tmpfs", 0, "size=64k") == 0);
    }
    QVERIFY(testfile::write(ini, old));
    if (condition == u"full") {
        // Fill every block that is left, so that the new file cannot be written beside the old.
        QFile filler(settingsDir + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(512, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    if (condition == u"read-only") {
        // As root a mode does not stop a write; a read-only bind mount does.
        if (!canMount())
            QSKIP("bind mounts are not permitted here");
        QVERIFY(::mount(where.constData(), where.constData(), nullptr, MS_BIND, nullptr) == 0);
        QVERIFY(::mount(nullptr, where.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                        nullptr) == 0);
    }
    const QStringList before =
        QDir(settingsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    auto check = [&](const char* when) {
        const QByteArray now = readFile(ini);
        QVERIFY2(!now.isEmpty(), when);
        if (!writable) {
            QVERIFY2(now == old, when);
            QCOMPARE(
                QDir(settingsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                before); // no temporary file left behind
        }
    };
    {
        frmPikora form(ini, oneWorker());
        form.Form_Load();
        testwindow::showWithoutStartupLoad(form);
        form.BrowseFolder(true); // the start-up load of the last folder
        verifyBuilt(form, {QStringLiteral("one.bmp"), QStringLiteral("two.bmp")});
        check("after the start-up load");
        form.close();
        check("after closing");
    }
    QCOMPARE(
        basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), QString(), ini),
        folder());
    if (writable) {
        // The new file: the window's keys stored, and every line that was there kept.
        const QByteArray now = readFile(ini);
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Maximized"),
                                        QString(), ini),
                 QStringLiteral("False"));
        QVERIFY(!basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Window Position"),
                                        QString(), ini)
                     .isEmpty());
        for (const QByteArray& line : old.split('\n'))
            QVERIFY2(now.contains(line), line.left(60).constData());
        if (condition == u"no-final-newline")
            QCOMPARE(basPikora::ReadSetting(QStringLiteral("Other"), QStringLiteral("kept"),
                                            QString(), ini),
                     QStringLiteral("yes"));
    }
    ::umount2(where.constData(), MNT_DETACH);
}

QTEST_MAIN(TestHostileFolders)
#include "tst_hostile_folders.moc"
