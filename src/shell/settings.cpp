#include "platform/file_names.h"
#include "platform/logging.h"
#include "platform/profile.h"
#include "shell/basPikora.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString basPikora::strIniFile;

namespace {
QString chooseFile(const QString& strFile)
{
    if (!strFile.isEmpty())
        return strFile;
    if (basPikora::strIniFile.isEmpty()) {
        const QFileInfo exe(QCoreApplication::applicationFilePath());
        basPikora::strIniFile = basPikora::SettingsFilePath(
            QDir::toNativeSeparators(exe.absolutePath()), exe.completeBaseName());
    }
    return basPikora::strIniFile;
}
} // namespace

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
