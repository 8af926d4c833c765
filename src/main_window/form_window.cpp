// The outer window as the forms runtime reports it: twips, frame included.
#include "main_window/frmPikora.h"
#include "platform/units.h"
#include "platform/vbnum.h"

#include <QWindow>

namespace {
// The frame (decorations) around the client area; zero until the window manager framed it.
QMargins frameMargins(const QWidget* w)
{
    const QRect outer = w->frameGeometry();
    const QRect inner = w->geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                    outer.right() - inner.right(), outer.bottom() - inner.bottom());
}
} // namespace

float frmPikora::Left() const { return float(frameGeometry().x()) * units::twipsPerPixelX(); }
float frmPikora::Top() const { return float(frameGeometry().y()) * units::twipsPerPixelY(); }
float frmPikora::Width() const
{
    return float(frameGeometry().width()) * units::twipsPerPixelX();
}
float frmPikora::Height() const
{
    return float(frameGeometry().height()) * units::twipsPerPixelY();
}

void frmPikora::Move(std::int32_t left, std::int32_t top, std::int32_t width,
                     std::int32_t height)
{
    const float tx = units::twipsPerPixelX(), ty = units::twipsPerPixelY();
    const QMargins m = frameMargins(this);
    const int outerW = vb::roundHalfEven32(width / tx);
    const int outerH = vb::roundHalfEven32(height / ty);
    const int clientW = qBound(1, outerW - m.left() - m.right(), QWIDGETSIZE_MAX);
    const int clientH = qBound(1, outerH - m.top() - m.bottom(), QWIDGETSIZE_MAX);
    move(vb::roundHalfEven32(left / tx), vb::roundHalfEven32(top / ty));
    resize(clientW, clientH);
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

int frmPikora::WindowState() const
{
    const Qt::WindowStates s = windowState();
    if (s & Qt::WindowMinimized)
        return 1;
    if (s & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return 2;
    return 0;
}

void frmPikora::setWindowState(int state)
{
    Qt::WindowStates s = windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    if (state == 1)
        s |= Qt::WindowMinimized;
    else if (state == 2)
        s |= Qt::WindowMaximized;
    QWidget::setWindowState(s);
}
