#include "main_window/frmPikora.h"
#include "platform/file_names.h"
#include "platform/logging.h"
#include "platform/shell_services.h"

void frmPikora::OpenSelected()
{
    const QString folder = filHidden->path();
    if (folder.isEmpty())
        return;
    // During a build the selected index can name a tile that is not made yet; a tile without
    // a file (nothing loaded in this folder) would name the folder itself.
    if (!optThumb.exists(lngSelected) || optThumb[lngSelected].tag.isEmpty())
        return;
    const QString path = fileName::join(folder, optThumb[lngSelected].tag);
    // The name may hold bytes that are not UTF-8: the URL names them as they are.
    if (!shell::launcher().open(fileName::url(path)))
        qCWarning(lcShell, "no program opened %s", qUtf8Printable(path));
}
