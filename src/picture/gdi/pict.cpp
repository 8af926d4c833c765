// QuickDraw pictures (PICT, versions 1 and 2): the opcode stream walked with every opcode's data
// length, so that what is not drawn is stepped over, and the shapes, lines, text and bitmaps
// drawn with QPainter. Patterns other than their share of ink, transfer modes beyond copy, or
// and bic, 24-bit bitmaps and bitmaps' masks are not drawn.
#include "base/bytes.h"
#include "picture/gdi/device_context.h"
#include "picture/gdi/gdi.h"
#include "picture/gdi/text.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

namespace pikora {

// Warnings pass by default. The debug messages about skipped text, undrawn bitmaps and cut off
// opcodes appear only when the category is turned on.
Q_LOGGING_CATEGORY(lcPict, "pikora.metafile.pict", QtWarningMsg)

} // namespace pikora

namespace pikora::gdi {

namespace {

// Files saved by Mac programs start with a header of this many bytes that says nothing.
constexpr qsizetype kFileHeader = 512;
// Device pixels filled before playback stops: a thousand fills of a whole thumbnail's drawing.
constexpr double kMaxFilledPixels = 1e9;
// Pixels of one bitmap decoded at most.
constexpr qint64 kMaxBitmapPixels = 16 << 20;
// A region is drawn as its bounds when its scan lines make more rectangles than this.
constexpr size_t kMaxRegionRects = 20000;
// Text larger than this many pixels is filled as outlines, and beyond kMaxTextPixels skipped.
constexpr double kMaxGlyphPixels = 512;
constexpr double kMaxTextPixels = 100000;

// Mac OS Roman, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kMacRoman = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// The picture's big-endian fields, with the shapes its opcodes store.
class Reader : public bytes::BeReader {
public:
    Reader(const uchar* data, size_t size, size_t pos = 0) : bytes::BeReader(data, size, pos) {}
    QPointF point() // stored as v, h
    {
        // v is read in a statement of its own because it is stored first; two reads inside one
        // argument list could run in either order.
        const double v = s16();
        return QPointF(s16(), v);
    }
    QRectF rect() // top, left, bottom, right
    {
        // The initialisers of one declaration run from left to right, so the four reads follow the
        // stored order. The rectangle is kept as stored, possibly with its corners swapped;
        // callers that need it upright normalise it.
        const double top = s16(), left = s16(), bottom = s16(), right = s16();
        return QRectF(QPointF(left, top), QPointF(right, bottom));
    }
    QColor rgb()
    {
        // Components are 16 bits wide and the high byte is kept: 0x8000 gives 128, 0xFFFF gives
        // 255.
        const int r = u16() >> 8, g = u16() >> 8, b = u16() >> 8;
        return QColor(r, g, b);
    }
};

bool skipRegion(Reader& r)
{
    // The size word counts itself, so size - 2 bytes remain. Ten is the least a region can have:
    // the word and eight bytes of bounds. Below that, size - 2 could not even cover the bounds.
    const quint16 size = r.u16();
    return r.ok() && size >= 10 && r.skip(size - 2);
}

bool skipWordLength(Reader& r)
{
    // Unlike a region's size, this length does not count its own word.
    const quint16 n = r.u16();
    return r.ok() && r.skip(n);
}

bool skipLongLength(Reader& r)
{
    const quint32 n = r.u32();
    return r.ok() && r.skip(n);
}

// Rows of pixel data, each led by its byte count (a word when rows are over 250 bytes).
bool skipPackedRows(Reader& r, int rowBytes, int rows)
{
    // The count that leads a row is read while the argument is worked out, so skip starts after
    // it. Its width depends on rowBytes alone and has to agree with readRow, or the two would
    // disagree on where the next opcode is.
    for (int y = 0; y < rows; ++y)
        if (!r.skip(rowBytes > 250 ? r.u16() : r.u8()))
            return false;
    return r.ok();
}

// A pixel map's fields after rowBytes and bounds; gives packType.
bool skipPixMapFields(Reader& r, quint16& packType)
{
    r.u16(); // version
    packType = r.u16();
    // The 32 bytes are those readBits takes apart: 14 up to the pixel type, two words of pixel
    // size and component count, and 14 more.
    return r.skip(32);
}

bool skipColorTable(Reader& r)
{
    r.skip(6); // seed and flags
    // The table stores its last index, not its count, so -1 is an empty table and 255 means 256
    // entries of 8 bytes: a value word and three colour words.
    const int last = r.s16();
    return r.ok() && last >= -1 && r.skip(quint64(last + 1) * 8);
}

// A bitmap opcode's pixels and where they go.
struct Bitmap {
    QImage image;  // the bitmap's bounds
    QRectF source; // in the image's pixels
    QRectF target; // in picture coordinates
};

// One row of pixel data unpacked to rowBytes bytes: PackBits runs of `unit` bytes when packed
// (led by the row's byte count), else `stored` bytes as they are.
bool readRow(Reader& r, bool packed, int rowBytes, int stored, int unit, std::vector<uchar>& row)
{
    // The row starts as zeros, so packed data that ends early leaves the rest of the row at 0
    // instead of the previous row's bytes.
    row.assign(size_t(std::max(rowBytes, stored)), 0);
    if (!packed) {
        const uchar* p = r.take(size_t(stored));
        if (p)
            std::copy(p, p + stored, row.begin());
        return p != nullptr;
    }
    // The whole counted run is taken at once. The reader therefore stands at the next row whatever
    // the unpacking below does with these bytes.
    const int count = rowBytes > 250 ? r.u16() : r.u8();
    const uchar* p = r.take(size_t(count));
    if (!p)
        return false;
    size_t at = 0;
    for (int i = 0; i < count && at < row.size();) {
        // The control byte is signed. From 0 up, n + 1 units follow as they are; below 0, one unit
        // is repeated 1 - n times; -128 does nothing. So 0x02 copies three units, and 0xFE, which
        // is -2, repeats the next unit three times.
        const int n = qint8(p[i++]);
        if (n >= 0) {
            for (int j = 0; j < (n + 1) * unit && i < count; ++j, ++i)
                if (at < row.size())
                    row[at++] = p[i];
        } else if (n != -128) {
            // A repeat whose unit is cut off ends the row; reading on would pass the end of the
            // taken bytes.
            if (i + unit > count)
                break;
            for (int t = 0; t < 1 - n; ++t)
                for (int j = 0; j < unit && at < row.size(); ++j)
                    row[at++] = p[i + j];
            i += unit;
        }
    }
    return true;
}

// BitsRect, BitsRgn, PackBitsRect, PackBitsRgn, DirectBitsRect, DirectBitsRgn: steps over the
// opcode's data, and with `out` decodes the pixels when they are of a kind drawn here. One-bit
// bitmaps take the foreground and background colours, their background left out in the modes
// that leave it (or, transparent).
bool readBits(Reader& r, quint16 op, Bitmap* out, QRgb fore = 0, QRgb back = 0)
{
    // The fields are read strictly in stored order, since the pixels can only be found, or stepped
    // over, after all of them.
    const bool direct = op == 0x9A || op == 0x9B;
    if (direct)
        r.skip(4); // base address
    // The low 14 bits are the bytes in a row. The top bit tells a pixel map from a one-bit bitmap,
    // while the direct opcodes have a pixel map without it.
    const quint16 rowWord = r.u16();
    const int rowBytes = rowWord & 0x3FFF;
    const QRectF bounds = r.rect();
    const bool pixMap = direct || (rowWord & 0x8000);
    int packType = 0, pixelSize = 1, components = 1;
    std::vector<QRgb> colours;
    if (pixMap) {
        r.u16(); // version
        packType = r.u16();
        r.skip(14); // pack size, resolutions, pixel type
        pixelSize = r.u16();
        components = r.u16();
        r.skip(14); // component size, plane bytes, table, reserved
        if (!direct) {
            r.skip(4); // seed
            // With this bit set the colours belong to their positions in the table, and the value
            // stored beside each one is ignored.
            const bool device = r.u16() & 0x8000;
            const int last = r.s16();
            if (!r.ok() || last < -1)
                return false;
            // There are 256 entries whatever the table's length, so an index from pixels of up to
            // 8 bits is in range. Entries the table leaves out are black, and the mask below keeps
            // stored values in range as well.
            colours.assign(256, qRgb(0, 0, 0));
            for (int i = 0; i <= last; ++i) {
                const int value = r.u16();
                const QColor c = r.rgb();
                colours[size_t((device ? i : value) & 0xFF)] = c.rgb();
            }
        }
    }
    const QRectF source = r.rect(), target = r.rect();
    const int mode = r.u16();
    const bool clearBack = mode == 1 || mode == 36;
    // The odd opcodes are the forms with a mask region, which lies between the mode and the
    // pixels. It is stepped over and does not shape the bitmap.
    if ((op & 1) && !skipRegion(r))
        return false;
    // Bounds stored upside down give a negative height; as 0 rows they take no pixel data and are
    // not decoded.
    const int rows = std::max(0, int(bounds.height()));
    const int width = std::max(0, int(bounds.width()));
    if (!r.ok())
        return false;
    // Rows under 8 bytes are stored unpacked even by the packing opcodes, and without a leading
    // count.
    bool packed = op >= 0x98 && rowBytes >= 8;
    int stored = rowBytes, unit = 1;
    // For direct pixels packType can override that choice. Type 2 drops one byte in four, so a row
    // of 400 bytes, 100 pixels, is stored as 300. Packed 16-bit pixels repeat in units of two
    // bytes, because a run repeats whole pixels.
    if (direct && packType == 1) {
        packed = false;
    } else if (direct && packType == 2 && rowBytes >= 8) {
        packed = false; // the pad byte of each pixel left out
        stored = rowBytes * 3 / 4;
    } else if (direct && pixelSize == 16) {
        unit = 2;
    }
    const bool kind = direct ? pixelSize == 16 || pixelSize == 32
                             : pixelSize == 1 || pixelSize == 2 || pixelSize == 4 || pixelSize == 8;
    // Rows are read only when the data can hold them: a row takes a byte at least.
    const bool decode = out && kind && width > 0 && rows > 0 &&
                        qint64(width) * rows <= kMaxBitmapPixels &&
                        r.left() >= (packed ? quint64(rows) : quint64(stored) * rows);
    // Pixels that are not decoded are still consumed, and the result is true when they could be
    // stepped over. The image then stays null, which is how play tells a skipped bitmap from a
    // decoded one.
    if (!decode) {
        if (!packed)
            return r.skip(quint64(stored) * rows);
        return skipPackedRows(r, rowBytes, rows);
    }
    QImage image(width, rows, QImage::Format_ARGB32);
    if (image.isNull())
        return false;
    std::vector<uchar> row;
    for (int y = 0; y < rows; ++y) {
        // out is filled only after the last row, so a failure here leaves the caller's image null.
        if (!readRow(r, packed, rowBytes, stored, unit, row))
            return false;
        // Bounds may claim more pixels than rowBytes holds; those beyond the row read as 0.
        const auto at = [&row](size_t i) { return i < row.size() ? row[i] : uchar(0); };
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            QRgb c;
            if (direct && pixelSize == 16) {
                // A 16-bit pixel has five bits for each colour below an unused top bit. Repeating
                // the upper bits at the bottom spreads 0..31 over 0..255: 31 gives 255, and 16
                // gives 128 | 4 = 132.
                const int v = at(size_t(x) * 2) << 8 | at(size_t(x) * 2 + 1);
                const auto five = [](int f) { return f << 3 | f >> 2; };
                c = qRgb(five(v >> 10 & 31), five(v >> 5 & 31), five(v & 31));
            } else if (direct && packed) { // planes of red, green and blue, after alpha if any
                // Packed rows hold each component of the whole row together. At width 10 with four
                // components, bytes 0 to 9 are stepped over, red starts at 10, green at 20 and
                // blue at 30.
                const size_t plane = size_t(width), first = components == 4 ? plane : 0;
                c = qRgb(at(first + size_t(x)), at(first + plane + size_t(x)),
                         at(first + 2 * plane + size_t(x)));
            } else if (direct) {
                // Unpacked pixels take four bytes with the unused one first, or three when it was
                // left out, which shows in stored being less than rowBytes.
                const size_t step = stored == rowBytes ? 4 : 3, skip = step - 3;
                c = qRgb(at(size_t(x) * step + skip), at(size_t(x) * step + skip + 1),
                         at(size_t(x) * step + skip + 2));
            } else {
                // Pixels fill a byte from its high end. For 2-bit pixels, x = 5 starts at bit 10,
                // which is byte 1, bit 2; a shift by 8 - 2 - 2 = 4 and the mask 3 bring out the
                // index.
                const size_t bit = size_t(x) * size_t(pixelSize);
                const int index =
                    at(bit / 8) >> (8 - pixelSize - int(bit % 8)) & ((1 << pixelSize) - 1);
                if (pixMap)
                    c = colours[size_t(index)];
                else
                    c = index ? fore : clearBack ? 0 : back;
            }
            line[x] = c;
        }
    }
    out->image = std::move(image);
    // The source rectangle uses the coordinates of the bounds, whose corner is the image's pixel
    // (0, 0). With bounds from 100, a source from 110 starts at pixel 10.
    out->source = source.translated(-bounds.topLeft());
    out->target = target;
    return true;
}

bool skipPixPat(Reader& r)
{
    // Type 2 is a plain colour of three words, type 1 a whole pixel map with its table and rows.
    // For other types the 8 bytes of one-bit pattern are all that is stepped over.
    const quint16 type = r.u16();
    r.skip(8); // the one-bit pattern
    if (type == 2)
        return r.skip(6);
    if (type != 1)
        return r.ok();
    const int rowBytes = r.u16() & 0x3FFF;
    const QRectF bounds = r.rect();
    quint16 packType = 0;
    if (!(skipPixMapFields(r, packType) && skipColorTable(r)))
        return false;
    const int rows = std::max(0, int(bounds.height()));
    // As with bitmaps, rows under 8 bytes are stored as they are, without counts.
    if (rowBytes < 8)
        return r.skip(quint64(rowBytes) * rows);
    return skipPackedRows(r, rowBytes, rows);
}

// Steps over one opcode's data; false when it runs past the end or cannot be read.
bool skipData(quint16 op, Reader& r, bool v1)
{
    // The first matching test decides, and the ranges go from the top down, so the early tests
    // need no upper limit. The single opcodes in the switch are reached only after the ranges
    // above them are ruled out.
    if (op >= 0x8100)
        return skipLongLength(r);
    if (op >= 0x8000)
        return true;
    // The high byte is the number of data words: 0x0200 has 4 bytes, 0x0C00 has 24.
    if (op >= 0x0100)
        return r.skip((op >> 8) * 2);
    if (op >= 0xD0 && op <= 0xFE)
        return skipLongLength(r);
    if (op >= 0xB0)
        return true;
    if (op >= 0xA2)
        return skipWordLength(r);
    if ((op >= 0x70 && op <= 0x77))
        return skipRegion(r); // a polygon leads with its size as a region does
    if (op >= 0x80 && op <= 0x87)
        return skipRegion(r);
    if ((op >= 0x78 && op <= 0x7F) || (op >= 0x88 && op <= 0x8F))
        return true;
    // In the shape groups, the opcodes with bit 8 set repeat the last shape of their kind and
    // store no rectangle. Only arcs differ, as their angles are stored either way.
    if (op >= 0x30 && op <= 0x5F) {
        const bool same = (op & 0x0F) >= 8;
        return same ? true : r.skip(8);
    }
    // A rectangle of 8 bytes and two angle words.
    if (op >= 0x60 && op <= 0x67)
        return r.skip(12);
    if (op >= 0x68 && op <= 0x6F)
        return r.skip(4);
    switch (op) {
    case 0x00:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1C:
    case 0x1E:
    case 0xFF:
        return true;
    case 0x01:
        return skipRegion(r);
    case 0x04:
        return r.skip(1);
    case 0x03:
    case 0x05:
    case 0x08:
    case 0x0D:
    case 0x15:
    case 0x16:
    case 0x23:
    case 0xA0:
        return r.skip(2);
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x0F:
    case 0x21:
        return r.skip(4);
    case 0x1A:
    case 0x1B:
    case 0x1D:
    case 0x1F:
    case 0x22:
        return r.skip(6);
    case 0x02:
    case 0x09:
    case 0x0A:
    case 0x10:
    case 0x20:
        return r.skip(8);
    case 0x11:
        // This is the version opcode itself: its data is a byte in version 1 and a word in version
        // 2.
        return r.skip(v1 ? 1 : 2);
    case 0x12:
    case 0x13:
    case 0x14:
        return skipPixPat(r);
    case 0x28:
        // The text's position comes first, then a count byte, then that many characters. The three
        // forms below differ only in having one or two offset bytes in place of the position.
        r.skip(4);
        return r.skip(r.u8());
    case 0x29:
    case 0x2A:
        r.skip(1);
        return r.skip(r.u8());
    case 0x2B:
        r.skip(2);
        return r.skip(r.u8());
    case 0x90:
    case 0x91:
    case 0x98:
    case 0x99:
    case 0x9A:
    case 0x9B:
        // Without an output readBits only measures the data; play calls it again on the same bytes
        // to decode them.
        return readBits(r, op, nullptr);
    case 0xA1:
        // A comment's kind comes before its length, and the length covers only the data after
        // both.
        r.skip(2);
        return skipWordLength(r);
    default: // 0x24-0x27, 0x2C-0x2F, 0x92-0x97, 0x9C-0x9F
        return skipWordLength(r);
    }
}

// start and opcodes count from the beginning of the file, not of the picture. space equals frame
// unless a version 2 header gives a usable rectangle of its own.
struct Header {
    qsizetype start = -1; // of the picture's size word
    bool v1 = false;
    QRectF frame;          // at 72 dpi
    QRectF space;          // what the opcodes' coordinates span
    qsizetype opcodes = 0; // of the first opcode after the version
};

// Accepts a picture only by its frame and version marks, as there is no signature at its start. A
// failed try may leave start, frame and space set; the next try sets them again, and callers drop
// the header when both fail.
bool readHeaderAt(QByteArrayView file, qsizetype start, Header& h)
{
    // Twelve bytes are the least there can be: a size word, a frame of 8 bytes and the two version
    // bytes.
    if (file.size() < start + 12)
        return false;
    Reader r(reinterpret_cast<const uchar*>(file.data()), size_t(file.size()), size_t(start) + 2);
    const QRectF frame = r.rect();
    // An empty or inverted frame is refused here, which also keeps the scale in Player's
    // constructor from dividing by zero.
    if (!(frame.width() > 0 && frame.height() > 0))
        return false;
    h.start = start;
    h.frame = h.space = frame;
    if (r.u8() == 0x11 && r.u8() == 0x01) {
        h.v1 = true;
        h.opcodes = start + 12;
        return true;
    }
    // The test above has used up a byte or two, so the version 2 marks are read again from the
    // same place, as words.
    r = Reader(reinterpret_cast<const uchar*>(file.data()), size_t(file.size()),
               size_t(start) + 10);
    // The tests stop at the first mismatch and each read takes the next word: the version opcode,
    // its data, then the header opcode.
    if (r.u16() != 0x0011 || r.u16() != 0x02FF || r.u16() != 0x0C00)
        return false;
    const quint16 version = r.u16();
    if (!r.ok() || (version != 0xFFFF && version != 0xFFFE))
        return false;
    if (version == 0xFFFE) {
        // Its own coordinates at the resolution it names.
        r.skip(10);
        const QRectF source = r.rect();
        // A source rectangle that is cut off or empty is ignored, and the frame serves as the
        // coordinate space.
        if (r.ok() && source.width() > 0 && source.height() > 0)
            h.space = source;
    }
    // The size word, the frame and the three words just checked make 16 bytes, and the header
    // opcode has 24 of data. A picture at offset 0 has its first opcode at 40, one after a file
    // header at 552.
    h.opcodes = start + 16 + 24;
    return file.size() >= h.opcodes;
}

bool readHeader(QByteArrayView file, Header& h)
{
    // The start of the file is tried first, so a picture without the file header is found before
    // bytes 512 in are looked at.
    return readHeaderAt(file, 0, h) || readHeaderAt(file, kFileHeader, h);
}

// Convex hull (monotone chain) of a few points.
QPolygonF hull(std::vector<QPointF> p)
{
    // Both passes rely on this order, and ties in x are broken by y so that equal points end up
    // side by side. The list must not be empty, since the second pass starts from size - 1; line
    // passes eight points.
    std::sort(p.begin(), p.end(), [](QPointF a, QPointF b) {
        return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
    });
    const auto turn = [](QPointF o, QPointF a, QPointF b) {
        return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
    };
    std::vector<QPointF> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // A point that does not turn the chain the same way is dropped. Equal points and points on
        // a straight edge have a turn of 0 and go too, so a line of no length becomes the pen's
        // plain rectangle.
        while (k >= 2 && turn(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    // The way back builds the other chain from the second last point. lower keeps the finished
    // first chain from being taken apart.
    for (size_t i = p.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && turn(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    QPolygonF out;
    // The second chain ends on the point the first began with, so the last entry is left out.
    for (size_t i = 0; i + 1 < k; ++i)
        out << h[i];
    return out;
}

// Share of set bits in an 8 x 8 pattern: how much of the foreground it shows.
double ink(const uchar* pattern)
{
    // A pattern is drawn as one flat shade, not as its bits: rows alternating 0xAA and 0x55 have
    // 32 of 64 bits set and give 0.5.
    int bits = 0;
    for (int i = 0; i < 8; ++i)
        bits += qPopulationCount(quint32(pattern[i]));
    return bits / 64.0;
}

QColor oldColor(quint32 c)
{
    // These are the fixed colour numbers of old QuickDraw. An unlisted number is drawn as black,
    // which keeps it visible on a white ground.
    switch (c) {
    case 30:
        return Qt::white;
    case 69:
        return Qt::yellow;
    case 137:
        return Qt::magenta;
    case 205:
        return Qt::red;
    case 273:
        return Qt::cyan;
    case 341:
        return Qt::green;
    case 409:
        return Qt::blue;
    default:
        return Qt::black;
    }
}

QString macRoman(const uchar* s, int n)
{
    QString out;
    out.reserve(n);
    // Below 0x80 Mac OS Roman agrees with ASCII; from there on the table is indexed by the byte
    // less 0x80.
    for (int i = 0; i < n; ++i)
        out += s[i] < 0x80 ? QChar(s[i]) : QChar(kMacRoman[s[i] - 0x80]);
    return out;
}

// The order is part of the format: play casts the low three bits of a shape opcode to this type,
// so 0x30 frames a rectangle and 0x34 fills one.
enum Verb { Frame, Paint, Erase, Invert, Fill };

// Holds the drawing state that lasts from one opcode to the next and draws on the image given to
// it. Opcodes that set something change a member; opcodes that draw pass from play through the
// operation of their shape to colour and fill. Shapes stay in picture coordinates until fill maps
// them. The image must outlive the player, because the painter stays open on it.
class Player {
public:
    Player(QImage& image, const QRectF& space) : painter_(&image)
    {
        painter_.setRenderHint(QPainter::Antialiasing);
        painter_.setPen(Qt::NoPen);
        // The box reaches 4 pixels past the image on each side, so the edges made by cutting a
        // shape to it fall outside what is seen.
        box_ = QRectF(QPointF(-4, -4), QSizeF(image.size()) + QSizeF(8, 8));
        // Width and height are scaled apart, since the image's sides are rounded and the space may
        // have other proportions than the frame. A space of 512 units on an image of 1024 pixels
        // gives 2.
        scale_ = QPointF(image.width() / space.width(), image.height() / space.height());
        space_ = space.topLeft();
    }

    bool drew() const { return drew_; }
    // Plays one opcode whose data r holds; false stops playback.
    bool play(quint16 op, Reader r);

private:
    QPointF map(QPointF p) const
    {
        // The moving origin and the corner of the space are taken off before scaling. With an
        // origin of 10, a space from 0 and a scale of 2, x = 60 lands on pixel 100.
        return QPointF((p.x() - origin_.x() - space_.x()) * scale_.x(),
                       (p.y() - origin_.y() - space_.y()) * scale_.y());
    }
    QRectF map(const QRectF& r) const { return QRectF(map(r.topLeft()), map(r.bottomRight())); }

    // The flat colour of a pattern seen from afar: share of the foreground, the rest background.
    // Half of black on white gives 128 for each component.
    QColor mix(double share) const
    {
        const auto m = [share](int f, int b) {
            return int(std::lround(f * share + b * (1 - share)));
        };
        return QColor(m(fg_.red(), bk_.red()), m(fg_.green(), bk_.green()),
                      m(fg_.blue(), bk_.blue()));
    }
    // The colour a verb paints with under the pen's mode; nullopt: nothing is painted.
    std::optional<QColor> colour(Verb verb) const;
    void fill(const QPainterPath& picturePath, QColor colour);
    void fill(const QPolygonF& picturePoly, QColor colour);
    void line(QPointF from, QPointF to);
    void shape(Verb verb, const QPainterPath& outer, const QPainterPath& inner);
    template <typename Add> void insetShape(Verb verb, const QRectF& r, Add add);
    void rectOp(Verb verb, const QRectF& r);
    void rrectOp(Verb verb, const QRectF& r);
    void ovalOp(Verb verb, const QRectF& r);
    void arcOp(Verb verb, const QRectF& r, int start, int angle);
    void polyOp(Verb verb, const QPolygonF& poly);
    void regionOp(Verb verb, const QPainterPath& region);
    QPainterPath readRegion(Reader& r);
    void text(QPointF at, Reader& r, int count);
    void draw(const Bitmap& bitmap);

    QPainter painter_;
    QRectF box_;
    QPointF scale_, space_, origin_;
    QPointF pen_, penSize_{1, 1}, textAt_, oval_;
    QColor fg_ = Qt::black, bk_ = Qt::white;
    // Shares of ink, from 0 to 1: by default pen and fill show the pure foreground and erasing the
    // pure background.
    double penInk_ = 1, fillInk_ = 1, backInk_ = 0;
    // A colour here takes the place of the matching ink share. The one-bit pattern opcodes clear
    // it again.
    std::optional<QColor> penRgb_, fillRgb_, backRgb_;
    // Mode 8 has neither the complement bit nor a transfer in its low two bits, so colour gives
    // the plain mix.
    int penMode_ = 8;
    int font_ = 0, textSize_ = 0, face_ = 0;
    std::map<int, QString> fontNames_;
    // Each kind of shape remembers its own last one, for the opcodes that repeat it. They hold
    // picture coordinates, so a repeat follows a pen or origin changed in between.
    QRectF lastRect_, lastRRect_, lastOval_, lastArc_;
    QPolygonF lastPoly_;
    QPainterPath lastRegion_;
    // The running cost in device pixels, which play compares with kMaxFilledPixels. Work other
    // than filling, such as unpacking bitmaps and sorting region edges, is added in the same
    // measure.
    double filled_ = 0;
    bool drew_ = false;
};

std::optional<QColor> Player::colour(Verb verb) const
{
    switch (verb) {
    case Frame:
    case Paint: {
        // A pen colour set by a pixel pattern is used as it is, without regard to the mode.
        if (penRgb_)
            return penRgb_;
        double share = penInk_;
        if (penMode_ & 4) // the pattern's complement
            share = 1 - share;
        // The low two bits choose the transfer. Mode 9 is 8 + 1, so half ink gives the foreground
        // at half opacity: the part of the pattern that is not set lets the picture below show
        // through.
        switch (penMode_ & 3) {
        case 1: { // or: only the pattern's set bits
            QColor c = fg_;
            c.setAlphaF(float(share));
            return c;
        }
        case 2: // xor
            return std::nullopt;
        case 3: { // bic: set bits clear to the background
            QColor c = bk_;
            c.setAlphaF(float(share));
            return c;
        }
        default:
            return mix(share);
        }
    }
    case Erase:
        return backRgb_ ? backRgb_ : mix(backInk_);
    case Fill:
        return fillRgb_ ? fillRgb_ : mix(fillInk_);
    // Inverting, like xor above, depends on the pixels already there, which a single colour cannot
    // express, so the shape is left out.
    case Invert:
        break;
    }
    return std::nullopt;
}

void Player::fill(const QPainterPath& picturePath, QColor colour)
{
    // The transform does the same as map: Qt applies the last call first, so points are moved and
    // then scaled.
    QTransform t;
    t.scale(scale_.x(), scale_.y());
    t.translate(-origin_.x() - space_.x(), -origin_.y() - space_.y());
    QPainterPath device;
    device.setFillRule(picturePath.fillRule());
    // Outlines are cut to the box one at a time, so coordinates far outside the image do not reach
    // the painter. Keeping the fill rule lets a hole in a path remain one.
    for (const QPolygonF& poly : picturePath.toSubpathPolygons(t)) {
        const QPolygonF cut = polygonCutToBox(poly, box_);
        if (cut.size() < 3)
            continue;
        device.addPolygon(cut);
        device.closeSubpath();
    }
    if (device.isEmpty() || colour.alpha() == 0)
        return;
    const QRectF bounds = device.boundingRect();
    // The cost is that of the bounding box, which is no less than the area painted and is cheap to
    // find.
    filled_ += bounds.width() * bounds.height();
    painter_.fillPath(device, colour);
    drew_ = true;
}

void Player::fill(const QPolygonF& picturePoly, QColor colour)
{
    // With the odd-even rule, parts that a self-crossing polygon covers twice stay open.
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addPolygon(picturePoly);
    path.closeSubpath();
    fill(path, colour);
}

// The pen is a rectangle hanging below and right of its place; a line is all it covers.
void Player::line(QPointF from, QPointF to)
{
    const std::optional<QColor> c = colour(Frame);
    if (!c || penSize_.x() <= 0 || penSize_.y() <= 0)
        return;
    const double w = penSize_.x(), h = penSize_.y();
    std::vector<QPointF> corners;
    // The area a rectangle sweeps on a straight way is the hull of its corners at both ends. A 1 x
    // 1 pen from (0, 0) to (10, 5) gives the hexagon (0, 0), (1, 0), (11, 5), (11, 6), (10, 6),
    // (0, 1).
    for (const QPointF p : {from, to})
        for (const QPointF d : {QPointF(0, 0), QPointF(w, 0), QPointF(w, h), QPointF(0, h)})
            corners.push_back(p + d);
    fill(hull(std::move(corners)), *c);
}

void Player::shape(Verb verb, const QPainterPath& outer, const QPainterPath& inner)
{
    const std::optional<QColor> c = colour(verb);
    if (!c)
        return;
    // An empty inner shape means the pen is as thick as the shape can hold, so the frame is filled
    // solid.
    if (verb != Frame || inner.isEmpty()) {
        fill(outer, *c);
        return;
    }
    // Points inside both shapes are crossed twice, which the odd-even rule counts as outside; what
    // remains is the ring.
    QPainterPath ring = outer;
    ring.addPath(inner);
    ring.setFillRule(Qt::OddEvenFill);
    fill(ring, *c);
}

// A frame is the ring between a shape and the same shape the pen's size inside it; `add`
// puts the shape for a rectangle into a path (`inside` for the inner one).
template <typename Add> void Player::insetShape(Verb verb, const QRectF& r, Add add)
{
    if (verb == Frame && penSize_.x() <= 0)
        return;
    const QRectF rect = r.normalized();
    QPainterPath outer, inner;
    add(outer, rect, false);
    // The frame lies wholly inside the rectangle. A 10 x 10 box with a pen of 1 has an inner box
    // of 8 x 8, and with a pen of 5 none is left.
    const QRectF in = rect.adjusted(penSize_.x(), penSize_.y(), -penSize_.x(), -penSize_.y());
    if (in.width() > 0 && in.height() > 0)
        add(inner, in, true);
    shape(verb, outer, inner);
}

void Player::rectOp(Verb verb, const QRectF& r)
{
    insetShape(verb, r, [](QPainterPath& p, const QRectF& box, bool) { p.addRect(box); });
}

void Player::rrectOp(Verb verb, const QRectF& r)
{
    const QRectF rect = r.normalized();
    // oval_ holds whole diameters, so they are halved, and no radius passes half of its side.
    const double rx = std::clamp(oval_.x() / 2, 0.0, rect.width() / 2);
    const double ry = std::clamp(oval_.y() / 2, 0.0, rect.height() / 2);
    insetShape(verb, r, [&](QPainterPath& p, const QRectF& box, bool inside) {
        // The inner corners are tighter by the pen's size, which keeps the ring equally wide
        // around them: radius 8 with a pen of 2 gives 6 inside.
        if (inside)
            p.addRoundedRect(box, std::max(0.0, rx - penSize_.x()),
                             std::max(0.0, ry - penSize_.y()));
        else
            p.addRoundedRect(box, rx, ry);
    });
}

void Player::ovalOp(Verb verb, const QRectF& r)
{
    insetShape(verb, r, [](QPainterPath& p, const QRectF& box, bool) { p.addEllipse(box); });
}

// Angles from twelve o'clock, clockwise; Qt's from three o'clock, counterclockwise.
void Player::arcOp(Verb verb, const QRectF& r, int start, int angle)
{
    const std::optional<QColor> c = colour(verb);
    if (!c)
        return;
    const QRectF rect = r.normalized();
    // Start 0 with an angle of 90 becomes 90 and -90 for Qt, the quarter from the top to the
    // right. More than a full turn is cut to one.
    const double from = 90 - start, span = -std::clamp(angle, -360, 360);
    QPainterPath path;
    if (verb == Frame) {
        // A framed arc runs along the outer oval, back along the inner one and closes. When the
        // pen leaves no inner oval, the way back goes through the centre and makes a solid wedge.
        const QRectF in = rect.adjusted(penSize_.x(), penSize_.y(), -penSize_.x(), -penSize_.y());
        path.arcMoveTo(rect, from);
        path.arcTo(rect, from, span);
        if (in.width() > 0 && in.height() > 0)
            path.arcTo(in, from + span, -span);
        else
            path.lineTo(rect.center());
    } else {
        path.moveTo(rect.center());
        path.arcTo(rect, from, span);
    }
    path.closeSubpath();
    fill(path, *c);
}

void Player::polyOp(Verb verb, const QPolygonF& poly)
{
    if (poly.size() < 2)
        return;
    if (verb == Frame) {
        // The pen draws from point to point without an added closing edge, so the outline is
        // closed only when the last point repeats the first.
        for (qsizetype i = 1; i < poly.size(); ++i)
            line(poly[i - 1], poly[i]);
        return;
    }
    if (const std::optional<QColor> c = colour(verb))
        fill(poly, *c);
}

void Player::regionOp(Verb verb, const QPainterPath& region)
{
    if (verb != Frame) {
        if (const std::optional<QColor> c = colour(verb))
            fill(region, *c);
        return;
    }
    // The region's outline: its own rectangles' edges, as lines of the pen.
    for (const QPolygonF& poly : region.toSubpathPolygons())
        polyOp(Frame, poly);
}

// A region: its size, bounds, then scan lines of inversion points. Made of rectangles.
QPainterPath Player::readRegion(Reader& r)
{
    const quint16 size = r.u16();
    const QRectF bounds = r.rect();
    QPainterPath out;
    out.setFillRule(Qt::WindingFill);
    if (!r.ok() || size < 10)
        return out;
    // Nothing but the size word and bounds: the region is that rectangle.
    if (size == 10) {
        out.addRect(bounds.normalized());
        return out;
    }
    Reader lines(r.take(size - 10), r.ok() ? size - 10 : 0);
    std::vector<int> edges; // the inversion points in force, sorted
    std::vector<QRectF> rects;
    int y = lines.s16();
    // 0x7FFF ends a scan line's points and, in place of a y, the region. The limit on rectangles
    // is checked once for each scan line.
    while (lines.ok() && y != 0x7FFF && rects.size() <= kMaxRegionRects) {
        for (int x = lines.s16(); lines.ok() && x != 0x7FFF; x = lines.s16()) {
            filled_ += double(edges.size()); // the cost of keeping them sorted
            // Each point switches the state from there to the right, so a point already in force
            // cancels out. After 10, 20 at y = 0, a line with 20, 30 at y = 5 leaves 10 and 30:
            // the region is 10 to 20 above and 10 to 30 below.
            const auto at = std::lower_bound(edges.begin(), edges.end(), x);
            if (at != edges.end() && *at == x)
                edges.erase(at);
            else
                edges.insert(at, x);
        }
        const int next = lines.s16();
        // The edges hold until the next scan line, so rectangles can only be made once its y is
        // known. A y that does not go down ends the region with what was gathered.
        if (!lines.ok() || next == 0x7FFF || next <= y)
            break;
        for (size_t i = 0; i + 1 < edges.size(); i += 2)
            rects.emplace_back(QPointF(edges[i], y), QPointF(edges[i + 1], next));
        y = next;
    }
    // Without usable scan lines, or with too many, the bounds stand in for the region.
    if (rects.empty() || rects.size() > kMaxRegionRects) {
        out.addRect(bounds.normalized());
        return out;
    }
    for (const QRectF& rect : rects)
        out.addRect(rect);
    return out;
}

void Player::text(QPointF at, Reader& r, int count)
{
    // Set before anything can return, because later text opcodes give offsets from this place even
    // when this text is not drawn.
    textAt_ = at;
    const uchar* s = r.take(size_t(count));
    if (!s || count == 0)
        return;
    Font font;
    // A name the picture gave for the font number comes before the built-in meaning of the number.
    font.faceName = fontNames_.count(font_) ? fontNames_[font_] : QString();
    if (font.faceName.isEmpty()) {
        switch (font_) {
        case 2:
        case 20:
            font.faceName = QStringLiteral("Times");
            break;
        case 4:
        case 22:
            font.faceName = QStringLiteral("Courier");
            break;
        case 23:
            font.faceName = QStringLiteral("Symbol");
            break;
        default:
            font.faceName = QStringLiteral("Helvetica");
        }
    }
    font.weight = face_ & 1 ? 700 : 400;
    font.italic = face_ & 2;
    font.underline = face_ & 4;
    const QFont qf = qfont(font); // 100 pixels
    // Size 0 is what a picture that sets none has, and is drawn as 12.
    const double size = textSize_ > 0 ? textSize_ : 12;
    const double width = face_ & 0x20 ? 0.85 : face_ & 0x40 ? 1.15 : 1;
    // The font is made at 100 pixels and the painter scaled to the size wanted, so width and
    // height can differ. Size 12 at a scale of 2 gives a factor of 0.24, which is 24 pixels.
    const double sx = size * scale_.x() * width / 100, sy = size * scale_.y() / 100;
    const double pixels = std::max(std::abs(sx), std::abs(sy)) * 100;
    // Written as a negated comparison so that a size that is not a number is skipped too.
    if (!(pixels > 0.1) || pixels > kMaxTextPixels) {
        qCDebug(lcPict) << "text of" << pixels << "pixels skipped";
        return;
    }
    const QString str = macRoman(s, count);
    const QPointF origin = map(textAt_);
    // A quick test with a margin: text may start to the left by one size for each character and
    // still reach the image, or start one size below and rise into it.
    if (!box_.adjusted(-pixels * count, -pixels, pixels, pixels).contains(origin))
        return;
    QColor c = fg_;
    // Saving also guards the pen, which must be none again for the shapes that follow, while a
    // clip set by the picture stays in force.
    painter_.save();
    painter_.translate(origin);
    painter_.scale(sx, sy);
    if (pixels > kMaxGlyphPixels) {
        // The glyph cache would draw glyphs this large into images of their own.
        QPainterPath path;
        path.addText(QPointF(0, 0), qf, str);
        painter_.fillPath(path, c);
    } else {
        painter_.setFont(qf);
        painter_.setPen(c);
        painter_.drawText(QPointF(0, 0), str);
    }
    painter_.restore();
    // Each character is counted as a square of the text's size.
    filled_ += pixels * pixels * count;
    drew_ = true;
}

void Player::draw(const Bitmap& b)
{
    // Unpacking and converting the pixels costs about as much as filling a few times as many.
    filled_ += 4.0 * b.image.width() * b.image.height();
    // A target stored with its corners swapped is turned upright; the bitmap is not mirrored.
    const QRectF device = map(b.target).normalized();
    const QRectF shown = device.intersected(box_);
    // The scale below divides by the source's sides, so an empty or inverted source stops here.
    if (shown.isEmpty() || !(b.source.width() > 0 && b.source.height() > 0))
        return;
    // Only the part on the picture is drawn, however far the bitmap reaches.
    QTransform t = QTransform::fromTranslate(-b.source.left(), -b.source.top());
    // With *= the steps apply in the order written: the source's corner to 0, then the scale, then
    // the place on the image. A source 50 pixels wide on a target of 200 is drawn at 4 times its
    // size.
    t *= QTransform::fromScale(device.width() / b.source.width(),
                               device.height() / b.source.height());
    t *= QTransform::fromTranslate(device.left(), device.top());
    painter_.save();
    // The new clip is intersected with the one the picture set, and restore brings that one back.
    painter_.setClipRect(shown, Qt::IntersectClip);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform);
    painter_.setTransform(t);
    painter_.drawImage(QPointF(0, 0), b.image);
    painter_.restore();
    filled_ += shown.width() * shown.height();
    drew_ = true;
}

bool Player::play(quint16 op, Reader r)
{
    // Checked before an opcode and not during it, so a single opcode may go past the limit before
    // playback stops.
    if (filled_ > kMaxFilledPixels) {
        qCWarning(lcPict) << "PICT stops: too much drawing";
        return false;
    }
    const auto verbOf = [](quint16 code) { return Verb(code & 7); };
    // Low bits above 4 name no verb; those opcodes go on to the switch and draw nothing.
    if (op >= 0x30 && op <= 0x8F && (op & 7) <= 4) {
        const Verb verb = verbOf(op);
        const bool same = (op & 0x0F) >= 8;
        switch (op >> 4) {
        case 3:
            if (!same)
                lastRect_ = r.rect();
            rectOp(verb, lastRect_);
            break;
        case 4:
            if (!same)
                lastRRect_ = r.rect();
            rrectOp(verb, lastRRect_);
            break;
        case 5:
            if (!same)
                lastOval_ = r.rect();
            ovalOp(verb, lastOval_);
            break;
        case 6: {
            if (!same)
                lastArc_ = r.rect();
            // The angles are read outside the condition because the opcodes that repeat the
            // rectangle store them as well.
            const int start = r.s16(), angle = r.s16();
            arcOp(verb, lastArc_, start, angle);
            break;
        }
        case 7:
            if (!same) {
                const quint16 size = r.u16();
                r.rect(); // bounds
                lastPoly_.clear();
                // Ten bytes of size and bounds come before the points, which take four each: a
                // size of 26 means 4 points. skipData has already refused a size under 10.
                for (int i = 0; i < (size - 10) / 4; ++i)
                    lastPoly_ << r.point();
            }
            polyOp(verb, lastPoly_);
            break;
        case 8:
            if (!same)
                lastRegion_ = readRegion(r);
            regionOp(verb, lastRegion_);
            break;
        default:
            break;
        }
        return true;
    }
    switch (op) {
    case 0x01: { // clip
        const QPainterPath region = readRegion(r);
        QTransform t;
        // The same mapping as in fill. The clip is kept in device pixels, so a later change of
        // origin does not move it.
        t.scale(scale_.x(), scale_.y());
        t.translate(-origin_.x() - space_.x(), -origin_.y() - space_.y());
        // Five elements are a single rectangle, a move and four lines, which can be set as a plain
        // clip rectangle.
        if (region.elementCount() == 5) {
            painter_.setClipRect(t.map(region).boundingRect().intersected(box_));
        } else {
            QPainterPath device;
            for (const QPolygonF& poly : region.toSubpathPolygons(t))
                device.addPolygon(polygonCutToBox(poly, box_));
            painter_.setClipPath(device);
        }
        break;
    }
    case 0x02:
        // A one-bit pattern replaces a colour set earlier; left in place, the colour would go on
        // hiding the new ink. The pen and fill patterns below work the same way.
        if (const uchar* p = r.take(8))
            backInk_ = ink(p), backRgb_.reset();
        break;
    case 0x03:
        font_ = r.u16();
        break;
    case 0x04:
        face_ = r.u8();
        break;
    case 0x07: {
        const QPointF size = r.point();
        // A negative size counts as 0, with which line draws nothing.
        penSize_ = QPointF(std::max(0.0, size.x()), std::max(0.0, size.y()));
        break;
    }
    case 0x08:
        penMode_ = r.u16();
        break;
    case 0x09:
        if (const uchar* p = r.take(8))
            penInk_ = ink(p), penRgb_.reset();
        break;
    case 0x0A:
        if (const uchar* p = r.take(8))
            fillInk_ = ink(p), fillRgb_.reset();
        break;
    case 0x0B:
        oval_ = r.point();
        oval_ = QPointF(oval_.y(), oval_.x()); // stored as height, width
        break;
    case 0x0C: {
        const double dh = r.s16(), dv = r.s16();
        // The offsets add up over the picture. Shapes read earlier are not changed, as the origin
        // comes in only when they are mapped.
        origin_ += QPointF(dh, dv);
        break;
    }
    case 0x0D:
        textSize_ = r.s16();
        break;
    case 0x0E:
        fg_ = oldColor(r.u32());
        break;
    case 0x0F:
        bk_ = oldColor(r.u32());
        break;
    case 0x12:
    case 0x13:
    case 0x14: {
        const quint16 type = r.u16();
        const uchar* bits = r.take(8);
        std::optional<QColor> rgb;
        // Only type 2 gives a colour. For the others the one-bit pattern's ink stands in for the
        // pixel map.
        if (type == 2)
            rgb = r.rgb();
        // The slot and share are touched only after all reads succeeded, so a bad pattern keeps
        // the previous one.
        if (!bits || !r.ok())
            break;
        std::optional<QColor>& slot = op == 0x12 ? backRgb_ : op == 0x13 ? penRgb_ : fillRgb_;
        double& share = op == 0x12 ? backInk_ : op == 0x13 ? penInk_ : fillInk_;
        // For types other than 2 this is empty, which clears an earlier colour and lets the ink
        // share count.
        slot = rgb;
        share = ink(bits);
        break;
    }
    case 0x1A:
        fg_ = r.rgb();
        break;
    case 0x1B:
        bk_ = r.rgb();
        break;
    case 0x20: {
        const QPointF from = r.point(), to = r.point();
        line(from, to);
        // The end becomes the pen's place, from which opcodes 0x21 and 0x23 continue.
        pen_ = to;
        break;
    }
    case 0x21: {
        const QPointF to = r.point();
        line(pen_, to);
        pen_ = to;
        break;
    }
    case 0x22: {
        const QPointF from = r.point();
        // Short lines store signed bytes, so a step reaches from -128 to 127 units.
        const double dh = r.s8(), dv = r.s8();
        pen_ = from + QPointF(dh, dv);
        line(from, pen_);
        break;
    }
    case 0x23: {
        const double dh = r.s8(), dv = r.s8();
        const QPointF from = pen_;
        pen_ += QPointF(dh, dv);
        line(from, pen_);
        break;
    }
    case 0x28: {
        // The position is read first in its own statement, as the count byte follows it; text then
        // takes the characters from the same reader.
        const QPointF at = r.point();
        text(at, r, r.u8());
        break;
    }
    case 0x29: {
        // Offsets are unsigned and count from where the previous text started, not from where it
        // ended.
        const double dh = r.u8();
        text(textAt_ + QPointF(dh, 0), r, r.u8());
        break;
    }
    case 0x2A: {
        const double dv = r.u8();
        text(textAt_ + QPointF(0, dv), r, r.u8());
        break;
    }
    case 0x2B: {
        const double dh = r.u8(), dv = r.u8();
        text(textAt_ + QPointF(dh, dv), r, r.u8());
        break;
    }
    case 0x2C: { // font name: its number, then a Pascal string
        r.u16();
        const int id = r.u16();
        const int n = r.u8();
        const uchar* name = r.take(size_t(n));
        // At most 256 names are kept, so a picture cannot grow the map without end; a number
        // already known can still be renamed.
        if (name && (fontNames_.size() < 256 || fontNames_.count(id)))
            fontNames_[id] = macRoman(name, n);
        break;
    }
    case 0x90:
    case 0x91:
    case 0x98:
    case 0x99:
    case 0x9A:
    case 0x9B: {
        Bitmap bitmap;
        // readBits also succeeds for pixels it only stepped over, so the image has to be checked
        // too.
        if (readBits(r, op, &bitmap, fg_.rgb(), bk_.rgb()) && !bitmap.image.isNull())
            draw(bitmap);
        else
            qCDebug(lcPict) << "PICT bitmap not drawn";
        break;
    }
    default:
        break;
    }
    return true;
}

} // namespace

bool isPict(QByteArrayView file)
{
    // Only the header is looked at; the opcodes may still turn out to be cut off when the picture
    // is drawn.
    Header h;
    return readHeader(file, h);
}

// Walks the opcodes twice over the same bytes: skipData finds where each one ends, then play draws
// it from its start. A picture that breaks off keeps what was drawn up to there and is no error;
// errors are only a missing header and an image that cannot be made.
Rendered renderPict(QByteArrayView file, int maxSide)
{
    Rendered out;
    Header h;
    if (!readHeader(file, h)) {
        out.error = QStringLiteral("not a PICT");
        return out;
    }
    // Points, at 72 to the inch.
    out.naturalSize = h.frame.size() * (96.0 / 72);
    // A frame of 72 points is 96 pixels wide, reduced only when its longer side passes maxSide.
    out.image = QImage(imageSize(out.naturalSize, maxSide), QImage::Format_ARGB32_Premultiplied);
    if (out.image.isNull()) {
        out.error = QStringLiteral("out of memory");
        return out;
    }
    out.image.fill(Qt::transparent);
    {
        // The player lives in a block of its own so that its painter is finished before the image
        // is returned.
        Player player(out.image, h.space);
        const auto* data = reinterpret_cast<const uchar*>(file.data());
        // The picture's own size field is often wrong, and the data ends where the file does.
        const size_t end = size_t(file.size());
        size_t pos = size_t(h.opcodes);
        bool ended = false;
        for (;;) {
            // Version 2 opcodes start on even offsets from the picture's start, so an opcode with
            // an odd number of data bytes is followed by one byte of padding.
            if (!h.v1 && ((pos - size_t(h.start)) & 1))
                ++pos;
            Reader r(data, end, pos);
            const quint16 op = h.v1 ? r.u8() : r.u16();
            if (!r.ok())
                break;
            if (op == 0x00FF) {
                ended = true;
                break;
            }
            // Marks the data's start before skipData moves r to its end.
            const Reader start(data, end, r.pos());
            // Playing comes only after this check, so an opcode whose data is cut off is not drawn
            // in part.
            if (!skipData(op, r, h.v1)) {
                qCDebug(lcPict) << "PICT opcode" << Qt::hex << op << "cut off at" << Qt::dec << pos;
                break;
            }
            if (!player.play(op, start))
                break;
            // The next place comes from the measured length, so play may leave data unread without
            // putting the walk out of step.
            pos = r.pos();
        }
        if (!ended)
            qCDebug(lcPict) << "PICT ends without its end opcode";
        out.drew = player.drew();
    }
    return out;
}

} // namespace pikora::gdi
