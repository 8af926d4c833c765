/*
 * Runs the pikora-thumbs program as a child process on temporary folders and checks what a caller
 * can see: the tab-separated lines on stdout, the messages on stderr, the exit status and the PNG
 * drawings in the output folder. The tests expect status 0 even when a picture could not be read,
 * 1 when a drawing could not be written and 2 for bad arguments or a missing folder. Where the
 * thumbnail cache or logging matters, the child gets its own environment variables, so that the
 * user's settings play no part.
 */
#include "picture/thumbnail_cache.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPalette>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pikora;

// pikora-thumbs as a user runs it: its lines, its drawings and its exit status.
class TestThumbsTool : public QObject {
    Q_OBJECT
private slots:
    void folder_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("default-workers") << QStringList{};
        QTest::newRow("one-worker") << QStringList{"--jobs", "1"};
        // More than one worker must not change the order of the lines, and the denser drawings are
        // twice as large each way.
        QTest::newRow("double-density") << QStringList{"--jobs", "3", "--dpr", "2"};
    }
    void folder()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir, out;
        QImage wide(100, 50, QImage::Format_RGB32);
        wide.fill(Qt::darkGreen);
        // The three names also check the order: case is ignored, so C.JPG comes last, while an
        // order by bytes would put it first. The blank checks that a name is not split.
        QVERIFY(wide.save(dir.filePath("b wide.bmp"), "BMP"));
        QFile bad(dir.filePath("a.jpg"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // A picture that cannot be read gets its own "failed" line and leaves the exit status at
        // 0.
        bad.write("not a picture");
        bad.close();
        QImage square(32, 32, QImage::Format_RGB32);
        square.fill(Qt::red);
        QVERIFY(square.save(dir.filePath("C.JPG"), "JPEG"));
        // A readable picture, but no line is expected for it: the tool passes over .png files.
        QVERIFY(square.save(dir.filePath("skipped.png"), "PNG"));

        QProcess p;
        p.start(tool(), options + QStringList{"--out", out.path(), dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        // Three files and the line of totals.
        QCOMPARE(lines.size(), 4);
        // The fixed part, tabs included, is 13 characters long, so anything beyond it is the
        // reason that must follow.
        QVERIFY2(lines[0].startsWith(QStringLiteral("a.jpg\tfailed\t")) && lines[0].size() > 13,
                 qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("b wide.bmp\tok\t100x50"));
        QCOMPARE(lines[2], QStringLiteral("C.JPG\tok\t32x32"));
        // The totals count the failed file among the files but not among the thumbnails. Time and
        // speed differ from run to run, so only their form is checked.
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^3 files, 2 thumbnails, [0-9.]+ s, [0-9.]+ images/s$"))
                     .match(lines[3])
                     .hasMatch(),
                 qPrintable(lines[3]));

        // Of the rows, only the one that passes --dpr uses 2; the points below are scaled by it,
        // so (0, 15) becomes (0, 30) there.
        const qreal dpr = options.contains(QStringLiteral("--dpr")) ? 2.0 : 1.0;
        QVERIFY(!QFile::exists(out.filePath("a.jpg.png")));
        // The drawing's name is the full file name with .png added, which keeps pictures apart
        // that differ in their extension alone.
        const QImage b(out.filePath("b wide.bmp.png")), c(out.filePath("C.JPG.png"));
        QCOMPARE(b.size(), QSize(64, 64) * dpr);
        // 100 x 50 lies at (1, 16), framed from (0, 15); the button face is above the frame.
        QCOMPARE(b.pixelColor(QPoint(0, 15) * dpr), QColor(Qt::black));
        QCOMPARE(b.pixelColor(QPoint(32, 32) * dpr), QColor(Qt::darkGreen));
        QVERIFY(b.pixelColor(QPoint(0, 14) * dpr) != QColor(Qt::black));
        // A 32 x 32 picture is not enlarged and starts at (16, 16), so its frame starts one pixel
        // before that.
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
        // The tool is another process, so this counts on both getting the same default palette
        // from the same environment.
        const QPalette palette = QApplication::palette();
        QVERIFY(palette.color(QPalette::Base) != palette.color(QPalette::Button));
        // The single pixel lies at (31, 31) with its frame around it from (30, 30), and (10, 10)
        // is well outside both.
        QCOMPARE(t.pixelColor(31, 31), palette.color(QPalette::Base));
        QCOMPARE(t.pixelColor(30, 30), QColor(Qt::black));
        QCOMPARE(t.pixelColor(10, 10), palette.color(QPalette::Button));
    }

    // The tool draws from the desktop's thumbnail cache and writes the entries that pay during
    // its run, unless told not to: an entry put in the place of its own is what the next run
    // draws.
    void thumbnailCache_data()
    {
        QTest::addColumn<bool>("noCache");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("written");
        QTest::newRow("cache-by-default") << false << QSize(1200, 900) << true;
        // A small picture's entry would make the batch wait longer than it saves: the viewer
        // makes it in its idle time, and the tool reads it then.
        QTest::newRow("small-picture-left-to-the-viewer") << false << QSize(320, 240) << false;
        // In this row the planted entry must be ignored as well, so the option covers reading and
        // writing.
        QTest::newRow("no-cache-bypasses") << true << QSize(1200, 900) << false;
    }
    void thumbnailCache()
    {
        QFETCH(bool, noCache);
        QFETCH(QSize, size);
        QFETCH(bool, written);
        QTemporaryDir dir, out, cacheHome;
        QImage photo(size, QImage::Format_RGB32);
        photo.fill(Qt::blue);
        const QString path = dir.filePath("p.jpg");
        QVERIFY(photo.save(path, "JPEG"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Sends the child's cache to an empty temporary folder, so that neither the user's entries
        // nor those of another row are read or changed.
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome.path());
        const QStringList args = (noCache ? QStringList{"--no-cache"} : QStringList{}) +
                                 QStringList{"--out", out.path(), dir.path()};
        // Gives the first line of the output. A run that fails to start or prints nothing gives an
        // empty string, which the comparison with the expected line then catches.
        const auto run = [&] {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(tool(), args);
            p.waitForFinished(60000);
            return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n').value(0);
        };
        const QString line =
            QStringLiteral("p.jpg\tok\t%1x%2").arg(size.width()).arg(size.height());
        QCOMPARE(run(), line);
        // This object only works out where an entry belongs, so the test and the tool must agree
        // on the folder and the naming.
        const picture::ThumbnailCache cache(cacheHome.filePath("thumbnails"));
        const QString entry = cache.normalPath(picture::fileUri(path));
        QCOMPARE(QFile::exists(entry), written);
        // Nothing written, no folder made.
        QCOMPARE(QDir(cacheHome.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty(),
                 !written);

        struct stat st {};
        // The entry has to carry the picture's modification time in whole seconds, as the file
        // system reports it.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Green where the photo is blue, so the drawing tells its source. The size keeps the
        // photo's 4 to 3 shape with a longer side of 128: 900 * 128 / 1200 = 96, and 240 * 128 /
        // 320 = 96.
        QImage planted(128, 96, QImage::Format_RGB32);
        planted.fill(Qt::green);
        // The address and the time tie an entry to its picture; with other values it would count
        // as stale and the tool would draw from the JPEG instead.
        planted.setText("Thumb::URI", QString::fromLatin1(picture::fileUri(path)));
        planted.setText("Thumb::MTime", QString::number(st.st_mtim.tv_sec));
        // In the rows where the first run wrote nothing, this folder does not exist yet.
        QVERIFY(QDir().mkpath(QFileInfo(entry).path()));
        QVERIFY(planted.save(entry, "PNG"));
        // The line still gives the picture's own size, not the 128 x 96 of the entry it may be
        // drawn from.
        QCOMPARE(run(), line);
        const QImage drawn(out.filePath("p.jpg.png"));
        const QColor middle = drawn.pixelColor(32, 32); // the JPEG's blue is 0000fe
        // With the cache in use the middle is green, even for the small picture whose entry the
        // tool would not write itself. With --no-cache it stays blue.
        QCOMPARE(middle.green() > 200, !noCache);
        QCOMPARE(middle.blue() > 200, noCache);
    }

    void unreadableFolderExitsWithTwo_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("missing-folder") << QStringList{"no-such-folder-here"};
        QTest::newRow("no-folder-given") << QStringList{};
        // The folder given here exists, so the refusal can only come from the worker count of 0.
        QTest::newRow("bad-jobs") << QStringList{"--jobs", "0", "."};
    }
    void unreadableFolderExitsWithTwo()
    {
        QFETCH(QStringList, arguments);
        QProcess p;
        p.start(tool(), arguments);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 2);
        // Refused runs leave stdout empty, so a script reading it never takes an error for a
        // file's line.
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // What libpng says about a damaged PNG goes to pikora.loader, never straight to stderr.
    void pngReaderSpeaksThroughTheLoader_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("line");   // what the file's line says
        QTest::addColumn<QString>("logged"); // what pikora.loader says of it, when asked
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, "PNG"));
        // The closing chunk takes 12 bytes and the checksum before it 4, so cutting 20 also takes
        // the last 4 bytes of the compressed pixels.
        QTest::newRow("cut inside its pixels")
            << png.left(png.size() - 20) << "failed\tthe file ends early" << QString();
        // An ancillary chunk with a wrong checksum: libpng warns and reads on.
        QByteArray time("\0\0\0\7tIME\7\xe7\1\1\0\0\0\xde\xad\xbe\xef", 19);
        // 33 is the 8 byte signature plus the 25 bytes of the header chunk, so the extra chunk
        // goes in right behind the header, where a chunk may stand.
        QTest::newRow("bad checksum of an ancillary chunk")
            << png.left(33) + time + png.mid(33) << "ok\t8x8"
            << "/f.bmp: PNG: tIME: CRC error";
    }
    void pngReaderSpeaksThroughTheLoader()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, line);
        QFETCH(QString, logged);
        QTemporaryDir dir, runtime;
        // The name says BMP while the bytes are PNG, so the reader has to be chosen by the
        // content.
        QFile f(dir.filePath("f.bmp"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
        f.close();
        // Both runs must print the same line on stdout; only the log on stderr may differ.
        for (const bool info : {false, true}) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Qt itself warns on stderr when this variable is unset, and below stderr has to be
            // empty.
            env.insert("XDG_RUNTIME_DIR", runtime.path());
            // Setting an empty value also replaces any rules inherited from the caller's
            // environment.
            env.insert("QT_LOGGING_RULES", info ? "pikora.loader.info=true" : "");
            p.setProcessEnvironment(env);
            p.start(tool(), {"--no-cache", dir.path()});
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitCode(), 0);
            const QByteArray out = p.readAllStandardOutput();
            QVERIFY2(out.startsWith("f.bmp\t" + line.toUtf8() + "\n"), out.constData());
            const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
            // The cut file logs nothing even with the category on, as its reason is already in its
            // line.
            if (info && !logged.isEmpty()) {
                QVERIFY2(err.startsWith("pikora.loader: "), qPrintable(err));
                // Only the end is compared, since the message starts with the path of a temporary
                // folder.
                QCOMPARE(err.right(logged.size()), logged);
            } else {
                QCOMPARE(err, QString());
            }
        }
    }

    // A worker count past what the machine can run is cut to a few per core, with a word on
    // stderr, and the folder is still drawn.
    void tooManyJobsAreCapped()
    {
        QTemporaryDir dir;
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(dir.filePath("a.bmp"), "BMP"));
        QProcess p;
        p.start(tool(), {"--jobs", "100000", dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // Takes both numbers from the message, the limit and the count in use. The limit depends
        // on the machine, so the test requires only that they agree and lie below the request.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("--jobs 100000 is more than (\\d+) .*using (\\d+)"))
                .match(err);
        QVERIFY2(m.hasMatch(), qPrintable(err));
        QCOMPARE(m.captured(2), m.captured(1));
        QVERIFY(m.captured(1).toInt() < 100000);
        QVERIFY(p.readAllStandardOutput().startsWith("a.bmp\tok\t4x3\n"));
    }

    // Every name prints as one line of its own, and two names never print alike.
    void namesAreEscaped_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("printed");
        QTest::newRow("tab not a blank")
            << QByteArray("tab\there.bmp") << QByteArray("tab\\there.bmp");
        QTest::newRow("blank as it is") << QByteArray("tab here.bmp") << QByteArray("tab here.bmp");
        QTest::newRow("line feed") << QByteArray("two\nlines.bmp") << QByteArray("two\\nlines.bmp");
        QTest::newRow("carriage return") << QByteArray("cr\r.bmp") << QByteArray("cr\\r.bmp");
        // Without the doubling, a name holding a backslash and a t would print just like one
        // holding a tab.
        QTest::newRow("backslash doubled")
            << QByteArray("back\\tslash.bmp") << QByteArray("back\\\\tslash.bmp");
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9.bmp") << QByteArray("caf\\xe9.bmp");
        QTest::newRow("utf-8 as it is")
            << QByteArray("caf\xc3\xa9.bmp") << QByteArray("caf\xc3\xa9.bmp");
        // Bytes that do not form a complete character are escaped one by one.
        QTest::newRow("cut utf-8 sequence")
            << QByteArray("\xe2\x82.bmp") << QByteArray("\\xe2\\x82.bmp");
        // Well formed by its bit pattern, but surrogates are not allowed in UTF-8, so it is
        // treated like broken bytes.
        QTest::newRow("utf-8 surrogate")
            << QByteArray("\xed\xa0\x80.bmp") << QByteArray("\\xed\\xa0\\x80.bmp");
        QTest::newRow("control byte") << QByteArray("bell\x07.bmp") << QByteArray("bell\\x07.bmp");
        // Valid UTF-8, but it reverses the text after it on a terminal, so the name would show a
        // false ending.
        QTest::newRow("right-to-left override")
            << QByteArray("evil\xe2\x80\xaegpj.bmp") << QByteArray("evil\\xe2\\x80\\xaegpj.bmp");
        // The literal is split because a following b would be read as another digit of the hex
        // escape.
        QTest::newRow("left-to-right isolate") << QByteArray("a\xe2\x81\xa6"
                                                             "b.bmp")
                                               << QByteArray("a\\xe2\\x81\\xa6b.bmp");
        QTest::newRow("arabic letter mark")
            << QByteArray("a\xd8\x9c.bmp") << QByteArray("a\\xd8\\x9c.bmp");
        QTest::newRow("right-to-left mark")
            << QByteArray("a\xe2\x80\x8f.bmp") << QByteArray("a\\xe2\\x80\\x8f.bmp");
        QTest::newRow("c1 control") << QByteArray("a\xc2\x9b.bmp") << QByteArray("a\\xc2\\x9b.bmp");
        // Differs from the right-to-left mark above in its last byte only, yet it stays, as it
        // reorders nothing.
        QTest::newRow("zero-width joiner as it is")
            << QByteArray("a\xe2\x80\x8d.bmp") << QByteArray("a\xe2\x80\x8d.bmp");
    }
    void namesAreEscaped()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, printed);
        QTemporaryDir dir, out;
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QByteArray bmp;
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, "BMP"));
        // Made by its bytes, which Qt's own name conversion would change (and so could not
        // remove them either).
        const QByteArray path = QFile::encodeName(dir.path()) + '/' + name;
        // The name goes in raw here too: escapes are for the printed lines, not for file names.
        const QByteArray drawing = QFile::encodeName(out.path()) + '/' + name + ".png";
        // Removes both files on every way out, including an early return from a failed check. It
        // is declared after the two folders and so runs before they are deleted. A drawing that
        // was never made does no harm, as unlink's result is ignored.
        struct Remove {
            QByteArray a, b;
            ~Remove()
            {
                ::unlink(a.constData());
                ::unlink(b.constData());
            }
        } remove{path, drawing};
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bmp.constData(), size_t(bmp.size())), ssize_t(bmp.size()));
        ::close(fd);

        QProcess p;
        p.start(tool(), {"--out", out.path(), dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), 3); // the file, the totals, and the empty end
        // The other half of the line is unchanged by the escaping, and its real tabs can still be
        // used to split it.
        QCOMPARE(lines[0], printed + "\tok\t4x3");
        // The drawing lands under the file's own bytes.
        QVERIFY(::access(drawing.constData(), R_OK) == 0);
    }

    // A drawing that cannot be written is an error, named on stderr, and the lines still come.
    void unwrittenDrawingExitsWithOne()
    {
        QTemporaryDir dir, out;
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(dir.filePath("a.bmp"), "BMP"));
        QVERIFY(image.save(dir.filePath("b.bmp"), "BMP"));
        // A folder where the drawing's file would go: no user, root included, can write it.
        QVERIFY(QDir(out.path()).mkdir(QStringLiteral("b.bmp.png")));
        QProcess p;
        // Both pictures can be read, so the blocked drawing is the only thing that can change the
        // status.
        p.start(tool(), {"--out", out.path(), dir.path()});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        // value() gives an empty array for a missing line, so short output fails the comparison
        // instead of reading past the end.
        QCOMPARE(lines.value(0), QByteArray("a.bmp\tok\t4x3"));
        QCOMPARE(lines.value(1), QByteArray("b.bmp\tok\t4x3"));
        // One blocked drawing does not stop the other from being written.
        QVERIFY(QFile::exists(out.filePath(QStringLiteral("a.bmp.png"))));
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains("1 drawings could not be written"), err.constData());
    }

private:
    // The folder is a string literal set when the test is built, joined to the name by the
    // compiler. The program has to be there before the tests run, or starting it fails and so does
    // the wait.
    static QString tool() { return QStringLiteral(PIKORA_BINARY_DIR "/pikora-thumbs"); }
};

// Makes a QApplication, which transparencyShowsTheWindowBackground needs to read the palette.
QTEST_MAIN(TestThumbsTool)
#include "tst_thumbs_tool.moc"
