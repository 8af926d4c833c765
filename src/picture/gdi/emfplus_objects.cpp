/*
 * Turns the raw bytes of EMF+ objects into the structures the player draws with. readObject picks
 * a reader by object type and yields an empty variant when that reader refuses the data. The
 * readers take fields at fixed offsets through Data, then step a cursor over optional blocks
 * announced by flag bits, so the order of those steps is the file's layout. Objects nest: a pen
 * ends in a brush, a texture brush in an image, and paths sit inside regions, caps and gradients.
 * Counts and lengths from the file are checked against the data before anything is reserved or
 * read in bulk.
 */
#include "picture/gdi/emfplus_objects.h"

#include "picture/gdi/dib.h"
#include "picture/gdi/emf_player.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace pikora::gdi::emfplus {

namespace {

// Geometry beyond this many units is taken as damage; it keeps the painter's arithmetic sane.
constexpr double kMaxCoordinate = 1e7;
// Nesting and size of region trees.
constexpr int kMaxRegionDepth = 256;
// The depth limit bounds recursion and the node limit bounds the total work, since shallow trees
// can be large too: a full binary tree of 12 levels already has 4095 nodes.
constexpr int kMaxRegionNodes = 4096;
// The side that embedded bitmaps are reduced to before they are drawn: larger gains nothing
// in a picture of at most 4096 pixels.
constexpr int kMaxImageSide = 4096;

// Bits of a brush's flags field. A set bit announces an optional block after the fixed fields, and
// the block has to be stepped over before the next one can be found.
enum : quint32 {
    BrushDataPath = 0x01,
    BrushDataTransform = 0x02,
    BrushDataPresetColors = 0x04,
    BrushDataBlendFactorsH = 0x08,
    BrushDataBlendFactorsV = 0x10,
    BrushDataFocusScales = 0x40,
};

// Bits of a pen's flags field. The optional fields are stored in ascending bit order, so readPen
// has to test them in this order, and must advance even over those it doesn't use.
enum : quint32 {
    PenDataTransform = 0x0001,
    PenDataStartCap = 0x0002,
    PenDataEndCap = 0x0004,
    PenDataJoin = 0x0008,
    PenDataMiterLimit = 0x0010,
    PenDataLineStyle = 0x0020,
    PenDataDashedLineCap = 0x0040,
    PenDataDashedLineOffset = 0x0080,
    PenDataDashedLine = 0x0100,
    PenDataNonCenter = 0x0200,
    PenDataCompoundLine = 0x0400,
    PenDataCustomStartCap = 0x0800,
    PenDataCustomEndCap = 0x1000,
};

// Widens a two's complement number of `bits` bits; higher bits of v must be clear. Flipping the
// sign bit and subtracting it again does this without a branch: for 7 bits, 0x7F becomes 0x3F -
// 0x40 = -1, and 0x3F becomes 0x7F - 0x40 = 63.
qint32 signExtend(quint32 v, int bits)
{
    const quint32 sign = 1u << (bits - 1);
    return qint32((v ^ sign) - sign);
}

// Interpolates each channel, alpha included, from a (t = 0) to b (t = 1).
QColor mix(const QColor& a, const QColor& b, double t)
{
    // Blend factors come from the file unchecked; one outside 0..1 would extrapolate past the two
    // colours.
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Blend colours (positions and colours) or blend factors (positions and the share of `to`)
// at `at`; false when they do not fit. Stops are sorted and kept within 0..1.
bool readBlend(Data& d, size_t& at, bool colours, const QColor& from, const QColor& to,
               std::vector<std::pair<double, QColor>>& stops)
{
    // A count, then the positions as one array, then the values as another, 4 bytes an item. With
    // count 3 the positions lie at +4, +8 and +12, the values at +16, +20 and +24, and `at` moves
    // on by 28. The single check with 8 bytes an item covers both arrays; if it fails, `at` and
    // `stops` stay as they were.
    const quint32 count = d.u32(at);
    if (!d.ok() || !d.bytes().array(at + 4, count, 8))
        return false;
    std::vector<std::pair<double, QColor>> out;
    out.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        const double position = std::clamp(d.f32(at + 4 + size_t(i) * 4), 0.0, 1.0);
        const size_t value = at + 4 + size_t(count) * 4 + size_t(i) * 4;
        out.emplace_back(position, colours ? argb(d.u32(value)) : mix(from, to, d.f32(value)));
    }
    at += 4 + size_t(count) * 8;
    // Stable, because two stops at the same position make a hard edge, and swapping them would
    // swap the colours on its two sides.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // An empty blend is still well formed: the caller keeps its default stops, and `at` has moved
    // past the count.
    if (!out.empty())
        stops = std::move(out);
    return true;
}

// Reads a custom line cap into a fill path, a line path or both. Type 1 is described by
// measurements and gets its path built here; other types carry their paths in the data.
bool readCap(Data d, Cap& out)
{
    const quint32 type = d.u32(4);
    if (!d.ok())
        return false;
    if (type == 1) { // an adjustable arrow: width and height in pen widths
        const double w = d.f32(8), h = d.f32(12), inset = d.f32(16);
        const bool filled = d.u32(20) != 0;
        out.widthScale = d.f32(40);
        if (!d.ok() || w <= 0 || h <= 0)
            return false;
        // The tip is at the origin and the base at y = -h. A filled arrow gets a fourth corner
        // that notches the base: width 4, height 4 and inset 1 give (-2,-4), (0,0), (2,-4),
        // (0,-3). An unfilled one stays an open V, for which the inset plays no part.
        QPainterPath arrow;
        arrow.moveTo(-w / 2, -h);
        arrow.lineTo(0, 0);
        arrow.lineTo(w / 2, -h);
        if (filled) {
            arrow.lineTo(0, -h + inset);
            arrow.closeSubpath();
            out.fill = arrow;
        } else {
            out.line = arrow;
        }
        return true;
    }
    const quint32 flags = d.u32(8);
    out.widthScale = d.f32(36);
    size_t at = 56;
    // Bit 1 announces the fill path and bit 2 the line path, stored in that order, each after its
    // length in bytes. The length, not what readPath consumed, leads to the next one.
    for (const quint32 bit : {1u, 2u}) {
        if (!(flags & bit))
            continue;
        const quint32 length = d.u32(at);
        Path p;
        if (!d.ok() || !readPath(d.part(at + 4, length), p))
            return false;
        (bit == 1 ? out.fill : out.line) = p.path;
        at += 4 + size_t(length);
    }
    return d.ok();
}

// Fixed fields up to offset 20, then the optional ones, then the brush in whatever bytes remain.
// One field skipped wrongly would shift the brush, so a pen whose brush can't be read is refused
// as a whole.
bool readPen(Data d, Pen& out)
{
    const quint32 flags = d.u32(8);
    out.unit = d.u32(12);
    out.width = std::abs(d.f32(16));
    size_t at = 20;
    if (flags & PenDataTransform)
        at += 24; // a pen transform only reshapes the nib; not drawn
    // Here and below, std::exchange hands the old offset to the read and leaves the cursor just
    // past the 4-byte field.
    if (flags & PenDataStartCap)
        out.startCap = d.u32(std::exchange(at, at + 4));
    if (flags & PenDataEndCap)
        out.endCap = d.u32(std::exchange(at, at + 4));
    if (flags & PenDataJoin)
        out.join = d.u32(std::exchange(at, at + 4));
    if (flags & PenDataMiterLimit)
        out.miterLimit = std::clamp(d.f32(std::exchange(at, at + 4)), 1.0, 1000.0);
    if (flags & PenDataLineStyle)
        out.dashStyle = d.u32(std::exchange(at, at + 4));
    if (flags & PenDataDashedLineCap)
        out.dashCap = d.u32(std::exchange(at, at + 4));
    if (flags & PenDataDashedLineOffset)
        out.dashOffset = d.f32(std::exchange(at, at + 4));
    if (flags & PenDataDashedLine) {
        const quint32 count = d.u32(at);
        if (!d.ok() || !d.bytes().array(at + 4, count, 4))
            return false;
        // At most 64 dashes are kept, but the cursor below moves by the full count: an array of
        // 100 stores 64 and skips 404 bytes.
        for (quint32 i = 0; i < count && i < 64; ++i)
            out.dashes.push_back(std::clamp(d.f32(at + 4 + size_t(i) * 4), 0.0, 1000.0));
        at += 4 + size_t(count) * 4;
        // Writers give a dash array without a style: the array is the style then.
        if (!(flags & PenDataLineStyle) && !out.dashes.empty())
            out.dashStyle = 5;
    }
    if (flags & PenDataNonCenter)
        at += 4;
    if (flags & PenDataCompoundLine) {
        const quint32 count = d.u32(at);
        if (!d.ok() || !d.bytes().array(at + 4, count, 4))
            return false;
        at += 4 + size_t(count) * 4; // compound lines are drawn as one
    }
    // Start cap before end cap, each after its size. A cap that readCap rejects is dropped without
    // losing the pen, as the size still tells where the next part begins.
    for (const quint32 bit : {quint32(PenDataCustomStartCap), quint32(PenDataCustomEndCap)}) {
        if (!(flags & bit))
            continue;
        const quint32 size = d.u32(at);
        Cap cap;
        if (d.ok() && readCap(d.part(at + 4, size), cap))
            (bit == PenDataCustomStartCap ? out.customStart : out.customEnd) = cap;
        at += 4 + size_t(size);
    }
    // Has to come before the subtraction: the sizes are unsigned, so a cursor beyond the end would
    // wrap round to a huge length.
    if (!d.ok() || at > d.size())
        return false;
    return readBrush(d.part(at, d.size() - at), out.brush);
}

// Reads one node and, for an operator, its two children, which follow it directly, left before
// right. The cursor and the node count are shared by the whole recursion, so each call leaves `at`
// where its sibling starts.
bool readRegionNode(Data& d, size_t& at, int depth, int& nodes, Region& out)
{
    if (depth > kMaxRegionDepth || ++nodes > kMaxRegionNodes)
        return false;
    const quint32 type = d.u32(at);
    if (!d.ok())
        return false;
    at += 4;
    switch (type) {
    case 0x10000000: { // a rectangle
        const QRectF r = d.rectF(at).normalized();
        at += 16;
        out = Region{};
        out.path.addRect(r);
        return d.ok();
    }
    case 0x10000001: { // a path
        const quint32 length = d.u32(at);
        Path p;
        if (!d.ok() || !readPath(d.part(at + 4, length), p))
            return false;
        at += 4 + size_t(length);
        out = Region{p.path, false};
        return true;
    }
    case 0x10000002: // empty
        out = Region{};
        return true;
    case 0x10000003: // infinite
        // The complement of an empty path is the whole plane, so an infinite region needs no
        // oversized rectangle and combines exactly with others.
        out = Region{{}, true};
        return true;
    default:
        break;
    }
    // What is left are operators, whose numbers are passed on as combine's modes. Mode 0, replace,
    // isn't accepted in a tree.
    if (type < 1 || type > 5)
        return false;
    Region left, right;
    if (!readRegionNode(d, at, depth + 1, nodes, left) ||
        !readRegionNode(d, at, depth + 1, nodes, right))
        return false;
    out = combine(left, right, type);
    return true;
}

// The root node starts at offset 8. Nodes are counted as they are read rather than taken from a
// number in the file.
bool readRegion(Data d, Region& out)
{
    size_t at = 8;
    int nodes = 0;
    return readRegionNode(d, at, 0, nodes, out);
}

// Decodes an image stored as a complete picture file. The QByteArray only borrows `bytes`, which
// must stay alive until decoding is done.
QImage readCompressed(const uchar* bytes, size_t size)
{
    const QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(size));
    if (data.startsWith("BM") && size > 14) {
        // A BMP file: its info header follows the file header, the bits at the offset it names.
        const quint32 bits = bytes::LeReader(bytes, size).u32(10);
        // An offset that points into the 14-byte file header or past the end is replaced by -1
        // instead of being passed on.
        Dib dib = readDib(QByteArrayView(data), 14, bits >= 14 && bits < size ? qint64(bits) : -1);
        return dib.image;
    }
    return readEmbeddedPicture(data, kMaxBitmapPixels * 4, kMaxImageSide);
}

// Pixel formats: the low byte numbers them, bits 8-15 give the bits per pixel.
enum : quint32 {
    // For example, 0x0026200A is number 0x0A with 0x20 = 32 bits per pixel. Bit 0x00010000 is set
    // in the indexed formats alone, which is how readPixels knows that a palette comes first.
    Format1bppIndexed = 0x00030101,
    Format4bppIndexed = 0x00030402,
    Format8bppIndexed = 0x00030803,
    Format16bppGrayScale = 0x00101004,
    Format16bppRGB555 = 0x00021005,
    Format16bppRGB565 = 0x00021006,
    Format16bppARGB1555 = 0x00061007,
    Format24bppRGB = 0x00021808,
    Format32bppRGB = 0x00022009,
    Format32bppARGB = 0x0026200A,
    Format32bppPARGB = 0x000E200B,
    Format48bppRGB = 0x0010300C,
    Format64bppARGB = 0x0034400D,
    Format64bppPARGB = 0x001A400E,
};

// Converts raw rows, first row on top, to straight-alpha ARGB32. A null image stands for any
// failure, and readImage refuses it.
QImage readPixels(Data d, qint32 width, qint32 height, qint32 stride, quint32 format)
{
    const quint32 bpp = (format >> 8) & 0xFF;
    // A row has to fit its stride: 3 pixels of 24 bits need 72 bits, so at least 9 bytes. The
    // products are taken in 64 bits because 32 could overflow on damaged sizes.
    if (width <= 0 || height <= 0 || qint64(width) * height > kMaxBitmapPixels || bpp == 0 ||
        stride <= 0 || qint64(stride) * 8 < qint64(width) * bpp)
        return {};
    size_t at = 0;
    std::vector<QRgb> palette;
    if (format & 0x00010000) { // indexed: a palette first
        const quint32 count = d.u32(4);
        if (!d.ok() || count > 256 || !d.bytes().array(8, count, 4))
            return {};
        for (quint32 i = 0; i < count; ++i)
            palette.push_back(argb(d.u32(8 + size_t(i) * 4)).rgba());
        at = 8 + size_t(count) * 4;
    }
    // Asks for height rows of full stride, so the row pointers in the loop below stay inside the
    // data.
    const uchar* bits = d.bytes().array(at, quint64(stride), size_t(height));
    if (!bits)
        return {};
    QImage out(width, height, QImage::Format_ARGB32);
    if (out.isNull())
        return {};
    // An index beyond a short palette gives opaque black instead of reading past its end.
    auto paletteColour = [&](quint32 i) { return i < palette.size() ? palette[i] : 0xFF000000u; };
    for (qint32 y = 0; y < height; ++y) {
        const uchar* row = bits + size_t(y) * size_t(stride);
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (qint32 x = 0; x < width; ++x) {
            const uchar* p = row + size_t(x) * bpp / 8;
            QRgb c = 0xFF000000u;
            switch (format) {
            case Format1bppIndexed:
                // The leftmost pixel is in the highest bit: x = 10 is in byte 1, shifted right by
                // 5. With 4 bits per pixel, likewise, an even x takes the high half of its byte.
                c = paletteColour((row[x / 8] >> (7 - x % 8)) & 1);
                break;
            case Format4bppIndexed:
                c = paletteColour((row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF);
                break;
            case Format8bppIndexed:
                c = paletteColour(p[0]);
                break;
            case Format16bppGrayScale:
                c = qRgb(p[1], p[1], p[1]);
                break;
            case Format16bppRGB555:
            case Format16bppARGB1555: {
                const quint16 v = quint16(p[0] | p[1] << 8);
                // Five-bit channels are scaled by 255/31, so that 31 becomes 255 and not 248; 16
                // becomes 131.
                const int r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                c = qRgba(r * 255 / 31, g * 255 / 31, b * 255 / 31,
                          format == Format16bppARGB1555 && !(v & 0x8000) ? 0 : 255);
                break;
            }
            case Format16bppRGB565: {
                const quint16 v = quint16(p[0] | p[1] << 8);
                c = qRgb(((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63,
                         (v & 31) * 255 / 31);
                break;
            }
            case Format24bppRGB:
                c = qRgb(p[2], p[1], p[0]);
                break;
            case Format32bppRGB:
                // The fourth byte carries no alpha in this format and is ignored; the pixel is
                // opaque.
                c = qRgb(p[2], p[1], p[0]);
                break;
            case Format32bppARGB:
                c = qRgba(p[2], p[1], p[0], p[3]);
                break;
            case Format32bppPARGB: {
                // Premultiplied: back to straight alpha, channels never above alpha.
                const int a = p[3];
                // A stored 64 at alpha 128 gives 64 * 255 / 128 = 127. Alpha 0 is handled apart to
                // avoid dividing by zero, and the minimum catches damaged pixels whose channel
                // exceeds their alpha.
                auto straight = [a](int v) { return a ? std::min(255, v * 255 / a) : 0; };
                c = qRgba(straight(p[2]), straight(p[1]), straight(p[0]), a);
                break;
            }
            case Format48bppRGB:
                c = qRgb(p[5], p[3], p[1]);
                break;
            case Format64bppARGB:
            case Format64bppPARGB: {
                const int a = p[7];
                auto channel = [&](int v) {
                    return format == Format64bppPARGB ? (a ? std::min(255, v * 255 / a) : 0) : v;
                };
                c = qRgba(channel(p[5]), channel(p[3]), channel(p[1]), a);
                break;
            }
            // An unknown format is noticed at the first pixel and drops the image.
            default:
                return {};
            }
            dst[x] = c;
        }
    }
    return out;
}

} // namespace

// Alpha is in the top byte: 0x80FF0000 is red at alpha 128.
QColor argb(quint32 v)
{
    return QColor(int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF), int(v >> 24));
}

// The readers here take their floats through this, so they needn't deal with NaN, infinity or huge
// values themselves.
double Data::f32(size_t at)
{
    const double v = b_.f32(at);
    // Must precede the clamp, which lets NaN through because comparisons with it are false.
    if (!std::isfinite(v))
        return 0;
    return std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

QTransform Data::matrix(size_t at)
{
    // Scale and shear factors may be small but not huge; offsets are coordinates.
    auto factor = [&](size_t o) { return std::clamp(f32(at + o), -1e6, 1e6); };
    return QTransform(factor(0), factor(4), factor(8), factor(12), f32(at + 16), f32(at + 20));
}

// Reads points in one of three encodings: relative steps, 16-bit integers or floats. The relative
// flag wins over the compressed one. Relative points vary in length, so `end` is the way for a
// caller to find what follows them; on failure the result is empty and `end` is left untouched.
std::vector<QPointF> Data::points(size_t at, quint32 count, quint32 flags, size_t* end)
{
    std::vector<QPointF> out;
    if (flags & kRelative) {
        // At least one byte a coordinate.
        if (!b_.array(at, count, 2))
            return {};
        // The check above ties count to the data's size, so a damaged count can't reserve memory
        // without limit.
        out.reserve(count);
        QPointF last(0, 0);
        size_t p = at;
        // A clear high bit means one byte holding a 7-bit step, -64 to 63; a set one means two
        // bytes, high byte first, holding 15 bits, -16384 to 16383. So 0x7F is -1, and 0x81 0x00
        // is 256.
        auto step = [&]() -> double {
            const quint8 b0 = b_.u8(p);
            if (b0 & 0x80) {
                const quint32 v = quint32(b0 & 0x7F) << 8 | b_.u8(p + 1);
                p += 2;
                return signExtend(v, 15);
            }
            p += 1;
            return signExtend(b0 & 0x7F, 7);
        };
        for (quint32 i = 0; i < count && b_.ok(); ++i) {
            // Two statements, because step moves the cursor and C++ doesn't fix the order in which
            // function arguments are evaluated; x is stored before y.
            const double dx = step();
            const double dy = step();
            last += QPointF(dx, dy);
            // Relative steps bypass f32 and its limit, and many of them can add up, so the running
            // sum is clamped here.
            last = QPointF(std::clamp(last.x(), -kMaxCoordinate, kMaxCoordinate),
                           std::clamp(last.y(), -kMaxCoordinate, kMaxCoordinate));
            out.push_back(last);
        }
        if (!b_.ok())
            return {};
        if (end)
            *end = p;
        return out;
    }
    const bool compressed = flags & kCompressed;
    const size_t item = compressed ? 4 : 8;
    if (!b_.array(at, count, item))
        return {};
    out.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        const size_t o = at + size_t(i) * item;
        // The cast to qint16 restores the sign: 0xFFFF is -1, not 65535.
        if (compressed)
            out.emplace_back(qint16(b_.u16(o)), qint16(b_.u16(o + 2)));
        else
            out.push_back(pointF(o));
    }
    if (end)
        *end = at + size_t(count) * item;
    return out;
}

std::vector<QRectF> Data::rects(size_t at, quint32 count, bool compressed)
{
    const size_t item = compressed ? 8 : 16;
    if (!b_.array(at, count, item))
        return {};
    std::vector<QRectF> out;
    out.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        const size_t o = at + size_t(i) * item;
        if (compressed)
            out.emplace_back(qint16(b_.u16(o)), qint16(b_.u16(o + 2)), qint16(b_.u16(o + 4)),
                             qint16(b_.u16(o + 6)));
        else
            out.push_back(rectF(o));
    }
    return out;
}

// Combines two regions, each a path or everything outside a path. Intersection and inversion are
// the basis, and the other modes are built from them, so infinite regions need no case of their
// own.
Region combine(const Region& a, const Region& b, quint32 mode)
{
    auto invert = [](Region r) {
        r.complement = !r.complement;
        return r;
    };
    // Intersection and union of sets that may be complements of their paths.
    auto meet = [](const Region& x, const Region& y) -> Region {
        if (!x.complement && !y.complement)
            return {x.path.intersected(y.path), false};
        if (!x.complement)
            return {x.path.subtracted(y.path), false};
        if (!y.complement)
            return {y.path.subtracted(x.path), false};
        // Outside both paths is outside their union. This is the one case where an intersection
        // remains a complement.
        return {x.path.united(y.path), true};
    };
    // De Morgan's rule: a point is in either set unless it is outside both. For two plain paths
    // the inversions cancel and leave their union.
    auto join = [&](const Region& x, const Region& y) {
        return invert(meet(invert(x), invert(y)));
    };
    switch (mode) {
    case 0: // replace
        return b;
    case 1:
        return meet(a, b);
    case 2:
        return join(a, b);
    case 3:
        // Exclusive or: a without b, joined with b without a. If a is infinite, this leaves
        // everything outside b.
        return join(meet(a, invert(b)), meet(invert(a), b));
    case 4: // exclude: a but not b
        return meet(a, invert(b));
    case 5: // complement: b but not a
        return meet(b, invert(a));
    default:
        return a;
    }
}

// The points come first and their type bytes right after, at the offset Data::points reports.
bool readPath(Data d, Path& out)
{
    const quint32 count = d.u32(4);
    const quint32 flags = d.u32(8);
    size_t typesAt = 0;
    const std::vector<QPointF> points = d.points(12, count, flags, &typesAt);
    // points returns nothing when the data is too short, so the sizes have to be compared before
    // the loops below index by count.
    if (!d.ok() || points.size() != count)
        return false;
    std::vector<quint8> types;
    types.reserve(count);
    if (flags & kRunLengths) {
        // Pairs of a run length, in the low six bits, and a type: 0x03 0x01 stands for three line
        // points. A run reaching beyond count is cut off.
        for (size_t at = typesAt; types.size() < count; at += 2) {
            const quint8 run = d.u8(at) & 0x3F, type = d.u8(at + 1);
            if (!d.ok())
                return false;
            for (quint8 i = 0; i < run && types.size() < count; ++i)
                types.push_back(type);
        }
    } else {
        const uchar* t = d.bytes().array(typesAt, count, 1);
        if (!t)
            return false;
        types.assign(t, t + count);
    }
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    for (size_t i = 0; i < count; ++i) {
        const quint8 kind = types[i] & 0x07;
        // A path's first point is a move whatever its type says; otherwise QPainterPath would draw
        // from the origin to it.
        if (kind == 0 || path.elementCount() == 0) {
            // A curve takes three consecutive curve points: two controls and the end. An
            // incomplete group falls through to straight lines.
            path.moveTo(points[i]);
        } else if (kind == 3 && i + 2 < count && (types[i + 1] & 7) == 3 &&
                   (types[i + 2] & 7) == 3) {
            path.cubicTo(points[i], points[i + 1], points[i + 2]);
            i += 2;
        } else {
            path.lineTo(points[i]);
        }
        // After a curve, i stands on its last point, so the close bit is taken from the end point
        // and not from a control point.
        if (types[i] & 0x80)
            path.closeSubpath();
    }
    out.path = path;
    return true;
}

// The kind at offset 4 selects the layout of the rest. `out` is reset first and may be half filled
// on failure, so it counts only if the result is true.
bool readBrush(Data d, Brush& out)
{
    out = Brush{};
    out.kind = d.u32(4);
    if (!d.ok())
        return false;
    switch (out.kind) {
    case Brush::Solid:
        out.color = argb(d.u32(8));
        return d.ok();
    case Brush::Hatch:
        out.hatch = d.u32(8);
        out.color = argb(d.u32(12));
        out.back = argb(d.u32(16));
        return d.ok();
    case Brush::Texture: {
        const quint32 flags = d.u32(8);
        out.wrap = d.u32(12);
        size_t at = 16;
        if (flags & BrushDataTransform) {
            out.transform = d.matrix(at);
            at += 24;
        }
        if (!d.ok() || at > d.size())
            return false;
        auto image = std::make_shared<Image>();
        // The image takes the rest of the data. Metafiles are refused here, as a texture needs
        // pixels. The shared pointer lets copies of the brush use one bitmap.
        if (!readImage(d.part(at, d.size() - at), *image) || image->bitmap.isNull())
            return false;
        out.texture = std::move(image);
        return true;
    }
    case Brush::Linear: {
        const quint32 flags = d.u32(8);
        out.wrap = d.u32(12);
        out.rect = d.rectF(16);
        out.color = argb(d.u32(32));
        out.back = argb(d.u32(36));
        size_t at = 48;
        if (flags & BrushDataTransform) {
            out.transform = d.matrix(at);
            at += 24;
        }
        // The plain two-colour gradient is the fallback: a blend that is damaged or empty leaves
        // these stops, so only the blend is lost and not the brush.
        out.stops = {{0, out.color}, {1, out.back}};
        if (flags & BrushDataPresetColors)
            readBlend(d, at, true, out.color, out.back, out.stops);
        else if (flags & (BrushDataBlendFactorsH | BrushDataBlendFactorsV))
            readBlend(d, at, false, out.color, out.back, out.stops);
        return d.ok() || !out.stops.empty();
    }
    case Brush::PathGradient: {
        const quint32 flags = d.u32(8);
        out.wrap = d.u32(12);
        out.color = argb(d.u32(16));
        out.centre = d.pointF(20);
        const quint32 surrounding = d.u32(28);
        if (!d.ok() || !d.bytes().array(32, surrounding, 4))
            return false;
        // The first surrounding colour serves for the whole boundary, though the cursor skips the
        // full list. Without any, the centre colour is used and the default gradient is flat.
        out.back = surrounding ? argb(d.u32(32)) : out.color;
        size_t at = 32 + size_t(surrounding) * 4;
        // The boundary is either a path object after its size in bytes, or a count of points in
        // plain floats, closed here into a polygon.
        if (flags & BrushDataPath) {
            const quint32 size = d.u32(at);
            Path p;
            if (!d.ok() || !readPath(d.part(at + 4, size), p))
                return false;
            out.boundary = p.path;
            at += 4 + size_t(size);
        } else {
            const quint32 count = d.u32(at);
            size_t end = 0;
            const std::vector<QPointF> points = d.points(at + 4, count, 0, &end);
            if (!d.ok())
                return false;
            out.boundary.addPolygon(QPolygonF(QList<QPointF>(points.begin(), points.end())));
            out.boundary.closeSubpath();
            at = end;
        }
        if (flags & BrushDataTransform) {
            out.transform = d.matrix(at);
            at += 24;
        }
        // Stops run from the centre (0) to the boundary (1) here; the file counts from the
        // boundary.
        std::vector<std::pair<double, QColor>> stops = {{0, out.back}, {1, out.color}};
        if (flags & BrushDataPresetColors)
            readBlend(d, at, true, out.back, out.color, stops);
        else if (flags & BrushDataBlendFactorsH)
            readBlend(d, at, false, out.back, out.color, stops);
        out.stops.clear();
        // Walking backwards keeps the positions ascending after the flip: stops at 0, 0.25 and 1
        // with colours A, B, C become 0, 0.75 and 1 with C, B, A.
        for (auto it = stops.rbegin(); it != stops.rend(); ++it)
            out.stops.emplace_back(1 - it->first, it->second);
        return true;
    }
    default:
        return false;
    }
}

// Bitmaps are decoded at once, while metafiles are kept as bytes along with the size their source
// rectangles refer to.
bool readImage(Data d, Image& out)
{
    const quint32 type = d.u32(4);
    if (!d.ok())
        return false;
    if (type == 1) { // a bitmap
        const qint32 width = d.s32(8), height = d.s32(12), stride = d.s32(16);
        const quint32 format = d.u32(20), kind = d.u32(24);
        // Rules out an empty pixel block and keeps the unsigned subtraction below from wrapping.
        if (!d.ok() || d.size() <= 28)
            return false;
        Data pixels = d.part(28, d.size() - 28);
        // Kind 1 holds a whole picture file, which brings its own dimensions; the width, height,
        // stride and format read above matter only for raw pixels.
        if (kind == 1) {
            const uchar* bytes = pixels.bytes().at(0, pixels.size());
            out.bitmap = bytes ? readCompressed(bytes, pixels.size()) : QImage();
        } else {
            out.bitmap = readPixels(pixels, width, height, stride, format);
        }
        if (out.bitmap.isNull())
            return false;
        // These are the formats QPainter's raster engine handles fastest. The conversion allocates
        // and may fail, hence the second null test at the end.
        out.bitmap = out.bitmap.convertToFormat(out.bitmap.hasAlphaChannel()
                                                    ? QImage::Format_ARGB32_Premultiplied
                                                    : QImage::Format_RGB32);
        out.size = out.bitmap.size();
        return !out.bitmap.isNull();
    }
    if (type == 2) { // a metafile
        const quint32 kind = d.u32(8);
        quint32 size = d.u32(12);
        // A placeable WMF's size may leave out its placeable header: such a WMF takes what
        // the object holds (its own records end it).
        if (kind == 2 && d.ok() && d.size() > 16)
            size = std::max<quint32>(size, quint32(d.size() - 16));
        const uchar* bytes = d.bytes().at(16, size);
        if (!bytes || kind < 1 || kind > 5 || size == 0)
            return false;
        // This constructor copies the bytes, so the image doesn't depend on the record's memory.
        out.metafile = QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size));
        out.wmf = kind <= 2;
        // Writers store the placeable header as its C structure, padded to 24 bytes: the WMF
        // header then starts two bytes late.
        bytes::LeReader m(bytes, size);
        // A WMF header begins with type 1 or 2 and its own size of 9 words. The two bytes are
        // removed only if that pattern is missing at offset 22 and present at 24, so unpadded
        // files stay as they are. `m` still reads the untouched bytes, and the box below lies
        // before the cut in any case.
        if (out.wmf && size >= 24 + 18 && m.u32(0) == 0x9AC6CDD7u && m.u16(22) != 1 &&
            m.u16(22) != 2 && (m.u16(24) == 1 || m.u16(24) == 2) && m.u16(26) == 9)
            out.metafile.remove(22, 2);
        // The units the source rectangles count in: a placeable WMF's box in its logical units,
        // an EMF's frame in its reference device's pixels.
        if (out.wmf && size >= 22 && m.u32(0) == 0x9AC6CDD7u) {
            const qint16 left = m.s16(6), top = m.s16(8), right = m.s16(10), bottom = m.s16(12);
            // The difference is taken in int, so it can't overflow 16 bits, and a flipped box
            // still gives a positive size: top 600 and bottom 0 make 600.
            out.size = QSizeF(std::abs(right - left), std::abs(bottom - top));
        } else if (!out.wmf) {
            emf::Reader reader(bytes, size);
            emf::FileHeader header;
            // A header that can't be read leaves the size unset but doesn't refuse the metafile.
            if (reader.readHeader(header))
                out.size = emf::pictureRect(header).size();
        }
        return true;
    }
    return false;
}

// Reads an object of the given type. An unknown type or refused data gives std::monostate, so
// callers have to test what the variant holds.
Object readObject(quint32 type, Data d)
{
    switch (type) {
    case ObjectBrush: {
        Brush b;
        if (readBrush(d, b))
            return b;
        break;
    }
    case ObjectPen: {
        Pen p;
        if (readPen(d, p))
            return p;
        break;
    }
    case ObjectPath: {
        Path p;
        if (readPath(d, p))
            return p;
        break;
    }
    case ObjectRegion: {
        Region r;
        if (readRegion(d, r))
            return r;
        break;
    }
    case ObjectImage: {
        auto image = std::make_shared<Image>();
        // Shared and const: copies of the Object refer to the same image instead of duplicating
        // it.
        if (readImage(d, *image))
            return std::shared_ptr<const Image>(std::move(image));
        break;
    }
    case ObjectFont: {
        Font f;
        f.emSize = std::abs(d.f32(4));
        f.unit = d.u32(8);
        f.style = d.u32(12);
        const quint32 length = d.u32(20);
        const uchar* name = d.bytes().array(24, length, 2);
        if (!d.ok() || !name)
            break;
        for (quint32 i = 0; i < length; ++i) {
            // The name is UTF-16 with a stated length, but a null character ends it early, which
            // drops any padding.
            const QChar c(bytes::le16(name + size_t(i) * 2));
            if (c.isNull())
                break;
            f.family += c;
        }
        return f;
    }
    case ObjectStringFormat: {
        StringFormat s;
        s.flags = d.u32(4);
        s.align = d.u32(12);
        s.lineAlign = d.u32(16);
        if (d.ok())
            return s;
        break;
    }
    default:
        break;
    }
    return std::monostate{};
}

} // namespace pikora::gdi::emfplus
