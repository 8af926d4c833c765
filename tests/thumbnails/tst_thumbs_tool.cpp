#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// pikora-thumbs as a user runs it: its lines, its drawings and its exit status.
class TestThumbsTool : public QObject {
    Q_OBJECT
private slots:
    void folder_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("default-workers") << QStringList{};
        QTest::newRow("one-worker") << QStringList{"--jobs", "1"};
        QTest::newRow("double-density") << QStringList{"--jobs", "3", "--dpr", "2"};
    }
    void folder()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir, out;
        QImage wide(100, 50, QImage::Format_RGB32);
        wide.fill(Qt::darkGreen);
        QVERIFY(wide.save(dir.filePath("b wide.bmp"), "BMP"));
        QFile bad(dir.filePath("a.jpg"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("not a picture");
        bad.close();
        QImage square(32, 32, QImage::Format_RGB32);
        square.fill(Qt::red);
        QVERIFY(square.save(dir.filePath("C.JPG"), "JPEG"));
        QVERIFY(square.save(dir.filePath("skipped.png"), "PNG"));

        QProcess p;
        p.start(tool(), options + QStringList{"--out", out.path(), dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].startsWith(QStringLiteral("a.jpg\tfailed\t")) && lines[0].size() > 13,
                 qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("b wide.bmp\tok\t100x50"));
        QCOMPARE(lines[2], QStringLiteral("C.JPG\tok\t32x32"));
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^3 files, 2 thumbnails, [0-9.]+ s, [0-9.]+ images/s$"))
                     .match(lines[3])
                     .hasMatch(),
                 qPrintable(lines[3]));

        const qreal dpr = options.contains(QStringLiteral("--dpr")) ? 2.0 : 1.0;
        QVERIFY(!QFile::exists(out.filePath("a.jpg.png")));
        const QImage b(out.filePath("b wide.bmp.png")), c(out.filePath("C.JPG.png"));
        QCOMPARE(b.size(), QSize(64, 64) * dpr);
        // 100 x 50 lies at (1, 16), framed from (0, 15); the button face is above the frame.
        QCOMPARE(b.pixelColor(QPoint(0, 15) * dpr), QColor(Qt::black));
        QCOMPARE(b.pixelColor(QPoint(32, 32) * dpr), QColor(Qt::darkGreen));
        QVERIFY(b.pixelColor(QPoint(0, 14) * dpr) != QColor(Qt::black));
        QCOMPARE(c.pixelColor(QPoint(15, 15) * dpr), QColor(Qt::black));
    }

    void unreadableFolderExitsWithTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("missing-folder") << QStringList{"no-such-folder-here"};
        QTest::newRow("no-folder-given") << QStringList{};
        QTest::newRow("bad-jobs") << QStringList{"--jobs", "0", "."};
    }
    void unreadableFolderExitsWithTwo()
    {
        QFETCH(QStringList, arguments);
        QProcess p;
        p.start(tool(), arguments);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

private:
    static QString tool() { return QStringLiteral(PIKORA_BINARY_DIR "/pikora-thumbs"); }
};

QTEST_MAIN(TestThumbsTool)
#include "tst_thumbs_tool.moc"
