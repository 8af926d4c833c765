// Every decoder reads its fields through these readers: a read past the bytes must give zero and
// say so, whatever the offset, and both byte orders must read the same bytes.
#include "base/bytes.h"

#include <QtTest>

#include <limits>

using namespace pikora;

namespace {

// Checks bounds, byte order and failure state of the byte readers against eight fixed bytes. Two
// data-driven tests run once per table row on fresh readers, since a failed read leaves a reader
// failed; a third walks through reads in a set order, where earlier failures matter to later
// lines. The first four bytes have a clear top bit and the last four a set one, so sign extension
// shows only in reads that reach the second half.
const uchar kData[8] = {0x01, 0x02, 0x03, 0x04, 0xF5, 0xF6, 0xF7, 0xF8};

// One read of `width` bytes at `offset` as the reader of `order` gives it, widened.
template <std::endian Order>
qint64 readAt(bytes::Reader<Order>& r, int width, bool isSigned, size_t offset)
{
    // Widening to qint64 keeps both kinds apart: 0xF8 is -8 from s8 but 248 from u8, and a full
    // u32 still fits as a positive number. Widths other than 1 and 2 read four bytes.
    switch (width) {
    case 1:
        return isSigned ? qint64(r.s8(offset)) : qint64(r.u8(offset));
    case 2:
        return isSigned ? qint64(r.s16(offset)) : qint64(r.u16(offset));
    default:
        return isSigned ? qint64(r.s32(offset)) : qint64(r.u32(offset));
    }
}

} // namespace

class TestBytes : public QObject {
    Q_OBJECT
private slots:
    void readAtAnOffset_data()
    {
        QTest::addColumn<bool>("big");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("isSigned");
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("ok");
        // Taken from size_t, so the cast back to size_t in the test loses nothing.
        const quint64 max = std::numeric_limits<size_t>::max();
        QTest::newRow("u16 little-endian") << false << 2 << false << 0ull << 0x0201ll << true;
        QTest::newRow("u16 big-endian") << true << 2 << false << 0ull << 0x0102ll << true;
        QTest::newRow("u32 little-endian, misaligned")
            << false << 4 << false << 1ull << 0xF5040302ll << true;
        QTest::newRow("u32 big-endian, misaligned")
            << true << 4 << false << 1ull << 0x020304F5ll << true;
        QTest::newRow("u32 ending at the last byte")
            << false << 4 << false << 4ull << 0xF8F7F6F5ll << true;
        // Bytes F7 F8 give 0xF8F7, which is 63735 - 65536 = -1801.
        QTest::newRow("s16 little-endian sign") << false << 2 << true << 6ull << -1801ll << true;
        QTest::newRow("s32 big-endian sign") << true << 4 << true << 4ull << -168364040ll << true;
        QTest::newRow("s8 sign") << false << 1 << true << 7ull << -8ll << true;
        QTest::newRow("u32 short at the end") << false << 4 << false << 6ull << 0ll << false;
        QTest::newRow("u16 from the last byte") << true << 2 << false << 7ull << 0ll << false;
        QTest::newRow("u8 one past the end") << false << 1 << false << 8ull << 0ll << false;
        // Adding the width to the offset would wrap to 2, which looks inside the eight bytes; the
        // bounds check must not rely on that sum.
        QTest::newRow("offset whose end wraps around")
            << false << 4 << false << max - 1 << 0ll << false;
        QTest::newRow("largest offset") << true << 1 << false << max << 0ll << false;
    }
    void readAtAnOffset()
    {
        QFETCH(bool, big);
        QFETCH(int, width);
        QFETCH(bool, isSigned);
        QFETCH(quint64, offset);
        QFETCH(qint64, value);
        QFETCH(bool, ok);
        bytes::LeReader le(kData, sizeof kData);
        bytes::BeReader be(kData, sizeof kData);
        const qint64 got = big ? readAt(be, width, isSigned, size_t(offset))
                               : readAt(le, width, isSigned, size_t(offset));
        QCOMPARE(got, value);
        // Asked after the read, which is what clears it. A value of zero alone would not tell a
        // failed read from zero bytes.
        QCOMPARE(big ? be.ok() : le.ok(), ok);
    }

    // A failed read at an offset leaves the reader failed but the next in-range read whole; the
    // cursor stops at its first short read, and reads nothing after it.
    void failedReadsAtAnOffsetAndAtTheCursor()
    {
        bytes::LeReader r(kData, sizeof kData);
        // Needs bytes 6 to 9, and only 6 and 7 exist.
        QCOMPARE(r.u32(6), 0u);
        QCOMPARE(r.u16(0), quint16(0x0201));
        QVERIFY(!r.ok());

        bytes::BeReader c(kData, sizeof kData);
        QCOMPARE(c.u16(), quint16(0x0102));
        QCOMPARE(c.u32(), 0x0304F5F6u);
        QVERIFY(c.ok());
        QCOMPARE(c.u32(), 0u); // two bytes left
        QVERIFY(!c.ok());
        QCOMPARE(c.pos(), size_t(6));
        // Byte 6 is there, but the failed u32 has stopped the cursor; even a skip of nothing then
        // fails.
        QCOMPARE(c.u8(), quint8(0));
        QVERIFY(!c.skip(0));
        QCOMPARE(c.u8(6), quint8(0xF7)); // an offset read still reads

        // The third argument is the cursor's starting position. The refused skip leaves it at 2,
        // and the take fails although six bytes remain.
        bytes::LeReader s(kData, sizeof kData, 2);
        QVERIFY(!s.skip(quint64(1) << 63));
        QCOMPARE(s.pos(), size_t(2));
        QVERIFY(!s.take(1));
    }

    void partsAndArrays_data()
    {
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<quint64>("count");
        QTest::addColumn<quint64>("itemSize"); // 0: a part of `count` bytes
        QTest::addColumn<bool>("inside");
        QTest::newRow("part of the last four bytes") << 4ull << 4ull << 0ull << true;
        QTest::newRow("part one byte too long") << 4ull << 5ull << 0ull << false;
        // 4 plus the largest count wraps to 3, which would pass a plain check of the end.
        QTest::newRow("part whose end wraps around") << 4ull << ~0ull << 0ull << false;
        QTest::newRow("array of the last two words") << 4ull << 2ull << 2ull << true;
        QTest::newRow("array one item too long") << 4ull << 3ull << 2ull << false;
        // 2^62 items of 8 bytes make 2^65, which wraps to 0 in 64 bits.
        QTest::newRow("array whose byte count overflows")
            << 0ull << (quint64(1) << 62) << 8ull << false;
    }
    void partsAndArrays()
    {
        QFETCH(quint64, offset);
        QFETCH(quint64, count);
        QFETCH(quint64, itemSize);
        QFETCH(bool, inside);
        bytes::LeReader r(kData, sizeof kData);
        if (itemSize == 0) {
            bytes::LeReader part = r.part(size_t(offset), count);
            QCOMPARE(part.ok(), inside);
            QCOMPARE(part.size(), size_t(inside ? count : 0));
            if (inside) {
                // The part reads its own bytes and ends where it does.
                QCOMPARE(part.u8(0), kData[offset]);
                QCOMPARE(part.u8(size_t(count)), quint8(0));
                QVERIFY(!part.ok());
            }
        } else {
            const uchar* p = r.array(size_t(offset), count, size_t(itemSize));
            QCOMPARE(p, inside ? kData + offset : nullptr);
        }
        // A part or array that does not fit fails the reader it was asked of. In the fitting row
        // the part has just failed its own read past the end, and the parent must still be ok.
        QCOMPARE(r.ok(), inside);
    }
};

QTEST_APPLESS_MAIN(TestBytes)
#include "tst_bytes.moc"
