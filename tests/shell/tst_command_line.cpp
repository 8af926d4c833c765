// The command line: what the path given starts the viewer with, and the answers that need no
// window.
#include "shell/start_path.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace pikora;

// Each test is a pair: a _data function fills a table and Qt Test runs the function of the same
// name once per row. resolve() calls the resolver inside the test process; the other two start the
// built programs through answer() and judge what they print.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    // The columns must be streamed in the order they are added here, and QFETCH in resolve() looks
    // them up by these names and types.
    void resolve_data()
    {
        // "%1" stands for the temporary folder, in arguments and in expectations.
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("workingDir");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("refused");
        QTest::newRow("folder") << "%1/pics"
                                << "/"
                                << "%1/pics"
                                << "" << false;
        QTest::newRow("trailing-separator-dropped") << "%1/pics/"
                                                    << "/"
                                                    << "%1/pics"
                                                    << "" << false;
        QTest::newRow("relative-folder") << "pics"
                                         << "%1"
                                         << "%1/pics"
                                         << "" << false;
        QTest::newRow("dot-dot-cleaned") << "pics/../pics"
                                         << "%1"
                                         << "%1/pics"
                                         << "" << false;
        // For the root the trailing separator is the whole path, so dropping it as for "%1/pics/"
        // would leave nothing.
        QTest::newRow("root-keeps-its-separator") << "/"
                                                  << "%1"
                                                  << "/"
                                                  << "" << false;
        QTest::newRow("file-gives-folder-and-name") << "%1/pics/b.gif"
                                                    << "/"
                                                    << "%1/pics"
                                                    << "b.gif" << false;
        QTest::newRow("relative-file") << "b.gif"
                                       << "%1/pics"
                                       << "%1/pics"
                                       << "b.gif" << false;
        QTest::newRow("name-with-blanks") << "%1/pics/my photo.jpg"
                                          << "/"
                                          << "%1/pics"
                                          << "my photo.jpg" << false;
        // The link leads to elsewhere/real.gif. A resolver that followed links would open that
        // folder instead of the one the user named.
        QTest::newRow("link-to-a-file-elsewhere-is-its-own-tile") << "%1/pics/link.gif"
                                                                  << "/"
                                                                  << "%1/pics"
                                                                  << "link.gif" << false;
        QTest::newRow("link-to-a-folder-kept-as-given") << "%1/folder-link"
                                                        << "/"
                                                        << "%1/folder-link"
                                                        << "" << false;
        QTest::newRow("missing-refused") << "%1/nothing-here"
                                         << "/"
                                         << ""
                                         << "" << true;
        // The pipe exists but is neither a folder nor a regular file, so a check for existence
        // alone would let it through.
        QTest::newRow("fifo-refused") << "%1/pics/pipe"
                                      << "/"
                                      << ""
                                      << "" << true;
        // Joined to the working folder "/", an empty argument would name the root, which exists;
        // it has to be refused before that.
        QTest::newRow("empty-refused") << ""
                                       << "/"
                                       << ""
                                       << "" << true;
    }
    // Builds the same small tree in a new temporary folder for every row, so one table can mix
    // folders, files, links and a pipe, then resolves the row's argument against it.
    void resolve()
    {
        QFETCH(QString, argument);
        QFETCH(QString, workingDir);
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString base = dir.path();
        QVERIFY(QDir().mkpath(base + QStringLiteral("/pics")));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/elsewhere")));
        // Empty files are enough here, since only paths are compared; opening for writing creates
        // them and the QFile destructor closes them.
        for (const char* name : {"/pics/b.gif", "/pics/my photo.jpg", "/elsewhere/real.gif"}) {
            QFile f(base + QString::fromUtf8(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // QFile::link() takes the target first and the name of the new link second.
        QVERIFY(QFile::link(base + QStringLiteral("/elsewhere/real.gif"),
                            base + QStringLiteral("/pics/link.gif")));
        QVERIFY(QFile::link(base + QStringLiteral("/pics"), base + QStringLiteral("/folder-link")));
        // mkfifo() only makes the pipe. A plain blocking open of it would wait for a peer that
        // never comes, so a resolver that opened its argument would hang this row.
        QCOMPARE(::mkfifo(QFile::encodeName(base + QStringLiteral("/pics/pipe")).constData(), 0600),
                 0);

        // Takes the text by value because replace() changes it in place. With base "/tmp/x",
        // "%1/pics" becomes "/tmp/x/pics", while "/" holds no "%1" and stays as it is.
        auto here = [&](QString text) { return text.replace(QStringLiteral("%1"), base); };
        const shell::StartPath start = shell::ResolveStartPath(here(argument), here(workingDir));
        QCOMPARE(start.folder, folder.isEmpty() ? QString() : here(folder));
        QCOMPARE(start.file, file);
        // A refusal shows only as a non-empty problem text; its wording is left open here.
        QCOMPARE(start.problem.isEmpty(), !refused);
    }

    // Help and version print and exit with no display at all: the GUI is never started.
    void answersWithoutWindow_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected"); // a line of the output
        // Taken from the build's macro, so the expected line follows the version the programs were
        // built with.
        const QString version = QStringLiteral(PIKORA_VERSION);
        for (const char* program : {"pikora", "pikora-thumbs"}) {
            const QString name = QString::fromLatin1(program);
            // For a version of 1.2 the row "pikora-version" expects the line "pikora 1.2".
            QTest::addRow("%s-version", program) << name << "--version" << name + u' ' + version;
            QTest::addRow("%s-short-version", program) << name << "-v" << name + u' ' + version;
            QTest::addRow("%s-help", program) << name << "--help"
                                              << "Options:";
        }
    }
    // Compares whole lines, not parts of them: "Options:" has to stand alone on its line. A
    // program that failed gives no lines at all, so a crash or timeout ends here as a failed check
    // too.
    void answersWithoutWindow()
    {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(QString, expected);
        const QStringList lines = answer(program, option);
        QVERIFY2(lines.contains(expected), qPrintable(lines.join(u'|')));
    }

    // The help reads as any program's: the usage line names the arguments, and every entry of
    // the option and argument lists is a name and its description on one line (a long name
    // once broke at its blanks, leaving a line with a lone "]").
    void helpReadsAsHelp_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("usage"); // how the usage line ends
        // --help-all lists Qt's options: only for the viewer, which takes them.
        QTest::addColumn<bool>("helpAll");
        QTest::newRow("pikora") << "pikora"
                                << " [options] [FOLDER | FILE]" << true;
        QTest::newRow("pikora-thumbs") << "pikora-thumbs"
                                       << " [options] FOLDER" << false;
    }
    // Walks the output with one flag: a heading switches the list on, an empty line switches it
    // off, and only lines in between must have the form of an entry or of a wrapped description.
    void helpReadsAsHelp()
    {
        QFETCH(QString, program);
        QFETCH(QString, usage);
        QFETCH(bool, helpAll);
        const QStringList lines = answer(program, QStringLiteral("--help"));
        const QString all = lines.join(u'|');
        // value(0) gives an empty string for an empty list, so a program that failed is reported
        // by this check instead of tripping an index assertion.
        QVERIFY2(lines.value(0).startsWith(u"Usage: "), qPrintable(all));
        QVERIFY2(lines.value(0).endsWith(usage), qPrintable(all));
        // Two blanks, a name, a gap of two or more blanks, then a description. "  -h, --help
        // Text" matches, as single blanks may stand inside the name; a name with no description
        // after it does not.
        static const QRegularExpression entry(QStringLiteral("^  \\S.*\\S {2,}\\S"));
        // The rest of a description wrapped onto the next line. An entry has text in its third
        // column, so no line fits both patterns, and a lone "]" after two blanks fits neither.
        static const QRegularExpression continued(QStringLiteral("^ {4,}\\S"));
        int entries = 0;
        bool inList = false;
        for (const QString& line : lines) {
            if (line == u"Options:" || line == u"Arguments:") {
                inList = true;
            } else if (line.isEmpty()) {
                inList = false;
            } else if (inList) {
                QVERIFY2(entry.match(line).hasMatch() || continued.match(line).hasMatch(),
                         qPrintable(u'"' + line + u'"'));
                // Adds 1 for an entry and 0 for a wrapped line, so a long description does not
                // raise the count.
                entries += entry.match(line).hasMatch();
            }
        }
        // --help, --version and at least one argument.
        QVERIFY2(entries >= 3, qPrintable(all));
        QCOMPARE(all.contains(u"--help-all"), helpAll);
    }

private:
    // The lines a program prints on stdout for one option, with no display to open; it must
    // end by itself with status 0.
    static QStringList answer(const QString& program, const QString& option)
    {
        QProcess p;
        // Starts from the test's own environment, so the program keeps whatever else it needs to
        // run, and then loses the variables that lead to a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        // With the platform fixed to xcb and DISPLAY gone, creating the GUI application aborts the
        // process. An answer given only after that point therefore shows up as a failed run.
        if (program == u"pikora")
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); // no server
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(PIKORA_BINARY_DIR "/") + program, {option});
        // The order matters: exit status and exit code mean something only once the process has
        // finished. After a timeout it still runs, and the QProcess destructor kills it on return.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            qWarning("%s %s: status %d", qPrintable(program), qPrintable(option), p.exitCode());
            return {};
        }
        // Output that ends in a newline gives an empty last element, which the callers' checks
        // pass over.
        return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
    }
};

QTEST_MAIN(TestCommandLine)
#include "tst_command_line.moc"
