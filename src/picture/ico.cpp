#include "base/bytes.h"
#include "base/halftone.h"
#include "picture/bmp_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pikora::picture::detail {

namespace {

bool isPng(Bytes b)
{
    return b.size >= 8 && std::memcmp(b.data, "\x89PNG\r\n\x1a\n", 8) == 0;
}

struct Entry {
    Bytes bytes; // the entry's data, cut to the file
    int width = 0;
    int height = 0;
    int depth = 0;
    bool png = false;
    int index = 0;
};

// Icons hold at most 256 x 256 (some 1024 x 1024 PNG); a larger claim is a broken entry, not
// a reason to decode hundreds of megapixels for a 32 x 32 picture.
constexpr qint64 kMaxEntrySide = 1024;

// Reads an entry's real size and depth from its data: the directory's bytes are often wrong
// (and in a cursor the depth fields hold the hot spot).
bool describe(Entry& e)
{
    if (e.png) {
        if (e.bytes.size < 29 || std::memcmp(e.bytes.data + 12, "IHDR", 4) != 0)
            return false;
        bytes::BeReader png = e.bytes.be();
        const quint32 w = png.u32(16), h = png.u32(20);
        if (w == 0 || h == 0 || w > kMaxEntrySide || h > kMaxEntrySide)
            return false;
        e.width = int(w);
        e.height = int(h);
        const int bitDepth = e.bytes.data[24];
        static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const int colourType = e.bytes.data[25];
        e.depth = bitDepth * (colourType < 7 ? kChannels[colourType] : 1);
        return true;
    }
    bmp::Dib dib;
    if (!bmp::parse(e.bytes, 0, -1, dib, true).isEmpty())
        return false;
    if (dib.coding == bmp::Coding::Jpeg || dib.coding == bmp::Coding::Png)
        return false;
    if (dib.width > kMaxEntrySide || dib.height > kMaxEntrySide)
        return false;
    e.width = int(dib.width);
    e.height = int(dib.height);
    e.depth = dib.bpp;
    return true;
}

// The order in which entries are tried: the exact size class (deepest colour first), then the
// nearest larger size, then the nearest smaller one.
bool better(const Entry& a, const Entry& b)
{
    auto rank = [](const Entry& e) {
        if (e.width == kLargeIconSize && e.height == kLargeIconSize)
            return 0;
        return e.width >= kLargeIconSize && e.height >= kLargeIconSize ? 1 : 2;
    };
    const int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra < rb;
    const qint64 areaA = qint64(a.width) * a.height, areaB = qint64(b.width) * b.height;
    if (ra == 1 && areaA != areaB)
        return areaA < areaB;
    if (ra == 2 && areaA != areaB)
        return areaA > areaB;
    if (a.depth != b.depth)
        return a.depth > b.depth;
    return a.index < b.index;
}

// The colour bitmap, then the AND mask (1 = transparent) unless 32-bit pixels carry alpha.
QImage decodeDib(Bytes b)
{
    bmp::Dib dib;
    if (!bmp::parse(b, 0, -1, dib, true).isEmpty())
        return {};
    QImage image;
    if (!bmp::decodeImage(b, dib, image).error.isEmpty())
        return {};
    const bmp::Alpha alpha = bmp::alphaOf(b, dib);
    if (dib.hasAlphaField && alpha != bmp::Alpha::Unused)
        return image;

    const qint64 maskStride = (dib.width + 31) / 32 * 4;
    const qint64 maskStart = dib.pixelOffset + dib.stride * dib.height;
    for (qint64 r = 0; r < dib.height; ++r) {
        const qint64 start = maskStart + r * maskStride;
        if (start + maskStride > b.size)
            break; // a missing mask leaves the pixels opaque
        const uchar* m = b.data + start;
        const int y = int(dib.height - 1 - r);
        for (qint64 x = 0; x < dib.width; ++x) {
            if (!((m[x >> 3] >> (7 - (x & 7))) & 1))
                continue;
            if (image.format() != QImage::Format_ARGB32_Premultiplied)
                image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            reinterpret_cast<quint32*>(image.scanLine(y))[x] = 0;
        }
    }
    return image;
}

QImage toSizeClass(const QImage& image)
{
    const QSize target(kLargeIconSize, kLargeIconSize);
    if (image.size() == target)
        return image;
    if (image.width() >= target.width() && image.height() >= target.height())
        return halftone::stretch(image, target);
    // Enlarging: whole multiples keep their pixels crisp, as the desktop draws small icons.
    const bool whole = target.width() % image.width() == 0 && target.height() % image.height() == 0;
    return image.scaled(target, Qt::IgnoreAspectRatio,
                        whole ? Qt::FastTransformation : Qt::SmoothTransformation);
}

} // namespace

Picture loadIco(Bytes file, const Request& request)
{
    if (file.size < 6)
        return failure(QStringLiteral("truncated icon directory"));
    bytes::LeReader directory = file.le();
    const qint64 declared = directory.u16(4);
    const qint64 count = std::min(declared, (file.size - 6) / 16);
    if (count <= 0)
        return failure(QStringLiteral("empty icon directory"));

    std::vector<Entry> entries;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 offset = directory.u32(6 + 16 * size_t(i) + 12);
        if (offset < 6 || offset >= file.size)
            continue;
        // The entry's stated length is often wrong; its data ends where the header says, and
        // the file's end bounds every read.
        Entry e;
        e.bytes = Bytes{file.data + offset, file.size - offset};
        e.png = isPng(e.bytes);
        e.index = int(i);
        if (describe(e))
            entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), better);

    QString reason; // why the last entry tried failed, when it says
    for (const Entry& e : entries) {
        QImage image;
        if (e.png) {
            Picture png = loadPng(e.bytes, Request{});
            image = std::move(png.image);
            reason = png.error;
        } else {
            image = decodeDib(e.bytes);
            reason.clear();
        }
        if (image.isNull())
            continue;
        return finish(toSizeClass(image), QSize(kLargeIconSize, kLargeIconSize), request);
    }
    if (entries.empty())
        return failure(QStringLiteral("no usable icon entry"));
    return failure(reason.isEmpty() ? QStringLiteral("no icon entry could be decoded")
                                    : QStringLiteral("no icon entry could be decoded: ") + reason);
}

} // namespace pikora::picture::detail
