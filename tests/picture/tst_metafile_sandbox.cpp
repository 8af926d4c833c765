// The metafile helper's system-call filter: what it forbids cannot be done once it is in force,
// what drawing needs still can, and the helper is under it before it reads any input.
#include "../common/metafile_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

namespace {

#ifdef SANITIZED_BUILD
// The helper's filter refuses instead of killing there (its runtime must fork for a report).
constexpr bool kKills = false;
#else
constexpr bool kKills = true;
#endif

// The helper's wait status after `pikora-metafile --sandbox-probe CALL`.
int runProbe(const QString& call)
{
    const QByteArray helper = QFile::encodeName(testhelper::builtMetafileHelper());
    const QByteArray name = call.toLatin1();
    char* argv[] = {const_cast<char*>(helper.constData()), const_cast<char*>("--sandbox-probe"),
                    const_cast<char*>(name.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, helper.constData(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

} // namespace

class TestMetafileSandbox : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QFileInfo(testhelper::builtMetafileHelper()).isExecutable())
            QFAIL("the metafile helper was not built");
    }

    void probe_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("killed"); // rather than refused
        QTest::newRow("exec runs no program") << "exec" << false << kKills;
        QTest::newRow("fork makes no process") << "fork" << false << kKills;
        QTest::newRow("no socket") << "socket" << false << false;
        QTest::newRow("no file opened for writing") << "write" << false << false;
        QTest::newRow("files can be read") << "read" << true << false;
        QTest::newRow("threads can start") << "thread" << true << false;
    }
    void probe()
    {
        QFETCH(QString, call);
        QFETCH(bool, allowed);
        QFETCH(bool, killed);
        const int status = runProbe(call);
        QVERIFY2(status != -1, "cannot run the helper");
        if (killed) {
            QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
            QCOMPARE(WTERMSIG(status), SIGSYS);
        } else {
            QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
            QCOMPARE(WEXITSTATUS(status), allowed ? 0 : 3);
        }
    }

    // The filter is in force while the helper still waits for its input.
    void inForceBeforeTheInput()
    {
        QProcess helper;
        helper.start(testhelper::builtMetafileHelper(), {});
        QVERIFY(helper.waitForStarted());
        const QString status = QStringLiteral("/proc/%1/status").arg(helper.processId());
        const auto mode = [&] {
            QFile f(status);
            if (!f.open(QIODevice::ReadOnly))
                return QByteArray();
            for (const QByteArray& line : f.readAll().split('\n'))
                if (line.startsWith("Seccomp:"))
                    return line.mid(8).trimmed();
            return QByteArray();
        };
        // 2: a filter; 0 would be none.
        QTRY_COMPARE_WITH_TIMEOUT(mode(), QByteArray("2"), 10000);
        QCOMPARE(helper.state(), QProcess::Running);
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(10000));
        QCOMPARE(helper.exitCode(), 1); // no input is no metafile
    }
};

QTEST_MAIN(TestMetafileSandbox)
#include "tst_metafile_sandbox.moc"
