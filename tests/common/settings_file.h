#pragma once
// The settings file of a test's own. The window and the folder load read and write it, so a
// test points it into its temporary folder before it makes a window.

#include "files.h"
#include "shell/basPikora.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace testfile {

// The settings file becomes pikora.ini in `dir`, as it stands; returns its path.
inline QString useSettingsIn(const QTemporaryDir& dir)
{
    basPikora::strIniFile = dir.filePath(QStringLiteral("pikora.ini"));
    return basPikora::strIniFile;
}

// The same, with no file there yet, so the test starts without settings.
inline QString freshSettingsIn(const QTemporaryDir& dir)
{
    const QString path = useSettingsIn(dir);
    QFile::remove(path);
    return path;
}

// A settings file whose "Last Path" is `folder`: the start-up load then reads that folder.
inline bool settingsWithLastPath(const QTemporaryDir& dir, const QString& folder)
{
    return write(useSettingsIn(dir), "[Main]\nLast Path=" + QFile::encodeName(folder) + "\n");
}

} // namespace testfile
