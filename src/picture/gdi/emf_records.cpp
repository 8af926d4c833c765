/*
 * Turns raw metafile bytes into checked little-endian reads and a forward walk over records. A
 * read that misses gives zero and clears a flag that stays cleared, so callers can read several
 * fields and test ok() once. Reader needs a successful readHeader() before next(), and the records
 * it hands out are views into the caller's buffer, which must outlive them.
 */
#include "picture/gdi/emf_records.h"

#include <QtEndian>

#include <cstring>

namespace gdi::emf {

const uchar* Bytes::at(size_t offset, size_t count)
{
    if (!has(offset, count)) {
        ok_ = false;
        return nullptr;
    }
    return data_ + offset;
}

const uchar* Bytes::array(size_t offset, quint64 count, size_t itemSize)
{
    // Dividing avoids a product that could overflow: 100 bytes hold 12 items of 8, so a count of
    // 13 fails here.
    if (itemSize == 0 || count > (size_ / itemSize)) {
        ok_ = false;
        return nullptr;
    }
    return at(offset, size_t(count) * itemSize);
}

Bytes Bytes::part(size_t offset, quint64 count)
{
    // The count is compared while still 64 bits wide, so narrowing it cannot turn a huge count
    // into a small one.
    if (count > size_ || !has(offset, size_t(count))) {
        ok_ = false;
        Bytes empty;
        empty.ok_ = false;
        return empty;
    }
    return Bytes(data_ + offset, size_t(count));
}

quint8 Bytes::u8(size_t offset)
{
    const uchar* p = at(offset, 1);
    return p ? *p : 0;
}

quint16 Bytes::u16(size_t offset)
{
    const uchar* p = at(offset, 2);
    return p ? qFromLittleEndian<quint16>(p) : 0;
}

qint16 Bytes::s16(size_t offset)
{
    const uchar* p = at(offset, 2);
    return p ? qFromLittleEndian<qint16>(p) : 0;
}

quint32 Bytes::u32(size_t offset)
{
    const uchar* p = at(offset, 4);
    return p ? qFromLittleEndian<quint32>(p) : 0;
}

qint32 Bytes::s32(size_t offset)
{
    const uchar* p = at(offset, 4);
    return p ? qFromLittleEndian<qint32>(p) : 0;
}

float Bytes::f32(size_t offset)
{
    const quint32 bits = u32(offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

RectL Bytes::rect(size_t offset)
{
    return {s32(offset), s32(offset + 4), s32(offset + 8), s32(offset + 12)};
}

bool Reader::readHeader(FileHeader& header)
{
    pos_ = 0;
    done_ = damaged_ = false;
    // Type 1, a size of at least the 88 bytes every header has, and the signature " EMF".
    Bytes file(data_, size_);
    if (file.u32(0) != Header || file.u32(40) != 0x464D4520u || !file.ok())
        return false;
    const quint32 size = file.u32(4);
    if (size < 88 || size % 4 != 0 || size > size_)
        return false;
    Bytes h(data_, size);
    header.bounds = h.rect(8);
    header.frame = h.rect(24);
    header.records = h.u32(52);
    header.handles = h.u16(56);
    header.devicePixelsX = h.s32(72);
    header.devicePixelsY = h.s32(76);
    header.deviceMillimetresX = h.s32(80);
    header.deviceMillimetresY = h.s32(84);
    // The size in micrometres came later; older headers end before it, or carry a pixel format
    // description where it would be.
    if (size >= 108) {
        const quint32 pixelFormatOffset = h.u32(92);
        if (pixelFormatOffset == 0 || pixelFormatOffset >= 108) {
            header.deviceMicrometresX = h.s32(100);
            header.deviceMicrometresY = h.s32(104);
        }
    }
    // Skips the header by its stated size, whatever its length. A position above zero also tells
    // next() that the header was read.
    pos_ = size;
    return true;
}

bool Reader::next(Record& record)
{
    if (done_ || pos_ == 0)
        return false;
    if (pos_ + 8 > size_) {
        // A file cut at a record boundary lacks only its end-of-file record.
        done_ = true;
        damaged_ = pos_ != size_;
        return false;
    }
    const quint32 type = qFromLittleEndian<quint32>(data_ + pos_);
    const quint32 size = qFromLittleEndian<quint32>(data_ + pos_ + 4);
    // The test above leaves at least 8 bytes, so the subtraction cannot wrap. A size of zero would
    // keep the walk in place forever.
    if (size < 8 || size % 4 != 0 || size > size_ - pos_) {
        done_ = damaged_ = true;
        return false;
    }
    record.type = type;
    record.size = size;
    record.offset = pos_;
    record.whole = Bytes(data_ + pos_, size);
    record.params = Bytes(data_ + pos_ + 8, size - 8);
    pos_ += size;
    // The end record is still handed out; the call after it returns false.
    if (type == Eof)
        done_ = true;
    return true;
}

bool isEmfPlus(const Record& record)
{
    // Works on a copy, so a short comment does not mark the caller's record.
    Bytes params = record.params;
    return record.type == Comment && params.u32(4) == 0x2B464D45u && params.ok(); // "EMF+"
}

} // namespace gdi::emf
