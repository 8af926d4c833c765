/*
 * Tests the record reader for enhanced metafiles with small files from EmfBuilder, damaged by
 * overwriting a size field or cutting bytes off. walk() reads the header and then the records
 * until the reader stops, and the tests compare the record types seen, the damage flag and the
 * header result. The byte offsets rest on a 108-byte header and on records that start with a
 * four-byte type and a four-byte size.
 */
#include "../common/emf_builder.h"
#include "picture/gdi/emf_records.h"

#include <QtTest>

using namespace pikora;

using testhelper::EmfBuilder;

namespace {

// Walks the file; the types of the records read after the header.
QList<quint32> walk(const QByteArray& file, bool& damaged, bool& header)
{
    gdi::emf::Reader reader(reinterpret_cast<const uchar*>(file.constData()), size_t(file.size()));
    gdi::emf::FileHeader h;
    // The walk goes on even if this fails, so headerIsChecked() also proves that no record comes
    // out after a bad header.
    header = reader.readHeader(h);
    QList<quint32> types;
    gdi::emf::Record record;
    while (reader.next(record))
        types << record.type;
    // Asked after the loop, since next() returns false both at a regular end and at damage.
    damaged = reader.damaged();
    return types;
}

QByteArray withSizeAt(QByteArray file, int offset, quint32 size)
{
    // The array was passed by value, and data() detaches it, so the caller's good file stays whole
    // for the next row.
    qToLittleEndian(size, file.data() + offset);
    return file;
}

} // namespace

class TestEmfRecords : public QObject {
    Q_OBJECT
private slots:
    // Every record is checked against the file: a walk stops at the first one that does not
    // fit and says so; what came before is still read.
    void walkStopsAtADamagedRecord_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<quint32>>("types");
        QTest::addColumn<bool>("damaged");
        EmfBuilder b(10, 10);
        b.record(gdi::emf::SaveDC, {}).record(gdi::emf::RestoreDC, {-1});
        const QByteArray good = b.bytes();
        // The second record (RestoreDC) starts after the header and the 8-byte SaveDC.
        const int second = 108 + 8 + 4;
        // 33 is SaveDC, 34 RestoreDC and 14 the end record.
        QTest::newRow("whole file") << good << QList<quint32>{33, 34, 14} << false;
        QTest::newRow("size past the file's end")
            << withSizeAt(good, second, 4000) << QList<quint32>{33} << true;
        QTest::newRow("size below a record's head")
            << withSizeAt(good, second, 4) << QList<quint32>{33} << true;
        QTest::newRow("size not a multiple of four")
            << withSizeAt(good, second, 14) << QList<quint32>{33} << true;
        // A multiple of four, so alignment does not catch it: added to the record's start at 116
        // in 32 bits it wraps to 112, which looks like a place inside the file.
        QTest::newRow("size that wraps around")
            << withSizeAt(good, second, 0xFFFFFFFCu) << QList<quint32>{33} << true;
        QTest::newRow("cut inside a record")
            << good.left(good.size() - 6) << QList<quint32>{33, 34} << true;
        // Running out of bytes exactly between two records is not damage.
        QTest::newRow("cut at a record boundary, no end record")
            << b.bytes(false) << QList<quint32>{33, 34} << false;
        QTest::newRow("records after the end record are not read")
            << good + good.mid(108, 8) << QList<quint32>{33, 34, 14} << false;
    }
    void walkStopsAtADamagedRecord()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<quint32>, types);
        QFETCH(bool, damaged);
        bool wasDamaged = false, header = false;
        QCOMPARE(walk(file, wasDamaged, header), types);
        QVERIFY(header);
        QCOMPARE(wasDamaged, damaged);
    }

    void headerIsChecked_data()
    {
        QTest::addColumn<QByteArray>("file");
        const QByteArray good = EmfBuilder(10, 10).bytes();
        QTest::newRow("no signature") << QByteArray(good).replace(" EMF", "XEMF");
        // The size field at offset 4 claims 108 bytes where only 100 are left.
        QTest::newRow("header size past the file") << withSizeAt(good.left(100), 4, 108);
        QTest::newRow("header shorter than its fields") << withSizeAt(good, 4, 84);
        QTest::newRow("shorter than a header") << good.left(40);
    }
    void headerIsChecked()
    {
        QFETCH(QByteArray, file);
        bool damaged = false, header = true;
        QVERIFY(walk(file, damaged, header).isEmpty());
        QVERIFY(!header);
    }
};

QTEST_MAIN(TestEmfRecords)
#include "tst_emf_records.moc"
