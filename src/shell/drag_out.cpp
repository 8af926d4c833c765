/*
 * Starts a drag of one tile's file, its path joined from the listed folder and the tile's tag.
 */
#include "base/file_names.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"

namespace pikora {

void frmPikora::optThumb_StartDrag(int index)
{
    // An empty tag would make the join name no file.
    if (!optThumb.exists(index) || optThumb[index].tag.isEmpty())
        return;
    shell::dragSource().drag(
        picSlide, shell::fileDragData(fileName::join(filHidden->path(), optThumb[index].tag)));
}

} // namespace pikora
