#pragma once
// The path given on the command line: `pikora FOLDER` loads that folder at start-up in place of
// the remembered one, `pikora FILE` loads the file's folder and selects the file's tile.
#include <QString>

namespace pikora::shell {

struct StartPath {
    QString folder;  // loaded in place of "Last Path"; empty when the argument is not used
    QString file;    // a name in that folder whose tile is selected after the build, or empty
    QString problem; // why the argument is not used, for the user on stderr
};

// Relative arguments are taken from workingDir. Anything but a folder or a file is refused.
StartPath ResolveStartPath(const QString& argument, const QString& workingDir);

// "Last Path" before anything was stored: the user's picture folder where there is one of its
// own (it exists and is not the home folder itself), else the home folder.
QString DefaultFolder();

} // namespace pikora::shell
