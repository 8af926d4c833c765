#include "../common/child_memory.h"
#include "../common/files.h"
#include "../common/small_claims.h"
#include "picture/gdi/dib.h"
#include "picture/loader.h"
#include "picture/thumbnail_cache.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace pikora;
using namespace small_claims;

namespace {

// A zlib stream of `bytes` (qCompress puts the length in front of it).
QByteArray zlibOf(const QByteArray& bytes)
{
    return qCompress(bytes, 9).mid(4);
}

// Sixteen text chunks of 7.9 MB each once inflated, about 120 KB as stored.
QByteArray textBombs(const char* type)
{
    static const QByteArray text = zlibOf(QByteArray(7'900'000, 'A'));
    const bool international = std::strcmp(type, "iTXt") == 0;
    const QByteArray head =
        international ? QByteArray("Comment\0\1\0\0\0", 12) : QByteArray("Comment\0\0", 9);
    QByteArray out;
    for (int i = 0; i < 16; ++i)
        out += chunk(type, head + text);
    return out;
}

// A black 16 x 16 grey PNG with `extra` chunks after its header.
QByteArray png16(const QByteArray& extra)
{
    return kPngSignature + ihdr(16, 16, 0) + extra + idat(16 * 17) + chunk("IEND", {});
}

// `extra` put right after the header chunk of a PNG written by Qt.
QByteArray withChunks(const QByteArray& png, const QByteArray& extra)
{
    return png.left(33) + extra + png.mid(33);
}

QByteArray encodePng(QImage image, const QList<std::pair<QString, QString>>& keys)
{
    for (const auto& [k, v] : keys)
        image.setText(k, v);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return out;
}

QImage solid(QSize size, QColor c)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

// A BITMAPINFOHEADER, its colour table and its bits, as a metafile record carries them.
QByteArray dibRecord(qint32 width, qint32 height, quint16 bpp, quint32 compression, quint32 colours,
                     const QByteArray& bits)
{
    QByteArray b;
    put32(b, 40);
    put32(b, quint32(width));
    put32(b, quint32(height));
    put16(b, 1);
    put16(b, bpp);
    for (const quint32 v : {compression, quint32(bits.size()), 0u, 0u, colours, 0u})
        put32(b, v);
    for (quint32 i = 0; i < colours; ++i)
        put32(b, 0x0000FF00);
    return b + bits;
}

} // namespace

// Text chunks and over-claimed bitmaps in files others left: a picture that has them costs no
// more memory than one without, wherever the PNG reading is used.
class TestPngChunks : public QObject {
    Q_OBJECT
private slots:
    void claimsCostNoMemory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("png file whose zTXt chunks inflate to 126 MB")
            << "png" << png16(textBombs("zTXt"));
        QTest::newRow("png file whose compressed iTXt chunks inflate to 126 MB")
            << "png" << png16(textBombs("iTXt"));
        QTest::newRow("icon's png entry whose zTXt chunks inflate to 126 MB")
            << "ico" << icoWithPng(png16(textBombs("zTXt")));
        QTest::newRow("cache entry whose zTXt chunks inflate to 126 MB")
            << "cache" << textBombs("zTXt");
        QTest::newRow("metafile's BI_PNG bitmap whose zTXt chunks inflate to 126 MB")
            << "dib" << dibRecord(16, 16, 0, 5, 0, png16(textBombs("zTXt")));
        QTest::newRow("metafile's 8192 x 8192 RLE8 bitmap whose data ends at once")
            << "dib-refused" << dibRecord(8192, 8192, 8, 1, 1, QByteArray("\0\1", 2));
        QTest::newRow("metafile's 4096 x 4096 bitmap with one row of data")
            << "dib-refused" << dibRecord(4096, 4096, 24, 0, 0, QByteArray(4096 * 3, '\x40'));
    }
    void claimsCostNoMemory()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::function<bool()> work;
        if (kind == "png" || kind == "ico") {
            const QString path = dir.filePath("f." + kind);
            QVERIFY(testfile::write(path, bytes));
            work = [path] {
                picture::Request request;
                request.path = path;
                request.fit = thumbnailFit;
                return picture::load(request).ok();
            };
        } else if (kind == "cache") {
            // The entry's keys are right, so it is drawn, its text chunks never inflated.
            const QString path = dir.filePath("f.jpg");
            QVERIFY(
                solid({1280, 960}, Qt::blue).save(path, "JPEG")); // large enough to read its entry
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            const QByteArray uri = picture::fileUri(path);
            const QByteArray entry = encodePng(
                solid({64, 48}, Qt::green), {{"Thumb::URI", QString::fromLatin1(uri)},
                                             {"Thumb::MTime", QString::number(st.st_mtim.tv_sec)},
                                             {"Thumb::Size", QString::number(st.st_size)}});
            auto cache = std::make_shared<picture::ThumbnailCache>(dir.filePath("thumbnails"));
            QVERIFY(QDir().mkpath(QFileInfo(cache->normalPath(uri)).path()));
            QVERIFY(testfile::write(cache->normalPath(uri), withChunks(entry, bytes)));
            work = [cache, path] {
                picture::Request request;
                request.path = path;
                request.fit = thumbnailFit;
                const picture::Picture p = cache->load(request);
                return p.ok() && p.image.pixelColor(p.image.rect().center()) == QColor(Qt::green);
            };
        } else {
            const bool refused = kind == "dib-refused";
            work = [bytes, refused] {
                const gdi::Dib dib = gdi::readDib(bytes);
                return refused ? dib.image.isNull() && !dib.error.isEmpty()
                               : dib.image.size() == QSize(16, 16);
            };
        }
        const childmemory::Run run = childmemory::inChild(work);
        QVERIFY(run.passed);
        QVERIFY2(run.grewKiB < 48 * 1024, qPrintable(QString::number(run.grewKiB)));
    }

    // The keys a cache entry is matched by are read from every text chunk a writer may use (Qt
    // writes a value of more than 40 bytes as zTXt); one past the bound is not read at all.
    void entryKeysReadFromEveryTextChunk_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("compressed");
        QTest::addColumn<int>("padding"); // characters added to the path
        QTest::addColumn<QChar>("fill");  // a blank is three bytes in the URI
        QTest::addColumn<bool>("used");
        const QChar d = u'd', blank = u' ';
        QTest::newRow("tEXt") << QByteArray("tEXt") << false << 0 << d << true;
        QTest::newRow("zTXt") << QByteArray("zTXt") << true << 0 << d << true;
        QTest::newRow("iTXt") << QByteArray("iTXt") << false << 0 << d << true;
        QTest::newRow("compressed iTXt") << QByteArray("iTXt") << true << 0 << d << true;
        QTest::newRow("zTXt of a 4000-byte uri") << QByteArray("zTXt") << true << 3800 << d << true;
        QTest::newRow("zTXt of a 9000-byte uri not read")
            << QByteArray("zTXt") << true << 3000 << blank << false;
    }
    void entryKeysReadFromEveryTextChunk()
    {
        QFETCH(QByteArray, type);
        QFETCH(bool, compressed);
        QFETCH(int, padding);
        QFETCH(QChar, fill);
        QFETCH(bool, used);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A long name is made of folders, as no file name may pass 255 bytes.
        QString folder = dir.path();
        for (int i = 0; i < padding / 200; ++i)
            folder += u'/' + QString(199, fill);
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/f.jpg");
        QVERIFY(solid({1280, 960}, Qt::blue).save(path, "JPEG")); // large enough to read its entry
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        const QByteArray uri = picture::fileUri(path);
        auto key = [&](const QByteArray& name, const QByteArray& value) {
            const QByteArray text = compressed ? zlibOf(value) : value;
            if (type == "tEXt")
                return chunk("tEXt", name + '\0' + value);
            if (type == "zTXt")
                return chunk("zTXt", name + '\0' + '\0' + text);
            return chunk("iTXt",
                         name + '\0' + char(compressed ? 1 : 0) + '\0' + "en" + '\0' + '\0' + text);
        };
        const QByteArray keys = key("Thumb::URI", uri) +
                                key("Thumb::MTime", QByteArray::number(qint64(st.st_mtim.tv_sec)));
        picture::ThumbnailCache cache(dir.filePath("thumbnails"));
        const QString entry = cache.normalPath(uri);
        QVERIFY(QDir().mkpath(QFileInfo(entry).path()));
        QVERIFY(
            testfile::write(entry, withChunks(encodePng(solid({128, 96}, Qt::green), {}), keys)));
        picture::Request request;
        request.path = path;
        request.fit = thumbnailFit;
        const picture::Picture p = cache.load(request);
        QVERIFY(p.ok());
        QCOMPARE(p.image.pixelColor(p.image.rect().center()) == QColor(Qt::green), used);
    }
};

QTEST_MAIN(TestPngChunks)
#include "tst_png_chunks.moc"
