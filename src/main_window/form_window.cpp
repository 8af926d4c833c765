// The outer window as the forms runtime reports it: twips, frame included. The way a
// rectangle reaches the window manager is window_placement.h's.
#include "main_window/frmPikora.h"
#include "main_window/window_placement.h"
#include "platform/units.h"
#include "platform/vbnum.h"

namespace pikora {

namespace {
int toPixels(std::int32_t twips, float perPixel)
{
    // At 15 twips to the pixel, 12390 twips become 826 pixels; dividing as doubles leaves the
    // rounding to a single step at the end.
    return vb::roundHalfEven32(double(twips) / double(perPixel));
}
} // namespace

float frmPikora::Left() const
{
    return float(placement_->left()) * units::twipsPerPixelX();
}

float frmPikora::Top() const
{
    return float(placement_->top()) * units::twipsPerPixelY();
}

float frmPikora::Width() const
{
    return float(placement_->width()) * units::twipsPerPixelX();
}

float frmPikora::Height() const
{
    return float(placement_->height()) * units::twipsPerPixelY();
}

void frmPikora::Move(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height)
{
    const float tx = units::twipsPerPixelX(), ty = units::twipsPerPixelY();
    // Only the size is limited, to between one pixel and the largest outer size; left and top pass
    // through, so negative positions are possible.
    const QSize largest = placement_->largestOuter();
    const QRect outer(toPixels(left, tx), toPixels(top, ty),
                      qBound(1, toPixels(width, tx), largest.width()),
                      qBound(1, toPixels(height, ty), largest.height()));
    // The two flags say whether the requested width and height equal the current ones. Both sides
    // are whole twips rounded the same way, so setOuterWidth, which hands back the present height,
    // gets true for the height.
    placement_->move(outer, width == vb::roundHalfEven32(Width()),
                     height == vb::roundHalfEven32(Height()));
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
    // Minimized is tested before this because a window can carry both flags at once. Full screen
    // counts as maximized, so Form_Unload stores it as such.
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
    // The qualified name is needed: this class's own setWindowState hides the one in QWidget.
    QWidget::setWindowState(s);
}

} // namespace pikora
