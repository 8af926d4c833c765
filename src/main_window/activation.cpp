#include "main_window/frmPikora.h"
#include "platform/yield.h"

namespace pikora {

void frmPikora::Form_Activate()
{
    if (blnActivated)
        return;
    picSlide->hide();
    // The window is painted before the long initial load; the flag is set only after this
    // yield and before the load, so no activation can start a second initial load.
    vb::yieldEvents();
    if (blnActivated)
        return;
    blnActivated = true;
    BrowseFolder(true);
}

} // namespace pikora
