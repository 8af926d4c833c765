// The toolbar commands and their keys, the tile double-click, the grid's keys at the first
// start, the folder-change display and the first activation, on the real window with the
// chooser and the launcher answered by the test.
#include "../common/desktop_apps.h"
#include "../common/metafile_helper.h"
#include "../common/settings_file.h"
#include "../common/window.h"
#include "base/file_names.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"
#include "shell/start_path.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QtTest>

#include <memory>
#include <unistd.h>

using namespace pikora;

namespace {

// Answers a folder request at once with a preset path and counts the requests, so no dialog opens
// and a test can tell whether Browse ran.
class FakeChooser final : public shell::FolderChooser {
public:
    QString chooseFolder(const shell::FolderRequest&) override
    {
        ++calls;
        return answer;
    }
    // init() sets this to the very folder the tests show, so a Browse picks the same folder again.
    QString answer;
    int calls = 0;
};

// Keeps each command, and the file it names last, as the bytes the program would open.
class FakeLauncher final : public shell::Launcher {
public:
    bool start(const shell::Command& command) override
    {
        commands.append(command);
        // value() returns an empty array for an empty argument list, where at() would assert. For
        // a program that takes URLs this last argument is a file URL, so the test with such a
        // program compares the whole command instead.
        openedBytes.append(command.arguments.value(command.arguments.size() - 1));
        opened.append(fileName::decode(openedBytes.last()));
        // Reports a successful start although no process runs.
        return true;
    }
    QList<shell::Command> commands;
    QList<QByteArray> openedBytes;
    QStringList opened;
};

// Collects copied texts in order, so that the tests leave the desktop's own clipboard alone.
class FakeClipboard final : public shell::Clipboard {
public:
    bool setText(const QString& t) override
    {
        texts.append(t);
        return true;
    }
    QStringList texts;
};

// The data is BMP whatever ending the path has, so a .gif written by this function holds a BMP
// picture.
bool writeImage(const QString& path)
{
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image.save(path, "BMP");
}

} // namespace

// Drives a real frmPikora while fakes stand in for the chooser, the launcher and, in one test, the
// clipboard. init() lays out a folder with three images and registers the fakes. A test then
// usually sets the folder on filHidden, builds the tiles with LoadThumbnails, acts through a
// button, key or mouse, and reads what the fakes recorded. The tests that run Exit have to stay at
// the end.
class TestCommands : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and every data row. The members outlive a single test, so the fakes,
    // the picture folder and the settings are set up anew here.
    void init()
    {
        QVERIFY(dir_.isValid());
        testfile::freshSettingsIn(dir_);
        // Assigning a new object clears the counts and lists left by the previous row; the
        // addresses registered below stay the same.
        chooser_ = FakeChooser{};
        launcher_ = FakeLauncher{};
        clipboard_ = FakeClipboard{};
        // Makes a known program available for the image types used here; Edit is expected to start
        // this one, from the test desktop's bin folder.
        QVERIFY(desktop_.install(QStringLiteral("viewer.desktop"),
                                 QStringLiteral("image/bmp;image/gif;image/jpeg;"),
                                 QStringLiteral("viewer %f")));
        shell::setFolderChooser(&chooser_);
        shell::setLauncher(&launcher_);
        folder_ = dir_.filePath(QStringLiteral("pics"));
        // Tests add images such as d.bmp or 0.bmp to this folder; without the removal the next row
        // would not start with three tiles.
        QDir(folder_).removeRecursively();
        QVERIFY(QDir().mkpath(folder_));
        // In name order these become tiles 0, 1 and 2, which the expected indices and paths rely
        // on.
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
            QVERIFY(writeImage(QDir(folder_).filePath(QLatin1String(name))));
        chooser_.answer = folder_;
    }
    // Unregisters the fakes after each row. The clipboard is reset here too, although only one
    // test sets it.
    void cleanup()
    {
        shell::setFolderChooser(nullptr);
        shell::setLauncher(nullptr);
        shell::setClipboard(nullptr);
    }

    // A key counts only when it matches exactly: another case, a blank before or after, or an
    // empty key must have no effect at all. The rows for Exit hold only such near misses, as a
    // true Exit would unload the form.
    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("effect"); // browse, edit, refresh or none
        QTest::newRow("Browse") << "Browse"
                                << "browse";
        QTest::newRow("Edit") << "Edit"
                              << "edit";
        QTest::newRow("Refresh") << "Refresh"
                                 << "refresh";
        QTest::newRow("lower case refresh does nothing") << "refresh"
                                                         << "none";
        QTest::newRow("upper case EDIT does nothing") << "EDIT"
                                                      << "none";
        QTest::newRow("browse in lower case does nothing") << "browse"
                                                           << "none";
        QTest::newRow("exit in lower case does nothing") << "exit"
                                                         << "none";
        QTest::newRow("trailing blank does nothing") << "Edit "
                                                     << "none";
        QTest::newRow("leading blank does nothing") << " Exit"
                                                    << "none";
        QTest::newRow("empty key does nothing") << ""
                                                << "none";
    }
    void keys()
    {
        QFETCH(QString, key);
        QFETCH(QString, effect);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder_));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 3);
        // Added after the build, so the count stays at 3 until something reads the folder again;
        // that is how a rebuild is recognised below.
        QVERIFY(writeImage(QDir(folder_).filePath(QStringLiteral("d.bmp"))));
        // Created after setPath, so it counts only the changes that the button causes.
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);

        // A bare action with the key as its data stands in for a toolbar button, which lets the
        // rows try keys that the real toolbar lacks.
        QAction button;
        button.setData(key);
        form.tbrMain_ButtonClick(&button);

        QCOMPARE(chooser_.calls, effect == u"browse" ? 1 : 0);
        // Browse has to report a path change even though the chosen folder is the one already set;
        // Refresh builds again without one.
        QCOMPARE(pathChanges.count(), effect == u"browse" ? 1 : 0);
        // No tile was clicked, so Edit opens the first one, a.bmp.
        QCOMPARE(launcher_.opened, effect == u"edit"
                                       ? QStringList{folder_ + QStringLiteral("/a.bmp")}
                                       : QStringList{});
        // Browse and Refresh both build the folder again and see the added file.
        const bool rebuilt = effect == u"browse" || effect == u"refresh";
        QCOMPARE(form.optThumb.count(), rebuilt ? 4 : 3);
        QVERIFY(!form.isUnloaded());
    }

    // The real toolbar's buttons reach the dispatcher with their keys.
    void toolbarButtonsDispatch()
    {
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder_));
        form.LoadThumbnails();
        QTest::mouseClick(form.toolbarWidget(QStringLiteral("Edit")), Qt::LeftButton);
        QCOMPARE(launcher_.opened, QStringList{folder_ + QStringLiteral("/a.bmp")});
        QTest::mouseClick(form.toolbarWidget(QStringLiteral("Browse")), Qt::LeftButton);
        QCOMPARE(chooser_.calls, 1);
        // This name sorts before a.bmp, so after the Refresh the new file has to be tile 0 and not
        // just a fourth tile at the end.
        QVERIFY(writeImage(QDir(folder_).filePath(QStringLiteral("0.bmp"))));
        QTest::mouseClick(form.toolbarWidget(QStringLiteral("Refresh")), Qt::LeftButton);
        QCOMPARE(form.optThumb.count(), 4);
        QCOMPARE(form.optThumb[0].tag, QStringLiteral("0.bmp"));
    }

    void doubleClickOpensSelectedTile()
    {
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder_));
        form.LoadThumbnails();

        // Select and Edit ...
        QTest::mouseClick(form.picSlide, Qt::LeftButton, {}, form.picSlide->tileRect(2).center());
        form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Edit")));
        // ... and a double-click on the same tile, coming from another selection.
        QTest::mouseClick(form.picSlide, Qt::LeftButton, {}, form.picSlide->tileRect(0).center());
        // Tile 0 is selected at this point, so c.bmp can only be opened if the double-click itself
        // moves the selection to tile 2.
        QTest::mouseDClick(form.picSlide, Qt::LeftButton, {}, form.picSlide->tileRect(2).center());
        // One start from Edit and one from the double-click; the single clicks must have opened
        // nothing, or there would be more.
        QCOMPARE(launcher_.opened.size(), 2);
        QCOMPARE(launcher_.opened.at(0), folder_ + QStringLiteral("/c.bmp"));
        QCOMPARE(launcher_.opened.at(1), launcher_.opened.at(0));
        QCOMPARE(form.lngSelected, 2);
    }

    // With three tiles the valid indices are 0 to 2. The values 7 and -1 lie beyond either end and
    // must start nothing, while 1 then opens b.bmp as usual.
    void editNamesNoTile()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder_));
        form.LoadThumbnails();
        form.lngSelected = 7; // left over from an earlier folder while a build runs
        form.OpenSelected();
        form.lngSelected = -1;
        form.OpenSelected();
        QVERIFY(launcher_.opened.isEmpty());
        form.lngSelected = 1;
        form.OpenSelected();
        QCOMPARE(launcher_.opened, QStringList{folder_ + QStringLiteral("/b.bmp")});
    }

    // Names that would change if a shell, an option parser or a URL decoder touched them on the
    // way. Decoding percent signs, for instance, would turn "100%25" into "100%", and splitting at
    // blanks would break "my holiday  photo .bmp" into several arguments.
    void hostileNamesReachLauncherUnchanged_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("blanks") << "my holiday  photo .bmp";
        QTest::newRow("quotes") << "it's \"quoted\".bmp";
        QTest::newRow("semicolon") << "x; rm -rf ~.bmp";
        QTest::newRow("command substitution") << "$(touch pwned)`id`.bmp";
        QTest::newRow("leading dash") << "-n --help.bmp";
        QTest::newRow("newline") << "first\nsecond.bmp";
        QTest::newRow("percent and hash") << "100%25 #1 ?.bmp";
        QTest::newRow("non-ASCII") << "Grüße 東京.bmp";
    }
    void hostileNamesReachLauncherUnchanged()
    {
        QFETCH(QString, name);
        // The folder's own name holds a blank as well, so the directory part of the path is tested
        // along with the file name.
        const QString folder = dir_.filePath(QStringLiteral("odd names"));
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeImage(QDir(folder).filePath(name)));
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 1);
        QCOMPARE(form.optThumb[0].tag, name);
        // Calls the handler directly, so the row depends on neither a shown window nor a mouse
        // position.
        form.optThumb_DblClick(0);
        QCOMPARE(launcher_.opened, QStringList{folder + u'/' + name});
        // One argument, the program's own name before it, no shell between.
        const QByteArray viewer = QFile::encodeName(desktop_.bin() + QStringLiteral("/viewer"));
        QCOMPARE(launcher_.commands.at(0).program, viewer);
        QCOMPARE(launcher_.commands.at(0).arguments,
                 (QList<QByteArray>{viewer, QFile::encodeName(folder + u'/' + name)}));
    }

    // Edit never starts this viewer: an EMF that only Pikora claims (even as the default) gets
    // a message naming its type and no process; a program that lists the type's alias
    // image/x-emf gets the very path.
    void editStartsAnotherProgramOrSaysThereIsNone_data()
    {
        QTest::addColumn<QString>("drawTypes"); // what draw.desktop lists; empty: not installed
        QTest::newRow("only-pikora-claims-emf") << "";
        QTest::newRow("draw-lists-the-alias") << "image/x-emf;";
    }
    void editStartsAnotherProgramOrSaysThereIsNone()
    {
        QFETCH(QString, drawTypes);
        QVERIFY(desktop_.install(QStringLiteral("pikora.desktop"), QStringLiteral("image/emf;"),
                                 QStringLiteral("pikora %f")));
        // This entry has another file name but runs the same pikora command. Leaving out
        // pikora.desktop by its name is therefore not enough; the program has to be recognised by
        // what the entry starts.
        QVERIFY(desktop_.install(QStringLiteral("zviewer.desktop"), QStringLiteral("image/emf;"),
                                 QStringLiteral("pikora %f")));
        // Makes pikora.desktop the default for the type, so the default has to be passed over too.
        QVERIFY(testfile::write(desktop_.configHome() + QStringLiteral("/mimeapps.list"),
                                "[Default Applications]\nimage/emf=pikora.desktop;\n"));
        if (!drawTypes.isEmpty())
            QVERIFY(desktop_.install(QStringLiteral("draw.desktop"), drawTypes,
                                     QStringLiteral("draw --view %U")));
        const QString folder = dir_.filePath(QStringLiteral("metafiles"));
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        // The blank in the name shows the conversion for %U: the expected argument is a file URL
        // in which it is written as %20.
        const QString file = folder + QStringLiteral("/my drawing.emf");
        QVERIFY(QFile::copy(QStringLiteral(PIKORA_CORPUS_DIR "/emf/libemf2svg/emf/test-002.emf"),
                            file));
        frmPikora form(testfile::settingsIn(dir_));
        form.buildOptions.metafileHelper = testhelper::builtHelper();
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb[0].tag, QStringLiteral("my drawing.emf"));
        form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Edit")));
        // Found by its object name among the form's children; the result is null when no message
        // was made, which the second row requires.
        auto* box = form.findChild<QMessageBox*>(QStringLiteral("noProgramMessage"));
        if (drawTypes.isEmpty()) {
            QVERIFY(launcher_.commands.isEmpty());
            QVERIFY(box);
            // The click handler has returned while the message is still open, so the message must
            // not block its caller.
            QVERIFY(box->isVisible());
            QVERIFY2(box->text().contains(QStringLiteral("(image/emf)")), qPrintable(box->text()));
            // Ends the row without a program here, as no command was recorded that the checks
            // below could look at.
            return;
        }
        QVERIFY(!box);
        QCOMPARE(launcher_.commands.size(), 1);
        const QByteArray draw = QFile::encodeName(desktop_.bin() + QStringLiteral("/draw"));
        QCOMPARE(launcher_.commands.at(0).program, draw);
        QCOMPARE(launcher_.commands.at(0).arguments,
                 (QList<QByteArray>{draw, "--view", QUrl::fromLocalFile(file).toEncoded()}));
    }

    // A name that is not UTF-8 reaches the opener as its own bytes, not as those of the
    // text it was shown as.
    void editOpensNameByItsBytes()
    {
        const QString folder = dir_.filePath(QStringLiteral("latin"));
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        // The byte e9 before a dot is not valid UTF-8. The path is therefore put together as
        // bytes, with only the folder part encoded from text.
        const QByteArray file = QFile::encodeName(folder) + "/caf\xe9.gif";
        QVERIFY(writeImage(folder + QStringLiteral("/plain.gif")));
        // The image is first saved under a plain name and then renamed with the system call, which
        // takes the bytes as they are.
        QCOMPARE(::rename(QFile::encodeName(folder + QStringLiteral("/plain.gif")).constData(),
                          file.constData()),
                 0);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 1);
        form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Edit")));
        form.optThumb_DblClick(0);
        // One entry from Edit and one from the double-click; both ways have to give the same
        // bytes.
        QCOMPARE(launcher_.openedBytes, (QList<QByteArray>{file, file}));
        // The recorded bytes must also name a file that exists and can be read, not merely equal
        // the expected array.
        QCOMPARE(::access(launcher_.openedBytes.at(0).constData(), R_OK), 0);
    }

    // Without a tile that holds a file, Edit and the double-click open nothing; before,
    // the request named the folder itself.
    void editWithoutFileOpensNothing_data()
    {
        QTest::addColumn<bool>("imagesFirst"); // a folder with images is built first
        QTest::addColumn<bool>("built");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("folder set, never built") << false << false << QStringList{};
        QTest::newRow("empty folder") << false << true << QStringList{};
        QTest::newRow("empty folder after one with images") << true << true << QStringList{};
        // The file holds plain text under a picture's ending, so the folder is not empty and yet
        // gives no tile with a file.
        QTest::newRow("folder where nothing loads") << true << true << QStringList{"bad.gif"};
    }
    void editWithoutFileOpensNothing()
    {
        QFETCH(bool, imagesFirst);
        QFETCH(bool, built);
        QFETCH(QStringList, files);
        const QString folder = dir_.filePath(QStringLiteral("nothing"));
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        for (const QString& name : files) {
            QFile f(QDir(folder).filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a picture");
        }
        frmPikora form(testfile::settingsIn(dir_));
        // Leaves three tiles and a selection behind, so the row can tell whether anything of the
        // earlier folder is still opened after the change.
        if (imagesFirst) {
            QVERIFY(form.filHidden->setPath(folder_));
            form.LoadThumbnails();
            QCOMPARE(form.optThumb.count(), 3);
        }
        QVERIFY(form.filHidden->setPath(folder));
        if (built)
            form.LoadThumbnails();
        form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Edit")));
        // Tile 0 exists even when it holds no file, so a double-click on it has to be handled.
        form.optThumb_DblClick(0);
        QVERIFY2(launcher_.opened.isEmpty(), qPrintable(launcher_.opened.join(u' ')));
    }

    void pathChangeShowsFolder_data()
    {
        QTest::addColumn<QString>("folder"); // "%1" stands for the temporary folder
        QTest::addColumn<QString>("shown");
        QTest::newRow("folder gets one separator") << "%1/pics"
                                                   << "%1/pics/";
        QTest::newRow("trailing separator given, one shown") << "%1/pics/"
                                                             << "%1/pics/";
        // Adding a separator without looking at the end of the path would show "//" here.
        QTest::newRow("root keeps its one separator") << "/"
                                                      << "/";
    }
    void pathChangeShowsFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, shown);
        folder.replace(QStringLiteral("%1"), dir_.path());
        shown.replace(QStringLiteral("%1"), dir_.path());
        frmPikora form(testfile::settingsIn(dir_));
        // A count that no folder here has: the label can read 0 afterwards only if the path change
        // resets it.
        form.lblCount->setText(QStringLiteral("Images: 12"));
        QVERIFY(form.filHidden->setPath(folder));
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), shown);
        QCOMPARE(form.lblCount->text(), QStringLiteral("Images: 0"));
    }

    // The first start leaves the keyboard in the grid: its keys work before any click, typed
    // to the window as a user types them.
    void gridKeysWorkAtFirstStart()
    {
        // Two rows at least, so that Down has a row to go to.
        for (int i = 10; i < 40; ++i)
            QVERIFY(writeImage(QDir(folder_).filePath(QStringLiteral("m%1.bmp").arg(i))));
        // The folder comes from the settings and not from setPath, so the form's own start-up load
        // has to find it.
        QVERIFY(testfile::settingsWithLastPath(dir_, folder_));
        shell::setClipboard(&clipboard_);
        frmPikora form(testfile::settingsIn(dir_));
        // A plain show, not the helper that skips the start-up load: the first activation and its
        // build are what this test needs.
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTRY_VERIFY(form.blnActivated && !form.isBuilding());
        // The 30 files m10.bmp to m39.bmp join a.bmp, b.bmp and c.bmp. They sort after those, so
        // m39.bmp is the last tile, index 32.
        QCOMPARE(form.optThumb.count(), 33);
        QVERIFY(form.picSlide->isVisible());
        QWidget* focus = QApplication::focusWidget();
        QVERIFY2(focus == form.picFrame,
                 focus ? qPrintable(focus->objectName()) : "no widget has the focus");
        // Keys sent to the native window are routed by Qt to the focus widget; sent to a widget,
        // they would arrive whatever held the focus.
        QWindow* window = form.windowHandle();
        QTest::keyClick(window, Qt::Key_Down);
        // The index after Down depends on how many columns fit, so it is not fixed here; the
        // checks ask for the same x and a greater y than tile 0.
        const int down = form.lngSelected;
        QVERIFY(down > 0);
        QCOMPARE(form.optThumb[down].pos.x(), form.optThumb[0].pos.x());
        QVERIFY(form.optThumb[down].pos.y() > form.optThumb[0].pos.y());
        QTest::keyClick(window, Qt::Key_End);
        QCOMPARE(form.lngSelected, 32);
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(launcher_.opened, QStringList{folder_ + QStringLiteral("/m39.bmp")});
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard_.texts, QStringList{folder_ + QStringLiteral("/m39.bmp")});
    }

    // Beside the mnemonics, the keys of every viewer: each triggers its toolbar button, so it
    // runs the very command the button runs (Exit's unload included).
    void keysTriggerTheirButtons_data()
    {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<QString>("button"); // empty: none
        QTest::newRow("F5 refreshes") << QKeySequence(Qt::Key_F5) << "Refresh";
        QTest::newRow("Ctrl+R refreshes") << QKeySequence(Qt::CTRL | Qt::Key_R) << "Refresh";
        QTest::newRow("Ctrl+Q exits") << QKeySequence(Qt::CTRL | Qt::Key_Q) << "Exit";
        QTest::newRow("Alt+X still exits") << QKeySequence(Qt::ALT | Qt::Key_X) << "Exit";
        QTest::newRow("Alt+B still browses") << QKeySequence(Qt::ALT | Qt::Key_B) << "Browse";
        QTest::newRow("Alt+E still edits") << QKeySequence(Qt::ALT | Qt::Key_E) << "Edit";
        QTest::newRow("Alt+R still refreshes") << QKeySequence(Qt::ALT | Qt::Key_R) << "Refresh";
        // Rows with an empty button name check that a key triggers nothing; no spy has an empty
        // name, so every count is expected to be 0.
        QTest::newRow("plain R is no command") << QKeySequence(Qt::Key_R) << "";
        QTest::newRow("Ctrl+W is no command") << QKeySequence(Qt::CTRL | Qt::Key_W) << "";
    }
    void keysTriggerTheirButtons()
    {
        QFETCH(QKeySequence, keys);
        QFETCH(QString, button);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        form.activateWindow();
        // Qt gives shortcuts only to the active window, so the keys must wait until the form is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // Only which button fires is seen here; what each runs is the dispatch tests'.
        QHash<QString, std::shared_ptr<QSignalSpy>> spies;
        for (const char* key : {"Exit", "Browse", "Edit", "Refresh"}) {
            QAction* action = form.toolbarButton(QString::fromLatin1(key));
            // Cuts the action off from the form, so that Exit does not unload it and Browse asks
            // no chooser while the triggers are counted.
            action->disconnect(&form);
            // A QSignalSpy cannot be copied, but the values of a QHash must be; the shared pointer
            // gets round that.
            spies.insert(QString::fromLatin1(key),
                         std::make_shared<QSignalSpy>(action, &QAction::triggered));
        }
        QTest::keySequence(form.windowHandle(), keys);
        // A mnemonic clicks its button after a short animation.
        if (!button.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(spies.value(button)->count(), 1, 30000);
        // Leaves time for a second or a wrong trigger to arrive, which the counts below would then
        // show. Rows without a button have no other wait.
        QTest::qWait(200);
        for (auto it = spies.cbegin(); it != spies.cend(); ++it)
            QCOMPARE(it.value()->count(), it.key() == button ? 1 : 0);
    }

    // Once per process: hidden carrier and a yield before the flag, then the load; later
    // activations, by call or by a real activation of the window, do nothing.
    void activationLoadsOnce()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);
        // Both values start as true, the opposite of what is expected, so the test also fails if
        // the timer never fires during the activation.
        bool carrierVisibleInYield = true;
        bool flagInYield = true;
        // A timer of zero length fires as soon as events are processed, which here is the yield
        // inside Form_Activate; it records the state at that moment.
        QTimer::singleShot(0, &form, [&] {
            carrierVisibleInYield = form.picSlide->isVisible();
            flagInYield = form.blnActivated;
        });
        form.show();
        QVERIFY(form.picSlide->isVisible());
        form.Form_Activate();
        QVERIFY(!carrierVisibleInYield);
        QVERIFY(!flagInYield);
        QVERIFY(form.blnActivated);
        QCOMPARE(pathChanges.count(), 1);
        // No settings file: the start-up load takes the default folder.
        QCOMPARE(form.filHidden->path(), shell::DefaultFolder());

        // Repeats the activation by a direct call, by making the window active and by an event
        // sent by hand; the count of path changes must stay at 1.
        form.Form_Activate();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(&form, &activate);
        // Gives a load that was only queued the chance to run before the count is read again.
        QTest::qWait(20);
        QCOMPARE(pathChanges.count(), 1);
    }

    // The tests below end the event loops, which cannot be undone in this process: they
    // come last.
    void exitUnloadsAndEndsEventLoops()
    {
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder_));
        form.LoadThumbnails();
        QEventLoop loop; // stands for the application's main loop
        // The click is delayed until loop.exec() runs, as Exit can only end a loop that has
        // already started.
        QTimer::singleShot(0, &form, [&] {
            QTest::mouseClick(form.toolbarWidget(QStringLiteral("Exit")), Qt::LeftButton);
        });
        // A way out if Exit does not end the loop: after five seconds it returns 99, so the
        // comparison with 0 fails and the test does not hang.
        QTimer::singleShot(5000, &loop, [&] { loop.exit(99); });
        QCOMPARE(loop.exec(), 0);
        QVERIFY(form.isUnloaded());
        QVERIFY(form.isHidden());
    }

    void exitDuringBrowseBuildStoresNoFolder()
    {
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        // The first yield of the build runs the Exit.
        QTimer::singleShot(0, &form, [&] {
            form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Exit")));
        });
        // The chooser answers at once with folder_, so the build begins inside this call and its
        // first yield runs the timer above.
        form.BrowseFolder(false);
        QVERIFY(form.isUnloaded());
        QVERIFY(form.isHidden());
        // Nothing of the build ran after the Exit: no tile was made.
        QCOMPARE(form.optThumb.count(), 1);
        QVERIFY(form.optThumb[0].tag.isEmpty());
        // "none" is the fallback for a missing entry, so getting it back means that the
        // interrupted Browse stored no path.
        QCOMPARE(basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Last Path"),
                                        QStringLiteral("none"), testfile::settingsIn(dir_)),
                 QStringLiteral("none"));
    }

private:
    QTemporaryDir dir_;
    QString folder_;
    FakeChooser chooser_;
    FakeLauncher launcher_;
    testapps::Desktop desktop_;
    FakeClipboard clipboard_;
};

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
