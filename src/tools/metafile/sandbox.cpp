#include "sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/io_uring.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define PIKORA_SANDBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIKORA_SANDBOX_SANITIZED 1
#endif
#endif

namespace pikora::sandbox {

namespace {

#ifdef PIKORA_SANDBOX_SANITIZED
// The sanitizer runtime forks its symbolizer for a report: forbidden calls fail there instead
// of killing, so that a report still comes (unsymbolized but whole).
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const uint32_t kForbidden = kSanitized ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_KILL_PROCESS;
// Failing is enough where libraries try and cope: the C library asks the name service cache
// daemon over a socket for the user's home folder, fontconfig tries to write its caches.
const uint32_t kRefused = SCMP_ACT_ERRNO(EACCES);

class Filter {
public:
    explicit Filter(uint32_t defaultAction) : ctx_(seccomp_init(defaultAction))
    {
        ok_ = ctx_ != nullptr;
        // Threads that already run get the filter too.
        ok_ = ok_ && seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    }
    ~Filter()
    {
        if (ctx_)
            seccomp_release(ctx_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    void rule(uint32_t action, int syscall, std::initializer_list<scmp_arg_cmp> args = {})
    {
        // A call this architecture does not have needs no rule.
        if (syscall < 0)
            return;
        ok_ = ok_ && seccomp_rule_add_array(ctx_, action, syscall, unsigned(args.size()),
                                            args.begin()) == 0;
    }
    void allow(std::initializer_list<int> syscalls)
    {
        for (const int nr : syscalls)
            rule(SCMP_ACT_ALLOW, nr);
    }
    bool load() { return ok_ && seccomp_load(ctx_) == 0; }

private:
    scmp_filter_ctx ctx_;
    bool ok_ = false;
};

scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}
scmp_arg_cmp equal(unsigned arg, scmp_datum_t value)
{
    return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0};
}

// Threads only (Qt's image scaling may use a pool): a clone that makes a thread is allowed, any
// other is not. clone3 hides its flags behind a pointer the filter cannot read; glibc falls back
// to clone when it is missing.
void threadsOnly(Filter& f, bool allowList)
{
    if (allowList)
        f.rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), {masked(0, CLONE_THREAD, CLONE_THREAD)});
    else
        f.rule(kForbidden, SCMP_SYS(clone), {masked(0, CLONE_THREAD, 0)});
    f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
}

void noSockets(Filter& f)
{
    for (const int nr : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                         SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4)})
        f.rule(kRefused, nr);
}

// No file opened for writing, created or truncated.
void noWritingOpens(Filter& f)
{
    const auto refuse = [&](int nr, unsigned flagsArg) {
        f.rule(kRefused, nr, {masked(flagsArg, O_ACCMODE, O_WRONLY)});
        f.rule(kRefused, nr, {masked(flagsArg, O_ACCMODE, O_RDWR)});
        f.rule(kRefused, nr, {masked(flagsArg, O_CREAT, O_CREAT)});
        f.rule(kRefused, nr, {masked(flagsArg, O_TRUNC, O_TRUNC)});
    };
    refuse(SCMP_SYS(open), 1);
    refuse(SCMP_SYS(openat), 2);
    f.rule(kRefused, SCMP_SYS(creat));
    // Its flags are behind a pointer too; glibc's open() does not use it.
    f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
}

// While Qt starts, a deny list: loading the platform and image plugins and reading the font
// configuration make calls that vary with the libraries' versions and the user's settings.
bool startupFilter()
{
    Filter f(SCMP_ACT_ALLOW);
    for (const int nr : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)})
        f.rule(kForbidden, nr);
    f.rule(kForbidden, SCMP_SYS(open_by_handle_at));
    threadsOnly(f, false);
    noSockets(f);
    noWritingOpens(f);
    return f.load();
}

// What the helper calls once it reads its input, found by tracing it over every metafile of the
// test corpora (gzip-compressed files, EMF+ text, embedded JPEG and PNG bitmaps included); the
// few calls a rare path needs (a failed mmap, a signal, abort) are named as such.
bool lockedFilter()
{
    Filter f(kForbidden);
    // Memory, never executable: no code is loaded after start-up. realloc moves large blocks
    // with mremap.
    f.allow({SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), {masked(2, PROT_EXEC, 0)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {masked(2, PROT_EXEC, 0)});
    // The input, the answer and the reason on the pipes; a font file opened on first use (Qt
    // marks it close-on-exec; FreeType reads it with lseek and read where it cannot map it).
    f.allow({SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(close), SCMP_SYS(newfstatat),
             SCMP_SYS(lseek), SCMP_SYS(readlink)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(openat), {masked(2, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {equal(1, F_SETFD)});
    noWritingOpens(f);
    noSockets(f);
    // Qt's thread pool: its threads, their synchronization and names.
    threadsOnly(f, true);
    f.allow({SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
             SCMP_SYS(sched_getaffinity), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
             SCMP_SYS(eventfd2), SCMP_SYS(exit), SCMP_SYS(exit_group)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {equal(0, PR_SET_NAME)});
    // glibc's qsort asks for the machine's memory; abort() signals the process itself.
    f.allow({SCMP_SYS(sysinfo), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(rt_sigreturn),
             SCMP_SYS(restart_syscall)});
    f.rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {equal(0, scmp_datum_t(getpid()))});
    // Where the vDSO falls back to the kernel.
    f.allow(
        {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time)});
    if (kSanitized) {
        // The sanitizer runtime checks that memory is readable by writing it to a pipe, opens
        // /proc/self files with the old open call and asks whether stderr is a terminal.
        f.allow({SCMP_SYS(pipe2), SCMP_SYS(sigaltstack)});
        f.rule(SCMP_ACT_ALLOW, SCMP_SYS(open),
               {masked(1, O_ACCMODE | O_CREAT | O_TRUNC, O_RDONLY)});
        f.rule(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), {equal(1, TCGETS)});
    }
    return f.load();
}

} // namespace

bool enterStartup()
{
    return startupFilter();
}

bool lock()
{
    // Undumpable: no process of the user can attach to the helper or read its memory.
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && lockedFilter();
}

namespace {

// Each probe returns true when its call was made.
struct Probe {
    const char* name;
    bool (*call)(const char* arg);
};

bool made(long result)
{
    return result >= 0;
}

const Probe kProbes[] = {
    {"exec",
     [](const char*) {
         execl("/bin/true", "true", static_cast<char*>(nullptr));
         return false;
     }},
    {"fork",
     [](const char*) {
         const pid_t child = fork();
         if (child == 0)
             _exit(0);
         if (child > 0)
             waitpid(child, nullptr, 0);
         return child > 0;
     }},
    {"socket",
     [](const char*) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         if (fd >= 0)
             close(fd);
         return fd >= 0;
     }},
    {"write",
     [](const char*) {
         const int fd = open("/dev/null", O_WRONLY);
         if (fd >= 0)
             close(fd);
         return fd >= 0;
     }},
    {"read",
     [](const char*) {
         const int fd = open("/dev/null", O_RDONLY);
         if (fd >= 0)
             close(fd);
         return fd >= 0;
     }},
    {"thread",
     [](const char*) {
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran;
     }},
    {"ptrace",
     [](const char*) {
         const pid_t parent = getppid();
         if (ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0)
             return false;
         // Let the parent go again before saying so.
         waitpid(parent, nullptr, __WALL);
         ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
         return true;
     }},
    // Signal 0 asks only whether the parent could be signalled.
    {"kill", [](const char*) { return made(kill(getppid(), 0)); }},
    {"process_vm_readv",
     [](const char* arg) {
         char buffer[8];
         iovec local{buffer, sizeof buffer};
         iovec remote{reinterpret_cast<void*>(std::strtoull(arg, nullptr, 0)), sizeof buffer};
         return made(process_vm_readv(getppid(), &local, 1, &remote, 1, 0));
     }},
    {"unlink", [](const char* arg) { return made(unlink(arg)); }},
    {"rename",
     [](const char* arg) { return made(rename(arg, (std::string(arg) + ".moved").c_str())); }},
    {"truncate", [](const char* arg) { return made(truncate(arg, 0)); }},
    {"chmod", [](const char* arg) { return made(chmod(arg, 0777)); }},
    {"symlink",
     [](const char* arg) { return made(symlink(arg, (std::string(arg) + ".link").c_str())); }},
    {"mknod",
     [](const char* arg) {
         return made(mknod((std::string(arg) + ".fifo").c_str(), S_IFIFO | 0600, 0));
     }},
    {"io_uring_setup",
     [](const char*) {
         io_uring_params params{};
         const long fd = syscall(SYS_io_uring_setup, 1, &params);
         if (fd >= 0)
             close(int(fd));
         return fd >= 0;
     }},
    {"memfd_create",
     [](const char*) {
         const long fd = syscall(SYS_memfd_create, "probe", 0);
         if (fd >= 0)
             close(int(fd));
         return fd >= 0;
     }},
    {"exec_memory",
     [](const char*) {
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (p != MAP_FAILED)
             munmap(p, 4096);
         return p != MAP_FAILED;
     }},
};

} // namespace

int probe(const char* what, const char* arg)
{
    const Probe* probe = nullptr;
    for (const Probe& p : kProbes)
        if (std::strcmp(p.name, what) == 0)
            probe = &p;
    if (!probe) {
        std::fprintf(stderr, "unknown probe %s\n", what);
        return 2;
    }
    if (!enterStartup() || !lock()) {
        std::fprintf(stderr, "cannot install the filter\n");
        return 2;
    }
    const bool done = probe->call(arg ? arg : "");
    // Not through stdio, which asks whether its stream is a terminal (an ioctl the filter
    // kills; the helper itself writes its answer to a pipe with write() too).
    const std::string_view said = done ? "made\n" : "refused\n";
    if (write(STDOUT_FILENO, said.data(), said.size()) < 0)
        return 2;
    return done ? 0 : 3;
}

} // namespace pikora::sandbox
