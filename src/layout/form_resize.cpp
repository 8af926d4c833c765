#include "main_window/frmPikora.h"

#include <QScrollBar>
#include <QToolBar>

void frmPikora::Form_Resize()
{
    if (WindowState() == 1)
        return;
    picFrame->setGeometry(0, tbrMain->height(), ScaleWidth(),
                          ScaleHeight() - tbrMain->height() - sbrMain->height());
    const int iw = picFrame->scaleWidth(), ih = picFrame->scaleHeight();
    vsbSlide->setGeometry(iw - vsbSlide->width(), 0, vsbSlide->width(), ih);
    const QSize t = optThumb.tileSize();
    const int cols = qMax(1, (iw - vsbSlide->width()) / t.width());
    const int n = optThumb.count();
    for (int i = 0; i < n; ++i)
        optThumb[i].pos = QPoint((i % cols) * t.width(), (i / cols) * t.height());
    const int rows = (n + cols - 1) / cols;
    picSlide->resize(cols * t.width(), rows * t.height());
    vsbSlide->setValue(0);
    const int max = picSlide->height() - ih;
    vsbSlide->setMaximum(qMax(0, max));
    vsbSlide->setEnabled(max >= 0);
    optThumb.changed();
}
