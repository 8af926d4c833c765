#include "shell/start_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace pikora::shell {

StartPath ResolveStartPath(const QString& argument, const QString& workingDir)
{
    StartPath start;
    if (argument.isEmpty()) {
        start.problem = QStringLiteral("an empty path is neither a folder nor a file");
        return start;
    }
    // Links are followed to decide what the path is, but the path is kept as given: a link to
    // a file elsewhere selects the link's own tile in the link's folder.
    const QFileInfo info(QDir(workingDir), argument);
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    if (info.isDir()) {
        start.folder = QDir::toNativeSeparators(absolute);
    } else if (info.isFile()) {
        const QFileInfo clean(absolute);
        start.folder = QDir::toNativeSeparators(clean.absolutePath());
        start.file = clean.fileName();
    } else if (info.exists()) {
        start.problem = QStringLiteral("is neither a folder nor a file");
    } else {
        start.problem = QStringLiteral("no such folder or file");
    }
    return start;
}

QString DefaultFolder()
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString pictures =
        QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    if (!pictures.isEmpty() && pictures != home && QFileInfo(pictures).isDir())
        return QDir::toNativeSeparators(pictures);
    return QDir::toNativeSeparators(home);
}

} // namespace pikora::shell
