#pragma once
// Whole files in and out, for the fixtures tests write and the results they read back.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace pikora::testfile {

// The whole file, or `missing` when it cannot be read.
inline QByteArray bytes(const QString& path, const QByteArray& missing = QByteArray())
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : missing;
}

// Replaces the file with `data`; false when it could not be written whole.
[[nodiscard]] inline bool write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace pikora::testfile
