#include "base/halftone.h"

#include <algorithm>
#include <vector>

#if defined(__SSE2__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
#include <emmintrin.h>
#define PIKORA_HALFTONE_SSE2 1
#endif

// Exact box filter in integers. Along x, scale both axes by the other one's length: target
// pixel t covers [t*sw, (t+1)*sw) and source pixel s covers [s*tw, (s+1)*tw), so every overlap
// is a whole number and each target pixel's weights add up to sw. The same holds along y with
// sh, so a target pixel is the sum of overlap_x * overlap_y * value over sw * sh, rounded once
// at the end: no drift, no half-pixel shift, and up- and downscaling are the same code.
// Channels stay in memory order (B, G, R, A on little-endian).

namespace pikora::halftone {

namespace {

// Per target column: the first and last source pixel it touches, with their overlaps; every
// pixel strictly between them is covered whole (overlap tw).
struct Column {
    int first;
    int last;
    quint32 wFirst;
    quint32 wLast;
};

// A source of n = ceil(covered / scale) pixels, pixel j standing for covered pixels
// [scale*j, min(scale*(j+1), covered)). In units where a covered pixel is tw long, target
// pixel t spans [t*covered, (t+1)*covered) and source pixel j [scale*j*tw, ...): whole-number
// overlaps that add up to `covered` for every target pixel.
std::vector<Column> columns(qint64 covered, qint64 scale, int tw)
{
    std::vector<Column> cols(static_cast<size_t>(tw));
    const qint64 unit = scale * tw;
    for (int t = 0; t < tw; ++t) {
        const qint64 a = qint64(t) * covered, b = a + covered;
        const int first = int(a / unit), last = int((b - 1) / unit);
        Column& c = cols[size_t(t)];
        c.first = first;
        c.last = last;
        if (first == last) {
            c.wFirst = quint32(covered);
            c.wLast = 0;
        } else {
            c.wFirst = quint32(qint64(first + 1) * unit - a);
            c.wLast = quint32(b - qint64(last) * unit);
        }
    }
    return cols;
}

inline quint32 channel(quint32 v, int c)
{
    return (v >> (8 * c)) & 0xff;
}

// Any size: one source row reduced to the target's width, per column and channel the sum of
// overlap * value (at most 255 * covered width, so H is quint64 for very wide rows). Whole
// pixels weigh `unit`.
template <typename H>
void reduceRowGeneric(const quint32* row, const std::vector<Column>& cols, quint32 unit, H* h)
{
    for (const Column& c : cols) {
        H s[4] = {0, 0, 0, 0};
        for (int x = c.first + 1; x < c.last; ++x)
            for (int k = 0; k < 4; ++k)
                s[k] += channel(row[x], k);
        const quint32 first = row[c.first], last = row[c.last];
        for (int k = 0; k < 4; ++k)
            h[k] = s[k] * H(unit) + H(c.wFirst) * channel(first, k) + H(c.wLast) * channel(last, k);
        h += 4;
    }
}

// Adds w * h to the open target row; v keeps each column's channels in the order 0, 2, 1, 3,
// which is what the SIMD form produces.
template <typename H> void accumulateGeneric(const H* h, quint64 w, quint64* v, int tw)
{
    for (int x = 0; x < tw; ++x, h += 4, v += 4) {
        v[0] += w * h[0];
        v[1] += w * h[2];
        v[2] += w * h[1];
        v[3] += w * h[3];
    }
}

#ifdef PIKORA_HALFTONE_SSE2
// The same for the usual sizes (unit below 65536, every weight below 32768, and 255 * covered
// width within 32 bits), four channels per instruction.
void reduceRowSse2(const quint32* row, const std::vector<Column>& cols, quint32 unit, quint32* h)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i unit16 = _mm_set1_epi16(short(unit));
    for (const Column& c : cols) {
        __m128i s = zero;
        int x = c.first + 1;
        for (; x + 2 <= c.last; x += 2) {
            // Two pixels to 16-bit lanes, folded into one pixel's four 32-bit lanes.
            const __m128i v =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
            s = _mm_add_epi32(
                s, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
        }
        if (x < c.last)
            s = _mm_add_epi32(
                s,
                _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row[x])), zero), zero));
        // s * unit in 32-bit lanes from 16-bit halves: s < 2^32 / unit keeps it exact.
        const __m128i lo = _mm_mullo_epi16(s, unit16);
        const __m128i hi = _mm_mulhi_epu16(s, unit16);
        s = _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
        // The two partial pixels: channel pairs (first, last) times (wFirst, wLast).
        const __m128i ends =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row[c.first])), zero),
                               _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row[c.last])), zero));
        const __m128i weights = _mm_set1_epi32(int(c.wFirst | (c.wLast << 16)));
        s = _mm_add_epi32(s, _mm_madd_epi16(ends, weights));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h), s);
        h += 4;
    }
}

void accumulateSse2(const quint32* h, quint64 w, quint64* v, int tw)
{
    const __m128i wv = _mm_set1_epi32(int(quint32(w)));
    for (int x = 0; x < tw; ++x, h += 4, v += 4) {
        const __m128i hv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
        auto* v02 = reinterpret_cast<__m128i*>(v);
        auto* v13 = reinterpret_cast<__m128i*>(v + 2);
        _mm_storeu_si128(v02, _mm_add_epi64(_mm_loadu_si128(v02), _mm_mul_epu32(hv, wv)));
        _mm_storeu_si128(
            v13, _mm_add_epi64(_mm_loadu_si128(v13), _mm_mul_epu32(_mm_srli_epi64(hv, 32), wv)));
    }
}
#endif

// One axis of the block-refining filter: per target pixel, the blocks it reads and their
// weights, which add up to 1.
struct Taps {
    std::vector<int> start; // per target pixel, its first entry; one more at the end
    std::vector<int> index;
    std::vector<float> weight;
};

// Blocks of `scale` covered pixels (the last one the remainder), n = ceil(covered / scale), to
// `target` pixels. In block j (local coordinates -1/2 to 1/2) the picture is taken as
// p(x) = a + b x + c x^2 with the mean m of the block over it and the means l, r of its
// neighbours over theirs: b = (r - l) / 2, c = (r + l - 2 m) / 2, a = m - c / 12. The part
// [u, v] of a block weighs the integral of p over it; a whole block weighs m. A last block of
// fewer pixels, and the missing neighbours at the edges, are taken as flat.
Taps blockTaps(qint64 covered, int scale, int target)
{
    const int n = int((covered + scale - 1) / scale);
    Taps taps;
    std::vector<double> w(size_t(n), 0.0);
    for (int t = 0; t < target; ++t) {
        // In covered pixels: [A, B).
        const double A = double(t) * double(covered) / target;
        const double B = double(t + 1) * double(covered) / target;
        const int first = int(A / scale), last = std::min(n - 1, int((B - 1e-9) / scale));
        for (int j = first; j <= last; ++j) {
            const double begin = double(j) * scale;
            const double width = std::min(double(scale), double(covered) - begin);
            const double u = (std::max(A, begin) - begin) / width - 0.5;
            const double v = (std::min(B, begin + width) - begin) / width - 0.5;
            const double d1 = v - u;
            const bool flat = width < scale || n < 2;
            if (flat || (u <= -0.5 && v >= 0.5)) {
                w[size_t(j)] += d1 * width;
                continue;
            }
            const double d2 = (v * v - u * u) / 2, d3 = (v * v * v - u * u * u) / 3;
            const double q = d3 - d1 / 12; // what c adds
            const double wl = -d2 / 2 + q / 2, wr = d2 / 2 + q / 2, wm = d1 - q;
            w[size_t(j)] += wm * width;
            w[size_t(j > 0 ? j - 1 : j)] += wl * width;
            const bool rightWhole = j + 1 < n && double(j + 2) * scale <= double(covered);
            w[size_t(rightWhole ? j + 1 : j)] += wr * width;
        }
        taps.start.push_back(int(taps.index.size()));
        const int lo = std::max(0, first - 1), hi = std::min(n - 1, last + 1);
        for (int j = lo; j <= hi; ++j) {
            if (w[size_t(j)] != 0.0) {
                taps.index.push_back(j);
                taps.weight.push_back(float(w[size_t(j)] / (B - A)));
            }
            w[size_t(j)] = 0.0;
        }
    }
    taps.start.push_back(int(taps.index.size()));
    return taps;
}

} // namespace

struct RowStretcher::Impl {
    int sw = 0, sh = 0, tw = 0, th = 0; // source rows and columns as they arrive
    qint64 coveredW = 0, coveredH = 0;  // the pixels they stand for
    int scale = 1;
    quint32 unit = 1; // the horizontal weight of a whole source pixel
    bool alpha = false;
    bool bottomUp = false;
    bool rightToLeft = false;
    enum class Path { Sse2, Narrow, Wide } path = Path::Narrow;
    int pushed = 0;    // source rows seen
    int targetRow = 0; // the target row being accumulated, counted in arrival order
    std::vector<Column> cols;
    std::vector<quint32> horizontal;     // 4 per target column: the current source row, reduced
    std::vector<quint64> horizontalWide; // the same when 255 * coveredW needs more than 32 bits
    std::vector<quint64> vertical;       // 4 per target column: the open target row
    QImage out;
    // Refining blocks: the taps of both axes, and each block row reduced to the target's width
    // (four floats per target pixel), kept until the last row.
    bool refine = false;
    Taps tapsX, tapsY;
    std::vector<float> reducedRows;
    quint64 area = 1;
    double inverseArea = 1;

    // (v + area/2) / area without a 64-bit division per channel: a double estimate, then made
    // exact.
    quint32 divide(quint64 v) const
    {
        const quint64 n = v + area / 2;
        quint64 q = quint64(double(n) * inverseArea);
        if (q * area > n)
            --q;
        else if ((q + 1) * area <= n)
            ++q;
        return quint32(q);
    }

    void emitRow()
    {
        const int y = bottomUp ? th - 1 - targetRow : targetRow;
        auto* dst = reinterpret_cast<quint32*>(out.scanLine(y));
        const quint64* v = vertical.data();
        for (int x = 0; x < tw; ++x, v += 4) {
            const quint32 a = alpha ? divide(v[3]) : 0xffu;
            dst[rightToLeft ? tw - 1 - x : x] =
                (a << 24) | (divide(v[1]) << 16) | (divide(v[2]) << 8) | divide(v[0]);
        }
        std::fill(vertical.begin(), vertical.end(), 0);
        ++targetRow;
    }

    void reduce(const quint32* row)
    {
        switch (path) {
#ifdef PIKORA_HALFTONE_SSE2
        case Path::Sse2:
            reduceRowSse2(row, cols, unit, horizontal.data());
            break;
#endif
        case Path::Narrow:
            reduceRowGeneric(row, cols, unit, horizontal.data());
            break;
        default:
            reduceRowGeneric(row, cols, unit, horizontalWide.data());
            break;
        }
    }

    void accumulate(quint64 w)
    {
        switch (path) {
#ifdef PIKORA_HALFTONE_SSE2
        case Path::Sse2:
            accumulateSse2(horizontal.data(), w, vertical.data(), tw);
            break;
#endif
        case Path::Narrow:
            accumulateGeneric(horizontal.data(), w, vertical.data(), tw);
            break;
        default:
            accumulateGeneric(horizontalWide.data(), w, vertical.data(), tw);
            break;
        }
    }

    // Source row i stands for covered rows [scale*i, min(scale*(i+1), coveredH)), which in
    // units where target row t spans [t*coveredH, (t+1)*coveredH) are th times as long.
    void push(const quint32* row)
    {
        if (row)
            reduce(row);
        const qint64 rowEnd = std::min(qint64(pushed + 1) * scale, coveredH) * th;
        qint64 pos = qint64(pushed) * scale * th;
        while (pos < rowEnd && targetRow < th) {
            const qint64 targetEnd = qint64(targetRow + 1) * coveredH;
            const qint64 end = std::min(rowEnd, targetEnd);
            if (row)
                accumulate(quint64(end - pos));
            pos = end;
            if (end == targetEnd)
                emitRow();
        }
        ++pushed;
    }

    void pushBlockRow(const quint32* row)
    {
        float* h = reducedRows.data() + size_t(pushed) * size_t(tw) * 4;
        if (row) {
            const int* start = tapsX.start.data();
            const int* index = tapsX.index.data();
            const float* weight = tapsX.weight.data();
            for (int t = 0; t < tw; ++t, h += 4) {
#ifdef PIKORA_HALFTONE_SSE2
                const __m128i zero = _mm_setzero_si128();
                __m128 sum = _mm_setzero_ps();
                for (int k = start[t]; k < start[t + 1]; ++k) {
                    const __m128i p = _mm_unpacklo_epi16(
                        _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(row[index[k]])), zero), zero);
                    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(p), _mm_set1_ps(weight[k])));
                }
                _mm_storeu_ps(h, sum);
#else
                float sum[4] = {0, 0, 0, 0};
                for (int k = start[t]; k < start[t + 1]; ++k)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += weight[k] * float(channel(row[index[k]], c));
                std::copy(sum, sum + 4, h);
#endif
            }
        }
        ++pushed;
    }

    void finishBlocks()
    {
        for (int y = 0; y < th; ++y) {
            auto* dst = reinterpret_cast<quint32*>(out.scanLine(bottomUp ? th - 1 - y : y));
            for (int x = 0; x < tw; ++x) {
                float s[4] = {0, 0, 0, 0};
                for (int k = tapsY.start[size_t(y)]; k < tapsY.start[size_t(y) + 1]; ++k) {
                    const float* h = reducedRows.data() +
                                     (size_t(tapsY.index[size_t(k)]) * size_t(tw) + size_t(x)) * 4;
                    const float wk = tapsY.weight[size_t(k)];
                    for (int c = 0; c < 4; ++c)
                        s[c] += wk * h[c];
                }
                quint32 v = 0;
                for (int c = 0; c < 4; ++c)
                    v |= quint32(std::clamp(int(s[c] + 0.5f), 0, 255)) << (8 * c);
                if (!alpha)
                    v |= 0xff000000u;
                dst[rightToLeft ? tw - 1 - x : x] = v;
            }
        }
    }
};

RowStretcher::RowStretcher(int sourceWidth, int sourceHeight, QSize target, bool hasAlpha,
                           bool bottomUp)
    : RowStretcher(QSize(sourceWidth, sourceHeight), 1, target, hasAlpha, bottomUp, false)
{
}

RowStretcher::RowStretcher(QSize covered, int scale, QSize target, bool hasAlpha, bool bottomUp,
                           bool rightToLeft, bool refineBlocks)
    : d(new Impl)
{
    if (covered.isEmpty() || scale < 1 || target.isEmpty())
        return;
    d->coveredW = covered.width();
    d->coveredH = covered.height();
    d->scale = scale;
    d->sw = int((d->coveredW + scale - 1) / scale);
    d->sh = int((d->coveredH + scale - 1) / scale);
    d->tw = target.width();
    d->th = target.height();
    d->alpha = hasAlpha;
    d->bottomUp = bottomUp;
    d->rightToLeft = rightToLeft;
    const qint64 unit = qint64(scale) * d->tw;
    if (unit > qint64(0xffffffffu))
        return;
    d->unit = quint32(unit);
    d->out = QImage(target, hasAlpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (d->out.isNull())
        return;
    d->cols = columns(d->coveredW, scale, d->tw);
    const bool narrow = d->coveredW * 255 <= qint64(0xffffffffu);
    d->path = narrow ? Impl::Path::Narrow : Impl::Path::Wide;
#ifdef PIKORA_HALFTONE_SSE2
    // The horizontal weights must fit signed 16 bits for the multiply-add, the unit unsigned.
    const bool smallWeights =
        unit < 65536 && std::all_of(d->cols.begin(), d->cols.end(), [](const Column& c) {
            return c.wFirst < 32768 && c.wLast < 32768;
        });
    if (narrow && smallWeights)
        d->path = Impl::Path::Sse2;
#endif
    if (narrow)
        d->horizontal.resize(size_t(d->tw) * 4);
    else
        d->horizontalWide.resize(size_t(d->tw) * 4);
    d->vertical.assign(size_t(d->tw) * 4, 0);
    if (refineBlocks && scale > 1) {
        d->refine = true;
        d->tapsX = blockTaps(d->coveredW, scale, d->tw);
        d->tapsY = blockTaps(d->coveredH, scale, d->th);
        d->reducedRows.assign(size_t(d->sh) * size_t(d->tw) * 4, 0.0f);
    }
    d->area = quint64(d->coveredW) * quint64(d->coveredH);
    d->inverseArea = 1.0 / double(d->area);
}

RowStretcher::~RowStretcher() = default;

void RowStretcher::pushRow(const quint32* row)
{
    if (d->out.isNull() || d->pushed >= d->sh)
        return;
    if (d->refine)
        d->pushBlockRow(row);
    else
        d->push(row);
}

QImage RowStretcher::result()
{
    if (d->out.isNull())
        return {};
    if (d->refine) {
        d->finishBlocks(); // missing rows were left transparent black
        return d->out;
    }
    while (d->pushed < d->sh)
        d->push(nullptr); // a missing row adds nothing: transparent black
    return d->out;
}

QImage stretch(const QImage& input, QSize target)
{
    if (target.isEmpty() || input.isNull())
        return {};
    const bool alpha = input.hasAlphaChannel();
    const QImage::Format want = alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    const int sw = input.width(), sh = input.height();
    if (input.size() == target)
        return input.format() == want ? input : input.convertToFormat(want);

    const QImage::Format f = input.format();
    if (f == want && sw == 2 * target.width() && sh == 2 * target.height()) {
        // Halving, as drawing a tile from a cache entry does: each pixel the rounded mean of
        // four, which is what the general filter gives, at a fraction of its cost.
        QImage out(target, want);
        for (int y = 0; y < target.height(); ++y) {
            const auto* a = reinterpret_cast<const quint32*>(input.constScanLine(2 * y));
            const auto* b = reinterpret_cast<const quint32*>(input.constScanLine(2 * y + 1));
            auto* o = reinterpret_cast<quint32*>(out.scanLine(y));
            int x = 0;
#ifdef PIKORA_HALFTONE_SSE2
            // Two target pixels from four source pixels of each row, channels in 16-bit lanes.
            const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
            for (; x + 2 <= target.width(); x += 2, a += 4, b += 4) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
                const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
                const __m128i lo =
                    _mm_add_epi16(_mm_unpacklo_epi8(ra, zero), _mm_unpacklo_epi8(rb, zero));
                const __m128i hi =
                    _mm_add_epi16(_mm_unpackhi_epi8(ra, zero), _mm_unpackhi_epi8(rb, zero));
                const __m128i sums = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)),
                                                        _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
                const __m128i means = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(means, zero));
            }
#endif
            for (; x < target.width(); ++x, a += 2, b += 2) {
                quint32 v = 0;
                for (int shift = 0; shift < 32; shift += 8) {
                    const quint32 sum = ((a[0] >> shift) & 0xff) + ((a[1] >> shift) & 0xff) +
                                        ((b[0] >> shift) & 0xff) + ((b[1] >> shift) & 0xff);
                    v |= ((sum + 2) >> 2) << shift;
                }
                o[x] = v;
            }
        }
        return out;
    }
    RowStretcher stretcher(sw, sh, target, alpha);
    if (f == want) {
        for (int y = 0; y < sh; ++y)
            stretcher.pushRow(reinterpret_cast<const quint32*>(input.constScanLine(y)));
    } else if (f == QImage::Format_ARGB32) {
        std::vector<quint32> row(static_cast<size_t>(sw));
        for (int y = 0; y < sh; ++y) {
            const auto* s = reinterpret_cast<const QRgb*>(input.constScanLine(y));
            for (int x = 0; x < sw; ++x)
                row[size_t(x)] = qPremultiply(s[x]);
            stretcher.pushRow(row.data());
        }
    } else {
        const QImage src = input.convertToFormat(want);
        for (int y = 0; y < sh; ++y)
            stretcher.pushRow(reinterpret_cast<const quint32*>(src.constScanLine(y)));
    }
    return stretcher.result();
}

} // namespace pikora::halftone
