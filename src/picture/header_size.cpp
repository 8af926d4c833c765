// The probes that formats.def's probe column names: a picture's size as its file's header gives
// it, for the thumbnail cache's choices before a decode. Each looks at the first bytes it is
// given; JPEG's, whose frame header follows the other segments, reads on from the descriptor.
#include "base/bytes.h"
#include "picture/exif.h"
#include "picture/formats.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace pikora::picture::detail {

namespace {

// pread of exactly n bytes at offset.
bool readAt(int fd, qint64 offset, uchar* out, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, size_t(n - got), off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

} // namespace

std::optional<QSize> jpegHeaderSize(int fd, Bytes)
{
    int orientation = 1;
    bool sawExif = false;
    qint64 at = 2;
    uchar head[4];
    // Segments up to the frame header; a file that makes this walk long is not worth it.
    for (int segment = 0; segment < 256; ++segment) {
        if (!readAt(fd, at, head, 2))
            return std::nullopt;
        if (head[0] != 0xFF)
            return std::nullopt;
        const uchar marker = head[1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (!readAt(fd, at + 2, head + 2, 2))
            return std::nullopt;
        const int length = bytes::BeReader(head, sizeof head).u16(2);
        if (length < 2)
            return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            uchar sof[5];
            if (length < 7 || !readAt(fd, at + 4, sof, 5))
                return std::nullopt;
            bytes::BeReader frameHeader(sof, sizeof sof);
            const int h = frameHeader.u16(1), w = frameHeader.u16(3);
            if (w <= 0 || h <= 0)
                return std::nullopt;
            return orientation >= 5 ? QSize(h, w) : QSize(w, h);
        }
        if (marker == 0xE1 && !sawExif) {
            QByteArray payload(length - 2, Qt::Uninitialized);
            const auto* p = reinterpret_cast<uchar*>(payload.data());
            if (!readAt(fd, at + 4, reinterpret_cast<uchar*>(payload.data()), payload.size()))
                return std::nullopt;
            const int o = exifOrientation(p, payload.size());
            if (o > 0) {
                orientation = o;
                sawExif = true;
            }
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<QSize> pngHeaderSize(int, Bytes head)
{
    if (head.size < 24 || std::memcmp(head.data + 12, "IHDR", 4) != 0)
        return std::nullopt;
    bytes::BeReader be = head.be();
    const quint32 w = be.u32(16), h = be.u32(20);
    if (w > 0 && h > 0 && w <= 0x7fffffff && h <= 0x7fffffff)
        return QSize(int(w), int(h));
    return std::nullopt;
}

std::optional<QSize> gifHeaderSize(int, Bytes head)
{
    bytes::LeReader le = head.le();
    if (head.size >= 10 && le.u16(6) > 0 && le.u16(8) > 0)
        return QSize(le.u16(6), le.u16(8));
    return std::nullopt;
}

std::optional<QSize> bmpHeaderSize(int, Bytes head)
{
    if (head.size < 26 || head.data[0] != 'B' || head.data[1] != 'M')
        return std::nullopt;
    bytes::LeReader le = head.le();
    const bool core = le.s32(14) == 12;
    const qint64 w = core ? le.u16(18) : le.s32(18), h = core ? le.u16(20) : le.s32(22);
    if (w > 0 && h != 0 && h > -0x7fffffff)
        return QSize(int(qMin<qint64>(w, 0x7fffffff)), int(qMin<qint64>(qAbs(h), 0x7fffffff)));
    return std::nullopt;
}

} // namespace pikora::picture::detail
