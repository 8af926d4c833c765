#pragma once
// Where failures the window does not show are reported, each once. A file that did not load is
// info (a folder of photos may hold many); something the user asked for that did not happen is
// a warning. Info is off unless asked for: QT_LOGGING_RULES="pikora.*.info=true".
#include <QLoggingCategory>

namespace pikora {

Q_DECLARE_LOGGING_CATEGORY(lcLoader)   // pikora.loader: picture files the build could not read
Q_DECLARE_LOGGING_CATEGORY(lcFolder)   // pikora.folder: folders that could not be read
Q_DECLARE_LOGGING_CATEGORY(lcSettings) // pikora.settings: the settings file
Q_DECLARE_LOGGING_CATEGORY(lcShell)    // pikora.shell: the desktop's opener and the clipboard
Q_DECLARE_LOGGING_CATEGORY(lcCache) // pikora.cache: a thumbnail cache folder refused or unwritable

} // namespace pikora
