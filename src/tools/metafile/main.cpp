// pikora-metafile: renders one Windows metafile (WMF or EMF) read from stdin and writes its
// pixels to stdout. The parser libraries are not hardened, so they run here, in a process with
// tight resource limits, and never in the viewer.
//
// Output: a 20-byte header (the magic "PKMF", then width, height, full width and full height as
// 32-bit little-endian numbers) and width * height premultiplied ARGB32 pixels, 32 bits each in
// host order, rows top to bottom. On failure: a reason on stderr and a non-zero exit status.
#include "picture/gdi/gdi.h"
#include "picture/metafile_protocol.h"
#include "sandbox.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtEndian>

#ifdef PIKORA_HAVE_LIBWMF
#include <libwmf/api.h>
#include <libwmf/gd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PIKORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIKORA_ASAN 1
#endif
#endif

#ifdef PIKORA_ASAN
// The parser libraries and the font stack leak on purpose or by neglect; only they are excused.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libwmf\nleak:libwmflite\nleak:libfontconfig\nleak:libfreetype\n";
}
#endif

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

void limitResources()
{
    auto set = [](int resource, rlim_t value) {
        struct rlimit limit {
            value, value
        };
        setrlimit(resource, &limit);
    };
#ifndef PIKORA_ASAN
    // The sanitizer reserves terabytes of address space for its shadow memory.
    set(RLIMIT_AS, rlim_t(1) << 30);
#endif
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

qint16 s16(const uchar* p)
{
    return qFromLittleEndian<qint16>(p);
}
quint16 u16(const uchar* p)
{
    return qFromLittleEndian<quint16>(p);
}
qint32 s32(const uchar* p)
{
    return qFromLittleEndian<qint32>(p);
}
quint32 u32(const uchar* p)
{
    return qFromLittleEndian<quint32>(p);
}

struct Size {
    double width = 0;
    double height = 0;
    bool valid() const { return width >= 0.5 && height >= 0.5; }
};

// The window extent of a plain WMF (its first SetWindowExt record), taken as pixels.
Size windowExtent(const std::vector<uchar>& d, size_t offset)
{
    if (offset + 18 > d.size())
        return {};
    size_t pos = offset + size_t(u16(d.data() + offset + 2)) * 2;
    while (pos + 6 <= d.size()) {
        const quint64 words = u32(d.data() + pos);
        const quint16 function = u16(d.data() + pos + 4);
        if (words < 3 || function == 0)
            break;
        if (function == 0x020C && words >= 5 && pos + 10 <= d.size())
            return {double(std::abs(int(s16(d.data() + pos + 8)))),
                    double(std::abs(int(s16(d.data() + pos + 6))))};
        if (words * 2 > d.size() - pos)
            break;
        pos += size_t(words * 2);
    }
    return {};
}

// The size at 96 DPI that the file's header gives.
Size naturalSize(const std::vector<uchar>& d, bool emf)
{
    const uchar* p = d.data();
    if (emf) {
        // The frame, in 0.01 mm; then the bounds, in device pixels.
        const double fw = double(s32(p + 32)) - s32(p + 24), fh = double(s32(p + 36)) - s32(p + 28);
        Size frame{std::abs(fw) * 96 / 2540, std::abs(fh) * 96 / 2540};
        if (frame.valid())
            return frame;
        const double bw = double(s32(p + 16)) - s32(p + 8), bh = double(s32(p + 20)) - s32(p + 12);
        return {std::abs(bw) + 1, std::abs(bh) + 1};
    }
    if (u32(p) == 0x9AC6CDD7u) {
        const int inch = u16(p + 14);
        if (inch > 0) {
            Size box{std::abs(double(s16(p + 10)) - s16(p + 6)) * 96 / inch,
                     std::abs(double(s16(p + 12)) - s16(p + 8)) * 96 / inch};
            if (box.valid())
                return box;
        }
        return windowExtent(d, 22);
    }
    return windowExtent(d, 0);
}

QSize renderSize(Size natural)
{
    double w = natural.width, h = natural.height;
    const double longest = std::max(w, h);
    if (longest > kMaxSide) {
        w = w * kMaxSide / longest;
        h = h * kMaxSide / longest;
    }
    return QSize(std::max(1, int(std::lround(w))), std::max(1, int(std::lround(h))));
}

#ifdef PIKORA_HAVE_LIBWMF
QImage renderWmf(std::vector<uchar>& data, Size& natural)
{
    wmfAPI_Options options;
    std::memset(&options, 0, sizeof options);
    options.function = wmf_gd_function;
    wmfAPI* api = nullptr;
    const unsigned long flags =
        WMF_OPT_IGNORE_NONFATAL | WMF_OPT_FUNCTION | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
    if (wmf_api_create(&api, flags, &options) != wmf_E_None || !api)
        fail("cannot start the WMF reader");
    auto* gd = WMF_GD_GetData(api);
    gd->type = wmf_gd_image;
    if (wmf_mem_open(api, data.data(), long(data.size())) != wmf_E_None)
        fail("not a readable WMF");
    wmfD_Rect bbox;
    if (wmf_scan(api, 0, &bbox) != wmf_E_None)
        fail("damaged WMF");
    if (!natural.valid()) {
        unsigned int w = 0, h = 0;
        if (wmf_display_size(api, &w, &h, 96, 96) != wmf_E_None)
            fail("damaged WMF");
        natural = {double(w), double(h)};
    }
    if (!natural.valid() || !(bbox.BR.x > bbox.TL.x) || !(bbox.BR.y > bbox.TL.y))
        fail("the WMF has no size");
    const QSize size = renderSize(natural);
    // libwmf maps the extent of what is drawn onto the picture. Widen that box to the picture's
    // aspect, around its centre, so that the drawing is not distorted.
    const double bw = bbox.BR.x - bbox.TL.x, bh = bbox.BR.y - bbox.TL.y;
    const double aspect = double(size.width()) / size.height();
    if (bw / bh < aspect) {
        const double grow = (bh * aspect - bw) / 2;
        bbox.TL.x -= float(grow);
        bbox.BR.x += float(grow);
    } else {
        const double grow = (bw / aspect - bh) / 2;
        bbox.TL.y -= float(grow);
        bbox.BR.y += float(grow);
    }
    gd->bbox = bbox;
    gd->width = unsigned(size.width());
    gd->height = unsigned(size.height());
    if (wmf_play(api, 0, &bbox) != wmf_E_None)
        fail("damaged WMF");
    const int* pixels = gd->gd_image ? wmf_gd_image_pixels(gd->gd_image) : nullptr;
    if (!pixels)
        fail("the WMF drew nothing");
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        fail("out of memory");
    for (int y = 0; y < size.height(); ++y) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // gd's true colour: 7 bits of alpha where 0 is opaque and 127 transparent.
            const quint32 p = quint32(*pixels++);
            const int a = 255 - ((int(p >> 24) & 0x7F) * 255 + 63) / 127;
            out[x] = qPremultiply(qRgba(int(p >> 16) & 0xFF, int(p >> 8) & 0xFF, int(p) & 0xFF, a));
        }
    }
    wmf_mem_close(api);
    wmf_api_destroy(api);
    return image;
}
#endif

// True when every pixel is the same: a canvas nothing was drawn on.
bool uniform(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != first)
                return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    limitResources();
    if (argc == 3 && std::strcmp(argv[1], "--sandbox-probe") == 0)
        return sandbox::probe(argv[2]);
    if (!sandbox::enter())
        fail("cannot enter the sandbox");
    qInstallMessageHandler(quiet);
    std::vector<uchar> data = readStdin();

    const bool placeable = data.size() >= 40 && u32(data.data()) == 0x9AC6CDD7u;
    const bool plainWmf = data.size() >= 18 && (u16(data.data()) == 1 || u16(data.data()) == 2) &&
                          u16(data.data() + 2) == 9;
    const bool emf =
        data.size() >= 88 && u32(data.data()) == 1 && std::memcmp(data.data() + 40, " EMF", 4) == 0;
    if (!placeable && !plainWmf && !emf)
        fail("not a metafile");

    Size natural = naturalSize(data, emf);
    QImage image;
    bool emfPlus = false;
    if (emf) {
        // Text needs a GUI application for its fonts; there is no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        const gdi::Rendered rendered =
            gdi::renderEmf(QByteArrayView(data.data(), qsizetype(data.size())), kMaxSide);
        if (!rendered.ok())
            fail(qPrintable(rendered.error));
        image = rendered.image;
        natural = {rendered.naturalSize.width(), rendered.naturalSize.height()};
    } else {
#ifdef PIKORA_HAVE_LIBWMF
        image = renderWmf(data, natural);
#else
        fail("WMF support was not built");
#endif
    }
    if (image.isNull())
        fail("nothing rendered");
    // A picture of one colour is a canvas nothing was drawn on, as from an EMF+ drawing that
    // the converter does not understand.
    if (uniform(image))
        fail(emfPlus ? "no drawing (EMF+ records only)" : "no drawing");

    const auto full = [](double v) {
        return quint32(std::clamp(std::lround(v), 1L, long(metafile_protocol::kMaxFullSide)));
    };
    uchar header[metafile_protocol::kHeaderSize];
    std::memcpy(header, metafile_protocol::kMagic, 4);
    qToLittleEndian<quint32>(quint32(image.width()), header + 4);
    qToLittleEndian<quint32>(quint32(image.height()), header + 8);
    qToLittleEndian<quint32>(full(natural.width), header + 12);
    qToLittleEndian<quint32>(full(natural.height), header + 16);
    writeAll(header, sizeof header);
    for (int y = 0; y < image.height(); ++y)
        writeAll(image.constScanLine(y), size_t(image.width()) * 4);
    return 0;
}
