#include "platform/tile_picture.h"

#include <QByteArray>
#include <QRect>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

struct TilePicture::Body {
    quint64 serial = 0;
    QSize size;
    qreal dpr = 1.0;
    mutable std::mutex m;
    QImage plain; // until packed; for ever when it cannot be
    // Set once, under the lock, when packed; never changed after.
    std::atomic<bool> packed{false};
    QRgb background = 0;
    QRect content; // the part that differs from the background, device pixels
    QByteArray bytes;
};

namespace {

// LOCO-I's median edge detector: the left or upper neighbour across an edge, else the plane
// through the three neighbours.
// It is the median of a, b and a + b - c; written without branches, which would be taken at
// random on a photo.
inline int predict(int a, int b, int c)
{
    const int lo = std::min(a, b), hi = std::max(a, b);
    return std::max(lo, std::min(hi, a + b - c));
}

// The samples of one pixel: green, and red and blue as differences from green, which takes out
// most of what the channels share.
struct Samples {
    int v[3];
};

inline Samples samplesOf(QRgb p)
{
    const int g = qGreen(p);
    return {{g, (qRed(p) - g) & 0xff, (qBlue(p) - g) & 0xff}};
}

inline QRgb pixelOf(const int* s)
{
    return qRgb((s[1] + s[0]) & 0xff, s[0], (s[2] + s[0]) & 0xff);
}

// The residuals are Rice-coded, each row of a plane with the parameter that suits the mean of
// the row above it: no state changes from one sample to the next, which makes it about half
// the work of a Huffman coder (zlib's) for a tenth more bytes.
constexpr int kEscape = 24; // this many 1 bits: the sample follows as 8 plain bits

inline int bitLength(unsigned v)
{
    return v ? 32 - __builtin_clz(v) : 0;
}

// The least k with count * 2^k >= sum, at most 7.
inline int riceParameter(int sum, int count)
{
    int k = std::max(0, bitLength(unsigned(sum)) - bitLength(unsigned(count)));
    k += (count << k) < sum;
    return std::min(k, 7);
}

// The residual as 0, -1, 1, -2, ... mapped to 0, 1, 2, 3, ...; the prediction's error is taken
// modulo 256, so it always lies in -128 to 127.
inline int mapped(int sample, int prediction)
{
    const int e = int(std::int8_t(std::uint8_t(sample - prediction)));
    return int(unsigned(e) << 1) ^ (e >> 31);
}

inline int unmapped(int m, int prediction)
{
    return (prediction + ((m >> 1) ^ -(m & 1))) & 0xff;
}

// Writes into a buffer the caller made large enough: at most 32 bits a sample.
class BitWriter {
public:
    explicit BitWriter(uchar* out) : out_(out) {}
    // count <= 32, bits above it clear.
    void put(std::uint32_t bits, int count)
    {
        acc_ = (acc_ << count) | bits;
        pending_ += count;
        if (pending_ >= 32) {
            pending_ -= 32;
            const auto word = std::uint32_t(acc_ >> pending_);
            out_[0] = uchar(word >> 24);
            out_[1] = uchar(word >> 16);
            out_[2] = uchar(word >> 8);
            out_[3] = uchar(word);
            out_ += 4;
        }
    }
    // Flushes the last bits; returns the end of what was written.
    uchar* finish()
    {
        while (pending_ > 0) {
            const int shift = pending_ - 8;
            *out_++ = uchar(shift >= 0 ? acc_ >> shift : acc_ << -shift);
            pending_ -= 8;
        }
        return out_;
    }

private:
    uchar* out_;
    std::uint64_t acc_ = 0;
    int pending_ = 0;
};

// Reads past the end as zero bits, so damaged bytes give wrong pixels but never a read outside.
class BitReader {
public:
    BitReader(const uchar* begin, const uchar* end) : p_(begin), end_(end) {}
    // The next bits, most significant first; at least 33 are valid after refill().
    void refill()
    {
        if (held_ > 32)
            return;
        std::uint32_t word = 0;
        if (end_ - p_ >= 4) {
            word = std::uint32_t(p_[0]) << 24 | std::uint32_t(p_[1]) << 16 |
                   std::uint32_t(p_[2]) << 8 | p_[3];
            p_ += 4;
        } else {
            for (int i = 0; i < 4; ++i)
                word = word << 8 | (p_ < end_ ? *p_++ : 0u);
        }
        acc_ |= std::uint64_t(word) << (32 - held_);
        held_ += 32;
    }
    int leadingOnes() const { return ~acc_ ? __builtin_clzll(~acc_) : 64; }
    std::uint32_t take(int count)
    {
        const auto bits = count ? std::uint32_t(acc_ >> (64 - count)) : 0u;
        acc_ <<= count;
        held_ -= count;
        return bits;
    }
    void skip(int count)
    {
        acc_ <<= count;
        held_ -= count;
    }

private:
    const uchar* p_;
    const uchar* end_;
    std::uint64_t acc_ = 0;
    int held_ = 0;
};

inline void encodeSample(BitWriter& out, int k, int m)
{
    const int q = m >> k;
    if (q < kEscape)
        out.put((((1u << q) - 1) << (k + 1)) | (std::uint32_t(m) & ((1u << k) - 1)), q + 1 + k);
    else {
        out.put((1u << kEscape) - 1, kEscape);
        out.put(std::uint32_t(m), 8);
    }
}

inline int decodeSample(BitReader& in, int k)
{
    in.refill();
    const int q = std::min(in.leadingOnes(), kEscape);
    if (q == kEscape) {
        in.skip(kEscape);
        return int(in.take(8));
    }
    in.skip(q + 1);
    return ((q << k) | int(in.take(k))) & 0xff;
}

// One pass over the content's samples in raster order, each predicted from its left, upper and
// upper-left neighbours (the left one alone on the first row, the upper one in the first
// column). `code(x, y, plane, k, prediction)` codes one sample with the Rice parameter k and
// returns the sample and its mapped residual. Encoding and decoding are the same walk.
struct Coded {
    int sample;
    int mapped;
};

template <typename Code> void walk(int w, int h, std::vector<int>& rows, Code&& code)
{
    rows.assign(size_t(6 * w), 0);
    int* up = rows.data();
    int* cur = rows.data() + 3 * w;
    int k[3] = {3, 3, 3};
    for (int y = 0; y < h; ++y) {
        int sum[3] = {0, 0, 0};
        for (int c = 0; c < 3; ++c) {
            const Coded first = code(0, y, c, k[c], y > 0 ? up[c] : 0);
            cur[c] = first.sample;
            sum[c] += first.mapped;
        }
        for (int x = 1; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int a = cur[3 * (x - 1) + c];
                const int prediction = y > 0 ? predict(a, up[3 * x + c], up[3 * (x - 1) + c]) : a;
                const Coded done = code(x, y, c, k[c], prediction);
                cur[3 * x + c] = done.sample;
                sum[c] += done.mapped;
            }
        }
        for (int c = 0; c < 3; ++c)
            k[c] = riceParameter(sum[c], w);
        std::swap(up, cur);
    }
}

enum : uchar { kRiceCoded = 0, kPlain = 1 };

bool encodeContent(QByteArray& out, const QImage& image, const QRect& r)
{
    thread_local std::vector<uchar> coded;
    thread_local std::vector<int> rows;
    const int w = r.width(), h = r.height();
    coded.resize(size_t(12 * w * h + 8));
    coded[0] = kRiceCoded;
    BitWriter bits(coded.data() + 1);
    const QRgb* line = nullptr;
    Samples pixel{};
    walk(w, h, rows, [&](int x, int y, int c, int k, int prediction) {
        if (c == 0) {
            if (x == 0)
                line = reinterpret_cast<const QRgb*>(image.constScanLine(r.top() + y)) + r.left();
            pixel = samplesOf(line[x]);
        }
        const int m = mapped(pixel.v[c], prediction);
        encodeSample(bits, k, m);
        return Coded{pixel.v[c], m};
    });
    coded.resize(size_t(bits.finish() - coded.data()));
    // Noise codes larger than the pixels themselves.
    if (coded.size() > size_t(3 * w * h)) {
        coded.clear();
        coded.push_back(kPlain);
        for (int y = 0; y < h; ++y) {
            const auto* l =
                reinterpret_cast<const QRgb*>(image.constScanLine(r.top() + y)) + r.left();
            for (int x = 0; x < w; ++x) {
                coded.push_back(uchar(qRed(l[x])));
                coded.push_back(uchar(qGreen(l[x])));
                coded.push_back(uchar(qBlue(l[x])));
            }
        }
    }
    out = QByteArray(reinterpret_cast<const char*>(coded.data()), qsizetype(coded.size()));
    return true;
}

void decodeContent(QImage& out, const QRect& r, const QByteArray& bytes)
{
    const int w = r.width(), h = r.height();
    const auto* begin = reinterpret_cast<const uchar*>(bytes.constData());
    const auto* end = begin + bytes.size();
    if (begin == end)
        return;
    if (*begin == kPlain) {
        const uchar* p = begin + 1;
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(r.top() + y)) + r.left();
            for (int x = 0; x < w && end - p >= 3; ++x, p += 3)
                line[x] = qRgb(p[0], p[1], p[2]);
        }
        return;
    }
    thread_local std::vector<int> rows;
    BitReader bits(begin + 1, end);
    int pixel[3] = {0, 0, 0};
    QRgb* line = nullptr;
    walk(w, h, rows, [&](int x, int y, int c, int k, int prediction) {
        const int m = decodeSample(bits, k);
        pixel[c] = unmapped(m, prediction);
        if (c == 2) {
            if (x == 0)
                line = reinterpret_cast<QRgb*>(out.scanLine(r.top() + y)) + r.left();
            line[x] = pixelOf(pixel);
        }
        return Coded{pixel[c], m};
    });
}

void pack(TilePicture::Body& b)
{
    QImage image;
    {
        std::lock_guard lock(b.m);
        if (b.packed || b.plain.format() != QImage::Format_RGB32)
            return;
        image = b.plain;
    }
    const QRgb background = image.pixel(0, 0);
    const int width = image.width(), height = image.height();
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (line[x] == background)
                continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    QRect content;
    QByteArray bytes;
    if (x1 >= 0) {
        content = QRect(QPoint(x0, y0), QPoint(x1, y1));
        if (!encodeContent(bytes, image, content))
            return; // stays unpacked
    }
    std::lock_guard lock(b.m);
    // Packed meanwhile by another thread (a caller's packNow() beside the background packer):
    // the fields are read without the lock once set, so they must not change again.
    if (b.packed)
        return;
    b.background = background;
    b.content = content;
    b.bytes = std::move(bytes);
    b.plain = QImage();
    b.packed = true;
}

// The background packers: a few low-priority threads. When they fall behind, the caller packs
// itself, so the images waiting stay few.
class Packers {
public:
    static Packers& instance()
    {
        static Packers packers;
        return packers;
    }
    void submit(const std::shared_ptr<TilePicture::Body>& body)
    {
        if (waiting_.load() >= kMaxWaiting) {
            pack(*body);
            return;
        }
        ++waiting_;
        pool_.start([this, weak = std::weak_ptr<TilePicture::Body>(body)] {
            // A tile unloaded meanwhile needs no packing.
            if (const auto b = weak.lock())
                pack(*b);
            --waiting_;
        });
    }

private:
    Packers()
    {
        pool_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 4, 1, 4));
        pool_.setThreadPriority(QThread::LowPriority);
        // Started here and kept: a thread made later, on the GUI thread in the middle of a
        // build, waits for the memory-map lock that the decoding workers keep busy.
        pool_.setExpiryTimeout(-1);
        const int n = pool_.maxThreadCount();
        // Each task holds its thread until all have one, so that n threads are made; a thread
        // that cannot be made holds up nothing for more than a second.
        static std::atomic<int> started{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const auto waitForAll = [n, until] {
            while (started.load() < n && std::chrono::steady_clock::now() < until)
                QThread::yieldCurrentThread();
        };
        for (int i = 0; i < n; ++i)
            pool_.start([waitForAll] {
                ++started;
                waitForAll();
            });
        waitForAll();
    }
    ~Packers()
    {
        pool_.clear();
        pool_.waitForDone();
    }
    static constexpr int kMaxWaiting = 2048;
    std::atomic<int> waiting_{0};
    QThreadPool pool_;
};

} // namespace

void TilePicture::startPackers()
{
    Packers::instance();
}

TilePicture::TilePicture(const QImage& image) : TilePicture(image, Packing::InBackground) {}

TilePicture TilePicture::packedHere(const QImage& image)
{
    return TilePicture(image, Packing::Here);
}

TilePicture::TilePicture(const QImage& image, Packing packing)
{
    if (image.isNull())
        return;
    static std::atomic<quint64> serials{0};
    d_ = std::make_shared<Body>();
    d_->serial = ++serials;
    d_->size = image.size();
    d_->dpr = image.devicePixelRatio();
    d_->plain = image;
    if (image.format() != QImage::Format_RGB32)
        return;
    if (packing == Packing::Here)
        pack(*d_);
    else
        Packers::instance().submit(d_);
}

QSize TilePicture::size() const
{
    return d_ ? d_->size : QSize();
}

qreal TilePicture::devicePixelRatio() const
{
    return d_ ? d_->dpr : 1.0;
}

quint64 TilePicture::key() const
{
    return d_ ? d_->serial : 0;
}

bool TilePicture::isPacked() const
{
    return d_ && d_->packed;
}

qsizetype TilePicture::heldBytes() const
{
    if (!d_)
        return 0;
    std::lock_guard lock(d_->m);
    return d_->packed ? d_->bytes.capacity() : d_->plain.sizeInBytes();
}

void TilePicture::packNow() const
{
    if (d_)
        pack(*d_);
}

QImage TilePicture::image() const
{
    if (!d_)
        return QImage();
    if (!d_->packed) {
        std::lock_guard lock(d_->m);
        if (!d_->packed)
            return d_->plain;
    }
    // Packed: the fields below no longer change.
    const Body& b = *d_;
    QImage out(b.size, QImage::Format_RGB32);
    out.setDevicePixelRatio(b.dpr);
    out.fill(b.background);
    if (b.content.isEmpty())
        return out;
    decodeContent(out, b.content, b.bytes);
    return out;
}
