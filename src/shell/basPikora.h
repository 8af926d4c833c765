#pragma once
// The module of settings and shell services: the settings file and the folder dialog.
#include <QString>
#include <QVariant>
#include <cstdint>

class QWidget;
namespace pikora::shell {
class FolderDialogHandle;
}

namespace pikora::basPikora {

// settings.cpp
// Without a file, these read and write SettingsFile().
QString ReadSetting(const QString& strSection, const QString& strKey,
                    const QString& strDefault = QString(), const QString& strFile = QString());
std::int32_t WriteSetting(const QString& strSection, const QString& strKey, const QString& strValue,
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
// The dialog's callback: on initialisation it selects the start folder (lpData); it does
// nothing for any other message and returns 0 for every one.
std::int32_t BrowseCallbackProc(shell::FolderDialogHandle* hwnd, std::uint32_t uMsg,
                                std::intptr_t lParam, const QString& lpData);

} // namespace pikora::basPikora
