#pragma once
// Names more than one file relies on: the settings file's section and keys, the form's window
// states and the status-bar panel that shows the path. The files the viewer lists by default
// follow from the format table (picture::defaultFilePattern).
#include <QLatin1StringView>

namespace pikora {

// The settings file: one section, and these keys in it. Renaming one loses users' settings.
inline constexpr QLatin1StringView kSettingsSection{"Main"};
inline constexpr QLatin1StringView kKeyWindowPosition{"Window Position"};
inline constexpr QLatin1StringView kKeyMaximized{"Maximized"};
inline constexpr QLatin1StringView kKeyLastPath{"Last Path"};
inline constexpr QLatin1StringView kKeyThumbnailCache{"Thumbnail Cache"};
inline constexpr QLatin1StringView kKeyFilePattern{"File Pattern"};

// The status bar's panels, numbered from 1: the folder picture, then the path.
inline constexpr int kFolderPanel = 1;
inline constexpr int kPathPanel = 2;

} // namespace pikora

// The form's window state, with the values of the original's WindowState property.
enum class FormState { Normal = 0, Minimized = 1, Maximized = 2 };
