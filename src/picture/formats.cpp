// The sniffers of formats.def and its rows as a table. Each sniffer looks only at the first bytes
// it is given (the loader reads 64 KiB before it knows the format).
#include "picture/format_table.h"
#include "picture/gdi/gdi.h"

#include <QStringList>

#include <cstring>
#include <iterator>

namespace pikora::picture {

namespace {

using namespace detail;

bool sniffBmp(const uchar* d, qint64 n)
{
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        return true;
    // An OS/2 bitmap array; bmp.cpp reads its first bitmap.
    return n >= 16 && d[0] == 'B' && d[1] == 'A' && d[14] == 'B' && d[15] == 'M';
}

bool sniffGif(const uchar* d, qint64 n)
{
    return n >= 6 && std::memcmp(d, "GIF8", 4) == 0;
}

bool sniffJpeg(const uchar* d, qint64 n)
{
    return n >= 2 && d[0] == 0xFF && d[1] == 0xD8;
}

bool sniffPng(const uchar* d, qint64 n)
{
    return n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// An icon directory: reserved 0, its type (1 icon, 2 cursor), at least one image.
bool iconDirectory(const uchar* d, qint64 n, quint16 type)
{
    bytes::LeReader r = Bytes{d, n}.le();
    return n >= 6 && r.u16(0) == 0 && r.u16(2) == type && r.u16(4) > 0;
}

bool sniffIco(const uchar* d, qint64 n)
{
    return iconDirectory(d, n, 1);
}

bool sniffCur(const uchar* d, qint64 n)
{
    return iconDirectory(d, n, 2);
}

bool sniffWmf(const uchar* d, qint64 n)
{
    bytes::LeReader r = Bytes{d, n}.le();
    if (n >= 4 && r.u32(0) == 0x9AC6CDD7u) // placeable metafile key
        return true;
    return n >= 18 && (r.u16(0) == 1 || r.u16(0) == 2) && r.u16(2) == 9 &&
           (r.u16(4) == 0x0100 || r.u16(4) == 0x0300);
}

bool sniffEmf(const uchar* d, qint64 n)
{
    return n >= 44 && Bytes{d, n}.le().u32(0) == 1 && std::memcmp(d + 40, " EMF", 4) == 0;
}

bool sniffGzip(const uchar* d, qint64 n)
{
    return n >= 10 && d[0] == 0x1F && d[1] == 0x8B && d[2] == 8; // deflated
}

// Only a picture whose version and header opcodes stand where they belong, after a frame that
// encloses something: the format has no magic number.
bool sniffPict(const uchar* d, qint64 n)
{
    return gdi::isPict(QByteArrayView(d, n));
}

bool sniffHeaderlessDib(const uchar* d, qint64 n)
{
    if (n < 16)
        return false;
    bytes::LeReader r = Bytes{d, n}.le();
    const quint32 headerSize = r.u32(0);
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
    const quint16 planes = headerSize == 12 ? r.u16(8) : r.u16(12);
    return planes == 1;
}

Picture decodeBmp(Bytes file, const Request& request)
{
    return loadBmp(file, request, false);
}

Picture decodeHeaderlessDib(Bytes file, const Request& request)
{
    return loadBmp(file, request, true);
}

// The word of the probe column for a family whose size only a decode tells.
constexpr std::nullptr_t None = nullptr;

// The words of the pays column.
constexpr qint64 Always = 0;
constexpr qint64 Never = kEntryNeverPays;

constexpr Format kFormats[] = {
#define PIKORA_FORMAT(family, sniff, decode, probe, suffixes, mime, entry, pays, fuzz)             \
    {Family::family, #family, &sniff, &decode, probe, suffixes, mime, EntrySize::entry, pays, fuzz},
#include "picture/formats.def"
#undef PIKORA_FORMAT
};

// Family::Unknown is 0 and the rows follow it in order, so a family's row is at family - 1.
constexpr bool rowsInFamilyOrder()
{
    for (size_t i = 0; i < std::size(kFormats); ++i)
        if (int(kFormats[i].family) != int(i) + 1)
            return false;
    return true;
}
static_assert(rowsInFamilyOrder());

} // namespace

std::span<const Format> formats()
{
    return kFormats;
}

const Format* formatOf(Family family)
{
    const int row = int(family) - 1;
    return row >= 0 && row < int(std::size(kFormats)) ? &kFormats[row] : nullptr;
}

QString defaultFilePattern()
{
    QStringList parts;
    for (const Format& f : kFormats)
        for (const QString& suffix :
             QString::fromLatin1(f.suffixes).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            parts << QStringLiteral("*.") + suffix;
    return parts.join(QLatin1Char(';'));
}

QList<QLatin1StringView> fuzzTargets(const Format& format)
{
    QList<QLatin1StringView> out;
    const QLatin1StringView column(format.fuzzTargets);
    for (qsizetype at = 0; at < column.size();) {
        qsizetype end = column.indexOf(QLatin1Char(' '), at);
        if (end < 0)
            end = column.size();
        if (end > at)
            out << column.sliced(at, end - at);
        at = end + 1;
    }
    return out;
}

} // namespace pikora::picture
