#pragma once
// INI profile functions with the original platform's semantics: sections and keys matched
// without regard to letter case, blanks around "=" and at the ends of values trimmed, values
// in double or single quotes unquoted, CRLF and LF both read. Writes replace the file
// atomically under an advisory lock and keep every other line of a hand-edited file as it was.
// A symbolic link is followed only when it belongs to the user running the process.
#include <QString>
#include <optional>

namespace pikora::profile {

// The value of key in section, or defaultValue when absent, cut to bufferSize - 1 characters.
QString getString(const QString& section, const QString& key, const QString& defaultValue,
                  const QString& file, int bufferSize = 2048);

// Sets key=value; a null value removes the key; a null key removes the section. Returns false
// (and changes nothing) when the file cannot be written or the text cannot be stored.
bool writeString(const QString& section, const std::optional<QString>& key,
                 const std::optional<QString>& value, const QString& file);

// A write past the process's file-size limit then fails and keeps the old file, instead of the
// signal ending the process. For the programs' start.
void survivesFileSizeLimit();

} // namespace pikora::profile
