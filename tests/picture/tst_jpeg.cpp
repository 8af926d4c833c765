#include "../common/load_bytes.h"
#include "../common/photo.h"
#include "base/halftone.h"
#include "picture/formats.h"
#include "picture/jpeg_scale.h"
#include "picture/loader.h"
#include "picture/memory_budget.h"
#include "picture_test_util.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QtConcurrent>
#include <QtTest>

#include <cmath>
#include <cstdio>

#include <jpeglib.h>

using namespace pikora;
using namespace picture_test;

namespace {

using testload::loadBytes;

QByteArray encode(const QImage& img, int quality = 90, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(img);
    return bytes;
}

struct Progression {
    int chromaH = 1, chromaV = 1; // the luma's sampling factors: 2 x 2 is 4:2:0
    int restartRows = 0;          // restart markers every so many MCU rows
    bool arithmetic = false;
};

// libjpeg's compressor writing to memory, four samples a pixel: `setUp` adjusts the defaults
// once the quality is set, `row(y)` gives each scan line.
template <typename SetUp, typename Row>
QByteArray compress(QSize size, J_COLOR_SPACE space, int quality, SetUp setUp, Row row)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&c, &out, &length);
    c.image_width = JDIMENSION(size.width());
    c.image_height = JDIMENSION(size.height());
    c.input_components = 4;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    setUp(c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row(int(c.next_scanline));
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(length));
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// A progressive file written by libjpeg's standard script: DC first at one bit less, the AC
// bands, the DC refinement late, the last AC refinement. The default Progression keeps full
// resolution colour (4:4:4), which Qt's writer cannot make: the kind of file whose
// coefficient buffers are largest for its size.
QByteArray encodeProgressive(const QImage& rgb32, int quality, Progression how)
{
    const auto setUp = [&](jpeg_compress_struct& c) {
        c.comp_info[0].h_samp_factor = how.chromaH;
        c.comp_info[0].v_samp_factor = how.chromaV;
        c.restart_in_rows = how.restartRows;
        c.arith_code = how.arithmetic ? TRUE : FALSE;
        jpeg_simple_progression(&c);
    };
    return compress(rgb32.size(), JCS_EXT_BGRX, quality, setUp,
                    [&](int y) { return const_cast<JSAMPLE*>(rgb32.constScanLine(y)); });
}

// A scan as the file has it: where its header starts, where its entropy-coded data lies, and
// its spectral band and bit positions.
struct Scan {
    int header, dataBegin, dataEnd;
    int component; // the first one's selector
    int ss, se, ah, al;
};

QList<Scan> scansOf(const QByteArray& d)
{
    QList<Scan> scans;
    int i = 2;
    while (i + 4 <= d.size() && uchar(d[i]) == 0xff) {
        const uchar m = uchar(d[i + 1]);
        if (m == 0xd9)
            break;
        const int length = (uchar(d[i + 2]) << 8) | uchar(d[i + 3]);
        if (m != 0xda) {
            i += 2 + length;
            continue;
        }
        const int n = uchar(d[i + 4]);
        const int p = i + 5 + 2 * n;
        Scan s;
        s.header = i;
        s.dataBegin = i + 2 + length;
        s.component = uchar(d[i + 5]);
        s.ss = uchar(d[p]);
        s.se = uchar(d[p + 1]);
        s.ah = uchar(d[p + 2]) >> 4;
        s.al = uchar(d[p + 2]) & 15;
        int j = s.dataBegin;
        while (j + 1 < d.size() && !(uchar(d[j]) == 0xff && uchar(d[j + 1]) != 0 &&
                                     (uchar(d[j + 1]) < 0xd0 || uchar(d[j + 1]) > 0xd7)))
            ++j;
        s.dataEnd = j;
        scans << s;
        i = j;
    }
    return scans;
}

// Four inks per pixel, stored as given, with or without the Adobe marker that says they are
// inverted.
QByteArray encodeCmyk(QSize size, const uchar ink[4], bool adobe)
{
    std::vector<JSAMPLE> row(size_t(size.width()) * 4);
    for (int x = 0; x < size.width(); ++x)
        std::copy(ink, ink + 4, row.begin() + x * 4);
    return compress(
        size, JCS_CMYK, 100,
        [&](jpeg_compress_struct& c) { c.write_Adobe_marker = adobe ? TRUE : FALSE; },
        [&](int) { return row.data(); });
}

bool allOpaque(const QImage& img)
{
    for (int y = 0; y < img.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((row[x] >> 24) != 0xff)
                return false;
    }
    return true;
}

// An APP1 Exif segment holding `tiff`, put right after SOI.
QByteArray withExif(const QByteArray& jpeg, const QByteArray& tiff)
{
    QByteArray app1("\xff\xe1", 2);
    const int length = 2 + 6 + int(tiff.size());
    app1.append(char(length >> 8));
    app1.append(char(length & 0xff));
    app1.append(QByteArray("Exif\0\0", 6));
    app1.append(tiff);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// An APP1 Exif segment holding only the orientation tag, put right after SOI.
QByteArray withOrientation(const QByteArray& jpeg, int orientation, bool littleEndian)
{
    auto u16 = [&](QByteArray& b, quint16 v) {
        if (littleEndian) {
            b.append(char(v & 0xff));
            b.append(char(v >> 8));
        } else {
            b.append(char(v >> 8));
            b.append(char(v & 0xff));
        }
    };
    auto u32 = [&](QByteArray& b, quint32 v) {
        u16(b, quint16(littleEndian ? v & 0xffff : v >> 16));
        u16(b, quint16(littleEndian ? v >> 16 : v & 0xffff));
    };
    QByteArray tiff(littleEndian ? "II" : "MM");
    u16(tiff, 42);
    u32(tiff, 8);      // IFD0 right after the header
    u16(tiff, 1);      // one entry
    u16(tiff, 0x0112); // orientation
    u16(tiff, 3);      // SHORT
    u32(tiff, 1);
    u16(tiff, quint16(orientation));
    u16(tiff, 0);
    u32(tiff, 0); // no next IFD
    return withExif(jpeg, tiff);
}

// Stripes two to five pixels wide in changing directions, with strong contrast inside every
// 8 x 8 block, as in foliage or fabric.
QImage fineDetail(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int period = 2 + (x / 97 + y / 89) % 4;
            const bool on = ((x + (y / 53 % 2 ? y : 0)) / period) % 2;
            const int v = on ? 230 : 20;
            row[x] = qRgb(v, (v + x / 10) & 0xff, 255 - v);
        }
    }
    return img;
}

// Quadrants red, green / blue, white: the corners tell every orientation apart.
QImage quadrants(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    const int w = size.width() / 2, h = size.height() / 2;
    QPainter p(&img);
    p.fillRect(0, 0, w, h, Qt::red);
    p.fillRect(w, 0, size.width() - w, h, Qt::green);
    p.fillRect(0, h, w, size.height() - h, Qt::blue);
    p.fillRect(w, h, size.width() - w, size.height() - h, Qt::white);
    return img;
}

char colourAt(const QImage& img, int x, int y)
{
    const QRgb p = img.pixel(x, y);
    const bool r = qRed(p) > 128, g = qGreen(p) > 128, b = qBlue(p) > 128;
    if (r && g && b)
        return 'W';
    if (r && !g && !b)
        return 'R';
    if (g && !r && !b)
        return 'G';
    if (b && !r && !g)
        return 'B';
    return '?';
}

// The four corners, clockwise from the top left.
QString corners(const QImage& img)
{
    const int w = img.width() - 3, h = img.height() - 3;
    return QString(QChar(colourAt(img, 2, 2))) + QChar(colourAt(img, w, 2)) +
           QChar(colourAt(img, w, h)) + QChar(colourAt(img, 2, h));
}

double psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const double dr = qRed(p) - qRed(q), dg = qGreen(p) - qGreen(q),
                         db = qBlue(p) - qBlue(q);
            sum += dr * dr + dg * dg + db * db;
        }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

picture::Picture loadPath(const QString& path, bool fit = false)
{
    picture::Request r;
    r.path = path;
    if (fit)
        r.fit = thumbnailFit;
    return picture::load(r);
}

// What the frame header says, read independently of the decoder: lossless and 12-bit files are
// the ones Debian's libjpeg-turbo cannot read.
bool readableFrame(const QByteArray& d)
{
    int i = 2;
    while (i + 5 < d.size() && uchar(d[i]) == 0xff) {
        const uchar m = uchar(d[i + 1]);
        if (m == 0xff) {
            ++i;
            continue;
        }
        const int length = (uchar(d[i + 2]) << 8) | uchar(d[i + 3]);
        if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            const bool lossless = m == 0xc3 || m == 0xc7 || m == 0xcb || m == 0xcf;
            return !lossless && uchar(d[i + 4]) == 8;
        }
        i += 2 + length;
    }
    return true;
}

// The thumbnail as libjpeg gives it from every scan of the file, at the loader's scale: what a
// file that its DC scans cannot serve must come out as.
QImage wholeFileThumbnail(const QByteArray& bytes)
{
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    err.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    const QSize full(int(c.image_width), int(c.image_height));
    const QSize drawn = thumbnailFit(full);
    const int denom = picture::jpegScaleDenominator(full, drawn);
    c.scale_num = 1;
    c.scale_denom = JDIMENSION(denom);
    c.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&c);
    halftone::RowStretcher stretcher(full, denom, drawn, false, false, false, denom == 8);
    std::vector<quint32> row(c.output_width);
    while (c.output_scanline < c.output_height) {
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_read_scanlines(&c, rows, 1);
        stretcher.pushRow(row.data());
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return stretcher.result();
}

// The whole-image coefficient buffers libjpeg needs for a multi-scan file, from its header.
qint64 coefficientBytes(const QByteArray& bytes)
{
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    qint64 total = 0;
    for (int i = 0; i < c.num_components; ++i)
        total += qint64(c.comp_info[i].width_in_blocks) * c.comp_info[i].height_in_blocks *
                 qint64(sizeof(JBLOCK));
    jpeg_destroy_decompress(&c);
    return total;
}

// The process's mapped address space, in KiB.
qint64 mappedKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLongLong();
    return -1;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestJpeg : public QObject {
    Q_OBJECT
private slots:
    void referenceImages_data();
    void referenceImages();
    void damagedFilesFailCleanly();
    void libjpegTestImages();
    void cmykInks_data();
    void cmykInks();
    void orientation_data();
    void orientation();
    void brokenExifIsIgnored_data();
    void brokenExifIsIgnored();
    void orientationOfAnyIntegerType_data();
    void orientationOfAnyIntegerType();
    void reducedDecodeQuality_data();
    void reducedDecodeQuality();
    void emptyFitGivesNoPicture();
    void fitAsItselfKeepsThePicture();
    void truncatedKeepsDecodedRows_data();
    void truncatedKeepsDecodedRows();
    void dcScansGiveTheThumbnail_data();
    void dcScansGiveTheThumbnail();
    void lowAcScansGiveTheQuarter();
    void fallsBackToTheWholeFile_data();
    void fallsBackToTheWholeFile();
    void fileReadsLikeMemory_data();
    void fileReadsLikeMemory();
    void hugeHeaderFailsAtOnce();
    void endlessScansFail();
    void coefficientBuffersAreGivenBack_data();
    void coefficientBuffersAreGivenBack();
    void parallelLoadsAgree();
    void manyLargeProgressiveLoads();
};

void TestJpeg::referenceImages_data()
{
    QTest::addColumn<QString>("path");
    const QString dir = corpus().filePath(QStringLiteral("jpeg/jpeg-decoder/reftest/images"));
    if (!QFileInfo::exists(dir))
        QFAIL("test fixture missing under tests/data/corpus");
    for (const QString& path : filesUnder(dir, {QStringLiteral("jpg")})) {
        // A PNG named .jpg is the sniffer's business, not this decoder's.
        if (readAll(path).startsWith("\xff\xd8\xff"))
            QTest::newRow(qPrintable(QDir(dir).relativeFilePath(path))) << path;
    }
}

void TestJpeg::referenceImages()
{
    QFETCH(QString, path);
    const bool readable = readableFrame(readAll(path));
    const picture::Picture pic = loadPath(path);
    if (!readable) {
        QVERIFY2(!pic.ok(), "lossless or 12-bit must fail");
        QVERIFY(pic.image.isNull());
        return;
    }
    QVERIFY2(pic.ok(), qPrintable(pic.error));
    QCOMPARE(pic.image.format(), QImage::Format_RGB32);
    QVERIFY2(allOpaque(pic.image), "RGB32 keeps 0xff in the unused byte");
    const QString png = path.left(path.size() - 3) + QStringLiteral("png");
    if (!QFileInfo::exists(png))
        return;
    const QImage ref(png);
    QCOMPARE(pic.image.size(), ref.size());
    QCOMPARE(pic.fullSize, ref.size());
    const int diff = maxDifference(pic.image, ref);
    QVERIFY2(diff <= 3, qPrintable(QString::number(diff)));
}

void TestJpeg::damagedFilesFailCleanly()
{
    const QString dir = corpus().filePath(QStringLiteral("jpeg/jpeg-decoder/crashtest"));
    if (!QFileInfo::exists(dir))
        QFAIL("test fixture missing under tests/data/corpus");
    const QStringList files = filesUnder(dir, {QStringLiteral("jpg"), QStringLiteral("jpeg")});
    QVERIFY(files.size() > 100);
    int ok = 0, failed = 0;
    for (const QString& path : files) {
        const picture::Picture full = loadPath(path);
        const picture::Picture small = loadPath(path, true);
        QCOMPARE(small.ok(), full.ok());
        if (full.ok()) {
            ++ok;
            QVERIFY(!full.image.isNull());
            QCOMPARE(full.fullSize, full.image.size());
            QCOMPARE(small.fullSize, full.fullSize);
            const QSize drawn = thumbnailFit(full.fullSize);
            QCOMPARE(small.image.isNull(), drawn.isEmpty());
            if (!drawn.isEmpty())
                QCOMPARE(small.image.size(), drawn);
        } else {
            ++failed;
            QVERIFY(!full.error.isEmpty());
        }
    }
    qInfo("crashtest: %d load, %d fail", ok, failed);
    // What loads today must keep loading, and what fails must keep failing. (Files that only
    // go wrong after their last row, such as junk before the end marker, count as loaded.)
    QVERIFY(ok >= 51);
    QVERIFY(failed >= 60);
}

void TestJpeg::libjpegTestImages()
{
    const QDir dir(corpus().filePath(QStringLiteral("jpeg/libjpeg-turbo")));
    if (!dir.exists())
        QFAIL("test fixture missing under tests/data/corpus");
    // Baseline, progressive and arithmetic-coded: the same picture as Qt's reader gives it.
    for (const char* name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
        const QString path = dir.filePath(QLatin1String(name));
        const picture::Picture pic = loadPath(path);
        QVERIFY2(pic.ok(), qPrintable(QLatin1String(name) + u' ' + pic.error));
        QCOMPARE(pic.fullSize, QSize(227, 149));
        const QImage qt(path);
        QCOMPARE(maxDifference(pic.image, qt), 0);
    }
    const picture::Picture twelve = loadPath(dir.filePath(QStringLiteral("monkey12.jpg")));
    QVERIFY(!twelve.ok());
}

// The inks are read inverted, as Adobe's marker says and as libjpeg-based readers take files
// without it; read as stored, a file without the marker came out almost black.
void TestJpeg::cmykInks_data()
{
    QTest::addColumn<bool>("adobe");
    QTest::addColumn<QByteArray>("ink");
    QTest::addColumn<uint>("expected");
    QTest::newRow("adobe-inverted") << true << QByteArray("\xff\x00\x00\x00", 4) << 0xff000000u;
    QTest::newRow("no-marker-inverted-too")
        << false << QByteArray("\xff\x00\x00\xff", 4) << 0xffff0000u;
    QTest::newRow("no-marker-white") << false << QByteArray("\xff\xff\xff\xff", 4) << 0xffffffffu;
}

void TestJpeg::cmykInks()
{
    QFETCH(bool, adobe);
    QFETCH(QByteArray, ink);
    QFETCH(uint, expected);
    const picture::Picture pic = loadBytes(
        encodeCmyk(QSize(16, 16), reinterpret_cast<const uchar*>(ink.constData()), adobe));
    QVERIFY2(pic.ok(), qPrintable(pic.error));
    const QRgb p = pic.image.pixel(8, 8);
    QVERIFY2(std::abs(qRed(p) - qRed(expected)) <= 2 &&
                 std::abs(qGreen(p) - qGreen(expected)) <= 2 &&
                 std::abs(qBlue(p) - qBlue(expected)) <= 2,
             qPrintable(QString::number(p, 16)));
}

void TestJpeg::orientation_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("littleEndian");
    QTest::addColumn<QString>("corners"); // clockwise from the top left
    // Stored: R G / B W.
    QTest::newRow("1-as-stored") << 1 << false << "RGWB";
    QTest::newRow("2-mirrored") << 2 << true << "GRBW";
    QTest::newRow("3-upside-down") << 3 << false << "WBRG";
    QTest::newRow("4-flipped") << 4 << true << "BWGR";
    QTest::newRow("5-transposed") << 5 << false << "RBWG";
    QTest::newRow("6-turned-right") << 6 << true << "BRGW";
    QTest::newRow("7-transversed") << 7 << false << "WGRB";
    QTest::newRow("8-turned-left") << 8 << true << "GWBR";
}

void TestJpeg::orientation()
{
    QFETCH(int, orientation);
    QFETCH(bool, littleEndian);
    QFETCH(QString, corners);
    const QSize stored(160, 96);
    const QByteArray bytes =
        withOrientation(encode(quadrants(stored), 95), orientation, littleEndian);
    const picture::Picture pic = loadBytes(bytes);
    QVERIFY2(pic.ok(), qPrintable(pic.error));
    const QSize upright = orientation >= 5 ? stored.transposed() : stored;
    QCOMPARE(pic.fullSize, upright);
    QCOMPARE(pic.image.size(), upright);
    QCOMPARE(::corners(pic.image), corners);

    // Qt's reader turns the same file the same way, pixel for pixel.
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(true);
    QCOMPARE(maxDifference(pic.image, reader.read()), 0);

    // Reduced (streamed for mirrors, turned first for rotations): the filter of the upright one.
    const picture::Picture small = loadBytes(bytes, thumbnailFit);
    QVERIFY2(small.ok(), qPrintable(small.error));
    QCOMPARE(small.fullSize, upright);
    QCOMPARE(small.image, halftone::stretch(pic.image, thumbnailFit(upright)));
}

void TestJpeg::brokenExifIsIgnored_data()
{
    QTest::addColumn<QByteArray>("tiff");
    QTest::newRow("ifd-offset-past-end") << QByteArray("MM\0\x2a\xff\xff\xff\xf0", 8);
    QTest::newRow("entry-count-past-end")
        << QByteArray("II\x2a\0\x08\0\0\0\xff\xff\x12\x01\x03\0\x01\0\0\0\x06\0", 20);
    QTest::newRow("orientation-out-of-range")
        << QByteArray("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x09\0\0\0\0\0\0", 26);
    QTest::newRow("not-tiff") << QByteArray("XX\0\x2a\0\0\0\x08", 8);
    QTest::newRow("header-only") << QByteArray("MM", 2);
}

void TestJpeg::brokenExifIsIgnored()
{
    QFETCH(QByteArray, tiff);
    const picture::Picture pic = loadBytes(withExif(encode(quadrants(QSize(32, 16))), tiff));
    QVERIFY2(pic.ok(), qPrintable(pic.error));
    QCOMPARE(pic.fullSize, QSize(32, 16));
    QCOMPARE(::corners(pic.image), QStringLiteral("RGWB"));
}

void TestJpeg::orientationOfAnyIntegerType_data()
{
    QTest::addColumn<QByteArray>("tiff");
    QTest::addColumn<QString>("corners"); // as in orientation(): RGWB is as stored
    // One IFD entry: tag 0x0112, its type, count and four-byte field; no next IFD.
    const QByteArray be("MM\0\x2a\0\0\0\x08\0\x01\x01\x12", 12);
    const QByteArray le("II\x2a\0\x08\0\0\0\x01\0\x12\x01", 12);
    const QByteArray end(4, '\0');
    QTest::newRow("slong") << be + QByteArray("\0\x09\0\0\0\x01\0\0\0\x06", 10) + end << "BRGW";
    QTest::newRow("sshort") << le + QByteArray("\x08\0\x01\0\0\0\x08\0\0\0", 10) + end << "GWBR";
    QTest::newRow("sbyte") << le + QByteArray("\x06\0\x01\0\0\0\x06\0\0\0", 10) + end << "BRGW";
    // The rest of the field is not part of the value.
    QTest::newRow("byte-then-padding")
        << be + QByteArray("\0\x01\0\0\0\x01\x06\xaa\xaa\xaa", 10) + end << "BRGW";
    // Read as a short, the field would say 6.
    QTest::newRow("slong-whole-field")
        << le + QByteArray("\x09\0\x01\0\0\0\x06\0\x01\0", 10) + end << "RGWB";
    QTest::newRow("slong-negative")
        << be + QByteArray("\0\x09\0\0\0\x01\xff\xff\xff\xfa", 10) + end << "RGWB";
    QTest::newRow("no-value") << be + QByteArray("\0\x03\0\0\0\0\0\x06\0\0", 10) + end << "RGWB";
    QTest::newRow("rational") << be + QByteArray("\0\x05\0\0\0\x01\0\0\0\x1a", 10) + end +
                                     QByteArray("\0\0\0\x06\0\0\0\x01", 8)
                              << "RGWB";
    // Three shorts do not fit the field: it points at them (just past the IFD).
    QTest::newRow("shorts-past-the-field") << be + QByteArray("\0\x03\0\0\0\x03\0\0\0\x1a", 10) +
                                                  end + QByteArray("\0\x06\0\x01\0\x01", 6)
                                           << "BRGW";
    QTest::newRow("shorts-pointing-past-the-end")
        << be + QByteArray("\0\x03\0\0\0\x03\0\0\xff\xf0", 10) + end << "RGWB";
}

// The orientation stored as any integer type turns the picture; a value that is not 1 to 8, as
// its type reads it, does not.
void TestJpeg::orientationOfAnyIntegerType()
{
    QFETCH(QByteArray, tiff);
    QFETCH(QString, corners);
    const QByteArray bytes = withExif(encode(quadrants(QSize(32, 16))), tiff);
    const picture::Picture pic = loadBytes(bytes);
    QVERIFY2(pic.ok(), qPrintable(pic.error));
    const QSize upright = corners == QLatin1String("RGWB") ? QSize(32, 16) : QSize(16, 32);
    QCOMPARE(pic.fullSize, upright);
    QCOMPARE(::corners(pic.image), corners);
}

void TestJpeg::reducedDecodeQuality_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<double>("minDb");
    // Large enough for the 1/8-scale decode.
    const QImage large = photoLike(QSize(3200, 2400));
    QTest::newRow("eighth-baseline") << large << false << 1 << 40.0;
    QTest::newRow("eighth-progressive") << large << true << 1 << 40.0;
    QTest::newRow("eighth-turned") << large << false << 6 << 40.0;
    QTest::newRow("eighth-upside-down") << large << false << 3 << 40.0;
    // Sizes that are not multiples of 8: the 1/8 decode's last row and column are partial.
    const QImage odd = photoLike(QSize(3203, 2405));
    QTest::newRow("odd-size") << odd << false << 1 << 40.0;
    QTest::newRow("odd-size-upside-down") << odd << false << 3 << 40.0;
    QTest::newRow("odd-size-transversed") << odd << false << 7 << 40.0;
    QTest::newRow("odd-size-turned-left")
        << odd.transformed(QTransform().rotate(90)) << true << 8 << 40.0;
    // Fine detail that a drawn pixel's edge cuts through 8 x 8 blocks loses most at 1/8 scale,
    // even weighed by the neighbours' parabola; with fewer than 4.5 blocks to a drawn pixel it
    // is decoded at 1/4 and keeps the lowest quality allowed, at full size the usual.
    QTest::newRow("fine-detail-eighth") << fineDetail(QSize(2560, 1600)) << false << 1 << 40.0;
    QTest::newRow("fine-detail") << fineDetail(QSize(2048, 1280)) << false << 1 << 44.0;
    QTest::newRow("fine-detail-full-size") << fineDetail(QSize(960, 600)) << false << 1 << 55.0;
    QTest::newRow("full-size-small") << photoLike(QSize(640, 480)) << false << 1 << 55.0;
    // Between: 1/4 and 1/2 scale (a progressive file at 1/4 from its first low AC scans).
    QTest::newRow("quarter") << photoLike(QSize(2048, 1365)) << false << 1 << 40.0;
    QTest::newRow("quarter-progressive") << photoLike(QSize(2048, 1365)) << true << 1 << 40.0;
    QTest::newRow("half") << photoLike(QSize(1600, 1200)) << false << 1 << 40.0;
    QTest::newRow("half-turned") << photoLike(QSize(1600, 1200)) << false << 8 << 40.0;
}

void TestJpeg::reducedDecodeQuality()
{
    QFETCH(QImage, image);
    QFETCH(bool, progressive);
    QFETCH(int, orientation);
    QFETCH(double, minDb);
    const QByteArray bytes = withOrientation(encode(image, 90, progressive), orientation, false);
    const picture::Picture full = loadBytes(bytes);
    const picture::Picture small = loadBytes(bytes, thumbnailFit);
    QVERIFY2(full.ok() && small.ok(), qPrintable(full.error + small.error));
    QCOMPARE(small.fullSize, full.fullSize);
    const QImage exact = halftone::stretch(full.image, thumbnailFit(full.fullSize));
    QCOMPARE(small.image.size(), exact.size());
    const double db = psnr(small.image, exact);
    qInfo("PSNR %.1f dB", db);
    QVERIFY2(db >= minDb, qPrintable(QString::number(db)));
}

void TestJpeg::emptyFitGivesNoPicture()
{
    // 124 x 1 gives a drawn height of 0: no picture, but the size and success.
    const picture::Picture pic = loadBytes(encode(quadrants(QSize(124, 1))), thumbnailFit);
    QVERIFY(pic.ok());
    QCOMPARE(pic.fullSize, QSize(124, 1));
    QVERIFY(pic.image.isNull());
}

void TestJpeg::fitAsItselfKeepsThePicture()
{
    // A thumbnail is never enlarged: a small picture fits as itself and comes back whole.
    const QByteArray bytes = withOrientation(encode(quadrants(QSize(40, 30))), 6, false);
    const picture::Picture full = loadBytes(bytes);
    const picture::Picture small = loadBytes(bytes, thumbnailFit);
    QVERIFY2(small.ok(), qPrintable(small.error));
    QCOMPARE(thumbnailFit(small.fullSize), QSize(30, 40));
    QCOMPARE(small.image, full.image);
}

void TestJpeg::truncatedKeepsDecodedRows_data()
{
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<bool>("fit");
    QTest::newRow("baseline") << false << false;
    QTest::newRow("baseline-reduced") << false << true;
    QTest::newRow("progressive") << true << false;
}

void TestJpeg::truncatedKeepsDecodedRows()
{
    QFETCH(bool, progressive);
    QFETCH(bool, fit);
    const QByteArray bytes = encode(photoLike(QSize(400, 300)), 90, progressive);
    const picture::Picture whole = loadBytes(bytes, fit ? thumbnailFit : nullptr);
    const picture::Picture cut =
        loadBytes(bytes.left(bytes.size() * 6 / 10), fit ? thumbnailFit : nullptr);
    QVERIFY2(cut.ok(), qPrintable(cut.error));
    QCOMPARE(cut.fullSize, QSize(400, 300));
    QCOMPARE(cut.image.size(), whole.image.size());
    if (!progressive) {
        // The top rows came before the cut and are exactly there.
        const QImage top = whole.image.copy(0, 0, whole.image.width(), whole.image.height() / 4);
        QCOMPARE(cut.image.copy(top.rect()), top);
    }
    // A file cut inside its header has nothing to show.
    QVERIFY(!loadBytes(bytes.left(100), fit ? thumbnailFit : nullptr).ok());
}

void TestJpeg::dcScansGiveTheThumbnail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QImage large = photoLike(QSize(3200, 2400));
    QTest::newRow("420") << encode(large, 90, true);
    QTest::newRow("444") << encodeProgressive(large, 90, {});
    QTest::newRow("422") << encodeProgressive(large, 85, {2, 1});
    QTest::newRow("restart-markers") << encodeProgressive(large, 90, {2, 2, 1});
    QTest::newRow("odd-size") << encodeProgressive(photoLike(QSize(3203, 2405)), 90, {2, 2});
}

// A 1/8 thumbnail of a progressive file does not decode the luma's AC scans: with those made
// undecodable (a Huffman table that does not exist) the whole picture fails, and the thumbnail
// is still the one the whole file gives.
void TestJpeg::dcScansGiveTheThumbnail()
{
    QFETCH(QByteArray, bytes);
    QByteArray poisoned = bytes;
    const QList<Scan> scans = scansOf(bytes);
    QVERIFY(!scans.isEmpty());
    const int luma = scans.first().component; // the first scan is every component's DC
    int acScans = 0;
    for (const Scan& scan : scans) {
        if (scan.ss == 0 || scan.component != luma)
            continue;
        const int tables = scan.header + 6; // one component: its selector, then its tables
        poisoned[tables] = char((uchar(poisoned[tables]) & 0xf0) | 3);
        ++acScans;
    }
    QVERIFY(acScans >= 2);
    QVERIFY2(!loadBytes(poisoned).ok(), "the whole picture needs its AC scans");
    const picture::Picture small = loadBytes(poisoned, thumbnailFit);
    QVERIFY2(small.ok(), qPrintable(small.error));
    QCOMPARE(small.image, wholeFileThumbnail(bytes));
}

// A 1/4 thumbnail of a progressive file decodes the luma's DC and first low AC scan only: with
// the others made undecodable the whole picture fails, and the thumbnail stays close to the one
// the whole file gives (its low AC short of their last bits, the high AC missing).
void TestJpeg::lowAcScansGiveTheQuarter()
{
    const QByteArray bytes = encodeProgressive(photoLike(QSize(2048, 1365)), 90, {2, 2});
    QByteArray poisoned = bytes;
    const QList<Scan> scans = scansOf(bytes);
    const int luma = scans.first().component;
    int skipped = 0, kept = 0;
    for (const Scan& scan : scans) {
        if (scan.ss == 0 || scan.component != luma)
            continue;
        if (scan.ah == 0 && scan.se <= 5) {
            ++kept;
            continue;
        }
        const int tables = scan.header + 6;
        poisoned[tables] = char((uchar(poisoned[tables]) & 0xf0) | 3);
        ++skipped;
    }
    QVERIFY(kept == 1 && skipped >= 2);
    QVERIFY2(!loadBytes(poisoned).ok(), "the whole picture needs its AC scans");
    const picture::Picture small = loadBytes(poisoned, thumbnailFit);
    QVERIFY2(small.ok(), qPrintable(small.error));
    const QImage whole = wholeFileThumbnail(bytes);
    QCOMPARE(small.image.size(), whole.size());
    QVERIFY(small.image != whole);
    const double db = psnr(small.image, whole);
    qInfo("PSNR %.1f dB", db);
    QVERIFY2(db >= 44, qPrintable(QString::number(db)));
}

void TestJpeg::fallsBackToTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QImage large = photoLike(QSize(3200, 2400));
    const QByteArray progressive = encodeProgressive(large, 90, {2, 2});
    const QList<Scan> scans = scansOf(progressive);
    const auto refinement = std::find_if(scans.begin(), scans.end(),
                                         [](const Scan& s) { return s.ss == 0 && s.ah > 0; });
    QVERIFY(scans.size() > 5 && scans.first().ss == 0 && refinement != scans.end());
    const Scan& first = scans.first();
    QTest::newRow("arithmetic-coded") << encodeProgressive(large, 90, {2, 2, 0, true});
    QTest::newRow("dc-refinement-missing")
        << QByteArray(progressive)
               .remove(refinement->header, refinement->dataEnd - refinement->header);
    QTest::newRow("dc-scan-cut-short") << QByteArray(progressive)
                                              .remove((first.dataBegin + first.dataEnd) / 2,
                                                      (first.dataEnd - first.dataBegin) / 2);
    QTest::newRow("cut-before-dc-refinement") << progressive.left(refinement->header);
    // Only 1/8 and 1/4 scale decode from some of the scans; 1/4 only with a first scan of the
    // lowest AC coefficients of every component it does not keep whole.
    QTest::newRow("scaled-to-a-half") << encodeProgressive(photoLike(QSize(1200, 900)), 90, {2, 2});
    const QByteArray quarter = encodeProgressive(photoLike(QSize(2048, 1365)), 90, {2, 2});
    const QList<Scan> quarterScans = scansOf(quarter);
    const auto low = std::find_if(quarterScans.begin(), quarterScans.end(), [&](const Scan& s) {
        return s.component == quarterScans.first().component && s.ss == 1 && s.ah == 0;
    });
    QVERIFY(low != quarterScans.end());
    QTest::newRow("quarter-low-scan-missing")
        << QByteArray(quarter).remove(low->header, low->dataEnd - low->header);
}

// What the DC scans cannot give exactly is decoded from the whole file, as libjpeg does it,
// and the load holds the coefficient buffers of the budget once, however far the DC decode got
// before it gave up.
void TestJpeg::fallsBackToTheWholeFile()
{
    QFETCH(QByteArray, bytes);
    picture::MemoryLease lease;
    picture::Request request;
    request.path = QStringLiteral("memory.jpg");
    request.fit = thumbnailFit;
    const picture::Picture small = picture::detail::loadJpeg(
        {reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()}, request);
    QVERIFY2(small.ok(), qPrintable(small.error));
    QCOMPARE(small.image, wholeFileThumbnail(bytes));
    QCOMPARE(lease.held(), coefficientBytes(bytes));
}

// Files on disk are streamed to libjpeg in chunks, not read whole: every way through that
// source (chunk edges, a marker skipped past the buffered bytes, an early end) must give the
// pixels of the same bytes decoded from memory.
void TestJpeg::fileReadsLikeMemory_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fit");
    const QByteArray baseline = encode(photoLike(QSize(3200, 2400)), 95); // reduced at 1/8
    const QByteArray progressive = encode(photoLike(QSize(1200, 900)), 95, true);
    const QByteArray dcScans = encode(photoLike(QSize(3200, 2400)), 95, true);
    QVERIFY(baseline.size() > 3 * 64 * 1024 && progressive.size() > 3 * 64 * 1024);
    // Two APP15 segments of the largest size right after SOI: libjpeg skips them, the first
    // one past the bytes the loader read ahead. Their payload is EOI markers, so a skip that
    // lands anywhere else ends the image.
    const QByteArray app15 = QByteArray("\xff\xef\xff\xff", 4) +
                             QByteArray("\xff\xd9", 2).repeated((0xffff - 2) / 2) + 'x';
    const QByteArray skipped = baseline.left(2) + app15 + app15 + baseline.mid(2);
    QTest::newRow("baseline-reduced") << baseline << true;
    QTest::newRow("baseline-full") << baseline << false;
    QTest::newRow("progressive-reduced") << progressive << true;
    QTest::newRow("progressive-full") << progressive << false;
    QTest::newRow("turned-reduced") << withOrientation(baseline, 6, true) << true;
    QTest::newRow("skipped-marker") << skipped << true;
    QTest::newRow("cut-baseline") << baseline.left(baseline.size() * 6 / 10) << true;
    QTest::newRow("cut-progressive") << progressive.left(progressive.size() / 2) << false;
    QTest::newRow("cut-in-skipped-marker") << skipped.left(100000) << true;
    QTest::newRow("progressive-dc-scans") << dcScans << true;
    QTest::newRow("cut-progressive-dc-scans") << dcScans.left(dcScans.size() * 6 / 10) << true;
}

void TestJpeg::fileReadsLikeMemory()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fit);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    QVERIFY(testfile::write(path, bytes));
    const picture::Picture memory = loadBytes(bytes, fit ? thumbnailFit : nullptr);
    const picture::Picture file = loadPath(path, fit);
    QCOMPARE(file.error, memory.error);
    QCOMPARE(file.fullSize, memory.fullSize);
    QCOMPARE(file.image, memory.image);
}

void TestJpeg::hugeHeaderFailsAtOnce()
{
    QByteArray bytes = encode(quadrants(QSize(16, 16)));
    // Rewrite the frame header's size to 60000 x 60000.
    const int sof = int(bytes.indexOf(QByteArray("\xff\xc0", 2)));
    QVERIFY(sof > 0);
    for (int at : {sof + 5, sof + 7}) {
        bytes[at] = char(0xea);
        bytes[at + 1] = char(0x60);
    }
    const picture::Picture pic = loadBytes(bytes);
    QVERIFY(!pic.ok());
    QVERIFY2(pic.error.contains(QStringLiteral("large")), qPrintable(pic.error));
}

void TestJpeg::endlessScansFail()
{
    // A progressive file whose last scan repeats hundreds of times: each pass redoes the whole
    // picture, so such a file is stopped instead of taking minutes.
    const QByteArray bytes = encode(photoLike(QSize(64, 64)), 90, true);
    const int lastScan = int(bytes.lastIndexOf(QByteArray("\xff\xda", 2)));
    QVERIFY(lastScan > 0 && bytes.endsWith("\xff\xd9"));
    const QByteArray scan = bytes.mid(lastScan, bytes.size() - 2 - lastScan);
    QVERIFY2(loadBytes(bytes.left(lastScan) + scan.repeated(20) + "\xff\xd9").ok(),
             "a few repeated scans are harmless");
    const picture::Picture pic = loadBytes(bytes.left(lastScan) + scan.repeated(600) + "\xff\xd9");
    QVERIFY(!pic.ok());
    QVERIFY2(pic.error.contains(QStringLiteral("scans")), qPrintable(pic.error));
}

// Multi-scan files get their coefficient buffers mapped from the system: every way a decode
// ends (done, given up for the whole file, stopped by an error) must unmap them.
void TestJpeg::coefficientBuffersAreGivenBack_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fit");
    QTest::addColumn<bool>("loads");
    const QByteArray progressive = encodeProgressive(photoLike(QSize(3200, 2400)), 90, {2, 2});
    const Scan first = scansOf(progressive).first();
    QTest::newRow("whole-picture") << progressive << false << true;
    QTest::newRow("dc-scans") << progressive << true << true;
    QTest::newRow("dc-decode-gives-up")
        << QByteArray(progressive)
               .remove((first.dataBegin + first.dataEnd) / 2, (first.dataEnd - first.dataBegin) / 2)
        << true << true;
    const QByteArray small = encode(photoLike(QSize(64, 64)), 90, true);
    const int lastScan = int(small.lastIndexOf(QByteArray("\xff\xda", 2)));
    const QByteArray scan = small.mid(lastScan, small.size() - 2 - lastScan);
    QTest::newRow("stopped-by-an-error")
        << small.left(lastScan) + scan.repeated(600) + "\xff\xd9" << false << false;
}

void TestJpeg::coefficientBuffersAreGivenBack()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fit);
    QFETCH(bool, loads);
    QCOMPARE(loadBytes(bytes, fit ? thumbnailFit : nullptr).ok(), loads);
    const qint64 before = mappedKiB();
    QVERIFY(before > 0);
    constexpr int kLoads = 20;
    for (int i = 0; i < kLoads; ++i)
        QCOMPARE(loadBytes(bytes, fit ? thumbnailFit : nullptr).ok(), loads);
    // Each load maps at least 2 MiB a component: kept, they would add 120 MiB or more.
    const qint64 grown = mappedKiB() - before;
    QVERIFY2(grown < 32 * 1024, qPrintable(QString::number(grown)));
}

void TestJpeg::parallelLoadsAgree()
{
    QList<QByteArray> files;
    for (int i = 0; i < 4; ++i)
        files << withOrientation(encode(photoLike(QSize(800 + 64 * i, 600)), 85, i % 2), 1 + i,
                                 i % 2);
    QList<QImage> expected;
    for (const QByteArray& f : files)
        expected << loadBytes(f, thumbnailFit).image;
    QList<QByteArray> many;
    for (int round = 0; round < 6; ++round)
        many << files;
    const QList<QImage> got = QtConcurrent::blockingMapped(
        many, [](const QByteArray& f) { return loadBytes(f, thumbnailFit).image; });
    for (int i = 0; i < got.size(); ++i)
        QCOMPARE(got[i], expected[i % files.size()]);
}

void TestJpeg::manyLargeProgressiveLoads()
{
    // 4000 x 3000 at 4:4:4 needs about 70 MB of coefficients: more than one at a time waits
    // for a slot, and every load, in sequence or side by side, must get one and give it back.
    QImage img(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            row[x] = qRgb(x * 255 / img.width(), y * 255 / img.height(), (x ^ y) & 0x3f);
    }
    const QByteArray bytes = encodeProgressive(img, 50, {});
    const picture::Picture first = loadBytes(bytes, thumbnailFit);
    QVERIFY2(first.ok(), qPrintable(first.error));
    QCOMPARE(first.fullSize, img.size());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(loadBytes(bytes, thumbnailFit).image, first.image);
    const QList<QByteArray> many(6, bytes);
    const QList<QImage> got = QtConcurrent::blockingMapped(
        many, [](const QByteArray& f) { return loadBytes(f, thumbnailFit).image; });
    for (const QImage& image : got)
        QCOMPARE(image, first.image);
}

QTEST_MAIN(TestJpeg)
#include "tst_jpeg.moc"
