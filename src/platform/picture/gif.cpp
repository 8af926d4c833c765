#include "platform/halftone.h"
#include "platform/picture/formats.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

// The first frame of a GIF, decoded here: giflib's and Qt's LZW decoders are both too slow for
// the per-file budget of a folder build, and only one frame is ever needed.
namespace picture::detail {

namespace {

// Bounds-checked reading of the file's bytes.
struct Reader {
    const uchar* d;
    qint64 n;
    qint64 pos = 0;

    bool has(qint64 k) const { return k >= 0 && pos <= n - k; }
    uchar u8() { return d[pos++]; }
    quint16 u16()
    {
        const quint16 v = qFromLittleEndian<quint16>(d + pos);
        pos += 2;
        return v;
    }
};

// Reads a colour table of 2 << (flags & 7) entries as opaque pixels; false when it is cut short.
bool readPalette(Reader& r, uchar flags, quint32 (&palette)[256])
{
    const int count = 2 << (flags & 7);
    if (!r.has(qint64(count) * 3))
        return false;
    for (int i = 0; i < count; ++i, r.pos += 3)
        palette[i] = 0xFF000000u | (quint32(r.d[r.pos]) << 16) | (quint32(r.d[r.pos + 1]) << 8) |
                     r.d[r.pos + 2];
    for (int i = count; i < 256; ++i)
        palette[i] = 0xFF000000u;
    return true;
}

// Skips a chain of sub-blocks; false when the file ends inside it.
bool skipBlocks(Reader& r)
{
    while (r.has(1)) {
        const int len = r.u8();
        if (len == 0)
            return true;
        if (!r.has(len))
            return false;
        r.pos += len;
    }
    return false;
}

// LZW decoding of the image data's sub-blocks into the first `size` bytes of out, which grows
// as pixels arrive, so that a small file claiming a large frame allocates little. Stops at the
// end code, at the end of the data, at a code that cannot occur, or when the frame is full.
// Returns the number of pixels written.
qint64 decodeLzw(Reader& r, int minCodeSize, std::vector<uchar>& buffer, qint64 size)
{
    // Most files hold far fewer than 16 pixels per byte; the rest grow the buffer.
    buffer.resize(size_t(std::min(size, (r.n - r.pos) * 16 + 65536)));
    uchar* out = buffer.data();
    qint64 capacity = qint64(buffer.size());
    auto grow = [&buffer, size](qint64 needed) {
        buffer.resize(size_t(std::min(size, std::max(needed, qint64(buffer.size()) * 2))));
        return buffer.data();
    };
    constexpr int kMaxCodes = 4096;
    std::vector<quint16> prefix(kMaxCodes);
    std::vector<uchar> suffix(kMaxCodes), first(kMaxCodes);
    std::vector<quint16> length(kMaxCodes);
    const int clear = 1 << minCodeSize, end = clear + 1;
    for (int i = 0; i < clear; ++i) {
        suffix[size_t(i)] = first[size_t(i)] = uchar(i);
        length[size_t(i)] = 1;
    }
    int codeSize = minCodeSize + 1, next = clear + 2, previous = -1;

    quint64 bits = 0;
    int bitCount = 0;
    int blockLeft = 0;
    qint64 written = 0;
    for (;;) {
        while (bitCount < codeSize) {
            if (blockLeft == 0) {
                if (!r.has(1))
                    return written;
                blockLeft = r.u8();
                if (blockLeft == 0)
                    return written;
            }
            if (!r.has(1))
                return written;
            // Take as many bytes of this block at once as the bit buffer holds.
            const int take = int(std::min<qint64>({qint64(blockLeft), r.n - r.pos,
                                                   qint64((64 - bitCount) / 8)}));
            for (int i = 0; i < take; ++i) {
                bits |= quint64(r.d[r.pos + i]) << bitCount;
                bitCount += 8;
            }
            r.pos += take;
            blockLeft -= take;
        }
        const int code = int(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        bitCount -= codeSize;

        if (code == clear) {
            codeSize = minCodeSize + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end)
            return written;
        if (previous < 0) {
            if (code >= clear)
                return written;
            if (written == capacity) {
                out = grow(written + 1);
                capacity = qint64(buffer.size());
            }
            out[written++] = uchar(code);
            previous = code;
            if (written == size)
                return written;
            continue;
        }
        int string;
        uchar head;
        if (code < next) {
            string = code;
            head = first[size_t(code)];
        } else if (code == next && next < kMaxCodes) {
            string = -1; // the previous string and its own first byte
            head = first[size_t(previous)];
        } else {
            return written;
        }
        if (next < kMaxCodes) {
            prefix[size_t(next)] = quint16(previous);
            suffix[size_t(next)] = head;
            first[size_t(next)] = first[size_t(previous)];
            length[size_t(next)] = quint16(length[size_t(previous)] + 1);
            if (string < 0)
                string = next;
            ++next;
            if (next == (1 << codeSize) && codeSize < 12)
                ++codeSize;
        }
        // Write the string back to front; a string that overruns the frame is cut.
        const int len = length[size_t(string)];
        if (written + len > capacity && capacity < size) {
            out = grow(std::min<qint64>(written + len, size));
            capacity = qint64(buffer.size());
        }
        int c = string;
        qint64 at = written + len - 1;
        while (at >= size) {
            c = prefix[size_t(c)];
            --at;
        }
        for (; at > written; --at) {
            out[at] = suffix[size_t(c)];
            c = prefix[size_t(c)];
        }
        out[written] = suffix[size_t(c)];
        written = std::min<qint64>(written + len, size);
        previous = code;
        if (written == size)
            return written;
    }
}

struct Decoded {
    Picture picture;
    bool refused = false; // the file's structure is not what we read: Qt's reader may
};

Decoded decodeFirstFrame(Bytes file, const Request& request)
{
    auto refuse = [](const QString& reason) {
        Decoded d;
        d.picture = failure(reason);
        d.refused = true;
        return d;
    };
    auto fail = [](const QString& reason) {
        Decoded d;
        d.picture = failure(reason);
        return d;
    };

    Reader r{file.data, file.size};
    if (!r.has(13) || std::memcmp(r.d, "GIF8", 4) != 0)
        return refuse(QStringLiteral("not a GIF"));
    r.pos = 6;
    const int screenW = r.u16(), screenH = r.u16();
    const uchar screenFlags = r.u8();
    r.pos += 2;
    if (qint64(screenW) * screenH > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    quint32 global[256];
    const bool hasGlobal = screenFlags & 0x80;
    if (hasGlobal && !readPalette(r, screenFlags, global))
        return refuse(QStringLiteral("the colour table is cut short"));

    int transparent = -1;
    for (;;) {
        if (!r.has(1))
            return refuse(QStringLiteral("no image in the file"));
        const uchar kind = r.u8();
        if (kind == 0x3B)
            return refuse(QStringLiteral("no image in the file"));
        if (kind == 0x21) {
            if (!r.has(1))
                return refuse(QStringLiteral("cut short"));
            const uchar label = r.u8();
            // Graphic control: a 4-byte block whose flag bit 0 says a transparent index follows.
            if (label == 0xF9 && r.has(6) && r.d[r.pos] >= 4)
                transparent = (r.d[r.pos + 1] & 1) ? r.d[r.pos + 4] : -1;
            if (!skipBlocks(r))
                return refuse(QStringLiteral("cut short"));
            continue;
        }
        if (kind == 0x2C)
            break;
        return refuse(QStringLiteral("unknown block in the file"));
    }

    if (!r.has(9))
        return refuse(QStringLiteral("cut short"));
    int left = r.u16(), top = r.u16();
    const int frameW = r.u16(), frameH = r.u16();
    const uchar frameFlags = r.u8();
    quint32 palette[256];
    if (frameFlags & 0x80) {
        if (!readPalette(r, frameFlags, palette))
            return refuse(QStringLiteral("the colour table is cut short"));
    } else if (hasGlobal) {
        std::copy(std::begin(global), std::end(global), palette);
    } else {
        // No palette at all: the indices are grey levels, as other readers take them.
        for (int i = 0; i < 256; ++i)
            palette[i] = 0xFF000000u | (quint32(i) * 0x010101u);
    }
    if (frameW == 0 || frameH == 0)
        return fail(QStringLiteral("the first frame is empty"));
    if (!r.has(1))
        return fail(QStringLiteral("no pixel data"));
    const int minCodeSize = r.u8();
    if (minCodeSize < 1 || minCodeSize > 8)
        return refuse(QStringLiteral("LZW code size %1").arg(minCodeSize));
    if (qint64(frameW) * frameH > kMaxPixels)
        return fail(QStringLiteral("image too large"));

    int canvasW = screenW, canvasH = screenH;
    if (canvasW == 0 || canvasH == 0) {
        // No logical screen: the frame is the picture.
        canvasW = frameW;
        canvasH = frameH;
        left = top = 0;
    }

    // The frame's indices in file order (interlaced frames come in four passes).
    std::vector<uchar> indices;
    const qint64 pixels = decodeLzw(r, minCodeSize, indices, qint64(frameW) * frameH);
    const int rows = int(pixels / frameW);
    if (rows == 0)
        return fail(QStringLiteral("no pixel data"));
    // fileRow[y]: where frame row y is in the decoded data, or -1 when it is missing.
    std::vector<int> fileRow(size_t(frameH), -1);
    if (frameFlags & 0x40) {
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        int k = 0;
        for (int pass = 0; pass < 4; ++pass)
            for (int y = kStart[pass]; y < frameH; y += kStep[pass], ++k)
                if (k < rows)
                    fileRow[size_t(y)] = k;
    } else {
        for (int y = 0; y < rows; ++y)
            fileRow[size_t(y)] = y;
    }
    if (transparent >= 0)
        palette[transparent] = 0;

    // Where the frame lands on the canvas (a frame that overhangs the screen is clipped).
    const int x0 = std::clamp(left, 0, canvasW), x1 = std::clamp(left + frameW, 0, canvasW);
    const int y0 = std::clamp(top, 0, canvasH);
    const int y1 = x0 < x1 ? std::clamp(top + frameH, 0, canvasH) : y0;
    auto line = [&](int y) -> const uchar* {
        const int k = fileRow[size_t(y - top)];
        return k < 0 ? nullptr : indices.data() + size_t(k) * size_t(frameW) + (x0 - left);
    };
    bool alpha = x0 > 0 || y0 > 0 || x1 < canvasW || y1 < canvasH || x0 >= x1 || y0 >= y1;
    for (int y = y0; y < y1 && !alpha; ++y) {
        const uchar* l = line(y);
        alpha = !l || (transparent >= 0 && std::memchr(l, transparent, size_t(x1 - x0)));
    }

    auto composeRow = [&](int y, quint32* out) {
        const uchar* l = y >= y0 && y < y1 ? line(y) : nullptr;
        if (!l) {
            std::fill(out, out + canvasW, 0u);
            return;
        }
        std::fill(out, out + x0, 0u);
        for (int x = x0; x < x1; ++x)
            out[x] = palette[*l++];
        std::fill(out + x1, out + canvasW, 0u);
    };

    Decoded result;
    const QSize fullSize(canvasW, canvasH);
    if (request.fit) {
        const QSize target = request.fit(fullSize);
        if (target.isEmpty()) {
            result.picture.fullSize = fullSize;
            return result;
        }
        if (target != fullSize) {
            halftone::RowStretcher stretcher(canvasW, canvasH, target, alpha);
            std::vector<quint32> row(static_cast<size_t>(canvasW));
            // Rows the frame does not reach are transparent and cost the filter nothing, so a
            // few bytes claiming a 200-megapixel screen do not cost seconds.
            for (int y = 0; y < canvasH; ++y) {
                if (y < y0 || y >= y1 || !line(y)) {
                    stretcher.pushRow(nullptr);
                    continue;
                }
                composeRow(y, row.data());
                stretcher.pushRow(row.data());
            }
            result.picture = finish(stretcher.result(), fullSize, request);
            return result;
        }
    }
    QImage image(canvasW, canvasH,
                 alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull())
        return fail(QStringLiteral("out of memory"));
    for (int y = 0; y < canvasH; ++y)
        composeRow(y, reinterpret_cast<quint32*>(image.scanLine(y)));
    result.picture = finish(std::move(image), fullSize, request);
    return result;
}

} // namespace

// The first frame, composed on the logical screen: the canvas outside the frame and the
// transparent colour are transparent. A frame cut short keeps the rows that decoded.
// Files whose structure we do not read (LZW code sizes over 8, unknown blocks) go to Qt's
// reader, which is more lenient. A first frame without a single whole row (no size, no pixel
// data) fails: Qt would show a blank or garbled canvas.
Picture loadGif(Bytes file, const Request& request)
{
    Decoded ours = decodeFirstFrame(file, request);
    if (!ours.refused)
        return ours.picture;
    Picture qt = fromQtReader(file, request, "gif");
    return qt.ok() ? qt : ours.picture;
}

} // namespace picture::detail
