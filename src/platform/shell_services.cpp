#include "platform/shell_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QUrl>

namespace shell {

namespace {

class QtFolderChooser final : public FolderChooser {
public:
    QString chooseFolder(QWidget* owner, const QString& title, const QString& start,
                         const QString& root) override
    {
        QFileDialog dialog(owner, title, start);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        if (!root.isEmpty())
            dialog.setDirectoryUrl(QUrl::fromLocalFile(start.isEmpty() ? root : start));
        if (!start.isEmpty())
            dialog.selectFile(start);
        if (dialog.exec() != QDialog::Accepted)
            return {};
        const QStringList chosen = dialog.selectedFiles();
        return chosen.isEmpty() ? QString() : chosen.first();
    }
};

class DesktopLauncher final : public Launcher {
public:
    bool open(const QString& path) override
    {
        // A file URL: the path reaches the handler as one argument, never through a shell.
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
};

class SystemClipboard final : public Clipboard {
public:
    bool clear() override
    {
        QClipboard* c = QGuiApplication::clipboard();
        if (!c)
            return false;
        c->clear();
        return true;
    }
    bool setText(const QString& text) override
    {
        QClipboard* c = QGuiApplication::clipboard();
        if (!c)
            return false;
        c->setText(text);
        return true;
    }
};

QtFolderChooser realChooser;
DesktopLauncher realLauncher;
SystemClipboard realClipboard;
FolderChooser* currentChooser = &realChooser;
Launcher* currentLauncher = &realLauncher;
Clipboard* currentClipboard = &realClipboard;

} // namespace

FolderChooser& folderChooser() { return *currentChooser; }
Launcher& launcher() { return *currentLauncher; }
Clipboard& clipboard() { return *currentClipboard; }

void setFolderChooser(FolderChooser* c) { currentChooser = c ? c : &realChooser; }
void setLauncher(Launcher* l) { currentLauncher = l ? l : &realLauncher; }
void setClipboard(Clipboard* c) { currentClipboard = c ? c : &realClipboard; }

} // namespace shell
