#include "base/file_names.h"
#include "base/logging.h"
#include "layout/grid.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"

#include <QLineEdit>
#include <QScrollBar>

namespace pikora {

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
    if (!optThumb.exists(index))
        return;
    const QString path = fileName::join(filHidden->path(), optThumb[index].tag);
    sbrMain->setPanelText(pikora::kPathPanel, path);
    lngSelected = index;
    txtDateiname->setText(path);
    // A line edit scrolls to the end of a text it is given; a text box shows its beginning.
    txtDateiname->setCursorPosition(0);
}

void frmPikora::btnCopy_Click()
{
    // Setting the text replaces every format on the clipboard, which is the clear and the
    // write in one step: a clipboard that cannot be written keeps what it held.
    if (!shell::clipboard().setText(txtDateiname->text()))
        qCWarning(lcShell, "the clipboard did not take the path");
}

void frmPikora::ScrollTileIntoView(int index)
{
    if (!optThumb.exists(index) || !vsbSlide->isEnabled())
        return;
    const QRect tile = picSlide->tileRect(index);
    // The change handler moves the carrier when the value changes.
    vsbSlide->setValue(scrollToShow(tile.top(), tile.height(), picFrame->scaleHeight(),
                                    vsbSlide->value(), vsbSlide->maximum()));
}

bool frmPikora::SelectTile(const QString& strName)
{
    for (int i = 0; i < optThumb.count(); ++i) {
        if (optThumb.exists(i) && optThumb[i].tag == strName) {
            optThumb.setValue(i);
            ScrollTileIntoView(i);
            return true;
        }
    }
    return false;
}

} // namespace pikora
