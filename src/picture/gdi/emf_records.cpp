#include "picture/gdi/emf_records.h"

namespace pikora::gdi::emf {

bool Reader::readHeader(FileHeader& header)
{
    pos_ = 0;
    done_ = damaged_ = false;
    // Type 1, a size of at least the 88 bytes every header has, and the signature " EMF".
    bytes::LeReader file(data_, size_);
    if (file.u32(0) != Header || file.u32(40) != 0x464D4520u || !file.ok())
        return false;
    const quint32 size = file.u32(4);
    if (size < 88 || size % 4 != 0 || size > size_)
        return false;
    bytes::LeReader h(data_, size);
    header.bounds = rectAt(h, 8);
    header.frame = rectAt(h, 24);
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
    bytes::LeReader file(data_, size_);
    const quint32 type = file.u32(pos_), size = file.u32(pos_ + 4);
    if (size < 8 || size % 4 != 0 || size > size_ - pos_) {
        done_ = damaged_ = true;
        return false;
    }
    record.type = type;
    record.size = size;
    record.offset = pos_;
    record.whole = bytes::LeReader(data_ + pos_, size);
    record.params = bytes::LeReader(data_ + pos_ + 8, size - 8);
    pos_ += size;
    if (type == Eof)
        done_ = true;
    return true;
}

bool isEmfPlus(const Record& record)
{
    bytes::LeReader params = record.params;
    return record.type == Comment && params.u32(4) == 0x2B464D45u && params.ok(); // "EMF+"
}

} // namespace pikora::gdi::emf
