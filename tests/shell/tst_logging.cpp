// Failures the window does not show are logged once each, in their category and at their
// level, naming what failed; the same actions that succeed log nothing.
#include "../common/desktop_apps.h"
#include "../common/log_capture.h"
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace pikora;

namespace {

// Stands in for the desktop's launcher: no program is started, and the caller is told whatever
// accept holds.
class AnsweringLauncher final : public shell::Launcher {
public:
    bool start(const shell::Command&) override { return accept; }
    bool accept = true;
};

// Keeps the real clipboard out of the test and lets a row choose between a copy that works and one
// that is refused.
class AnsweringClipboard final : public shell::Clipboard {
public:
    bool setText(const QString&) override { return accept; }
    bool accept = true;
};

// Returns the prepared path at once, where a real dialog would wait for a user.
class AnsweringChooser final : public shell::FolderChooser {
public:
    QString chooseFolder(const shell::FolderRequest&) override { return answer; }
    QString answer;
};

// The table carries these as int and failureLoggedOnce() casts them back, which spares registering
// the enum as a Qt meta type.
enum Action {
    BuildWithBrokenFile,
    RefreshFolder,
    WriteSettings,
    ReadSettings,
    OpenTile,
    CopyPath,
    BrowseToFolder,
    StartWithLastPath,
    StartWithCommandLineFolder,
    StartWithUnreadableCommandLineFolder,
};

} // namespace

// One test function covers every action. A row names the action and whether it is made to fail; a
// failing row must log exactly one message and a succeeding row none.
class TestLogging : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        testfile::freshSettingsIn(dir_);
        folder_ = dir_.filePath(QStringLiteral("pictures"));
        QVERIFY(QDir().mkpath(folder_));
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(QDir(folder_).filePath(QStringLiteral("good.bmp")), "BMP"));
        // The entry names image/bmp, the type of good.bmp, so that there is a program for the tile
        // and the launcher's answer is what differs between the rows.
        QVERIFY(desktop_.install(QStringLiteral("viewer.desktop"), QStringLiteral("image/bmp;")));
        // The services are set by address and the objects are members of this class, so cleanup()
        // takes them out again.
        shell::setLauncher(&launcher_);
        shell::setClipboard(&clipboard_);
        shell::setFolderChooser(&chooser_);
    }
    // Runs after a failed or skipped row too. Removing the picture folder keeps one row's
    // broken.bmp from being loaded by the next.
    void cleanup()
    {
        shell::setLauncher(nullptr);
        shell::setClipboard(nullptr);
        shell::setFolderChooser(nullptr);
        QDir(folder_).removeRecursively();
    }

    // The level is a QtMsgType held as int. Rows that succeed carry 0 and an empty text there, and
    // neither is looked at, because the test returns before comparing them.
    void failureLoggedOnce_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("names"); // a text the message must hold

        const QString loader = QStringLiteral("pikora.loader");
        const QString folder = QStringLiteral("pikora.folder");
        const QString settings = QStringLiteral("pikora.settings");
        const QString shell = QStringLiteral("pikora.shell");
        // The expected text runs on to the colon and blank after the file name, so the message has
        // to name the file and then go on to say why.
        QTest::newRow("file that does not load, and why")
            << int(BuildWithBrokenFile) << true << loader << int(QtInfoMsg) << "broken.bmp: ";
        QTest::newRow("every file loads") << int(BuildWithBrokenFile) << false << loader << 0 << "";
        QTest::newRow("folder gone before Refresh")
            << int(RefreshFolder) << true << folder << int(QtWarningMsg) << "pictures";
        QTest::newRow("folder there on Refresh")
            << int(RefreshFolder) << false << folder << 0 << "";
        QTest::newRow("settings file cannot be written")
            << int(WriteSettings) << true << settings << int(QtWarningMsg) << "pikora.ini";
        QTest::newRow("settings file written")
            << int(WriteSettings) << false << settings << 0 << "";
        // Here the key asked for must be named, not the file.
        QTest::newRow("settings file cannot be read")
            << int(ReadSettings) << true << settings << int(QtWarningMsg) << "Window Position";
        QTest::newRow("settings file read") << int(ReadSettings) << false << settings << 0 << "";
        QTest::newRow("no program opens the tile")
            << int(OpenTile) << true << shell << int(QtWarningMsg) << "good.bmp";
        QTest::newRow("a program opens the tile") << int(OpenTile) << false << shell << 0 << "";
        QTest::newRow("clipboard refuses the path")
            << int(CopyPath) << true << shell << int(QtWarningMsg) << "clipboard";
        QTest::newRow("clipboard takes the path") << int(CopyPath) << false << shell << 0 << "";
        QTest::newRow("chosen folder cannot be opened")
            << int(BrowseToFolder) << true << folder << int(QtWarningMsg) << "no such folder: ";
        QTest::newRow("chosen folder opens") << int(BrowseToFolder) << false << folder << 0 << "";
        // Same missing folder and same call as the command-line row below, yet another level: a
        // remembered folder that has gone is information, one the user has just typed is a
        // warning.
        QTest::newRow("remembered folder gone at start-up")
            << int(StartWithLastPath) << true << folder << int(QtInfoMsg) << "no such folder: ";
        QTest::newRow("remembered folder there at start-up")
            << int(StartWithLastPath) << false << folder << 0 << "";
        QTest::newRow("command-line folder gone before the window opens")
            << int(StartWithCommandLineFolder) << true << folder << int(QtWarningMsg)
            << "no such folder: ";
        QTest::newRow("command-line folder there")
            << int(StartWithCommandLineFolder) << false << folder << 0 << "";
        QTest::newRow("unreadable command-line folder")
            << int(StartWithUnreadableCommandLineFolder) << true << folder << int(QtWarningMsg)
            << "locked: ";
    }
    // Brings a window to the point where the folder is loaded, starts the capture, performs the
    // one action, and then judges everything logged since.
    void failureLoggedOnce()
    {
        QFETCH(int, action);
        QFETCH(bool, fails);
        QFETCH(QString, category);
        QFETCH(int, level);
        QFETCH(QString, names);

        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder_));
        // This first load comes before the capture, so its messages are not counted; a row that
        // loads again tests a reload.
        form.LoadThumbnails();
        // Set for every action, though only opening a tile and copying a path are meant to reach
        // these two.
        launcher_.accept = !fails;
        clipboard_.accept = !fails;
        // Never created. The table's "no such folder: " is the end of this path followed by the
        // colon, not the wording of an error.
        const QString missing = dir_.filePath(QStringLiteral("no such folder"));

        testlog::Capture log;
        switch (Action(action)) {
        case BuildWithBrokenFile:
            // The text begins with the "BM" signature of a bitmap but holds no valid header after
            // it, so it looks like a picture by name and first bytes and still cannot be decoded.
            if (fails)
                QVERIFY(testfile::write(QDir(folder_).filePath(QStringLiteral("broken.bmp")),
                                        "BM not a bitmap"));
            form.LoadThumbnails();
            // One tile in both rows: good.bmp gets it, and the broken file gets none.
            QCOMPARE(form.optThumb.count(), 1);
            break;
        case RefreshFolder:
            if (fails)
                QVERIFY(QDir(folder_).removeRecursively());
            form.LoadThumbnails();
            break;
        case WriteSettings: {
            // The failing path lies in a folder that does not exist, so the file cannot be created
            // there.
            const QString file = fails ? QDir(missing).filePath(QStringLiteral("pikora.ini"))
                                       : dir_.filePath(QStringLiteral("pikora.ini"));
            QCOMPARE(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Key"),
                                             QStringLiteral("v"), file),
                     !fails);
            break;
        }
        case ReadSettings: {
            // A folder in the file's place cannot be read; a missing file is no failure.
            const QString file =
                dir_.filePath(fails ? QStringLiteral("folder.ini") : QStringLiteral("other.ini"));
            QVERIFY(fails ? QDir().mkpath(file) : testfile::write(file, "[Main]\n"));
            // Both rows get the default back, since other.ini lacks the key. Only the log tells an
            // unreadable file from a key that is not there.
            QCOMPARE(basPikora::ReadSetting(QStringLiteral("Main"),
                                            QStringLiteral("Window Position"),
                                            QStringLiteral("default"), file),
                     QStringLiteral("default"));
            break;
        }
        case OpenTile:
            // No tile is clicked first, so the load itself has to leave good.bmp as the selected
            // one.
            form.OpenSelected();
            break;
        case CopyPath:
            form.optThumb_Click(0);
            form.btnCopy_Click();
            break;
        case BrowseToFolder:
            // BrowseFolder(false) asks the chooser, while the start-up cases below pass true and
            // take a path that was set beforehand.
            chooser_.answer = fails ? missing : folder_;
            form.BrowseFolder(false);
            break;
        case StartWithLastPath:
            // Written after the form was built, into the same file it was given, so the path has
            // to be read when BrowseFolder(true) runs.
            QCOMPARE(basPikora::WriteSetting(QStringLiteral("Main"), QStringLiteral("Last Path"),
                                             fails ? missing : folder_, testfile::settingsIn(dir_)),
                     true);
            form.BrowseFolder(true);
            break;
        case StartWithCommandLineFolder:
            form.strStartFolder = fails ? missing : folder_;
            form.BrowseFolder(true);
            break;
        case StartWithUnreadableCommandLineFolder: {
            if (::geteuid() == 0)
                QSKIP("root reads every folder");
            const QString locked = dir_.filePath(QStringLiteral("locked"));
            QVERIFY(QDir().mkpath(locked));
            // Empty permissions give mode 0: the folder exists but cannot be listed, which sets
            // this case apart from a missing one.
            QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
            form.strStartFolder = locked;
            form.BrowseFolder(true);
            // Gives the owner access back, so that the temporary folder can be cleared away at the
            // end.
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
            break;
        }
        }

        // Any message at all fails a succeeding row, whatever its category, which is why the row's
        // category is not compared.
        if (!fails) {
            QVERIFY2(log.messages().empty(), qPrintable(log.describe()));
            return;
        }
        // The count is checked first, because front() below needs a message to be there.
        QVERIFY2(log.messages().size() == 1, qPrintable(log.describe()));
        const testlog::Message m = log.messages().front();
        QCOMPARE(m.category, category);
        QCOMPARE(int(m.type), level);
        QVERIFY2(m.text.contains(names), qPrintable(m.text));
        QVERIFY2(!m.text.endsWith(QLatin1StringView(": ")), qPrintable(m.text)); // a reason given
    }

private:
    // Shared by all rows; init() renews only the settings file and the picture folder in it.
    QTemporaryDir dir_;
    QString folder_;
    AnsweringLauncher launcher_;
    testapps::Desktop desktop_;
    AnsweringClipboard clipboard_;
    AnsweringChooser chooser_;
};

QTEST_MAIN(TestLogging)
#include "tst_logging.moc"
