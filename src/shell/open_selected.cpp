#include "base/file_names.h"
#include "base/logging.h"
#include "main_window/frmPikora.h"
#include "platform/mime_apps.h"
#include "platform/shell_services.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMimeType>

#include <fcntl.h>
#include <unistd.h>

namespace pikora {

namespace {

// The type by name and content, as a file manager tells it. The head is read by the name's own
// bytes, which QFile could not open for a name that is not UTF-8.
QMimeType typeOf(const QString& path)
{
    QByteArray head(4096, '\0');
    qsizetype got = 0;
    const int fd =
        ::open(fileName::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, head.data(), size_t(head.size()));
        got = n > 0 ? n : 0;
        ::close(fd);
    }
    head.truncate(got);
    return QMimeDatabase().mimeTypeForFileNameAndData(QFileInfo(path).fileName(), head);
}

// Edit opens another program: never this viewer, whatever the desktop says its default is.
bool isPikora(const mimeApps::Application& app)
{
    if (app.id == u"pikora.desktop")
        return true;
    const QFileInfo program(mimeApps::startedProgram(app));
    if (program.fileName() == u"pikora")
        return true;
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    return !self.isEmpty() && program.canonicalFilePath() == self;
}

} // namespace

void frmPikora::OpenSelected()
{
    const QString folder = filHidden->path();
    if (folder.isEmpty())
        return;
    // During a build the selected index can name a tile that is not made yet; a tile without
    // a file (nothing loaded in this folder) would name the folder itself.
    if (!optThumb.exists(lngSelected) || optThumb[lngSelected].tag.isEmpty())
        return;
    const QString path = fileName::join(folder, optThumb[lngSelected].tag);
    const QMimeType type = typeOf(path);
    const std::optional<mimeApps::Application> app = mimeApps::handler(
        mimeApps::lookupNames(type), mimeApps::Places::fromEnvironment(), &isPikora);
    if (!app) {
        auto* box =
            new QMessageBox(QMessageBox::Information, QStringLiteral("Edit"),
                            QStringLiteral("No program is registered to open %1 files (%2).")
                                .arg(type.comment(), type.name()),
                            QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("noProgramMessage"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Not exec(): Edit can run inside a build's yield, which must not wait for the user.
        box->open();
        return;
    }
    shell::Command command;
    command.program = QFile::encodeName(app->program);
    // The name may hold bytes that are not UTF-8: the program gets them as they are.
    command.arguments = mimeApps::commandLine(*app, fileName::encode(path));
    command.workingDir = QFile::encodeName(app->workingDir);
    if (!shell::launcher().start(command))
        qCWarning(lcShell, "%s (%s) did not start to open %s", qUtf8Printable(app->id),
                  qUtf8Printable(app->program), qUtf8Printable(path));
}

} // namespace pikora
