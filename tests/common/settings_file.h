#pragma once
// The settings file of a test's own: pikora.ini in the test's temporary folder, passed to the
// window it makes and to the settings functions it calls.

#include "files.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace pikora::testfile {

// The settings file in `dir`, as it stands.
inline QString settingsIn(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("pikora.ini"));
}

// The same, with no file there yet, so the test starts without settings.
inline QString freshSettingsIn(const QTemporaryDir& dir)
{
    const QString path = settingsIn(dir);
    QFile::remove(path);
    return path;
}

// A settings file whose "Last Path" is `folder`: the start-up load then reads that folder.
inline bool settingsWithLastPath(const QTemporaryDir& dir, const QString& folder)
{
    return write(settingsIn(dir), "[Main]\nLast Path=" + QFile::encodeName(folder) + "\n");
}

} // namespace pikora::testfile
