#include "platform/shell_services.h"

#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pikora::shell {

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

class QtFolderDialog final : public FolderDialog {
public:
    QtFolderDialog(QFileDialog& dialog, QString root) : dialog_(dialog), root_(std::move(root)) {}
    void setSelection(const QString& folder) override
    {
        const QFileInfo info(folder);
        const QString path = QDir::cleanPath(info.absoluteFilePath());
        if (!isInside(path, root_))
            return;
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
                             if (!isInside(QDir::cleanPath(dir), root))
                                 dialog.setDirectory(root);
                         });
        if (request.initialised) {
            QtFolderDialog open(dialog, root);
            request.initialised(open);
        }
        if (dialog.exec() != QDialog::Accepted)
            return {};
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

class ProcessLauncher final : public Launcher {
public:
    bool start(const Command& command) override
    {
        if (command.program.isEmpty() || command.arguments.isEmpty())
            return false;
        // All the child needs is made before the fork: after it, only async-signal-safe calls.
        std::vector<char*> argv;
        for (const QByteArray& a : command.arguments)
            argv.push_back(const_cast<char*>(a.constData()));
        argv.push_back(nullptr);
        const char* program = command.program.constData();
        const char* dir = command.workingDir.isEmpty() ? nullptr : command.workingDir.constData();
        // The grandchild writes its errno here when it cannot start the program; the pipe
        // closes without a word when the program runs.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return false;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return false;
        }
        if (child == 0) {
            ::close(report[0]);
            ::setsid();
            // The program is the grandchild, so that init reaps it and it outlives the viewer.
            const pid_t grandchild = ::fork();
            if (grandchild != 0)
                ::_exit(grandchild < 0 ? 1 : 0);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            if (!dir || ::chdir(dir) == 0)
                ::execv(program, argv.data());
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(report[1]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t n = 0;
        while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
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
ProcessLauncher realLauncher;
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

} // namespace pikora::shell
