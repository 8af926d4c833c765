#pragma once
// The graphics objects of EMF+ (brushes, pens, paths, regions, images, fonts, string formats)
// read from the bytes of an object record. Every read is checked against those bytes; counts
// are checked against the bytes they need before anything is allocated for them.
#include "picture/gdi/emf_records.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QString>
#include <QTransform>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace pikora::gdi::emfplus {

// Units of measure; Display is a pixel on a screen reference device.
enum Unit : quint32 {
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6,
};

// Point forms of drawing records and paths.
enum : quint32 {
    kRelative = 0x0800,   // EmfPlusPointR: 7- or 15-bit steps from the previous point
    kRunLengths = 0x1000, // path point types as runs
    kCompressed = 0x4000, // 16-bit integers instead of floats
};

QColor argb(quint32 v);

// Reads float and 16-bit coordinates, and the relative form, from a record.
class Data {
public:
    explicit Data(bytes::LeReader bytes) : b_(bytes) {}
    bytes::LeReader& bytes() { return b_; }
    bool ok() const { return b_.ok(); }
    size_t size() const { return b_.size(); }
    quint8 u8(size_t at) { return b_.u8(at); }
    quint16 u16(size_t at) { return b_.u16(at); }
    quint32 u32(size_t at) { return b_.u32(at); }
    qint32 s32(size_t at) { return b_.s32(at); }
    // A float made safe for geometry: non-finite values read as 0, magnitudes capped.
    double f32(size_t at);
    QPointF pointF(size_t at) { return QPointF(f32(at), f32(at + 4)); }
    QRectF rectF(size_t at) { return QRectF(f32(at), f32(at + 4), f32(at + 8), f32(at + 12)); }
    QTransform matrix(size_t at);
    // `count` points in the form the flags give, from `at`; `end` is set past them. Empty and
    // not ok when they do not fit.
    std::vector<QPointF> points(size_t at, quint32 count, quint32 flags, size_t* end = nullptr);
    // `count` rectangles, floats or 16-bit integers.
    std::vector<QRectF> rects(size_t at, quint32 count, bool compressed);
    Data part(size_t at, quint64 count) { return Data(b_.part(at, count)); }

private:
    bytes::LeReader b_;
};

struct Path {
    QPainterPath path; // world units, the alternate fill rule
};

// A set of points: `path`, or everything but `path` when `complement`.
struct Region {
    QPainterPath path;
    bool complement = false;
};
Region combine(const Region& a, const Region& b, quint32 mode);

struct Image {
    QImage bitmap;       // premultiplied ARGB32 or RGB32
    QByteArray metafile; // an embedded WMF or EMF (drawn when it is used)
    bool wmf = false;
    QSizeF size; // the bitmap's pixels, or the metafile's own units (empty: unknown)
    bool ok() const { return !bitmap.isNull() || !metafile.isEmpty(); }
};

struct Brush {
    enum Kind : quint32 { Solid = 0, Hatch = 1, Texture = 2, PathGradient = 3, Linear = 4 };
    quint32 kind = Solid;
    QColor color{Qt::black}; // solid, hatch foreground, gradient start or centre
    QColor back{Qt::white};  // hatch background, gradient end or surround
    quint32 hatch = 0;
    QTransform transform;                         // brush space to world
    std::vector<std::pair<double, QColor>> stops; // gradients, 0..1
    QRectF rect;                                  // linear gradient rectangle
    QPointF centre;                               // path gradient centre
    QPainterPath boundary;                        // path gradient outline
    quint32 wrap = 0;
    std::shared_ptr<const Image> texture;
};

struct Cap {
    QPainterPath fill; // in pen widths, the line's end at the origin and running along +y
    QPainterPath line;
    double widthScale = 1;
};

struct Pen {
    double width = 1;
    quint32 unit = UnitWorld;
    quint32 startCap = 0, endCap = 0, dashCap = 0;
    quint32 join = 0;
    double miterLimit = 10;
    quint32 dashStyle = 0;
    std::vector<double> dashes; // custom dashes, in widths
    double dashOffset = 0;
    std::optional<Cap> customStart, customEnd;
    Brush brush;
};

struct Font {
    double emSize = 12;
    quint32 unit = UnitPoint;
    quint32 style = 0; // 1 bold, 2 italic, 4 underline, 8 strikeout
    QString family;
};

struct StringFormat {
    quint32 flags = 0;
    quint32 align = 0;     // 0 near, 1 centre, 2 far
    quint32 lineAlign = 0; // the same, vertically
};

using Object = std::variant<std::monostate, Brush, Pen, Path, Region, std::shared_ptr<const Image>,
                            Font, StringFormat>;

enum ObjectType : quint32 {
    ObjectBrush = 1,
    ObjectPen = 2,
    ObjectPath = 3,
    ObjectRegion = 4,
    ObjectImage = 5,
    ObjectFont = 6,
    ObjectStringFormat = 7,
};

// The object of `type` in these bytes (which start with its version), or monostate when they
// do not hold one.
Object readObject(quint32 type, Data d);

// Each reader returns false when the bytes do not hold the object.
bool readPath(Data d, Path& out);
bool readBrush(Data d, Brush& out);
bool readImage(Data d, Image& out);

} // namespace pikora::gdi::emfplus
