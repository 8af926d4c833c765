/*
 * Draws pictures into the 64 x 64 thumbnail tile and compares the result with expected sizes,
 * positions and colours. One form serves the whole run: it is built on a settings file in a
 * temporary folder, and each test puts a picture into its load box, has it drawn into its
 * thumbnail box and reads the pixels back from that box's canvas. Because the boxes keep their
 * contents between tests, a test may rely only on what it has drawn itself.
 */
#include "../common/settings_file.h"
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace pikora;

namespace {
const QColor kImage(200, 40, 60);

// Without `fullSize` the picture counts as unreduced. The default QSize is -1 x -1, hence invalid,
// and the image's own size is taken; 124 x 1 is valid and is kept even beside a null image.
picture::Picture pictureOf(const QImage& image, QSize fullSize = {})
{
    picture::Picture pic;
    pic.image = image;
    pic.fullSize = fullSize.isValid() ? fullSize : image.size();
    return pic;
}

QImage uniform(QSize size, const QColor& color, QImage::Format format = QImage::Format_RGB32)
{
    QImage img(size, format);
    // A new QImage has uninitialised pixels, so the fill must come before any use.
    img.fill(color);
    return img;
}

// Converting to RGB32 drops the alpha channel, so colours compare by their red, green and blue
// alone.
QImage plain(PictureBox& box)
{
    return box.canvas().convertToFormat(QImage::Format_RGB32);
}
} // namespace

class TestDrawThumbnail : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        form_ = std::make_unique<frmPikora>(testfile::settingsIn(dir_));
        face_ = form_->palette().color(QPalette::Button);
        // The pixel checks tell tile, image and frame apart by colour only; if the theme's button
        // face matched either of the others, a misplaced picture could pass.
        QVERIFY(face_ != kImage && face_ != QColor(Qt::black));
    }
    // The form goes first, while the temporary folder that holds its settings still exists.
    void cleanupTestCase() { form_.reset(); }

    void geometryOnPixels_data();
    void geometryOnPixels();
    void transparentSourceShowsWindowBackground();
    void reducedPictureIsDrawnAsDelivered();

private:
    void draw(const picture::Picture& pic)
    {
        form_->picLoad->setPicture(pic);
        form_->DrawThumbnail(*form_->picLoad, *form_->picThumb);
    }

    // Declared before `form_`, so it is also destroyed after it.
    QTemporaryDir dir_;
    std::unique_ptr<frmPikora> form_;
    QColor face_;
};

void TestDrawThumbnail::geometryOnPixels_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("scaled");
    QTest::addColumn<QPoint>("pos");

    QTest::newRow("wide-100x50") << QSize(100, 50) << QSize(62, 31) << QPoint(1, 16);
    QTest::newRow("tall-50x100") << QSize(50, 100) << QSize(31, 62) << QPoint(16, 1);
    QTest::newRow("square-tie-height-rule") << QSize(200, 200) << QSize(62, 62) << QPoint(1, 1);
    QTest::newRow("exact-fit-not-scaled") << QSize(62, 62) << QSize(62, 62) << QPoint(1, 1);
    QTest::newRow("one-over-63x10") << QSize(63, 10) << QSize(62, 10) << QPoint(1, 27);
    QTest::newRow("small-not-enlarged-32") << QSize(32, 32) << QSize(32, 32) << QPoint(16, 16);
    QTest::newRow("single-pixel") << QSize(1, 1) << QSize(1, 1) << QPoint(31, 31);
    // 5 * 62 / 124 is exactly 2.5, which goes to the even 2. The offset (64 - 2) / 2 is 31.
    QTest::newRow("124x5-2.5-to-even") << QSize(124, 5) << QSize(62, 2) << QPoint(1, 31);
    // This row and the next both come to 46.5 on paper, yet expect 46 and 47. Rounding half to
    // even would give 46 twice, so the pair holds only if the ratio is computed in single
    // precision; switching to double would break it.
    QTest::newRow("640x480-single-below-46.5") << QSize(640, 480) << QSize(62, 46) << QPoint(1, 9);
    QTest::newRow("800x600-single-above-46.5") << QSize(800, 600) << QSize(62, 47) << QPoint(1, 8);
    // 62 / 124 is 0.5, which rounds to the even 0: no image row remains, but the frame is still
    // drawn.
    QTest::newRow("124x1-zero-height-frame-only") << QSize(124, 1) << QSize(62, 0) << QPoint(1, 32);
    QTest::newRow("fits-one-way-30x100") << QSize(30, 100) << QSize(19, 62) << QPoint(22, 1);
}

void TestDrawThumbnail::geometryOnPixels()
{
    QFETCH(QSize, source);
    QFETCH(QSize, scaled);
    QFETCH(QPoint, pos);

    // The calculation is checked before the drawing, so wrong numbers are reported as such and not
    // as a wrong pixel.
    const ThumbnailGeometry g = thumbnailGeometry(source);
    QCOMPARE(QSize(g.w, g.h), scaled);
    QCOMPARE(QPoint(g.x, g.y), pos);

    // Something else first: each drawing starts afresh.
    draw(pictureOf(uniform(QSize(200, 200), Qt::green)));
    draw(pictureOf(uniform(source, kImage)));

    QCOMPARE(form_->picThumb->size(), QSize(64, 64));
    const QImage out = plain(*form_->picThumb);
    QCOMPARE(out.size(), QSize(64, 64));
    const QRect image(pos, scaled);
    // Both corners given to QRect are inclusive, so the outline lies one pixel outside the image
    // on every side. For 100 x 50 the image covers x 1 to 62 and y 16 to 46, the outline (0, 15)
    // to (63, 47). At zero height the image rectangle contains no point and the outline is the two
    // rows 31 and 32.
    const QRect outline(pos - QPoint(1, 1),
                        QPoint(pos.x() + scaled.width(), pos.y() + scaled.height()));
    QCOMPARE(out.pixelColor(outline.topLeft()), QColor(Qt::black));
    QCOMPARE(out.pixelColor(outline.bottomRight()), QColor(Qt::black));
    QCOMPARE(out.pixelColor(outline.topRight()), QColor(Qt::black));
    QCOMPARE(out.pixelColor(outline.bottomLeft()), QColor(Qt::black));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const QPoint p(x, y);
            QColor want = face_;
            if (image.contains(p))
                want = kImage;
            else if (outline.contains(p))
                want = Qt::black; // inside the outline but not the image: the frame itself
            if (out.pixelColor(p) != want)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(out.pixelColor(p).name(), want.name())));
        }
    }
}

// The load box holds the picture over its back colour, the window background: that is what
// shows through, not the tile's button face.
void TestDrawThumbnail::transparentSourceShowsWindowBackground()
{
    const QColor back = form_->picLoad->backColor();
    QCOMPARE(back, form_->palette().color(QPalette::Base));
    // With equal colours the test could not tell which of the two shows through.
    QVERIFY(back != face_);
    // Fully transparent on the left half, half-covered black on the right half.
    QImage src(100, 100, QImage::Format_ARGB32);
    src.fill(Qt::transparent);
    for (int y = 0; y < 100; ++y)
        for (int x = 50; x < 100; ++x)
            src.setPixel(x, y, qRgba(0, 0, 0, 128));
    draw(pictureOf(src));
    const QImage out = plain(*form_->picThumb);
    // The source is scaled to 62 x 62 at (1, 1), so its halves meet near x = 32. Sampling at 10
    // and 50 stays clear of pixels blended by the scaling.
    QCOMPARE(out.pixelColor(10, 32), back);
    const QColor half = out.pixelColor(50, 32);
    // Black at alpha 128 leaves 127 / 255 of the background, for instance 127 of 255; the
    // tolerance of 2 absorbs rounding in blending and scaling.
    const auto near = [](int got, int want) { return std::abs(got - want) <= 2; };
    QVERIFY2(near(half.red(), back.red() * 127 / 255) &&
                 near(half.green(), back.green() * 127 / 255) &&
                 near(half.blue(), back.blue() * 127 / 255),
             qPrintable(half.name()));
    QCOMPARE(out.pixelColor(0, 0), QColor(Qt::black));
}

void TestDrawThumbnail::reducedPictureIsDrawnAsDelivered()
{
    // The loader hands over a 62 x 46 reduction of a 640 x 480 photo: the geometry comes from
    // the full size, and the pixels are used as they are (left half red, right half blue).
    QImage reduced(62, 46, QImage::Format_RGB32);
    reduced.fill(Qt::blue);
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 31; ++x)
            reduced.setPixel(x, y, qRgb(255, 0, 0));
    draw(pictureOf(reduced, QSize(640, 480)));
    const QImage out = plain(*form_->picThumb);
    // At (1, 9) the reduction covers x 1 to 62 and y 9 to 54, with red up to x = 31 and blue from
    // 32. A second scaling would blur or shift that sharp edge.
    QCOMPARE(out.pixelColor(1, 9), QColor(Qt::red));
    QCOMPARE(out.pixelColor(31, 54), QColor(Qt::red));
    QCOMPARE(out.pixelColor(32, 9), QColor(Qt::blue));
    QCOMPARE(out.pixelColor(62, 54), QColor(Qt::blue));
    QCOMPARE(out.pixelColor(0, 8), QColor(Qt::black));
    QCOMPARE(out.pixelColor(63, 55), QColor(Qt::black));
    QCOMPARE(out.pixelColor(32, 56), face_);

    // Reduced to no height at all: only the frame.
    draw(pictureOf(QImage(), QSize(124, 1)));
    const QImage frameOnly = plain(*form_->picThumb);
    // 124 x 1 becomes 62 x 0 at (1, 32), so the frame fills rows 31 and 32 and the rows on either
    // side keep the button face.
    QCOMPARE(frameOnly.pixelColor(0, 31), QColor(Qt::black));
    QCOMPARE(frameOnly.pixelColor(63, 32), QColor(Qt::black));
    QCOMPARE(frameOnly.pixelColor(10, 30), face_);
    QCOMPARE(frameOnly.pixelColor(10, 33), face_);
}

QTEST_MAIN(TestDrawThumbnail)
#include "tst_draw_thumbnail.moc"
