#pragma once
// Names more than one file relies on: the settings file's section, the form's window states
// and the status-bar panel that shows the path. The files the viewer lists by default follow
// from the format table (picture::defaultFilePattern).
#include <QLatin1StringView>

namespace pikora {

// The settings file's one section; its keys are in shell/settings.h.
inline constexpr QLatin1StringView kSettingsSection{"Main"};

// The status bar's panels, numbered from 1: the folder picture, then the path.
inline constexpr int kFolderPanel = 1;
inline constexpr int kPathPanel = 2;

// The form's window state, with the values of the original's WindowState property.
enum class FormState { Normal = 0, Minimized = 1, Maximized = 2 };

} // namespace pikora
