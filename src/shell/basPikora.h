#pragma once
// The module of settings and shell services: the settings file and the folder dialog.
#include <QString>
#include <QVariant>

class QWidget;
namespace pikora::shell {
class FolderDialog;
}

namespace pikora::basPikora {

// settings.cpp
// Without a file, these read and write SettingsFile().
QString ReadSetting(const QString& strSection, const QString& strKey,
                    const QString& strDefault = QString(), const QString& strFile = QString());
// False when the file was not updated.
bool WriteSetting(const QString& strSection, const QString& strKey, const QString& strValue,
                  const QString& strFile = QString());
// The file-choice rule: directory, separator unless present, base name, ".ini".
QString SettingsFilePath(const QString& strExeDir, const QString& strExeBaseName);
// The file beside the executable is the first choice, a portable copy's own; when it can be
// neither read nor created (an installed copy run by a user), the per-user file is used.
QString ChooseSettingsFile(const QString& strBeside, const QString& strPerUser);
// The settings file the programs use: ChooseSettingsFile between the file beside the
// executable and the per-user one, chosen by the first call and kept from then on.
QString SettingsFile();
// $XDG_CONFIG_HOME/pikora/pikora.ini, by default under ~/.config.
QString UserSettingsFile();

// folder_dialog.cpp
QString ShowFolderDialog(QWidget* lngOwner, const QString& strTitle,
                         const QVariant& varStart = QVariant(),
                         const QVariant& varRoot = QVariant());
// The dialog's set-up step: it selects the start folder; empty text selects nothing.
void BrowseCallbackProc(shell::FolderDialog& dialog, const QString& strStart);

} // namespace pikora::basPikora
