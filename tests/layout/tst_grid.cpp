/*
 * Checks the arithmetic of a scrolling tile grid: how many columns and rows a count of tiles
 * needs, where a tile lies, and which scroll value brings a tile into view. The _data slots fill
 * tables that Qt Test feeds row by row to the slot of the same base name, which fetches the values
 * by column name. No window is built; the calls take plain numbers and sizes.
 */
#include "layout/grid.h"

#include <QtTest>

using namespace pikora;

class TestGrid : public QObject {
    Q_OBJECT
private slots:
    void layout_data();
    void layout();
    void positionsInIndexOrder();
    void scrollToShow_data();
    void scrollToShow();
};

namespace {
const QSize kTile(80, 96);
constexpr int kBar = 14;
} // namespace

void TestGrid::layout_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("viewport");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QSize>("carrier");
    QTest::addColumn<int>("max");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("lastIndex");
    QTest::addColumn<QPoint>("lastPos");

    // The bar's width comes off first: (334 - 14) / 80 gives 4 columns. Ten tiles then need 3
    // rows, 3 * 96 = 288 high, and 288 - 200 = 88 is the scroll range. Tile 9 is in row 2, column
    // 1, so at (80, 192).
    QTest::newRow("worked-example")
        << 10 << QSize(334, 200) << 4 << 3 << QSize(320, 288) << 88 << true << 9 << QPoint(80, 192);
    QTest::newRow("one-pixel-less-drops-a-column")
        << 10 << QSize(333, 200) << 3 << 4 << QSize(240, 384) << 184 << true << 9 << QPoint(0, 288);
    QTest::newRow("one-tile-full-row-wide")
        << 1 << QSize(334, 200) << 4 << 1 << QSize(320, 96) << 0 << false << 0 << QPoint(0, 0);
    QTest::newRow("multiple-of-columns-no-extra-row")
        << 8 << QSize(334, 100) << 4 << 2 << QSize(320, 192) << 92 << true << 7 << QPoint(240, 96);
    QTest::newRow("shorter-than-viewport-disabled")
        << 5 << QSize(334, 300) << 4 << 2 << QSize(320, 192) << 0 << false << 4 << QPoint(0, 96);
    // A grid exactly as tall as the viewport counts as enabled though its range is 0; the shorter
    // one in the row above is disabled.
    QTest::newRow("exactly-as-tall-enabled")
        << 8 << QSize(334, 192) << 4 << 2 << QSize(320, 192) << 0 << true << 7 << QPoint(240, 96);
    QTest::newRow("narrower-than-tile-one-column")
        << 3 << QSize(60, 100) << 1 << 3 << QSize(80, 288) << 188 << true << 2 << QPoint(0, 192);
    // 10 - 14 is negative, and the column count must still come out as 1.
    QTest::newRow("narrower-than-scroll-bar-one-column")
        << 2 << QSize(10, 100) << 1 << 2 << QSize(80, 192) << 92 << true << 1 << QPoint(0, 96);
    // 10,000 rows: far beyond a 16-bit scroll range, and tile indexes beyond 16 bits.
    QTest::newRow("40000-tiles-32-bit-range")
        << 40000 << QSize(334, 200) << 4 << 10000 << QSize(320, 960000) << 959800 << true << 39999
        << QPoint(240, 959904);
}

void TestGrid::layout()
{
    QFETCH(int, count);
    QFETCH(QSize, viewport);
    const GridLayout g = computeGrid(count, kTile, viewport, kBar);
    QTEST(g.columns, "columns");
    QTEST(g.rows, "rows");
    QTEST(g.carrier, "carrier");
    QTEST(g.max, "max");
    QTEST(g.enabled, "enabled");
    QFETCH(int, lastIndex);
    QTEST(g.position(lastIndex), "lastPos");
    if (g.enabled) {
        QCOMPARE(g.smallChange, kTile.height());
        QCOMPARE(g.largeChange, viewport.height());
    }
    // The last tile's row is the carrier's last row.
    QCOMPARE(g.position(lastIndex).y() + kTile.height(), g.carrier.height());
}

void TestGrid::positionsInIndexOrder()
{
    const GridLayout g = computeGrid(10, kTile, QSize(334, 200), kBar);
    QCOMPARE(g.position(0), QPoint(0, 0));
    QCOMPARE(g.position(3), QPoint(240, 0));
    QCOMPARE(g.position(4), QPoint(0, 96));
    QCOMPARE(g.position(9), QPoint(80, 192));
    // A tile of no width cannot divide the row.
    QCOMPARE(computeGrid(3, QSize(0, 96), QSize(334, 200), kBar).columns, 1);
}

// A viewport of 200 rows at value 100 shows carrier rows 100 to 299.
void TestGrid::scrollToShow_data()
{
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("expected");
    QTest::newRow("inside-stays") << 150 << 96 << 100 << 1000 << 100;
    QTest::newRow("touching-both-edges-stays") << 100 << 200 << 100 << 1000 << 100;
    // 250 + 96 - 200 = 146 puts the tile's lower edge on the viewport's.
    QTest::newRow("below-bottom-aligns-bottom") << 250 << 96 << 100 << 1000 << 146;
    QTest::newRow("far-below-aligns-bottom") << 960 << 96 << 0 << 1000 << 856;
    QTest::newRow("above-top-aligns-top") << 40 << 96 << 100 << 1000 << 40;
    // Aligning the bottom would give 400 + 300 - 200 = 500 and hide the tile's first 100 pixel
    // rows, so the top wins.
    QTest::newRow("taller-than-viewport-shows-its-top") << 400 << 300 << 0 << 1000 << 400;
    // Aligning the bottom asks for 1150 + 96 - 200 = 1046, which is cut to the maximum.
    QTest::newRow("clamped-to-max") << 1150 << 96 << 0 << 1000 << 1000;
    QTest::newRow("no-range-stays-at-0") << 250 << 96 << 0 << 0 << 0;
    QTest::newRow("beyond-16-bits") << 959904 << 96 << 0 << 959800 << 959800;
}

void TestGrid::scrollToShow()
{
    QFETCH(int, top);
    QFETCH(int, height);
    QFETCH(int, value);
    QFETCH(int, max);
    // The leading :: passes over this slot of the same name, and the int cast makes the type match
    // the column, as QTEST requires.
    QTEST(int(::scrollToShow(top, height, 200, value, max)), "expected");
}

QTEST_MAIN(TestGrid)
#include "tst_grid.moc"
