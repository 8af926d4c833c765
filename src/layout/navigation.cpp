#include "main_window/frmPikora.h"
#include "platform/shell_services.h"

#include <QDir>
#include <QLineEdit>
#include <QScrollBar>

void frmPikora::vsbSlide_Change()
{
    picSlide->move(picSlide->x(), -vsbSlide->value());
    picFrame->setFocus(Qt::OtherFocusReason);
}

void frmPikora::vsbSlide_Scroll()
{
    vsbSlide_Change();
}

void frmPikora::optThumb_Click(int index)
{
    QString folder = filHidden->path();
    if (!folder.isEmpty() && !folder.endsWith(QDir::separator()))
        folder += QDir::separator();
    if (!optThumb.exists(index))
        return;
    sbrMain->setPanelText(2, folder + optThumb[index].tag);
    lngSelected = index;
    txtDateiname->setText(folder + optThumb[index].tag);
}

void frmPikora::btnCopy_Click()
{
    // Setting the text replaces every format on the clipboard, which is the clear and the
    // write in one step: a clipboard that cannot be written keeps what it held.
    shell::clipboard().setText(txtDateiname->text());
}
