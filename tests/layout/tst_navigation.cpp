// Scrolling, selection and the copy command on the real window.
#include "../common/desktop_apps.h"
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "platform/shell_services.h"
#include "shell/basPikora.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QWheelEvent>
#include <QtTest>

using namespace pikora;

namespace {

// Takes the place of the real drag source, so no drag loop runs and the test can go on sending
// mouse events. Each call adds one entry to all four lists, so equal indexes belong to the same
// drag and the size of one list is the number of drags.
class RecordingDrag final : public shell::DragSource {
public:
    void drag(QWidget* source, QMimeData* data) override
    {
        sources.append(source);
        urls.append(data->urls());
        texts.append(data->text());
        // The raw bytes are kept beside the parsed URLs, because they show how special characters
        // in a file name were encoded.
        uriLists.append(data->data(QStringLiteral("text/uri-list")));
        // The call takes ownership of the data, so it is deleted here, after everything needed has
        // been copied out.
        delete data;
    }
    QList<QWidget*> sources;
    QList<QList<QUrl>> urls;
    QStringList texts;
    QList<QByteArray> uriLists;
};

// Delivers the event straight to the widget and returns once it is handled, so a test can check
// the result on its next line. The position is in the widget's own coordinates; buttons is the
// state after the event, thus NoButton for a release.
void sendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
{
    // Qt names the button that caused an event; a move has none, and a held button shows in
    // buttons alone.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Holds the copied text in memory and can be told to refuse it. A refused write is still counted
// but leaves the text as it was, so a test can tell "tried and failed" from "never tried".
class FakeClipboard final : public shell::Clipboard {
public:
    bool setText(const QString& t) override
    {
        ++writes;
        if (!writable)
            return false;
        text = t;
        return true;
    }
    QString text;
    bool writable = true;
    int writes = 0;
};

// Writes img000.bmp, img001.bmp and so on into the folder, creating it if needed. The three padded
// digits make name order equal number order, which is why the tests can expect tile 2 to be
// img002.bmp. Files already there under other numbers stay.
void writeImages(const QString& folder, int count)
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        QImage image(12, 9, QImage::Format_RGB32);
        // 37 and 360 share no factor, so the hue does not repeat within the first 360 images.
        image.fill(QColor::fromHsv((i * 37) % 360, 200, 200));
        QVERIFY(image.save(
            QDir(folder).filePath(QStringLiteral("img%1.bmp").arg(i, 3, 10, QChar(u'0')))));
    }
}

// The tile lies whole inside the viewport at the current scroll position.
bool wholeInView(const frmPikora& form, int index)
{
    // tileRect is in the carrier's coordinates; adding the carrier's y, which is negative once
    // scrolled, turns it into viewport coordinates.
    const QRect r = form.picSlide->tileRect(index).translated(0, form.picSlide->y());
    // The first test also proves that carrier and scroll bar agree. QRect::bottom() is the last
    // row inside the tile, so "less than the height" still accepts a tile that ends exactly at the
    // viewport's edge.
    return form.picSlide->y() == -form.vsbSlide->value() && r.top() >= 0 &&
           r.bottom() < form.picFrame->scaleHeight();
}

} // namespace

// Each test builds its own form, while the temporary folder and the fake clipboard belong to the
// test object and are shared by all of them. Image folders therefore survive from one test to the
// next.
class TestNavigation : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Runs before each test function and each of its data rows.
        QVERIFY(dir_.isValid());
        shell::setClipboard(&clipboard_);
        // Assigning a fresh value resets text, count and the writable flag in place, so the
        // pointer handed over above stays good.
        clipboard_ = FakeClipboard{};
    }
    void cleanup() { shell::setClipboard(nullptr); }

    void selectionTexts_data()
    {
        QTest::addColumn<QString>("folder"); // "" no folder set, "/" the root, "sub" a folder
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("expected"); // "%1" stands for the temporary folder
        QTest::newRow("folder gets one separator") << "sub"
                                                   << "b.jpg"
                                                   << "%1/sub/b.jpg";
        QTest::newRow("root gets no second separator") << "/"
                                                       << "b.jpg"
                                                       << "/b.jpg";
        QTest::newRow("no folder gives the bare name") << ""
                                                       << "b.jpg"
                                                       << "b.jpg";
        // Leading and inner blanks and both kinds of quote must come through unchanged: nothing
        // may trim or escape the name.
        QTest::newRow("tag with blanks and quotes kept") << "sub"
                                                         << " it's \"x\" .gif"
                                                         << "%1/sub/ it's \"x\" .gif";
    }
    void selectionTexts()
    {
        QFETCH(QString, folder);
        QFETCH(QString, tag);
        QFETCH(QString, expected);
        expected.replace(QStringLiteral("%1"), dir_.path());
        // The form is never shown here and no image is loaded; the tags are set by hand, so the
        // file names need not exist.
        frmPikora form(testfile::settingsIn(dir_));
        if (folder == u"sub") {
            QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("sub"))));
            QVERIFY(form.filHidden->setPath(dir_.filePath(QStringLiteral("sub"))));
        } else if (!folder.isEmpty()) {
            // With an empty folder setPath is not called at all, which is the "no folder" case of
            // the table.
            QVERIFY(form.filHidden->setPath(folder));
        }
        form.optThumb[0].tag = QStringLiteral("a.jpg");
        form.optThumb.load(1);
        // The tag has to be in place before the selection, because the click handler builds the
        // path from it.
        form.optThumb[1].tag = tag;
        form.optThumb.setValue(1); // a selection raises the click handler
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), expected);
        QCOMPARE(form.txtDateiname->text(), expected);
        QCOMPARE(form.lngSelected, 1);
    }

    // The mouse and the arrow keys select; the selected tile looks pressed; the view does not
    // follow a keyboard selection.
    void mouseAndKeyboardSelection()
    {
        const QString folder = dir_.filePath(QStringLiteral("many"));
        writeImages(folder, 30);
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QVERIFY(form.filHidden->setPath(folder));
        QCOMPARE(form.filHidden->listCount(), 30);
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 30);

        // Taken before the click as the reference picture; the grab after the selection must
        // differ from it.
        const QImage unpressed = form.picSlide->grab(form.picSlide->tileRect(2)).toImage();
        QTest::mouseClick(form.picSlide, Qt::LeftButton, {}, form.picSlide->tileRect(2).center());
        QCOMPARE(form.lngSelected, 2);
        QCOMPARE(form.optThumb.value(), 2);
        QCOMPARE(form.txtDateiname->text(), folder + QStringLiteral("/img002.bmp"));
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), form.txtDateiname->text());
        QVERIFY(form.picSlide->grab(form.picSlide->tileRect(2)).toImage() != unpressed);

        // From tile 2, one step right gives 3 and two steps left give 1, the start for the walk
        // down.
        QTest::keyClick(form.picSlide, Qt::Key_Right);
        QCOMPARE(form.lngSelected, 3);
        QCOMPARE(form.txtDateiname->text(), folder + QStringLiteral("/img003.bmp"));
        QTest::keyClick(form.picSlide, Qt::Key_Left);
        QTest::keyClick(form.picSlide, Qt::Key_Left);
        QCOMPARE(form.lngSelected, 1);

        // Down to the last row: selected, and in view.
        const int columns = form.picSlide->width() / form.optThumb.tileSize().width();
        QVERIFY(columns > 0);
        // Whole rows below tile 1. With 4 columns 29 / 4 = 7 presses lead to 1 + 7 * 4 = 29; with
        // 6 columns 4 presses lead to 25, in the last row of 24 to 29. The keys go to the viewport
        // here, which must handle them as the carrier does.
        for (int i = 0; i < 29 / columns; ++i)
            QTest::keyClick(form.picFrame, Qt::Key_Down);
        QCOMPARE(form.lngSelected, 1 + (29 / columns) * columns);
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel),
                 folder + QStringLiteral("/img%1.bmp").arg(form.lngSelected, 3, 10, QChar(u'0')));
        QVERIFY(wholeInView(form, form.lngSelected));
    }

    // Keys on a folder of 300 tiles, sent where the focus is (the viewport takes it after
    // each scroll). After every key the selected tile lies whole in the viewport, and when the
    // view moved it touches the edge it came in at: scrolled no more than needed.
    void keyboardRows_data()
    {
        QTest::addColumn<QList<int>>("keys");
        // The expected tile: the last one or 0, plus rows and viewport pages of rows.
        QTest::addColumn<bool>("fromLast");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("pages");
        const QList<int> eightDowns(8, Qt::Key_Down);
        QTest::newRow("eight downs walk past the view") << eightDowns << false << 8 << 0;
        QTest::newRow("end selects the last") << QList<int>{Qt::Key_End} << true << 0 << 0;
        QTest::newRow("home after end selects the first")
            << QList<int>{Qt::Key_End, Qt::Key_Home} << false << 0 << 0;
        QTest::newRow("page down moves a viewport of rows")
            << QList<int>{Qt::Key_PageDown} << false << 0 << 1;
        QTest::newRow("page down twice")
            << QList<int>{Qt::Key_PageDown, Qt::Key_PageDown} << false << 0 << 2;
        // Expected is 299 less one page of rows. With 4 columns and 3 whole rows in view that is
        // 299 - 3 * 4 = 287.
        QTest::newRow("page up from the last")
            << QList<int>{Qt::Key_End, Qt::Key_PageUp} << true << 0 << -1;
        QTest::newRow("page down beyond the end stops at the last")
            << QList<int>(40, Qt::Key_PageDown) << true << 0 << 0;
        // Down and Right lead to row 1, column 1. A page is at least two rows, so the page up
        // would pass the start and must stop at tile 0, not at tile 1 of the same column.
        QTest::newRow("page up beyond the start stops at the first")
            << QList<int>{Qt::Key_Down, Qt::Key_Right, Qt::Key_PageUp} << false << 0 << 0;
        QTest::newRow("up from the last stays in view")
            << QList<int>{Qt::Key_End, Qt::Key_Up, Qt::Key_Up} << true << -2 << 0;
        // Covers the way back: once the selection passes the upper edge the view has to scroll up
        // with it, until tile 0 is selected again.
        QTest::newRow("down then up scrolls back")
            << (eightDowns + QList<int>(8, Qt::Key_Up)) << false << 0 << 0;
    }
    void keyboardRows()
    {
        QFETCH(QList<int>, keys);
        QFETCH(bool, fromLast);
        QFETCH(int, rows);
        QFETCH(int, pages);
        const QString folder = dir_.filePath(QStringLiteral("three hundred"));
        // The first data row writes the images and the later ones reuse them, as the temporary
        // folder lasts for the whole run.
        if (!QDir(folder).exists())
            writeImages(folder, 300);
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true; // no start-up load of the remembered folder
        form.show();
        // QApplication::focusWidget() is null unless a window of the application is active, and
        // the key loop depends on it.
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 300);
        const QSize tile = form.optThumb.tileSize();
        // Columns and page size are read from the live window, so the expected tiles hold for
        // other window sizes too. A row cut off at the bottom does not count towards the page, as
        // the division drops the remainder.
        const int columns = form.picSlide->width() / tile.width();
        const int pageRows = form.picFrame->scaleHeight() / tile.height();
        QVERIFY(columns > 1);
        QVERIFY(pageRows > 1);
        // Without this height the page keys would reach an end at once and the rows about pages
        // would prove nothing.
        QVERIFY(300 / columns > 2 * pageRows); // several viewports tall

        form.picSlide->setFocus();
        for (int key : keys) {
            const int before = form.vsbSlide->value();
            // Asked anew for each key, since a scroll moves the focus from the carrier to the
            // viewport.
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus == form.picSlide || focus == form.picFrame);
            QTest::keyClick(focus, Qt::Key(key));
            const int index = form.lngSelected;
            QVERIFY2(wholeInView(form, index), qPrintable(QString::number(index)));
            const QRect r = form.picSlide->tileRect(index);
            const int value = form.vsbSlide->value();
            // After scrolling down, the tile's lower edge must lie on the viewport's lower edge: a
            // tile covering 250 to 345 in a viewport 200 high needs the value 346 - 200 = 146.
            // After scrolling up, its top equals the value. If the view did not move, the check
            // for being in view is enough.
            if (value > before)
                QCOMPARE(r.bottom() + 1, value + form.picFrame->scaleHeight());
            else if (value < before)
                QCOMPARE(r.top(), value);
        }
        const int expected = (fromLast ? 299 : 0) + (rows + pages * pageRows) * columns;
        QCOMPARE(form.lngSelected, expected);
        QCOMPARE(form.optThumb.value(), expected);
        QCOMPARE(form.txtDateiname->text(),
                 folder + QStringLiteral("/img%1.bmp").arg(expected, 3, 10, QChar(u'0')));
    }

    // Enter opens the selected tile as the Edit button does; Ctrl+C copies what the copy
    // button copies, the selected tile's full path; both from the viewport too.
    void enterOpensAndCopyCopies()
    {
        testapps::Desktop desktop;
        QVERIFY(desktop.install(QStringLiteral("viewer.desktop"), QStringLiteral("image/bmp;")));
        // Notes the last argument of each command, the file to open, and reports success without
        // starting a process.
        struct Recorder : shell::Launcher {
            QStringList opened;
            bool start(const shell::Command& command) override
            {
                // The argument is in the file system's encoding and is decoded so that it compares
                // with the expected QString paths.
                opened << QFile::decodeName(command.arguments.last());
                return true;
            }
        } launcher;
        shell::setLauncher(&launcher);
        const QString folder = dir_.filePath(QStringLiteral("many"));
        writeImages(folder, 30);
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true;
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        form.picSlide->setFocus();
        QTest::keyClick(form.picSlide, Qt::Key_End);
        // Sent to whichever widget has the focus, because End may have scrolled and so moved it to
        // the viewport.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        form.picFrame->setFocus();
        QTest::keyClick(form.picFrame, Qt::Key_Left);
        // The keypad's Enter is a different key code from Return, so both halves of the test
        // together cover the two.
        QTest::keyClick(form.picFrame, Qt::Key_Enter, Qt::KeypadModifier);
        QTest::keyClick(form.picFrame, Qt::Key_C, Qt::ControlModifier);
        // Cleared ahead of the comparisons, since a failing QCOMPARE returns at once and the
        // recorder dies with this function.
        shell::setLauncher(nullptr);
        const QString last = folder + QStringLiteral("/img029.bmp");
        const QString before = folder + QStringLiteral("/img028.bmp");
        QCOMPARE(launcher.opened, (QStringList{last, before}));
        QCOMPARE(clipboard_.writes, 2);
        QCOMPARE(clipboard_.text, before);
        // A plain C is no copy.
        QTest::keyClick(form.picFrame, Qt::Key_C);
        QCOMPARE(clipboard_.writes, 2);
    }

    // A tile dragged by the drag distance carries its file's URL and its path as text; a press
    // that moves less stays a click that selects; a press beside the tiles drags nothing.
    void dragTileOut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("onTile");
        // Each step: k > 0 moves k drag distances from the press, -1 one pixel short of one,
        // 0 releases the button.
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<int>("drags");
        QTest::newRow("press-without-move-is-a-click") << "b c.bmp" << true << QList<int>{0} << 0;
        QTest::newRow("move-short-of-drag-distance") << "b c.bmp" << true << QList<int>{-1, 0} << 0;
        // With a drag distance of 10 the moves end 9, 10 and 30 pixels from the press. The first
        // is too short, the second starts the drag, and the third must not start another although
        // the button is still down.
        QTest::newRow("move-by-drag-distance-drags-once")
            << "b c.bmp" << true << QList<int>{-1, 1, 3, 0} << 1;
        // Both characters have a meaning of their own in a URL, so they must be encoded there
        // while the plain text keeps them as they are.
        QTest::newRow("name-with-percent-and-hash")
            << "z 100% #1.bmp" << true << QList<int>{1, 0} << 1;
        QTest::newRow("press-beside-the-tiles") << "b c.bmp" << false << QList<int>{1, 3, 0} << 0;
        // The distance is large enough, but no button is down any more.
        QTest::newRow("move-after-release") << "b c.bmp" << true << QList<int>{0, 3} << 0;
    }
    void dragTileOut()
    {
        QFETCH(QString, name);
        QFETCH(bool, onTile);
        QFETCH(QList<int>, steps);
        QFETCH(int, drags);
        const QString folder = dir_.filePath(QStringLiteral("drag"));
        // Emptied for each data row, because the file of the row before would add a third tile.
        // Removing a folder that does not exist counts as success, so the first row passes too.
        QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
        QImage image(12, 9, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        // Sorts before the names in the table, which puts the tile under test at index 1 and
        // leaves index 0 as the initial selection.
        QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("a.bmp")), "BMP"));
        QVERIFY(image.save(QDir(folder).filePath(name), "BMP"));
        RecordingDrag recorded;
        shell::setDragSource(&recorded);
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true; // no start-up load of the remembered folder
        form.show();
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QCOMPARE(form.optThumb.count(), 2);
        QCOMPARE(form.optThumb[1].tag, name);

        const QPoint press = onTile ? form.picSlide->tileRect(1).center()
                                    : form.picSlide->tileRect(1).topRight() + QPoint(40, 0);
        // Makes sure the chosen point really hits tile 1 or misses the tiles, so that a change of
        // layout cannot turn one case into the other unnoticed.
        QCOMPARE(form.picSlide->tileAt(press), onTile ? 1 : -1);
        const int distance = QApplication::startDragDistance();
        sendMouse(form.picSlide, QEvent::MouseButtonPress, press, Qt::LeftButton);
        bool held = true;
        for (int step : steps) {
            if (step == 0) {
                sendMouse(form.picSlide, QEvent::MouseButtonRelease, press, Qt::NoButton);
                held = false;
                continue;
            }
            // Each position is measured from the press and not from the move before; -1 becomes
            // one pixel less than the drag distance.
            const QPoint to = press + QPoint(step < 0 ? distance - 1 : step * distance, 0);
            sendMouse(form.picSlide, QEvent::MouseMove, to, held ? Qt::LeftButton : Qt::NoButton);
        }
        shell::setDragSource(nullptr);

        // A press on the tile selects it whether or not a drag follows; a press beside the tiles
        // leaves the selection at 0.
        QCOMPARE(form.lngSelected, onTile ? 1 : 0);
        QCOMPARE(recorded.texts.size(), drags);
        // The lists are empty then, and front() needs at least one entry.
        if (drags == 0)
            return;
        const QString path = QDir(folder).filePath(name);
        QCOMPARE(recorded.sources.front(), form.picSlide);
        QCOMPARE(recorded.texts.front(), path);
        QCOMPARE(recorded.urls.front(), QList<QUrl>{QUrl::fromLocalFile(path)});
        // Reads the bytes back as a receiving program would: trimmed of the line end, parsed as a
        // URL and turned into a path, they must give the original name again.
        QCOMPARE(QUrl(QString::fromUtf8(recorded.uriLists.front().trimmed())).toLocalFile(), path);
    }

    void copyPutsTextBoxText_data()
    {
        QTest::addColumn<QString>("edit"); // null: leave the selection's text
        QTest::addColumn<QString>("expected");
        QTest::newRow("selected path") << QString() << "%1/one/img000.bmp";
        QTest::newRow("edited text, not the path") << "my own words"
                                                   << "my own words";
        // Empty but not null, so the test clears the box instead of leaving the selected path in
        // it.
        QTest::newRow("empty text box") << ""
                                        << "";
    }
    void copyPutsTextBoxText()
    {
        QFETCH(QString, edit);
        QFETCH(QString, expected);
        expected.replace(QStringLiteral("%1"), dir_.path());
        const QString folder = dir_.filePath(QStringLiteral("one"));
        writeImages(folder, 1);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        if (!edit.isNull()) {
            // With everything selected, the first typed character replaces the old text. An empty
            // string types nothing, so the Delete key below has to remove the selection.
            form.txtDateiname->selectAll();
            QTest::keyClicks(form.txtDateiname, edit);
            if (edit.isEmpty())
                QTest::keyClick(form.txtDateiname, Qt::Key_Delete);
        }
        // A known earlier value shows that copying an empty box really overwrites the clipboard
        // and is not skipped.
        clipboard_.text = QStringLiteral("before");
        QTest::mouseClick(form.btnCopy, Qt::LeftButton);
        QCOMPARE(clipboard_.writes, 1);
        QCOMPARE(clipboard_.text, expected);
    }

    void copyReachesSystemClipboard()
    {
        // Takes out the fake that init() installed, so that the copy goes to the system clipboard.
        shell::setClipboard(nullptr);
        QGuiApplication::clipboard()->setText(QStringLiteral("older"));
        frmPikora form(testfile::settingsIn(dir_));
        form.txtDateiname->setText(QStringLiteral("/some folder/a b.jpg"));
        form.btnCopy_Click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/some folder/a b.jpg"));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        // Plain text has to be the one format offered: no HTML and no file list beside it.
        QCOMPARE(data->formats(), QStringList{QStringLiteral("text/plain")});
    }

    void failingClipboardLosesNothing()
    {
        const QString folder = dir_.filePath(QStringLiteral("one"));
        writeImages(folder, 1);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        const QString path = form.txtDateiname->text();
        // With an empty path the comparisons after the failed copy could not show that anything
        // was kept.
        QVERIFY(!path.isEmpty());
        clipboard_.text = QStringLiteral("held before");
        clipboard_.writable = false;
        form.btnCopy_Click();
        // One attempt was made and not repeated after the refusal.
        QCOMPARE(clipboard_.writes, 1);
        QCOMPARE(clipboard_.text, QStringLiteral("held before"));
        QCOMPARE(form.txtDateiname->text(), path);
        QCOMPARE(form.sbrMain->panelText(pikora::kPathPanel), path);
        QCOMPARE(form.lngSelected, 0);
    }

    // The carrier sits at minus the scroll value: set from code, dragged, and by the wheel.
    void scrollingMovesCarrier()
    {
        const QString folder = dir_.filePath(QStringLiteral("many"));
        // Uses the same folder as the tests above that rely on exactly 30 images, so it has to run
        // after them; Qt Test calls the slots in the order of their declaration.
        writeImages(folder, 200);
        frmPikora form(testfile::settingsIn(dir_));
        testwindow::showWithoutStartupLoad(form);
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(form.filHidden->setPath(folder));
        form.LoadThumbnails();
        QScrollBar* bar = form.vsbSlide;
        QVERIFY2(bar->maximum() > 0, "the grid must be taller than the viewport");

        bar->setValue(bar->maximum());
        QCOMPARE(form.picSlide->y(), -bar->maximum());
        // At the maximum the carrier's lower edge meets the viewport's, with no gap below the last
        // row and nothing cut off.
        QCOMPARE(form.picSlide->geometry().bottom() + 1, form.picFrame->scaleHeight());
        QCOMPARE(QApplication::focusWidget(), form.picFrame);
        bar->setValue(0);
        QCOMPARE(form.picSlide->y(), 0);

        // A drag: the carrier follows every position of the thumb, not only the release.
        form.txtDateiname->setFocus();
        // While the slider is down, setSliderPosition emits sliderMoved just as a drag with the
        // mouse does.
        bar->setSliderDown(true);
        bar->setSliderPosition(17);
        QCOMPARE(form.picSlide->y(), -17);
        QCOMPARE(QApplication::focusWidget(), form.picFrame);
        bar->setSliderPosition(bar->maximum() / 2);
        QCOMPARE(form.picSlide->y(), -(bar->maximum() / 2));
        // The release itself must not move the carrier again.
        bar->setSliderDown(false);
        QCOMPARE(form.picSlide->y(), -(bar->maximum() / 2));

        // The wheel over a tile and over the empty viewport scrolls down, and back up.
        bar->setValue(0);
        const QPoint overTile = form.picSlide->tileRect(0).center();
        // An angle delta of 120 is one notch of a common wheel; the negative sign turns it towards
        // the user, which scrolls down.
        QWheelEvent down(overTile, form.picSlide->mapToGlobal(overTile), {}, QPoint(0, -120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(form.picSlide, &down);
        const int afterOne = bar->value();
        QVERIFY(afterOne > 0);
        QCOMPARE(form.picSlide->y(), -afterOne);
        QWheelEvent downOnFrame(QPointF(1, 1), form.picFrame->mapToGlobal(QPoint(1, 1)), {},
                                QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                                false);
        QApplication::sendEvent(form.picFrame, &downOnFrame);
        QVERIFY(bar->value() > afterOne);
        // Two notches up undo the two down, one of which was made over the viewport, and the value
        // ends at 0.
        for (int i = 0; i < 2; ++i) {
            QWheelEvent up(overTile, form.picSlide->mapToGlobal(overTile), {}, QPoint(0, 120),
                           Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(form.picSlide, &up);
        }
        QCOMPARE(bar->value(), 0);
        QCOMPARE(form.picSlide->y(), 0);
    }

private:
    QTemporaryDir dir_;
    FakeClipboard clipboard_;
};

QTEST_MAIN(TestNavigation)
#include "tst_navigation.moc"
