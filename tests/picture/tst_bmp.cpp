/*
 * Tests the bitmap loader from two sides: against corpora on disk, judged by reference pictures or
 * Qt's own reader, and against small bitmaps built in memory whose pixels are known beforehand. Qt
 * Test runs a _data slot first and then its test slot once per row, so the columns fetched must
 * match those added. Where maxDifference does the comparing, 0 is an exact match and -1 means the
 * sizes differ. Reduced loads are measured against a full decode put through the halftone filter.
 */
#include "../common/bmp_builder.h"
#include "picture_test_util.h"

#include "../common/load_bytes.h"
#include "base/halftone.h"
#include "picture/loader.h"
#include "picture/memory_budget.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QBuffer>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <bit>

using namespace pikora;
using namespace picture_test;
using namespace testbmp;

namespace {

using testload::loadBytes;

// The fixed seed gives the same picture on every run, so a failure can be repeated. With alpha the
// opacity climbs from 0 at the top left and stays below 255; without it each pixel is opaque.
QImage noise(int w, int h, bool alpha, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Smooth gradients with some noise, so a wrong row order or offset shows.
            const int n = int(rng.bounded(32u));
            // The mask wraps a sum past 255: with w = 37, x = 36 gives 248, and n = 31 makes 279,
            // stored as 23.
            img.setPixel(x, y,
                         qRgba((x * 255 / w + n) & 0xFF, (y * 255 / h) & 0xFF, (x * y + n) & 0xFF,
                               alpha ? int((x + y) * 255 / (w + h)) : 255));
        }
    return img;
}

// Integer division rounds down: 41x30 becomes 20x15, and a side of one pixel becomes 0.
QSize halfSize(QSize s)
{
    return QSize(s.width() / 2, s.height() / 2);
}
// The axes shrink by different factors that are not whole numbers (301x203 becomes 86x55), so
// target pixels cover fractions of source pixels.
QSize oddSize(QSize s)
{
    return QSize(s.width() * 2 / 7, s.height() * 3 / 11);
}

// The reference pictures of bmpsuite (reference-html/), by file; several mean "any of these".
QStringList bmpsuiteReferences(const QString& name)
{
    // Built on the first call and kept. Keys are paths below the suite's folder; a space separates
    // several references.
    static const QHash<QString, QString> refs = {
        {"g/pal1.bmp", "pal1.png"},
        {"g/pal1wb.bmp", "pal1.png"},
        {"g/pal1bg.bmp", "pal1bg.png"},
        {"g/pal4.bmp", "pal4.png"},
        {"g/pal4gs.bmp", "pal4gs.png"},
        {"g/pal4rle.bmp", "pal4.png"},
        {"g/pal8.bmp", "pal8.png"},
        {"g/pal8-0.bmp", "pal8.png"},
        {"g/pal8gs.bmp", "pal8gs.png"},
        {"g/pal8rle.bmp", "pal8.png"},
        {"g/pal8w126.bmp", "pal8w126.png"},
        {"g/pal8w125.bmp", "pal8w125.png"},
        {"g/pal8w124.bmp", "pal8w124.png"},
        {"g/pal8topdown.bmp", "pal8.png"},
        {"g/pal8nonsquare.bmp", "pal8nonsquare-e.png"},
        {"g/pal8os2.bmp", "pal8.png"},
        {"g/pal8v4.bmp", "pal8.png"},
        {"g/pal8v5.bmp", "pal8.png"},
        {"g/rgb16.bmp", "rgb16.png"},
        {"g/rgb16bfdef.bmp", "rgb16.png"},
        {"g/rgb16-565.bmp", "rgb16-565.png"},
        {"g/rgb16-565pal.bmp", "rgb16-565.png"},
        {"g/rgb24.bmp", "rgb24.png"},
        {"g/rgb24pal.bmp", "rgb24.png"},
        {"g/rgb32.bmp", "rgb24.png"},
        {"g/rgb32bfdef.bmp", "rgb24.png"},
        {"g/rgb32bf.bmp", "rgb24.png"},
        {"q/pal1p1.bmp", "pal1p1.png"},
        {"q/pal2.bmp", "pal2.png"},
        {"q/pal2color.bmp", "pal2color.png"},
        {"q/pal4rletrns.bmp", "pal4rletrns.png pal4rletrns-0.png pal4rletrns-b.png"},
        {"q/pal4rlecut.bmp", "pal4rlecut.png pal4rlecut-0.png pal4rlecut-b.png"},
        {"q/pal8rletrns.bmp", "pal8rletrns.png pal8rletrns-0.png pal8rletrns-b.png"},
        {"q/pal8rlecut.bmp", "pal8rlecut.png pal8rlecut-0.png pal8rlecut-b.png"},
        {"q/pal8offs.bmp", "pal8.png"},
        {"q/pal8oversizepal.bmp", "pal8.png"},
        {"q/pal8os2-sz.bmp", "pal8.png"},
        {"q/pal8os2-hs.bmp", "pal8.png"},
        {"q/pal8os2sp.bmp", "pal8.png"},
        {"q/pal8os2v2.bmp", "pal8.png"},
        {"q/pal8os2v2-16.bmp", "pal8.png"},
        {"q/pal8os2v2-sz.bmp", "pal8.png"},
        {"q/pal8os2v2-40sz.bmp", "pal8.png"},
        {"q/rgb24rle24.bmp", "pal8.png"},
        {"q/pal1huffmsb.bmp", "pal1.png"},
        {"q/rgb16faketrns.bmp", "rgb16.png rgb16faketrns.png"},
        {"q/rgb16-231.bmp", "rgb16-231.png"},
        {"q/rgb16-3103.bmp", "rgb16-3103.png"},
        {"q/rgba16-4444.bmp", "rgba16-4444.png"},
        {"q/rgba16-5551.bmp", "rgba16-5551.png"},
        {"q/rgba16-1924.bmp", "rgba16-1924.png"},
        {"q/rgb24largepal.bmp", "rgb24.png"},
        {"q/rgb24prof.bmp", "rgb24.png"},
        {"q/rgb24prof2.bmp", "rgb24.png"},
        {"q/rgb24lprof.bmp", "rgb24.png"},
        {"q/rgb24jpeg.bmp", "rgb24.jpg"},
        {"q/rgb24png.bmp", "rgb24.png"},
        {"q/rgb32h52.bmp", "rgb24.png"},
        {"q/rgb32-xbgr.bmp", "rgb24.png"},
        {"q/rgb32fakealpha.bmp", "rgb24.png fakealpha.png"},
        {"q/rgb32-111110.bmp", "rgb24.png"},
        {"q/rgb32-7187.bmp", "rgb32-7187.png"},
        {"q/rgba32-1.bmp", "rgba32.png"},
        {"q/rgba32-2.bmp", "rgba32.png"},
        {"q/rgba32-1010102.bmp", "rgba32-1010102.png"},
        {"q/rgba32-81284.bmp", "rgba32-81284.png"},
        {"q/rgba32-61754.bmp", "rgba32-61754.png"},
        {"q/rgba32abf.bmp", "rgba32.png"},
        {"q/rgba32h56.bmp", "rgba32.png"},
        {"q/rgba64.bmp", "rgba32.png"},
        {"b/rgb16-880.bmp", "rgb16-880.png"},
        {"x/ba-bm.bmp", "pal8.png"},
    };
    // A name not in the table gives an empty string, which SkipEmptyParts turns into an empty list
    // instead of one empty name; bmpsuite() tests for that with isEmpty().
    return refs.value(name).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The questionable files that fail cleanly rather than show the reference.
const QStringList kQuestionableFailing = {
    QStringLiteral("q/pal1huffmsb.bmp"), // OS/2 Huffman 1D
};

// Files that Qt's reader returns with pixels it never wrote (cut short, or run-length data
// that runs off the image): whatever was in memory there, different from run to run, so they
// agree with ours only by chance and cannot serve as a reference.
bool qtLeavesPixelsUnset(const QString& path)
{
    // Compared with the end of the path, so the corpus may lie in any folder.
    static const char* const files[] = {
        "/image-rs/images/bmp/images/lenient/rle_overflow.bmp",
        "/image-rs/bad/bmp/Bad_shortfile.bmp",
        "/libreoffice/graphicfilter/fail/afl-sample-bad-rle-1.bmp",
    };
    for (const char* f : files)
        if (path.endsWith(QLatin1String(f)))
            return true;
    return false;
}

// Gives a null image both when the file cannot be opened and when Qt cannot read it; callers take
// either as nothing to compare with.
QImage decodeWithQt(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // peek leaves the read position at 0, so the reader still sees these two bytes. A bitmap
    // without the BM mark begins at its info header, which Qt reads under the format name dib.
    const QByteArray head = f.peek(2);
    QImageReader reader(&f, head == "BM" ? "bmp" : "dib");
    return reader.read();
}

} // namespace

// The slots share no state: each reads the corpus or makes its own bitmaps, so any of them can be
// run alone.
class TestBmp : public QObject {
    Q_OBJECT
private slots:
    void bmpsuite_data();
    void bmpsuite();
    void corpusFamilies_data();
    void corpusFamilies();

    void bitmapNamedDibLoads();
    void headerlessDib_data();
    void headerlessDib();
    void impossibleSizeFailsFast_data();
    void impossibleSizeFailsFast();
    void bitFieldScaling_data();
    void bitFieldScaling();
    void fitStreamsSamePixels_data();
    void fitStreamsSamePixels();
    void fitToEmptySize();
    void cutFileKeepsItsRows_data();
    void cutFileKeepsItsRows();
    void largeReadsShareOneBudget();
};

// Makes a row for each file found, so a file added to g, q or x needs an entry in
// bmpsuiteReferences() unless it is listed as failing.
void TestBmp::bmpsuite_data()
{
    QTest::addColumn<QString>("name");
    const QDir suite(corpus().filePath(QStringLiteral("bmp/bmpsuite")));
    if (!suite.exists())
        QFAIL("test fixture missing under tests/data/corpus");
    for (const char* group : {"g", "q", "b", "x"}) {
        const QStringList files =
            QDir(suite.filePath(QLatin1String(group)))
                .entryList({QStringLiteral("*.bmp")}, QDir::Files, QDir::Name);
        for (const QString& f : files) {
            // This name is the row's tag, the path below the suite and the key into the reference,
            // failure and tolerance tables; its first letter is the group.
            const QString name = QLatin1String(group) + QLatin1Char('/') + f;
            QTest::newRow(qPrintable(name)) << name;
        }
    }
}

// g: every file loads and equals its reference exactly. q and x: equal a reference or fail
// cleanly (the failures are listed). b: fail cleanly or decode something of the claimed size.
void TestBmp::bmpsuite()
{
    QFETCH(QString, name);
    const QDir suite(corpus().filePath(QStringLiteral("bmp/bmpsuite")));
    picture::Request request;
    request.path = suite.filePath(name);
    // No fit is set, so the image must come back at full size, as checked further down.
    const picture::Picture p = picture::load(request);
    const QStringList refs = bmpsuiteReferences(name);
    const QChar group = name.at(0);

    if (!p.ok()) {
        QVERIFY2(group != QLatin1Char('g'), qPrintable(p.error));
        if (group == QLatin1Char('q') || group == QLatin1Char('x'))
            QVERIFY2(kQuestionableFailing.contains(name), qPrintable(p.error));
        // Holds for b too: a failed load must not hand over a half-decoded image.
        QVERIFY(p.image.isNull());
        return;
    }
    QVERIFY(!p.image.isNull());
    QCOMPARE(p.image.size(), p.fullSize);
    QVERIFY(p.image.format() == QImage::Format_RGB32 ||
            p.image.format() == QImage::Format_ARGB32_Premultiplied);
    // Only b may lack a reference; there, decoding to the claimed size is enough. In another group
    // a missing entry fails, so a new file cannot pass unjudged.
    if (refs.isEmpty()) {
        QVERIFY2(group == QLatin1Char('b'), "no reference listed");
        return;
    }
    // -1 means no reference of the right size so far. The closest one wins: differences of 255, 0
    // and 40 leave 0, while a size mismatch (-1) is passed over and cannot pose as a good match.
    int best = -1;
    for (const QString& ref : refs) {
        const QImage expected(suite.filePath(QStringLiteral("reference-html/") + ref));
        QVERIFY2(!expected.isNull(), qPrintable(ref));
        const int d = maxDifference(p.image, expected);
        if (d >= 0 && (best < 0 || d < best))
            best = d;
    }
    // Where the file holds more precision than its 8-bit reference, the reference is rounded
    // differently in a few pixels (one level); prof2's profile has a gamma-2.2 curve where the
    // reference has sRGB's, so converting it leaves small differences (without the profile,
    // red and green stay swapped: 255).
    static const QHash<QString, int> tolerances = {
        {QStringLiteral("q/rgb32-111110.bmp"), 1},
        {QStringLiteral("q/rgba64.bmp"), 1},
        {QStringLiteral("q/rgb24prof2.bmp"), 9},
    };
    // A file without an entry must match exactly; for q/rgba64.bmp a difference of 1 passes and 2
    // fails.
    const int tolerance = tolerances.value(name, 0);
    QVERIFY2(best >= 0 && best <= tolerance,
             qPrintable(QStringLiteral("max difference %1").arg(best)));
    // A listed file that begins to decode fails here, so a stale entry cannot hide a later
    // regression.
    if (group == QLatin1Char('q'))
        QVERIFY2(!kQuestionableFailing.contains(name),
                 "listed as failing but matches: update the list");
}

// The numbers are lower bounds: a loader that reads more files passes without an edit here, one
// that falls below them fails.
void TestBmp::corpusFamilies_data()
{
    // Floors measured on the corpus: loaded, failed cleanly, and loaded files whose pixels
    // agree with Qt's own reader (where that reader reads them) within one level.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("minLoaded");
    QTest::addColumn<int>("minAgreeWithQt");
    // Qt's reader is wrong on short channels and odd masks, so agreement is not the goal;
    // it pins down the plain files. Most libreoffice "fail" files are not bitmaps at all.
    QTest::newRow("pillow") << "bmp/pillow" << 14 << 12;
    QTest::newRow("image-rs") << "bmp/image-rs" << 69 << 32;
    QTest::newRow("wuffs") << "bmp/wuffs" << 11 << 10;
    QTest::newRow("qt") << "bmp/qt" << 12 << 9;
    QTest::newRow("libreoffice") << "bmp/libreoffice" << 15 << 13;
    QTest::newRow("libjpeg-turbo") << "bmp/libjpeg-turbo" << 3 << 3;
    // 144 files must load and 142 agree, which leaves room for two that differ from Qt's result or
    // have none to compare with.
    QTest::newRow("wine") << "bmp/wine" << 144 << 142;
}

// Supplies only the judging of a single file; checkCorpusFamily() finds the files, loads them,
// counts and applies the floors.
void TestBmp::corpusFamilies()
{
    QFETCH(QString, folder);
    QFETCH(int, minLoaded);
    QFETCH(int, minAgreeWithQt);
    // A failed QCOMPARE returns from this lambda, not from the test; checkCorpusFamily() looks at
    // currentTestFailed() after the call and stops there.
    const auto compare = [](const CorpusFile& file, std::optional<int>& difference) {
        QCOMPARE(file.picture.image.size(), file.picture.fullSize);
        const QImage qt = decodeWithQt(file.path);
        // Left empty, the file counts as loaded but not as compared. Different sizes set -1, which
        // counts as compared and not agreeing.
        if (!qt.isNull() && !qtLeavesPixelsUnset(file.path))
            difference = maxDifference(file.picture.image, qt);
    };
    // An empty note keeps the log quiet about files that neither reader can read.
    const auto failureNote = [](const CorpusFile& file) {
        return decodeWithQt(file.path).isNull() ? QString() : QStringLiteral("only Qt reads it");
    };
    checkCorpusFamily(folder, {QStringLiteral("bmp"), QStringLiteral("dib"), QStringLiteral("rle")},
                      minLoaded, minAgreeWithQt, compare, failureNote);
}

// The counterpart of headerlessDib(): Qt writes a complete file header here although the suffix is
// dib, so the loader must go by the content and not by the name.
void TestBmp::bitmapNamedDibLoads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QImage source = noise(37, 21, false, 7);
    const QString path = dir.filePath(QStringLiteral("clip.dib"));
    QVERIFY(source.save(path, "BMP"));
    picture::Request request;
    request.path = path;
    const picture::Picture p = picture::load(request);
    QVERIFY2(p.ok(), qPrintable(p.error));
    QCOMPARE(p.fullSize, source.size());
    QCOMPARE(maxDifference(p.image, source), 0);
}

// Each row pairs a bitmap that begins at its info header with the opaque picture it must give.
void TestBmp::headerlessDib_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");

    const QImage rgb = noise(19, 7, false, 3);
    Bmp b24;
    b24.width = rgb.width();
    b24.height = rgb.height();
    // The true puts the bottom row first, which is what a positive height stands for. A row of 19
    // pixels takes 57 bytes, padded to 60.
    b24.pixels = packRows(rgb, true, 24, putBgr);
    b24.fileHeader = false;
    QTest::newRow("24-bit-bottom-up") << b24.bytes() << rgb;

    // Palette and pixels must be found right after the header, without a file header's offset.
    QImage indexed(13, 5, QImage::Format_RGB32);
    Bmp b8;
    b8.width = 13;
    // A negative height marks rows stored from the top down; the picture is still 5 high.
    b8.height = -5;
    b8.bpp = 8;
    for (int i = 0; i < 16; ++i)
        b8.palette << qRgb(i * 16, 255 - i * 16, (i * 77) & 0xFF);
    b8.pixels = QByteArray();
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 13; ++x) {
            // The index moves on by 3 with each row, so row 1 starts at entry 3; a wrong row
            // order, stride or palette position changes the colours.
            const int i = (x + 3 * y) % 16;
            b8.pixels.append(char(i));
            indexed.setPixel(x, y, b8.palette[i]);
        }
        // Rows are filled up to a multiple of four bytes: 13 + 3 = 16.
        b8.pixels.append(QByteArray(3, '\0'));
    }
    b8.fileHeader = false;
    QTest::newRow("8-bit-palette-top-down") << b8.bytes() << indexed;

    // Clipboard bitmaps with bit fields put the three masks between header and pixels.
    Bmp bf;
    bf.width = rgb.width();
    bf.height = rgb.height();
    bf.bpp = 32;
    // 3 is BI_BITFIELDS: the masks, in the order red, green, blue, say where each channel lies.
    // These leave the low byte unused, so a reader that assumes the usual layout gets wrong
    // colours.
    bf.compression = 3;
    bf.masks = {0x0000FF00, 0x00FF0000, 0xFF000000};
    bf.pixels = packRows(rgb, true, 32, [](QByteArray& b, const QImage& img, int x, int y) {
        const QRgb c = img.pixel(x, y);
        // Red 0x12, green 0x34 and blue 0x56 become 0x56341200. The casts keep the shifts
        // unsigned, since a blue of 128 or more shifted by 24 does not fit a signed int.
        put32(b, quint32(qRed(c)) << 8 | quint32(qGreen(c)) << 16 | quint32(qBlue(c)) << 24);
    });
    bf.fileHeader = false;
    QTest::newRow("32-bit-bitfields-masks-after-header") << bf.bytes() << rgb;
}

void TestBmp::headerlessDib()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    // No file name is passed, so the family has to be told from the header's bytes alone.
    QCOMPARE(picture::sniff(reinterpret_cast<const uchar*>(file.constData()), file.size()),
             picture::Family::HeaderlessDib);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("clipboard.dib"));
    QVERIFY(testfile::write(path, file));
    picture::Request request;
    request.path = path;
    const picture::Picture p = picture::load(request);
    QVERIFY2(p.ok(), qPrintable(p.error));
    QCOMPARE(p.fullSize, expected.size());
    // No row carries alpha, so taking the unused fourth byte of the 32-bit row for alpha would
    // show up as another format.
    QCOMPARE(p.image.format(), QImage::Format_RGB32);
    QCOMPARE(maxDifference(p.image, expected), 0);
}

void TestBmp::impossibleSizeFailsFast_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("bpp");
    QTest::addColumn<bool>("thumbnail");
    // At three bytes a pixel this is 10.8 billion bytes, more than 32 bits can count, though each
    // side looks harmless by itself.
    QTest::newRow("60000x60000") << 60000 << 60000 << 24 << false;
    QTest::newRow("60000x60000-thumbnail") << 60000 << 60000 << 24 << true;
    QTest::newRow("int-max-width-64-bit") << 0x7FFFFFFF << 1 << 64 << false;
    // The most negative int has no positive counterpart in 32 bits, so turning this height round
    // needs a wider type.
    QTest::newRow("int-min-height") << 20 << int(0x80000000u) << 8 << true;
    // At four bytes a pixel the product is just under 2^64, too large for a signed 64-bit count.
    QTest::newRow("both-int-max") << 0x7FFFFFFF << 0x7FFFFFFF << 32 << false;
}

// A header alone claims the size; the check must come before anything is allocated or read.
void TestBmp::impossibleSizeFailsFast()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, bpp);
    QFETCH(bool, thumbnail);
    Bmp b;
    b.width = width;
    b.height = height;
    b.bpp = bpp;
    b.pixels = QByteArray(64, '\x55');
    const picture::Picture p = loadBytes(b.bytes(), thumbnail ? thumbnailFit : nullptr);
    QVERIFY(!p.ok());
    // Checking the text tells the size check from another failure, such as one about the missing
    // pixels.
    QVERIFY2(p.error.contains(QStringLiteral("too large")), qPrintable(p.error));
    QVERIFY(p.image.isNull());
}

void TestBmp::bitFieldScaling_data()
{
    QTest::addColumn<quint32>("mask");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<int>("expected");
    // round(v * 255 / (2^bits - 1)); bit replication or plain shifts get these wrong.
    QTest::newRow("5-bit-max-is-white") << 0x001Fu << 31u << 255;
    // 16 * 255 / 31 is 131.6, rounded to 132; a shift left by three would give 128.
    QTest::newRow("5-bit-mid") << 0x001Fu << 16u << 132;
    QTest::newRow("6-bit-one") << 0x003Fu << 1u << 4;
    QTest::newRow("1-bit") << 0x0001u << 1u << 255;
    // The mask covers bits 13 to 15, and 5 * 255 / 7 is 182.1, so 182.
    QTest::newRow("3-bit-high-bits") << 0xE000u << 5u << 182;
    // A field wider than eight bits is scaled down: 2048 * 255 / 4095 is 127.5 and a little more,
    // so 128.
    QTest::newRow("12-bit") << 0x0FFFu << 2048u << 128;
}

void TestBmp::bitFieldScaling()
{
    QFETCH(quint32, mask);
    QFETCH(quint32, value);
    QFETCH(int, expected);
    Bmp b;
    b.width = 1;
    b.height = 1;
    b.bpp = 16;
    b.compression = 3;
    b.masks = {0, 0, mask}; // the value lands in blue
    // Moves the value up to its mask: 0xE000 has 13 zero bits below it, so 5 is stored as 0xA000.
    // A mask of 0 must not be used, as the shift would be 32, the full width of the value.
    const int shift = std::countr_zero(mask);
    b.pixels.clear();
    put16(b.pixels, quint16(value << shift));
    // One pixel takes two bytes; these two fill the row up to four.
    put16(b.pixels, 0);
    const picture::Picture p = loadBytes(b.bytes());
    QVERIFY2(p.ok(), qPrintable(p.error));
    // The empty red and green masks must read as 0, and qRgb also demands an opaque pixel.
    QCOMPARE(p.image.pixel(0, 0), qRgb(0, 0, expected));
}

void TestBmp::fitStreamsSamePixels_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("corpusFile");

    // Odd sides make rows that need padding, 301 * 3 = 903 bytes stored as 904, and do not halve
    // evenly.
    const QImage rgb = noise(301, 203, false, 11);
    const QImage rgba = noise(173, 97, true, 12);
    Bmp bottomUp;
    bottomUp.width = rgb.width();
    bottomUp.height = rgb.height();
    bottomUp.pixels = packRows(rgb, true, 24, putBgr);
    QTest::newRow("24-bit-bottom-up") << bottomUp.bytes() << false;

    Bmp topDown = bottomUp;
    // Only the sign of the height and the row order change, so both rows of the table must give
    // the same picture.
    topDown.height = -rgb.height();
    topDown.pixels = packRows(rgb, false, 24, putBgr);
    QTest::newRow("24-bit-top-down") << topDown.bytes() << false;

    Bmp alpha;
    alpha.width = rgba.width();
    alpha.height = rgba.height();
    alpha.bpp = 32;
    alpha.compression = 3;
    alpha.headerSize = 124;
    // The fourth mask is alpha, for which the 124-byte header has a field. The four match the
    // layout of QRgb, so the pixels can be written as they are.
    alpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    alpha.pixels = packRows(rgba, true, 32, [](QByteArray& b, const QImage& img, int x, int y) {
        put32(b, img.pixel(x, y));
    });
    QTest::newRow("32-bit-alpha-v5") << alpha.bytes() << false;

    // These add run-length, palette and 16-bit sources to the built ones. A file that cannot be
    // opened adds no row.
    for (const char* name : {"g/pal8rle.bmp", "q/pal4rletrns.bmp", "q/pal8rlecut.bmp", "g/pal1.bmp",
                             "q/rgb24rle24.bmp", "q/rgba16-4444.bmp"}) {
        QFile f(corpus().filePath(QStringLiteral("bmp/bmpsuite/") + QLatin1String(name)));
        if (f.open(QIODevice::ReadOnly))
            QTest::newRow(name) << f.readAll() << true;
    }
}

// The thumbnail path streams rows into the area filter; it must give what a full decode
// followed by the filter gives.
void TestBmp::fitStreamsSamePixels()
{
    QFETCH(QByteArray, file);
    const picture::Picture full = loadBytes(file);
    QVERIFY2(full.ok(), qPrintable(full.error));
    // Each fit maps the full size to a target size, so calling it again below gives the size the
    // loader was asked for.
    for (auto fit : {thumbnailFit, halfSize, oddSize}) {
        const picture::Picture reduced = loadBytes(file, fit);
        QVERIFY2(reduced.ok(), qPrintable(reduced.error));
        QCOMPARE(reduced.fullSize, full.fullSize);
        const QImage expected = halftone::stretch(full.image, fit(full.fullSize));
        QCOMPARE(reduced.image.size(), fit(full.fullSize));
        QCOMPARE(reduced.image.format(), expected.format());
        // One level is left for rounding; the lower bound turns away the -1 of images that cannot
        // be compared.
        const int d = maxDifference(reduced.image, expected);
        QVERIFY2(d >= 0 && d <= 1, qPrintable(QStringLiteral("max difference %1").arg(d)));
    }
}

// A strip so flat that its thumbnail comes out empty: the load still succeeds and reports the full
// size, so a null image alone does not mean failure.
void TestBmp::fitToEmptySize()
{
    const QImage strip = noise(124, 1, false, 5);
    Bmp b;
    b.width = 124;
    b.height = 1;
    b.pixels = packRows(strip, true, 24, putBgr);
    const picture::Picture p = loadBytes(b.bytes(), thumbnailFit);
    QVERIFY2(p.ok(), qPrintable(p.error));
    QCOMPARE(p.fullSize, QSize(124, 1));
    QVERIFY(p.image.isNull());
}

void TestBmp::cutFileKeepsItsRows_data()
{
    QTest::addColumn<int>("bpp");
    QTest::addColumn<quint32>("compression");
    QTest::newRow("24-bit") << 24 << 0u;
    QTest::newRow("32-bit-no-alpha-field") << 32 << 0u;
    QTest::newRow("16-bit-bitfields") << 16 << 3u;
    QTest::newRow("8-bit") << 8 << 0u;
}

// A file cut in its pixels shows the rows it has; the rest is transparent.
void TestBmp::cutFileKeepsItsRows()
{
    QFETCH(int, bpp);
    QFETCH(quint32, compression);
    const QImage source = noise(41, 30, false, 9);
    Bmp b;
    b.width = source.width();
    b.height = source.height();
    b.bpp = bpp;
    b.compression = compression;
    // Five, six and five bits, matching the shifts in the 16-bit branch below.
    if (compression == 3)
        b.masks = {0xF800, 0x07E0, 0x001F};
    // Entry i is the grey of level i, so the 8-bit branch can store the green channel directly as
    // the index.
    if (bpp == 8)
        for (int i = 0; i < 256; ++i)
            b.palette << qRgb(i, i, i);
    b.pixels = packRows(source, true, bpp, [bpp](QByteArray& out, const QImage& img, int x, int y) {
        const QRgb c = img.pixel(x, y);
        if (bpp == 24)
            putBgr(out, img, x, y);
        else if (bpp == 32)
            put32(out, c & 0xFFFFFF);
        else if (bpp == 16)
            put16(out, quint16((qRed(c) >> 3) << 11 | (qGreen(c) >> 2) << 5 | qBlue(c) >> 3));
        else
            out.append(char(qGreen(c)));
    });
    const QByteArray whole = b.bytes();
    // Bytes per row with padding, taken from the packed data: at 24 bits 41 pixels are 123 bytes,
    // padded to 124.
    const qsizetype stride = b.pixels.size() / source.height();
    // The pixels end the file, so cutting ten and a half rows off its tail leaves 19.5 of 30: at
    // 24 bits 3720 - 1302 = 2418 bytes.
    const QByteArray cut = whole.left(whole.size() - 10 * stride - stride / 2);

    const picture::Picture full = loadBytes(whole);
    const picture::Picture p = loadBytes(cut);
    QVERIFY2(p.ok(), qPrintable(p.error));
    // The missing rows are transparent, so the image needs an alpha channel even though the bitmap
    // has none.
    QCOMPARE(p.image.format(), QImage::Format_ARGB32_Premultiplied);
    // Bottom-up: the file keeps the bottom 19 rows whole, and part of the next.
    for (int y = 0; y < 10; ++y)
        QCOMPARE(p.image.pixel(5, y), 0u);
    // Image row y is stored at place 29 - y, so row 11 is the last whole one and row 10, half
    // present, is left out. The yardstick is the full decode, because the 16-bit and 8-bit forms
    // do not keep the source's exact colours.
    for (int y = 11; y < 30; ++y)
        for (int x = 0; x < source.width(); ++x)
            QCOMPARE(p.image.pixel(x, y), full.image.pixel(x, y));
    // The streamed path must take the cut file as well and still fill the whole target size.
    const picture::Picture reduced = loadBytes(cut, halfSize);
    QVERIFY2(reduced.ok(), qPrintable(reduced.error));
    QCOMPARE(reduced.image.size(), QSize(20, 15));
}

// Large files read whole take their size from a budget shared by all workers and give it back:
// one that is not given back stalls every later load, and one taken twice would deadlock.
void TestBmp::largeReadsShareOneBudget()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QImage source = noise(1024, 700, false, 3); // 2.1 MB as a 24-bit bitmap
    const QString path = dir.filePath(QStringLiteral("large.bmp"));
    QVERIFY(source.save(path, "BMP"));
    picture::Request request;
    request.path = path;
    request.fit = thumbnailFit;
    const QImage first = picture::load(request).image;
    QVERIFY(!first.isNull());
    // More than the budget's worth in sequence, then side by side.
    const int loads = int(picture::decodeBudgetBytes() >> 21) + 10;
    // The shift by 21 divides the budget by 2 MiB, slightly less than the file's 2.15 million
    // bytes, so the loads together exceed it. A budget of 256 MiB would give 128 + 10 = 138 loads.
    for (int i = 0; i < loads; ++i)
        QCOMPARE(picture::load(request).image, first);
    // Only the length of this list matters: it sets the number of calls, and the lambda ignores
    // the values.
    const QList<int> many(loads, 0);
    // blockingMapped returns after the last call has ended, so request outlives the reference the
    // workers hold; they only read it.
    const QList<QImage> got = QtConcurrent::blockingMapped(
        many, [&request](int) { return picture::load(request).image; });
    for (const QImage& image : got)
        QCOMPARE(image, first);
}

// Because the class with Q_OBJECT is defined in a .cpp file, its moc output has to be included
// below, after the class.
QTEST_MAIN(TestBmp)
#include "tst_bmp.moc"
