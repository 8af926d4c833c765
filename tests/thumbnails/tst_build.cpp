// The one way a build starts, for the window and pikora-thumbs: the options reach the pool, the
// requests are the folder's names in list order at the device pixel ratio, and a build no longer
// wanted stops between slices of a large folder's requests.
#include "../common/bmp_builder.h"
#include "../common/files.h"
#include "../common/log_capture.h"
#include "../common/settings_file.h"
#include "base/hung_calls.h"
#include "main_window/frmPikora.h"
#include "picture/prefetch.h"
#include "thumbnails/build.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace pikora;

namespace {

int threadNice()
{
    return ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
}

// Makes setpriority fail with EPERM on this thread and the threads it starts.
bool refuseSetpriority()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setpriority, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

class TestBuild : public QObject {
    Q_OBJECT
private slots:
    void optionsReachThePool_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("niceness");
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<QSize>("drawn");
        QTest::newRow("one-worker-not-niced") << 1 << 0 << 1.0 << QSize(62, 31);
        QTest::newRow("three-workers-niced-double-density") << 3 << 4 << 2.0 << QSize(124, 62);
    }
    void optionsReachThePool()
    {
        QFETCH(int, workers);
        QFETCH(int, niceness);
        QFETCH(qreal, dpr);
        QFETCH(QSize, drawn);
        QTemporaryDir dir;
        QStringList names;
        for (int i = 0; i < 6; ++i) {
            names << QStringLiteral("p%1.bmp").arg(i);
            QVERIFY(testfile::write(dir.filePath(names.last()),
                                    testbmp::solid24(100, 50, quint8(i * 30))));
        }
        names << QStringLiteral("missing.bmp");
        thumbnails::BuildOptions options;
        options.workers = workers;
        options.niceness = niceness;
        std::mutex lock;
        std::set<int> nices, finished;
        const auto pool = thumbnails::startBuild(options, dir.path(), names, {}, dpr, false,
                                                 [&](int index, const picture::Picture&) {
                                                     std::lock_guard guard(lock);
                                                     nices.insert(threadNice());
                                                     finished.insert(index);
                                                 });
        QVERIFY(pool);
        QCOMPARE(pool->size(), int(names.size()));
        QCOMPARE(pool->workers(), workers);
        for (int i = 0; i < 6; ++i) {
            const picture::Picture pic = pool->take(i);
            QVERIFY2(pic.ok(), qPrintable(pic.error));
            QCOMPARE(pic.fullSize, QSize(100, 50));
            QCOMPARE(pic.image.size(), drawn);
            QCOMPARE(pic.image.pixelColor(10, 10), QColor(i * 30, i * 30, i * 30));
        }
        QVERIFY(!pool->take(6).ok());
        std::lock_guard guard(lock);
        QCOMPARE(finished, (std::set<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(nices, std::set<int>{std::min(19, threadNice() + niceness)});
    }

    // The niceness is an increment over the thread that starts the build, clamped to 19: set as
    // a plain value, workers of a caller already at nice 10 stay level with it.
    void nicenessIsOverTheCaller_data()
    {
        QTest::addColumn<int>("raiseCaller");
        QTest::addColumn<int>("niceness");
        QTest::newRow("caller-niced-by-two") << 2 << 4;
        QTest::newRow("caller-niced-past-the-increment") << 10 << 4;
        QTest::newRow("clamped-at-nineteen") << 17 << 4;
        QTest::newRow("no-increment-keeps-the-caller's") << 5 << 0;
    }
    void nicenessIsOverTheCaller()
    {
        QFETCH(int, raiseCaller);
        QFETCH(int, niceness);
        QTemporaryDir dir;
        QVERIFY(testfile::write(dir.filePath("a.bmp"), testbmp::solid24(4, 4, 0)));
        thumbnails::BuildOptions options;
        options.workers = 2;
        options.niceness = niceness;
        std::mutex lock;
        std::set<int> nices;
        int caller = 0;
        bool raised = false, loaded = false;
        // On a thread of its own: a nice value once raised cannot be lowered without privilege.
        std::thread([&] {
            caller = std::min(19, threadNice() + raiseCaller);
            raised = ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), caller) == 0;
            if (!raised)
                return;
            const auto pool =
                thumbnails::startBuild(options, dir.path(), {QStringLiteral("a.bmp")}, {}, 1.0,
                                       false, [&](int, const picture::Picture&) {
                                           std::lock_guard guard(lock);
                                           nices.insert(threadNice());
                                       });
            loaded = pool && pool->take(0).ok();
        }).join();
        QVERIFY(raised);
        QVERIFY(loaded);
        QCOMPARE(nices, std::set<int>{std::min(19, caller + niceness)});
    }

    // A nice value the system refuses leaves the workers at the caller's, once in the log, and
    // the build goes on.
    void refusedNicenessIsLoggedOnce()
    {
        QTemporaryDir dir;
        QStringList names;
        for (int i = 0; i < 3; ++i) {
            names << QStringLiteral("p%1.bmp").arg(i);
            QVERIFY(testfile::write(dir.filePath(names.last()), testbmp::solid24(4, 4, 0)));
        }
        thumbnails::BuildOptions options;
        options.workers = 3;
        options.niceness = 4;
        testlog::Capture log;
        bool filtered = false, loaded = false;
        // The filter holds for this thread and the workers it makes, not for the test.
        std::thread([&] {
            filtered = refuseSetpriority();
            if (!filtered)
                return;
            const auto pool = thumbnails::startBuild(options, dir.path(), names, {}, 1.0, false);
            loaded = pool && pool->workers() == 3;
            for (int i = 0; loaded && i < 3; ++i)
                loaded = pool->take(i).ok();
        }).join();
        QVERIFY(filtered);
        QVERIFY(loaded);
        const std::vector<testlog::Message> messages = log.messages();
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages.front().category, QStringLiteral("pikora.loader"));
        QCOMPARE(messages.front().type, QtWarningMsg);
        QVERIFY2(
            messages.front().text.contains(QStringLiteral("cannot lower the decoding threads")),
            qPrintable(log.describe()));
    }

    // One deadline for a build: the pool's loads and, in the window, the stats of its listing,
    // so that a never-answering stat and a never-answering read are given up alike.
    void deadlineReachesPoolAndListing_data()
    {
        QTest::addColumn<int>("givenMs");
        QTest::addColumn<int>("usedMs");
        QTest::newRow("unset-is-the-file-deadline") << 0 << int(hung::fileDeadline().count());
        QTest::newRow("given-one-is-kept") << 300 << 300;
    }
    void deadlineReachesPoolAndListing()
    {
        QFETCH(int, givenMs);
        QFETCH(int, usedMs);
        QTemporaryDir dir, settings;
        QVERIFY(testfile::write(dir.filePath("a.bmp"), testbmp::solid24(4, 4, 0)));
        thumbnails::BuildOptions options;
        options.deadline = std::chrono::milliseconds(givenMs);
        const auto pool =
            thumbnails::startBuild(options, dir.path(), {QStringLiteral("a.bmp")}, {}, 1.0, false);
        QVERIFY(pool);
        QCOMPARE(pool->deadline(), std::chrono::milliseconds(usedMs));
        QVERIFY(pool->take(0).ok());
        const frmPikora form(testfile::settingsIn(settings), options);
        QCOMPARE(form.filHidden->deadline(), std::chrono::milliseconds(usedMs));
    }

    // The window turns its event loop between slices of 4096 requests; a build superseded in one
    // of those turns must not go on to start its pool.
    void stillWantedBetweenSlices_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("asked");
        QTest::newRow("under-one-slice-never-asks") << 4095 << false << 0;
        QTest::newRow("wanted-at-every-slice") << 8193 << true << 2;
        QTest::newRow("given-up-at-the-first-slice") << 8193 << false << 1;
    }
    void stillWantedBetweenSlices()
    {
        QFETCH(int, files);
        QFETCH(bool, answer);
        QFETCH(int, asked);
        QTemporaryDir dir;
        QStringList names;
        for (int i = 0; i < files; ++i)
            names << QStringLiteral("n%1.bmp").arg(i);
        int questions = 0;
        const auto pool = thumbnails::startBuild({}, dir.path(), names, {}, 1.0, false, {}, [&] {
            ++questions;
            return answer;
        });
        QCOMPARE(questions, asked);
        const bool started = answer || asked == 0;
        QCOMPARE(bool(pool), started);
        if (pool)
            QCOMPARE(pool->size(), files);
    }
};

QTEST_MAIN(TestBuild)
#include "tst_build.moc"
