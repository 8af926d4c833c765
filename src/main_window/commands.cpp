#include "base/file_names.h"
#include "main_window/frmPikora.h"

#include <QAction>
#include <QCoreApplication>

namespace pikora {

void frmPikora::tbrMain_ButtonClick(QAction* button)
{
    const QString key = buttonKey(button);
    if (key == u"Browse") {
        BrowseFolder(false);
    } else if (key == u"Edit") {
        OpenSelected();
    } else if (key == u"Refresh") {
        LoadThumbnails();
    } else if (key == u"Exit") {
        // The unload stores the placement. Then every event loop ends, the nested ones of a
        // running build or dialog included; the build and BrowseFolder see the unloaded
        // window at their next step and return without touching it again.
        close();
        if (isUnloaded())
            QCoreApplication::exit(0);
    }
}

void frmPikora::optThumb_DblClick(int)
{
    tbrMain_ButtonClick(toolbarButton(QStringLiteral("Edit")));
}

void frmPikora::filHidden_PathChange()
{
    sbrMain->setPanelText(pikora::kPathPanel, fileName::join(filHidden->path()));
    lblCount->setText(QStringLiteral("Images: 0"));
    lblCount->adjustSize();
}

} // namespace pikora
