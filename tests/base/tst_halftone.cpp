/*
 * Checks a box-filter image scaler in two forms: halftone::stretch, which takes a whole image, and
 * halftone::RowStretcher, which is built for a source and target size, fed rows with pushRow and
 * then asked for its result. Expected pixels come from a slow double-precision filter, from values
 * worked out by hand, or from stretch itself when the streamed form is tested. Source pictures are
 * either drawn for the case or random with a fixed seed, so a failure repeats. Comparisons with
 * the slow filter allow one step of rounding per channel, while streamed and whole results must be
 * equal bit for bit.
 */
#include "base/halftone.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace pikora;

namespace {

// The box filter written the obvious way, in double precision: what the fast one must match.
QImage referenceStretch(const QImage& input, QSize target)
{
    // Asked of the input, because the converted copy has an alpha channel whatever came in.
    const bool alpha = input.hasAlphaChannel();
    // Averaging premultiplied pixels weighs each colour by its alpha, so a transparent pixel adds
    // no colour.
    const QImage src = input.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = src.width(), sh = src.height(), tw = target.width(), th = target.height();
    QImage out(target, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // Source pixels per target pixel, below 1 when enlarging: 333 to 62 gives about 5.37, 7 to 31
    // about 0.23.
    const double sx = double(sw) / tw, sy = double(sh) / th;
    for (int ty = 0; ty < th; ++ty) {
        const double y0 = ty * sy, y1 = (ty + 1) * sy;
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(ty));
        for (int tx = 0; tx < tw; ++tx) {
            const double x0 = tx * sx, x1 = (tx + 1) * sx;
            double acc[4] = {0, 0, 0, 0};
            // The test against sh matters when rounding puts y1 a hair above the source height;
            // without it the loop would read past the last row.
            for (int y = int(y0); y < sh && y < y1; ++y) {
                // The part of source row y inside [y0, y1). For 10 rows to 3, the last target row
                // starts at 6.67, so row 6 weighs 0.33 and rows 7, 8 and 9 weigh 1 each.
                const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
                const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
                for (int x = int(x0); x < sw && x < x1; ++x) {
                    const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
                    const QRgb p = row[x];
                    acc[0] += w * qAlpha(p);
                    acc[1] += w * qRed(p);
                    acc[2] += w * qGreen(p);
                    acc[3] += w * qBlue(p);
                }
            }
            // The weights of one target pixel add up to this area, so the division gives the mean.
            const double area = sx * sy;
            // Adding 0.5 before the cut to int rounds halves up. The cap keeps 255 + 0.5, or a sum
            // slightly too large, within a byte.
            auto ch = [&](int i) { return int(std::min(255.0, acc[i] / area + 0.5)); };
            dst[tx] = qRgba(ch(1), ch(2), ch(3), alpha ? ch(0) : 255);
        }
    }
    return out;
}

// Random content in the given format; premultiplied formats get valid premultiplied pixels.
QImage randomImage(QSize size, QImage::Format format, quint32 seed)
{
    QRandomGenerator rng(seed);
    // In straight ARGB32 any 32 random bits are a valid pixel. Filling a premultiplied image
    // directly could give colours above their alpha; the conversion at the end rules that out.
    QImage img(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = rng.generate();
    }
    return img.convertToFormat(format);
}

// Compares stored bytes, so both images must have 32-bit pixels and b must be at least as large as
// a. Where alpha is stored it counts like a colour, and an empty image gives 0.
int maxChannelDifference(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            // The casts to int come before the subtraction; in unsigned arithmetic 3 - 5 would
            // wrap to a huge value.
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(
                    worst, std::abs(int((ra[x] >> shift) & 0xff) - int((rb[x] >> shift) & 0xff)));
        }
    }
    return worst;
}

// Feeds an image to a RowStretcher row by row, in either order.
QImage streamed(const QImage& premultiplied, QSize target, bool bottomUp, int rowsToPush = -1)
{
    // The rows are passed on as raw 32-bit pixels, so the image must already be RGB32 or
    // premultiplied ARGB32.
    const int h = premultiplied.height();
    halftone::RowStretcher s(premultiplied.width(), h, target, premultiplied.hasAlphaChannel(),
                             bottomUp);
    // A negative count means all rows. A smaller count asks for the result early, as when a source
    // ends before its last row.
    const int n = rowsToPush < 0 ? h : rowsToPush;
    for (int i = 0; i < n; ++i) {
        // Bottom-up, row h - 1 is pushed first and row 0 last.
        const int y = bottomUp ? h - 1 - i : i;
        s.pushRow(reinterpret_cast<const quint32*>(premultiplied.constScanLine(y)));
    }
    return s.result();
}

} // namespace

// A slot with a _data partner runs once per row of that partner; the others run once and hold
// their whole case.
class TestHalftone : public QObject {
    Q_OBJECT
private slots:
    void matchesReference_data();
    void matchesReference();
    void uniformStaysUniform_data();
    void uniformStaysUniform();
    void checkerboardIsMean();
    void noHalfPixelShift_data();
    void noHalfPixelShift();
    void lastRowAndColumnKept();
    void transparencyDoesNotBleed();
    void streamingMatchesStretch_data();
    void streamingMatchesStretch();
    void missingRowsAreTransparentBlack();
    void mirroredLayout_data();
    void mirroredLayout();
    void scaledDecodeEdges_data();
    void scaledDecodeEdges();
    void refinedBlocksFollowSmoothPictures_data();
    void refinedBlocksFollowSmoothPictures();
    void emptyTargetGivesNull();
};

void TestHalftone::matchesReference_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("format");
    const auto opaque = int(QImage::Format_RGB32);
    const auto straight = int(QImage::Format_ARGB32);
    const auto premul = int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("odd-reduction-opaque") << QSize(333, 251) << QSize(62, 47) << opaque;
    QTest::newRow("odd-reduction-straight-alpha") << QSize(101, 77) << QSize(13, 9) << straight;
    QTest::newRow("odd-reduction-premultiplied") << QSize(257, 129) << QSize(62, 31) << premul;
    QTest::newRow("mild-reduction") << QSize(101, 67) << QSize(53, 41) << straight;
    // About 666 source pixels fall on each target pixel across, which makes for long sums.
    QTest::newRow("long-run-per-pixel") << QSize(1999, 37) << QSize(3, 5) << opaque;
    QTest::newRow("upscale-both") << QSize(7, 5) << QSize(31, 23) << premul;
    QTest::newRow("up-in-x-down-in-y") << QSize(17, 93) << QSize(40, 11) << straight;
    QTest::newRow("single-pixel-source") << QSize(1, 1) << QSize(3, 3) << premul;
    // Beyond the 16-bit weights of the fast path.
    QTest::newRow("very-wide-target") << QSize(3, 2) << QSize(40000, 3) << opaque;
    QTest::newRow("very-wide-both") << QSize(70001, 2) << QSize(33333, 1) << straight;
    QTest::newRow("one-row") << QSize(999, 1) << QSize(62, 1) << opaque;
    QTest::newRow("one-column") << QSize(1, 999) << QSize(1, 62) << opaque;
    QTest::newRow("to-one-pixel") << QSize(63, 45) << QSize(1, 1) << premul;
    // This row and the next hand stretch a format that is not 32 bits a pixel; the result must
    // still be RGB32.
    QTest::newRow("rgb888-converted")
        << QSize(123, 61) << QSize(29, 17) << int(QImage::Format_RGB888);
    QTest::newRow("grey-converted")
        << QSize(77, 123) << QSize(9, 31) << int(QImage::Format_Grayscale8);
}

void TestHalftone::matchesReference()
{
    QFETCH(QSize, source);
    QFETCH(QSize, target);
    QFETCH(int, format);
    // The seed depends on the width, so each case repeats exactly from run to run.
    const QImage src = randomImage(source, QImage::Format(format), 1234 + source.width());
    const QImage fast = halftone::stretch(src, target);
    const QImage ref = referenceStretch(src, target);
    QCOMPARE(fast.size(), target);
    // An input with alpha comes back premultiplied even when it went in straight.
    QCOMPARE(fast.format(),
             src.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // One step is allowed because the fast filter may round a near-half the other way than double
    // precision does.
    QVERIFY2(maxChannelDifference(fast, ref) <= 1,
             qPrintable(QString::number(maxChannelDifference(fast, ref))));
}

void TestHalftone::uniformStaysUniform_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<uint>("pixel");
    // 641 / 62 is no whole number, so the weights of a target pixel are fractions; if they did not
    // add up to exactly one, the colour would drift.
    QTest::newRow("non-integer-ratio") << QSize(641, 479) << QSize(62, 46) << 0xff7f3e01u;
    QTest::newRow("upscale") << QSize(5, 3) << QSize(32, 32) << 0xff010203u;
    // A valid premultiplied pixel: the colours 40, 20 and 10 are not above the alpha 80.
    QTest::newRow("half-transparent") << QSize(99, 101) << QSize(17, 19) << 0x80402010u;
    // White shows both errors at the top of the range: a sum slightly short gives 254, and one
    // slightly over must not wrap to 0.
    QTest::newRow("white") << QSize(4000, 3) << QSize(62, 1) << 0xffffffffu;
}

void TestHalftone::uniformStaysUniform()
{
    QFETCH(QSize, source);
    QFETCH(QSize, target);
    QFETCH(uint, pixel);
    const bool alpha = qAlpha(pixel) != 255;
    QImage src(source, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    src.fill(pixel);
    const QImage out = halftone::stretch(src, target);
    for (int y = 0; y < target.height(); ++y)
        for (int x = 0; x < target.width(); ++x)
            QCOMPARE(out.pixel(x, y), pixel);
}

void TestHalftone::checkerboardIsMean()
{
    // A new QImage holds undefined pixels, so all four are set.
    QImage src(2, 2, QImage::Format_RGB32);
    src.setPixel(0, 0, 0xffffffff);
    src.setPixel(1, 1, 0xffffffff);
    src.setPixel(1, 0, 0xff000000);
    src.setPixel(0, 1, 0xff000000);
    // 127.5 rounds up.
    QCOMPARE(halftone::stretch(src, QSize(1, 1)).pixel(0, 0), 0xff808080u);
}

void TestHalftone::noHalfPixelShift_data()
{
    QTest::addColumn<bool>("vertical");
    QTest::newRow("column") << false;
    QTest::newRow("row") << true;
}

void TestHalftone::noHalfPixelShift()
{
    // Source line 5 of 16 lands wholly in target pixel 2 of 8 (at half strength); a filter
    // shifted by half a pixel smears it into pixel 3 or 1.
    QFETCH(bool, vertical);
    // The picture is 3 pixels wide across the scaled direction and keeps that size, so just one
    // axis is filtered.
    QImage src(vertical ? QSize(3, 16) : QSize(16, 3), QImage::Format_RGB32);
    src.fill(0xff000000);
    for (int i = 0; i < 3; ++i)
        src.setPixel(vertical ? i : 5, vertical ? 5 : i, 0xffffffff);
    const QImage out = halftone::stretch(src, vertical ? QSize(3, 8) : QSize(8, 3));
    for (int t = 0; t < 8; ++t) {
        const QRgb p = out.pixel(vertical ? 1 : t, vertical ? t : 1);
        QCOMPARE(qRed(p), t == 2 ? 128 : 0);
    }
}

void TestHalftone::lastRowAndColumnKept()
{
    // 10 -> 3: the last target pixel covers source [6.67, 10), so the last line weighs 0.3.
    QImage src(10, 10, QImage::Format_RGB32);
    src.fill(0xff000000);
    // In the last turn the corner (9, 9) is set red and then blue, so it ends blue.
    for (int i = 0; i < 10; ++i) {
        src.setPixel(9, i, 0xffff0000);
        src.setPixel(i, 9, 0xff0000ff);
    }
    const QImage out = halftone::stretch(src, QSize(3, 3));
    QCOMPARE(qRed(out.pixel(2, 0)), 77); // 76.5 rounded
    QCOMPARE(qBlue(out.pixel(0, 2)), 77);
    QCOMPARE(qRed(out.pixel(1, 0)), 0);
    QCOMPARE(qBlue(out.pixel(0, 1)), 0);
    // The corner has both the last column (0.3) and, over it, the last row (0.3).
    QCOMPARE(qRed(out.pixel(2, 2)), 54);  // 255 * 0.3 * 0.7 = 53.55
    QCOMPARE(qBlue(out.pixel(2, 2)), 77); // the corner pixel is blue: 255 * 0.3
}

void TestHalftone::transparencyDoesNotBleed()
{
    // Left half fully transparent but carrying red in its colour bits, right half opaque blue.
    QImage src(8, 8, QImage::Format_ARGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            src.setPixel(x, y, x < 4 ? qRgba(255, 0, 0, 0) : qRgba(0, 0, 255, 255));
    // Half the area is opaque: alpha and blue are both 127.5, rounded to 128, and red is 0 because
    // its alpha was 0.
    const QImage small = halftone::stretch(src, QSize(1, 1));
    QCOMPARE(small.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(*reinterpret_cast<const QRgb*>(small.constScanLine(0)), 0x80000080u); // premultiplied

    const QColor face(240, 240, 240);
    QImage tile(1, 1, QImage::Format_RGB32);
    tile.fill(face);
    // The temporary painter is destroyed at the end of this statement, so the drawing is finished
    // before the pixel is read.
    QPainter(&tile).drawImage(0, 0, small);
    const QRgb p = tile.pixel(0, 0);
    // The tile shows through by 127 / 255: 240 * 127 / 255 is about 120 in red and green, and blue
    // adds 128 to that, about 247. Red leaking from the transparent half would lift this value
    // above the green one.
    QVERIFY2(std::abs(qRed(p) - 120) <= 1, qPrintable(QString::number(qRed(p))));
    QVERIFY2(std::abs(qGreen(p) - 120) <= 1, qPrintable(QString::number(qGreen(p))));
    QVERIFY2(std::abs(qBlue(p) - 247) <= 1, qPrintable(QString::number(qBlue(p))));
}

void TestHalftone::streamingMatchesStretch_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<bool>("alpha");
    QTest::newRow("reduce-opaque") << QSize(401, 299) << QSize(62, 46) << false;
    QTest::newRow("reduce-alpha") << QSize(97, 203) << QSize(14, 29) << true;
    QTest::newRow("upscale-alpha") << QSize(16, 15) << QSize(32, 32) << true;
    // The halving shortcut must round as the filter does.
    QTest::newRow("halving-opaque") << QSize(128, 96) << QSize(64, 48) << false;
    QTest::newRow("halving-alpha") << QSize(96, 128) << QSize(48, 64) << true;
    // 14 to 7 is an exact halving to an odd width, so a loop that handles target pixels in pairs
    // has one left over.
    QTest::newRow("halving-odd-width") << QSize(14, 6) << QSize(7, 3) << true;
}

void TestHalftone::streamingMatchesStretch()
{
    QFETCH(QSize, source);
    QFETCH(QSize, target);
    QFETCH(bool, alpha);
    const QImage src =
        randomImage(source, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32, 99);
    const QImage whole = halftone::stretch(src, target);
    // Equality is exact here: both forms must round alike, whichever end the rows come from.
    QCOMPARE(streamed(src, target, false), whole);
    QCOMPARE(streamed(src, target, true), whole);
}

void TestHalftone::missingRowsAreTransparentBlack()
{
    const QImage src = randomImage(QSize(53, 41), QImage::Format_ARGB32_Premultiplied, 7);
    // The copy shares pixels with src until scanLine is called for writing, which detaches it; src
    // keeps its rows for streaming.
    QImage cut = src;
    for (int y = 20; y < cut.height(); ++y)
        std::fill_n(reinterpret_cast<quint32*>(cut.scanLine(y)), cut.width(), 0u);
    // Rows 0 to 19 were pushed, so the result must be as if rows 20 to 40 were zero.
    QCOMPARE(streamed(src, QSize(9, 7), false, 20), halftone::stretch(cut, QSize(9, 7)));
    // Bottom-up, the rows that arrive first are the bottom ones.
    QImage top = src;
    // Of 41 rows, the 20 pushed bottom-up are 40 down to 21, which leaves the 21 rows 0 to 20
    // missing.
    for (int y = 0; y < 21; ++y)
        std::fill_n(reinterpret_cast<quint32*>(top.scanLine(y)), top.width(), 0u);
    QCOMPARE(streamed(src, QSize(9, 7), true, 20), halftone::stretch(top, QSize(9, 7)));
}

void TestHalftone::mirroredLayout_data()
{
    QTest::addColumn<bool>("bottomUp");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("right-to-left") << false << true;
    QTest::newRow("both") << true << true;
}

void TestHalftone::mirroredLayout()
{
    // Laying the target out mirrored is the same as mirroring the source first.
    QFETCH(bool, bottomUp);
    QFETCH(bool, rightToLeft);
    const QImage src = randomImage(QSize(101, 43), QImage::Format_ARGB32_Premultiplied, 11);
    // This constructor takes the source size, the source pixels per pushed pixel (1 here), the
    // target, alpha, and the two layout flags.
    halftone::RowStretcher s(src.size(), 1, QSize(17, 9), true, bottomUp, rightToLeft);
    // Rows go in from the top in both cases. With bottomUp set, the first one pushed therefore
    // lands at the bottom of the target.
    for (int y = 0; y < src.height(); ++y)
        s.pushRow(reinterpret_cast<const quint32*>(src.constScanLine(y)));
    QCOMPARE(s.result(), halftone::stretch(src.mirrored(rightToLeft, bottomUp), QSize(17, 9)));
}

void TestHalftone::scaledDecodeEdges_data()
{
    QTest::addColumn<QSize>("covered");
    QTest::addColumn<QSize>("target");
    // 83 x 45 gives 11 x 6 blocks, the last ones 3 pixels wide and 5 high.
    QTest::newRow("partial-last-block") << QSize(83, 45) << QSize(13, 7);
    QTest::newRow("exact-blocks") << QSize(96, 64) << QSize(11, 5);
    // 121 = 15 * 8 + 1 and 57 = 7 * 8 + 1: the last block is a single pixel in both directions.
    QTest::newRow("one-pixel-remainder") << QSize(121, 57) << QSize(62, 29);
}

void TestHalftone::scaledDecodeEdges()
{
    // A picture that is constant on each 8 x 8 block (the last ones cut short), given as one
    // pixel per block the way a 1/8 decode gives it: the result must be the box filter of the
    // whole picture, which a filter that stretches the short last block to full size misses.
    QFETCH(QSize, covered);
    QFETCH(QSize, target);
    // Rounded up, so a block cut short still counts.
    const QSize blocks((covered.width() + 7) / 8, (covered.height() + 7) / 8);
    const QImage small = randomImage(blocks, QImage::Format_RGB32, 21);
    QImage whole(covered, QImage::Format_RGB32);
    for (int y = 0; y < covered.height(); ++y)
        for (int x = 0; x < covered.width(); ++x)
            whole.setPixel(x, y, small.pixel(x / 8, y / 8));
    // The size given is that of the full picture, while each pushed row holds one pixel per block.
    // From the size the stretcher can tell how much of the last block is real.
    halftone::RowStretcher s(covered, 8, target, false, false, false);
    for (int y = 0; y < blocks.height(); ++y)
        s.pushRow(reinterpret_cast<const quint32*>(small.constScanLine(y)));
    const QImage out = s.result();
    QCOMPARE(out.size(), target);
    const int diff = maxChannelDifference(out, referenceStretch(whole, target));
    QVERIFY2(diff <= 1, qPrintable(QString::number(diff)));
}

void TestHalftone::refinedBlocksFollowSmoothPictures_data()
{
    QTest::addColumn<QSize>("covered");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("dx"); // the picture rises by dx / 2 a pixel across and dy / 2 down
    QTest::addColumn<int>("dy");
    QTest::addColumn<bool>("mirrored");
    // The largest v is 10 + (4 * 95 + 63) / 2 = 231, and 215 in the next row, so the ramps stay
    // inside a byte and are not flattened by clipping.
    QTest::newRow("ramp-across") << QSize(96, 64) << QSize(11, 5) << 4 << 1 << false;
    QTest::newRow("ramp-down") << QSize(96, 64) << QSize(11, 5) << 1 << 5 << false;
    QTest::newRow("mirrored") << QSize(96, 64) << QSize(11, 5) << 4 << 1 << true;
    // The control case: with no slope, refinement must invent none, not even at blocks cut short.
    QTest::newRow("uniform-partial-blocks") << QSize(83, 45) << QSize(13, 7) << 0 << 0 << false;
}

void TestHalftone::refinedBlocksFollowSmoothPictures()
{
    // One pixel per 8 x 8 block, each the block's mean, as a 1/8 decode gives them: where a
    // target pixel's edge cuts a block, a flat block puts the block's mean where a ramp has
    // less or more. Refined, the result is the box filter of the whole picture.
    QFETCH(QSize, covered);
    QFETCH(QSize, target);
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(bool, mirrored);
    QImage whole(covered, QImage::Format_RGB32);
    for (int y = 0; y < covered.height(); ++y)
        for (int x = 0; x < covered.width(); ++x) {
            const int v = 10 + (dx * x + dy * y) / 2;
            // Red rises while green falls and blue stays level, so both directions of slope and
            // none are tested in one picture.
            whole.setPixel(x, y, qRgb(v, 255 - v, 120));
        }
    const QSize blocks((covered.width() + 7) / 8, (covered.height() + 7) / 8);
    QImage small(blocks, QImage::Format_RGB32);
    for (int by = 0; by < blocks.height(); ++by)
        for (int bx = 0; bx < blocks.width(); ++bx) {
            // Clipping to the picture makes the mean of an edge block cover its real pixels alone:
            // at width 83 the last block is columns 80 to 82.
            const QRect r = QRect(bx * 8, by * 8, 8, 8) & whole.rect();
            small.setPixel(bx, by, referenceStretch(whole.copy(r), QSize(1, 1)).pixel(0, 0));
        }
    QImage expected = referenceStretch(whole, target);
    // The stretcher gets the same value for both layout flags, so the expected picture is turned
    // in both directions too.
    if (mirrored)
        expected = expected.mirrored(true, true);
    // The run without refinement proves that the case is hard enough: on a ramp the flat blocks
    // must miss by at least 2, or passing with refinement would say nothing. The uniform case is
    // exempt, since flat blocks are exact there.
    for (const bool refine : {false, true}) {
        halftone::RowStretcher s(covered, 8, target, false, mirrored, mirrored, refine);
        for (int y = 0; y < blocks.height(); ++y)
            s.pushRow(reinterpret_cast<const quint32*>(small.constScanLine(y)));
        const QImage out = s.result();
        QCOMPARE(out.size(), target);
        const int diff = maxChannelDifference(out, expected);
        if (refine)
            QVERIFY2(diff <= 1, qPrintable(QString::number(diff)));
        else if (dx != 0 || dy != 0)
            QVERIFY2(diff >= 2, "the flat blocks already matched: the case shows nothing");
    }
}

void TestHalftone::emptyTargetGivesNull()
{
    // Scaling 124 x 1 down to a width of 62 leaves half a row, which cuts to a height of 0.
    const QImage src = randomImage(QSize(124, 1), QImage::Format_RGB32, 3);
    QVERIFY(halftone::stretch(src, QSize(62, 0)).isNull());
    halftone::RowStretcher s(124, 1, QSize(62, 0), false);
    // A caller may not know that the target is empty, so pushing a row must still work and the
    // result be a null image.
    s.pushRow(reinterpret_cast<const quint32*>(src.constScanLine(0)));
    QVERIFY(s.result().isNull());
}

QTEST_MAIN(TestHalftone)
#include "tst_halftone.moc"
