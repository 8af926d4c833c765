#include "base/bytes.h"
#include "base/halftone.h"
#include "picture/formats.h"
#include "picture/memory_budget.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

// The first frame of a GIF, decoded here: giflib's and Qt's LZW decoders are both too slow for
// the per-file budget of a folder build, and only one frame is ever needed.
namespace pikora::picture::detail {

namespace {

// Reads a colour table of 2 << (flags & 7) entries as opaque pixels; false when it is cut short.
bool readPalette(bytes::LeReader& r, uchar flags, std::array<quint32, 256>& palette)
{
    const int count = 2 << (flags & 7);
    if (r.left() < size_t(count) * 3)
        return false;
    const uchar* p = r.take(size_t(count) * 3);
    for (int i = 0; i < count; ++i, p += 3)
        palette[size_t(i)] = 0xFF000000u | (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
    for (int i = count; i < 256; ++i)
        palette[size_t(i)] = 0xFF000000u;
    return true;
}

// Skips a chain of sub-blocks; false when the file ends inside it.
bool skipBlocks(bytes::LeReader& r)
{
    while (r.left() >= 1) {
        const int len = r.u8();
        if (len == 0)
            return true;
        if (!r.skip(len))
            return false;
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
qint64 decodeLzw(const bytes::LeReader& r, int minCodeSize, std::vector<uchar>& buffer, qint64 size)
{
    // The code stream runs across the sub-blocks: in is the next byte, blockEnd the end of
    // its block (or of the file), and each block starts with its length.
    const uchar* in = r.data() + r.pos();
    const uchar* const fileEnd = r.data() + r.size();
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
    qint64 capacity = kLiterals + std::min(size, qint64(r.left()) * 16 + 65536);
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
    // With code sizes over 8, literals above 255 give their low byte, as other decoders do.
    for (int i = 0; i < clear; ++i)
        table[i] = quint64(i & 255) | kOneMore;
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
};

// A high-colour GIF draws one frame as many blocks without a delay between them; no file
// needs more. The cap bounds the work a file of tiny blocks can ask for.
constexpr int kMaxBlocks = 16384;

// One image block: where it lies on the canvas, its colours and its decoded indices.
struct Block {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int palette = 0; // index into the decoder's colour tables
    int transparent = -1;
    int disposal = 0;
    std::vector<uchar> indices; // the pixels from kLiterals on, in file order
    int rows = 0;               // whole rows decoded
};

// Where block row y is in the decoded data (interlaced blocks come in four passes), or -1 when
// it did not decode.
int fileRow(const Block& b, int y)
{
    int k = y;
    if (b.interlaced) {
        const int h = b.height;
        const int p0 = (h + 7) / 8, p1 = (h + 3) / 8, p2 = (h + 1) / 4;
        if (y % 8 == 0)
            k = y / 8;
        else if (y % 8 == 4)
            k = p0 + y / 8;
        else if (y % 4 == 2)
            k = p0 + p1 + y / 4;
        else
            k = p0 + p1 + p2 + y / 2;
    }
    return k < b.rows ? k : -1;
}

// What one block does to the frame, clipped to the canvas: it draws, or (disposed of with the
// background before the next block) clears its rectangle.
struct Layer {
    const Block* block;
    bool clear;
    int x0, x1, y0, y1; // half-open
};

// Composes the canvas row by row, top to bottom, touching only the blocks that reach a row.
class Composer {
public:
    Composer(const std::vector<Layer>& layers, const std::vector<std::array<quint32, 256>>& tables,
             int width)
        : layers_(layers), tables_(tables), width_(width)
    {
        byTop_.resize(layers.size());
        for (size_t i = 0; i < layers.size(); ++i)
            byTop_[i] = int(i);
        std::stable_sort(byTop_.begin(), byTop_.end(),
                         [&](int a, int b) { return layers[size_t(a)].y0 < layers[size_t(b)].y0; });
    }

    // Row y, asked in increasing order; false (out untouched) when no block reaches it.
    bool row(int y, quint32* out)
    {
        while (next_ < byTop_.size() && layers_[size_t(byTop_[next_])].y0 <= y) {
            const int id = byTop_[next_++];
            active_.insert(std::upper_bound(active_.begin(), active_.end(), id), id);
        }
        active_.erase(std::remove_if(active_.begin(), active_.end(),
                                     [&](int id) { return layers_[size_t(id)].y1 <= y; }),
                      active_.end());
        if (active_.empty())
            return false;
        std::fill(out, out + width_, 0u);
        for (const int id : active_)
            apply(layers_[size_t(id)], y, out);
        return true;
    }

private:
    void apply(const Layer& layer, int y, quint32* out) const
    {
        if (layer.clear) {
            std::fill(out + layer.x0, out + layer.x1, 0u);
            return;
        }
        const Block& b = *layer.block;
        const int k = fileRow(b, y - b.top);
        if (k < 0)
            return;
        const uchar* l =
            b.indices.data() + kLiterals + size_t(k) * size_t(b.width) + (layer.x0 - b.left);
        const quint32* colours = tables_[size_t(b.palette)].data();
        quint32* o = out + layer.x0;
        const int n = layer.x1 - layer.x0;
        int x = 0;
        if (b.transparent >= 0) {
            // The transparent colour leaves what lies below.
            const int t = b.transparent;
            for (; x < n; ++x)
                if (l[x] != t)
                    o[x] = colours[l[x]];
            return;
        }
        for (; x + 4 <= n; x += 4) {
            const quint32 p = colours[l[x]], q = colours[l[x + 1]], r = colours[l[x + 2]],
                          s = colours[l[x + 3]];
            o[x] = p;
            o[x + 1] = q;
            o[x + 2] = r;
            o[x + 3] = s;
        }
        for (; x < n; ++x)
            o[x] = colours[l[x]];
    }

    const std::vector<Layer>& layers_;
    const std::vector<std::array<quint32, 256>>& tables_;
    int width_;
    std::vector<int> byTop_;
    size_t next_ = 0;
    std::vector<int> active_; // layer ids reaching the current row, in file order
};

Decoded decodeFirstFrame(Bytes file, const Request& request)
{
    auto fail = [](const QString& reason) {
        Decoded d;
        d.picture = failure(reason);
        return d;
    };

    bytes::LeReader r = file.le();
    if (r.left() < 13 || std::memcmp(r.data(), "GIF8", 4) != 0)
        return fail(QStringLiteral("not a GIF"));
    r.skip(6);
    const int screenW = r.u16(), screenH = r.u16();
    const uchar screenFlags = r.u8();
    r.skip(2);
    if (qint64(screenW) * screenH > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    // Table 0: the global colours, or grey levels where there are none (as other readers take
    // indices without a palette); then the blocks' own.
    std::vector<std::array<quint32, 256>> tables(1);
    if (screenFlags & 0x80) {
        if (!readPalette(r, screenFlags, tables[0]))
            return fail(QStringLiteral("the colour table is cut short"));
    } else {
        for (int i = 0; i < 256; ++i)
            tables[0][size_t(i)] = 0xFF000000u | (quint32(i) * 0x010101u);
    }

    // The first frame is every block up to and including the first one shown with a delay,
    // or up to the last. Before the first block, a structure we do not read fails; after it,
    // what came so far is the frame.
    std::vector<Block> blocks;
    int canvasW = screenW, canvasH = screenH;
    int originX = 0, originY = 0;
    qint64 retained = 0;
    int transparent = -1, delay = 0, disposal = 0;
    for (;;) {
        const bool first = blocks.empty();
        if (r.left() < 1)
            break; // without any block, the screen is drawn empty
        const uchar kind = r.u8();
        if (kind == 0x3B)
            break;
        if (kind == 0x21) {
            if (r.left() < 1) {
                if (first)
                    return fail(QStringLiteral("cut short"));
                break;
            }
            const uchar label = r.u8();
            // Graphic control: a 4-byte block of flags (disposal, a transparent index follows),
            // the delay and the transparent index.
            const size_t at = r.pos();
            if (label == 0xF9 && r.left() >= 6 && r.u8(at) >= 4) {
                const uchar flags = r.u8(at + 1);
                transparent = (flags & 1) ? r.u8(at + 4) : -1;
                delay = r.u16(at + 2);
                disposal = (flags >> 2) & 7;
            }
            if (!skipBlocks(r)) {
                if (first)
                    return fail(QStringLiteral("cut short"));
                break;
            }
            continue;
        }
        if (kind != 0x2C) {
            if (first)
                return fail(QStringLiteral("unknown block in the file"));
            break;
        }

        if (r.left() < 9) {
            if (first)
                return fail(QStringLiteral("cut short"));
            break;
        }
        Block b;
        b.left = r.u16();
        b.top = r.u16();
        b.width = r.u16();
        b.height = r.u16();
        const uchar frameFlags = r.u8();
        b.interlaced = frameFlags & 0x40;
        b.transparent = transparent;
        b.disposal = disposal;
        transparent = -1;
        disposal = 0;
        const bool shown = delay > 0;
        delay = 0;
        if (frameFlags & 0x80) {
            std::array<quint32, 256> local;
            if (!readPalette(r, frameFlags, local)) {
                // A block of no size that ends the file draws nothing, with or without its
                // colours.
                if (first && (b.width == 0 || b.height == 0) && r.left() < 1)
                    break;
                if (first)
                    return fail(QStringLiteral("the colour table is cut short"));
                break;
            }
            b.palette = int(tables.size());
            tables.push_back(local);
        }
        if (first && (canvasW == 0 || canvasH == 0)) {
            // No logical screen: the first block is the picture.
            canvasW = b.width;
            canvasH = b.height;
            originX = b.left;
            originY = b.top;
            if (qint64(canvasW) * canvasH > kMaxPixels)
                return fail(QStringLiteral("image too large"));
        }
        b.left -= originX;
        b.top -= originY;

        // A block of no size or without data draws nothing, as browsers show it.
        bool dataEnds = r.left() < 1;
        if (!dataEnds && b.width > 0 && b.height > 0) {
            const int minCodeSize = r.u8();
            if (minCodeSize < 1 || minCodeSize > 11) {
                if (first)
                    return fail(QStringLiteral("refused: LZW minimum code size %1, outside 1 to 11")
                                    .arg(minCodeSize));
                break;
            }
            const qint64 size = qint64(b.width) * b.height;
            if (first && size > kMaxPixels)
                return fail(QStringLiteral("image too large"));
            // The blocks of one frame together decode no more pixels than one picture may
            // have, however many a small file claims.
            const qint64 budget = std::min(size, kMaxPixels - retained);
            if (budget <= 0)
                break;
            // A block wholly off the canvas draws nothing: its data is only skipped.
            const bool onCanvas =
                b.left < canvasW && b.top < canvasH && b.left + b.width > 0 && b.top + b.height > 0;
            if (onCanvas) {
                const qint64 pixels = decodeLzw(r, minCodeSize, b.indices, budget);
                b.rows = int(pixels / b.width);
                b.indices.resize(size_t(kLiterals + qint64(b.rows) * b.width));
                b.indices.shrink_to_fit();
                retained += qint64(b.rows) * b.width;
            }
            dataEnds = !skipBlocks(r);
        } else if (!dataEnds) {
            r.skip(1); // the code size
            dataEnds = !skipBlocks(r);
        }
        blocks.push_back(std::move(b));
        if (shown || dataEnds || int(blocks.size()) >= kMaxBlocks)
            break;
    }
    // A screen of no size with no block to give it one: a pixel wide and high.
    canvasW = std::max(canvasW, 1);
    canvasH = std::max(canvasH, 1);

    // What each block does to the frame. A block disposed of by restoring what was before it
    // is undone before the next one; one disposed of with the background clears its
    // rectangle. The last block stays as drawn.
    std::vector<Layer> layers;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        const bool last = i + 1 == blocks.size();
        if (b.rows == 0 || (!last && b.disposal == 3))
            continue;
        const int bottom = b.interlaced ? b.top + b.height : b.top + b.rows;
        Layer layer{&b,
                    !last && b.disposal == 2,
                    std::clamp(b.left, 0, canvasW),
                    std::clamp(b.left + b.width, 0, canvasW),
                    std::clamp(b.top, 0, canvasH),
                    std::clamp(bottom, 0, canvasH)};
        if (layer.x0 < layer.x1 && layer.y0 < layer.y1)
            layers.push_back(layer);
    }

    // Transparent anywhere? For one drawing block, from its indices; otherwise by composing.
    bool alpha = true;
    if (layers.size() == 1 && !layers[0].clear) {
        const Layer& l = layers[0];
        const Block& b = *l.block;
        alpha = l.x0 > 0 || l.y0 > 0 || l.x1 < canvasW || l.y1 < canvasH;
        for (int y = l.y0; y < l.y1 && !alpha; ++y) {
            const int k = fileRow(b, y - b.top);
            alpha = k < 0 ||
                    (b.transparent >= 0 && std::memchr(b.indices.data() + kLiterals +
                                                           size_t(k) * b.width + (l.x0 - b.left),
                                                       b.transparent, size_t(l.x1 - l.x0)));
        }
    } else if (!layers.empty()) {
        Composer probe(layers, tables, canvasW);
        std::vector<quint32> row(static_cast<size_t>(canvasW));
        alpha = false;
        for (int y = 0; y < canvasH && !alpha; ++y)
            alpha = !probe.row(y, row.data()) ||
                    std::any_of(row.begin(), row.end(), [](quint32 p) { return p == 0; });
    }

    Composer composer(layers, tables, canvasW);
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
            // Rows no block reaches are transparent and cost the filter nothing, so a few
            // bytes claiming a 200-megapixel screen do not cost seconds.
            for (int y = 0; y < canvasH; ++y)
                stretcher.pushRow(composer.row(y, row.data()) ? row.data() : nullptr);
            result.picture = finish(stretcher.result(), fullSize, request);
            return result;
        }
    }
    const QString refused = reserveMemory(qint64(canvasW) * canvasH * 4, "the logical screen");
    if (!refused.isEmpty())
        return fail(refused);
    QImage image(canvasW, canvasH,
                 alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull())
        return fail(QStringLiteral("out of memory"));
    for (int y = 0; y < canvasH; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        if (!composer.row(y, line))
            std::fill(line, line + canvasW, 0u);
    }
    result.picture = finish(std::move(image), fullSize, request);
    return result;
}

} // namespace

// The first frame, composed on the logical screen from every image block up to the first one
// shown with a delay: the canvas no block covers and the transparent colours are transparent.
// A block cut short keeps the rows that decoded; a block of no size or without data draws
// nothing, and a file without blocks is its empty screen. Files whose structure we do not read
// before the first block (LZW code sizes over 11, unknown blocks) fail: a more lenient reader
// would allocate the whole logical screen that a few bytes can claim.
Picture loadGif(Bytes file, const Request& request)
{
    return decodeFirstFrame(file, request).picture;
}

} // namespace pikora::picture::detail
