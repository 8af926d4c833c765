#include "main_window/frmPikora.h"
#include "shell/basPikora.h"

#include <QCloseEvent>

void frmPikora::Form_Load() {}

void frmPikora::Form_Unload(bool& cancel)
{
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

void frmPikora::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

void frmPikora::showEvent(QShowEvent* event) { QWidget::showEvent(event); }
