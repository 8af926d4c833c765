#include "sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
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

namespace sandbox {

namespace {

#ifdef PIKORA_SANDBOX_SANITIZED
// The sanitizer runtime forks its symbolizer for a report, and its leak check at exit clones a
// tracer that shares the address space. So the forbidden calls fail instead of killing (a report
// then comes unsymbolized but whole), and clones that share memory are allowed; exec stays out.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Filter {
public:
    Filter() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) { ok_ = ctx_ != nullptr; }
    ~Filter()
    {
        if (ctx_)
            seccomp_release(ctx_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    void attr(scmp_filter_attr attribute, uint32_t value)
    {
        ok_ = ok_ && seccomp_attr_set(ctx_, attribute, value) == 0;
    }
    void rule(uint32_t action, int syscall, std::initializer_list<scmp_arg_cmp> args = {})
    {
        ok_ = ok_ && seccomp_rule_add_array(ctx_, action, syscall, unsigned(args.size()),
                                            args.begin()) == 0;
    }
    bool load() { return ok_ && seccomp_load(ctx_) == 0; }

private:
    scmp_filter_ctx ctx_;
    bool ok_ = false;
};

// The filter is a deny list: the font stack, Qt and the sanitizers make many ordinary calls that
// an allow list would have to follow from version to version.
void forbid(Filter& f)
{
    const uint32_t deny = kSanitized ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_KILL_PROCESS;
    // Failing is enough where libraries try and cope: the C library asks the name service cache
    // daemon over a socket for the user's home folder, fontconfig tries to write its caches.
    const uint32_t refuse = SCMP_ACT_ERRNO(EACCES);

    for (const int nr : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)})
        f.rule(deny, nr);
    // Threads only (Qt's image scaling may use a pool). clone3 hides its flags behind a pointer
    // the filter cannot read; glibc falls back to clone when it is missing.
    const scmp_datum_t shared = kSanitized ? CLONE_VM : CLONE_THREAD;
    f.rule(deny, SCMP_SYS(clone), {scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, shared, 0}});
    f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));

    for (const int nr : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                         SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4)})
        f.rule(refuse, nr);

    // No file opened for writing, created or truncated; reading stays open.
    const auto openRules = [&](int nr, unsigned flagsArg) {
        const auto masked = [&](scmp_datum_t mask, scmp_datum_t value) {
            return scmp_arg_cmp{flagsArg, SCMP_CMP_MASKED_EQ, mask, value};
        };
        f.rule(refuse, nr, {masked(O_ACCMODE, O_WRONLY)});
        f.rule(refuse, nr, {masked(O_ACCMODE, O_RDWR)});
        f.rule(refuse, nr, {masked(O_CREAT, O_CREAT)});
        f.rule(refuse, nr, {masked(O_TRUNC, O_TRUNC)});
    };
    openRules(SCMP_SYS(open), 1);
    openRules(SCMP_SYS(openat), 2);
    openRules(SCMP_SYS(open_by_handle_at), 2);
    f.rule(refuse, SCMP_SYS(creat));
    // Its flags are behind a pointer too; glibc's open() does not use it.
    f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
}

} // namespace

bool enter()
{
    Filter f;
    // Threads that already run get the filter too.
    f.attr(SCMP_FLTATR_CTL_TSYNC, 1);
    forbid(f);
    return f.load();
}

int probe(const char* what)
{
    if (!enter()) {
        std::fprintf(stderr, "cannot install the filter\n");
        return 2;
    }
    const auto outcome = [](bool made) {
        std::printf("%s\n", made ? "made" : "refused");
        std::fflush(stdout);
        return made ? 0 : 3;
    };
    if (std::strcmp(what, "exec") == 0) {
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        return outcome(false);
    }
    if (std::strcmp(what, "fork") == 0) {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child > 0)
            waitpid(child, nullptr, 0);
        return outcome(child > 0);
    }
    if (std::strcmp(what, "socket") == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0)
            close(fd);
        return outcome(fd >= 0);
    }
    if (std::strcmp(what, "write") == 0 || std::strcmp(what, "read") == 0) {
        const bool write = what[0] == 'w';
        const int fd = open("/dev/null", write ? O_WRONLY : O_RDONLY);
        if (fd >= 0)
            close(fd);
        return outcome(fd >= 0);
    }
    if (std::strcmp(what, "thread") == 0) {
        bool ran = false;
        std::thread([&] { ran = true; }).join();
        return outcome(ran);
    }
    std::fprintf(stderr, "unknown probe %s\n", what);
    return 2;
}

} // namespace sandbox
