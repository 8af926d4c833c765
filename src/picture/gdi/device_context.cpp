/*
 * Plays GDI drawing calls onto one premultiplied ARGB image through a single QPainter. Shape
 * methods take logical coordinates, map them with transform() into image pixels and build a path;
 * draw() then either adds it to the open path or hands it to paint(), which fills and strokes with
 * the selected brush, pen and raster operation. Bitmaps, text, gradients and regions go to the
 * painter directly. Selections, mapping and clip live in state_, which saveDC() and restoreDC()
 * copy whole; the painter holds its own copy of the clip, so a change to it must end in
 * applyClip(). finish() ends the painter and hands the image out, after which the painting methods
 * return without drawing.
 */
#include "picture/gdi/device_context.h"

#include "picture/gdi/text.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace pikora::gdi {

namespace {

// Object indexes are 16 bits in a WMF.
constexpr size_t kMaxTableSize = 65535;

// Stock pens and brushes.
Pen stockPen(quint32 stock)
{
    // A stock number other than the two tested below, BLACK_PEN among them, gets Pen's default
    // values.
    Pen p;
    if (stock == WHITE_PEN)
        p.color = 0xFFFFFF;
    else if (stock == NULL_PEN)
        p.style = PS_NULL;
    return p;
}

// Empty for a number that is no brush, which lets selectStockObject() go on to try the fonts and
// the palette.
std::optional<Brush> stockBrush(quint32 stock)
{
    static constexpr ColorRef grays[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    Brush b;
    // This test also bounds the index: WHITE_BRUSH to BLACK_BRUSH are 0 to 4 in GDI, so
    // LTGRAY_BRUSH, 1, gives 0xC0C0C0.
    if (stock <= BLACK_BRUSH) {
        b.color = grays[stock];
        return b;
    }
    if (stock == NULL_BRUSH) {
        b.style = BS_NULL;
        return b;
    }
    if (stock == DC_BRUSH) {
        b.color = 0xFFFFFF;
        return b;
    }
    return std::nullopt;
}

// How many times the transform stretches lengths along x and y.
double xScale(const QTransform& t)
{
    // The length of the mapped unit vector, which holds under rotation too: a quarter turn at
    // scale 2 has m11 = 0 and m12 = 2 and gives 2, where m11 alone would give 0.
    return std::hypot(t.m11(), t.m12());
}
// Pens take their width from xScale() alone; this one serves where the two directions are measured
// apart, as in frameRegion().
double yScale(const QTransform& t)
{
    return std::hypot(t.m21(), t.m22());
}

// Guards the painter and the stored world transform against coefficients that are NaN, infinite or
// over 1e9 in size, such as those a division by an empty source rectangle gives.
bool finite(const QTransform& t)
{
    for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
        if (!std::isfinite(v) || std::abs(v) > 1e9)
            return false;
    return true;
}

// The parametric angle on the ellipse of r of the point where the ray through p leaves it,
// in degrees counterclockwise as the picture shows it (y down).
double ellipseAngle(const QRectF& r, QPointF p)
{
    const QPointF c = r.center();
    // The floor keeps a box without width or height from dividing by zero. Scaling each axis by
    // its radius gives the parametric angle: in a box 200 wide and 100 high, a point 100 right of
    // the centre and 50 above it gives atan2(1, 1), 45 degrees, though the ray itself rises at
    // about 27.
    const double rx = std::max(r.width() / 2, 1e-9), ry = std::max(r.height() / 2, 1e-9);
    return qRadiansToDegrees(std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx));
}

// Operations 1 and 16 reach the default: paint() has by then made the colours black or white, and
// a plain draw does the rest. beginRop() returns before it would ask for 13 or a number out of
// range.
QPainter::CompositionMode rop2Mode(int rop2)
{
    switch (rop2) {
    case 2:
        return QPainter::RasterOp_NotSourceAndNotDestination;
    case 3:
        return QPainter::RasterOp_NotSourceAndDestination;
    case 4:
        return QPainter::RasterOp_NotSource;
    case 5:
        return QPainter::RasterOp_SourceAndNotDestination;
    case 6:
        return QPainter::RasterOp_NotDestination;
    case 7:
        return QPainter::RasterOp_SourceXorDestination;
    case 8:
        return QPainter::RasterOp_NotSourceOrNotDestination;
    case 9:
        return QPainter::RasterOp_SourceAndDestination;
    case 10:
        return QPainter::RasterOp_NotSourceXorDestination;
    case 11:
        return QPainter::CompositionMode_Destination;
    case 12:
        return QPainter::RasterOp_NotSourceOrDestination;
    case 14:
        return QPainter::RasterOp_SourceOrNotDestination;
    case 15:
        return QPainter::RasterOp_SourceOrDestination;
    default:
        return QPainter::CompositionMode_SourceOver;
    }
}

// Raster operations that read what is already drawn.
bool readsDestination(int rop2)
{
    // The five numbers left out give black, the inverted source, no drawing, the source and white,
    // none of which depends on the pixels underneath.
    return rop2 != 1 && rop2 != 4 && rop2 != 11 && rop2 != 13 && rop2 != 16 && rop2 >= 1 &&
           rop2 <= 16;
}

// A path of straight lines whose horizontal and vertical segments are moved across to the
// middle of the nearest row or column of pixels (of two equally near, the earlier, where
// LibreOffice draws them); their lengths and slanted segments stay as they are.
QPainterPath onPixelCentres(const QPainterPath& path)
{
    // Segments are judged by the original path but written to the copy, each keeping the
    // coordinate that an earlier segment moved. The corner (10,10), (20,10), (20,30) first gets y
    // = 9.5 on its first two points, then x = 19.5 on its last two, and ends as (10,9.5),
    // (19.5,9.5), (19.5,30).
    QPainterPath out = path;
    // 10.2 lies in the pixel from 10 to 11 and goes to 10.5; 10.0 is as near to 9.5 as to 10.5 and
    // goes to 9.5.
    const auto centre = [](double v) { return std::ceil(v) - 0.5; };
    for (int i = 1; i < path.elementCount(); ++i) {
        const QPainterPath::Element a = path.elementAt(i - 1), b = path.elementAt(i);
        // The step to a moveTo is a gap between two subpaths, not a line, so its ends must not be
        // aligned with each other.
        if (!b.isLineTo())
            continue;
        if (a.x == b.x) {
            out.setElementPositionAt(i - 1, centre(a.x), out.elementAt(i - 1).y);
            out.setElementPositionAt(i, centre(b.x), out.elementAt(i).y);
        } else if (a.y == b.y) {
            out.setElementPositionAt(i - 1, out.elementAt(i - 1).x, centre(a.y));
            out.setElementPositionAt(i, out.elementAt(i).x, centre(b.y));
        }
    }
    return out;
}

// A pattern's pixels as blocks of `pixel` image pixels each, without smoothing.
QImage enlarged(const QImage& pattern, double pixel)
{
    // A pixel size of 2.4 gives blocks of 2. The upper limit bounds the memory one tile can take,
    // the lower one keeps a size below half a pixel from making an empty image.
    const int factor = std::clamp(int(std::lround(pixel)), 1, 16);
    return pattern.scaled(pattern.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// A monochrome pattern drawn in the current colours: dark bits (0) in `zero`, light ones in `one`.
QImage colouredPattern(const QImage& mono, QColor zero, QColor one)
{
    QImage out = mono.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Both colours come opaque from color(), so they can be written to a premultiplied image as
    // they are.
    const QRgb z = zero.rgba(), o = one.rgba();
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            row[x] = qGray(row[x]) < 128 ? z : o;
    }
    return out;
}

} // namespace

// Sutherland-Hodgman: each pass cuts the polygon by one side of the box and feeds its result to
// the next. With the right side at x = 5, the triangle (0,0), (10,0), (0,10) becomes (0,0), (5,0),
// (5,5), (0,10). The result is empty when nothing is left inside.
QPolygonF polygonCutToBox(const QPolygonF& polygon, const QRectF& box)
{
    QPolygonF poly = polygon;
    for (int edge = 0; edge < 4 && !poly.isEmpty(); ++edge) {
        auto inside = [&](QPointF p) {
            switch (edge) {
            case 0:
                return p.x() >= box.left();
            case 1:
                return p.x() <= box.right();
            case 2:
                return p.y() >= box.top();
            default:
                return p.y() <= box.bottom();
            }
        };
        // Called only for an edge with one end on each side of the line, so the two coordinates
        // differ and the divisor is not zero.
        auto cross = [&](QPointF a, QPointF b) {
            const double t =
                edge < 2 ? ((edge == 0 ? box.left() : box.right()) - a.x()) / (b.x() - a.x())
                         : ((edge == 2 ? box.top() : box.bottom()) - a.y()) / (b.y() - a.y());
            return a + (b - a) * t;
        };
        QPolygonF next;
        for (qsizetype i = 0; i < poly.size(); ++i) {
            // The index wraps round so that the edge from the last point back to the first is cut
            // as well.
            const QPointF a = poly[i], b = poly[(i + 1) % poly.size()];
            if (inside(a)) {
                next << a;
                if (!inside(b))
                    next << cross(a, b);
            } else if (inside(b)) {
                next << cross(a, b);
            }
        }
        poly = next;
    }
    return poly;
}

// Each part that remains becomes a subpath of its own, so the corners of the path get caps instead
// of joins. Curves would come out as the polygons Qt flattens them to.
QPainterPath linesCutToBox(const QPainterPath& path, const QRectF& box)
{
    QPainterPath out;
    for (const QPolygonF& poly : path.toSubpathPolygons()) {
        for (qsizetype i = 1; i < poly.size(); ++i) {
            // Liang-Barsky: the part of a..b inside the box.
            const QPointF a = poly[i - 1], b = poly[i];
            // t0 and t1 bound the visible part as fractions of a..b. From (-10,5) to (30,5) in a
            // box from x = 0 to 20, the left side gives t0 = 10/40 and the right side t1 = 30/40,
            // which leaves (0,5) to (20,5).
            double t0 = 0, t1 = 1;
            const double dx = b.x() - a.x(), dy = b.y() - a.y();
            const double q[4][2] = {{-dx, a.x() - box.left()},
                                    {dx, box.right() - a.x()},
                                    {-dy, a.y() - box.top()},
                                    {dy, box.bottom() - a.y()}};
            bool inside = true;
            for (const auto& [pq, qq] : q) {
                // A line parallel to this side never crosses it: it lies wholly within or wholly
                // beyond, and a division would fail.
                if (pq == 0)
                    inside = inside && qq >= 0;
                else if (pq < 0)
                    t0 = std::max(t0, qq / pq);
                else
                    t1 = std::min(t1, qq / pq);
            }
            // With t0 past t1 the line leaves through one side before it has entered through
            // another, so it misses the box.
            if (inside && t0 <= t1) {
                out.moveTo(a + QPointF(dx, dy) * t0);
                out.lineTo(a + QPointF(dx, dy) * t1);
            }
        }
    }
    return out;
}

// When the image cannot be allocated the constructor stops before it makes a painter, and the
// painting methods test for that null painter_.
DeviceContext::DeviceContext(const Setup& setup) : setup_(setup)
{
    // A size of zero would give a null image, so each side is at least one pixel.
    const QSize size = setup.imageSize.expandedTo(QSize(1, 1));
    image_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    if (image_.isNull())
        return;
    image_.fill(Qt::transparent);
    painter_ = std::make_unique<QPainter>(&image_);
    painter_->setRenderHint(QPainter::Antialiasing);
    painter_->setRenderHint(QPainter::SmoothPixmapTransform);
    painter_->setRenderHint(QPainter::TextAntialiasing);
    // transform() divides by this rectangle's width and height, so an empty one is replaced by the
    // image's own.
    if (setup_.deviceRect.isEmpty())
        setup_.deviceRect = QRectF(QPointF(0, 0), QSizeF(size));
    // With window and viewport alike, the page mapping starts out as the identity: its scale is 1
    // and the two origins cancel.
    state_.viewportOrg = state_.windowOrg = setup_.deviceRect.topLeft();
    state_.viewportExt = state_.windowExt = setup_.deviceRect.size();
    state_.pen = stockPen(BLACK_PEN);
    state_.brush = *stockBrush(WHITE_BRUSH);
}

DeviceContext::~DeviceContext() = default;

// The painter must be ended and dropped before the image is moved out from under it. The null
// painter_ then turns later drawing calls into no-ops.
QImage DeviceContext::finish()
{
    if (painter_)
        painter_->end();
    painter_.reset();
    return std::move(image_);
}

// --- Object table ---------------------------------------------------------------------------

void DeviceContext::setTableSize(quint32 size)
{
    // The table is as large as the file claims, within what one file can hold.
    table_.assign(std::min<quint32>(size, kMaxTableSize), Object{});
    // addObject() starts its search here. The slots before this index are taken, so deleteObject()
    // has to move it back whenever it empties an earlier one.
    firstFree_ = 0;
}

// Takes the lowest empty slot, because a WMF never states the index: later records select by the
// number this rule gives. With slots 0 and 2 of three in use, the object goes to 1 and the next
// one is appended as 3. Returns -1 when the table is full.
int DeviceContext::addObject(Object object)
{
    for (size_t i = firstFree_; i < table_.size(); ++i) {
        if (std::holds_alternative<std::monostate>(table_[i])) {
            table_[i] = std::move(object);
            firstFree_ = i + 1;
            return int(i);
        }
    }
    // Writers count their objects short (nested pictures often say none): the records go on
    // to select the slots they meant, which a full table would leave to older objects.
    if (table_.size() >= kMaxTableSize)
        return -1;
    table_.push_back(std::move(object));
    firstFree_ = table_.size();
    return int(table_.size() - 1);
}

// For records that name their own slot. The table grows to reach it, an object already there is
// replaced, and the limit on the index bounds that growth.
void DeviceContext::putObject(quint32 index, Object object)
{
    if (index >= 65536)
        return;
    if (index >= table_.size())
        table_.resize(index + 1);
    table_[index] = std::move(object);
}

// An emptied slot still gives a pointer, to an object of no kind; only an index past the end gives
// null. The pointer lasts until the table next grows or is set anew.
const Object* DeviceContext::object(quint32 index) const
{
    return index < table_.size() ? &table_[index] : nullptr;
}

// The object is copied into the state, so deleting or replacing its slot later leaves the
// selection in force. A region takes the place of the current clip and is read in logical units.
void DeviceContext::selectObject(quint32 index)
{
    const Object* o = object(index);
    if (!o)
        return;
    if (const auto* pen = std::get_if<Pen>(o))
        state_.pen = *pen;
    else if (const auto* brush = std::get_if<Brush>(o))
        state_.brush = *brush;
    else if (const auto* font = std::get_if<Font>(o))
        state_.font = *font;
    else if (const auto* palette = std::get_if<Palette>(o))
        state_.palette = *palette;
    else if (const auto* region = std::get_if<Region>(o))
        selectClipRegion(region, RGN_COPY, false);
}

// Pens are tested before brushes and brushes before fonts; a number that fits none of them leaves
// the state as it was.
void DeviceContext::selectStockObject(quint32 stock)
{
    if (stock >= WHITE_PEN && stock <= NULL_PEN)
        state_.pen = stockPen(stock);
    else if (stock == DC_PEN)
        state_.pen = stockPen(BLACK_PEN);
    else if (auto brush = stockBrush(stock))
        state_.brush = *brush;
    else if (stock >= OEM_FIXED_FONT && stock <= DEFAULT_GUI_FONT && stock != DEFAULT_PALETTE) {
        Font f;
        // A negative height is GDI's way of asking for the height of the characters rather than of
        // the cell.
        f.height = -12;
        if (stock == OEM_FIXED_FONT || stock == ANSI_FIXED_FONT || stock == SYSTEM_FIXED_FONT)
            f.pitchAndFamily = 1 | 0x30; // fixed pitch, modern
        state_.font = f;
    } else if (stock == DEFAULT_PALETTE)
        state_.palette = {};
}

// The slot is emptied, not erased, so that the indexes of the objects after it stay valid.
void DeviceContext::deleteObject(quint32 index)
{
    if (index < table_.size()) {
        table_[index] = std::monostate{};
        firstFree_ = std::min(firstFree_, size_t(index));
    }
}

// --- State ----------------------------------------------------------------------------------

void DeviceContext::saveDC()
{
    // Deeper nesting than any real drawing needs is a hostile file; it keeps the last level.
    if (saved_.size() < 4096)
        saved_.push_back(state_);
}

// A negative number counts back from the latest save, a positive one names a level counted from 1.
// With three levels saved, -1 restores the third and keeps two, while 1 restores the first and
// keeps none. A number that reaches no level changes nothing.
void DeviceContext::restoreDC(int relative)
{
    if (saved_.empty())
        return;
    size_t keep; // how many saved levels remain after the restore
    if (relative < 0) {
        // Widened before it is negated, since the smallest int has no positive counterpart.
        const size_t back = size_t(-qint64(relative));
        if (back > saved_.size())
            return;
        keep = saved_.size() - back;
    } else if (relative > 0) {
        if (size_t(relative) > saved_.size())
            return;
        keep = size_t(relative) - 1;
    } else {
        return;
    }
    // Copied before the resize, which destroys this level along with those above it.
    state_ = saved_[keep];
    saved_.resize(keep);
    // The painter still clips to the state just left. The open path is not part of the state and
    // goes on as it was.
    applyClip();
}

void DeviceContext::setMapMode(int mode)
{
    // This range is what lets transform() use the mode as an index into its table of units.
    if (mode >= MM_TEXT && mode <= MM_ANISOTROPIC)
        state_.mapMode = mode;
}

void DeviceContext::setWindowOrg(QPointF org)
{
    state_.windowOrg = org;
}

void DeviceContext::setWindowExt(QSizeF ext)
{
    // transform() divides by the window extents, so a zero in either keeps the whole previous
    // pair.
    if (ext.width() != 0 && ext.height() != 0)
        state_.windowExt = ext;
}

void DeviceContext::setViewportOrg(QPointF org)
{
    state_.viewportOrg = org;
}

void DeviceContext::setViewportExt(QSizeF ext)
{
    // A zero here would flatten the mapping to a line that cannot be inverted, so the pair is
    // refused as a whole.
    if (ext.width() != 0 && ext.height() != 0)
        state_.viewportExt = ext;
}

void DeviceContext::offsetWindowOrg(QPointF delta)
{
    state_.windowOrg += delta;
}

void DeviceContext::offsetViewportOrg(QPointF delta)
{
    state_.viewportOrg += delta;
}

// Goes through setWindowExt(), so a numerator of zero leaves the extents alone. A width of 1000
// scaled by 1 over 2 becomes 500; negative factors flip the axis.
void DeviceContext::scaleWindowExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xDenom != 0 && yDenom != 0)
        setWindowExt(QSizeF(state_.windowExt.width() * xNum / xDenom,
                            state_.windowExt.height() * yNum / yDenom));
}

void DeviceContext::scaleViewportExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xDenom != 0 && yDenom != 0)
        setViewportExt(QSizeF(state_.viewportExt.width() * xNum / xDenom,
                              state_.viewportExt.height() * yNum / yDenom));
}

void DeviceContext::setWorldTransform(const QTransform& t)
{
    // A matrix that cannot be inverted or is out of range leaves the former one in force, also
    // when it came from a multiplication in modifyWorldTransform().
    if (finite(t) && t.isInvertible())
        state_.world = t;
}

void DeviceContext::modifyWorldTransform(const QTransform& t, int mode)
{
    // QTransform multiplies row vectors, so in a product the left factor applies first. With a
    // world scale of 2, multiplying a shift by 10 from the left moves the picture by 20, from the
    // right by 10.
    switch (mode) {
    case MWT_IDENTITY:
        state_.world = QTransform();
        break;
    case MWT_LEFTMULTIPLY: // the new transform applies first
        setWorldTransform(t * state_.world);
        break;
    case MWT_RIGHTMULTIPLY:
        setWorldTransform(state_.world * t);
        break;
    case MWT_SET:
        setWorldTransform(t);
        break;
    default:
        break;
    }
}

// Maps logical units to image pixels in three steps: world, page (window to viewport) and output
// (device rectangle to image). A window of 1000 on a viewport of 500 takes x = 400 to 200, and a
// device 500 wide on an image of 250 takes that to 100. It is worked out afresh on each call, so a
// change of mapping applies from the next shape on.
QTransform DeviceContext::transform() const
{
    const State& s = state_;
    double sx = 1, sy = 1;
    int mode = s.mapMode;
    // In a WMF every mode but the isotropic one is scaled by the extents, even where the file asks
    // for MM_TEXT or a metric unit.
    if (setup_.wmf && mode != MM_ISOTROPIC)
        mode = MM_ANISOTROPIC;
    switch (mode) {
    case MM_ISOTROPIC:
    case MM_ANISOTROPIC:
        sx = s.viewportExt.width() / s.windowExt.width();
        sy = s.viewportExt.height() / s.windowExt.height();
        // Both axes take the smaller scale and keep their own direction: 2 and -0.5 become 0.5 and
        // -0.5.
        if (mode == MM_ISOTROPIC) {
            const double m = std::min(std::abs(sx), std::abs(sy));
            sx = std::copysign(m, sx);
            sy = std::copysign(m, sy);
        }
        break;
    case MM_LOMETRIC:
    case MM_HIMETRIC:
    case MM_LOENGLISH:
    case MM_HIENGLISH:
    case MM_TWIPS: {
        // In the order of the mode constants from MM_LOMETRIC on, which the index below relies on.
        static constexpr double mmPerUnit[] = {0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
        const double mm = mmPerUnit[mode - MM_LOMETRIC];
        const QSizeF px = setup_.devicePixels, mmSize = setup_.deviceMillimetres;
        // A reference device that states no size in millimetres counts as 96 pixels to the inch.
        const double pxPerMmX = mmSize.width() > 0 ? px.width() / mmSize.width() : 96 / 25.4;
        const double pxPerMmY = mmSize.height() > 0 ? px.height() / mmSize.height() : 96 / 25.4;
        sx = mm * pxPerMmX;
        sy = -mm * pxPerMmY; // y grows upwards
        break;
    }
    default:
        break;
    }
    QTransform page;
    // MM_TEXT is one to one and ignores the extents; only the two origins shift it.
    if (mode == MM_TEXT)
        page.translate(s.viewportOrg.x() - s.windowOrg.x(), s.viewportOrg.y() - s.windowOrg.y());
    else
        page = QTransform(sx, 0, 0, sy, s.viewportOrg.x() - s.windowOrg.x() * sx,
                          s.viewportOrg.y() - s.windowOrg.y() * sy);
    const QRectF& d = setup_.deviceRect;
    const QSize size = image_.size();
    // Puts the device rectangle's corner at the image's: with left = 100 and width 200 on an image
    // 400 wide, the scale is 2 and the shift -200, so 100 goes to 0 and 300 to 400.
    const QTransform output(size.width() / d.width(), 0, 0, size.height() / d.height(),
                            -d.left() * size.width() / d.width(),
                            -d.top() * size.height() / d.height());
    return s.world * page * output;
}

// A high byte of 1 marks the low 16 bits as an index into the selected palette, and an index past
// its end is black. Otherwise the lowest byte is red, so 0x0000FF is pure red. The result is
// opaque.
QColor DeviceContext::color(ColorRef c) const
{
    if ((c >> 24) == 0x01) {
        const quint32 index = c & 0xFFFF;
        if (index < state_.palette.entries.size())
            c = state_.palette.entries[index];
        else
            c = 0;
    }
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// --- Pens, brushes, painting ----------------------------------------------------------------

QPen DeviceContext::qpen() const
{
    // The pen is built in image pixels, because the paths it strokes have been mapped already and
    // the painter has no transform of its own at that point.
    const Pen& p = state_.pen;
    const quint32 style = p.style & PS_STYLE_MASK;
    if (style == PS_NULL)
        return Qt::NoPen;
    const double width = p.width * xScale(transform());
    QPen pen(color(p.color));
    const double pixel = setup_.pixel;
    // A line counts as thin up to one and a half device pixels, where setup_.pixel is the size of
    // one in image pixels: at a pixel of 2, a width of 2.5 is thin. A pen that is not geometric
    // and has a width of 1 or less is thin at any scale.
    const bool thin = width <= 1.5 * pixel || (p.width <= 1 && !(p.style & PS_GEOMETRIC));
    // EMF pens with a width keep it however thin, as LibreOffice draws them: the outlines of
    // clip art scaled down from its drawing units fade instead of turning into pixel lines.
    const bool exact = !setup_.wmf && p.width > 0;
    // With a pixel of 1, an exact pen keeps a width of 0.3, and 1.4 comes down to 1. The lower
    // bound keeps the width above zero, which Qt would draw as a full one-pixel line.
    const double thinWidth = exact ? std::clamp(width, pixel / 64, pixel) : pixel;
    pen.setWidthF(thin ? thinWidth : width);
    switch (p.style & PS_ENDCAP_MASK) {
    case PS_ENDCAP_SQUARE:
        pen.setCapStyle(Qt::SquareCap);
        break;
    case PS_ENDCAP_FLAT:
        pen.setCapStyle(Qt::FlatCap);
        break;
    default:
        pen.setCapStyle(Qt::RoundCap);
        break;
    }
    switch (p.style & PS_JOIN_MASK) {
    case PS_JOIN_BEVEL:
        pen.setJoinStyle(Qt::BevelJoin);
        break;
    case PS_JOIN_MITER:
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setMiterLimit(state_.miterLimit);
        break;
    default:
        pen.setJoinStyle(Qt::RoundJoin);
        break;
    }
    // Dashes of thin pens are counted in pixels, as on the screen; wide cosmetic pens are solid.
    QList<qreal> dashes;
    // Qt counts dash lengths in pen widths, so the lengths chosen here are converted further down,
    // except for the user's own, which are converted at once.
    switch (style) {
    case PS_DASH:
        dashes = {18, 6};
        break;
    case PS_DOT:
    case PS_ALTERNATE:
        dashes = {3, 3};
        break;
    case PS_DASHDOT:
        dashes = {9, 6, 3, 6};
        break;
    case PS_DASHDOTDOT:
        dashes = {9, 3, 3, 3, 3, 3};
        break;
    case PS_USERSTYLE:
        // A dash of 20 units at scale 0.5 with a pen 5 wide is 10 pixels long, or 2 pen widths.
        // The floor keeps an entry of zero from giving a dash without length.
        for (double d : p.dashes)
            dashes << std::max(0.01, d * xScale(transform()) / pen.widthF());
        // Qt wants dashes and gaps in pairs, so an odd list gets its last length a second time.
        if (dashes.size() % 2)
            dashes << dashes.back();
        break;
    default:
        break;
    }
    if (!dashes.isEmpty() && (thin || (p.style & PS_GEOMETRIC))) {
        // PS_DASH, 18 and 6, becomes 6 and 2 pen widths.
        if (!thin && style != PS_USERSTYLE)
            for (qreal& d : dashes)
                d /= 3; // geometric dashes scale with the width
        // With a pixel of 2 and a pen 0.5 wide, 18 becomes 72 pen widths: 36 image pixels, which
        // are 18 of the device's.
        if (thin && style != PS_USERSTYLE)
            for (qreal& d : dashes)
                d *= pixel / pen.widthF(); // in pixels as shown, whatever the pen's width
        // Thin lines get flat caps, since a cap is added to both ends of every dash and would eat
        // into gaps of a few pixels.
        pen.setCapStyle(thin ? Qt::FlatCap : pen.capStyle());
        pen.setDashPattern(dashes);
    }
    return pen;
}

QBrush DeviceContext::qbrush(const Brush& b) const
{
    switch (b.style) {
    case BS_NULL:
        return Qt::NoBrush;
    case BS_HATCHED: {
        static constexpr Qt::BrushStyle hatches[] = {Qt::HorPattern,   Qt::VerPattern,
                                                     Qt::FDiagPattern, Qt::BDiagPattern,
                                                     Qt::CrossPattern, Qt::DiagCrossPattern};
        // Hatch numbers beyond the six of GDI give a plain fill in the brush's colour.
        const QBrush hatch(color(b.color), b.hatch < 6 ? hatches[b.hatch] : Qt::SolidPattern);
        if (setup_.pixel == 1 || b.hatch >= 6)
            return hatch;
        // Patterns ignore the brush's transform; one cell drawn as it is, then enlarged.
        QImage cell(8, 8, QImage::Format_ARGB32_Premultiplied);
        cell.fill(Qt::transparent);
        QPainter(&cell).fillRect(cell.rect(), hatch);
        return QBrush(enlarged(cell, setup_.pixel));
    }
    case BS_PATTERN:
    case BS_DIBPATTERN:
    case BS_DIBPATTERNPT: {
        // A pattern brush without an image falls back to its plain colour.
        if (b.pattern.isNull())
            return QBrush(color(b.color));
        // Coloured at each use and not when selected, because the text and background colours may
        // change in between.
        const QImage pattern = b.monochrome ? colouredPattern(b.pattern, color(state_.textColor),
                                                              color(state_.bkColor))
                                            : b.pattern;
        if (setup_.pixel == 1)
            return QBrush(pattern);
        // A pattern of 8 pixels at a pixel size of 4 makes a tile of 32 and is enlarged. One that
        // would pass 1024 a side keeps its size and is scaled by the brush transform instead,
        // which spares the large copy.
        if (std::max(pattern.width(), pattern.height()) * setup_.pixel <= 1024)
            return QBrush(enlarged(pattern, setup_.pixel));
        QBrush large(pattern);
        large.setTransform(QTransform::fromScale(setup_.pixel, setup_.pixel));
        return large;
    }
    default:
        return QBrush(color(b.color));
    }
}

// Sets the painter up for one shape and is followed by endRop(). The early return leaves 13, a
// plain copy, with smooth edges, and treats numbers out of range the same way.
void DeviceContext::beginRop(int rop2)
{
    if (rop2 == 13 || rop2 < 1 || rop2 > 16)
        return;
    if (readsDestination(rop2))
        makePaperOpaque();
    // A bitwise operation has no meaning for a pixel that is half covered, so shapes get hard
    // edges.
    painter_->setRenderHint(QPainter::Antialiasing, false);
    painter_->setCompositionMode(rop2Mode(rop2));
}

void DeviceContext::endRop()
{
    // Returns to fixed settings, not to those found before, so it is also right after beginRop()
    // has returned early.
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->setRenderHint(QPainter::Antialiasing, true);
}

// Raster operations that read the picture treat it as the white paper it stands for.
void DeviceContext::makePaperOpaque()
{
    // Done once for the whole picture: the paper stays opaque from then on, and what is drawn
    // later lies on it.
    if (paperOpaque_)
        return;
    paperOpaque_ = true;
    QImage paper(image_.size(), QImage::Format_ARGB32_Premultiplied);
    paper.fill(Qt::white);
    {
        QPainter p(&paper);
        p.drawImage(0, 0, image_);
    }
    // Clipping goes off because the whole image must turn opaque, not just the part inside the
    // clip. The transform is not reset here, so callers must come before they set one on the
    // painter.
    painter_->save();
    painter_->setClipping(false);
    painter_->setCompositionMode(QPainter::CompositionMode_Source);
    painter_->drawImage(0, 0, paper);
    painter_->restore();
}

void DeviceContext::fillWith(const QPainterPath& pixels, const Brush& brush)
{
    if (brush.style == BS_NULL)
        return;
    // The gaps of a hatch show the background colour in opaque mode, so that goes down first.
    if (brush.style == BS_HATCHED && state_.bkMode == OPAQUE)
        painter_->fillPath(pixels, color(state_.bkColor));
    painter_->fillPath(pixels, qbrush(brush));
}

// Draws a path in image pixels at once, whether or not a path is open. The order matters: the
// raster operation is set before fill and stroke and undone after them, and the stroke goes over
// the fill.
void DeviceContext::paint(const QPainterPath& pixels, bool fill, bool stroke,
                          const Pen* penOverride)
{
    if (!painter_)
        return;
    const int rop = state_.rop2;
    if (rop == 11)
        return;
    // Copies, so that the black or white forced below does not stay in the selection.
    Brush brush = state_.brush;
    Pen pen = penOverride ? *penOverride : state_.pen;
    if (rop == 1 || rop == 16) { // black or white whatever is selected
        // A null brush stays null, so an unfilled shape is still left unfilled.
        brush.style = brush.style == BS_NULL ? BS_NULL : BS_SOLID;
        brush.color = pen.color = rop == 1 ? 0x000000 : 0xFFFFFF;
    }
    // qpen() reads the selected pen, so the one to use takes its place until the swap back at the
    // end. There must be no return in between.
    std::swap(pen, state_.pen);
    beginRop(rop);
    if (fill)
        fillWith(pixels, brush);
    if (stroke) {
        QPen qp = qpen();
        const QRectF extent = pixels.controlPointRect();
        // Lines are cut only when their extent is far beyond the picture: for an image of 400 by
        // 300, once width and height together pass 5600. Stroking such lengths whole would be
        // slow, above all with dashes.
        const double reach = image_.width() + image_.height();
        // Curves are stroked whole: only a path of straight lines is cut.
        const bool straight = [&] {
            for (int i = 0; i < pixels.elementCount(); ++i)
                if (pixels.elementAt(i).isCurveTo())
                    return false;
            return true;
        }();
        // A WMF line of a pixel or less covers one row or column of pixels, as GDI draws it:
        // on a pixel edge it would be two half-tone lines side by side. EMF playback already
        // puts its device's pixels on the picture's (pictureRect).
        const bool thin = qp.style() != Qt::NoPen && qp.widthF() <= setup_.pixel;
        // Outlines of filled shapes are not moved, since they would then stand off the edge of
        // their fill.
        const QPainterPath stroked =
            setup_.wmf && thin && !fill && straight ? onPixelCentres(pixels) : pixels;
        if (qp.style() != Qt::NoPen && straight && extent.width() + extent.height() > 8 * reach) {
            // The cut ends lie more than a pen width outside the image, so neither they nor their
            // caps can be seen.
            const double margin = qp.widthF() + 2;
            const QPainterPath cut = linesCutToBox(
                stroked, QRectF(image_.rect()).adjusted(-margin, -margin, margin, margin));
            painter_->strokePath(cut, qp);
            // Marks the stroke as done, so that the path is not stroked again below.
            qp = Qt::NoPen;
        }
        if (qp.style() != Qt::NoPen)
            painter_->strokePath(stroked, qp);
    }
    endRop();
    std::swap(pen, state_.pen);
    // The control points bound a curve as well, since it stays within their hull.
    markDrawn(pixels.controlPointRect());
}

void DeviceContext::draw(QPainterPath pixels, bool fill, bool stroke)
{
    // While a path is open, shapes are gathered in image pixels and nothing is painted. What to
    // fill or stroke is then decided by the method that consumes the path, which also sets the
    // fill rule.
    if (pathOpen_) {
        path_.addPath(pixels);
        return;
    }
    pixels.setFillRule(state_.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    paint(pixels, fill, stroke);
}

// --- Lines and shapes -----------------------------------------------------------------------

void DeviceContext::moveTo(QPointF p)
{
    state_.currentPosition = p;
    if (pathOpen_)
        path_.moveTo(toPixels(p));
}

// The current position must still be the start of the line, so callers change it afterwards. A new
// subpath begins only when the path is empty or ends elsewhere; a needless moveTo would break the
// join between two lines.
void DeviceContext::lineToPixels(QPointF pixels)
{
    if (path_.elementCount() == 0 || path_.currentPosition() != toPixels(state_.currentPosition))
        path_.moveTo(toPixels(state_.currentPosition));
    path_.lineTo(pixels);
}

void DeviceContext::lineTo(QPointF p)
{
    if (pathOpen_) {
        lineToPixels(toPixels(p));
    } else {
        // The start is mapped with the present transform, not the one in force when the position
        // was set.
        QPainterPath line(toPixels(state_.currentPosition));
        line.lineTo(toPixels(p));
        paint(line, false, true);
    }
    state_.currentPosition = p;
}

void DeviceContext::polyline(const QPolygonF& points)
{
    if (points.size() < 2)
        return;
    QPainterPath path;
    path.addPolygon(transform().map(points));
    draw(path, false, true);
}

void DeviceContext::polylineTo(const QPolygonF& points)
{
    if (points.isEmpty())
        return;
    QPolygonF all;
    all << state_.currentPosition << points;
    // Each point becomes the current position before the next is added, because lineToPixels()
    // starts from it.
    if (pathOpen_) {
        for (const QPointF& p : points) {
            lineToPixels(toPixels(p));
            state_.currentPosition = p;
        }
        return;
    }
    polyline(all);
    state_.currentPosition = points.back();
}

void DeviceContext::polygon(const QPolygonF& points)
{
    if (points.size() < 2)
        return;
    QPainterPath path;
    path.addPolygon(transform().map(points));
    // Closing gives the first corner a join like the others instead of two caps.
    path.closeSubpath();
    draw(path, true, true);
}

void DeviceContext::polyPolygon(const QList<QPolygonF>& polygons)
{
    // All polygons go into one path, so the fill mode applies across them: under the alternate
    // rule a ring inside another becomes a hole.
    QPainterPath path;
    const QTransform t = transform();
    for (const QPolygonF& p : polygons) {
        if (p.size() < 2)
            continue;
        path.addPolygon(t.map(p));
        path.closeSubpath();
    }
    draw(path, true, true);
}

void DeviceContext::polyPolyline(const QList<QPolygonF>& polylines)
{
    QPainterPath path;
    const QTransform t = transform();
    for (const QPolygonF& p : polylines)
        if (p.size() >= 2)
            path.addPolygon(t.map(p));
    draw(path, false, true);
}

void DeviceContext::polyBezier(const QPolygonF& points)
{
    if (points.size() < 4)
        return;
    const QPolygonF px = transform().map(points);
    QPainterPath path(px[0]);
    // One start point, then three for each curve; points left over are ignored. Nine points give
    // two curves, and the last two are not used.
    for (qsizetype i = 1; i + 2 < px.size(); i += 3)
        path.cubicTo(px[i], px[i + 1], px[i + 2]);
    draw(path, false, true);
}

void DeviceContext::polyBezierTo(const QPolygonF& points)
{
    if (points.size() < 3)
        return;
    QPolygonF all;
    all << state_.currentPosition << points;
    const QPolygonF px = transform().map(all);
    if (pathOpen_) {
        // The curve goes on from the open path where that already ends at the current position.
        if (path_.elementCount() == 0 || path_.currentPosition() != px[0])
            path_.moveTo(px[0]);
        for (qsizetype i = 1; i + 2 < px.size(); i += 3)
            path_.cubicTo(px[i], px[i + 1], px[i + 2]);
    } else {
        QPainterPath path(px[0]);
        for (qsizetype i = 1; i + 2 < px.size(); i += 3)
            path.cubicTo(px[i], px[i + 1], px[i + 2]);
        paint(path, false, true);
    }
    // The end of the last whole curve, in a list that has the old position at its front: of seven
    // points six are used, and all[6] is the sixth of them.
    state_.currentPosition = all[1 + (points.size() / 3) * 3 - 1];
}

// Points and types are paired up to the shorter of the two lists.
void DeviceContext::polyDraw(const QPolygonF& points, const std::vector<quint8>& types)
{
    const qsizetype n = std::min(points.size(), qsizetype(types.size()));
    if (n == 0)
        return;
    const QTransform t = transform();
    QPainterPath figure;
    // The same loop either extends the open path or builds a figure of its own to paint at the
    // end.
    QPainterPath& out = pathOpen_ ? path_ : figure;
    const QPointF start = t.map(state_.currentPosition);
    if (out.elementCount() == 0 || out.currentPosition() != start)
        out.moveTo(start);
    // The flag that closes a figure shares the byte with the type and has to be masked off before
    // types are compared.
    const auto kind = [&](qsizetype i) { return quint8(types[size_t(i)] & ~PT_CLOSEFIGURE); };
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype first = i;
        if (kind(i) == PT_MOVETO) {
            out.moveTo(t.map(points[i]));
        } else if (kind(i) == PT_LINETO) {
            out.lineTo(t.map(points[i]));
        } else if (kind(i) == PT_BEZIERTO && i + 2 < n && kind(i + 1) == PT_BEZIERTO &&
                   kind(i + 2) == PT_BEZIERTO) {
            out.cubicTo(t.map(points[i]), t.map(points[i + 1]), t.map(points[i + 2]));
            // Leaves i at the curve's end point, which is both the new position and the one whose
            // flag may close the figure.
            i += 2;
        } else {
            break; // a curve short of its points, or no known type: the rest is not drawn
        }
        state_.currentPosition = points[i];
        if (kind(first) != PT_MOVETO && (types[size_t(i)] & PT_CLOSEFIGURE))
            out.closeSubpath();
    }
    // A single element is just the opening moveTo, which draws nothing.
    if (!pathOpen_ && figure.elementCount() > 1)
        paint(figure, false, true);
}

void DeviceContext::rectangle(const QRectF& r)
{
    QPainterPath path;
    // Mapped as four corners, so a rotated or sheared world gives a true parallelogram and not its
    // bounding box.
    path.addPolygon(transform().map(QPolygonF(r.normalized())));
    path.closeSubpath();
    draw(path, true, true);
}

void DeviceContext::roundRect(const QRectF& r, QSizeF corner)
{
    const QTransform t = transform();
    QPainterPath logical;
    // GDI gives the width and height of the whole corner ellipse, Qt wants its radii, hence the
    // halves.
    logical.addRoundedRect(r.normalized(), std::abs(corner.width()) / 2,
                           std::abs(corner.height()) / 2);
    draw(t.map(logical), true, true);
}

void DeviceContext::ellipse(const QRectF& r)
{
    QPainterPath logical;
    logical.addEllipse(r.normalized());
    draw(transform().map(logical), true, true);
}

// Start and end need not lie on the ellipse: only the direction from the centre of its box counts.
QPainterPath DeviceContext::arcPixels(const QRectF& r, QPointF start, QPointF end, Arc kind,
                                      bool joinCurrent) const
{
    const QTransform t = transform();
    // Arcs are measured where they are drawn: in picture pixels (no shear or rotation there
    // for the files that draw arcs; a rotated world keeps its bounding box).
    const QRectF box = t.mapRect(r.normalized());
    const double a0 = ellipseAngle(box, t.map(start));
    const double a1 = ellipseAngle(box, t.map(end));
    double sweep = a1 - a0;
    const bool clockwise = state_.arcClockwise;
    // The sweep is brought into the arc direction. From 90 to 30 degrees the difference is -60, so
    // the arc runs 300 degrees counterclockwise or 60 clockwise. Equal angles give a full ellipse
    // and not an empty arc.
    if (!clockwise) {
        while (sweep <= 0)
            sweep += 360;
    } else {
        while (sweep >= 0)
            sweep -= 360;
    }
    QPainterPath path;
    // A pie starts at the centre, so arcTo() draws the first radius and closing the path draws the
    // second. A chord starts on the arc and is closed straight across.
    if (kind == Arc::Pie)
        path.moveTo(box.center());
    else if (joinCurrent)
        path.moveTo(t.map(state_.currentPosition));
    else
        path.arcMoveTo(box, a0);
    path.arcTo(box, a0, sweep);
    if (kind != Arc::Open)
        path.closeSubpath();
    return path;
}

void DeviceContext::arc(const QRectF& r, QPointF start, QPointF end)
{
    draw(arcPixels(r, start, end, Arc::Open, false), false, true);
}

void DeviceContext::arcTo(const QRectF& r, QPointF start, QPointF end)
{
    const QPainterPath path = arcPixels(r, start, end, Arc::Open, true);
    if (pathOpen_) {
        // The path begins at the current position, and connectPath() turns its opening moveTo into
        // a line from wherever the open path ends.
        if (path_.elementCount() == 0)
            path_.moveTo(path.elementAt(0));
        path_.connectPath(path);
    } else {
        paint(path, false, true);
    }
    // The end is known in image pixels and the position is kept in logical units. Without an
    // inverse the old position stays.
    if (const QTransform t = transform(); t.isInvertible())
        state_.currentPosition = t.inverted().map(path.currentPosition());
}

void DeviceContext::pie(const QRectF& r, QPointF start, QPointF end)
{
    draw(arcPixels(r, start, end, Arc::Pie, false), true, true);
}

void DeviceContext::chord(const QRectF& r, QPointF start, QPointF end)
{
    draw(arcPixels(r, start, end, Arc::Chord, false), true, true);
}

void DeviceContext::angleArc(QPointF centre, double radius, double startDegrees,
                             double sweepDegrees)
{
    const QRectF r(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    const double a0 = qDegreesToRadians(startDegrees),
                 a1 = qDegreesToRadians(startDegrees + sweepDegrees);
    // Angles count counterclockwise in logical space, with y down as in the default mapping.
    const QPointF p0(centre.x() + radius * std::cos(a0), centre.y() - radius * std::sin(a0));
    const QPointF p1(centre.x() + radius * std::cos(a1), centre.y() - radius * std::sin(a1));
    const QTransform t = transform();
    QPainterPath path(t.map(state_.currentPosition));
    path.lineTo(t.map(p0));
    QPainterPath logicalArc;
    logicalArc.arcMoveTo(r, startDegrees);
    // At most ten turns either way, which bounds the number of curves a file can ask for.
    logicalArc.arcTo(r, startDegrees, std::clamp(sweepDegrees, -3600.0, 3600.0));
    path.connectPath(t.map(logicalArc));
    if (pathOpen_) {
        if (path_.elementCount() == 0)
            path_.moveTo(path.elementAt(0));
        path_.connectPath(path);
    } else {
        paint(path, false, true);
    }
    state_.currentPosition = p1;
}

void DeviceContext::setPixel(QPointF p, ColorRef c)
{
    if (!painter_)
        return;
    const QPointF px = toPixels(p);
    const double pixel = setup_.pixel;
    // Rounded down to the grid of device pixels: at a pixel size of 2, the point (5.3, 2.9) fills
    // the square from (4,2) to (6,4). Neither the raster operation nor an open path applies here.
    const QRectF dot(std::floor(px.x() / pixel) * pixel, std::floor(px.y() / pixel) * pixel, pixel,
                     pixel);
    painter_->fillRect(dot, color(c));
    markDrawn(dot);
}

void DeviceContext::gradientRect(const QRectF& r, QColor from, QColor to, bool vertical)
{
    if (!painter_ || r.isNull())
        return;
    const QTransform t = transform();
    if (!finite(t))
        return;
    // Taken from the rectangle as given, so one with a negative width has its first colour at its
    // own left edge, though the shape is drawn normalised.
    QLinearGradient gradient(r.topLeft(), vertical ? r.bottomLeft() : r.topRight());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter_->save();
    // The painter carries the mapping here, so that the gradient is turned and stretched along
    // with the rectangle.
    painter_->setTransform(t);
    painter_->setPen(Qt::NoPen);
    painter_->setBrush(gradient);
    painter_->drawRect(r.normalized());
    painter_->restore();
    markDrawn(t.mapRect(r.normalized()));
}

void DeviceContext::gradientTriangle(const QPolygonF& corners, const QColor (&colors)[3])
{
    if (!painter_ || corners.size() != 3)
        return;
    const QTransform t = transform();
    if (!finite(t))
        return;
    const QPolygonF px = t.map(corners);
    // Painted as small triangles, each in the colour at its centre: about four pixels a side.
    double longest = 0;
    for (int i = 0; i < 3; ++i)
        longest = std::max(longest, QLineF(px[i], px[(i + 1) % 3]).length());
    // A longest side of 100 pixels gives 25 steps. The limit of 32 keeps the count to 1024
    // triangles, n times n.
    const int n = std::clamp(int(std::ceil(longest / 4)), 1, 32);
    // a, b and 1 - a - b are the weights of the three corners: (1,0) is the first corner, (0,1)
    // the second and (0,0) the third. colourAt() weighs the colours in the same way.
    auto at = [&](double a, double b) {
        const double c = 1 - a - b;
        return px[0] * a + px[1] * b + px[2] * c;
    };
    auto colourAt = [&](double a, double b) {
        const double c = 1 - a - b;
        auto mix = [&](auto channel) {
            return std::clamp(int(std::lround(channel(colors[0]) * a + channel(colors[1]) * b +
                                              channel(colors[2]) * c)),
                              0, 255);
        };
        return QColor(mix([](const QColor& q) { return q.red(); }),
                      mix([](const QColor& q) { return q.green(); }),
                      mix([](const QColor& q) { return q.blue(); }));
    };
    painter_->save();
    painter_->resetTransform();
    // Smooth edges would let the ground show through along the seams between neighbours.
    painter_->setRenderHint(QPainter::Antialiasing, false);
    painter_->setPen(Qt::NoPen);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n - i; ++j) {
            const double a0 = double(i) / n, b0 = double(j) / n, d = 1.0 / n;
            const QPointF up[3] = {at(a0, b0), at(a0 + d, b0), at(a0, b0 + d)};
            // A third of a step along both weights is the centre of the small triangle.
            painter_->setBrush(colourAt(a0 + d / 3, b0 + d / 3));
            painter_->drawPolygon(up, 3);
            // Each row has one downward triangle fewer than upward ones, as the last would lie
            // outside: n = 2 gives three and one.
            if (j < n - i - 1) {
                const QPointF down[3] = {at(a0 + d, b0), at(a0 + d, b0 + d), at(a0, b0 + d)};
                painter_->setBrush(colourAt(a0 + 2 * d / 3, b0 + 2 * d / 3));
                painter_->drawPolygon(down, 3);
            }
        }
    }
    painter_->restore();
    markDrawn(px.boundingRect());
}

// --- Text -----------------------------------------------------------------------------------

void DeviceContext::textOut(QPointF p, const QString& text, quint32 options, const QRectF& rect,
                            const std::vector<double>& dx, const std::vector<double>& dy)
{
    if (!painter_)
        return;
    const QTransform t = transform();
    const bool useCp = state_.textAlign & TA_UPDATECP;
    // With TA_UPDATECP the text starts at the current position and the point passed in is ignored.
    const QPointF anchor = useCp ? state_.currentPosition : p;

    painter_->save();
    if ((options & (ETO_OPAQUE | ETO_CLIPPED)) && !rect.isNull()) {
        const QPolygonF box = t.map(QPolygonF(rect.normalized()));
        if (options & ETO_OPAQUE) {
            QPainterPath fill;
            fill.addPolygon(box);
            painter_->fillPath(fill, color(state_.bkColor));
            markDrawn(fill.boundingRect());
        }
        if (options & ETO_CLIPPED) {
            QPainterPath clipBox;
            clipBox.addPolygon(box);
            // Narrows the clip in force rather than replacing it; the restore at the end lifts it
            // again.
            painter_->setClipPath(clipBox, Qt::IntersectClip);
        }
    }
    if (!text.isEmpty()) {
        TextLayout layout = layoutText(state_, t, anchor, text, dx, dy, options);
        // The cell behind the text is painted only when no opaque rectangle was asked for.
        if (state_.bkMode == OPAQUE && !(options & ETO_OPAQUE)) {
            painter_->setTransform(layout.frame);
            painter_->fillRect(layout.cell, color(state_.bkColor));
        }
        painter_->setTransform(layout.frame);
        painter_->setFont(layout.font);
        painter_->setPen(color(state_.textColor));
        // Without positions the string is drawn as one run; otherwise each character is drawn at
        // its own point.
        if (layout.positions.empty())
            painter_->drawText(layout.origin, text);
        else
            for (size_t i = 0; i < layout.positions.size(); ++i)
                painter_->drawText(layout.positions[i], QString(text.at(qsizetype(i))));
        // The end of the text goes from the layout's frame to image pixels and from there back to
        // logical units.
        if (useCp && t.isInvertible())
            state_.currentPosition = t.inverted().map(layout.frame.map(layout.advanceEnd));
        markDrawn(layout.frame.mapRect(layout.cell));
    }
    painter_->restore();
}

// --- Raster operations ----------------------------------------------------------------------

namespace {

// `image` (its part `from`) with the pixels cleared where the mask is white: an XOR or an OR of
// a cleared pixel leaves the picture as it is. The mask's part is fitted onto `from`.
QImage maskedImage(const QImage& image, const QRectF& from, const QRectF& maskFrom,
                   const QImage& mask)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRect part = from.toAlignedRect().intersected(out.rect());
    if (part.isEmpty() || maskFrom.isEmpty())
        return out;
    const QImage m = mask.convertToFormat(QImage::Format_RGB32);
    // Each pixel is looked up by its centre: with ten rows of image on twenty of mask, row 3 gives
    // 3.5 * 2 = 7, so mask row 7. Rows and columns that fall outside the mask stay untouched.
    for (int y = part.top(); y <= part.bottom(); ++y) {
        const double fy =
            maskFrom.top() + (y + 0.5 - from.top()) * maskFrom.height() / from.height();
        if (!(fy >= 0 && fy < m.height()))
            continue;
        const int my = int(fy);
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        const auto* mrow = reinterpret_cast<const QRgb*>(m.constScanLine(my));
        for (int x = part.left(); x <= part.right(); ++x) {
            const double fx =
                maskFrom.left() + (x + 0.5 - from.left()) * maskFrom.width() / from.width();
            if (fx >= 0 && fx < m.width() && (mrow[int(fx)] & 0xFFFFFF) == 0xFFFFFF)
                row[x] = 0;
        }
    }
    return out;
}

} // namespace

void DeviceContext::blit(const QRectF& dest, const QImage& src, const QRectF& srcRect, quint32 rop)
{
    if (!painter_ || dest.width() == 0 || dest.height() == 0)
        return;
    // This byte is the truth table of the operation, with the pattern as bit 2 of the index, the
    // source as bit 1 and the destination as bit 0. An operand counts if swapping it changes the
    // table. 0xCC is 11001100: only its pairs of bits differ from their neighbours, so it reads
    // the source alone.
    const quint32 index = (rop >> 16) & 0xFF;
    const bool usesSource = ((index >> 2) & 0x33) != (index & 0x33);
    const bool usesPattern = ((index >> 4) & 0x0F) != (index & 0x0F);
    const bool usesDest = ((index >> 1) & 0x55) != (index & 0x55);
    if (index == 0xAA)
        return; // the destination as it is
    const QTransform t = transform();
    QPainterPath area;
    area.addPolygon(t.map(QPolygonF(dest.normalized())));
    area.closeSubpath();

    painter_->save();
    painter_->setRenderHint(QPainter::Antialiasing, false);
    // Operations without a source, or whose bitmap is missing, only fill the area. A missing
    // bitmap with an operation that uses no pattern draws nothing.
    if (!usesSource || src.isNull()) {
        switch (index) {
        case 0x00:
            painter_->fillPath(area, Qt::black);
            break;
        case 0xFF:
            painter_->fillPath(area, Qt::white);
            break;
        case 0x55:
            // Must come before the composition is set up, while the painter still has no
            // transform.
            makePaperOpaque();
            painter_->setCompositionMode(QPainter::RasterOp_NotDestination);
            painter_->fillPath(area, Qt::white);
            break;
        case 0x5A:
            makePaperOpaque();
            painter_->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
            painter_->fillPath(area, qbrush(state_.brush));
            break;
        default:
            if (usesPattern)
                fillWith(area, state_.brush);
            break;
        }
        painter_->restore();
        markDrawn(area.boundingRect());
        return;
    }

    // A null rectangle stands for the whole bitmap. place then takes source pixels to logical
    // units: a source 10 wide on a destination at 100 with width -20 is scaled by -2, so 0 goes to
    // 100 and 10 to 80.
    QRectF from = srcRect.isNull() ? QRectF(src.rect()) : srcRect;
    // Source and destination sizes of opposite signs mirror the picture.
    QTransform place =
        QTransform::fromTranslate(-from.left(), -from.top()) *
        QTransform::fromScale(dest.width() / from.width(), dest.height() / from.height()) *
        QTransform::fromTranslate(dest.left(), dest.top());
    if (from.width() < 0 || from.height() < 0) {
        from = from.normalized();
    }
    // A source without width or height has made the scale infinite and is dropped here.
    if (!finite(place * t)) {
        painter_->restore();
        return;
    }
    QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
    QImage image = src;
    // Only the part drawn, and a pixel round it for the filter, is kept: less to draw, and Qt's
    // filtered drawing cannot address an image over 32767 pixels a side (it crashed).
    const QRect needed =
        from.adjusted(-1, -1, 1, 1).intersected(QRectF(image.rect())).toAlignedRect();
    if (!needed.isEmpty() && needed != image.rect()) {
        image = image.copy(needed);
        // The copy's pixels are shifted back before the old mapping applies: with needed starting
        // at 50, pixel 60 is now number 10 and still lands where it did.
        place = QTransform::fromTranslate(needed.left(), needed.top()) * place;
        from.translate(-needed.left(), -needed.top());
    }
    const bool filter = image.width() <= 32767 && image.height() <= 32767;
    switch (index) {
    case 0xCC: // SRCCOPY
    case 0xC0: // MERGECOPY: the pattern rarely matters
        break;
    case 0x33:
        mode = QPainter::RasterOp_NotSource;
        break;
    case 0xEE:
        mode = QPainter::RasterOp_SourceOrDestination;
        break;
    case 0x88:
        mode = QPainter::RasterOp_SourceAndDestination;
        break;
    case 0x66:
        mode = QPainter::RasterOp_SourceXorDestination;
        break;
    case 0x44:
        mode = QPainter::RasterOp_SourceAndNotDestination;
        break;
    case 0x11:
        mode = QPainter::RasterOp_NotSourceAndNotDestination;
        break;
    case 0xBB:
        mode = QPainter::RasterOp_NotSourceOrDestination;
        break;
    // Operations without a case of their own are drawn as a plain copy of the source.
    default:
        break;
    }
    if (usesDest && mode != QPainter::CompositionMode_SourceOver) {
        makePaperOpaque();
        if (image.hasAlphaChannel())
            image = image.convertToFormat(QImage::Format_RGB32);
    }
    // A mask ANDed onto the picture and then a picture XORed or ORed onto the same place draw
    // a transparent bitmap: where the mask kept the picture, the second bitmap is not drawn
    // (a plain XOR would invert it where that bitmap is not black).
    const QRectF pixels = area.boundingRect();
    // Half a pixel of tolerance, as the two records may reach the same place through slightly
    // different rounding.
    const auto samePlace = [&](const QRectF& r) {
        return std::abs(r.left() - pixels.left()) < 0.5 && std::abs(r.top() - pixels.top()) < 0.5 &&
               std::abs(r.right() - pixels.right()) < 0.5 &&
               std::abs(r.bottom() - pixels.bottom()) < 0.5;
    };
    if ((index == 0x66 || index == 0xEE) && andMask_ && !andMask_->afterXor &&
        samePlace(andMask_->area))
        image = maskedImage(image, from, andMask_->from, andMask_->image);
    // The mask is kept for just the next bitmap that gets this far. afterXor marks the sequence
    // XOR, AND, XOR, in which the last step must invert as written, so no mask is applied to it.
    // It reads the area of the bitmap before, so this has to precede the update of xorArea_.
    if (index == 0x88)
        andMask_ = Mask{image, from, pixels, xorArea_ && samePlace(*xorArea_)};
    else
        andMask_.reset();
    if (index == 0x66)
        xorArea_ = pixels;
    else
        xorArea_.reset();
    painter_->setCompositionMode(mode);
    // Enlarged or reduced bitmaps are filtered whatever the stretch mode says, as other
    // viewers draw them.
    painter_->setRenderHint(QPainter::SmoothPixmapTransform, filter);
    painter_->setTransform(place * t);
    // Source and target rectangle are the same because the painter's transform does all the
    // placing and scaling.
    painter_->drawImage(from, image, from);
    painter_->restore();
    markDrawn(area.boundingRect());
}

void DeviceContext::blitTransformed(const QTransform& place, const QImage& src,
                                    const QRectF& srcRect)
{
    if (!painter_ || src.isNull() || srcRect.width() == 0 || srcRect.height() == 0)
        return;
    // place takes source pixels to logical units and may rotate or shear them, which a destination
    // rectangle cannot express. Drawing is always plain, without a raster operation, and leaves
    // the mask kept by blit() alone.
    QTransform at = place * transform();
    if (!finite(at) || !at.isInvertible())
        return;
    QRectF from = srcRect.normalized();
    QImage image = src;
    // As blit(): only the part drawn and a pixel round it for the filter.
    const QRect needed =
        from.adjusted(-1, -1, 1, 1).intersected(QRectF(image.rect())).toAlignedRect();
    // The source rectangle lies wholly outside the bitmap.
    if (needed.isEmpty())
        return;
    if (needed != image.rect()) {
        image = image.copy(needed);
        at = QTransform::fromTranslate(needed.left(), needed.top()) * at;
        from.translate(-needed.left(), -needed.top());
    }
    painter_->save();
    painter_->setRenderHint(QPainter::Antialiasing, false);
    painter_->setRenderHint(QPainter::SmoothPixmapTransform,
                            image.width() <= 32767 && image.height() <= 32767);
    painter_->setTransform(at);
    painter_->drawImage(from, image, from);
    painter_->restore();
    markDrawn(at.mapRect(from));
}

// --- Clipping -------------------------------------------------------------------------------

void DeviceContext::applyClip()
{
    if (!painter_)
        return;
    // What may be drawn is the part common to both clips, each held in image pixels. With neither
    // set, clipping is turned off and the whole image is open.
    std::optional<QPainterPath> clip = state_.clip;
    if (state_.metaClip)
        clip = clip ? clip->intersected(*state_.metaClip) : *state_.metaClip;
    if (clip)
        painter_->setClipPath(*clip);
    else
        painter_->setClipping(false);
}

void DeviceContext::combineClip(const QPainterPath& pixels, int mode)
{
    // Without a clip the whole image counts as the current one, so that excluding a rectangle
    // leaves everything around it.
    QPainterPath whole;
    whole.addRect(QRectF(image_.rect()));
    const QPainterPath current = state_.clip.value_or(whole);
    switch (mode) {
    case RGN_AND:
        state_.clip = current.intersected(pixels);
        break;
    case RGN_OR:
        state_.clip = current.united(pixels);
        break;
    case RGN_XOR:
        // What lies in one of the two but not in both.
        state_.clip = current.united(pixels).subtracted(current.intersected(pixels));
        break;
    case RGN_DIFF:
        state_.clip = current.subtracted(pixels);
        break;
    case RGN_COPY:
        state_.clip = pixels;
        break;
    default:
        return;
    }
    applyClip();
}

void DeviceContext::intersectClipRect(const QRectF& r)
{
    QPainterPath p;
    p.addPolygon(transform().map(QPolygonF(r.normalized())));
    p.closeSubpath();
    combineClip(p, RGN_AND);
}

void DeviceContext::excludeClipRect(const QRectF& r)
{
    QPainterPath p;
    p.addPolygon(transform().map(QPolygonF(r.normalized())));
    p.closeSubpath();
    combineClip(p, RGN_DIFF);
}

void DeviceContext::offsetClipRgn(QPointF delta)
{
    if (!state_.clip)
        return;
    const QTransform t = transform();
    // The difference of two mapped points drops the mapping's own shift: at scale 2 with a shift
    // of 30, a delta of 5 gives 40 - 30 = 10 pixels.
    const QPointF d = t.map(delta) - t.map(QPointF(0, 0));
    state_.clip = QTransform::fromTranslate(d.x(), d.y()).map(*state_.clip);
    applyClip();
}

QPainterPath DeviceContext::regionPixels(const Region& region, bool device) const
{
    if (!device)
        return transform().map(region.path);
    // Device units of the reference device reach the picture through the output mapping only.
    const QRectF& d = setup_.deviceRect;
    const QSize size = image_.size();
    const QTransform output(size.width() / d.width(), 0, 0, size.height() / d.height(),
                            -d.left() * size.width() / d.width(),
                            -d.top() * size.height() / d.height());
    return output.map(region.path);
}

void DeviceContext::selectClipRegion(const Region* region, int mode, bool device)
{
    if (!region) {
        // No region with RGN_COPY removes the clip; with another mode the call has no effect. The
        // meta clip stays in either case.
        if (mode == RGN_COPY) {
            state_.clip.reset();
            applyClip();
        }
        return;
    }
    combineClip(regionPixels(*region, device), mode);
}

// Folds the clip into the meta clip and clears it, so the visible area stays the same while later
// clips can only narrow it. restoreDC() brings the earlier meta clip back.
void DeviceContext::setMetaRgn()
{
    if (state_.clip) {
        state_.metaClip =
            state_.metaClip ? state_.metaClip->intersected(*state_.clip) : *state_.clip;
        state_.clip.reset();
    }
    applyClip();
}

// Uses the brush it is given, not the selected one, and takes no notice of the raster operation or
// an open path.
void DeviceContext::fillRegion(const Region& region, const Brush& brush, bool device)
{
    if (!painter_)
        return;
    const QPainterPath pixels = regionPixels(region, device);
    fillWith(pixels, brush);
    markDrawn(pixels.boundingRect());
}

void DeviceContext::frameRegion(const Region& region, const Brush& brush, QSizeF frame, bool device)
{
    if (!painter_)
        return;
    const QPainterPath outer = regionPixels(region, device);
    const QTransform t = transform();
    // Device regions have their frame counted in pixels already; logical ones have it scaled in
    // each direction.
    const double fx = std::abs(frame.width()) * (device ? 1 : xScale(t));
    const double fy = std::abs(frame.height()) * (device ? 1 : yScale(t));
    // The frame is the region less the region shrunk by the frame's width and height.
    const QRectF b = outer.boundingRect();
    QTransform shrink;
    // Shrinks about the centre: a region 100 wide with a frame of 5 is scaled by 0.9, which leaves
    // 5 on each side. Where the two sides of the frame meet, the shrunk shape collapses to a point
    // and the whole region is filled.
    if (b.width() > 2 * fx && b.height() > 2 * fy)
        shrink = QTransform::fromTranslate(-b.center().x(), -b.center().y()) *
                 QTransform::fromScale((b.width() - 2 * fx) / b.width(),
                                       (b.height() - 2 * fy) / b.height()) *
                 QTransform::fromTranslate(b.center().x(), b.center().y());
    else
        shrink = QTransform::fromScale(0, 0);
    fillWith(outer.subtracted(shrink.map(outer)), brush);
    markDrawn(b);
}

void DeviceContext::invertRegion(const Region& region, bool device)
{
    if (!painter_)
        return;
    // Inverting reads what is drawn, so the transparent parts must first become the white paper
    // they stand for.
    makePaperOpaque();
    painter_->save();
    painter_->setCompositionMode(QPainter::RasterOp_NotDestination);
    const QPainterPath pixels = regionPixels(region, device);
    // The colour has no effect, since this mode inverts the destination alone.
    painter_->fillPath(pixels, Qt::white);
    painter_->restore();
    markDrawn(pixels.boundingRect());
}

void DeviceContext::paintRegion(const Region& region, bool device)
{
    fillRegion(region, state_.brush, device);
}

// --- Paths ----------------------------------------------------------------------------------

void DeviceContext::beginPath()
{
    // Drops a path that was ended but never used. From here on draw() gathers shapes until
    // pathOpen_ is cleared.
    path_ = QPainterPath();
    pathOpen_ = true;
}

// The path is kept for the fill, stroke or clip that follows.
void DeviceContext::endPath()
{
    pathOpen_ = false;
}

void DeviceContext::abortPath()
{
    path_ = QPainterPath();
    pathOpen_ = false;
}

void DeviceContext::closeFigure()
{
    if (pathOpen_)
        path_.closeSubpath();
}

// Like the other methods that consume the path, it ends the bracket, hands the path straight to
// its user and then empties it, so a second call finds nothing to draw. The path is in image
// pixels already and is not mapped again.
void DeviceContext::fillPath()
{
    pathOpen_ = false;
    QPainterPath p = path_;
    p.setFillRule(state_.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    paint(p, true, false);
    path_ = QPainterPath();
}

void DeviceContext::strokePath()
{
    pathOpen_ = false;
    paint(path_, false, true);
    path_ = QPainterPath();
}

void DeviceContext::strokeAndFillPath()
{
    pathOpen_ = false;
    QPainterPath p = path_;
    p.setFillRule(state_.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    paint(p, true, true);
    path_ = QPainterPath();
}

void DeviceContext::selectClipPath(int mode)
{
    pathOpen_ = false;
    QPainterPath p = path_;
    // The rule decides which parts count as inside when the path is combined with the clip.
    p.setFillRule(state_.polyFillMode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
    combineClip(p, mode);
    path_ = QPainterPath();
}

void DeviceContext::flattenPath()
{
    // Curves stay curves: QPainter draws them as finely as the flattened polygon would be.
}

void DeviceContext::widenPath()
{
    if (!painter_ || path_.isEmpty())
        return;
    // Path and pen are both in image pixels, so the outline has the width the line would have had.
    // It replaces the path, and a later fill paints the area of the stroke.
    QPainterPathStroker stroker(qpen());
    path_ = stroker.createStroke(path_);
}

} // namespace pikora::gdi
