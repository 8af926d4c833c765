#pragma once
// Calls into a file system that may never answer (a FUSE server or a network mount gone quiet).
// Such a call holds its thread in the kernel until the mount goes: the caller gives it up after
// a deadline, leaves the thread behind and goes on without that file.
#include <QString>

#include <chrono>

namespace pikora::hung {

// How long one file's load, or the stat of one folder entry, may take before it is given up:
// the metafile helper's own 10 s limit and a second for the rest of the file's work, so that a
// slow metafile fails by the helper's limit and not by this one. The default of the listing's
// and the pool's own deadline, which tests shorten.
constexpr std::chrono::milliseconds fileDeadline()
{
    return std::chrono::milliseconds(11'000);
}
// A deadline given as an option: 0 (or less) stands for fileDeadline().
constexpr std::chrono::milliseconds fileDeadlineOr(std::chrono::milliseconds given)
{
    return given > std::chrono::milliseconds(0) ? given : fileDeadline();
}

// Paths whose call was given up while its thread still waits in the kernel. Calling on them
// again would only strand another thread (a second lookup of the same name even waits without
// being killable), so callers fail them at once until the first call has returned.
void markStuck(const QString& path);
void markReturned(const QString& path);
bool isStuck(const QString& path);
// Threads given up on and not returned yet, in the whole process.
int stuckThreads();
// Whether a new thread may take the place of one given up on: a mount that hangs every call
// would otherwise cost a thread per file.
bool mayStrandAnother();

// Ends the process now, all output flushed, without joining or destroying anything. Every file
// descriptor is closed first: a thread held in the kernel keeps the process from being reaped
// (a FUSE request the server took is waited for unkillably), and with it every descriptor it
// has, so the window's connection to the display, and the standard output a pipe reads to its
// end, would stay open as long as the mount.
[[noreturn]] void endProcess(int status);

} // namespace pikora::hung
