#pragma once
// File names as bytes and as text, without loss. A Unix file name is any byte string; Qt's own
// conversion replaces bytes that are not UTF-8 with U+FFFD, after which the file can no longer
// be opened by its name. Here each such byte becomes a lone low surrogate U+DC80..U+DCFF (which
// no valid UTF-8 produces) and turns back into the same byte.
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace pikora::fileName {

QString decode(const QByteArray& bytes);
QByteArray encode(const QString& name);
// The length (1 to 4) of the well-formed UTF-8 sequence at p, with `left` bytes there: no
// overlong form, surrogate or code point beyond U+10FFFF; 0 when there is none.
int utf8SequenceLength(const uchar* p, qsizetype left);
// The file URL of an absolute path, naming the path's own bytes (an escaped byte becomes that
// byte percent-encoded, where QUrl::fromLocalFile would encode the surrogate).
QUrl url(const QString& path);

// folder, a separator unless folder is empty or already ends in one, then name. With an empty
// name it is the folder as the path panel shows it.
QString join(const QString& folder, const QString& name = QString());

} // namespace pikora::fileName
