#include "tiles/decoded_tiles.h"

#include <QRandomGenerator>
#include <QtTest>
#include <algorithm>
#include <vector>

using namespace pikora;

namespace {
// A tile drawing whose every pixel depends on the seed: the face around a framed noise that
// takes the decoder real work, so the threads overlap.
QImage drawing(quint32 seed)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(qRgb(212, 208, 200));
    QRandomGenerator rng(seed);
    for (int y = 4; y < 60; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 2; x < 62; ++x)
            line[x] = qRgb(int(rng.bounded(256u)), int(seed % 256), y * 4);
    }
    return image;
}

struct Folder {
    std::vector<QImage> drawings;
    std::vector<TilePicture> pictures;
};

Folder folderOf(int count, quint32 firstSeed)
{
    Folder f;
    for (int i = 0; i < count; ++i) {
        f.drawings.push_back(drawing(firstSeed + quint32(i)));
        f.pictures.push_back(TilePicture::packedHere(f.drawings.back()));
    }
    return f;
}

// The pictures of `indices`, checked image by image against their own drawings.
void expectOwnImages(DecodedTiles& decoded, const Folder& f, const std::vector<int>& indices)
{
    std::vector<TilePicture> asked;
    for (const int i : indices)
        asked.push_back(f.pictures[size_t(i)]);
    const std::vector<QImage> got = decoded.images(asked);
    QCOMPARE(got.size(), indices.size());
    for (size_t k = 0; k < indices.size(); ++k) {
        if (got[k] != f.drawings[size_t(indices[k])])
            QFAIL(qPrintable(QStringLiteral("picture %1 came back as another").arg(indices[k])));
    }
}
} // namespace

class TestDecodedTiles : public QObject {
    Q_OBJECT
private slots:
    void paintsGetTheirOwnPictures_data();
    void paintsGetTheirOwnPictures();
    void folderGoneWhileDecodingAhead_data();
    void folderGoneWhileDecodingAhead();
};

void TestDecodedTiles::paintsGetTheirOwnPictures_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<bool>("aheadOfTheSame");
    QTest::addColumn<bool>("twiceInOnePaint");

    QTest::newRow("cold-paints") << 256 << false << false;
    // A paint meets pictures a worker is decoding ahead at that moment.
    QTest::newRow("paint-meets-the-same-decoding-ahead") << 256 << true << false;
    // Decoded pictures must reach the paint even when the cache cannot keep them.
    QTest::newRow("cache-smaller-than-a-paint") << 4 << true << false;
    QTest::newRow("one-picture-on-two-tiles") << 256 << true << true;
}

void TestDecodedTiles::paintsGetTheirOwnPictures()
{
    QFETCH(int, capacity);
    QFETCH(bool, aheadOfTheSame);
    QFETCH(bool, twiceInOnePaint);
    const Folder f = folderOf(300, 1);
    DecodedTiles decoded;
    decoded.setCapacity(capacity);
    QRandomGenerator rng(7);
    // Views of 48 tiles moving down the folder, partly overlapping the one before.
    for (int round = 0; round < 24; ++round) {
        const int first = int(rng.bounded(250u));
        std::vector<int> view;
        for (int i = first; i < first + 48; ++i)
            view.push_back(i);
        if (twiceInOnePaint)
            view.insert(view.begin() + 10, view.begin(), view.begin() + 10);
        if (aheadOfTheSame) {
            std::vector<TilePicture> next(f.pictures.begin() + first,
                                          f.pictures.begin() + first + 50);
            std::shuffle(next.begin(), next.end(), rng);
            decoded.ahead(std::move(next));
        }
        expectOwnImages(decoded, f, view);
        QVERIFY(decoded.held() <= capacity);
    }
    decoded.waitForAhead();
    QVERIFY(decoded.held() <= capacity);
    // Held pictures come back from the cache as the same pixels.
    expectOwnImages(decoded, f, {0, 1, 2, 299});
}

void TestDecodedTiles::folderGoneWhileDecodingAhead_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("cleared-for-the-next-folder") << false;
    QTest::newRow("destroyed-with-the-window") << true;
}

void TestDecodedTiles::folderGoneWhileDecodingAhead()
{
    QFETCH(bool, destroyed);
    // Large pictures keep the workers on them for milliseconds, long enough to be cut off.
    std::vector<TilePicture> large;
    for (quint32 seed = 0; seed < 6; ++seed) {
        QImage image(512, 512, QImage::Format_RGB32);
        QRandomGenerator rng(seed);
        for (int y = 0; y < image.height(); ++y)
            rng.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), image.width());
        large.push_back(TilePicture::packedHere(image.convertToFormat(QImage::Format_RGB32)));
    }
    auto decoded = std::make_unique<DecodedTiles>();
    for (int round = 0; round < 4; ++round) {
        {
            // The old folder: its tiles are unloaded while the workers decode them.
            Folder old = folderOf(100, 1000 + quint32(round) * 100);
            expectOwnImages(*decoded, old, {0, 1, 2, 3});
            std::vector<TilePicture> next = large;
            next.insert(next.end(), old.pictures.begin(), old.pictures.end());
            decoded->ahead(std::move(next));
            QTest::qSleep(10);
            if (destroyed)
                decoded = std::make_unique<DecodedTiles>();
            else
                decoded->clear();
        }
        // The new folder's pictures, never the old ones the workers were still on.
        const Folder fresh = folderOf(8, 50000 + quint32(round) * 8);
        expectOwnImages(*decoded, fresh, {0, 1, 2, 3, 4, 5, 6, 7});
        decoded->waitForAhead();
        // What the workers finished after the clear is not kept.
        QCOMPARE(decoded->held(), 8);
    }
}

QTEST_GUILESS_MAIN(TestDecodedTiles)
#include "tst_decoded_tiles.moc"
