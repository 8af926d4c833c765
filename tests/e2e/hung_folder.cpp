// A read-only FUSE folder holding the regular files of SOURCE, in which every read of the file
// HUNG is taken and never answered, like a network mount whose server went away mid-reply:
//   hung_folder SOURCE MOUNTPOINT HUNG [STAT_HUNG]
// With STAT_HUNG the folder's entries carry no file type (as on many FUSE and network file
// systems, so a lister has to stat each one), and every lookup of the file STAT_HUNG (of SOURCE
// too), the stat of it, is taken and never answered either.
// It speaks the kernel's protocol on /dev/fuse itself (no libfuse) and mounts with mount(2), so
// it needs root. On stdout it prints "mounted" once the folder is there, "held" at the first
// read of HUNG and "held stat" at the first lookup of STAT_HUNG. SIGTERM or SIGINT unmounts and
// ends it; once /dev/fuse is closed the kernel fails whatever is still pending, so nothing stays
// blocked after it.
#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Global because a signal handler is given nothing but the signal number; main sets it before it
// installs the handlers.
const char* gMountPoint = nullptr;

// MNT_DETACH takes the folder out of the tree even while a reader is still stuck in HUNG, where a
// plain unmount would fail with EBUSY. _exit skips exit handlers and stdio flushing, which must
// not run inside a signal handler.
void unmountAndEnd(int)
{
    ::umount2(gMountPoint, MNT_DETACH);
    ::_exit(0);
}

// The attributes are those found at start-up; FUSE_READ opens the source file afresh each time.
struct File {
    std::string name;
    struct stat st;
};

std::vector<File> gFiles; // node id = index + 2; the folder is node 1
int gFuse = -1;
bool gTypeless = false; // entries listed as DT_UNKNOWN

// Takes a positive errno and sends it negated, as the protocol wants: ENOENT (2) goes out as -2.
// Header and payload are joined first because the kernel takes each write as one complete reply,
// matched to its request by unique.
void reply(const fuse_in_header& in, int error, const void* data = nullptr, size_t size = 0)
{
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = uint32_t(out.size());
    header.error = -error;
    header.unique = in.unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size)
        std::memcpy(out.data() + sizeof header, data, size);
    // ENOENT: the request was interrupted and is gone; nothing to do about it.
    if (::write(gFuse, out.data(), out.size()) < 0 && errno != ENOENT)
        std::perror("hung_folder: reply");
}

// The node must be the root or a valid file id, as the index is not checked here; callers use
// known() or an id they have just found.
void fillAttr(uint64_t node, fuse_attr& a)
{
    a = fuse_attr{};
    a.ino = node;
    a.nlink = 1;
    a.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        a.mode = S_IFDIR | 0555;
        a.nlink = 2;
        return;
    }
    const struct stat& st = gFiles[node - 2].st;
    a.mode = S_IFREG | 0444;
    a.size = uint64_t(st.st_size);
    a.blocks = uint64_t(st.st_blocks);
    a.mtime = uint64_t(st.st_mtim.tv_sec);
    a.mtimensec = uint32_t(st.st_mtim.tv_nsec);
    a.ctime = a.mtime;
    a.ctimensec = a.mtimensec;
    a.atime = a.mtime;
}

bool known(uint64_t node)
{
    // The test for 2 or more comes first because node - 2 is unsigned and would wrap for node 0.
    // With three files the known ids are 1 to 4.
    return node == FUSE_ROOT_ID || (node >= 2 && node - 2 < gFiles.size());
}

void readDir(const fuse_in_header& in, const fuse_read_in& r)
{
    std::vector<char> out;
    const auto add = [&](uint64_t node, const std::string& name, uint32_t type, uint64_t next) {
        const size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (out.size() + size > r.size)
            return false;
        const size_t start = out.size();
        fuse_dirent d{};
        d.ino = node;
        d.off = next;
        d.namelen = uint32_t(name.size());
        d.type = type;
        const char* head = reinterpret_cast<const char*>(&d);
        out.insert(out.end(), head, head + FUSE_NAME_OFFSET);
        out.insert(out.end(), name.begin(), name.end());
        out.resize(start + size, '\0');
        return true;
    };
    // Offsets: 0 ".", 1 "..", 2 + i the files.
    for (uint64_t at = r.offset; at < gFiles.size() + 2; ++at) {
        const bool fits =
            at == 0   ? add(FUSE_ROOT_ID, ".", DT_DIR, 1)
            : at == 1 ? add(FUSE_ROOT_ID, "..", DT_DIR, 2)
                      : add(at, gFiles[at - 2].name, gTypeless ? DT_UNKNOWN : DT_REG, at + 1);
        if (!fits)
            break;
    }
    reply(in, 0, out.data(), out.size());
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4 && argc != 5) {
        std::fputs("usage: hung_folder SOURCE MOUNTPOINT HUNG [STAT_HUNG]\n", stderr);
        return 2;
    }
    const std::string source = argv[1];
    gMountPoint = argv[2];
    const std::string hungName = argv[3];
    const std::string statHungName = argc == 5 ? argv[4] : "";
    gTypeless = !statHungName.empty();

    DIR* dir = ::opendir(source.c_str());
    if (!dir) {
        std::perror("hung_folder: source");
        return 1;
    }
    while (const dirent* e = ::readdir(dir)) {
        File f{e->d_name, {}};
        if (::stat((source + "/" + f.name).c_str(), &f.st) == 0 && S_ISREG(f.st.st_mode))
            gFiles.push_back(f);
    }
    ::closedir(dir);
    std::sort(gFiles.begin(), gFiles.end(),
              [](const File& a, const File& b) { return a.name < b.name; });
    uint64_t hungNode = 0;
    for (size_t i = 0; i < gFiles.size(); ++i)
        if (gFiles[i].name == hungName)
            hungNode = i + 2;
    if (!hungNode) {
        std::fprintf(stderr, "hung_folder: no file %s in the source\n", hungName.c_str());
        return 1;
    }

    gFuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (gFuse < 0) {
        std::perror("hung_folder: FUSE cannot be mounted here: /dev/fuse");
        return 1;
    }
    const std::string options =
        "fd=" + std::to_string(gFuse) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
        ",group_id=" + std::to_string(::getgid()) + ",default_permissions,allow_other";
    if (::mount("hung_folder", gMountPoint, "fuse.hung_folder", MS_NOSUID | MS_NODEV | MS_RDONLY,
                options.c_str()) != 0) {
        std::perror("hung_folder: FUSE cannot be mounted here: mount");
        return 1;
    }
    std::signal(SIGTERM, unmountAndEnd);
    std::signal(SIGINT, unmountAndEnd);
    std::puts("mounted");
    std::fflush(stdout);

    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    bool held = false, statHeld = false;
    for (;;) {
        const ssize_t n = ::read(gFuse, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN)
                continue;
            if (errno != ENODEV) // ENODEV: unmounted
                std::perror("hung_folder: read");
            break;
        }
        if (size_t(n) < sizeof(fuse_in_header))
            continue;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* arg = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, arg, std::min(sizeof init, size_t(n) - sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            // Reads through the page cache, and lookups and listings of one folder side by
            // side, as ordinary servers do (libfuse asks for both). Without the second, the
            // kernel holds a folder's lock through each lookup: the one never answered would
            // hold every later listing and lookup of the folder, unkillably.
            out.flags = init.flags & (FUSE_ASYNC_READ | FUSE_PARALLEL_DIROPS);
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 1 << 20;
            out.time_gran = 1;
            reply(in, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            const std::string name = arg;
            if (gTypeless && in.nodeid == FUSE_ROOT_ID && name == statHungName) {
                if (!statHeld) {
                    statHeld = true;
                    std::puts("held stat");
                    std::fflush(stdout);
                }
                break; // never answered
            }
            fuse_entry_out out{};
            for (size_t i = 0; i < gFiles.size() && in.nodeid == FUSE_ROOT_ID; ++i)
                if (gFiles[i].name == name)
                    out.nodeid = i + 2;
            if (!out.nodeid) {
                reply(in, ENOENT);
                break;
            }
            out.entry_valid = out.attr_valid = 3600;
            fillAttr(out.nodeid, out.attr);
            reply(in, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            if (!known(in.nodeid)) {
                reply(in, ENOENT);
                break;
            }
            fuse_attr_out out{};
            out.attr_valid = 3600;
            fillAttr(in.nodeid, out.attr);
            reply(in, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            reply(in, known(in.nodeid) ? 0 : ENOENT, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            fuse_read_in r;
            std::memcpy(&r, arg, sizeof r);
            if (in.nodeid == hungNode) {
                if (!held) {
                    held = true;
                    std::puts("held");
                    std::fflush(stdout);
                }
                break; // never answered, not even when interrupted
            }
            if (in.nodeid < 2 || !known(in.nodeid)) {
                reply(in, EISDIR);
                break;
            }
            std::vector<char> data(r.size);
            const int fd =
                ::open((source + "/" + gFiles[in.nodeid - 2].name).c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd < 0 ? -1 : ::pread(fd, data.data(), r.size, off_t(r.offset));
            if (fd >= 0)
                ::close(fd);
            if (got < 0)
                reply(in, EIO);
            else
                reply(in, 0, data.data(), size_t(got));
            break;
        }
        case FUSE_READDIR: {
            fuse_read_in r;
            std::memcpy(&r, arg, sizeof r);
            readDir(in, r);
            break;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            reply(in, 0, &out, sizeof out);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS:
            reply(in, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: // a hung server does not hear it either
            break;
        case FUSE_DESTROY:
            reply(in, 0);
            return 0;
        default:
            reply(in, ENOSYS);
        }
    }
    ::umount2(gMountPoint, MNT_DETACH);
    return 0;
}
