#include "picture/gdi/emf_player.h"

#include "picture/gdi/device_context.h"
#include "picture/gdi/dib.h"
#include "picture/gdi/emfplus.h"
#include "picture/gdi/gdi.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

namespace pikora {

Q_LOGGING_CATEGORY(lcEmf, "pikora.metafile.emf", QtWarningMsg)

} // namespace pikora

namespace pikora::gdi::emf {

namespace {

constexpr quint32 kStockBit = 0x80000000u;
// Object indexes beyond this are taken as damage; the header's handle count is 16 bits.
constexpr quint32 kMaxObjects = 65536;

QRectF box(const RectL& r)
{
    return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom));
}

bool finite(const QTransform& t)
{
    return std::isfinite(t.m11()) && std::isfinite(t.m12()) && std::isfinite(t.m21()) &&
           std::isfinite(t.m22()) && std::isfinite(t.dx()) && std::isfinite(t.dy());
}

QTransform xform(bytes::LeReader& r, size_t offset)
{
    return QTransform(r.f32(offset), r.f32(offset + 4), r.f32(offset + 8), r.f32(offset + 12),
                      r.f32(offset + 16), r.f32(offset + 20));
}

// `count` points of 32 (PointL) or 16 bits (PointS) each coordinate.
QPolygonF points(bytes::LeReader& r, size_t offset, quint64 count, bool wide)
{
    const size_t item = wide ? 8 : 4;
    const uchar* p = r.array(offset, count, item);
    if (!p)
        return {};
    QPolygonF out;
    out.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i) {
        const size_t at = offset + size_t(i) * item;
        if (wide)
            out << QPointF(r.s32(at), r.s32(at + 4));
        else
            out << QPointF(r.s16(at), r.s16(at + 2));
    }
    return out;
}

// A record of a point count then the points, after a bounds rectangle.
QPolygonF polyRecord(bytes::LeReader& r, bool wide)
{
    return points(r, 28, r.u32(24), wide);
}

// PolyPolygon and PolyPolyline: the number of polygons, the total of points, each polygon's
// count, then all points.
QList<QPolygonF> polyPolyRecord(bytes::LeReader& r, bool wide)
{
    const quint32 polygons = r.u32(24);
    const quint32 total = r.u32(28);
    const uchar* counts = r.array(32, polygons, 4);
    if (!counts)
        return {};
    const size_t pointsAt = 32 + size_t(polygons) * 4;
    const QPolygonF all = points(r, pointsAt, total, wide);
    if (!r.ok())
        return {};
    QList<QPolygonF> out;
    qsizetype next = 0;
    for (quint32 i = 0; i < polygons; ++i) {
        const quint32 n = r.u32(32 + size_t(i) * 4);
        if (n > quint64(all.size() - next))
            return {}; // counts that add up to more than the points

        out << all.mid(next, n);
        next += n;
    }
    return out;
}

// A clip or drawing region: a header (size, type, count, bytes, bounds) then rectangles.
bool region(bytes::LeReader& r, size_t offset, quint32 dataSize, Region& out)
{
    bytes::LeReader data = r.part(offset, dataSize);
    const quint32 headerSize = data.u32(0);
    const quint32 count = data.u32(8);
    if (!data.ok() || headerSize < 32)
        return false;
    if (!data.array(headerSize, count, 16))
        return false;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    for (quint32 i = 0; i < count; ++i) {
        const RectL rect = rectAt(data, headerSize + size_t(i) * 16);
        if (rect.right > rect.left && rect.bottom > rect.top)
            path.addRect(QRectF(QPointF(rect.left, rect.top), QPointF(rect.right, rect.bottom)));
    }
    out.path = path.simplified();
    return true;
}

Brush stockBrush(quint32 stock, bool& known)
{
    known = true;
    Brush b;
    switch (stock) {
    case WHITE_BRUSH:
        b.color = 0xFFFFFF;
        break;
    case LTGRAY_BRUSH:
        b.color = 0xC0C0C0;
        break;
    case GRAY_BRUSH:
        b.color = 0x808080;
        break;
    case DKGRAY_BRUSH:
        b.color = 0x404040;
        break;
    case BLACK_BRUSH:
    case DC_BRUSH:
        b.color = 0;
        break;
    case NULL_BRUSH:
        b.style = BS_NULL;
        break;
    default:
        known = false;
    }
    return b;
}

// The bitmap a record carries at the offsets it names (counted from the record's start).
Dib recordBitmap(bytes::LeReader& r, quint32 infoOffset, quint32 infoSize, quint32 bitsOffset,
                 quint32 bitsSize)
{
    Dib none;
    if (infoSize == 0 || !r.has(infoOffset, infoSize) || !r.has(bitsOffset, bitsSize)) {
        none.error = QStringLiteral("no bitmap");
        return none;
    }
    const uchar* base = r.at(0, r.size());
    return readDib(QByteArrayView(base, qsizetype(r.size())), infoOffset, bitsOffset);
}

// A source rectangle of a bottom-up bitmap counts its rows from the bottom.
QRectF sourceRect(const Dib& dib, double x, double y, double w, double h)
{
    if (dib.bottomUp)
        y = dib.image.height() - y - h;
    return QRectF(x, y, w, h);
}

// Scales every channel of a premultiplied image by a constant alpha.
QImage withOpacity(const QImage& image, int alpha)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (alpha >= 255 || out.isNull())
        return out;
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = row[x];
            row[x] = qRgba(qRed(p) * alpha / 255, qGreen(p) * alpha / 255, qBlue(p) * alpha / 255,
                           qAlpha(p) * alpha / 255);
        }
    }
    return out;
}

// The part of `image` that `from` reads, and a pixel round it for the filter, with the pixels of
// the key colour made transparent; `from` moves with the part.
QImage keyedPart(const QImage& image, QRectF& from, QRgb key)
{
    const QRect part =
        from.normalized().adjusted(-1, -1, 1, 1).toAlignedRect().intersected(image.rect());
    if (part.isEmpty())
        return {};
    QImage out = image.copy(part).convertToFormat(QImage::Format_ARGB32);
    from.translate(-part.left(), -part.top());
    key &= 0xFFFFFF;
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((row[x] & 0xFFFFFF) == key)
                row[x] = 0;
    }
    return out;
}

// The part of `image` that `from` reads, and a pixel round it, transparent where `mask` is 0
// (where it is 1 when `invert`); the mask's pixel `maskAt` lies over from's top left. A light
// pixel is 1, as a monochrome bitmap takes it, and one outside the mask 0. `from` moves with
// the part.
QImage maskedPart(const QImage& image, QRectF& from, const QImage& mask, QPoint maskAt, bool invert)
{
    const QRect part =
        from.normalized().adjusted(-1, -1, 1, 1).toAlignedRect().intersected(image.rect());
    if (part.isEmpty())
        return {};
    QImage out = image.copy(part).convertToFormat(QImage::Format_ARGB32);
    const QImage m = mask.convertToFormat(QImage::Format_RGB32);
    // Source pixel (x, y) of the part is mask pixel (x + dx, y + dy).
    const qint64 dx = qint64(part.left()) + maskAt.x() - qint64(std::floor(from.left()));
    const qint64 dy = qint64(part.top()) + maskAt.y() - qint64(std::floor(from.top()));
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        const qint64 my = y + dy;
        const auto* mrow = my >= 0 && my < m.height()
                               ? reinterpret_cast<const QRgb*>(m.constScanLine(int(my)))
                               : nullptr;
        for (int x = 0; x < out.width(); ++x) {
            const qint64 mx = x + dx;
            const bool one = mrow && mx >= 0 && mx < m.width() && qGray(mrow[mx]) >= 128;
            if (one == invert)
                row[x] = 0;
        }
    }
    from.translate(-part.left(), -part.top());
    return out;
}

// A LOGFONTW at `offset`: five 32-bit fields, eight bytes, then a face name of 32 UTF-16 units.
Font logFont(bytes::LeReader& r, size_t offset)
{
    Font f;
    f.height = r.s32(offset);
    f.width = r.s32(offset + 4);
    f.escapement = r.s32(offset + 8);
    f.orientation = r.s32(offset + 12);
    f.weight = r.s32(offset + 16);
    f.italic = r.u8(offset + 20) != 0;
    f.underline = r.u8(offset + 21) != 0;
    f.strikeOut = r.u8(offset + 22) != 0;
    f.charSet = r.u8(offset + 23);
    f.pitchAndFamily = r.u8(offset + 27);
    QString face;
    for (size_t i = 0; i < 32 && r.has(offset + 28 + i * 2, 2); ++i) {
        const quint16 c = r.u16(offset + 28 + i * 2);
        if (c == 0)
            break;
        face += QChar(c);
    }
    f.faceName = face;
    return f;
}

QString decode16(const uchar* p, quint32 count)
{
    QString out(qsizetype(count), Qt::Uninitialized);
    for (quint32 i = 0; i < count; ++i)
        out[qsizetype(i)] = QChar(bytes::le16(p + size_t(i) * 2));
    return out;
}

// 8-bit text in the font's character set, as far as the common ones go.
QString decode8(const uchar* p, quint32 count)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(p), qsizetype(count));
}

class Player {
public:
    explicit Player(DeviceContext& dc) : dc_(dc) {}

    void play(Record& record);

private:
    void text(bytes::LeReader& r, bool wide);
    void selectObject(quint32 index);
    bool objectIndex(quint32 index) const { return index < kMaxObjects; }

    DeviceContext& dc_;
};

void Player::selectObject(quint32 index)
{
    if (index & kStockBit)
        dc_.selectStockObject(index & ~kStockBit);
    else
        dc_.selectObject(index);
}

void Player::text(bytes::LeReader& r, bool wide)
{
    const QPointF reference(r.s32(36), r.s32(40));
    const quint32 chars = r.u32(44);
    const quint32 stringOffset = r.u32(48);
    const quint32 options = r.u32(52);
    // ETO_NO_RECT: the rectangle's place is still there, but what it holds is no rectangle.
    const QRectF rect = options & ETO_NO_RECT ? QRectF() : box(rectAt(r, 56));
    const quint32 dxOffset = r.u32(72);
    if (!r.ok())
        return;
    const uchar* s = r.array(stringOffset, chars, wide ? 2 : 1);
    if (!s)
        return;
    QString string = wide ? decode16(s, chars) : decode8(s, chars);
    std::vector<double> dx, dy;
    // The advances are optional: an offset of 0 or one outside the record means none.
    const bool pairs = options & ETO_PDY;
    const quint64 values = quint64(chars) * (pairs ? 2 : 1);
    if (dxOffset != 0 && chars > 0 && values <= r.size() / 4 &&
        r.has(dxOffset, size_t(values) * 4)) {
        dx.reserve(chars);
        for (quint32 i = 0; i < chars; ++i) {
            const size_t at = dxOffset + size_t(i) * (pairs ? 8 : 4);
            dx.push_back(r.s32(at));
            if (pairs)
                dy.push_back(r.s32(at + 4));
        }
    }
    // Glyph indexes name glyphs of the font file, not characters: the advances still place
    // the opaque box, the glyphs themselves cannot be drawn from here.
    if (options & ETO_GLYPH_INDEX)
        string = QString(string.size(), QChar(' '));
    dc_.textOut(reference, string, options, rect, dx, dy);
}

void Player::play(Record& record)
{
    bytes::LeReader& r = record.whole;
    switch (record.type) {
    // --- Mapping and attributes
    case SetMapMode:
        dc_.setMapMode(int(r.u32(8)));
        break;
    case SetWindowExtEx:
        dc_.setWindowExt(QSizeF(r.s32(8), r.s32(12)));
        break;
    case SetWindowOrgEx:
        dc_.setWindowOrg(QPointF(r.s32(8), r.s32(12)));
        break;
    case SetViewportExtEx:
        dc_.setViewportExt(QSizeF(r.s32(8), r.s32(12)));
        break;
    case SetViewportOrgEx:
        dc_.setViewportOrg(QPointF(r.s32(8), r.s32(12)));
        break;
    case ScaleViewportExtEx:
    case ScaleWindowExtEx: {
        const double xNum = r.s32(8), xDenom = r.s32(12), yNum = r.s32(16), yDenom = r.s32(20);
        if (!r.ok() || xDenom == 0 || yDenom == 0)
            break;
        if (record.type == ScaleViewportExtEx)
            dc_.scaleViewportExt(xNum, xDenom, yNum, yDenom);
        else
            dc_.scaleWindowExt(xNum, xDenom, yNum, yDenom);
        break;
    }
    case SetWorldTransform: {
        const QTransform t = xform(r, 8);
        if (r.ok() && finite(t))
            dc_.setWorldTransform(t);
        break;
    }
    case ModifyWorldTransform: {
        const QTransform t = xform(r, 8);
        const int mode = int(r.u32(32));
        if (r.ok() && finite(t))
            dc_.modifyWorldTransform(t, mode);
        break;
    }
    case SetBkMode:
        dc_.setBkMode(int(r.u32(8)));
        break;
    case SetPolyFillMode:
        dc_.setPolyFillMode(int(r.u32(8)));
        break;
    case SetRop2:
        dc_.setROP2(int(r.u32(8)));
        break;
    case SetStretchBltMode:
        dc_.setStretchBltMode(int(r.u32(8)));
        break;
    case SetTextAlign:
        dc_.setTextAlign(r.u32(8));
        break;
    case SetTextColor:
        dc_.setTextColor(r.u32(8));
        break;
    case SetBkColor:
        dc_.setBkColor(r.u32(8));
        break;
    case SetArcDirection:
        dc_.setArcDirection(r.u32(8) == 2); // AD_CLOCKWISE
        break;
    case SetMiterLimit: {
        // Writers disagree on whether this is an integer or a float.
        const quint32 bits = r.u32(8);
        const double limit = bits < 0x10000 ? double(bits) : double(r.f32(8));
        if (r.ok() && std::isfinite(limit) && limit >= 1)
            dc_.setMiterLimit(limit);
        break;
    }
    case SaveDC:
        dc_.saveDC();
        break;
    case RestoreDC:
        dc_.restoreDC(r.s32(8));
        break;

    // --- Objects
    case SelectObject:
        selectObject(r.u32(8));
        break;
    case DeleteObject:
        if (!(r.u32(8) & kStockBit))
            dc_.deleteObject(r.u32(8));
        break;
    case CreatePen: {
        const quint32 index = r.u32(8);
        Pen pen;
        pen.style = r.u32(12);
        pen.width = r.s32(16);
        pen.color = r.u32(24);
        if (r.ok() && objectIndex(index))
            dc_.putObject(index, pen);
        break;
    }
    case ExtCreatePen: {
        const quint32 index = r.u32(8);
        Pen pen;
        pen.style = r.u32(28);
        // A cosmetic pen is one pixel wide whatever its width says.
        pen.width = (pen.style & PS_GEOMETRIC) ? double(r.u32(32)) : 0;
        const quint32 brushStyle = r.u32(36);
        pen.color = r.u32(40);
        const quint32 entries = r.u32(48);
        if (!r.ok() || !objectIndex(index))
            break;
        if (brushStyle == BS_NULL)
            pen.style = (pen.style & ~quint32(PS_STYLE_MASK)) | PS_NULL;
        if ((pen.style & PS_STYLE_MASK) == PS_USERSTYLE && r.array(52, entries, 4)) {
            for (quint32 i = 0; i < entries && i < 64; ++i)
                pen.dashes.push_back(r.u32(52 + size_t(i) * 4));
        }
        dc_.putObject(index, pen);
        break;
    }
    case CreateBrushIndirect: {
        const quint32 index = r.u32(8);
        Brush brush;
        brush.style = r.u32(12);
        brush.color = r.u32(16);
        brush.hatch = r.u32(20);
        if (!r.ok() || !objectIndex(index))
            break;
        // Only solid, null and hatched brushes can be made from this record.
        if (brush.style != BS_SOLID && brush.style != BS_NULL && brush.style != BS_HATCHED)
            brush.style = BS_SOLID;
        dc_.putObject(index, brush);
        break;
    }
    case CreateDIBPatternBrushPt:
    case CreateMonoBrush: {
        const quint32 index = r.u32(8);
        const Dib dib = recordBitmap(r, r.u32(16), r.u32(20), r.u32(24), r.u32(28));
        if (!r.ok() || !objectIndex(index))
            break;
        Brush brush;
        if (dib.image.isNull()) {
            brush.style = BS_SOLID; // an unreadable pattern paints grey, not nothing
            brush.color = 0x808080;
        } else {
            brush.style = record.type == CreateMonoBrush ? BS_PATTERN : BS_DIBPATTERNPT;
            brush.pattern = dib.image;
            brush.monochrome = record.type == CreateMonoBrush || dib.mono;
        }
        dc_.putObject(index, brush);
        break;
    }
    case ExtCreateFontIndirectW: {
        const quint32 index = r.u32(8);
        const Font font = logFont(r, 12);
        if (r.ok() && objectIndex(index))
            dc_.putObject(index, font);
        break;
    }
    case CreatePalette: {
        const quint32 index = r.u32(8);
        const quint32 count = r.u16(14);
        Palette palette;
        if (r.array(16, count, 4)) {
            for (quint32 i = 0; i < count; ++i) {
                const size_t at = 16 + size_t(i) * 4;
                palette.entries.push_back(ColorRef(r.u8(at)) | ColorRef(r.u8(at + 1)) << 8 |
                                          ColorRef(r.u8(at + 2)) << 16);
            }
        }
        if (r.ok() && objectIndex(index))
            dc_.putObject(index, palette);
        break;
    }
    case SelectPalette:
        selectObject(r.u32(8));
        break;

    // --- Drawing
    case MoveToEx:
        dc_.moveTo(QPointF(r.s32(8), r.s32(12)));
        break;
    case LineTo: {
        const QPointF p(r.s32(8), r.s32(12));
        if (r.ok())
            dc_.lineTo(p);
        break;
    }
    case SetPixelV: {
        const QPointF p(r.s32(8), r.s32(12));
        const ColorRef c = r.u32(16);
        if (r.ok())
            dc_.setPixel(p, c);
        break;
    }
    case Polygon:
    case Polygon16:
    case Polyline:
    case Polyline16:
    case PolylineTo:
    case PolylineTo16:
    case PolyBezier:
    case PolyBezier16:
    case PolyBezierTo:
    case PolyBezierTo16: {
        const bool wide = record.type < PolyBezier16;
        const QPolygonF p = polyRecord(r, wide);
        if (!r.ok() || p.isEmpty())
            break;
        switch (record.type) {
        case Polygon:
        case Polygon16:
            dc_.polygon(p);
            break;
        case Polyline:
        case Polyline16:
            dc_.polyline(p);
            break;
        case PolylineTo:
        case PolylineTo16:
            dc_.polylineTo(p);
            break;
        case PolyBezier:
        case PolyBezier16:
            dc_.polyBezier(p);
            break;
        default:
            dc_.polyBezierTo(p);
        }
        break;
    }
    case PolyDraw:
    case PolyDraw16: {
        // The count, the points, then a type byte for each point.
        const bool wide = record.type == PolyDraw;
        const quint32 count = r.u32(24);
        const QPolygonF p = points(r, 28, count, wide);
        const size_t typesAt = 28 + size_t(p.size()) * (wide ? 8 : 4);
        const uchar* types = r.array(typesAt, count, 1);
        if (!r.ok() || !types || p.isEmpty())
            break;
        dc_.polyDraw(p, std::vector<quint8>(types, types + count));
        break;
    }
    case PolyPolygon:
    case PolyPolygon16:
    case PolyPolyline:
    case PolyPolyline16: {
        const bool wide = record.type == PolyPolygon || record.type == PolyPolyline;
        const QList<QPolygonF> p = polyPolyRecord(r, wide);
        if (!r.ok() || p.isEmpty())
            break;
        if (record.type == PolyPolygon || record.type == PolyPolygon16)
            dc_.polyPolygon(p);
        else
            dc_.polyPolyline(p);
        break;
    }
    case Rectangle: {
        const QRectF b = box(rectAt(r, 8));
        if (r.ok())
            dc_.rectangle(b);
        break;
    }
    case Ellipse: {
        const QRectF b = box(rectAt(r, 8));
        if (r.ok())
            dc_.ellipse(b);
        break;
    }
    case RoundRect: {
        const QRectF b = box(rectAt(r, 8));
        const QSizeF corner(r.s32(24), r.s32(28));
        if (r.ok())
            dc_.roundRect(b, corner);
        break;
    }
    case Arc:
    case ArcTo:
    case Chord:
    case Pie: {
        const QRectF b = box(rectAt(r, 8));
        const QPointF start(r.s32(24), r.s32(28)), end(r.s32(32), r.s32(36));
        if (!r.ok())
            break;
        if (record.type == Arc)
            dc_.arc(b, start, end);
        else if (record.type == ArcTo)
            dc_.arcTo(b, start, end);
        else if (record.type == Chord)
            dc_.chord(b, start, end);
        else
            dc_.pie(b, start, end);
        break;
    }
    case AngleArc: {
        const QPointF centre(r.s32(8), r.s32(12));
        const double radius = r.u32(16), start = r.f32(20), sweep = r.f32(24);
        if (r.ok() && std::isfinite(start) && std::isfinite(sweep))
            dc_.angleArc(centre, radius, start, sweep);
        break;
    }
    case ExtTextOutW:
    case ExtTextOutA:
        text(r, record.type == ExtTextOutW);
        break;
    case SmallTextOut: {
        // A point, the count, the options, the graphics mode and scales, a clip rectangle
        // unless ETO_NO_RECT, then 8-bit characters with ETO_SMALL_CHARS, else UTF-16.
        const QPointF reference(r.s32(8), r.s32(12));
        const quint32 chars = r.u32(16), options = r.u32(20);
        const bool noRect = options & ETO_NO_RECT, small = options & 0x200;
        const QRectF rect = noRect ? QRectF() : box(rectAt(r, 36));
        const size_t at = noRect ? 36 : 52;
        const uchar* p = r.array(at, chars, small ? 1 : 2);
        if (!r.ok() || !p)
            break;
        const QString string = small ? decode8(p, chars) : decode16(p, chars);
        dc_.textOut(reference, string, options & (ETO_OPAQUE | ETO_CLIPPED), rect);
        break;
    }

    // --- Paths
    case BeginPath:
        dc_.beginPath();
        break;
    case EndPath:
        dc_.endPath();
        break;
    case AbortPath:
        dc_.abortPath();
        break;
    case CloseFigure:
        dc_.closeFigure();
        break;
    case FillPath:
        dc_.fillPath();
        break;
    case StrokePath:
        dc_.strokePath();
        break;
    case StrokeAndFillPath:
        dc_.strokeAndFillPath();
        break;
    case FlattenPath:
        dc_.flattenPath();
        break;
    case WidenPath:
        dc_.widenPath();
        break;
    case SelectClipPath:
        dc_.selectClipPath(int(r.u32(8)));
        break;

    // --- Clipping and regions
    case IntersectClipRect: {
        const QRectF b = box(rectAt(r, 8));
        if (r.ok())
            dc_.intersectClipRect(b);
        break;
    }
    case ExcludeClipRect: {
        const QRectF b = box(rectAt(r, 8));
        if (r.ok())
            dc_.excludeClipRect(b);
        break;
    }
    case OffsetClipRgn: {
        const QPointF d(r.s32(8), r.s32(12));
        if (r.ok())
            dc_.offsetClipRgn(d);
        break;
    }
    case SetMetaRgn:
        dc_.setMetaRgn();
        break;
    case ExtSelectClipRgn: {
        const quint32 dataSize = r.u32(8);
        const int mode = int(r.u32(12));
        if (!r.ok())
            break;
        if (dataSize == 0) {
            dc_.selectClipRegion(nullptr, mode, true);
            break;
        }
        Region rgn;
        if (region(r, 16, dataSize, rgn))
            dc_.selectClipRegion(&rgn, mode, true);
        break;
    }
    case FillRgn:
    case FrameRgn: {
        const quint32 dataSize = r.u32(24);
        const quint32 brushIndex = r.u32(28);
        const QSizeF frame(r.s32(32), r.s32(36));
        Region rgn;
        if (!r.ok() || !region(r, record.type == FillRgn ? 32 : 40, dataSize, rgn))
            break;
        Brush brush;
        bool known = false;
        if (brushIndex & kStockBit) {
            brush = stockBrush(brushIndex & ~kStockBit, known);
        } else if (const Object* o = dc_.object(brushIndex);
                   o && std::holds_alternative<Brush>(*o)) {
            brush = std::get<Brush>(*o);
            known = true;
        }
        if (!known)
            break;
        if (record.type == FillRgn)
            dc_.fillRegion(rgn, brush, true);
        else
            dc_.frameRegion(rgn, brush, frame, true);
        break;
    }
    case InvertRgn:
    case PaintRgn: {
        const quint32 dataSize = r.u32(24);
        Region rgn;
        if (!r.ok() || !region(r, 28, dataSize, rgn))
            break;
        if (record.type == InvertRgn)
            dc_.invertRegion(rgn, true);
        else
            dc_.paintRegion(rgn, true);
        break;
    }

    // --- Bitmaps
    case BitBlt:
    case StretchBlt:
    case AlphaBlend: {
        const QRectF dest(r.s32(24), r.s32(28), r.s32(32), r.s32(36));
        const quint32 rop = record.type == AlphaBlend ? SRCCOPY : r.u32(40);
        const double xSrc = r.s32(44), ySrc = r.s32(48);
        const quint32 infoOffset = r.u32(84), infoSize = r.u32(88);
        const quint32 bitsOffset = r.u32(92), bitsSize = r.u32(96);
        double cxSrc = dest.width(), cySrc = dest.height();
        if (record.type != BitBlt) {
            cxSrc = r.s32(100);
            cySrc = r.s32(104);
        }
        if (!r.ok())
            break;
        if (infoSize == 0) {
            // No source: the operation combines the pattern and the destination only.
            if (record.type != AlphaBlend)
                dc_.blit(dest, QImage(), QRectF(), rop);
            break;
        }
        const Dib dib = recordBitmap(r, infoOffset, infoSize, bitsOffset, bitsSize);
        if (dib.image.isNull())
            break;
        const QImage image =
            record.type == AlphaBlend ? withOpacity(dib.image, r.u8(42)) : dib.image;
        // The source's rows count from the top here: its device coordinates, not the DIB's.
        dc_.blit(dest, image, QRectF(xSrc, ySrc, cxSrc, cySrc), rop);
        break;
    }
    case TransparentBlt: {
        // StretchBlt's fields, the raster operation's place holding the key colour.
        const QRectF dest(r.s32(24), r.s32(28), r.s32(32), r.s32(36));
        const ColorRef key = r.u32(40);
        QRectF from(r.s32(44), r.s32(48), r.s32(100), r.s32(104));
        const Dib dib = recordBitmap(r, r.u32(84), r.u32(88), r.u32(92), r.u32(96));
        if (!r.ok() || dib.image.isNull() || from.width() == 0 || from.height() == 0)
            break;
        const QImage keyed = keyedPart(dib.image, from, dc_.color(key).rgb());
        if (!keyed.isNull())
            dc_.blit(dest, keyed, from, SRCCOPY);
        break;
    }
    case MaskBlt: {
        // BitBlt's fields, then the mask's place and bitmap. The mask picks the foreground
        // operation (the third byte) where it is 1 and the background one (the fourth) where
        // it is 0; a source copied where one of them keeps the picture is drawn through the
        // mask, any other pair as the foreground operation alone.
        const QRectF dest(r.s32(24), r.s32(28), r.s32(32), r.s32(36));
        const quint32 rop = r.u32(40);
        QRectF from(r.s32(44), r.s32(48), dest.width(), dest.height());
        const QPoint maskAt(r.s32(100), r.s32(104));
        const quint32 maskInfoSize = r.u32(116);
        const Dib dib = recordBitmap(r, r.u32(84), r.u32(88), r.u32(92), r.u32(96));
        if (!r.ok())
            break;
        const quint32 fore = (rop >> 16) & 0xFF, back = rop >> 24;
        const quint32 foreRop = fore << 16;
        if (r.u32(88) == 0) {
            dc_.blit(dest, QImage(), QRectF(), foreRop);
            break;
        }
        if (dib.image.isNull())
            break;
        const bool keepsWhereZero = fore == 0xCC && back == 0xAA;
        const bool keepsWhereOne = fore == 0xAA && back == 0xCC;
        if (maskInfoSize == 0 || (!keepsWhereZero && !keepsWhereOne)) {
            dc_.blit(dest, dib.image, from, foreRop);
            break;
        }
        const Dib mask = recordBitmap(r, r.u32(112), maskInfoSize, r.u32(120), r.u32(124));
        if (mask.image.isNull()) {
            qCDebug(lcEmf) << "MaskBlt without a readable mask:" << mask.error;
            break;
        }
        const QImage part = maskedPart(dib.image, from, mask.image, maskAt, keepsWhereOne);
        if (!part.isNull())
            dc_.blit(dest, part, from, SRCCOPY);
        break;
    }
    case PlgBlt: {
        // Three corners of the destination: where the source's top left, top right and
        // bottom left go; an optional mask draws the source where it is 1.
        const QPointF p0(r.s32(24), r.s32(28)), p1(r.s32(32), r.s32(36)), p2(r.s32(40), r.s32(44));
        QRectF from(r.s32(48), r.s32(52), r.s32(56), r.s32(60));
        const QPoint maskAt(r.s32(112), r.s32(116));
        const quint32 maskInfoSize = r.u32(128);
        const Dib dib = recordBitmap(r, r.u32(96), r.u32(100), r.u32(104), r.u32(108));
        if (!r.ok() || dib.image.isNull() || from.width() == 0 || from.height() == 0)
            break;
        // Source pixels to the parallelogram: its sides are the source's width and height.
        const QPointF u = (p1 - p0) / from.width(), v = (p2 - p0) / from.height();
        const QTransform place = QTransform::fromTranslate(-from.left(), -from.top()) *
                                 QTransform(u.x(), u.y(), v.x(), v.y(), p0.x(), p0.y());
        QTransform at = place;
        QImage image = dib.image;
        if (maskInfoSize != 0) {
            const Dib mask = recordBitmap(r, r.u32(124), maskInfoSize, r.u32(132), r.u32(136));
            if (mask.image.isNull()) {
                qCDebug(lcEmf) << "PlgBlt without a readable mask:" << mask.error;
                break;
            }
            const QPointF origin = from.topLeft();
            image = maskedPart(dib.image, from, mask.image, maskAt, false);
            if (image.isNull())
                break;
            // The part maskedPart cut out keeps its pixels' place.
            at = QTransform::fromTranslate(origin.x() - from.left(), origin.y() - from.top()) *
                 place;
        }
        dc_.blitTransformed(at, image, from);
        break;
    }
    case StretchDIBits:
    case SetDIBitsToDevice: {
        const bool stretch = record.type == StretchDIBits;
        const double xDest = r.s32(24), yDest = r.s32(28);
        const double xSrc = r.s32(32), ySrc = r.s32(36);
        const double cxSrc = r.s32(40), cySrc = r.s32(44);
        const quint32 infoOffset = r.u32(48), infoSize = r.u32(52);
        const quint32 bitsOffset = r.u32(56), bitsSize = r.u32(60);
        const quint32 rop = stretch ? r.u32(68) : SRCCOPY;
        const double cxDest = stretch ? r.s32(72) : cxSrc, cyDest = stretch ? r.s32(76) : cySrc;
        if (!r.ok())
            break;
        const QRectF dest(xDest, yDest, cxDest, cyDest);
        if (infoSize == 0) {
            dc_.blit(dest, QImage(), QRectF(), rop);
            break;
        }
        const Dib dib = recordBitmap(r, infoOffset, infoSize, bitsOffset, bitsSize);
        if (dib.image.isNull())
            break;
        dc_.blit(dest, dib.image, sourceRect(dib, xSrc, ySrc, cxSrc, cySrc), rop);
        break;
    }

    case GradientFill: {
        const quint32 vertices = r.u32(24), shapes = r.u32(28), mode = r.u32(32);
        const bool triangles = mode == 2; // GRADIENT_FILL_TRIANGLE; else rectangles, H or V
        const size_t shapeSize = triangles ? 12 : 8;
        if (!r.ok() || mode > 2 || !r.array(36, vertices, 16))
            break;
        const size_t shapesAt = 36 + size_t(vertices) * 16;
        if (!r.array(shapesAt, shapes, shapeSize))
            break;
        auto vertex = [&](quint32 i, QPointF& p, QColor& c) {
            if (i >= vertices)
                return false;
            const size_t at = 36 + size_t(i) * 16;
            p = QPointF(r.s32(at), r.s32(at + 4));
            c = QColor(r.u16(at + 8) >> 8, r.u16(at + 10) >> 8, r.u16(at + 12) >> 8);
            return true;
        };
        for (quint32 k = 0; k < shapes; ++k) {
            const size_t at = shapesAt + size_t(k) * shapeSize;
            QPointF p[3];
            QColor c[3];
            if (!vertex(r.u32(at), p[0], c[0]) || !vertex(r.u32(at + 4), p[1], c[1]))
                continue;
            if (!triangles) {
                dc_.gradientRect(QRectF(p[0], p[1]), c[0], c[1], mode == 1);
            } else if (vertex(r.u32(at + 8), p[2], c[2])) {
                dc_.gradientTriangle(QPolygonF{p[0], p[1], p[2]}, c);
            }
        }
        break;
    }

    case Header:
    case Eof:
    case Comment: // EMF+ (played apart) and private data
        break;
    default:
        qCDebug(lcEmf) << "record" << record.type << "not played";
    }
}

} // namespace

// The reference device's size in millimetres, whole ones as playback maps the frame with them:
// the micrometres, though finer, place a frame far from the origin pixels away from where its
// drawing was recorded. The micrometres serve only a header without millimetres.
QSizeF deviceMillimetres(const FileHeader& h)
{
    const QSizeF mm(h.deviceMillimetresX, h.deviceMillimetresY);
    if (mm.width() > 0 && mm.height() > 0)
        return mm;
    return QSizeF(h.deviceMicrometresX / 1000.0, h.deviceMicrometresY / 1000.0);
}

QRectF pictureRect(const FileHeader& h)
{
    const QRectF bounds(QPointF(h.bounds.left, h.bounds.top),
                        QPointF(double(h.bounds.right) + 1, double(h.bounds.bottom) + 1));
    const bool haveBounds = bounds.width() >= 1 && bounds.height() >= 1;
    // The frame is in hundredths of a millimetre; the reference device gives pixels per
    // millimetre.
    const QSizeF mm = deviceMillimetres(h);
    if (h.devicePixelsX > 0 && h.devicePixelsY > 0 && mm.width() > 0 && mm.height() > 0) {
        const double sx = h.devicePixelsX / mm.width() / 100;
        const double sy = h.devicePixelsY / mm.height() / 100;
        QRectF frame = QRectF(QPointF(h.frame.left * sx, h.frame.top * sy),
                              QPointF(h.frame.right * sx, h.frame.bottom * sy))
                           .normalized();
        if (frame.width() >= 0.5 && frame.height() >= 0.5) {
            // Some writers put the frame at the origin while they draw elsewhere: when most of
            // the drawing's bounds lie outside the frame, the frame's size is placed on them.
            const QRectF common = frame.intersected(bounds);
            if (haveBounds &&
                common.width() * common.height() < bounds.width() * bounds.height() / 2)
                frame.moveTopLeft(bounds.topLeft());
            // The frame's far edges are inclusive: the picture reaches a pixel (at 96 per
            // inch) past them and starts half a pixel inside the near ones. LibreOffice places
            // frames so (measured on handmade files); small clip art shows it as a margin.
            const QPointF pixel(sx * 2540 / 96, sy * 2540 / 96);
            return QRectF(frame.topLeft() + pixel / 2, frame.bottomRight() + pixel);
        }
    }
    return haveBounds ? bounds : QRectF();
}

Playback play(const uchar* data, size_t size, QSize imageSize, double pixel)
{
    Playback out;
    Reader reader(data, size);
    FileHeader header;
    if (!reader.readHeader(header) || imageSize.isEmpty())
        return out;
    const QRectF rect = pictureRect(header);
    if (rect.isEmpty())
        return out;

    // The object table takes the largest index any record names; the header's count is often
    // too small in files that were edited.
    quint32 objects = header.handles;
    emfplus::Survey plus;
    {
        Reader scan(data, size);
        FileHeader ignored;
        scan.readHeader(ignored);
        Record record;
        while (scan.next(record)) {
            emfplus::survey(record, plus);
            switch (record.type) {
            case CreatePen:
            case ExtCreatePen:
            case CreateBrushIndirect:
            case CreateDIBPatternBrushPt:
            case CreateMonoBrush:
            case ExtCreateFontIndirectW:
            case CreatePalette: {
                const quint32 index = record.whole.u32(8);
                if (index < kMaxObjects)
                    objects = std::max(objects, index + 1);
                break;
            }
            case Comment:
                out.emfPlus = out.emfPlus || isEmfPlus(record);
                break;
            default:
                break;
            }
        }
    }

    DeviceContext::Setup setup;
    setup.imageSize = imageSize;
    setup.deviceRect = rect;
    setup.devicePixels = QSizeF(header.devicePixelsX, header.devicePixelsY);
    setup.deviceMillimetres = deviceMillimetres(header);
    setup.pixel = pixel;
    DeviceContext dc(setup);
    dc.setTableSize(objects);
    // An EMF's logical units start as its reference device's pixels.
    dc.setWindowOrg(QPointF(0, 0));
    dc.setViewportOrg(QPointF(0, 0));
    dc.setWindowExt(QSizeF(1, 1));
    dc.setViewportExt(QSizeF(1, 1));
    Player player(dc);
    // Files that draw through EMF+ play those records; their EMF records draw only where a
    // GetDC record hands the picture back.
    std::unique_ptr<emfplus::Player> plusPlayer;
    // Drawn smaller than shown, hairlines stay as thin as they are shown.
    if (emfplus::playsEmfPlus(plus) && dc.painter())
        plusPlayer =
            std::make_unique<emfplus::Player>(*dc.painter(), dc.transform(), std::min(1.0, pixel));
    Record record;
    while (reader.next(record))
        if (!plusPlayer || !plusPlayer->consume(record))
            player.play(record);
    out.damaged = reader.damaged();
    if (out.damaged)
        qCWarning(lcEmf) << "the records end early at a damaged one";
    out.drew = dc.drewSomething() || (plusPlayer && plusPlayer->drew());
    out.image = dc.finish();
    return out;
}

} // namespace pikora::gdi::emf

namespace pikora::gdi {

namespace {

// The factor a picture of this size is drawn larger by: its longer side reaches about 1024
// pixels, at most four times its own.
int supersampling(QSize size)
{
    const int longest = std::max(size.width(), size.height());
    return std::clamp(1024 / std::max(longest, 1), 1, 4);
}

// Each factor x factor block of premultiplied pixels averaged into one.
QImage reduced(const QImage& image, int factor)
{
    const QImage in = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage out(in.width() / factor, in.height() / factor, QImage::Format_ARGB32_Premultiplied);
    if (out.isNull())
        return out;
    const int n = factor * factor;
    for (int y = 0; y < out.height(); ++y) {
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            int a = 0, r = 0, g = 0, b = 0;
            for (int j = 0; j < factor; ++j) {
                const auto* src =
                    reinterpret_cast<const QRgb*>(in.constScanLine(y * factor + j)) + x * factor;
                for (int i = 0; i < factor; ++i) {
                    a += qAlpha(src[i]);
                    r += qRed(src[i]);
                    g += qGreen(src[i]);
                    b += qBlue(src[i]);
                }
            }
            dst[x] = qRgba((r + n / 2) / n, (g + n / 2) / n, (b + n / 2) / n, (a + n / 2) / n);
        }
    }
    return out;
}

} // namespace

bool isEmf(QByteArrayView file)
{
    emf::Reader reader(reinterpret_cast<const uchar*>(file.data()), size_t(file.size()));
    emf::FileHeader header;
    return reader.readHeader(header);
}

Rendered renderEmf(QByteArrayView file, int maxSide, int shownSide)
{
    Rendered out;
    const auto* data = reinterpret_cast<const uchar*>(file.data());
    emf::Reader reader(data, size_t(file.size()));
    emf::FileHeader h;
    if (!reader.readHeader(h)) {
        out.error = QStringLiteral("not an EMF");
        return out;
    }
    // The frame, in 0.01 mm, at 96 pixels per inch; without one, the bounds in device pixels.
    const double fw = double(h.frame.right) - h.frame.left;
    const double fh = double(h.frame.bottom) - h.frame.top;
    QSizeF natural(std::abs(fw) * 96 / 2540, std::abs(fh) * 96 / 2540);
    if (natural.width() < 0.5 || natural.height() < 0.5) {
        const double bw = double(h.bounds.right) - h.bounds.left;
        const double bh = double(h.bounds.bottom) - h.bounds.top;
        natural = QSizeF(std::abs(bw) + 1, std::abs(bh) + 1);
    }
    out.naturalSize = natural;
    const QSize size = imageSize(natural, maxSide);
    // Small pictures are drawn larger and reduced: shapes that meet along an edge then blend
    // as their areas do, where antialiasing each edge at the small size lets the colour under
    // them show through (dark outlines under coloured fills faded).
    const int factor = supersampling(size);
    const double pixel = factor * shownScale(natural, size, shownSide > 0 ? shownSide : maxSide);
    const emf::Playback played = emf::play(data, size_t(file.size()), size * factor, pixel);
    if (played.image.isNull()) {
        out.error = QStringLiteral("damaged EMF");
        return out;
    }
    out.image = factor > 1 ? reduced(played.image, factor) : played.image;
    out.drew = played.drew;
    if (!played.drew)
        out.error = played.emfPlus ? QStringLiteral("no drawing (EMF+ records only)")
                                   : QStringLiteral("no drawing");
    return out;
}

} // namespace pikora::gdi
