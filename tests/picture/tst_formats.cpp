// The format table and what follows from it: the default file pattern, the lists CMake reads
// from the same rows for the desktop file and the fuzz targets, and the hand-written docs that
// must name what the rows hold.
#include "../common/files.h"
#include "picture/format_table.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using namespace pikora;

namespace {

QString sourceFile(const QString& name)
{
    return QString::fromUtf8(
        testfile::bytes(QStringLiteral(PIKORA_TEST_DATA_DIR "/../../") + name));
}

// The text between the first `from` and the next `to` after it; empty where either is missing.
QString between(const QString& text, const QString& from, const QString& to)
{
    const qsizetype start = text.indexOf(from);
    if (start < 0)
        return {};
    const qsizetype end = text.indexOf(to, start + from.size());
    return end < 0 ? QString() : text.mid(start, end - start);
}

QStringList suffixes(const picture::Format& f)
{
    return QString::fromLatin1(f.suffixes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool hasWord(const QString& text, const QString& word)
{
    return text.contains(
        QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(word))));
}

// 3000000 as 3,000,000.
QString grouped(qint64 n)
{
    QString digits = QString::number(n);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return digits;
}

} // namespace

class TestFormats : public QObject {
    Q_OBJECT
private slots:
    void defaultPatternIsTheListedSuffixes();
    void cmakeReadsTheRowsTheLoaderReads();
    void headerSizedEntriesHaveAProbe();
    void docsStateTheDefaultPattern_data();
    void docsStateTheDefaultPattern();
    void proseNamesEveryListedFormat_data();
    void proseNamesEveryListedFormat();
    void readmeFormatTableHasTheListedSuffixes();
    void readmeStatesWhereAnEntryPays();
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

// A row whose entries take the header's size but names no probe would use none of them.
void TestFormats::headerSizedEntriesHaveAProbe()
{
    for (const picture::Format& f : picture::formats())
        if (f.entrySize == picture::EntrySize::Header)
            QVERIFY2(f.headerSize, f.name);
}

// The docs quote the default pattern whole; a suffix added to a row must reach them.
void TestFormats::docsStateTheDefaultPattern_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("readme-settings") << "README.md";
    QTest::newRow("manual-page") << "data/pikora.1";
}
void TestFormats::docsStateTheDefaultPattern()
{
    QFETCH(QString, file);
    const QString text = sourceFile(file);
    QVERIFY2(!text.isEmpty(), qPrintable(file));
    QVERIFY2(text.contains(picture::defaultFilePattern()), qPrintable(file));
}

// Descriptions that list the formats in words name each suffix of the default pattern in
// capitals; a row's first suffix may be named by its family instead (JPEG for .jpg).
void TestFormats::proseNamesEveryListedFormat_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("package-description") << "CMakeLists.txt"
                                         << "CPACK_DEBIAN_PACKAGE_DESCRIPTION"
                                         << "\")";
    QTest::newRow("manual-page") << "data/pikora.1"
                                 << ".SH DESCRIPTION"
                                 << ".SH ";
    QTest::newRow("metainfo") << "data/org.pikora.Pikora.metainfo.xml"
                              << "<description>"
                              << "</description>";
}
void TestFormats::proseNamesEveryListedFormat()
{
    QFETCH(QString, file);
    QFETCH(QString, from);
    QFETCH(QString, to);
    const QString prose = between(sourceFile(file), from, to);
    QVERIFY2(!prose.isEmpty(), qPrintable(file + QStringLiteral(": no ") + from));
    for (const picture::Format& f : picture::formats()) {
        const QStringList listed = suffixes(f);
        for (const QString& suffix : listed) {
            const bool named =
                hasWord(prose, suffix.toUpper()) ||
                (suffix == listed.first() && hasWord(prose, QString::fromLatin1(f.name).toUpper()));
            QVERIFY2(named, qPrintable(file + QStringLiteral(" does not name ") + suffix));
        }
    }
}

// The README's table of formats has a line for every suffix of the pattern and no other.
void TestFormats::readmeFormatTableHasTheListedSuffixes()
{
    const QString section = between(sourceFile(QStringLiteral("README.md")),
                                    QStringLiteral("## Formats"), QStringLiteral("\n## "));
    QSet<QString> documented, listed;
    static const QRegularExpression firstCell(QStringLiteral("^\\| ([^|]*)\\|"),
                                              QRegularExpression::MultilineOption);
    static const QRegularExpression suffix(QStringLiteral("`\\.([a-z0-9]+)`"));
    for (const auto& row : firstCell.globalMatch(section))
        for (const auto& s : suffix.globalMatch(row.captured(1)))
            documented << s.captured(1);
    for (const picture::Format& f : picture::formats())
        for (const QString& s : suffixes(f))
            listed << s;
    QVERIFY(!listed.isEmpty());
    QCOMPARE(documented, listed);
}

// The README tells users from how many pixels each format gets a cache entry.
void TestFormats::readmeStatesWhereAnEntryPays()
{
    const QString paragraph = between(sourceFile(QStringLiteral("README.md")),
                                      QStringLiteral("`Thumbnail Cache`"), QStringLiteral("\n\n"));
    QVERIFY(!paragraph.isEmpty());
    for (const picture::Format& f : picture::formats())
        if (f.entryPaysFrom > 0 && f.entryPaysFrom != picture::kEntryNeverPays)
            QVERIFY2(
                paragraph.contains(grouped(f.entryPaysFrom)),
                qPrintable(QStringLiteral("%1 from %2 pixels").arg(f.name).arg(f.entryPaysFrom)));
}

QTEST_GUILESS_MAIN(TestFormats)
#include "tst_formats.moc"
