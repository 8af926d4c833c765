#include "main_window/frmPikora.h"
#include "main_window/placement.h"
#include "main_window/window_placement.h"
#include "picture/thumbnail_cache.h"
#include "platform/units.h"
#include "platform/vbnum.h"
#include "shell/basPikora.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

namespace pikora {

void frmPikora::Form_Load()
{
    placement::Rect r = settings.windowPosition({Left(), Top(), Width(), Height()});
    // The design size or a stored one can be larger than the screen (a high scale factor, a
    // smaller monitor since), or smaller than the window allows; it is fitted before it is
    // applied, so that no correction has to race the window manager's framing.
    r = placement::fitSize(r, QSize(kMinOuterWidth, kMinOuterHeight), placement_->availableSize(),
                           units::twipsPerPixelX(), units::twipsPerPixelY());
    // A rectangle no screen shows enough of to take the window by its title bar (a hand-edited
    // one, or one from a monitor that has gone) would open a window nobody can reach.
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        QList<QRect> areas;
        for (const QScreen* s : QGuiApplication::screens())
            areas.append(s->availableGeometry());
        r = placement::reachable(r, areas, primary->availableGeometry(),
                                 style()->pixelMetric(QStyle::PM_TitleBarHeight),
                                 units::twipsPerPixelX(), units::twipsPerPixelY());
    }
    Move(r[0], r[1], r[2], r[3]);
    if (settings.maximized())
        setWindowState(FormState::Maximized);
}

void frmPikora::Form_Unload(bool& cancel)
{
    // The count is taken once: unloading in ascending order leaves gaps until the end.
    const int n = optThumb.count();
    for (int i = 1; i < n; ++i)
        optThumb.unload(i);
    if (WindowState() == FormState::Normal) {
        const placement::Rect r{vb::roundHalfEven32(Left()), vb::roundHalfEven32(Top()),
                                vb::roundHalfEven32(Width()), vb::roundHalfEven32(Height())};
        settings.setWindowPosition(r);
    }
    settings.setMaximized(WindowState() == FormState::Maximized);
    cancel = false;
    unloaded_ = true;
    // Entries are a saving: none is worth keeping the window's process after it closes.
    picture::ThumbnailCache::stopFilling();
}

} // namespace pikora
