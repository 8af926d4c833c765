// Every file under tests/data/read/<family>/ drawn as its 64 x 64 tile and compared with the
// NAME.png beside it: a new case is two files and no code. The folder names the family the
// content must be sniffed as. PIKORA_READ_REGENERATE=1 writes the PNGs from the current code
// instead (look at each before committing it).
#include "../common/metafile_helper.h"
#include "picture/format_table.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QDirIterator>
#include <QtTest>

#include <cmath>

using namespace pikora;

namespace {

QString readDir()
{
    return QStringLiteral(PIKORA_TEST_DATA_DIR "/read");
}

// The tile's two colours, far from each other and from the pictures' own, so that a picture
// drawn over the wrong one, or transparency lost, shows.
const QColor kButtonFace(0xD4, 0xD0, 0xC8);
const QColor kBackground(0x20, 0x60, 0xA0);

// The helper draws metafiles with the fonts of the machine, whose hinting may move a glyph's
// edge by a shade: a metafile's tile must come within this much of its PNG, a bitmap's exactly.
constexpr double kMetafileMinPsnr = 40.0;

double psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            for (const int shift : {0, 8, 16}) {
                const int d = int((p[x] >> shift) & 0xFF) - int((q[x] >> shift) & 0xFF);
                sum += d * d;
            }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

class TestRead : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
};

void TestRead::read_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("file");
    QDirIterator it(readDir(), QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        if (f.suffix() != QLatin1String("png") && f.suffix() != QLatin1String("md"))
            files << f.filePath();
    }
    files.sort();
    QVERIFY2(!files.isEmpty(), qPrintable(readDir()));
    for (const QString& file : files) {
        const QString family = QFileInfo(QFileInfo(file).path()).fileName();
        QTest::newRow(qPrintable(family + '/' + QFileInfo(file).fileName())) << family << file;
    }
}

void TestRead::read()
{
    QFETCH(QString, family);
    QFETCH(QString, file);
    picture::Request request;
    request.path = file;
    request.fit = &thumbnailFit;
    request.metafileHelper = testhelper::builtHelper();
    const picture::Picture p = picture::load(request);
    QVERIFY2(p.ok(), qPrintable(p.error));
    const picture::Format* format = picture::formatOf(p.family);
    QVERIFY(format);
    QCOMPARE(QString::fromLatin1(format->name).toLower(), family);

    const QImage tile = renderThumbnail(p, kButtonFace, kBackground);
    const QFileInfo info(file);
    const QString expectedPath = info.path() + '/' + info.completeBaseName() + ".png";
    if (qEnvironmentVariableIntValue("PIKORA_READ_REGENERATE")) {
        QVERIFY(tile.save(expectedPath));
        QSKIP("written");
    }
    QImage expected(expectedPath);
    QVERIFY2(!expected.isNull(), qPrintable("no expected tile " + expectedPath));
    expected = expected.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(tile.size(), expected.size());
    const bool metafile = format->decode == picture::formatOf(picture::Family::Wmf)->decode;
    if (metafile) {
        const double got = psnr(tile, expected);
        QVERIFY2(got >= kMetafileMinPsnr, qPrintable(QStringLiteral("PSNR %1 dB").arg(got)));
    } else {
        QCOMPARE(tile, expected);
    }
}

QTEST_MAIN(TestRead)
#include "tst_read.moc"
