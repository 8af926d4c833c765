#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "main_window/pictures.h"
#include "shell/basPikora.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace pikora;

// The window's controls at their design-time settings, as later layout and drawing rely on them
// (offscreen, 96 DPI: 15 twips per pixel).
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void designRectangles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        // Left, top, width, height in pixels of the container: twips / 15.
        QTest::newRow("picCount-on-toolbar") << "picCount" << QRect(240, 9, 121, 19);
        QTest::newRow("picProgress-hidden-frame") << "picProgress" << QRect(215, 179, 60, 18);
        QTest::newRow("picThumb-64") << "picThumb" << QRect(145, 133, 64, 64);
    }

    void designRectangles()
    {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        frmPikora form(testfile::settingsIn(dir_));
        auto* w = form.findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), rect);
    }

    // Tab walks the controls that can take the focus in their design order: viewport, scroll
    // bar, tiles, path box, copy button, and round again.
    void tabOrderAndKeyboardScrolling()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // More tiles than the viewport holds, so the scroll bar is enabled.
        for (int i = 1; i < 60; ++i) {
            form.optThumb.load(i);
            form.optThumb[i].visible = true;
        }
        form.Form_Resize();
        QVERIFY(form.vsbSlide->isEnabled());
        form.picFrame->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form.picFrame));
        const QList<QWidget*> expected{form.vsbSlide, form.picSlide, form.txtDateiname,
                                       form.btnCopy, form.picFrame};
        for (QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                 : QStringLiteral("<none>"),
                     next->objectName());
        }
        // From the scroll bar the keyboard scrolls the grid, and the focus goes back to the
        // viewport as after any scrolling.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form.vsbSlide));
        QTest::keyClick(form.vsbSlide, Qt::Key_PageDown);
        const int step = qMin(form.vsbSlide->pageStep(), form.vsbSlide->maximum());
        QVERIFY(step > 0);
        QCOMPARE(form.vsbSlide->value(), step);
        QCOMPARE(form.picSlide->y(), -step);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form.picFrame));
    }

    // The progress bar lies over panel 2 however the window is resized while it is shown.
    void progressFollowsStatusBar_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("wider") << QSize(1000, 497);
        QTest::newRow("narrower") << QSize(500, 497);
        QTest::newRow("taller") << QSize(826, 700);
        QTest::newRow("shorter") << QSize(826, 400);
    }

    void progressFollowsStatusBar()
    {
        QFETCH(QSize, size);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        form.ShowProgress();
        form.UpdateProgress(50, QStringLiteral("picture.bmp"));
        form.resize(size);
        QTRY_COMPARE(form.size(), size);
        const StatusBar* bar = form.sbrMain;
        QCOMPARE(bar->geometry().bottom(), size.height() - 1);
        QCOMPARE(form.picProgress->geometry(), QRect(bar->x() + bar->panelLeft(2), bar->y() + 1,
                                                     bar->panelWidth(2), bar->height() - 1));
        QVERIFY(form.picProgress->isVisible());
        // Hidden at the end of a build, it stays hidden through the next resize.
        form.picProgress->hide();
        form.resize(826, 497);
        QTRY_COMPARE(form.size(), QSize(826, 497));
        QVERIFY(form.picProgress->isHidden());
    }

    void designSettings()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QCOMPARE(form.windowTitle(), QStringLiteral("Thumbnails"));
        QCOMPARE(form.size(), QSize(826, 497)); // 12390 x 7455 twips
        QCOMPARE(form.tbrMain->geometry(), QRect(0, 0, 826, 38));
        QCOMPARE(form.sbrMain->geometry(), QRect(0, 476, 826, 21));
        QCOMPARE(form.sbrMain->panelCount(), 2);
        QCOMPARE(form.sbrMain->panelWidth(pikora::kFolderPanel), 20);
        QCOMPARE(form.sbrMain->panelLeft(pikora::kPathPanel), 20);
        QCOMPARE(form.sbrMain->panelWidth(pikora::kPathPanel), 806);
        QVERIFY(form.sbrMain->panelText(pikora::kPathPanel).isEmpty());
        QCOMPARE(form.btnCopy->text(), QStringLiteral("Copy filename to clipboard"));
        // The copy button's caption needs more than its design width in this font: it keeps its
        // right edge and top, and the path box, at its design left, top and height, ends before it.
        QCOMPARE(form.btnCopy->geometry().right(), 812);
        QCOMPARE(form.btnCopy->y(), 8);
        QVERIFY(form.btnCopy->width() >= 145);
        QCOMPARE(form.txtDateiname->pos(), QPoint(328, 8));
        QCOMPARE(form.txtDateiname->height(), 21);
        QCOMPARE(form.txtDateiname->geometry().right() + 4, form.btnCopy->x());
        QVERIFY(form.txtDateiname->text().isEmpty());
        QCOMPARE(form.lblCount->objectName(), QStringLiteral("lblCount"));
        QCOMPARE(form.lblCount->text(), QStringLiteral("Images: 0"));
        QCOMPARE(form.lblCount->pos(), QPoint(0, 3));
        QCOMPARE(form.vsbSlide->width(), 14);
        QCOMPARE(form.optThumb.count(), 1);
        QCOMPARE(form.optThumb.tileSize(), QSize(80, 96));
        QCOMPARE(form.optThumb.toolTip(),
                 QStringLiteral("Doppleklick öffnet Bild in externem Grafikprogramm/Viewer"));
        QCOMPARE(form.filHidden->pattern(),
                 QStringLiteral("*.bmp;*.dib;*.rle;*.gif;*.jpg;*.wmf;*.emf;*.ico;*.cur"));
        QVERIFY(form.picProgress->isHidden());
        QVERIFY(form.picLoad->isHidden());
        QVERIFY(form.picThumb->isHidden());
        QVERIFY(!form.picFrame->isHidden());
        QCOMPARE(form.picFrame->border(), PictureBox::Border::Fixed3D);
        QVERIFY(form.picLoad->autoRedraw());
        QVERIFY(!form.blnActivated);
        QCOMPARE(form.lngSelected, 0);
    }

    // "File Pattern" in [Main] replaces the list's pattern; absent or blank, the default.
    void filePatternSetting_data()
    {
        QTest::addColumn<QByteArray>("line"); // in [Main]; empty: no such line
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("absent-is-the-default") << QByteArray() << QStringList{"c.BMP", "d.jpg"};
        QTest::newRow("user-pattern-any-case")
            << QByteArray("File Pattern=*.JPEG;*.png") << QStringList{"a.jpeg", "b.png"};
        QTest::newRow("blank-is-the-default")
            << QByteArray("File Pattern= ") << QStringList{"c.BMP", "d.jpg"};
    }
    void filePatternSetting()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, listed);
        QVERIFY(testfile::write(testfile::settingsIn(dir_), "[Main]\n" + line + "\n"));
        const QString folder = dir_.filePath(QStringLiteral("mixed"));
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"a.jpeg", "b.png", "c.BMP", "d.jpg"})
            QVERIFY(testfile::write(QDir(folder).filePath(QLatin1String(name)), "x"));
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(form.filHidden->setPath(folder));
        QCOMPARE(form.filHidden->entries(), listed);
    }

    void toolbarButtons()
    {
        frmPikora form(testfile::settingsIn(dir_));
        const QList<QAction*> actions = form.tbrMain->actions();
        const QStringList keys{"Exit", "Browse", "Edit", "Refresh"};
        const QStringList captions{"E&xit", "&Browse", "&Edit", "&Refresh"};
        const QStringList tips{"Programm beenden", "Grafikverzeichnis wählen",
                               "Öffnet Bild in externem Grafikprogramm/Viewer",
                               "Thumbnails erneut laden"};
        QCOMPARE(actions.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(frmPikora::buttonKey(actions[i]), keys[i]);
            QCOMPARE(actions[i]->text(), captions[i]);
            QCOMPARE(actions[i]->toolTip(), tips[i]);
            QToolButton* b = form.toolbarWidget(keys[i]);
            QVERIFY(b);
            QCOMPARE(b->size(), QSize(50, 36));
            QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
            QCOMPARE(form.tbrMain->iconSize(), QSize(16, 16));
        }
        QCOMPARE(form.toolbarButton(QStringLiteral("edit")), nullptr); // keys compare exactly
    }

    void picturesAreOurOwn()
    {
        // Eight distinct 16 x 16 toolbar images: the hover look differs from the normal one.
        for (const char* key : {"Browse", "Edit", "Exit", "Refresh"}) {
            const QImage normal =
                pictures::toolImage(QString::fromLatin1(key), pictures::Look::Normal).toImage();
            const QImage hover =
                pictures::toolImage(QString::fromLatin1(key), pictures::Look::Hover).toImage();
            QCOMPARE(normal.size(), QSize(16, 16));
            QVERIFY2(normal != hover, key);
            QVERIFY(normal.pixelColor(0, 0).alpha() == 0); // transparent corner: a mask
        }
        const QIcon icon = pictures::applicationIcon();
        QVERIFY(!icon.isNull());
        for (int size : {16, 32}) {
            const QImage img = icon.pixmap(size, size).toImage();
            QCOMPARE(img.size(), QSize(size, size));
            QVERIFY(img.pixelColor(size / 2, size / 2).alpha() > 0);
        }
    }

private:
    QTemporaryDir dir_;
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
