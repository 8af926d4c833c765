// Parsing and row decoding of device-independent bitmaps; bmp.cpp builds pictures from them.
#include "picture/bmp_decoder.h"
#include "base/bytes.h"

#include <QColorSpace>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pikora::picture::detail {
namespace bmp {

namespace {

constexpr QRgb kOpaqueBlack = 0xFF000000u;

// Compression values of the info header. OS/2 2.x reuses 3 and 4 for Huffman 1D and RLE24.
enum : quint32 {
    kBiRgb = 0,
    kBiRle8 = 1,
    kBiRle4 = 2,
    kBiBitFields = 3,
    kBiJpeg = 4,
    kBiPng = 5,
    kBiAlphaBitFields = 6,
};

// Splits a mask into a shift and a run of bits: 0x03E0 gives shift 5, 5 bits and a table of 32
// entries. An empty mask is accepted and leaves a channel without bits; a mask with holes, or with
// bits above the pixel's size, is refused.
bool setChannel(Channel& c, quint32 mask, int bpp)
{
    c = Channel{};
    // Shifting a 32-bit value by 32 is undefined, so full-width pixels skip the test; the same
    // reason guards the hole test below.
    if (bpp < 32 && (mask >> bpp) != 0)
        return false;
    if (mask == 0)
        return true;
    c.mask = mask;
    c.shift = std::countr_zero(mask);
    const quint32 value = mask >> c.shift;
    c.bits = std::countr_one(value);
    if (c.bits < 32 && (value >> c.bits) != 0)
        return false; // holes in the mask
    // The table maps 0..max to 0..255, rounded to the nearest: for 5 bits the value 16 gives (16 *
    // 510 + 31) / 62 = 132. A wider channel gets no table here.
    if (c.bits <= 16) {
        const quint32 max = (quint32(1) << c.bits) - 1;
        c.lut.resize(size_t(max) + 1);
        for (quint32 v = 0; v <= max; ++v)
            c.lut[v] = uchar((quint64(v) * 510 + max) / (2 * quint64(max)));
    }
    return true;
}

bool isJpeg(Bytes f, qint64 at)
{
    return at >= 0 && at + 3 <= f.size && f.data[at] == 0xFF && f.data[at + 1] == 0xD8 &&
           f.data[at + 2] == 0xFF;
}

// 64-bit pixels hold s2.13 fixed-point samples of linear light; the colour goes back to sRGB.
const std::array<uchar, 8193>& linearToSrgb()
{
    // Built once, on first use. It has 8193 entries because both ends count: 0 is black and 8192
    // is 1.0, which gives 255. Half the light, 4096, gives 188.
    static const std::array<uchar, 8193> table = [] {
        std::array<uchar, 8193> t{};
        for (int i = 0; i <= 8192; ++i) {
            const double v = i / 8192.0;
            const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[size_t(i)] = uchar(std::clamp(std::lround(s * 255.0), 0L, 255L));
        }
        return t;
    }();
    return table;
}

int fixedIndex(const uchar* p)
{
    // The sample is signed and can lie outside 0..1; clamping it keeps every result a valid index
    // into the table above.
    return std::clamp<int>(bytes::les16(p), 0, 8192);
}

} // namespace

// The header size picks the layout, and each later step relies on the checks before it. Returns an
// empty string on success; after an error the Dib may be partly filled. Pass a fresh one, since
// the alpha flag and the profile are set when found but not reset. A negative pixelOffset means
// that none is known.
QString parse(Bytes f, qint64 hp, qint64 pixelOffset, Dib& d, bool iconEntry)
{
    const qint64 n = f.size;
    if (hp < 0 || hp + 4 > n)
        return QStringLiteral("truncated header");
    bytes::LeReader file = f.le();
    const quint32 hs = file.u32(size_t(hp));
    const bool core = hs == 12;
    const bool windows = hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124;
    // OS/2 2.x headers may stop after any field from 16 to 64 bytes.
    const bool os2 = !windows && hs >= 16 && hs <= 64 && hs % 2 == 0;
    if (!core && !windows && !os2)
        return QStringLiteral("unsupported header size %1").arg(hs);
    // This check lets every field below be read by testing the header size alone.
    if (hp + qint64(hs) > n)
        return QStringLiteral("truncated header");
    bytes::LeReader h = file.part(size_t(hp), hs);

    qint64 width = 0, height = 0;
    int bpp = 0;
    quint32 compression = kBiRgb, colorsUsed = 0;
    if (core) {
        width = h.u16(4);
        height = h.u16(6);
        bpp = h.u16(10);
    } else {
        width = h.s32(4);
        height = h.s32(8);
        bpp = h.u16(14);
        if (hs >= 20)
            compression = h.u32(16);
        if (hs >= 36)
            colorsUsed = h.u32(32);
    }
    if (iconEntry) {
        if (height < 0)
            return QStringLiteral("bad icon height");
        // An icon's height counts the colour rows and the mask rows together: 64 stands for a
        // picture 32 high.
        height /= 2;
    }
    if (width <= 0 || height == 0)
        return QStringLiteral("bad size %1 x %2").arg(width).arg(height);
    d.topDown = height < 0;
    d.width = width;
    // Widened to 64 bits, even the lowest 32-bit height can be negated, and the product below
    // cannot overflow.
    d.height = height < 0 ? -height : height;
    if (d.width * d.height > kMaxPixels)
        return QStringLiteral("image too large");
    d.bpp = bpp;

    switch (compression) {
    case kBiRgb:
        d.coding = Coding::Rgb;
        break;
    case kBiRle8:
        d.coding = Coding::Rle8;
        break;
    case kBiRle4:
        d.coding = Coding::Rle4;
        break;
    case kBiBitFields:
        if (os2)
            return QStringLiteral("Huffman 1D compression is not supported");
        d.coding = Coding::BitFields;
        break;
    case kBiJpeg:
        d.coding = os2 ? Coding::Rle24 : Coding::Jpeg; // refined below for 40-byte headers
        break;
    case kBiPng:
        d.coding = Coding::Png;
        break;
    case kBiAlphaBitFields:
        d.coding = Coding::BitFields;
        break;
    default:
        return QStringLiteral("unsupported compression %1").arg(compression);
    }

    qint64 pos = hp + hs;
    if (d.coding == Coding::BitFields) {
        if (bpp != 16 && bpp != 32)
            return QStringLiteral("bit fields need 16 or 32 bits per pixel");
        quint32 masks[4] = {0, 0, 0, 0};
        // Longer headers hold the masks themselves, at offset 40. After a shorter one they follow
        // as separate words, and pos must step over them or they would be read as palette entries.
        if (hs >= 52) {
            for (int i = 0; i < 3; ++i)
                masks[i] = h.u32(40 + 4 * size_t(i));
            if (hs >= 56)
                masks[3] = h.u32(52);
        } else {
            const int count = compression == kBiAlphaBitFields ? 4 : 3;
            if (pos + 4 * count > n)
                return QStringLiteral("truncated bit fields");
            for (int i = 0; i < count; ++i)
                masks[i] = file.u32(size_t(pos) + 4 * size_t(i));
            pos += 4 * count;
        }
        if (!setChannel(d.red, masks[0], bpp) || !setChannel(d.green, masks[1], bpp) ||
            !setChannel(d.blue, masks[2], bpp) || !setChannel(d.alpha, masks[3], bpp))
            return QStringLiteral("bad bit fields");
        d.hasAlphaField = d.alpha.bits > 0;
    } else if (d.coding == Coding::Rgb) {
        switch (bpp) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 24:
            break;
        case 16:
            // Without stated masks, 16-bit pixels have five bits per colour and the top bit is
            // ignored.
            setChannel(d.red, 0x7C00, 16);
            setChannel(d.green, 0x03E0, 16);
            setChannel(d.blue, 0x001F, 16);
            break;
        case 32: {
            setChannel(d.red, 0x00FF0000, 32);
            setChannel(d.green, 0x0000FF00, 32);
            setChannel(d.blue, 0x000000FF, 32);
            // The fourth byte is unused unless an icon or a header with an alpha mask says so.
            const quint32 alphaMask = iconEntry ? 0xFF000000u : hs >= 56 ? h.u32(52) : 0;
            // A mask that overlaps the colour bytes is ignored, and the pixels then count as
            // opaque.
            if (alphaMask && (alphaMask & 0x00FFFFFFu) == 0 && setChannel(d.alpha, alphaMask, 32))
                d.hasAlphaField = d.alpha.bits > 0;
            break;
        }
        case 64:
            d.hasAlphaField = true;
            break;
        default:
            return QStringLiteral("unsupported bit depth %1").arg(bpp);
        }
    } else if ((d.coding == Coding::Rle8 && bpp != 8) || (d.coding == Coding::Rle4 && bpp != 4)) {
        return QStringLiteral("bad bit depth %1 for RLE").arg(bpp);
    }

    // The palette: as many entries as declared, but never more than fit before the pixels.
    const int entrySize = core ? 3 : 4;
    // A count of zero means the full palette for the depth: 16 entries at 4 bits, none above 8
    // bits.
    qint64 declared = colorsUsed ? qint64(colorsUsed) : (bpp >= 1 && bpp <= 8 ? (1 << bpp) : 0);
    // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits, or 15 bytes, and take 16.
    d.stride = (d.width * bpp + 31) / 32 * 4;
    if (pixelOffset >= 0 && pixelOffset < pos)
        pixelOffset = -1; // an offset into the header: take the pixels as following the palette
    // An offset into a palette whose length the header states, with the pixels whole after
    // it, is a wrong offset (some writers leave the header's 54).
    const qint64 paletteEnd = pos + declared * entrySize;
    if (pixelOffset >= 0 && colorsUsed != 0 && bpp <= 8 && d.coding == Coding::Rgb &&
        pixelOffset < paletteEnd && paletteEnd + d.stride * (d.height - 1) <= n)
        pixelOffset = -1;
    qint64 entries = declared;
    if (pixelOffset >= 0) {
        // An offset that leaves room for only 16 of 256 declared entries yields 16, so pixel bytes
        // are not read as colours.
        entries = std::min(declared, (std::min(pixelOffset, n) - pos) / entrySize);
    } else if (pos + declared * entrySize > n) {
        if (bpp > 8)
            return QStringLiteral("truncated palette");
        entries = (n - pos) / entrySize;
    }
    // An index beyond the stored entries then shows as opaque black.
    d.palette.fill(kOpaqueBlack);
    // Entries past 256 are not stored, but they still count when the pixel position is worked out
    // from the palette's length.
    for (qint64 i = 0; i < std::min<qint64>(entries, 256); ++i) {
        const uchar* e = f.data + pos + i * entrySize;
        d.palette[size_t(i)] = qRgb(e[2], e[1], e[0]);
    }
    d.pixelOffset = pixelOffset >= 0 ? pixelOffset : pos + entries * entrySize;
    if (d.pixelOffset >= n)
        return QStringLiteral("no pixel data");

    // Settled only here, because the test needs the first bytes of the pixel data, whose position
    // was unknown in the switch above.
    if (compression == kBiJpeg && windows && hs == 40 && bpp == 24 && !isJpeg(f, d.pixelOffset))
        d.coding = Coding::Rle24; // an OS/2 2.x file with a 40-byte header
    if (d.coding == Coding::Rle24 && bpp != 24)
        return QStringLiteral("bad bit depth %1 for RLE24").arg(bpp);

    // A version 5 header may embed a colour profile; linked profiles name files and are ignored.
    constexpr quint32 kEmbedded = 0x4D424544; // 'MBED'
    if (hs >= 124 && h.u32(56) == kEmbedded) {
        // The profile's offset counts from the start of the info header, not of the file. One that
        // overlaps the header or runs past the end is skipped without failing the picture. The
        // result points into the file's bytes, which must outlive the Dib.
        const qint64 at = hp + h.u32(112), size = h.u32(116);
        if (size > 0 && at >= hp + hs && at + size <= n)
            d.iccProfile = Bytes{f.data + at, size};
    }
    return {};
}

// Decides before decoding whether the alpha values matter. Real keeps them, None means that all
// are opaque, and Unused means that the field is there but holds only zeros, which taken literally
// would hide the whole picture. Run-length data always gives Real, as its gaps show up only while
// decoding.
Alpha alphaOf(Bytes f, const Dib& d)
{
    if (d.coding != Coding::Rgb && d.coding != Coding::BitFields)
        return Alpha::Real;
    const qint64 available = f.size - d.pixelOffset;
    const bool truncated = available < d.stride * d.height;
    if (!d.hasAlphaField)
        return truncated ? Alpha::Real : Alpha::None;
    // Only complete rows are examined; a row cut short is left out.
    const qint64 rows = std::min(d.height, available / d.stride);
    bool anyNonZero = false, anyNotOpaque = false;
    // Stops after the row in which both answers are known, since further pixels cannot change
    // them.
    for (qint64 y = 0; y < rows && !(anyNonZero && anyNotOpaque); ++y) {
        const uchar* s = f.data + d.pixelOffset + y * d.stride;
        for (qint64 x = 0; x < d.width; ++x) {
            int a;
            if (d.bpp == 64)
                a = fixedIndex(s + 8 * x + 6);
            else if (d.bpp == 32)
                a = d.alpha.scale(bytes::le32(s + 4 * x));
            else
                a = d.alpha.scale(bytes::le16(s + 2 * x));
            const int opaque = d.bpp == 64 ? 8192 : 255;
            anyNonZero |= a != 0;
            anyNotOpaque |= a != opaque;
        }
    }
    if (!anyNonZero && rows > 0)
        return truncated ? Alpha::Real : Alpha::Unused;
    return anyNotOpaque || truncated ? Alpha::Real : Alpha::None;
}

namespace {

#if defined(__x86_64__)
// Converts whole groups of four pixels while a 16-byte load stays inside the row's
// 3 * count bytes; returns how many pixels it did.
__attribute__((target("ssse3"))) qint64 bgrRowsSsse3(const uchar* s, qint64 count, quint32* out)
{
    // Each -1 puts a zero in the fourth byte of a pixel, which the OR with the opaque mask turns
    // into 255.
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    qint64 x = 0;
    // Four pixels use 12 bytes but the load reads 16, so six pixels must remain. With a count of
    // 10 the groups start at 0 and 4, the last load ends at byte 28 of 30, and two pixels are left
    // to the caller.
    for (; x + 6 <= count; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_or_si128(_mm_shuffle_epi8(v, order), opaque));
    }
    return x;
}

qint64 bgrRows(const uchar* s, qint64 count, quint32* out)
{
    // The processor is asked once. A result of 0 leaves the whole row to the portable loops in
    // decodeRow.
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? bgrRowsSsse3(s, count, out) : 0;
}
#else
qint64 bgrRows(const uchar*, qint64, quint32*)
{
    return 0;
}
#endif

inline quint32 premultiplied(int r, int g, int b, int a)
{
    // Rows are handed on premultiplied; at full alpha that changes nothing, so the multiplication
    // is skipped.
    return a == 255 ? qRgb(r, g, b) : qPremultiply(qRgba(r, g, b, a));
}

// Decodes the first `count` pixels of one uncompressed row.
void decodeRow(const Dib& d, const uchar* s, qint64 count, bool withAlpha, quint32* out)
{
    // A cut file is transparent where it ends, which is no reason to read a missing alpha field.
    withAlpha = withAlpha && d.hasAlphaField;
    switch (d.bpp) {
    case 1:
        for (qint64 x = 0; x < count; ++x)
            out[x] = d.palette[(s[x >> 3] >> (7 - (x & 7))) & 1];
        break;
    case 2:
        // Packed pixels fill a byte from its high bits down: pixel 5 is in byte 1, shifted right
        // by 6 - 2 * 1 = 4.
        for (qint64 x = 0; x < count; ++x)
            out[x] = d.palette[(s[x >> 2] >> (6 - 2 * (x & 3))) & 3];
        break;
    case 4:
        for (qint64 x = 0; x < count; ++x)
            out[x] = d.palette[(s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
        break;
    case 8:
        for (qint64 x = 0; x < count; ++x)
            out[x] = d.palette[s[x]];
        break;
    case 24: {
        // The hot loop of the common photo case: four pixels per shuffle, else four pixels
        // from three little-endian words.
        qint64 x = bgrRows(s, count, out);
        s += 3 * x;
        for (; x + 4 <= count; x += 4, s += 12) {
            const quint32 w0 = bytes::le32(s), w1 = bytes::le32(s + 4), w2 = bytes::le32(s + 8);
            // The top byte of w0 is already the next pixel's blue; the OR covers it here, and the
            // next line fetches it with the shift by 24.
            out[x] = 0xFF000000u | w0;
            out[x + 1] = 0xFF000000u | w0 >> 24 | w1 << 8;
            out[x + 2] = 0xFF000000u | w1 >> 16 | w2 << 16;
            out[x + 3] = 0xFF000000u | w2 >> 8;
        }
        for (; x < count; ++x, s += 3)
            out[x] = 0xFF000000u | quint32(s[2]) << 16 | quint32(s[1]) << 8 | s[0];
        break;
    }
    case 16:
        for (qint64 x = 0; x < count; ++x) {
            const quint32 p = bytes::le16(s + 2 * x);
            // A channel without bits is not scaled: a colour counts as 0 and alpha as 255.
            out[x] =
                premultiplied(d.red.bits ? d.red.scale(p) : 0, d.green.bits ? d.green.scale(p) : 0,
                              d.blue.bits ? d.blue.scale(p) : 0,
                              withAlpha && d.alpha.bits ? d.alpha.scale(p) : 255);
        }
        break;
    case 32:
        // These bytes already have the order of the output, so only the alpha byte has to be
        // forced to opaque.
        if (d.coding == Coding::Rgb && !withAlpha) {
            for (qint64 x = 0; x < count; ++x)
                out[x] = 0xFF000000u | bytes::le32(s + 4 * x);
            break;
        }
        for (qint64 x = 0; x < count; ++x) {
            const quint32 p = bytes::le32(s + 4 * x);
            out[x] =
                premultiplied(d.red.bits ? d.red.scale(p) : 0, d.green.bits ? d.green.scale(p) : 0,
                              d.blue.bits ? d.blue.scale(p) : 0,
                              withAlpha && d.alpha.bits ? d.alpha.scale(p) : 255);
        }
        break;
    case 64: {
        const auto& srgb = linearToSrgb();
        for (qint64 x = 0; x < count; ++x, s += 8) {
            // Alpha is scaled directly, not through the sRGB table, and rounded: 4096 gives (4096
            // * 255 + 4096) / 8192 = 128.
            const int a = withAlpha ? int((fixedIndex(s + 6) * 255 + 4096) / 8192) : 255;
            out[x] = premultiplied(srgb[size_t(fixedIndex(s + 4))], srgb[size_t(fixedIndex(s + 2))],
                                   srgb[size_t(fixedIndex(s))], a);
        }
        break;
    }
    default:
        break;
    }
}

// Sends rows in file order, numbered from the first one stored; the sink decides where they go.
// Rows that lie wholly past the end of a cut file are never sent, so a sink that keeps an image
// has to start out transparent.
Decoded decodeUncompressed(Bytes f, const Dib& d, bool withAlpha, RowSink& sink)
{
    Decoded result;
    result.transparent = withAlpha;
    const qint64 w = d.width;
    for (qint64 r = 0; r < d.height; ++r) {
        const qint64 start = d.pixelOffset + r * d.stride;
        if (start >= f.size) {
            result.transparent = true;
            break;
        }
        const qint64 bytes = std::min(d.stride, f.size - start);
        // Only whole pixels count: 10 bytes left at 24 bits make 80 / 24 = 3 pixels, and the rest
        // of the row is cleared.
        const qint64 count = std::min(w, bytes * 8 / d.bpp);
        quint32* out = sink.rowBuffer(r);
        decodeRow(d, f.data + start, count, withAlpha, out);
        if (count < w) {
            std::fill(out + count, out + w, 0u);
            result.transparent = true;
        }
        sink.row(r, out);
    }
    return result;
}

// RLE4, RLE8 and RLE24: runs, literal runs, end of line, end of bitmap and delta skips.
// Pixels the stream never sets are transparent; nothing is written outside the row.
Decoded decodeRle(Bytes f, const Dib& d, RowSink& sink)
{
    Decoded result;
    const uchar* p = f.data + d.pixelOffset;
    const uchar* const end = f.data + f.size;
    const qint64 w = d.width;
    qint64 x = 0, y = 0, written = 0;
    quint32* row = sink.rowBuffer(0);
    std::fill(row, row + w, 0u);
    bool undefined = false;

    // Hands over the current row and starts a cleared one. Within a row x never moves back, so no
    // pixel is counted twice and written reaches the width only if every pixel was set. Past the
    // last row no buffer is requested.
    auto nextRow = [&] {
        sink.row(y, row);
        if (written < w)
            undefined = true;
        ++y;
        x = 0;
        written = 0;
        if (y < d.height) {
            row = sink.rowBuffer(y);
            std::fill(row, row + w, 0u);
        }
    };
    auto put = [&](quint32 c) {
        if (x < w) {
            row[x] = c;
            ++written;
        }
        ++x;
    };
    auto rgb = [](const uchar* q) {
        return 0xFF000000u | quint32(q[2]) << 16 | quint32(q[1]) << 8 | q[0];
    };

    while (y < d.height) {
        // Each code takes at least two bytes. Comparing the distance to the end avoids forming a
        // pointer beyond the data.
        if (end - p < 2)
            break;
        const int count = p[0];
        if (count > 0) {
            // Pixels past the row's end are dropped; the run still counts against x.
            if (d.coding == Coding::Rle24) {
                if (end - p < 4)
                    break;
                const quint32 c = rgb(p + 1);
                p += 4;
                for (int i = 0; i < count && x < w; ++i)
                    put(c);
            } else if (d.coding == Coding::Rle8) {
                const quint32 c = d.palette[p[1]];
                p += 2;
                for (int i = 0; i < count && x < w; ++i)
                    put(c);
            } else {
                const quint32 hi = d.palette[p[1] >> 4], lo = d.palette[p[1] & 15];
                p += 2;
                // A 4-bit run alternates the two colours of its byte: 5 pixels of 0x12 are 1, 2,
                // 1, 2, 1.
                for (int i = 0; i < count && x < w; ++i)
                    put((i & 1) ? lo : hi);
            }
            continue;
        }
        const int code = p[1];
        p += 2;
        if (code == 0) {
            nextRow();
        } else if (code == 1) {
            break;
        } else if (code == 2) {
            if (end - p < 2)
                break;
            const qint64 dx = p[0], dy = p[1];
            p += 2;
            // nextRow sets x back to 0, so the column is saved first: a skip of 3 and 2 at column
            // 10 goes on two rows later at column 13. The rows passed over are still sent, with
            // their gaps transparent.
            const qint64 keepX = x;
            for (qint64 i = 0; i < dy && y < d.height; ++i)
                nextRow();
            x = keepX + dx;
        } else {
            // Here code is the number of literal pixels, 3 or more. At 4 bits, 5 pixels take 3
            // bytes, and the padding below makes that 4.
            const qint64 bytes = d.coding == Coding::Rle24  ? 3 * code
                                 : d.coding == Coding::Rle8 ? code
                                                            : (code + 1) / 2;
            const qint64 have = std::min<qint64>(bytes, end - p);
            if (d.coding == Coding::Rle24) {
                for (qint64 i = 0; i + 3 <= have && x < w; i += 3)
                    put(rgb(p + i));
            } else if (d.coding == Coding::Rle8) {
                for (qint64 i = 0; i < have && x < w; ++i)
                    put(d.palette[p[i]]);
            } else {
                for (qint64 i = 0; i < code && i / 2 < have && x < w; ++i)
                    put(d.palette[(i & 1) ? (p[i / 2] & 15) : (p[i / 2] >> 4)]);
            }
            // A literal run cut off by the end of the data keeps the pixels that were there and
            // ends the decoding.
            if (have < bytes)
                break;
            p += bytes + (bytes & 1); // literal runs are padded to 16 bits
            // The padding byte may be absent at the end of the file; pulling p back keeps the
            // distance tests valid.
            if (p > end)
                p = end;
        }
    }
    // A stream may stop without an end-of-line code, and its last row would be lost without this.
    // Rows never reached are not sent but still make the picture transparent.
    if (y < d.height) {
        nextRow(); // the row that was being filled when the data stopped
        if (y < d.height)
            undefined = true;
    }
    result.transparent = undefined;
    return result;
}

class ImageSink final : public RowSink {
public:
    ImageSink(QImage& image, bool topDown) : image_(image), topDown_(topDown) {}
    quint32* rowBuffer(qint64 r) override
    {
        const int y = topDown_ ? int(r) : image_.height() - 1 - int(r);
        return reinterpret_cast<quint32*>(image_.scanLine(y));
    }
    void row(qint64, const quint32*) override {}

private:
    QImage& image_;
    bool topDown_;
};

} // namespace

// Run-length data ignores withAlpha, because its transparency comes only from pixels left unset.
// Embedded JPEG and PNG data must be sent elsewhere before this call; here they give an error.
Decoded decode(Bytes f, const Dib& d, bool withAlpha, RowSink& sink)
{
    switch (d.coding) {
    case Coding::Rgb:
    case Coding::BitFields:
        return decodeUncompressed(f, d, withAlpha, sink);
    case Coding::Rle4:
    case Coding::Rle8:
    case Coding::Rle24:
        return decodeRle(f, d, sink);
    case Coding::Jpeg:
    case Coding::Png:
        break;
    }
    Decoded failed;
    failed.error = QStringLiteral("not a plain bitmap");
    return failed;
}

Decoded decodeInto(Bytes f, const Dib& d, QImage& out)
{
    Decoded result;
    out = QImage(int(d.width), int(d.height), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) {
        result.error = QStringLiteral("out of memory");
        return result;
    }
    // Uncompressed rows are written whole; only RLE and cut files leave pixels unset.
    const bool whole = (d.coding == Coding::Rgb || d.coding == Coding::BitFields) &&
                       f.size - d.pixelOffset >= d.stride * d.height;
    // A new QImage holds undefined pixels, so whatever the decoder may skip has to be cleared
    // first.
    if (!whole)
        out.fill(0);
    ImageSink sink(out, d.topDown);
    // Both None and Unused decode as opaque here.
    result = decode(f, d, alphaOf(f, d) == Alpha::Real, sink);
    if (!result.error.isEmpty()) {
        out = QImage();
        return result;
    }
    // Only the format label changes and no pixel is touched, which is valid because each alpha
    // byte is already 255.
    if (!result.transparent)
        out.reinterpretAsFormat(QImage::Format_RGB32); // every pixel is opaque
    return result;
}

} // namespace bmp
} // namespace pikora::picture::detail
