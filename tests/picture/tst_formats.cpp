// The format table and what follows from it: the default file pattern, and the lists CMake reads
// from the same rows for the desktop file and the fuzz targets.
#include "picture/format_table.h"

#include <QtTest>

class TestFormats : public QObject {
    Q_OBJECT
private slots:
    void defaultPatternIsTheListedSuffixes();
    void cmakeReadsTheRowsTheLoaderReads();
};

void TestFormats::defaultPatternIsTheListedSuffixes()
{
    // Users' folders are listed by this; a row moved or a suffix added changes what they see.
    QCOMPARE(picture::defaultFilePattern(),
             QStringLiteral("*.bmp;*.dib;*.rle;*.gif;*.jpg;*.wmf;*.emf;*.ico;*.cur"));
}

// A row CMake's parser skips or misreads would give the desktop file or the fuzz build another
// list than the loader's.
void TestFormats::cmakeReadsTheRowsTheLoaderReads()
{
    QStringList mime, fuzz;
    for (const picture::Format& f : picture::formats()) {
        mime << QString::fromLatin1(f.mimeTypes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QLatin1StringView t : picture::fuzzTargets(f))
            if (!fuzz.contains(t))
                fuzz << t;
    }
    QCOMPARE(mime.join(QLatin1Char(' ')), QStringLiteral(PIKORA_CMAKE_MIME_TYPES).trimmed());
    QCOMPARE(fuzz.join(QLatin1Char(' ')), QStringLiteral(PIKORA_CMAKE_FUZZ_TARGETS));
    // Each family has its own row, found by formatOf.
    for (const picture::Format& f : picture::formats())
        QCOMPARE(picture::formatOf(f.family), &f);
    QCOMPARE(picture::formatOf(picture::Family::Unknown), nullptr);
}

QTEST_GUILESS_MAIN(TestFormats)
#include "tst_formats.moc"
