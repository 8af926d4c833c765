/*
 * Implements the desktop services on top of Qt and keeps, for each one, a pointer to the
 * implementation in use. Callers fetch a service through its accessor, which dereferences that
 * pointer at the time of the call, so a replacement set earlier takes effect without the caller
 * knowing. The folder chooser is the involved one: it runs a modal dialog, passes its events to
 * the request's callback, and lets that callback steer the dialog through a handle.
 */
#include "platform/shell_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace shell {

namespace {

bool isInside(const QString& path, const QString& root)
{
    // The file-system root already ends in a slash, so adding another below would give "//" and
    // match hardly anything.
    if (root == QDir::rootPath())
        return true;
    // The added slash keeps siblings out: with root /home/a, /home/a/x is inside but /home/ab is
    // not.
    return path == root || path.startsWith(root + u'/');
}

// Lives on the stack of chooseFolder and borrows its dialog, so a callback must not keep the
// pointer after the chooser returns.
class QtFolderDialogHandle final : public FolderDialogHandle {
public:
    QtFolderDialogHandle(QFileDialog& dialog, QString root)
        : dialog_(dialog), root_(std::move(root))
    {
    }
    void setSelection(const QString& folder) override
    {
        const QFileInfo info(folder);
        const QString path = QDir::cleanPath(info.absoluteFilePath());
        // A folder outside the root is ignored and the dialog stays where it was.
        if (!isInside(path, root_))
            return;
        // These two have no parent that may be listed, so they are opened instead of selected.
        if (info.isRoot() || path == root_) {
            dialog_.setDirectory(path);
            return;
        }
        // The folder's parent is listed and the folder itself is the selected entry, so that
        // accepting at once returns it, as a tree with the item selected would.
        dialog_.setDirectory(info.absolutePath());
        dialog_.selectFile(info.fileName());
    }

private:
    QFileDialog& dialog_;
    QString root_;
};

class QtFolderChooser final : public FolderChooser {
public:
    QString chooseFolder(const FolderRequest& request) override
    {
        // Cleaned because isInside compares plain text; a trailing slash or ".." in the root would
        // defeat the match.
        const QString root =
            request.root.isEmpty() ? QDir::rootPath() : QDir::cleanPath(request.root);
        QFileDialog dialog(request.owner, request.title);
        dialog.setObjectName(QStringLiteral("folderDialog"));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setDirectory(root);
        dialog.setSidebarUrls({QUrl::fromLocalFile(root)});
        // The tree has no way above its root: a step out of it goes back to the root.
        QObject::connect(&dialog, &QFileDialog::directoryEntered, &dialog,
                         [&dialog, root](const QString& dir) {
                             // The root passes this test itself, so going back to it does not
                             // trigger another correction.
                             if (!isInside(QDir::cleanPath(dir), root))
                                 dialog.setDirectory(root);
                         });
        QtFolderDialogHandle handle(dialog, root);
        // The callback is told of the initialisation before the selection signal is connected, so
        // a selection it sets there does not come back to it as a change. The lambda may hold
        // references to the request and the handle because exec() blocks until the dialog is
        // finished.
        if (request.callback) {
            request.callback(&handle, FolderDialogInitialized, 0, request.data);
            QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog,
                             [&request, &handle](const QString&) {
                                 request.callback(&handle, FolderDialogSelChanged, 0, request.data);
                             });
        }
        if (dialog.exec() != QDialog::Accepted)
            return {};
        // Cancel, an empty selection and a choice that is not a folder all end as empty text, so
        // the caller has one case to test.
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty())
            return {};
        // Only a folder of the file system is an answer.
        const QFileInfo info(chosen.first());
        if (!info.isDir())
            return {};
        return QDir::toNativeSeparators(QDir::cleanPath(info.absoluteFilePath()));
    }
};

class DesktopLauncher final : public Launcher {
public:
    bool open(const QUrl& file) override
    {
        // A file URL: the path reaches the handler as one argument, never through a shell.
        return QDesktopServices::openUrl(file);
    }
};

class SystemClipboard final : public Clipboard {
public:
    bool setText(const QString& text) override
    {
        QClipboard* c = QGuiApplication::clipboard();
        if (!c)
            return false;
        c->setText(text);
        // Owning the clipboard answers from our own data; a refused ownership reads back
        // the other owner's text.
        return c->text() == text;
    }
};

class QtDragSource final : public DragSource {
public:
    void drag(QWidget* source, QMimeData* data) override
    {
        // Made on the heap because Qt disposes of the drag object itself; setMimeData hands it the
        // data as well.
        auto* drag = new QDrag(source);
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction, Qt::CopyAction);
    }
};

QtFolderChooser realChooser;
DesktopLauncher realLauncher;
SystemClipboard realClipboard;
// The pointers own nothing: a replacement belongs to whoever set it and must live until it is
// replaced or reset.
FolderChooser* currentChooser = &realChooser;
Launcher* currentLauncher = &realLauncher;
Clipboard* currentClipboard = &realClipboard;
QtDragSource realDragSource;
DragSource* currentDragSource = &realDragSource;

} // namespace

FolderChooser& folderChooser()
{
    return *currentChooser;
}
Launcher& launcher()
{
    return *currentLauncher;
}
Clipboard& clipboard()
{
    return *currentClipboard;
}

void setFolderChooser(FolderChooser* c)
{
    currentChooser = c ? c : &realChooser;
}
void setLauncher(Launcher* l)
{
    currentLauncher = l ? l : &realLauncher;
}
void setClipboard(Clipboard* c)
{
    currentClipboard = c ? c : &realClipboard;
}
DragSource& dragSource()
{
    return *currentDragSource;
}
void setDragSource(DragSource* d)
{
    currentDragSource = d ? d : &realDragSource;
}

// The caller owns the result until it passes it on, as DragSource::drag does to QDrag.
QMimeData* fileDragData(const QString& path)
{
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(path)});
    data->setText(path);
    return data;
}

} // namespace shell
