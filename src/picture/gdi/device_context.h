#pragma once
// The device context that WMF and EMF playback share: the object table, the state stack, the
// mapping from logical coordinates to the picture, and the drawing calls the record readers make.
// Everything draws with QPainter into one image. Readers decode records into these calls; the
// context never sees file bytes, so every bounds check lives in the readers.
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QTransform>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace pikora::gdi {

// A colour as the files store it: 0x00BBGGRR. The high byte selects palette forms; see color().
using ColorRef = quint32;

// Pen styles and flags (the low nibble is the line style).
enum : quint32 {
    PS_SOLID = 0,
    PS_DASH = 1,
    PS_DOT = 2,
    PS_DASHDOT = 3,
    PS_DASHDOTDOT = 4,
    PS_NULL = 5,
    PS_INSIDEFRAME = 6,
    PS_USERSTYLE = 7,
    PS_ALTERNATE = 8,
    PS_STYLE_MASK = 0x0F,
    PS_ENDCAP_ROUND = 0x0000,
    PS_ENDCAP_SQUARE = 0x0100,
    PS_ENDCAP_FLAT = 0x0200,
    PS_ENDCAP_MASK = 0x0F00,
    PS_JOIN_ROUND = 0x0000,
    PS_JOIN_BEVEL = 0x1000,
    PS_JOIN_MITER = 0x2000,
    PS_JOIN_MASK = 0xF000,
    PS_GEOMETRIC = 0x10000,
};

// Brush styles and hatches.
enum : quint32 {
    BS_SOLID = 0,
    BS_NULL = 1,
    BS_HATCHED = 2,
    BS_PATTERN = 3,
    BS_DIBPATTERN = 5,
    BS_DIBPATTERNPT = 6,
    HS_HORIZONTAL = 0,
    HS_VERTICAL = 1,
    HS_FDIAGONAL = 2,
    HS_BDIAGONAL = 3,
    HS_CROSS = 4,
    HS_DIAGCROSS = 5,
};

// Mapping modes.
enum : int {
    MM_TEXT = 1,
    MM_LOMETRIC = 2,
    MM_HIMETRIC = 3,
    MM_LOENGLISH = 4,
    MM_HIENGLISH = 5,
    MM_TWIPS = 6,
    MM_ISOTROPIC = 7,
    MM_ANISOTROPIC = 8,
};

// Text alignment bits, background modes, fill modes.
enum : quint32 {
    TA_NOUPDATECP = 0,
    TA_UPDATECP = 1,
    TA_LEFT = 0,
    TA_RIGHT = 2,
    TA_CENTER = 6,
    TA_HORZ_MASK = 6,
    TA_TOP = 0,
    TA_BOTTOM = 8,
    TA_BASELINE = 24,
    TA_VERT_MASK = 24,
    TA_RTLREADING = 256,
    TRANSPARENT = 1,
    OPAQUE = 2,
    ALTERNATE = 1,
    WINDING = 2,
};

// ExtTextOut options.
enum : quint32 {
    ETO_OPAQUE = 0x0002,
    ETO_CLIPPED = 0x0004,
    ETO_GLYPH_INDEX = 0x0010,
    ETO_NO_RECT = 0x0100,
    ETO_PDY = 0x2000,
};

// PolyDraw point types; PT_CLOSEFIGURE is a flag on a line or a curve's last point.
enum : quint8 {
    PT_CLOSEFIGURE = 1,
    PT_LINETO = 2,
    PT_BEZIERTO = 4,
    PT_MOVETO = 6,
};

// Region combination modes for clipping.
enum : int {
    RGN_AND = 1,
    RGN_OR = 2,
    RGN_XOR = 3,
    RGN_DIFF = 4,
    RGN_COPY = 5,
};

// World transform modification modes.
enum : int {
    MWT_IDENTITY = 1,
    MWT_LEFTMULTIPLY = 2,
    MWT_RIGHTMULTIPLY = 3,
    MWT_SET = 4, // as SetWorldTransform
};

// Stock objects (EMF's high-bit indexes, without the bit).
enum : quint32 {
    WHITE_BRUSH = 0,
    LTGRAY_BRUSH = 1,
    GRAY_BRUSH = 2,
    DKGRAY_BRUSH = 3,
    BLACK_BRUSH = 4,
    NULL_BRUSH = 5,
    WHITE_PEN = 6,
    BLACK_PEN = 7,
    NULL_PEN = 8,
    OEM_FIXED_FONT = 10,
    ANSI_FIXED_FONT = 11,
    ANSI_VAR_FONT = 12,
    SYSTEM_FONT = 13,
    DEVICE_DEFAULT_FONT = 14,
    DEFAULT_PALETTE = 15,
    SYSTEM_FIXED_FONT = 16,
    DEFAULT_GUI_FONT = 17,
    DC_BRUSH = 18,
    DC_PEN = 19,
};

// The common ternary raster operations (the high word is the operation index).
enum : quint32 {
    BLACKNESS = 0x00000042,
    NOTSRCERASE = 0x001100A6,
    NOTSRCCOPY = 0x00330008,
    SRCERASE = 0x00440328,
    DSTINVERT = 0x00550009,
    PATINVERT = 0x005A0049,
    SRCINVERT = 0x00660046,
    SRCAND = 0x008800C6,
    MERGEPAINT = 0x00BB0226,
    MERGECOPY = 0x00C000CA,
    SRCCOPY = 0x00CC0020,
    SRCPAINT = 0x00EE0086,
    PATCOPY = 0x00F00021,
    PATPAINT = 0x00FB0A09,
    WHITENESS = 0x00FF0062,
};

struct Pen {
    quint32 style = PS_SOLID; // line style, end cap, join and PS_GEOMETRIC
    double width = 0;         // in logical units; 0 is one device pixel
    ColorRef color = 0;
    std::vector<double> dashes; // PS_USERSTYLE: dash and gap lengths in logical units
};

struct Brush {
    quint32 style = BS_SOLID;
    ColorRef color = 0;
    quint32 hatch = HS_HORIZONTAL;
    // BS_PATTERN: a monochrome bitmap (Format_Mono or Format_Indexed8 with two colours) whose
    // 0 bits take the text colour and 1 bits the background colour when it is drawn, unless the
    // reader already gave it colours. BS_DIBPATTERN: the colour image as it is.
    QImage pattern;
    bool monochrome = false; // pattern's colours come from the text and background colours
};

struct Font {
    double height = 0;   // logical units; < 0 the character height, > 0 the cell height
    double width = 0;    // average character width in logical units; 0 keeps the aspect
    int escapement = 0;  // tenths of a degree, counterclockwise
    int orientation = 0; // tenths of a degree
    int weight = 400;    // 0 is the default (400)
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    quint8 charSet = 1; // DEFAULT_CHARSET
    quint8 pitchAndFamily = 0;
    QString faceName;
};

struct Palette {
    std::vector<ColorRef> entries;
};

// A region in logical units of the context at the time it is used (WMF) or in device units
// (EMF's region records): readers say which when they select or fill it.
struct Region {
    QPainterPath path; // union of rectangles, filled with the winding rule
};

using Object = std::variant<std::monostate, Pen, Brush, Font, Palette, Region>;

// The state SaveDC keeps and RestoreDC brings back.
struct State {
    // Mapping.
    int mapMode = MM_TEXT;
    QPointF windowOrg{0, 0};
    QSizeF windowExt{1, 1};
    QPointF viewportOrg{0, 0};
    QSizeF viewportExt{1, 1};
    QTransform world; // world to page (EMF); identity for WMF

    // Selected objects (copies: deleting the table entry keeps them selected).
    Pen pen;
    Brush brush;
    Font font;
    Palette palette;

    // Attributes.
    ColorRef textColor = 0x000000;
    ColorRef bkColor = 0xFFFFFF;
    int bkMode = OPAQUE;
    int polyFillMode = ALTERNATE;
    int rop2 = 13; // R2_COPYPEN
    int stretchBltMode = 1;
    quint32 textAlign = TA_LEFT | TA_TOP;
    double textCharExtra = 0;
    double miterLimit = 10;
    bool arcClockwise = false; // EMF SetArcDirection(AD_CLOCKWISE)
    QPointF currentPosition{0, 0};

    // Clipping in picture pixels (device space after the output mapping); nullopt: none.
    std::optional<QPainterPath> clip;
    std::optional<QPainterPath> metaClip; // EMF SetMetaRgn
};

// The parts of a path's segments (curves flattened) inside `box`, each a line of its own: a
// path reaching far past the picture is cut first, since QPainter rasterises all it strokes.
QPainterPath linesCutToBox(const QPainterPath& path, const QRectF& box);
// A polygon cut to `box` by Sutherland-Hodgman: inside the box every point keeps its winding
// number, so either fill rule fills the same there.
QPolygonF polygonCutToBox(const QPolygonF& polygon, const QRectF& box);

class DeviceContext {
public:
    // The reader's choice of how logical units reach the picture.
    struct Setup {
        QSize imageSize;          // the picture to draw, in pixels
        QRectF deviceRect;        // the device-space rectangle that fills the picture
        bool wmf = false;         // WMF: the window maps to the viewport whatever the map mode
        QSizeF devicePixels;      // EMF reference device size in pixels (fixed map modes)
        QSizeF deviceMillimetres; // and in millimetres
        // Image pixels to one pixel of the picture as it will be shown: above 1 when the image
        // is drawn larger and reduced afterwards. Thin pens, hatches and patterns keep their
        // size in shown pixels.
        double pixel = 1;
    };

    explicit DeviceContext(const Setup& setup);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // The picture drawn so far (ends the painting; call once at the end).
    QImage finish();
    // True once anything was drawn (a canvas nothing touched counts as no drawing).
    bool drewSomething() const { return drew_; }
    // The picture pixels that drawing reached, whatever the clip (for files without a size).
    QRectF drawnBounds() const { return bounds_; }
    // The painter, for a second reader that draws on the same picture (EMF+ in an EMF's
    // comments); it saves and restores the painter's state around what it draws.
    QPainter* painter() { return painter_.get(); }
    // Image pixels to one pixel as shown (Setup::pixel).
    double pixel() const { return setup_.pixel; }

    // --- Object table -------------------------------------------------------------------
    // WMF: the table starts at the header's size; a new object takes the lowest free slot, or
    // one more at the end.
    void setTableSize(quint32 size);
    // Returns the slot or -1 when the table has its largest size.
    int addObject(Object object);
    // EMF: the record names the slot. Out-of-range slots are ignored.
    void putObject(quint32 index, Object object);
    // Selects a table entry (pen, brush, font, palette; a region becomes the clip).
    void selectObject(quint32 index);
    void selectStockObject(quint32 stock);
    void deleteObject(quint32 index);
    const Object* object(quint32 index) const;

    // --- State --------------------------------------------------------------------------
    void saveDC();
    // relative < 0: that many levels back; > 0: the absolute level (1 is the first save).
    void restoreDC(int relative);
    State& state() { return state_; }
    const State& state() const { return state_; }

    void setMapMode(int mode);
    void setWindowOrg(QPointF org);
    void setWindowExt(QSizeF ext);
    void setViewportOrg(QPointF org);
    void setViewportExt(QSizeF ext);
    void offsetWindowOrg(QPointF delta);
    void offsetViewportOrg(QPointF delta);
    void scaleWindowExt(double xNum, double xDenom, double yNum, double yDenom);
    void scaleViewportExt(double xNum, double xDenom, double yNum, double yDenom);
    void setWorldTransform(const QTransform& t);
    void modifyWorldTransform(const QTransform& t, int mode);

    void setTextColor(ColorRef c) { state_.textColor = c; }
    void setBkColor(ColorRef c) { state_.bkColor = c; }
    void setBkMode(int mode) { state_.bkMode = mode; }
    void setPolyFillMode(int mode) { state_.polyFillMode = mode; }
    void setROP2(int rop) { state_.rop2 = rop; }
    void setStretchBltMode(int mode) { state_.stretchBltMode = mode; }
    void setTextAlign(quint32 align) { state_.textAlign = align; }
    void setTextCharExtra(double extra) { state_.textCharExtra = extra; }
    void setMiterLimit(double limit) { state_.miterLimit = limit; }
    void setArcDirection(bool clockwise) { state_.arcClockwise = clockwise; }

    // Logical to picture pixels, as drawing uses it now.
    QTransform transform() const;
    QPointF toPixels(QPointF logical) const { return transform().map(logical); }

    // --- Drawing, in logical coordinates ------------------------------------------------
    void moveTo(QPointF p);
    void lineTo(QPointF p);
    void polyline(const QPolygonF& points);
    void polylineTo(const QPolygonF& points);
    void polygon(const QPolygonF& points);
    void polyPolygon(const QList<QPolygonF>& polygons);
    void polyPolyline(const QList<QPolygonF>& polylines);
    void polyBezier(const QPolygonF& points);   // start point then triples
    void polyBezierTo(const QPolygonF& points); // triples from the current position
    // Moves, lines and curves of three points each from the current position, each point's
    // kind in `types` (PT_ values); a curve short of its three points ends the drawing.
    void polyDraw(const QPolygonF& points, const std::vector<quint8>& types);
    void rectangle(const QRectF& r);
    void roundRect(const QRectF& r, QSizeF corner);
    void ellipse(const QRectF& r);
    // The arc of the ellipse in r from the ray through start to the ray through end,
    // counterclockwise unless the arc direction says otherwise.
    void arc(const QRectF& r, QPointF start, QPointF end);
    void arcTo(const QRectF& r, QPointF start, QPointF end);
    void pie(const QRectF& r, QPointF start, QPointF end);
    void chord(const QRectF& r, QPointF start, QPointF end);
    void angleArc(QPointF centre, double radius, double startDegrees, double sweepDegrees);
    void setPixel(QPointF p, ColorRef c);
    // EMF's gradient fills, in logical units: a rectangle shaded from its left (or top) colour
    // to its right (or bottom) one, and a triangle with a colour at each corner.
    void gradientRect(const QRectF& r, QColor from, QColor to, bool vertical);
    void gradientTriangle(const QPolygonF& corners, const QColor (&colors)[3]);

    // Text at p (unless TA_UPDATECP) with the selected font. dx: advances of each character
    // in logical units (may be empty); dy likewise with ETO_PDY. rect: the ETO_OPAQUE and
    // ETO_CLIPPED rectangle in logical units.
    void textOut(QPointF p, const QString& text, quint32 options = 0, const QRectF& rect = {},
                 const std::vector<double>& dx = {}, const std::vector<double>& dy = {});

    // --- Raster operations --------------------------------------------------------------
    // Draws src's srcRect (pixels of src) into dest (logical units) with a ternary raster
    // operation; a null src is a pattern-only or destination-only operation (PatBlt).
    void blit(const QRectF& dest, const QImage& src, const QRectF& srcRect, quint32 rop);
    void patBlt(const QRectF& dest, quint32 rop) { blit(dest, QImage(), QRectF(), rop); }
    // Draws src's srcRect (pixels of src) through `place`, source pixels to logical units,
    // over the picture: the parallelogram blit.
    void blitTransformed(const QTransform& place, const QImage& src, const QRectF& srcRect);

    // --- Regions and clipping -----------------------------------------------------------
    void intersectClipRect(const QRectF& r);
    void excludeClipRect(const QRectF& r);
    void offsetClipRgn(QPointF delta);
    // Combines a region with the clip; device: the region is in device units (EMF), else in
    // logical units. An empty region with RGN_COPY removes the clip.
    void selectClipRegion(const Region* region, int mode, bool device);
    void setMetaRgn();
    void fillRegion(const Region& region, const Brush& brush, bool device);
    void frameRegion(const Region& region, const Brush& brush, QSizeF frame, bool device);
    void invertRegion(const Region& region, bool device);
    void paintRegion(const Region& region, bool device);

    // --- Paths --------------------------------------------------------------------------
    void beginPath();
    void endPath();
    void abortPath();
    void closeFigure();
    void fillPath();
    void strokePath();
    void strokeAndFillPath();
    void selectClipPath(int mode);
    void flattenPath();
    void widenPath();
    bool inPath() const { return pathOpen_; }

    // The colour of a ColorRef (palette index forms use the selected palette).
    QColor color(ColorRef c) const;

private:
    enum class Arc { Open, Pie, Chord };
    QPen qpen() const;
    QBrush qbrush(const Brush& b) const;
    // Shapes are built in picture pixels; inside a path bracket they join the path instead.
    void draw(QPainterPath pixels, bool fill, bool stroke);
    void paint(const QPainterPath& pixels, bool fill, bool stroke,
               const Pen* penOverride = nullptr);
    void fillWith(const QPainterPath& pixels, const Brush& brush);
    void applyClip();
    void beginRop(int rop2);
    void endRop();
    void makePaperOpaque();
    QPainterPath regionPixels(const Region& region, bool device) const;
    void combineClip(const QPainterPath& pixels, int mode);
    QPainterPath arcPixels(const QRectF& r, QPointF start, QPointF end, Arc kind,
                           bool joinCurrent) const;
    void lineToPixels(QPointF pixels);
    void markDrawn(const QRectF& pixels)
    {
        drew_ = true;
        bounds_ |= pixels;
    }

    Setup setup_;
    QImage image_;
    std::unique_ptr<QPainter> painter_;
    State state_;
    std::vector<State> saved_;
    std::vector<Object> table_;
    size_t firstFree_ = 0;  // no slot below this one is free
    QPainterPath path_;     // the path of the last bracket, in picture pixels
    bool pathOpen_ = false; // between BeginPath and EndPath
    bool paperOpaque_ = false;
    // The last AND blit of a bitmap (a mask), for the XOR or OR blit that may follow it, and
    // where the blit before it XORed (an XOR, AND, XOR triple needs no help).
    struct Mask {
        QImage image;
        QRectF from;
        QRectF area; // in picture pixels
        bool afterXor = false;
    };
    std::optional<Mask> andMask_;
    std::optional<QRectF> xorArea_;
    bool drew_ = false;
    QRectF bounds_;
};

} // namespace pikora::gdi
