#include "platform/mime_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>
#include <QSet>
#include <QStandardPaths>

#include <map>

namespace pikora::mimeApps {

namespace {

// Far above any real desktop file or list, well below what could hurt.
constexpr qint64 kMaxFileBytes = 1 << 20;
// Desktop files looked at in one applications folder and its sub-folders.
constexpr int kMaxDesktopFiles = 20000;

// The groups of an INI-style file: group -> key -> value, keys as written.
using Groups = QHash<QString, QHash<QString, QString>>;

Groups readGroups(const QString& path)
{
    Groups groups;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return groups;
    const QByteArray data = f.read(kMaxFileBytes);
    QString group;
    for (const QByteArray& raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            group = QString::fromUtf8(line.mid(1, line.size() - 2));
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0 || group.isEmpty())
            continue;
        const QString key = QString::fromUtf8(line.left(eq).trimmed());
        auto& keys = groups[group];
        // The first of a doubled key counts, as for every other reader of these files.
        if (!keys.contains(key))
            keys.insert(key, QString::fromUtf8(line.mid(eq + 1).trimmed()));
    }
    return groups;
}

// The escapes of a desktop file's string values.
QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar e = value.at(++i);
        switch (e.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        default: // "\\" and, in lists, "\;"
            out += e;
            break;
        }
    }
    return out;
}

QStringList splitList(const QString& value)
{
    QStringList items;
    for (const QString& item : value.split(u';', Qt::SkipEmptyParts)) {
        const QString t = item.trimmed();
        if (!t.isEmpty())
            items << t;
    }
    return items;
}

QString findProgram(const QString& name)
{
    if (name.isEmpty())
        return {};
    if (name.contains(u'/')) {
        // Only an absolute path means the same wherever the viewer was started.
        const QFileInfo info(name);
        return info.isAbsolute() && info.isFile() && info.isExecutable() ? name : QString();
    }
    return QStandardPaths::findExecutable(name);
}

// A desktop file read once: the application it starts, or nothing (hidden, not an application,
// no usable Exec, its program missing).
struct Entry {
    bool hidden = false;
    QStringList mimeTypes; // in lower case
    std::optional<Application> app;
};

Entry readEntry(const QString& path, const QString& id)
{
    Entry entry;
    const Groups groups = readGroups(path);
    const auto group = groups.constFind(QStringLiteral("Desktop Entry"));
    if (group == groups.constEnd())
        return entry;
    const QHash<QString, QString>& keys = *group;
    auto value = [&](const char* key) { return keys.value(QLatin1String(key)); };
    entry.hidden = value("Hidden") == u"true";
    for (const QString& type : splitList(unescape(value("MimeType"))))
        entry.mimeTypes << type.toLower();
    if (entry.hidden || value("Type") != u"Application")
        return entry;
    // A program that needs a terminal would open in none here.
    if (value("Terminal") == u"true")
        return entry;
    const QString tryExec = unescape(value("TryExec"));
    if (!tryExec.isEmpty() && findProgram(tryExec).isEmpty())
        return entry;
    const std::optional<QStringList> exec = splitExec(unescape(value("Exec")));
    if (!exec || exec->isEmpty() || exec->front().contains(u'%'))
        return entry;
    Application app;
    app.program = findProgram(exec->front());
    if (app.program.isEmpty())
        return entry;
    app.id = id;
    app.file = path;
    app.name = unescape(value("Name"));
    app.icon = unescape(value("Icon"));
    app.workingDir = unescape(value("Path"));
    app.exec = *exec;
    entry.app = std::move(app);
    return entry;
}

// One mimeapps.list: type (lower case) -> desktop file IDs, for each of its three groups.
struct AppsList {
    QHash<QString, QStringList> defaults, added, removed;
};

AppsList readAppsList(const QString& path)
{
    AppsList list;
    const Groups groups = readGroups(path);
    auto fill = [&](const char* group, QHash<QString, QStringList>& into) {
        const QHash<QString, QString> keys = groups.value(QLatin1String(group));
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            into[it.key().toLower()] << splitList(it.value());
    };
    fill("Default Applications", list.defaults);
    fill("Added Associations", list.added);
    fill("Removed Associations", list.removed);
    return list;
}

// One folder that may hold a mimeapps.list, and desktop files when it is an applications folder.
struct Level {
    QString dir;
    bool applications = false;
    int dataIndex = -1; // the data folder's index in Places::dataDirs
};

class Resolver {
public:
    Resolver(const Places& places, const std::function<bool(const Application&)>& refuse)
        : places_(places), refuse_(refuse)
    {
        for (const QString& d : places.configDirs)
            levels_.push_back({d, false, -1});
        for (int i = 0; i < places.dataDirs.size(); ++i)
            levels_.push_back({places.dataDirs.at(i) + QStringLiteral("/applications"), true, i});
    }

    // A default need not list the type: `xdg-mime default` sets one that does not.
    std::optional<Application> defaultFor(const QStringList& names)
    {
        QSet<QString> removed;
        for (const Level& level : levels_) {
            QStringList files;
            for (const QString& desktop : places_.desktops)
                files << level.dir + u'/' + desktop + QStringLiteral("-mimeapps.list");
            files << level.dir + QStringLiteral("/mimeapps.list");
            for (const QString& file : files)
                if (auto app = firstListed(appsList(file).defaults, names, removed))
                    return app;
            // Removals apply to the levels below this one.
            addRemoved(appsList(files.back()), names, removed);
        }
        return std::nullopt;
    }

    std::optional<Application> associatedWith(const QStringList& names)
    {
        QSet<QString> removed;
        for (const Level& level : levels_) {
            const AppsList& list = appsList(level.dir + QStringLiteral("/mimeapps.list"));
            if (auto app = firstListed(list.added, names, removed))
                return app;
            addRemoved(list, names, removed);
            if (!level.applications)
                continue;
            for (const QString& id : listing(level, names))
                if (!removed.contains(id))
                    if (auto app = usable(entry(ids(level.dataIndex).at(id), id).app))
                        return app;
        }
        return std::nullopt;
    }

private:
    // The first application of a group's lists for the names that is not removed and usable.
    std::optional<Application> firstListed(const QHash<QString, QStringList>& group,
                                           const QStringList& names, const QSet<QString>& removed)
    {
        for (const QString& name : names)
            for (const QString& id : group.value(name))
                if (!removed.contains(id))
                    if (auto app = usable(byId(id)))
                        return app;
        return std::nullopt;
    }

    static void addRemoved(const AppsList& list, const QStringList& names, QSet<QString>& removed)
    {
        for (const QString& name : names)
            for (const QString& id : list.removed.value(name))
                removed.insert(id);
    }

    std::optional<Application> usable(const std::optional<Application>& app) const
    {
        if (!app || (refuse_ && refuse_(*app)))
            return std::nullopt;
        return app;
    }

    const AppsList& appsList(const QString& path)
    {
        auto it = lists_.find(path);
        if (it == lists_.end())
            it = lists_.insert(path, readAppsList(path));
        return *it;
    }

    const Entry& entry(const QString& path, const QString& id)
    {
        auto it = entries_.find(path);
        if (it == entries_.end())
            it = entries_.insert(path, path.isEmpty() ? Entry{} : readEntry(path, id));
        return *it;
    }

    // The desktop files of one data folder by ID: "kde4/foo.desktop" is "kde4-foo.desktop".
    const std::map<QString, QString>& ids(int dataIndex)
    {
        auto it = ids_.find(dataIndex);
        if (it != ids_.end())
            return it->second;
        std::map<QString, QString>& found = ids_[dataIndex];
        const QString root = places_.dataDirs.at(dataIndex) + QStringLiteral("/applications");
        // Links to folders are not followed, so a loop of them cannot hold the walk.
        QDirIterator walk(root, {QStringLiteral("*.desktop")}, QDir::Files,
                          QDirIterator::Subdirectories);
        for (int n = 0; walk.hasNext() && n < kMaxDesktopFiles; ++n) {
            const QString path = walk.next();
            const QString id = path.mid(root.size() + 1).replace(u'/', u'-');
            found.emplace(id, path);
        }
        return found;
    }

    // The application of an ID: the desktop file of the first data folder that has one.
    std::optional<Application> byId(const QString& id)
    {
        for (int i = 0; i < places_.dataDirs.size(); ++i) {
            const auto& map = ids(i);
            const auto it = map.find(id);
            if (it != map.end())
                return entry(it->second, id).app;
        }
        return std::nullopt;
    }

    // The IDs whose desktop file in this level lists one of the names (and is not hidden by
    // the same ID in a folder above), in the order of the folder's mimeinfo.cache, then by
    // name.
    QStringList listing(const Level& level, const QStringList& names)
    {
        QStringList listed;
        for (const auto& [id, path] : ids(level.dataIndex)) {
            bool above = false;
            for (int i = 0; i < level.dataIndex && !above; ++i)
                above = ids(i).count(id) != 0;
            if (above)
                continue;
            const Entry& e = entry(path, id);
            for (const QString& name : names)
                if (e.mimeTypes.contains(name)) {
                    listed << id;
                    break;
                }
        }
        const Groups cache = readGroups(level.dir + QStringLiteral("/mimeinfo.cache"));
        const QHash<QString, QString> cached = cache.value(QStringLiteral("MIME Cache"));
        QStringList ordered;
        for (const QString& name : names)
            for (auto it = cached.cbegin(); it != cached.cend(); ++it)
                if (it.key().toLower() == name)
                    for (const QString& id : splitList(it.value()))
                        if (listed.contains(id) && !ordered.contains(id))
                            ordered << id;
        for (const QString& id : listed)
            if (!ordered.contains(id))
                ordered << id;
        return ordered;
    }

    const Places& places_;
    const std::function<bool(const Application&)>& refuse_;
    std::vector<Level> levels_;
    QHash<QString, AppsList> lists_;
    QHash<QString, Entry> entries_;
    std::map<int, std::map<QString, QString>> ids_;
};

QStringList absoluteDirs(const QByteArray& value, const QStringList& fallback)
{
    QStringList dirs;
    for (const QString& d : QFile::decodeName(value).split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(d))
            dirs << QDir::cleanPath(d);
    return dirs.isEmpty() ? fallback : dirs;
}

QString homeDir(const char* variable, const QString& underHome)
{
    const QString set = QFile::decodeName(qgetenv(variable));
    return QDir::isAbsolutePath(set) ? QDir::cleanPath(set) : QDir::homePath() + underHome;
}

} // namespace

Places Places::fromEnvironment()
{
    Places p;
    p.configDirs << homeDir("XDG_CONFIG_HOME", QStringLiteral("/.config"))
                 << absoluteDirs(qgetenv("XDG_CONFIG_DIRS"), {QStringLiteral("/etc/xdg")});
    p.dataDirs << homeDir("XDG_DATA_HOME", QStringLiteral("/.local/share"))
               << absoluteDirs(qgetenv("XDG_DATA_DIRS"),
                               {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")});
    for (const QString& d :
         QString::fromUtf8(qgetenv("XDG_CURRENT_DESKTOP")).split(u':', Qt::SkipEmptyParts))
        p.desktops << d.toLower();
    return p;
}

QList<QStringList> lookupNames(const QMimeType& type)
{
    QList<QStringList> names;
    if (!type.isValid())
        return names;
    auto add = [&](const QMimeType& t) {
        QStringList n{t.name().toLower()};
        for (const QString& alias : t.aliases())
            n << alias.toLower();
        names << n;
    };
    add(type);
    const QMimeDatabase db;
    for (const QString& parent : type.allAncestors()) {
        // Every file is a stream of bytes: a handler of any bytes is no program for this type.
        if (parent == u"application/octet-stream")
            continue;
        add(db.mimeTypeForName(parent));
    }
    return names;
}

std::optional<Application> handler(const QList<QStringList>& types, const Places& places,
                                   const std::function<bool(const Application&)>& refuse)
{
    Resolver resolver(places, refuse);
    // A program for the type itself comes before any for a type it is a sub-class of.
    for (const QStringList& names : types) {
        if (auto app = resolver.defaultFor(names))
            return app;
        if (auto app = resolver.associatedWith(names))
            return app;
    }
    return std::nullopt;
}

QString startedProgram(const Application& app)
{
    if (QFileInfo(app.program).fileName() != u"env")
        return app.program;
    // env [OPTION]... [NAME=VALUE]... PROGRAM: the first word that is neither.
    for (qsizetype i = 1; i < app.exec.size(); ++i) {
        const QString& word = app.exec.at(i);
        if (!word.startsWith(u'-') && !word.contains(u'='))
            return findProgram(word).isEmpty() ? word : findProgram(word);
    }
    return app.program;
}

std::optional<QStringList> splitExec(const QString& exec)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size() &&
                       QStringView(u"\"`$\\").contains(exec.at(i + 1))) {
                word += exec.at(++i);
            } else {
                word += c;
            }
        } else if (c == u'"') {
            quoted = true;
            inWord = true;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words << word;
    return words;
}

QList<QByteArray> commandLine(const Application& app, const QByteArray& path)
{
    if (app.exec.isEmpty())
        return {};
    // The URL names the path's own bytes, percent-encoded where they are not plain.
    const QByteArray url = "file://" + path.toPercentEncoding("/");
    QList<QByteArray> args{QFile::encodeName(app.exec.front())};
    bool tookFile = false;
    for (qsizetype i = 1; i < app.exec.size(); ++i) {
        const QString& word = app.exec.at(i);
        // A lone code is one argument, or none.
        if (word == u"%f" || word == u"%F" || word == u"%u" || word == u"%U") {
            args << (word.at(1).toLower() == u'f' ? path : url);
            tookFile = true;
            continue;
        }
        if (word == u"%i") {
            if (!app.icon.isEmpty())
                args << "--icon" << app.icon.toUtf8();
            continue;
        }
        QByteArray arg;
        bool onlyCodes = true;
        for (qsizetype k = 0; k < word.size(); ++k) {
            if (word.at(k) != u'%' || k + 1 == word.size()) {
                arg += QStringView(word).mid(k, 1).toUtf8();
                onlyCodes = false;
                continue;
            }
            switch (word.at(++k).unicode()) {
            case '%':
                arg += '%';
                onlyCodes = false;
                break;
            case 'f':
            case 'F':
                arg += path;
                tookFile = true;
                break;
            case 'u':
            case 'U':
                arg += url;
                tookFile = true;
                break;
            case 'c':
                arg += app.name.toUtf8();
                break;
            case 'k':
                arg += QFile::encodeName(app.file);
                break;
            default: // %i inside a word, the deprecated codes and unknown ones stand for nothing
                break;
            }
        }
        if (!arg.isEmpty() || !onlyCodes)
            args << arg;
    }
    // A program registered for the type that names no file in Exec still gets it.
    if (!tookFile)
        args << path;
    return args;
}

} // namespace pikora::mimeApps
