#include "picture/loader.h"
#include "base/file_names.h"
#include "picture/format_table.h"
#include "picture/memory_budget.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace pikora::picture {

namespace {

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

} // namespace

Family sniff(const uchar* d, qint64 n)
{
    for (const Format& f : formats())
        if (f.sniff(d, n))
            return f.family;
    return Family::Unknown;
}

namespace {

Picture decode(Family family, detail::Bytes bytes, const Request& request)
{
    const Format* format = formatOf(family);
    return format ? format->decode(bytes, request)
                  : detail::failure(QStringLiteral("unknown format"));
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

} // namespace pikora::picture
