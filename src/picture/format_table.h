#pragma once
// The rows of formats.def as values: what the loader, the file list, the thumbnail cache and the
// fuzz targets know of each format.
#include "picture/formats.h"
#include "picture/loader.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <limits>
#include <span>

namespace pikora::picture {

// The own size of a thumbnail cache entry that another program wrote. Programs differ on the
// size of an icon or a metafile, and some state a photo's size before its Exif turn.
enum class EntrySize {
    Header, // from the file's header, never from the entry
    Stated, // the entry's own: one size that every program reads the same
    None    // such entries are not used
};

// A pays column of Never: no pixel count reaches it.
inline constexpr qint64 kEntryNeverPays = std::numeric_limits<qint64>::max();

struct Format {
    Family family;
    const char* name; // the family's name, as formats.def spells it
    bool (*sniff)(const uchar* data, qint64 size);
    Picture (*decode)(detail::Bytes file, const Request& request);
    // The size the file's header states (formats.h); nullptr when only a decode tells it.
    std::optional<QSize> (*headerSize)(int fd, detail::Bytes head);
    const char* suffixes;  // those the default file pattern lists, separated by spaces
    const char* mimeTypes; // the desktop file's, separated by spaces
    EntrySize entrySize;
    qint64 entryPaysFrom;    // the pixel count from which our own cache entry pays (0: any)
    const char* fuzzTargets; // those that keep to this family, separated by spaces
};

// Every row, in the order the loader sniffs them.
std::span<const Format> formats();
// The row of a family; nullptr for Family::Unknown.
const Format* formatOf(Family family);
// The file list's default pattern: "*.ext" for every listed suffix, separated by ";". The viewer
// takes the "File Pattern" setting in its place where one is given.
QString defaultFilePattern();
// The names in a row's fuzz column.
QList<QLatin1StringView> fuzzTargets(const Format& format);

} // namespace pikora::picture
