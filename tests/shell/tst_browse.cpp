// The folder dialog's contract and the Browse command with its start-up load, on the real
// window and settings file; the dialog is answered by the test, and once by the real one.
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"
#include "shell/names.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using namespace pikora;

namespace {

// Keeps the folders it is told to select, in order. Tests compare the whole list, so a missing
// selection and a repeated one both show.
class RecordingDialog final : public shell::FolderDialog {
public:
    void setSelection(const QString& folder) override { selections.append(folder); }
    QStringList selections;
};

// Answers the dialog as a user would, after the request's set-up step has run on it.
class FakeChooser final : public shell::FolderChooser {
public:
    // Answers at once without running an event loop, so no timer can fire between the question and
    // the answer. The tests on nested calls rely on this.
    QString chooseFolder(const shell::FolderRequest& r) override
    {
        ++calls;
        request = r;
        // A new dialog for each call, so the recorded selections belong to the last request while
        // the call counter runs on.
        dialog = RecordingDialog{};
        if (r.initialised)
            r.initialised(dialog);
        return answer;
    }
    // Empty text plays a cancel, which is also the state after init.
    QString answer;
    int calls = 0;
    shell::FolderRequest request;
    RecordingDialog dialog;
};

// Makes the folder with any missing parents and saves one small BMP per name, replacing files
// already there. A failed QVERIFY leaves just this helper: the test is marked as failed, but its
// caller runs on.
void writeImages(const QString& folder, const QStringList& names)
{
    QVERIFY(QDir().mkpath(folder));
    for (const QString& name : names) {
        QImage image(16, 12, QImage::Format_RGB32);
        image.fill(Qt::darkYellow);
        QVERIFY(image.save(QDir(folder).filePath(name), "BMP"));
    }
}

// The default fallback tells a key that was never written from one stored with empty text.
QString lastPath(const QString& file, const QString& fallback = QStringLiteral("<absent>"))
{
    return basPikora::ReadSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), fallback,
                                  file);
}

// Comparing the whole file before and after a step shows a change to any setting, not only to Last
// Path.
QByteArray fileBytes(const QString& path)
{
    return testfile::bytes(path, "<missing>");
}

} // namespace

// The first folder holds two images and the second three, so the tile count alone tells which one
// was built. The temporary folder serves the whole run: init writes the same images again, but
// other files a test adds stay there for the later ones.
class TestBrowse : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        ini_ = testfile::freshSettingsIn(dir_);
        // Assigned in place, which sets the call count back to 0 and the answer to a cancel; the
        // object's address, handed over in the next line, stays the same for the whole run.
        chooser_ = FakeChooser{};
        shell::setFolderChooser(&chooser_);
        first_ = dir_.filePath(QStringLiteral("first"));
        // The blank in the name takes a path with a space through the settings file and the status
        // panel.
        second_ = dir_.filePath(QStringLiteral("second folder"));
        writeImages(first_, {QStringLiteral("a.bmp"), QStringLiteral("b.bmp")});
        writeImages(second_,
                    {QStringLiteral("x.bmp"), QStringLiteral("y.bmp"), QStringLiteral("z.bmp")});
    }
    // Runs after failed tests too, so the chooser member is no longer registered when the test
    // object goes away.
    void cleanup() { shell::setFolderChooser(nullptr); }

    // Browse asks with the remembered folder selected, builds the choice and remembers it.
    void browseBuildsAndRemembers()
    {
        // The remembered folder differs from the answer given below, so the checks can tell what
        // was preselected from what was chosen.
        QVERIFY(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), first_,
                                        ini_));
        frmPikora form(ini_);
        chooser_.answer = second_;
        form.BrowseFolder(false);
        QCOMPARE(chooser_.calls, 1);
        QCOMPARE(chooser_.request.owner, &form);
        QCOMPARE(chooser_.request.title, QStringLiteral("Select a Folder with Images..."));
        QCOMPARE(chooser_.request.root, QDir::rootPath());
        QCOMPARE(chooser_.dialog.selections, QStringList{first_});
        QCOMPARE(form.filHidden->path(), second_);
        QCOMPARE(form.optThumb.count(), 3);
        QCOMPARE(form.lblCount->text(), QStringLiteral("Images: 3"));
        QCOMPARE(lastPath(ini_), second_);

        // The same folder again: assigned, built and stored again; the dialog starts there.
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);
        // One image fewer on disk: a count of 2 below proves that the folder was read again,
        // although its path did not change. The spy above was made after the first Browse and so
        // counts the second one alone.
        QVERIFY(QFile::remove(QDir(second_).filePath(QStringLiteral("z.bmp"))));
        form.BrowseFolder(false);
        QCOMPARE(chooser_.dialog.selections, QStringList{second_});
        QCOMPARE(pathChanges.count(), 1);
        QCOMPARE(form.optThumb.count(), 2);
        QCOMPARE(lastPath(ini_), second_);
    }

    // Builds a folder and selects its second tile first, so that there is a state a cancel could
    // disturb, then compares that state with copies taken just before the cancel.
    void browseCancelChangesNothing()
    {
        frmPikora form(ini_);
        chooser_.answer = first_;
        form.BrowseFolder(false);
        QCOMPARE(form.optThumb.count(), 2);
        form.optThumb.setValue(1);
        const QString panel = form.sbrMain->panelText(pikora::kPathPanel);
        const QString count = form.lblCount->text();
        // Read after the selection, so anything that selecting a tile may store is already in the
        // copy.
        const QByteArray settings = fileBytes(ini_);
        QVERIFY(panel.endsWith(QStringLiteral("/b.bmp")));
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);

        chooser_.answer.clear();
        form.BrowseFolder(false);
        // Two calls show that the second Browse did ask, and did not leave early for some other
        // reason.
        QCOMPARE(chooser_.calls, 2);
        QCOMPARE(pathChanges.count(), 0);
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), panel);
        QCOMPARE(form.lblCount->text(), count);
        QCOMPARE(form.optThumb.count(), 2);
        QCOMPARE(form.lngSelected, 1);
        QCOMPARE(fileBytes(ini_), settings);
    }

    // The three rows fail in different ways: the path does not exist, it is not a folder, or it
    // may not be read. In each case the folder built before must stay, with its tiles, panel text
    // and settings.
    void folderThatCannotBeSet_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::newRow("deleted folder") << "gone";
        QTest::newRow("a file, not a folder") << "first/a.bmp";
        QTest::newRow("unreadable folder") << "locked";
    }
    void folderThatCannotBeSet()
    {
        QFETCH(QString, choice);
        if (choice == u"locked") {
            if (::geteuid() == 0)
                QSKIP("root reads every folder");
            QVERIFY(QDir().mkpath(dir_.filePath(choice)));
            // Write permission alone lets the owner neither list the folder nor enter it. The
            // superuser is not bound by these bits, hence the skip above.
            QVERIFY(QFile::setPermissions(dir_.filePath(choice), QFileDevice::WriteOwner));
        }
        frmPikora form(ini_);
        chooser_.answer = first_;
        form.BrowseFolder(false);
        QCOMPARE(form.optThumb.count(), 2);
        const QByteArray settings = fileBytes(ini_);
        const QString panel = form.sbrMain->panelText(pikora::kPathPanel);
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);

        chooser_.answer = dir_.filePath(choice);
        form.BrowseFolder(false);
        QCOMPARE(pathChanges.count(), 0);
        QCOMPARE(form.filHidden->path(), first_);
        QCOMPARE(form.optThumb.count(), 2);
        QCOMPARE(form.optThumb[1].tag, QStringLiteral("b.bmp"));
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), panel);
        QCOMPARE(fileBytes(ini_), settings);
        // Gives the locked folder its rights back so that it can be removed with the temporary
        // folder. The result is not checked, because in the first row the path does not exist and
        // the call fails.
        QFile::setPermissions(dir_.filePath(choice), QFileDevice::ReadOwner |
                                                         QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner);
    }

    void startupLoadsRememberedFolder()
    {
        QVERIFY(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"),
                                        second_, ini_));
        frmPikora form(ini_);
        form.Form_Activate();
        QCOMPARE(chooser_.calls, 0);
        QCOMPARE(form.filHidden->path(), second_);
        QCOMPARE(form.optThumb.count(), 3);
        // The form is never shown here, so isVisible would be false in any case; isHidden tells
        // whether the carrier itself was hidden.
        QVERIFY(!form.picSlide->isHidden());
        QCOMPARE(lastPath(ini_), second_);
    }

    // A folder or file from the command line takes the start-up load's road in place of "Last
    // Path": built, remembered, and a file's tile selected as a click would.
    void startupFromTheCommandLine_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("selected");
        QTest::newRow("folder-selects-first-tile") << "" << 0;
        QTest::newRow("file-selects-its-tile") << "y.bmp" << 1;
        // The file exists but is no image, so no tile carries its name and the selection falls
        // back to tile 0.
        QTest::newRow("unlisted-file-selects-first-tile") << "notes.txt" << 0;
    }
    void startupFromTheCommandLine()
    {
        QFETCH(QString, file);
        QFETCH(int, selected);
        // Last Path names the folder with two images, so the three tiles below prove that the
        // start folder took its place.
        QVERIFY(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), first_,
                                        ini_));
        QFile notes(QDir(second_).filePath(QStringLiteral("notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();
        frmPikora form(ini_);
        // Both start values must be set before Form_Activate, which does the loading.
        form.strStartFolder = second_;
        form.strStartFile = file;
        form.Form_Activate();
        QCOMPARE(chooser_.calls, 0);
        QCOMPARE(form.filHidden->path(), second_);
        QCOMPARE(form.optThumb.count(), 3);
        QCOMPARE(form.lngSelected, selected);
        QCOMPARE(form.optThumb.value(), selected);
        // A tile's tag holds the bare file name, so the expected full path is put together with
        // the folder.
        const QString path = QDir(second_).filePath(form.optThumb[selected].tag);
        QCOMPARE(form.txtDateiname->text(), path);
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), path);
        QCOMPARE(lastPath(ini_), second_);

        // Used once: a later Browse starts from the stored folder as usual.
        chooser_.answer.clear();
        form.BrowseFolder(false);
        QCOMPARE(chooser_.dialog.selections, QStringList{second_});
    }

    // A file far down a large folder is scrolled into view.
    void startupFileScrolledIntoView()
    {
        const QString many = dir_.filePath(QStringLiteral("many"));
        QStringList names;
        // Padding the numbers to three digits makes the order by name the order by number, so
        // p110.bmp is tile 110; without it p2 would sort after p110.
        for (int i = 0; i < 120; ++i)
            names << QStringLiteral("p%1.bmp").arg(i, 3, 10, QChar(u'0'));
        writeImages(many, names);
        frmPikora form(ini_);
        form.strStartFolder = many;
        form.strStartFile = QStringLiteral("p110.bmp");
        form.Form_Activate();
        QCOMPARE(form.lngSelected, 110);
        // The tile's position and the scroll value share one scale. With a value of 500 and a
        // frame 300 high, 500 to 800 is in view, so a tile 96 high at 600 fits with its bottom at
        // 696. Both edges are checked, as a tile cut off at the bottom does not count as in view.
        const int top = form.optThumb[110].pos.y();
        const int shown = form.vsbSlide->value();
        QVERIFY2(shown > 0, "not scrolled");
        QVERIFY(top >= shown);
        QVERIFY(top + form.optThumb.tileSize().height() <= shown + form.picFrame->height());
    }

    // A remembered folder that has vanished must not stop the start: the form counts as activated,
    // no folder is set, and the stored path is kept as it was.
    void startupWithDeletedLastPath()
    {
        const QString gone = dir_.filePath(QStringLiteral("deleted since"));
        QVERIFY(QDir().mkpath(gone));
        QVERIFY(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"), gone,
                                        ini_));
        QVERIFY(QDir(gone).removeRecursively());
        const QByteArray settings = fileBytes(ini_);
        frmPikora form(ini_);
        QSignalSpy pathChanges(form.filHidden, &FileListBox::pathChange);
        form.Form_Activate();
        QVERIFY(form.blnActivated);
        QCOMPARE(pathChanges.count(), 0);
        // An empty array still has one tile, with an empty tag and on a hidden carrier; the
        // label's 0 is the number of images, not of tiles.
        QCOMPARE(form.optThumb.count(), 1);
        QVERIFY(form.optThumb[0].tag.isEmpty());
        QVERIFY(form.picSlide->isHidden());
        QCOMPARE(form.lblCount->text(), QStringLiteral("Images: 0"));
        QCOMPARE(fileBytes(ini_), settings);

        // Browse still offers the remembered folder, at its nearest existing parent.
        chooser_.answer.clear();
        form.BrowseFolder(false);
        // The deleted folder lay directly in the temporary folder, so one step up already exists.
        QCOMPARE(chooser_.dialog.selections, QStringList{dir_.path()});
    }

    // Without a stored folder the user's picture folder is the start, and the dialog's: the
    // one the user folders name, ~/Pictures, or home where there is no folder of its own.
    void startupWithoutSettingsFile_data()
    {
        QTest::addColumn<QString>("picturesEntry"); // user-dirs.dirs line; empty: no file
        QTest::addColumn<QString>("made");          // folder made under home; empty: none
        QTest::addColumn<QString>("expected");      // under home
        QTest::newRow("Pictures-when-it-exists") << ""
                                                 << "Pictures"
                                                 << "Pictures";
        QTest::newRow("home-without-Pictures") << ""
                                               << ""
                                               << "";
        QTest::newRow("user-dirs-names-another-folder") << "\"$HOME/Bilder\""
                                                        << "Bilder"
                                                        << "Bilder";
        // Pictures does exist in this row, so falling back to it in place of the home folder named
        // in the file would be noticed.
        QTest::newRow("user-dirs-pictures-is-home-not-Pictures") << "\"$HOME/\""
                                                                 << "Pictures"
                                                                 << "";
        QTest::newRow("user-dirs-folder-missing-gives-home") << "\"$HOME/Bilder\""
                                                             << "Pictures"
                                                             << "";
    }
    void startupWithoutSettingsFile()
    {
        QFETCH(QString, picturesEntry);
        QFETCH(QString, made);
        QFETCH(QString, expected);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray savedHome = qgetenv("HOME");
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        // Runs on every way out, also when a failed check returns early. Being declared after the
        // temporary home, it is destroyed before it, so HOME never points at a removed folder.
        // qgetenv gives empty text for an unset variable, which is why an empty XDG_CONFIG_HOME is
        // unset again.
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", savedHome);
            qputenv("XDG_CONFIG_HOME", savedConfig);
            if (savedConfig.isEmpty())
                qunsetenv("XDG_CONFIG_HOME");
        });
        // The environment has to be in place before the form is made, since the picture folder is
        // worked out from it.
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
        if (!made.isEmpty())
            writeImages(home.filePath(made), {QStringLiteral("p.bmp")});
        if (!picturesEntry.isEmpty()) {
            QVERIFY(QDir().mkpath(home.filePath(QStringLiteral(".config"))));
            // The user-dirs file wants its value in double quotes, so the rows carry the quotes as
            // part of the text.
            QVERIFY(testfile::write(home.filePath(QStringLiteral(".config/user-dirs.dirs")),
                                    "XDG_PICTURES_DIR=" + picturesEntry.toUtf8() + "\n"));
        }
        const QString want = QDir::cleanPath(home.filePath(expected));

        frmPikora form(ini_);
        form.Form_Activate();
        QCOMPARE(form.filHidden->path(), want);
        // Home holds folders only; a picture folder holds the one picture.
        QCOMPARE(form.optThumb[0].tag, expected.isEmpty() ? QString() : QStringLiteral("p.bmp"));
        QCOMPARE(lastPath(ini_), want);

        // The start-up load has just stored the folder. With the file gone, the dialog must find
        // the same start by itself and cannot read it from Last Path.
        QVERIFY(QFile::remove(ini_));
        chooser_.answer.clear();
        form.BrowseFolder(false);
        QCOMPARE(chooser_.dialog.selections, QStringList{want});
    }

    // A Browse inside the build's yield sets and stores another folder: the outer call must
    // not store its own, older choice over it.
    void newerBrowseDuringBuildWins()
    {
        frmPikora form(ini_);
        chooser_.answer = first_;
        // Fires at the build's first yield, when the outer call already holds the first folder as
        // its answer. The inner call then builds and stores the second folder and returns; the
        // outer one resumes and must notice that its folder is no longer current.
        QTimer::singleShot(0, &form, [&] {
            chooser_.answer = second_;
            form.BrowseFolder(false);
        });
        form.BrowseFolder(false);
        QCOMPARE(form.filHidden->path(), second_);
        QCOMPARE(form.optThumb.count(), 3);
        QCOMPARE(lastPath(ini_), second_);
    }

    // A Refresh inside the build rebuilds the same folder: that folder is built, so it is
    // remembered although the first build was cut short.
    void refreshDuringBuildStillRemembers()
    {
        frmPikora form(ini_);
        chooser_.answer = first_;
        int refreshes = 0;
        QTimer::singleShot(0, &form, [&] {
            ++refreshes;
            form.tbrMain_ButtonClick(form.toolbarButton(QStringLiteral("Refresh")));
        });
        form.BrowseFolder(false);
        // No event loop runs between the Browse and this line, so a count of 1 proves that the
        // refresh came inside the build and not after it.
        QCOMPARE(refreshes, 1);
        // Two tiles, not three or four: what the interrupted build had added is not kept beside
        // the rebuilt ones.
        QCOMPARE(form.optThumb.count(), 2);
        QCOMPARE(lastPath(ini_), first_);
    }

    // The close arrives while BrowseFolder is still running. The form is a local of the test, so
    // the call returns to an object that still exists but is unloaded; it must drop the build and
    // write no Last Path.
    void closedDuringBuildStoresNothing()
    {
        frmPikora form(ini_);
        testwindow::showWithoutStartupLoad(form);
        chooser_.answer = first_;
        QTimer::singleShot(0, &form, [&] { form.close(); });
        form.BrowseFolder(false);
        QVERIFY(form.isUnloaded());
        QCOMPARE(form.optThumb.count(), 1);
        QCOMPARE(lastPath(ini_), QStringLiteral("<absent>"));
    }

    void showFolderDialogContract_data()
    {
        // Start and root are variants because a number, a text and no value at all mean different
        // things.
        QTest::addColumn<QVariant>("start");
        QTest::addColumn<QVariant>("root");
        QTest::addColumn<QString>("expectedRoot");       // "%1" is the temporary folder
        QTest::addColumn<QStringList>("expectedSelect"); // what the callback selected
        const QString top = QDir::rootPath();
        QTest::newRow("nothing given: whole tree, start at its top")
            << QVariant() << QVariant() << top << QStringList{top};
        QTest::newRow("root number 0 is the top")
            << QVariant() << QVariant(0) << top << QStringList{top};
        QTest::newRow("start text 0 reads as a number")
            << QVariant(QStringLiteral(" 0 ")) << QVariant() << top << QStringList{top};
        QTest::newRow("start path") << QVariant(QStringLiteral("%1/first")) << QVariant() << top
                                    << QStringList{QStringLiteral("%1/first")};
        // Walks up from the missing path: neither deeper nor gone exists, first does, so first is
        // selected.
        QTest::newRow("missing start opens at nearest parent")
            << QVariant(QStringLiteral("%1/first/gone/deeper")) << QVariant() << top
            << QStringList{QStringLiteral("%1/first")};
        QTest::newRow("missing start with no parent left opens at the top")
            << QVariant(QStringLiteral("/no such folder here")) << QVariant() << top
            << QStringList{top};
        QTest::newRow("path root, no start: starts at the root")
            << QVariant() << QVariant(QStringLiteral("%1")) << "%1"
            << QStringList{QStringLiteral("%1")};
        // Empty text is not the same as no value: without a value the dialog starts at its root,
        // while empty text leaves it without a selection.
        QTest::newRow("empty start text selects nothing")
            << QVariant(QString()) << QVariant() << top << QStringList{};
        QTest::newRow("special folder 40 is the home folder")
            << QVariant(40) << QVariant() << top << QStringList{QDir::homePath()};
        QTest::newRow("unknown special folder selects nothing")
            << QVariant(12345) << QVariant() << top << QStringList{};
        // Number conversion accepts the word nan, so this guards against a path ending in it being
        // read as a number.
        QTest::newRow("folder named like no number is a path")
            << QVariant(QStringLiteral("%1/nan")) << QVariant() << top
            << QStringList{QStringLiteral("%1/nan")};
    }
    void showFolderDialogContract()
    {
        QFETCH(QVariant, start);
        QFETCH(QVariant, root);
        QFETCH(QString, expectedRoot);
        QFETCH(QStringList, expectedSelect);
        // The folder must exist, or its row would end at the nearest parent.
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("nan"))));
        const auto fill = [this](QVariant v) {
            // Only texts are filled in. Turning a number or an empty variant into text here would
            // change which case the row tests.
            if (v.typeId() == QMetaType::QString)
                v = v.toString().replace(QStringLiteral("%1"), dir_.path());
            return v;
        };
        expectedRoot.replace(QStringLiteral("%1"), dir_.path());
        for (QString& s : expectedSelect)
            s.replace(QStringLiteral("%1"), dir_.path());
        QWidget owner;
        chooser_.answer = QStringLiteral("/chosen");
        const QString result =
            basPikora::ShowFolderDialog(&owner, QStringLiteral("Title"), fill(start), fill(root));
        QCOMPARE(result, QStringLiteral("/chosen"));
        QCOMPARE(chooser_.request.owner, &owner);
        QCOMPARE(chooser_.request.title, QStringLiteral("Title"));
        QCOMPARE(chooser_.request.root, expectedRoot);
        QCOMPARE(chooser_.dialog.selections, expectedSelect);
    }

    // The real dialog: titled, owned, folders only, opening with the start selected, so that
    // accepting at once returns it; a cancel returns empty text.
    void realDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted at once") << true;
        QTest::newRow("cancelled") << false;
    }
    void realDialog()
    {
        QFETCH(bool, accept);
        // Takes out the fake that init installed, which brings the real file dialog into play.
        shell::setFolderChooser(nullptr);
        QWidget owner;
        owner.show();
        QString title, shownDirectory;
        QWidget* parent = nullptr;
        bool directoriesOnly = false;
        QTimer poll;
        poll.setInterval(10);
        // ShowFolderDialog blocks until its dialog closes, so the test has to reach the dialog
        // from a timer served by the dialog's own event loop. The properties are copied into
        // locals here because the checks run after the dialog has closed.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the answer, so that a later tick cannot answer a second time.
            poll.stop();
            title = dialog->windowTitle();
            parent = dialog->parentWidget();
            shownDirectory = dialog->directory().absolutePath();
            directoriesOnly = dialog->fileMode() == QFileDialog::Directory &&
                              dialog->testOption(QFileDialog::ShowDirsOnly);
            // What the Choose and Cancel buttons do.
            QDialog* asDialog = dialog;
            // Called through the base class, as accept is protected in QFileDialog; being virtual,
            // it still runs the file dialog's own version.
            accept ? asDialog->accept() : asDialog->reject();
        });
        poll.start();
        // If the dialog is never answered, this closes it after ten seconds and the test fails in
        // place of hanging. Tied to the poll timer, it is dropped when the test ends earlier.
        QTimer::singleShot(10000, &poll, [&] {
            if (auto* w = QApplication::activeModalWidget())
                w->close();
        });
        const QString result =
            basPikora::ShowFolderDialog(&owner, QStringLiteral("Pick one"), second_);
        QCOMPARE(title, QStringLiteral("Pick one"));
        QCOMPARE(parent, &owner);
        QVERIFY(directoriesOnly);
        // The dialog shows the parent, with the start folder selected as an entry in it; accepting
        // at once therefore returns the start folder and not the directory shown.
        QCOMPARE(shownDirectory, dir_.path());
        QCOMPARE(result, accept ? second_ : QString());
    }

private:
    QTemporaryDir dir_;
    QString ini_, first_, second_;
    FakeChooser chooser_;
};

QTEST_MAIN(TestBrowse)
#include "tst_browse.moc"
