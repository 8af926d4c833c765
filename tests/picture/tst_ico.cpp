/*
 * Builds icon and cursor files byte by byte and checks what the picture loader makes of them:
 * which entry it picks, how it handles transparency, and how it copes with broken directories. An
 * IconEntry describes one image, entryData turns it into a payload, and makeIcon puts the
 * directory in front; the data slots store the finished bytes as rows, which the test slots pass
 * to loadBytes. Corpus files are also compared with Qt's own ico reader. A picture that loads is
 * expected to report the 32 x 32 size class, whatever the size of the entry used.
 */
#include "picture_test_util.h"

#include "../common/load_bytes.h"
#include "picture/loader.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QBuffer>
#include <QImageReader>
#include <QtTest>

#include <functional>

using namespace pikora;
using namespace picture_test;

namespace {

using testload::loadBytes;

// Recipe for one solid-coloured image. The defaults give an opaque black 32 x 32 bitmap at 32
// bits, so a test sets only what it is about.
struct IconEntry {
    int size = 32; // 256 is written as 0 in the directory
    int bpp = 32;
    QRgb colour = qRgb(0, 0, 0);
    bool png = false;
    bool offsetOutsideFile = false;
    // Per pixel (x, y from the top): alpha for 32-bit entries, AND-mask bit for the others.
    std::function<int(int, int)> alpha;
    // True makes the pixel transparent; with no function the mask is all zero, which means opaque.
    std::function<bool(int, int)> masked;
};

// Returns the payload without any directory data: a complete PNG file, or a headerless DIB made of
// info header, palette (8 bits or fewer), colour rows and AND mask, in that order. The PNG branch
// ignores bpp, alpha and masked.
QByteArray entryData(const IconEntry& e)
{
    const int n = e.size;
    if (e.png) {
        QImage img(n, n, QImage::Format_ARGB32);
        img.fill(e.colour);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        img.save(&buffer, "PNG");
        return out;
    }
    QByteArray d;
    put32(d, 40);
    put32(d, quint32(n));
    // The header's height counts the colour rows and the mask rows together, so a 32-pixel icon
    // says 64.
    put32(d, quint32(2 * n));
    put16(d, 1);
    put16(d, quint16(e.bpp));
    // The remaining 24 bytes of the 40-byte header. Zero means uncompressed, and a full palette of
    // 1 << bpp colours.
    for (int i = 0; i < 6; ++i)
        put32(d, 0);
    // Only palette index 1 holds the colour and the others are black, so a wrongly decoded index
    // shows up as black. The pixel rows below use index 1 throughout.
    if (e.bpp <= 8) {
        for (int i = 0; i < (1 << e.bpp); ++i)
            put32(d, i == 1 ? (e.colour & 0xFFFFFF) : 0);
    }
    // Rows are padded to four bytes: 16 pixels at 24 bits give (384 + 31) / 32 * 4 = 48 bytes.
    const int stride = (n * e.bpp + 31) / 32 * 4;
    for (int row = 0; row < n; ++row) {
        // DIB rows run from the bottom up, while alpha and masked take y from the top.
        const int y = n - 1 - row;
        QByteArray line;
        for (int x = 0; x < n; ++x) {
            switch (e.bpp) {
            case 32:
                put32(line, (e.colour & 0xFFFFFF) | quint32(e.alpha ? e.alpha(x, y) : 255) << 24);
                break;
            case 24:
                line.append(char(qBlue(e.colour)));
                line.append(char(qGreen(e.colour)));
                line.append(char(qRed(e.colour)));
                break;
            case 8:
                line.append('\x01');
                break;
            case 4:
                // One byte holds two pixels, so it is written at even x only; both nibbles are
                // index 1.
                if (x % 2 == 0)
                    line.append('\x11');
                break;
            default:
                QTest::qFail("unsupported test depth", __FILE__, __LINE__);
            }
        }
        line.resize(stride, '\0');
        d += line;
    }
    // The mask has one bit a pixel and its own padding: 48 pixels need 6 bytes but take (48 + 31)
    // / 32 * 4 = 8.
    const int maskStride = (n + 31) / 32 * 4;
    for (int row = 0; row < n; ++row) {
        const int y = n - 1 - row;
        QByteArray line(maskStride, '\0');
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
        for (int x = 0; x < n; ++x)
            if (e.masked && e.masked(x, y))
                line[x / 8] = char(line[x / 8] | (0x80 >> (x % 8)));
        d += line;
    }
    return d;
}

// Writes the 6-byte header, 16 bytes per entry, then the payloads in the same order. Type 1 is an
// icon, 2 a cursor.
QByteArray makeIcon(const QList<IconEntry>& entries, quint16 type = 1)
{
    QByteArray out;
    put16(out, 0);
    put16(out, type);
    put16(out, quint16(entries.size()));
    QList<QByteArray> data;
    // The first payload follows the whole directory: with three entries it starts at 6 + 48 = 54.
    qint64 offset = 6 + 16 * entries.size();
    for (const IconEntry& e : entries) {
        data << entryData(e);
        out.append(char(e.size >= 256 ? 0 : e.size));
        out.append(char(e.size >= 256 ? 0 : e.size));
        out.append('\0');
        out.append('\0');
        // A cursor has its hot spot where an icon has planes and depth. The 4 written there is the
        // same for every entry, so it cannot tell their depths apart.
        put16(out, type == 1 ? 1 : 3);                       // planes, or hot spot x
        put16(out, type == 1 ? quint16(e.bpp) : quint16(4)); // depth, or hot spot y
        put32(out, quint32(data.last().size()));
        // Only the recorded offset is false. The payload is still written and counted, so the
        // entries after it keep correct offsets.
        put32(out, e.offsetOutsideFile ? 0x7FFFFFF0u : quint32(offset));
        offset += data.last().size();
    }
    for (const QByteArray& d : data)
        out += d;
    return out;
}

const QRgb kRed = qRgb(200, 0, 0), kGreen = qRgb(0, 180, 0), kBlue = qRgb(0, 0, 220);

// The 32 x 32 entries Qt's own reader decodes from a file.
QList<QImage> qtEntriesOfSizeClass(const QString& path)
{
    QList<QImage> out;
    // Naming the format makes Qt use its ico handler for .cur files too.
    QImageReader reader(path, "ico");
    const int count = reader.imageCount();
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i))
            break;
        const QImage img = reader.read();
        if (img.size() == QSize(picture::kLargeIconSize, picture::kLargeIconSize))
            out << img;
    }
    return out;
}

} // namespace

// Qt Test runs each slot once per row of the _data slot with the same name plus that suffix, so
// the two names must stay in step.
class TestIco : public QObject {
    Q_OBJECT
private slots:
    void corpusFamilies_data();
    void corpusFamilies();
    void choosesEntry_data();
    void choosesEntry();
    void transparency_data();
    void transparency();
    void hostileDirectory_data();
    void hostileDirectory();
    void thumbnailFitKeepsSizeClass();
};

void TestIco::corpusFamilies_data()
{
    // Floors measured on the corpus: files that load, and of those with a 32 x 32 entry, how
    // many equal (within one level) one of the 32 x 32 entries Qt's reader decodes.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("minLoaded");
    QTest::addColumn<int>("minAgreeWithQt");
    // Qt's reader ignores the AND mask of 24-bit entries (image-rs bmp-24bpp-mask.ico).
    QTest::newRow("pillow") << "ico_cur/pillow" << 11 << 3;
    QTest::newRow("image-rs") << "ico_cur/image-rs" << 14 << 7;
    QTest::newRow("qt") << "ico_cur/qt" << 16 << 13;
    QTest::newRow("wine") << "ico_cur/wine" << 38 << 38;
    QTest::newRow("wuffs") << "ico_cur/wuffs" << 1 << 0;
}

void TestIco::corpusFamilies()
{
    QFETCH(QString, folder);
    QFETCH(int, minLoaded);
    QFETCH(int, minAgreeWithQt);
    // Compared: the files with a 32 x 32 entry, against the closest of Qt's 32 x 32 entries.
    const auto compare = [](const CorpusFile& file, std::optional<int>& difference) {
        // A failing QCOMPARE returns from this lambda only, leaving the difference unset.
        QCOMPARE(file.picture.fullSize, QSize(32, 32));
        QCOMPARE(file.picture.image.size(), QSize(32, 32));
        for (const QImage& c : qtEntriesOfSizeClass(file.path)) {
            const int d = maxDifference(file.picture.image, c);
            // Keeps the smallest non-negative difference; a negative one stays only until a real
            // one turns up. Results of -1, 5, 2 end as 2. If Qt gives no 32 x 32 entry, the
            // difference stays unset.
            if (!difference || (d >= 0 && (*difference < 0 || d < *difference)))
                difference = d;
        }
    };
    const auto failureNote = [](const CorpusFile& file) {
        return QStringLiteral("fails (%1)").arg(file.picture.error);
    };
    checkCorpusFamily(folder, {QStringLiteral("ico"), QStringLiteral("cur")}, minLoaded,
                      minAgreeWithQt, compare, failureNote);
}

// Within a row the entries have different colours, so the colour of the result tells which one was
// chosen.
void TestIco::choosesEntry_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QRgb>("expected");
    auto entry = [](int size, int bpp, QRgb colour) {
        IconEntry e;
        e.size = size;
        e.bpp = bpp;
        e.colour = colour;
        return e;
    };
    IconEntry png32 = entry(32, 32, kGreen);
    png32.png = true;
    IconEntry png256 = entry(256, 32, kRed);
    png256.png = true;
    IconEntry lost32 = entry(32, 32, kRed);
    lost32.offsetOutsideFile = true;

    QTest::newRow("16-32-48-gives-32")
        << makeIcon({entry(16, 32, kRed), entry(32, 32, kGreen), entry(48, 32, kBlue)}) << kGreen;
    QTest::newRow("48-16-gives-48-scaled-down")
        << makeIcon({entry(48, 32, kBlue), entry(16, 32, kRed)}) << kBlue;
    QTest::newRow("only-16-scaled-up") << makeIcon({entry(16, 8, kRed)}) << kRed;
    // The deepest entry is in the middle, so taking simply the first or the last 32 x 32 one
    // fails.
    QTest::newRow("deepest-of-two-32s")
        << makeIcon({entry(32, 4, kRed), entry(32, 32, kGreen), entry(32, 8, kBlue)}) << kGreen;
    QTest::newRow("exact-beats-deeper-larger")
        << makeIcon({entry(64, 32, kBlue), entry(32, 4, kGreen)}) << kGreen;
    // 16 is nearer to 32 in pixels than 64 is, yet the larger entry is expected: scaling down is
    // preferred to scaling up.
    QTest::newRow("nearest-larger-not-largest")
        << makeIcon({png256, entry(64, 24, kBlue), entry(16, 32, kGreen)}) << kBlue;
    QTest::newRow("256-as-zero-byte-png") << makeIcon({entry(16, 32, kGreen), png256}) << kRed;
    QTest::newRow("png-entry-of-32") << makeIcon({entry(16, 32, kRed), png32}) << kGreen;
    QTest::newRow("broken-32-falls-back-to-48")
        << makeIcon({lost32, entry(48, 24, kBlue)}) << kBlue;
    // Both directory entries carry 4 in the depth position, so only the bitmap headers show that
    // the second is deeper.
    QTest::newRow("cursor-depth-from-bitmap")
        << makeIcon({entry(32, 4, kRed), entry(32, 24, kGreen)}, 2) << kGreen;
}

void TestIco::choosesEntry()
{
    QFETCH(QByteArray, file);
    QFETCH(QRgb, expected);
    const picture::Picture p = loadBytes(file);
    QVERIFY2(p.ok(), qPrintable(p.error));
    QCOMPARE(p.fullSize, QSize(32, 32));
    QCOMPARE(p.image.size(), QSize(32, 32));
    // Opposite corners and the centre: scaling a solid colour must not change it at the edges
    // either. QColor built from a QRgb drops the alpha, so only the colour is compared here.
    for (const QPoint at : {QPoint(0, 0), QPoint(16, 16), QPoint(31, 31)})
        QCOMPARE(QColor(p.image.pixel(at)), QColor(expected));
}

void TestIco::transparency_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("leftClear"); // left half transparent, right half opaque

    const auto leftHalf = [](int x, int) { return x < 16; };
    IconEntry masked24;
    masked24.bpp = 24;
    masked24.colour = kBlue;
    masked24.masked = leftHalf;
    QTest::newRow("24-bit-and-mask") << makeIcon({masked24}) << true;

    IconEntry masked8 = masked24;
    masked8.bpp = 8;
    QTest::newRow("8-bit-and-mask") << makeIcon({masked8}) << true;

    // Alpha that is all zero is no alpha: the mask decides.
    IconEntry zeroAlpha = masked24;
    zeroAlpha.bpp = 32;
    zeroAlpha.alpha = [](int, int) { return 0; };
    QTest::newRow("32-bit-zero-alpha-uses-mask") << makeIcon({zeroAlpha}) << true;

    // Real alpha wins over a mask that says otherwise.
    IconEntry alpha = zeroAlpha;
    alpha.alpha = [](int x, int) { return x < 16 ? 0 : 255; };
    // The exact opposite of the alpha: if the mask were used, the left half would come out opaque
    // and the test would fail.
    alpha.masked = [](int x, int) { return x >= 16; };
    QTest::newRow("32-bit-alpha-beats-mask") << makeIcon({alpha}) << true;

    IconEntry opaque = masked24;
    // Without a function entryData writes a mask of zeros, so nothing is transparent.
    opaque.masked = nullptr;
    QTest::newRow("empty-mask-opaque") << makeIcon({opaque}) << false;
}

void TestIco::transparency()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, leftClear);
    const picture::Picture p = loadBytes(file);
    QVERIFY2(p.ok(), qPrintable(p.error));
    // The format is part of the result: a picture with no transparent pixels is expected as RGB32,
    // without an alpha channel.
    QCOMPARE(p.image.format(),
             leftClear ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    for (int y : {0, 31}) {
        QCOMPARE(qAlpha(p.image.pixel(3, y)), leftClear ? 0 : 255);
        // kBlue comes from qRgb, which sets alpha to 255, so this checks opacity as well as
        // colour.
        QCOMPARE(p.image.pixel(28, y), kBlue);
    }
}

void TestIco::hostileDirectory_data()
{
    QTest::addColumn<QByteArray>("file");
    IconEntry good;
    // The layout that the patches below rely on: header at 0, the one directory entry at 6, its
    // DIB at 22. The payload is 40 + 4096 + 128 = 4264 bytes.
    const QByteArray valid = makeIcon({good});

    QByteArray countTooHigh = valid;
    countTooHigh[4] = char(0xFF);
    countTooHigh[5] = char(0xFF);
    QTest::newRow("count-beyond-file") << countTooHigh;

    QByteArray sizeTooLong = valid;
    // Bytes 8 to 11 of a directory entry are the payload size, here raised to 0x7FFFFFFF.
    sizeTooLong.replace(6 + 8, 4, QByteArray("\xFF\xFF\xFF\x7F", 4));
    QTest::newRow("entry-size-beyond-file") << sizeTooLong;

    QByteArray cut = valid.left(valid.size() / 2);
    QTest::newRow("entry-cut-short") << cut;

    QByteArray intoDirectory = valid;
    // Bytes 12 to 15 are the payload offset; 2 points back into the file header.
    intoDirectory.replace(6 + 12, 4, QByteArray("\x02\x00\x00\x00", 4));
    QTest::newRow("offset-into-directory") << intoDirectory;

    QByteArray hugeDib = valid;
    // Width 0x7FFFFFFF and doubled height 0x7FFFFFFE: a row size worked out in 32 bits would
    // overflow.
    hugeDib.replace(22 + 4, 8, QByteArray("\xFF\xFF\xFF\x7F\xFE\xFF\xFF\x7F", 8));
    QTest::newRow("dib-claims-huge-size") << hugeDib;

    // Within the pixel limit, but no icon: it must not be decoded and filtered down.
    QByteArray manyRows = valid;
    // The height field becomes 0x00800000, that is 8388608, or 4194304 rows once halved for the
    // mask, at an unchanged width of 32.
    manyRows.replace(22 + 8, 4, QByteArray("\x00\x00\x80\x00", 4));
    QTest::newRow("dib-claims-millions-of-rows") << manyRows;

    QTest::newRow("directory-only") << valid.left(6 + 16);
}

// Never read outside the file (the sanitizer build checks), and either fail with a reason or
// give a picture of the size class.
void TestIco::hostileDirectory()
{
    QFETCH(QByteArray, file);
    const picture::Picture p = loadBytes(file);
    // The row's name decides this: the two dib-claims rows must fail, while the others may load or
    // fail. A renamed row would lose the stricter check.
    if (QByteArray(QTest::currentDataTag()).startsWith("dib-claims"))
        QVERIFY(!p.ok());
    if (p.ok())
        QCOMPARE(p.image.size(), QSize(32, 32));
    else
        QVERIFY(!p.error.isEmpty() && p.image.isNull());
}

void TestIco::thumbnailFitKeepsSizeClass()
{
    IconEntry e;
    e.size = 48;
    e.colour = kGreen;
    const picture::Picture p = loadBytes(makeIcon({e}), thumbnailFit);
    QVERIFY2(p.ok(), qPrintable(p.error));
    // The fit is applied to the 32 x 32 size class, not to the 48 x 48 entry the pixels come from.
    QCOMPARE(p.fullSize, QSize(32, 32));
    QCOMPARE(p.image.size(), thumbnailFit(QSize(32, 32)));
}

// The class with Q_OBJECT is defined in this source file, so moc's output has to be included after
// it.
QTEST_MAIN(TestIco)
#include "tst_ico.moc"
