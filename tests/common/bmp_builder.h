#pragma once
// Bitmap files put together byte by byte, for what the corpora cannot show: any header field,
// any claim, any row layout.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QtGlobal>

namespace pikora::testbmp {

inline void put16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}
inline void put32(QByteArray& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

// A bitmap file put together field by field, for what the corpora cannot show.
struct Bmp {
    int width = 0;
    int height = 0; // negative: top-down
    int bpp = 24;
    quint32 compression = 0;
    int headerSize = 40;
    QList<quint32> masks; // inside a header of 52 bytes or more, after a 40-byte one
    QList<QRgb> palette;
    QByteArray pixels; // rows in file order, padded to 32 bits
    bool fileHeader = true;

    QByteArray bytes() const
    {
        QByteArray info;
        put32(info, quint32(headerSize));
        put32(info, quint32(width));
        put32(info, quint32(height));
        put16(info, 1);
        put16(info, quint16(bpp));
        put32(info, compression);
        put32(info, quint32(pixels.size()));
        put32(info, 2835);
        put32(info, 2835);
        put32(info, quint32(palette.size()));
        put32(info, 0);
        if (headerSize > 40)
            for (quint32 m : masks)
                put32(info, m);
        info.resize(headerSize, '\0');
        if (headerSize == 40)
            for (quint32 m : masks)
                put32(info, m);
        for (QRgb c : palette) {
            info.append(char(qBlue(c)));
            info.append(char(qGreen(c)));
            info.append(char(qRed(c)));
            info.append('\0');
        }
        if (!fileHeader)
            return info + pixels;
        QByteArray out("BM");
        put32(out, quint32(14 + info.size() + pixels.size()));
        put32(out, 0);
        put32(out, quint32(14 + info.size()));
        return out + info + pixels;
    }
};

// Rows of img in file order, each pixel written by put, padded to 32 bits.
template <typename Put>
inline QByteArray packRows(const QImage& img, bool bottomUp, int bpp, Put put)
{
    QByteArray out;
    const qsizetype stride = (qsizetype(img.width()) * bpp + 31) / 32 * 4;
    for (int i = 0; i < img.height(); ++i) {
        const int y = bottomUp ? img.height() - 1 - i : i;
        const qsizetype start = out.size();
        for (int x = 0; x < img.width(); ++x)
            put(out, img, x, y);
        out.resize(start + stride, '\0');
    }
    return out;
}

inline void putBgr(QByteArray& b, const QImage& img, int x, int y)
{
    const QRgb c = img.pixel(x, y);
    b.append(char(qBlue(c)));
    b.append(char(qGreen(c)));
    b.append(char(qRed(c)));
}

// A 24-bit bottom-up bitmap of one shade; the header may claim another size than the rows hold.
inline QByteArray solid24(int width, int height, quint8 shade = 0x80, qint64 claimWidth = 0,
                          qint64 claimHeight = 0)
{
    Bmp b;
    b.width = int(claimWidth ? claimWidth : width);
    b.height = int(claimHeight ? claimHeight : height);
    b.pixels = QByteArray(qsizetype((width * 3 + 3) & ~3) * height, char(shade));
    return b.bytes();
}

} // namespace pikora::testbmp
