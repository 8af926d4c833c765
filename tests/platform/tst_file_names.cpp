// File names that are not UTF-8 must come back to the same bytes, or the file cannot be opened.
#include "platform/file_names.h"

#include <QtTest>

// Turns raw file name bytes into a QString and back, and joins a folder with a name, checking each
// result against a known answer. Qt Test runs roundTrip() and join() once for each row added by
// the function of the same name ending in _data. Columns are fetched by name, so addColumn() and
// QFETCH must agree in both name and type.
class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QByteArray("plain.bmp");
        QTest::newRow("two-, three- and four-byte letters")
            << QByteArray("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80.gif");
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9.jpg");
        QTest::newRow("lone continuation bytes") << QByteArray("\x80\xbf.ico");
        QTest::newRow("sequence cut short at the end") << QByteArray("a\xe2\x82");
        QTest::newRow("sequence cut short by ascii") << QByteArray("\xe2(x");
        // 0xC0 0xAF holds the bits of 0x2F, a slash, in two bytes where one would do, which UTF-8
        // forbids.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf.bmp");
        // The bits give U+D800, half of a surrogate pair, which is not valid on its own in UTF-8.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80.bmp");
        // The bits give 0x110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
        QTest::newRow("every byte but nul and slash") << [] {
            QByteArray b;
            // The counter is an int because a char could not reach 256 and end the loop.
            for (int c = 1; c < 256; ++c)
                if (c != '/')
                    b += char(c);
            return b;
        }();
    }
    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        const QString name = fileName::decode(bytes);
        QCOMPARE(fileName::encode(name), bytes);
        QVERIFY(!name.contains(QChar::ReplacementCharacter));
        // The round trip alone would also pass for a decoder that escaped the bytes of real
        // letters, so valid UTF-8 must give its ordinary text too.
        if (bytes.isValidUtf8())
            QCOMPARE(name, QString::fromUtf8(bytes));
    }

    // A real letter outside the basic plane is a surrogate pair, not an escaped byte.
    void surrogatePairsAreLetters()
    {
        const QString name = QString::fromUtf8("\xf0\x90\xb2\x80x"); // U+10C80: low half DC80
        QCOMPARE(fileName::encode(name), QByteArray("\xf0\x90\xb2\x80x"));
    }

    void join_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("separator added") << "/pics"
                                         << "a.bmp"
                                         << "/pics/a.bmp";
        QTest::newRow("separator not doubled") << "/pics/"
                                               << "a.bmp"
                                               << "/pics/a.bmp";
        QTest::newRow("root not doubled") << "/"
                                          << "a.bmp"
                                          << "/a.bmp";
        // A separator added here would turn a relative name into "/a.bmp", a file in the root.
        QTest::newRow("empty folder stays relative") << ""
                                                     << "a.bmp"
                                                     << "a.bmp";
        QTest::newRow("no name: folder with separator") << "/pics"
                                                        << ""
                                                        << "/pics/";
        QTest::newRow("no name, no folder: nothing") << ""
                                                     << ""
                                                     << "";
        QTest::newRow("name kept as it is") << "/pics"
                                            << " a b.bmp "
                                            << "/pics/ a b.bmp ";
    }
    void join()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(fileName::join(folder, name), expected);
    }
};

QTEST_GUILESS_MAIN(TestFileNames)
#include "tst_file_names.moc"
