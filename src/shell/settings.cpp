#include "platform/file_names.h"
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
    if (!strKey.isEmpty() && !strValue.isEmpty())
        return profile::writeString(strSection, strKey, strValue, file) ? 1 : 0;
    if (!strKey.isEmpty())
        return profile::writeString(strSection, strKey, std::nullopt, file) ? 1 : 0;
    return profile::writeString(strSection, std::nullopt, std::nullopt, file) ? 1 : 0;
}
