// pikora-metafile [--side N] [--memory BYTES]: renders one metafile (WMF, EMF or QuickDraw PICT)
// read from stdin and writes its pixels to stdout; with --side, for a caller that reduces it to N
// pixels a side. The record readers take untrusted bytes, so they run here, in a process with tight
// resource limits and a seccomp filter, and never in the viewer.
//
// Output: a 20-byte header (the magic "PKMF", then width, height, full width and full height as
// 32-bit little-endian numbers) and width * height premultiplied ARGB32 pixels, 32 bits each in
// host order, rows top to bottom. On failure: a reason on stderr and a non-zero exit status.
#include "metafile_draw.h"
#include "picture/metafile_protocol.h"
#include "sandbox.h"

#include <QBuffer>
#include <QByteArray>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace pikora;

#if defined(__SANITIZE_ADDRESS__)
#define PIKORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIKORA_ASAN 1
#endif
#endif

#ifdef PIKORA_ASAN
// The leak check at exit stops the threads by tracing them, which the filter forbids. The
// readers' leaks are found where they run in process: their tests and fuzz targets.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}
#endif

namespace pikora {

namespace {

using metafile_protocol::kMaxInputBytes;
using metafile_protocol::kMaxSide;

// Qt's own warnings would bury the one line the viewer reads as the reason.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

[[noreturn]] void fail(const char* reason)
{
    std::fprintf(stderr, "%s\n", reason);
    std::fflush(stderr);
    std::_Exit(1);
}

void setLimit(int resource, rlim_t value)
{
    struct rlimit limit {
        value, value
    };
    setrlimit(resource, &limit);
}

// The address space for `work` bytes of working memory besides the program.
void limitAddressSpace([[maybe_unused]] qint64 work)
{
#ifndef PIKORA_ASAN
    // The sanitizer reserves terabytes of address space for its shadow memory.
    setLimit(RLIMIT_AS, rlim_t(std::min(metafile_protocol::kMaxAddressSpace,
                                        metafile_protocol::kProgramBytes + work)));
#endif
}

void limitResources()
{
    // Each thread's own malloc arena reserves 64 MiB of address space it never uses; the
    // threads Qt starts would spend the address-space limit on those reservations.
    mallopt(M_ARENA_MAX, 1);
    auto set = setLimit;
    limitAddressSpace(metafile_protocol::kMaxWorkBytes);
    set(RLIMIT_CPU, 10);
    set(RLIMIT_FSIZE, 0); // no file can be written, whatever the libraries try
    set(RLIMIT_CORE, 0);
    set(RLIMIT_NOFILE, 64);
    // A write past the limit then fails with EFBIG instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

std::vector<uchar> readStdin()
{
    std::vector<uchar> data;
    uchar buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read the input");
        }
        if (qint64(data.size()) + n > kMaxInputBytes)
            fail("file too large");
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

void writeAll(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::_Exit(1); // the viewer went away
        p += n;
        size -= size_t(n);
    }
}

// What the libraries would load on first use is loaded now, while code can still be mapped: the
// font configuration, and the image plugins that embedded JPEG, PNG and GIF bitmaps are read
// with (finding a bitmap's format from its content asks every plugin).
void loadOnFirstUseLibraries()
{
    QFontDatabase::families();
    QBuffer nothing;
    nothing.setData(QByteArray(16, '\0'));
    nothing.open(QIODevice::ReadOnly);
    QImageReader reader(&nothing);
    reader.setDecideFormatFromContent(true);
    reader.canRead();
}

} // namespace

} // namespace pikora

int main(int argc, char** argv)
{
    limitResources();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--sandbox-probe") == 0)
        return sandbox::probe(argv[2], argc == 4 ? argv[3] : nullptr);
    int maxSide = kMaxSide;
    for (int i = 1; i < argc; i += 2) {
        const bool side = std::strcmp(argv[i], metafile_protocol::kSideOption) == 0;
        const bool memory = std::strcmp(argv[i], metafile_protocol::kMemoryOption) == 0;
        if (!side && !memory)
            fail("unknown option");
        char* end = nullptr;
        const long long value = i + 1 < argc ? std::strtoll(argv[i + 1], &end, 10) : 0;
        const bool number = i + 1 < argc && end != argv[i + 1] && *end == '\0';
        if (side) {
            if (!number || value < 1 || value > kMaxSide)
                fail("bad side");
            maxSide = metafile_protocol::drawnSide(int(value));
        } else {
            if (!number || value < 1 || value > metafile_protocol::kMaxWorkBytes)
                fail("bad memory");
            limitAddressSpace(qint64(value));
        }
    }
    if (!sandbox::enterStartup())
        fail("cannot enter the sandbox");
    qInstallMessageHandler(quiet);
    // Text needs a GUI application for its fonts; there is no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    loadOnFirstUseLibraries();
    if (!sandbox::lock())
        fail("cannot enter the sandbox");

    const metafile_draw::Drawn drawn = metafile_draw::draw(readStdin(), maxSide);
    if (!drawn.ok())
        fail(drawn.error.c_str());
    const auto header = metafile_draw::header(drawn);
    writeAll(header.data(), header.size());
    const QImage& image = drawn.image;
    for (int y = 0; y < image.height(); ++y)
        writeAll(image.constScanLine(y), size_t(image.width()) * 4);
    return 0;
}
