#include "picture/formats.h"
#include "platform/halftone.h"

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

// Bytes before the frame's pixels in the decode buffer: the 256 one-byte strings, so that a
// literal code is copied like any other.
constexpr qint64 kLiterals = 256;
// Strings are copied 16 bytes at a time: the buffer keeps this much room past its last pixel.
constexpr qint64 kSlack = 16;

// LZW decoding of the image data's sub-blocks into buffer, the frame's first pixel at
// kLiterals. The buffer grows as pixels arrive, so that a small file claiming a large frame
// allocates little. Stops at the end code, at the end of the data, at a code that cannot occur,
// or when the frame's `size` pixels are full. Returns the number of pixels written.
//
// Every string in the table is a run of bytes already in the buffer (the previous code's
// output and one more byte), so a code is a copy from the buffer, not a walk along prefixes.
qint64 decodeLzw(const Reader& r, int minCodeSize, std::vector<uchar>& buffer, qint64 size)
{
    // The code stream runs across the sub-blocks: in is the next byte, blockEnd the end of
    // its block (or of the file), and each block starts with its length.
    const uchar* in = r.d + r.pos;
    const uchar* const fileEnd = r.d + r.n;
    const uchar* blockEnd = in;
    quint64 bits = 0;
    int bitCount = 0;
    // Tops the bit buffer up to at least 56 bits, or to what the stream has left.
    auto refill = [&] {
        if (blockEnd - in >= 8) {
            // The bits past the whole bytes taken are the next bytes' own: OR-ed in again later.
            quint64 v;
            std::memcpy(&v, in, 8);
            bits |= qFromLittleEndian(v) << bitCount;
            in += (63 - bitCount) >> 3;
            bitCount |= 56;
            return;
        }
        while (bitCount <= 56) {
            if (in == blockEnd) {
                if (in == fileEnd || *in == 0)
                    return; // the data ends
                const int length = *in++;
                blockEnd = in + std::min<qint64>(length, fileEnd - in);
                continue;
            }
            bits |= quint64(*in++) << bitCount;
            bitCount += 8;
        }
    };

    // Most files hold far fewer than 16 pixels per byte; the rest grow the buffer.
    qint64 capacity = kLiterals + std::min(size, (r.n - r.pos) * 16 + 65536);
    buffer.resize(size_t(capacity + kSlack));
    uchar* out = buffer.data();
    for (int i = 0; i < kLiterals; ++i)
        out[i] = uchar(i);
    // Makes room for the pixels before buffer position `needed`, or up to the frame's end.
    auto reserve = [&](qint64 needed) {
        const qint64 pixels =
            std::min(size, std::max(needed - kLiterals, (capacity - kLiterals) * 2));
        buffer.resize(size_t(kLiterals + pixels + kSlack));
        out = buffer.data();
        capacity = kLiterals + pixels;
    };

    // Where each code's string is in the buffer: its position in the low 32 bits, its length
    // above (0 for the clear and end codes). The slot past the last code takes the strings
    // that a full table no longer keeps.
    constexpr int kMaxCodes = 4096;
    constexpr quint64 kOneMore = quint64(1) << 32;
    std::vector<quint64> strings(kMaxCodes + 1, 0);
    quint64* const table = strings.data();
    const int clear = 1 << minCodeSize;
    for (int i = 0; i < clear; ++i)
        table[i] = quint64(i) | kOneMore;
    const qint64 limit = kLiterals + size;
    qint64 pos = kLiterals;
    // Copies the `length` bytes at buffer position `at`, which end at or before pos, to pos.
    // Each 16-byte step is loaded whole before it is stored, and the string's own bytes lie
    // below pos, so no step reads a byte of the string that an earlier step overwrote. The last
    // step writes up to 15 bytes past the string, into the slack: needs pos + length < capacity.
    auto copy = [&](qint64 at, qint64 length) {
        const uchar* from = out + at;
        uchar* to = out + pos;
        qint64 i = 0;
        do {
            uchar v[16];
            std::memcpy(v, from + i, 16);
            std::memcpy(to + i, v, 16);
            i += 16;
        } while (i < length);
    };
    // The same a byte at a time, where the buffer must grow first or the frame ends inside
    // the string (which is then cut). Returns the bytes written.
    auto copyToEnd = [&](qint64 at, qint64 length) {
        if (capacity < limit)
            reserve(pos + length);
        const qint64 n = std::min(length, capacity - pos);
        for (qint64 i = 0; i < n; ++i)
            out[pos + i] = out[at + i];
        return n;
    };
    for (;;) {
        // A clear (or the start): the first code is a single byte and defines no string.
        int codeSize = minCodeSize + 1;
        quint32 mask = (1u << codeSize) - 1;
        int next = clear + 2, nextLimit = 1 << codeSize;
        int code;
        do {
            if (bitCount < codeSize) {
                refill();
                if (bitCount < codeSize)
                    return pos - kLiterals;
            }
            code = int(bits & mask);
            bits >>= codeSize;
            bitCount -= codeSize;
        } while (code == clear);
        if (code > clear)
            return pos - kLiterals; // the end code, or one that cannot come first
        if (pos == capacity)
            reserve(pos + 1);
        out[pos] = uchar(code);
        quint64 previous = quint64(pos++) | kOneMore; // the last code's output
        if (pos == limit)
            return pos - kLiterals;

        for (;;) {
            // The code read of the loop above, written out again: as a shared lambda (codeSize
            // and mask captured by reference) it measured 1.5 times slower.
            if (bitCount < codeSize) {
                refill();
                if (bitCount < codeSize)
                    return pos - kLiterals;
            }
            code = int(bits & mask);
            bits >>= codeSize;
            bitCount -= codeSize;

            const quint64 s = table[code];
            const quint64 added = previous + kOneMore;
            table[next] = added;
            qint64 length;
            if (code < next && (s >> 32) != 0) {
                const qint64 at = qint64(quint32(s));
                length = qint64(s >> 32);
                if (pos + length < capacity)
                    copy(at, length);
                else
                    length = copyToEnd(at, length);
            } else {
                if (code == clear)
                    break;
                if (code != next)
                    return pos - kLiterals; // the end code, or one that cannot occur
                // The previous string and its own first byte.
                const qint64 at = qint64(quint32(previous));
                length = qint64(added >> 32);
                if (pos + length < capacity) {
                    copy(at, length - 1);
                    out[pos + length - 1] = out[at];
                } else {
                    length = copyToEnd(at, length);
                }
            }
            if (++next == nextLimit) {
                if (codeSize < 12) {
                    ++codeSize;
                    mask = (1u << codeSize) - 1;
                    nextLimit <<= 1;
                } else {
                    // Full: new strings go to the spare slot, which no code reads.
                    next = kMaxCodes;
                    nextLimit = kMaxCodes + 1;
                }
            }
            previous = quint64(pos) | (quint64(length) << 32);
            pos += length;
            if (pos == limit)
                return pos - kLiterals;
        }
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
        return k < 0 ? nullptr
                     : indices.data() + kLiterals + size_t(k) * size_t(frameW) + (x0 - left);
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
        // Locals, so that the stores to out do not make the compiler reload them.
        const int from = x0, to = x1, width = canvasW;
        const quint32* colours = palette;
        std::fill(out, out + from, 0u);
        quint32* o = out + from;
        const int n = to - from;
        int x = 0;
        for (; x + 4 <= n; x += 4) {
            const quint32 a = colours[l[x]], b = colours[l[x + 1]], c = colours[l[x + 2]],
                          d = colours[l[x + 3]];
            o[x] = a;
            o[x + 1] = b;
            o[x + 2] = c;
            o[x + 3] = d;
        }
        for (; x < n; ++x)
            o[x] = colours[l[x]];
        std::fill(out + to, out + width, 0u);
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
