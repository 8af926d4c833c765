#include "main_window/frmPikora.h"
#include "platform/file_names.h"
#include "platform/logging.h"
#include "platform/shell_services.h"

void frmPikora::OpenSelected()
{
    const QString folder = filHidden->path();
    if (folder.isEmpty())
        return;
    // During a build the selected index can name a tile that is not made yet.
    if (!optThumb.exists(lngSelected))
        return;
    const QString path = fileName::join(folder, optThumb[lngSelected].tag);
    if (!shell::launcher().open(path))
        qCWarning(lcShell, "no program opened %s", qUtf8Printable(path));
}
