#pragma once
// The main window as the window tests need it.
#include "main_window/frmPikora.h"

#include <QTest>

namespace pikora::testwindow {

// Painted and active, as the user sees it, but without the start-up load of the last folder,
// which would otherwise run inside the first yield of whatever the test does next.
inline void showWithoutStartupLoad(frmPikora& form)
{
    form.blnActivated = true;
    form.show();
}

// The same, waiting until the window is on the screen; false when it never got there.
[[nodiscard]] inline bool exposeWithoutStartupLoad(frmPikora& form)
{
    showWithoutStartupLoad(form);
    return QTest::qWaitForWindowExposed(&form);
}

} // namespace pikora::testwindow
