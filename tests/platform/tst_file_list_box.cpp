#include "../common/log_capture.h"
#include "base/hung_calls.h"
#include "platform/file_list_box.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pikora;

namespace {
// When not negative: how many more entries readdir returns before it fails with EIO, as a
// network mount that goes away partway through a listing does.
int gReaddirFailsAfter = -1;
} // namespace

// This program's readdir, the one the folder listing calls.
extern "C" dirent* readdir(DIR* dir)
{
    using Real = dirent* (*)(DIR*);
    // RTLD_NEXT finds the definition after this one in the search order; calling readdir by name
    // here would recurse forever.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
    // Zero is not counted down further, so once reached, later calls fail too until the test
    // resets it. From 5, five calls go through and the sixth fails.
    if (gReaddirFailsAfter == 0) {
        // readdir returns null at the end of a folder as well as on an error; errno is what tells
        // the two apart.
        errno = EIO;
        return nullptr;
    }
    // Each call counts, including those that return "." and "..". A negative value skips both
    // branches.
    if (gReaddirFailsAfter > 0)
        --gReaddirFailsAfter;
    return real(dir);
}

namespace {
// A stat of a name ending in "hung.bmp" is held, as a FUSE server that never answers holds it,
// until released (or for at most 20 s, so that a listing waiting for it fails the test rather
// than hanging it).
struct Hold {
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    int calls = 0; // stats of the held name
    int held = 0;  // of them, held now
};
Hold gHold;
} // namespace

extern "C" int stat(const char* path, struct stat* st)
{
    using Real = int (*)(const char*, struct stat*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    if (QByteArray(path).endsWith("hung.bmp")) {
        std::unique_lock lock(gHold.m);
        ++gHold.calls;
        ++gHold.held;
        gHold.changed.notify_all();
        gHold.changed.wait_for(lock, std::chrono::seconds(20), [] { return gHold.released; });
        --gHold.held;
        gHold.changed.notify_all();
    }
    return real(path, st);
}

namespace {
// The masks are lower case, yet B.JPG and a.BMP are expected in the listing, so matching has to
// ignore case.
const QString kPattern = QStringLiteral("*.bmp;*.dib;*.rle;*.gif;*.jpg;*.wmf;*.emf;*.ico;*.cur");

// A failed QVERIFY2 returns from this helper, not from the calling test, which carries on with the
// failure recorded.
void touch(const QString& path)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write("x");
}
} // namespace

class TestFileListBox : public QObject {
    Q_OBJECT
private slots:
    void listRules()
    {
        QTemporaryDir dir;
        for (const char* name :
             {"b.jpg", "B.JPG", "a.BMP", "Logo.Ico", "c.dib", "d.rle", "e.gif", "f.wmf", "g.emf",
              "h.cur", "i.png", "j.jpeg", "k.jpg.txt", ".hidden.jpg", "jpg", "Z.jpg", "_.gif"})
            touch(dir.filePath(QString::fromLatin1(name)));
        // The folder, FIFO, dangling link and socket all have names that match the pattern, so
        // their kind alone can keep them out.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.jpg")));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.gif")).constData(), 0600), 0);
        QVERIFY(QFile::link(dir.filePath("e.gif"), dir.filePath("link.gif")));
        QVERIFY(QFile::link(dir.filePath("missing"), dir.filePath("dangling.gif")));
        const QByteArray sock = QFile::encodeName(dir.filePath("sock.bmp"));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less leaves room for the terminating NUL in the fixed-size array; a long
        // temporary path fails here instead of overrunning it.
        QVERIFY(size_t(sock.size()) < sizeof(addr.sun_path));
        qstrcpy(addr.sun_path, sock.constData());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

        FileListBox list;
        list.setPattern(kPattern);
        QVERIFY(list.setPath(dir.path()));
        ::close(fd);
        // Case-insensitive order, ties by exact name; the link to a file is a file; dot files,
        // other extensions, the directory, FIFO, socket and dangling link are not listed.
        QCOMPARE(list.entries(),
                 (QStringList{"_.gif", "a.BMP", "B.JPG", "b.jpg", "c.dib", "d.rle", "e.gif",
                              "f.wmf", "g.emf", "h.cur", "link.gif", "Logo.Ico", "Z.jpg"}));
        // Of the 17 plain files 12 qualify, and link.gif makes 13. "_" sorts before "a" but after
        // "Z" in ASCII, so its first place shows that names are compared in lower case.
        QCOMPARE(list.listCount(), 13);
        QCOMPARE(list.list(0), QStringLiteral("_.gif"));
        // One past the last index gives an empty string.
        QVERIFY(list.list(13).isEmpty());
    }

    // The parts of a user's pattern are wildcards; the default's "*.ext" stay suffixes.
    void patternWildcards_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("listed");
        QTest::newRow("suffix-any-case") << "*.JPEG"
                                         << "Photo.jpeg" << true;
        QTest::newRow("suffix-needs-its-dot") << "*.jpg"
                                              << "xjpg" << false;
        QTest::newRow("question-mark-is-one-character") << "*.jp?"
                                                        << "a.jpe" << true;
        QTest::newRow("question-mark-is-not-none") << "*.jp?"
                                                   << "a.jp" << false;
        QTest::newRow("star-inside-a-name") << "img_*.jpg"
                                            << "IMG_0042.JPG" << true;
        QTest::newRow("star-inside-is-anchored-at-the-start") << "img_*.jpg"
                                                              << "old_img_1.jpg" << false;
        QTest::newRow("star-backtracks") << "*a*b.png"
                                         << "xaybab.png" << true;
        QTest::newRow("whole-name-without-star") << "cover.jpg"
                                                 << "Cover.jpg" << true;
        QTest::newRow("whole-name-is-not-a-suffix") << "cover.jpg"
                                                    << "mycover.jpg" << false;
        QTest::newRow("blanks-around-parts") << " *.gif ; *.png "
                                             << "a.png" << true;
        QTest::newRow("hidden-file-never") << "*"
                                           << ".x.png" << false;
    }
    void patternWildcards()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, listed);
        QCOMPARE(FileListBox::matches(name, FileListBox::parts(pattern)), listed);
    }

    void pathRules_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("ok");
        QTest::newRow("root-keeps-one-separator") << "/" << true;
        QTest::newRow("missing-folder-fails") << "/no/such/folder/here" << false;
        QTest::newRow("a-file-is-no-folder") << "FILE" << false;
    }
    void pathRules()
    {
        QFETCH(QString, given);
        QFETCH(bool, ok);
        QTemporaryDir dir;
        touch(dir.filePath("file.jpg"));
        // The data function runs before the temporary folder exists, so its row holds a
        // placeholder for the real path.
        if (given == u"FILE")
            given = dir.filePath("file.jpg");
        FileListBox list;
        list.setPattern(kPattern);
        QVERIFY(list.setPath(dir.path()));
        const QString before = list.path();
        // Connected after the first setPath, so the count covers just the assignment under test.
        QSignalSpy changes(&list, &FileListBox::pathChange);
        QString error;
        QCOMPARE(list.setPath(given, &error), ok);
        QCOMPARE(changes.count(), ok ? 1 : 0);
        if (ok) {
            QCOMPARE(list.path(), QDir::rootPath());
        } else {
            QVERIFY(!error.isEmpty());
            QCOMPARE(list.path(), before); // a failed assignment changes nothing
            QCOMPARE(list.entries(), QStringList{"file.jpg"});
        }
    }

    void pathIsAbsoluteWithoutTrailingSeparator()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        FileListBox list;
        list.setPattern(kPattern);
        // The relative path resolves against the process's current directory. The expected value
        // uses canonicalPath because the temporary folder may itself be reached through a symbolic
        // link.
        QVERIFY(QDir::setCurrent(dir.path()));
        QVERIFY(list.setPath(QStringLiteral("sub/")));
        QCOMPARE(list.path(), QDir::toNativeSeparators(QDir(dir.path()).canonicalPath() + "/sub"));
    }

    void refreshReadsAfresh()
    {
        QTemporaryDir dir;
        touch(dir.filePath("a.jpg"));
        FileListBox list;
        list.setPattern(kPattern);
        QVERIFY(list.setPath(dir.path()));
        touch(dir.filePath("b.gif"));
        QVERIFY(QFile::remove(dir.filePath("a.jpg")));
        // The list is a snapshot: it still names the removed file and misses the new one until
        // refresh.
        QCOMPARE(list.entries(), QStringList{"a.jpg"});
        list.refresh();
        QCOMPARE(list.entries(), QStringList{"b.gif"});
    }

    void failurePartwayIsLoggedAndKeepsWhatWasRead()
    {
        QTemporaryDir dir;
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"})
            touch(dir.filePath(QString::fromLatin1(name)));
        // The pictures among the first five entries, in the file system's order.
        qsizetype before = 0;
        DIR* d = ::opendir(QFile::encodeName(dir.path()).constData());
        QVERIFY(d);
        for (int i = 0; i < 5; ++i)
            before += QByteArray(::readdir(d)->d_name).endsWith(".jpg") ? 1 : 0;
        ::closedir(d);
        testlog::Capture log;
        FileListBox list;
        list.setPattern(kPattern);
        gReaddirFailsAfter = 5;
        const bool ok = list.setPath(dir.path());
        gReaddirFailsAfter = -1;
        QVERIFY(ok);
        QCOMPARE(list.entries().size(), before);
        QCOMPARE(log.messages().size(), size_t(1));
        const testlog::Message m = log.messages().front();
        QCOMPARE(m.category, QStringLiteral("pikora.folder"));
        QCOMPARE(m.type, QtWarningMsg);
        QVERIFY2(m.text.contains(QStringLiteral("stopped after %1 names").arg(before)) &&
                     m.text.contains(QString::fromLocal8Bit(std::strerror(EIO))),
                 qPrintable(log.describe()));
        // A whole listing logs nothing.
        list.refresh();
        QCOMPARE(list.entries().size(), 6);
        QCOMPARE(log.messages().size(), size_t(1));
    }

    // An entry whose type only a stat tells (a link here, every entry on FUSE) and whose stat
    // is slow is listed as pending: the list does not wait for it, and the caller's thread
    // turns its event loop while the list is read. The answer decides later: a file stays, a
    // folder leaves, and no answer by the deadline leaves, logged. A refresh takes the pending
    // answer over, and a name whose stat is held in the kernel is not asked again.
    void slowStatIsPendingInTheList_data()
    {
        QTest::addColumn<QString>("target"); // of the link hung.bmp
        QTest::addColumn<bool>("answered");  // before the deadline
        QTest::addColumn<bool>("listed");
        QTest::newRow("file-answered-late-stays") << "a.bmp" << true << true;
        QTest::newRow("folder-answered-late-leaves") << "sub" << true << false;
        QTest::newRow("no-answer-leaves-logged") << "a.bmp" << false << false;
    }
    void slowStatIsPendingInTheList()
    {
        QFETCH(QString, target);
        QFETCH(bool, answered);
        QFETCH(bool, listed);
        QTemporaryDir dir;
        touch(dir.filePath("a.bmp"));
        touch(dir.filePath("z.bmp"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(dir.filePath(target), dir.filePath("hung.bmp")));
        QVERIFY(QFile::link(dir.filePath("z.bmp"), dir.filePath("y.bmp")));
        {
            std::lock_guard lock(gHold.m);
            gHold.released = false;
            gHold.calls = 0;
        }
        const auto release = [] {
            {
                std::lock_guard lock(gHold.m);
                gHold.released = true;
            }
            gHold.changed.notify_all();
        };
        testlog::Capture log;
        FileListBox list;
        list.setDeadline(std::chrono::seconds(2));
        list.setPattern(kPattern);
        int turnsWhileHeld = 0;
        list.setWaiter([&] {
            std::lock_guard lock(gHold.m);
            turnsWhileHeld += gHold.held;
            return true;
        });
        QVERIFY(list.setPath(dir.path()));
        const QStringList rest{"a.bmp", "y.bmp", "z.bmp"};
        const QStringList all{"a.bmp", "hung.bmp", "y.bmp", "z.bmp"};
        QCOMPARE(list.entries(), all);
        QVERIFY(turnsWhileHeld > 0);
        const std::shared_ptr<const FileListBox::Pending> pending = list.pending();
        QVERIFY(pending && pending->contains(QStringLiteral("hung.bmp")));
        QVERIFY(!pending->contains(QStringLiteral("y.bmp")));
        QCOMPARE(pending->isFile(QStringLiteral("hung.bmp"), {}), std::nullopt);

        list.refresh();
        QCOMPARE(list.entries(), all);
        if (answered)
            release();
        QCOMPARE(pending->isFile(QStringLiteral("hung.bmp"), std::chrono::seconds(20)), listed);
        QTRY_COMPARE(list.entries(), listed ? all : rest);
        QCOMPARE(list.pending()->leftOut(QStringLiteral("hung.bmp")), !listed);
        {
            std::lock_guard lock(gHold.m);
            QCOMPARE(gHold.calls, 1);
        }
        if (answered) {
            QVERIFY2(log.messages().empty(), qPrintable(log.describe()));
        } else {
            QCOMPARE(log.messages().size(), size_t(1));
            const testlog::Message m = log.messages().front();
            QCOMPARE(m.category, QStringLiteral("pikora.folder"));
            QCOMPARE(m.type, QtWarningMsg);
            QVERIFY2(m.text.contains(QStringLiteral("hung.bmp is not listed")),
                     qPrintable(log.describe()));
            // Still held in the kernel: not asked again.
            list.refresh();
            QCOMPARE(list.entries(), rest);
            {
                std::lock_guard lock(gHold.m);
                QCOMPARE(gHold.calls, 1);
            }
            release();
            // Back from the kernel, the name is asked again and listed.
            QTRY_VERIFY(!hung::isStuck(dir.filePath("hung.bmp")));
            list.refresh();
            QCOMPARE(list.entries(), all);
        }
    }

    // A mount that hangs every stat strands a bounded number of threads: past 64 given up on,
    // no thread takes a held one's place, and the entries left are not asked (one warning).
    void everyStatHungStrandsBoundedThreads()
    {
        QTemporaryDir dir;
        touch(dir.filePath("a.bmp"));
        const int links = 90;
        for (int i = 0; i < links; ++i)
            QVERIFY(
                QFile::link(dir.filePath("a.bmp"),
                            dir.filePath(QStringLiteral("%1hung.bmp").arg(i, 2, 10, QChar(u'0')))));
        {
            std::lock_guard lock(gHold.m);
            gHold.released = false;
            gHold.calls = 0;
        }
        testlog::Capture log;
        FileListBox list;
        list.setDeadline(std::chrono::milliseconds(400));
        list.setPattern(kPattern);
        QVERIFY(list.setPath(dir.path()));
        QTRY_COMPARE_WITH_TIMEOUT(list.entries(), QStringList{"a.bmp"}, 20'000);
        int calls = 0;
        {
            std::lock_guard lock(gHold.m);
            calls = gHold.calls;
            gHold.released = true;
        }
        gHold.changed.notify_all();
        QVERIFY2(calls <= 64 + 8, qPrintable(QStringLiteral("%1 stats stranded").arg(calls)));
        QVERIFY2(log.describe().contains(QStringLiteral("%1 entries of").arg(links - calls)) &&
                     log.describe().contains(QStringLiteral("are not listed: too many calls")),
                 qPrintable(log.describe()));
        QTRY_COMPARE_WITH_TIMEOUT(hung::stuckThreads(), 0, 20'000);
    }

    // A waiter that gives up (the window closed) ends the wait at once, and the listing
    // changes nothing.
    void givenUpListingChangesNothing()
    {
        QTemporaryDir dir;
        touch(dir.filePath("a.bmp"));
        QTemporaryDir other;
        touch(other.filePath("b.bmp"));
        QVERIFY(QFile::link(other.filePath("b.bmp"), other.filePath("hung.bmp")));
        {
            std::lock_guard lock(gHold.m);
            gHold.released = false;
        }
        FileListBox list;
        list.setPattern(kPattern);
        QVERIFY(list.setPath(dir.path()));
        QSignalSpy changes(&list, &FileListBox::pathChange);
        list.setWaiter([] {
            std::lock_guard lock(gHold.m);
            return gHold.held == 0;
        });
        QString error = QStringLiteral("unchanged");
        QVERIFY(!list.setPath(other.path(), &error));
        QVERIFY(error.isEmpty());
        QCOMPARE(changes.count(), 0);
        QCOMPARE(list.path(), QDir::toNativeSeparators(dir.path()));
        QCOMPARE(list.entries(), QStringList{"a.bmp"});
        {
            std::lock_guard lock(gHold.m);
            gHold.released = true;
        }
        gHold.changed.notify_all();
    }
};

QTEST_MAIN(TestFileListBox)
#include "tst_file_list_box.moc"
