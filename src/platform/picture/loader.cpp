/*
 * Turns a file, or bytes already in memory, into a picture. The file is read whole, its format is
 * recognised from its leading bytes rather than its name, and the matching decoder gets the bytes.
 * load() ends in loadFromMemory(), so both entries share one dispatch, and its buffer lives until
 * the decoder returns. Problems come back as failed pictures with a reason in text.
 */
#include "platform/picture/loader.h"
#include "platform/picture/bytes.h"
#include "platform/picture/formats.h"
#include "platform/file_names.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

using detail::le16;
using detail::le32;

// The file's bytes, read into memory for the length of one load. Not mapped: a file truncated
// by another program while a decoder reads its mapping raises SIGBUS and ends the viewer; read
// bytes stay valid whatever happens to the file, and a file cut short reads as cut short.
class FileBytes {
public:
    explicit FileBytes(const QString& path)
    {
        const QByteArray native = fileName::encode(path);
        // O_NONBLOCK: a FIFO put in a file's place after the listing must not block the build.
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // read() returns early on several paths; closing the descriptor here covers them all.
        read(fd);
        ::close(fd);
    }

    const QString& error() const { return error_; }
    detail::Bytes bytes() const { return {data_.get(), size_}; }

private:
    void read(int fd)
    {
        struct stat st {};
        // Asking the open descriptor rather than the path makes the check apply to the very file
        // that is read next.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = QStringLiteral("not a regular file");
            return;
        }
        if (st.st_size == 0) {
            error_ = QStringLiteral("empty file");
            return;
        }
        if (st.st_size > kMaxDecodeBytes) {
            error_ = QStringLiteral("file too large");
            return;
        }
        const qint64 want = st.st_size;
        // With nothrow, a failed allocation becomes an error text instead of an exception leaving
        // the constructor.
        data_.reset(new (std::nothrow) uchar[size_t(want)]);
        if (!data_) {
            error_ = QStringLiteral("out of memory");
            return;
        }
        while (size_ < want) {
            // pread may deliver fewer bytes than asked, so each round continues at size_, which
            // counts only bytes really read.
            const ssize_t n = ::pread(fd, data_.get() + size_, size_t(want - size_), size_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = QString::fromLocal8Bit(std::strerror(errno));
                return;
            }
            if (n == 0)
                break; // shrunk since fstat
            size_ += n;
        }
        // A file that shrank part way keeps its bytes and sets no error; only one with nothing
        // left fails here.
        if (size_ == 0)
            error_ = QStringLiteral("empty file");
    }

    std::unique_ptr<uchar[]> data_;
    qint64 size_ = 0;
    QString error_;
};

bool looksLikeHeaderlessDib(const uchar* d, qint64 n)
{
    // 16 bytes cover the furthest field read below, the planes at offsets 12 and 13.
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
    // The 12-byte header stores width and height in 16 bits, so planes sit at 4 + 2 + 2 = 8; the
    // longer ones use 32 bits, giving 4 + 4 + 4 = 12.
    const quint16 planes = headerSize == 12 ? le16(d + 8) : le16(d + 12);
    return planes == 1;
}

} // namespace

// Each test checks n before it touches the bytes, so short input falls through to Unknown. The
// headerless bitmap has no signature and is tried last.
Family sniff(const uchar* d, qint64 n)
{
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        return Family::Bmp;
    if (n >= 16 && d[0] == 'B' && d[1] == 'A' && d[14] == 'B' && d[15] == 'M')
        return Family::Bmp; // an OS/2 bitmap array; bmp.cpp reads its first bitmap
    if (n >= 6 && std::memcmp(d, "GIF8", 4) == 0)
        return Family::Gif;
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return Family::Jpeg;
    if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0)
        return Family::Png;
    // An icon directory starts with a zero word, then the type (1 icon, 2 cursor) and an image
    // count, which must not be zero.
    if (n >= 6 && le16(d) == 0 && (le16(d + 2) == 1 || le16(d + 2) == 2) && le16(d + 4) > 0)
        return le16(d + 2) == 1 ? Family::Ico : Family::Cur;
    if (n >= 4 && le32(d) == 0x9AC6CDD7u) // placeable metafile key
        return Family::Wmf;
    // A metafile without the placeable key: the header size is given in 16-bit words, so 9 means
    // the 18 bytes required here.
    if (n >= 18 && (le16(d) == 1 || le16(d) == 2) && le16(d + 2) == 9 &&
        (le16(d + 4) == 0x0100 || le16(d + 4) == 0x0300))
        return Family::Wmf;
    // The signature occupies offsets 40 to 43, hence the minimum of 44.
    if (n >= 44 && le32(d) == 1 && std::memcmp(d + 40, " EMF", 4) == 0)
        return Family::Emf;
    if (looksLikeHeaderlessDib(d, n))
        return Family::HeaderlessDib;
    return Family::Unknown;
}

Picture load(const Request& request)
{
    FileBytes file(request.path);
    if (!file.error().isEmpty())
        return detail::failure(file.error());
    const detail::Bytes bytes = file.bytes();
    return loadFromMemory(bytes.data, bytes.size, request);
}

Picture loadFromMemory(const uchar* data, qint64 size, const Request& request)
{
    if (!data || size <= 0)
        return detail::failure(QStringLiteral("empty file"));
    const detail::Bytes bytes{data, size};
    switch (sniff(bytes.data, bytes.size)) {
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
    case Family::Unknown:
        break;
    }
    return detail::failure(QStringLiteral("unknown format"));
}

} // namespace picture
