#pragma once
// A desktop of the test's own while it lives: desktop files and mimeapps.list under temporary
// XDG folders, so Edit finds the programs the test installs and none of the machine's. The
// shared MIME database stays the system's, linked into the temporary data folder.
#include "files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <optional>

#include <utility>
#include <vector>

namespace pikora::testapps {

class Desktop {
public:
    Desktop()
    {
        const QString mime =
            QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("mime"),
                                   QStandardPaths::LocateDirectory);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                                 "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"})
            saved_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                          ? std::optional<QByteArray>(qgetenv(name))
                                          : std::nullopt);
        for (const QString& d : {configHome(), configDir(), dataHome() + "/applications",
                                 dataDir() + "/applications", bin()})
            QDir().mkpath(d);
        if (!mime.isEmpty())
            QFile::link(mime, dataDir() + QStringLiteral("/mime"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(configDir()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dataDir()));
        qunsetenv("XDG_CURRENT_DESKTOP");
    }
    ~Desktop()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    QString root() const { return dir_.path(); }
    QString configHome() const { return root() + QStringLiteral("/config"); }
    QString configDir() const { return root() + QStringLiteral("/etc-xdg"); }
    QString dataHome() const { return root() + QStringLiteral("/local-share"); }
    QString dataDir() const { return root() + QStringLiteral("/usr-share"); }
    QString bin() const { return root() + QStringLiteral("/bin"); }

    // An executable that does nothing, for Exec lines to name; returns its path.
    QString program(const QString& name) const
    {
        const QString path = bin() + u'/' + name;
        if (!testfile::write(path, "#!/bin/sh\nexit 0\n"))
            return {};
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // A program of the system's data folder registered for `types` ("image/x-emf;"), started
    // as `exec` (a program of bin() unless it is absolute, then its arguments).
    bool install(const QString& id, const QString& types, const QString& exec = "draw %f") const
    {
        QString line = exec;
        if (!line.startsWith(u'/'))
            line = program(exec.section(u' ', 0, 0)) + u' ' + exec.section(u' ', 1);
        return testfile::write(dataDir() + QStringLiteral("/applications/") + id,
                               "[Desktop Entry]\nType=Application\nName=" + id.toUtf8() +
                                   "\nExec=" + line.toUtf8() + "\nMimeType=" + types.toUtf8() +
                                   "\n");
    }

private:
    QTemporaryDir dir_;
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

} // namespace pikora::testapps
