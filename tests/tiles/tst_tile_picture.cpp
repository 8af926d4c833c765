#include "../common/photo.h"
#include "thumbnails/thumbnail_render.h"
#include "tiles/tile_array.h"
#include "tiles/tile_picture.h"

#include <QtTest>
#include <vector>

using namespace pikora;

namespace {
const QColor kFace(212, 208, 200);

// The drawing a tile gets for a photo of this size.
QImage drawingOf(QSize photo, qreal dpr, quint32 seed = 5)
{
    picture::Picture pic;
    pic.fullSize = photo;
    PhotoLook look;
    look.seed = seed;
    pic.image = photoLike(photo, look);
    return renderThumbnail(pic, kFace, dpr);
}

QImage noise(QSize size, quint32 seed)
{
    QImage img(size, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y, rng.generate() | 0xff000000u);
    return img;
}
} // namespace

class TestTilePicture : public QObject {
    Q_OBJECT
private slots:
    void samePixelsBack_data();
    void samePixelsBack();
    void packsInTheBackground();
    void carrierPaintsPackedAsPlain();
};

void TestTilePicture::samePixelsBack_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("packed");
    // What the pixels may hold once packed: for drawings of photos (grainier than most real
    // ones) half of the image's bytes.
    QTest::addColumn<int>("maxBytes");

    QTest::newRow("landscape-photo-drawing") << drawingOf(QSize(400, 300), 1.0) << true << 8192;
    QTest::newRow("portrait-photo-drawing") << drawingOf(QSize(300, 400), 1.0, 7) << true << 8192;
    QTest::newRow("photo-drawing-at-dpr-2") << drawingOf(QSize(400, 300), 2.0) << true << 32768;
    QTest::newRow("noise-up-to-every-edge") << noise(QSize(64, 64), 3) << true << 16384;
    {
        QImage img(64, 64, QImage::Format_RGB32);
        img.fill(kFace);
        QTest::newRow("background-only") << img << true << 64;
        img.setPixel(63, 63, qRgb(0, 0, 0));
        QTest::newRow("one-pixel-in-the-last-corner") << img << true << 64;
        img.setPixel(0, 0, qRgb(1, 2, 3));
        // The whole image is then the content, at least a bit a sample.
        QTest::newRow("first-pixel-unlike-the-rest") << img << true << 2048;
    }
    {
        QImage img(64, 64, QImage::Format_RGB32);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                img.setPixel(x, y, qRgb(x * 4, 255 - y * 4, (x * y) & 255));
        QTest::newRow("channel-differences-wrap-around") << img << true << 16384;
    }
    {
        // Residuals far above what the rows around them suggest, which the coder must escape.
        QImage img(64, 64, QImage::Format_RGB32);
        img.fill(qRgb(10, 200, 30));
        for (int y = 3; y < 64; y += 13)
            img.setPixel((y * 7) % 64, y, qRgb(250, 0, 255));
        img.setPixel(0, 0, qRgb(1, 2, 3));
        QTest::newRow("lone-spikes-on-a-flat-picture") << img << true << 3072;
    }
    {
        QImage img(64, 64, QImage::Format_ARGB32_Premultiplied);
        img.fill(qRgba(0, 0, 80, 128));
        QTest::newRow("translucent-kept-as-it-is") << img << false << 64 * 64 * 4;
    }
    QTest::newRow("one-pixel-image") << noise(QSize(1, 1), 9) << true << 64;
}

void TestTilePicture::samePixelsBack()
{
    QFETCH(QImage, image);
    QFETCH(bool, packed);
    QFETCH(int, maxBytes);
    const TilePicture picture(image);
    picture.packNow();
    QCOMPARE(picture.isPacked(), packed);
    QCOMPARE(picture.size(), image.size());
    QCOMPARE(picture.devicePixelRatio(), image.devicePixelRatio());
    const QImage back = picture.image();
    QCOMPARE(back.format(), image.format());
    QCOMPARE(back.devicePixelRatio(), image.devicePixelRatio());
    QCOMPARE(back, image);
    // A copy is the same picture and gives the same pixels.
    const TilePicture copy = picture;
    QCOMPARE(copy.key(), picture.key());
    QCOMPARE(copy.image(), image);
    QVERIFY2(picture.heldBytes() <= maxBytes, qPrintable(QString::number(picture.heldBytes())));
}

void TestTilePicture::packsInTheBackground()
{
    std::vector<QImage> images;
    std::vector<TilePicture> pictures;
    for (quint32 i = 0; i < 64; ++i) {
        images.push_back(drawingOf(QSize(200 + int(i), 150), 1.0, i));
        pictures.emplace_back(images.back());
    }
    QTRY_VERIFY(std::all_of(pictures.begin(), pictures.end(),
                            [](const TilePicture& p) { return p.isPacked(); }));
    for (size_t i = 0; i < images.size(); ++i) {
        QCOMPARE(pictures[i].image(), images[i]);
        QVERIFY(pictures[i].heldBytes() < images[i].sizeInBytes() / 2);
        // Keys tell pictures apart, for the carrier's cache of decoded ones.
        if (i > 0)
            QVERIFY(pictures[i].key() != pictures[i - 1].key());
    }
}

// A packed tile is painted from its decoded pixels exactly as the image would be, also after
// the tile's picture changed under the same index (the carrier's cache must not show the old
// one).
void TestTilePicture::carrierPaintsPackedAsPlain()
{
    OptionButtonArray tiles;
    TileCarrier carrier(tiles);
    carrier.setBackColor(kFace);
    carrier.resize(160, 96);
    tiles.setTileSize(QSize(80, 96));
    tiles.load(1);
    const QImage first = drawingOf(QSize(400, 300), 1.0, 1);
    const QImage second = drawingOf(QSize(300, 400), 1.0, 2);
    // The same pixels in a format that is never packed.
    const auto grabWith = [&](const QImage& image, bool pack) {
        for (int i = 0; i < 2; ++i) {
            tiles[i].picture =
                pack ? image : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (pack)
                tiles[i].picture.packNow();
            tiles[i].pos = QPoint(80 * i, 0);
            tiles[i].visible = true;
        }
        tiles.changed();
        return carrier.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage plainFirst = grabWith(first, false);
    const QImage plainSecond = grabWith(second, false);
    QVERIFY(plainFirst != plainSecond);
    QCOMPARE(grabWith(first, true), plainFirst);
    QVERIFY(tiles[0].picture.isPacked());
    QCOMPARE(grabWith(second, true), plainSecond);
    QCOMPARE(grabWith(first, true), plainFirst);
}

QTEST_MAIN(TestTilePicture)
#include "tst_tile_picture.moc"
