#pragma once
// The Exif orientation of a JPEG's APP1 segment, for the decoder and for the cache's size check.
#include <QtEndian>
#include <QtGlobal>

#include <cstring>

namespace pikora::picture::detail {

// The orientation (1 to 8) in an APP1 segment's payload; 1 when the Exif data has none or it
// makes no sense, 0 when the segment is not Exif at all (the next APP1 may be). Writers store
// the tag as any integer type: its first value is read as that type says, from the entry's own
// field (or from where the field points, when the count says more than it holds).
inline int exifOrientation(const uchar* d, qint64 n)
{
    if (n < 14 || std::memcmp(d, "Exif\0\0", 6) != 0)
        return 0;
    const uchar* tiff = d + 6;
    const qint64 len = n - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 1;
    auto u16 = [&](qint64 at) {
        return little ? qFromLittleEndian<quint16>(tiff + at) : qFromBigEndian<quint16>(tiff + at);
    };
    auto u32 = [&](qint64 at) {
        return little ? qFromLittleEndian<quint32>(tiff + at) : qFromBigEndian<quint32>(tiff + at);
    };
    if (u16(2) != 42)
        return 1;
    const qint64 ifd = u32(4);
    if (ifd > len - 2)
        return 1;
    const qint64 count = u16(ifd);
    for (qint64 i = 0; i < count; ++i) {
        const qint64 entry = ifd + 2 + i * 12;
        if (entry + 12 > len)
            break;
        if (u16(entry) != 0x0112)
            continue;
        const quint16 type = u16(entry + 2);
        const qint64 values = u32(entry + 4);
        const int size = type == 1 || type == 6 ? 1 : type == 3 || type == 8 ? 2 : 4;
        if (values == 0 ||
            (type != 1 && type != 3 && type != 4 && type != 6 && type != 8 && type != 9))
            return 1;
        // More values than the field holds: the field is their offset.
        qint64 at = entry + 8;
        if (values > 4 / size) {
            at = u32(at);
            if (at > len - size)
                return 1;
        }
        qint64 value;
        switch (type) {
        case 1: // BYTE
            value = tiff[at];
            break;
        case 3: // SHORT
            value = u16(at);
            break;
        case 4: // LONG
            value = u32(at);
            break;
        case 6: // SBYTE
            value = qint8(tiff[at]);
            break;
        case 8: // SSHORT
            value = qint16(u16(at));
            break;
        default: // SLONG
            value = qint32(u32(at));
            break;
        }
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

} // namespace pikora::picture::detail
