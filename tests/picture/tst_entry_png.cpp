/*
 * Builds PNGs in memory and checks that entry::read either gives the same picture and texts as the
 * general PNG reader or returns an empty optional. Noise images become PNGs through Qt's writer or
 * through everyFilter, which lays out filters and chunks by hand so that single bytes and chunks
 * can be altered. The last test sends images through entry::write and reads the result back with
 * entry::read and with Qt. Fixed seeds keep the pixels the same from run to run.
 */
#include "../common/small_claims.h"
#include "picture/entry_png.h"
#include "picture/png_reader.h"

#include <QBuffer>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QtTest>

using namespace pikora;
using namespace pikora::small_claims;
namespace entry = picture::detail::entry;

namespace {

const std::initializer_list<const char*> kKeys = {"Thumb::URI", "Thumb::MTime"};

// Noise over a gradient, so that every filter type wins somewhere; alpha varies too.
QImage noise(QSize size, bool alpha, quint32 seed)
{
    QRandomGenerator rng(seed);
    // The format decides more than the storage: everyFilter asks hasAlphaChannel and writes colour
    // type 6 or 2 accordingly.
    QImage img(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y,
                         qRgba((x * 2 + int(rng.bounded(8))) & 255, (y * 3) & 255,
                               int(rng.bounded(256)), alpha ? int(rng.bounded(256)) : 255));
    return img;
}

QByteArray qtPng(const QImage& image, int quality, const QString& uri)
{
    QImage tagged = image;
    tagged.setText(QStringLiteral("Thumb::URI"), uri);
    tagged.setText(QStringLiteral("Thumb::MTime"), QStringLiteral("1700000000"));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Qt's PNG writer turns a higher quality into weaker compression; at 100 the pixel data is
    // stored uncompressed.
    writer.setQuality(quality);
    writer.write(tagged);
    return out;
}

// 8-bit RGB(A) rows with filter type y % 5 each, deflated and cut into IDAT chunks of `split`.
QByteArray everyFilter(const QImage& image, int split, const QByteArray& extra = {})
{
    const bool alpha = image.hasAlphaChannel();
    // n is the length of a row without its filter byte; bpp is how far back the filters look for
    // the pixel to the left.
    const int bpp = alpha ? 4 : 3, w = image.width(), n = w * bpp;
    // The row above the first one counts as zeros, so prev starts out that way.
    QByteArray raw, prev(n, '\0');
    for (int y = 0; y < image.height(); ++y) {
        QByteArray cur;
        for (int x = 0; x < w; ++x) {
            const QRgb p = image.pixel(x, y);
            cur.append(char(qRed(p))).append(char(qGreen(p))).append(char(qBlue(p)));
            if (alpha)
                cur.append(char(qAlpha(p)));
        }
        const int type = y % 5;
        raw.append(char(type));
        for (int i = 0; i < n; ++i) {
            // a is the byte one pixel to the left, b the one above, c the one above a; those left
            // of the row are 0. The uchar casts keep bytes over 127 from turning negative.
            const int a = i >= bpp ? uchar(cur[i - bpp]) : 0, b = uchar(prev[i]);
            const int c = i >= bpp ? uchar(prev[i - bpp]) : 0;
            // Distances of the Paeth estimate a + b - c from a, b and c. For a = 10, b = 20, c =
            // 15 the estimate is 15, the distances are 5, 5 and 0, and c is taken; ties go to a,
            // then b.
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predicted[5] = {0, a, b, (a + b) / 2,
                                      pa <= pb && pa <= pc ? a
                                      : pb <= pc           ? b
                                                           : c};
            // The difference wraps modulo 256: 5 less a prediction of 10 is stored as 251.
            raw.append(char(uchar(cur[i]) - predicted[type]));
        }
        prev = cur;
    }
    // qCompress puts a four-byte length before the zlib stream, which PNG does not have.
    const QByteArray z = qCompress(raw, 6).mid(4);
    QByteArray header;
    putBe32(header, quint32(w));
    putBe32(header, quint32(image.height()));
    // Bit depth 8 and the colour type, then zeros for compression, filter and interlace method.
    header.append(char(8)).append(char(alpha ? 6 : 2)).append(3, '\0');
    // The extra chunks stand before the first IDAT, where tRNS has to be.
    QByteArray png = kPngSignature + chunk("IHDR", header) + extra;
    for (int at = 0; at < z.size(); at += split)
        png += chunk("IDAT", z.mid(at, split));
    return png + chunk("IEND", {});
}

// The PNG with IHDR byte `at` (from its data's start) set to v, its checksum made anew.
QByteArray withHeaderByte(QByteArray png, int at, char v)
{
    // The IHDR data starts at 16, after the 8-byte signature, the length and the type. The
    // checksum covers type and data, 4 + 13 bytes from 12, and is stored at 29, high byte first.
    png[16 + at] = v;
    const quint32 crc = crc32(png.mid(12, 17));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = char(crc >> (24 - 8 * i));
    return png;
}

QImage byLibpng(const QByteArray& png)
{
    // The message is dropped; callers see a failure as a null image. The size callback accepts any
    // size.
    QString error;
    return picture::detail::png::read(
        png, QStringLiteral("entry"), [](QSize, QString&) { return true; }, error);
}

} // namespace

class TestEntryPng : public QObject {
    Q_OBJECT
private slots:
    void readsAsLibpngDoes_data();
    void readsAsLibpngDoes();
    void othersLeftToLibpng_data();
    void othersLeftToLibpng();
    void textAsTheGeneralReaderKeepsIt();
    void writtenEntriesRoundTrip_data();
    void writtenEntriesRoundTrip();
};

void TestEntryPng::readsAsLibpngDoes_data()
{
    QTest::addColumn<QByteArray>("png");
    // 52 characters, enough to make Qt choose zTXt.
    const QString uri = QStringLiteral("file:///home/someone/Pictures/a-rather-long-name.jpg");
    const QImage rgb = noise(QSize(128, 96), false, 1), rgba = noise(QSize(96, 128), true, 2);
    // Qt puts text of over 40 characters into zTXt and picks the filters row by row.
    QTest::newRow("rgb-zlib6") << qtPng(rgb, 50, uri);
    QTest::newRow("rgba-zlib6") << qtPng(rgba, 50, uri);
    QTest::newRow("rgb-stored") << qtPng(rgb, 100, uri);
    QTest::newRow("rgb-every-filter") << everyFilter(rgb, 1 << 20);
    QTest::newRow("rgba-every-filter") << everyFilter(rgba, 1 << 20);
    QTest::newRow("idat-in-small-pieces") << everyFilter(rgb, 97);
    // With one pixel per row there is no left neighbour, and nine rows still go through all five
    // filter types.
    QTest::newRow("one-pixel-wide") << everyFilter(noise(QSize(1, 9), true, 3), 5);
}

void TestEntryPng::readsAsLibpngDoes()
{
    QFETCH(QByteArray, png);
    const std::optional<QImage> fast = entry::read(png, 1024, kKeys);
    QVERIFY(fast); // the common shape must not fall back
    const QImage slow = byLibpng(png);
    QVERIFY(!slow.isNull());
    // QImage's comparison does not cover the text, so the keys are compared separately below.
    QCOMPARE(fast->format(), slow.format());
    QCOMPARE(*fast, slow);
    for (const char* key : kKeys)
        QCOMPARE(fast->text(QString::fromLatin1(key)), slow.text(QString::fromLatin1(key)));
}

void TestEntryPng::othersLeftToLibpng_data()
{
    QTest::addColumn<QByteArray>("png");
    const QByteArray good = everyFilter(noise(QSize(16, 12), false, 4), 1 << 20);
    // The images are small and come from Qt's own writer, so it is the pixel format that sets
    // these rows apart.
    const auto qtAs = [](QImage::Format format) {
        return qtPng(noise(QSize(16, 12), true, 5).convertToFormat(format), 50, QString());
    };
    QTest::newRow("palette") << qtAs(QImage::Format_Indexed8);
    QTest::newRow("grey") << qtAs(QImage::Format_Grayscale8);
    QTest::newRow("16-bit") << qtAs(QImage::Format_RGBA64);
    // Byte 12 of the header is the interlace method. The checksum is made anew, so a wrong
    // checksum cannot be the cause of the refusal.
    QTest::newRow("interlaced") << withHeaderByte(good, 12, 1);
    QByteArray badCrc = good;
    // IEND takes the last 12 bytes, so the 13th from the end is the last byte of the IDAT's
    // checksum.
    badCrc[badCrc.size() - 13] = char(badCrc[badCrc.size() - 13] ^ 1); // the IDAT's checksum
    QTest::newRow("checksum-off") << badCrc;
    // Drops IEND and two bytes of the IDAT's checksum; the next row drops exactly IEND.
    QTest::newRow("cut-short") << good.left(good.size() - 14);
    QTest::newRow("no-iend") << good.left(good.size() - 12);
    QTest::newRow("larger-than-allowed") << everyFilter(noise(QSize(1025, 2), false, 6), 4096);
    QTest::newRow("colour-key") << everyFilter(noise(QSize(8, 8), false, 7), 4096,
                                               chunk("tRNS", QByteArray(6, '\0')));
    // A capital first letter marks a chunk as critical: a reader that does not know it may not
    // skip it.
    QTest::newRow("unknown-critical")
        << everyFilter(noise(QSize(8, 8), false, 7), 4096, chunk("ZZZZ", QByteArray(3, '\0')));
    // A few hundred bytes whose header claims 1024 x 1024: refused before any pixel exists.
    QByteArray claim;
    // 1024 is within the limit passed to read, so the size alone does not rule it out; the rows
    // would need 1024 * (1 + 3 * 1024) = 3,146,752 bytes.
    putBe32(claim, 1024);
    putBe32(claim, 1024);
    claim.append(char(8)).append(char(2)).append(3, '\0');
    QTest::newRow("too-little-pixel-data")
        << kPngSignature + chunk("IHDR", claim) + idat(512) + chunk("IEND", {});
    // The stream holds one row too many.
    const QImage eight = noise(QSize(8, 8), false, 8);
    // Byte 7 is the low byte of the height, here lowered from 8 to 7: the stream holds 200 bytes
    // where 7 rows of 25 need 175.
    QTest::newRow("too-much-pixel-data") << withHeaderByte(everyFilter(eight, 4096), 7, 7);
}

void TestEntryPng::othersLeftToLibpng()
{
    QFETCH(QByteArray, png);
    QVERIFY(!entry::read(png, 1024, kKeys));
}

// The expected values are spelled out here; the general reader is not run.
void TestEntryPng::textAsTheGeneralReaderKeepsIt()
{
    const QImage image = noise(QSize(4, 4), false, 9);
    const QByteArray uri = "file:///a.jpg";
    // The first valid chunk of a key counts; a value beyond 8 KiB is not one of our keys'.
    const QByteArray text =
        chunk("tEXt", "Thumb::URI\0" + QByteArray(8193, 'x')) +
        chunk("zTXt", QByteArray("Thumb::URI\0\0", 12) + qCompress(uri, 9).mid(4)) +
        chunk("tEXt", "Thumb::URI\0file:///b.jpg") +
        chunk("iTXt", QByteArray("Thumb::MTime\0\0\0\0\0", 17) + "170") +
        chunk("tEXt", QByteArray("Other\0z", 7));
    const QByteArray png = everyFilter(image, 4096, text);
    const std::optional<QImage> fast = entry::read(png, 1024, kKeys);
    QVERIFY(fast);
    // This value stands in the zTXt chunk, so it also shows that compressed text is inflated.
    QCOMPARE(fast->text(QStringLiteral("Thumb::URI")), QString::fromLatin1(uri));
    // From the iTXt chunk: after the 12 letters of the key come its terminator, two zero bytes for
    // "not compressed", and the ends of an empty language tag and an empty translated key.
    QCOMPARE(fast->text(QStringLiteral("Thumb::MTime")), QStringLiteral("170"));
    // Not among kKeys, so it is not kept.
    QVERIFY(fast->text(QStringLiteral("Other")).isEmpty());
}

void TestEntryPng::writtenEntriesRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("rgb") << noise(QSize(128, 96), false, 10);
    QTest::newRow("rgba") << noise(QSize(72, 128), true, 11);
    QTest::newRow("one-pixel-transparent") << noise(QSize(1, 1), true, 12);
    // More than one stored block of 64 KiB.
    QTest::newRow("large") << noise(QSize(256, 256), true, 13);
}

void TestEntryPng::writtenEntriesRoundTrip()
{
    QFETCH(QImage, image);
    // One character within Latin-1 and one beyond it, which a plain tEXt chunk could not hold.
    const QString reason = QStringLiteral("n\u00e4me \u4e2d");
    const QByteArray png = entry::write(
        image, {{"Thumb::URI", QStringLiteral("file:///x.jpg")}, {"X-Reason", reason}});
    QVERIFY(!png.isEmpty());
    const std::optional<QImage> back = entry::read(png, 1024, {"Thumb::URI", "X-Reason"});
    QVERIFY(back);
    QCOMPARE(*back, image);
    QCOMPARE(back->text(QStringLiteral("X-Reason")), reason);
    // Any other PNG reader takes it as it is.
    QImage other;
    QVERIFY(other.loadFromData(png, "png"));
    // Qt may choose another pixel format on reading, so the image is converted before the
    // comparison.
    QCOMPARE(other.convertToFormat(image.format()), image);
    QCOMPARE(other.text(QStringLiteral("Thumb::URI")), QStringLiteral("file:///x.jpg"));
    QCOMPARE(other.text(QStringLiteral("X-Reason")), reason);
}

QTEST_GUILESS_MAIN(TestEntryPng)
#include "tst_entry_png.moc"
