#include "base/halftone.h"
#include "picture/exif.h"
#include "picture/formats.h"
#include "picture/jpeg_scale.h"
#include "picture/memory_budget.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
// jerror.h after jpeglib.h, which it needs.
#include <jerror.h>

// libjpeg's own type for a whole-image coefficient buffer is opaque; the decoders below make their
// own (CoefficientArrays).
struct jvirt_barray_control {
    JDIMENSION blocksPerRow = 0, rows = 0;
    JBLOCKARRAY rowPointers = nullptr; // set when realized
    void* mapping = nullptr;
    size_t mappingSize = 0;
    jvirt_barray_control* next = nullptr;
};

namespace pikora::picture::detail {

namespace {

// libjpeg-turbo needs whole-image coefficient buffers for progressive (and other multi-scan)
// files, at any output scale: they are reserved from the decode memory budget, and libjpeg may
// allocate no more than that and this much besides (tables, row buffers).
constexpr long kJpegWorkingMemory = 32L << 20;
constexpr int kSoi = 0xD8, kSos = 0xDA; // markers jpeglib.h does not name
// Real progressive files have around ten scans; thousands of tiny ones are an attack on time.
constexpr int kMaxScans = 500;

// No C++ object with a destructor may live in a frame that longjmp skips: the callbacks below
// and libjpeg's own frames are all there is between setjmp and longjmp.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) // what going over max_memory_to_use says
        std::snprintf(err->message, sizeof err->message, "needs more memory than allowed");
    else
        (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt data, a premature end) are counted, as libjpeg's own handler does; nothing
// is printed.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        ++cinfo->err->num_warnings;
}

void onProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

// Makes `source`, whose jpeg_source_mgr `pub` comes first, libjpeg's data source with its own
// fill and skip; `next` and `count` are the bytes it starts with.
template <typename Source>
void installSource(j_decompress_ptr cinfo, Source& source, const JOCTET* next, size_t count)
{
    jpeg_source_mgr& pub = source.pub;
    pub.next_input_byte = next;
    pub.bytes_in_buffer = count;
    pub.init_source = [](j_decompress_ptr) {};
    pub.fill_input_buffer = Source::fill;
    pub.skip_input_data = Source::skip;
    pub.resync_to_restart = jpeg_resync_to_restart;
    pub.term_source = [](j_decompress_ptr) {};
    cinfo->src = &pub;
}

// Feeds libjpeg from a file descriptor in chunks: first the bytes the loader already read, then
// pread from where they end. A read error or the end of the file (even one that came early,
// because another program truncated the file meanwhile) ends the data with a fake EOI marker,
// after libjpeg's warning, so a damaged file keeps the rows it gave.
struct FileSource {
    static constexpr size_t kChunk = 64 * 1024;

    jpeg_source_mgr pub; // first: libjpeg sees a FileSource as its jpeg_source_mgr
    int fd = -1;
    qint64 offset = 0; // file offset of the next read
    std::vector<JOCTET> buffer;

    void attach(j_decompress_ptr cinfo, Bytes head, int descriptor)
    {
        fd = descriptor;
        offset = head.size;
        buffer.resize(kChunk);
        installSource(cinfo, *this, head.data, size_t(head.size));
    }

    static boolean fill(j_decompress_ptr cinfo)
    {
        static const JOCTET fakeEoi[2] = {0xFF, JPEG_EOI};
        auto* self = reinterpret_cast<FileSource*>(cinfo->src);
        ssize_t n;
        do
            n = ::pread(self->fd, self->buffer.data(), kChunk, self->offset);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            WARNMS(cinfo, JWRN_JPEG_EOF);
            self->pub.next_input_byte = fakeEoi;
            self->pub.bytes_in_buffer = 2;
            return TRUE;
        }
        self->offset += n;
        self->pub.next_input_byte = self->buffer.data();
        self->pub.bytes_in_buffer = size_t(n);
        return TRUE;
    }

    static void skip(j_decompress_ptr cinfo, long count)
    {
        auto* self = reinterpret_cast<FileSource*>(cinfo->src);
        if (count <= 0)
            return;
        if (size_t(count) <= self->pub.bytes_in_buffer) {
            self->pub.next_input_byte += count;
            self->pub.bytes_in_buffer -= size_t(count);
            return;
        }
        // Past the buffer: the next fill reads from the new offset (or finds the end there).
        self->offset += qint64(count) - qint64(self->pub.bytes_in_buffer);
        self->pub.bytes_in_buffer = 0;
    }
};

// Random reads of the file's bytes for the scan walker: the loader's bytes, then pread through
// one chunk-sized window.
class FileBytes {
public:
    FileBytes(Bytes head, int fd) : head_(head), fd_(fd) {}

    // The byte at pos, or -1 past the end (or on a read error).
    int at(qint64 pos)
    {
        if (pos < head_.size)
            return head_.data[pos];
        if (!window(pos))
            return -1;
        return buffer_[size_t(pos - bufferStart_)];
    }

    // The position of the next 0xFF at or after pos, or -1 when the file ends first.
    qint64 findFF(qint64 pos)
    {
        for (;;) {
            const uchar* data;
            qint64 start, size;
            if (pos < head_.size) {
                data = head_.data, start = 0, size = head_.size;
            } else {
                if (!window(pos))
                    return -1;
                data = buffer_.data(), start = bufferStart_, size = bufferSize_;
            }
            const auto* hit = static_cast<const uchar*>(
                std::memchr(data + (pos - start), 0xFF, size_t(start + size - pos)));
            if (hit)
                return start + (hit - data);
            pos = start + size;
        }
    }

    // Copies [pos, pos + n) to out; false when the file ends first.
    bool read(qint64 pos, uchar* out, qint64 n)
    {
        for (; n > 0; ++pos, --n) {
            const int b = at(pos);
            if (b < 0)
                return false;
            *out++ = uchar(b);
        }
        return true;
    }

private:
    bool window(qint64 pos)
    {
        if (pos >= bufferStart_ && pos < bufferStart_ + bufferSize_)
            return true;
        if (fd_ < 0)
            return false;
        buffer_.resize(FileSource::kChunk);
        ssize_t n;
        do
            n = ::pread(fd_, buffer_.data(), buffer_.size(), pos);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        bufferStart_ = pos;
        bufferSize_ = n;
        return true;
    }

    Bytes head_;
    int fd_;
    std::vector<uchar> buffer_;
    qint64 bufferStart_ = 0, bufferSize_ = 0;
};

// A part of the file that a reduced stream keeps.
struct Span {
    qint64 begin, end;
};

// The parts of a progressive file that a 1/8- and a 1/4-scale thumbnail need; both empty when
// the file is not one to shorten. The quarter's keep every scan the eighth's do, and more.
struct ScanSpans {
    std::vector<Span> eighth, quarter;
};

// A 1/4-scale decode keeps the first AC scans (those before any refinement) that start at or
// below this zigzag index: a component drawn at 2 x 2 per block reads only indices 1, 2 and 4,
// which writers put in a first scan of the lowest ones (1 to 5 at two bits less for the luma
// in libjpeg's script, whose chroma has one first scan of 1 to 63). The luma's higher bands and
// every refinement are left out.
constexpr int kQuarterBand = 5;

// For a progressive, Huffman-coded JPEG: the parts of the file that make the same JPEG with
// only the scans a 1/8-scale decode needs (every marker segment and scan but the skipped AC
// scans). At 1/8 scale a block is drawn from its DC coefficient alone, so the AC scans, most
// of the file and of its entropy decoding, are skipped by their markers without decoding them.
// At 1/4 scale the first scans of the lowest AC coefficients are kept too: their later bits,
// and the higher coefficients, change a thumbnail little (measured on progressive photos).
// Empty when the file is anything else or its scans do not give every component's DC to the
// last bit: then the whole file is decoded as usual.
ScanSpans dcScanSpans(Bytes head, int fd)
{
    FileBytes f(head, fd);
    if (f.at(0) != 0xFF || f.at(1) != kSoi)
        return {};
    ScanSpans spans;
    qint64 begin = 0, quarterBegin = 0, pos = 2;
    int componentIds[MAX_COMPONENTS];
    bool keepAc[MAX_COMPONENTS] = {}, keepAcQuarter[MAX_COMPONENTS] = {};
    bool lowAc[MAX_COMPONENTS] = {}; // a kept first scan from index 1 on
    int components = 0;
    int dcBits[MAX_COMPONENTS]; // the DC's lowest bit read so far; -1 before its first scan
    std::fill_n(dcBits, MAX_COMPONENTS, -1);
    int scans = 0;
    for (;;) {
        if (f.at(pos) != 0xFF)
            return {};
        while (f.at(pos + 1) == 0xFF) // fill bytes before a marker
            ++pos;
        const int marker = f.at(pos + 1);
        if (marker == JPEG_EOI)
            break;
        if (marker < 0 || marker == 0 || marker == kSoi || (marker >= 0xD0 && marker <= 0xD7))
            return {};
        uchar len[2];
        if (!f.read(pos + 2, len, 2))
            return {};
        const int length = bytes::be16(len);
        if (length < 2)
            return {};
        const qint64 next = pos + 2 + length;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            // Only a progressive Huffman frame (SOF2), and only one.
            uchar sof[6 + 3 * MAX_COMPONENTS];
            if (marker != 0xC2 || components > 0 || length < 8 || !f.read(pos + 4, sof, 6))
                return {};
            components = sof[5];
            if (components < 1 || components > MAX_COMPONENTS || length != 8 + 3 * components ||
                !f.read(pos + 4, sof, 6 + 3 * components))
                return {};
            for (int c = 0; c < components; ++c)
                componentIds[c] = sof[6 + 3 * c];
            // At 1/8 scale libjpeg decodes a component subsampled by two or more in both
            // directions (the chroma of 4:2:0) at 2 x 2 per block, from its AC coefficients
            // too: its AC scans are kept, a small part of the file (measured on progressive
            // photos: the quality of the whole decode for 5% more time than DC alone).
            int maxH = 1, maxV = 1;
            for (int c = 0; c < components; ++c) {
                maxH = std::max(maxH, sof[7 + 3 * c] >> 4);
                maxV = std::max(maxV, sof[7 + 3 * c] & 15);
            }
            // At 1/4 the same components are drawn at 4 x 4 per block: all their AC is kept.
            for (int c = 0; c < components; ++c) {
                const int h = sof[7 + 3 * c] >> 4, v = sof[7 + 3 * c] & 15;
                keepAc[c] = h > 0 && v > 0 && maxH % (2 * h) == 0 && maxV % (2 * v) == 0;
                keepAcQuarter[c] = keepAc[c];
            }
            pos = next;
            continue;
        }
        if (marker != kSos) {
            pos = next; // tables, restart interval, comments, APPn: kept as they are
            continue;
        }
        uchar sos[1 + 2 * MAX_COMPS_IN_SCAN + 3];
        if (components == 0 || ++scans > kMaxScans || length < 6 || !f.read(pos + 4, sos, 1))
            return {};
        const int inScan = sos[0];
        if (inScan < 1 || inScan > MAX_COMPS_IN_SCAN || length != 6 + 2 * inScan ||
            !f.read(pos + 4, sos, 1 + 2 * inScan + 3))
            return {};
        const int ss = sos[1 + 2 * inScan], se = sos[2 + 2 * inScan];
        const int ah = sos[3 + 2 * inScan] >> 4, al = sos[3 + 2 * inScan] & 15;
        // The entropy-coded data runs to the next marker that is not a restart marker or a
        // stuffed zero byte.
        qint64 end = next;
        for (;;) {
            end = f.findFF(end);
            if (end < 0)
                return {}; // cut short: damaged
            const int b = f.at(end + 1);
            if (b < 0)
                return {};
            if (b == 0 || (b >= 0xD0 && b <= 0xD7)) {
                end += 2;
                continue;
            }
            if (b == 0xFF) { // fill: the marker follows
                ++end;
                continue;
            }
            break;
        }
        if (ss == 0) {
            if (se != 0 || al > 13)
                return {};
            for (int i = 0; i < inScan; ++i) {
                const int* id = std::find(componentIds, componentIds + components, sos[1 + 2 * i]);
                if (id == componentIds + components)
                    return {};
                int& bits = dcBits[id - componentIds];
                // A first scan, or a refinement by exactly the next bit.
                if (ah == 0 ? bits != -1 : bits != ah || al != ah - 1)
                    return {};
                bits = al;
            }
        } else {
            if (se < ss || se > 63 || inScan != 1)
                return {};
            const int* id = std::find(componentIds, componentIds + components, sos[1]);
            if (id == componentIds + components)
                return {};
            if (!keepAc[id - componentIds]) {
                spans.eighth.push_back({begin, pos});
                begin = end;
            }
            if (!keepAcQuarter[id - componentIds] && (ah != 0 || ss > kQuarterBand)) {
                spans.quarter.push_back({quarterBegin, pos});
                quarterBegin = end;
            } else if (ah == 0 && ss == 1) {
                lowAc[id - componentIds] = true;
            }
        }
        pos = end;
    }
    if (components == 0)
        return {};
    for (int c = 0; c < components; ++c)
        if (dcBits[c] != 0)
            return {}; // a DC refinement missing
    spans.eighth.push_back({begin, pos});
    spans.quarter.push_back({quarterBegin, pos});
    // Without the lowest AC of a component (a file missing scans) a 1/4 decode of it is flat
    // blocks: decoded whole.
    for (int c = 0; c < components; ++c)
        if (!keepAcQuarter[c] && !lowAc[c])
            spans.quarter.clear();
    return spans;
}

// Feeds libjpeg the spans of a file, from the loader's bytes or by pread, then an EOI marker.
struct SpanSource {
    jpeg_source_mgr pub; // first: libjpeg sees a SpanSource as its jpeg_source_mgr
    Bytes head;
    int fd = -1;
    const std::vector<Span>* spans = nullptr;
    size_t span = 0;   // the span the next fill reads from
    qint64 offset = 0; // file offset of the next read
    bool ended = false;
    std::vector<JOCTET> buffer;

    // Continues from the same place with another list that keeps at least the first span of
    // this one whole: false when it does not reach that place.
    bool switchTo(const std::vector<Span>& list)
    {
        if (span != 0 || list.empty() || list.front().begin != 0 || offset > list.front().end)
            return false;
        spans = &list;
        return true;
    }

    void attach(j_decompress_ptr cinfo, Bytes bytes, int descriptor, const std::vector<Span>& list)
    {
        head = bytes;
        fd = descriptor;
        spans = &list;
        span = 0;
        offset = list.front().begin;
        installSource(cinfo, *this, nullptr, 0);
    }

    static boolean fill(j_decompress_ptr cinfo)
    {
        static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
        auto* self = reinterpret_cast<SpanSource*>(cinfo->src);
        while (self->span < self->spans->size() && self->offset >= (*self->spans)[self->span].end) {
            if (++self->span < self->spans->size())
                self->offset = (*self->spans)[self->span].begin;
        }
        if (self->span == self->spans->size()) {
            if (self->ended)
                WARNMS(cinfo, JWRN_JPEG_EOF); // asked past the end marker: damaged
            self->ended = true;
            self->pub.next_input_byte = eoi;
            self->pub.bytes_in_buffer = 2;
            return TRUE;
        }
        const qint64 end = (*self->spans)[self->span].end;
        if (self->offset < self->head.size) {
            const qint64 n = std::min(end, self->head.size) - self->offset;
            self->pub.next_input_byte = self->head.data + self->offset;
            self->pub.bytes_in_buffer = size_t(n);
            self->offset += n;
            return TRUE;
        }
        self->buffer.resize(FileSource::kChunk);
        const size_t want = size_t(std::min<qint64>(end - self->offset, FileSource::kChunk));
        ssize_t n = -1;
        if (self->fd >= 0) {
            do
                n = ::pread(self->fd, self->buffer.data(), want, self->offset);
            while (n < 0 && errno == EINTR);
        }
        if (n <= 0) { // the file changed since the walk
            WARNMS(cinfo, JWRN_JPEG_EOF);
            self->span = self->spans->size();
            self->ended = true;
            self->pub.next_input_byte = eoi;
            self->pub.bytes_in_buffer = 2;
            return TRUE;
        }
        self->offset += n;
        self->pub.next_input_byte = self->buffer.data();
        self->pub.bytes_in_buffer = size_t(n);
        return TRUE;
    }

    static void skip(j_decompress_ptr cinfo, long count)
    {
        // Skipped marker segments lie inside one span, as the walk found them.
        while (count > 0) {
            auto* self = reinterpret_cast<SpanSource*>(cinfo->src);
            if (size_t(count) <= self->pub.bytes_in_buffer) {
                self->pub.next_input_byte += count;
                self->pub.bytes_in_buffer -= size_t(count);
                return;
            }
            count -= long(self->pub.bytes_in_buffer);
            self->pub.bytes_in_buffer = 0;
            fill(cinfo);
            if (self->ended)
                return;
        }
    }
};

// The orientation (1 to 8) of the first APP1 Exif segment; 1 when there is none.
int exifOrientation(jpeg_saved_marker_ptr marker)
{
    for (; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1)
            continue;
        const int o = detail::exifOrientation(marker->data, qint64(marker->data_length));
        if (o > 0)
            return o;
    }
    return 1;
}

bool transposes(int orientation)
{
    return orientation >= 5;
}

// The stored image turned upright. 2 to 4 are mirrors; 5 to 8 swap the axes.
QImage upright(const QImage& src, int orientation)
{
    switch (orientation) {
    case 2:
        return src.mirrored(true, false);
    case 3:
        return src.mirrored(true, true);
    case 4:
        return src.mirrored(false, true);
    case 5:
    case 6:
    case 7:
    case 8:
        break;
    default:
        return src;
    }
    const int w = src.width(), h = src.height();
    QImage dst(h, w, src.format());
    if (dst.isNull())
        return dst;
    constexpr int kTile = 64; // both images' rows of one tile stay in cache
    for (int y0 = 0; y0 < h; y0 += kTile) {
        for (int x0 = 0; x0 < w; x0 += kTile) {
            for (int y = y0; y < std::min(h, y0 + kTile); ++y) {
                const auto* s = reinterpret_cast<const quint32*>(src.constScanLine(y));
                // Source (x, y) lands in column dx of row dy.
                const int dx = orientation == 5 || orientation == 8 ? y : h - 1 - y;
                for (int x = x0; x < std::min(w, x0 + kTile); ++x) {
                    const int dy = orientation == 5 || orientation == 6 ? x : w - 1 - x;
                    reinterpret_cast<quint32*>(dst.scanLine(dy))[dx] = s[x];
                }
            }
        }
    }
    return dst;
}

// The whole-image coefficient buffers of a multi-scan file, mapped straight from the system in
// huge pages where it has them, instead of libjpeg's heap blocks: a 24-megapixel file needs
// 70 MB of them, and on every worker at once the allocator's mapping, faulting in and
// unmapping of so many small pages held the process's memory-map lock so long that the GUI
// thread, waiting for it in any allocation of its own, missed frames. Fresh mappings are
// zero, which libjpeg asks for. The mappings go when libjpeg frees the image's pool or the
// decoder ends.
class CoefficientArrays {
public:
    void install(j_decompress_ptr cinfo)
    {
        cinfo->client_data = this;
        jpeg_memory_mgr* mem = cinfo->mem;
        realize_ = mem->realize_virt_arrays;
        freePool_ = mem->free_pool;
        mem->request_virt_barray = request;
        mem->realize_virt_arrays = realize;
        mem->access_virt_barray = access;
        mem->free_pool = freePool;
    }
    // Before jpeg_destroy, whose own teardown does not go through free_pool.
    void unmapAll()
    {
        for (jvirt_barray_control* a = arrays_; a; a = a->next) {
            if (a->mapping)
                ::munmap(a->mapping, a->mappingSize);
            a->mapping = nullptr;
        }
        arrays_ = nullptr;
    }

private:
    static CoefficientArrays& of(j_common_ptr cinfo)
    {
        return *static_cast<CoefficientArrays*>(cinfo->client_data);
    }
    static jvirt_barray_ptr request(j_common_ptr cinfo, int pool, boolean, JDIMENSION blocksPerRow,
                                    JDIMENSION rows, JDIMENSION)
    {
        if (pool != JPOOL_IMAGE)
            ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool);
        auto* a = static_cast<jvirt_barray_control*>(
            (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(jvirt_barray_control)));
        *a = jvirt_barray_control{};
        a->blocksPerRow = blocksPerRow;
        a->rows = rows;
        CoefficientArrays& self = of(cinfo);
        a->next = self.arrays_;
        self.arrays_ = a;
        return a;
    }
    static void realize(j_common_ptr cinfo)
    {
        CoefficientArrays& self = of(cinfo);
        (*self.realize_)(cinfo); // libjpeg's own arrays, if any
        for (jvirt_barray_control* a = self.arrays_; a; a = a->next) {
            if (a->rowPointers)
                continue;
            const size_t row = size_t(a->blocksPerRow) * sizeof(JBLOCK);
            constexpr size_t kHugePage = size_t(2) << 20;
            a->mappingSize =
                std::max<size_t>((row * a->rows + kHugePage - 1) & ~(kHugePage - 1), kHugePage);
            void* m = ::mmap(nullptr, a->mappingSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
            a->mapping = m;
#ifdef MADV_HUGEPAGE
            ::madvise(m, a->mappingSize, MADV_HUGEPAGE); // a hint: without, small pages
#endif
            a->rowPointers = static_cast<JBLOCKARRAY>(
                (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(JBLOCKROW) * a->rows));
            for (JDIMENSION r = 0; r < a->rows; ++r)
                a->rowPointers[r] = reinterpret_cast<JBLOCKROW>(static_cast<char*>(m) + row * r);
        }
    }
    static JBLOCKARRAY access(j_common_ptr cinfo, jvirt_barray_ptr a, JDIMENSION first,
                              JDIMENSION count, boolean)
    {
        if (!a->rowPointers || first > a->rows || count > a->rows - first)
            ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
        return a->rowPointers + first;
    }
    static void freePool(j_common_ptr cinfo, int pool)
    {
        CoefficientArrays& self = of(cinfo);
        if (pool == JPOOL_IMAGE)
            self.unmapAll(); // their records live in that pool
        (*self.freePool_)(cinfo, pool);
    }

    void (*realize_)(j_common_ptr) = nullptr;
    void (*freePool_)(j_common_ptr, int) = nullptr;
    jvirt_barray_control* arrays_ = nullptr;
};

inline quint32 fromCmyk(const uchar* p)
{
    // The inks are read inverted (0 is full ink) with or without Adobe's marker, which says so:
    // the files without it come from the same writers, and libjpeg-based readers take them so.
    const int c = p[0], m = p[1], y = p[2], k = p[3];
    return qRgb((c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
}

class JpegDecoder {
public:
    // fd < 0: file holds the whole file; otherwise its first bytes, and the rest comes from fd.
    // With dcSpans, only those parts of the file are decoded, and only for a 1/8- or 1/4-scale
    // thumbnail: anything else, or a decode that does not give every DC bit cleanly, stops
    // with fellBack() set, and the caller decodes the whole file instead.
    // `reserved` is what the load already holds of the decode memory budget: a decoder that
    // follows one that fell back reserves only what it needs beyond that.
    JpegDecoder(Bytes file, int fd, const Request& request, qint64& reserved,
                const ScanSpans* dcSpans = nullptr)
        : file_(file), fd_(fd), request_(request), reserved_(reserved), dcSpans_(dcSpans)
    {
    }
    ~JpegDecoder()
    {
        if (created_) {
            arrays_.unmapAll();
            jpeg_destroy_decompress(&cinfo_);
        }
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    Picture run();
    bool fellBack() const { return fellBack_; }

private:
    void setUp();
    void decodeRows();
    void convertRow(const uchar* in, quint32* out) const;
    Picture result();

    Bytes file_;
    int fd_;
    const Request& request_;
    qint64& reserved_;
    const ScanSpans* dcSpans_;
    // Everything that changes between setjmp and a longjmp lives here, not in run()'s frame.
    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    jpeg_progress_mgr progress_{};
    FileSource source_{};
    SpanSource spanSource_{};
    CoefficientArrays arrays_;
    bool fellBack_ = false;
    bool created_ = false;
    int rowsDone_ = 0; // output rows converted and handed on
    bool cmyk_ = false;
    int orientation_ = 1;
    int scale_ = 1;
    QSize fullSize_;             // upright
    QSize target_;               // empty: the whole picture
    bool nothingToDraw_ = false; // the fit asked for an empty picture
    bool stream_ = false;
    QImage image_; // the stored orientation, when not streamed
    std::unique_ptr<halftone::RowStretcher> stretcher_;
    std::vector<quint32> rows_;  // a batch of output rows (streaming)
    std::vector<uchar> rawRows_; // the same before colour conversion (CMYK)
    QString error_;
};

constexpr int kBatchRows = 16;

Picture JpegDecoder::run()
{
    if (setjmp(err_.jump)) {
        if (dcSpans_) {
            fellBack_ = true;
            return {};
        }
        if (rowsDone_ > 0)
            return result(); // a damaged file keeps the rows it gave
        return failure(QString::fromLatin1(err_.message));
    }
    setUp();
    if (fellBack_)
        return {};
    if (!error_.isEmpty())
        return failure(error_);
    decodeRows();
    if (fellBack_)
        return {};
    return result();
}

void JpegDecoder::setUp()
{
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = onError;
    err_.pub.emit_message = onMessage;
    err_.pub.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    arrays_.install(&cinfo_);
    cinfo_.mem->max_memory_to_use = kJpegWorkingMemory;
    progress_.progress_monitor = onProgress;
    cinfo_.progress = &progress_;
    if (dcSpans_)
        spanSource_.attach(&cinfo_, file_, fd_, dcSpans_->eighth);
    else if (fd_ >= 0)
        source_.attach(&cinfo_, file_, fd_);
    else
        jpeg_mem_src(&cinfo_, file_.data, static_cast<unsigned long>(file_.size));
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo_, TRUE);

    const qint64 w = cinfo_.image_width, h = cinfo_.image_height;
    if (w * h > kMaxPixels) {
        error_ = QStringLiteral("image too large");
        return;
    }
    orientation_ = exifOrientation(cinfo_.marker_list);
    fullSize_ = transposes(orientation_) ? QSize(int(h), int(w)) : QSize(int(w), int(h));

    switch (cinfo_.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        cinfo_.out_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo_.out_color_space = JCS_CMYK;
        cmyk_ = true;
        break;
    default:
        error_ = QStringLiteral("unsupported colour space");
        return;
    }

    if (request_.fit) {
        target_ = request_.fit(fullSize_);
        if (target_.isEmpty()) {
            // Nothing to draw, but the data is still decoded (at the cheapest scale, rows
            // discarded), so that a broken file fails here as it does at full size.
            nothingToDraw_ = true;
            scale_ = 8;
            cinfo_.scale_num = 1;
            cinfo_.scale_denom = JDIMENSION(scale_);
            stream_ = true;
        } else if (target_ == fullSize_) {
            target_ = QSize(); // nothing to reduce
        } else {
            const QSize detail = request_.decodeFit ? request_.decodeFit(fullSize_) : target_;
            const QSize stored = transposes(orientation_) ? detail.transposed() : detail;
            scale_ = jpegScaleDenominator(QSize(int(w), int(h)), stored);
            cinfo_.scale_num = 1;
            cinfo_.scale_denom = JDIMENSION(scale_);
            stream_ = !transposes(orientation_);
        }
    }
    if (dcSpans_) {
        if ((scale_ != 8 && scale_ != 4) || nothingToDraw_ ||
            (scale_ == 4 && !spanSource_.switchTo(dcSpans_->quarter))) {
            fellBack_ = true;
            return;
        }
        // Smoothing would guess the missing AC coefficients from the neighbours' DC, and
        // change the DC itself: the block means are exact as they are.
        cinfo_.do_block_smoothing = FALSE;
    }
    jpeg_calc_output_dimensions(&cinfo_);
    const QSize decoded(int(cinfo_.output_width), int(cinfo_.output_height));
    if (decoded != QSize(int((w + scale_ - 1) / scale_), int((h + scale_ - 1) / scale_))) {
        error_ = QStringLiteral("unexpected scaled size"); // the filter's geometry relies on it
        return;
    }

    qint64 coefficients = 0;
    if (jpeg_has_multiple_scans(&cinfo_)) {
        for (int c = 0; c < cinfo_.num_components; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            coefficients +=
                qint64(comp.width_in_blocks) * comp.height_in_blocks * qint64(sizeof(JBLOCK));
        }
    }
    // Unstreamed, the decoded image and, when turned, its upright copy.
    const qint64 image =
        stream_ ? 0 : qint64(decoded.width()) * decoded.height() * 4 * (orientation_ == 1 ? 1 : 2);
    const qint64 need = coefficients + image;
    if (need > reserved_) {
        error_ = reserveMemory(need - reserved_, "the decode");
        if (!error_.isEmpty())
            return;
        reserved_ = need;
    }
    cinfo_.mem->max_memory_to_use =
        long(std::min<qint64>(coefficients + kJpegWorkingMemory, std::numeric_limits<long>::max()));

    if (stream_) {
        // Mirrors need no image: the filter lays its target out mirrored.
        if (!nothingToDraw_)
            stretcher_ = std::make_unique<halftone::RowStretcher>(
                QSize(int(w), int(h)), scale_, target_, false,
                orientation_ == 3 || orientation_ == 4, orientation_ == 2 || orientation_ == 3,
                scale_ == 8);
        rows_.resize(size_t(decoded.width()) * kBatchRows);
    } else {
        image_ = QImage(decoded, QImage::Format_RGB32);
        if (image_.isNull()) {
            error_ = QStringLiteral("out of memory");
            return;
        }
    }
    if (cmyk_)
        rawRows_.resize(size_t(decoded.width()) * 4 * kBatchRows);
}

void JpegDecoder::convertRow(const uchar* in, quint32* out) const
{
    const int n = int(cinfo_.output_width);
    for (int x = 0; x < n; ++x, in += 4)
        out[x] = fromCmyk(in);
}

void JpegDecoder::decodeRows()
{
    jpeg_start_decompress(&cinfo_); // a multi-scan file is read whole here
    if (dcSpans_) {
        bool complete = err_.pub.num_warnings == 0;
        for (int c = 0; c < cinfo_.num_components && complete; ++c)
            complete = cinfo_.coef_bits[c][0] == 0;
        if (!complete) {
            fellBack_ = true;
            return;
        }
    }
    const int width = int(cinfo_.output_width);
    JSAMPROW pointers[kBatchRows];
    while (cinfo_.output_scanline < cinfo_.output_height) {
        const int first = int(cinfo_.output_scanline);
        const int batch = std::min<int>(kBatchRows, int(cinfo_.output_height) - first);
        auto rowOut = [&](int i) {
            return stream_ ? rows_.data() + size_t(i) * size_t(width)
                           : reinterpret_cast<quint32*>(image_.scanLine(first + i));
        };
        for (int i = 0; i < batch; ++i)
            pointers[i] = cmyk_ ? rawRows_.data() + size_t(i) * size_t(width) * 4
                                : reinterpret_cast<JSAMPROW>(rowOut(i));
        const int got = int(jpeg_read_scanlines(&cinfo_, pointers, JDIMENSION(batch)));
        for (int i = 0; i < got; ++i) {
            quint32* row = rowOut(i);
            if (cmyk_)
                convertRow(pointers[i], row);
            if (stretcher_)
                stretcher_->pushRow(row);
            rowsDone_ = first + i + 1;
        }
        if (got == 0)
            break;
    }
    jpeg_finish_decompress(&cinfo_);
}

Picture JpegDecoder::result()
{
    Picture p;
    p.fullSize = fullSize_;
    if (nothingToDraw_)
        return p;
    if (stream_) {
        p.image = stretcher_->result();
        return p;
    }
    // Rows a damaged file never gave are black, as the streamed form makes them.
    for (int y = rowsDone_; y < image_.height(); ++y)
        std::fill_n(reinterpret_cast<quint32*>(image_.scanLine(y)), image_.width(), 0xff000000u);
    if (target_.isEmpty()) {
        p.image = upright(image_, orientation_);
        if (p.image.isNull())
            return failure(QStringLiteral("out of memory"));
        return p;
    }
    // Turned: transposed, the scaled decode's partial last row and column stay last, and each
    // of the four turns is that transpose mirrored.
    const QImage t = upright(image_, 5);
    if (t.isNull())
        return failure(QStringLiteral("out of memory"));
    halftone::RowStretcher stretcher(fullSize_, scale_, target_, false,
                                     orientation_ == 7 || orientation_ == 8,
                                     orientation_ == 6 || orientation_ == 7, scale_ == 8);
    for (int y = 0; y < t.height(); ++y)
        stretcher.pushRow(reinterpret_cast<const quint32*>(t.constScanLine(y)));
    p.image = stretcher.result();
    return p;
}

} // namespace

namespace {

Picture decode(Bytes file, int fd, const Request& request)
{
    // The load's lease holds a reservation until the load ends, so the whole-file decode after
    // a fallback reuses the DC decode's.
    qint64 reserved = 0;
    if (request.fit) {
        const ScanSpans spans = dcScanSpans(file, fd);
        if (!spans.eighth.empty()) {
            JpegDecoder dc(file, fd, request, reserved, &spans);
            Picture p = dc.run();
            if (!dc.fellBack())
                return p;
        }
    }
    JpegDecoder decoder(file, fd, request, reserved);
    return decoder.run();
}

} // namespace

Picture loadJpeg(Bytes file, const Request& request)
{
    return decode(file, -1, request);
}

Picture loadJpegStream(Bytes head, int fd, const Request& request)
{
    return decode(head, fd, request);
}

} // namespace pikora::picture::detail
