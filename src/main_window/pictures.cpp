/*
 * Paints the toolbar and status bar pictures with QPainter and loads the window icon from a
 * compiled-in resource. Each painted picture starts as a transparent square from canvas() and is
 * drawn in a 16 by 16 coordinate system, whatever the pixel ratio. toolImage() picks the drawing
 * by button key, and toolIcon() collects its normal and hover looks at two ratios into one icon.
 * The folder drawing is shared by the Browse button and the status bar picture.
 */
#include "main_window/pictures.h"

#include <QPainter>
#include <QPainterPath>

// The resources live in the static library, so they must be registered explicitly.
static void initResources()
{
    // The macro declares a function with external linkage, so it must be expanded outside any
    // namespace; that is why this helper stands at global scope.
    Q_INIT_RESOURCE(pikora);
}

namespace pikora::pictures {

namespace {

// Size is in logical units: 16 at a ratio of 2 gives 32 by 32 real pixels, still painted with
// coordinates from 0 to 16. The fill is required because a new pixmap's contents are undefined.
QPixmap canvas(int size, qreal dpr)
{
    QPixmap pm(qRound(size * dpr), qRound(size * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    return pm;
}

// Coordinates end in .5 so that a one-unit pen covers whole pixels at ratio 1 instead of blurring
// over two. The darker back is painted first, and the front leaves a strip of it showing.
void folder(QPainter& p, bool open, const QColor& body, const QColor& edge)
{
    p.setPen(QPen(edge, 1));
    p.setBrush(body.darker(115));
    p.drawRoundedRect(QRectF(1.5, 3.5, 6, 3), 1, 1); // tab
    p.drawRect(QRectF(1.5, 4.5, 13, 9));
    if (open) {
        QPainterPath front;
        front.moveTo(3.5, 7.5);
        front.lineTo(15.5, 7.5);
        front.lineTo(13.5, 13.5);
        front.lineTo(1.5, 13.5);
        front.closeSubpath();
        p.setBrush(body.lighter(110));
        p.drawPath(front);
    } else {
        p.setBrush(body);
        p.drawRect(QRectF(1.5, 6.5, 13, 7));
    }
}

void drawBrowse(QPainter& p, Look look)
{
    if (look == Look::Normal) {
        folder(p, false, QColor(0xF2, 0xC9, 0x4C), QColor(0x8A, 0x6A, 0x10));
        return;
    }
    folder(p, true, QColor(0xF7, 0xD3, 0x5F), QColor(0x8A, 0x6A, 0x10));
    QPainterPath arrow;
    arrow.moveTo(5, 6);
    arrow.cubicTo(6, 1, 11, 0, 13, 3);
    p.setPen(QPen(QColor(0x1E, 0x6F, 0xD9), 1.6, Qt::SolidLine, Qt::RoundCap));
    // Without this the brush left by folder() would fill the area under the curve.
    p.setBrush(Qt::NoBrush);
    p.drawPath(arrow);
    p.setBrush(QColor(0x1E, 0x6F, 0xD9));
    p.setPen(Qt::NoPen);
    p.drawPolygon(QPolygonF({QPointF(11, 1), QPointF(15, 3.5), QPointF(11.5, 5.5)}));
}

void drawEdit(QPainter& p, Look look)
{
    const bool strong = look == Look::Hover;
    p.setPen(QPen(strong ? QColor(0x30, 0x30, 0x30) : QColor(0x70, 0x70, 0x70), 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(2.5, 1.5, 9, 13));
    p.setPen(QPen(strong ? QColor(0x20, 0x40, 0xA0) : QColor(0x90, 0x90, 0xB0), 1));
    for (int y = 4; y <= 12; y += 2)
        p.drawLine(QPointF(4, y + 0.5), QPointF(10, y + 0.5));
    // the pencil, across the sheet
    p.save();
    // Moves the origin to (10, 10) and then turns it, so the pencil is drawn upright in its own
    // coordinates. Its tip at (0, 5) lands near (13.5, 13.5), the lower right of the sheet.
    p.translate(10, 10);
    p.rotate(-45);
    p.setPen(QPen(QColor(0x40, 0x30, 0x10), 0.8));
    p.setBrush(strong ? QColor(0xFF, 0xA0, 0x00) : QColor(0xE0, 0xB0, 0x50));
    p.drawRect(QRectF(-1.5, -6, 3, 8));
    p.setBrush(strong ? QColor(0xF0, 0xD0, 0xA0) : QColor(0xE8, 0xD8, 0xC0));
    p.drawPolygon(QPolygonF({QPointF(-1.5, 2), QPointF(1.5, 2), QPointF(0, 5)}));
    p.restore();
}

void drawExit(QPainter& p, Look look)
{
    const bool bright = look == Look::Hover;
    // the open door
    p.setPen(QPen(QColor(0x50, 0x30, 0x10), 1));
    p.setBrush(bright ? QColor(0x40, 0x20, 0x08) : QColor(0x20, 0x10, 0x04));
    p.drawRect(QRectF(8.5, 1.5, 6, 13));
    p.setBrush(bright ? QColor(0xD8, 0x94, 0x4A) : QColor(0xA8, 0x70, 0x38));
    p.drawPolygon(QPolygonF(
        {QPointF(8.5, 1.5), QPointF(12.5, 3.5), QPointF(12.5, 15.5), QPointF(8.5, 14.5)}));
    // the arrow pointing into it
    const QColor arrow = bright ? QColor(0x20, 0xC0, 0x20) : QColor(0x10, 0x80, 0x10);
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    // The shaft ends at x = 7 and the head starts at x = 6, so the overlap leaves no seam; both
    // are centred on y = 8.5.
    p.drawRect(QRectF(1, 7, 6, 3));
    p.drawPolygon(QPolygonF({QPointF(6, 4.5), QPointF(10, 8.5), QPointF(6, 12.5)}));
}

void drawRefresh(QPainter& p, Look look)
{
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    p.setBrush(QColor(0xFA, 0xFA, 0xFA));
    p.drawRect(QRectF(1.5, 1.5, 13, 13));
    const QColor c = look == Look::Hover ? QColor(0x18, 0xA0, 0x30) : QColor(0x78, 0x78, 0x78);
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    const QRectF ring(4, 4, 8, 8);
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock. The arcs run from
    // 30 to 170 and from 210 to 350 degrees, leaving a 40 degree gap on each side for the
    // arrowheads.
    p.drawArc(ring, 30 * 16, 140 * 16);
    p.drawArc(ring, 210 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(3, 5.5), QPointF(6.5, 6.5), QPointF(3.8, 9)}));
    // The first arrowhead turned by half a circle about the centre (8, 8): (3, 5.5) becomes (13,
    // 10.5).
    p.drawPolygon(QPolygonF({QPointF(13, 10.5), QPointF(9.5, 9.5), QPointF(12.2, 7)}));
}

} // namespace

// Keys are compared exactly, case included; an unknown key yields a fully transparent picture.
QPixmap toolImage(const QString& key, Look look, qreal dpr)
{
    QPixmap pm = canvas(16, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    if (key == u"Browse")
        drawBrowse(p, look);
    else if (key == u"Edit")
        drawEdit(p, look);
    else if (key == u"Exit")
        drawExit(p, look);
    else if (key == u"Refresh")
        drawRefresh(p, look);
    return pm;
}

QIcon toolIcon(const QString& key)
{
    QIcon icon;
    for (qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(toolImage(key, Look::Normal, dpr), QIcon::Normal);
        // The hover look is filed under Active, the mode Qt's styles ask for while the pointer is
        // over an auto-raised tool button.
        icon.addPixmap(toolImage(key, Look::Hover, dpr), QIcon::Active);
    }
    return icon;
}

QPixmap closedFolder(qreal dpr)
{
    QPixmap pm = canvas(16, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    folder(p, false, QColor(0xF2, 0xC9, 0x4C), QColor(0x8A, 0x6A, 0x10));
    return pm;
}

QIcon applicationIcon()
{
    // A static initializer runs once, so repeated calls register the resources a single time, and
    // before the path below is opened.
    static const bool registered = (initResources(), true);
    Q_UNUSED(registered);
    return QIcon(QStringLiteral(":/pikora/pikora.svg"));
}

} // namespace pikora::pictures
