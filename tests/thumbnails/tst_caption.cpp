#include "thumbnails/caption.h"
#include "thumbnails/load_thumbnails.h"

#include <QtTest>

using namespace pikora;

// Every character is 5 pixels wide, "..." 9: small numbers make the boundaries visible.
static int fakeWidth(const QString& text)
{
    if (text == u"...")
        return 9;
    return int(text.size()) * 5;
}

class TestCaption : public QObject {
    Q_OBJECT
private slots:
    void rule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<float>("tileWidth");
        QTest::addColumn<QString>("caption");
        // Tile 80: room for 65 pixels, 13 characters; once cut, 65 - 9 = 56, 11 characters.
        QTest::newRow("fits-exactly-shown-whole") << "abcdefghi.jpg" << 80.0f << "abcdefghi.jpg";
        QTest::newRow("one-pixel-over-is-cut") << "abcdefghij.jpg" << 80.0f << "abcdefghij....";
        QTest::newRow("short-name") << "a.gif" << 80.0f << "a.gif";
        QTest::newRow("empty-name") << "" << 80.0f << "";
        // 19.5 - 15 = 4.5 rounds to the even 4, too little for the 5 pixels of "a";
        // 20.5 - 15 = 5.5 rounds to the even 6.
        QTest::newRow("half-to-even-rounds-down") << "a" << 19.5f << "...";
        QTest::newRow("half-to-even-rounds-up") << "a" << 20.5f << "a";
        // Narrower than 15 + "...": the caption ends at the empty text, never below.
        QTest::newRow("narrower-than-ellipsis") << "abcdef.bmp" << 20.0f << "...";
        QTest::newRow("negative-room") << "abcdef.bmp" << 5.0f << "...";
    }
    void rule()
    {
        QFETCH(QString, name);
        QFETCH(float, tileWidth);
        QFETCH(QString, caption);
        QCOMPARE(fitCaption(name, tileWidth, fakeWidth), caption);
    }

    // A proportional width: the cut is the longest beginning that leaves room for "...".
    void proportionalWidths()
    {
        const auto width = [](const QString& t) {
            int w = 0;
            for (QChar c : t)
                w += c == u'W' ? 12 : c == u'.' ? 3 : 6;
            return w;
        };
        // "WWWWW" = 60 fits 65; "WWWWWx" = 66 does not; room is then 65 - 9 = 56.
        QCOMPARE(fitCaption(QStringLiteral("WWWWW"), 80.0f, width), QStringLiteral("WWWWW"));
        QCOMPARE(fitCaption(QStringLiteral("WWWWWx"), 80.0f, width), QStringLiteral("WWWW..."));
    }

    void surrogatePairsStayWhole()
    {
        const QString name = QString::fromUtf8("ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80.jpg");
        const QString c = fitCaption(name, 30.0f, fakeWidth); // room 15 - 9 = 6: one unit
        QVERIFY(c.endsWith(u"..."));
        for (qsizetype i = 0; i < c.size(); ++i)
            QVERIFY2(!c.at(i).isHighSurrogate() ||
                         (i + 1 < c.size() && c.at(i + 1).isLowSurrogate()),
                     "half a character left");
    }

    void progressSteps_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("steps");
        QTest::newRow("eight-files-half-to-even")
            << 8 << QList<int>{12, 25, 38, 50, 62, 75, 88, 100};
        QTest::newRow("three-files") << 3 << QList<int>{33, 67, 100};
        QTest::newRow("one-file") << 1 << QList<int>{100};
    }
    void progressSteps()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, steps);
        QList<int> got;
        for (int i = 0; i < count; ++i)
            got << thumbnails::progressPercent(i, count);
        QCOMPARE(got, steps);
        // 1 of 200 is 0.5: even 0, so the first step of a large folder shows no fill.
        QCOMPARE(thumbnails::progressPercent(0, 200), 0);
        QCOMPARE(thumbnails::progressPercent(0, 300), 0);
    }
};

QTEST_MAIN(TestCaption)
#include "tst_caption.moc"
