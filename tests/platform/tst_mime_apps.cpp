// Which program Edit starts, by the desktop's MIME rules, on desktops of the test's own; the
// command line it gets; and the real start of that command.
#include "../common/desktop_apps.h"
#include "../common/files.h"
#include "platform/mime_apps.h"
#include "platform/shell_services.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QtTest>

using namespace pikora;

namespace {

// Edit's own rule, reduced to what the rows need: this viewer by its ID or its program.
bool refusesPikora(const mimeApps::Application& app)
{
    // The ID alone would miss another desktop file that starts the same program. Comparing only
    // the last part of the path makes "pikora" and "/some/folder/pikora" equal.
    return app.id == u"pikora.desktop" ||
           QFileInfo(mimeApps::startedProgram(app)).fileName() == u"pikora";
}

// Writes the fixture files: "PATH\nLINES" with PATH under the desktop's root. A desktop file
// gets Type, Name and an Exec of a program that exists unless its lines give their own;
// "%BIN%" is the folder of such programs.
bool writeFiles(const testapps::Desktop& desktop, const QStringList& files)
{
    // The first line of an entry is its path and the rest its body. The first folder or file that
    // cannot be written ends the loop with false, so a row never runs on half a desktop.
    for (const QString& file : files) {
        const QString relative = file.section(u'\n', 0, 0);
        QString body = file.section(u'\n', 1);
        body.replace(QStringLiteral("%BIN%"), desktop.bin());
        const QString path = desktop.root() + u'/' + relative;
        if (!QDir().mkpath(QFileInfo(path).path()))
            return false;
        if (relative.endsWith(QStringLiteral(".desktop"))) {
            QString head = QStringLiteral("[Desktop Entry]\n");
            const auto has = [&](const char* key) {
                // The line break put in front of both strings ties the key to the start of a line.
                // Without it "TryExec=" would count as "Exec=", and the row with a missing TryExec
                // would get no Exec line.
                return (u'\n' + body).contains(u'\n' + QLatin1String(key) + u'=');
            };
            if (!has("Type"))
                head += QStringLiteral("Type=Application\n");
            if (!has("Exec"))
                head += QStringLiteral("Exec=") + desktop.program(QStringLiteral("prog")) +
                        QStringLiteral(" %f\n");
            // The generated lines go before the row's own, right under the group header, so that
            // both end up in [Desktop Entry]. For "a.desktop" with only a MimeType line this gives
            // Type, Exec, Name=a, then MimeType.
            body = head + QStringLiteral("Name=") + QFileInfo(path).baseName() + u'\n' + body;
        }
        if (!testfile::write(path, body.toUtf8() + '\n'))
            return false;
        // A newly written file has no execute permission, and a program must have it to be
        // startable.
        if (relative.startsWith(QStringLiteral("bin/")))
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return true;
}

// Builds an application in memory, so the command line rows need no files on disk. An Exec line
// that cannot be split leaves both the word list and the first word empty. For "draw %f" the
// program is "/bin/draw" while the first word stays "draw", which lets commandLine() tell the two
// apart.
mimeApps::Application appWith(const QString& exec, const QString& icon = QString())
{
    mimeApps::Application app;
    app.id = QStringLiteral("draw.desktop");
    app.file = QStringLiteral("/apps/draw.desktop");
    app.name = QStringLiteral("Draw It");
    app.icon = icon;
    app.exec = mimeApps::splitExec(exec).value_or(QStringList());
    app.program = QStringLiteral("/bin/") + app.exec.value(0);
    return app;
}

} // namespace

// Works in three stages: handler() picks a program from fixture files, commandLine() expands an
// Exec line held in memory, and launcherStartsDetached() runs a real script. The first two are
// driven by tables, with a new fixture desktop for each row of handler().
class TestMimeApps : public QObject {
    Q_OBJECT
private slots:
    void handler_data()
    {
        // Each string is one file in the form writeFiles() takes: the path, a line break, then the
        // content.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("desktops"); // $XDG_CURRENT_DESKTOP
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("expected"); // the desktop file ID; empty: none

        // The same desktop file ID may stand in both folders below; the rows expect the copy in
        // the user's folder to win over the one in the system's.
        const QString sys = QStringLiteral("usr-share/applications/");
        const QString user = QStringLiteral("local-share/applications/");
        const QString config = QStringLiteral("config/");
        const QString emf = QStringLiteral("MimeType=image/emf;");
        QTest::newRow("nothing-registered") << QStringList{} << ""
                                            << "image/emf"
                                            << "";
        // The program lists only image/x-emf while the lookup is for image/emf, so the names
        // searched must include the aliases of the type.
        QTest::newRow("alias-listed-by-the-program")
            << QStringList{sys + "libreoffice-draw.desktop\nMimeType=image/x-emf;"} << ""
            << "image/emf"
            << "libreoffice-draw.desktop";
        QTest::newRow("own-desktop-file-skipped")
            << QStringList{sys + "pikora.desktop\n" + emf} << ""
            << "image/emf"
            << "";
        QTest::newRow("another-desktop-file-starting-pikora-skipped")
            << QStringList{sys + "viewer.desktop\nExec=%BIN%/pikora %f\n" + emf,
                           "bin/pikora\n#!/bin/sh\nexit 0"}
            << ""
            << "image/emf"
            << "";
        // The first word here is env, so the check has to look past env, its option and the
        // variable setting to find the program that really starts.
        QTest::newRow("pikora-behind-env-skipped")
            << QStringList{sys + "viewer.desktop\nExec=env -i QT_SCALE_FACTOR=2 pikora %f\n" + emf}
            << ""
            << "image/emf"
            << "";
        // Refusing the default must not end the search: it goes on to the programs that list the
        // type. There "pikora.desktop" sorts before "zdraw.desktop", so it has to be refused a
        // second time.
        QTest::newRow("pikora-as-default-passed-over")
            << QStringList{config +
                               "mimeapps.list\n[Default Applications]\nimage/emf=pikora.desktop;",
                           sys + "pikora.desktop\n" + emf, sys + "zdraw.desktop\n" + emf}
            << ""
            << "image/emf"
            << "zdraw.desktop";
        // The files are written b first, so a result of a shows that order comes from the names
        // and not from creation.
        QTest::newRow("listed-by-name-without-cache")
            << QStringList{sys + "b.desktop\n" + emf, sys + "a.desktop\n" + emf} << ""
            << "image/emf"
            << "a.desktop";
        // Same two programs as in the row above, but the cache names b first, and its order
        // replaces the order by name.
        QTest::newRow("mimeinfo-cache-order")
            << QStringList{sys + "b.desktop\n" + emf, sys + "a.desktop\n" + emf,
                           sys + "mimeinfo.cache\n[MIME Cache]\nimage/emf=b.desktop;a.desktop;"}
            << ""
            << "image/emf"
            << "b.desktop";
        QTest::newRow("user-default-beats-listing")
            << QStringList{sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
                           config + "mimeapps.list\n[Default Applications]\nimage/emf=b.desktop"}
            << ""
            << "image/emf"
            << "b.desktop";
        QTest::newRow("administrator-default-beats-distribution-default")
            << QStringList{sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
                           sys + "mimeapps.list\n[Default Applications]\nimage/emf=a.desktop",
                           "etc-xdg/mimeapps.list\n[Default Applications]\nimage/emf=b.desktop"}
            << ""
            << "image/emf"
            << "b.desktop";
        QTest::newRow("default-for-an-alias")
            << QStringList{sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
                           config + "mimeapps.list\n[Default Applications]\nimage/x-emf=b.desktop"}
            << ""
            << "image/emf"
            << "b.desktop";
        // Shared by the next two rows, which differ only in the current desktop: the general list
        // says a, the one for XFCE says b.
        const QStringList perDesktop{
            sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
            config + "mimeapps.list\n[Default Applications]\nimage/emf=a.desktop",
            config + "xfce-mimeapps.list\n[Default Applications]\nimage/emf=b.desktop"};
        // The variable is a list split at colons. "Other" has no file of its own, so the search
        // moves on to XFCE, whose file name has it in lower case.
        QTest::newRow("desktop-specific-default-first") << perDesktop << "Other:XFCE"
                                                        << "image/emf"
                                                        << "b.desktop";
        QTest::newRow("other-desktop-default-ignored") << perDesktop << "GNOME"
                                                       << "image/emf"
                                                       << "a.desktop";
        QTest::newRow("default-not-installed-next-tried")
            << QStringList{sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
                           config + "mimeapps.list\n[Default Applications]\n"
                                    "image/emf=gone.desktop;b.desktop;"}
            << ""
            << "image/emf"
            << "b.desktop";
        // Being named as default is enough: c.desktop lists only image/png and still wins over
        // a.desktop, which does list the type.
        QTest::newRow("default-that-does-not-list-the-type")
            << QStringList{sys + "a.desktop\n" + emf, sys + "c.desktop\nMimeType=image/png;",
                           config + "mimeapps.list\n[Default Applications]\nimage/emf=c.desktop"}
            << ""
            << "image/emf"
            << "c.desktop";
        // One removal by the user has to cancel two system entries for a.desktop, its place as
        // default and its own MimeType line. If either survived, the result would be a instead of
        // b.
        QTest::newRow("user-removal-beats-system-default-and-listing")
            << QStringList{sys + "a.desktop\n" + emf, sys + "b.desktop\n" + emf,
                           sys + "mimeapps.list\n[Default Applications]\nimage/emf=a.desktop",
                           config + "mimeapps.list\n[Removed Associations]\nimage/emf=a.desktop"}
            << ""
            << "image/emf"
            << "b.desktop";
        // A removal reaches only its own level and those below it. This one is in the system
        // folder, so the program in the user's folder stays.
        QTest::newRow("system-removal-leaves-user-programs")
            << QStringList{user + "a.desktop\n" + emf,
                           sys + "mimeapps.list\n[Removed Associations]\nimage/emf=a.desktop"}
            << ""
            << "image/emf"
            << "a.desktop";
        QTest::newRow("added-association-counts")
            << QStringList{sys + "c.desktop\nMimeType=image/png;",
                           config + "mimeapps.list\n[Added Associations]\nimage/emf=c.desktop;"}
            << ""
            << "image/emf"
            << "c.desktop";
        // Both files have the same ID. The hidden user copy hides the system one instead of being
        // skipped in favour of it.
        QTest::newRow("hidden-user-copy-deletes-the-program")
            << QStringList{user + "a.desktop\nHidden=true", sys + "a.desktop\n" + emf} << ""
            << "image/emf"
            << "";
        // No Hidden key is needed for shadowing: the user copy stands for the ID, and it lists
        // only image/png.
        QTest::newRow("user-copy-without-the-type-shadows-the-listing")
            << QStringList{user + "a.desktop\nMimeType=image/png;", sys + "a.desktop\n" + emf} << ""
            << "image/emf"
            << "";
        QTest::newRow("program-missing-skipped")
            << QStringList{sys + "a.desktop\nExec=/no/such/folder/draw %f\n" + emf} << ""
            << "image/emf"
            << "";
        // writeFiles() adds an Exec line with a program that exists, so only the missing TryExec
        // program can rule this entry out.
        QTest::newRow("try-exec-missing-skipped")
            << QStringList{sys + "a.desktop\nTryExec=no-such-program-here\n" + emf} << ""
            << "image/emf"
            << "";
        QTest::newRow("terminal-program-skipped")
            << QStringList{sys + "a.desktop\nTerminal=true\n" + emf} << ""
            << "image/emf"
            << "";
        QTest::newRow("broken-quote-skipped")
            << QStringList{sys + "a.desktop\nExec=%BIN%/prog \"unclosed %f\n" + emf} << ""
            << "image/emf"
            << "";
        QTest::newRow("link-not-application-skipped")
            << QStringList{sys + "a.desktop\nType=Link\n" + emf} << ""
            << "image/emf"
            << "";
        // The ID is the path below the applications folder with the slash turned into a hyphen:
        // kde4/draw.desktop becomes kde4-draw.desktop.
        QTest::newRow("sub-folder-gives-the-id")
            << QStringList{sys + "kde4/draw.desktop\n" + emf} << ""
            << "image/emf"
            << "kde4-draw.desktop";
        // SVG is a kind of XML in the shared MIME database, so an XML editor may open it when
        // nothing handles SVG itself.
        QTest::newRow("program-for-the-parent-type")
            << QStringList{sys + "xmledit.desktop\nMimeType=application/xml;"} << ""
            << "image/svg+xml"
            << "xmledit.desktop";
        // The search finishes with the exact type, listings included, before it turns to the
        // parent. Trying the defaults of both types first would give a.desktop.
        QTest::newRow("exact-type-before-the-parent-default")
            << QStringList{sys + "a.desktop\nMimeType=application/xml;",
                           sys + "b.desktop\nMimeType=image/svg+xml;",
                           config + "mimeapps.list\n[Default Applications]\n"
                                    "application/xml=a.desktop"}
            << ""
            << "image/svg+xml"
            << "b.desktop";
        // Binary types descend from application/octet-stream, so following parents that far would
        // offer a hex editor for an image.
        QTest::newRow("any-bytes-handler-is-no-program-for-the-type")
            << QStringList{sys + "hexedit.desktop\nMimeType=application/octet-stream;"} << ""
            << "image/emf"
            << "";
    }
    void handler()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, desktops);
        QFETCH(QString, type);
        QFETCH(QString, expected);
        testapps::Desktop desktop;
        QVERIFY(writeFiles(desktop, files));
        // Both the files and this variable have to be in place before the lookup below reads the
        // environment. An empty column leaves the variable as the fixture has it.
        if (!desktops.isEmpty())
            qputenv("XDG_CURRENT_DESKTOP", desktops.toUtf8());
        const QMimeType mime = QMimeDatabase().mimeTypeForName(type);
        // An unknown type would give no handler, and the rows that expect none would then pass
        // without testing anything.
        QVERIFY2(mime.isValid(), "the shared MIME database is not installed");
        const auto app = mimeApps::handler(mimeApps::lookupNames(mime),
                                           mimeApps::Places::fromEnvironment(), &refusesPikora);
        // No application is compared as an empty ID, which is how the rows write "none".
        QCOMPARE(app ? app->id : QString(), expected);
        if (app)
            QVERIFY(QFileInfo(app->program).isExecutable());
    }

    void commandLine_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QByteArrayList>("expected"); // after "draw"

        // The lone byte 0xE9 is not valid UTF-8, and the spaces, quote and $(x) would be split or
        // run by a shell. The path must still arrive as one argument, byte for byte.
        const QByteArray path = "/pics/caf\xe9 it's $(x).emf";
        // The byte 0xE9 becomes %E9. Going through text would give %C3%A9, the UTF-8 form of the
        // letter, and so name a different file.
        const QByteArray url = "file:///pics/caf%E9%20it%27s%20%24%28x%29.emf";
        QTest::newRow("file-code-is-one-argument") << "draw %f"
                                                   << "" << QByteArrayList{path};
        QTest::newRow("file-list-code-is-one-argument") << "draw %F"
                                                        << "" << QByteArrayList{path};
        QTest::newRow("url-names-the-bytes") << "draw %u"
                                             << "" << QByteArrayList{url};
        QTest::newRow("url-list-names-the-bytes") << "draw %U"
                                                  << "" << QByteArrayList{url};
        QTest::newRow("code-inside-a-word") << "draw --file=%f"
                                            << "" << QByteArrayList{"--file=" + path};
        // With no file code in the Exec line the program would never learn which file to open, so
        // the path is added at the end.
        QTest::newRow("no-code-gets-the-path-last") << "draw --new"
                                                    << "" << QByteArrayList{"--new", path};
        QTest::newRow("double-percent-is-one") << "draw 100%% %f"
                                               << "" << QByteArrayList{"100%", path};
        // A percent sign at the end of a word has no letter after it, so it is plain text and not
        // a code.
        QTest::newRow("lone-percent-kept") << "draw 50% %f"
                                           << "" << QByteArrayList{"50%", path};
        // Without the C++ escapes the second quoted word reads "say \"hi\" \$HOME". Inside quotes
        // the backslash protects the next character and is dropped, and $HOME stays text that is
        // not expanded.
        QTest::newRow("quoted-words") << "draw \"a b\" \"say \\\"hi\\\" \\$HOME\" %f"
                                      << "" << QByteArrayList{"a b", "say \"hi\" $HOME", path};
        QTest::newRow("icon-is-two-arguments")
            << "draw %i %f"
            << "draw-icon" << QByteArrayList{"--icon", "draw-icon", path};
        // With no icon the code gives no arguments at all, neither a bare --icon nor an empty
        // string.
        QTest::newRow("icon-without-one-is-none") << "draw %i %f"
                                                  << "" << QByteArrayList{path};
        // Codes are filled in after the line is split into words, so the space in "Draw It" does
        // not break the argument in two.
        QTest::newRow("name-and-desktop-file")
            << "draw --class=%c %k"
            << "" << QByteArrayList{"--class=Draw It", "/apps/draw.desktop", path};
        // Each dropped code was a whole word, and it must vanish without leaving an empty argument
        // behind.
        QTest::newRow("deprecated-and-unknown-codes-dropped") << "draw %d %D %n %N %v %m %z %f"
                                                              << "" << QByteArrayList{path};
    }
    void commandLine()
    {
        QFETCH(QString, exec);
        QFETCH(QString, icon);
        QFETCH(QByteArrayList, expected);
        // Must be the same bytes as the path in commandLine_data(), since the expected rows are
        // built from that one.
        const QByteArray path = "/pics/caf\xe9 it's $(x).emf";
        // The rows leave out the first argument, which is the word from the Exec line and not the
        // full path "/bin/draw".
        expected.prepend("draw");
        QCOMPARE(mimeApps::commandLine(appWith(exec, icon), path), expected);
    }

    // The real launcher starts the program without a shell, with the very bytes, in the
    // desktop file's folder, and does not wait for it; a program that cannot start is false.
    void launcherStartsDetached()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("record"));
        // It goes on only once start() has returned, which a launcher that waited never does.
        QVERIFY(testfile::write(script, "#!/bin/sh\n"
                                        "here=$(dirname \"$0\")\n"
                                        "for i in $(seq 100); do\n"
                                        "  [ -e \"$here/go\" ] && break; sleep 0.1\n"
                                        "done\n"
                                        "[ -e \"$here/go\" ] || echo waited > \"$here/part\"\n"
                                        "pwd >> \"$here/part\"\n"
                                        "printf '%s|' \"$@\" >> \"$here/part\"\n"
                                        "mv \"$here/part\" \"$here/seen\"\n"));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
        // Kept apart from the script's own folder, so that the output of pwd shows whether the
        // working directory was really set.
        const QString work = dir.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(work));
        shell::Command command;
        command.program = QFile::encodeName(script);
        // A shell would run the parts in $( ) and backticks and end the command at the semicolon.
        // Run that way, touch would leave a file named pwned in the working directory.
        const QByteArray odd = "caf\xe9 $(touch pwned) `id`; it's";
        // The first entry is the program's own name by convention. The script does not see it in
        // "$@", so only the other two are recorded.
        command.arguments = {command.program, odd, "--second"};
        command.workingDir = QFile::encodeName(work);
        QVERIFY(shell::launcher().start(command));
        // The script waits for this file for about 10 seconds, 100 rounds of 0.1. If start()
        // waited for the script to end, the file would come too late and "waited" would be the
        // first line recorded.
        QVERIFY(testfile::write(dir.filePath(QStringLiteral("go")), ""));
        // The limit is longer than the script's own wait, so a launcher that blocks shows up as
        // wrong content and not as a timeout. The script renames its finished record to "seen", so
        // the file is complete once it exists.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("seen"))), 20000);
        const QByteArray seen = testfile::bytes(dir.filePath(QStringLiteral("seen")));
        // pwd gives the first line, and printf repeats its format for each argument, ending each
        // with a bar. An argument split at its spaces would show extra bars.
        QCOMPARE(seen, QFile::encodeName(work) + '\n' + odd + "|--second|");
        QVERIFY(!QFile::exists(work + QStringLiteral("/pwned")));

        // Each failing command is a copy of the working one with a single field changed, so that
        // field alone can be the cause of the failure.
        shell::Command missing = command;
        missing.program = QFile::encodeName(dir.filePath(QStringLiteral("no-such-program")));
        QVERIFY(!shell::launcher().start(missing));
        // A missing working directory has to fail too, rather than start the program in some other
        // folder.
        shell::Command nowhere = command;
        nowhere.workingDir = QFile::encodeName(dir.filePath(QStringLiteral("gone")));
        QVERIFY(!shell::launcher().start(nowhere));
        QVERIFY(!shell::launcher().start(shell::Command{}));
    }
};

QTEST_GUILESS_MAIN(TestMimeApps)
#include "tst_mime_apps.moc"
