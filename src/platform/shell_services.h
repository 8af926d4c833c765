#pragma once
// The outside world the viewer talks to: the folder chooser, starting another program, the
// clipboard and dragging a file out. Each sits behind a small interface so
// that tests can answer for it; the app uses the real ones.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>

class QMimeData;
class QWidget;

namespace pikora::shell {

// The open folder dialog as its initialisation callback sees it.
class FolderDialogHandle {
public:
    virtual ~FolderDialogHandle() = default;
    // Makes `folder` the dialog's selected item, shown in its parent's listing.
    virtual void setSelection(const QString& folder) = 0;
};

// Messages the chooser sends to the request's callback.
enum FolderDialogMessage : std::uint32_t {
    FolderDialogInitialized = 1, // set up, not yet shown to the user
    FolderDialogSelChanged = 2,  // the user moved the selection
};

// The callback of a request: the dialog, the message, a message-specific value and the
// request's data. Its result is 0 for every message.
using FolderDialogCallback = std::int32_t (*)(FolderDialogHandle* dialog, std::uint32_t message,
                                              std::intptr_t value, const QString& data);

struct FolderRequest {
    QWidget* owner = nullptr;
    QString title;
    QString root; // top of the tree as an absolute folder; empty: the file-system root
    FolderDialogCallback callback = nullptr;
    QString data; // handed to every call of the callback
};

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // Modal; calls request.callback once with FolderDialogInitialized before the user sees
    // the dialog. Returns the chosen folder's full path, or empty text for a cancel.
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
