#pragma once
// Helpers shared by the picture loader tests: corpus lookup, pixel comparison.
#include "../common/bmp_builder.h"
#include "../common/files.h"
#include "picture/loader.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace pikora::picture_test {

inline QDir corpus()
{
    return QDir(QStringLiteral(PIKORA_CORPUS_DIR));
}

// Every file under dir (recursively) whose suffix is one of suffixes, sorted.
inline QStringList filesUnder(const QString& dir, const QStringList& suffixes)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (suffixes.contains(QFileInfo(path).suffix().toLower()))
            out << path;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The largest difference of one channel between two images of the same size, compared as
// premultiplied ARGB (a fully transparent pixel has no colour); -1 when the sizes differ.
inline int maxDifference(const QImage& a, const QImage& b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return -1;
    const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int worst = 0;
    for (int y = 0; y < pa.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(pa.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(pb.constScanLine(y));
        for (int x = 0; x < pa.width(); ++x) {
            for (int shift = 0; shift < 32; shift += 8) {
                const int d = std::abs(int((ra[x] >> shift) & 0xFF) - int((rb[x] >> shift) & 0xFF));
                worst = std::max(worst, d);
            }
        }
    }
    return worst;
}

// One corpus file as the loader gave it.
struct CorpusFile {
    QString path, relative; // relative to the family's folder
    picture::Picture picture;
};

// Every file of a corpus family through the loader, against floors measured on the corpus:
// each loads or fails cleanly (an error, no image), at least minLoaded load, and at least
// minAgree of the loaded ones agree with Qt's reader within one level.
// `compare(file, difference)` checks a loaded file on its format's terms and sets its
// difference from Qt's reader, or leaves it empty where that reader gives nothing to compare;
// `failureNote(file)` is a failure's line of the log, or empty for none.
template <typename Compare, typename FailureNote>
void checkCorpusFamily(const QString& folder, const QStringList& suffixes, int minLoaded,
                       int minAgree, Compare compare, FailureNote failureNote)
{
    const QString dir = corpus().filePath(folder);
    if (!QDir(dir).exists())
        QFAIL("test fixture missing under tests/data/corpus");
    const QStringList files = filesUnder(dir, suffixes);
    int loaded = 0, failed = 0, compared = 0, agree = 0;
    QStringList notes;
    for (const QString& path : files) {
        picture::Request request;
        request.path = path;
        const CorpusFile file{path, QDir(dir).relativeFilePath(path), picture::load(request)};
        if (!file.picture.ok()) {
            ++failed;
            QVERIFY(!file.picture.error.isEmpty());
            QVERIFY(file.picture.image.isNull());
            const QString note = failureNote(file);
            if (!note.isEmpty())
                notes << file.relative + QStringLiteral(": ") + note;
            continue;
        }
        ++loaded;
        std::optional<int> difference;
        compare(file, difference);
        if (QTest::currentTestFailed())
            return;
        if (!difference)
            continue;
        ++compared;
        if (*difference >= 0 && *difference <= 1)
            ++agree;
        else
            notes << file.relative +
                         QStringLiteral(": differs from Qt's reader by %1").arg(*difference);
    }
    qInfo("%s: %lld files, %d load, %d fail cleanly, %d of %d compared agree with Qt's reader",
          qPrintable(folder), qlonglong(files.size()), loaded, failed, agree, compared);
    for (const QString& n : notes)
        qInfo("  %s", qPrintable(n));
    QCOMPARE(loaded + failed, int(files.size()));
    QVERIFY2(loaded >= minLoaded, qPrintable(QStringLiteral("%1 load").arg(loaded)));
    QVERIFY2(agree >= minAgree, qPrintable(QStringLiteral("%1 agree").arg(agree)));
}

using testbmp::put16;
using testbmp::put32;

} // namespace pikora::picture_test
