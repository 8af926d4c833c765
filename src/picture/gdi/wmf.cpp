// The WMF record reader: each record's parameters are read through Params, which checks every
// access against the record, and each record checks the file before it is read.
#include "base/bytes.h"
#include "picture/gdi/device_context.h"
#include "picture/gdi/dib.h"
#include "picture/gdi/gdi.h"
#include "picture/gdi/logging.h"
#include "picture/gdi/text.h"

#include <algorithm>
#include <cmath>

namespace pikora::gdi {

namespace {

constexpr quint32 kPlaceableKey = 0x9AC6CDD7u;

// The parameters of one record: 16-bit words after the size and the function.
class Params {
public:
    Params(const uchar* data, size_t words) : data_(data), words_(words) {}
    size_t words() const { return words_; }
    bool has(size_t words) const { return words <= words_; }
    qint16 s16(size_t i) const { return reader().s16(2 * i); }
    quint16 u16(size_t i) const { return reader().u16(2 * i); }
    quint32 u32(size_t i) const { return quint32(u16(i)) | quint32(u16(i + 1)) << 16; }
    // The bytes from word i to the end of the record, at most `limit` of them.
    QByteArrayView bytes(size_t i, size_t limit = size_t(-1)) const
    {
        if (i >= words_)
            return {};
        const size_t n = std::min(limit, (words_ - i) * 2);
        return QByteArrayView(reinterpret_cast<const char*>(data_ + 2 * i), qsizetype(n));
    }
    QPointF point(size_t i) const { return QPointF(s16(i), s16(i + 1)); }   // x, y
    QPointF pointYX(size_t i) const { return QPointF(s16(i + 1), s16(i)); } // y, x
    // Rectangles as most records give them: bottom, right, top, left.
    QRectF rectBRTL(size_t i) const
    {
        return QRectF(QPointF(s16(i + 3), s16(i + 2)), QPointF(s16(i + 1), s16(i)));
    }

private:
    // A reader for each read: outside the record gives zero, and Params keeps no failed state.
    bytes::LeReader reader() const { return bytes::LeReader(data_, 2 * words_); }

    const uchar* data_;
    size_t words_;
};

struct Header {
    size_t at = 0; // the standard header, after a placeable one
    size_t recordsAt = 0;
    quint16 objects = 0;
    bool placeable = false;
    QRectF box; // placeable bounding box in logical units
    int inch = 0;
};

bytes::LeReader reader(QByteArrayView f)
{
    return bytes::LeReader(reinterpret_cast<const uchar*>(f.data()), size_t(f.size()));
}

bool readHeader(QByteArrayView f, Header& h)
{
    bytes::LeReader r = reader(f);
    size_t at = 0;
    if (f.size() >= 22 && r.u32(0) == kPlaceableKey) {
        h.placeable = true;
        h.box = QRectF(QPointF(r.s16(6), r.s16(8)), QPointF(r.s16(10), r.s16(12)));
        h.inch = r.u16(14);
        at = 22;
    }
    if (size_t(f.size()) < at + 18)
        return false;
    const quint16 type = r.u16(at), headerWords = r.u16(at + 2);
    if ((type != 1 && type != 2) || headerWords < 9)
        return false;
    h.at = at;
    h.objects = r.u16(at + 10);
    h.recordsAt = at + size_t(headerWords) * 2;
    return h.recordsAt <= size_t(f.size());
}

// Calls visit(function, params) for each whole record up to the end-of-file record.
template <typename Visit> void forEachRecord(QByteArrayView f, size_t pos, Visit&& visit)
{
    bytes::LeReader r = reader(f);
    const size_t size = r.size();
    while (pos + 6 <= size) {
        const quint64 words = r.u32(pos);
        const quint16 function = r.u16(pos + 4);
        if (function == 0x0000)
            return;
        if (words < 3 || words * 2 > size - pos) {
            qCDebug(lcGdi) << "WMF record" << Qt::hex << function << "cut off at" << pos;
            return;
        }
        if (!visit(function, Params(r.data() + pos + 6, size_t(words - 3))))
            return;
        pos += size_t(words * 2);
    }
}

// A WMF written from an EMF carries that EMF in MFCOMMENT escapes ("WMFC"), split over one or
// more records; its own records are a lossy copy. The EMF, when every piece is there in order,
// the sizes agree and the file's words still sum to zero as the writer left them (an edited
// WMF no longer does); else empty. It is never larger than the file that holds it.
QByteArray embeddedEmf(QByteArrayView f, const Header& h)
{
    constexpr size_t kCommentHeader = 34; // "WMFC" to the EMF's total size
    quint32 count = 0, total = 0, pieces = 0;
    QByteArray emf;
    bool broken = false;
    forEachRecord(f, h.recordsAt, [&](quint16 function, const Params& p) {
        if (function != 0x0626 || p.u16(0) != 15)
            return true;
        const QByteArrayView c = p.bytes(2, p.u16(1));
        bytes::LeReader cr = reader(c);
        if (size_t(c.size()) < kCommentHeader || c.first(4) != "WMFC" || cr.u32(4) != 1)
            return true;
        const quint32 n = cr.u32(18), size = cr.u32(22), remaining = cr.u32(26);
        const quint32 whole = cr.u32(30);
        if (pieces == 0) {
            count = n;
            total = whole;
            if (n == 0 || whole < 88 || whole > size_t(f.size())) {
                broken = true;
                return false;
            }
            emf.reserve(qsizetype(whole));
        }
        const quint32 had = quint32(emf.size());
        if (n != count || whole != total || size > c.size() - kCommentHeader ||
            size > total - had || remaining != total - had - size) {
            broken = true;
            return false;
        }
        emf.append(c.sliced(kCommentHeader, size));
        ++pieces;
        return remaining != 0;
    });
    if (pieces == 0 && !broken)
        return {};
    const auto whole = [&] {
        if (broken || pieces != count || quint32(emf.size()) != total ||
            reader(emf).u32(48) != total)
            return false;
        bytes::LeReader r = reader(f);
        const quint64 words = r.u32(h.at + 6);
        if (words * 2 > r.size() - h.at)
            return false;
        const uchar* header = r.data() + h.at;
        quint16 sum = 0;
        for (quint64 i = 0; i < words; ++i)
            sum = quint16(sum + bytes::le16(header + size_t(i) * 2));
        return sum == 0;
    };
    if (!whole()) {
        qCDebug(lcGdi) << "the EMF in the WMF's comments is not whole or the WMF was edited:"
                       << "its own records are played";
        return {};
    }
    return emf;
}

// The first SetWindowOrg and SetWindowExt of the file.
struct Window {
    QPointF org;
    QSizeF ext;
    bool hasExt = false;
};
Window firstWindow(QByteArrayView f, size_t pos)
{
    Window w;
    bool hasOrg = false;
    forEachRecord(f, pos, [&](quint16 function, const Params& p) {
        if (function == 0x020B && !hasOrg && p.has(2)) {
            w.org = p.pointYX(0);
            hasOrg = true;
        } else if (function == 0x020C && p.has(2)) {
            w.ext = QSizeF(p.s16(1), p.s16(0));
            w.hasExt = w.ext.width() != 0 && w.ext.height() != 0;
            return !w.hasExt;
        }
        return true;
    });
    return w;
}

QPolygonF points(const Params& p, size_t at, size_t count)
{
    QPolygonF out;
    out.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i)
        out << p.point(at + 2 * i);
    return out;
}

// An old device-dependent bitmap (BITMAP16) as an image; only the usual depths.
QImage bitmap16(const Params& p, size_t at)
{
    if (!p.has(at + 5))
        return {};
    // The stated bytes per row are not used: rows are word-aligned for the width and depth, as
    // GDI itself makes the bitmap.
    const int width = p.s16(at + 1), height = p.s16(at + 2);
    const int planes = p.u16(at + 4) & 0xFF, bits = p.u16(at + 4) >> 8;
    if (width <= 0 || height <= 0 || planes != 1 || qint64(width) * height > kMaxBitmapPixels)
        return {};
    const qint64 widthBytes = (qint64(width) * bits + 15) / 16 * 2;
    const QByteArrayView data = p.bytes(at + 5);
    if (data.size() < widthBytes * height)
        return {};
    QImage out(width, height, QImage::Format_RGB32);
    if (out.isNull())
        return {};
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uchar*>(data.data()) + qsizetype(y) * widthBytes;
        auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            switch (bits) {
            case 1:
                o[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0xFFFFFFFF : 0xFF000000;
                break;
            case 24:
                o[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
                break;
            case 32:
                o[x] = qRgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
                break;
            default:
                return {};
            }
        }
    }
    return out;
}

Region region(const Params& p)
{
    Region r;
    // nextInChain, objectType, objectCount(2), regionSize, scanCount, maxScan, bounding box.
    if (!p.has(11))
        return r;
    const int scans = p.s16(5);
    size_t at = 11;
    for (int s = 0; s < scans; ++s) {
        if (!p.has(at + 3))
            break;
        const int count = p.u16(at);
        const double top = p.s16(at + 1), bottom = p.s16(at + 2);
        if (!p.has(at + 3 + size_t(count) + 1))
            break;
        for (int i = 0; i + 1 < count; i += 2)
            r.path.addRect(QRectF(QPointF(p.s16(at + 3 + size_t(i)), top),
                                  QPointF(p.s16(at + 4 + size_t(i)), bottom)));
        at += 3 + size_t(count) + 1;
    }
    if (scans == 0)
        r.path.addRect(QRectF(QPointF(p.s16(7), p.s16(8)), QPointF(p.s16(9), p.s16(10))));
    r.path.setFillRule(Qt::WindingFill);
    return r;
}

class Player {
public:
    Player(DeviceContext& dc) : dc_(dc) {}
    bool record(quint16 function, const Params& p);

private:
    void add(Object o)
    {
        if (dc_.addObject(std::move(o)) < 0)
            qCDebug(lcGdi) << "WMF object table full";
    }
    const Region* regionAt(quint32 index) const
    {
        const Object* o = dc_.object(index);
        return o ? std::get_if<Region>(o) : nullptr;
    }
    void text(QPointF at, QByteArrayView bytes, quint32 options, const QRectF& rect,
              const Params* p, size_t dxAt);
    void stretch(const QRectF& dest, const Dib& dib, QRectF src, quint32 rop, bool fromBottom);
    // A bitmap's colour table holds indexes into the selected palette (DIB_PAL_COLORS).
    const std::vector<quint32>* paletteFor(quint16 usage) const
    {
        return usage == 1 ? &dc_.state().palette.entries : nullptr;
    }

    DeviceContext& dc_;
};

void Player::text(QPointF at, QByteArrayView bytes, quint32 options, const QRectF& rect,
                  const Params* p, size_t dxAt)
{
    const Font& font = dc_.state().font;
    const QString s = decodeText(bytes, font.charSet, font.faceName);
    std::vector<double> dx;
    const size_t n = size_t(bytes.size());
    if (p && p->has(dxAt + n) && size_t(s.size()) == n) {
        dx.reserve(n);
        for (size_t i = 0; i < n; ++i)
            dx.push_back(p->s16(dxAt + i));
    }
    dc_.textOut(at, s, options, rect, dx);
}

void Player::stretch(const QRectF& dest, const Dib& dib, QRectF src, quint32 rop, bool fromBottom)
{
    if (dib.image.isNull())
        return;
    if (fromBottom && dib.bottomUp)
        src.moveTop(dib.image.height() - src.top() - src.height());
    if (dib.mono) {
        // A one-bit source takes the text and background colours.
        Brush b;
        b.style = BS_PATTERN;
        b.monochrome = true;
        b.pattern = dib.image;
        QImage coloured = dib.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QRgb zero = dc_.color(dc_.state().textColor).rgba();
        const QRgb one = dc_.color(dc_.state().bkColor).rgba();
        for (int y = 0; y < coloured.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(coloured.scanLine(y));
            for (int x = 0; x < coloured.width(); ++x)
                row[x] = qGray(row[x]) < 128 ? zero : one;
        }
        dc_.blit(dest, coloured, src, rop);
        return;
    }
    dc_.blit(dest, dib.image, src, rop);
}

bool Player::record(quint16 function, const Params& p)
{
    DeviceContext& dc = dc_;
    switch (function) {
    // State.
    case 0x001E:
        dc.saveDC();
        break;
    case 0x0127:
        if (p.has(1))
            dc.restoreDC(p.s16(0));
        break;
    case 0x0102:
        if (p.has(1))
            dc.setBkMode(p.u16(0));
        break;
    case 0x0103:
        if (p.has(1))
            dc.setMapMode(p.u16(0));
        break;
    case 0x0104:
        if (p.has(1))
            dc.setROP2(p.u16(0));
        break;
    case 0x0106:
        if (p.has(1))
            dc.setPolyFillMode(p.u16(0));
        break;
    case 0x0107:
        if (p.has(1))
            dc.setStretchBltMode(p.u16(0));
        break;
    case 0x0108:
        if (p.has(1))
            dc.setTextCharExtra(p.s16(0));
        break;
    case 0x012E:
        if (p.has(1))
            dc.setTextAlign(p.u16(0));
        break;
    case 0x0201:
        if (p.has(2))
            dc.setBkColor(p.u32(0));
        break;
    case 0x0209:
        if (p.has(2))
            dc.setTextColor(p.u32(0));
        break;

    // Mapping. The viewport is the picture's: the player sets it, the file's own is ignored.
    case 0x020B:
        if (p.has(2))
            dc.setWindowOrg(p.pointYX(0));
        break;
    case 0x020C:
        if (p.has(2))
            dc.setWindowExt(QSizeF(p.s16(1), p.s16(0)));
        break;
    case 0x020F:
        if (p.has(2))
            dc.offsetWindowOrg(p.pointYX(0));
        break;
    case 0x0400:
        if (p.has(4))
            dc.scaleWindowExt(p.s16(3), p.s16(2), p.s16(1), p.s16(0));
        break;

    // Objects.
    case 0x02FA: { // CreatePenIndirect: style, width (x, y), colour
        Pen pen;
        if (p.has(5)) {
            pen.style = p.u16(0);
            pen.width = std::abs(p.s16(1));
            pen.color = p.u32(3);
        }
        add(pen);
        break;
    }
    case 0x02FC: { // CreateBrushIndirect: style, colour, hatch
        Brush brush;
        if (p.has(4)) {
            brush.style = p.u16(0);
            brush.color = p.u32(1);
            brush.hatch = p.u16(3);
            if (brush.style == BS_PATTERN || brush.style >= BS_DIBPATTERN)
                brush.style = BS_SOLID; // no bitmap given: a solid brush as GDI makes it
        }
        add(brush);
        break;
    }
    case 0x02FB: { // CreateFontIndirect
        Font font;
        if (p.has(9)) {
            font.height = p.s16(0);
            font.width = p.s16(1);
            font.escapement = p.s16(2);
            font.orientation = p.s16(3);
            font.weight = p.s16(4);
            font.italic = p.u16(5) & 0xFF;
            font.underline = p.u16(5) >> 8;
            font.strikeOut = p.u16(6) & 0xFF;
            font.charSet = quint8(p.u16(6) >> 8);
            font.pitchAndFamily = quint8(p.u16(8) >> 8);
            const QByteArrayView face = p.bytes(9, 32);
            const qsizetype end = face.indexOf('\0');
            font.faceName = decodeText(end < 0 ? face : face.first(end), font.charSet, {});
        }
        add(font);
        break;
    }
    case 0x0142: { // DIBCreatePatternBrush: style, colour usage, bitmap
        Brush brush;
        brush.style = BS_DIBPATTERN;
        if (p.has(2)) {
            const Dib dib = readDib(p.bytes(2), 0, -1, paletteFor(p.u16(1)));
            brush.pattern = dib.image;
            brush.monochrome = dib.mono;
        }
        add(brush);
        break;
    }
    case 0x01F9: { // CreatePatternBrush: a BITMAP16 and 18 bytes of nothing
        Brush brush;
        brush.style = BS_PATTERN;
        brush.pattern = bitmap16(p, 0);
        brush.monochrome = brush.pattern.isNull() ? false : (p.u16(4) >> 8) == 1;
        add(brush);
        break;
    }
    case 0x00F7: { // CreatePalette: start, count, entries
        Palette palette;
        const size_t count = p.u16(1);
        for (size_t i = 0; i < count && p.has(2 + 2 * i + 2); ++i)
            palette.entries.push_back(p.u32(2 + 2 * i) & 0xFFFFFF);
        add(palette);
        break;
    }
    case 0x06FF:
        add(region(p));
        break;
    case 0x06FE: // CreateBitmapIndirect and CreateBitmap: objects nothing draws with
    case 0x06FD:
        add(Brush{});
        break;
    case 0x012D:
        if (p.has(1))
            dc.selectObject(p.u16(0));
        break;
    case 0x0234:
        if (p.has(1))
            dc.selectObject(p.u16(0));
        break;
    case 0x01F0:
        if (p.has(1))
            dc.deleteObject(p.u16(0));
        break;

    // Lines and shapes.
    case 0x0214:
        if (p.has(2))
            dc.moveTo(p.pointYX(0));
        break;
    case 0x0213:
        if (p.has(2))
            dc.lineTo(p.pointYX(0));
        break;
    case 0x0325:
    case 0x0324: {
        if (!p.has(1))
            break;
        const size_t count = size_t(std::max<qint16>(p.s16(0), 0));
        if (!p.has(1 + 2 * count))
            break;
        if (function == 0x0325)
            dc.polyline(points(p, 1, count));
        else
            dc.polygon(points(p, 1, count));
        break;
    }
    case 0x0538: { // PolyPolygon: polygon count, point counts, points
        if (!p.has(1))
            break;
        const size_t polys = p.u16(0);
        if (!p.has(1 + polys))
            break;
        QList<QPolygonF> all;
        size_t at = 1 + polys;
        for (size_t i = 0; i < polys; ++i) {
            const size_t count = p.u16(1 + i);
            if (!p.has(at + 2 * count))
                return true;
            all << points(p, at, count);
            at += 2 * count;
        }
        dc.polyPolygon(all);
        break;
    }
    case 0x041B:
        if (p.has(4))
            dc.rectangle(p.rectBRTL(0));
        break;
    case 0x061C:
        if (p.has(6))
            dc.roundRect(p.rectBRTL(2), QSizeF(p.s16(1), p.s16(0)));
        break;
    case 0x0418:
        if (p.has(4))
            dc.ellipse(p.rectBRTL(0));
        break;
    case 0x0817: // Arc, Pie, Chord: end, start, box
    case 0x081A:
    case 0x0830: {
        if (!p.has(8))
            break;
        const QPointF end = p.pointYX(0), start = p.pointYX(2);
        const QRectF box = p.rectBRTL(4);
        if (function == 0x0817)
            dc.arc(box, start, end);
        else if (function == 0x081A)
            dc.pie(box, start, end);
        else
            dc.chord(box, start, end);
        break;
    }
    case 0x041F:
        if (p.has(4))
            dc.setPixel(p.pointYX(2), p.u32(0));
        break;

    // Text.
    case 0x0521: { // TextOut: length, string, y, x
        if (!p.has(1))
            break;
        const size_t n = size_t(std::max<qint16>(p.s16(0), 0));
        const size_t words = (n + 1) / 2;
        if (!p.has(1 + words + 2))
            break;
        text(p.pointYX(1 + words), p.bytes(1, n), 0, {}, nullptr, 0);
        break;
    }
    case 0x0A32: { // ExtTextOut: y, x, length, options, [rectangle], string, [advances]
        if (!p.has(4))
            break;
        const QPointF at = p.pointYX(0);
        const size_t n = size_t(std::max<qint16>(p.s16(2), 0));
        const quint32 options = p.u16(3);
        size_t pos = 4;
        QRectF rect;
        if (options & (ETO_OPAQUE | ETO_CLIPPED)) {
            if (!p.has(8))
                break;
            rect = QRectF(p.point(4), p.point(6)); // left, top, right, bottom
            pos = 8;
        }
        if (!p.has(pos + (n + 1) / 2))
            break;
        text(at, p.bytes(pos, n), options, rect, &p, pos + (n + 1) / 2);
        break;
    }

    // Clipping and regions.
    case 0x0416:
        if (p.has(4))
            dc.intersectClipRect(p.rectBRTL(0));
        break;
    case 0x0415:
        if (p.has(4))
            dc.excludeClipRect(p.rectBRTL(0));
        break;
    case 0x0220:
        if (p.has(2))
            dc.offsetClipRgn(p.pointYX(0));
        break;
    case 0x012C:
        if (p.has(1))
            dc.selectClipRegion(regionAt(p.u16(0)), RGN_COPY, false);
        break;
    case 0x0228: // FillRegion: region, brush
        if (p.has(2)) {
            const Object* brush = dc.object(p.u16(1));
            const Region* r = regionAt(p.u16(0));
            if (r && brush && std::holds_alternative<Brush>(*brush))
                dc.fillRegion(*r, std::get<Brush>(*brush), false);
        }
        break;
    case 0x0429: // FrameRegion: region, brush, height, width
        if (p.has(4)) {
            const Object* brush = dc.object(p.u16(1));
            const Region* r = regionAt(p.u16(0));
            if (r && brush && std::holds_alternative<Brush>(*brush))
                dc.frameRegion(*r, std::get<Brush>(*brush), QSizeF(p.s16(3), p.s16(2)), false);
        }
        break;
    case 0x012A:
        if (p.has(1))
            if (const Region* r = regionAt(p.u16(0)))
                dc.invertRegion(*r, false);
        break;
    case 0x012B:
        if (p.has(1))
            if (const Region* r = regionAt(p.u16(0)))
                dc.paintRegion(*r, false);
        break;

    // Bitmaps.
    case 0x061D: // PatBlt: rop, height, width, y, x
        if (p.has(6))
            dc.patBlt(QRectF(p.s16(5), p.s16(4), p.s16(3), p.s16(2)), p.u32(0));
        break;
    case 0x0940:   // DIBBitBlt
    case 0x0922: { // BitBlt with a BITMAP16
        // rop (2 words), ySrc, xSrc, [reserved when there is no bitmap], height, width, yDest,
        // xDest, bitmap. Without a bitmap the record is exactly as long as its function says.
        const bool bitmap = p.words() != size_t(function >> 8);
        if (!p.has(bitmap ? 8 : 9))
            break;
        const size_t d = bitmap ? 4 : 5;
        const QRectF dest(p.s16(d + 3), p.s16(d + 2), p.s16(d + 1), p.s16(d));
        const quint32 rop = p.u32(0);
        if (!bitmap) {
            dc.patBlt(dest, rop);
            break;
        }
        const QRectF src(p.s16(3), p.s16(2), p.s16(5), p.s16(4));
        if (function == 0x0940)
            stretch(dest, readDib(p.bytes(8)), src, rop, false);
        else
            dc.blit(dest, bitmap16(p, 8), src, rop);
        break;
    }
    case 0x0B41:   // DIBStretchBlt
    case 0x0B23: { // StretchBlt with a BITMAP16
        // rop (2 words), srcH, srcW, ySrc, xSrc, [reserved], destH, destW, yDest, xDest, bitmap
        const bool bitmap = p.words() != size_t(function >> 8);
        if (!p.has(bitmap ? 10 : 11))
            break;
        const size_t d = bitmap ? 6 : 7;
        const QRectF dest(p.s16(d + 3), p.s16(d + 2), p.s16(d + 1), p.s16(d));
        const quint32 rop = p.u32(0);
        if (!bitmap) {
            dc.patBlt(dest, rop);
            break;
        }
        const QRectF src(p.s16(5), p.s16(4), p.s16(3), p.s16(2));
        if (function == 0x0B41)
            stretch(dest, readDib(p.bytes(10)), src, rop, false);
        else
            dc.blit(dest, bitmap16(p, 10), src, rop);
        break;
    }
    case 0x0F43: { // StretchDIBits: rop, usage, srcH, srcW, ySrc, xSrc, destH, destW, y, x, DIB
        if (!p.has(11))
            break;
        const QRectF src(p.s16(6), p.s16(5), p.s16(4), p.s16(3));
        const QRectF dest(p.s16(10), p.s16(9), p.s16(8), p.s16(7));
        stretch(dest, readDib(p.bytes(11), 0, -1, paletteFor(p.u16(2))), src, p.u32(0), true);
        break;
    }
    case 0x0D33: { // SetDIBitsToDevice: usage, scans, start, ySrc, xSrc, h, w, y, x, DIB
        if (!p.has(9))
            break;
        const QRectF src(p.s16(4), p.s16(3), p.s16(6), p.s16(5));
        const QRectF dest(p.s16(8), p.s16(7), p.s16(6), p.s16(5));
        stretch(dest, readDib(p.bytes(9), 0, -1, paletteFor(p.u16(0))), src, SRCCOPY, true);
        break;
    }
    default:
        // Unknown records, palettes' animation, escapes and flood fills draw nothing.
        break;
    }
    return true;
}

} // namespace

bool isWmf(QByteArrayView f)
{
    Header h;
    return readHeader(f, h);
}

namespace {

// Plays the records into a context that shows `logical` (window units) as the picture.
DeviceContext::Setup setupFor(QSize image, const QRectF& logical, double pixel = 1)
{
    DeviceContext::Setup setup;
    setup.imageSize = image;
    setup.pixel = pixel;
    setup.deviceRect = QRectF(0, 0, std::abs(logical.width()), std::abs(logical.height()));
    setup.wmf = true;
    return setup;
}

void play(QByteArrayView file, const Header& h, const QRectF& logical, DeviceContext& dc)
{
    dc.setTableSize(h.objects);
    // Until the file says otherwise, its window is the picture's box.
    dc.setWindowOrg(logical.topLeft());
    dc.setWindowExt(logical.size());
    Player player(dc);
    forEachRecord(file, h.recordsAt,
                  [&](quint16 function, const Params& p) { return player.record(function, p); });
}

bool sized(QSizeF s)
{
    return s.width() >= 0.5 && s.height() >= 0.5;
}

} // namespace

Rendered renderWmf(QByteArrayView file, int maxSide, int shownSide)
{
    Rendered out;
    Header h;
    if (!readHeader(file, h)) {
        out.error = QStringLiteral("not a WMF");
        return out;
    }
    const QByteArray emf = embeddedEmf(file, h);
    if (!emf.isEmpty()) {
        Rendered fromEmf = renderEmf(emf, maxSide, shownSide);
        if (fromEmf.ok())
            return fromEmf;
        qCDebug(lcGdi) << "the embedded EMF does not draw:" << fromEmf.error;
    }
    const Window window = firstWindow(file, h.recordsAt);
    // The picture's size: the placeable box at its units per inch, else the window's extent
    // taken as pixels, else what the drawing covers.
    QSizeF natural;
    QRectF logical; // what the picture shows, in logical units
    if (h.placeable && h.inch > 0 && h.box.width() != 0 && h.box.height() != 0) {
        natural =
            QSizeF(std::abs(h.box.width()) * 96 / h.inch, std::abs(h.box.height()) * 96 / h.inch);
        logical = h.box;
        if (window.hasExt && sized(natural)) {
            // The file's window is what is drawn onto the box: where the two disagree, the
            // window's aspect wins (the box's width kept), as LibreOffice shows it.
            const double aspect = std::abs(window.ext.height() / window.ext.width());
            if (std::abs(aspect * natural.width() / natural.height() - 1) > 0.01)
                natural.setHeight(natural.width() * aspect);
            // A placeable picture under an inch is an icon-sized box around a drawing meant to
            // be scaled: it is taken at an inch on its longer side.
            const double longer = std::max(natural.width(), natural.height());
            if (longer < 96)
                natural *= 96 / longer;
        }
    }
    if (!sized(natural) && window.hasExt) {
        natural = QSizeF(std::abs(window.ext.width()), std::abs(window.ext.height()));
        logical = QRectF(window.org, window.ext);
    }
    if (!sized(natural)) {
        const QRectF unit(window.org, QSizeF(1, 1));
        DeviceContext probe(setupFor(QSize(1, 1), unit));
        play(file, h, unit, probe);
        const QRectF drawn = probe.drawnBounds();
        logical = QRectF(drawn.topLeft() + window.org, drawn.size());
        natural = drawn.size();
    }
    if (!sized(natural)) {
        out.error = QStringLiteral("the WMF has no size");
        return out;
    }
    out.naturalSize = natural;

    const QSize size = imageSize(natural, maxSide);
    DeviceContext dc(
        setupFor(size, logical, shownScale(natural, size, shownSide > 0 ? shownSide : maxSide)));
    play(file, h, logical, dc);
    out.drew = dc.drewSomething();
    out.image = dc.finish();
    if (out.image.isNull())
        out.error = QStringLiteral("out of memory");
    return out;
}

} // namespace pikora::gdi
