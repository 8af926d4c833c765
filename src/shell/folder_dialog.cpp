#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"

#include <QDir>

QString basPikora::ShowFolderDialog(QWidget* lngOwner, const QString& strTitle,
                                    const QVariant& varStart, const QVariant& varRoot)
{
    return shell::folderChooser().chooseFolder(lngOwner, strTitle, varStart.toString(),
                                               varRoot.toString());
}

void frmPikora::BrowseFolder(bool blnStartup)
{
    QString folder = basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Last Path"),
                                            QDir::rootPath());
    if (!blnStartup)
        folder = basPikora::ShowFolderDialog(this, QStringLiteral("Select a Folder with Images..."),
                                             folder);
    if (folder.isEmpty())
        return;
    if (!filHidden->setPath(folder))
        return;
    LoadThumbnails();
    basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), folder);
}
