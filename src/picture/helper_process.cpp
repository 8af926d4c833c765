/*
 * Starts a program with posix_spawn, serves its three streams from one poll loop and reports how
 * it ended in a HelperRun. Serving them together keeps parent and child from blocking on each
 * other's full buffers. The loop ends once both outputs are closed, and a wait for the process
 * itself follows under the same deadline. Failures after the spawn go through one lambda that
 * kills and reaps the child.
 */
#include "picture/helper_process.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pikora::picture::detail {

namespace {

// Sole owner of a descriptor, with -1 meaning closed. A copy would close the same number twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool nonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The environment with NAME=value in place of any NAME= it had.
std::vector<QByteArray> environmentWith(const QByteArray& setVariable)
{
    // The '=' stays in the prefix so that only the exact name matches: "LANG=C" gives "LANG=",
    // which drops "LANG=de" but keeps "LANGUAGE=de". setVariable must contain a '=', as an empty
    // prefix would match every entry.
    const QByteArray name = setVariable.left(setVariable.indexOf('=') + 1);
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e)
        if (!QByteArrayView(*e).startsWith(name))
            env.emplace_back(*e);
    env.push_back(setVariable);
    return env;
}

// SIGKILL cannot be caught or ignored, so the blocking wait is for a process already ending;
// reaping it leaves no zombie.
void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

HelperRun runHelper(const QString& program, const QStringList& arguments,
                    const QByteArray& setVariable, const char* input, qint64 inputSize,
                    int timeoutMs, const OutputRule& rule)
{
    // Returns before the spawn succeeds leave the outcome at NotStarted and give the reason in
    // error.
    HelperRun run;
    const QDeadlineTimer deadline(timeoutMs);
    // stdin is a socket, so that a write to a helper that has gone fails with EPIPE instead of
    // raising SIGPIPE in the caller.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        run.error = QString::fromLocal8Bit(std::strerror(errno));
        return run;
    }
    Fd inChild{in[0]}, inOurs{in[1]};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.error = QString::fromLocal8Bit(std::strerror(errno));
        return run;
    }
    Fd outOurs{out[0]}, outChild{out[1]};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        run.error = QString::fromLocal8Bit(std::strerror(errno));
        return run;
    }
    Fd errOurs{err[0]}, errChild{err[1]};
    ::shutdown(inChild.fd, SHUT_WR);

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> args{path};
    for (const QString& a : arguments)
        args.push_back(a.toLocal8Bit());
    // These pointers lead into the buffers of args and env, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv, envp;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env = environmentWith(setVariable);
    for (QByteArray& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps these three while the originals
    // close at exec.
    posix_spawn_file_actions_adddup2(&actions, inChild.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errChild.fd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked signal mask and an ignored SIGPIPE would survive exec, so the helper gets an empty
    // mask and the default SIGPIPE action.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself instead of setting errno.
    if (spawned != 0) {
        run.error = QString::fromLocal8Bit(std::strerror(spawned));
        return run;
    }
    // With the parent's copies of the write ends still open, the outputs would never reach end of
    // file.
    inChild.reset();
    outChild.reset();
    errChild.reset();
    nonBlocking(inOurs.fd);
    nonBlocking(outOurs.fd);
    nonBlocking(errOurs.fd);

    auto stop = [&](HelperRun::Outcome outcome, const QString& why) {
        killAndReap(pid);
        run.outcome = outcome;
        run.error = why;
        return run;
    };
    qint64 sent = 0;
    // With no input, closing now gives the helper end of file at once.
    if (inputSize == 0)
        inOurs.reset();
    char buffer[65536];
    while (outOurs.fd >= 0 || errOurs.fd >= 0) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return stop(HelperRun::TimedOut, {});
        // poll skips negative descriptors, so a stream already reset needs no special case here.
        pollfd fds[3] = {{inOurs.fd, POLLOUT, 0}, {outOurs.fd, POLLIN, 0}, {errOurs.fd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, int(std::clamp<qint64>(left, 0, 100)));
        if (ready < 0 && errno != EINTR)
            return stop(HelperRun::Stopped, QString::fromLocal8Bit(std::strerror(errno)));
        if (ready <= 0)
            continue;
        if (inOurs.fd >= 0 && fds[0].revents) {
            const ssize_t n =
                ::send(inOurs.fd, input + sent, size_t(std::min<qint64>(inputSize - sent, 65536)),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            // Done, or the helper stopped reading: it answers from what it has.
            if (sent == inputSize || (n < 0 && errno != EAGAIN && errno != EINTR))
                inOurs.reset();
        }
        // Any event counts, not just POLLIN: a hang-up without data must reach read, whose 0
        // closes the stream.
        if (outOurs.fd >= 0 && fds[1].revents) {
            const ssize_t n = ::read(outOurs.fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                outOurs.reset();
            } else if (n > 0) {
                QString why;
                // The rule is asked about the bytes held before this read, so an excess is never
                // appended: with 4000 held, 5000 allowed and 1200 read, 5200 is over and the
                // helper is stopped.
                const qint64 allowed = rule.allowed(run.out, why);
                if (!why.isEmpty())
                    return stop(HelperRun::Stopped, why);
                if (run.out.size() + n > allowed)
                    return stop(HelperRun::Stopped, QStringLiteral("too much"));
                run.out.append(buffer, n);
                // Asked again because the new bytes may change the allowed length or give a reason
                // to stop.
                const qint64 whole = rule.allowed(run.out, why);
                if (!why.isEmpty())
                    return stop(HelperRun::Stopped, why);
                // Grown once to the length allowed, not by doubling past it.
                if (whole > run.out.capacity())
                    run.out.reserve(qsizetype(whole));
            }
        }
        if (errOurs.fd >= 0 && fds[2].revents) {
            const ssize_t n = ::read(errOurs.fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                errOurs.reset();
            } else if (n > 0) {
                run.errTail.append(buffer, n);
                // Drops the oldest bytes: 4000 held plus 500 read is 4500, so the first 404 go and
                // 4096 remain.
                if (run.errTail.size() > kMaxErrBytes)
                    run.errTail.remove(0, run.errTail.size() - kMaxErrBytes);
            }
        }
    }
    // Both outputs closed: the helper is ending, or has handed them on to keep running.
    int status = 0;
    for (;;) {
        // WNOHANG with short sleeps keeps the deadline in force, which a blocking wait would not.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return stop(HelperRun::Crashed, {});
        if (deadline.hasExpired())
            return stop(HelperRun::TimedOut, {});
        ::usleep(1000);
    }
    // WEXITSTATUS has a meaning only for a normal exit, so death by a signal is sorted out first;
    // the output gathered so far stays in run.
    if (WIFSIGNALED(status)) {
        run.outcome = HelperRun::Crashed;
        return run;
    }
    run.outcome = HelperRun::Exited;
    run.exitCode = WEXITSTATUS(status);
    return run;
}

} // namespace pikora::picture::detail
