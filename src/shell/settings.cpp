#include "shell/settings.h"
#include "base/file_names.h"
#include "base/logging.h"
#include "base/profile.h"
#include "picture/format_table.h"
#include "shell/basPikora.h"
#include "shell/names.h"
#include "shell/start_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pikora {

namespace {
// The file the choice rule picked, fixed by the first call that needs it, and whether it is
// the per-user one, whose folder a first write may have to make.
QString chosenFile;
// Whether the file in use is the per-user one, whose folder a first write may have to make.
bool usingUserFile = false;

bool canAccess(const QString& path, int mode)
{
    // The effective user decides what the process may open, not the real one.
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), mode, AT_EACCESS) == 0;
}

QString chooseFile(const QString& strFile)
{
    return strFile.isEmpty() ? basPikora::SettingsFile() : strFile;
}
} // namespace

QString basPikora::SettingsFile()
{
    if (chosenFile.isEmpty()) {
        const QFileInfo exe(QCoreApplication::applicationFilePath());
        const QString beside =
            SettingsFilePath(QDir::toNativeSeparators(exe.absolutePath()), exe.completeBaseName());
        chosenFile = ChooseSettingsFile(beside, UserSettingsFile());
        usingUserFile = chosenFile != beside;
    }
    return chosenFile;
}

QString basPikora::UserSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/pikora/pikora.ini");
}

QString basPikora::ChooseSettingsFile(const QString& strBeside, const QString& strPerUser)
{
    struct stat st {};
    // An existing file needs only read access to be chosen; write access isn't checked. A folder
    // of that name leads to the per-user file.
    if (::stat(QFile::encodeName(strBeside).constData(), &st) == 0)
        return S_ISREG(st.st_mode) && canAccess(strBeside, R_OK) ? strBeside : strPerUser;
    // Missing: used when it can be made there.
    const QString folder = QFileInfo(strBeside).absolutePath();
    // When the folder itself is missing, stat gives ENOENT too, but canAccess then fails and the
    // per-user file is chosen.
    return errno == ENOENT && canAccess(folder, W_OK | X_OK) ? strBeside : strPerUser;
}

QString basPikora::SettingsFilePath(const QString& strExeDir, const QString& strExeBaseName)
{
    return fileName::join(strExeDir, strExeBaseName + QStringLiteral(".ini"));
}

QString basPikora::ReadSetting(const QString& strSection, const QString& strKey,
                               const QString& strDefault, const QString& strFile)
{
    return profile::getString(strSection, strKey, strDefault, chooseFile(strFile));
}

bool basPikora::WriteSetting(const QString& strSection, const QString& strKey,
                             const QString& strValue, const QString& strFile)
{
    const QString file = chooseFile(strFile);
    bool written;
    if (usingUserFile && file == chosenFile)
        QDir().mkpath(QFileInfo(file).absolutePath());
    if (!strKey.isEmpty() && !strValue.isEmpty())
        written = profile::writeString(strSection, strKey, strValue, file);
    else if (!strKey.isEmpty())
        written = profile::writeString(strSection, strKey, std::nullopt, file);
    else
        written = profile::writeString(strSection, std::nullopt, std::nullopt, file);
    if (!written)
        qCWarning(lcSettings, "cannot write [%s] %s to %s", qUtf8Printable(strSection),
                  qUtf8Printable(strKey), qUtf8Printable(file));
    return written;
}

namespace {

// Every key: its name in the file, and the text that stands for it when it is absent. The
// parsers are the typed readers below. Renaming a key loses users' settings.
struct KeyRow {
    shell::SettingKey key;
    QLatin1StringView name;
    QString (*absent)();
};
const KeyRow kKeys[] = {
    {shell::SettingKey::WindowPosition, QLatin1StringView("Window Position"),
     [] { return QString(); }},
    {shell::SettingKey::Maximized, QLatin1StringView("Maximized"),
     [] { return placement::formatMaximized(false); }},
    {shell::SettingKey::LastPath, QLatin1StringView("Last Path"),
     [] { return shell::DefaultFolder(); }},
    {shell::SettingKey::ThumbnailCache, QLatin1StringView("Thumbnail Cache"),
     [] { return QString(); }},
    {shell::SettingKey::FilePattern, QLatin1StringView("File Pattern"),
     [] { return picture::defaultFilePattern(); }},
};

const KeyRow& row(shell::SettingKey key)
{
    for (const KeyRow& r : kKeys)
        if (r.key == key)
            return r;
    Q_UNREACHABLE();
}

} // namespace

} // namespace pikora

namespace pikora::shell {

QString Settings::name(SettingKey key)
{
    return row(key).name;
}

QString Settings::text(SettingKey key) const
{
    const KeyRow& r = row(key);
    // Some defaults cost a lookup of their own (the start folder asks the desktop and stats
    // it): they are made only for a key the file lacks. A line break is never a stored value.
    static const QString kAbsent = QStringLiteral("\n");
    const QString value = basPikora::ReadSetting(pikora::kSettingsSection, r.name, kAbsent, file_);
    if (value != kAbsent)
        return value;
    return basPikora::ReadSetting(pikora::kSettingsSection, r.name, r.absent(), file_);
}

bool Settings::setText(SettingKey key, const QString& text) const
{
    return basPikora::WriteSetting(pikora::kSettingsSection, row(key).name, text, file_);
}

placement::Rect Settings::windowPosition(const placement::CurrentRect& current) const
{
    return placement::parse(text(SettingKey::WindowPosition), current);
}

bool Settings::setWindowPosition(const placement::Rect& rect) const
{
    return setText(SettingKey::WindowPosition, placement::format(rect));
}

bool Settings::maximized() const
{
    return placement::parseMaximized(text(SettingKey::Maximized));
}

bool Settings::setMaximized(bool maximized) const
{
    return setText(SettingKey::Maximized, placement::formatMaximized(maximized));
}

QString Settings::lastPath() const
{
    return text(SettingKey::LastPath);
}

bool Settings::setLastPath(const QString& folder) const
{
    return setText(SettingKey::LastPath, folder);
}

bool Settings::thumbnailCache() const
{
    return parseThumbnailCache(text(SettingKey::ThumbnailCache));
}

QString Settings::filePattern() const
{
    return parseFilePattern(text(SettingKey::FilePattern));
}

bool parseThumbnailCache(QStringView setting)
{
    const QStringView text = setting.trimmed();
    if (text.compare(u"False", Qt::CaseInsensitive) == 0)
        return false;
    bool isNumber = false;
    const double value = QLocale::c().toDouble(text, &isNumber);
    return !(isNumber && value == 0.0);
}

QString parseFilePattern(const QString& text)
{
    return text.trimmed().isEmpty() ? picture::defaultFilePattern() : text;
}

} // namespace pikora::shell
