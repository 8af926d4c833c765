#pragma once
// The outside world the viewer talks to: the folder chooser, the desktop's "open with the
// associated program", and the clipboard. Each sits behind a small interface so that tests can
// answer for it; the app uses the real ones.
#include <QString>

class QWidget;

namespace shell {

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // Modal; returns the chosen folder's full path, or empty text for a cancel.
    virtual QString chooseFolder(QWidget* owner, const QString& title, const QString& start,
                                 const QString& root) = 0;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Hands one file to the desktop's handler for its type and returns at once.
    virtual bool open(const QString& path) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual bool clear() = 0;
    virtual bool setText(const QString& text) = 0;
};

FolderChooser& folderChooser();
Launcher& launcher();
Clipboard& clipboard();

// Tests put their own in place; nullptr restores the real one.
void setFolderChooser(FolderChooser* chooser);
void setLauncher(Launcher* launcher);
void setClipboard(Clipboard* clipboard);

} // namespace shell
