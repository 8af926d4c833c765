#pragma once
// A helper process run with fixed bounds on what it can cost the caller: its input is written
// while its output is read, its standard output is kept only as far as the caller allows, only
// the last few KiB of its standard error are kept (the rest is discarded as it arrives), and it
// is killed at a deadline. For worker threads: it blocks, and needs no event loop.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace pikora::picture::detail {

struct HelperRun {
    enum Outcome { Exited, Crashed, TimedOut, Stopped, NotStarted };
    Outcome outcome = NotStarted;
    int exitCode = -1;
    QByteArray out;     // what it wrote on stdout, within the allowed length
    QByteArray errTail; // the last kMaxErrBytes of its stderr
    QString error;      // why it could not be started, or why it was stopped
};

inline constexpr qsizetype kMaxErrBytes = 4096;

// allowed(out) is asked after every read: the length stdout may reach, or a reason (non-empty)
// to stop the helper at once. A helper that writes past the length is stopped too.
struct OutputRule {
    std::function<qint64(const QByteArray& out, QString& stopReason)> allowed;
};

// Runs program with arguments and the environment with `setVariable` ("NAME=value") added,
// stdin fed from input.
HelperRun runHelper(const QString& program, const QStringList& arguments,
                    const QByteArray& setVariable, const char* input, qint64 inputSize,
                    int timeoutMs, const OutputRule& rule);

} // namespace pikora::picture::detail
