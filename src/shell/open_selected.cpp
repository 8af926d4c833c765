#include "main_window/frmPikora.h"
#include "platform/shell_services.h"

#include <QDir>

void frmPikora::OpenSelected()
{
    QString folder = filHidden->path();
    if (folder.isEmpty())
        return;
    if (!folder.endsWith(QDir::separator()))
        folder += QDir::separator();
    // During a build the selected index can name a tile that is not made yet.
    if (!optThumb.exists(lngSelected))
        return;
    shell::launcher().open(folder + optThumb[lngSelected].tag);
}
