#include "picture/thumbnail_cache.h"
#include "picture/exif.h"
#include "picture/formats.h"
#include "picture/png_chunks.h"
#include "platform/file_names.h"
#include "platform/halftone.h"
#include "platform/logging.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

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

// The whole of a small file, or nothing.
std::optional<QByteArray> readSmallFile(const QString& path)
{
    const int fd = ::open(fileName::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    const detail::Bytes raw{reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()};
    if (!detail::png::refuse(raw).isEmpty())
        return {};
    // Only the short keys read here are kept, each inflated to a few KiB at most.
    const QByteArray kept = detail::png::withoutBulk(
        raw, {kUriKey, kMTimeKey, kSizeKey, kWidthKey, kHeightKey, "Software", kReasonKey});
    QBuffer buffer;
    buffer.setData(kept.isNull() ? bytes : kept);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0 || size.width() > kMaxEntrySide ||
        size.height() > kMaxEntrySide)
        return {};
    return reader.read();
}

bool matches(const QImage& entry, const FileStamp& file)
{
    if (entry.text(QString::fromLatin1(kUriKey)).toUtf8() != file.uri)
        return false;
    if (number(entry.text(QString::fromLatin1(kMTimeKey))) != file.mtime)
        return false;
    const QString size = entry.text(QString::fromLatin1(kSizeKey));
    return size.isEmpty() || number(size) == file.size;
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

QByteArray encodePng(QImage image,
                     const std::initializer_list<std::pair<const char*, QString>>& keys)
{
    for (const auto& [key, value] : keys)
        image.setText(QString::fromLatin1(key), value);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Fast zlib: entries are small and written once per file on the decode's thread.
    writer.setCompression(1);
    return writer.write(image) ? out : QByteArray();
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

// A temporary file beside the entry, renamed over it: a reader sees the old entry or the new,
// never half of one. mkstemp makes the file 0600.
bool writeAtomically(const QString& path, const QByteArray& data)
{
    if (data.isEmpty())
        return false;
    const QString folder = QFileInfo(path).path();
    QByteArray temp = fileName::encode(path) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && makeFolder(folder)) {
        temp = fileName::encode(path) + ".XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
    }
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
    if (written && ::rename(temp.constData(), fileName::encode(path).constData()) == 0)
        return true;
    const int saved = errno;
    ::unlink(temp.constData());
    errno = saved;
    return false;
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

quint16 be16(const uchar* p)
{
    return qFromBigEndian<quint16>(p);
}

// pread of exactly n bytes at offset.
bool readAt(int fd, qint64 offset, uchar* out, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, size_t(n - got), off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

std::optional<QSize> jpegSize(int fd)
{
    int orientation = 1;
    bool sawExif = false;
    qint64 at = 2;
    uchar head[4];
    // Segments up to the frame header; a file that makes this walk long is not worth it.
    for (int segment = 0; segment < 256; ++segment) {
        if (!readAt(fd, at, head, 2))
            return std::nullopt;
        if (head[0] != 0xFF)
            return std::nullopt;
        const uchar marker = head[1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (!readAt(fd, at + 2, head + 2, 2))
            return std::nullopt;
        const int length = be16(head + 2);
        if (length < 2)
            return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            uchar sof[5];
            if (length < 7 || !readAt(fd, at + 4, sof, 5))
                return std::nullopt;
            const int h = be16(sof + 1), w = be16(sof + 3);
            if (w <= 0 || h <= 0)
                return std::nullopt;
            return orientation >= 5 ? QSize(h, w) : QSize(w, h);
        }
        if (marker == 0xE1 && !sawExif) {
            QByteArray payload(length - 2, Qt::Uninitialized);
            const auto* p = reinterpret_cast<uchar*>(payload.data());
            if (!readAt(fd, at + 4, reinterpret_cast<uchar*>(payload.data()), payload.size()))
                return std::nullopt;
            const int o = detail::exifOrientation(p, payload.size());
            if (o > 0) {
                orientation = o;
                sawExif = true;
            }
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// The own size for an entry another program wrote. Programs differ on what size an icon or a
// metafile has, and some state a photo's size before its Exif turn, so JPEG and PNG sizes come
// from the header; bitmaps and GIFs have one size that everybody reads the same.
std::optional<QSize> foreignEntrySize(const QString& path, std::optional<QSize> stated)
{
    uchar head[64];
    const int fd = ::open(fileName::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    switch (sniff(head, n > 0 ? n : 0)) {
    case Family::Jpeg:
    case Family::Png:
        return headerSize(path);
    case Family::Bmp:
    case Family::HeaderlessDib:
    case Family::Gif:
        return stated;
    default:
        return std::nullopt;
    }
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
    const int fd = ::open(fileName::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<QSize> size;
    uchar head[24];
    if (readAt(fd, 0, head, 2) && head[0] == 0xFF && head[1] == 0xD8) {
        size = jpegSize(fd);
    } else if (readAt(fd, 0, head, 24) && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 &&
               std::memcmp(head + 12, "IHDR", 4) == 0) {
        const quint32 w = qFromBigEndian<quint32>(head + 16),
                      h = qFromBigEndian<quint32>(head + 20);
        if (w > 0 && h > 0 && w <= 0x7fffffff && h <= 0x7fffffff)
            size = QSize(int(w), int(h));
    }
    ::close(fd);
    return size;
}

std::optional<Picture> pictureFromEntry(const QByteArray& bytes, const FileStamp& file,
                                        const std::function<QSize(QSize)>& fit,
                                        const OwnSize& ownSize)
{
    const QImage entry = readPng(bytes);
    if (entry.isNull() || !matches(entry, file))
        return std::nullopt;
    std::optional<QSize> stated;
    const auto w = number(entry.text(QString::fromLatin1(kWidthKey)));
    const auto h = number(entry.text(QString::fromLatin1(kHeightKey)));
    if (w && h && *w > 0 && *h > 0 && *w <= 0x7fffffff && *h <= 0x7fffffff)
        stated = QSize(int(*w), int(*h));
    const bool ours = entry.text(QStringLiteral("Software")) == software();
    const QSize full = ownSize ? ownSize(stated, ours).value_or(QSize()) : stated.value_or(QSize());
    if (full.isEmpty() || qint64(full.width()) * full.height() > kMaxPixels)
        return std::nullopt;
    // An enlarged or reshaped entry (another orientation, a frame of its own) would not give
    // the file's picture at the file's geometry.
    if (!covers(full, entry.size()) || !sameShape(entry.size(), full))
        return std::nullopt;
    const QSize drawn = fit ? fit(full) : full;
    if (!covers(entry.size(), drawn))
        return std::nullopt;
    Picture p;
    p.fullSize = full;
    if (!drawn.isEmpty()) {
        const QImage pixels = loaderFormat(entry);
        p.image = pixels.size() == drawn ? pixels : halftone::stretch(pixels, drawn);
    }
    return p;
}

ThumbnailCache::ThumbnailCache(QString root) : root_(QDir::cleanPath(std::move(root))) {}

QString ThumbnailCache::normalPath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/normal/") +
           QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

QString ThumbnailCache::largePath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/large/") +
           QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

QString ThumbnailCache::failPath(const QByteArray& uri) const
{
    return root_ + QStringLiteral("/fail/pikora-" PIKORA_VERSION "/") +
           QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

Picture ThumbnailCache::load(const Request& request) const
{
    if (!request.fit)
        return picture::load(request);
    const QString path = QDir::cleanPath(QFileInfo(request.path).absoluteFilePath());
    // The cache's own pictures are not thumbnailed into it.
    if (path.startsWith(root_ + u'/'))
        return picture::load(request);
    const std::optional<FileStamp> stamp = stampOf(path);
    if (!stamp)
        return picture::load(request);

    const auto own = [&path](std::optional<QSize> stated, bool ours) {
        return ours && stated ? stated : foreignEntrySize(path, stated);
    };
    for (const QString& entry : {normalPath(stamp->uri), largePath(stamp->uri)}) {
        const std::optional<QByteArray> bytes = readSmallFile(entry);
        if (!bytes)
            continue;
        if (std::optional<Picture> p = pictureFromEntry(*bytes, *stamp, request.fit, own))
            return std::move(*p);
    }
    if (const std::optional<QByteArray> bytes = readSmallFile(failPath(stamp->uri))) {
        const QImage fail = readPng(*bytes);
        if (!fail.isNull() && matches(fail, *stamp)) {
            const QString reason = fail.text(QString::fromLatin1(kReasonKey));
            return detail::failure(reason.isEmpty() ? QStringLiteral("failed before") : reason);
        }
    }

    // Decoded at the drawn size's cost, delivered at the normal entry's size when that is the
    // larger; the drawing is then made from the entry, as later loads make it.
    const std::function<QSize(QSize)> drawnFit = request.fit;
    Request decode = request;
    decode.path = path;
    decode.decodeFit = drawnFit;
    decode.fit = [drawnFit](QSize full) {
        const QSize drawn = drawnFit(full), normal = normalEntrySize(full, drawn);
        return covers(normal, drawn) ? normal : drawn;
    };
    Picture p = picture::load(decode);
    const std::optional<FileStamp> after = stampOf(path);
    const bool unchanged = after && after->mtime == stamp->mtime && after->size == stamp->size;
    const QString mtime = QString::number(stamp->mtime);
    const QString uri = QString::fromLatin1(stamp->uri);
    if (!p.ok()) {
        if (unchanged && worthRemembering(p.error, path)) {
            QImage mark(1, 1, QImage::Format_ARGB32);
            mark.fill(Qt::transparent);
            write(failPath(stamp->uri), encodePng(mark, {{kUriKey, uri},
                                                         {kMTimeKey, mtime},
                                                         {"Software", software()},
                                                         {kReasonKey, p.error}}));
        }
        return p;
    }
    const QSize drawn = drawnFit(p.fullSize), normal = normalEntrySize(p.fullSize, drawn);
    QImage image = p.image;
    if (!image.isNull() && covers(image.size(), normal)) {
        if (image.size() != normal)
            image = halftone::stretch(image, normal);
        image = asStored(image);
        if (unchanged)
            write(normalPath(stamp->uri),
                  encodePng(image, {{kUriKey, uri},
                                    {kMTimeKey, mtime},
                                    {kSizeKey, QString::number(stamp->size)},
                                    {kWidthKey, QString::number(p.fullSize.width())},
                                    {kHeightKey, QString::number(p.fullSize.height())},
                                    {"Software", software()}}));
        if (p.image.size() == normal)
            p.image = loaderFormat(image);
    }
    if (drawn.isEmpty())
        p.image = QImage();
    else if (!p.image.isNull() && p.image.size() != drawn)
        p.image = halftone::stretch(p.image, drawn);
    return p;
}

void ThumbnailCache::write(const QString& path, const QByteArray& png) const
{
    if (writeAtomically(path, png))
        return;
    // Once loudly, then quietly: a read-only cache would otherwise log every file.
    if (!warned_.exchange(true))
        qCWarning(lcCache) << "cannot write thumbnail cache entries such as" << path << "("
                           << std::strerror(errno) << "); drawing without them";
    else
        qCDebug(lcCache) << "cannot write" << path;
}

} // namespace picture
