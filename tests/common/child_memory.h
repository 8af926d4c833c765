#pragma once
// How far one piece of work raises the peak memory of a process, measured in a child process
// of its own so that nothing the test did before counts.
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pikora::childmemory {

inline qint64 residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return qint64(resident) * ::sysconf(_SC_PAGESIZE) / 1024;
}

struct Run {
    bool passed = false;
    qint64 grewKiB = 0;
};

// Runs `work` in a forked child and reports whether it passed and how far the child's peak
// resident memory rose above what it started with.
inline Run inChild(const std::function<bool()>& work)
{
    std::fflush(nullptr);
    const qint64 before = residentKiB();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    Run run;
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.grewKiB = qint64(usage.ru_maxrss) - before;
    return run;
}

} // namespace pikora::childmemory
