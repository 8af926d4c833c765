/*
 * Checks how settings are read from and written to an INI-style text file through basPikora. Most
 * tests put raw bytes at file_, which init() renews, call ReadSetting or WriteSetting with that
 * path, and compare the value returned or the whole file byte for byte. Tables fix the reading
 * rules and the exact result of a rewrite; later tests cover the choice of file, links, left-over
 * temporaries, locking and size limits. Several of those make a folder of their own and point
 * file_ into it. Two run the settings_writer program, and a few do more as root.
 */
#include "../common/settings_file.h"
#include "shell/basPikora.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pikora;

namespace {
// The section nearly every test reads and writes.
const QString kMain = QStringLiteral("Main");
// Another user, for what only file modes or ownership tell apart.
constexpr uid_t kNobody = 65534;

// The helper is looked for beside the test executable. A function rather than a constant, because
// applicationDirPath() needs the application object, which does not exist yet when globals are
// initialised.
QString writerProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/settings_writer");
}
// No test file stores this text, so getting it back shows that the lookup found nothing.
const QString kDefault = QStringLiteral("DEFAULT");

// An absent file gives the text "<missing>", which keeps it apart from a file that exists but is
// empty.
QByteArray readAll(const QString& path)
{
    return testfile::bytes(path, "<missing>");
}

bool writeAll(const QString& path, const QByteArray& data)
{
    return testfile::write(path, data);
}
} // namespace

// Qt Test calls init() before each row and pairs every _data function with the test of the same
// name. The file path is passed on nearly every call, so the programs' own settings file stays out
// of the tests.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    // Besides renewing the file, this points file_ back into dir_ after tests that aimed it at a
    // folder of their own, which is gone once they return.
    void init()
    {
        QVERIFY(dir_.isValid());
        file_ = testfile::freshSettingsIn(dir_);
    }

    // What a hand-edited file reads as.
    void read_data()
    {
        // Bytes rather than text, so that rows can hold invalid UTF-8, a byte order mark and NUL
        // bytes.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("present") << QByteArray("[Main]\nLast Path=/home\n") << "Last Path"
                                 << "/home";
        QTest::newRow("absent-key-gives-default")
            << QByteArray("[Main]\nOther=1\n") << "Key" << kDefault;
        QTest::newRow("absent-section-gives-default")
            << QByteArray("[Other]\nKey=1\n") << "Key" << kDefault;
        // A key with nothing after its equals sign was found, so it gives an empty string and not
        // the default.
        QTest::newRow("empty-value-is-not-the-default") << QByteArray("[Main]\nKey=\n") << "Key"
                                                        << "";
        QTest::newRow("key-without-equals-is-absent")
            << QByteArray("[Main]\nKey\n") << "Key" << kDefault;
        // A line with the bare key does not end the search; the next line that has an equals sign
        // supplies the value.
        QTest::newRow("key-without-equals-skipped-for-later-copy")
            << QByteArray("[Main]\nKey\nKey=v\n") << "Key"
            << "v";
        // Blanks and tabs go from both ends of the key and of the value, while the one inside "a
        // b" stays.
        QTest::newRow("blanks-around-equals-and-value-trimmed")
            << QByteArray("[Main]\n  Key \t=  a b  \t\n") << "Key"
            << "a b";
        QTest::newRow("section-and-key-ignore-case") << QByteArray("[mAIN]\nkEY=v\n") << "Key"
                                                     << "v";
        QTest::newRow("blanks-inside-brackets") << QByteArray("[ Main ]\nKey=v\n") << "Key"
                                                << "v";
        // One matching pair of quotes is taken off after the trimming, so the blanks inside them
        // survive. That is how a value can begin or end with a blank.
        QTest::newRow("quotes-stripped") << QByteArray("[Main]\nKey=\" a \"\n") << "Key"
                                         << " a ";
        QTest::newRow("one-quote-kept") << QByteArray("[Main]\nKey=\"abc\n") << "Key"
                                        << "\"abc";
        // A single quote is both the first and the last character of the value. Comparing the two
        // ends without looking at the length would take it for a pair.
        QTest::newRow("lone-quote-kept") << QByteArray("[Main]\nKey=\"\n") << "Key"
                                         << "\"";
        QTest::newRow("single-quotes-stripped") << QByteArray("[Main]\nKey=' a '\n") << "Key"
                                                << " a ";
        QTest::newRow("one-single-quote-kept") << QByteArray("[Main]\nKey='abc\n") << "Key"
                                               << "'abc";
        QTest::newRow("unlike-quotes-kept") << QByteArray("[Main]\nKey=\"abc'\n") << "Key"
                                            << "\"abc'";
        QTest::newRow("equals-in-value") << QByteArray("[Main]\nKey=a=b\n") << "Key"
                                         << "a=b";
        QTest::newRow("crlf") << QByteArray("[Main]\r\nKey=v\r\n") << "Key"
                              << "v";
        QTest::newRow("no-final-newline") << QByteArray("[Main]\nKey=v") << "Key"
                                          << "v";
        QTest::newRow("comments-are-not-keys")
            << QByteArray("[Main]\n;Key=x\n#Key=y\n  ; Key=z\nKey=w\n") << "Key"
            << "w";
        QTest::newRow("commented-key-is-absent")
            << QByteArray("[Main]\n;Key=x\n") << "Key" << kDefault;
        QTest::newRow("first-of-duplicates") << QByteArray("[Main]\nKey=1\nKey=2\n") << "Key"
                                             << "1";
        QTest::newRow("key-of-another-section")
            << QByteArray("[Other]\nKey=1\n[Main]\nX=2\n") << "Key" << kDefault;
        QTest::newRow("key-before-any-section")
            << QByteArray("Key=1\n[Main]\n") << "Key" << kDefault;
        QTest::newRow("utf8-value") << QByteArray("[Main]\nKey=/home/jörg/Bilder 😀\n") << "Key"
                                    << QStringLiteral("/home/jörg/Bilder 😀");
        // The three bytes of the mark stand before the bracket. Unless they are skipped, the first
        // line is no header and the whole section is missed.
        QTest::newRow("byte-order-mark") << QByteArray("\xEF\xBB\xBF[Main]\nKey=v\n") << "Key"
                                         << "v";
        // Bytes that are not UTF-8 on one line must not spoil the lines after it.
        QTest::newRow("invalid-utf8-elsewhere")
            << QByteArray("[Main]\nBad=\xFF\xFE\xC3\nKey=v\n") << "Key"
            << "v";
        // The literal is split because a hex escape takes every hex digit that follows, and "b" is
        // one. The byte 0xFF is no valid UTF-8 and reads as the replacement character.
        QTest::newRow("invalid-utf8-value-replaced") << QByteArray("[Main]\nKey=a\xFF"
                                                                   "b\n")
                                                     << "Key" << QStringLiteral("a\uFFFDb");
        // QByteArrayLiteral keeps the text beyond the NUL, where a plain char pointer would end at
        // it. The reader likewise has to go by length to reach Key.
        QTest::newRow("nul-byte-elsewhere") << QByteArrayLiteral("[Main]\nA=x\0y\nKey=v\n") << "Key"
                                            << "v";
        QTest::newRow("lone-cr-is-no-line-break") << QByteArray("[Main]\nKey=a\rb\n") << "Key"
                                                  << "a\rb";
        // "[Broken" lacks its closing bracket, so [Main] stays the current section and Key still
        // belongs to it.
        QTest::newRow("unclosed-header-is-no-section")
            << QByteArray("[Main]\n[Broken\nKey=v\n") << "Key"
            << "v";
    }
    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QVERIFY(writeAll(file_, content));
        const QString got = basPikora::ReadSetting(kMain, key, kDefault, file_);
        QCOMPARE(got, expected);
        // QCOMPARE takes a null and an empty QString as equal, so this is compared separately: an
        // empty value that was found must be empty but not null.
        QCOMPARE(got.isNull(), expected.isNull());
    }

    // Reading must not create the file either, which the last check makes sure of.
    void missingFileGivesDefault()
    {
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), kDefault);
        QVERIFY(basPikora::ReadSetting(kMain, QStringLiteral("Key"), QString(), file_).isEmpty());
        QVERIFY(!QFileInfo::exists(file_));
    }

    // The default loses its trailing blanks as a stored value does, whether the file, the
    // section or only the key is missing; its leading blanks stay.
    void defaultTrimmedAtEnd_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file
        QTest::addColumn<QString>("defaultValue");
        QTest::addColumn<QString>("expected");
        // A tab counts as a blank: "d", blank, tab, blank comes back as "d".
        QTest::newRow("no-file-trailing-blanks") << QByteArray() << "d \t "
                                                 << "d";
        QTest::newRow("absent-key-trailing-blanks") << QByteArray("[Main]\nOther=1\n") << "d  "
                                                    << "d";
        QTest::newRow("leading-blanks-kept") << QByteArray("[Main]\n") << "  d "
                                             << "  d";
        QTest::newRow("all-blank-is-empty") << QByteArray() << "   "
                                            << "";
    }
    void defaultTrimmedAtEnd()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, defaultValue);
        QFETCH(QString, expected);
        if (!content.isNull())
            QVERIFY(writeAll(file_, content));
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), defaultValue, file_),
                 expected);
    }

    // A file past the size limit is not a settings file of ours: it reads as absent and no
    // write touches it.
    void fileOverLimitUnreadAndUntouched()
    {
        // These 13 bytes and 1 MiB of filler make a file just past the limit. The key stands at
        // the very front, so a reader that merely stopped at the limit would still find it; the
        // default shows that the file is refused as a whole.
        QByteArray big("[Main]\nKey=v\n");
        big += QByteArray(1024 * 1024, 'x');
        QVERIFY(writeAll(file_, big));
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), kDefault);
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("w"), file_),
                 false);
        QCOMPARE(readAll(file_), big);
    }

    // The limit counts characters, not UTF-16 units, as the rows with an emoji show.
    void longValueCutAt2047_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        const QString x2047(2047, u'x');
        QTest::newRow("2047-kept") << x2047 << x2047;
        QTest::newRow("2048-cut") << x2047 + u'y' << x2047;
        QTest::newRow("3000-cut") << QString(3000, u'z') << QString(2047, u'z');
        const QString emoji = QStringLiteral("😀");
        // 2046 letters and one surrogate pair are 2048 QChars but 2047 characters, so nothing is
        // cut.
        QTest::newRow("pair-counts-as-one")
            << QString(2046, u'x') + emoji << QString(2046, u'x') + emoji;
        // The letters alone reach the limit, so the emoji goes as a whole and no half of its pair
        // is left behind.
        QTest::newRow("pair-not-split") << x2047 + emoji << x2047;
    }
    // Cutting is not a failure: the write still returns true, and the shortened text is what reads
    // back.
    void longValueCutAt2047()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), value, file_), true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), QString(), file_), expected);
    }

    // Every value WriteSetting accepts reads back unchanged, here too, where a folder name can
    // begin or end with a blank or a quote.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("value");
        // The values are picked for what the reader would change: outer blanks and tabs, quotes in
        // and out of pairs, and characters that start a comment or a header or separate key from
        // value.
        for (const char* v : {"/",
                              "C:\\",
                              "1200, 900, 7200, 5400",
                              "True",
                              " leading",
                              "trailing ",
                              "  both  ",
                              "\ttab",
                              "tab\t",
                              "\"quoted\"",
                              "\"",
                              "\"\"",
                              "\"open",
                              "close\"",
                              "'single'",
                              "'",
                              "''",
                              "'open",
                              "close'",
                              "\"mixed'",
                              " \" ",
                              "a\"b",
                              "a=b",
                              ";semi",
                              "#hash",
                              "[bracket]",
                              "x]y",
                              "/home/jörg/Ordner mit Leerzeichen "})
            QTest::newRow(v) << QString::fromUtf8(v);
    }
    // Writes the value into a file that already holds another key and reads both back, so a value
    // that spilled over its own line would be noticed.
    void roundTrip()
    {
        QFETCH(QString, value);
        QVERIFY(writeAll(file_, "; hand-made\n[Main]\nOther=1\n"));
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), value, file_), true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), value);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Other"), QString(), file_),
                 QStringLiteral("1"));
        // Written twice: the second write must find and replace the first.
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), value, file_), true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), value);
        // None of the values contains "Key=", so a count of 1 means that the second write replaced
        // the line and did not add another.
        QCOMPARE(readAll(file_).count("Key="), 1);
    }

    // Texts the format cannot hold: the write returns 0 and the file stays as it was.
    void refused_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Written as it is, "a" would be the value and "b" a line of its own.
        QTest::newRow("lf-in-value") << kMain << "Key"
                                     << "a\nb";
        QTest::newRow("cr-in-value") << kMain << "Key"
                                     << "a\rb";
        QTest::newRow("crlf-ending-value") << kMain << "Key"
                                           << "a\r\n";
        QTest::newRow("lf-in-key") << kMain << "K\ney"
                                   << "v";
        // "K=ey=v" would read back as the key "K" with the value "ey=v".
        QTest::newRow("equals-in-key") << kMain << "K=ey"
                                       << "v";
        // ";Key=v" would be skipped as a comment, so the value could never be read again.
        QTest::newRow("key-like-comment") << kMain << ";Key"
                                          << "v";
        QTest::newRow("key-like-hash-comment") << kMain << "#Key"
                                               << "v";
        QTest::newRow("key-like-section") << kMain << "[Key]"
                                          << "v";
        // A blank key is an error, unlike an empty one, which asks for the whole section to be
        // removed.
        QTest::newRow("blank-key") << kMain << "  "
                                   << "v";
        // The header would be "[Ma]in]", whose first closing bracket ends the name too early.
        QTest::newRow("bracket-in-section") << "Ma]in"
                                            << "Key"
                                            << "v";
        QTest::newRow("lf-in-section") << "Ma\nin"
                                       << "Key"
                                       << "v";
        // The section name is checked for a removal as well, though nothing would be written under
        // it.
        QTest::newRow("lf-in-section-removal") << "Ma\nin"
                                               << ""
                                               << "";
        // Half of a surrogate pair has no UTF-8 form, so it could not read back unchanged.
        QTest::newRow("lone-surrogate") << kMain << "Key" << QString(QChar(0xD800));
    }
    // The false result alone is not enough: the old value and the rest of the file must still be
    // there byte for byte.
    void refused()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        const QByteArray before("[Main]\nKey=old\n");
        QVERIFY(writeAll(file_, before));
        QCOMPARE(basPikora::WriteSetting(section, key, value, file_), false);
        QCOMPARE(readAll(file_), before);
    }

    // A rewrite changes only the line it must; everything else of a hand-edited file stays
    // byte for byte, its line endings included.
    void rewrite_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        const QByteArray handEdited("; Pikora settings, edited by hand\n"
                                    "\n"
                                    "[Main]\n"
                                    "  Last Path = /home/a   \n"
                                    "# keep this\n"
                                    "Window Position=1, 2, 3, 4\n"
                                    "\n"
                                    "; about the other section\n"
                                    "[Other]\n"
                                    "x = 1\n");
        // The indent and the blanks around the equals sign stay; the old value goes together with
        // the blanks that trailed it, so "= /home/a   " becomes "= /srv".
        QTest::newRow("replace-keeps-everything-else")
            << handEdited << kMain << "Last Path"
            << "/srv" << QByteArray(handEdited).replace("= /home/a   ", "= /srv");
        // The new line follows the section's last key, ahead of the empty line and the comment
        // that lead to [Other].
        QTest::newRow("new-key-after-last-key")
            << handEdited << kMain << "Maximized"
            << "True" << QByteArray(handEdited).replace("3, 4\n\n", "3, 4\nMaximized=True\n\n");
        QTest::newRow("remove-key-keeps-comment")
            << handEdited << kMain << "Window Position"
            << "" << QByteArray(handEdited).replace("Window Position=1, 2, 3, 4\n", "");
        // The section is cut from its header to its last key, with the comment between them. The
        // empty line and the comment after that key are taken to belong to [Other] and stay. The
        // value plays no part when the key is empty.
        QTest::newRow("remove-section-keeps-what-leads-to-next")
            << handEdited << kMain << ""
            << "ignored"
            << QByteArray("; Pikora settings, edited by hand\n"
                          "\n"
                          "\n"
                          "; about the other section\n"
                          "[Other]\n"
                          "x = 1\n");
        // The added line takes over the line ending the file already uses.
        QTest::newRow("crlf-kept") << QByteArray("[Main]\r\na=1\r\n") << kMain << "b"
                                   << "2" << QByteArray("[Main]\r\na=1\r\nb=2\r\n");
        // The old last line must first be ended, or the result would be "a=1b=2".
        QTest::newRow("no-final-newline") << QByteArray("[Main]\na=1") << kMain << "b"
                                          << "2" << QByteArray("[Main]\na=1\nb=2\n");
        // A replaced line keeps the ending it had, here none at all.
        QTest::newRow("replace-last-line-without-newline")
            << QByteArray("[Main]\na=1") << kMain << "a"
            << "2" << QByteArray("[Main]\na=2");
        // A new section is set off from the one before it by an empty line; in a new file, as in
        // the next row, it starts at the top.
        QTest::newRow("new-section-appended") << QByteArray("[Other]\nx=1\n") << kMain << "a"
                                              << "1" << QByteArray("[Other]\nx=1\n\n[Main]\na=1\n");
        QTest::newRow("new-file") << QByteArray() << kMain << "a"
                                  << "1" << QByteArray("[Main]\na=1\n");
        QTest::newRow("matched-ignoring-case")
            << QByteArray("[MAIN]\nLAST PATH=/a\n") << kMain << "Last Path"
            << "/b" << QByteArray("[MAIN]\nLAST PATH=/b\n");
        // The bare key is reused instead of a second line being added, and its trailing blanks are
        // dropped.
        QTest::newRow("key-without-equals-gets-value")
            << QByteArray("[Main]\na  \n") << kMain << "a"
            << "1" << QByteArray("[Main]\na=1\n");
        // The value carries double quotes of its own, which the reader would strip as a pair. In
        // single quotes only the outer pair goes and the value comes back whole.
        QTest::newRow("double-quoted-value-in-single-quotes")
            << QByteArray("[Main]\n") << kMain << "a"
            << "\"  v\"" << QByteArray("[Main]\na='\"  v\"'\n");
        QTest::newRow("value-quoted-when-blank-at-end")
            << QByteArray("[Main]\n") << kMain << "a"
            << " x " << QByteArray("[Main]\na=\" x \"\n");
        // Reading takes the first copy, so removing only that one would bring back "a=3" in its
        // place.
        QTest::newRow("remove-key-every-copy")
            << QByteArray("[Main]\na=1\nb=2\na=3\n") << kMain << "a"
            << "" << QByteArray("[Main]\nb=2\n");
        // The second header is written "[main]", so the match that ignores case holds for the
        // removal of a section too.
        QTest::newRow("remove-section-every-copy")
            << QByteArray("[Main]\na=1\n[Other]\nx=1\n[main]\nb=2\n") << kMain << ""
            << "" << QByteArray("[Other]\nx=1\n");
        // Nothing is added either, not even the missing newline at the end.
        QTest::newRow("remove-absent-key-changes-nothing")
            << QByteArray("[Main]\na=1") << kMain << "b"
            << "" << QByteArray("[Main]\na=1");
        QTest::newRow("byte-order-mark-kept")
            << QByteArray("\xEF\xBB\xBF[Main]\na=1\n") << kMain << "a"
            << "2" << QByteArray("\xEF\xBB\xBF[Main]\na=2\n");
        // The other lines must be carried over as bytes. Decoding and encoding them again would
        // turn 0xFF and 0xC3 into replacement characters.
        QTest::newRow("invalid-utf8-line-kept")
            << QByteArray("[Main]\nbad=\xFF\xC3\na=1\n") << kMain << "a"
            << "2" << QByteArray("[Main]\nbad=\xFF\xC3\na=2\n");
        QTest::newRow("nul-byte-line-kept")
            << QByteArrayLiteral("[Main]\nn=\0\na=1\n") << kMain << "a"
            << "2" << QByteArrayLiteral("[Main]\nn=\0\na=2\n");
    }
    // A null "before" means that there is no file yet; an existing one is written first. The
    // result is compared as a whole, so a change on any other line fails the row.
    void rewrite()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        if (!before.isNull())
            QVERIFY(writeAll(file_, before));
        QCOMPARE(basPikora::WriteSetting(section, key, value, file_), true);
        QCOMPARE(readAll(file_), after);
    }

    // An empty value cannot be stored: writing one deletes the line, and the next read gives the
    // default. Only a file edited by hand can hold "Key=".
    void emptyValueRemovesKey()
    {
        QVERIFY(writeAll(file_, "[Main]\nKey=1\nOther=2\n"));
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QString(), file_), true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), kDefault);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Other"), QString(), file_),
                 QStringLiteral("2"));
    }

    // An empty key asks for the section to go, so the text passed as value is neither stored nor
    // refused. The key of the same name in [Other] has to survive.
    void emptyKeyRemovesSectionWhateverTheValue()
    {
        QVERIFY(writeAll(file_, "[Main]\nKey=1\n[Other]\nKey=2\n"));
        QCOMPARE(basPikora::WriteSetting(kMain, QString(), QStringLiteral("value"), file_), true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), kDefault);
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Other"), QStringLiteral("Key"), QString(),
                                        file_),
                 QStringLiteral("2"));
    }

    // Having nothing to remove counts as success, for a key and for a section alike, and no empty
    // file is made for it.
    void removalOfAbsentFileCreatesNone()
    {
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QString(), file_), true);
        QCOMPARE(basPikora::WriteSetting(kMain, QString(), QString(), file_), true);
        QVERIFY(!QFileInfo::exists(file_));
    }

    void filePathRule_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        // The root already ends in a separator, so joining must not add another and give
        // "//pikora.ini".
        QTest::newRow("root-gets-one-separator") << "/"
                                                 << "pikora"
                                                 << "/pikora.ini";
        QTest::newRow("folder") << "/opt/pikora"
                                << "pikora"
                                << "/opt/pikora/pikora.ini";
        QTest::newRow("folder-ending-in-separator") << "/opt/"
                                                    << "viewer"
                                                    << "/opt/viewer.ini";
    }
    void filePathRule()
    {
        QFETCH(QString, dir);
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(basPikora::SettingsFilePath(dir, base), expected);
    }

    // The programs' file is the one beside the executable where it can be made, fixed by the
    // first call; a call with a file of its own neither reads nor writes it.
    void programsFileBesideExecutable()
    {
        // completeBaseName() drops only the last suffix, so a dot inside the program's name is
        // kept.
        const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        const QString beside =
            QDir(QCoreApplication::applicationDirPath()).filePath(exe + QStringLiteral(".ini"));
        QCOMPARE(basPikora::SettingsFile(), beside);
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("v"), file_),
                 true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_),
                 QStringLiteral("v"));
        // Without a file argument the programs' own file is read. It does not hold the key just
        // written to file_, so the default comes back.
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault), kDefault);
        QCOMPARE(basPikora::SettingsFile(), beside);
        // Choosing the file and reading from it must not create it.
        QVERIFY(!QFileInfo::exists(beside));
    }

    void unwritableLocationReturnsZero()
    {
        // The parent "directory" is a regular file: this fails for root too.
        const QString blocker = dir_.filePath(QStringLiteral("blocker"));
        QVERIFY(writeAll(blocker, "not a directory"));
        const QString file = blocker + QStringLiteral("/pikora.ini");
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("v"), file),
                 false);
        // The file in the folder's place must not be replaced to make room for a folder.
        QCOMPARE(readAll(blocker), QByteArray("not a directory"));
    }

    // Reading and writing both have to cope with a folder where the file should be: the read gives
    // the default and the write reports failure.
    void pathThatIsADirectoryIsLeftAlone()
    {
        QVERIFY(QDir().mkpath(file_));
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("v"), file_),
                 false);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_), kDefault);
        QVERIFY(QFileInfo(file_).isDir());
        // dir_ is shared with the tests that follow, which need this path to be free.
        QVERIFY(QDir(file_).removeRecursively());
    }

    // A disk that fills up during the write (the file-size limit stands in for it, and binds
    // root too): the old file stays whole and nothing is left beside it.
    void fullDiskKeepsOldFile()
    {
        const QByteArray before("; precious\n[Main]\nLast Path=/home/a\n");
        QVERIFY(writeAll(file_, before));
        // Going over the limit raises SIGXFSZ, which ends the process by default. While it is
        // ignored, the write call fails with an error instead, as it does on a full disk.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // The old file has 36 bytes, so the limit is 44. The new line needs 39 more, 75 in all, so
        // the write starts well and breaks off partway.
        small.rlim_cur = rlim_t(before.size() + 8);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool result =
            basPikora::WriteSetting(kMain, QStringLiteral("Window Position"),
                                    QStringLiteral("1500, 3000, 9000, 6000"), file_);
        // Limit and handler are restored before the first check on the result. A failed QCOMPARE
        // returns at once and would otherwise leave them in force for the later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QCOMPARE(result, false);
        QCOMPARE(readAll(file_), before);
        // Hidden files are listed too, because a temporary file's name starts with a dot. The
        // filter looks for the name anywhere in an entry and so finds ".pikora.ini.XXXXXX" as
        // well.
        const QStringList all = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(all.filter(QStringLiteral("pikora.ini")),
                 QStringList{QStringLiteral("pikora.ini")});
    }

    // An installed copy in a folder the user cannot write keeps its settings per user; a file
    // beside the executable that can be read, or made, stays the first choice. Checked as
    // another user when run as root, whom file modes do not stop.
    void settingsFileChoice_data()
    {
        QTest::addColumn<QString>("beside"); // "file", "unreadable", "dir" or "missing"
        // Octal modes: 0555 lets everyone list and enter the folder but create nothing in it, 0777
        // allows that too.
        QTest::addColumn<int>("folderMode"); // 0: no folder at all
        QTest::addColumn<bool>("besideChosen");
        QTest::newRow("readable-file-in-read-only-folder") << "file" << 0555 << true;
        QTest::newRow("missing-in-writable-folder") << "missing" << 0777 << true;
        QTest::newRow("missing-in-read-only-folder") << "missing" << 0555 << false;
        // The folder could be written, yet an existing file that cannot be read is passed over in
        // favour of the user's own, not replaced.
        QTest::newRow("unreadable-file") << "unreadable" << 0777 << false;
        QTest::newRow("directory-in-its-place") << "dir" << 0777 << false;
        QTest::newRow("folder-gone") << "missing" << 0 << false;
    }
    void settingsFileChoice()
    {
        QFETCH(QString, beside);
        QFETCH(int, folderMode);
        QFETCH(bool, besideChosen);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // QTemporaryDir makes its folder for the owner alone. When the check runs as another user,
        // that user must be able to pass through it to reach "bin".
        QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
        const QString bin = root.filePath(QStringLiteral("bin"));
        const QString file = bin + QStringLiteral("/pikora.ini");
        const QString perUser = root.filePath(QStringLiteral("config/pikora/pikora.ini"));
        if (folderMode != 0) {
            QVERIFY(QDir().mkpath(bin));
            if (beside == u"dir")
                QVERIFY(QDir().mkpath(file));
            if (beside == u"file" || beside == u"unreadable")
                QVERIFY(writeAll(file, "[Main]\n"));
            if (beside == u"unreadable")
                QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0), 0);
            // The folder's mode comes last, since with 0555 in place an ordinary user could no
            // longer create the file inside.
            QCOMPARE(::chmod(QFile::encodeName(bin).constData(), mode_t(folderMode)), 0);
        }
        const bool asRoot = ::geteuid() == 0;
        // Only the effective user changes, so the process can still return to root. The switch
        // encloses the one call under test, because the setup and the clean-up need the old
        // rights.
        if (asRoot)
            QCOMPARE(::seteuid(kNobody), 0);
        const QString chosen = basPikora::ChooseSettingsFile(file, perUser);
        if (asRoot)
            QCOMPARE(::seteuid(0), 0);
        ::chmod(QFile::encodeName(bin).constData(), 0755);
        // Compared only after the user and the folder's mode are back, so a failed check cannot
        // leave the process as another user.
        QCOMPARE(chosen, besideChosen ? file : perUser);
        QCOMPARE(QFileInfo(perUser).exists(), false); // choosing makes nothing
        // The file beside is still there in whatever form the row made it, and where it was
        // missing it has not been created.
        QCOMPARE(QFileInfo::exists(file), beside != u"missing");
    }

    void perUserFileFollowsXdgConfigHome()
    {
        const QString home = dir_.filePath(QStringLiteral("config"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        const QString perUser = basPikora::UserSettingsFile();
        // Unset before the comparison, so the variable does not reach the later tests even when
        // this one fails.
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(perUser, home + QStringLiteral("/pikora/pikora.ini"));
    }

    // A link in the settings file's place is followed only when it is the user's own: someone
    // else's link must not make the viewer read or replace the file it names.
    void linkFollowedOnlyWhenOwn_data()
    {
        // For {"me", "other"} the settings path is the user's own link, and it leads to a second
        // link that belongs to someone else.
        QTest::addColumn<QStringList>("owners"); // of the links from the settings path on
        QTest::addColumn<bool>("followed");
        QTest::newRow("own-link") << QStringList{"me"} << true;
        QTest::newRow("own-link-to-own-link") << QStringList{"me", "me"} << true;
        QTest::newRow("other-users-link") << QStringList{"other"} << false;
        QTest::newRow("other-users-link-behind-own") << QStringList{"me", "other"} << false;
    }
    void linkFollowedOnlyWhenOwn()
    {
        QTemporaryDir own; // a folder of its own: the listing must hold only this test's files
        QVERIFY(own.isValid());
        const QString ownFile = file_ = testfile::freshSettingsIn(own);
        QFETCH(QStringList, owners);
        QFETCH(bool, followed);
        // Handing a link to another user takes root's rights, so the two rows with "other" are
        // left out for everyone else.
        if (owners.contains(QStringLiteral("other")) && ::geteuid() != 0)
            QSKIP("only root can give a link to another user");
        const QString target = own.filePath(QStringLiteral("target"));
        // The first line belongs to no section and has to come through a followed write unchanged.
        const QByteArray before("root:x:0:0::/root:/bin/sh\n[Main]\nKey=old\n");
        QVERIFY(writeAll(target, before));
        QString next = target;
        QString firstLinkNames;
        // Builds the chain from its far end, as each link needs the name of what it leads to. With
        // two owners, link1 is made to name the target and then the settings path to name link1,
        // which is what firstLinkNames holds at the end.
        for (qsizetype i = owners.size() - 1; i >= 0; --i) {
            const QString link = i == 0 ? ownFile : own.filePath(QStringLiteral("link%1").arg(i));
            QVERIFY(QFile::link(next, link));
            // lchown() changes the link itself; chown() would go through it and give away the
            // target instead.
            if (owners[i] == u"other")
                QCOMPARE(::lchown(QFile::encodeName(link).constData(), kNobody, kNobody), 0);
            firstLinkNames = next;
            next = link;
        }
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), kDefault, file_),
                 followed ? QStringLiteral("old") : kDefault);
        QCOMPARE(
            basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("new"), file_),
            followed);
        // A followed write must end up in the target. Replacing the link with a new regular file
        // would leave the old value here.
        QCOMPARE(readAll(target),
                 followed ? QByteArray("root:x:0:0::/root:/bin/sh\n[Main]\nKey=new\n") : before);
        // Followed or not, the settings path must still be a link that names the same thing as
        // before.
        QCOMPARE(QFile::symLinkTarget(ownFile), firstLinkNames);
        QVERIFY(QFileInfo(ownFile).isSymLink());
        // The pattern is a dot, a name, another dot and six characters, the form of a temporary
        // file, whether it was made for the link or for the target.
        QCOMPARE(
            QDir(own.path()).entryList({QStringLiteral(".*.??????")}, QDir::Files | QDir::Hidden),
            QStringList());
    }

    // Writes killed between the temporary file and the rename leave ".pikora.ini.XXXXXX"; the
    // next write removes those and nothing else.
    void staleTemporariesRemoved()
    {
        QTemporaryDir own; // a folder of its own: the listing must hold only this test's files
        QVERIFY(own.isValid());
        const QString ownFile = file_ = testfile::freshSettingsIn(own);
        QVERIFY(writeAll(ownFile, "[Main]\nA=1\n"));
        // Both end in exactly six letters or digits after the settings file's hidden name, which
        // is what marks them as left-overs.
        const QStringList stale{QStringLiteral(".pikora.ini.Ab12Cd"),
                                QStringLiteral(".pikora.ini.zzzzzz")};
        // Each name misses the pattern in one way: five characters, seven, a hyphen among the six,
        // another file's name, and no leading dot.
        const QStringList kept{
            QStringLiteral(".pikora.ini.short"), QStringLiteral(".pikora.ini.Ab12Cd7"),
            QStringLiteral(".pikora.ini.Ab-2Cd"), QStringLiteral(".other.ini.Ab12Cd"),
            QStringLiteral("pikora.ini.Ab12Cd")};
        for (const QString& name : stale + kept)
            QVERIFY(writeAll(own.filePath(name), "[Main]\nA=half"));
        // The name fits the pattern, but this is a folder and has to stay.
        QVERIFY(QDir().mkpath(own.filePath(QStringLiteral(".pikora.ini.Dir123"))));
        QStringList expected = kept;
        // "Others" has six letters and fits too, but the file belongs to another user and must be
        // kept. Only root can set this up.
        if (::geteuid() == 0) {
            const QString others = own.filePath(QStringLiteral(".pikora.ini.Others"));
            QVERIFY(writeAll(others, "not ours"));
            QCOMPARE(::chown(QFile::encodeName(others).constData(), kNobody, kNobody), 0);
            expected << QStringLiteral(".pikora.ini.Others");
        }
        // Any successful write will do here: the clearing away is a side effect of writing, not a
        // call of its own.
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("B"), QStringLiteral("2"), file_),
                 true);
        expected << QStringLiteral(".pikora.ini.Dir123") << QStringLiteral("pikora.ini");
        expected.sort();
        // The complete listing is compared, so a temporary file left by this very write would show
        // up as well.
        QCOMPARE(QDir(own.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 expected);
    }

    // Several processes writing keys of their own into one file at the same time: each
    // read-modify-write is locked, so none writes back a copy that lacks another's key.
    void concurrentWritersKeepEveryUpdate()
    {
        QTemporaryDir own; // a folder of its own: the listing must hold only this test's files
        QVERIFY(own.isValid());
        const QString ownFile = file_ = testfile::freshSettingsIn(own);
        QVERIFY(writeAll(ownFile, "; shared\n[Main]\n"));
        // Four writers with 25 keys each make 100 updates of one file, enough for their reads and
        // writes to overlap.
        constexpr int kWriters = 4, kKeys = 25;
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int w = 0; w < kWriters; ++w) {
            // Held by pointer because a QProcess can be neither copied nor moved, which a growing
            // vector would require.
            writers.push_back(std::make_unique<QProcess>());
            // The arguments are the file, the start of the key names and the number of keys. All
            // writers are started before the first is waited for, so that they run side by side.
            writers.back()->start(writerProgram(),
                                  {ownFile, QStringLiteral("w%1-").arg(w), QString::number(kKeys)});
        }
        for (auto& p : writers) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            // The writer prints 0 here; the file-size test below, where its only write cannot
            // succeed, expects 1.
            QCOMPARE(p->readAllStandardOutput().trimmed(), QByteArray("0"));
        }
        int missing = 0;
        for (int w = 0; w < kWriters; ++w)
            for (int k = 0; k < kKeys; ++k) {
                // The names run from "w0-0" to "w3-24", and each value repeats its key, so a value
                // stored under the wrong key counts as missing too.
                const QString key = QStringLiteral("w%1-%2").arg(w).arg(k);
                if (basPikora::ReadSetting(kMain, key, kDefault, file_) !=
                    QStringLiteral("value of ") + key)
                    ++missing;
            }
        QCOMPARE(missing, 0);
        QVERIFY(readAll(ownFile).startsWith("; shared\n[Main]\n"));
    }

    // A holder that never lets go costs one slow write, not a hung viewer.
    void stuckLockStillWrites()
    {
        QVERIFY(writeAll(file_, "[Main]\n"));
        // Opening for reading is enough, since flock() does not need write access.
        const int holder = ::open(QFile::encodeName(file_).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        // Such a lock belongs to this opening of the file and not to the process, so WriteSetting,
        // which opens the file again, has to wait for it although both run in the same process.
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        // The result is kept and the holder closed first, so the lock is gone before a check can
        // end the test.
        const bool result =
            basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("v"), file_);
        ::close(holder);
        QCOMPARE(result, true);
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Key"), QString(), file_),
                 QStringLiteral("v"));
    }

    // Under a file-size limit a fresh process set up as the viewer's start survives its write:
    // the write fails, the old file stays and no temporary file or empty file is left.
    void fileSizeLimitInAFreshProcess_data()
    {
        QTest::addColumn<QByteArray>("before"); // empty: no file
        QTest::newRow("old-file-kept") << QByteArray("; precious\n[Main]\nLast Path=/home/a\n");
        QTest::newRow("no-file-made") << QByteArray();
    }
    void fileSizeLimitInAFreshProcess()
    {
        QTemporaryDir own; // a folder of its own: the listing must hold only this test's files
        QVERIFY(own.isValid());
        const QString ownFile = file_ = testfile::freshSettingsIn(own);
        QFETCH(QByteArray, before);
        if (!before.isEmpty())
            QVERIFY(writeAll(ownFile, before));
        QProcess p;
        // The limit equals the old size, so a longer file cannot be completed; with no old file it
        // is 0 and not a single byte can be written.
        const rlim_t limit = rlim_t(before.size());
        // Runs in the child between fork and exec, so the limit binds only the helper and the test
        // itself needs no restoring. The lambda holds its own copy of the number.
        p.setChildProcessModifier([limit] {
            const rlimit small{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        p.start(writerProgram(),
                {ownFile, QStringLiteral("Window Position "), QStringLiteral("1")});
        QVERIFY(p.waitForFinished(60000));
        // SIGXFSZ would end a process that left it at its default, and that would count as a
        // crash. Unlike in fullDiskKeepsOldFile(), the helper has to see to this itself.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray("1"));
        QCOMPARE(readAll(ownFile), before.isEmpty() ? QByteArray("<missing>") : before);
        // An empty listing is expected when there was no file: one created ahead of the failed
        // write would show here, as would a temporary.
        QCOMPARE(QDir(own.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 before.isEmpty() ? QStringList() : QStringList{QStringLiteral("pikora.ini")});
    }

    void unchangedValueDoesNotRewrite()
    {
        QVERIFY(writeAll(file_, "[Main]\nKey=v\n"));
        // A moment in 2001, so far back that any rewrite would give the file a clearly different
        // time.
        const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1000000000);
        {
            // The inner block closes the file before WriteSetting opens it.
            QFile f(file_);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        QCOMPARE(basPikora::WriteSetting(kMain, QStringLiteral("Key"), QStringLiteral("v"), file_),
                 true);
        // The call reports success, yet the old time shows that the file was neither written nor
        // replaced.
        QCOMPARE(QFileInfo(file_).lastModified(), stamp);
    }

    // Files nobody should hand us: no crash, no hang, and the readable keys still read.
    void hostileContent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QByteArray garbage(64 * 1024, '\0');
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        QRandomGenerator rng(20241222);
        for (char& c : garbage)
            c = char(rng.bounded(256));
        QTest::newRow("binary-garbage") << garbage;
        // Just within the size limit, with room for the section the test adds.
        const int most = 1024 * 1024 - 64;
        // The 64 bytes left free suffice: a row adds at most 12 bytes of its own in front, and the
        // new section takes 22 with its line breaks. The file thus stays within the limit and can
        // be read again after the write.
        QTest::newRow("long-line-without-newline") << QByteArray(most, 'k');
        QTest::newRow("long-value") << "[Main]\nHuge=" + QByteArray(most, 'v');
        QTest::newRow("many-brackets") << QByteArray(most, '[');
        QTest::newRow("many-short-lines")
            << QByteArray("[Main]\n") + QByteArray("k=v\n").repeated(most / 4);
        QTest::newRow("nul-bytes") << QByteArray(4096, '\0');
    }
    // No row contains the section [Pikora-Test], so the first read must give the default and the
    // later write must append the section.
    void hostileContent()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeAll(file_, content));
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Pikora-Test"), QStringLiteral("Key"),
                                        kDefault, file_),
                 kDefault);
        // The row with the long value gives its first 2047 characters; the others lack the key and
        // give an empty string, which passes as well.
        QVERIFY(basPikora::ReadSetting(kMain, QStringLiteral("Huge"), QString(), file_).size() <=
                2047);
        // A write keeps all of it and adds the new section that reads back.
        QCOMPARE(basPikora::WriteSetting(QStringLiteral("Pikora-Test"), QStringLiteral("Key"),
                                         QStringLiteral("v"), file_),
                 true);
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Pikora-Test"), QStringLiteral("Key"),
                                        QString(), file_),
                 QStringLiteral("v"));
        // The old content must come first and unchanged, also where it ends without a newline or
        // is not text at all.
        QVERIFY(readAll(file_).startsWith(content));
    }

    // The value's 1,000,000 bytes fit within the file limit of 1 MiB, so the cut to 2047 has to
    // happen on reading. The reader must still go on to the line's real end, or it would miss
    // After.
    void hugeValueIsCut()
    {
        QVERIFY(writeAll(file_, "[Main]\nHuge=" + QByteArray(1000 * 1000, 'v') + "\nAfter=1\n"));
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("Huge"), QString(), file_),
                 QString(2047, u'v'));
        QCOMPARE(basPikora::ReadSetting(kMain, QStringLiteral("After"), QString(), file_),
                 QStringLiteral("1"));
    }

private:
    // Lives as long as the test object, so what one test leaves in it is still there for the next.
    QTemporaryDir dir_;
    // Always names the file the current test works on, be it in dir_ or in a folder that test made
    // for itself.
    QString file_;
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
