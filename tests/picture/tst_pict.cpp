// QuickDraw pictures, drawn by the metafile helper: hand-built pictures of a 75 x 36 point frame
// (a 100 x 48 pixel picture), damaged ones, and a corpus chart.
#include "../common/load_bytes.h"
#include "../common/metafile_helper.h"
#include "picture/loader.h"

#include <QFile>
#include <QtTest>

using namespace pikora;

namespace {

using testload::loadBytes;

void be16(QByteArray& b, int v)
{
    b.append(char((v >> 8) & 0xFF)).append(char(v & 0xFF));
}
void be32(QByteArray& b, qint64 v)
{
    be16(b, int((v >> 16) & 0xFFFF));
    be16(b, int(v & 0xFFFF));
}

// An opcode and its data as words.
QByteArray op(int code, std::initializer_list<int> words = {})
{
    QByteArray b;
    be16(b, code);
    for (int w : words)
        be16(b, w);
    return b;
}

// A version 2 picture of a frame (top, left, bottom, right) in points, with an extended header
// at 72 DPI; `end` adds the end opcode, `macHeader` the 512 bytes a Mac file starts with.
QByteArray pict2(const QByteArray& ops, bool end = true, bool macHeader = false, int right = 75,
                 int bottom = 36)
{
    QByteArray b;
    for (int v : {0, 0, 0, bottom, right})
        be16(b, v);
    b += op(0x0011, {0x02FF}) + op(0x0C00, {0xFFFE, 0});
    be32(b, 72 << 16);
    be32(b, 72 << 16);
    for (int v : {0, 0, bottom, right})
        be16(b, v);
    be32(b, 0);
    b += ops;
    if (end) {
        if (b.size() & 1)
            b.append('\0');
        b += op(0x00FF);
    }
    return macHeader ? QByteArray(512, '\0') + b : b;
}

const QByteArray red = op(0x001A, {0xFFFF, 0, 0});
// PaintRect over points 0 to 30 across and 9 to 27 down: pixels 0 to 40 and 12 to 36.
const QByteArray leftRect = op(0x0031, {9, 0, 27, 30});

// A pixel map's fields after its bounds, for pixels of `size` bits in `components` parts.
QByteArray pixMap(int packType, int pixelType, int size, int components, int componentSize)
{
    QByteArray b;
    for (int v : {0, packType, 0, 0, 72, 0, 72, 0, pixelType, size, components, componentSize, 0, 0,
                  0, 0, 0, 0})
        be16(b, v);
    return b;
}

// A colour table of one entry: colour 0 is red.
QByteArray redTable()
{
    QByteArray b;
    for (int v : {0, 0, 0, 0, 0, 0xFFFF, 0, 0})
        be16(b, v);
    return b;
}

// Two rows of eight red pixels drawn over the left or right half of the frame.
QByteArray bits(int opcode, int rowBytes, const QByteArray& map, const QByteArray& row, bool right)
{
    QByteArray b = op(opcode, opcode == 0x9A ? std::initializer_list<int>{0, 0xFF}
                                             : std::initializer_list<int>{});
    for (int v : {rowBytes, 0, 0, 2, 8})
        be16(b, v);
    b += map;
    for (int v : {0, 0, 2, 8, 0, right ? 38 : 0, 36, right ? 75 : 37, 0})
        be16(b, v);
    return b + row + row;
}

bool reddish(QRgb p)
{
    return qAlpha(p) > 128 && qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80;
}

int redPixels(const QImage& image, const QRect& area)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += reddish(image.pixel(x, y));
    return n;
}

QByteArray corpusFile(const QString& name)
{
    QFile f(QDir(QStringLiteral(PIKORA_CORPUS_DIR)).filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

class TestPict : public QObject {
    Q_OBJECT
private slots:

    // Each row draws red inside `ink` and leaves `clear` without any: a wrong data length,
    // coordinate order or alignment moves, loses or spills the red.
    void draws_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QRect>("ink");
        QTest::addColumn<QPoint>("clear");
        const QRect left(4, 16, 30, 16), right(64, 8, 32, 32);
        QTest::newRow("rectangle") << pict2(red + leftRect) << left << QPoint(80, 24);
        QTest::newRow("behind a Mac file header")
            << pict2(red + leftRect, true, true) << left << QPoint(80, 24);
        // Points are stored vertical first: swapped, the polygon lies below the frame.
        QTest::newRow("polygon") << pict2(red + op(0x0071, {30, 0, 45, 36, 75, 0, 45, 0, 75, 36, 75,
                                                            36, 45, 0, 45}))
                                 << right << QPoint(20, 24);
        QTest::newRow("line with a pen of 4 x 4 points")
            << pict2(red + op(0x0007, {4, 4}) + op(0x0020, {14, 0, 14, 75})) << QRect(10, 20, 80, 4)
            << QPoint(50, 8);
        QTest::newRow("short lines from the pen's place")
            << pict2(red + op(0x0007, {6, 6}) + op(0x0022, {15, 45, 0}) + op(0x0023, {0x1E00}))
            << QRect(64, 22, 32, 4) << QPoint(20, 24);
        QTest::newRow("oval") << pict2(red + op(0x0051, {0, 45, 36, 75})) << QRect(75, 20, 10, 8)
                              << QPoint(62, 2);
        QTest::newRow("frame of a rectangle with a pen of 3")
            << pict2(red + op(0x0007, {3, 3}) + op(0x0030, {9, 0, 27, 30})) << QRect(1, 13, 2, 22)
            << QPoint(20, 24);
        QTest::newRow("clip to the left half")
            << pict2(red + op(0x0001, {10, 0, 0, 36, 37}) + op(0x0031, {0, 0, 36, 75}))
            << QRect(0, 0, 48, 48) << QPoint(52, 24);
        // TxFace's one byte is padded to the next word.
        QTest::newRow("opcode after one byte of data")
            << pict2(red + op(0x0004) + QByteArray(1, '\x01') + QByteArray(1, '\0') + leftRect)
            << left << QPoint(80, 24);
        QByteArray skipped = op(0x0200, {1, 2});                  // reserved, 4 bytes
        skipped += op(0x00A1, {100, 3}) + QByteArray("abc\0", 4); // comment, padded
        skipped += op(0x00A0, {151});                             // short comment
        skipped += op(0x0092, {4, 0x0031, 0});                    // reserved, word length
        skipped += op(0x00D0) + QByteArray(3, '\0') + QByteArray(1, '\x02') + op(0x0031); // long
        skipped += op(0x8100) + QByteArray(3, '\0') + QByteArray(1, '\x02') + op(0x0031);
        skipped += op(0x00B0) + op(0x8000) + op(0x0017) + op(0x002E, {2, 0x0031}); // fixed lengths
        QTest::newRow("opcodes that are stepped over")
            << pict2(red + skipped + leftRect) << left << QPoint(80, 24);
        QByteArray text = red + op(0x000D, {24}) + op(0x0028, {30, 4});
        text += QByteArray("\x02MM", 3);
        QTest::newRow("text") << pict2(text) << QRect(8, 22, 44, 16) << QPoint(90, 24);
        QByteArray v1;
        for (int v : {0, 0, 0, 36, 75})
            be16(v1, v);
        v1 += QByteArray("\x11\x01\x0E\x00\x00\x00\xCD\x31", 8); // version 1, red, PaintRect
        for (int v : {9, 0, 27, 30})
            be16(v1, v);
        v1 += QByteArray("\xFF", 1);
        QTest::newRow("version 1") << v1 << left << QPoint(80, 24);

        const QRect leftHalf(4, 4, 40, 40);
        QTest::newRow("one-bit bitmap in the foreground colour")
            << pict2(red + bits(0x90, 1, {}, QByteArray("\xFF", 1), false)) << leftHalf
            << QPoint(80, 24);
        QTest::newRow("packed bitmap of 8-bit colours")
            << pict2(bits(0x98, 0x8000 | 8, pixMap(0, 0, 8, 1, 8) + redTable(),
                          QByteArray("\x02\xF9\x00", 3), false))
            << leftHalf << QPoint(80, 24);
        QTest::newRow("16-bit pixels packed by words")
            << pict2(bits(0x9A, 0x8000 | 16, pixMap(3, 16, 16, 3, 5),
                          QByteArray("\x03\xF9\x7C\x00", 4), true))
            << right << QPoint(20, 24);
        QTest::newRow("32-bit pixels packed by components")
            << pict2(bits(0x9A, 0x8000 | 32, pixMap(4, 16, 32, 3, 8),
                          QByteArray("\x06\xF9\xFF\xF9\x00\xF9\x00", 7), true))
            << right << QPoint(20, 24);
    }
    void draws()
    {
        QFETCH(QByteArray, file);
        QFETCH(QRect, ink);
        QFETCH(QPoint, clear);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(100, 48));
        QCOMPARE(p.image.size(), QSize(100, 48));
        const int inked = redPixels(p.image, ink);
        QVERIFY2(inked * 4 >= ink.width() * ink.height(), qPrintable(QString::number(inked)));
        QCOMPARE(qAlpha(p.image.pixel(clear)), 0);
    }

    // Damaged pictures: what was drawn before the damage is shown ("red" at the left), or the
    // load fails with the reason given, and the helper never crashes or hangs.
    void damaged_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("outcome");
        const QByteArray before = red + leftRect;
        QTest::newRow("polygon claiming 16381 points, holding two")
            << pict2(before + op(0x0071, {0xFFFF, 0, 0, 10, 10, 1, 1, 5, 5}), false) << "red";
        QTest::newRow("comment longer than the file")
            << pict2(before + op(0x00A1, {100, 60000}) + QByteArray(10, 'x'), false) << "red";
        QTest::newRow("long length of 4 GB")
            << pict2(before + op(0x8100) + QByteArray(4, '\xFF') + QByteArray(10, 'x')) << "red";
        QTest::newRow("region shorter than its own header")
            << pict2(before + op(0x0001, {4}) + leftRect) << "red";
        QTest::newRow("cut inside an opcode")
            << pict2(before + QByteArray(1, '\0'), false) << "red";
        QTest::newRow("cut inside a rectangle")
            << pict2(before + op(0x0031, {0, 0}), false) << "red";
        QTest::newRow("no end opcode") << pict2(before, false) << "red";
        QTest::newRow("text longer than the file") << pict2(before + op(0x0028, {30, 4}) +
                                                                QByteArray("\xFF"
                                                                           "M",
                                                                           2),
                                                            false)
                                                   << "red";
        // A packed bitmap of 32767 rows of 300 bytes, cut after its first rows.
        QByteArray cut = op(0x0098, {0x8000 | 300, 0, 0, 32767, 150});
        cut += QByteArray(36, '\0') + QByteArray(6, '\0') + op(0xFFFF) + QByteArray(18, '\0');
        cut += op(4) + QByteArray(4, 'x') + op(4) + QByteArray(4, 'x');
        QTest::newRow("packed bitmap cut short") << pict2(before + cut, false) << "red";
        // A run of 128 bytes in a row of 8, and a literal run past the row's byte count.
        QTest::newRow("PackBits runs longer than their row")
            << pict2(before + bits(0x98, 0x8000 | 8, pixMap(0, 0, 8, 1, 8) + redTable(),
                                   QByteArray("\x03\x81\x00\x7F", 4), true))
            << "red";
        QByteArray fills;
        for (int i = 0; i < 20000; ++i)
            fills += op(0x0039); // PaintSameRect
        QTest::newRow("twenty thousand fills of a large picture")
            << pict2(before + op(0x0031, {0, 0, 20000, 32000}) + fills, true, false, 32000, 32000)
            << "red";
        QTest::newRow("nothing drawn")
            << pict2(op(0x00A0, {150}) + op(0x001A, {0, 0, 0})) << "no drawing";
        QTest::newRow("frame of no area") << pict2(before, true, false, 0, 36) << "unknown format";
        QByteArray noVersion = pict2(before);
        noVersion[12] = 0x01;
        QTest::newRow("version opcode without its version") << noVersion << "unknown format";
        QTest::newRow("Mac file header over something else")
            << QByteArray(512, '\0') + QByteArray(600, 'x') << "unknown format";
    }
    void damaged()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, outcome);
        const picture::Picture p = loadBytes(file);
        if (outcome != QLatin1String("red")) {
            QVERIFY(!p.ok());
            QVERIFY2(p.error.contains(outcome), qPrintable(p.error));
            return;
        }
        QVERIFY2(p.ok(), qPrintable(p.error));
        const QSize s = p.image.size();
        QVERIFY(reddish(p.image.pixel(s.width() * 20 / 100, s.height() / 2)));
    }

    // A bar chart whose labels, bars, error lines and grid LibreOffice draws: ink over the chart
    // in each of the file's colours, as stored in the corpus and behind a Mac file header.
    void corpusChart_data()
    {
        QTest::addColumn<bool>("macHeader");
        QTest::newRow("as stored") << false;
        QTest::newRow("behind a Mac file header") << true;
    }
    void corpusChart()
    {
        QFETCH(bool, macHeader);
        const QByteArray file =
            corpusFile(QStringLiteral("emf/libreoffice/vcl-data/inch-size.emf"));
        if (file.isEmpty())
            QFAIL("test fixture missing under tests/data/corpus");
        const picture::Picture p = loadBytes(macHeader ? QByteArray(512, '\0') + file : file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(532, 483)); // a frame of 399 x 362 points
        const QImage& image = p.image;
        int black = 0, navy = 0, silver = 0, labels = 0;
        for (int y = image.height() / 10; y < image.height() * 9 / 10; ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                if (qAlpha(c) < 200)
                    continue;
                const int r = qRed(c), g = qGreen(c), b = qBlue(c);
                if (r < 40 && g < 40 && b < 40)
                    ++black;
                if (r < 40 && g < 40 && b > 100)
                    ++navy;
                if (std::abs(r - 192) < 16 && std::abs(g - 192) < 16 && std::abs(b - 192) < 16)
                    ++silver;
                if (x < image.width() / 5 && r < 128)
                    ++labels; // the city names, left of the axis
            }
        }
        const QString counts = QStringLiteral("black %1 navy %2 silver %3 labels %4")
                                   .arg(black)
                                   .arg(navy)
                                   .arg(silver)
                                   .arg(labels);
        QVERIFY2(black > 2000 && navy > 200 && silver > 1500 && labels > 1200, qPrintable(counts));
    }
};

QTEST_MAIN(TestPict)
#include "tst_pict.moc"
