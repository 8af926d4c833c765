#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPalette>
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

    // Transparent pixels come out in the window background, as in the viewer's tiles.
    void transparencyShowsTheWindowBackground()
    {
        QTemporaryDir dir, out;
        // One pixel, of the transparent colour.
        const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                             "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                             "\x00\x02\x02\x44\x01\x00;",
                             43);
        QFile file(dir.filePath("clear.gif"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gif);
        file.close();
        QProcess p;
        p.start(tool(), {"--out", out.path(), dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QImage t(out.filePath("clear.gif.png"));
        QCOMPARE(t.size(), QSize(64, 64));
        const QPalette palette = QApplication::palette();
        QVERIFY(palette.color(QPalette::Base) != palette.color(QPalette::Button));
        QCOMPARE(t.pixelColor(31, 31), palette.color(QPalette::Base));
        QCOMPARE(t.pixelColor(30, 30), QColor(Qt::black));
        QCOMPARE(t.pixelColor(10, 10), palette.color(QPalette::Button));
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
