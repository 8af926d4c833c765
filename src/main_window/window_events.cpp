// Every event of the window that the form handles, in one place: each hands on to the handlers
// (Form_Resize, Form_Activate, Form_Unload) and to the window's placement.
#include "main_window/frmPikora.h"
#include "main_window/window_placement.h"

#include <QCloseEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QWindowStateChangeEvent>

namespace pikora {

void frmPikora::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        layoutToolbar();
    dockBars();
    Form_Resize();
    placement_->resized();
}

void frmPikora::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    placement_->moved();
}

void frmPikora::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    placement_->shown();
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
    if (event->type() == QEvent::WindowStateChange)
        placement_->stateChanged(static_cast<QWindowStateChangeEvent*>(event)->oldState());
}

bool frmPikora::event(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        const bool wasMinimized =
            static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
        const bool handled = QWidget::event(event);
        // A window restored at its old size gets no resize event, yet a build may have made
        // tiles while it was minimized and the layout skipped them.
        if (wasMinimized && WindowState() != FormState::Minimized)
            Form_Resize();
        return handled;
    }
    if (event->type() == QEvent::WindowActivate) {
        const bool handled = QWidget::event(event);
        Form_Activate();
        return handled;
    }
    return QWidget::event(event);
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

} // namespace pikora
