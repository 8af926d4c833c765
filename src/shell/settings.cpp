#include "base/file_names.h"
#include "base/logging.h"
#include "base/profile.h"
#include "shell/basPikora.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString basPikora::strIniFile;

namespace {
// Whether the file in use is the per-user one, whose folder a first write may have to make.
bool usingUserFile = false;

bool canAccess(const QString& path, int mode)
{
    // The effective user decides what the process may open, not the real one.
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), mode, AT_EACCESS) == 0;
}

QString chooseFile(const QString& strFile)
{
    if (!strFile.isEmpty())
        return strFile;
    if (basPikora::strIniFile.isEmpty()) {
        const QFileInfo exe(QCoreApplication::applicationFilePath());
        const QString beside = basPikora::SettingsFilePath(
            QDir::toNativeSeparators(exe.absolutePath()), exe.completeBaseName());
        basPikora::strIniFile =
            basPikora::ChooseSettingsFile(beside, basPikora::UserSettingsFile());
        usingUserFile = basPikora::strIniFile != beside;
    }
    return basPikora::strIniFile;
}
} // namespace

QString basPikora::UserSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/pikora/pikora.ini");
}

QString basPikora::ChooseSettingsFile(const QString& strBeside, const QString& strPerUser)
{
    struct stat st {};
    if (::stat(QFile::encodeName(strBeside).constData(), &st) == 0)
        return S_ISREG(st.st_mode) && canAccess(strBeside, R_OK) ? strBeside : strPerUser;
    // Missing: used when it can be made there.
    const QString folder = QFileInfo(strBeside).absolutePath();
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

std::int32_t basPikora::WriteSetting(const QString& strSection, const QString& strKey,
                                     const QString& strValue, const QString& strFile)
{
    const QString file = chooseFile(strFile);
    bool written;
    if (usingUserFile && file == strIniFile)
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
    return written ? 1 : 0;
}
