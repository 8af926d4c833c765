#include "picture/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace pikora::picture::detail::png {

namespace {

constexpr qint64 kSignatureSize = 8;

bool is(const uchar* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

QString chunkName(const uchar* type)
{
    for (int i = 0; i < 4; ++i)
        if (!std::isalpha(type[i]))
            return QStringLiteral("a chunk");
    return QStringLiteral("the %1 chunk")
        .arg(QLatin1String(reinterpret_cast<const char*>(type), 4));
}

void appendBe32(QByteArray& out, quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// A zlib stream inflated to at most `limit` bytes; false when it is damaged or makes more.
bool inflateAtMost(QByteArrayView in, qsizetype limit, QByteArray& out)
{
    z_stream z{};
    if (::inflateInit(&z) != Z_OK)
        return false;
    out.resize(limit + 1);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int status = ::inflate(&z, Z_FINISH);
    const qsizetype made = out.size() - qsizetype(z.avail_out);
    ::inflateEnd(&z);
    out.truncate(made);
    return status == Z_STREAM_END && made <= limit;
}

// The kept form of a text chunk: tEXt for tEXt and zTXt, an uncompressed iTXt for iTXt; false
// when it is none of the wanted keys, damaged, or too long.
bool keptText(const uchar* type, QByteArrayView data, std::initializer_list<QByteArrayView> keys,
              QByteArray& keyword, QByteArray& out, bool& international)
{
    const qsizetype nul = data.indexOf('\0');
    if (nul < 1 || nul > 79)
        return false;
    keyword = data.first(nul).toByteArray();
    if (std::none_of(keys.begin(), keys.end(), [&](QByteArrayView k) { return k == keyword; }))
        return false;
    QByteArrayView rest = data.sliced(nul + 1);
    international = is(type, "iTXt");
    if (is(type, "tEXt")) {
        if (rest.size() > kMaxTextBytes)
            return false;
        out = data.toByteArray();
        return true;
    }
    QByteArray text;
    if (is(type, "zTXt")) {
        if (rest.isEmpty() || rest[0] != 0 || !inflateAtMost(rest.sliced(1), kMaxTextBytes, text))
            return false;
        out = keyword + '\0' + text;
        return true;
    }
    // iTXt: compression flag and method, language tag, translated keyword, text.
    if (rest.size() < 2)
        return false;
    const bool compressed = rest[0] != 0;
    if (compressed && rest[1] != 0)
        return false;
    QByteArrayView tail = rest.sliced(2);
    const qsizetype language = tail.indexOf('\0');
    const qsizetype translated = language < 0 ? -1 : tail.indexOf('\0', language + 1);
    if (translated < 0)
        return false;
    const QByteArrayView head = tail.first(translated + 1), value = tail.sliced(translated + 1);
    if (compressed ? !inflateAtMost(value, kMaxTextBytes, text) : value.size() > kMaxTextBytes)
        return false;
    out = keyword + '\0' + '\0' + '\0' + head.toByteArray() +
          (compressed ? text : value.toByteArray());
    return true;
}

} // namespace

void appendChunk(QByteArray& out, const char* type, QByteArrayView data)
{
    appendBe32(out, quint32(data.size()));
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data);
    const auto* body = reinterpret_cast<const Bytef*>(out.constData() + start);
    appendBe32(out, quint32(::crc32(::crc32(0, nullptr, 0), body, uInt(out.size() - start))));
}

// libpng allocates an ancillary chunk whole, as long as its header says, and the whole image
// before the first row. A file that cannot hold what either claims is refused first: deflate
// makes at most 1032 bytes of 1, so less pixel data than that share cannot fill the image.
QString refuse(Bytes f)
{
    constexpr qint64 kDeflateRatio = 1032;
    qint64 pos = kSignatureSize, pixelData = 0, rawBytes = 0;
    QSize size;
    bytes::BeReader file = f.be();
    while (f.size - pos >= 8) {
        const qint64 length = file.u32(size_t(pos));
        const uchar* type = f.data + pos + 4;
        const qint64 left = std::max<qint64>(f.size - pos - 12, 0);
        if (is(type, "IDAT")) {
            pixelData += std::min(length, left); // cut short: the decoder keeps what came
        } else if (length > left) {
            return QStringLiteral("refused: %1 claims %2 bytes, more than the %3 left in the file")
                .arg(chunkName(type))
                .arg(length)
                .arg(left);
        }
        if (is(type, "IHDR") && length >= 13 && !size.isValid()) {
            // Clamped so the product cannot overflow; the reader refuses such sides anyway.
            const qint64 w = std::min<qint64>(file.u32(size_t(pos) + 8), 1 << 24);
            const qint64 h = std::min<qint64>(file.u32(size_t(pos) + 12), 1 << 24);
            static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
            const int depth = file.u8(size_t(pos) + 16), colourType = file.u8(size_t(pos) + 17);
            const int bits = depth * (colourType < 7 ? kChannels[colourType] : 1);
            size = QSize(int(std::min<qint64>(w, INT_MAX)), int(std::min<qint64>(h, INT_MAX)));
            rawBytes = h * (1 + (w * bits + 7) / 8);
        }
        if (is(type, "IEND"))
            break;
        pos += 12 + length;
    }
    if (size.isValid() && (pixelData + 1) * kDeflateRatio < rawBytes)
        return QStringLiteral("refused: %1 bytes of pixel data cannot fill a %2 x %3 image")
            .arg(pixelData)
            .arg(size.width())
            .arg(size.height());
    return {};
}

QByteArray withoutBulk(Bytes f, std::initializer_list<QByteArrayView> keys)
{
    auto bulk = [](const uchar* type) {
        return is(type, "tEXt") || is(type, "zTXt") || is(type, "iTXt") || is(type, "iCCP") ||
               is(type, "sPLT");
    };
    // Most files have nothing to leave out and are read in place.
    bool any = false;
    bytes::BeReader file = f.be();
    for (qint64 pos = kSignatureSize; !any && f.size - pos >= 12;) {
        const qint64 length = file.u32(size_t(pos));
        any = bulk(f.data + pos + 4);
        if (is(f.data + pos + 4, "IEND") || length > f.size - pos - 12)
            break;
        pos += 12 + length;
    }
    if (!any)
        return {};

    QByteArray out;
    out.reserve(qsizetype(f.size));
    out.append(reinterpret_cast<const char*>(f.data), qsizetype(std::min(f.size, kSignatureSize)));
    std::vector<QByteArray> seen;
    qint64 pos = kSignatureSize;
    while (f.size - pos >= 12) {
        const qint64 length = file.u32(size_t(pos));
        const uchar* type = f.data + pos + 4;
        // A chunk cut short goes to the reader as it is: it reports the damage.
        if (length > f.size - pos - 12) {
            out.append(reinterpret_cast<const char*>(f.data + pos), qsizetype(f.size - pos));
            return out;
        }
        const QByteArrayView data(f.data + pos + 8, qsizetype(length));
        if (!bulk(type)) {
            out.append(reinterpret_cast<const char*>(f.data + pos), qsizetype(12 + length));
        } else if (keys.size() > 0 && length <= 2 * kMaxTextBytes && !is(type, "iCCP") &&
                   !is(type, "sPLT")) {
            QByteArray keyword, kept;
            bool international = false;
            if (keptText(type, data, keys, keyword, kept, international) &&
                std::find(seen.begin(), seen.end(), keyword) == seen.end()) {
                seen.push_back(keyword);
                appendChunk(out, international ? "iTXt" : "tEXt", kept);
            }
        }
        pos += 12 + length;
        if (is(type, "IEND"))
            break;
    }
    return out;
}

} // namespace pikora::picture::detail::png
