/*
 * Reads and writes PNG images of 8-bit RGB or RGBA pixels in memory, using libdeflate for the
 * compressed data and checksums. Reading walks the chunks once, checking each one and collecting
 * compressed pieces and wanted texts, then inflates all rows in one call and undoes the row
 * filters from top to bottom, because each row may depend on the one above. Any other kind of PNG,
 * or a damaged one, gives no image. Writing does the reverse with unfiltered, uncompressed rows.
 * The libdeflate objects are kept per thread, so concurrent calls do not share them.
 */
#include "picture/entry_png.h"
#include "base/bytes.h"
#include "picture/png_chunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pikora::picture::detail::entry {

namespace {

constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
// At most this many bytes of raw pixel data per byte of deflate stream (png_chunks' bound).
constexpr qint64 kDeflateRatio = 1032;

bool is(const uchar* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

// Owns one libdeflate handle. Allocation can fail and leave d null, so users test it before
// inflating.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

struct Compressor {
    // Level 0 stores the data without compressing it, trading size for speed.
    libdeflate_compressor* c = libdeflate_alloc_compressor(0);
    ~Compressor() { libdeflate_free_compressor(c); }
};

// One row unfiltered in place; prior is the row above, unfiltered, or zeros.
bool unfilter(int type, uchar* row, const uchar* prior, int bytes, int bpp)
{
    // Here bpp counts bytes per pixel, and row starts after the filter byte. Sums wrap modulo 256,
    // as PNG filters require: 250 + 10 gives 4.
    switch (type) {
    case 0:
        return true;
    case 1:
        // Must run left to right, since row[i - bpp] has to be unfiltered already. The first pixel
        // has no left neighbour and stays as it is.
        for (int i = bpp; i < bytes; ++i)
            row[i] = uchar(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (int i = 0; i < bytes; ++i)
            row[i] = uchar(row[i] + prior[i]);
        return true;
    case 3:
        for (int i = 0; i < bpp; ++i)
            row[i] = uchar(row[i] + (prior[i] >> 1));
        // The sum is formed as int, so it does not wrap before halving: 200 and 100 average to
        // 150.
        for (int i = bpp; i < bytes; ++i)
            row[i] = uchar(row[i] + ((row[i - bpp] + prior[i]) >> 1));
        return true;
    case 4:
        // With nothing to the left, a and c count as 0 and the Paeth choice is always the byte
        // above.
        for (int i = 0; i < bpp; ++i)
            row[i] = uchar(row[i] + prior[i]);
        for (int i = bpp; i < bytes; ++i) {
            // Paeth picks whichever of left, above and above-left is nearest to a + b - c, with
            // ties going to a, then b. For a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so
            // b is added.
            const int a = row[i - bpp], b = prior[i], c = prior[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            row[i] = uchar(row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        return true;
    default:
        return false;
    }
}

// A text chunk's value after its keyword, inflated to at most kMaxTextBytes; nothing when it is
// damaged or longer, as png::withoutBulk leaves such a chunk out.
std::optional<QString> textValue(const uchar* type, QByteArrayView rest)
{
    const auto inflated = [](QByteArrayView z) -> std::optional<QByteArray> {
        thread_local Decompressor decompressor;
        // The fixed buffer enforces the limit: a longer text does not fit and inflating fails.
        // Passing &made lets a shorter one succeed.
        QByteArray out(png::kMaxTextBytes, Qt::Uninitialized);
        size_t made = 0;
        if (!decompressor.d ||
            libdeflate_zlib_decompress(decompressor.d, z.data(), size_t(z.size()), out.data(),
                                       size_t(out.size()), &made) != LIBDEFLATE_SUCCESS)
            return std::nullopt;
        out.truncate(qsizetype(made));
        return out;
    };
    if (is(type, "tEXt")) {
        if (rest.size() > png::kMaxTextBytes)
            return std::nullopt;
        return QString::fromLatin1(rest);
    }
    if (is(type, "zTXt")) {
        // The byte after the keyword's NUL is the compression method; 0 is deflate, the only one
        // PNG defines.
        if (rest.size() < 1 || rest[0] != 0)
            return std::nullopt;
        const std::optional<QByteArray> value = inflated(rest.sliced(1));
        return value ? std::optional<QString>(QString::fromLatin1(*value)) : std::nullopt;
    }
    // iTXt: compression flag and method, then a language tag and a translated keyword.
    if (rest.size() < 2)
        return std::nullopt;
    const bool compressed = rest[0] != 0;
    if (compressed && rest[1] != 0)
        return std::nullopt;
    rest = rest.sliced(2);
    // Each pass drops one NUL-terminated string, which may be empty: "en", NUL, NUL, "text" leaves
    // "text".
    for (int skip = 0; skip < 2; ++skip) {
        const qsizetype nul = rest.indexOf('\0');
        if (nul < 0)
            return std::nullopt;
        rest = rest.sliced(nul + 1);
    }
    if (!compressed)
        return rest.size() > png::kMaxTextBytes ? std::nullopt
                                                : std::optional<QString>(QString::fromUtf8(rest));
    const std::optional<QByteArray> value = inflated(rest);
    return value ? std::optional<QString>(QString::fromUtf8(*value)) : std::nullopt;
}

void appendBe32(QByteArray& out, quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

} // namespace

std::optional<QImage> read(QByteArrayView png, int maxSide, std::initializer_list<const char*> keys)
{
    const auto* f = reinterpret_cast<const uchar*>(png.data());
    const qint64 size = png.size();
    // The signature takes 8 bytes and a complete IHDR chunk 25: length 4, type 4, data 13, CRC 4.
    if (size < 8 + 25 || std::memcmp(f, kSignature, 8) != 0)
        return std::nullopt;
    int width = 0, height = 0, bpp = 0;
    // The IDAT chunks, which must follow one another.
    std::vector<std::pair<const uchar*, qint64>> idat;
    bool idatEnded = false, ended = false;
    std::vector<std::pair<const char*, QString>> text;
    for (qint64 pos = 8; !ended;) {
        if (size - pos < 12)
            return std::nullopt;
        const qint64 length = bytes::be32(f + pos);
        const uchar* type = f + pos + 4;
        const uchar* data = type + 4;
        // The length test must come first, as it keeps the CRC calculation inside the buffer. With
        // 67 bytes left, length may be at most 55. The CRC covers the type as well as the data,
        // hence length + 4.
        if (length > size - pos - 12 ||
            libdeflate_crc32(0, type, size_t(length + 4)) != bytes::be32(data + length))
            return std::nullopt;
        if (pos == 8) {
            if (!is(type, "IHDR") || length != 13)
                return std::nullopt;
            const quint32 w = bytes::be32(data), h = bytes::be32(data + 4);
            const int depth = data[8], colour = data[9];
            // The last three bytes are compression, filter method and interlacing; a nonzero
            // value, such as interlacing, is refused. The size limits are tested on unsigned
            // values before the casts to int.
            if (w < 1 || h < 1 || w > quint32(maxSide) || h > quint32(maxSide) || depth != 8 ||
                (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
            width = int(w);
            height = int(h);
            bpp = colour == 6 ? 4 : 3;
        } else if (is(type, "IDAT")) {
            if (idatEnded)
                return std::nullopt;
            idat.emplace_back(data, length);
        } else {
            // Any other chunk after the first IDAT closes the run, so IDAT, tEXt, IDAT is refused.
            idatEnded = !idat.empty();
            const QByteArrayView body(reinterpret_cast<const char*>(data), length);
            const qsizetype nul = body.indexOf('\0');
            const auto wanted = [&](QByteArrayView keyword) -> const char* {
                for (const char* k : keys)
                    if (keyword == QByteArrayView(k))
                        return k;
                return nullptr;
            };
            if (is(type, "IEND")) {
                // Bytes after IEND are ignored. Data that stops before IEND fails the 12-byte test
                // at the top of the loop.
                ended = true;
            } else if (is(type, "tEXt") || is(type, "zTXt") || is(type, "iTXt")) {
                const char* key = nul >= 1 && nul <= 79 ? wanted(body.first(nul)) : nullptr;
                // Comparing pointers is enough because wanted() returns the pointer held in keys.
                // The first readable value wins; a damaged one is not stored, so a later chunk
                // with the same keyword can still supply it.
                if (key && std::none_of(text.begin(), text.end(),
                                        [&](const auto& t) { return t.first == key; }))
                    if (std::optional<QString> value = textValue(type, body.sliced(nul + 1)))
                        text.emplace_back(key, std::move(*value));
            } else if (is(type, "tRNS") || !(type[0] & 0x20)) {
                // Transparency by colour, a palette, or another critical chunk: libpng's rules.
                return std::nullopt;
            }
        }
        pos += 12 + length;
    }
    if (idat.empty())
        return std::nullopt;
    // Each row carries one filter byte before its pixels: 256 x 256 RGBA gives 1024 bytes per row
    // and 262400 in all.
    const qint64 rowBytes = qint64(width) * bpp, rawSize = (rowBytes + 1) * height;
    qint64 compressed = 0;
    for (const auto& [data, length] : idat)
        compressed += length;
    // Refuses impossible sizes before allocating the pixel buffer. Those 262400 bytes need at
    // least 254 compressed bytes.
    if ((compressed + 1) * kDeflateRatio < rawSize)
        return std::nullopt;
    QByteArray joined;
    // A single IDAT is inflated where it lies. Several are joined first, since libdeflate needs
    // its whole input in one block; joined must then outlive stream.
    const uchar* stream = idat.front().first;
    if (idat.size() > 1) {
        joined.reserve(qsizetype(compressed));
        for (const auto& [data, length] : idat)
            joined.append(reinterpret_cast<const char*>(data), qsizetype(length));
        stream = reinterpret_cast<const uchar*>(joined.constData());
    }
    thread_local Decompressor decompressor;
    if (!decompressor.d)
        return std::nullopt;
    // The extra rowBytes at the end hold the zero row used as prior for the first row.
    const std::unique_ptr<uchar[]> raw(new (std::nothrow) uchar[size_t(rawSize + rowBytes)]);
    if (!raw)
        return std::nullopt;
    // The row above the first is zeros.
    uchar* const zeros = raw.get() + rawSize;
    std::memset(zeros, 0, size_t(rowBytes));
    // With a null size pointer libdeflate demands exactly rawSize bytes, so a short stream fails
    // instead of leaving rows uninitialised.
    if (libdeflate_zlib_decompress(decompressor.d, stream, size_t(compressed), raw.get(),
                                   size_t(rawSize), nullptr) != LIBDEFLATE_SUCCESS)
        return std::nullopt;
    QImage image(width, height, bpp == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    const uchar* prior = zeros;
    for (int y = 0; y < height; ++y) {
        uchar* row = raw.get() + qint64(y) * (rowBytes + 1);
        if (!unfilter(row[0], row + 1, prior, int(rowBytes), bpp))
            return std::nullopt;
        ++row;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        if (bpp == 4) {
            for (int x = 0; x < width; ++x, row += 4)
                out[x] = qRgba(row[0], row[1], row[2], row[3]);
        } else {
            for (int x = 0; x < width; ++x, row += 3)
                out[x] = qRgb(row[0], row[1], row[2]);
        }
        // The pixel loop moved row to the end of its pixels, so this steps back to their start,
        // past the filter byte.
        prior = row - rowBytes;
    }
    for (const auto& [key, value] : text)
        image.setText(QString::fromLatin1(key), value);
    return image;
}

QByteArray write(const QImage& input, const std::vector<std::pair<const char*, QString>>& keys)
{
    if (input.isNull())
        return {};
    // Decided by the format, not the pixels: an opaque image in an alpha format still gets four
    // channels.
    const bool alpha = input.hasAlphaChannel();
    const QImage::Format want = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    // Conversion also turns premultiplied colours into the straight alpha that PNG stores.
    const QImage image = input.format() == want ? input : input.convertToFormat(want);
    const int width = image.width(), height = image.height(), bpp = alpha ? 4 : 3;
    const qint64 rowBytes = qint64(width) * bpp;
    QByteArray raw(qsizetype((rowBytes + 1) * height), Qt::Uninitialized);
    uchar* o = reinterpret_cast<uchar*>(raw.data());
    for (int y = 0; y < height; ++y) {
        *o++ = 0; // filter None
        const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            *o++ = uchar(qRed(in[x]));
            *o++ = uchar(qGreen(in[x]));
            *o++ = uchar(qBlue(in[x]));
            if (alpha)
                *o++ = uchar(qAlpha(in[x]));
        }
    }
    thread_local Compressor compressor;
    if (!compressor.c)
        return {};
    QByteArray z(qsizetype(libdeflate_zlib_compress_bound(compressor.c, size_t(raw.size()))),
                 Qt::Uninitialized);
    const size_t made = libdeflate_zlib_compress(compressor.c, raw.constData(), size_t(raw.size()),
                                                 z.data(), size_t(z.size()));
    // Zero is libdeflate's sign that the output did not fit.
    if (made == 0)
        return {};
    z.truncate(qsizetype(made));

    QByteArray out;
    out.reserve(z.size() + 512);
    // The explicit 8 leaves out the array's terminating NUL.
    out.append(kSignature, 8);
    QByteArray header;
    appendBe32(header, quint32(width));
    appendBe32(header, quint32(height));
    header.append(char(8));
    header.append(char(alpha ? 6 : 2));
    header.append(3, '\0');
    png::appendChunk(out, "IHDR", header);
    for (const auto& [key, value] : keys) {
        // tEXt holds Latin-1 only: "é" (U+00E9) fits, while "€" (U+20AC) switches the whole value
        // to iTXt. An empty value goes out as tEXt.
        const bool latin1 =
            std::all_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 256; });
        // Uncompressed iTXt (flag, method, no language, no translated key) for any other text.
        png::appendChunk(out, latin1 ? "tEXt" : "iTXt",
                         QByteArray(key) + '\0' +
                             (latin1 ? value.toLatin1() : QByteArray(4, '\0') + value.toUtf8()));
    }
    png::appendChunk(out, "IDAT", z);
    png::appendChunk(out, "IEND", {});
    return out;
}

} // namespace pikora::picture::detail::entry
