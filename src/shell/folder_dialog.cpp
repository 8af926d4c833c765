#include "base/logging.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "platform/vbnum.h"
#include "shell/basPikora.h"
#include "shell/start_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>
#include <utility>

namespace pikora {

namespace {

// A value "reads as a number" when its whole text, blanks around it aside, is one.
bool readsAsNumber(const QVariant& value, std::int32_t* number)
{
    bool ok = false;
    const double d = value.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0)
        return false;
    *number = vb::roundHalfEven32(d);
    return true;
}

// The special folders of the namespace that have a place here; 0 is the top of it.
QString specialFolder(std::int32_t number)
{
    switch (number) {
    case 0x0000: // the desktop: the top of the namespace
        return QDir::rootPath();
    case 0x0005: // documents
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case 0x0010: // the desktop folder
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case 0x0027: // pictures
        return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    case 0x0028: // the user's profile
        return QDir::homePath();
    default:
        return {};
    }
}

// The nearest existing folder at or above `path`, or the root when none exists.
QString existingFolder(const QString& path)
{
    QString p = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo(p).isDir()) {
        const QString up = QFileInfo(p).absolutePath();
        if (up == p)
            return QDir::rootPath();
        p = up;
    }
    return p;
}

// What the dialog needs of a start or root value: an absolute folder, or empty text for a
// value that names no folder here (an unknown special folder, empty text).
QString folderItem(const QVariant& value)
{
    std::int32_t number = 0;
    if (readsAsNumber(value, &number)) {
        const QString special = specialFolder(number);
        return special.isEmpty() ? QString() : existingFolder(special);
    }
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    return existingFolder(text);
}

} // namespace

std::int32_t basPikora::BrowseCallbackProc(shell::FolderDialogHandle* hwnd, std::uint32_t uMsg,
                                           std::intptr_t, const QString& lpData)
{
    if (uMsg == shell::FolderDialogInitialized && hwnd && !lpData.isEmpty())
        hwnd->setSelection(lpData);
    return 0;
}

QString basPikora::ShowFolderDialog(QWidget* lngOwner, const QString& strTitle,
                                    const QVariant& varStart, const QVariant& varRoot)
{
    shell::FolderRequest request;
    request.owner = lngOwner;
    request.title = strTitle;
    const QVariant root = varRoot.isValid() ? varRoot : QVariant(0);
    request.root = folderItem(root);
    request.callback = &BrowseCallbackProc;
    request.data = varStart.isValid() ? folderItem(varStart) : request.root;
    return shell::folderChooser().chooseFolder(request);
}

void frmPikora::BrowseFolder(bool blnStartup)
{
    QString folder;
    QString select;
    const bool fromCommandLine = blnStartup && !strStartFolder.isEmpty();
    if (fromCommandLine) {
        folder = std::exchange(strStartFolder, QString());
        select = std::exchange(strStartFile, QString());
    } else {
        folder = settings.lastPath();
    }
    if (!blnStartup)
        folder = basPikora::ShowFolderDialog(this, QStringLiteral("Select a Folder with Images..."),
                                             folder);
    if (folder.isEmpty())
        return;
    QString error;
    if (!filHidden->setPath(folder, &error)) {
        if (error.isEmpty()) // given up as the window closed, or a newer Browse took its place
            return;
        // A remembered folder that has gone is no news at start-up; one chosen or named on the
        // command line is.
        if (blnStartup && !fromCommandLine)
            qCInfo(lcFolder, "cannot open the folder %s: %s", qUtf8Printable(folder),
                   qUtf8Printable(error));
        else
            qCWarning(lcFolder, "cannot open the folder %s: %s", qUtf8Printable(folder),
                      qUtf8Printable(error));
        return;
    }
    const QString current = filHidden->path();
    LoadThumbnails();
    // A Browse during the build may have set another folder and stored it itself, and a
    // window closed during the build ended it half done: in both cases this call's folder is
    // not the one built, so it is not remembered.
    if (isUnloaded() || filHidden->path() != current)
        return;
    if (!select.isEmpty())
        SelectTile(select);
    settings.setLastPath(folder);
}

} // namespace pikora
