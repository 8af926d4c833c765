#pragma once
// Which program the desktop opens a file with, by the freedesktop rules for MIME applications:
// the defaults of every mimeapps.list (desktop-specific ones first), then the added and removed
// associations with the installed desktop files that list the type. Everything read here was
// written by other programs: files are read with a size bound, the walk with a count bound.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QMimeType;

namespace pikora::mimeApps {

// Where the lists and desktop files are looked for, each most important first.
struct Places {
    QStringList configDirs; // $XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS
    QStringList dataDirs;   // $XDG_DATA_HOME, then $XDG_DATA_DIRS; desktop files in applications/
    QStringList desktops;   // the names in $XDG_CURRENT_DESKTOP, in lower case
    static Places fromEnvironment();
};

// A desktop file that can start a program.
struct Application {
    QString id;         // its desktop file ID, as in "libreoffice-draw.desktop"
    QString file;       // the desktop file
    QString name;       // Name
    QString icon;       // Icon
    QString workingDir; // Path; empty: the viewer's own
    QStringList exec;   // Exec split into arguments, field codes left in place
    QString program;    // the first argument found: an absolute path
};

// The names a file of `type` goes by, most specific first: the type with its aliases, then
// every type it is a sub-class of, each with its aliases.
QList<QStringList> lookupNames(const QMimeType& type);

// The program for a file of these types, passing over every application `refuse` turns down;
// nothing when no other is registered.
std::optional<Application> handler(const QList<QStringList>& types, const Places& places,
                                   const std::function<bool(const Application&)>& refuse);

// The program a command line really runs: its first argument, or the one `env` is given.
QString startedProgram(const Application& app);

// The arguments (the first one the program's name) that open `path`, an absolute path as its
// bytes: Exec with its field codes expanded, the path added at the end when Exec takes none.
QList<QByteArray> commandLine(const Application& app, const QByteArray& path);

// Exec split into its arguments by the quoting rules of desktop files; nothing for a broken
// quote.
std::optional<QStringList> splitExec(const QString& exec);

} // namespace pikora::mimeApps
