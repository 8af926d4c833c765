#pragma once
// The picture loader: one image file in, the picture at its own size (or reduced for a
// thumbnail) out, or a failure with a reason. Safe to call from worker threads.
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>

namespace pikora::picture {

// Files whose header claims more pixels than this fail at once, before any large allocation.
inline constexpr qint64 kMaxPixels = 300'000'000;
// The large-icon size class of the desktop: icons and cursors are read at this size. The
// content says what is an icon, whatever the file is called.
inline constexpr int kLargeIconSize = 32;

// The format families, decided from the content: one for each row of formats.def, in its order.
enum class Family {
    Unknown,
#define PIKORA_FORMAT(family, ...) family,
#include "picture/formats.def"
#undef PIKORA_FORMAT
};

// The helper process that draws WMF, EMF and PICT files, and how long one drawing may take.
struct MetafileHelper {
    QString path;      // empty: the one installed with this program (metafile.h)
    int timeoutMs = 0; // 0: 10 s
};

struct Request {
    QString path;
    // When set, the picture comes back already reduced to fit(fullSize) by the area filter,
    // and the decoder may decode at a reduced scale to get there. fullSize stays the image's
    // own size either way.
    // (A std::function so that callers can bind a device pixel ratio.)
    std::function<QSize(QSize fullSize)> fit;
    // When set, a decoder that can decode at a reduced scale picks it as if asked for
    // decodeFit(fullSize), and still delivers fit(fullSize): the thumbnail cache asks for its
    // larger entry at the decode cost of the drawn size.
    std::function<QSize(QSize fullSize)> decodeFit = nullptr;
    MetafileHelper metafileHelper = {};
};

struct Picture {
    // Format_ARGB32_Premultiplied when the picture has transparency, Format_RGB32 otherwise.
    // May be null when fit() asked for an empty size (a 124 x 1 image gives a height of 0).
    QImage image;
    QSize fullSize; // the image's own size in pixels (upright, after EXIF orientation)
    QString error;  // empty on success
    Family family = Family::Unknown; // what the content was, success or not
    bool ok() const { return error.isEmpty(); }
};

Picture load(const Request& request);
// The same on bytes already in memory (request.path is only used in messages); for fuzzing and
// for callers that hold the file.
Picture loadFromMemory(const uchar* data, qint64 size, const Request& request);

// Memory is bounded for all loads together by decodeBudgetBytes() (memory_budget.h): files read
// whole (all formats but JPEG, which is streamed), whole-image buffers and libjpeg's buffers.
// A load that would need more than the whole budget fails; one that fits waits for its share.

Family sniff(const uchar* data, qint64 size);

} // namespace pikora::picture
