#include "../common/child_memory.h"
#include "../common/emf_builder.h"
#include "../common/emfplus_builder.h"
#include "../common/load_bytes.h"
#include "../common/metafile_helper.h"
#include "base/halftone.h"
#include "picture/gdi/gdi.h"
#include "picture/loader.h"
#include "picture/memory_budget.h"
#include "picture/metafile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <zlib.h>

using namespace pikora;

namespace {

using testload::loadBytes;

QString corpusDir(const QString& sub)
{
    return QDir(QStringLiteral(PIKORA_CORPUS_DIR)).filePath(sub);
}

QStringList filesUnder(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    std::sort(out.begin(), out.end());
    return out;
}

void put16(QByteArray& b, int v)
{
    b.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& b, qint64 v)
{
    put16(b, int(v & 0xFFFF));
    put16(b, int((v >> 16) & 0xFFFF));
}

// A WMF record: size in 16-bit words, function, parameters.
void wmfRecord(QByteArray& b, int function, std::initializer_list<int> params)
{
    put32(b, 3 + qint64(params.size()));
    put16(b, function);
    for (int p : params)
        put16(b, p);
}

// A red rectangle over 10 to 60 % of the width and 20 to 80 % of the height of a window of
// windowW x windowH units; with a
// placeable header whose box is boxW x boxH at `inch` units per inch when inch > 0.
QByteArray makeWmf(int windowW, int windowH, int boxW = 0, int boxH = 0, int inch = 0)
{
    QByteArray records;
    wmfRecord(records, 0x020B, {0, 0});             // SetWindowOrg
    wmfRecord(records, 0x020C, {windowH, windowW}); // SetWindowExt
    wmfRecord(records, 0x02FC, {0, 0x00FF, 0, 0});  // CreateBrushIndirect: solid, red
    wmfRecord(records, 0x012D, {0});                // SelectObject
    wmfRecord(records, 0x041B,                      // Rectangle: bottom, right, top, left
              {windowH * 4 / 5, windowW * 6 / 10, windowH / 5, windowW / 10});
    wmfRecord(records, 0x0000, {}); // EOF
    QByteArray b;
    if (inch > 0) {
        put32(b, 0x9AC6CDD7);
        put16(b, 0);
        for (int v : {0, 0, boxW, boxH})
            put16(b, v);
        put16(b, inch);
        put32(b, 0);
        quint16 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum ^= qFromLittleEndian<quint16>(b.constData() + i);
        put16(b, sum);
    }
    put16(b, 1);
    put16(b, 9);
    put16(b, 0x0300);
    put32(b, (18 + records.size()) / 2);
    put16(b, 1);
    put32(b, 8);
    put16(b, 0);
    return b + records;
}

// The bytes in a gzip wrapper, as .wmz and .emz files hold their metafile.
QByteArray gzipped(const QByteArray& data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : QByteArray();
}

// An EMF whose frame is frameW x frameH hundredths of a millimetre, with a red rectangle on
// the left half unless `empty`.
QByteArray makeEmf(int frameW, int frameH, bool empty = false)
{
    const int pxW = frameW * 96 / 2540, pxH = frameH * 96 / 2540;
    QByteArray body;
    if (!empty) {
        put32(body, 39); // CreateBrushIndirect
        put32(body, 24);
        put32(body, 1);
        put32(body, 0); // solid
        put32(body, 0x000000FF);
        put32(body, 0);
        put32(body, 37); // SelectObject
        put32(body, 12);
        put32(body, 1);
        put32(body, 43); // Rectangle
        put32(body, 24);
        for (int v : {0, 0, pxW / 2, pxH})
            put32(body, v);
    }
    put32(body, 14); // EOF
    put32(body, 20);
    put32(body, 0);
    put32(body, 0);
    put32(body, 20);

    QByteArray b;
    put32(b, 1);
    put32(b, 108);
    for (int v : {0, 0, pxW - 1, pxH - 1}) // bounds
        put32(b, v);
    for (int v : {0, 0, frameW, frameH}) // frame
        put32(b, v);
    put32(b, 0x464D4520);
    put32(b, 0x00010000);
    put32(b, 108 + body.size());
    put32(b, empty ? 2 : 5);
    put16(b, 2);
    put16(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    for (int v : {pxW, pxH, frameW / 100, frameH / 100}) // device in pixels and millimetres
        put32(b, v);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    for (int v : {frameW * 10, frameH * 10}) // micrometres
        put32(b, v);
    return b + body;
}

// EMF drawings on a picture of 100 x 50 pixels: a red brush and no pen selected, then the
// records under test.
using testhelper::EmfBuilder;
EmfBuilder redBrush()
{
    EmfBuilder b(100, 50);
    b.record(39, {1, 0, 0x0000FF, 0}); // CreateBrushIndirect: solid red
    b.record(37, {1});                 // SelectObject
    b.record(37, {0x80000008});        // SelectObject: the stock null pen
    return b;
}
qint64 f(float v)
{
    return EmfBuilder::f(v);
}

// A 2 x 2 bitmap stored bottom-up: its first row (the bottom one) green, the top row red.
QByteArray stretchDibits()
{
    QByteArray params;
    for (qint64 v : {0, 0, 99, 49, 0, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 100, 50})
        EmfBuilder::put32(params, quint32(v));
    for (qint64 v : {40, 2, 2}) // BITMAPINFOHEADER: size, width, height (bottom-up)
        EmfBuilder::put32(params, quint32(v));
    EmfBuilder::put16(params, 1);
    EmfBuilder::put16(params, 24);
    for (int i = 0; i < 6; ++i)
        EmfBuilder::put32(params, 0);
    params += QByteArray("\0\xFF\0\0\xFF\0\0\0", 8); // bottom row: green (BGR), pad
    params += QByteArray("\0\0\xFF\0\0\xFF\0\0", 8); // top row: red, red
    return params;
}

// A plain WMF of these records, with an object table of `objects` slots and an end record.
QByteArray wmfFile(const QByteArray& records, int objects = 4)
{
    QByteArray b;
    put16(b, 1);
    put16(b, 9);
    put16(b, 0x0300);
    put32(b, (18 + records.size() + 6) / 2);
    put16(b, objects);
    put32(b, 8);
    put16(b, 0);
    b += records;
    wmfRecord(b, 0x0000, {});
    return b;
}

// Records that set a 100 x 100 window and draw without outlines.
QByteArray window100()
{
    QByteArray r;
    wmfRecord(r, 0x020B, {0, 0});
    wmfRecord(r, 0x020C, {100, 100});
    wmfRecord(r, 0x012D, {0x8000}); // an index past the table: ignored
    return r;
}

enum : int { Red = 0x0000FF, Green = 0x00FF00, Blue = 0xFF0000 };

void brush(QByteArray& r, int colour)
{
    wmfRecord(r, 0x02FC, {0, colour & 0xFFFF, colour >> 16, 0});
}
void nullPen(QByteArray& r)
{
    wmfRecord(r, 0x02FA, {5, 0, 0, 0, 0});
}
// Rectangle from (left, top) to (right, bottom).
void rect(QByteArray& r, int left, int top, int right, int bottom)
{
    wmfRecord(r, 0x041B, {bottom, right, top, left});
}

// A 2 x 2 bitmap of 24 bits, bottom row first: blue, green / red, white.
QByteArray dib2x2()
{
    QByteArray dib;
    for (int v : {40, 0, 2, 0, 2, 0}) // size, width, height
        put16(dib, v);
    for (int v : {1, 24, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        put16(dib, v);
    return dib + QByteArray::fromHex("ff000000ff000000"
                                     "0000ffffffff0000");
}

// A 2 x 2 bitmap of one bit per pixel, black and white in its colour table: the left column
// white (1), the right one black (0).
QByteArray monoDib2x2()
{
    QByteArray dib;
    for (int v : {40, 0, 2, 0, 2, 0})
        put16(dib, v);
    for (int v : {1, 1, 0, 0, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0})
        put16(dib, v);
    return dib + QByteArray::fromHex("00000000ffffff00") + QByteArray::fromHex("8000000080000000");
}

// A 2 x 2 bitmap of 24 bits whose two rows are both `row` (two BGR pixels and padding, in hex).
QByteArray dib24Bit2x2(const char* row)
{
    QByteArray dib;
    for (int v : {40, 0, 2, 0, 2, 0})
        put16(dib, v);
    for (int v : {1, 24, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        put16(dib, v);
    const QByteArray pixels = QByteArray::fromHex(row);
    return dib + pixels + pixels;
}

// A 2 x 2 bitmap of 24 bits: the left column white, the right one red.
QByteArray whiteRedDib2x2()
{
    return dib24Bit2x2("ffffff0000ff0000");
}

// A DIBStretchBlt of the whole of a 2 x 2 `dib` onto the 100 x 100 window.
QByteArray dibStretchBlt(const QByteArray& dib, quint32 rop)
{
    QByteArray record;
    put32(record, 3 + 10 + dib.size() / 2);
    put16(record, 0x0B41);
    put32(record, rop);
    for (int v : {2, 2, 0, 0, 100, 100, 0, 0})
        put16(record, v);
    return record + dib;
}

// EMF drawings on a picture of 100 x 100 pixels: a green background without an outline.
EmfBuilder greenPaper()
{
    EmfBuilder b(100, 100);
    b.record(39, {1, 0, 0x00FF00, 0}); // CreateBrushIndirect: solid green
    b.record(37, {1});                 // SelectObject
    b.record(37, {0x80000008});        // SelectObject: the stock null pen
    b.record(43, {0, 0, 100, 100});    // Rectangle
    return b;
}

// A 2 x 2 bitmap of 24 bits: the left column red, the right one magenta.
QByteArray redMagentaDib2x2()
{
    return dib24Bit2x2("0000ffff00ff0000");
}

// A rectangle as a record stores it: x, y, width and height, any of them up to 32 bits (a
// QRect cannot hold an edge past INT_MAX).
struct RecordBox {
    qint64 x, y, width, height;
};

// An EMF TransparentBlt of `dib` (a 40-byte header then the bits) from the source rectangle
// (xSrc, ySrc, cxSrc, cySrc) to the destination one, `key` the colour left out.
QByteArray transparentBlt(const QByteArray& dib, RecordBox dest, quint32 key, QRect src)
{
    QByteArray r;
    for (qint64 v : {qint64(0), qint64(0), qint64(99), qint64(99), dest.x, dest.y, dest.width,
                     dest.height, qint64(key), qint64(src.x()), qint64(src.y())})
        EmfBuilder::put32(r, quint32(v));
    for (float v : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) // xformSrc
        EmfBuilder::put32(r, quint32(EmfBuilder::f(v)));
    for (qint64 v : {qint64(0xFFFFFF), qint64(0), qint64(108), qint64(40), qint64(148),
                     qint64(dib.size() - 40), qint64(src.width()), qint64(src.height())})
        EmfBuilder::put32(r, quint32(v));
    return r + dib;
}

// The bitmap part of an EMF MaskBlt or PlgBlt whose fixed part has `fixed` bytes, from the
// source's usage on: the source's offsets, the mask's place and offsets (zero without a mask),
// then both bitmaps. infoSize: each bitmap's header with its colour table.
QByteArray blitBitmaps(int fixed, const QByteArray& dib, int dibInfo, QPoint maskAt,
                       const QByteArray& mask, int maskInfo)
{
    QByteArray r;
    const int maskAtOffset = fixed + int(dib.size());
    for (qint64 v :
         {qint64(0xFFFFFF), qint64(0), qint64(fixed), qint64(dibInfo), qint64(fixed + dibInfo),
          qint64(dib.size() - dibInfo), qint64(maskAt.x()), qint64(maskAt.y()), qint64(0),
          qint64(mask.isEmpty() ? 0 : maskAtOffset), qint64(mask.isEmpty() ? 0 : maskInfo),
          qint64(mask.isEmpty() ? 0 : maskAtOffset + maskInfo),
          qint64(mask.isEmpty() ? 0 : mask.size() - maskInfo)})
        EmfBuilder::put32(r, quint32(v));
    return r + dib + mask;
}

// An EMF MaskBlt of the 2 x 2 `dib` onto (0, 0, 2, 2) with a 2 x 2 monochrome `mask` (or none).
QByteArray maskBlt(quint32 rop, const QByteArray& dib, const QByteArray& mask, QPoint maskAt = {})
{
    QByteArray r;
    for (qint64 v : {qint64(0), qint64(0), qint64(99), qint64(99), qint64(0), qint64(0), qint64(2),
                     qint64(2), qint64(rop), qint64(0), qint64(0)})
        EmfBuilder::put32(r, quint32(v));
    for (float v : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f})
        EmfBuilder::put32(r, quint32(EmfBuilder::f(v)));
    return r + blitBitmaps(128, dib, 40, maskAt, mask, 48);
}

// An EMF PlgBlt of the whole 2 x 2 `dib` onto the parallelogram of these three corners.
QByteArray plgBlt(QPoint p0, QPoint p1, QPoint p2, const QByteArray& dib,
                  const QByteArray& mask = {})
{
    QByteArray r;
    for (qint64 v : {0, 0, 99, 99})
        EmfBuilder::put32(r, quint32(v));
    for (QPoint p : {p0, p1, p2}) {
        EmfBuilder::put32(r, quint32(p.x()));
        EmfBuilder::put32(r, quint32(p.y()));
    }
    for (qint64 v : {0, 0, 2, 2})
        EmfBuilder::put32(r, quint32(v));
    for (float v : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f})
        EmfBuilder::put32(r, quint32(EmfBuilder::f(v)));
    return r + blitBitmaps(140, dib, 40, QPoint(), mask, 48);
}

// An EMF PolyDraw (or PolyDraw16 unless `wide`) of these points and type bytes; `count` is the
// count it states, by default the number of points.
QByteArray polyDraw(const QList<QPoint>& points, const QByteArray& types, bool wide = true,
                    int count = -1)
{
    QByteArray r;
    for (int v : {0, 0, 99, 99})
        EmfBuilder::put32(r, quint32(v));
    EmfBuilder::put32(r, quint32(count < 0 ? points.size() : count));
    for (const QPoint& p : points) {
        if (wide) {
            EmfBuilder::put32(r, quint32(p.x()));
            EmfBuilder::put32(r, quint32(p.y()));
        } else {
            EmfBuilder::put16(r, quint16(p.x()));
            EmfBuilder::put16(r, quint16(p.y()));
        }
    }
    return r + types;
}

// A WMF written from an EMF: `emf` in two MFCOMMENT escapes, then its own records, which draw
// red over the left half of a 100 x 100 window; its words sum to zero, as the writer leaves them.
enum class Carried { Whole, PieceMissing, Edited, TotalPastTheFile };
QByteArray wmfCarryingEmf(const QByteArray& emf, Carried how)
{
    const qint64 total = how == Carried::TotalPastTheFile ? 0x7FFFFFF0 : emf.size();
    const int first = emf.size() / 2 & ~1;
    QByteArray r;
    for (int piece = 0, sent = 0; piece < 2; ++piece) {
        const int size = piece == 0 ? first : int(emf.size()) - first;
        const QByteArray data = emf.mid(sent, size);
        sent += size;
        if (piece == 1 && how == Carried::PieceMissing)
            continue;
        QByteArray c("WMFC");
        put32(c, 1);          // comment type: an EMF
        put32(c, 0x00010000); // version
        put16(c, 0);          // checksum, set below
        for (qint64 v : {qint64(0), qint64(2), qint64(size), total - sent, total})
            put32(c, v); // flags, pieces, this piece's size, bytes still to come, the EMF's size
        c += data;
        put32(r, 3 + 2 + (c.size() + 1) / 2);
        put16(r, 0x0626); // Escape
        put16(r, 15);     // MFCOMMENT
        put16(r, int(c.size()));
        r += c;
        if (c.size() % 2)
            r.append('\0');
    }
    r += window100();
    brush(r, Red);
    wmfRecord(r, 0x012D, {0});
    const qsizetype rectAt = r.size();
    rect(r, 0, 0, 50, 100);
    QByteArray file = wmfFile(r);
    quint16 sum = 0;
    for (qsizetype i = 0; i + 1 < file.size(); i += 2)
        sum = quint16(sum + qFromLittleEndian<quint16>(file.constData() + i));
    // The first piece's checksum: after the header, the record's size and function, the
    // escape's function and byte count, "WMFC", type and version.
    qToLittleEndian(quint16(-sum), file.data() + 18 + 6 + 4 + 12);
    if (how == Carried::Edited)
        file[18 + rectAt + 8] = char(60); // the rectangle now ends at 60
    return file;
}

// What one pixel should be: a colour name, or "none" for untouched (transparent).
bool pixelIs(const QImage& image, QPoint at, const QString& want, QString& seen)
{
    const QRgb p = image.pixel(at);
    seen = QStringLiteral("#%1 alpha %2").arg(p & 0xFFFFFF, 6, 16, QLatin1Char('0')).arg(qAlpha(p));
    if (want == QLatin1String("none"))
        return qAlpha(p) == 0;
    const QColor c(want);
    return qAlpha(p) == 255 && std::abs(qRed(p) - c.red()) < 8 &&
           std::abs(qGreen(p) - c.green()) < 8 && std::abs(qBlue(p) - c.blue()) < 8;
}

// Checks "x,y=colour;x,y=colour..." probes (see pixelIs) on a 100 x 100 playback.
void checkProbes(const gdi::Rendered& out, const QString& probes)
{
    QVERIFY2(out.ok(), qPrintable(out.error));
    QCOMPARE(out.image.size(), QSize(100, 100));
    for (const QString& probe : probes.split(QLatin1Char(';'))) {
        const QStringList parts = probe.split(QLatin1Char('='));
        const QStringList xy = parts[0].split(QLatin1Char(','));
        const QPoint at(xy[0].toInt(), xy[1].toInt());
        QString seen;
        QVERIFY2(pixelIs(out.image, at, parts[1], seen),
                 qPrintable(probe + QStringLiteral(" but is ") + seen));
    }
}

bool reddish(QRgb p)
{
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
}

QString writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

class TestMetafile : public QObject {
    Q_OBJECT
private slots:
    void corpus_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("minLoaded");
        QTest::newRow("wmf libwmf") << "wmf/libwmf" << 17;
        QTest::newRow("wmf libreoffice") << "wmf/libreoffice" << 20;
        QTest::newRow("wmf libUEMF") << "wmf/libUEMF" << 0;
        QTest::newRow("wmf pillow") << "wmf/pillow" << 1;
        QTest::newRow("emf libemf2svg") << "emf/libemf2svg/emf" << 184;
        QTest::newRow("emf libemf2svg ea") << "emf/libemf2svg/emf-ea" << 21;
        QTest::newRow("emf libemf2svg corrupted") << "emf/libemf2svg/emf-corrupted" << 19;
        QTest::newRow("emf libreoffice") << "emf/libreoffice" << 45;
        QTest::newRow("emf libUEMF") << "emf/libUEMF" << 11;
        QTest::newRow("emf pillow") << "emf/pillow" << 1;
    }

    // Every file loads, with the picture's aspect, or fails with a reason.
    void corpus()
    {
        QFETCH(QString, folder);
        QFETCH(int, minLoaded);
        // These rows are about what is drawn: a loaded machine can stretch a helper's start past
        // the viewer's wall-clock limit, while its own CPU limit still holds.
        const picture::MetafileHelper helper = testhelper::builtHelper(60'000);
        const QStringList files = filesUnder(corpusDir(folder));
        if (files.isEmpty())
            QFAIL("test fixture missing under tests/data/corpus");
        int loaded = 0;
        QStringList failed;
        for (const QString& path : files) {
            picture::Request request;
            request.path = path;
            request.metafileHelper = helper;
            const picture::Picture p = picture::load(request);
            if (p.ok()) {
                ++loaded;
                QVERIFY2(!p.image.isNull(), qPrintable(path));
                QVERIFY(p.fullSize.width() > 0 && p.fullSize.height() > 0);
                const QSize s = p.image.size();
                QVERIFY2(s.width() <= 4096 && s.height() <= 4096, qPrintable(path));
                // The rendered picture keeps the aspect of its own size (to a pixel).
                const double wantH = double(p.fullSize.height()) * s.width() / p.fullSize.width();
                QVERIFY2(std::abs(wantH - s.height()) <= 1.0, qPrintable(path));
            } else {
                QVERIFY(!p.error.isEmpty());
                failed << QDir(corpusDir(folder)).relativeFilePath(path) + QStringLiteral(": ") +
                              p.error;
            }
        }
        qInfo().noquote() << folder << ": loaded" << loaded << "failed" << failed.size() << "of"
                          << files.size();
        if (qEnvironmentVariableIsSet("PIKORA_TEST_VERBOSE"))
            for (const QString& f : failed)
                qInfo().noquote() << "  " << f;
        QVERIFY2(loaded >= minLoaded, qPrintable(QString::number(loaded)));
    }

    void sizeFromTheHeader_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QSize>("fullSize");
        QTest::addColumn<QSize>("imageSize");
        QTest::newRow("placeable box at its units per inch")
            << makeWmf(1440, 720, 1440, 720, 1440) << QSize(96, 48) << QSize(96, 48);
        QTest::newRow("plain WMF takes its window extent")
            << makeWmf(100, 50) << QSize(100, 50) << QSize(100, 50);
        QTest::newRow("EMF frame in hundredths of a millimetre")
            << makeEmf(2540, 1270) << QSize(96, 48) << QSize(96, 48);
        QTest::newRow("a large box is rendered at most 4096 wide")
            << makeWmf(20000, 10000, 20000, 10000, 96) << QSize(20000, 10000) << QSize(4096, 2048);
        QTest::newRow("a placeable box under an inch is taken at an inch")
            << makeWmf(124, 124, 124, 124, 1200) << QSize(96, 96) << QSize(96, 96);
        QTest::newRow("the window's aspect wins over the box's")
            << makeWmf(3000, 1000, 175, 61, 96) << QSize(175, 58) << QSize(175, 58);
        QTest::newRow("gzip-compressed WMF")
            << gzipped(makeWmf(1440, 720, 1440, 720, 1440)) << QSize(96, 48) << QSize(96, 48);
        QTest::newRow("gzip-compressed EMF")
            << gzipped(makeEmf(2540, 1270)) << QSize(96, 48) << QSize(96, 48);
    }
    void sizeFromTheHeader()
    {
        QFETCH(QByteArray, file);
        QFETCH(QSize, fullSize);
        QFETCH(QSize, imageSize);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, fullSize);
        QCOMPARE(p.image.size(), imageSize);
        // The rectangle is drawn where the file puts it: red inside, not red in the corner.
        const int w = imageSize.width(), h = imageSize.height();
        QVERIFY(reddish(p.image.pixel(w * 3 / 10, h / 2)));
        QVERIFY(!reddish(p.image.pixel(w - 1, h - 1)));
    }

    // Each row draws red where `red` is and leaves `clear` without red: a fault in the class of
    // records it names moves, loses or spills the red.
    void drawsTheRecords_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QPoint>("red");
        QTest::addColumn<QPoint>("clear");
        auto rectangle = [](EmfBuilder& b, int l, int t, int r, int bottom) {
            b.record(43, {l, t, r, bottom});
        };
        {
            EmfBuilder b = redBrush();
            b.record(35, {f(4), f(0), f(0), f(4), f(50), f(10)}); // SetWorldTransform
            rectangle(b, 0, 0, 10, 10);
            QTest::newRow("world transform scales and moves")
                << b.bytes() << QPoint(70, 30) << QPoint(25, 30);
        }
        {
            // Scale then move: the new transform applies before the one already there.
            EmfBuilder b = redBrush();
            b.record(35, {f(1), f(0), f(0), f(1), f(50), f(10)});
            b.record(36, {f(4), f(0), f(0), f(4), f(0), f(0), 2}); // ModifyWorldTransform: left
            rectangle(b, 0, 0, 10, 10);
            QTest::newRow("left multiply goes first")
                << b.bytes() << QPoint(70, 30) << QPoint(25, 30);
        }
        {
            EmfBuilder b = redBrush();
            b.record(17, {8});       // SetMapMode: anisotropic
            b.record(9, {10, 10});   // SetWindowExtEx
            b.record(11, {50, -50}); // SetViewportExtEx: y up
            b.record(12, {50, 50});  // SetViewportOrgEx: the origin at the bottom middle
            rectangle(b, 0, 0, 10, 10);
            QTest::newRow("window and viewport, y up")
                << b.bytes() << QPoint(75, 25) << QPoint(25, 25);
        }
        {
            EmfBuilder b = redBrush();
            b.record(59, {}); // BeginPath
            rectangle(b, 0, 0, 50, 50);
            b.record(60, {});  // EndPath
            b.record(67, {5}); // SelectClipPath: copy
            rectangle(b, 0, 0, 100, 50);
            QTest::newRow("clip path") << b.bytes() << QPoint(25, 25) << QPoint(75, 25);
        }
        {
            EmfBuilder b = redBrush();
            b.record(30, {0, 0, 50, 50}); // IntersectClipRect
            b.record(33, {});             // SaveDC
            b.record(30, {0, 0, 10, 10});
            b.record(34, {-1}); // RestoreDC: back to the first clip
            rectangle(b, 0, 0, 100, 50);
            QTest::newRow("restored clip") << b.bytes() << QPoint(40, 25) << QPoint(75, 25);
        }
        {
            // The last record claims more bytes than the file has: it is not drawn, what came
            // before is.
            EmfBuilder b = redBrush();
            rectangle(b, 0, 0, 50, 50);
            b.record(43, {0, 0, 100, 50});
            QByteArray file = b.bytes(false);
            qToLittleEndian(quint32(4000), file.data() + file.size() - 20);
            QTest::newRow("truncated record") << file << QPoint(25, 25) << QPoint(75, 25);
        }
        {
            EmfBuilder b = redBrush();
            // EMF+ records that draw nothing leave the drawing to the EMF records.
            b.raw(70, testhelper::EmfPlusBuilder().record(0x4031, 0, {}).comment());
            b.record(250, {0, 0, 100, 50}); // unknown record
            rectangle(b, 0, 0, 50, 50);
            QTest::newRow("EMF+ without drawing and unknown records skipped")
                << b.bytes() << QPoint(25, 25) << QPoint(75, 25);
        }
        {
            // GradientFill: two vertices (x, y, then 16-bit red, green, blue, alpha), one
            // rectangle shaded from left to right, red to green.
            EmfBuilder b(100, 50);
            b.record(118, {0, 0, 99, 49, 2, 1, 0, 0, 0, 0xFF00, 0, 100, 50, qint64(0xFF00) << 16, 0,
                           0, 1});
            QTest::newRow("gradient from its first vertex")
                << b.bytes() << QPoint(3, 25) << QPoint(96, 25);
        }
        {
            // A full block in a red font of 40 pixels, by the short text record.
            EmfBuilder b(100, 50);
            QByteArray font;
            for (qint64 v : {2, -40, 0, 0, 0, 400, 0x01000000, 0})
                EmfBuilder::put32(font, quint32(v));
            for (QChar c : QStringLiteral("DejaVu Sans").leftJustified(32, QChar(0)))
                EmfBuilder::put16(font, c.unicode());
            b.raw(82, font);                                  // ExtCreateFontIndirectW
            b.record(37, {2});                                // SelectObject
            b.record(24, {0x0000FF});                         // SetTextColor: red
            b.record(18, {1});                                // SetBkMode: transparent
            b.record(108, {5, 5, 1, 0x100, 1, 0, 0, 0x2588}); // SmallTextOut, no rectangle
            QTest::newRow("text at its reference point")
                << b.bytes() << QPoint(15, 25) << QPoint(75, 25);
        }
        {
            // ExtTextOutW with ETO_OPAQUE | ETO_NO_RECT: the rectangle field is not one, so the
            // right half stays unfilled.
            EmfBuilder b = redBrush();
            rectangle(b, 0, 0, 50, 50);
            b.record(25, {0x0000FF}); // SetBkColor: red
            b.record(18, {1});        // SetBkMode: transparent
            b.record(84, {0, 0, -1, -1, 2, EmfBuilder::f(1), EmfBuilder::f(1), 5, 5, 1, 76, 0x102,
                          50, 0, 100, 50, 0, 0x20});
            QTest::newRow("opaque text without a rectangle")
                << b.bytes() << QPoint(25, 25) << QPoint(75, 25);
        }
        {
            EmfBuilder b(100, 50);
            b.raw(81, stretchDibits());
            QTest::newRow("bottom-up bitmap upright")
                << b.bytes() << QPoint(50, 10) << QPoint(50, 40);
        }
    }
    void drawsTheRecords()
    {
        QFETCH(QByteArray, file);
        QFETCH(QPoint, red);
        QFETCH(QPoint, clear);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(100, 50));
        QVERIFY2(reddish(p.image.pixel(red)), qPrintable(QString::number(p.image.pixel(red), 16)));
        QVERIFY2(!reddish(p.image.pixel(clear)),
                 qPrintable(QString::number(p.image.pixel(clear), 16)));
    }

    // A frame far from the origin, as clip art pasted into a page records it, is mapped with the
    // reference device's whole millimetres: its finer micrometres would move the frame two
    // device pixels off the drawing, cutting its top and left edges.
    void frameFarFromTheOriginUsesWholeMillimetres()
    {
        QByteArray body;
        for (int v : {39, 24, 1, 0, 0x0000FF, 0, 37, 12, 1, 37, 12, int(0x80000008)})
            put32(body, quint32(v));                       // a red brush, no pen
        for (int v : {43, 24, 11998, 11679, 12081, 11779}) // Rectangle, device pixels
            put32(body, quint32(v));
        for (int v : {14, 20, 0, 0, 20}) // EOF
            put32(body, quint32(v));
        QByteArray b;
        for (int v : {1, 108, 11998, 11679, 12080, 11778, 423320, 412075, 426284, 415639})
            put32(b, quint32(v)); // header, bounds, frame
        put32(b, 0x464D4520);
        put32(b, 0x00010000);
        put32(b, quint32(108 + body.size()));
        put32(b, 5); // records
        put16(b, 2); // handles
        put16(b, 0);
        for (int v : {0, 0, 0, 1366, 768, 482, 271, 0, 0, 0, 481894, 270933})
            put32(b, quint32(v)); // device pixels, millimetres, micrometres
        const picture::Picture p = loadBytes(b + body);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QVERIFY2(!reddish(p.image.pixel(0, 0)),
                 qPrintable(QString::number(p.image.pixel(0, 0), 16)));
        QVERIFY2(reddish(p.image.pixel(20, 20)),
                 qPrintable(QString::number(p.image.pixel(20, 20), 16)));
    }

    // The frame's far edges are inclusive and the picture starts half a pixel inside it, so a
    // rectangle over the whole frame leaves the last column and row of the picture.
    void frameIsPlacedHalfAPixelIn()
    {
        EmfBuilder b = redBrush();
        b.record(43, {0, 0, 100, 50});     // Rectangle
        b.record(39, {2, 0, 0x00FF00, 0}); // and a green one: a picture of one colour is none
        b.record(37, {2});
        b.record(43, {40, 20, 60, 30});
        const picture::Picture p = loadBytes(b.bytes());
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(100, 50));
        QCOMPARE(qAlpha(p.image.pixel(0, 0)), 255);
        QCOMPARE(qAlpha(p.image.pixel(98, 48)), 255);
        QVERIFY2(qAlpha(p.image.pixel(99, 25)) < 32,
                 qPrintable(QString::number(p.image.pixel(99, 25), 16)));
        QVERIFY2(qAlpha(p.image.pixel(50, 49)) < 32,
                 qPrintable(QString::number(p.image.pixel(50, 49), 16)));
    }

    // Files that draw through EMF+ alone, on a picture of 100 x 50 pixels: the colour at one
    // point, and a point that stays clear.
    void emfPlusDraws_data()
    {
        using P = testhelper::EmfPlusBuilder;
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QPoint>("clear");
        constexpr quint32 blue = 0xFF0000FF, green = 0xFF00FF00;
        auto file = [](const P& plus) {
            EmfBuilder b(100, 50);
            b.raw(70, plus.comment());
            return b.bytes();
        };
        auto fillRect = [](P& p, quint32 argb, float x, float y, float w, float h) {
            p.record(P::FillRects, 0x8000, {argb, 1, P::f(x), P::f(y), P::f(w), P::f(h)});
        };
        {
            P p;
            fillRect(p, blue, 0, 0, 50, 50);
            QTest::newRow("solid fill") << file(p) << QPoint(25, 25) << "blue" << QPoint(75, 25);
        }
        {
            // An inch of page units is 96 pixels; the world scales by 4 then moves.
            P p;
            p.record(P::SetPageTransform, 4, {P::f(1.0f / 96)});
            p.record(P::ScaleWorldTransform, 0, {P::f(4), P::f(4)});
            p.record(P::TranslateWorldTransform, 0x2000, {P::f(50), P::f(10)}); // after
            fillRect(p, blue, 0, 0, 10, 10);
            QTest::newRow("page and world transforms")
                << file(p) << QPoint(70, 30) << "blue" << QPoint(25, 30);
        }
        {
            P p;
            p.raw(P::Object, 0x0301, P::polygonPath({0, 0, 50, 0, 50, 50, 0, 50}));
            p.raw(P::Object, 0x0102, P::solidBrush(green));
            p.record(P::FillPath, 0x0001, {2}); // path 1 with brush object 2
            QTest::newRow("path object with brush object")
                << file(p) << QPoint(25, 25) << "lime" << QPoint(75, 25);
        }
        {
            P p;
            p.raw(P::Object, 0x0205, P::pen(10, blue));
            p.record(P::DrawLines, 0x0005, {2, P::f(0), P::f(25), P::f(100), P::f(25)});
            QTest::newRow("wide pen") << file(p) << QPoint(50, 22) << "blue" << QPoint(50, 5);
        }
        {
            // Dashes of 4 and gaps of 2 pen widths: 20 pixels drawn, then 10 clear.
            P p;
            p.raw(P::Object, 0x0205, P::dashedPen(5, blue, {4, 2}));
            p.record(P::DrawLines, 0x0005, {2, P::f(0), P::f(25), P::f(100), P::f(25)});
            QTest::newRow("dash array without a dash style")
                << file(p) << QPoint(10, 25) << "blue" << QPoint(25, 25);
        }
        {
            P p;
            p.record(P::SetClipRect, 0x0000, {P::f(0), P::f(0), P::f(50), P::f(50)});
            fillRect(p, blue, 0, 0, 100, 50);
            QTest::newRow("clip rectangle")
                << file(p) << QPoint(25, 25) << "blue" << QPoint(75, 25);
        }
        {
            P p;
            p.record(P::SetWorldTransform, 0, {P::f(1), 0, 0, P::f(1), P::f(50), 0});
            p.record(P::Save, 0, {7});
            p.record(P::SetWorldTransform, 0, {P::f(1), 0, 0, P::f(1), 0, 0});
            p.record(P::Restore, 0, {7});
            fillRect(p, blue, 0, 0, 50, 50);
            QTest::newRow("restored transform")
                << file(p) << QPoint(75, 25) << "blue" << QPoint(25, 25);
        }
        {
            // An object id past the table, a count no record holds and a record longer than
            // its comment: each is passed over, what comes after in the comment or the file
            // is drawn.
            P bad;
            bad.raw(P::Object, 0x0150, P::solidBrush(green));
            bad.record(P::FillPath, 0x0050, {0x50});
            bad.record(P::FillRects, 0x8000, {green, 0x7FFFFFFF, 0, 0, P::f(100), P::f(50)});
            fillRect(bad, blue, 0, 0, 50, 50);
            bad.raw(P::FillRects, 0x8000, QByteArray(24, '\0'), 4000);
            P next(false);
            fillRect(next, blue, 50, 0, 10, 50);
            EmfBuilder b(100, 50);
            b.raw(70, bad.comment());
            b.raw(70, next.comment());
            QTest::newRow("damaged records passed over")
                << b.bytes() << QPoint(55, 25) << "blue" << QPoint(75, 25);
        }
        {
            // A 2 x 1 bitmap of 32-bit ARGB pixels, stretched over the left half.
            QByteArray image;
            for (quint32 v : {P::kVersion, 1u, 2u, 1u, 8u, 0x0026200Au, 0u, blue, green})
                EmfBuilder::put32(image, v);
            P p;
            p.raw(P::Object, 0x0503, image);
            p.record(P::DrawImage, 0x0003,
                     {0, 2, 0, 0, P::f(2), P::f(1), P::f(0), P::f(0), P::f(50), P::f(50)});
            QTest::newRow("bitmap image") << file(p) << QPoint(12, 25) << "blue" << QPoint(75, 25);
        }
        {
            // A placeable WMF of a red rectangle, its header padded to 24 bytes and its size
            // without that header, as writers store it; its box is 1000 x 1000 units.
            QByteArray wmf;
            for (int v : {0xCDD7, 0x9AC6, 0, 0, 0, 1000, 1000, 1440, 0, 0, 0, 0}) // 24 bytes
                EmfBuilder::put16(wmf, quint16(v));
            QByteArray records;
            auto rec = [&](int function, std::initializer_list<int> params) {
                EmfBuilder::put32(records, quint32(3 + params.size()));
                EmfBuilder::put16(records, quint16(function));
                for (int v : params)
                    EmfBuilder::put16(records, quint16(v));
            };
            rec(0x020B, {0, 0});             // SetWindowOrg
            rec(0x020C, {1000, 1000});       // SetWindowExt
            rec(0x02FC, {0, 0x00FF, 0, 0});  // CreateBrushIndirect: red
            rec(0x012D, {0});                // SelectObject
            rec(0x041B, {1000, 1000, 0, 0}); // Rectangle
            rec(0x0000, {});
            QByteArray header;
            for (int v : {1, 9, 0x0300})
                EmfBuilder::put16(header, quint16(v));
            EmfBuilder::put32(header, quint32((18 + records.size()) / 2));
            for (int v : {1, 0, 0, 0})
                EmfBuilder::put16(header, quint16(v));
            const QByteArray body = header + records;
            QByteArray image;
            for (quint32 v : {P::kVersion, 2u, 2u, quint32(body.size())})
                EmfBuilder::put32(image, v);
            image += wmf + body;
            while (image.size() % 4)
                image.append('\0');
            P p;
            p.raw(P::Object, 0x0501, image);
            p.record(P::DrawImage, 0x0001,
                     {0, 2, 0, 0, P::f(1000), P::f(1000), P::f(0), P::f(0), P::f(50), P::f(50)});
            QTest::newRow("embedded placeable WMF")
                << file(p) << QPoint(25, 25) << "red" << QPoint(75, 25);
        }
        {
            // A dual file: its EMF records draw the picture again, they are not drawn over it.
            P p;
            fillRect(p, blue, 0, 0, 50, 50);
            EmfBuilder b = redBrush();
            b.raw(70, p.comment());
            b.record(43, {0, 0, 100, 50}); // Rectangle
            QTest::newRow("dual file drawn once")
                << b.bytes() << QPoint(25, 25) << "blue" << QPoint(75, 25);
        }
        {
            // A GetDC hands the picture to the EMF records up to the next EMF+ record; an EMF
            // drawing before it stays undrawn (the EMF+ records draw that part).
            P head;
            fillRect(head, blue, 0, 45, 100, 5);
            P getDC(false);
            getDC.record(P::GetDC, 0, {});
            EmfBuilder b = redBrush();
            b.raw(70, head.comment());
            b.record(43, {50, 0, 100, 50}); // Rectangle: held back
            b.raw(70, getDC.comment());
            b.record(43, {0, 0, 50, 50}); // drawn
            QTest::newRow("GetDC hands back to EMF")
                << b.bytes() << QPoint(25, 25) << "red" << QPoint(75, 25);
        }
        {
            // The EMF+ header comes late: the EMF records before it draw, those after it are
            // held back.
            P late;
            fillRect(late, blue, 0, 0, 50, 25);
            EmfBuilder b = redBrush();
            b.record(43, {50, 0, 100, 50}); // Rectangle: before the header, drawn
            b.raw(70, late.comment());
            b.record(43, {0, 0, 100, 50}); // held back
            QTest::newRow("EMF drawing before a late EMF+ header")
                << b.bytes() << QPoint(75, 25) << "red" << QPoint(25, 40);
        }
    }
    void emfPlusDraws()
    {
        QFETCH(QByteArray, file);
        QFETCH(QPoint, at);
        QFETCH(QString, colour);
        QFETCH(QPoint, clear);
        const picture::Picture p = loadBytes(file);
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(100, 50));
        QString seen;
        QVERIFY2(pixelIs(p.image, at, colour, seen), qPrintable(seen));
        QVERIFY2(pixelIs(p.image, clear, QStringLiteral("none"), seen), qPrintable(seen));
    }

    // Corpus files that draw through EMF+ alone: colours where LibreOffice has them too.
    void emfPlusCorpus_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QPointF>("at"); // a share of the picture's width and height
        QTest::addColumn<QString>("colour");
        QTest::addColumn<int>("tolerance");
        const QString save = QStringLiteral("emf/libreoffice/emfio/TestEmfPlusSave.emf");
        const QString gradient =
            QStringLiteral("emf/libreoffice/emfio/TestEmfPlusBrushPathGradientWithBlendColors.emf");
        QTest::newRow("fill before the save") << save << QPointF(0.1, 0.5) << "#ff0cad" << 8;
        QTest::newRow("fill after the restore") << save << QPointF(0.71, 0.7) << "#00ffad" << 8;
        QTest::newRow("path gradient centre") << gradient << QPointF(0.5, 0.5) << "#cde1f5" << 24;
        QTest::newRow("path gradient edge") << gradient << QPointF(0.03, 0.5) << "#2f83d6" << 40;
    }
    void emfPlusCorpus()
    {
        QFETCH(QString, file);
        QFETCH(QPointF, at);
        QFETCH(QString, colour);
        QFETCH(int, tolerance);
        QFile f(corpusDir(file));
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        const picture::Picture p = loadBytes(f.readAll());
        QVERIFY2(p.ok(), qPrintable(p.error));
        const QPoint pixel(int(at.x() * p.image.width()), int(at.y() * p.image.height()));
        const QRgb seen = p.image.pixel(pixel);
        const QColor want(colour);
        QVERIFY2(qAlpha(seen) == 255 && std::abs(qRed(seen) - want.red()) <= tolerance &&
                     std::abs(qGreen(seen) - want.green()) <= tolerance &&
                     std::abs(qBlue(seen) - want.blue()) <= tolerance,
                 qPrintable(QString::number(seen, 16)));
    }

    // A vertical line across a 100 x 50 picture whose logical units are tenths of a pixel: the
    // alpha along a row adds up to the line's width in shown pixels.
    void penWidthAsShown_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("pixels");
        QTest::newRow("a pen thinner than a pixel keeps its width") << 2 << 0.2;
        QTest::newRow("a pen of no width is one pixel") << 0 << 1.0;
        QTest::newRow("a wide pen keeps its width") << 30 << 3.0;
    }
    void penWidthAsShown()
    {
        QFETCH(int, width);
        QFETCH(double, pixels);
        EmfBuilder b(100, 50);
        b.record(17, {8});                 // SetMapMode: anisotropic
        b.record(9, {1000, 500});          // SetWindowExtEx
        b.record(11, {100, 50});           // SetViewportExtEx
        b.record(38, {1, 0, width, 0, 0}); // CreatePen: solid black
        b.record(37, {1});                 // SelectObject
        b.record(27, {505, 0});            // MoveToEx
        b.record(54, {505, 500});          // LineTo
        b.record(27, {0, 0});              // and a dot in a corner: a picture of one colour is
        b.record(54, {10, 10});            // taken as none
        const picture::Picture p = loadBytes(b.bytes());
        QVERIFY2(p.ok(), qPrintable(p.error));
        double sum = 0;
        for (int x = 20; x < 80; ++x)
            sum += qAlpha(p.image.pixel(x, 25)) / 255.0;
        QVERIFY2(std::abs(sum - pixels) < 0.25, qPrintable(QString::number(sum)));
    }

    // Small pictures are drawn larger and reduced: two fills that meet between pixels cover the
    // dark one under them, where antialiasing each edge at the picture's size lets it show.
    void abuttingFillsLeaveNoSeam()
    {
        EmfBuilder b(100, 50);
        b.record(17, {8});
        b.record(9, {1000, 500});
        b.record(11, {100, 50});
        b.record(37, {0x80000008});        // SelectObject: the stock null pen
        b.record(37, {0x80000004});        // the stock black brush
        b.record(43, {0, 0, 1000, 500});   // Rectangle
        b.record(39, {1, 0, 0x0000FF, 0}); // CreateBrushIndirect: solid red
        b.record(37, {1});
        b.record(43, {0, 0, 503, 500});
        b.record(43, {503, 0, 1000, 400});
        const picture::Picture p = loadBytes(b.bytes());
        QVERIFY2(p.ok(), qPrintable(p.error));
        for (int x = 40; x < 60; ++x) {
            const QRgb c = p.image.pixel(x, 20);
            QVERIFY2(qRed(c) > 235, qPrintable(QStringLiteral("%1: %2").arg(x).arg(c, 0, 16)));
        }
    }

    // Hatches are counted in pixels as shown, also when the picture is drawn larger.
    void hatchKeepsItsSpacing()
    {
        EmfBuilder b(100, 50);
        b.record(18, {1});                 // SetBkMode: transparent
        b.record(37, {0x80000008});        // the stock null pen
        b.record(39, {1, 2, 0x000000, 1}); // CreateBrushIndirect: black vertical hatch
        b.record(37, {1});
        b.record(43, {0, 0, 100, 50});
        const picture::Picture p = loadBytes(b.bytes());
        QVERIFY2(p.ok(), qPrintable(p.error));
        int lines = 0;
        for (int x = 0; x < 100; ++x)
            lines += qAlpha(p.image.pixel(x, 25)) > 128;
        QVERIFY2(lines >= 10 && lines <= 14, qPrintable(QString::number(lines)));
    }

    // A picture the thumbnail reduces a lot is drawn smaller by the helper, its thin lines as
    // thin as in the whole picture: the same ink at the thumbnail's size.
    void reducedDrawingKeepsThinLines_data()
    {
        using P = testhelper::EmfPlusBuilder;
        QTest::addColumn<QByteArray>("file");
        constexpr int w = 2000, h = 1000;
        {
            EmfBuilder b(w, h);
            b.record(38, {1, 0, 0, 0, 0}); // CreatePen: solid black, no width
            b.record(37, {1});
            for (int x = 50; x < w; x += 100) {
                b.record(27, {x, 0}); // MoveToEx
                b.record(54, {x, h}); // LineTo
            }
            QTest::newRow("EMF pen of no width") << b.bytes();
        }
        {
            P p;
            p.raw(P::Object, 0x0205, P::pen(0, 0xFF000000));
            for (int x = 50; x < w; x += 100)
                p.record(P::DrawLines, 0x0005, {2, P::f(x), P::f(0), P::f(x), P::f(h)});
            EmfBuilder b(w, h);
            b.raw(70, p.comment());
            QTest::newRow("EMF+ pen of no width") << b.bytes();
        }
        {
            QByteArray r;
            wmfRecord(r, 0x020B, {0, 0});
            wmfRecord(r, 0x020C, {h, w});
            wmfRecord(r, 0x02FA, {0, 1, 0, 0, 0}); // CreatePenIndirect: solid black, 1 wide
            wmfRecord(r, 0x012D, {0});
            for (int x = 50; x < w; x += 100) {
                wmfRecord(r, 0x0214, {0, x}); // MoveTo
                wmfRecord(r, 0x0213, {h, x}); // LineTo
            }
            QTest::newRow("WMF pen") << wmfFile(r);
        }
    }
    void reducedDrawingKeepsThinLines()
    {
        QFETCH(QByteArray, file);
        const picture::Picture whole = loadBytes(file);
        const picture::Picture thumb =
            loadBytes(file, [](QSize s) { return s.scaled(62, 62, Qt::KeepAspectRatio); });
        QVERIFY2(whole.ok(), qPrintable(whole.error));
        QVERIFY2(thumb.ok(), qPrintable(thumb.error));
        QCOMPARE(whole.image.size(), QSize(2000, 1000));
        QCOMPARE(thumb.image.size(), QSize(62, 31));
        const auto ink = [](const QImage& image) {
            double sum = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    sum += qAlpha(image.pixel(x, y)) / 255.0;
            return sum;
        };
        const double want = ink(halftone::stretch(whole.image, thumb.image.size()));
        const double got = ink(thumb.image);
        QVERIFY2(want > 5 && std::abs(got / want - 1) < 0.15,
                 qPrintable(QStringLiteral("%1 against %2").arg(got).arg(want)));
    }

    // A WMF line of one pixel covers one column (or row) of pixels, whole, at any scale it is
    // drawn at; a thinner one part of one. Centred on a pixel edge, it was two grey lines.
    void thinWmfLinesCoverOnePixel_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("maxSide");
        QTest::addColumn<int>("shownSide");
        QTest::addColumn<int>("pixel"); // the column and the row the lines cover
        QTest::addColumn<bool>("whole");
        // A window of `units` with a black pen one unit wide: a vertical and a horizontal line
        // at `at`.
        auto lines = [](int units, int at) {
            QByteArray r;
            wmfRecord(r, 0x020B, {0, 0});
            wmfRecord(r, 0x020C, {units, units});
            wmfRecord(r, 0x02FA, {0, 1, 0, 0, 0}); // CreatePenIndirect: solid black
            wmfRecord(r, 0x012D, {0});
            wmfRecord(r, 0x0214, {0, at}); // MoveTo
            wmfRecord(r, 0x0213, {units, at});
            wmfRecord(r, 0x0214, {at, 0});
            wmfRecord(r, 0x0213, {at, units});
            return wmfFile(r);
        };
        QTest::newRow("on a pixel edge") << lines(100, 50) << 4096 << 0 << 49 << true;
        QTest::newRow("scaled off the pixel grid") << lines(300, 151) << 100 << 0 << 50 << true;
        QTest::newRow("thinner than a pixel, on its edge")
            << lines(300, 150) << 100 << 300 << 49 << false;
    }
    void thinWmfLinesCoverOnePixel()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, maxSide);
        QFETCH(int, shownSide);
        QFETCH(int, pixel);
        QFETCH(bool, whole);
        const gdi::Rendered out = gdi::renderWmf(file, maxSide, shownSide);
        QVERIFY2(out.ok(), qPrintable(out.error));
        QCOMPARE(out.image.size(), QSize(100, 100));
        const auto alphas = [&](bool column) {
            QList<int> a;
            for (int i = pixel - 1; i <= pixel + 1; ++i)
                a << qAlpha(column ? out.image.pixel(i, 10) : out.image.pixel(10, i));
            return a;
        };
        for (bool column : {true, false}) {
            const QList<int> a = alphas(column);
            QVERIFY2(a[0] == 0 && a[2] == 0 && (whole ? a[1] == 255 : a[1] > 0),
                     qPrintable(QStringLiteral("%1 %2 %3").arg(a[0]).arg(a[1]).arg(a[2])));
        }
    }

    // The size the viewer asks for reaches the helper as one number; anything else is refused.
    void helperRefusesABadSide_data()
    {
        QTest::addColumn<QString>("side");
        QTest::newRow("none") << QStringLiteral("0");
        QTest::newRow("larger than any picture") << QStringLiteral("4097");
        QTest::newRow("not a number") << QStringLiteral("62px");
        QTest::newRow("empty") << QString();
    }
    void helperRefusesABadSide()
    {
        QFETCH(QString, side);
        const QString helper = testhelper::builtMetafileHelper();
        if (!QFileInfo(helper).isExecutable())
            QFAIL("the metafile helper was not built");
        QProcess process;
        process.start(helper, {QStringLiteral("--side"), side});
        QVERIFY(process.waitForStarted(10000));
        process.write(makeWmf(100, 50));
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY(process.exitCode() != 0);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QCOMPARE(process.readAllStandardError().trimmed(), QByteArray("bad side"));
    }

    void fitReducesThePicture()
    {
        const picture::Picture p = loadBytes(makeWmf(100, 50), [](QSize s) { return s / 5; });
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.fullSize, QSize(100, 50));
        QCOMPARE(p.image.size(), QSize(20, 10));
    }

    // A WMF that carries the EMF it was written from is drawn from that EMF, which alone has
    // the blue right half here; when the EMF is not whole, or the WMF was edited after it was
    // written, its own records are drawn.
    void embeddedEmf_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("probes");
        EmfBuilder emf(100, 100);
        emf.record(39, {1, 0, 0xFF0000, 0}); // CreateBrushIndirect: solid blue
        emf.record(37, {1});
        emf.record(37, {0x80000008}); // the stock null pen
        emf.record(43, {50, 0, 100, 100});
        const QByteArray e = emf.bytes();
        const QString fromEmf = QStringLiteral("25,50=none;75,50=blue");
        const QString fromWmf = QStringLiteral("25,50=red;75,50=none");
        QTest::newRow("whole EMF in two pieces") << wmfCarryingEmf(e, Carried::Whole) << fromEmf;
        QTest::newRow("a piece missing") << wmfCarryingEmf(e, Carried::PieceMissing) << fromWmf;
        QTest::newRow("WMF edited after it was written")
            << wmfCarryingEmf(e, Carried::Edited) << fromWmf;
        // Within the helper's memory limit only if the size is checked before it is reserved.
        QTest::newRow("EMF size past the file")
            << wmfCarryingEmf(e, Carried::TotalPastTheFile) << fromWmf;
    }
    void embeddedEmf()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, probes);
        // Through the helper, with its limits.
        const picture::Picture p = loadBytes(file);
        gdi::Rendered shown;
        shown.image = p.image;
        shown.error = p.error;
        checkProbes(shown, probes);
    }

    // The device context's state, one small file per behaviour. probes: "x,y=colour;..." on
    // the 100 x 100 picture.
    void playback_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("probes");
        QByteArray r;

        r = window100();
        nullPen(r); // slot 0
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);             // 1
        brush(r, Blue);            // 2
        wmfRecord(r, 0x01F0, {1}); // frees 1
        brush(r, Green);           // takes 1, the lowest free slot
        wmfRecord(r, 0x012D, {1});
        rect(r, 0, 0, 100, 100);
        QTest::newRow("a new object takes the lowest free slot") << wmfFile(r) << "50,50=#00ff00";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        wmfRecord(r, 0x01F0, {1});
        wmfRecord(r, 0x012D, {1}); // deleted: the red brush stays selected
        rect(r, 0, 0, 100, 100);
        QTest::newRow("a deleted brush stays selected") << wmfFile(r) << "50,50=#ff0000";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        brush(r, Blue);
        wmfRecord(r, 0x012D, {1});
        wmfRecord(r, 0x001E, {}); // SaveDC
        wmfRecord(r, 0x012D, {2});
        wmfRecord(r, 0x0416, {100, 50, 0, 0}); // IntersectClipRect to the left half
        wmfRecord(r, 0x0127, {0xFFFF});        // RestoreDC(-1)
        rect(r, 0, 0, 100, 100);
        QTest::newRow("RestoreDC brings back the brush and the clip")
            << wmfFile(r) << "25,50=#ff0000;75,50=#ff0000";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        wmfRecord(r, 0x0416, {100, 50, 0, 0}); // keep the left half
        wmfRecord(r, 0x0415, {60, 50, 40, 0}); // but not its middle band
        rect(r, 0, 0, 100, 100);
        QTest::newRow("clip rectangles intersect and exclude")
            << wmfFile(r) << "25,20=#ff0000;75,20=none;25,50=none";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        wmfRecord(r, 0x020B, {0, 50}); // the window moves right: drawing moves left
        rect(r, 50, 0, 100, 100);
        QTest::newRow("a later window origin moves the drawing")
            << wmfFile(r) << "25,50=#ff0000;75,50=none";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        wmfRecord(r, 0x020C, {200, 200});
        rect(r, 0, 0, 100, 100);
        QTest::newRow("a later window extent scales the drawing")
            << wmfFile(r) << "25,25=#ff0000;75,75=none";

        r.clear();
        wmfRecord(r, 0x020B, {100, 0}); // y grows upwards from the bottom edge
        wmfRecord(r, 0x020C, {-100 & 0xFFFF, 100});
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        rect(r, 0, 0, 100, 50);
        QTest::newRow("a negative window extent turns y upwards")
            << wmfFile(r) << "50,75=#ff0000;50,25=none";

        r = window100();
        wmfRecord(r, 0x0104, {6}); // R2_NOT on the blank picture, taken as white paper
        rect(r, 0, 0, 100, 100);
        QTest::newRow("R2_NOT inverts the paper") << wmfFile(r) << "50,50=#000000";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        const QByteArray dib = dib2x2();
        QByteArray record;
        put32(record, 3 + 11 + dib.size() / 2);
        put16(record, 0x0F43); // StretchDIBits onto the whole window
        for (int v : {0x0020, 0x00CC, 0, 2, 2, 0, 0, 100, 100, 0, 0})
            put16(record, v);
        r += record + dib;
        QTest::newRow("StretchDIBits puts the bottom row at the bottom")
            << wmfFile(r) << "25,25=#ff0000;75,25=#ffffff;25,75=#0000ff;75,75=#00ff00";

        // DIBStretchBlt and DIBBitBlt: rop (two words), then sizes and places, then the bitmap.
        r = window100();
        record.clear();
        put32(record, 3 + 10 + dib.size() / 2);
        put16(record, 0x0B41); // srcH, srcW, ySrc, xSrc, destH, destW, yDest, xDest
        for (int v : {0x0020, 0x00CC, 2, 2, 0, 0, 50, 50, 50, 50})
            put16(record, v);
        r += record + dib;
        record.clear();
        put32(record, 3 + 8 + dib.size() / 2);
        put16(record, 0x0940); // ySrc, xSrc, height, width, yDest, xDest
        for (int v : {0x0020, 0x00CC, 0, 0, 2, 2, 10, 10})
            put16(record, v);
        r += record + dib;
        QTest::newRow("DIB blits put the bitmap at their destination")
            << wmfFile(r) << "60,60=#ff0000;90,90=#00ff00;25,75=none;10,10=#ff0000;11,11=#00ff00";

        // BitBlt with an old-style bitmap: 2 x 2, one bit, rows of a word whatever its stated
        // 40 bytes per row say. Top row: white, black; bottom row: black, white.
        r = window100();
        record.clear();
        put32(record, 3 + 8 + 5 + 2);
        put16(record, 0x0922); // rop, ySrc, xSrc, height, width, yDest, xDest, bitmap
        for (int v : {0x0020, 0x00CC, 0, 0, 2, 2, 10, 10, 0, 2, 2, 40, 0x0101})
            put16(record, v);
        record += QByteArray::fromHex("80004000");
        r += record;
        QTest::newRow("an old bitmap's rows are word-aligned whatever it states")
            << wmfFile(r) << "10,10=#ffffff;11,10=#000000;10,11=#000000;11,11=#ffffff";

        r = window100();
        r += dibStretchBlt(monoDib2x2(), 0x008800C6);     // SRCAND: the mask
        r += dibStretchBlt(whiteRedDib2x2(), 0x00660046); // SRCINVERT: the picture
        QTest::newRow("a mask and an XOR blit draw a transparent bitmap")
            << wmfFile(r) << "25,50=#ffffff;75,50=#ff0000";

        r = window100();
        r += dibStretchBlt(monoDib2x2(), 0x008800C6);     // SRCAND
        r += dibStretchBlt(whiteRedDib2x2(), 0x00EE0086); // SRCPAINT
        QTest::newRow("a mask and an OR blit draw a transparent bitmap")
            << wmfFile(r) << "25,50=#ffffff;75,50=#ff0000";

        r = window100();
        r += dibStretchBlt(whiteRedDib2x2(), 0x00660046); // XOR, AND, XOR: the second XOR
        r += dibStretchBlt(monoDib2x2(), 0x008800C6);     // undoes the first where the mask
        r += dibStretchBlt(whiteRedDib2x2(), 0x00660046); // kept the picture
        QTest::newRow("an XOR, a mask and the same XOR draw a transparent bitmap")
            << wmfFile(r) << "25,50=#ffffff;75,50=#ff0000";

        // A colour table of palette indexes (DIB_PAL_COLORS): 0 -> entry 1 (green), 1 -> entry 0
        // (red). A 4-bit 2 x 2 bitmap: the left column 1, the right one 0.
        r = window100();
        wmfRecord(r, 0x00F7, {0x0300, 2, 0x00FF, 0, 0xFF00, 0}); // CreatePalette: red, green
        wmfRecord(r, 0x0234, {0});                               // SelectPalette
        QByteArray indexed;
        for (int v : {40, 0, 2, 0, 2, 0})
            put16(indexed, v);
        for (int v : {1, 4, 0, 0, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0})
            put16(indexed, v);
        indexed += QByteArray::fromHex("01000000") + QByteArray::fromHex("1000000010000000");
        record.clear();
        put32(record, 3 + 11 + indexed.size() / 2);
        put16(record, 0x0F43); // StretchDIBits, usage DIB_PAL_COLORS, onto the whole window
        for (int v : {0x0020, 0x00CC, 1, 2, 2, 0, 0, 100, 100, 0, 0})
            put16(record, v);
        r += record + indexed;
        QTest::newRow("a colour table of palette indexes takes the selected palette's colours")
            << wmfFile(r) << "25,50=#ff0000;75,50=#00ff00";

        r = window100();
        r += dibStretchBlt(whiteRedDib2x2(), 0x00660046); // SRCINVERT alone inverts the paper
        QTest::newRow("an XOR blit without a mask inverts")
            << wmfFile(r) << "25,50=#000000;75,50=#00ffff";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        rect(r, 0, 0, 50, 100);
        wmfRecord(r, 0x0324, {1000, 0, 0, 100, 0}); // claims 1000 points, holds one
        rect(r, 50, 0, 100, 100);
        QTest::newRow("a record shorter than its count is skipped")
            << wmfFile(r) << "25,50=#ff0000;75,50=#ff0000";

        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        rect(r, 0, 0, 50, 100);
        put32(r, 1000); // a record running past the end of the file
        put16(r, 0x041B);
        QTest::newRow("a record cut off by the end of the file ends the drawing")
            << wmfFile(r) << "25,50=#ff0000;75,50=none";

        // The header counts one object; the file holds three at once and selects each.
        r = window100();
        nullPen(r);
        wmfRecord(r, 0x012D, {0});
        brush(r, Red);
        wmfRecord(r, 0x012D, {1});
        rect(r, 0, 0, 50, 100);
        brush(r, Blue);
        wmfRecord(r, 0x012D, {2});
        rect(r, 50, 0, 100, 100);
        QTest::newRow("objects past the header's count are kept")
            << wmfFile(r, 1) << "25,50=#ff0000;75,50=#0000ff";
    }
    void playback()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, probes);
        checkProbes(gdi::renderWmf(file, 4096), probes);
    }

    // EMF records on a 100 x 100 picture: "x,y=colour" probes as in playback().
    void emfPlayback_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("probes");
        const QByteArray dib = redMagentaDib2x2();
        const RecordBox whole{0, 0, 100, 100};
        auto blt = [](const QByteArray& params, quint32 type = 116) {
            EmfBuilder b = greenPaper();
            b.raw(type, params);
            return b.bytes();
        };

        QTest::newRow("TransparentBlt leaves the key colour's pixels out")
            << blt(transparentBlt(dib, whole, 0xFF00FF, QRect(0, 0, 2, 2)))
            << "25,50=#ff0000;75,50=#00ff00;10,10=#ff0000;90,90=#00ff00";
        QTest::newRow("TransparentBlt with a key the bitmap lacks draws it all")
            << blt(transparentBlt(dib, whole, 0x0000FF00, QRect(0, 0, 2, 2)))
            << "25,50=#ff0000;75,50=#ff00ff";
        QTest::newRow("TransparentBlt stretches its source rectangle")
            << blt(transparentBlt(dib, {50, 0, 50, 100}, 0xFF00FF, QRect(0, 0, 1, 2)))
            << "25,50=#00ff00;75,50=#ff0000;55,10=#ff0000;95,90=#ff0000";
        QTest::newRow("TransparentBlt of the key colour alone draws nothing")
            << blt(transparentBlt(dib, whole, 0xFF00FF, QRect(1, 0, 1, 2)))
            << "25,50=#00ff00;75,50=#00ff00";
        QByteArray past = transparentBlt(dib, whole, 0xFF00FF, QRect(0, 0, 2, 2));
        qToLittleEndian(quint32(4000), past.data() + 84); // offBitsSrc past the record
        QTest::newRow("TransparentBlt with its bits past the record draws nothing")
            << blt(past) << "25,50=#00ff00;75,50=#00ff00";
        // Stretched past any picture, it stays on its side of the destination's edge.
        QTest::newRow("TransparentBlt stretched past any picture")
            << blt(transparentBlt(dib, {50, 0, 0x7FFFFFFF, 0x7FFFFFFF}, 0xFF00FF,
                                  QRect(0, 0, 2, 2)))
            << "25,50=#00ff00;10,90=#00ff00";

        // PolyDraw: lines and curves with a red pen 8 units wide, from (10, 10).
        auto drawn = [](const QByteArray& params, bool wide = true, bool path = false) {
            EmfBuilder b = greenPaper();
            b.record(38, {2, 0, 8, 0, 0x0000FF}); // CreatePen
            b.record(37, {2});
            b.record(39, {3, 0, 0x0000FF, 0}); // CreateBrushIndirect: red
            b.record(27, {10, 10});            // MoveToEx
            if (path)
                b.record(59, {}); // BeginPath
            b.raw(wide ? 56 : 92, params);
            if (path) {
                b.record(60, {});             // EndPath
                b.record(37, {3});            // the red brush
                b.record(37, {0x80000008});   // no pen
                b.record(62, {0, 0, 99, 99}); // FillPath
            }
            return b.bytes();
        };
        const QByteArray lineCurve("\x02\x04\x04\x04", 4);
        // The curve from (90, 10) by (90, 90) and (10, 90) to (10, 10) passes (50, 70).
        const QList<QPoint> loop{{90, 10}, {90, 90}, {10, 90}, {10, 10}};
        QTest::newRow("PolyDraw draws a line then a curve from the current position")
            << drawn(polyDraw(loop, lineCurve)) << "50,10=#ff0000;50,70=#ff0000;50,40=#00ff00";
        // A triangle whose last line closes it: the closing line crosses (50, 50).
        const QList<QPoint> triangle{{10, 20}, {90, 20}, {90, 80}};
        const QByteArray closed("\x06\x02\x03", 3);
        QTest::newRow("PolyDraw16 closes a figure back to its move")
            << drawn(polyDraw(triangle, closed, false), false)
            << "50,20=#ff0000;90,50=#ff0000;50,50=#ff0000;70,30=#00ff00;30,70=#00ff00";
        QTest::newRow("PolyDraw in a path bracket adds to the path")
            << drawn(polyDraw(triangle, closed), true, true)
            << "70,30=#ff0000;85,25=#ff0000;30,70=#00ff00";
        QTest::newRow("PolyDraw that claims more points than it holds draws nothing")
            << drawn(polyDraw(loop, lineCurve, true, 1000)) << "50,10=#00ff00;50,70=#00ff00";
        QTest::newRow("PolyDraw with fewer types than points draws nothing")
            << drawn(polyDraw(loop + QList<QPoint>{{50, 50}}, lineCurve))
            << "50,10=#00ff00;50,70=#00ff00";
        // The curve lacks its third point: the line before it is drawn, nothing after.
        QTest::newRow("PolyDraw stops at a curve short of its points")
            << drawn(polyDraw(loop, QByteArray("\x02\x04\x04\x02", 4)))
            << "50,10=#ff0000;50,70=#00ff00;10,50=#00ff00";

        // MaskBlt: the 2 x 2 bitmap a world transform makes 100 x 100; the mask's left column
        // is 1, its right one 0.
        const QByteArray mask = monoDib2x2();
        auto masked = [](const QByteArray& params) {
            EmfBuilder b = greenPaper();
            b.record(35, {f(50), f(0), f(0), f(50), f(0), f(0)}); // SetWorldTransform
            b.raw(78, params);
            return b.bytes();
        };
        QTest::newRow("MaskBlt copies the source where the mask is 1")
            << masked(maskBlt(0xAACC0020, dib, mask)) << "25,50=#ff0000;75,50=#00ff00";
        QTest::newRow("MaskBlt with its operations swapped copies where the mask is 0")
            << masked(maskBlt(0xCCAA0029, dib, mask)) << "25,50=#00ff00;75,50=#ff00ff";
        QTest::newRow("MaskBlt without a mask is a BitBlt")
            << masked(maskBlt(0xAACC0020, dib, {})) << "25,50=#ff0000;75,50=#ff00ff";
        QTest::newRow("MaskBlt's mask is placed by its offset, 0 past its edge")
            << masked(maskBlt(0xAACC0020, dib, mask, QPoint(-1, 0)))
            << "25,50=#00ff00;75,50=#ff00ff";
        QByteArray maskPast = maskBlt(0xAACC0020, dib, mask);
        qToLittleEndian(quint32(4000), maskPast.data() + 112); // offBitsMask past the record
        QTest::newRow("MaskBlt with its mask past the record draws nothing")
            << masked(maskPast) << "25,50=#00ff00;75,50=#00ff00";

        // PlgBlt: the source's top left, top right and bottom left go to the three corners.
        QTest::newRow("PlgBlt mirrors the source")
            << blt(plgBlt({100, 0}, {0, 0}, {100, 100}, dib), 79) << "75,50=#ff0000;25,50=#ff00ff";
        QTest::newRow("PlgBlt turns the source into a diamond")
            << blt(plgBlt({50, 0}, {100, 50}, {0, 50}, dib), 79)
            << "40,25=#ff0000;80,50=#ff00ff;10,10=#00ff00;90,90=#00ff00";
        QTest::newRow("PlgBlt draws the source where its mask is 1")
            << blt(plgBlt({0, 0}, {100, 0}, {0, 100}, dib, mask), 79)
            << "25,50=#ff0000;75,50=#00ff00";
        QTest::newRow("PlgBlt onto a line draws nothing")
            << blt(plgBlt({0, 0}, {100, 0}, {50, 0}, dib), 79) << "25,50=#00ff00;50,50=#00ff00";
        QTest::newRow("PlgBlt stretched past any picture")
            << blt(plgBlt({50, 0}, {0x7FFFFFFF, 0}, {50, 0x7FFFFFFF}, dib), 79)
            << "25,50=#00ff00;10,90=#00ff00";
    }
    void emfPlayback()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, probes);
        checkProbes(gdi::renderEmf(file, 4096), probes);
    }

    // An enlarged bitmap is filtered, not blown up into blocks: between a black and a white
    // pixel there is grey, whatever the file's stretch mode.
    void stretchedBitmapsAreFiltered()
    {
        QByteArray dib;
        for (int v : {40, 0, 2, 0, 1, 0})
            put16(dib, v);
        for (int v : {1, 24, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0})
            put16(dib, v);
        dib += QByteArray::fromHex("000000ffffff0000"); // black, white
        QByteArray r = window100();
        wmfRecord(r, 0x0107, {1}); // BLACKONWHITE
        QByteArray record;
        put32(record, 3 + 11 + dib.size() / 2);
        put16(record, 0x0F43); // StretchDIBits onto the whole window
        for (int v : {0x0020, 0x00CC, 0, 1, 2, 0, 0, 100, 100, 0, 0})
            put16(record, v);
        r += record + dib;
        const gdi::Rendered out = gdi::renderWmf(wmfFile(r), 4096);
        QVERIFY2(out.ok(), qPrintable(out.error));
        QCOMPARE(qGray(out.image.pixel(5, 50)), 0);
        QCOMPARE(qGray(out.image.pixel(95, 50)), 255);
        const int middle = qGray(out.image.pixel(50, 50));
        QVERIFY2(middle > 60 && middle < 195, qPrintable(QString::number(middle)));
    }

    // Text goes where its alignment puts it: to the right of, around or to the left of its
    // reference point at the middle of the picture.
    void textAlignment_data()
    {
        QTest::addColumn<int>("align");
        QTest::addColumn<bool>("inkLeft");
        QTest::addColumn<bool>("inkRight");
        QTest::newRow("left") << 0 << false << true;
        QTest::newRow("centre") << 6 << true << true;
        QTest::newRow("right") << 2 << true << false;
    }
    void textAlignment()
    {
        QFETCH(int, align);
        QFETCH(bool, inkLeft);
        QFETCH(bool, inkRight);
        QByteArray r = window100();
        wmfRecord(r, 0x02FB, {-20 & 0xFFFF, 0, 0, 0, 700, 0, 0, 0, 0}); // a 20-unit bold font
        wmfRecord(r, 0x012D, {0});
        wmfRecord(r, 0x0102, {1});                            // transparent background
        wmfRecord(r, 0x012E, {align | 24});                   // on the baseline
        wmfRecord(r, 0x0A32, {50, 50, 4, 0, 0x4D4D, 0x4D4D}); // "MMMM" at (50, 50)
        const gdi::Rendered out = gdi::renderWmf(wmfFile(r), 4096);
        QVERIFY2(out.ok(), qPrintable(out.error));
        auto ink = [&](int x0, int x1) {
            for (int y = 30; y < 50; ++y)
                for (int x = x0; x < x1; ++x)
                    if (qAlpha(out.image.pixel(x, y)) > 128)
                        return true;
            return false;
        };
        QCOMPARE(ink(0, 48), inkLeft);
        QCOMPARE(ink(52, 100), inkRight);
    }

    // A positive font height is the cell of the face the file names, as its own font has it:
    // Arial's capitals are 0.716 of its em and its cell 1.117 em, so a 60-unit cell gives
    // capitals of about 38 units, whichever look-alike draws them.
    void cellHeightIsTheNamedFaces()
    {
        QByteArray r = window100();
        QByteArray font;
        for (int v : {60, 0, 0, 0, 400, 0, 0, 0, 0})
            put16(font, v);
        font += QByteArray("Arial\0", 6);
        QByteArray record;
        put32(record, 3 + font.size() / 2);
        put16(record, 0x02FB); // CreateFontIndirect
        r += record + font;
        wmfRecord(r, 0x012D, {0});
        wmfRecord(r, 0x0102, {1});                 // transparent background
        wmfRecord(r, 0x0A32, {10, 10, 1, 0, 'H'}); // "H" at (10, 10), top-aligned
        const gdi::Rendered out = gdi::renderWmf(wmfFile(r), 4096);
        QVERIFY2(out.ok(), qPrintable(out.error));
        int top = -1, bottom = -1;
        for (int y = 0; y < out.image.height(); ++y)
            for (int x = 0; x < out.image.width(); ++x)
                if (qAlpha(out.image.pixel(x, y)) > 128) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                    break;
                }
        const int capitals = bottom - top + 1;
        QVERIFY2(top >= 0 && capitals >= 35 && capitals <= 42,
                 qPrintable(QString::number(capitals)));
    }

    void failsCleanly_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("reason");
        const QByteArray wmf = makeWmf(1440, 720, 1440, 720, 1440);
        QByteArray noise(4000, Qt::Uninitialized);
        quint32 seed = 7;
        for (char& c : noise) {
            seed = seed * 1103515245u + 12345u;
            c = char(seed >> 24);
        }
        QTest::newRow("placeable key then noise") << wmf.left(22) + noise << QString();
        QTest::newRow("WMF header then noise") << wmf.mid(22, 18) + noise << QString();
        QTest::newRow("WMF cut inside its records") << wmf.left(wmf.size() - 20) << QString();
        QTest::newRow("EMF header then noise")
            << makeEmf(2540, 1270).left(108) + noise << QString();
        QTest::newRow("EMF with nothing drawn")
            << makeEmf(2540, 1270, true) << QStringLiteral("no drawing");
        EmfBuilder plusOnly(100, 50);
        plusOnly.raw(70, testhelper::EmfPlusBuilder().record(0x4031, 0, {}).comment());
        QTest::newRow("EMF+ records that draw nothing")
            << plusOnly.bytes() << QStringLiteral("EMF+ records only");

        const QByteArray packed = gzipped(wmf);
        QTest::newRow("gzip cut off")
            << packed.left(packed.size() - 12) << QStringLiteral("cut off");
        QByteArray badCrc = packed;
        badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 0x55);
        QTest::newRow("gzip with a wrong checksum") << badCrc << QStringLiteral("damaged");
        // About 80 kilobytes that inflate past the helper's cap.
        QTest::newRow("gzip bomb")
            << gzipped(wmf + QByteArray(80 << 20, '\0')) << QStringLiteral("inflates to too much");
        QTest::newRow("gzip of something else")
            << gzipped(noise) << QStringLiteral("not a metafile");
    }
    void failsCleanly()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, reason);
        const picture::Picture p = loadBytes(file);
        QVERIFY(!p.ok());
        QVERIFY(!p.error.isEmpty());
        QVERIFY(p.image.isNull());
        if (!reason.isEmpty())
            QVERIFY2(p.error.contains(reason), qPrintable(p.error));
    }

    // Whatever the helper does, the load ends with a reason.
    void helperFaults_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: no helper at all
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray() << QStringLiteral("cannot start");
        QTest::newRow("hangs") << QByteArray("exec sleep 30") << QStringLiteral("too long");
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << QStringLiteral("crashed");
        QTest::newRow("fails") << QByteArray("echo 'bad record' >&2; exit 3")
                               << QStringLiteral("bad record");
        QTest::newRow("echoes its input") << QByteArray("exec cat") << QStringLiteral("no picture");
        QTest::newRow("exits without a word")
            << QByteArray("exit 0") << QStringLiteral("no picture");
        QTest::newRow("claims a huge picture")
            << QByteArray("cat >/dev/null; printf "
                          "'PKMF\\377\\377\\377\\377\\1\\0\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0'")
            << QStringLiteral("sane size");
        QTest::newRow("short of pixels")
            << QByteArray("cat >/dev/null; printf "
                          "'PKMF\\2\\0\\0\\0\\2\\0\\0\\0\\2\\0\\0\\0\\2\\0\\0\\0abcd'")
            << QStringLiteral("wrong length");
        QTest::newRow("floods its output")
            << QByteArray(
                   "cat >/dev/null; printf 'PKMF\\1\\0\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0'; "
                   "exec cat /dev/zero")
            << QStringLiteral("too much");
    }
    void helperFaults()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString helper = script.isEmpty()
                                   ? dir.filePath(QStringLiteral("absent"))
                                   : writeScript(dir, QStringLiteral("helper"), script);
        const picture::Picture p = loadBytes(makeWmf(100, 50), {}, {helper, 1500});
        QVERIFY(!p.ok());
        QVERIFY2(p.error.contains(reason), qPrintable(p.error));
    }

    // A helper gone bad costs the viewer no more than the protocol's bounds: what it writes on
    // stderr past the last few KiB, and on stdout past the picture asked for, is not kept.
    void compromisedHelperCostsLittle_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("reason");
        QTest::newRow("100 MB on stderr")
            << QByteArray("cat >/dev/null; head -c 100000000 /dev/zero >&2; "
                          "echo >&2; echo 'bad record' >&2; exit 3")
            << QStringLiteral("bad record");
        // A 4096 x 4096 picture where a thumbnail asked for 1024 pixels a side at most.
        QTest::newRow("a reply larger than asked for")
            << QByteArray("cat >/dev/null; printf "
                          "'PKMF\\0\\20\\0\\0\\0\\20\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0'; "
                          "exec head -c 67108864 /dev/zero")
            << QStringLiteral("too much");
    }
    void compromisedHelperCostsLittle()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const picture::MetafileHelper helper{writeScript(dir, QStringLiteral("helper"), script),
                                             30'000};
        const childmemory::Run run = childmemory::inChild([reason, helper] {
            const picture::Picture p = loadBytes(
                makeWmf(100, 50), [](QSize) { return QSize(62, 31); }, helper);
            return !p.ok() && p.error.contains(reason);
        });
        QVERIFY(run.passed);
        QVERIFY2(run.grewKiB < 24 * 1024, qPrintable(QString::number(run.grewKiB)));
    }

    // A helper's memory comes out of the decode budget before it starts: while other loads
    // hold the budget, the metafile waits, and it is drawn once they give their share back.
    void helperWaitsForTheDecodeBudget()
    {
        const qint64 total = picture::decodeBudgetBytes();
        auto holder = std::make_unique<picture::MemoryLease>();
        QVERIFY(holder->reserve(total - (16 << 20)));
        std::atomic<bool> done{false};
        picture::Picture p;
        std::thread load([&] {
            p = loadBytes(makeWmf(100, 50), [](QSize) { return QSize(62, 31); });
            done = true;
        });
        QTest::qWait(500);
        const bool finishedWhileHeld = done;
        holder.reset();
        load.join();
        QVERIFY(!finishedWhileHeld);
        QVERIFY2(p.ok(), qPrintable(p.error));
    }

    // An installed viewer finds its helper relative to its own folder, whatever the prefix;
    // a copy beside the executable (a build, a portable copy) comes first.
    void helperFoundFromTheExecutable_data()
    {
        QTest::addColumn<QStringList>("executables");
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<QString>("expected");
        const QString name = QStringLiteral(PIKORA_METAFILE_HELPER_NAME);
        const QString installed = QStringLiteral(PIKORA_METAFILE_HELPER_RELDIR "/") + name;
        QTest::newRow("beside-the-executable") << QStringList{name} << QStringList{} << name;
        QTest::newRow("install-layout") << QStringList{installed} << QStringList{} << installed;
        QTest::newRow("beside-wins-over-install")
            << QStringList{name, installed} << QStringList{} << name;
        QTest::newRow("beside-not-executable-falls-to-install")
            << QStringList{installed} << QStringList{name} << installed;
        QTest::newRow("nowhere") << QStringList{} << QStringList{} << QString();
        QTest::newRow("not-executable-anywhere")
            << QStringList{} << QStringList{name, installed} << QString();
    }
    void helperFoundFromTheExecutable()
    {
        QFETCH(QStringList, executables);
        QFETCH(QStringList, others);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir bin(root.filePath(QStringLiteral("prefix/bin")));
        QVERIFY(QDir().mkpath(bin.path()));
        auto make = [&](const QString& rel, bool executable) {
            const QString path = QDir::cleanPath(bin.filePath(rel));
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write("#!/bin/sh\n");
            f.close();
            return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                    (executable ? QFile::ExeOwner : QFile::Permissions()));
        };
        for (const QString& rel : executables)
            QVERIFY(make(rel, true));
        for (const QString& rel : others)
            QVERIFY(make(rel, false));
        const QString found = picture::detail::metafileHelperFor(bin.path());
        QCOMPARE(found, expected.isEmpty() ? QString() : QDir::cleanPath(bin.filePath(expected)));
    }

    // The helper may not write files: with its output sent to a file it fails, and the file
    // stays empty.
    void helperCannotWriteFiles()
    {
        const QString helper = testhelper::builtMetafileHelper();
        if (!QFileInfo(helper).isExecutable())
            QFAIL("the metafile helper was not built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString input = dir.filePath(QStringLiteral("in.wmf"));
        const QString output = dir.filePath(QStringLiteral("out.bin"));
        QFile in(input);
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write(makeWmf(100, 50));
        in.close();
        QProcess process;
        process.setStandardInputFile(input);
        process.setStandardOutputFile(output);
        process.start(helper, {});
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0);
        QCOMPARE(QFileInfo(output).size(), 0);
    }

    // The build loads on worker threads that run no event loop.
    void loadsOnAThreadWithoutEventLoop()
    {
        picture::Picture p;
        std::thread worker([&] { p = loadBytes(makeEmf(2540, 1270)); });
        worker.join();
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.image.size(), QSize(96, 48));
    }
};

QTEST_MAIN(TestMetafile)
#include "tst_metafile.moc"
