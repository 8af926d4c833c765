#include "picture/thumbnail_cache.h"
#include "base/bytes.h"
#include "base/file_names.h"
#include "base/halftone.h"
#include "base/logging.h"
#include "picture/entry_png.h"
#include "picture/format_table.h"
#include "picture/png_chunks.h"
#include "picture/png_reader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pikora::picture {

namespace {

// A normal entry is a few KiB, a large one rarely more than 200; more is not an entry.
constexpr qint64 kMaxEntryBytes = 4 * 1024 * 1024;
// Entries are 256 pixels at most; a larger picture is refused before its pixels exist.
constexpr int kMaxEntrySide = 1024;

const char kUriKey[] = "Thumb::URI";
const char kMTimeKey[] = "Thumb::MTime";
const char kSizeKey[] = "Thumb::Size";
const char kWidthKey[] = "Thumb::Image::Width";
const char kHeightKey[] = "Thumb::Image::Height";
const char kReasonKey[] = "X-Pikora::Reason";

QString software()
{
    return QStringLiteral("Pikora " PIKORA_VERSION);
}

// The size of an entry of `side` for a picture of `full`: the longest side `side`, never
// enlarged, nothing below one pixel.
QSize entrySize(QSize full, int side)
{
    const int longest = qMax(full.width(), full.height());
    if (longest <= side)
        return full;
    const double s = double(side) / double(longest);
    return QSize(qMax(1, qRound(full.width() * s)), qMax(1, qRound(full.height() * s)));
}

bool covers(QSize big, QSize small)
{
    return big.width() >= small.width() && big.height() >= small.height();
}

// The normal entry we write: the drawn size times the largest whole factor that stays within
// 128 pixels and the picture's own size. A tile drawn from it is then the exact area average
// the file gives (2 x 2 entry pixels cover one drawn pixel), where a 128-pixel entry costs
// detailed photos up to 13 dB. Where the drawing is larger, the standard's size.
QSize normalEntrySize(QSize full, QSize drawn)
{
    const int side = ThumbnailCache::kNormal;
    const int longest = qMax(drawn.width(), drawn.height());
    if (drawn.isEmpty() || longest > side)
        return entrySize(full, side);
    int k = side / longest;
    while (k > 1 && !covers(full, drawn * k))
        --k;
    // A picture smaller than twice its drawing keeps its own size, as the file draws from it.
    return k == 1 && side / longest > 1 ? entrySize(full, side) : drawn * k;
}

std::optional<qint64> number(const QString& text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// The whole of a small entry in the folder dirFd, or nothing. A link is not followed: an entry
// is a file of its own.
std::optional<QByteArray> readEntryFile(int dirFd, const QByteArray& name)
{
    const int fd =
        ::openat(dirFd, name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<QByteArray> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= kMaxEntryBytes) {
        QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
        qint64 got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        bytes.truncate(qsizetype(got));
        out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

// The PNG in bytes with its text keys, or a null image; never larger than kMaxEntrySide.
QImage readPng(const QByteArray& bytes)
{
    if (bytes.size() < 8 || std::memcmp(bytes.constData(), "\x89PNG\r\n\x1a\n", 8) != 0)
        return {};
    if (std::optional<QImage> common = detail::entry::read(
            bytes, kMaxEntrySide,
            {kUriKey, kMTimeKey, kSizeKey, kWidthKey, kHeightKey, "Software", kReasonKey}))
        return std::move(*common);
    const detail::Bytes raw{reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()};
    if (!detail::png::refuse(raw).isEmpty())
        return {};
    // Only the short keys read here are kept, each inflated to a few KiB at most.
    const QByteArray kept = detail::png::withoutBulk(
        raw, {kUriKey, kMTimeKey, kSizeKey, kWidthKey, kHeightKey, "Software", kReasonKey});
    QString error;
    return detail::png::read(
        kept.isNull() ? QByteArrayView(bytes) : QByteArrayView(kept),
        QStringLiteral("a thumbnail cache entry"),
        [](QSize size, QString&) {
            return size.width() > 0 && size.height() > 0 && size.width() <= kMaxEntrySide &&
                   size.height() <= kMaxEntrySide;
        },
        error);
}

// Whether an entry stands for the file as it is now. Thumb::Size is optional in entries other
// programs write; ours always carry it, as a file refilled within its second keeps its MTime.
bool matches(const QImage& entry, const FileStamp& file, bool sizeRequired = false)
{
    if (entry.text(QString::fromLatin1(kUriKey)).toUtf8() != file.uri)
        return false;
    if (number(entry.text(QString::fromLatin1(kMTimeKey))) != file.mtime)
        return false;
    const QString size = entry.text(QString::fromLatin1(kSizeKey));
    return size.isEmpty() ? !sizeRequired : number(size) == file.size;
}

// A picture of `full` scaled by one factor and rounded either way on each side has this shape.
bool sameShape(QSize entry, QSize full)
{
    const qint64 cross =
        qint64(entry.width()) * full.height() - qint64(entry.height()) * full.width();
    return std::abs(cross) <= qint64(full.width()) + full.height();
}

// The pixels as the loader gives them.
QImage loaderFormat(const QImage& image)
{
    const QImage::Format want =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    return image.format() == want ? image : image.convertToFormat(want);
}

// What an entry of `image` reads back as: PNG keeps straight alpha, so a premultiplied picture
// goes through it first. The first load then draws exactly what later loads draw.
QImage asStored(const QImage& image)
{
    return image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32) : image;
}

bool makeFolder(const QString& path)
{
    const QByteArray native = fileName::encode(path);
    if (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    const QString parent = QFileInfo(path).path();
    return parent != path && makeFolder(parent) &&
           (::mkdir(native.constData(), 0700) == 0 || errno == EEXIST);
}

std::optional<FileStamp> stampOf(const QString& path)
{
    struct stat st {};
    if (::stat(fileName::encode(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{fileUri(path), qint64(st.st_mtim.tv_sec), qint64(st.st_size)};
}

// Failures that say nothing about the file's content: remembering them would hide a file that
// loads once memory is free or the helper is back.
bool worthRemembering(const QString& reason, const QString& path)
{
    if (reason == QLatin1String("out of memory") || reason == QLatin1String("cancelled") ||
        reason.startsWith(QLatin1String("the metafile helper is missing")) ||
        reason.startsWith(QLatin1String("cannot start the metafile helper")) ||
        reason.startsWith(QLatin1String("the metafile helper took too long")))
        return false;
    return ::access(fileName::encode(path).constData(), R_OK) == 0;
}

// What a file's first bytes say: its family and, where the header gives it at once, its size.
struct Probe {
    Family family = Family::Unknown;
    std::optional<QSize> size;
};

Probe probeFile(const QString& path)
{
    Probe probe;
    const int fd = ::open(fileName::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return probe;
    uchar head[64];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const qint64 n = got > 0 ? got : 0;
    probe.family = sniff(head, n);
    if (const Format* format = formatOf(probe.family); format && format->headerSize)
        probe.size = format->headerSize(fd, detail::Bytes{head, n});
    ::close(fd);
    return probe;
}

// The own size for an entry another program wrote, by the rule of the file's row in formats.def.
std::optional<QSize> foreignEntrySize(const Probe& probe, std::optional<QSize> stated)
{
    const Format* format = formatOf(probe.family);
    if (!format)
        return std::nullopt;
    switch (format->entrySize) {
    case EntrySize::Header:
        return probe.size;
    case EntrySize::Stated:
        return stated;
    case EntrySize::None:
        break;
    }
    return std::nullopt;
}

// What one entry gives for a file: its picture where it can be drawn from, and whether it stands
// for the file at all (another program's valid entry is left alone even where we cannot use it).
struct Examined {
    std::optional<Picture> picture;
    bool valid = false;
    bool ours = false;
};

Examined examineEntry(const QByteArray& bytes, const FileStamp& file,
                      const std::function<QSize(QSize)>& fit, const OwnSize& ownSize)
{
    Examined out;
    const QImage entry = readPng(bytes);
    if (entry.isNull() || !matches(entry, file))
        return out;
    out.valid = true;
    std::optional<QSize> stated;
    const auto w = number(entry.text(QString::fromLatin1(kWidthKey)));
    const auto h = number(entry.text(QString::fromLatin1(kHeightKey)));
    if (w && h && *w > 0 && *h > 0 && *w <= 0x7fffffff && *h <= 0x7fffffff)
        stated = QSize(int(*w), int(*h));
    out.ours = entry.text(QStringLiteral("Software")) == software();
    const QSize full =
        ownSize ? ownSize(stated, out.ours).value_or(QSize()) : stated.value_or(QSize());
    if (full.isEmpty() || qint64(full.width()) * full.height() > kMaxPixels)
        return out;
    // An enlarged or reshaped entry (another orientation, a frame of its own) would not give
    // the file's picture at the file's geometry.
    if (!covers(full, entry.size()) || !sameShape(entry.size(), full))
        return out;
    const QSize drawn = fit ? fit(full) : full;
    if (!covers(entry.size(), drawn))
        return out;
    Picture p;
    p.fullSize = full;
    if (!drawn.isEmpty()) {
        const QImage pixels = loaderFormat(entry);
        p.image = pixels.size() == drawn ? pixels : halftone::stretch(pixels, drawn);
    }
    out.picture = std::move(p);
    return out;
}

// An entry's name: the 16 bytes of an MD5.
using Md5 = std::array<uchar, 16>;

// The MD5 that 32 lower-case hex digits spell, as entry names have them; nothing otherwise.
std::optional<Md5> md5Of(const char* hex)
{
    Md5 out{};
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = uchar(hi << 4 | lo);
    }
    return out;
}

} // namespace

QByteArray fileUri(const QString& absolutePath)
{
    // GLib's set of characters a path keeps as they are; everything else is %XX.
    static const auto kept = [](uchar c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        return std::strchr("-_.!~*'()/&=:@+$,", c) != nullptr && c != 0;
    };
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray path = fileName::encode(QDir::cleanPath(absolutePath));
    QByteArray out = "file://";
    out.reserve(path.size() + 16);
    for (const char ch : path) {
        const auto c = uchar(ch);
        if (kept(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

QString defaultThumbnailCacheRoot()
{
    // A relative XDG_CACHE_HOME is invalid and ignored.
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.cache");
    return QDir::cleanPath(base + QStringLiteral("/thumbnails"));
}

std::optional<QSize> headerSize(const QString& path)
{
    const Probe probe = probeFile(path);
    const Format* format = formatOf(probe.family);
    return format && format->entrySize == EntrySize::Header ? probe.size : std::nullopt;
}

std::optional<Picture> pictureFromEntry(const QByteArray& bytes, const FileStamp& file,
                                        const std::function<QSize(QSize)>& fit,
                                        const OwnSize& ownSize)
{
    return examineEntry(bytes, file, fit, ownSize).picture;
}

// The rows' pays column holds the pixel counts from which writing an entry during the build
// pays, one at a time, as bench/cache_cost measured them: a JPEG of 800 x 600 decodes at its
// reduced scale in 1.3 ms, a PNG of 640 x 480 in 4.7 ms, a GIF of 1024 x 768 in 1.0 ms, a bitmap
// of 2048 x 1536 in 1.3 ms, against 0.015 ms to read an entry and 0.01 ms to encode one; but the
// entry wants the picture decoded at its own size, which for a 320 x 240 JPEG (0.2 ms at the
// drawn size) costs more than the build can spare. Below, a picture larger than an entry gets
// its entry after the build.
bool entryPaysLater(Family family, QSize fullSize)
{
    const Format* format = formatOf(family);
    if (!format || format->entryPaysFrom == kEntryNeverPays)
        return false;
    return entryPays(family, fullSize) ||
           qMax(fullSize.width(), fullSize.height()) > ThumbnailCache::kNormal;
}

bool entryPays(Family family, QSize fullSize)
{
    const Format* format = formatOf(family);
    const qint64 pixels = fullSize.isEmpty() ? 0 : qint64(fullSize.width()) * fullSize.height();
    return format && pixels >= format->entryPaysFrom;
}

namespace {

// Metafiles pay at any size (a helper process each), but their family is known only after the
// decode, which is asked for an entry's size from the smallest count a row names on.
qint64 smallestPays()
{
    static const qint64 smallest = [] {
        qint64 least = kEntryNeverPays;
        for (const Format& f : formats())
            if (f.entryPaysFrom > 0)
                least = std::min(least, f.entryPaysFrom);
        return least;
    }();
    return smallest;
}

} // namespace

// The folders of one cache as the first load found them: a descriptor of each (a real
// directory of the user's that nobody else may write, or -1 while it is absent) and, read
// once, the names of the entries each holds. Everything goes through the descriptors, so a
// folder swapped for another after the check is never used.
struct ThumbnailCache::Folders {
    enum Kind { Normal, Large, Fail, kKinds };

    explicit Folders(QString rootPath) : root(std::move(rootPath)) {}
    ~Folders()
    {
        for (int fd : {rootFd, failParentFd, dirs[0].fd, dirs[1].fd, dirs[2].fd})
            if (fd >= 0)
                ::close(fd);
    }

    // Whether the cache may be used; runs the check and the listing on the first call.
    bool usable()
    {
        std::call_once(once, [this] { look(); });
        return trusted();
    }

    // The folder's descriptor if it may hold the entry named `hex`, else -1.
    int mayHold(Kind kind, const QByteArray& hex)
    {
        std::lock_guard lock(m);
        const Dir& d = dirs[kind];
        if (d.fd < 0 || (d.listed && !d.holds(hex)))
            return -1;
        return d.fd;
    }

    // The folder's descriptor for writing, made (0700) where absent; -1 when it cannot be.
    int forWriting(Kind kind)
    {
        std::lock_guard lock(m);
        if (!trusted())
            return -1;
        if (dirs[kind].fd >= 0)
            return dirs[kind].fd;
        if (rootFd < 0) {
            const QString parent = QFileInfo(root).path();
            if (parent != root)
                makeFolder(parent);
            if (::mkdir(fileName::encode(root).constData(), 0700) != 0 && errno != EEXIST)
                return -1;
            if (!openChecked(-1, fileName::encode(root), &rootFd))
                return -1;
        }
        int parentFd = rootFd;
        if (kind == Fail) {
            if (failParentFd < 0 && !makeChecked(rootFd, "fail", &failParentFd))
                return -1;
            parentFd = failParentFd;
        }
        if (!makeChecked(parentFd, kNames[kind], &dirs[kind].fd))
            return -1;
        dirs[kind].listed = true; // it was absent at the first look
        return dirs[kind].fd;
    }

    void wrote(Kind kind, const QByteArray& hex)
    {
        std::lock_guard lock(m);
        if (dirs[kind].listed)
            if (const std::optional<Md5> key = md5Of(hex.constData()))
                dirs[kind].added.insert(*key);
    }

    QString pathOf(Kind kind) const
    {
        return root + (kind == Fail ? QStringLiteral("/fail/") : QStringLiteral("/")) +
               QString::fromLatin1(kNames[kind]);
    }

    bool trusted() const { return trustedFlag.load(std::memory_order_relaxed); }

    // Once per folder and process, loudly.
    void warnOnce(char kind, const QString& what)
    {
        static std::mutex warnedLock;
        static QSet<QString> warned;
        std::lock_guard lock(warnedLock);
        const QString key = QChar(QLatin1Char(kind)) + root;
        if (warned.contains(key))
            return;
        warned.insert(key);
        qCWarning(lcCache).noquote() << what;
    }

    const QString root;

private:
    struct Dir {
        int fd = -1;
        bool listed = false;    // names holds every entry the folder had at the first look
        std::vector<Md5> names; // sorted
        std::set<Md5> added;    // written since
        bool holds(const QByteArray& hex) const
        {
            const std::optional<Md5> key = md5Of(hex.constData());
            return key &&
                   (std::binary_search(names.begin(), names.end(), *key) || added.count(*key) > 0);
        }
    };
    static constexpr const char* kNames[kKinds] = {"normal", "large", "pikora-" PIKORA_VERSION};
    // More names than this are not read into memory; each file then looks for its own entry.
    // (16 bytes each: 8 MiB at most.)
    static constexpr size_t kMaxListed = size_t(1) << 19;

    enum class Found { Ok, Absent, Refused };

    // The folder `name` in parentFd (the root itself for -1), checked.
    Found openFolder(int parentFd, const QByteArray& name, int* out)
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        const int fd = parentFd >= 0 ? ::openat(parentFd, name.constData(), flags)
                                     : ::open(name.constData(), flags);
        const QString path = parentFd < 0 ? root
                             : parentFd == rootFd
                                 ? root + u'/' + QString::fromLatin1(name)
                                 : root + QStringLiteral("/fail/") + QString::fromLatin1(name);
        if (fd < 0) {
            // A root below a plain file is as absent as a missing one: nobody's folder, and
            // the first write says why it cannot be made.
            const int e = errno;
            struct stat st {};
            if (e == ENOENT || (e == ENOTDIR && parentFd < 0 &&
                                !(::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))))
                return Found::Absent;
            trustedFlag = false;
            warnOnce('f',
                     QStringLiteral("thumbnail cache folder %1 is not a folder of its own (%2): "
                                    "drawing without the cache")
                         .arg(path, QString::fromLocal8Bit(std::strerror(e))));
            return Found::Refused;
        }
        struct stat st {};
        QString why;
        if (::fstat(fd, &st) != 0)
            why = QString::fromLocal8Bit(std::strerror(errno));
        else if (st.st_uid != ::geteuid())
            why = QStringLiteral("owned by user %1").arg(st.st_uid);
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            why = QStringLiteral("writable by others, mode %1")
                      .arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
        if (why.isEmpty()) {
            *out = fd;
            return Found::Ok;
        }
        ::close(fd);
        trustedFlag = false;
        warnOnce('f',
                 QStringLiteral("thumbnail cache folder %1 is not the user's own (%2): neither "
                                "read nor written, drawing without the cache")
                     .arg(path, why));
        return Found::Refused;
    }

    bool openChecked(int parentFd, const QByteArray& name, int* out)
    {
        return openFolder(parentFd, name, out) == Found::Ok;
    }

    bool makeChecked(int parentFd, const char* name, int* out)
    {
        if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST)
            return false;
        return openChecked(parentFd, name, out);
    }

    void list(Dir& d)
    {
        const int copy = ::dup(d.fd);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            if (copy >= 0)
                ::close(copy);
            return; // not listed: each file looks for its own
        }
        while (const dirent* e = ::readdir(dir)) {
            const qsizetype n = qsizetype(std::strlen(e->d_name));
            if (n == 36 && std::memcmp(e->d_name + 32, ".png", 4) == 0)
                if (const std::optional<Md5> key = md5Of(e->d_name))
                    d.names.push_back(*key);
            if (d.names.size() > kMaxListed) {
                d.names = {};
                ::closedir(dir);
                return;
            }
        }
        ::closedir(dir);
        std::sort(d.names.begin(), d.names.end());
        d.listed = true;
    }

    void look()
    {
        std::lock_guard lock(m);
        const Found r = openFolder(-1, fileName::encode(root), &rootFd);
        if (r != Found::Ok) {
            // Absent: nothing to read, and made on the first write.
            for (Dir& d : dirs)
                d.listed = r == Found::Absent;
            return;
        }
        Found fail = openFolder(rootFd, "fail", &failParentFd);
        for (int k = 0; k < kKinds && trusted(); ++k) {
            Dir& d = dirs[k];
            const Found f =
                k == Fail ? (fail == Found::Ok ? openFolder(failParentFd, kNames[k], &d.fd) : fail)
                          : openFolder(rootFd, kNames[k], &d.fd);
            if (f == Found::Ok)
                list(d);
            else
                d.listed = true;
        }
    }

    std::once_flag once;
    std::mutex m;
    std::atomic<bool> trustedFlag{true};
    int rootFd = -1;
    int failParentFd = -1;
    Dir dirs[kKinds];
};

namespace {

// One entry to write: the pixels and keys, with the folder they go into.
struct WriteJob {
    std::shared_ptr<ThumbnailCache::Folders> folders;
    ThumbnailCache::Folders::Kind kind;
    QByteArray hex;
    QImage image;
    std::vector<std::pair<const char*, QString>> keys;
};

// A temporary file beside the entry, renamed over it: a reader sees the old entry or the new,
// never half of one.
bool writeAtomically(int dirFd, const QByteArray& name, const QByteArray& data)
{
    if (data.isEmpty())
        return false;
    static std::atomic<quint32> counter{0};
    const QByteArray temp = name + '.' + QByteArray::number(::getpid()) + '.' +
                            QByteArray::number(++counter) + '.' +
                            QByteArray::number(QRandomGenerator::global()->generate(), 36);
    const int fd = ::openat(dirFd, temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool written = ::close(fd) == 0 && done == data.size();
    if (written && ::renameat(dirFd, temp.constData(), dirFd, name.constData()) == 0)
        return true;
    const int saved = errno;
    ::unlinkat(dirFd, temp.constData(), 0);
    errno = saved;
    return false;
}

// The process's one writer of entries: a thread below the build workers' priority, so that the
// encode and the write of an entry never hold up a tile, with a queue that drops when full
// rather than make a worker wait.
class EntryWriter {
public:
    static EntryWriter& instance()
    {
        // Never destroyed: at exit the thread is stopped, and left to the process's end if it
        // is stuck in a write to a hung file system.
        static EntryWriter* writer = new EntryWriter;
        static const struct Stopper {
            EntryWriter* w;
            ~Stopper() { w->stop(std::chrono::seconds(1)); }
        } stopper{writer};
        return *writer;
    }

    // Drops what is queued (entries are a saving, not a duty: none is worth a slower exit),
    // lets the entry being written finish for at most `grace`.
    void stop(std::chrono::milliseconds grace)
    {
        std::unique_lock lock(m_);
        stop_ = true;
        queue_.clear();
        if (!thread_.joinable())
            return; // never started: nothing to wait for
        wake_.notify_all();
        idle_.notify_all();
        const bool finished = idle_.wait_for(lock, grace, [this] { return exited_; });
        lock.unlock();
        if (thread_.joinable()) {
            if (finished)
                thread_.join();
            else
                thread_.detach();
        }
    }

    bool post(WriteJob job)
    {
        std::unique_lock lock(m_);
        if (stop_ || queue_.size() >= kMaxQueued) {
            if (dropped_++ % 1000 == 0)
                qCDebug(lcCache) << "the entry writer is behind:" << dropped_
                                 << "entries dropped so far";
            return false;
        }
        queue_.push_back(std::move(job));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        lock.unlock();
        wake_.notify_one();
        return true;
    }

    void flush()
    {
        std::unique_lock lock(m_);
        const quint64 target = posted_ + queue_.size();
        idle_.wait(lock, [&] { return stop_ || done_ >= target; });
    }

private:
    // 256 normal entries are 16 MiB at most.
    static constexpr size_t kMaxQueued = 256;
    static constexpr int kNiceness = 10;

    void run()
    {
        const auto tid = id_t(::syscall(SYS_gettid));
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, tid, qMin(19, now + kNiceness));
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) {
                exited_ = true;
                idle_.notify_all();
                return;
            }
            WriteJob job = std::move(queue_.front());
            queue_.pop_front();
            ++posted_;
            lock.unlock();
            write(job);
            job = {};
            lock.lock();
            ++done_;
            idle_.notify_all();
        }
    }

    static void write(const WriteJob& job)
    {
        const QByteArray name = job.hex + ".png";
        const int dirFd = job.folders->forWriting(job.kind);
        if (dirFd < 0) {
            if (job.folders->trusted()) // else the folder check has said why
                cannotWrite(job, name);
            return;
        }
        const QByteArray png = detail::entry::write(job.image, job.keys);
        if (png.isEmpty())
            return;
        if (writeAtomically(dirFd, name, png))
            job.folders->wrote(job.kind, job.hex);
        else
            cannotWrite(job, name);
    }

    // Once loudly, then quietly: a read-only cache would otherwise log every file.
    static void cannotWrite(const WriteJob& job, const QByteArray& name)
    {
        const QString path = job.folders->pathOf(job.kind) + u'/' + QString::fromLatin1(name);
        job.folders->warnOnce('w', QStringLiteral("cannot write thumbnail cache entries such as %1 "
                                                  "(%2); drawing without them")
                                       .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }

    std::mutex m_;
    std::condition_variable wake_, idle_;
    std::deque<WriteJob> queue_;
    std::thread thread_;
    quint64 posted_ = 0, done_ = 0, dropped_ = 0;
    bool stop_ = false, exited_ = false;
};

QByteArray md5Hex(const QByteArray& uri)
{
    return QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex();
}

std::vector<std::pair<const char*, QString>> entryKeys(const FileStamp& stamp, QSize full)
{
    return {
        {kUriKey, QString::fromLatin1(stamp.uri)},    {kMTimeKey, QString::number(stamp.mtime)},
        {kSizeKey, QString::number(stamp.size)},      {kWidthKey, QString::number(full.width())},
        {kHeightKey, QString::number(full.height())}, {"Software", software()}};
}

} // namespace

// The files one cache decoded without an entry that would pay after the build, their paths in
// one buffer (a 100,000-file folder costs a few MiB until the filler is done with them).
struct ThumbnailCache::Later {
    // More than this many are dropped: a folder that large is refilled over several opens.
    static constexpr size_t kMaxFiles = size_t(1) << 20;
    static constexpr qsizetype kMaxBytes = qsizetype(64) << 20;

    void add(const QString& path, const Request& request)
    {
        const QByteArray native = fileName::encode(path);
        std::lock_guard lock(m);
        if (ends.size() >= kMaxFiles || paths.size() + native.size() > kMaxBytes)
            return;
        if (!fit) {
            fit = request.fit;
            helper = request.metafileHelper;
        }
        paths += native;
        ends.push_back(paths.size());
    }

    // Taken whole by a fill: what loads add afterwards goes to the next.
    struct Batch {
        std::shared_ptr<Folders> folders;
        std::function<QSize(QSize)> fit;
        MetafileHelper helper;
        QByteArray paths;
        std::vector<qsizetype> ends;
        std::atomic<size_t> next{0};
        QString path(size_t i) const
        {
            const qsizetype begin = i == 0 ? 0 : ends[i - 1];
            return fileName::decode(paths.mid(begin, ends[i] - begin));
        }
    };
    std::shared_ptr<Batch> take(std::shared_ptr<Folders> folders)
    {
        auto batch = std::make_shared<Batch>();
        std::lock_guard lock(m);
        batch->folders = std::move(folders);
        batch->fit = fit;
        batch->helper = helper;
        batch->paths.swap(paths);
        batch->ends.swap(ends);
        return batch;
    }

    std::mutex m;
    std::function<QSize(QSize)> fit;
    MetafileHelper helper;
    QByteArray paths;
    std::vector<qsizetype> ends;
};

namespace {

// The process's filler of entries after a build: threads at idle priority (they run only on a
// core nothing else wants), each taking the next file of the batch, which a newer batch or a
// stop replaces at once; a file's decode is a few milliseconds at most, so they stop as soon.
class EntryFiller {
public:
    using Batch = ThumbnailCache::Later::Batch;

    static EntryFiller& instance()
    {
        // Never destroyed: the threads are stopped with the application object, before the
        // statics a decode uses go, and left to the process's end in a read that never returns.
        static EntryFiller* filler = [] {
            qAddPostRoutine([] { instance().end(std::chrono::seconds(1)); });
            return new EntryFiller;
        }();
        return *filler;
    }

    void start(std::shared_ptr<Batch> batch, int threads)
    {
        std::lock_guard lock(m_);
        if (ended_)
            return;
        ++generation_;
        current_ = batch->ends.empty() ? nullptr : std::move(batch);
        while (current_ && int(threads_.size()) < qBound(1, threads, 64))
            threads_.emplace_back([this] { run(); });
        wake_.notify_all();
        idle_.notify_all();
    }

    void stop()
    {
        std::lock_guard lock(m_);
        ++generation_;
        current_ = nullptr;
        idle_.notify_all();
    }

    bool wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_);
        return idle_.wait_for(lock, timeout, [this] { return done(); });
    }

    bool end(std::chrono::milliseconds grace)
    {
        std::unique_lock lock(m_);
        ended_ = true;
        ++generation_;
        current_ = nullptr;
        wake_.notify_all();
        const bool finished = idle_.wait_for(lock, grace, [this] { return running_ == 0; });
        std::vector<std::thread> threads;
        threads.swap(threads_);
        lock.unlock();
        for (std::thread& t : threads) {
            if (finished)
                t.join();
            else
                t.detach();
        }
        return finished;
    }

    quint64 filesFilled() const { return filled_.load(); }

private:
    bool done() const
    {
        return busy_ == 0 && (!current_ || current_->next >= current_->ends.size());
    }

    // SCHED_IDLE and the weakest nice value: the fill must never take a core from anything.
    static void prioritise()
    {
        const auto tid = id_t(::syscall(SYS_gettid));
        const sched_param none{};
        ::sched_setscheduler(tid, SCHED_IDLE, &none);
        ::setpriority(PRIO_PROCESS, tid, 19);
    }

    void run()
    {
        std::unique_lock lock(m_);
        ++running_;
        for (;;) {
            wake_.wait(lock, [this] {
                return ended_ || (current_ && current_->next < current_->ends.size());
            });
            if (ended_)
                break;
            const std::shared_ptr<Batch> batch = current_;
            const quint64 generation = generation_;
            ++busy_;
            lock.unlock();
            prioritise();
            for (size_t i;
                 generation_.load() == generation && (i = batch->next++) < batch->ends.size();) {
                fill(*batch, batch->path(i));
                ++filled_;
            }
            lock.lock();
            --busy_;
            idle_.notify_all();
        }
        --running_;
        idle_.notify_all();
    }

    static void fill(const Batch& batch, const QString& path);

    std::mutex m_;
    std::condition_variable wake_, idle_;
    std::shared_ptr<Batch> current_;
    std::atomic<quint64> generation_{0}, filled_{0};
    std::vector<std::thread> threads_;
    int busy_ = 0, running_ = 0;
    bool ended_ = false;
};

} // namespace

ThumbnailCache::ThumbnailCache(QString root) : ThumbnailCache(std::move(root), Limits{}) {}

ThumbnailCache::ThumbnailCache(QString root, Limits limits)
    : root_(QDir::cleanPath(std::move(root))), limits_(limits),
      folders_(std::make_shared<Folders>(root_)), later_(std::make_shared<Later>())
{
}

ThumbnailCache::~ThumbnailCache() = default;

void ThumbnailCache::flushWrites()
{
    EntryWriter::instance().flush();
}

void ThumbnailCache::fillLater(int threads) const
{
    std::shared_ptr<Later::Batch> batch = later_->take(folders_);
    EntryFiller::instance().start(std::move(batch), threads);
}

void ThumbnailCache::stopFilling()
{
    EntryFiller::instance().stop();
}

bool ThumbnailCache::waitFilled(std::chrono::milliseconds timeout)
{
    return EntryFiller::instance().wait(timeout);
}

quint64 ThumbnailCache::filesFilled()
{
    return EntryFiller::instance().filesFilled();
}

bool ThumbnailCache::endFilling(std::chrono::milliseconds grace)
{
    return EntryFiller::instance().end(grace);
}

void EntryFiller::fill(const Batch& batch, const QString& path)
{
    const std::optional<FileStamp> stamp = stampOf(path);
    if (!stamp || !batch.fit)
        return;
    const QByteArray hex = md5Hex(stamp->uri);
    const QByteArray name = hex + ".png";
    const int dirFd = batch.folders->forWriting(ThumbnailCache::Folders::Normal);
    if (dirFd < 0)
        return; // the writer and the folder check say why
    // An entry that stands for the file now, whoever wrote it since the build, stays.
    if (const std::optional<QByteArray> bytes = readEntryFile(dirFd, name)) {
        const QImage entry = readPng(*bytes);
        if (!entry.isNull() && matches(entry, *stamp))
            return;
    }
    const std::function<QSize(QSize)> drawnFit = batch.fit;
    Request request;
    request.path = path;
    request.fit = [drawnFit](QSize full) { return normalEntrySize(full, drawnFit(full)); };
    request.metafileHelper = batch.helper;
    const Picture p = picture::load(request);
    if (!p.ok() || p.image.isNull() || !entryPaysLater(p.family, p.fullSize))
        return;
    const std::optional<FileStamp> after = stampOf(path);
    if (!after || after->mtime != stamp->mtime || after->size != stamp->size)
        return;
    const QByteArray png = detail::entry::write(asStored(p.image), entryKeys(*stamp, p.fullSize));
    if (!png.isEmpty() && writeAtomically(dirFd, name, png))
        batch.folders->wrote(ThumbnailCache::Folders::Normal, hex);
}

QString ThumbnailCache::normalPath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/normal/") + QString::fromLatin1(md5Hex(uri)) +
           QStringLiteral(".png");
}

QString ThumbnailCache::largePath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/large/") + QString::fromLatin1(md5Hex(uri)) +
           QStringLiteral(".png");
}

QString ThumbnailCache::failPath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/fail/pikora-" PIKORA_VERSION "/") +
           QString::fromLatin1(md5Hex(uri)) + QStringLiteral(".png");
}

Picture ThumbnailCache::load(const Request& request) const
{
    if (!request.fit)
        return picture::load(request);
    const QString path = QDir::cleanPath(QFileInfo(request.path).absoluteFilePath());
    // The cache's own pictures are not thumbnailed into it.
    if (path.startsWith(root_ + u'/') || !folders_->usable())
        return picture::load(request);
    const std::optional<FileStamp> stamp = stampOf(path);
    if (!stamp)
        return picture::load(request);
    const QByteArray hex = md5Hex(stamp->uri);
    const QByteArray name = hex + ".png";

    // Another program's valid entry stays as it is, used or not.
    bool foreignValid = false;
    const int normalFd = folders_->mayHold(Folders::Normal, hex);
    const int largeFd = folders_->mayHold(Folders::Large, hex);
    if (normalFd >= 0 || largeFd >= 0) {
        const Probe probe = probeFile(path);
        // A picture that decodes faster than its entry reads is decoded.
        const bool worthReading = !probe.size || entryPays(probe.family, *probe.size) ||
                                  entryPaysLater(probe.family, *probe.size);
        const auto own = [&probe](std::optional<QSize> stated, bool ours) {
            return ours && stated ? stated : foreignEntrySize(probe, stated);
        };
        for (const int fd : {normalFd, largeFd}) {
            if (fd < 0 || !worthReading)
                continue;
            const std::optional<QByteArray> bytes = readEntryFile(fd, name);
            if (!bytes)
                continue;
            Examined e = examineEntry(*bytes, *stamp, request.fit, own);
            if (e.picture)
                return std::move(*e.picture);
            foreignValid = foreignValid || (e.valid && !e.ours);
        }
        // Not read, so not known to be invalid: a picture that small gets no entry anyway.
        foreignValid = foreignValid || !worthReading;
    }
    if (const int fd = folders_->mayHold(Folders::Fail, hex); fd >= 0) {
        if (const std::optional<QByteArray> bytes = readEntryFile(fd, name)) {
            const QImage fail = readPng(*bytes);
            if (!fail.isNull() && matches(fail, *stamp, true)) {
                const QString reason = fail.text(QString::fromLatin1(kReasonKey));
                return detail::failure(reason.isEmpty() ? QStringLiteral("failed before") : reason);
            }
        }
    }

    // Decoded at the drawn size's cost, delivered at the normal entry's size when an entry may
    // pay and that is the larger; the drawing is then made from the entry, as later loads make
    // it.
    const std::function<QSize(QSize)> drawnFit = request.fit;
    Request decode = request;
    decode.path = path;
    decode.decodeFit = drawnFit;
    decode.fit = [drawnFit, foreignValid](QSize full) {
        const QSize drawn = drawnFit(full);
        // The family is known only after the decode: below every family's threshold, no entry.
        if (foreignValid || qint64(full.width()) * full.height() < smallestPays())
            return drawn;
        const QSize normal = normalEntrySize(full, drawn);
        return covers(normal, drawn) ? normal : drawn;
    };
    const auto started = std::chrono::steady_clock::now();
    Picture p = picture::load(decode);
    const auto cost = std::chrono::steady_clock::now() - started;
    const auto unchanged = [&] {
        const std::optional<FileStamp> after = stampOf(path);
        return after && after->mtime == stamp->mtime && after->size == stamp->size;
    };
    const QString mtime = QString::number(stamp->mtime);
    const QString size = QString::number(stamp->size);
    const QString uri = QString::fromLatin1(stamp->uri);
    if (!p.ok()) {
        if (cost >= limits_.failCost && failsWritten_.load() < limits_.failEntries &&
            worthRemembering(p.error, path) && unchanged()) {
            ++failsWritten_;
            QImage mark(1, 1, QImage::Format_ARGB32);
            mark.fill(Qt::transparent);
            EntryWriter::instance().post({folders_,
                                          Folders::Fail,
                                          hex,
                                          mark,
                                          {{kUriKey, uri},
                                           {kMTimeKey, mtime},
                                           {kSizeKey, size},
                                           {"Software", software()},
                                           {kReasonKey, p.error}}});
        }
        return p;
    }
    const QSize drawn = drawnFit(p.fullSize), normal = normalEntrySize(p.fullSize, drawn);
    if (!foreignValid && entryPays(p.family, p.fullSize) && !p.image.isNull() &&
        covers(p.image.size(), normal)) {
        QImage image = p.image.size() == normal ? p.image : halftone::stretch(p.image, normal);
        image = asStored(image);
        if (unchanged())
            EntryWriter::instance().post(
                {folders_, Folders::Normal, hex, image, entryKeys(*stamp, p.fullSize)});
        if (p.image.size() == normal)
            p.image = loaderFormat(image);
    } else if (limits_.fillsLater && !foreignValid && entryPaysLater(p.family, p.fullSize)) {
        later_->add(path, request);
    }
    if (drawn.isEmpty())
        p.image = QImage();
    else if (!p.image.isNull() && p.image.size() != drawn)
        p.image = halftone::stretch(p.image, drawn);
    return p;
}

} // namespace pikora::picture
