#pragma once
// The outside world the viewer talks to: the folder chooser, starting another program, the
// clipboard and dragging a file out. Each sits behind a small interface so
// that tests can answer for it; the app uses the real ones.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

class QMimeData;
class QWidget;

namespace pikora::shell {

// The open folder dialog as the request's set-up step sees it.
class FolderDialog {
public:
    virtual ~FolderDialog() = default;
    // Makes `folder` the dialog's selected item, shown in its parent's listing.
    virtual void setSelection(const QString& folder) = 0;
};

struct FolderRequest {
    QWidget* owner = nullptr;
    QString title;
    QString root; // top of the tree as an absolute folder; empty: the file-system root
    // Runs once when the dialog is set up, before the user sees it; may be empty.
    std::function<void(FolderDialog& dialog)> initialised;
};

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // Modal; runs request.initialised before the user sees the dialog. Returns the chosen
    // folder's full path, or empty text for a cancel.
    virtual QString chooseFolder(const FolderRequest& request) = 0;
};

// A program to start: its file, its arguments (the first one its name), and the folder it
// starts in (empty: the viewer's own). All of them bytes, as the file system has them.
struct Command {
    QByteArray program;
    QList<QByteArray> arguments;
    QByteArray workingDir;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the command without a shell and without waiting for it; false when it could not
    // be started.
    virtual bool start(const Command& command) = 0;
};

class DragSource {
public:
    virtual ~DragSource() = default;
    // Runs a drag of `data` (taken over) out of `source`, offering a copy; returns when the
    // drop or the cancel is done.
    virtual void drag(QWidget* source, QMimeData* data) = 0;
};

// What a file manager copies and a terminal pastes: the file's URL and its path as text.
QMimeData* fileDragData(const QString& path);

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces everything on the clipboard with `text` as plain text; false when the
    // clipboard could not be written, which leaves it as it was.
    virtual bool setText(const QString& text) = 0;
};

FolderChooser& folderChooser();
Launcher& launcher();
Clipboard& clipboard();
DragSource& dragSource();

// Tests put their own in place; nullptr restores the real one.
void setFolderChooser(FolderChooser* chooser);
void setLauncher(Launcher* launcher);
void setClipboard(Clipboard* clipboard);
void setDragSource(DragSource* source);

} // namespace pikora::shell
