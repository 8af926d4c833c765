// File names that are not UTF-8 must come back to the same bytes, or the file cannot be opened.
#include "base/file_names.h"

#include <QtTest>

using namespace pikora;

// QtTest runs a slot once for each row of the slot with the same name plus _data, so a new case
// needs just a row there. surrogatePairsAreLetters has no such partner and runs once.
class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QByteArray("plain.bmp");
        // U+00E4, U+20AC and U+1F600 are valid UTF-8, so the name must also equal what
        // QString::fromUtf8 gives.
        QTest::newRow("two-, three- and four-byte letters")
            << QByteArray("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80.gif");
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9.jpg");
        QTest::newRow("lone continuation bytes") << QByteArray("\x80\xbf.ico");
        // e2 announces three bytes but the name ends after two; both must come back.
        QTest::newRow("sequence cut short at the end") << QByteArray("a\xe2\x82");
        // The parenthesis cannot continue a sequence. A decoder that skips the announced length
        // would swallow it and the x.
        QTest::newRow("sequence cut short by ascii") << QByteArray("\xe2(x");
        // A lax decoder reads c0 af as a slash, which would turn one name into a path.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf.bmp");
        // ed a0 80 would spell U+D800, half of a surrogate pair, which UTF-8 forbids.
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80.bmp");
        // f4 90 80 80 would spell U+110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
        // 254 bytes in rising order. Nul and slash are left out because a Unix file name cannot
        // hold them.
        QTest::newRow("every byte but nul and slash") << [] {
            QByteArray b;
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
        if (bytes.isValidUtf8())
            QCOMPARE(name, QString::fromUtf8(bytes));
    }

    // The URL handed to the desktop names the file's bytes, whatever they are.
    void urlNamesTheBytes_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("url");
        QTest::newRow("latin-1 byte")
            << QByteArray("/p/caf\xe9.gif") << QByteArray("file:///p/caf%E9.gif");
        // The literal is split before the e because a hex escape takes in the hex digits that
        // follow: 9fe would be one value, too large for a char.
        QTest::newRow("utf-8 letters as QUrl writes them")
            << QByteArray("/p/Gr\xc3\xbc\xc3\x9f"
                          "e.gif")
            << QByteArray("file:///p/Gr%C3%BC%C3%9Fe.gif");
        // Left bare, the hash would start a fragment, the question mark a query and the percent
        // sign an escape.
        QTest::newRow("blank, percent, hash and question mark")
            << QByteArray("/a b/100% #1?.gif") << QByteArray("file:///a%20b/100%25%20%231%3F.gif");
        QTest::newRow("root") << QByteArray("/x.bmp") << QByteArray("file:///x.bmp");
    }
    void urlNamesTheBytes()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, url);
        const QUrl u = fileName::url(fileName::decode(path));
        QVERIFY(u.isValid());
        QVERIFY(u.isLocalFile());
        QCOMPARE(u.toEncoded(), url);
        // The string form, which the desktop's opener is given, keeps the bytes too.
        QCOMPARE(QByteArray::fromPercentEncoding(u.toString().toUtf8()),
                 QByteArray("file://") + path);
        if (path.isValidUtf8())
            QCOMPARE(u, QUrl::fromLocalFile(QString::fromUtf8(path)));
    }

    // A real letter outside the basic plane is a surrogate pair, not an escaped byte.
    void surrogatePairsAreLetters()
    {
        // The string holds D803 DC80. An encoder that judges DC80 without looking at the high half
        // before it would write the single byte 80.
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
        // A separator here would give /a.bmp, an absolute path.
        QTest::newRow("empty folder stays relative") << ""
                                                     << "a.bmp"
                                                     << "a.bmp";
        QTest::newRow("no name: folder with separator") << "/pics"
                                                        << ""
                                                        << "/pics/";
        QTest::newRow("no name, no folder: nothing") << ""
                                                     << ""
                                                     << "";
        // Blanks at either end are legal in a file name; trimming them would name another file.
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

// QCoreApplication is enough here, so the test runs without a display.
QTEST_GUILESS_MAIN(TestFileNames)
#include "tst_file_names.moc"
