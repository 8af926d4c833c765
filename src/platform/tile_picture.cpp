#include "platform/tile_picture.h"

#include <QByteArray>
#include <QRect>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <zlib.h>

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
inline int predict(int a, int b, int c)
{
    if (c >= std::max(a, b))
        return std::min(a, b);
    if (c <= std::min(a, b))
        return std::max(a, b);
    return a + b - c;
}

// Replaces each sample of a plane by its difference from the prediction (encode), or the
// difference by the sample (decode), in place. The prediction reads the left and upper
// neighbours as they were, so encoding walks backwards and decoding forwards.
void encodeResiduals(uchar* plane, int w, int h)
{
    for (int y = h - 1; y > 0; --y) {
        uchar* row = plane + y * w;
        const uchar* up = row - w;
        for (int x = w - 1; x > 0; --x)
            row[x] = uchar(row[x] - predict(row[x - 1], up[x], up[x - 1]));
        row[0] = uchar(row[0] - up[0]);
    }
    for (int x = w - 1; x > 0; --x)
        plane[x] = uchar(plane[x] - plane[x - 1]);
}

void decodeResiduals(uchar* plane, int w, int h)
{
    for (int x = 1; x < w; ++x)
        plane[x] = uchar(plane[x] + plane[x - 1]);
    for (int y = 1; y < h; ++y) {
        uchar* row = plane + y * w;
        const uchar* up = row - w;
        row[0] = uchar(row[0] + up[0]);
        for (int x = 1; x < w; ++x)
            row[x] = uchar(row[x] + predict(row[x - 1], up[x], up[x - 1]));
    }
}

// One compressor and one decompressor per thread, reset between pictures: setting up a
// deflate stream costs more than the picture does.
struct Deflater {
    z_stream z{};
    bool ok = false;
    Deflater()
    {
        // Huffman coding alone: the residuals have no repeats worth matching, and it is both
        // smaller and faster here than matching.
        ok = deflateInit2(&z, 1, Z_DEFLATED, 15, 9, Z_HUFFMAN_ONLY) == Z_OK;
    }
    ~Deflater()
    {
        if (ok)
            deflateEnd(&z);
    }
};

struct Inflater {
    z_stream z{};
    bool ok = false;
    Inflater() { ok = inflateInit(&z) == Z_OK; }
    ~Inflater()
    {
        if (ok)
            inflateEnd(&z);
    }
};

bool deflateInto(QByteArray& out, const std::vector<uchar>& in)
{
    thread_local Deflater d;
    if (!d.ok || deflateReset(&d.z) != Z_OK)
        return false;
    out.resize(qsizetype(deflateBound(&d.z, uLong(in.size()))));
    d.z.next_in = const_cast<Bytef*>(in.data());
    d.z.avail_in = uInt(in.size());
    d.z.next_out = reinterpret_cast<Bytef*>(out.data());
    d.z.avail_out = uInt(out.size());
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END)
        return false;
    out.resize(qsizetype(d.z.total_out));
    out.squeeze();
    return true;
}

bool inflateInto(std::vector<uchar>& out, const QByteArray& in)
{
    thread_local Inflater d;
    if (!d.ok || inflateReset(&d.z) != Z_OK)
        return false;
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    d.z.avail_in = uInt(in.size());
    d.z.next_out = out.data();
    d.z.avail_out = uInt(out.size());
    return inflate(&d.z, Z_FINISH) == Z_STREAM_END && d.z.total_out == out.size();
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
        const int w = content.width(), h = content.height(), n = w * h;
        // Green, and red and blue as differences from green, which takes out most of what the
        // channels share.
        std::vector<uchar> planes(size_t(3 * n));
        for (int y = 0; y < h; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y0 + y)) + x0;
            for (int x = 0; x < w; ++x) {
                const int g = qGreen(line[x]);
                planes[size_t(y * w + x)] = uchar(g);
                planes[size_t(n + y * w + x)] = uchar(qRed(line[x]) - g);
                planes[size_t(2 * n + y * w + x)] = uchar(qBlue(line[x]) - g);
            }
        }
        for (int c = 0; c < 3; ++c)
            encodeResiduals(planes.data() + c * n, w, h);
        if (!deflateInto(bytes, planes))
            return; // stays unpacked
    }
    std::lock_guard lock(b.m);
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

TilePicture::TilePicture(const QImage& image)
{
    if (image.isNull())
        return;
    static std::atomic<quint64> serials{0};
    d_ = std::make_shared<Body>();
    d_->serial = ++serials;
    d_->size = image.size();
    d_->dpr = image.devicePixelRatio();
    d_->plain = image;
    if (image.format() == QImage::Format_RGB32)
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
    const int w = b.content.width(), h = b.content.height(), n = w * h;
    std::vector<uchar> planes(size_t(3 * n));
    if (!inflateInto(planes, b.bytes))
        return out; // cannot happen with bytes of our own making
    for (int c = 0; c < 3; ++c)
        decodeResiduals(planes.data() + c * n, w, h);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(b.content.top() + y)) + b.content.left();
        for (int x = 0; x < w; ++x) {
            const int g = planes[size_t(y * w + x)];
            line[x] = qRgb((planes[size_t(n + y * w + x)] + g) & 0xff, g,
                           (planes[size_t(2 * n + y * w + x)] + g) & 0xff);
        }
    }
    return out;
}
