#include "layout/grid.h"
#include "tiles/tile_array.h"

#include <QApplication>
#include <QPainter>
#include <QtTest>
#include <memory>
#include <qdrawutil.h>

using namespace pikora;

namespace {
// Bounding box of the pixels of one colour.
QRect boxOf(const QImage& img, const QColor& colour)
{
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == colour)
                box |= QRect(x, y, 1, 1);
    return box;
}

// Each tile's picture in a colour of its own, on the face.
QColor colourOf(int index)
{
    return QColor(255 - index % 200, 40 + index / 200, 0);
}

// `count` tiles arranged in the columns a viewport of the width gives; with `reflowFrom`, first
// in that many columns, then again in the final ones. Small grids get pictures.
void arrangeGrid(OptionButtonArray& tiles, TileCarrier& carrier, int count, int columns,
                 int reflowFrom, const QColor& face)
{
    tiles.setTileSize(QSize(80, 96));
    for (int i = 1; i < count; ++i)
        tiles.load(i);
    for (int i = 0; i < count; ++i) {
        tiles[i].visible = true;
        if (count > 100)
            continue;
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(face);
        QPainter(&picture).fillRect(1, 1, 62, 62, colourOf(i));
        tiles[i].picture = picture;
    }
    const auto layout = [&](int cols) {
        const GridLayout grid = computeGrid(count, QSize(80, 96), QSize(80 * cols + 17, 200), 17);
        tiles.arrange(grid.columns, grid.tile);
        carrier.resize(grid.carrier);
    };
    if (reflowFrom > 0)
        layout(reflowFrom);
    layout(columns);
}
} // namespace

class TestTileCarrier : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        tiles_ = std::make_unique<OptionButtonArray>();
        carrier_ = std::make_unique<TileCarrier>(*tiles_);
        carrier_->setBackColor(carrier_->palette().color(QPalette::Button));
        carrier_->resize(160, 96);
        tiles_->setTileSize(QSize(80, 96));
        tiles_->load(1);
        face_ = carrier_->palette().color(QPalette::Button);
        // A thumbnail as the drawing makes it: the button face around a picture.
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(face_);
        for (int y = 20; y < 44; ++y)
            for (int x = 20; x < 44; ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0));
        for (int i = 0; i < 2; ++i) {
            (*tiles_)[i].picture = picture;
            (*tiles_)[i].pos = QPoint(80 * i, 0);
            (*tiles_)[i].visible = true;
        }
    }

    // The thumbnail's own face must not show as a square on the tile.
    void pictureFaceMergesWithTheTile()
    {
        const QImage tile =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        const QRect red = boxOf(tile, Qt::red);
        QCOMPARE(red.size(), QSize(24, 24));
        // Inside the bevel and above the caption, everything but the picture is the face.
        for (int y = 3; y < red.bottom() + 20; ++y) {
            for (int x = 3; x < 77; ++x) {
                if (!red.contains(x, y) && tile.pixelColor(x, y) != face_)
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3")
                                         .arg(x)
                                         .arg(y)
                                         .arg(tile.pixelColor(x, y).name())));
            }
        }
        // Centred across the tile.
        QCOMPARE(red.left(), 80 - 1 - red.right());
    }

    void selectedTileLooksPressed()
    {
        const QImage before =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        tiles_->setValue(1);
        const QImage after =
            carrier_->grab(carrier_->tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        // The content moves one pixel down and right, and the face is no longer plain.
        QCOMPARE(boxOf(after, Qt::red), boxOf(before, Qt::red).translated(1, 1));
        QVERIFY(after.pixelColor(4, 4) != before.pixelColor(4, 4) ||
                after.pixelColor(5, 4) != before.pixelColor(5, 4));
        // The other tile stays raised.
        const QImage other =
            carrier_->grab(carrier_->tileRect(0)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(other, before);
    }

    // The focused grid marks its selected tile, whether the focus is on the carrier or on the
    // viewport around it (where scrolling puts it); focus elsewhere leaves no mark.
    void focusMarkOnTheFocusedGrid_data()
    {
        QTest::addColumn<QString>("focus"); // carrier, viewport or elsewhere
        QTest::addColumn<bool>("marked");
        QTest::newRow("carrier focused") << "carrier" << true;
        QTest::newRow("viewport focused") << "viewport" << true;
        QTest::newRow("focus elsewhere") << "elsewhere" << false;
    }
    void focusMarkOnTheFocusedGrid()
    {
        QFETCH(QString, focus);
        QFETCH(bool, marked);
        QWidget window;
        auto* viewport = new QWidget(&window);
        viewport->setFocusPolicy(Qt::StrongFocus);
        viewport->setGeometry(0, 0, 160, 96);
        auto* elsewhere = new QWidget(&window);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        elsewhere->setGeometry(0, 100, 20, 20);
        TileCarrier carrier(*tiles_, viewport);
        carrier.setBackColor(face_);
        carrier.setGeometry(0, 0, 160, 96);
        tiles_->setValue(1);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget* target = focus == u"carrier"    ? static_cast<QWidget*>(&carrier)
                          : focus == u"viewport" ? viewport
                                                 : elsewhere;
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        QCOMPARE(carrier.gridHasFocus(), marked);
        // The mark's left and right edges lie beside the picture, on the pressed face.
        const QColor ink = carrier.palette().color(QPalette::ButtonText);
        const auto inked = [&](const QImage& tile) {
            int n = 0;
            for (int y = 6; y < 88; ++y)
                n += (tile.pixelColor(4, y) == ink) + (tile.pixelColor(75, y) == ink);
            return n;
        };
        const QImage selected =
            carrier.grab(carrier.tileRect(1)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(inked(selected) > 40, marked);
        QCOMPARE(inked(selected) == 0, !marked);
        // Only the selected tile is marked.
        const QImage other =
            carrier.grab(carrier.tileRect(0)).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(inked(other), 0);
    }

    // Hit testing from the grid's arithmetic, at its edges.
    void tileAtOnTheGrid_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("reflowFrom");
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<int>("tile");
        QTest::newRow("first pixel") << 7 << 3 << 0 << QPoint(0, 0) << 0;
        QTest::newRow("last pixel of the first tile") << 7 << 3 << 0 << QPoint(79, 95) << 0;
        QTest::newRow("first pixel of the next row and column")
            << 7 << 3 << 0 << QPoint(80, 96) << 4;
        QTest::newRow("last column") << 7 << 3 << 0 << QPoint(239, 10) << 2;
        QTest::newRow("right of the last column") << 7 << 3 << 0 << QPoint(240, 10) << -1;
        QTest::newRow("partial last row, its tile") << 7 << 3 << 0 << QPoint(5, 200) << 6;
        QTest::newRow("partial last row, empty place") << 7 << 3 << 0 << QPoint(85, 200) << -1;
        QTest::newRow("below the last row") << 7 << 3 << 0 << QPoint(5, 288) << -1;
        QTest::newRow("left of the grid") << 7 << 3 << 0 << QPoint(-1, 10) << -1;
        QTest::newRow("above the grid") << 7 << 3 << 0 << QPoint(10, -1) << -1;
        QTest::newRow("after a reflow to more columns") << 7 << 4 << 3 << QPoint(5, 100) << 4;
        QTest::newRow("after a reflow to fewer columns") << 7 << 2 << 3 << QPoint(85, 200) << 5;
        QTest::newRow("far down a long grid")
            << 100000 << 9 << 0 << QPoint(8 * 80 + 3, 5000 * 96 + 3) << 5000 * 9 + 8;
        QTest::newRow("last tile of a long grid")
            << 100000 << 9 << 0 << QPoint(3, 11111 * 96 + 95) << 99999;
        QTest::newRow("past the last tile of a long grid")
            << 100000 << 9 << 0 << QPoint(83, 11111 * 96 + 95) << -1;
    }
    void tileAtOnTheGrid()
    {
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(int, reflowFrom);
        QFETCH(QPoint, point);
        QFETCH(int, tile);
        arrangeGrid(*tiles_, *carrier_, count, columns, reflowFrom, face_);
        QCOMPARE(tiles_->columns(), columns);
        QCOMPARE(carrier_->tileAt(point), tile);
        if (tile >= 0)
            QVERIFY(carrier_->tileRect(tile).contains(point));
    }

    // The grid's keys from the arithmetic, at its edges; a page is two rows.
    void keysOnTheGrid_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("reflowFrom");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("to"); // -1: no move
        QTest::newRow("down from the last column") << 7 << 3 << 0 << 2 << int(Qt::Key_Down) << 5;
        QTest::newRow("down onto the partial row") << 7 << 3 << 0 << 3 << int(Qt::Key_Down) << 6;
        QTest::newRow("down onto an empty place") << 7 << 3 << 0 << 4 << int(Qt::Key_Down) << -1;
        QTest::newRow("up from the first row") << 7 << 3 << 0 << 1 << int(Qt::Key_Up) << -1;
        QTest::newRow("up from the partial row") << 7 << 3 << 0 << 6 << int(Qt::Key_Up) << 3;
        QTest::newRow("right wraps into the next row")
            << 7 << 3 << 0 << 2 << int(Qt::Key_Right) << 3;
        QTest::newRow("page down inside the grid")
            << 20 << 3 << 0 << 1 << int(Qt::Key_PageDown) << 7;
        QTest::newRow("page down past the column's end goes to the last tile")
            << 7 << 3 << 0 << 1 << int(Qt::Key_PageDown) << 6;
        QTest::newRow("page up past the first row goes to the first tile")
            << 7 << 3 << 0 << 5 << int(Qt::Key_PageUp) << 0;
        QTest::newRow("down after a reflow") << 7 << 4 << 3 << 1 << int(Qt::Key_Down) << 5;
        QTest::newRow("down far down a long grid")
            << 100000 << 9 << 0 << 50000 << int(Qt::Key_Down) << 50009;
        QTest::newRow("page down onto the partial row of a long grid")
            << 100000 << 9 << 0 << 99980 << int(Qt::Key_PageDown) << 99998;
        QTest::newRow("page down near the end of a long grid")
            << 100000 << 9 << 0 << 99990 << int(Qt::Key_PageDown) << 99999;
    }
    void keysOnTheGrid()
    {
        QFETCH(int, count);
        QFETCH(int, columns);
        QFETCH(int, reflowFrom);
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, to);
        QWidget viewport;
        viewport.resize(400, 2 * 96);
        TileCarrier carrier(*tiles_, &viewport);
        arrangeGrid(*tiles_, carrier, count, columns, reflowFrom, face_);
        tiles_->setValue(from);
        QCOMPARE(carrier.moveSelection(key), to >= 0);
        QCOMPARE(tiles_->value(), to >= 0 ? to : from);
    }

    // Painting only the rows and columns an exposure crosses still paints every tile in it.
    void exposedTilesPainted_data()
    {
        QTest::addColumn<QRect>("exposed");
        QTest::newRow("from the middle of a row") << QRect(0, 5 * 96 + 30, 320, 200);
        QTest::newRow("from a row's first pixel") << QRect(0, 5 * 96, 320, 96);
        QTest::newRow("to a row's last pixel") << QRect(0, 96 + 40, 320, 2 * 96 - 40);
        QTest::newRow("inside the middle columns") << QRect(100, 3 * 96 + 47, 120, 3);
        QTest::newRow("the partial last row") << QRect(0, 11 * 96 + 10, 320, 2 * 96 - 10);
    }
    void exposedTilesPainted()
    {
        QFETCH(QRect, exposed);
        // 50 tiles in 4 columns: the last row holds 2.
        arrangeGrid(*tiles_, *carrier_, 50, 4, 0, face_);
        QCOMPARE(tiles_->columns(), 4);
        const QImage shot = carrier_->grab(exposed).toImage().convertToFormat(QImage::Format_RGB32);
        int seen = 0;
        for (int row = 0; row < 13; ++row) {
            for (int column = 0; column < 4; ++column) {
                const int index = row * 4 + column;
                const QPoint centre = QRect(column * 80, row * 96, 80, 96).center();
                if (!exposed.contains(centre))
                    continue;
                ++seen;
                const QColor want = index < 50 ? colourOf(index) : face_;
                QCOMPARE(shot.pixelColor(centre - exposed.topLeft()), want);
            }
        }
        QVERIFY(seen > 0);
    }

    // Unselected tiles copy a face drawn once: it must follow the palette and the tile size.
    void raisedFaceFollowsLook_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("first-paint") << "";
        QTest::newRow("palette-changed") << "palette";
        QTest::newRow("tile-size-changed") << "size";
    }
    void raisedFaceFollowsLook()
    {
        QFETCH(QString, change);
        for (int i = 0; i < 2; ++i)
            (*tiles_)[i].picture = TilePicture();
        const auto shot = [&] {
            return carrier_->grab(carrier_->tileRect(1))
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        shot();
        if (change == u"palette") {
            QPalette pal = carrier_->palette();
            pal.setColor(QPalette::Button, QColor(90, 140, 60));
            pal.setColor(QPalette::Light, QColor(250, 240, 10));
            pal.setColor(QPalette::Dark, QColor(20, 30, 200));
            carrier_->setPalette(pal);
        } else if (change == u"size") {
            tiles_->setTileSize(QSize(100, 120));
            (*tiles_)[1].pos = QPoint(100, 0);
            carrier_->resize(200, 120);
        }
        // Drawn directly, as on a selected tile.
        const qreal dpr = carrier_->devicePixelRatioF();
        QImage want((QSizeF(tiles_->tileSize()) * dpr).toSize(), QImage::Format_RGB32);
        want.setDevicePixelRatio(dpr);
        {
            QPainter p(&want);
            const QPalette& pal = carrier_->palette();
            qDrawWinButton(&p, QRect(QPoint(0, 0), tiles_->tileSize()), pal, false,
                           &pal.brush(QPalette::Button));
        }
        QCOMPARE(shot(), want);
    }

    // Tiles scrolled into view show their own pictures, never ones decoded for what the tile
    // held before: neither after a picture is replaced in place nor after the folder is
    // reloaded while the rows ahead are still being decoded.
    void scrolledTilesShowTheirCurrentPicture_data()
    {
        QTest::addColumn<bool>("reloaded");
        QTest::newRow("pictures-replaced-in-place") << false;
        QTest::newRow("folder-reloaded-while-decoding-ahead") << true;
    }
    void scrolledTilesShowTheirCurrentPicture()
    {
        QFETCH(bool, reloaded);
        constexpr int kCount = 60, kColumns = 2;
        // A marker in a colour of its own for each tile and generation, in noise the decoder
        // has real work with (its green never reaches a marker's).
        const auto marker = [](int index, int generation) {
            return QColor(255 - index * 3, 40 + 100 * generation, index * 2);
        };
        const auto give = [&](int generation) {
            QRandomGenerator rng(quint32(generation + 1));
            for (int i = 0; i < kCount; ++i) {
                QImage picture(64, 64, QImage::Format_RGB32);
                picture.fill(face_);
                for (int y = 2; y < 62; ++y)
                    for (int x = 2; x < 62; ++x)
                        picture.setPixel(
                            x, y, qRgb(int(rng.bounded(256u)), int(rng.bounded(30u)), x * 4));
                QPainter(&picture).fillRect(22, 22, 20, 20, marker(i, generation));
                (*tiles_)[i].picture = TilePicture::packedHere(picture);
                (*tiles_)[i].visible = true;
            }
        };
        QWidget viewport;
        viewport.resize(80 * kColumns, 2 * 96);
        TileCarrier carrier(*tiles_, &viewport);
        carrier.setBackColor(face_);
        arrangeGrid(*tiles_, carrier, kCount, kColumns, 0, face_);
        give(0);
        viewport.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewport));
        const auto showRows = [&](int firstRow) {
            carrier.move(0, -96 * firstRow);
            return carrier.grab(QRect(0, 96 * firstRow, 80 * kColumns, 2 * 96))
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        // Down the first rows two at a time, so the next ones are decoded ahead.
        for (int row = 0; row < 8; row += 2)
            showRows(row);
        if (reloaded) {
            // As a folder build does: hidden, unloaded, loaded anew, shown.
            carrier.hide();
            while (tiles_->count() > 1)
                tiles_->unload(tiles_->ubound());
            arrangeGrid(*tiles_, carrier, kCount, kColumns, 0, face_);
            give(1);
            carrier.show();
        } else {
            give(1);
            tiles_->changed();
        }
        for (int row = 6; row < kCount / kColumns; row += 2) {
            const QImage shot = showRows(row);
            for (int k = 0; k < 2 * kColumns; ++k) {
                const int index = row * kColumns + k;
                const QImage tile =
                    shot.copy(QRect((k % kColumns) * 80, (k / kColumns) * 96, 80, 96));
                const auto count = [&](const QColor& c) {
                    int n = 0;
                    for (int y = 0; y < tile.height(); ++y)
                        for (int x = 0; x < tile.width(); ++x)
                            n += tile.pixelColor(x, y) == c;
                    return n;
                };
                QCOMPARE(count(marker(index, 0)), 0);
                QCOMPARE(count(marker(index, 1)), 20 * 20);
            }
        }
    }

private:
    std::unique_ptr<OptionButtonArray> tiles_;
    std::unique_ptr<TileCarrier> carrier_;
    QColor face_;
};

QTEST_MAIN(TestTileCarrier)
#include "tst_tile_carrier.moc"
