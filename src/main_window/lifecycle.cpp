#include "main_window/frmPikora.h"
#include "main_window/placement.h"
#include "platform/vbnum.h"
#include "shell/basPikora.h"

#include <QCloseEvent>
#include <QLabel>
#include <QWindow>
#include <QWindowStateChangeEvent>

void frmPikora::Form_Load()
{
    const QString strPosition =
        basPikora::ReadSetting(pikora::kSettingsSection, pikora::kKeyWindowPosition);
    const placement::Rect r = placement::parse(strPosition, {Left(), Top(), Width(), Height()});
    Move(r[0], r[1], r[2], r[3]);
    const QString strMaximized = basPikora::ReadSetting(
        pikora::kSettingsSection, pikora::kKeyMaximized, placement::formatMaximized(false));
    if (placement::parseMaximized(strMaximized))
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
        basPikora::WriteSetting(pikora::kSettingsSection, pikora::kKeyWindowPosition,
                                placement::format(r));
    }
    basPikora::WriteSetting(pikora::kSettingsSection, pikora::kKeyMaximized,
                            placement::formatMaximized(WindowState() == FormState::Maximized));
    cancel = false;
    unloaded_ = true;
}

void frmPikora::closeEvent(QCloseEvent* event)
{
    if (unloaded_) {
        event->accept();
        return;
    }
    bool cancel = false;
    Form_Unload(cancel);
    if (cancel)
        event->ignore();
    else
        event->accept();
}

void frmPikora::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // The texts on the toolbar take the room the new font needs.
        lblCount->adjustSize();
        layoutToolbar();
        dockBars();
        Form_Resize();
    }
    if (event->type() == QEvent::WindowStateChange) {
        // Restored from maximized: the window manager has not yet put back its own restore
        // rectangle; wait for it, or ours would be overwritten.
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        const bool restored =
            WindowState() == FormState::Normal && (change->oldState() & Qt::WindowMaximized);
        pendingOuter_.maximizedGeometry = restored ? geometry() : QRect();
        applyPendingOuter();
    }
}

void frmPikora::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The window is mapped right after this. Its position must reach the window manager as the
    // frame's corner: Qt's own resizes before the frame is known can turn it into the client's.
    if (pendingOuter_.active && windowHandle())
        windowHandle()->setFramePosition(pendingOuter_.outer.topLeft());
    applyPendingOuter();
}
