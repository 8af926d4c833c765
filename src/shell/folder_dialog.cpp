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

// A start or root value that reads as a number names a special folder (a settings file may
// hold one as its "Last Path"); these are the ones that have a place here.
enum class SpecialFolder : std::int32_t {
    Top = 0, // the top of the tree
    Documents = 5,
    Desktop = 16,
    Pictures = 39,
    Profile = 40, // the home folder
};

// The folder a special folder stands for, or empty text for a number without a place here.
QString specialFolder(SpecialFolder folder)
{
    switch (folder) {
    case SpecialFolder::Top:
        return QDir::rootPath();
    case SpecialFolder::Documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case SpecialFolder::Desktop:
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case SpecialFolder::Pictures:
        return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    case SpecialFolder::Profile:
        return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    }
    return {};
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
        const QString special = specialFolder(static_cast<SpecialFolder>(number));
        return special.isEmpty() ? QString() : existingFolder(special);
    }
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    return existingFolder(text);
}

} // namespace

void basPikora::BrowseCallbackProc(shell::FolderDialog& dialog, const QString& strStart)
{
    if (!strStart.isEmpty())
        dialog.setSelection(strStart);
}

QString basPikora::ShowFolderDialog(QWidget* lngOwner, const QString& strTitle,
                                    const QVariant& varStart, const QVariant& varRoot)
{
    shell::FolderRequest request;
    request.owner = lngOwner;
    request.title = strTitle;
    // Without a root the whole tree is shown, and without a start it opens at the root.
    request.root = varRoot.isValid() ? folderItem(varRoot) : specialFolder(SpecialFolder::Top);
    const QString start = varStart.isValid() ? folderItem(varStart) : request.root;
    request.initialised = [start](shell::FolderDialog& dialog) {
        BrowseCallbackProc(dialog, start);
    };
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
