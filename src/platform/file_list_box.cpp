#include "platform/file_list_box.h"
#include "base/file_names.h"
#include "base/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

FileListBox::FileListBox(QObject* parent) : QObject(parent) {}

void FileListBox::setPattern(const QString& pattern)
{
    pattern_ = pattern;
    parts_ = parts(pattern);
    if (!path_.isEmpty())
        refresh();
}

QStringList FileListBox::parts(const QString& pattern)
{
    QStringList parts;
    for (const QString& part : pattern.split(u';', Qt::SkipEmptyParts)) {
        const QString p = part.trimmed().toLower();
        if (!p.isEmpty())
            parts.append(p);
    }
    return parts;
}

namespace {

// "*" stands for any run of characters, "?" for one; both strings in lower case.
bool wildcardMatch(QStringView name, QStringView pattern)
{
    qsizetype n = 0, p = 0;
    qsizetype starAt = -1, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt >= 0) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool FileListBox::matches(const QString& name, const QStringList& parts)
{
    if (name.startsWith(u'.')) // hidden on Unix
        return false;
    const QString lower = name.toLower();
    for (const QString& part : parts) {
        // "*.ext", every part of the default pattern, is a plain suffix test.
        const QStringView rest = QStringView(part).mid(1);
        const bool suffix = part.startsWith(u'*') && !rest.contains(u'*') && !rest.contains(u'?');
        if (suffix ? lower.endsWith(rest) : wildcardMatch(lower, part))
            return true;
    }
    return false;
}

QStringList FileListBox::read(const QString& folder, const QStringList& parts, bool* ok)
{
    QStringList names;
    const QByteArray native = QFile::encodeName(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir) {
        if (ok)
            *ok = false;
        return names;
    }
    const int dfd = ::dirfd(dir);
    for (;;) {
        errno = 0; // readdir tells its end from its failure only by errno
        const dirent* e = ::readdir(dir);
        if (!e) {
            // A folder that fails partway (a network mount gone, a damaged file system) still
            // shows the names read so far; the failure goes to the log.
            if (errno != 0)
                qCWarning(lcFolder, "reading the folder %s stopped after %lld names: %s",
                          qUtf8Printable(folder), static_cast<long long>(names.size()),
                          std::strerror(errno));
            break;
        }
        const QString name = fileName::decode(QByteArray(e->d_name));
        if (!matches(name, parts))
            continue;
        // Only regular files (symlinks followed): a FIFO or device would block or never end.
        // The entry's own type spares a stat per name; links and file systems that give no
        // type are asked.
        if (e->d_type != DT_REG) {
            if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
                continue;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        names.append(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    if (ok)
        *ok = true;
    return names;
}

bool FileListBox::setPath(const QString& folder, QString* error)
{
    QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const QFileInfo info(absolute);
    if (!info.exists() || !info.isDir()) {
        if (error)
            *error = QStringLiteral("folder not found");
        return false;
    }
    bool ok = false;
    QStringList names = read(absolute, parts_, &ok);
    if (!ok) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    absolute = QDir::toNativeSeparators(absolute);
    path_ = absolute;
    list_ = std::move(names);
    emit pathChange();
    return true;
}

void FileListBox::refresh()
{
    if (path_.isEmpty())
        return;
    bool ok = false;
    QStringList names = read(path_, parts_, &ok);
    if (!ok)
        qCWarning(lcFolder, "cannot read the folder %s: %s", qUtf8Printable(path_),
                  std::strerror(errno));
    list_ = ok ? std::move(names) : QStringList{};
}
