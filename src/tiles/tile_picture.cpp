#include "tiles/tile_picture.h"

#include <QByteArray>
#include <QRect>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace pikora {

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

// The residuals are Rice-coded, each row of a plane with the parameter that suits the mean of
// the row above it: no state changes from one sample to the next, which makes it about half
// the work of a Huffman coder (zlib's) for a tenth more bytes.
constexpr int kEscape = 24; // this many 1 bits: the sample follows as 8 plain bits

inline int bitLength(unsigned v)
{
    return v ? 32 - __builtin_clz(v) : 0;
}

// The least k with count * 2^k >= sum, at most 7.
inline int riceParameter(unsigned sum, int count)
{
    int k = std::max(0, bitLength(sum) - bitLength(unsigned(count)));
    k += (unsigned(count) << k) < sum;
    return std::min(k, 7);
}

// The residual as 0, -1, 1, -2, ... mapped to 0, 1, 2, 3, ...; the prediction's error is taken
// modulo 256, so it always lies in -128 to 127.
inline unsigned mapped(int sample, int prediction)
{
    const int e = int(std::int8_t(std::uint8_t(sample - prediction)));
    return unsigned(e << 1) ^ unsigned(e >> 31);
}

inline std::uint8_t unmapped(unsigned m, int prediction)
{
    return std::uint8_t(prediction + int((m >> 1) ^ (0u - (m & 1))));
}

// Writes into a buffer the caller made large enough, with 8 bytes to spare: at most 32 bits a
// sample. Every put stores the whole bytes it completed at once, without a branch: the bytes
// come out at random on a photo, and a branch on them would be mispredicted every few samples.
class BitWriter {
public:
    explicit BitWriter(uchar* out) : out_(out) {}
    // 1 <= count <= 32, bits above it clear.
    void put(std::uint32_t bits, int count)
    {
        acc_ = (acc_ << count) | bits;
        pending_ += count; // at most 7 + 32
        const std::uint64_t word = __builtin_bswap64(acc_ << (64 - pending_));
        std::memcpy(out_, &word, 8);
        out_ += pending_ >> 3;
        pending_ &= 7;
    }
    // Flushes the last bits; returns the end of what was written.
    uchar* finish()
    {
        if (pending_ > 0)
            *out_++ = uchar(acc_ << (8 - pending_));
        pending_ = 0;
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
    // At least 56 bits are valid after refill(): the next bits, most significant first.
    void refill()
    {
        if (end_ - p_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p_, 8);
            acc_ |= __builtin_bswap64(word) >> held_;
            p_ += (63 - held_) >> 3;
            held_ |= 56;
            return;
        }
        while (held_ <= 56) {
            acc_ |= std::uint64_t(p_ < end_ ? *p_++ : 0u) << (56 - held_);
            held_ += 8;
        }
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

inline void encodeSample(BitWriter& out, int k, unsigned m)
{
    const unsigned q = m >> k;
    if (q < unsigned(kEscape))
        out.put((((1u << q) - 1) << (k + 1)) | (m & ((1u << k) - 1)), int(q) + 1 + k);
    else {
        out.put((1u << kEscape) - 1, kEscape);
        out.put(m, 8);
    }
}

inline unsigned decodeSample(BitReader& in, int k)
{
    in.refill();
    const int q = std::min(in.leadingOnes(), kEscape);
    if (q == kEscape) {
        in.skip(kEscape);
        return in.take(8);
    }
    in.skip(q + 1);
    return ((unsigned(q) << k) | in.take(k)) & 0xff;
}

// The content is coded row by row, and each row plane by plane: green, then red and blue as
// differences from green, which takes out most of what the channels share. A sample is
// predicted from its left, upper and upper-left neighbours (the left one alone on the first
// row, the upper one in the first column) by LOCO-I's median edge detector: the left or upper
// neighbour across an edge, else the plane through the three. It is the median of a, b and
// a + b - c, written without branches, which would be taken at random on a photo.
inline int predict(int a, int b, int c)
{
    const int lo = std::min(a, b), hi = std::max(a, b);
    return std::max(lo, std::min(hi, a + b - c));
}

// The prediction of sample x of a plane's row `s`, whose row above is `u` (null on the first).
inline int predictionAt(const std::uint8_t* s, const std::uint8_t* u, int x)
{
    if (!u)
        return x > 0 ? s[x - 1] : 0;
    return x > 0 ? predict(s[x - 1], u[x], u[x - 1]) : u[0];
}

enum : uchar { kRiceCoded = 0, kPlain = 1 };

bool encodeContent(QByteArray& out, const QImage& image, const QRect& r)
{
    thread_local std::vector<uchar> coded;
    thread_local std::vector<std::uint8_t> rows;
    const int w = r.width(), h = r.height();
    coded.resize(size_t(12 * w * h + 16));
    rows.resize(size_t(6 * w));
    coded[0] = kRiceCoded;
    BitWriter bits(coded.data() + 1);
    std::uint8_t* up = nullptr;
    std::uint8_t* cur = rows.data();
    int k[3] = {3, 3, 3};
    for (int y = 0; y < h; ++y) {
        const auto* line =
            reinterpret_cast<const QRgb*>(image.constScanLine(r.top() + y)) + r.left();
        for (int x = 0; x < w; ++x) {
            const int g = qGreen(line[x]);
            cur[x] = std::uint8_t(g);
            cur[w + x] = std::uint8_t(qRed(line[x]) - g);
            cur[2 * w + x] = std::uint8_t(qBlue(line[x]) - g);
        }
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t* s = cur + c * w;
            const std::uint8_t* u = up ? up + c * w : nullptr;
            const int kc = k[c];
            unsigned m = mapped(s[0], predictionAt(s, u, 0));
            unsigned sum = m;
            encodeSample(bits, kc, m);
            if (u) {
                for (int x = 1; x < w; ++x) {
                    m = mapped(s[x], predict(s[x - 1], u[x], u[x - 1]));
                    sum += m;
                    encodeSample(bits, kc, m);
                }
            } else {
                for (int x = 1; x < w; ++x) {
                    m = mapped(s[x], s[x - 1]);
                    sum += m;
                    encodeSample(bits, kc, m);
                }
            }
            k[c] = riceParameter(sum, w);
        }
        up = cur;
        cur = cur == rows.data() ? rows.data() + 3 * w : rows.data();
    }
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
    thread_local std::vector<std::uint8_t> rows;
    rows.resize(size_t(6 * w));
    BitReader bits(begin + 1, end);
    std::uint8_t* up = nullptr;
    std::uint8_t* cur = rows.data();
    int k[3] = {3, 3, 3};
    for (int y = 0; y < h; ++y) {
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* s = cur + c * w;
            const std::uint8_t* u = up ? up + c * w : nullptr;
            const int kc = k[c];
            unsigned m = decodeSample(bits, kc);
            unsigned sum = m;
            s[0] = unmapped(m, predictionAt(s, u, 0));
            if (u) {
                for (int x = 1; x < w; ++x) {
                    m = decodeSample(bits, kc);
                    sum += m;
                    s[x] = unmapped(m, predict(s[x - 1], u[x], u[x - 1]));
                }
            } else {
                for (int x = 1; x < w; ++x) {
                    m = decodeSample(bits, kc);
                    sum += m;
                    s[x] = unmapped(m, s[x - 1]);
                }
            }
            k[c] = riceParameter(sum, w);
        }
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(r.top() + y)) + r.left();
        for (int x = 0; x < w; ++x) {
            const int g = cur[x];
            line[x] = qRgb((cur[w + x] + g) & 0xff, g, (cur[2 * w + x] + g) & 0xff);
        }
        up = cur;
        cur = cur == rows.data() ? rows.data() + 3 * w : rows.data();
    }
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

} // namespace pikora
