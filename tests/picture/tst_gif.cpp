/*
 * Checks the GIF side of picture::load with three kinds of input: files of a corpus, compared with
 * Qt's reader or with reference frames; GIFs put together byte by byte, for headers and codes a
 * normal writer would not produce; and GIFs written by giflib from Frame values. The giflib
 * helpers and their tests are compiled only with PIKORA_HAVE_GIFLIB. Generated files go through
 * loadBytes, some with a function that chooses the reduced size, and the resulting pixels are
 * compared with the palette colours their indices stand for.
 */
#include "../common/load_bytes.h"
#include "picture/loader.h"
#include "picture_test_util.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#ifdef PIKORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

#include <algorithm>
#include <string_view>
#include <vector>

using namespace pikora;

namespace {

using testload::loadBytes;

QString corpusDir(const QString& sub)
{
    return picture_test::corpus().filePath(sub);
}

QStringList gifsUnder(const QString& dir)
{
    return picture_test::filesUnder(dir, {QStringLiteral("gif")});
}

using picture_test::maxDifference;

// A GIF header, byte by byte: the logical screen and a global table of kBytePalette.
const QRgb kBytePalette[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
// Gives 25 bytes: 6 of signature, 7 of screen descriptor and 12 of colours. More blocks or the
// trailer are appended by the caller.
QByteArray screenBytes(int w, int h)
{
    QByteArray b("GIF89a");
    // Sizes are stored low byte first: a width of 300 becomes 44, 1.
    b.append(char(w & 255)).append(char(w >> 8)).append(char(h & 255)).append(char(h >> 8));
    // The top bit of 0x81 announces the table, and its low three bits n = 1 give the size 2 to the
    // power n + 1, so 4. The zeros are the background index and the aspect ratio.
    b.append(char(0x81)).append(char(0)).append(char(0)); // a global table of four colours
    for (const QRgb c : kBytePalette)
        b.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    return b;
}

// An image descriptor at 0, 0 with the given flags.
QByteArray descriptorBytes(int w, int h, int flags)
{
    // Only the first byte is overwritten, by the block's marker; the other four stay zero as left
    // and top.
    QByteArray b(5, '\0');
    b[0] = char(0x2C);
    b.append(char(w & 255)).append(char(w >> 8)).append(char(h & 255)).append(char(h >> 8));
    b.append(char(flags));
    return b;
}

// LZW data of the given codes, all codeSize + 1 bits wide, packed least significant bit first,
// in one sub-block and its terminator.
QByteArray lzwBytes(int minCodeSize, const std::vector<int>& codes)
{
    QByteArray data;
    // bits holds what does not fill a byte yet, count how many bits that is. With minCodeSize 8
    // the codes 256, 1 give a byte 0 with one bit left over, then a byte 3.
    quint32 bits = 0;
    int count = 0;
    for (const int code : codes) {
        bits |= quint32(code) << count;
        // The width never grows here, so callers must keep the list short enough that a decoder
        // would not widen its codes either.
        count += minCodeSize + 1;
        for (; count >= 8; count -= 8, bits >>= 8)
            data.append(char(bits & 255));
    }
    // The last byte is filled up with zero bits.
    if (count > 0)
        data.append(char(bits & 255));
    // The inner brackets matter: char + char would add two numbers instead of joining bytes. The
    // length is a single byte, so the data must not exceed 255 bytes.
    return char(minCodeSize) + (char(data.size()) + data) + '\0';
}

#ifdef PIKORA_HAVE_GIFLIB
// A GIF written by giflib: a few frames on a logical screen.
struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlace = false;
    std::vector<QRgb> localPalette; // empty: the global one
    // Index of the transparent colour, or -1 for none.
    int transparent = -1;
    int delay = 0;              // hundredths of a second
    int disposal = 0;           // 2: to the background, 3: to what was before
    std::vector<uchar> indices; // width * height, top to bottom
};

// giflib calls this for its output. UserData is the pointer given to EGifOpen, here the array; a
// return value other than n would count as a write error.
int writeToArray(GifFileType* gif, const GifByteType* data, int n)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// giflib takes only tables whose size is a power of two, so five colours get a table of eight with
// the last three black. The caller frees the map.
ColorMapObject* makeMap(const std::vector<QRgb>& colours)
{
    int size = 2;
    while (size < int(colours.size()))
        size *= 2;
    std::vector<GifColorType> c(size_t(size), GifColorType{0, 0, 0});
    for (size_t i = 0; i < colours.size(); ++i)
        c[i] = {GifByteType(qRed(colours[i])), GifByteType(qGreen(colours[i])),
                GifByteType(qBlue(colours[i]))};
    return GifMakeMapObject(size, c.data());
}

// Returns an empty array if giflib cannot start. Results of the later giflib calls are not
// checked. Each frame must bring width * height indices, since rows are copied straight out of
// them. giflib makes its own copies of the colour maps, so those from makeMap are freed here.
QByteArray makeGif(int screenW, int screenH, const std::vector<QRgb>& globalPalette,
                   const std::vector<Frame>& frames)
{
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToArray, &error);
    if (!gif)
        return {};
    // Selects GIF89a, the version that has graphics control extensions.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = globalPalette.empty() ? nullptr : makeMap(globalPalette);
    EGifPutScreenDesc(gif, screenW, screenH, 8, 0, global);
    for (const Frame& f : frames) {
        // The extension applies to the image that follows, so it is put before the descriptor. A
        // frame with default values gets none.
        if (f.transparent >= 0 || f.delay > 0 || f.disposal > 0) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR;
            gcb.DelayTime = f.delay;
            gcb.DisposalMode = f.disposal;
            GifByteType ext[4];
            const size_t n = EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
        }
        ColorMapObject* local = f.localPalette.empty() ? nullptr : makeMap(f.localPalette);
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local);
        GifFreeMapObject(local);
        std::vector<int> order;
        if (f.interlace) {
            // giflib stores the lines in the order they are handed over, so the four passes are
            // laid out here: 9 rows go out as 0 8, 4, 2 6, 1 3 5 7.
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p])
                    order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y)
                order.push_back(y);
        }
        for (int y : order) {
            // EGifPutLine takes a writable line and masks its values in place, so it gets a copy
            // of the row.
            std::vector<uchar> line(f.indices.begin() + y * f.width,
                                    f.indices.begin() + (y + 1) * f.width);
            EGifPutLine(gif, line.data(), f.width);
        }
    }
    // Closing writes the trailer; out is complete only after this.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    return out;
}

// A frame whose index at (x, y) is (x + 2 * y) % colours.
Frame patternFrame(int left, int top, int w, int h, int colours)
{
    Frame f;
    f.left = left;
    f.top = top;
    f.width = w;
    f.height = h;
    f.indices.resize(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.indices[size_t(y * w + x)] = uchar((x + 2 * y) % colours);
    return f;
}

// The colours are opaque and distinct, so a pixel read back leads to exactly one index.
const std::vector<QRgb> kPalette = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};

// A block of one colour of kPalette ("rgbw"); with holes, every odd column is the transparent
// index 3.
struct Block {
    // Position and size on the logical screen; the rectangle may lie partly or wholly outside it.
    QRect rect;
    char colour = 'r';
    int delay = 0;
    int disposal = 0;
    bool holes = false;
};

// patternFrame with one colour only supplies the geometry and a filled index array; the loop then
// sets the real indices.
Frame blockFrame(const Block& block)
{
    Frame f =
        patternFrame(block.rect.x(), block.rect.y(), block.rect.width(), block.rect.height(), 1);
    // The position in the string is the palette index: r is 0, w is 3. The letter must be one of
    // the four.
    const uchar index = uchar(std::string_view("rgbw").find(block.colour));
    // Columns count from the block's own left edge. As index 3 is also white, a white block with
    // holes would be transparent throughout.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            f.indices[size_t(y * f.width + x)] = block.holes && x % 2 ? 3 : index;
    f.delay = block.delay;
    f.disposal = block.disposal;
    if (block.holes)
        f.transparent = 3;
    return f;
}

// 256 distinct colours.
std::vector<QRgb> widePalette()
{
    std::vector<QRgb> colours(256);
    // Red equals the index, which alone makes the colours distinct.
    for (int i = 0; i < 256; ++i)
        colours[size_t(i)] = qRgb(i, (i * 7) & 255, 255 - i);
    return colours;
}

// Calls index(x, y) row by row from the top and keeps the low byte of the result. The order
// matters for a callable that carries state, such as the noise generator below.
template <typename F> Frame indexFrame(int w, int h, F index)
{
    Frame f;
    f.width = w;
    f.height = h;
    f.indices.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.indices[size_t(y) * size_t(w) + size_t(x)] = uchar(index(x, y));
    return f;
}
#endif

} // namespace

#ifdef PIKORA_HAVE_GIFLIB
// Lets QList<Block> be a column type of a data table. The macro has to stand at global scope,
// before that use.
Q_DECLARE_METATYPE(Block)
#endif

class TestGif : public QObject {
    Q_OBJECT
private slots:
    void corpus_data()
    {
        QTest::addColumn<QString>("folder");
        // The floor of files that load.
        QTest::addColumn<int>("minLoaded");
        // The numbers are lower bounds, so a file that begins to load does not break the test,
        // while one that stops loading can.
        QTest::newRow("image-gif") << "gif/image-gif" << 15;
        QTest::newRow("image-rs") << "gif/image-rs" << 11;
        QTest::newRow("libreoffice") << "gif/libreoffice" << 4;
        QTest::newRow("peterdn") << "gif/peterdn-gif-test-suite" << 13;
        QTest::newRow("pillow") << "gif/pillow" << 36;
        QTest::newRow("qt") << "gif/qt" << 27;
        QTest::newRow("wuffs") << "gif/wuffs" << 29;
    }

    // Every file loads or fails with a reason; a file Qt's reader takes, we take too, unless
    // its first frame has no whole row (Qt shows a blank or half-drawn canvas for those) or its
    // LZW code size is one no GIF has (Qt then allocates the whole screen the header claims).
    void corpus()
    {
        QFETCH(QString, folder);
        QFETCH(int, minLoaded);
        const QStringList files = gifsUnder(corpusDir(folder));
        // A missing corpus is a failure, not a skip, so the checks cannot drop out unnoticed.
        if (files.isEmpty())
            QFAIL("test fixture missing under tests/data/corpus");
        int loaded = 0, failed = 0;
        // Files that only Qt reads are collected and reported together after the loop, so one run
        // names them all.
        QStringList qtOnly;
        for (const QString& path : files) {
            picture::Request request;
            request.path = path;
            const picture::Picture p = picture::load(request);
            // Naming the format keeps Qt from trying another reader.
            QImageReader qt(path, "gif");
            const QImage reference = qt.read();
            if (p.ok()) {
                ++loaded;
                QVERIFY2(!p.image.isNull(), qPrintable(path));
                // No reduced size was asked for, so the image must have the full size.
                QCOMPARE(p.image.size(), p.fullSize);
                const bool alpha = p.image.format() == QImage::Format_ARGB32_Premultiplied;
                QVERIFY2(alpha || p.image.format() == QImage::Format_RGB32, qPrintable(path));
                if (!reference.isNull())
                    QCOMPARE(p.fullSize, reference.size());
            } else {
                ++failed;
                QVERIFY(!p.error.isEmpty());
                // The exceptions are recognised by the loader's error text; rewording those
                // messages breaks this test.
                if (!reference.isNull() && !p.error.startsWith(QLatin1String("no pixel data")) &&
                    !p.error.contains(QLatin1String("frame is empty")) &&
                    !p.error.startsWith(QLatin1String("refused: LZW minimum code size")))
                    qtOnly << QDir(corpusDir(folder)).relativeFilePath(path);
            }
            if (qEnvironmentVariableIsSet("PIKORA_TEST_VERBOSE"))
                qInfo().noquote() << (p.ok() ? "ok  " : "FAIL") << path << p.fullSize << p.error
                                  << "| qt:" << reference.size() << qt.errorString() << "diff"
                                  << maxDifference(p.image, reference);
        }
        qInfo().noquote() << folder << ": loaded" << loaded << "failed" << failed << "of"
                          << files.size();
        QVERIFY2(qtOnly.isEmpty(), qPrintable(qtOnly.join(QLatin1Char(' '))));
        QVERIFY2(loaded >= minLoaded, qPrintable(QString::number(loaded)));
    }

    // The first frame against the suite's reference frames.
    void referenceFrames()
    {
        const QDir dir(corpusDir(QStringLiteral("gif/peterdn-gif-test-suite")));
        const QStringList files = dir.entryList({QStringLiteral("*.gif")}, QDir::Files);
        if (files.isEmpty())
            QFAIL("test fixture missing under tests/data/corpus");
        int matching = 0;
        QStringList mismatched;
        for (const QString& name : files) {
            const QString base = QFileInfo(name).completeBaseName();
            // A reference is looked up as name-0.png first, then as name.png.
            QString ref = dir.filePath(QStringLiteral("frames/%1-0.png").arg(base));
            if (!QFile::exists(ref))
                ref = dir.filePath(QStringLiteral("frames/%1.png").arg(base));
            const QImage expected(ref);
            // A file without a readable reference counts neither as matching nor as mismatched,
            // though it is in the total printed below.
            if (expected.isNull())
                continue;
            picture::Request request;
            request.path = dir.filePath(name);
            const picture::Picture p = picture::load(request);
            // Only an exact match of the pixels counts.
            if (p.ok() && maxDifference(p.image, expected) == 0)
                ++matching;
            else
                mismatched << name + QStringLiteral(" (%1)").arg(maxDifference(p.image, expected));
        }
        qInfo().noquote() << "reference frames matching:" << matching << "of" << files.size()
                          << mismatched.join(QLatin1Char(' '));
        QVERIFY2(matching >= 13, qPrintable(mismatched.join(QLatin1Char(' '))));
    }

    // Code sizes over 8 decode, their literals above 255 as their low byte; the string codes
    // start after the clear and end codes of that size.
    void codeSizesAboveEight_data()
    {
        QTest::addColumn<int>("minCodeSize");
        QTest::newRow("8") << 8;
        QTest::newRow("9") << 9;
        QTest::newRow("10") << 10;
        QTest::newRow("11") << 11;
    }
    void codeSizesAboveEight()
    {
        QFETCH(int, minCodeSize);
        // For size 8 the clear code is 256, the end code 257 and the first string 258. The first
        // two literals create that string "1 2", which clear + 2 then repeats. clear - 255 has the
        // low byte 1 at each size: 1, 257, 769 and 1793. The six strings added end at clear + 7,
        // far below the 2 * clear where the codes would widen.
        const int clear = 1 << minCodeSize;
        // 1 2 "1 2" 3 0 1 2, each code adding a string and none widening the codes.
        const std::vector<int> codes = {clear, 1, 2, clear + 2, 3, 0, clear - 255, 2, clear + 1};
        // Flags of 0 mean no local table, so the colours are those of kBytePalette.
        const QByteArray file =
            screenBytes(4, 2) + descriptorBytes(4, 2, 0) + lzwBytes(minCodeSize, codes) + ';';
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(4, 2));
        const int expected[8] = {1, 2, 1, 2, 3, 0, 1, 2};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(p.image.pixel(i % 4, i / 4), kBytePalette[expected[i]]);
    }

    // A file with nothing to draw shows its logical screen empty (a screen of no size as one
    // pixel); whatever follows a block of no size is not needed.
    void nothingToDrawIsAnEmptyScreen_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("size");
        QTest::newRow("no block") << screenBytes(5, 3) + ';' << QSize(5, 3);
        QTest::newRow("no block, no trailer") << screenBytes(5, 3) << QSize(5, 3);
        QTest::newRow("no block, no screen") << screenBytes(0, 0) + ';' << QSize(1, 1);
        // The flag 0x80 promises a local colour table that never comes.
        QTest::newRow("zero width, its colours missing")
            << screenBytes(5, 3) + descriptorBytes(0, 3, 0x81) << QSize(5, 3);
        QTest::newRow("zero height, its colours missing")
            << screenBytes(5, 3) + descriptorBytes(4, 0, 0x81) << QSize(5, 3);
        QTest::newRow("zero size, no data")
            << screenBytes(5, 3) + descriptorBytes(0, 0, 0) << QSize(5, 3);
        // With neither a screen nor a block of any size, the one-pixel fallback applies here too.
        QTest::newRow("zero size, no screen")
            << screenBytes(0, 0) + descriptorBytes(0, 0, 0x81) << QSize(1, 1);
    }
    void nothingToDrawIsAnEmptyScreen()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, size);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, size);
        QCOMPARE(p.image.size(), size);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                QCOMPARE(qAlpha(p.image.pixel(x, y)), 0);
        // Halves the size rounding up, so 5 x 3 becomes 3 x 2 and 1 x 1 stays 1 x 1 rather than
        // vanishing. fullSize must still be the size before reduction.
        const picture::Picture small =
            loadBytes(file, [](QSize s) { return (s + QSize(1, 1)) / 2; });
        QVERIFY2(small.ok(), qPrintable(small.error));
        QCOMPARE(small.fullSize, size);
    }

    // A block of real size whose colours are cut short still fails: it had something to draw.
    void cutColoursOfARealBlockFail()
    {
        // 0x81 promises four local colours, 12 bytes, but the file ends right after the
        // descriptor.
        const picture::Picture p = loadBytes(screenBytes(5, 3) + descriptorBytes(4, 3, 0x81));
        QVERIFY(!p.ok());
        QVERIFY2(p.error.contains(QLatin1String("colour table")), qPrintable(p.error));
    }

#ifdef PIKORA_HAVE_GIFLIB
    void transparentColourIsAlpha()
    {
        Frame f = patternFrame(0, 0, 4, 3, 4);
        f.transparent = 1;
        const picture::Picture p = loadBytes(makeGif(4, 3, kPalette, {f}));
        QVERIFY2(p.ok(), qPrintable(p.error));
        // One transparent index that is in use is enough to make the result an alpha image.
        QCOMPARE(p.image.format(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                const int index = (x + 2 * y) % 4;
                // A transparent pixel is 0 in all channels, not the palette colour with its alpha
                // removed.
                QCOMPARE(p.image.pixel(x, y), index == 1 ? 0u : kPalette[size_t(index)]);
            }
    }

    void opaqueFrameIsRgb32()
    {
        const picture::Picture p =
            loadBytes(makeGif(4, 3, kPalette, {patternFrame(0, 0, 4, 3, 4)}));
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.format(), QImage::Format_RGB32);
        // At (3, 2) the index is (3 + 2 * 2) % 4 = 3, the white entry.
        QCOMPARE(p.image.pixel(3, 2), kPalette[(3 + 4) % 4]);
    }

    void frameSitsAtItsOffset_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QSize>("screen");
        QTest::newRow("inside") << QRect(3, 2, 4, 3) << QSize(10, 8);
        QTest::newRow("touching the far corner") << QRect(6, 5, 4, 3) << QSize(10, 8);
        // The frame reaches to column 12 and row 9 of a 10 x 8 screen, so only its first 2 x 2
        // pixels remain visible.
        QTest::newRow("overhanging is clipped") << QRect(8, 6, 4, 3) << QSize(10, 8);
        // Nothing of this frame is visible, yet the load succeeds with a fully transparent screen.
        QTest::newRow("outside the screen") << QRect(12, 9, 2, 2) << QSize(10, 8);
    }
    void frameSitsAtItsOffset()
    {
        QFETCH(QRect, frame);
        QFETCH(QSize, screen);
        const Frame f = patternFrame(frame.x(), frame.y(), frame.width(), frame.height(), 4);
        const picture::Picture p =
            loadBytes(makeGif(screen.width(), screen.height(), kPalette, {f}));
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, screen);
        QCOMPARE(p.image.size(), screen);
        for (int y = 0; y < screen.height(); ++y)
            for (int x = 0; x < screen.width(); ++x) {
                // Indices count from the frame's corner, so the pixel at the frame's offset has
                // index 0; outside the frame the screen stays transparent.
                const QRgb want = frame.contains(x, y)
                                      ? kPalette[size_t((x - frame.x() + 2 * (y - frame.y())) % 4)]
                                      : 0u;
                QCOMPARE(p.image.pixel(x, y), want);
            }
    }

    // The first frame is the screen after every block up to and including the first one shown
    // with a delay, or the last: a high-colour GIF draws one picture as many blocks. Each row
    // of the expected 4 x 2 screen reads "rgbw" for the colours and "." for transparent.
    void blocksUpToTheFirstDelay_data()
    {
        QTest::addColumn<QList<Block>>("blocks");
        QTest::addColumn<QString>("expected");
        // left and right split the 4 x 2 screen into two squares, all covers it.
        const QRect left(0, 0, 2, 2), right(2, 0, 2, 2), all(0, 0, 4, 2);
        QTest::newRow("two blocks without a delay make one frame")
            << QList<Block>{{left, 'r'}, {right, 'g'}} << "rrgg rrgg";
        QTest::newRow("a delay on the first block ends the frame there")
            << QList<Block>{{left, 'r', 10}, {right, 'g'}} << "rr.. rr..";
        QTest::newRow("the block with the delay is the last drawn")
            << QList<Block>{{left, 'r'}, {right, 'g', 5}, {all, 'b'}} << "rrgg rrgg";
        QTest::newRow("without a delay every block")
            << QList<Block>{{left, 'r'}, {right, 'g'}, {QRect(0, 1, 4, 1), 'b'}} << "rrgg bbbb";
        QTest::newRow("a later block covers an earlier one")
            << QList<Block>{{all, 'r'}, {QRect(1, 0, 2, 1), 'g'}} << "rggr rrrr";
        // The holes are columns 1 and 3, where the red of the first block stays visible.
        QTest::newRow("a later block's transparent pixels show the earlier one")
            << QList<Block>{{all, 'r'}, {all, 'g', 0, 0, true}} << "grgr grgr";
        // Red is cleared before green is drawn, and the cleared area becomes transparent rather
        // than taking a background colour.
        QTest::newRow("disposal to the background clears the block's rectangle")
            << QList<Block>{{left, 'r', 0, 2}, {right, 'g'}} << "..gg ..gg";
        // The green square is taken back to red before the single blue pixel is drawn at the lower
        // right.
        QTest::newRow("disposal to the previous state undoes the block")
            << QList<Block>{{all, 'r'}, {left, 'g', 0, 3}, {QRect(3, 1, 1, 1), 'b'}} << "rrrr rrrb";
        QTest::newRow("a block off the screen draws nothing")
            << QList<Block>{{left, 'r'}, {QRect(5, 0, 2, 2), 'g'}} << "rr.. rr..";
        // The block shown with the delay is the result, so its own disposal would come too late to
        // matter.
        QTest::newRow("the last block's disposal does not apply")
            << QList<Block>{{left, 'r', 10, 2}} << "rr.. rr..";
    }
    void blocksUpToTheFirstDelay()
    {
        QFETCH(QList<Block>, blocks);
        QFETCH(QString, expected);
        std::vector<Frame> frames;
        for (const Block& b : blocks)
            frames.push_back(blockFrame(b));
        const QByteArray gif = makeGif(4, 2, kPalette, frames);
        const picture::Picture p = loadBytes(gif);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(4, 2));
        // The picture is turned back into letters, so a failure prints both screens in readable
        // form.
        QString got;
        for (int y = 0; y < 2; ++y) {
            if (y)
                got += u' ';
            for (int x = 0; x < 4; ++x) {
                const QRgb c = p.image.pixel(x, y);
                const auto at = std::find(kPalette.begin(), kPalette.end(), c);
                // Transparent becomes a dot, and a colour outside the palette a question mark,
                // which no expected text contains.
                got += c == 0 ? u'.' : at == kPalette.end() ? u'?' : u"rgbw"[at - kPalette.begin()];
            }
        }
        QCOMPARE(got, expected);
        // The format follows from the finished screen, not from the blocks: green with holes over
        // red has no transparent pixel left and must be RGB32.
        QCOMPARE(p.image.format(), expected.contains(u'.') ? QImage::Format_ARGB32_Premultiplied
                                                           : QImage::Format_RGB32);
        // Reduced for a thumbnail, the same frame.
        const picture::Picture half = loadBytes(gif, [](QSize s) { return s / 2; });
        QVERIFY2(half.ok(), qPrintable(half.error));
        QCOMPARE(half.image.size(), QSize(2, 1));
        // The reduced pixel stands for the left 2 x 2 square, which in these rows is either wholly
        // opaque or wholly transparent, so the first letter tells which.
        QCOMPARE(qAlpha(half.image.pixel(0, 0)) == 255, !expected.startsWith(u'.'));
    }

    void localPaletteWins()
    {
        Frame f = patternFrame(0, 0, 4, 2, 4);
        f.localPalette = {0xFF101010, 0xFF202020, 0xFF303030, 0xFF404040};
        const picture::Picture p = loadBytes(makeGif(4, 2, kPalette, {f}));
        QVERIFY2(p.ok(), qPrintable(p.error));
        // Pixel (1, 0) has index 1 and pixel (0, 1) index 2, both looked up in the local table.
        QCOMPARE(p.image.pixel(1, 0), 0xFF202020u);
        QCOMPARE(p.image.pixel(0, 1), 0xFF303030u);
    }

    void interlacedRowsLandRight_data()
    {
        QTest::addColumn<int>("height");
        // Up to 3 rows leave the second pass empty, as it starts at row 4; 9 and 17 rows begin a
        // further group of eight.
        for (int h : {1, 2, 3, 5, 8, 9, 17})
            QTest::addRow("%d rows", h) << h;
    }
    void interlacedRowsLandRight()
    {
        QFETCH(int, height);
        Frame f = patternFrame(0, 0, 3, height, 4);
        // The frame is 3 wide, so i / 3 is the row.
        for (size_t i = 0; i < f.indices.size(); ++i)
            f.indices[i] = uchar((i / 3) % 4); // one colour per row
        const picture::Picture flat = loadBytes(makeGif(3, height, kPalette, {f}));
        f.interlace = true;
        const picture::Picture interlaced = loadBytes(makeGif(3, height, kPalette, {f}));
        QVERIFY2(interlaced.ok(), qPrintable(interlaced.error));
        QCOMPARE(interlaced.image, flat.image);
        // Equality with the flat file alone would not notice an error common to both, so the rows
        // are also checked against the palette.
        for (int y = 0; y < height; ++y)
            QCOMPARE(interlaced.image.pixel(0, y), kPalette[size_t(y % 4)]);
    }

    // Every pixel of frames whose codes run across many sub-blocks, that outgrow the decoder's
    // first guess of their size, or whose data holds more pixels than the frame.
    void pixelsMatchTheIndices_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("indices"); // top to bottom
        // h may be less than the frame's height, in which case the rows below are left out of the
        // expectation.
        auto bytes = [](const Frame& f, int w, int h) {
            return QByteArray(reinterpret_cast<const char*>(f.indices.data()), qsizetype(w * h));
        };
        // A linear congruential generator with a fixed start. Its top byte serves as index, so the
        // data hardly compresses and fills many sub-blocks.
        quint32 noise = 1;
        const Frame noisy = indexFrame(203, 101, [&](int, int) {
            noise = noise * 1664525u + 1013904223u;
            return noise >> 24;
        });
        QTest::newRow("codes cross sub-block edges") << makeGif(203, 101, widePalette(), {noisy})
                                                     << QSize(203, 101) << bytes(noisy, 203, 101);
        // Three million pixels with long runs of only four indices, which compress very well.
        const Frame flat = indexFrame(3000, 1000, [](int x, int y) { return (x / 5 + y / 3) % 4; });
        QTest::newRow("far more pixels than bytes") << makeGif(3000, 1000, widePalette(), {flat})
                                                    << QSize(3000, 1000) << bytes(flat, 3000, 1000);
        // The screen and the frame claim one row less than the data holds, so the frame ends
        // inside a string.
        const Frame tall = indexFrame(40, 30, [](int x, int y) { return (x * y) % 5 == 0; });
        QByteArray cut = makeGif(40, 30, widePalette(), {tall});
        // The search starts after the 13 header bytes and the 768 of the colour table, whose
        // values could contain the marker byte. Offset 8 is the low byte of the screen's height,
        // and at + 7 that of the frame's height; both go from 30 to 29.
        const qsizetype at = cut.indexOf('\x2C', 13 + 3 * 256);
        cut[8] = cut[at + 7] = char(29);
        QTest::newRow("data longer than the frame") << cut << QSize(40, 29) << bytes(tall, 40, 29);
    }
    void pixelsMatchTheIndices()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, size);
        QFETCH(QByteArray, indices);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), size);
        // The rows above were all written with this palette, so an index leads directly to the
        // expected colour.
        const std::vector<QRgb> palette = widePalette();
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const uchar index = uchar(indices[y * size.width() + x]);
                if (p.image.pixel(x, y) != palette[index])
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
    }

    // With a screen of 0 x 0 the frame's size becomes the picture's size, and its offset of 5, 5
    // is dropped.
    void noLogicalScreenTakesTheFrame()
    {
        const picture::Picture p =
            loadBytes(makeGif(0, 0, kPalette, {patternFrame(5, 5, 4, 3, 4)}));
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(4, 3));
        QCOMPARE(p.image.pixel(0, 0), kPalette[0]);
    }

    void hugeClaimsFailAtOnce_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("logical screen")
            << makeGif(65535, 65535, kPalette, {patternFrame(0, 0, 2, 2, 4)});
        // The frame's header claims 65535 x 65535; its data holds 2 x 2 pixels.
        QByteArray frame = makeGif(1, 1, kPalette, {patternFrame(0, 0, 2, 2, 4)});
        // The palette's bytes are 0 or 255 here, so the first 0x2C is the image descriptor. The
        // four bytes from at + 5 are width and height.
        const qsizetype at = frame.indexOf('\x2C');
        frame[at + 5] = frame[at + 6] = frame[at + 7] = frame[at + 8] = char(0xFF);
        QTest::newRow("frame") << frame;
    }
    void hugeClaimsFailAtOnce()
    {
        QFETCH(QByteArray, file);
        const picture::Picture p = loadBytes(file);
        QVERIFY(!p.ok());
        // The message must name the size, so a failure for some other reason, such as missing
        // data, does not pass.
        QVERIFY2(p.error.contains(QLatin1String("too large")), qPrintable(p.error));
    }

    // Every cut of a file either fails with a reason or keeps the rows that decoded, the rest
    // transparent.
    void truncatedFilesKeepWhatDecoded()
    {
        Frame f = patternFrame(0, 0, 40, 30, 4);
        // i is 40 * y + x, so the first pixel of row y has index y % 4: an opaque colour, which
        // lets the check below tell a missing row by its first pixel.
        for (size_t i = 0; i < f.indices.size(); ++i)
            f.indices[i] = uchar((i * 7 + i / 40) % 4);
        const QByteArray whole = makeGif(40, 30, kPalette, {f});
        const picture::Picture full = loadBytes(whole);
        QVERIFY(full.ok());
        int partial = 0;
        // Tries each length from one byte up to the whole file less its trailer.
        for (qsizetype cut = 1; cut < whole.size(); ++cut) {
            const picture::Picture p = loadBytes(whole.left(cut));
            if (!p.ok()) {
                QVERIFY(!p.error.isEmpty());
                continue;
            }
            QCOMPARE(p.image.size(), QSize(40, 30));
            // Decoded rows are exact; the rest is transparent.
            for (int y = 0; y < 30; ++y) {
                // A row whose first pixel is there must be right in all 40 pixels; one without it
                // is taken as not decoded.
                const bool missing = p.image.pixel(0, y) == 0 && full.image.pixel(0, y) != 0;
                if (missing)
                    continue;
                for (int x = 0; x < 40; ++x)
                    QVERIFY2(p.image.pixel(x, y) == full.image.pixel(x, y),
                             qPrintable(QStringLiteral("cut %1 at %2,%3").arg(cut).arg(x).arg(y)));
            }
            // The last row is missing although the load succeeded, so this cut gave part of a
            // picture.
            if (p.image.pixel(0, 29) == 0)
                ++partial;
        }
        // Without this the test would also pass if each cut simply failed to load.
        QVERIFY(partial > 0);
        // Without the trailer the picture is whole.
        const picture::Picture noTrailer = loadBytes(whole.left(whole.size() - 1));
        QVERIFY2(noTrailer.ok(), qPrintable(noTrailer.error));
        QCOMPARE(noTrailer.image, full.image);
    }

    void fitReducesTheCanvas()
    {
        Frame f = patternFrame(10, 0, 30, 20, 2);
        const QByteArray gif = makeGif(40, 20, kPalette, {f});
        // The screen of 40 x 20 becomes 10 x 5. Reduced column 0 covers source columns 0 to 3,
        // left of the frame that starts at 10; column 9 covers 36 to 39, inside it.
        const picture::Picture p = loadBytes(gif, [](QSize s) { return s / 4; });
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(40, 20));
        QCOMPARE(p.image.size(), QSize(10, 5));
        QCOMPARE(qAlpha(p.image.pixel(0, 0)), 0);   // left of the frame
        QCOMPARE(qAlpha(p.image.pixel(9, 4)), 255); // inside it
        // A wanted size of 0 x 0 gives the dimensions without an image and is not an error.
        const picture::Picture none = loadBytes(gif, [](QSize) { return QSize(0, 0); });
        QVERIFY(none.ok());
        QVERIFY(none.image.isNull());
        QCOMPARE(none.fullSize, QSize(40, 20));
    }
#endif
};

QTEST_MAIN(TestGif)
#include "tst_gif.moc"
