// The tiles' drawings of real files, as the build makes them: each picture as the load box
// holds it, over the window background.
#include "../common/settings_file.h"
#include "main_window/frmPikora.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <jpeglib.h>
#include <vector>

using namespace pikora;

namespace {

// 2 x 1 screens with red and green in the global palette; every pixel's code follows a clear.
const QByteArray kTwoBlocks("GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\xff\x00"
                            ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"
                            ",\x01\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00;",
                            50);
// One block of red and the transparent green.
const QByteArray kHalfTransparent("GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\xff\x00"
                                  "!\xf9\x04\x01\x00\x00\x01\x00"
                                  ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x04\x53\x00;",
                                  43);

// 32 x 32 blue with 4 x 4 transparent corners, as an icon.
QByteArray iconWithClearCorners()
{
    // The format needs an alpha channel, as the value 0 set in the corners means fully
    // transparent.
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if ((x < 4 || x >= 28) && (y < 4 || y >= 28))
                image.setPixel(x, y, 0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "ico");
    // A failed write gives an empty array, which tileShowsTheLoadBox turns down before it makes a
    // file.
    return writer.write(image) ? bytes : QByteArray();
}

// 16 x 16 of the stored inks C=255 M=0 Y=0 K=255, without Adobe's marker.
QByteArray cmykWithoutMarker()
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long length = 0;
    // The library allocates the output and may move it while it grows, so out and length hold the
    // final values only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &out, &length);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // The defaults are derived from in_color_space, so that is set first. Quality and the marker
    // flag come after, because this call would overwrite them; for CMYK it turns the Adobe marker
    // on.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    c.write_Adobe_marker = FALSE;
    jpeg_start_compress(&c, TRUE);
    // The vector starts out zeroed, so only C and K need setting and M and Y stay 0.
    std::vector<JSAMPLE> row(16 * 4);
    for (int x = 0; x < 16; ++x) {
        row[size_t(x) * 4] = 255;
        row[size_t(x) * 4 + 3] = 255;
    }
    // jpeg_write_scanlines moves next_scanline on, and the same row is handed over 16 times.
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // Copies the data before the buffer is released; the buffer belongs to the caller and comes
    // from malloc, hence free().
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(length));
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

} // namespace

// Each row writes one small file, lets a form load its folder and compares chosen points of the
// first tile with the expected colours.
class TestThumbnailPixels : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Points of the 64 x 64 drawing and what they show: "back" the window background, "face"
    // the button face, or a colour name.
    void tileShowsTheLoadBox_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<QPoint>>("points");
        QTest::addColumn<QStringList>("expected");
        // A 2 x 1 picture is centred without enlarging and takes (31, 31) and (32, 31). The point
        // (10, 10) lies outside it and its frame.
        QTest::newRow("half-transparent gif")
            << "half.gif" << kHalfTransparent << QList<QPoint>{{31, 31}, {32, 31}, {10, 10}}
            << QStringList{"red", "back", "face"};
        QTest::newRow("gif of two blocks shows both")
            << "two.gif" << kTwoBlocks << QList<QPoint>{{31, 31}, {32, 31}}
            << QStringList{"red", "lime"};
        // The 32 x 32 icon covers 16 to 47 both ways. (20, 16) is the first pixel past the 4 pixel
        // corner, and (15, 15) lies on the black frame.
        QTest::newRow("icon with transparent corners")
            << "corners.ico" << iconWithClearCorners()
            << QList<QPoint>{{16, 16}, {47, 47}, {20, 16}, {32, 32}, {15, 15}}
            << QStringList{"back", "back", "blue", "blue", "black"};
        // Inverted, a stored 255 means no ink: no cyan, no black, full magenta and full yellow,
        // which is red. Read the plain way, full black ink would make it black.
        QTest::newRow("cmyk without adobe marker, inverted inks")
            << "cmyk.jpg" << cmykWithoutMarker() << QList<QPoint>{{32, 32}} << QStringList{"red"};
    }
    void tileShowsTheLoadBox()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, file);
        QFETCH(QList<QPoint>, points);
        QFETCH(QStringList, expected);
        QVERIFY(!file.isEmpty());
        // All rows share dir_, so each gets a folder named after its tag, and the first tile can
        // only be this row's file.
        const QString folder = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        QFile f(QDir(folder).filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        // Closing flushes the data, so the form reads the complete file.
        f.close();

        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        // Called directly; the form is never shown here.
        form.LoadThumbnails();
        QCOMPARE(form.optThumb[0].tag, name);
        const QImage tile = form.optThumb[0].picture.image();
        const qreal dpr = tile.devicePixelRatio();
        const QColor back = form.palette().color(QPalette::Base);
        const QColor face = form.palette().color(QPalette::Button);
        // With equal colours the points marked "back" and "face" could not be told apart.
        QVERIFY(back != face);
        for (qsizetype i = 0; i < points.size(); ++i) {
            const QColor want = expected[i] == u"back"   ? back
                                : expected[i] == u"face" ? face
                                                         : QColor(expected[i]);
            // The points are in the tile's logical 64 x 64 grid and are scaled up to image pixels
            // on a denser screen.
            const QColor got = tile.pixelColor(points[i] * dpr);
            // Three steps per channel leave room for JPEG's losses and are far less than the gaps
            // between the named colours.
            const bool near = std::abs(got.red() - want.red()) <= 3 &&
                              std::abs(got.green() - want.green()) <= 3 &&
                              std::abs(got.blue() - want.blue()) <= 3;
            QVERIFY2(near, qPrintable(QStringLiteral("(%1, %2) is %3, not %4")
                                          .arg(points[i].x())
                                          .arg(points[i].y())
                                          .arg(got.name(), want.name())));
        }
    }

private:
    QTemporaryDir dir_;
};

QTEST_MAIN(TestThumbnailPixels)
#include "tst_thumbnail_pixels.moc"
