// Our WMF and EMF thumbnails against LibreOffice's renders of the same files (made by
// metafile_reference.py): both drawn as the viewer draws a thumbnail, fitted into 62 x 62 over
// the same white background, and compared by PSNR over that box. Also times every file through
// the helper process (its start included), one at a time.
//
//   bench_metafile_compare CORPUS REFERENCE OUT
//
// Writes OUT/table.md (every file, worst first) and OUT/side-by-side/<file>.png (LibreOffice
// left, ours right: large on top, the thumbnails at 4x below), and prints a summary.
#include "picture/loader.h"
#include "picture/metafile.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

using namespace pikora;

namespace {

constexpr int kLarge = 256; // the side of each large view in the side-by-side picture

struct Reference {
    QString status; // "ok" or LibreOffice's failure
    QSize size;     // its graphic's size at 96 DPI
};

// The outcome for one corpus file. psnr stays NaN when there is no reference image to compare
// with, and ms covers the thumbnail load alone.
struct Row {
    QString path;
    QString ours;      // "ok" or our reason
    QString reference; // "ok", "blank" or LibreOffice's reason
    QSize ourSize, referenceSize;
    double psnr = std::numeric_limits<double>::quiet_NaN();
    double ms = 0;
};

// Reads tab-separated lines of path, status and size, the size written as "640x480". Lines with
// fewer than three columns are skipped, a size in another form stays invalid, and a repeated path
// keeps its last line. A file that cannot be opened gives an empty hash, which main() reports as a
// missing reference.
QHash<QString, Reference> readStatus(const QString& path)
{
    QHash<QString, Reference> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    while (!f.atEnd()) {
        const QList<QByteArray> cols = f.readLine().trimmed().split('\t');
        if (cols.size() < 3)
            continue;
        Reference r;
        r.status = QString::fromUtf8(cols[1]);
        const QList<QByteArray> wh = cols[2].split('x');
        if (wh.size() == 2)
            r.size = QSize(wh[0].toInt(), wh[1].toInt());
        out.insert(QString::fromUtf8(cols[0]), r);
    }
    return out;
}

// Tells whether all pixels have one colour. The image must not be null, which main() checks first.
// The conversion to RGB32 makes the comparison one of colour alone, without alpha.
bool uniform(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRgb first = rgb.pixel(0, 0);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if (rgb.pixel(x, y) != first)
                return false;
    return true;
}

// PSNR over the 62 x 62 box inside the 64 x 64 drawings, all three channels.
double psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    int n = 0;
    for (int y = 1; y < kThumbnailSize - 1; ++y)
        for (int x = 1; x < kThumbnailSize - 1; ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += double(d) * d;
            n += 3;
        }
    const double mse = sum / n;
    // Identical drawings have no finite PSNR and get 99. That stays above any other result: a
    // single channel off by one among the 62 * 62 * 3 = 11532 samples gives about 88.7 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Fits the image into a white square, enlarging small ones too, and centres it: 200 x 100 in a
// side of 256 becomes 256 x 128, drawn from y = 64. A null image gives the empty white square.
QImage scaledToBox(const QImage& image, int side)
{
    QImage out(side, side, QImage::Format_RGB32);
    out.fill(Qt::white);
    if (image.isNull())
        return out;
    const QImage s = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter p(&out);
    p.drawImage((side - s.width()) / 2, (side - s.height()) / 2, s);
    return out;
}

void writeSideBySide(const QString& file, const QImage& refLarge, const QImage& ourLarge,
                     const QImage& refThumb, const QImage& ourThumb, const Row& row)
{
    const int gap = 8, label = 18;
    QImage out(2 * kLarge + 3 * gap, label + 2 * kLarge + 3 * gap, QImage::Format_RGB32);
    out.fill(QColor(128, 128, 128));
    QPainter p(&out);
    p.setPen(Qt::white);
    p.drawText(QRect(gap, 0, kLarge, label), Qt::AlignCenter,
               QStringLiteral("LibreOffice ") + row.reference);
    p.drawText(QRect(2 * gap + kLarge, 0, kLarge, label), Qt::AlignCenter,
               QStringLiteral("Pikora %1 (%2 dB)").arg(row.ours).arg(row.psnr, 0, 'f', 1));
    p.drawImage(gap, label + gap, scaledToBox(refLarge, kLarge));
    p.drawImage(2 * gap + kLarge, label + gap, scaledToBox(ourLarge, kLarge));
    const int y = label + 2 * gap + kLarge;
    // Without the smooth transform hint the painter repeats pixels, so each thumbnail pixel shows
    // as a plain block.
    p.drawImage(QRect(gap, y, kLarge, kLarge), refThumb);
    p.drawImage(QRect(2 * gap + kLarge, y, kLarge, kLarge), ourThumb);
    // Painting has to end before the image is saved.
    p.end();
    out.save(file);
}

// A default QSize is invalid and prints as a dash, as for a file we could not load.
QString sizeText(QSize s)
{
    return s.isValid() ? QStringLiteral("%1x%2").arg(s.width()).arg(s.height())
                       : QStringLiteral("-");
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin when constructed.
    // The program then needs no display, yet still has the fonts that drawText() uses.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CORPUS REFERENCE OUT\n", argv[0]);
        return 2;
    }
    // The benchmarks sit one folder below the helper in a build folder.
    picture::MetafileHelper helper;
    // The path is set only when metafileHelper() comes back empty; otherwise helper keeps its
    // defaults.
    if (picture::detail::metafileHelper().isEmpty())
        helper.path = QDir(QCoreApplication::applicationDirPath())
                          .absoluteFilePath(QStringLiteral("../" PIKORA_METAFILE_HELPER_NAME));
    const QDir corpus(QString::fromLocal8Bit(argv[1]));
    const QDir reference(QString::fromLocal8Bit(argv[2]));
    const QDir out(QString::fromLocal8Bit(argv[3]));
    // Creates OUT itself along with the subfolder, so table.md can be opened later.
    out.mkpath(QStringLiteral("side-by-side"));
    const QHash<QString, Reference> status =
        readStatus(reference.filePath(QStringLiteral("status.tsv")));
    if (status.isEmpty()) {
        std::fprintf(stderr, "no %s: run metafile_reference.py first\n",
                     qPrintable(reference.filePath(QStringLiteral("status.tsv"))));
        return 2;
    }

    // Paths are kept relative to the corpus, because the same string is the key into status and,
    // with .png added, the name of the reference image.
    QStringList files;
    for (const char* family : {"emf", "wmf"}) {
        QDirIterator it(corpus.filePath(QLatin1String(family)), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".md")))
                files << corpus.relativeFilePath(path);
        }
    }
    // The directory iterator promises no order. Sorting here also fixes the order of equal ranks
    // in the stable sort below.
    files.sort();

    const QColor white(Qt::white);
    std::vector<Row> rows;
    for (const QString& rel : files) {
        Row row;
        row.path = rel;
        picture::Request thumb;
        thumb.path = corpus.filePath(rel);
        thumb.fit = thumbnailFit;
        thumb.metafileHelper = helper;
        // Stopped right after the thumbnail load, so the larger load below does not count towards
        // ms.
        QElapsedTimer timer;
        timer.start();
        const picture::Picture ours = picture::load(thumb);
        row.ms = double(timer.nsecsElapsed()) / 1e6;
        row.ours = ours.ok() ? QStringLiteral("ok") : ours.error;
        row.ourSize = ours.ok() ? ours.fullSize : QSize();

        // Loaded without a fit and used only for the upper half of the side-by-side picture; it
        // stays null when the thumbnail failed.
        QImage ourLarge;
        if (ours.ok()) {
            picture::Request large;
            large.path = thumb.path;
            large.metafileHelper = helper;
            ourLarge = picture::load(large).image;
        }

        // A file without a line in status.tsv gets this default, and so no reference image.
        const Reference ref = status.value(rel, {QStringLiteral("not rendered"), QSize()});
        row.reference = ref.status;
        QImage refImage;
        // "ok" in the status file is not enough: a PNG that cannot be read or has a single colour
        // changes row.reference here, and the ranking and the counts go by that. A blank image is
        // still kept, so it gets a PSNR and a side-by-side picture.
        if (ref.status == QLatin1String("ok")) {
            refImage = QImage(reference.filePath(rel + QStringLiteral(".png")))
                           .convertToFormat(QImage::Format_RGB32);
            if (refImage.isNull())
                row.reference = QStringLiteral("no PNG");
            else if (uniform(refImage))
                row.reference = QStringLiteral("blank");
        }
        // The size from the status file goes first; the PNG's pixel size stands in when that one
        // is missing or empty.
        row.referenceSize = ref.size.isValid() && !ref.size.isEmpty() ? ref.size : refImage.size();

        picture::Picture refPicture;
        if (!refImage.isNull()) {
            refPicture.fullSize = row.referenceSize;
            refPicture.image = refImage;
        }
        // Both pictures go through the same renderThumbnail() with the same white arguments, so
        // the PSNR compares the pictures and not two ways of framing them.
        const QImage refThumb = renderThumbnail(refPicture, white, white);
        const QImage ourThumb =
            renderThumbnail(ours.ok() ? ours : picture::Picture{}, white, white);
        // When only ours failed, the reference is compared with the drawing of an empty picture,
        // so the table still shows a figure. The median leaves such rows out.
        if (!refImage.isNull() && ours.ok())
            row.psnr = psnr(refThumb, ourThumb);
        else if (!refImage.isNull())
            row.psnr = psnr(refThumb, renderThumbnail(picture::Picture{}, white, white));

        QString name = rel;
        // Flattens the path, so that emf/a/b.emf becomes emf_a_b.emf and needs no folders below
        // side-by-side.
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        if (!refImage.isNull() || ours.ok())
            writeSideBySide(
                out.filePath(QStringLiteral("side-by-side/") + name + QStringLiteral(".png")),
                refImage, ourLarge, refThumb, ourThumb, row);
        rows.push_back(row);
    }

    // Worst first: a file LibreOffice draws and we do not, then by PSNR; files LibreOffice does
    // not draw at the end.
    const auto rank = [](const Row& r) {
        // Tested before our own result, so a file that neither side draws goes to the end and not
        // to the top.
        if (r.reference != QLatin1String("ok"))
            return 1000.0;
        // Below any PSNR, which cannot fall under 0 dB for 8-bit channels.
        if (r.ours != QLatin1String("ok"))
            return -1.0;
        // Never NaN here: with both sides "ok" there were two images to compare. A NaN would break
        // the ordering that the sort relies on.
        return r.psnr;
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return rank(a) < rank(b); });

    QFile table(out.filePath(QStringLiteral("table.md")));
    if (!table.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(table.fileName()));
        return 1;
    }
    QTextStream t(&table);
    t << "| file | PSNR at 62 px (dB) | ours | LibreOffice | our size | LibreOffice's size | ms |\n"
      << "|---|---|---|---|---|---|---|\n";
    int compared = 0, lost = 0, slow = 0, referenceFailed = 0;
    std::vector<double> values;
    double slowest = 0;
    for (const Row& r : rows) {
        const bool refOk = r.reference == QLatin1String("ok");
        const bool ourOk = r.ours == QLatin1String("ok");
        t << "| " << r.path << " | "
          << (std::isnan(r.psnr) ? QStringLiteral("-") : QString::number(r.psnr, 'f', 1)) << " | "
          << r.ours << " | " << r.reference << " | " << sizeText(r.ourSize) << " | "
          << sizeText(r.referenceSize) << " | " << QString::number(r.ms, 'f', 0) << " |\n";
        // Only rows where both sides drew something enter the median and the lowest value. A blank
        // or unreadable reference counts under referenceFailed, whatever our result was.
        if (refOk && ourOk) {
            ++compared;
            values.push_back(r.psnr);
        }
        if (refOk && !ourOk)
            ++lost;
        if (!refOk)
            ++referenceFailed;
        if (r.ms > 1000)
            ++slow;
        slowest = std::max(slowest, r.ms);
    }
    t.flush();
    // Sorted so that front() is the lowest value and the middle element the median; with four
    // values that is the third.
    std::sort(values.begin(), values.end());
    std::printf("%zu files: %d compared, median PSNR %.1f dB, lowest %.1f dB; %d drawn by "
                "LibreOffice but not by us; %d not drawn by LibreOffice\n",
                rows.size(), compared, values.empty() ? 0.0 : values[values.size() / 2],
                values.empty() ? 0.0 : values.front(), lost, referenceFailed);
    std::printf("helper time per file (start included): max %.0f ms, %d over 1 s\n", slowest, slow);
    // Listed in the table's order, worst match first, not by time.
    for (const Row& r : rows)
        if (r.ms > 1000)
            std::printf("  over 1 s: %s %.0f ms (%s)\n", qPrintable(r.path), r.ms,
                        qPrintable(r.ours));
    std::printf("table: %s\n", qPrintable(table.fileName()));
    return 0;
}
