/*
 * Checks a thumbnail cache on disk from the outside: the tests write picture files and PNG
 * entries, load through the cache, and look at the pixels, text keys, modes and folder contents
 * that result. Colour tells where a tile came from: in most tests the file is blue and a planted
 * entry green or red, so the middle pixel names the source. An entry counts only while its URI,
 * MTime and size keys agree with the file, so the helpers read those from the file after its last
 * change. Tests that look for entries on disk call flushWrites after a load and waitFilled after
 * fillLater first. Each test gets a new temporary folder and a cache on it.
 */
#include "base/file_names.h"
#include "picture/prefetch.h"
#include "picture/thumbnail_cache.h"
#include "picture_test_util.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <sys/stat.h>
#include <utime.h>

using namespace pikora;

namespace {

// A picture with detail, so that a wrong scale or a shifted picture shows.
QImage pattern(QSize size, QColor tint)
{
    QImage img(size, QImage::Format_RGB32);
    // Red rises with x, green with y, and blue flips between cells 7 pixels wide and 5 high, each
    // averaged with the tint. With a blue tint the blue channel is 127 at (0, 0) and 255 at (7,
    // 0).
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y,
                         qRgb((x * 255 / size.width() + tint.red()) / 2,
                              (y * 255 / size.height() + tint.green()) / 2,
                              (((x / 7 + y / 5) % 2) * 255 + tint.blue()) / 2));
    return img;
}

// Makes the parent folders first, so a test can plant an entry before the cache has made any
// folder. By default a failing QVERIFY or QCOMPARE returns from this helper only: the test is
// marked failed, but its caller goes on. Rewriting a file also gives it a new MTime, which a test
// that needs the old one must put back.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives an empty array if Qt cannot write the format. The high default quality keeps JPEG losses
// small enough for the colour and PSNR checks; for PNG it moves only the compression, not the
// pixels.
QByteArray encode(const QImage& img, const char* format, int quality = 95)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QImageWriter w(&b, format);
    w.setQuality(quality);
    return w.write(img) ? out : QByteArray();
}

using Keys = QList<std::pair<QString, QString>>;

// Takes the image by value, so the caller's copy gets none of the keys. The PNG writer stores them
// as text chunks, which is where a thumbnail entry keeps its facts.
QByteArray entryPng(QImage img, const Keys& keys)
{
    // setText replaces the value of a key the image already holds, so of two pairs with the same
    // key the later wins. filledAfterTheBuild relies on this when it appends a second Software.
    for (const auto& [k, v] : keys)
        img.setText(k, v);
    return encode(img, "png");
}

// What ties an entry to its file. The time is in whole seconds, so two writes within one second
// can share it, and then only the size tells them apart.
struct Stamp {
    QByteArray uri;
    qint64 mtime = 0, size = 0;
};

// Reads the file as it is at the moment of the call, so take a new stamp after each write or
// setMTime. The struct starts zeroed: for a path that stat cannot reach, both time and size come
// out as 0.
Stamp stampOf(const QString& path)
{
    struct stat st {};
    ::stat(fileName::encode(path).constData(), &st);
    return {picture::fileUri(path), qint64(st.st_mtim.tv_sec), qint64(st.st_size)};
}

// Every key our own entry carries, true for the file as it is now. The order matters: tests change
// the URI, MTime, width and height by their places 0, 1, 3 and 4, and foreignEntryIsUsed keeps
// just the first two pairs.
Keys validKeys(const QString& path, QSize full)
{
    const Stamp s = stampOf(path);
    return {{"Thumb::URI", QString::fromLatin1(s.uri)},
            {"Thumb::MTime", QString::number(s.mtime)},
            {"Thumb::Size", QString::number(s.size)},
            {"Thumb::Image::Width", QString::number(full.width())},
            {"Thumb::Image::Height", QString::number(full.height())},
            {"Software", QStringLiteral("Pikora " PIKORA_VERSION)}};
}

// A GIF whose screen is `screen` and whose one frame is a pixel of `colour` at its corner.
QByteArray gifScreen(QSize screen, QColor colour)
{
    QByteArray b("GIF89a");
    // GIF stores 16-bit numbers low byte first: 320 becomes 0x40 0x01.
    const auto u16 = [&b](int v) { b.append(char(v & 255)).append(char(v >> 8)); };
    u16(screen.width());
    u16(screen.height());
    // The length is given because the literal holds zero bytes, at which an append of a plain C
    // string would stop.
    b.append("\x80\x00\x00", 3); // a global table of two colours
    // Both colours of the table are the same, so the pixel comes out in the wanted colour
    // whichever index it uses.
    for (int i = 0; i < 2; ++i)
        b.append(char(colour.red())).append(char(colour.green())).append(char(colour.blue()));
    // The frame sits at 0, 0 and is 1 x 1 whatever the screen's size, so a file of a few dozen
    // bytes can stand for a picture of any dimensions up to 65535.
    b.append(',');
    u16(0);
    u16(0);
    u16(1);
    u16(1);
    b.append('\0');
    b.append("\x02\x02\x44\x01\x00;", 6); // clear, index 0, end; the trailer
    return b;
}

// The device pixel ratio reaches the load through the fit alone: a denser screen shows only as a
// larger size asked for.
picture::Request request(const QString& path, qreal dpr = 1.0)
{
    picture::Request r;
    r.path = path;
    r.fit = thumbnailFitAt(dpr);
    return r;
}

// The permission bits with the set-id and sticky bits, or -1 if stat fails, so that a file that is
// not there never matches an expected mode. stat follows links and resolves a trailing "/..",
// which the tests use to look at a parent folder.
int mode(const QString& path)
{
    struct stat st {};
    return ::stat(fileName::encode(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets the access time along with the modification time, both to a whole second. Tests use it to
// give a rewritten file the time its entry states, or to make an untouched file look changed.
void setMTime(const QString& path, qint64 seconds)
{
    const utimbuf times{time_t(seconds), time_t(seconds)};
    QCOMPARE(::utime(fileName::encode(path).constData(), &times), 0);
}

// PSNR over two pictures of one size, in dB.
double psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    // The loops run over a's size, so b must be no smaller. pixel() gives a QRgb whatever the
    // image's format, so the two formats may differ.
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += double(d) * d;
        }
    const double mse = sum / (3.0 * a.width() * a.height());
    // Equal pictures have no error to divide by and get 99, above every bound the tests ask for.
    // An error of 4 in every channel has a mean square of 16 and gives 36.1 dB, which passes a
    // bound of 35; an error of 5 gives 34.2 and does not.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// For an even side this is the pixel just past the centre. A null image yields an invalid colour,
// which is neither equal to green nor near blue, so a missing picture is not taken for either
// source.
QColor middle(const QImage& img)
{
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

// A flat colour that went through JPEG comes back a shade off, hence up to 8 steps of 255 in each
// channel. Entries are PNG and lose nothing, so their green or red is compared exactly instead.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}

// An icon file of PNG images, each at its own size.
QByteArray icoOf(const QList<QImage>& images)
{
    const auto put16 = [](QByteArray& d, int v) { d.append(char(v & 255)).append(char(v >> 8)); };
    // Low half first, each half low byte first: 70000 is 0x11170 and becomes 70 11 01 00.
    const auto put32 = [&](QByteArray& d, qint64 v) {
        put16(d, int(v & 0xffff));
        put16(d, int(v >> 16));
    };
    QByteArray head, data;
    // The icon header: a reserved zero, type 1 for an icon (2 would be a cursor), and the number
    // of images.
    put16(head, 0);
    put16(head, 1);
    put16(head, int(images.size()));
    for (const QImage& image : images) {
        const QByteArray png = encode(image.convertToFormat(QImage::Format_ARGB32), "png");
        // One byte holds each side, so 256 wraps to 0, which is how an icon directory writes 256.
        // The two zeros after it are the colour count and a reserved byte.
        head.append(char(image.width() & 255)).append(char(image.height() & 255)).append(2, '\0');
        put16(head, 1);
        put16(head, 32);
        put32(head, png.size());
        // Where this image's bytes start, counted from the start of the file: past the 6 header
        // bytes, one 16-byte record for each image, and the images stored so far. With two images
        // the first starts at 38 and the second at 38 plus the length of the first. It must be
        // worked out before the image is added to data.
        put32(head, 6 + 16 * images.size() + data.size());
        data += png;
    }
    return head + data;
}

// Scaling a flat colour leaves it flat, so its middle pixel speaks for the whole tile at any size.
QImage solid(QSize size, QColor c)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

} // namespace

// init replaces both members before each test function and each data row, so rows share nothing on
// disk and can run alone or in any order. Tests that need other limits, or a cache that has not
// looked at the folders yet, make a second one on the same root.
class TestThumbnailCache : public QObject {
    Q_OBJECT
private slots:
    // The root lies two folders deep and is not made here. Tests can therefore check that the
    // cache makes it, and with which modes, or that it leaves the disk alone.
    void init()
    {
        dir_.reset(new QTemporaryDir);
        QVERIFY(dir_->isValid());
        cache_ = std::make_unique<picture::ThumbnailCache>(dir_->filePath("cache/thumbnails"));
    }

    // The names of the entries are the MD5 of this text, so it must be GLib's to the byte.
    void uri_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("uri");
        QTest::newRow("plain") << "/home/me/a.jpg" << QByteArray("file:///home/me/a.jpg");
        QTest::newRow("space") << "/a b.jpg" << QByteArray("file:///a%20b.jpg");
        // Left as they are, "#" and "?" would end the path part of a URI and "%" would start an
        // escape.
        QTest::newRow("hash-percent-query")
            << "/x#1%?.jpg" << QByteArray("file:///x%231%25%3F.jpg");
        QTest::newRow("brackets-semicolon-quotes")
            << "/[a];\"b\"<>.jpg" << QByteArray("file:///%5Ba%5D%3B%22b%22%3C%3E.jpg");
        // An escape too many is as wrong as one too few: the MD5 changes, and an entry another
        // program wrote for the same file is not found.
        QTest::newRow("kept-punctuation")
            << "/a-_.!~*'()&=:@+$,.jpg" << QByteArray("file:///a-_.!~*'()&=:@+$,.jpg");
        QTest::newRow("backslash-caret-braces-backtick")
            << "/\\^{|}`.jpg" << QByteArray("file:///%5C%5E%7B%7C%7D%60.jpg");
        // Each byte of the UTF-8 form is escaped by itself, in upper-case hex: the two bytes of
        // the one letter ä give %C3%A4.
        QTest::newRow("utf8-upper-hex") << QString::fromUtf8("/Fotos/Mädchen.jpg")
                                        << QByteArray("file:///Fotos/M%C3%A4dchen.jpg");
        // On Linux a file name may be bytes that are no valid UTF-8. The byte 0xFF must survive
        // the way into a QString and out again, or the URI would name another file.
        QTest::newRow("not-utf8-byte")
            << fileName::decode("/a\xff.jpg") << QByteArray("file:///a%FF.jpg");
        // The "." drops out and "b/.." cancels, which leaves /a/c.jpg: one file must not get two
        // entries through two spellings of its path.
        QTest::newRow("dot-segments") << "/a/./b/../c.jpg" << QByteArray("file:///a/c.jpg");
    }
    void uri()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, uri);
        QCOMPARE(picture::fileUri(path), uri);
    }

    void headerSize_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // empty: no size from the header
        const QImage img = pattern({300, 200}, Qt::red);
        QTest::newRow("jpeg") << encode(img, "jpeg") << QSize(300, 200);
        QTest::newRow("png") << encode(img, "png") << QSize(300, 200);
        // The loader may know more families than the header reader does. For a BMP no size comes
        // from the header, which is why foreignEntryIsUsed has rows where the entry must state it.
        QTest::newRow("bmp-not-read") << encode(img, "bmp") << QSize();
        QTest::newRow("jpeg-cut-before-frame") << encode(img, "jpeg").left(20) << QSize();
        QTest::newRow("not-an-image") << QByteArray(64, 'x') << QSize();
        // Exif orientation 6 (turned a quarter): the upright picture is 200 x 300.
        QByteArray turned = encode(img, "jpeg");
        const QByteArray exif = QByteArray::fromHex("ffe10022"
                                                    "457869660000"
                                                    "4d4d002a00000008"
                                                    "0001"
                                                    "011200030000000100060000"
                                                    "00000000");
        // The segment goes right behind the two-byte start marker. Its length field, 0x0022,
        // counts itself and all that follows: 2 + 6 + 8 + 2 + 12 + 4 = 34 bytes, so it has to
        // change along with the contents.
        turned.insert(2, exif);
        QTest::newRow("exif-turned") << turned << QSize(200, 300);
    }
    void headerSize()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        const QString path = dir_->filePath("f");
        writeFile(path, bytes);
        const std::optional<QSize> got = picture::headerSize(path);
        // "No size" and an invalid QSize count as the same here; the rows use QSize() for both.
        QCOMPARE(got.value_or(QSize()), size);
        if (!size.isEmpty()) // the loader's own size, which the geometry uses
            QCOMPARE(picture::load(request(path)).fullSize, size);
    }

    // Where an entry lacks the picture's size, the header stands in for the decoder's size.
    void headerSizeAgreesWithTheLoaderOnTheCorpus()
    {
        const QStringList files =
            picture_test::filesUnder(picture_test::corpus().filePath("jpeg"), {"jpg", "jpeg"});
        // Without this a corpus folder that is absent or nearly empty would pass, as the loop
        // would check nothing.
        QVERIFY2(files.size() > 10, qPrintable(picture_test::corpus().path()));
        for (const QString& path : files) {
            const picture::Picture p = picture::load(request(path));
            const std::optional<QSize> h = picture::headerSize(path);
            // A file that does not load, or whose header yields no size, is passed over. Only a
            // size that contradicts the loader's is an error, since the tile's geometry would then
            // depend on whether an entry was used.
            if (p.ok() && h)
                QVERIFY2(*h == p.fullSize, qPrintable(path));
        }
    }

    // Each family's threshold sits where the measured costs cross: one pixel row short of it, a
    // decode is cheaper than an entry's read.
    void entryPaysFromEachFamilysThreshold_data()
    {
        QTest::addColumn<picture::Family>("family");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("pays");
        using F = picture::Family;
        // Each pair of rows is one line of pixels apart and puts the threshold itself on the
        // paying side: 800 x 600 is 480,000 pixels and pays, 800 x 599 is 479,200 and does not.
        // The PNG pair is 300,000 against 299,400.
        QTest::newRow("jpeg-800x600") << F::Jpeg << QSize(800, 600) << true;
        QTest::newRow("jpeg-short-of-800x600") << F::Jpeg << QSize(800, 599) << false;
        QTest::newRow("png-300-kilopixels") << F::Png << QSize(600, 500) << true;
        QTest::newRow("png-short-of-300-kilopixels") << F::Png << QSize(600, 499) << false;
        QTest::newRow("gif-1024x768") << F::Gif << QSize(1024, 768) << true;
        QTest::newRow("gif-short-of-1024x768") << F::Gif << QSize(1024, 767) << false;
        QTest::newRow("bmp-3-megapixels") << F::Bmp << QSize(2000, 1500) << true;
        QTest::newRow("bmp-short-of-3-megapixels") << F::Bmp << QSize(2000, 1499) << false;
        QTest::newRow("dib-as-bmp") << F::HeaderlessDib << QSize(2000, 1500) << true;
        QTest::newRow("dib-short-as-bmp") << F::HeaderlessDib << QSize(2000, 1499) << false;
        // For the metafile families an entry pays even at 1 x 1 or with no known size, so a caller
        // must not turn an empty size into "no" before asking.
        QTest::newRow("wmf-any-size") << F::Wmf << QSize(1, 1) << true;
        QTest::newRow("emf-no-size") << F::Emf << QSize() << true;
        QTest::newRow("wmz-any-size") << F::GzipMetafile << QSize(1, 1) << true;
        QTest::newRow("pict-any-size") << F::Pict << QSize(1, 1) << true;
        // 46340 x 46340 is the largest square whose pixel count, 2,147,395,600, fits in a signed
        // 32-bit int: even that size brings these families no entry.
        QTest::newRow("ico-never") << F::Ico << QSize(46340, 46340) << false;
        QTest::newRow("cur-never") << F::Cur << QSize(46340, 46340) << false;
        QTest::newRow("unknown-never") << F::Unknown << QSize(46340, 46340) << false;
    }
    void entryPaysFromEachFamilysThreshold()
    {
        QFETCH(picture::Family, family);
        QFETCH(QSize, size);
        QFETCH(bool, pays);
        QCOMPARE(picture::entryPays(family, size), pays);
    }

    // Every decoded file leaves a valid normal entry; the second load draws from it the same
    // picture as the first, close to the one drawn from the file alone.
    void decodeWritesTheEntryAndTheSecondLoadUsesIt_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("entry"); // empty: none, the file decodes faster than one reads
        // Twice the drawn 62 x 47 and 21 x 62, so 2 x 2 entry pixels make one drawn pixel.
        QTest::newRow("jpeg-wide") << QSize(1600, 1200) << QByteArray("jpeg") << QSize(124, 94);
        QTest::newRow("jpeg-tall-odd") << QSize(666, 2002) << QByteArray("jpeg") << QSize(42, 124);
        // 640 x 480 is 307,200 pixels, just over the 300,000 from which a PNG gets an entry.
        QTest::newRow("png-vga") << QSize(640, 480) << QByteArray("png") << QSize(124, 92);
        // So thin a picture is a case of its own: at 320,000 pixels it is over the PNG threshold,
        // but its entry takes the full 128 pixels in width and not twice a drawn size.
        QTest::newRow("png-thin-line-standard-size")
            << QSize(320000, 1) << QByteArray("png") << QSize(128, 1);
        // 76,800 pixels are well short of the 480,000 a JPEG needs. The BMP below has 2,073,600
        // and would need 3,000,000.
        QTest::newRow("jpeg-small-none") << QSize(320, 240) << QByteArray("jpeg") << QSize();
        QTest::newRow("bmp-full-hd-none") << QSize(1920, 1080) << QByteArray("bmp") << QSize();
    }
    void decodeWritesTheEntryAndTheSecondLoadUsesIt()
    {
        QFETCH(QSize, size);
        QFETCH(QByteArray, format);
        QFETCH(QSize, entry);
        const QString path = dir_->filePath("photo." + format);
        writeFile(path, encode(pattern(size, Qt::blue), format));

        const picture::Picture first = cache_->load(request(path));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(first.ok());
        QCOMPARE(first.fullSize, size);
        // Where thumbnailFit gives an empty size there is nothing to draw, yet the load must
        // succeed and state the full size; only the image is null.
        QCOMPARE(first.image.isNull(), thumbnailFit(size).isEmpty());
        if (!first.image.isNull())
            QCOMPARE(first.image.size(), thumbnailFit(size));
        if (entry.isEmpty()) {
            // Not even the folder is made when no entry is due.
            QVERIFY(!QFileInfo::exists(cache_->root()));
            return;
        }

        const QString file = cache_->normalPath(picture::fileUri(path));
        QCOMPARE(mode(file), 0600);
        QCOMPARE(mode(cache_->root()), 0700);
        QCOMPARE(mode(cache_->root() + "/normal"), 0700);
        QCOMPARE(mode(cache_->root() + "/.."), 0700); // made for it
        QImage stored(file);
        QCOMPARE(stored.size(), entry);
        const Stamp s = stampOf(path);
        QCOMPARE(stored.text("Thumb::URI").toLatin1(), s.uri);
        QCOMPARE(stored.text("Thumb::MTime"), QString::number(s.mtime));
        QCOMPARE(stored.text("Thumb::Size"), QString::number(s.size));
        QCOMPARE(stored.text("Thumb::Image::Width"), QString::number(size.width()));
        QCOMPARE(stored.text("Thumb::Image::Height"), QString::number(size.height()));
        QVERIFY(stored.text("Software").startsWith("Pikora "));
        QVERIFY(QDir(cache_->root() + "/normal").entryList(QDir::Files) ==
                QStringList{QFileInfo(file).fileName()}); // no temporary file left

        // The file itself is gone from sight: what comes now is the entry's.
        writeFile(path, encode(pattern(size, Qt::red), format));
        // The rewrite gave the file a new MTime. The old one has to be back before validKeys below
        // reads the stamp, so that the entry still stands for a file whose pixels are now red.
        setMTime(path, s.mtime);
        // The same size in bytes is not guaranteed: keep Thumb::Size true.
        writeFile(file, entryPng(stored, validKeys(path, size)));
        const picture::Picture second = cache_->load(request(path));
        QVERIFY(second.ok());
        QCOMPARE(second.fullSize, first.fullSize);
        // Equal to the pixel, not merely close: a picture must not change its look between the
        // load that decodes it and the later ones that read its entry.
        QCOMPARE(second.image, first.image);

        picture::Request plain = request(path);
        // The file was red since the check above. It has to be blue again before it is decoded
        // without the cache, or the two pictures compared would not be the same one.
        writeFile(path, encode(pattern(size, Qt::blue), format));
        const picture::Picture direct = picture::load(plain);
        // Going through the entry scales twice where a direct load scales once, so the two may
        // differ a little. Pictures of at most two rows have too few pixels for the figure to mean
        // much and are left out.
        if (!direct.image.isNull() && direct.image.height() > 2)
            QVERIFY2(psnr(direct.image, first.image) >= 35.0,
                     qPrintable(QString::number(psnr(direct.image, first.image))));
    }

    // An entry another program wrote, with only the keys it must have, is drawn; a JPEG's size
    // comes from the file's header, even where the entry states another. A picture no larger
    // than an entry is decoded, its header telling that before any entry is read.
    void foreignEntryIsUsed_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("full");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("used");
        // Keys and values in turn in one flat list, which the test below joins into pairs again.
        const auto states = [](QSize s) {
            return QStringList{"Thumb::Image::Width", QString::number(s.width()),
                               "Thumb::Image::Height", QString::number(s.height())};
        };
        QTest::newRow("uri-and-mtime-only")
            << QByteArray("jpeg") << QSize(1280, 960) << QStringList{} << true;
        // The entry states 960 x 1280 while the JPEG's own header says 1280 x 960. The load must
        // report the header's size and still draw from the entry.
        QTest::newRow("stated-size-before-exif-turn")
            << QByteArray("jpeg") << QSize(1280, 960) << states({960, 1280}) << true;
        // At this size the load writes no entry of its own for a JPEG, yet one that is already
        // there is used.
        QTest::newRow("small-jpeg-read-too")
            << QByteArray("jpeg") << QSize(320, 240) << QStringList{} << true;
        QTest::newRow("tiny-jpeg-decoded-instead")
            << QByteArray("jpeg") << QSize(120, 90) << QStringList{} << false;
        // A BMP's header gives no size, so the two keys of the entry are all that tells it before
        // a decode.
        QTest::newRow("small-bmp-read-by-its-stated-size")
            << QByteArray("bmp") << QSize(320, 240) << states({320, 240}) << true;
        QTest::newRow("tiny-bmp-decoded-instead")
            << QByteArray("bmp") << QSize(120, 90) << states({120, 90}) << false;
        QTest::newRow("tiny-gif-decoded-instead")
            << QByteArray("gif") << QSize(120, 90) << states({120, 90}) << false;
    }
    void foreignEntryIsUsed()
    {
        QFETCH(QByteArray, format);
        QFETCH(QSize, full);
        QFETCH(QStringList, extra);
        QFETCH(bool, used);
        const QString path = dir_->filePath("f." + QString::fromLatin1(format));
        // Qt writes no GIF: one blue pixel on a screen of the full size.
        writeFile(path, format == "gif" ? gifScreen(full, Qt::blue)
                                        : encode(pattern(full, Qt::blue), format.constData()));
        Keys keys = validKeys(path, full).mid(0, 2); // URI and MTime only
        for (int i = 0; i + 1 < extra.size(); i += 2)
            keys.append({extra[i], extra[i + 1]});
        const QString entry = cache_->normalPath(picture::fileUri(path));
        // Cuts each side to the limit on its own: 1280 x 960 and 320 x 240 both become 128 x 96,
        // while 120 x 90 stays as it is. The shape holds only because every row has sides of 4 to
        // 3.
        writeFile(entry, entryPng(solid(full.boundedTo({128, 96}), Qt::green), keys));
        const QByteArray before = readAll(entry);
        const picture::Picture p = cache_->load(request(path));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(p.ok());
        QCOMPARE(p.fullSize, full);
        QCOMPARE(p.image.size(), thumbnailFit(full));
        // Either way round: a used entry gives exactly green, and a tile that is green where the
        // row says "not used" fails too.
        QCOMPARE(middle(p.image) == QColor(Qt::green), used);
        // Our load must leave an entry another program wrote as it found it, used or not.
        QCOMPARE(readAll(entry), before);
    }

    // Each entry that does not stand for the file as it is now costs a decode, whose entry
    // then replaces it; none of them crashes or draws the entry.
    void unusableEntryCostsOneDecode_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("file-touched-since") << "touched";
        QTest::newRow("file-grew-same-mtime") << "size";
        QTest::newRow("other-uri") << "uri";
        QTest::newRow("mtime-not-a-number") << "mtime-text";
        QTest::newRow("no-mtime") << "no-mtime";
        QTest::newRow("smaller-than-drawn") << "small";
        QTest::newRow("turned-shape") << "shape";
        QTest::newRow("enlarged-past-file") << "enlarged";
        QTest::newRow("truncated-png") << "truncated";
        QTest::newRow("not-a-png") << "garbage";
        QTest::newRow("empty-file") << "empty";
        QTest::newRow("huge-png-header") << "huge";
    }
    void unusableEntryCostsOneDecode()
    {
        QFETCH(QString, fault);
        const QString path = dir_->filePath("f.jpg");
        const QSize full(1280, 960);
        writeFile(path, encode(solid(full, Qt::blue), "jpeg"));
        const QString entry = cache_->normalPath(picture::fileUri(path));
        QSize pixels(128, 96);
        // The entry starts out fully valid, and each fault then spoils one thing. A row can so
        // fail for its own reason only.
        Keys keys = validKeys(path, full);
        if (fault == "uri")
            keys[0].second += "x";
        if (fault == "mtime-text")
            keys[1].second = "yesterday";
        if (fault == "no-mtime")
            keys.removeAt(1);
        // The tile is 62 pixels wide, so a 40 x 30 entry would have to be enlarged.
        if (fault == "small")
            pixels = QSize(40, 30);
        // Upright where the file lies flat: drawn into the tile it would come out stretched.
        if (fault == "shape")
            pixels = QSize(96, 128);
        // The entry now says its picture is 64 x 48, yet it holds 128 x 96 pixels, so it can only
        // have been enlarged.
        if (fault == "enlarged") {
            keys[3].second = "64";
            keys[4].second = "48";
        }
        QByteArray bytes = entryPng(solid(pixels, Qt::green), keys);
        // Only the end goes, so the signature and the header still read well and the damage shows
        // later, in the pixel data or the end chunk.
        if (fault == "truncated")
            bytes.chop(bytes.size() / 3);
        if (fault == "garbage")
            bytes = QByteArray(500, '\x89');
        if (fault == "empty")
            bytes.clear();
        // At four bytes a pixel, a reader that believed this header would ask for 14.4 GB.
        if (fault == "huge") // a header claiming 60000 x 60000 over a few bytes
            bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"
                                        "0000ea600000ea600806000000");
        writeFile(entry, bytes);
        // This comes after the entry is written: the entry keeps the old time while the file moves
        // ten seconds on.
        if (fault == "touched")
            setMTime(path, stampOf(path).mtime + 10);
        // Bytes after a JPEG's end marker do not change the picture, so the file still decodes.
        // The file is closed before its time is put back, because the write itself sets a new one;
        // after that only the size gives the change away.
        if (fault == "size") {
            const qint64 mtime = stampOf(path).mtime;
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write("tail");
            f.close();
            setMTime(path, mtime);
        }

        const picture::Picture p = cache_->load(request(path));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(p.ok());
        QCOMPARE(p.fullSize, full);
        QVERIFY(near(middle(p.image), Qt::blue));
        const QImage replaced(entry);
        // Twice the drawn size in each direction, the size the cache gives its own entries. The
        // planted 128 x 96 or 40 x 30 would fail here.
        QCOMPARE(replaced.size(), thumbnailFit(full) * 2);
        QCOMPARE(replaced.text("Thumb::MTime"), QString::number(stampOf(path).mtime));
        QVERIFY(near(middle(replaced), Qt::blue));
    }

    // The entry class follows the drawn size: at a device pixel ratio of 3 a tile needs 186
    // pixels, which only a large entry has.
    void entryAtLeastAsLargeAsTheDrawing_data()
    {
        // The tile is 62 pixels wide at a ratio of 1. At 2 it needs 124, which a normal entry of
        // 128 still has; at 3 it needs 186, so the load must turn to the large entry of 256.
        QTest::addColumn<qreal>("dpr");
        QTest::addColumn<QColor>("drawn"); // normal entry green, large entry red
        QTest::newRow("dpr-1-normal") << 1.0 << QColor(Qt::green);
        QTest::newRow("dpr-2-normal") << 2.0 << QColor(Qt::green);
        QTest::newRow("dpr-3-large") << 3.0 << QColor(Qt::red);
    }
    void entryAtLeastAsLargeAsTheDrawing()
    {
        QFETCH(qreal, dpr);
        QFETCH(QColor, drawn);
        const QString path = dir_->filePath("f.jpg");
        const QSize full(1200, 900);
        // The file is blue, the normal entry green and the large one red, so the middle pixel
        // tells all three sources apart.
        writeFile(path, encode(solid(full, Qt::blue), "jpeg"));
        const QByteArray uri = picture::fileUri(path);
        writeFile(cache_->normalPath(uri),
                  entryPng(solid({128, 96}, Qt::green), validKeys(path, full)));
        writeFile(cache_->largePath(uri),
                  entryPng(solid({256, 192}, Qt::red), validKeys(path, full)));
        const picture::Picture p = cache_->load(request(path, dpr));
        QVERIFY(p.ok());
        QCOMPARE(p.image.size(), thumbnailFitAt(dpr)(full));
        QCOMPARE(middle(p.image), drawn);
    }

    // A file that fails where finding that out costs time is remembered until it changes (in
    // MTime or in size); a fail entry of the file as it is now makes it fail without a decode.
    void failEntry()
    {
        // With a cost of 0 ms every failure counts as dear enough to be remembered. The 500 bounds
        // how many fail entries are kept, far above what this test makes.
        const picture::ThumbnailCache cache(cache_->root(), {std::chrono::milliseconds(0), 500});
        const QString bad = dir_->filePath("bad.jpg");
        // The first bytes are those of a JPEG, so the content is taken for one and fails in the
        // decoder. The length 22 is the size the mark must state below.
        writeFile(bad, QByteArray("\xff\xd8\xff\xe0 not really a jpeg", 22));
        const picture::Picture first = cache.load(request(bad));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(!first.ok());
        const QString failFile = cache.failPath(picture::fileUri(bad));
        QVERIFY(failFile.contains("/fail/pikora-"));
        QCOMPARE(mode(failFile), 0600);
        QCOMPARE(mode(QFileInfo(failFile).path()), 0700);
        QCOMPARE(mode(QFileInfo(failFile).path() + "/.."), 0700);
        const QImage mark(failFile);
        QCOMPARE(mark.text("Thumb::URI").toLatin1(), picture::fileUri(bad));
        QCOMPARE(mark.text("Thumb::MTime"), QString::number(stampOf(bad).mtime));
        QCOMPARE(mark.text("Thumb::Size"), QString::number(22));
        QCOMPARE(cache.load(request(bad)).error, first.error);

        const QString good = dir_->filePath("good.jpg");
        writeFile(good, encode(solid({64, 48}, Qt::blue), "jpeg"));
        // A picture that decodes well gets a fail mark that is true to it in URI, MTime and size.
        // Only a load that goes by the mark can fail on it, so this shows that the mark is read
        // and not merely written.
        QImage stale = mark;
        stale.setText("Thumb::URI", QString::fromLatin1(picture::fileUri(good)));
        stale.setText("Thumb::MTime", QString::number(stampOf(good).mtime));
        stale.setText("Thumb::Size", QString::number(stampOf(good).size));
        writeFile(cache.failPath(picture::fileUri(good)), encode(stale, "png"));
        const picture::ThumbnailCache again(cache_->root()); // looks at the folders anew
        QVERIFY(!again.load(request(good)).ok());
        setMTime(good, stampOf(good).mtime + 5); // changed: tried again
        QVERIFY(again.load(request(good)).ok());
    }

    // A file found empty and filled within the same second, so with the same MTime, is drawn
    // at the next load: cheap failures are not remembered at all, and a remembered one goes
    // stale with the file's size.
    void refilledInTheSameSecondIsDrawn_data()
    {
        QTest::addColumn<int>("failCostMs");
        QTest::addColumn<bool>("remembered");
        QTest::newRow("cheap-failure-not-remembered") << -1 << false;
        QTest::newRow("remembered-failure-stale-by-size") << 0 << true;
    }
    void refilledInTheSameSecondIsDrawn()
    {
        QFETCH(int, failCostMs);
        QFETCH(bool, remembered);
        picture::ThumbnailCache::Limits limits;
        // -1 keeps the default cost, which a failure on an empty file stays under. 0 makes the
        // same failure count as dear.
        if (failCostMs >= 0)
            limits.failCost = std::chrono::milliseconds(failCostMs);
        const picture::ThumbnailCache cache(cache_->root(), limits);
        const QString path = dir_->filePath("later.png");
        writeFile(path, QByteArray());
        const qint64 mtime = stampOf(path).mtime;
        QVERIFY(!cache.load(request(path)).ok());
        picture::ThumbnailCache::flushWrites();
        const QString failFile = cache.failPath(picture::fileUri(path));
        QCOMPARE(QFileInfo::exists(failFile), remembered);
        writeFile(path, encode(pattern({640, 480}, Qt::blue), "png"));
        // The rewrite changed the MTime. With the old one back, the size alone, 0 bytes then and
        // more now, tells that the file is another.
        setMTime(path, mtime);
        // A new cache on the same root has to go by what lies on disk, not by what the first
        // object may hold in memory.
        const picture::ThumbnailCache next(cache_->root());
        const picture::Picture p = next.load(request(path));
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(640, 480));
    }

    // The fail entries of one build stop at its bound, however many files fail.
    void failEntriesOfOneBuildAreBounded()
    {
        // Every failure is remembered at a cost of 0 ms, up to 3 entries. All eight loads must
        // still fail, with a mark or without, and three files remain.
        const picture::ThumbnailCache cache(cache_->root(), {std::chrono::milliseconds(0), 3});
        for (int i = 0; i < 8; ++i) {
            const QString bad = dir_->filePath(QString("bad%1.jpg").arg(i));
            writeFile(bad, QByteArray("\xff\xd8\xff\xe0 not a jpeg ") + QByteArray::number(i));
            QVERIFY(!cache.load(request(bad)).ok());
        }
        picture::ThumbnailCache::flushWrites();
        QCOMPARE(
            QDir(cache_->root() + "/fail/pikora-" PIKORA_VERSION).entryList(QDir::Files).size(), 3);
    }

    // A cache that cannot be written changes nothing but speed.
    void unwritableCacheDrawsTheSame()
    {
        const QString path = dir_->filePath("f.jpg");
        writeFile(path, encode(pattern({800, 600}, Qt::blue), "jpeg"));
        const picture::Picture written = cache_->load(request(path));
        // A plain file stands where the cache's parent folder should be. No folder can be made
        // below it, not even by root, whom permission bits would not stop.
        writeFile(dir_->filePath("plain-file"), "x");
        const picture::ThumbnailCache blocked(dir_->filePath("plain-file/thumbnails"));
        // Must come before the load. QtTest fails the test if a message announced this way does
        // not arrive, so the warning is checked and not just silenced.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("cannot write thumbnail cache entries such as "
                                                ".*plain-file/thumbnails/normal/.*png"));
        const picture::Picture p = blocked.load(request(path));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(p.ok());
        QCOMPARE(p.fullSize, written.fullSize);
        QCOMPARE(p.image, written.image);
    }

    // A cache folder that another user owns or may write, or a link in a folder's place, is
    // neither read nor written: its valid entry is not drawn, nothing is added to it, the load
    // decodes, and one warning says why.
    void foreignFolderIsLeftAlone_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("root-writable-by-all") << "root-0777";
        QTest::newRow("normal-group-writable") << "normal-0770";
        QTest::newRow("normal-a-link") << "normal-link";
        QTest::newRow("root-a-link") << "root-link";
        QTest::newRow("fail-folder-other-writable") << "fail-0703";
        QTest::newRow("root-owned-by-another") << "root-owner";
        QTest::newRow("normal-owned-by-another") << "normal-owner";
    }
    void foreignFolderIsLeftAlone()
    {
        QFETCH(QString, fault);
        const QString path = dir_->filePath("f.jpg");
        const QSize full(1280, 960);
        writeFile(path, encode(solid(full, Qt::blue), "jpeg"));
        const QString root = cache_->root();
        const QString elsewhere = dir_->filePath("attacker");
        QVERIFY(QDir().mkpath(elsewhere));
        // Made beforehand, so the fail folder exists for its chmod row and its making cannot show
        // up as a change in the listings.
        QVERIFY(QDir().mkpath(root + "/fail/pikora-" PIKORA_VERSION));
        const QString normal = root + "/normal";
        if (fault == "normal-link") {
            QVERIFY(QFile::link(elsewhere, normal));
        } else if (fault == "root-link") {
            // No link can be made over an existing folder, so the root goes first. The link's
            // target gets a normal folder of its own, so that the path through the link looks like
            // a complete cache.
            QVERIFY(QDir(root).removeRecursively());
            QVERIFY(QDir().mkpath(elsewhere + "/normal"));
            QVERIFY(QFile::link(elsewhere, root));
        } else {
            QVERIFY(QDir().mkpath(normal));
        }
        const QString entry = cache_->normalPath(picture::fileUri(path));
        // In the link rows this writes through the link into the other folder. It has to happen
        // before the chmod and chown below, while the folders are still plainly ours.
        writeFile(entry, entryPng(solid({128, 96}, Qt::green), validKeys(path, full)));
        const QByteArray planted = readAll(entry);
        const QMap<QString, QString> chmods = {
            {"root-0777", root}, {"normal-0770", normal}, {"fail-0703", root + "/fail"}};
        if (chmods.contains(fault)) {
            // The last four letters of the fault are the mode in octal: "root-0777" gives 0777.
            const int bits = fault.right(4).toInt(nullptr, 8);
            QCOMPARE(::chmod(fileName::encode(chmods[fault]).constData(), mode_t(bits)), 0);
        }
        if (fault.endsWith("-owner")) {
            const QString folder = fault == "root-owner" ? root : normal;
            // Only root may give a folder away, so for other users the two owner rows are skipped
            // rather than failed.
            if (::chown(fileName::encode(folder).constData(), 65534, 65534) != 0)
                QSKIP("giving a folder to another user takes root");
        }
        // Lists the link's target as well as the cache: the iterator does not follow links, so a
        // file written through one would otherwise go unseen. Hidden files are included, as a
        // temporary file may start with a dot.
        const auto listing = [&] {
            QStringList all;
            for (const QString& top : {dir_->filePath("cache"), elsewhere}) {
                QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                QDirIterator::Subdirectories);
                while (it.hasNext())
                    all << it.next();
            }
            all.sort();
            return all;
        };
        const QStringList before = listing();

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("thumbnail cache folder .* drawing without the cache"));
        // A cost of 0 ms makes sure the bad file below would leave a fail entry if the folders
        // were accepted, so that an unchanged listing means something.
        const picture::ThumbnailCache cache(root, {std::chrono::milliseconds(0), 500});
        const picture::Picture p = cache.load(request(path));
        const QString bad = dir_->filePath("bad.jpg");
        writeFile(bad, "\xff\xd8\xff not a jpeg");
        QVERIFY(!cache.load(request(bad)).ok());
        picture::ThumbnailCache::flushWrites();
        QVERIFY(p.ok());
        QCOMPARE(p.fullSize, full);
        QVERIFY(near(middle(p.image), Qt::blue));
        QCOMPARE(listing(), before);
        QCOMPARE(readAll(entry), planted);
    }

    // Another program's valid entries stay byte for byte as they were, whether we can draw
    // from them or not: an icon's entry from its largest image, an entry cut square, one
    // smaller than our drawing, one without Thumb::Size. Where we cannot use one, our tile
    // is our own decode.
    void othersValidEntriesStayByteIdentical()
    {
        struct File {
            QString name;
            QByteArray bytes;
            QImage entry;
            Keys extra;
            // Whether the tile must be green. Where it must not, the test asks for a tile equal to
            // a load without the cache.
            bool drawnFromEntry;
        };
        const QByteArray ico = icoOf({pattern({32, 32}, Qt::red), pattern({256, 256}, Qt::red)});
        // The icon's entry is valid, but entries are never used for icons. The square one does not
        // have the shape of 1600 x 1200, and 48 x 36 is smaller than the tile. The last one lacks
        // only an optional key, so it is drawn.
        QVector<File> files = {
            {"app_icon.ico",
             ico,
             solid({128, 128}, Qt::green),
             {{"Thumb::Image::Width", "256"}, {"Thumb::Image::Height", "256"}},
             false},
            {"square-cut.jpg",
             encode(pattern({1600, 1200}, Qt::blue), "jpeg"),
             solid({128, 128}, Qt::green),
             {},
             false},
            {"small-entry.png",
             encode(pattern({800, 600}, Qt::blue), "png"),
             solid({48, 36}, Qt::green),
             {},
             false},
            {"no-size.jpg",
             encode(pattern({1600, 1200}, Qt::blue), "jpeg"),
             solid({128, 96}, Qt::green),
             {},
             true},
        };
        std::vector<picture::Request> requests;
        QMap<QString, QByteArray> before;
        for (const File& f : files) {
            const QString path = dir_->filePath(f.name);
            writeFile(path, f.bytes);
            const Stamp st = stampOf(path);
            Keys keys = {{"Thumb::URI", QString::fromLatin1(st.uri)},
                         {"Thumb::MTime", QString::number(st.mtime)},
                         {"Software", "Another Viewer 3.12"}};
            if (f.name != "no-size.jpg")
                keys.append({"Thumb::Size", QString::number(st.size)});
            keys += f.extra;
            const QString entry = cache_->normalPath(st.uri);
            writeFile(entry, entryPng(f.entry, keys));
            before[entry] = readAll(entry);
            requests.push_back(request(path));
        }
        picture::Prefetch::Options options;
        options.workers = 2;
        // One cache shared by two workers, so the entries are read and left alone from several
        // threads at once.
        options.cache = std::make_shared<picture::ThumbnailCache>(cache_->root());
        picture::Prefetch pool(requests, options);
        for (int i = 0; i < int(files.size()); ++i) {
            const picture::Picture p = pool.take(i);
            QVERIFY2(p.ok(), qPrintable(files[i].name));
            const picture::Picture own = picture::load(request(requests[size_t(i)].path));
            QCOMPARE(middle(p.image) == QColor(Qt::green), files[i].drawnFromEntry);
            if (!files[i].drawnFromEntry)
                QCOMPARE(p.image, own.image);
        }
        picture::ThumbnailCache::flushWrites();
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QVERIFY2(readAll(it.key()) == it.value(), qPrintable(it.key()));
        // As many files as were planted: no entry was added and no temporary file was left beside
        // them.
        QCOMPARE(QDir(cache_->root() + "/normal").entryList(QDir::Files).size(), files.size());
    }

    // A picture whose entry the build leaves out gets it from the filler afterwards: valid, at
    // the entry's size, drawn from on the next load; none for a picture no larger than an
    // entry, none over an entry that stands for the file (written since by another program),
    // and one in place of our entry of the file as it was.
    void filledAfterTheBuild_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("before"); // what the entry's place holds
        QTest::addColumn<QSize>("entry");    // empty: none made
        // 76,800 pixels are too few for the load to write an entry, which leaves the making of it
        // to the filler.
        QTest::newRow("small-jpeg") << QSize(320, 240) << QString() << QSize(124, 92);
        QTest::newRow("small-jpeg-tall") << QSize(240, 320) << QString() << QSize(92, 124);
        QTest::newRow("tiny-jpeg-none") << QSize(120, 90) << QString() << QSize();
        QTest::newRow("others-entry-since-kept") << QSize(320, 240) << "foreign" << QSize();
        QTest::newRow("own-stale-entry-replaced") << QSize(320, 240) << "stale" << QSize(124, 92);
    }
    void filledAfterTheBuild()
    {
        QFETCH(QSize, size);
        QFETCH(QString, before);
        QFETCH(QSize, entry);
        const QString path = dir_->filePath("small.jpg");
        writeFile(path, encode(pattern(size, Qt::blue), "jpeg"));
        const QString file = cache_->normalPath(picture::fileUri(path));
        if (before == "stale") {
            Keys keys = validKeys(path, size);
            // An entry of ours from a hundred seconds before the file's time. The load must
            // neither draw it nor replace it; the filler does the latter.
            keys[1].second = QString::number(stampOf(path).mtime - 100);
            writeFile(file, entryPng(solid({128, 96}, Qt::green), keys));
        }
        const picture::Picture first = cache_->load(request(path));
        picture::ThumbnailCache::flushWrites();
        QVERIFY(first.ok());
        QCOMPARE(middle(first.image) == QColor(Qt::green), false);
        QCOMPARE(QFileInfo::exists(file), before == "stale"); // the build writes none
        QByteArray foreign;
        // Written between the load and the fill: the load has already noted that an entry is
        // lacking, so the filler must look again before it writes.
        if (before == "foreign") {
            Keys keys = validKeys(path, size);
            keys.append(std::pair<QString, QString>("Software", "Another Viewer 3.12"));
            writeFile(file, entryPng(solid({128, 96}, Qt::green), keys));
            foreign = readAll(file);
        }
        cache_->fillLater(2);
        QVERIFY(picture::ThumbnailCache::waitFilled(std::chrono::seconds(20)));
        if (before == "foreign") {
            QCOMPARE(readAll(file), foreign);
            return;
        }
        if (entry.isEmpty()) {
            QVERIFY(!QFileInfo::exists(file));
            return;
        }
        QCOMPARE(mode(file), 0600);
        QImage stored(file);
        QCOMPARE(stored.size(), entry);
        const Stamp s = stampOf(path);
        QCOMPARE(stored.text("Thumb::URI").toLatin1(), s.uri);
        QCOMPARE(stored.text("Thumb::MTime"), QString::number(s.mtime));
        QCOMPARE(stored.text("Thumb::Size"), QString::number(s.size));
        QVERIFY(stored.text("Software").startsWith("Pikora "));
        picture::Request exact;
        exact.path = path;
        // Ignores the file's size and asks for the entry's, so a load without the cache yields
        // what the filler should have stored, pixel for pixel in the same place.
        exact.fit = [entry](QSize) { return entry; };
        const QImage own = picture::load(exact).image;
        QVERIFY2(psnr(stored.convertToFormat(own.format()), own) > 40.0,
                 qPrintable(QString::number(psnr(stored.convertToFormat(own.format()), own))));
        // The file's own pixels gone from sight, the next load is the entry's.
        writeFile(path, encode(pattern(size, Qt::red), "jpeg"));
        setMTime(path, s.mtime);
        writeFile(file, entryPng(stored, validKeys(path, size)));
        const picture::Picture second = cache_->load(request(path));
        QVERIFY(second.ok());
        QCOMPARE(second.fullSize, size);
        // Not equality, as in the test where the load wrote the entry: here the first tile was
        // scaled from the file and the second from the entry. The file is red by now, so a tile
        // decoded from it would fall far below 30 dB.
        QVERIFY(psnr(second.image, first.image) > 30.0);
    }

    // A stop (a Refresh, a Browse, the window closing) ends the fill at once: it writes nothing
    // after it, and what it had not reached waits for the next build.
    void stopEndsTheFill()
    {
        constexpr int kFiles = 60;
        for (int i = 0; i < kFiles; ++i) {
            const QString path = dir_->filePath(QString("s%1.jpg").arg(i));
            // 307,200 pixels are below the JPEG threshold, so the loads write nothing and all 60
            // files are left for the filler. The tint differs from file to file, up to 59 x 4 =
            // 236.
            writeFile(path, encode(pattern({640, 480}, QColor(i * 4, 0, 255)), "jpeg"));
            QVERIFY(cache_->load(request(path)).ok());
        }
        const auto written = [this] {
            return QDir(cache_->root() + "/normal").entryList(QDir::Files).size();
        };
        cache_->fillLater(1);
        picture::ThumbnailCache::stopFilling();
        QVERIFY(picture::ThumbnailCache::waitFilled(std::chrono::seconds(20)));
        // Counted only after waitFilled has returned, so that a write under way at the stop is in
        // the number. A later write shows as a change after the 300 ms.
        const qsizetype atStop = written();
        QTest::qWait(300);
        QCOMPARE(written(), atStop);
        // Fewer than 60 shows that the stop cut the fill short; none at all is fine too.
        QVERIFY2(atStop < kFiles, qPrintable(QString::number(atStop)));
        // Handed over again, the rest is made.
        for (int i = 0; i < kFiles; ++i)
            QVERIFY(cache_->load(request(dir_->filePath(QString("s%1.jpg").arg(i)))).ok());
        cache_->fillLater(2);
        QVERIFY(picture::ThumbnailCache::waitFilled(std::chrono::seconds(20)));
        QCOMPARE(written(), kFiles);
    }

    // A cache that makes no fill (a batch's) remembers nothing for one.
    void batchCacheRemembersNoFill()
    {
        // Only fillsLater differs from the defaults. The same size of JPEG does get an entry in
        // filledAfterTheBuild, so none here is due to that one setting.
        const picture::ThumbnailCache batch(cache_->root(),
                                            picture::ThumbnailCache::Limits{.fillsLater = false});
        const QString path = dir_->filePath("small.jpg");
        writeFile(path, encode(pattern({320, 240}, Qt::blue), "jpeg"));
        QVERIFY(batch.load(request(path)).ok());
        batch.fillLater(1);
        QVERIFY(picture::ThumbnailCache::waitFilled(std::chrono::seconds(20)));
        QVERIFY(!QFileInfo::exists(batch.normalPath(picture::fileUri(path))));
    }

    // The cache's own pictures are not thumbnailed into it.
    void nothingWrittenForFilesInsideTheCache()
    {
        QVERIFY(QDir().mkpath(cache_->root() + "/normal"));
        const QString inside = cache_->root() + "/normal/picture.jpg";
        writeFile(inside, encode(solid({300, 200}, Qt::blue), "jpeg"));
        QVERIFY(cache_->load(request(inside)).ok());
        QCOMPARE(QDir(cache_->root() + "/normal").entryList(QDir::Files),
                 QStringList{"picture.jpg"});
        QVERIFY(!QFileInfo::exists(cache_->normalPath(picture::fileUri(inside))));
    }

    // The worker pool draws through the cache it is given and only then.
    void prefetchUsesTheCacheItIsGiven()
    {
        std::vector<picture::Request> requests;
        for (int i = 0; i < 6; ++i) {
            const QString path = dir_->filePath(QString("p%1.png").arg(i));
            // At least 350,000 pixels, over the PNG threshold, so a pool with a cache must write
            // an entry for each. The widths run from 700 to 705, so the full size checked below
            // also shows that take(i) gives picture i and not whichever was ready first.
            writeFile(path, encode(solid({700 + i, 500}, Qt::blue), "png"));
            requests.push_back(request(path));
        }
        {
            // No options, so no cache. The block destroys this pool before the disk is looked at,
            // and the root must still not exist.
            picture::Prefetch pool(requests);
            for (int i = 0; i < 6; ++i)
                QVERIFY(pool.take(i).ok());
        }
        picture::ThumbnailCache::flushWrites();
        QVERIFY(!QFileInfo::exists(cache_->root()));
        picture::Prefetch::Options options;
        options.workers = 3;
        options.cache = std::shared_ptr<const picture::ThumbnailCache>(
            std::make_shared<picture::ThumbnailCache>(cache_->root()));
        picture::Prefetch pool(requests, options);
        for (int i = 0; i < 6; ++i) {
            const picture::Picture p = pool.take(i);
            QVERIFY(p.ok());
            QCOMPARE(p.fullSize, QSize(700 + i, 500));
        }
        picture::ThumbnailCache::flushWrites();
        for (int i = 0; i < 6; ++i)
            QVERIFY(QFileInfo::exists(cache_->normalPath(picture::fileUri(requests[i].path))));
    }

private:
    // Declared before the cache so that it is destroyed after it: the folder goes only once the
    // cache on it is gone.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<picture::ThumbnailCache> cache_;
};

// QImage needs no window system, so a plain QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(TestThumbnailCache)
#include "tst_thumbnail_cache.moc"
