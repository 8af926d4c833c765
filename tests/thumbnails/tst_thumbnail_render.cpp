#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QtTest>

using namespace pikora;

namespace {
const QColor kFace(0xf0, 0xf0, 0xf0);
const QColor kBackground(0xff, 0xff, 0xff);

picture::Picture solid(QSize size, QColor colour)
{
    picture::Picture p;
    p.fullSize = size;
    p.image = QImage(size, QImage::Format_RGB32);
    p.image.fill(colour);
    return p;
}
} // namespace

class TestThumbnailRender : public QObject {
    Q_OBJECT
private slots:
    // The picture at w x h on (x, y), the frame on the ring around it, the face elsewhere.
    void pixels_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QRect>("drawn");
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("wide") << QSize(100, 50) << QRect(1, 16, 62, 31) << 1.0;
        QTest::newRow("small-not-enlarged") << QSize(32, 32) << QRect(16, 16, 32, 32) << 1.0;
        QTest::newRow("single-precision-640x480") << QSize(640, 480) << QRect(1, 9, 62, 46) << 1.0;
        QTest::newRow("single-precision-800x600") << QSize(800, 600) << QRect(1, 8, 62, 47) << 1.0;
        QTest::newRow("one-pixel") << QSize(1, 1) << QRect(31, 31, 1, 1) << 1.0;
        QTest::newRow("zero-rows-frame-only") << QSize(124, 1) << QRect(1, 32, 62, 0) << 1.0;
        QTest::newRow("tall-double-density") << QSize(30, 100) << QRect(22, 1, 19, 62) << 2.0;
    }
    void pixels()
    {
        QFETCH(QSize, source);
        QFETCH(QRect, drawn);
        QFETCH(qreal, dpr);
        const QImage t = renderThumbnail(solid(source, Qt::red), kFace, kBackground, dpr);
        QCOMPARE(t.size(), QSize(64, 64) * dpr);
        QCOMPARE(t.devicePixelRatio(), dpr);
        const QRect frame = drawn.adjusted(-1, -1, 1, 1);
        for (int y = 0; y < t.height(); ++y) {
            for (int x = 0; x < t.width(); ++x) {
                const QPointF logical((x + 0.5) / dpr, (y + 0.5) / dpr);
                const QColor want = QRectF(drawn).contains(logical)   ? QColor(Qt::red)
                                    : QRectF(frame).contains(logical) ? QColor(Qt::black)
                                                                      : kFace;
                if (t.pixelColor(x, y) != want)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, not %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(t.pixelColor(x, y).name(), want.name())));
            }
        }
    }

    // A picture the loader already reduced is used as it is; a full one is reduced here, and
    // both give the same drawing.
    void reducedAndFullAgree()
    {
        picture::Picture full = solid({640, 480}, Qt::blue);
        picture::Picture reduced = full;
        reduced.image = QImage(thumbnailFit(full.fullSize), QImage::Format_RGB32);
        reduced.image.fill(Qt::blue);
        QCOMPARE(renderThumbnail(full, kFace, kBackground),
                 renderThumbnail(reduced, kFace, kBackground));
        QCOMPARE(thumbnailFitAt(2.0)(QSize(640, 480)), QSize(124, 92));
    }

    // The load box holds the picture over its background: transparency shows that colour,
    // reduced or not; around the picture the button face stays.
    void transparencyShowsTheBackground_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("half"); // the half-transparent blue over it
        QTest::newRow("white window") << QColor(Qt::white) << QColor(0x7f, 0x7f, 0xff);
        QTest::newRow("dark window") << QColor(0x20, 0x30, 0x40) << QColor(0x10, 0x18, 0xa0);
    }
    void transparencyShowsTheBackground()
    {
        QFETCH(QColor, background);
        QFETCH(QColor, half);
        picture::Picture p;
        p.fullSize = {8, 8};
        p.image = QImage(8, 8, QImage::Format_ARGB32_Premultiplied);
        p.image.fill(Qt::transparent);
        p.image.setPixel(0, 0, qRgba(0, 0, 128, 128)); // half-transparent blue, premultiplied
        const QImage t = renderThumbnail(p, kFace, background);
        QCOMPARE(t.pixelColor(29, 29), background);
        QCOMPARE(t.pixelColor(28, 28), half);
        QCOMPARE(t.pixelColor(10, 10), kFace);
        // Reduced by the area filter: a transparent picture is the background all over.
        picture::Picture clear;
        clear.fullSize = {300, 300};
        clear.image = QImage(300, 300, QImage::Format_ARGB32_Premultiplied);
        clear.image.fill(Qt::transparent);
        const QImage r = renderThumbnail(clear, kFace, background);
        QCOMPARE(r.pixelColor(1, 1), background);
        QCOMPARE(r.pixelColor(62, 62), background);
        QCOMPARE(r.pixelColor(0, 0), QColor(Qt::black));
    }
};

QTEST_MAIN(TestThumbnailRender)
#include "tst_thumbnail_render.moc"
