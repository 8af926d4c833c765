#pragma once
// The module of settings and shell services: the settings file and the folder dialog.
#include <QString>
#include <QVariant>
#include <cstdint>

class QWidget;

namespace basPikora {

// The settings file's path, fixed by the first call that needs it.
extern QString strIniFile;

// settings.cpp
QString ReadSetting(const QString& strSection, const QString& strKey,
                    const QString& strDefault = QString(), const QString& strFile = QString());
std::int32_t WriteSetting(const QString& strSection, const QString& strKey,
                          const QString& strValue, const QString& strFile = QString());
// The file-choice rule: directory, separator unless present, base name, ".ini".
QString SettingsFilePath(const QString& strExeDir, const QString& strExeBaseName);

// folder_dialog.cpp
QString ShowFolderDialog(QWidget* lngOwner, const QString& strTitle,
                         const QVariant& varStart = QVariant(),
                         const QVariant& varRoot = QVariant());

} // namespace basPikora
