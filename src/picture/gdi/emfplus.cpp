/*
 * Plays the EMF+ records that an enhanced metafile carries in its comment records, drawing them
 * through a QPainter. Player::consume() takes the file's records in order: play() splits a comment
 * into EMF+ records, and Impl::record() reads each one's parameters and either changes the
 * graphics state, stores an object in the table or draws. Drawing maps world coordinates to
 * picture pixels with toPicture() and runs between begin() and end(), which set up and restore the
 * painter and note whether the picture was touched. Objects have to arrive before the records that
 * name them by id, and nothing is played before the EMF+ header. survey() and playsEmfPlus() work
 * without a Player and decide from a walk over the records whether a file is to be drawn this way.
 */
#include "picture/gdi/emfplus.h"

#include "picture/gdi/device_context.h"
#include "picture/gdi/emfplus_objects.h"
#include "picture/gdi/gdi.h"
#include "picture/gdi/text.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QRadialGradient>
#include <QtMath>

#include <algorithm>
#include <array>
#include <cmath>

namespace pikora {

// Messages below warning level are off by default, so the debug line about a record that does not
// fit appears only when this category is switched on.
Q_LOGGING_CATEGORY(lcEmfPlus, "pikora.metafile.emfplus", QtWarningMsg)

} // namespace pikora

namespace pikora::gdi::emfplus {

namespace {

// The numbers are the type field of an EMF+ record. Their order matters: drawingType() tests the
// range from Clear to DrawString, so a value added inside that range counts as drawing. Several
// names, such as Header and FillPath, also exist in emf::Type with other values, so code here has
// to mind which of the two it means.
enum RecordType : quint16 {
    Header = 0x4001,
    EndOfFile = 0x4002,
    GetDC = 0x4004,
    ObjectRecord = 0x4008,
    Clear = 0x4009,
    FillRects = 0x400A,
    DrawRects = 0x400B,
    FillPolygon = 0x400C,
    DrawLines = 0x400D,
    FillEllipse = 0x400E,
    DrawEllipse = 0x400F,
    FillPie = 0x4010,
    DrawPie = 0x4011,
    DrawArc = 0x4012,
    FillRegion = 0x4013,
    FillPath = 0x4014,
    DrawPath = 0x4015,
    FillClosedCurve = 0x4016,
    DrawClosedCurve = 0x4017,
    DrawCurve = 0x4018,
    DrawBeziers = 0x4019,
    DrawImage = 0x401A,
    DrawImagePoints = 0x401B,
    DrawString = 0x401C,
    SetRenderingOrigin = 0x401D,
    SetAntiAliasMode = 0x401E,
    SetCompositingMode = 0x4023,
    Save = 0x4025,
    Restore = 0x4026,
    BeginContainer = 0x4027,
    BeginContainerNoParams = 0x4028,
    EndContainer = 0x4029,
    SetWorldTransform = 0x402A,
    ResetWorldTransform = 0x402B,
    MultiplyWorldTransform = 0x402C,
    TranslateWorldTransform = 0x402D,
    ScaleWorldTransform = 0x402E,
    RotateWorldTransform = 0x402F,
    SetPageTransform = 0x4030,
    ResetClip = 0x4031,
    SetClipRect = 0x4032,
    SetClipPath = 0x4033,
    SetClipRegion = 0x4034,
    OffsetClip = 0x4035,
    DrawDriverString = 0x4036,
    StrokeFillPath = 0x4037,
};

constexpr quint32 kSignature = 0x2B464D45; // "EMF+"
// The id field of a record is a byte and could name 256 objects, but the table has this many
// slots. object() ignores higher ids and Impl::get() answers null for them.
constexpr quint32 kObjects = 64;
constexpr quint16 kColourFlag = 0x8000; // the brush field holds an ARGB colour
constexpr quint16 kAppend = 0x2000;     // transforms multiply after the current one
// Objects sent in pieces are put together up to this size.
constexpr quint32 kMaxObjectBytes = 64u << 20;
// Save and container levels kept.
constexpr size_t kMaxSaved = 4096;
// Metafiles drawn as images inside a metafile, at most this deep.
constexpr int kMaxNesting = 2;
// Points of one curve; a record cannot hold more anyway.
constexpr quint32 kMaxCurvePoints = 1u << 20;
// How many metafile images are being rendered on this thread at the moment. It is not a member
// because rendering a nested metafile can create another Player, and the count has to run through
// all of them to end a picture that holds pictures.
thread_local int nesting = 0;

// Tells the records that can mark the picture from those that set state or carry objects. survey()
// counts by it.
bool drawingType(quint16 type)
{
    // GetDC and ObjectRecord lie below Clear, and the state records start just above DrawString at
    // 0x401D, so one range covers all but the last two drawing types.
    return (type >= Clear && type <= DrawString) || type == DrawDriverString ||
           type == StrokeFillPath;
}

// Guards the painter against matrices a damaged file can produce. begin() refuses to draw under a
// transform that fails here, and the clip records leave the clip as it was.
bool finite(const QTransform& t)
{
    // The six affine entries are enough, as no transform here is built with a perspective part.
    // The limit of 1e9 also turns away finite values that would send coordinates far out of any
    // useful range.
    for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
        if (!std::isfinite(v) || std::abs(v) > 1e9)
            return false;
    return true;
}

// A filled path (curves flattened) cut to `box`, each figure on its own.
QPainterPath clipToBox(const QPainterPath& path, const QRectF& box)
{
    // The fill rule has to be carried over by hand: a new path starts as odd-even, which would
    // punch holes where figures of a winding path overlap.
    QPainterPath out;
    out.setFillRule(path.fillRule());
    for (const QPolygonF& figure : path.toSubpathPolygons()) {
        const QPolygonF poly = polygonCutToBox(figure, box);
        // Fewer than three points enclose no area; a figure wholly outside the box ends up here
        // too and is dropped.
        if (poly.size() >= 3) {
            out.addPolygon(poly);
            out.closeSubpath();
        }
    }
    return out;
}

// A cardinal spline through the points as Bezier segments; closed curves wrap around.
QPainterPath cardinal(const std::vector<QPointF>& p, double tension, bool closed,
                      size_t firstSegment = 0, size_t segments = ~size_t(0))
{
    QPainterPath out;
    const size_t n = p.size();
    if (n < 2)
        return out;
    // The inner control points sit a third of the tangent away from their ends. The tangent at a
    // point is tension times the vector between its two neighbours, so with tension 0.5 and
    // neighbours 60 apart the control point lies 0.5 / 3 * 60 = 10 away. Tension 0 gives straight
    // lines.
    const double k = tension / 3;
    // Looks up a point by an index that may run past either end. A closed curve wraps, so with
    // four points -1 gives point 3 and 4 gives point 0; the double remainder is there because %
    // keeps the sign of a negative index. An open curve repeats its end point instead, which
    // halves the reach of the tangent there.
    auto at = [&](qint64 i) {
        if (closed)
            return p[size_t(((i % qint64(n)) + qint64(n)) % qint64(n))];
        return p[size_t(std::clamp<qint64>(i, 0, qint64(n) - 1))];
    };
    // A closed curve has one segment more than an open one, the one from the last point back to
    // the first.
    const size_t total = closed ? n : n - 1;
    // Capping the segment count before the addition keeps the default of ~0 from wrapping around.
    // With 5 points in an open curve, total is 4; first segment 1 and 2 segments give last = 3, so
    // segments 1 and 2 are drawn.
    const size_t last = std::min(total, firstSegment + std::min(segments, total));
    if (firstSegment >= last)
        return out;
    out.moveTo(at(qint64(firstSegment)));
    for (size_t i = firstSegment; i < last; ++i) {
        const qint64 j = qint64(i);
        // Each segment leaves its start along the line joining the neighbours of that point, and
        // the second control point does the same backwards from the end. Adjoining segments share
        // that direction, which makes the curve smooth at the points.
        const QPointF c1 = at(j) + (at(j + 1) - at(j - 1)) * k;
        const QPointF c2 = at(j + 1) - (at(j + 2) - at(j)) * k;
        out.cubicTo(c1, c2, at(j + 1));
    }
    if (closed)
        out.closeSubpath();
    return out;
}

// Joins the points with straight lines; no points give an empty path. Without close the figure
// stays open, which is what lets drawCaps() put caps on its ends.
QPainterPath polygonPath(const std::vector<QPointF>& points, bool close)
{
    QPainterPath out;
    if (points.empty())
        return out;
    out.addPolygon(QPolygonF(QList<QPointF>(points.begin(), points.end())));
    if (close)
        out.closeSubpath();
    return out;
}

// Angles count clockwise in degrees, as the picture shows them (y down).
QPainterPath arcPath(const QRectF& r, double start, double sweep, bool pie)
{
    QPainterPath out;
    // More than a full turn would go over the same outline again, so the sweep stops at 360
    // degrees either way.
    sweep = std::clamp(sweep, -360.0, 360.0);
    if (pie) {
        out.moveTo(r.center());
        // Qt measures angles counterclockwise while the record's angles run clockwise, hence both
        // signs are turned. A start of 0 and a sweep of 90 becomes arcTo(r, 0, -90), which runs
        // from the right of the ellipse to its bottom. The path already stands at the centre, so
        // arcTo adds the first straight side and closing adds the second.
        out.arcTo(r, -start, -sweep);
        out.closeSubpath();
    } else {
        // The move to the arc's start is needed first: arcTo draws a line from the current point,
        // which would otherwise be the origin.
        out.arcMoveTo(r, -start);
        out.arcTo(r, -start, -sweep);
    }
    return out;
}

// One colour to stand for a gradient where a gradient cannot be used: a linear brush of no width,
// and text. It is the plain mean of the stops and takes no account of how far apart they lie;
// without stops the fallback is returned.
QColor average(const std::vector<std::pair<double, QColor>>& stops, const QColor& fallback)
{
    if (stops.empty())
        return fallback;
    double r = 0, g = 0, b = 0, a = 0;
    for (const auto& [pos, c] : stops) {
        r += c.redF();
        g += c.greenF();
        b += c.blueF();
        a += c.alphaF();
    }
    const double n = double(stops.size());
    return QColor::fromRgbF(float(r / n), float(g / n), float(b / n), float(a / n));
}

// What Save and BeginContainer put by and Restore and EndContainer bring back as a whole. Anything
// the file can change and expects to get back belongs here. The object table and the header's
// values are not part of it, so objects set after a Save stay after the Restore.
struct GraphicsState {
    QTransform world;
    QTransform container; // a container's space to the page
    quint32 pageUnit = UnitDisplay;
    double pageScale = 1;
    // Clips are kept in pixels because a later change of transform must not move a clip that was
    // already set.
    std::optional<QPainterPath> clip;          // picture pixels; none: everywhere
    // Kept apart from clip so that a ResetClip inside a container widens the drawing no further
    // than the container's surroundings allowed. begin() intersects the two.
    std::optional<QPainterPath> containerClip; // the clip around the current container
    bool sourceCopy = false;
};

// The index is the number the file gave to its Save or BeginContainer, not a position in the
// stack. Restore looks it up by value.
struct SavedState {
    quint32 index = 0;
    GraphicsState state;
};

// An object arriving in pieces, one at a time. The total is taken from its first piece, and bytes
// never grows past it.
struct Pending {
    quint32 id = 0, type = 0, total = 0;
    QByteArray bytes;
};

} // namespace

// Holds all that lasts from one record to the next. record() is the entry; the other drawing
// methods expect to be called from it, with the state as the records before have left it. The
// painter is held by reference, so it has to outlive the Player.
struct Player::Impl {
    Impl(QPainter& p, const QTransform& d, double thin)
        : painter(p), deviceToPicture(d), thinnest(thin)
    {
    }

    void record(quint16 type, quint16 flags, Data d);
    void object(quint16 flags, Data d);

    // Device pixels per unit.
    double unitX(quint32 unit) const;
    double unitY(quint32 unit) const;
    QTransform page() const;
    QTransform toPicture() const;
    // A length in `unit` as world units.
    double toWorld(double length, quint32 unit) const;
    double fontSize(const Font& font) const;

    // The object in a table slot if it is of type T, otherwise null: for an id out of range, for a
    // slot not yet filled and for one that holds some other kind. Callers test the pointer and
    // skip the record. The pointer leads into the table and is good until that slot is set again.
    template <typename T> const T* get(quint32 id) const
    {
        return id < kObjects ? std::get_if<T>(&table[id]) : nullptr;
    }
    std::optional<Brush> brushFor(quint16 flags, quint32 value) const;
    QBrush qbrush(const Brush& b, const QTransform& t) const;
    QPainterPath clipPixels(const Region& r) const;
    void combineClip(const QPainterPath& pixels, quint32 mode);

    // begin() saves the painter and sets its clip and composition mode; end() restores it. When
    // begin() returns false nothing was saved, and end() must not be called. After a true return
    // every path has to reach end(), or the painter's saved states pile up. The box given to end()
    // is in picture pixels.
    bool begin(const QTransform& t);
    void end(const QRectF& drawn);
    void fill(QPainterPath world, quint16 flags, quint32 brush);
    // A filled path in picture pixels, cut to the picture when it reaches far beyond.
    QPainterPath fitted(const QPainterPath& pixels) const;
    void stroke(const QPainterPath& world, quint32 penId);
    void drawCaps(const QPainterPath& world, const Pen& pen, double width, const QBrush& brush,
                  const QTransform& t);
    void drawImage(const Image& image, const QRectF& src, const QTransform& srcToWorld);
    void drawString(quint16 flags, Data d);
    // Text at a baseline in font units (the painter's transform is t), as filled outlines.
    void textOutline(QPointF baseline, const QString& text, const QFont& font, const QTransform& t);
    void drawDriverString(quint16 flags, Data d);

    QPainter& painter;
    QTransform deviceToPicture;
    double thinnest;
    QRectF pictureBox; // the picture with a margin, in its pixels
    // Used until the header gives usable resolutions of its own.
    double dpiX = 96, dpiY = 96;
    bool video = true;
    bool header = false;
    bool ended = false;
    // True from a GetDC record until the next EMF+ record. In between, consume() lets the EMF
    // drawing records through.
    bool getDC = false;
    // Set by end() when something reached the picture, and never taken back.
    bool drew = false;
    GraphicsState state;
    std::vector<SavedState> saved;
    std::array<emfplus::Object, kObjects> table;
    std::optional<Pending> pending;
};

Player::Player(QPainter& painter, const QTransform& deviceToPicture, double thinnest)
    : d_(std::make_unique<Impl>(painter, deviceToPicture, thinnest))
{
    // A painter without a device gives an empty rectangle. The two pixels added on every side
    // leave room for antialiased edges and thin lines that run along the border.
    const QRect r = painter.device()
                        ? QRect(0, 0, painter.device()->width(), painter.device()->height())
                        : QRect();
    d_->pictureBox = QRectF(r).adjusted(-2, -2, 2, 2);
}

// Defined here, where Impl is complete, since a unique_ptr needs the full type to delete it.
Player::~Player() = default;

// Returns true when the caller has nothing left to do for the record: it was an EMF+ comment and
// has been played, or it is an EMF drawing record that the EMF+ records stand in for. False leaves
// the record to the EMF side.
bool Player::consume(const emf::Record& record)
{
    if (record.type == emf::Comment && emf::isEmfPlus(record)) {
        play(record);
        return true;
    }
    // Until the EMF+ header the EMF records are the drawing: writers that append EMF+ to a
    // picture put the header late. State records play on: what a GetDC section draws may rely
    // on them.
    return d_->header && !d_->getDC && emfDraws(record.type);
}

bool Player::drew() const
{
    return d_->drew;
}

// Walks the EMF+ records packed into one comment. A record that does not fit ends the walk of this
// comment, but what came before it has been played and the next comment starts afresh. After an
// EndOfFile record nothing more is played, in later comments either.
void Player::play(const emf::Record& comment)
{
    bytes::LeReader params = comment.params;
    if (comment.type != emf::Comment || params.u32(4) != kSignature || !params.ok())
        return;
    // The comment's own data size bounds its EMF+ records.
    const quint32 dataSize = params.u32(0);
    // The parameters begin with the four bytes of the data size, which the size does not count,
    // hence the 4. The first record follows the signature at offset 8. With a data size of 28, end
    // is 32, and two records of 12 bytes fit between 8 and 32.
    const size_t end = std::min<size_t>(params.size(), size_t(dataSize) + 4);
    for (size_t at = 8; at + 12 <= end && !d_->ended;) {
        const quint16 type = params.u16(at), flags = params.u16(at + 2);
        const quint32 size = params.u32(at + 4), data = params.u32(at + 8);
        // The loop condition has made sure that end - at is at least 12, and the first test that
        // size is, so neither subtraction can wrap. A size below 12 would also leave the walk
        // stuck or out of step.
        if (size < 12 || size > end - at || data > size - 12) {
            qCDebug(lcEmfPlus) << "record" << Qt::hex << type << "does not fit its comment";
            return;
        }
        // Any further EMF+ record ends a GetDC section. The flag has to be cleared before record()
        // runs, as that is where a GetDC sets it anew.
        d_->getDC = false;
        d_->record(type, flags, Data(params.part(at + 12, data)));
        at += size;
    }
}

// Device pixels to one unit across. At 96 dots per inch a point is 96 / 72 = 1.33 pixels, an inch
// 96 and a millimetre 3.78. A display unit is one pixel on a video device and a hundredth of an
// inch on others. Units not named count as one pixel.
double Player::Impl::unitX(quint32 unit) const
{
    switch (unit) {
    case UnitDisplay:
        return video ? 1 : dpiX / 100;
    case UnitPoint:
        return dpiX / 72;
    case UnitInch:
        return dpiX;
    case UnitDocument:
        return dpiX / 300;
    case UnitMillimeter:
        return dpiX / 25.4;
    default:
        return 1;
    }
}

double Player::Impl::unitY(quint32 unit) const
{
    return unitX(unit) * dpiY / dpiX;
}

// The step from page units to device pixels. The unit and the scale multiply: inches at 96 dots
// per inch and a page scale of 0.5 give 48 pixels to the unit across.
QTransform Player::Impl::page() const
{
    return QTransform::fromScale(unitX(state.pageUnit) * state.pageScale,
                                 unitY(state.pageUnit) * state.pageScale);
}

// Qt applies the left factor first, so a point goes from world to container, to page, to device
// and then to the picture. It is worked out anew on each call because the records between two
// drawings can change any of the first three.
QTransform Player::Impl::toPicture() const
{
    return state.world * state.container * page() * deviceToPicture;
}

// The font's size in world units, ready to be multiplied by toPicture(). A 12 point font at 96
// dots per inch, with a page unit of one pixel, gives 12 * 1.33 / 1 = 16.
double Player::Impl::fontSize(const Font& font) const
{
    // Fonts of a unit scale with the page unit, not with the page scale: text in a page scaled
    // to a tenth comes out at a tenth.
    if (font.unit == UnitWorld)
        return font.emSize;
    return font.emSize * unitX(font.unit) / unitX(state.pageUnit);
}

double Player::Impl::toWorld(double length, quint32 unit) const
{
    if (unit == UnitWorld)
        return length;
    // Dividing by the page scale cancels the scale that toPicture() brings in later, so a length
    // in a real unit keeps its size whatever the page scale is. Two points at 96 dots per inch are
    // 2.67 pixels; with a page unit of one pixel and a page scale of 2 that makes 1.33 world
    // units. The page scale is never zero, as SetPageTransform takes only positive ones.
    return length * unitX(unit) / (unitX(state.pageUnit) * state.pageScale);
}

// The brush field of a record is either a colour or the id of a brush object, as a flag tells.
// Empty when the id names no brush, in which case the callers draw nothing.
std::optional<Brush> Player::Impl::brushFor(quint16 flags, quint32 value) const
{
    if (flags & kColourFlag) {
        Brush b;
        b.color = argb(value);
        return b;
    }
    if (const Brush* b = get<Brush>(value))
        return *b;
    return std::nullopt;
}

// Makes a Qt brush for painting in picture pixels. The painter's own transform is reset when
// shapes are filled, so textures and gradients have to carry the way from brush space to pixels
// themselves: the brush's transform first, then t.
QBrush Player::Impl::qbrush(const Brush& b, const QTransform& t) const
{
    switch (b.kind) {
    case Brush::Hatch: {
        // The six line hatches as patterns; the rest (percentages and textures) as the mix of
        // their colours they come to at thumbnail size.
        static constexpr Qt::BrushStyle lines[] = {Qt::HorPattern,   Qt::VerPattern,
                                                   Qt::FDiagPattern, Qt::BDiagPattern,
                                                   Qt::CrossPattern, Qt::DiagCrossPattern};
        if (b.hatch < 6)
            return QBrush(b.color, lines[b.hatch]);
        static constexpr double percent[] = {0.05, 0.10, 0.20, 0.25, 0.30, 0.40,
                                             0.50, 0.60, 0.70, 0.75, 0.80, 0.90};
        // Styles 6 to 17 index the table and later ones count as half. Style 9 takes percent[3],
        // which is 0.25, so the result is a quarter of the front colour and three quarters of the
        // back one. Alpha is mixed in the same way.
        const double share = b.hatch - 6 < 12 ? percent[b.hatch - 6] : 0.5;
        const QColor f = b.color, k = b.back;
        return QBrush(QColor::fromRgbF(float(k.redF() + (f.redF() - k.redF()) * share),
                                       float(k.greenF() + (f.greenF() - k.greenF()) * share),
                                       float(k.blueF() + (f.blueF() - k.blueF()) * share),
                                       float(k.alphaF() + (f.alphaF() - k.alphaF()) * share)));
    }
    case Brush::Texture: {
        if (!b.texture || b.texture->bitmap.isNull())
            return QBrush(Qt::gray);
        QBrush out(b.texture->bitmap);
        out.setTransform(b.transform * t);
        return out;
    }
    case Brush::Linear: {
        const QRectF r = b.rect;
        // The gradient runs from the left to the right edge of the rectangle; any slant comes from
        // the brush's transform.
        QLinearGradient g(r.left(), r.top(), r.right(), r.top());
        // Without a width there is no direction to spread the stops along.
        if (r.width() == 0)
            return QBrush(average(b.stops, b.color));
        for (const auto& [pos, c] : b.stops)
            g.setColorAt(pos, c);
        // Tiles repeat; flipped in x (1, 3) they reflect, flips in y do not show along the
        // gradient; 4 clamps to the end colours.
        g.setSpread(b.wrap == 4                    ? QGradient::PadSpread
                    : (b.wrap == 1 || b.wrap == 3) ? QGradient::ReflectSpread
                                                   : QGradient::RepeatSpread);
        QBrush out(g);
        out.setTransform(b.transform * t);
        return out;
    }
    case Brush::PathGradient: {
        // A radial gradient over the boundary's box, from the centre colour at the centre
        // point: exact for ellipses, close for the other shapes at thumbnail size.
        const QRectF box = b.boundary.boundingRect();
        if (box.width() <= 0 || box.height() <= 0)
            return QBrush(b.color);
        const QPointF c = box.center();
        // The centre point in a space where the box runs from -1 to 1 both ways, which is where
        // the gradient is set up. For a box from (0, 0) to (200, 100) and a centre point of (150,
        // 50) the focal point is (50 / 100, 0 / 50) = (0.5, 0).
        QPointF focal((b.centre.x() - c.x()) / (box.width() / 2),
                      (b.centre.y() - c.y()) / (box.height() / 2));
        const double reach = std::hypot(focal.x(), focal.y());
        // The focal point has to stay inside the gradient's circle, so one on or beyond the edge
        // of the unit circle is pulled back to just within it.
        if (reach > 0.99)
            focal *= 0.99 / reach;
        // A box's corners lie at sqrt(2) of its half sides; an ellipse's edge at 1.
        const bool ellipse = b.boundary.elementCount() > 0 && b.boundary.elementAt(1).isCurveTo();
        const double radius = ellipse ? 1.0 : M_SQRT2;
        QRadialGradient g(QPointF(0, 0), radius, focal);
        for (const auto& [pos, colour] : b.stops)
            g.setColorAt(pos, colour);
        g.setSpread(QGradient::PadSpread);
        QBrush out(g);
        // Undoes the normalising from right to left of the set-up above: stretch to the half
        // sides, move to the box's centre, then the brush's transform and the way to pixels.
        out.setTransform(QTransform::fromScale(box.width() / 2, box.height() / 2) *
                         QTransform::fromTranslate(c.x(), c.y()) * b.transform * t);
        return out;
    }
    default:
        return QBrush(b.color);
    }
}

// Readies the painter for one drawing. Its transform is reset so that paths already mapped to
// pixels can be painted; text and images set their own transform afterwards. t is only checked
// here, not applied. False means that nothing was saved or changed.
bool Player::Impl::begin(const QTransform& t)
{
    if (!finite(t))
        return false;
    painter.save();
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setCompositionMode(state.sourceCopy ? QPainter::CompositionMode_Source
                                                : QPainter::CompositionMode_SourceOver);
    // An unset clip means everywhere, so the two are intersected only when both are there. With
    // neither, clipping is switched off, and end() brings back whatever the painter had before.
    std::optional<QPainterPath> clip = state.clip;
    if (state.containerClip)
        clip = clip ? clip->intersected(*state.containerClip) : *state.containerClip;
    if (clip)
        painter.setClipPath(*clip);
    else
        painter.setClipping(false);
    return true;
}

void Player::Impl::end(const QRectF& drawn)
{
    painter.restore();
    // A line's box may have no height or width; it still counts.
    if (drawn.adjusted(-1, -1, 1, 1).intersects(pictureBox))
        drew = true;
}

// Fills a path given in world coordinates. It is mapped before painting, not drawn under a
// transform, so that fitted() can judge its reach in pixels and the clip stays in the same space.
void Player::Impl::fill(QPainterPath world, quint16 flags, quint32 brushValue)
{
    const std::optional<Brush> brush = brushFor(flags, brushValue);
    const QTransform t = toPicture();
    if (!brush || !begin(t))
        return;
    QPainterPath pixels = fitted(t.map(world));
    // A path gradient colours only the inside of its boundary, while the Qt gradient standing in
    // for it pads its last colour outwards without end. The shape is therefore cut to the
    // boundary, brought to pixels by the brush's transform and then t.
    if (brush->kind == Brush::PathGradient)
        pixels = pixels.intersected(fitted(t.map(brush->transform.map(brush->boundary))));
    painter.fillPath(pixels, qbrush(*brush, t));
    end(pixels.controlPointRect());
}

QPainterPath Player::Impl::fitted(const QPainterPath& pixels) const
{
    // The painter's time grows with how far a filled path reaches, off the picture too.
    const QRectF extent = pixels.controlPointRect();
    // For a picture of 256 by 256 pixels the box is 260 by 260 and reach is 520, so a path is cut
    // once its width and height add up to more than 4160. Smaller paths go through untouched and
    // keep their curves.
    const double reach = pictureBox.width() + pictureBox.height();
    if (extent.width() + extent.height() <= 8 * reach)
        return pixels;
    return clipToBox(pixels, pictureBox);
}

// Draws a path's outline with a pen from the table. The line itself is stroked in pixels by a
// QPen; caps that Qt does not know are added by drawCaps() from the path in world units.
void Player::Impl::stroke(const QPainterPath& world, quint32 penId)
{
    const Pen* pen = get<Pen>(penId);
    const QTransform t = toPicture();
    if (!pen || !begin(t))
        return;
    // One factor for lengths under a transform that may stretch unevenly: the root of the change
    // in area. Scaling by 2 across and 8 down gives a determinant of 16 and a factor of 4, so a
    // pen 3 units wide comes out 12 pixels wide in every direction.
    const double scale = std::sqrt(std::abs(t.determinant()));
    const double worldWidth = toWorld(pen->width, pen->unit);
    // A pen of no width is one device pixel; none is drawn thinner than `thinnest`, a picture
    // pixel unless the picture is drawn smaller than it is shown.
    const double width = std::max(thinnest, worldWidth * scale);
    const QBrush brush = qbrush(pen->brush, t);
    QPen qp(brush, width);
    // Kinds other than square and round are flat here, among them the shaped caps, which
    // drawCaps() puts on the end of the flat line.
    auto cap = [](quint32 c) {
        switch (c) {
        case 1:
            return Qt::SquareCap;
        case 2:
            return Qt::RoundCap;
        default:
            return Qt::FlatCap;
        }
    };
    // A QPen has one cap style for both ends, so ends that differ are drawn flat.
    qp.setCapStyle(cap(pen->startCap == pen->endCap ? pen->endCap : 0));
    switch (pen->join) {
    case 1:
        qp.setJoinStyle(Qt::BevelJoin);
        break;
    case 2:
        qp.setJoinStyle(Qt::RoundJoin);
        break;
    case 3:
        qp.setJoinStyle(Qt::MiterJoin);
        qp.setMiterLimit(pen->miterLimit);
        break;
    default:
        qp.setJoinStyle(Qt::SvgMiterJoin);
        qp.setMiterLimit(pen->miterLimit);
        break;
    }
    QList<qreal> dashes;
    switch (pen->dashStyle) {
    case 1:
        // Dash lengths count in pen widths, as Qt wants them, dash and gap in turn. A pen 2 pixels
        // wide with {3, 1} draws 6 pixels and skips 2.
        dashes = {3, 1};
        break;
    case 2:
        dashes = {1, 1};
        break;
    case 3:
        dashes = {3, 1, 1, 1};
        break;
    case 4:
        dashes = {3, 1, 1, 1, 1, 1};
        break;
    case 5:
        // Lengths of zero or less are raised to a small positive one, so that the sum of the
        // pattern, which is divided by below, cannot be zero.
        for (double v : pen->dashes)
            dashes << std::max(0.01, v);
        // Qt pairs each dash with a gap and needs an even count; {3, 1, 2} becomes {3, 1, 2, 2}.
        if (dashes.size() % 2)
            dashes << dashes.back();
        break;
    default:
        break;
    }
    QPainterPath pixels = t.map(world);
    const QRectF extent = pixels.controlPointRect();
    const double reach = pictureBox.width() + pictureBox.height();
    if (extent.width() + extent.height() > 8 * reach) {
        // The box grows by the pen's width, so that a line running just outside still shows the
        // part of its breadth that reaches in and the cut ends stay out of sight.
        const double margin = width + 2;
        pixels = linesCutToBox(pixels, pictureBox.adjusted(-margin, -margin, margin, margin));
    }
    if (!dashes.isEmpty()) {
        // Dashes by the million only cost time: past that the line is drawn solid.
        double period = 0;
        for (qreal v : dashes)
            period += v;
        const QRectF box = pixels.controlPointRect();
        // Twice the width and height of the box stands for the length of the outline. A box of
        // 1000 by 1000 gives 4000 pixels; with a period of 4 and a width of 1 that is 1000
        // repeats, and the line is dashed. A period of 0.02 would make 200000, and the line stays
        // solid. The path has been cut by now, so parts far outside do not count.
        if ((box.width() + box.height()) * 2 / (period * width) < 1e5) {
            qp.setDashPattern(dashes);
            qp.setDashOffset(pen->dashOffset);
            // Qt puts the cap on each dash, so the dash cap takes the place of the line's cap set
            // above.
            qp.setCapStyle(cap(pen->dashCap == 2 ? 2 : 0));
        }
    }
    painter.strokePath(pixels, qp);
    drawCaps(world, *pen, worldWidth, brush, t);
    end(pixels.controlPointRect());
}

// Caps that are shapes of their own: anchors, triangles and custom caps, at both ends of each
// open figure.
void Player::Impl::drawCaps(const QPainterPath& world, const Pen& pen, double width,
                            const QBrush& brush, const QTransform& t)
{
    // The kinds that drawOne() has a shape for. 0xFF counts only when a custom cap is there, and
    // the default branch of drawOne() relies on that when it reads through custom.
    auto special = [](quint32 c, const std::optional<Cap>& custom) {
        return c == 3 || (c >= 0x11 && c <= 0x14) || (c == 0xFF && custom);
    };
    const bool start = special(pen.startCap, pen.customStart);
    const bool end = special(pen.endCap, pen.customEnd);
    if ((!start && !end) || width <= 0)
        return;
    // Wide enough to show at all: a cap of a hairline is not.
    const double minWidth = 1 / std::max(1e-9, std::sqrt(std::abs(t.determinant())));
    width = std::max(width, minWidth);
    const QList<QPolygonF> figures = world.toSubpathPolygons();
    // Paths with a great many figures go without shaped caps, to keep the time in bounds.
    if (figures.size() > 10000)
        return;
    // Puts one cap at tip. The direction comes from the neighbouring point of the flattened
    // figure, so on a curve it follows the curve's end. Two equal points give no direction and no
    // cap.
    auto drawOne = [&](QPointF tip, QPointF from, quint32 kind, const std::optional<Cap>& custom) {
        QPointF dir = tip - from;
        const double length = std::hypot(dir.x(), dir.y());
        if (length <= 0)
            return;
        dir /= length;
        QPainterPath fill, line;
        const double w = width;
        switch (kind) {
        case 3: // triangle: half a width beyond the end
            fill.moveTo(-w / 2, 0);
            fill.lineTo(0, w / 2);
            fill.lineTo(w / 2, 0);
            fill.closeSubpath();
            break;
        case 0x11: // square anchor
            fill.addRect(QRectF(-w, -w, 2 * w, 2 * w));
            break;
        case 0x12: // round anchor
            fill.addEllipse(QPointF(0, 0), w, w);
            break;
        case 0x13: // diamond anchor
            fill.moveTo(0, -w);
            fill.lineTo(w, 0);
            fill.lineTo(0, w);
            fill.lineTo(-w, 0);
            fill.closeSubpath();
            break;
        case 0x14: // arrow anchor
            // The point of the arrow is at the end of the line and its body lies back over the
            // line, two widths long and two wide.
            fill.moveTo(0, 0);
            fill.lineTo(-w, -2 * w);
            fill.lineTo(w, -2 * w);
            fill.closeSubpath();
            break;
        default: {
            const double s = w * (custom->widthScale > 0 ? custom->widthScale : 1);
            const QTransform scale = QTransform::fromScale(s, s);
            fill = scale.map(custom->fill);
            line = scale.map(custom->line);
            break;
        }
        }
        // Cap space: y along the line, out of its end; x across it.
        const QTransform place(-dir.y(), dir.x(), dir.x(), dir.y(), tip.x(), tip.y());
        const QTransform toPixels = place * t;
        if (!fill.isEmpty())
            painter.fillPath(toPixels.map(fill), brush);
        if (!line.isEmpty())
            painter.strokePath(
                toPixels.map(line),
                QPen(brush, std::max(thinnest, width * std::sqrt(std::abs(t.determinant())))));
    };
    for (const QPolygonF& f : figures) {
        // A closed figure has no ends. The index arithmetic below needs at least two points.
        if (f.size() < 2 || f.isClosed())
            continue;
        if (start)
            drawOne(f.first(), f[1], pen.startCap, pen.customStart);
        if (end)
            drawOne(f.last(), f[f.size() - 2], pen.endCap, pen.customEnd);
    }
}

// A region as a path in picture pixels, held within the picture's box. A complement region covers
// everything but its path, and the box stands for everything, as no drawing beyond it shows.
QPainterPath Player::Impl::clipPixels(const Region& r) const
{
    QPainterPath box;
    box.addRect(pictureBox);
    const QPainterPath mapped = fitted(toPicture().map(r.path));
    return r.complement ? box.subtracted(mapped) : mapped.intersected(box);
}

void Player::Impl::combineClip(const QPainterPath& pixels, quint32 mode)
{
    if (!finite(toPicture()))
        return;
    QPainterPath box;
    box.addRect(pictureBox);
    // No clip means everywhere, and for the combinations that need a shape the picture's box takes
    // its place.
    const QPainterPath current = state.clip.value_or(box);
    switch (mode) {
    // 0 replaces the clip, 1 intersects, 2 unites, 3 keeps what lies in just one of the two, 4
    // takes the new area out of the old and 5 takes the old out of the new. Other values change
    // nothing.
    case 0:
        state.clip = pixels;
        break;
    case 1:
        state.clip = current.intersected(pixels);
        break;
    case 2:
        // Everywhere united with anything is still everywhere, so an unset clip stays unset and is
        // not turned into a box.
        if (state.clip)
            state.clip = current.united(pixels);
        break;
    case 3:
        state.clip = current.united(pixels).subtracted(current.intersected(pixels));
        break;
    case 4:
        state.clip = current.subtracted(pixels);
        break;
    case 5:
        state.clip = pixels.subtracted(current);
        break;
    default:
        break;
    }
}

// Draws the part src of an image, given in the image's own units, placed by srcToWorld. Bitmaps
// are drawn as they are; a metafile is first rendered to a bitmap, for which src has to be
// converted to that bitmap's pixels.
void Player::Impl::drawImage(const Image& image, const QRectF& src, const QTransform& srcToWorld)
{
    const QTransform t = srcToWorld * toPicture();
    if (src.width() == 0 || src.height() == 0 || !finite(t))
        return;
    QImage picture = image.bitmap;
    QRectF from = src;
    if (picture.isNull()) {
        // A metafile: drawn at the size it takes here, its own units scaled to that.
        if (nesting >= kMaxNesting)
            return;
        const QRectF reach = t.mapRect(src);
        // The longer side the image takes in the picture, kept from 16 to 2048 pixels so that a
        // strong enlargement does not ask for an immense image.
        const int side = std::clamp(int(std::max(reach.width(), reach.height())), 16, 2048);
        // The count has to be back to its old value before any return below, or later images on
        // this thread would be left out.
        ++nesting;
        const QByteArrayView bytes(image.metafile);
        const Rendered r = image.wmf ? renderWmf(bytes, side) : renderEmf(bytes, side);
        --nesting;
        if (!r.ok())
            return;
        picture = r.image;
        // Its own units, or pixels at 96 per inch when the header gives none.
        const QSizeF own = image.size.isEmpty() ? r.naturalSize : image.size;
        if (own.isEmpty())
            return;
        // Pixels of the rendered bitmap to one of the metafile's own units. A metafile 200 units
        // wide rendered 400 pixels wide gives sx = 2, so a source of (50, 0, 100, 80) reads from
        // pixel 100 across, 200 pixels wide.
        const double sx = picture.width() / own.width();
        const double sy = picture.height() / own.height();
        from = QRectF(src.x() * sx, src.y() * sy, src.width() * sx, src.height() * sy);
    }
    if (!begin(t))
        return;
    painter.setTransform(t);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The target is src itself: the painter's transform t takes it from there to its place in the
    // picture.
    painter.drawImage(src, picture, from);
    end(t.mapRect(src));
}

// Text under a transform that makes glyphs huge, or stretches them one way only, is drawn as
// outlines: the painter's glyph cache would make an image of each stretched glyph.
bool outlineText(const QTransform& t)
{
    // Text is laid out at 100 pixels, so these are the sizes of that font in the picture, across
    // and down. Scales of 0.12 and 0.12 give 12 and 12, which is ordinary text. Scales of 0.12 and
    // 0.005 give 12 and 0.5; 0.5 * 16 is 8, less than 12, so outlines are used.
    const double sx = std::hypot(t.m11(), t.m12()) * 100, sy = std::hypot(t.m21(), t.m22()) * 100;
    return std::max(sx, sy) > 1024 || std::min(sx, sy) * 16 < std::max(sx, sy);
}

// The colour is taken from the painter's pen, so the caller has to set the pen first.
void Player::Impl::textOutline(QPointF baseline, const QString& text, const QFont& font,
                               const QTransform& t)
{
    QPainterPath glyphs;
    glyphs.addText(baseline, font, text);
    const QBrush brush = painter.pen().brush();
    // The outlines are mapped to pixels before filling so that fitted() can cut them. The
    // transform is put back because the caller may draw more text under it.
    painter.setTransform(QTransform());
    painter.fillPath(fitted(t.map(glyphs)), brush);
    painter.setTransform(t);
}

// Draws text in a layout rectangle, or at a point when the rectangle has no size. The font id is
// in the flags; brush, format, length and rectangle come first in the data, and the characters
// follow at offset 28. A format id that names no string format falls back to the defaults.
void Player::Impl::drawString(quint16 flags, Data d)
{
    const Font* font = get<Font>(flags & 0xFF);
    const quint32 brushValue = d.u32(0), formatId = d.u32(4), length = d.u32(8);
    const QRectF layout = d.rectF(12);
    const uchar* chars = d.bytes().array(28, length, 2);
    const std::optional<Brush> brush = brushFor(flags, brushValue);
    if (!font || !chars || !brush || !d.ok() || length == 0)
        return;
    QString text(qsizetype(length), Qt::Uninitialized);
    for (quint32 i = 0; i < length; ++i)
        text[qsizetype(i)] = QChar(bytes::le16(chars + size_t(i) * 2));
    const StringFormat format =
        get<StringFormat>(formatId) ? *get<StringFormat>(formatId) : StringFormat{};
    const double em = fontSize(*font);
    // Written as a negation so that a size that is not a number is turned away as well.
    if (!(em > 0))
        return;
    gdi::Font logical;
    logical.height = -100;
    logical.weight = (font->style & 1) ? 700 : 400;
    logical.italic = font->style & 2;
    logical.underline = font->style & 4;
    logical.strikeOut = font->style & 8;
    logical.faceName = font->family;
    const QFont qf = qfont(logical);
    // The font is laid out at 100 pixels and scaled to its size.
    const double s = em / 100;
    const QTransform t = QTransform::fromScale(s, s) * toPicture();
    if (!begin(t))
        return;
    painter.setTransform(t);
    painter.setFont(qf);
    QBrush b = qbrush(*brush, toPicture());
    // Text is drawn in one colour. A gradient gives the mean of its stops; a texture or line hatch
    // has no stops to average and gives the brush's own colour.
    if (b.style() != Qt::SolidPattern)
        b = QBrush(average(brush->stops, brush->color));
    painter.setPen(QPen(b, 0));
    const QRectF box(layout.x() / s, layout.y() / s, layout.width() / s, layout.height() / s);
    // Alignment counts from where reading starts, so for right to left text near is the right edge
    // and far the left.
    const bool rtl = format.flags & 0x1;
    int align = 0;
    switch (format.align) {
    case 1:
        align |= Qt::AlignHCenter;
        break;
    case 2:
        align |= rtl ? Qt::AlignLeft : Qt::AlignRight;
        break;
    default:
        align |= rtl ? Qt::AlignRight : Qt::AlignLeft;
        break;
    }
    switch (format.lineAlign) {
    case 1:
        align |= Qt::AlignVCenter;
        break;
    case 2:
        align |= Qt::AlignBottom;
        break;
    default:
        align |= Qt::AlignTop;
        break;
    }
    const bool point = layout.width() <= 0 || layout.height() <= 0;
    // Bit 0x1000 of the format turns wrapping off and 0x4000 lets text run out of its rectangle. A
    // point has no width to wrap at and no area to clip to.
    if (!point && !(format.flags & 0x1000))
        align |= Qt::TextWordWrap;
    if (point || (format.flags & 0x4000))
        align |= Qt::TextDontClip;
    else
        painter.setClipRect(box, Qt::IntersectClip);
    if (outlineText(t)) {
        // One line placed by hand, drawn as outlines.
        const QFontMetricsF m(qf);
        // The baseline is worked out from the line's height. With an ascent of 80, a descent of 20
        // and a box from 0 to 200, centred text has its baseline at 100 - 50 + 80 = 130.
        const double w = m.horizontalAdvance(text), h = m.ascent() + m.descent();
        const double x = (align & Qt::AlignHCenter) ? box.center().x() - w / 2
                         : (align & Qt::AlignRight) ? box.right() - w
                                                    : box.left();
        const double y = (align & Qt::AlignVCenter)  ? box.center().y() - h / 2 + m.ascent()
                         : (align & Qt::AlignBottom) ? box.bottom() - m.descent()
                                                     : box.top() + m.ascent();
        textOutline(QPointF(x, y), text, qf, t);
    } else {
        painter.drawText(point ? QRectF(box.topLeft(), QSizeF(0, 0)) : box, align, text);
    }
    // At a point the extent is only estimated, at 60 by 100 layout pixels a character. It serves
    // to tell whether the text touches the picture.
    end(t.mapRect(point ? QRectF(box.topLeft(), QSizeF(text.size() * 60, 100)) : box));
}

// Draws characters at positions of their own, with no layout. The data holds four numbers, then
// count characters of 2 bytes, count positions of 8 bytes and, when the third number is not zero,
// a matrix. For a count of 3 the positions start at 22 and the matrix at 46.
void Player::Impl::drawDriverString(quint16 flags, Data d)
{
    const Font* font = get<Font>(flags & 0xFF);
    const quint32 brushValue = d.u32(0), options = d.u32(4), matrixPresent = d.u32(8);
    const quint32 count = d.u32(12);
    const uchar* glyphs = d.bytes().array(16, count, 2);
    const size_t positionsAt = 16 + size_t(count) * 2;
    const std::vector<QPointF> positions = d.points(positionsAt, count, 0);
    const std::optional<Brush> brush = brushFor(flags, brushValue);
    // Glyph indexes name glyphs of a font file that is not here; only characters are drawn.
    if (!font || !glyphs || !brush || !d.ok() || count == 0 || !(options & 1))
        return;
    QTransform matrix;
    if (matrixPresent)
        matrix = d.matrix(positionsAt + size_t(count) * 8);
    const double em = fontSize(*font);
    // The matrix was read after the first check, so the reader has to be asked again.
    if (!d.ok() || !(em > 0))
        return;
    gdi::Font logical;
    logical.height = -100;
    logical.weight = (font->style & 1) ? 700 : 400;
    logical.italic = font->style & 2;
    logical.faceName = font->family;
    const double s = em / 100;
    // The matrix works between the font's scaling and the world, in world units. Positions are
    // divided by s below because this transform multiplies them by it.
    const QTransform t = QTransform::fromScale(s, s) * matrix * toPicture();
    if (!begin(t))
        return;
    painter.setTransform(t);
    painter.setFont(qfont(logical));
    QBrush b = qbrush(*brush, toPicture());
    if (b.style() != Qt::SolidPattern)
        b = QBrush(average(brush->stops, brush->color));
    painter.setPen(QPen(b, 0));
    QRectF drawn;
    // Realized advances: the first position only, the font's own advances after it.
    const bool one = options & 4;
    QString text;
    for (quint32 i = 0; i < count; ++i)
        text += QChar(bytes::le16(glyphs + size_t(i) * 2));
    const QFont qf = painter.font();
    const bool outline = outlineText(t);
    auto draw = [&](QPointF at, const QString& chars) {
        if (outline)
            textOutline(at, chars, qf, t);
        else
            painter.drawText(at, chars);
    };
    if (one) {
        draw(positions[0] / s, text);
        drawn = QRectF(positions[0] / s, QSizeF(text.size() * 60, 100));
    } else {
        for (quint32 i = 0; i < count; ++i) {
            draw(positions[i] / s, QString(text.at(qsizetype(i))));
            // A rough box for each character: 80 above the baseline, 20 below and 60 wide, at a
            // font size of 100.
            drawn |= QRectF(positions[i] / s - QPointF(0, 80), QSizeF(60, 100));
        }
    }
    end(t.mapRect(drawn));
}

// Puts an object into the table, replacing what was in its slot. The flags hold the id in the low
// byte, the type in the next seven bits and a mark for continued objects on top: 0x8105 is a piece
// of type 1 for slot 5.
void Player::Impl::object(quint16 flags, Data d)
{
    const quint32 id = flags & 0xFF, type = (flags >> 8) & 0x7F;
    const bool continued = flags & 0x8000;
    if (id >= kObjects)
        return;
    QByteArray whole;
    if (continued) {
        // A piece of an object too large for one record: its total size, then the piece.
        const quint32 total = d.u32(0);
        const uchar* piece = d.size() > 4 ? d.bytes().at(4, d.size() - 4) : nullptr;
        if (!d.ok() || !piece)
            return;
        // A piece for another id or type starts a new object and drops the unfinished one. Later
        // pieces of the same object are appended, and the total they repeat is not looked at
        // again.
        if (!pending || pending->id != id || pending->type != type) {
            if (total == 0 || total > kMaxObjectBytes)
                return;
            pending = Pending{id, type, total, {}};
        }
        // The room left up to the announced total. Bytes beyond it are cut off, so the buffer
        // keeps to the limit checked when it was started.
        const qsizetype room = qsizetype(pending->total) - pending->bytes.size();
        pending->bytes.append(reinterpret_cast<const char*>(piece),
                              std::min<qsizetype>(room, qsizetype(d.size() - 4)));
        // Until the last bytes are in, the slot keeps its former object.
        if (pending->bytes.size() < qsizetype(pending->total))
            return;
        whole = std::move(pending->bytes);
        pending.reset();
    } else if (pending && pending->id == id && pending->type == type) {
        // The last piece carries no total.
        if (const uchar* piece = d.bytes().at(0, d.size())) {
            const qsizetype room = qsizetype(pending->total) - pending->bytes.size();
            pending->bytes.append(reinterpret_cast<const char*>(piece),
                                  std::min<qsizetype>(room, qsizetype(d.size())));
        }
        whole = std::move(pending->bytes);
        pending.reset();
    }
    // Set only when one of the branches above has completed an object. An object that came in one
    // record is read straight from d below.
    if (!whole.isNull()) {
        table[id] =
            readObject(type, Data(bytes::LeReader(reinterpret_cast<const uchar*>(whole.constData()),
                                                  size_t(whole.size()))));
        // Images keep their own copies; nothing else points into these bytes.
        return;
    }
    // A whole object in between ends the collecting of another; pieces that follow would start it
    // anew.
    pending.reset();
    table[id] = readObject(type, d);
}

// Carries out one EMF+ record. In most cases the parameters are read first and d.ok() is asked
// before the state is touched, so a record cut short leaves the state as it was. For drawing
// records the low byte of the flags names the pen, path, region, image or font, while the brush
// comes in the data.
void Player::Impl::record(quint16 type, quint16 flags, Data d)
{
    if (type == Header) {
        header = true;
        video = d.u32(4) & 1;
        const quint32 x = d.u32(8), y = d.u32(12);
        // A resolution of zero would be divided by in unitY(), so values out of range leave the
        // defaults in place.
        if (d.ok() && x > 0 && y > 0 && x < 100000 && y < 100000) {
            dpiX = x;
            dpiY = y;
        }
        return;
    }
    if (!header)
        return;
    if (drawingType(type) && nesting > kMaxNesting)
        return;
    const quint32 id = flags & 0xFF;
    const bool compressed = flags & kCompressed;
    switch (type) {
    case EndOfFile:
        ended = true;
        break;
    case GetDC:
        getDC = true;
        break;
    case ObjectRecord:
        object(flags, d);
        break;

    // --- State
    case SetPageTransform: {
        const double scale = d.f32(0);
        // The scale has to be positive because toWorld() divides by it. The world unit is no page
        // unit and is refused.
        if (d.ok() && scale > 0 && (flags & 0xFF) != UnitWorld) {
            state.pageUnit = flags & 0xFF;
            state.pageScale = scale;
        }
        break;
    }
    case SetWorldTransform: {
        const QTransform m = d.matrix(0);
        if (d.ok())
            state.world = m;
        break;
    }
    case ResetWorldTransform:
        state.world.reset();
        break;
    case MultiplyWorldTransform:
    case TranslateWorldTransform:
    case ScaleWorldTransform:
    case RotateWorldTransform: {
        QTransform m;
        if (type == MultiplyWorldTransform)
            m = d.matrix(0);
        else if (type == TranslateWorldTransform)
            m = QTransform::fromTranslate(d.f32(0), d.f32(4));
        else if (type == ScaleWorldTransform)
            m = QTransform::fromScale(std::clamp(d.f32(0), -1e6, 1e6),
                                      std::clamp(d.f32(4), -1e6, 1e6));
        else
            m.rotate(d.f32(0));
        if (!d.ok())
            break;
        // By default the new transform works before the current one, in the coordinates of what is
        // drawn next; with the append flag it works after it. With a scale of 2 in force, a
        // translation by 10 moves by 20 when put before and by 10 when put after.
        state.world = (flags & kAppend) ? state.world * m : m * state.world;
        break;
    }
    case Save:
    case BeginContainer:
    case BeginContainerNoParams: {
        // A container with parameters has its two rectangles of 16 bytes each ahead of the index.
        const size_t indexAt = type == BeginContainer ? 32 : 0;
        const quint32 index = d.u32(indexAt);
        // At the limit the record is ignored. A Restore with its index then finds no entry with
        // that number and does nothing, unless an older one used the same.
        if (!d.ok() || saved.size() >= kMaxSaved)
            break;
        // Containers use the same stack as saves. The state is put by before the container changes
        // it, so that EndContainer brings back the transform and both clips in one go.
        saved.push_back({index, state});
        if (type == Save)
            break;
        // A container: its own space, its own clip inside the one around it.
        QTransform inner;
        if (type == BeginContainer) {
            const QRectF dest = d.rectF(0), src = d.rectF(16);
            if (src.width() != 0 && src.height() != 0)
                inner = QTransform::fromTranslate(-src.x(), -src.y()) *
                        QTransform::fromScale(dest.width() / src.width(),
                                              dest.height() / src.height()) *
                        QTransform::fromTranslate(dest.x(), dest.y());
        }
        // The world transform around the container becomes part of the container's own, and the
        // world starts again at identity. For a source of (0, 0, 100, 100) and a destination of
        // (10, 10, 50, 50) the inner point (100, 100) goes to (60, 60) and then through the outer
        // transforms.
        state.container = inner * state.world * state.container;
        state.world.reset();
        if (state.clip)
            state.containerClip =
                state.containerClip ? state.containerClip->intersected(*state.clip) : *state.clip;
        // The clip in force now belongs to the surroundings. Inside, clipping starts from none.
        state.clip.reset();
        break;
    }
    case Restore:
    case EndContainer: {
        const quint32 index = d.u32(0);
        if (!d.ok())
            break;
        // Searched from the top, so the latest of several equal indexes is taken. Entries above
        // the match go with it: after saves 1, 2 and 3 a Restore of 1 leaves the stack empty. An
        // unknown index changes nothing.
        for (size_t i = saved.size(); i-- > 0;) {
            if (saved[i].index == index) {
                state = saved[i].state;
                saved.resize(i);
                break;
            }
        }
        break;
    }
    case SetCompositingMode:
        state.sourceCopy = (flags & 0xFF) == 1;
        break;
    case ResetClip:
        state.clip.reset();
        break;
    case SetClipRect: {
        Region r;
        r.path.addRect(d.rectF(0).normalized());
        if (d.ok())
            combineClip(clipPixels(r), (flags >> 8) & 0xF);
        break;
    }
    case SetClipPath: {
        if (const Path* p = get<Path>(id))
            combineClip(clipPixels(Region{p->path, false}), (flags >> 8) & 0xF);
        break;
    }
    case SetClipRegion: {
        if (const Region* r = get<Region>(id))
            combineClip(clipPixels(*r), (flags >> 8) & 0xF);
        break;
    }
    case OffsetClip: {
        const QTransform t = toPicture();
        // The difference of two mapped points drops the translation, leaving how far the offset
        // moves things in pixels, which is the space clips are kept in.
        const QPointF delta = t.map(QPointF(d.f32(0), d.f32(4))) - t.map(QPointF(0, 0));
        if (d.ok() && state.clip && finite(t))
            state.clip = state.clip->translated(delta);
        break;
    }

    // --- Drawing
    case Clear: {
        const QColor c = argb(d.u32(0));
        if (!d.ok() || !begin(QTransform()))
            break;
        // Clear replaces what is there, alpha included; blending a transparent colour over it
        // would change nothing. The clip set by begin() still holds.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(pictureBox, c);
        end(pictureBox);
        break;
    }
    case FillRects:
    case DrawRects: {
        const bool fills = type == FillRects;
        // A fill has its brush ahead of the count, which moves everything after it by four bytes.
        // The same shift appears in the ellipse, pie and closed curve records.
        const quint32 count = d.u32(fills ? 4 : 0);
        const std::vector<QRectF> rects = d.rects(fills ? 8 : 4, count, compressed);
        if (!d.ok() || rects.empty())
            break;
        QPainterPath path;
        // With the odd-even rule, places where two of the rectangles overlap would be left empty.
        path.setFillRule(Qt::WindingFill);
        for (const QRectF& r : rects)
            path.addRect(r);
        if (fills)
            fill(path, flags, d.u32(0));
        else
            stroke(path, id);
        break;
    }
    case FillPolygon: {
        const std::vector<QPointF> points = d.points(8, d.u32(4), flags);
        if (d.ok() && !points.empty())
            fill(polygonPath(points, true), flags, d.u32(0));
        break;
    }
    case DrawLines:
    case DrawBeziers: {
        const std::vector<QPointF> points = d.points(4, d.u32(0), flags);
        if (!d.ok() || points.size() < 2)
            break;
        if (type == DrawLines) {
            // This bit closes the figure. It has the same value as kAppend, which has its meaning
            // only in the transform records.
            stroke(polygonPath(points, flags & 0x2000), id);
            break;
        }
        QPainterPath path;
        path.moveTo(points[0]);
        // One starting point, then three points to a segment. Of 8 points the first 7 make two
        // segments and the last is left over and ignored.
        for (size_t i = 1; i + 2 < points.size(); i += 3)
            path.cubicTo(points[i], points[i + 1], points[i + 2]);
        stroke(path, id);
        break;
    }
    case FillEllipse:
    case DrawEllipse: {
        const bool fills = type == FillEllipse;
        const std::vector<QRectF> r = d.rects(fills ? 4 : 0, 1, compressed);
        if (!d.ok() || r.empty())
            break;
        QPainterPath path;
        path.addEllipse(r[0]);
        if (fills)
            fill(path, flags, d.u32(0));
        else
            stroke(path, id);
        break;
    }
    case FillPie:
    case DrawPie:
    case DrawArc: {
        const bool fills = type == FillPie;
        const size_t at = fills ? 4 : 0;
        const double start = d.f32(at), sweep = d.f32(at + 4);
        const std::vector<QRectF> r = d.rects(at + 8, 1, compressed);
        if (!d.ok() || r.empty())
            break;
        const QPainterPath path = arcPath(r[0], start, sweep, type != DrawArc);
        if (fills)
            fill(path, flags, d.u32(0));
        else
            stroke(path, id);
        break;
    }
    case FillRegion: {
        const Region* r = get<Region>(id);
        const std::optional<Brush> brush = brushFor(flags, d.u32(0));
        const QTransform t = toPicture();
        // begin() stands last in the test, so that it is not called, and the painter not saved,
        // when one of the other conditions fails.
        if (!r || !brush || !d.ok() || !begin(t))
            break;
        QPainterPath pixels = clipPixels(*r);
        if (brush->kind == Brush::PathGradient)
            pixels = pixels.intersected(fitted(t.map(brush->transform.map(brush->boundary))));
        painter.fillPath(pixels, qbrush(*brush, t));
        end(pixels.controlPointRect());
        break;
    }
    case FillPath:
        if (const Path* p = get<Path>(id); p && d.ok())
            fill(p->path, flags, d.u32(0));
        break;
    case DrawPath:
        if (const Path* p = get<Path>(id); p && d.ok())
            stroke(p->path, d.u32(0));
        break;
    case StrokeFillPath:
        break; // drawn by the records around it in the files that have it
    case FillClosedCurve:
    case DrawClosedCurve:
    case DrawCurve: {
        const bool fills = type == FillClosedCurve;
        const size_t at = fills ? 4 : 0;
        const double tension = std::clamp(d.f32(at), 0.0, 10.0);
        if (type == DrawCurve) {
            // The first segment and the number of segments may pick out part of the curve;
            // cardinal() caps both by the points there are, and still uses the points outside that
            // part for the tangents at its ends.
            const quint32 offset = d.u32(4), segments = d.u32(8), count = d.u32(12);
            const std::vector<QPointF> points =
                d.points(16, std::min(count, kMaxCurvePoints), flags);
            if (d.ok() && points.size() >= 2)
                stroke(cardinal(points, tension, false, offset, segments), id);
            break;
        }
        const quint32 count = d.u32(at + 4);
        const std::vector<QPointF> points =
            d.points(at + 8, std::min(count, kMaxCurvePoints), flags);
        if (!d.ok() || points.size() < 2)
            break;
        QPainterPath path = cardinal(points, tension, true);
        if (fills) {
            path.setFillRule(flags & 0x2000 ? Qt::WindingFill : Qt::OddEvenFill);
            fill(path, flags, d.u32(0));
        } else {
            stroke(path, id);
        }
        break;
    }
    case DrawImage:
    case DrawImagePoints: {
        // The table holds images by shared pointer, so both the slot and the pointer in it are
        // tested.
        const auto* image = get<std::shared_ptr<const Image>>(id);
        const QRectF src = d.rectF(8);
        if (!image || !*image || !d.ok())
            break;
        QTransform srcToWorld;
        if (type == DrawImage) {
            const std::vector<QRectF> dest = d.rects(24, 1, compressed);
            if (dest.empty() || src.width() == 0 || src.height() == 0)
                break;
            // Moves the source's corner to the origin, scales its size to the destination's and
            // moves it into place. A negative size in the destination mirrors the image.
            srcToWorld = QTransform::fromTranslate(-src.x(), -src.y()) *
                         QTransform::fromScale(dest[0].width() / src.width(),
                                               dest[0].height() / src.height()) *
                         QTransform::fromTranslate(dest[0].x(), dest[0].y());
        } else {
            // Where the source's top-left, top-right and bottom-left corners go.
            const quint32 count = d.u32(24);
            const std::vector<QPointF> p = d.points(28, std::min(count, 3u), flags);
            if (count != 3 || p.size() != 3 || src.width() == 0 || src.height() == 0)
                break;
            // What one source unit across and one down come to in the world. For a source of 200
            // by 100 going to (0, 0), (100, 0) and (0, 50), x is (0.5, 0) and y is (0, 0.5), so
            // the source's far corner lands on (100, 50). Corners off the axes rotate or shear the
            // image.
            const QPointF x = (p[1] - p[0]) / src.width(), y = (p[2] - p[0]) / src.height();
            srcToWorld = QTransform::fromTranslate(-src.x(), -src.y()) *
                         QTransform(x.x(), x.y(), y.x(), y.y(), p[0].x(), p[0].y());
        }
        drawImage(**image, src, srcToWorld);
        break;
    }
    case DrawString:
        drawString(flags, d);
        break;
    case DrawDriverString:
        drawDriverString(flags, d);
        break;
    default:
        break;
    }
}

// Used by consume() to hold back EMF drawing that the EMF+ records take over. Records that set up
// pens, clips, transforms or paths give false and go on to the caller.
bool emfDraws(quint32 type)
{
    using namespace gdi::emf;
    switch (type) {
    case PolyBezier:
    case Polygon:
    case Polyline:
    case PolyBezierTo:
    case PolylineTo:
    case PolyPolyline:
    case PolyPolygon:
    case SetPixelV:
    case AngleArc:
    case Ellipse:
    case Rectangle:
    case RoundRect:
    case Arc:
    case Chord:
    case Pie:
    case LineTo:
    case ArcTo:
    case PolyDraw:
    case FillPath:
    case StrokeAndFillPath:
    case StrokePath:
    case FillRgn:
    case FrameRgn:
    case InvertRgn:
    case PaintRgn:
    case BitBlt:
    case StretchBlt:
    case MaskBlt:
    case PlgBlt:
    case SetDIBitsToDevice:
    case StretchDIBits:
    case ExtTextOutA:
    case ExtTextOutW:
    case PolyBezier16:
    case Polygon16:
    case Polyline16:
    case PolyBezierTo16:
    case PolylineTo16:
    case PolyPolyline16:
    case PolyPolygon16:
    case PolyDraw16:
    case SmallTextOut:
    case AlphaBlend:
    case TransparentBlt:
    case GradientFill:
        return true;
    default:
        return false;
    }
}

// Adds one record's EMF+ contents to the survey without playing them. Called over a file's records
// it tells what there is before anything is drawn. It bounds the walk as Player::play() does and
// leaves records that are not EMF+ comments uncounted.
void survey(const emf::Record& record, Survey& s)
{
    bytes::LeReader params = record.params;
    if (record.type != emf::Comment || params.u32(4) != kSignature || !params.ok())
        return;
    const size_t end = std::min<size_t>(params.size(), size_t(params.u32(0)) + 4);
    for (size_t at = 8; at + 12 <= end;) {
        const quint16 type = params.u16(at);
        const quint32 size = params.u32(at + 4);
        if (size < 12 || size > end - at)
            break;
        s.header = s.header || type == Header;
        if (drawingType(type))
            ++s.drawing;
        at += size;
    }
}

// A header alone is not enough: a file whose EMF+ records draw nothing is left to its EMF records.
bool playsEmfPlus(const Survey& s)
{
    // Where a file has both, its EMF+ records draw it: compared with LibreOffice's pictures of
    // the dual files at hand, they came out closer than the EMF records in all but a few.
    return s.header && s.drawing > 0;
}

} // namespace pikora::gdi::emfplus
