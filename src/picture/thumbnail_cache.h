#pragma once
// The desktop's shared thumbnail cache ($XDG_CACHE_HOME/thumbnails): PNG entries named by the MD5
// of the file's URI, valid while their Thumb::URI, Thumb::MTime and Thumb::Size match the file.
// File managers fill it and so do we, so a folder seen before draws without a decode. Every
// failure here costs speed only: an entry that cannot be read or written means a decode.
#include "picture/loader.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pikora::picture {

// The file: URI of an absolute path, escaped as GLib escapes it, since the entries' names are
// the MD5 of that text and most programs that write them use GLib.
QByteArray fileUri(const QString& absolutePath);

// The thumbnails folder: $XDG_CACHE_HOME/thumbnails, or ~/.cache/thumbnails.
QString defaultThumbnailCacheRoot();

// What an entry must carry to stand for a file.
struct FileStamp {
    QByteArray uri;
    qint64 mtime = 0; // whole seconds
    qint64 size = 0;
};

// The file's own size for an entry: given the size the entry states (Thumb::Image::Width and
// Height, when present) and whether we wrote it (its Software is ours); nothing when unknown.
using OwnSize = std::function<std::optional<QSize>(std::optional<QSize> stated, bool ours)>;

// An entry's bytes as the picture they give for a file, or nothing when they are not a valid
// entry of that file or are smaller than fit(fullSize). The own size comes from ownSize (the
// stated size when it is empty), and the entry must have that shape. Any bytes are safe here:
// a picture too large for an entry is refused before its pixels are allocated.
std::optional<Picture> pictureFromEntry(const QByteArray& bytes, const FileStamp& file,
                                        const std::function<QSize(QSize)>& fit,
                                        const OwnSize& ownSize);

// The size a JPEG or PNG file claims in its header (JPEG upright after its Exif orientation),
// read without decoding; nothing for other formats or damaged headers.
std::optional<QSize> headerSize(const QString& path);

// Whether an entry pays for a picture of this family and own size while the build runs: its
// decode costs clearly more than writing and reading a normal entry do (bench/cache_cost
// measures them). Icons and cursors never get one.
bool entryPays(Family family, QSize fullSize);
// Whether an entry made after the build pays: a picture larger than a normal entry, of a family
// that decodes slower than an entry reads.
bool entryPaysLater(Family family, QSize fullSize);

class ThumbnailCache {
public:
    // Entries of the normal and large sizes (the longest side at most, never enlarged).
    static constexpr int kNormal = 128;
    static constexpr int kLarge = 256;

    struct Limits {
        // A failure is remembered only where finding it again costs this much: an empty or
        // short file is cheaper to look at again than to remember.
        std::chrono::milliseconds failCost{10};
        // The fail entries one cache object (one build) writes at most.
        int failEntries = 500;
        // Whether the files that would get an entry after the build are remembered for
        // fillLater(); a batch that makes no fill spares its loads the bookkeeping.
        bool fillsLater = true;
    };

    explicit ThumbnailCache(QString root = defaultThumbnailCacheRoot());
    ThumbnailCache(QString root, Limits limits);
    ~ThumbnailCache();
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    const QString& root() const { return root_; }
    // The entry paths of a file's URI.
    QString normalPath(const QByteArray& uri) const;
    QString largePath(const QByteArray& uri) const;
    QString failPath(const QByteArray& uri) const;

    // request through the cache, on any thread: the picture of a valid entry at least as large
    // as the drawn size, else a decode whose normal entry (or fail entry) is queued for
    // writing. Requests without a fit and files inside the cache folder bypass it, and so does
    // everything when a folder of the cache is not the user's own.
    Picture load(const Request& request) const;

    // Entries are written by one low-priority thread for the whole process, from a bounded
    // queue that drops what it has no room for; this waits until it has written what was
    // queued before the call (pikora-thumbs before it exits).
    static void flushWrites();

    // Pictures whose entry costs more to make than a build can spare but saves time on every
    // later load (small ones, which decode in a fraction of a millisecond) get none during the
    // build; this hands the files loaded so far that had none to the process's filler, whose
    // threads decode each again at the entry's size at idle priority (a window's idle time; a
    // batch, whose user waits for its end, makes none). A later call, stopFilling() and
    // endFilling() drop what is left of it.
    void fillLater(int threads) const;
    static void stopFilling();
    // Waits at most `timeout` for the filler to finish what it was handed; true when it has.
    static bool waitFilled(std::chrono::milliseconds timeout);
    // The files the filler has been through so far, entry made or not.
    static quint64 filesFilled();
    // Stops the filler for good, waiting at most `grace` for the entry it is making; false when
    // a thread is still in a decode (a read a hung mount never answers).
    static bool endFilling(std::chrono::milliseconds grace);

    struct Folders;
    struct Later;

private:
    QString root_;
    Limits limits_;
    std::shared_ptr<Folders> folders_;
    std::shared_ptr<Later> later_;
    mutable std::atomic<int> failsWritten_{0};
};

} // namespace pikora::picture
