#include "main_window/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace pikora {

WindowPlacement::WindowPlacement(QWidget* window) : QObject(window), window_(window) {}

bool WindowPlacement::isNormal() const
{
    return !(window_->windowState() &
             (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

// The frame (decorations) around the client area; zero until the window manager framed it.
// Asked of the platform window: while the window manager reparents a window, Qt's widget
// geometry can briefly disagree with the frame.
QMargins WindowPlacement::frameMargins() const
{
    return window_->windowHandle() ? window_->windowHandle()->frameMargins() : QMargins();
}

// The outer rectangle: the client as last asked for (a size written reads back at once), with
// the platform's margins asked afresh (the widget keeps the first it saw, which can be the
// passing ones of a reparent).
QRect WindowPlacement::outerGeometry() const
{
    return window_->geometry().marginsAdded(frameMargins());
}

// A hand-edited size must not make Qt allocate a backing store of gigabytes; no real window is
// larger than twice the desktop.
QSize WindowPlacement::largestOuter() const
{
    const QScreen* s = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    const QSize desktop = s ? s->virtualSize() : QSize();
    return QSize(qMax(4096, 2 * desktop.width()), qMax(4096, 2 * desktop.height()));
}

QSize WindowPlacement::availableSize() const
{
    const QScreen* s = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry().size() : largestOuter();
}

bool WindowPlacement::readsPending() const
{
    // Once framed, the window's own rectangle is the real one, which the unload must store
    // even if the window manager has not given us what was asked for.
    return pending_.active && isNormal() && frameMargins().isNull();
}

// Where a window that nobody has placed opens: centred on its screen.
QPoint WindowPlacement::outerPosition() const
{
    if (window_->testAttribute(Qt::WA_Moved) || window_->isVisible())
        return outerGeometry().topLeft();
    const QScreen* s = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!s)
        return outerGeometry().topLeft();
    const QRect area = s->availableGeometry();
    return area.topLeft() + QPoint(qMax(0, (area.width() - window_->width()) / 2),
                                   qMax(0, (area.height() - window_->height()) / 2));
}

int WindowPlacement::left() const
{
    return readsPending() ? pending_.outer.x() : outerPosition().x();
}

int WindowPlacement::top() const
{
    return readsPending() ? pending_.outer.y() : outerPosition().y();
}

int WindowPlacement::width() const
{
    if (readsPending() && !pending_.keepClientWidth)
        return pending_.outer.width();
    return outerGeometry().width();
}

int WindowPlacement::height() const
{
    if (readsPending() && !pending_.keepClientHeight)
        return pending_.outer.height();
    return outerGeometry().height();
}

void WindowPlacement::move(const QRect& outer, bool sameWidth, bool sameHeight)
{
    // Once framed, the margins stay known while the window is hidden.
    if (!frameMargins().isNull()) {
        pending_ = {};
        settling_ = {};
        placeOuter(outer);
        return;
    }
    // Not framed yet: until it is, the client is sized as if the frame were nothing. A width
    // or height given as the one reported now (the client's, the frame being unknown) means
    // "unchanged", so a window moved onto its own rectangle keeps its client size once framed.
    Pending p;
    p.active = true;
    p.outer = outer;
    // An unchanged width stays what it was: the client's, or an outer one asked for before.
    const bool wasPending = pending_.active && isNormal();
    p.keepClientWidth = sameWidth && (!wasPending || pending_.keepClientWidth);
    p.keepClientHeight = sameHeight && (!wasPending || pending_.keepClientHeight);
    p.client = QSize(p.keepClientWidth ? window_->width() : outer.width(),
                     p.keepClientHeight ? window_->height() : outer.height());
    pending_ = p;
    window_->resize(p.client);
    window_->move(outer.topLeft());
}

void WindowPlacement::holdMinimum(QSize outer)
{
    if (frameMargins().isNull() &&
        !(window_->windowHandle() && window_->windowHandle()->isExposed()))
        return;
    // The frame and caption around the client area; zero until the window manager framed it.
    const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
    const QSize minClient = outer - frame;
    if (window_->minimumSize() != minClient && window_->width() >= minClient.width() &&
        window_->height() >= minClient.height())
        window_->setMinimumSize(minClient);
}

void WindowPlacement::allowClientSize(QSize client)
{
    // Move sizes the window exactly; the minimum given to Qt only stops a drag. One set while
    // the frame was unknown counted the frame as nothing and would hold the client too large.
    // The layout corrects a size below the minimum and sets the minimum again.
    if (window_->minimumWidth() > client.width() || window_->minimumHeight() > client.height())
        window_->setMinimumSize(window_->minimumSize().boundedTo(client));
}

void WindowPlacement::applyPending()
{
    if (!pending_.active) {
        checkSettled();
        return;
    }
    if (!window_->isVisible() || !isNormal())
        return;
    if (pending_.maximizedGeometry.isValid()) {
        if (window_->geometry() == pending_.maximizedGeometry)
            return;
        pending_.maximizedGeometry = QRect();
    }
    const QMargins m = frameMargins();
    if (m.isNull()) {
        if (!window_->windowHandle() || !window_->windowHandle()->isExposed())
            return; // not mapped yet
        // Unframed still; a size we did not ask for means someone else (a window manager that
        // draws no frame, or the user) has placed the window since, so the request is spent.
        if (window_->size() != pending_.client)
            pending_ = {};
        return;
    }
    const Pending p = pending_;
    pending_ = {};
    const QRect target(
        p.outer.topLeft(),
        QSize(p.keepClientWidth ? window_->width() + m.left() + m.right() : p.outer.width(),
              p.keepClientHeight ? window_->height() + m.top() + m.bottom() : p.outer.height()));
    settling_ = {target, QSize(), QDeadlineTimer(1500), 3, false};
    placeOuter(target);
    for (const int ms : {100, 300, 700, 1400})
        QTimer::singleShot(ms, this, &WindowPlacement::checkSettled);
}

void WindowPlacement::placeOuter(const QRect& outer)
{
    // One request in client coordinates: the window manager then need not agree with Qt on
    // whether a position names the frame's corner or the client's.
    const QMargins m = frameMargins();
    const QSize client(qMax(1, outer.width() - m.left() - m.right()),
                       qMax(1, outer.height() - m.top() - m.bottom()));
    allowClientSize(client);
    if (settling_.target.isValid())
        settling_.client = client;
    window_->setGeometry(QRect(outer.topLeft() + QPoint(m.left(), m.top()), client));
}

void WindowPlacement::checkSettled()
{
    Settling& s = settling_;
    if (!s.target.isValid() || s.placing)
        return;
    if (s.until.hasExpired() || !isNormal() || !window_->isVisible() ||
        window_->size() != s.client) {
        s = {};
        return;
    }
    if (frameMargins().isNull() || outerGeometry() == s.target)
        return;
    if (s.retries-- <= 0) {
        s = {};
        return;
    }
    s.placing = true;
    placeOuter(s.target);
    s.placing = false;
}

void WindowPlacement::shown()
{
    // The window is mapped right after this. Its position must reach the window manager as the
    // frame's corner: Qt's own resizes before the frame is known can turn it into the client's.
    if (pending_.active && window_->windowHandle())
        window_->windowHandle()->setFramePosition(pending_.outer.topLeft());
    applyPending();
}

void WindowPlacement::moved()
{
    applyPending();
}

void WindowPlacement::resized()
{
    applyPending();
}

void WindowPlacement::stateChanged(Qt::WindowStates oldState)
{
    // Restored from maximized: the window manager has not yet put back its own restore
    // rectangle; wait for it, or ours would be overwritten.
    const bool restored = isNormal() && (oldState & Qt::WindowMaximized);
    pending_.maximizedGeometry = restored ? window_->geometry() : QRect();
    applyPending();
}

} // namespace pikora
