// The outer window as the forms runtime reports it: twips, frame included.
#include "main_window/frmPikora.h"
#include "platform/units.h"
#include "platform/vbnum.h"

#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {
// The frame (decorations) around the client area; zero until the window manager framed it.
// Asked of the platform window: while the window manager reparents a window, Qt's widget
// geometry can briefly disagree with the frame.
QMargins frameMargins(const QWidget* w)
{
    return w->windowHandle() ? w->windowHandle()->frameMargins() : QMargins();
}

// The outer rectangle: the client as last asked for (a size written reads back at once), with
// the platform's margins asked afresh (the widget keeps the first it saw, which can be the
// passing ones of a reparent).
QRect outerGeometry(const QWidget* w)
{
    return w->geometry().marginsAdded(frameMargins(w));
}

// A hand-edited size must not make Qt allocate a backing store of gigabytes; no real window is
// larger than twice the desktop.
QSize largestOuterSize(const QWidget* w)
{
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    const QSize desktop = s ? s->virtualSize() : QSize();
    return QSize(qMax(4096, 2 * desktop.width()), qMax(4096, 2 * desktop.height()));
}

// Where a window that nobody has placed opens: centred on its screen.
QPoint outerPosition(const QWidget* w)
{
    if (w->testAttribute(Qt::WA_Moved) || w->isVisible())
        return outerGeometry(w).topLeft();
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!s)
        return outerGeometry(w).topLeft();
    const QRect area = s->availableGeometry();
    return area.topLeft() + QPoint(qMax(0, (area.width() - w->width()) / 2),
                                   qMax(0, (area.height() - w->height()) / 2));
}

int toPixels(std::int32_t twips, float perPixel)
{
    return vb::roundHalfEven32(double(twips) / double(perPixel));
}
} // namespace

float frmPikora::Left() const
{
    const int x = pendingOuter_.active && WindowState() == FormState::Normal
                      ? pendingOuter_.outer.x()
                      : outerPosition(this).x();
    return float(x) * units::twipsPerPixelX();
}

float frmPikora::Top() const
{
    const int y = pendingOuter_.active && WindowState() == FormState::Normal
                      ? pendingOuter_.outer.y()
                      : outerPosition(this).y();
    return float(y) * units::twipsPerPixelY();
}

float frmPikora::Width() const
{
    int w = outerGeometry(this).width();
    if (pendingOuter_.active && WindowState() == FormState::Normal &&
        !pendingOuter_.keepClientWidth)
        w = pendingOuter_.outer.width();
    return float(w) * units::twipsPerPixelX();
}

float frmPikora::Height() const
{
    int h = outerGeometry(this).height();
    if (pendingOuter_.active && WindowState() == FormState::Normal &&
        !pendingOuter_.keepClientHeight)
        h = pendingOuter_.outer.height();
    return float(h) * units::twipsPerPixelY();
}

void frmPikora::Move(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height)
{
    const float tx = units::twipsPerPixelX(), ty = units::twipsPerPixelY();
    const QSize largest = largestOuterSize(this);
    const QRect outer(toPixels(left, tx), toPixels(top, ty),
                      qBound(1, toPixels(width, tx), largest.width()),
                      qBound(1, toPixels(height, ty), largest.height()));
    const QMargins m = frameMargins(this);
    // Once framed, the margins stay known while the window is hidden.
    const bool frameKnown = !m.isNull();
    if (frameKnown) {
        pendingOuter_ = {};
        settling_ = {};
        placeOuter(outer);
        return;
    }
    // Not framed yet: until it is, the client is sized as if the frame were nothing. A width
    // or height given as the one reported now (the client's, the frame being unknown) means
    // "unchanged", so a window moved onto its own rectangle keeps its client size once framed.
    PendingOuter p;
    p.active = true;
    p.outer = outer;
    // An unchanged width stays what it was: the client's, or an outer one asked for before.
    const bool sameWidth = width == vb::roundHalfEven32(Width());
    const bool sameHeight = height == vb::roundHalfEven32(Height());
    const bool wasPending = pendingOuter_.active && WindowState() == FormState::Normal;
    p.keepClientWidth = sameWidth && (!wasPending || pendingOuter_.keepClientWidth);
    p.keepClientHeight = sameHeight && (!wasPending || pendingOuter_.keepClientHeight);
    p.client = QSize(p.keepClientWidth ? this->width() : outer.width(),
                     p.keepClientHeight ? this->height() : outer.height());
    pendingOuter_ = p;
    resize(p.client);
    move(outer.topLeft());
}

void frmPikora::allowClientSize(QSize client)
{
    // Move sizes the window exactly; the minimum given to Qt only stops a drag. One set while
    // the frame was unknown counted the frame as nothing and would hold the client too large.
    // The layout corrects a size below the minimum and sets the minimum again.
    if (minimumWidth() > client.width() || minimumHeight() > client.height())
        setMinimumSize(minimumSize().boundedTo(client));
}

void frmPikora::applyPendingOuter()
{
    if (!pendingOuter_.active) {
        checkSettled();
        return;
    }
    if (!isVisible() || WindowState() != FormState::Normal)
        return;
    if (pendingOuter_.maximizedGeometry.isValid()) {
        if (geometry() == pendingOuter_.maximizedGeometry)
            return;
        pendingOuter_.maximizedGeometry = QRect();
    }
    const QMargins m = frameMargins(this);
    if (m.isNull()) {
        if (!windowHandle() || !windowHandle()->isExposed())
            return; // not mapped yet
        // Unframed still; a size we did not ask for means someone else (a window manager that
        // draws no frame, or the user) has placed the window since, so the request is spent.
        if (size() != pendingOuter_.client)
            pendingOuter_ = {};
        return;
    }
    const PendingOuter p = pendingOuter_;
    pendingOuter_ = {};
    const QRect target(
        p.outer.topLeft(),
        QSize(p.keepClientWidth ? width() + m.left() + m.right() : p.outer.width(),
              p.keepClientHeight ? height() + m.top() + m.bottom() : p.outer.height()));
    settling_ = {target, QSize(), QDeadlineTimer(1500), 3, false};
    placeOuter(target);
    // Not every correction of the margins comes with an event of ours.
    for (const int ms : {100, 300, 700, 1400})
        QTimer::singleShot(ms, this, &frmPikora::checkSettled);
}

void frmPikora::placeOuter(const QRect& outer)
{
    // One request in client coordinates: the window manager then need not agree with Qt on
    // whether a position names the frame's corner or the client's.
    const QMargins m = frameMargins(this);
    const QSize client(qMax(1, outer.width() - m.left() - m.right()),
                       qMax(1, outer.height() - m.top() - m.bottom()));
    allowClientSize(client);
    if (settling_.target.isValid())
        settling_.client = client;
    setGeometry(QRect(outer.topLeft() + QPoint(m.left(), m.top()), client));
}

void frmPikora::checkSettled()
{
    Settling& s = settling_;
    if (!s.target.isValid() || s.placing)
        return;
    if (s.until.hasExpired() || WindowState() != FormState::Normal || !isVisible() ||
        size() != s.client) {
        s = {};
        return;
    }
    if (frameMargins(this).isNull() || outerGeometry(this) == s.target)
        return;
    if (s.retries-- <= 0) {
        s = {};
        return;
    }
    s.placing = true;
    placeOuter(s.target);
    s.placing = false;
}

void frmPikora::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    applyPendingOuter();
}

void frmPikora::setOuterWidth(float twips)
{
    Move(vb::roundHalfEven32(Left()), vb::roundHalfEven32(Top()), vb::roundHalfEven32(twips),
         vb::roundHalfEven32(Height()));
}

void frmPikora::setOuterHeight(float twips)
{
    Move(vb::roundHalfEven32(Left()), vb::roundHalfEven32(Top()), vb::roundHalfEven32(Width()),
         vb::roundHalfEven32(twips));
}

FormState frmPikora::WindowState() const
{
    const Qt::WindowStates s = windowState();
    if (s & Qt::WindowMinimized)
        return FormState::Minimized;
    if (s & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return FormState::Maximized;
    return FormState::Normal;
}

void frmPikora::setWindowState(FormState state)
{
    Qt::WindowStates s = windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    if (state == FormState::Minimized)
        s |= Qt::WindowMinimized;
    else if (state == FormState::Maximized)
        s |= Qt::WindowMaximized;
    QWidget::setWindowState(s);
}
