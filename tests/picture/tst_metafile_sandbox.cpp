// The metafile helper's system-call filters: what they forbid cannot be done once they are in
// force, what drawing needs still can, and the helper is under them before it reads any input.
#include "../common/files.h"
#include "../common/metafile_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pikora;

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

// Something of the test's own for the helper to read out of it.
char secret[] = "the viewer's memory";

// The helper's wait status after `pikora-metafile --sandbox-probe CALL ARG`.
int runProbe(const QString& call, const QString& arg)
{
    const QByteArray helper = QFile::encodeName(testhelper::builtMetafileHelper());
    const QByteArray name = call.toLatin1();
    const QByteArray argument = QFile::encodeName(arg);
    char* argv[] = {const_cast<char*>(helper.constData()), const_cast<char*>("--sandbox-probe"),
                    const_cast<char*>(name.constData()), const_cast<char*>(argument.constData()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, helper.constData(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// The seccomp mode of a process and the number of its filters.
QPair<int, int> seccompStatus(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    QPair<int, int> status{-1, -1};
    if (!f.open(QIODevice::ReadOnly))
        return status;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("Seccomp:"))
            status.first = line.mid(8).trimmed().toInt();
        else if (line.startsWith("Seccomp_filters:"))
            status.second = line.mid(16).trimmed().toInt();
    }
    return status;
}

// In a child without privileges (root's capabilities dropped for good, as a process of the
// user has none): starts the helper, waits until it is locked, and tries to open its memory and
// that of a dumpable process of its own. Exit status: 0 when the helper's was refused and the
// other's was not; 1 when the helper's opened; 2 when the other's did not; 3 when it could not
// set up. Only async-signal-safe calls after the fork.
int unprivilegedReadsHelper(const QByteArray& helperPath)
{
    const pid_t child = fork();
    if (child != 0) {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        _exit(3);
    const auto opens = [](pid_t pid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/environ", int(pid));
        const int fd = open(path, O_RDONLY);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    int input[2];
    if (other < 0 || pipe(input) != 0)
        _exit(3);
    const pid_t helper = fork();
    if (helper == 0) {
        dup2(input[0], STDIN_FILENO);
        close(input[1]);
        char* argv[] = {const_cast<char*>(helperPath.constData()), nullptr};
        execve(argv[0], argv, environ);
        _exit(127);
    }
    close(input[0]);
    // Locked: two filters, then it waits for its input.
    char status[64];
    std::snprintf(status, sizeof status, "/proc/%d/status", int(helper));
    bool locked = false;
    for (int i = 0; i < 1000 && !locked; ++i) {
        char text[4096];
        const int fd = open(status, O_RDONLY);
        const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0)
            close(fd);
        text[n > 0 ? n : 0] = '\0';
        locked = std::strstr(text, "Seccomp_filters:\t2") != nullptr;
        if (!locked)
            usleep(10000);
    }
    const int result = !locked ? 3 : opens(helper) ? 1 : !opens(other) ? 2 : 0;
    close(input[1]);
    kill(other, SIGKILL);
    waitpid(helper, nullptr, 0);
    waitpid(other, nullptr, 0);
    _exit(result);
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
        // What a reader taken over would do to the viewer, the user's files or the kernel.
        QTest::newRow("the viewer cannot be traced") << "ptrace" << false << kKills;
        QTest::newRow("the viewer cannot be signalled") << "kill" << false << kKills;
        QTest::newRow("the viewer's memory cannot be read")
            << "process_vm_readv" << false << kKills;
        QTest::newRow("no file is unlinked") << "unlink" << false << kKills;
        QTest::newRow("no file is renamed") << "rename" << false << kKills;
        QTest::newRow("no file is truncated") << "truncate" << false << kKills;
        QTest::newRow("no mode is changed") << "chmod" << false << kKills;
        QTest::newRow("no link is made") << "symlink" << false << kKills;
        QTest::newRow("no node is made") << "mknod" << false << kKills;
        QTest::newRow("no io_uring, which bypasses the filter")
            << "io_uring_setup" << false << kKills;
        QTest::newRow("no anonymous file") << "memfd_create" << false << kKills;
        QTest::newRow("no memory is made executable") << "exec_memory" << false << kKills;
    }
    void probe()
    {
        QFETCH(QString, call);
        QFETCH(bool, allowed);
        QFETCH(bool, killed);
        // The file calls aim at a file of the test's own, which must come out unchanged.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString victim = dir.filePath(QStringLiteral("victim"));
        const QByteArray content = "keep me";
        QVERIFY(testfile::write(victim, content));
        const QFileDevice::Permissions mode = QFile::permissions(victim);
        const QString arg =
            call == QLatin1String("process_vm_readv") ? QString::number(quintptr(secret)) : victim;

        const int status = runProbe(call, arg);
        QVERIFY2(status != -1, "cannot run the helper");
        if (killed) {
            QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
            QCOMPARE(WTERMSIG(status), SIGSYS);
        } else {
            QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
            QCOMPARE(WEXITSTATUS(status), allowed ? 0 : 3);
        }
        QCOMPARE(testfile::bytes(victim), content);
        QCOMPARE(QFile::permissions(victim), mode);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("victim")});
    }

    // Nothing of the user's can read the helper's memory once it is locked, where it can read
    // that of the user's other processes.
    void undumpable()
    {
        QCOMPARE(unprivilegedReadsHelper(QFile::encodeName(testhelper::builtMetafileHelper())), 0);
    }

    // Both filters are in force while the helper still waits for its input.
    void inForceBeforeTheInput()
    {
        QProcess helper;
        helper.start(testhelper::builtMetafileHelper(), {});
        QVERIFY(helper.waitForStarted());
        // Mode 2: filters; the second is the allow list.
        QTRY_COMPARE_WITH_TIMEOUT(seccompStatus(helper.processId()), qMakePair(2, 2), 10000);
        QCOMPARE(helper.state(), QProcess::Running);
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(10000));
        QCOMPARE(helper.exitCode(), 1); // no input is no metafile
    }
};

QTEST_MAIN(TestMetafileSandbox)
#include "tst_metafile_sandbox.moc"
