/*
 * Checks three number helpers against tables of cases: rounding a double to a 32-bit integer,
 * reading a number from the front of a text, and writing a count with a locale's separators. Qt
 * Test runs a slot once per row of the table that its _data partner fills, so the column names and
 * types in the two must agree. The tests share no state and can run alone or in any order. One
 * test also feeds the text reader's result into the rounding, to check an oversized number through
 * both steps.
 */
#include "platform/vbnum.h"

#include <QtTest>
#include <cmath>
#include <limits>

using namespace pikora;

class TestVbNum : public QObject {
    Q_OBJECT
private slots:
    void roundHalfEven32_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("expected");
        constexpr int kMax = std::numeric_limits<std::int32_t>::max();
        constexpr int kMin = std::numeric_limits<std::int32_t>::min();
        // Rounding half up would give 3 here, and cutting off would give 1 in the next row; ties
        // to the even neighbour pass both.
        QTest::newRow("half-to-even-down") << 2.5 << 2;
        QTest::newRow("half-to-even-up") << 1.5 << 2;
        QTest::newRow("zero-point-five") << 0.5 << 0;
        QTest::newRow("100.5-gives-100") << 100.5 << 100;
        QTest::newRow("101.5-gives-102") << 101.5 << 102;
        QTest::newRow("negative-half") << -2.5 << -2;
        // -3.5 lies between -4 and -3 and goes to the even -4, while -2.5 goes to -2, so neither
        // rounding towards zero nor away from it passes both rows.
        QTest::newRow("negative-odd-half") << -3.5 << -4;
        QTest::newRow("not-a-half-rounds-nearest") << 2.5000001 << 3;
        QTest::newRow("just-below-half") << 2.4999999 << 2;
        QTest::newRow("largest-exact") << 2147483647.0 << kMax;
        // The tie's even neighbour is 2147483648, one more than 32 bits hold, so the result stays
        // at the maximum.
        QTest::newRow("overflow-at-half-clamps") << 2147483647.5 << kMax;
        QTest::newRow("beyond-32-bits-clamps") << 1e12 << kMax;
        QTest::newRow("below-32-bits-clamps") << -1e12 << kMin;
        QTest::newRow("smallest-exact") << -2147483648.0 << kMin;
        QTest::newRow("infinity-clamps") << std::numeric_limits<double>::infinity() << kMax;
        QTest::newRow("minus-infinity-clamps") << -std::numeric_limits<double>::infinity() << kMin;
        // NaN compares false with either limit, so clamping alone would not catch it.
        QTest::newRow("nan-gives-zero") << std::numeric_limits<double>::quiet_NaN() << 0;
    }
    void roundHalfEven32()
    {
        QFETCH(double, value);
        QFETCH(int, expected);
        QCOMPARE(vb::roundHalfEven32(value), expected);
    }

    void val_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::newRow("integer") << "1200" << 1200.0;
        QTest::newRow("fraction") << "12.75" << 12.75;
        QTest::newRow("negative") << "-15" << -15.0;
        QTest::newRow("leading-blanks") << "   42" << 42.0;
        QTest::newRow("stops-at-letter") << "42abc" << 42.0;
        QTest::newRow("stops-at-comma") << "100,200" << 100.0;
        QTest::newRow("blanks-inside-skipped") << "1 2 3" << 123.0;
        QTest::newRow("blank-after-minus") << "- 5" << -5.0;
        QTest::newRow("second-point-stops") << "1.2.3" << 1.2;
        QTest::newRow("leading-point") << ".5" << 0.5;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("only-blanks") << "   " << 0.0;
        QTest::newRow("no-number") << "abc" << 0.0;
        QTest::newRow("minus-alone") << "-" << 0.0;
        QTest::newRow("point-alone") << "." << 0.0;
        QTest::newRow("double-minus") << "--5" << 0.0;
        QTest::newRow("exponent-not-read") << "1e3" << 1.0;
        QTest::newRow("plus-not-read") << "+5" << 0.0;
        QTest::newRow("hex-not-read") << "&H10" << 0.0;
        QTest::newRow("locale-comma-is-not-a-point") << "2,5" << 2.0;
        QTest::newRow("beyond-32-bits") << "99999999999" << 99999999999.0;
    }
    void val()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        // QCOMPARE on doubles allows a tiny relative difference, but an expected 0.0 is matched by
        // zero alone.
        QCOMPARE(vb::val(text), expected);
    }

    void valOfMoreDigitsThanADoubleHolds()
    {
        // A 1 and 400 zeros is 1e400, far past the double limit near 1.8e308; val must stop at the
        // largest finite value and keep the sign, which leaves roundHalfEven32 a number it can
        // clamp.
        const QString digits = QStringLiteral("1") + QString(400, u'0');
        const double v = vb::val(digits);
        QVERIFY(std::isfinite(v));
        QCOMPARE(v, std::numeric_limits<double>::max());
        QCOMPARE(vb::val(u'-' + digits), -std::numeric_limits<double>::max());
        QCOMPARE(vb::roundHalfEven32(vb::val(digits)), std::numeric_limits<std::int32_t>::max());
    }

    void formatCount_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("expected");
        // The counts are wrapped because a plain literal is an int and would not fit the qint64
        // column.
        QTest::newRow("english-zero") << "en_US" << qint64(0) << "0";
        QTest::newRow("english-three-digits") << "en_US" << qint64(999) << "999";
        QTest::newRow("english-thousand") << "en_US" << qint64(1234) << "1,234";
        QTest::newRow("english-million") << "en_US" << qint64(1234567) << "1,234,567";
        QTest::newRow("german-thousand") << "de_DE" << qint64(1234) << "1.234";
        QTest::newRow("german-hundred-thousand") << "de_DE" << qint64(100000) << "100.000";
        // The locale data leaves four digits ungrouped in Spanish; the pattern groups them.
        QTest::newRow("spanish-four-digits-grouped") << "es_ES" << qint64(1234) << "1.234";
        QTest::newRow("negative") << "en_US" << qint64(-1234) << "-1,234";
    }
    void formatCount()
    {
        QFETCH(QString, locale);
        QFETCH(qint64, count);
        QFETCH(QString, expected);
        QCOMPARE(vb::formatCount(count, QLocale(locale)), expected);
    }
};

QTEST_MAIN(TestVbNum)
#include "tst_vbnum.moc"
