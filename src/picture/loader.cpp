#include "picture/loader.h"
#include "base/bytes.h"
#include "base/file_names.h"
#include "picture/formats.h"
#include "picture/gdi/gdi.h"
#include "picture/memory_budget.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

using detail::le16;
using detail::le32;

// How much of a file is read before its format is known: every header the sniffer looks at, and
// all of most small files.
constexpr qint64 kHeadBytes = 64 * 1024;

// An open image file: its first bytes, and the rest on demand. JPEGs are streamed from the
// descriptor in chunks, so a worker holds no more of a large photo than its decoder needs; the
// other formats read the whole file into memory for the length of one load, reserved from the
// decode memory budget by the load's lease. Never mapped: a file truncated by another program
// while a decoder reads its mapping raises SIGBUS and ends the viewer, while read bytes stay
// valid whatever happens to the file, and a file cut short reads as cut short.
class OpenFile {
public:
    explicit OpenFile(const QString& path)
    {
        const QByteArray native = fileName::encode(path);
        // O_NONBLOCK: a FIFO put in a file's place after the listing must not block the build.
        fd_ = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) {
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = QStringLiteral("not a regular file");
            return;
        }
        statSize_ = st.st_size;
        if (readUpTo(std::min(statSize_, kHeadBytes)) && size_ == 0)
            error_ = QStringLiteral("empty file");
    }
    ~OpenFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const QString& error() const { return error_; }
    int fd() const { return fd_; }
    detail::Bytes bytes() const { return {data_.get(), size_}; }
    // Whether bytes() already holds the whole file, as far as it could be read.
    bool complete() const { return complete_; }

    // Reads the rest of the file into memory; false (with error()) when that fails.
    bool readAll()
    {
        if (complete_)
            return true;
        error_ = detail::reserveMemory(statSize_, "reading the whole file");
        if (!error_.isEmpty())
            return false;
        std::unique_ptr<uchar[]> whole(new (std::nothrow) uchar[size_t(statSize_)]);
        if (!whole) {
            error_ = QStringLiteral("out of memory");
            return false;
        }
        std::memcpy(whole.get(), data_.get(), size_t(size_));
        data_ = std::move(whole);
        return readUpTo(statSize_);
    }

private:
    // Fills data_ (which holds at least want bytes) from size_ up to want or the file's end.
    bool readUpTo(qint64 want)
    {
        if (!data_) {
            data_.reset(new (std::nothrow) uchar[size_t(std::max<qint64>(want, 1))]);
            if (!data_) {
                error_ = QStringLiteral("out of memory");
                return false;
            }
        }
        while (size_ < want) {
            const ssize_t n = ::pread(fd_, data_.get() + size_, size_t(want - size_), size_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            if (n == 0) {
                complete_ = true; // shrunk since fstat
                return true;
            }
            size_ += n;
        }
        complete_ = size_ >= statSize_;
        return true;
    }

    int fd_ = -1;
    qint64 statSize_ = 0;
    std::unique_ptr<uchar[]> data_;
    qint64 size_ = 0;
    bool complete_ = false;
    QString error_;
};

bool looksLikeHeaderlessDib(const uchar* d, qint64 n)
{
    if (n < 16)
        return false;
    const quint32 headerSize = le32(d);
    switch (headerSize) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
        break;
    default:
        return false;
    }
    if (qint64(headerSize) > n)
        return false;
    const quint16 planes = headerSize == 12 ? le16(d + 8) : le16(d + 12);
    return planes == 1;
}

} // namespace

Family sniff(const uchar* d, qint64 n)
{
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        return Family::Bmp;
    if (n >= 16 && d[0] == 'B' && d[1] == 'A' && d[14] == 'B' && d[15] == 'M')
        return Family::Bmp; // an OS/2 bitmap array; bmp.cpp reads its first bitmap
    if (n >= 6 && std::memcmp(d, "GIF8", 4) == 0)
        return Family::Gif;
    if (n >= 2 && d[0] == 0xFF && d[1] == 0xD8)
        return Family::Jpeg;
    if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0)
        return Family::Png;
    if (n >= 6 && le16(d) == 0 && (le16(d + 2) == 1 || le16(d + 2) == 2) && le16(d + 4) > 0)
        return le16(d + 2) == 1 ? Family::Ico : Family::Cur;
    if (n >= 4 && le32(d) == 0x9AC6CDD7u) // placeable metafile key
        return Family::Wmf;
    if (n >= 18 && (le16(d) == 1 || le16(d) == 2) && le16(d + 2) == 9 &&
        (le16(d + 4) == 0x0100 || le16(d + 4) == 0x0300))
        return Family::Wmf;
    if (n >= 44 && le32(d) == 1 && std::memcmp(d + 40, " EMF", 4) == 0)
        return Family::Emf;
    if (n >= 10 && d[0] == 0x1F && d[1] == 0x8B && d[2] == 8) // gzip, deflated
        return Family::GzipMetafile;
    // Only a picture whose version and header opcodes stand where they belong, after a
    // frame that encloses something: the format has no magic number.
    if (gdi::isPict(QByteArrayView(d, n)))
        return Family::Pict;
    if (looksLikeHeaderlessDib(d, n))
        return Family::HeaderlessDib;
    return Family::Unknown;
}

namespace {

Picture decode(Family family, detail::Bytes bytes, const Request& request)
{
    switch (family) {
    case Family::Bmp:
        return detail::loadBmp(bytes, request, false);
    case Family::HeaderlessDib:
        return detail::loadBmp(bytes, request, true);
    case Family::Gif:
        return detail::loadGif(bytes, request);
    case Family::Jpeg:
        return detail::loadJpeg(bytes, request);
    case Family::Png:
        return detail::loadPng(bytes, request);
    case Family::Ico:
    case Family::Cur:
        return detail::loadIco(bytes, request);
    case Family::Wmf:
        return detail::loadMetafile(bytes, request, Family::Wmf);
    case Family::Emf:
        return detail::loadMetafile(bytes, request, Family::Emf);
    case Family::GzipMetafile:
        return detail::loadMetafile(bytes, request, Family::GzipMetafile);
    case Family::Pict:
        return detail::loadMetafile(bytes, request, Family::Pict);
    case Family::Unknown:
        break;
    }
    return detail::failure(QStringLiteral("unknown format"));
}

} // namespace

Picture load(const Request& request)
{
    // Declared first: the file's bytes are freed before the lease gives their budget back.
    MemoryLease lease;
    OpenFile file(request.path);
    if (!file.error().isEmpty())
        return detail::failure(file.error());
    const Family family = sniff(file.bytes().data, file.bytes().size);
    Picture p;
    if (family == Family::Jpeg && !file.complete())
        p = detail::loadJpegStream(file.bytes(), file.fd(), request);
    else
        p = file.readAll() ? decode(family, file.bytes(), request) : detail::failure(file.error());
    p.family = family;
    return p;
}

Picture loadFromMemory(const uchar* data, qint64 size, const Request& request)
{
    if (!data || size <= 0)
        return detail::failure(QStringLiteral("empty file"));
    MemoryLease lease;
    const detail::Bytes bytes{data, size};
    const Family family = sniff(data, size);
    Picture p = decode(family, bytes, request);
    p.family = family;
    return p;
}

} // namespace picture
