#pragma once
// Files of a few hundred bytes whose headers claim far more memory than they can fill: the
// kinds a loader must refuse before it allocates what they claim.
#include "bmp_builder.h"

#include <QByteArray>

namespace pikora::small_claims {

using testbmp::put16;
using testbmp::put32;

inline void putBe32(QByteArray& b, quint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.append(char((v >> shift) & 0xFF));
}

inline quint32 crc32(const QByteArray& bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One PNG chunk; `claimed` replaces the length field when set (the data stays as given).
inline QByteArray chunk(const char* type, const QByteArray& data, qint64 claimed = -1)
{
    QByteArray c;
    putBe32(c, quint32(claimed >= 0 ? claimed : data.size()));
    QByteArray body = QByteArray(type, 4) + data;
    c += body;
    putBe32(c, crc32(body));
    return c;
}

inline QByteArray ihdr(quint32 width, quint32 height, char colourType)
{
    QByteArray d;
    putBe32(d, width);
    putBe32(d, height);
    d.append(char(8)).append(colourType).append(char(0)).append(char(0)).append(char(0));
    return chunk("IHDR", d);
}

// Zero bytes as one stored deflate block (at most 65535) in a zlib stream.
inline QByteArray idat(quint16 rawBytes)
{
    QByteArray z("\x78\x01\x01", 3);
    put16(z, rawBytes);
    put16(z, quint16(~rawBytes));
    z.append(QByteArray(rawBytes, '\0'));
    putBe32(z, quint32(rawBytes) << 16 | 1u); // Adler-32 of zeros: s1 = 1, s2 = n
    return chunk("IDAT", z);
}

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A 16 x 16 PNG whose text chunk claims 256 MiB; the file ends a few bytes later.
inline QByteArray pngWithHugeText()
{
    QByteArray text = chunk("tEXt", QByteArray("Comment\0x", 9), qint64(256) << 20);
    return kPngSignature + ihdr(16, 16, 0) + text.left(text.size() - 4);
}

// A 16000 x 16000 grey PNG with the pixel data of 4 rows.
inline QByteArray pngTooLittleData()
{
    return kPngSignature + ihdr(16000, 16000, 0) + idat(4 * 16001) + chunk("IEND", {});
}

// An icon directory of one 16 x 16 entry holding `png`.
inline QByteArray icoWithPng(const QByteArray& png)
{
    QByteArray b;
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
    b.append(char(16)).append(char(16)).append(char(0)).append(char(0));
    put16(b, 1);
    put16(b, 32);
    put32(b, quint32(png.size()));
    put32(b, 22);
    return b + png;
}

// A GIF of 66 bytes: a 6176 x 43000 screen and a frame whose LZW minimum code size is 12.
inline QByteArray gifCodeSize12()
{
    QByteArray b("GIF89a");
    put16(b, 6176);
    put16(b, 43000);
    b.append(char(0x80)).append(char(0)).append(char(0)); // a global table of two colours
    b.append(QByteArray("\0\0\0\xff\xff\xff", 6));
    b.append(char(0x2C));
    put16(b, 0);
    put16(b, 0);
    put16(b, 6176);
    put16(b, 32);
    b.append(char(0));
    b.append(char(12)); // LZW minimum code size
    const QByteArray data(31, char(0x5A));
    b.append(char(data.size())).append(data).append(char(0)).append(char(0x3B));
    return b;
}

} // namespace pikora::small_claims
