#include "base/profile.h"
#include "base/logging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace pikora::profile {

namespace {

// A settings file is a few hundred bytes; a larger one than this is not ours: it is neither
// read nor rewritten, so nothing of it is lost. Reading costs a few times the file's size.
constexpr qint64 kMaxFileSize = 1024 * 1024;
// A write is a few milliseconds; a holder this much slower is stuck.
constexpr int kLockTimeoutMs = 3000;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}
bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The raw line's bytes and a decoded value are trimmed by the same rule.
template <typename View> View trimmedView(View s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}
QByteArrayView trimmed(QByteArrayView s)
{
    return trimmedView(s);
}
QStringView trimmed(QStringView s)
{
    return trimmedView(s);
}

// Each line is decoded on its own, so invalid UTF-8 in one line cannot disturb another. A
// U+FEFF at the start of a name or value is a letter of it (fromUtf8 would drop it); only the
// file's own byte-order mark is skipped, by classify().
QString decode(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A line views the file's bytes (or a text of the document's own, once written), so that a file
// of short lines costs a few times its size, not a few allocations a line.
struct Line {
    enum Kind : quint8 { Other, Section, Key };
    QByteArrayView raw; // without its line ending
    QByteArrayView eol; // "\n", "\r\n", or "" for a last line without one
    Kind kind = Other;
    qint32 nameStart = 0, nameSize = 0; // section or key name in raw, trimmed
    qint32 valueStart = -1;             // offset of the value in raw, -1 for a key line without "="

    QString name() const { return decode(raw.sliced(nameStart, nameSize)); }
};

struct Document {
    std::vector<Line> lines;
    QByteArray original;
    std::vector<QByteArray> written; // the texts of new and changed lines, which lines view
    QByteArray eolStyle = "\n";
    bool exists = false;

    QByteArrayView own(QByteArray text)
    {
        written.push_back(std::move(text));
        return written.back();
    }
};

Line classify(QByteArrayView raw, QByteArrayView eol, bool first)
{
    Line line;
    line.raw = raw;
    line.eol = eol;
    QByteArrayView body(line.raw);
    if (first && body.startsWith("\xEF\xBB\xBF"))
        body = body.sliced(3);
    const QByteArrayView t = trimmed(body);
    if (t.isEmpty() || t[0] == ';' || t[0] == '#')
        return line;
    if (t[0] == '[') {
        const qsizetype close = t.lastIndexOf(']');
        if (close > 0) {
            line.kind = Line::Section;
            const QByteArrayView name = trimmed(t.sliced(1, close - 1));
            line.nameStart = qint32(name.data() - line.raw.data());
            line.nameSize = qint32(name.size());
            return line;
        }
    }
    const qsizetype eq = t.indexOf('=');
    const QByteArrayView name = trimmed(eq < 0 ? t : t.first(eq));
    if (name.isEmpty())
        return line;
    line.kind = Line::Key;
    line.nameStart = qint32(name.data() - line.raw.data());
    line.nameSize = qint32(name.size());
    if (eq >= 0) {
        // Offset of the value in raw: past "=" and the blanks after it.
        qsizetype v = (t.data() - line.raw.data()) + eq + 1;
        while (v < line.raw.size() && isBlank(line.raw[v]))
            ++v;
        line.valueStart = qint32(v);
    }
    return line;
}

QString valueOf(const Line& line)
{
    QString v = decode(trimmed(QByteArrayView(line.raw).sliced(line.valueStart)));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.sliced(1, v.size() - 2);
    return v;
}

void parse(QByteArray bytes, Document& doc)
{
    doc.original = std::move(bytes);
    const QByteArrayView data(doc.original);
    doc.lines.reserve(size_t(data.count('\n')) + 1);
    bool styleFound = false;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype nl = data.indexOf('\n', pos);
        QByteArrayView raw, eol;
        if (nl < 0) {
            raw = data.sliced(pos);
            pos = data.size();
        } else {
            qsizetype end = nl;
            if (end > pos && data[end - 1] == '\r')
                --end;
            raw = data.sliced(pos, end - pos);
            eol = data.sliced(end, nl + 1 - end);
            pos = nl + 1;
            if (!styleFound) {
                doc.eolStyle = eol.toByteArray();
                styleFound = true;
            }
        }
        doc.lines.push_back(classify(raw, eol, doc.lines.empty()));
    }
}

enum class Load { Ok, Missing, Failed };

Load load(const QString& file, Document& doc, qint64 limit)
{
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink())
        return Load::Missing;
    // Only a regular file is read: a FIFO would block, a directory has no text.
    if (!info.isFile())
        return Load::Failed;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return Load::Failed;
    if (f.size() > limit)
        return Load::Failed;
    // In pieces: read(limit + 1) would allocate the whole limit for a file of a few lines.
    QByteArray data;
    data.reserve(qsizetype(std::min(f.size(), limit)) + 1);
    char chunk[65536];
    while (data.size() <= limit) {
        const qint64 n = f.read(chunk, std::min<qint64>(sizeof chunk, limit + 1 - data.size()));
        if (n <= 0)
            break;
        data.append(chunk, qsizetype(n));
    }
    if (f.error() != QFileDevice::NoError || data.size() > limit)
        return Load::Failed;
    parse(std::move(data), doc);
    doc.exists = true;
    return Load::Ok;
}

// Index of the first section header of that name, or -1.
qsizetype findSection(const Document& doc, QStringView section, qsizetype from = 0)
{
    for (qsizetype i = from; i < qsizetype(doc.lines.size()); ++i) {
        const Line& l = doc.lines[size_t(i)];
        if (l.kind == Line::Section && sameName(l.name(), section))
            return i;
    }
    return -1;
}

// One past the last line of the section whose header is at index header.
qsizetype sectionEnd(const Document& doc, qsizetype header)
{
    qsizetype i = header + 1;
    while (i < qsizetype(doc.lines.size()) && doc.lines[size_t(i)].kind != Line::Section)
        ++i;
    return i;
}

// withValue: only a line with "=" counts, as for reading, where a line without one is no
// setting; a write also finds such a line and gives it its value.
qsizetype findKey(const Document& doc, qsizetype header, QStringView key, bool withValue)
{
    const qsizetype end = sectionEnd(doc, header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const Line& l = doc.lines[size_t(i)];
        if (l.kind == Line::Key && (!withValue || l.valueStart >= 0) && sameName(l.name(), key))
            return i;
    }
    return -1;
}

bool hasLineBreak(QStringView s)
{
    return s.contains(u'\n') || s.contains(u'\r');
}

// A text that does not survive the trip through UTF-8 (a lone surrogate) cannot be stored.
bool encodable(const QString& s)
{
    return QString::fromUtf8(s.toUtf8()) == s;
}

bool isQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

// Blanks at the ends would be trimmed on reading and outer quotes stripped; quoting keeps both.
// A value that is itself in double quotes goes in single ones: reading strips one pair, and
// no reader takes '"v"' for two empty texts around v, as one may ""v"".
QByteArray encodeValue(const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    if (value.isEmpty())
        return utf8;
    const QChar first = value.front(), last = value.back();
    if (!isBlank(first) && !isBlank(last) && !isQuote(first) && !isQuote(last))
        return utf8;
    const char quote =
        (first == u'"' || last == u'"') && first != u'\'' && last != u'\'' ? '\'' : '"';
    return quote + utf8 + quote;
}

void insertLine(Document& doc, qsizetype at, QByteArray raw)
{
    if (at > 0 && doc.lines[size_t(at - 1)].eol.isEmpty())
        doc.lines[size_t(at - 1)].eol = doc.eolStyle;
    Line line;
    line.raw = doc.own(std::move(raw));
    line.eol = doc.eolStyle;
    doc.lines.insert(doc.lines.begin() + at, std::move(line));
}

// The start of our temporary files' names beside a settings file: ".NAME." and six letters.
QString temporaryPrefix(const QFileInfo& info)
{
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.';
}

// A write killed between its temporary file and the rename leaves the file behind. Called
// under the lock, so no writer of ours is between the two now: what is left is debris.
void removeStaleTemporaries(const QFileInfo& info)
{
    const QString prefix = u'.' + info.fileName() + u'.';
    const QDir dir(info.absolutePath());
    const QStringList names = dir.entryList({prefix + QStringLiteral("??????")},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QStringView letters = QStringView(name).sliced(prefix.size());
        if (!std::all_of(letters.begin(), letters.end(),
                         [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 128; }))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(path.constData());
    }
}

// The file a settings path stands for. A symbolic link is followed only when it belongs to the
// user running us, as the kernel's protected_symlinks does: a link someone else put in our
// place must not make us read or replace the file it names. nullopt when refused.
std::optional<QString> resolveOwnLinks(const QString& file)
{
    QByteArray path = QFile::encodeName(QFileInfo(file).absoluteFilePath());
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return QDir::cleanPath(QFile::decodeName(path));
        if (st.st_uid != ::geteuid())
            return std::nullopt;
        QByteArray link(qsizetype(st.st_size > 0 ? st.st_size : 255) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), link.data(), size_t(link.size()));
        if (n <= 0 || n >= link.size())
            return std::nullopt; // changed while we looked
        link.truncate(n);
        if (!link.startsWith('/'))
            link = path.first(path.lastIndexOf('/') + 1) + link;
        path = link;
    }
    return std::nullopt; // a loop of links
}

// An advisory lock held over one read-modify-write, so that two viewers closing at the same
// moment do not each write back what they read before the other's update. The file itself is
// locked; as every write replaces it by a rename, a lock won on a file that has since been
// replaced is worthless and is taken again on the new one. The wait is bounded: a stuck holder
// costs one slow write, never a hung viewer.
class WriteLock {
public:
    WriteLock(const QString& file, int timeoutMs)
    {
        const QByteArray path = QFile::encodeName(file);
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            bool created = false;
            int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT) {
                fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            0666);
                if (fd < 0 && errno == EEXIST)
                    continue; // another writer made it meanwhile
                created = fd >= 0;
            }
            if (fd < 0 && errno == EACCES)
                fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                return; // cannot be locked; the write itself will say whether it can be made
            int locked;
            while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK &&
                   !deadline.hasExpired())
                ::usleep(5000);
            struct stat held {
            }, now{};
            if (locked == 0 && ::fstat(fd, &held) == 0 && ::stat(path.constData(), &now) == 0 &&
                held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
                fd_ = fd;
                created_ = created;
                path_ = path;
                return;
            }
            const int why = errno;
            ::close(fd);
            if (locked != 0) {
                timedOut_ = why == EWOULDBLOCK;
                return; // timed out, or a file system without locks
            }
        }
    }
    ~WriteLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool held() const { return fd_ >= 0; }
    bool timedOut() const { return timedOut_; }
    // The empty file made only to be locked goes again when nothing replaced it.
    void discardCreated()
    {
        struct stat held {
        }, now{};
        if (created_ && ::fstat(fd_, &held) == 0 && held.st_size == 0 &&
            ::stat(path_.constData(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            ::unlink(path_.constData());
        created_ = false;
    }
    bool created() const { return created_; }

private:
    int fd_ = -1;
    bool created_ = false;
    bool timedOut_ = false;
    QByteArray path_;
};

// Writes the whole text to a new file beside the old one, forces it to the disk, and renames it
// over the old: a crash or a full disk leaves the old file or the new one, never a part.
// (QSaveFile takes a short write for success, so the loop is ours.)
bool replaceFile(const QString& target, const QByteArray& data)
{
    const QFileInfo info(target);
    QByteArray tmp = QFile::encodeName(temporaryPrefix(info) + QStringLiteral("XXXXXX"));
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat old {};
    if (::stat(QFile::encodeName(target).constData(), &old) == 0) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        (void)!::fchown(fd, old.st_uid, old.st_gid); // only root can, and then it should
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.constData(), QFile::encodeName(target).constData()) == 0;
    if (!ok) {
        ::unlink(tmp.constData());
        return false;
    }
    const int dir = ::open(QFile::encodeName(info.absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // the rename itself reaches the disk
        ::close(dir);
    }
    return true;
}

bool save(const Document& doc, const QString& file)
{
    QByteArray out;
    out.reserve(doc.original.size() + 64);
    for (const Line& l : doc.lines) {
        out.append(l.raw);
        out.append(l.eol);
    }
    if (doc.exists && out == doc.original)
        return true;
    return replaceFile(file, out);
}

void setKey(Document& doc, const QString& section, const QString& key, const QString& value)
{
    const QByteArray encoded = encodeValue(value);
    const QString sec = trimmed(section).toString();
    const QString k = trimmed(key).toString();
    qsizetype header = findSection(doc, sec);
    if (header < 0) {
        qsizetype at = qsizetype(doc.lines.size());
        if (at > 0 && !trimmed(doc.lines.back().raw).isEmpty())
            insertLine(doc, at++, QByteArray());
        insertLine(doc, at++, '[' + sec.toUtf8() + ']');
        insertLine(doc, at, k.toUtf8() + '=' + encoded);
        return;
    }
    const qsizetype found = findKey(doc, header, k, false);
    if (found >= 0) {
        Line& l = doc.lines[size_t(found)];
        if (l.valueStart >= 0) {
            l.raw = doc.own(l.raw.first(l.valueStart).toByteArray() + encoded);
        } else {
            QByteArrayView body(l.raw);
            while (!body.isEmpty() && isBlank(body.back()))
                body.chop(1);
            l.raw = doc.own(body.toByteArray() + '=' + encoded);
        }
        return;
    }
    // A new key goes after the section's last key, so comments and blank lines that lead into
    // the next section stay where they are.
    qsizetype at = header + 1;
    const qsizetype end = sectionEnd(doc, header);
    for (qsizetype i = header + 1; i < end; ++i)
        if (doc.lines[size_t(i)].kind == Line::Key)
            at = i + 1;
    insertLine(doc, at, k.toUtf8() + '=' + encoded);
}

void removeKey(Document& doc, const QString& section, const QString& key)
{
    const qsizetype header = findSection(doc, trimmed(section));
    if (header < 0)
        return;
    const QStringView k = trimmed(key);
    // Every copy goes: a later duplicate would otherwise show through on the next read.
    for (qsizetype i = sectionEnd(doc, header) - 1; i > header; --i) {
        const Line& l = doc.lines[size_t(i)];
        if (l.kind == Line::Key && sameName(l.name(), k))
            doc.lines.erase(doc.lines.begin() + i);
    }
}

void removeSection(Document& doc, const QString& section)
{
    const QStringView sec = trimmed(section);
    qsizetype header;
    while ((header = findSection(doc, sec)) >= 0) {
        // The header and its keys go, with what lies between them; the comments and blank
        // lines after the last key lead into whatever follows and stay.
        qsizetype last = header;
        const qsizetype end = sectionEnd(doc, header);
        for (qsizetype i = header + 1; i < end; ++i)
            if (doc.lines[size_t(i)].kind == Line::Key)
                last = i;
        doc.lines.erase(doc.lines.begin() + header, doc.lines.begin() + last + 1);
    }
}

} // namespace

QString getString(const QString& section, const QString& key, const QString& defaultValue,
                  const QString& file, int bufferSize)
{
    // The default loses its trailing blanks as a stored value does.
    QStringView given(defaultValue);
    while (!given.isEmpty() && isBlank(given.back()))
        given.chop(1);
    QString result = given.size() == defaultValue.size() ? defaultValue : given.toString();
    Document doc;
    const std::optional<QString> target = resolveOwnLinks(file);
    const Load loaded = target ? load(*target, doc, kMaxFileSize) : Load::Missing;
    if (loaded == Load::Failed)
        qCWarning(lcSettings, "cannot read [%s] %s from %s: the default is used",
                  qUtf8Printable(section), qUtf8Printable(key), qUtf8Printable(file));
    if (loaded == Load::Ok) {
        const qsizetype header = findSection(doc, trimmed(section));
        if (header >= 0) {
            const qsizetype found = findKey(doc, header, trimmed(key), true);
            if (found >= 0)
                result = valueOf(doc.lines[size_t(found)]);
        }
    }
    // The caller's buffer holds bufferSize - 1 characters and the terminator; a pair of
    // surrogates counts as one character and is never split.
    const qsizetype room = qMax(0, bufferSize - 1);
    qsizetype units = 0;
    for (qsizetype chars = 0; units < result.size() && chars < room; ++chars)
        units += (result[units].isHighSurrogate() && units + 1 < result.size() &&
                  result[units + 1].isLowSurrogate())
                     ? 2
                     : 1;
    if (units < result.size())
        result.truncate(units);
    return result;
}

bool writeString(const QString& section, const std::optional<QString>& key,
                 const std::optional<QString>& value, const QString& file)
{
    // Texts this format cannot hold are refused before the file is touched: a line break
    // would split the line, "=" would end the key, "]" would end the section name, and a key
    // that begins like a comment or a section header would not read back as a key.
    if (hasLineBreak(section) || section.contains(u']') || !encodable(section))
        return false;
    if (key) {
        const QStringView k = trimmed(*key);
        if (k.isEmpty() || hasLineBreak(*key) || key->contains(u'=') || !encodable(*key) ||
            k.front() == u';' || k.front() == u'#' || k.front() == u'[')
            return false;
    }
    if (value && (hasLineBreak(*value) || !encodable(*value)))
        return false;

    const std::optional<QString> target = resolveOwnLinks(file);
    if (!target)
        return false; // someone else's link: nothing is touched
    const QFileInfo info(*target);
    if (!key || !value) {
        struct stat st {};
        if (::lstat(QFile::encodeName(*target).constData(), &st) != 0 && errno == ENOENT)
            return true; // nothing to remove from a file that is not there
    }
    WriteLock lock(*target, kLockTimeoutMs);
    if (lock.held())
        removeStaleTemporaries(info);
    else if (lock.timedOut())
        qCWarning(lcSettings, "%s could not be locked; writing without the lock",
                  qPrintable(QDir::toNativeSeparators(*target)));

    Document doc;
    if (load(*target, doc, kMaxFileSize) == Load::Failed)
        return false; // what we cannot read we must not replace
    if (lock.created())
        doc.exists = false; // made empty just now, only to hold the lock
    if (!key)
        removeSection(doc, section);
    else if (!value)
        removeKey(doc, section, *key);
    else
        setKey(doc, section, *key, *value);
    const bool saved = (!doc.exists && doc.lines.empty()) || save(doc, *target);
    if (lock.held())
        lock.discardCreated();
    return saved;
}

void survivesFileSizeLimit()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace pikora::profile
