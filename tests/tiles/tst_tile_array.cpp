// The tile array's contract, as the build, the selection and the window's unload rely on it:
// indexes without gaps except while unloading in ascending order, tile 0 never unloaded, and a
// click raised only when the selection changes.
#include "tiles/tile_array.h"

#include <QSignalSpy>
#include <QtTest>

using namespace pikora;

// Runs short scripts of load, unload, select and tag steps against a new tile array and compares
// the state they leave. Each data row holds a script and the expected end state, and contract()
// replays the script, then walks the indexes to collect which tiles exist, which are shown and
// what tags they carry. Clicks are recorded from before the first step, so their order and number
// are checked along with the final selection.
class TestTileArray : public QObject {
    Q_OBJECT
private slots:
    void contract_data()
    {
        // Steps: L<i> load, U<i> unload, V<i> select, T<i> tag the tile with "t<i>".
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("count");
        // The highest index still in use, which differs from count - 1 as soon as there are gaps.
        QTest::addColumn<int>("ubound");
        QTest::addColumn<QList<int>>("present");
        QTest::addColumn<QList<int>>("visible");
        QTest::addColumn<int>("value");
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QStringList>("tags"); // of the present tiles, in order
        using L = QList<int>;
        using S = QStringList;

        QTest::newRow("fresh array: tile 0 alone, shown, unselected")
            << "" << 1 << 0 << L{0} << L{0} << -1 << L{} << S{""};
        QTest::newRow("unload(0) ignored")
            << "T0 U0" << 1 << 0 << L{0} << L{0} << -1 << L{} << S{"t0"};
        QTest::newRow("loaded tiles are hidden until shown")
            << "L1 L2" << 3 << 2 << L{0, 1, 2} << L{0} << -1 << L{} << S{"", "", ""};
        // The tag set before the second load survives, which shows that the tile was not replaced
        // by a new one.
        QTest::newRow("loading a loaded tile keeps it")
            << "L1 T1 L1" << 2 << 1 << L{0, 1} << L{0} << -1 << L{} << S{"", "t1"};
        QTest::newRow("ascending unload leaves gaps, ubound stays")
            << "L1 L2 L3 T3 U1 U2" << 2 << 3 << L{0, 3} << L{0} << -1 << L{} << S{"", "t3"};
        QTest::newRow("ascending unload to the end leaves tile 0")
            << "L1 L2 L3 U1 U2 U3" << 1 << 0 << L{0} << L{0} << -1 << L{} << S{""};
        // U2 leaves a gap under tile 3, so ubound stays 3. U3 then removes the top tile and the
        // gap at 2 with it, so ubound falls to 1, not 2.
        QTest::newRow("unloading the last drops the gaps below it")
            << "L1 L2 L3 U2 U3" << 2 << 1 << L{0, 1} << L{0} << -1 << L{} << S{"", ""};
        QTest::newRow("load past the end leaves a gap")
            << "L3" << 2 << 3 << L{0, 3} << L{0} << -1 << L{} << S{"", ""};
        QTest::newRow("negative and missing indexes ignored")
            << "L-1 U-1 U5 V-1 V4" << 1 << 0 << L{0} << L{0} << -1 << L{} << S{""};
        QTest::newRow("a tile loaded again comes back empty")
            << "L1 T1 U1 L1" << 2 << 1 << L{0, 1} << L{0} << -1 << L{} << S{"", ""};
        // The selection starts at -1, so the first V0 counts as a change. The repeats raise
        // nothing, and five selects give the three clicks 0, 1, 0.
        QTest::newRow("click raised on each change only")
            << "L1 V0 V0 V1 V1 V0" << 2 << 1 << L{0, 1} << L{0} << 0 << L{0, 1, 0} << S{"", ""};
        QTest::newRow("selecting a missing tile keeps the selection")
            << "L1 V1 V2" << 2 << 1 << L{0, 1} << L{0} << 1 << L{1} << S{"", ""};
        QTest::newRow("unloading the selected tile clears the selection")
            << "L1 V1 U1" << 1 << 0 << L{0} << L{0} << -1 << L{1} << S{""};
        // The unload puts the value back to -1 without a click, so the second V1 is a change again
        // and raises its own.
        QTest::newRow("selecting it again after its unload clicks again")
            << "L1 V1 U1 L1 V1" << 2 << 1 << L{0, 1} << L{0} << 1 << L{1, 1} << S{"", ""};
    }
    void contract()
    {
        QFETCH(QString, steps);
        QFETCH(int, count);
        QFETCH(int, ubound);
        QFETCH(QList<int>, present);
        QFETCH(QList<int>, visible);
        QFETCH(int, value);
        QFETCH(QList<int>, clicks);
        QFETCH(QStringList, tags);

        OptionButtonArray tiles;
        QSignalSpy clicked(&tiles, &OptionButtonArray::clicked);
        // Skipping empty parts matters because a blank step has no number and would fail the check
        // below.
        for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int index = step.mid(1).toInt(&ok);
            QVERIFY2(ok, qPrintable(step));
            switch (step.at(0).toLatin1()) {
            case 'L':
                tiles.load(index);
                break;
            case 'U':
                tiles.unload(index);
                break;
            case 'V':
                tiles.setValue(index);
                break;
            case 'T':
                // Tagging needs a present tile, so a row must load an index above 0 before its T
                // step.
                tiles[index].tag = QStringLiteral("t%1").arg(index);
                break;
            default:
                QFAIL(qPrintable(step));
            }
        }

        QCOMPARE(tiles.count(), count);
        QCOMPARE(tiles.ubound(), ubound);
        QList<int> isPresent, isVisible;
        QStringList tagOf;
        // One index beyond each end is probed too, so a tile reported at -1 or above ubound would
        // make the list of present tiles differ.
        for (int i = -1; i <= tiles.ubound() + 1; ++i) {
            if (!tiles.exists(i))
                continue;
            isPresent << i;
            tagOf << tiles[i].tag;
            if (tiles[i].visible)
                isVisible << i;
        }
        QCOMPARE(isPresent, present);
        QCOMPARE(isVisible, visible);
        QCOMPARE(tagOf, tags);
        QCOMPARE(tiles.value(), value);
        QList<int> raised;
        for (const QList<QVariant>& args : clicked)
            raised << args.at(0).toInt();
        QCOMPARE(raised, clicks);
    }
};

QTEST_GUILESS_MAIN(TestTileArray)
#include "tst_tile_array.moc"
