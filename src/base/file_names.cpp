/*
 * Converts file names between raw bytes and QString without losing bytes that are not valid UTF-8.
 * Decoding turns each such byte into a lone low surrogate, and encoding turns it back into the
 * same byte, so a decoded name encodes to its original bytes. The file URL is percent-encoded from
 * those bytes, not from the QString's text.
 */
#include "base/file_names.h"

#include <QByteArrayView>
#include <QDir>

namespace pikora::fileName {

namespace {

bool isEscape(char16_t u)
{
    // A byte below 0x80 is valid on its own, so escapes start at 0xDC80.
    return u >= 0xDC80 && u <= 0xDCFF;
}

} // namespace

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 if the bytes there are not one.
int utf8SequenceLength(const uchar* p, qsizetype left)
{
    // Read before left is tested, so the caller must have at least one byte.
    const uchar c = p[0];
    int n = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms fail on min: C0 AF gives 0x2F, below 0x80. Surrogates must fail too: ED B2 80
    // would give 0xDC80, the escape of byte 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

QString decode(const QByteArray& bytes)
{
    if (QByteArrayView(bytes).isValidUtf8())
        return QString::fromUtf8(bytes);
    QString out;
    out.reserve(bytes.size());
    const uchar* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const int n = utf8SequenceLength(p + i, size - i);
        if (n == 0) {
            // Only one byte is consumed, so a valid sequence right after it is still found.
            out += QChar(char16_t(0xDC00 + p[i]));
            ++i;
        } else {
            out += QString::fromUtf8(reinterpret_cast<const char*>(p + i), n);
            i += n;
        }
    }
    return out;
}

QByteArray encode(const QString& name)
{
    const qsizetype size = name.size();
    qsizetype i = 0;
    // Only a low surrogate not preceded by a high one is an escaped byte.
    auto escapedAt = [&](qsizetype k) {
        // U+1F480 is D83D DC80: its low half lies in the escape range but belongs to the pair.
        return isEscape(name.at(k).unicode()) && (k == 0 || !name.at(k - 1).isHighSurrogate());
    };
    while (i < size && !escapedAt(i))
        ++i;
    if (i == size)
        return name.toUtf8();
    QByteArray out = QStringView(name).left(i).toUtf8();
    while (i < size) {
        if (escapedAt(i)) {
            out += char(name.at(i).unicode() - 0xDC00);
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < size && !escapedAt(j))
            ++j;
        out += QStringView(name).mid(i, j - i).toUtf8();
        i = j;
    }
    return out;
}

QString join(const QString& folder, const QString& name)
{
    // The root "/" must not give "//name".
    if (folder.isEmpty() || folder.endsWith(QDir::separator()))
        return folder + name;
    return folder + QDir::separator() + name;
}

QUrl url(const QString& path)
{
    return QUrl::fromEncoded("file://" + encode(path).toPercentEncoding("/"), QUrl::StrictMode);
}

} // namespace pikora::fileName
