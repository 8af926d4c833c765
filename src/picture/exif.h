#pragma once
// The Exif orientation of a JPEG's APP1 segment, for the decoder and for the cache's size check.
#include "base/bytes.h"

#include <QtGlobal>

#include <cstring>

namespace pikora::picture::detail {

// The orientation in the TIFF data of an Exif segment, read in its own byte order.
template <std::endian Order> int exifOrientationIn(bytes::Reader<Order> tiff)
{
    const qint64 len = qint64(tiff.size());
    if (tiff.u16(2) != 42)
        return 1;
    const qint64 ifd = tiff.u32(4);
    if (ifd > len - 2)
        return 1;
    const qint64 count = tiff.u16(size_t(ifd));
    for (qint64 i = 0; i < count; ++i) {
        const qint64 entry = ifd + 2 + i * 12;
        if (entry + 12 > len)
            break;
        if (tiff.u16(size_t(entry)) != 0x0112)
            continue;
        const quint16 type = tiff.u16(size_t(entry) + 2);
        const qint64 values = tiff.u32(size_t(entry) + 4);
        const int size = type == 1 || type == 6 ? 1 : type == 3 || type == 8 ? 2 : 4;
        if (values == 0 ||
            (type != 1 && type != 3 && type != 4 && type != 6 && type != 8 && type != 9))
            return 1;
        // More values than the field holds: the field is their offset.
        qint64 at = entry + 8;
        if (values > 4 / size) {
            at = tiff.u32(size_t(at));
            if (at > len - size)
                return 1;
        }
        qint64 value;
        switch (type) {
        case 1: // BYTE
            value = tiff.u8(size_t(at));
            break;
        case 3: // SHORT
            value = tiff.u16(size_t(at));
            break;
        case 4: // LONG
            value = tiff.u32(size_t(at));
            break;
        case 6: // SBYTE
            value = tiff.s8(size_t(at));
            break;
        case 8: // SSHORT
            value = tiff.s16(size_t(at));
            break;
        default: // SLONG
            value = tiff.s32(size_t(at));
            break;
        }
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

// The orientation (1 to 8) in an APP1 segment's payload; 1 when the Exif data has none or it
// makes no sense, 0 when the segment is not Exif at all (the next APP1 may be). Writers store
// the tag as any integer type: its first value is read as that type says, from the entry's own
// field (or from where the field points, when the count says more than it holds).
inline int exifOrientation(const uchar* d, qint64 n)
{
    if (n < 14 || std::memcmp(d, "Exif\0\0", 6) != 0)
        return 0;
    const uchar* tiff = d + 6;
    const size_t len = size_t(n - 6);
    if (tiff[0] == 'I' && tiff[1] == 'I')
        return exifOrientationIn(bytes::LeReader(tiff, len));
    if (tiff[0] == 'M' && tiff[1] == 'M')
        return exifOrientationIn(bytes::BeReader(tiff, len));
    return 1;
}

} // namespace pikora::picture::detail
