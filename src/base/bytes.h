#pragma once
// Fixed-width integers read from file bytes. A Reader checks every read against its bytes; the
// loads before it are for loops over a range the caller has checked once (a bitmap's row).
#include <QtEndian>
#include <QtGlobal>

#include <bit>
#include <cstddef>

namespace pikora::bytes {

// Loads from any alignment, within bounds the caller has checked.
inline quint16 le16(const uchar* p)
{
    return qFromLittleEndian<quint16>(p);
}
inline qint16 les16(const uchar* p)
{
    return qFromLittleEndian<qint16>(p);
}
inline quint32 le32(const uchar* p)
{
    return qFromLittleEndian<quint32>(p);
}
inline qint32 les32(const uchar* p)
{
    return qFromLittleEndian<qint32>(p);
}
inline quint16 be16(const uchar* p)
{
    return qFromBigEndian<quint16>(p);
}
inline quint32 be32(const uchar* p)
{
    return qFromBigEndian<quint32>(p);
}

// Checked reads in one byte order, at an offset or at a cursor; a read that does not fit gives
// zero and clears ok(), which the caller tests once after a group of reads.
// At an offset, each read is checked on its own: one outside does not spoil the next.
// At the cursor, the first short read stops it: it stays where it was, and every later cursor
// read gives zero too, since what follows is no longer where the file says.
template <std::endian Order> class Reader {
public:
    constexpr Reader() = default;
    constexpr Reader(const uchar* data, size_t size, size_t pos = 0)
        : data_(data), size_(size), pos_(pos)
    {
    }

    constexpr const uchar* data() const { return data_; }
    constexpr size_t size() const { return size_; }
    constexpr bool ok() const { return ok_; }
    constexpr void fail() { ok_ = false; }
    // Whether `count` bytes at `offset` are all inside, without overflow for any pair.
    constexpr bool has(size_t offset, size_t count) const
    {
        return offset <= size_ && count <= size_ - offset;
    }

    // `count` bytes at `offset`, or null (and not ok) when they are not all inside.
    constexpr const uchar* at(size_t offset, size_t count)
    {
        if (!has(offset, count)) {
            ok_ = false;
            return nullptr;
        }
        return data_ + offset;
    }
    // `count` items of `itemSize` bytes from `offset`, with the product checked for overflow.
    constexpr const uchar* array(size_t offset, quint64 count, size_t itemSize)
    {
        if (itemSize == 0 || count > size_ / itemSize) {
            ok_ = false;
            return nullptr;
        }
        return at(offset, size_t(count) * itemSize);
    }
    // A reader over a part of these bytes; an empty, failed one when it is not all inside.
    constexpr Reader part(size_t offset, quint64 count)
    {
        if (count > size_ || !has(offset, size_t(count))) {
            ok_ = false;
            Reader empty;
            empty.ok_ = false;
            return empty;
        }
        return Reader(data_ + offset, size_t(count));
    }

    quint8 u8(size_t offset)
    {
        const uchar* p = at(offset, 1);
        return p ? *p : 0;
    }
    qint8 s8(size_t offset) { return qint8(u8(offset)); }
    quint16 u16(size_t offset)
    {
        const uchar* p = at(offset, 2);
        return p ? load16(p) : 0;
    }
    qint16 s16(size_t offset) { return qint16(u16(offset)); }
    quint32 u32(size_t offset)
    {
        const uchar* p = at(offset, 4);
        return p ? load32(p) : 0;
    }
    qint32 s32(size_t offset) { return qint32(u32(offset)); }
    float f32(size_t offset) { return std::bit_cast<float>(u32(offset)); }

    // The cursor.
    constexpr size_t pos() const { return pos_; }
    constexpr size_t left() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    constexpr bool skip(quint64 count)
    {
        if (!ok_ || count > left())
            return ok_ = false;
        pos_ += size_t(count);
        return true;
    }
    // The next `count` bytes, or null when fewer are left.
    constexpr const uchar* take(quint64 count)
    {
        const size_t from = pos_;
        return skip(count) ? data_ + from : nullptr;
    }
    quint8 u8()
    {
        const uchar* p = take(1);
        return p ? *p : 0;
    }
    qint8 s8() { return qint8(u8()); }
    quint16 u16()
    {
        const uchar* p = take(2);
        return p ? load16(p) : 0;
    }
    qint16 s16() { return qint16(u16()); }
    quint32 u32()
    {
        const uchar* p = take(4);
        return p ? load32(p) : 0;
    }
    qint32 s32() { return qint32(u32()); }

private:
    static quint16 load16(const uchar* p)
    {
        if constexpr (Order == std::endian::little)
            return le16(p);
        else
            return be16(p);
    }
    static quint32 load32(const uchar* p)
    {
        if constexpr (Order == std::endian::little)
            return le32(p);
        else
            return be32(p);
    }

    const uchar* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

using LeReader = Reader<std::endian::little>;
using BeReader = Reader<std::endian::big>;

} // namespace pikora::bytes
