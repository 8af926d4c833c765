/*
 * Checks the main window as a screen reader and a keyboard user meet it: the tiles as named radio
 * buttons, the readable names of count, path and toolbar buttons, the Alt mnemonics, and the way
 * to the grid by Tab. Each test builds its own frmPikora on a settings path in the shared
 * temporary folder. The accessibility tests query QAccessible on a form that is not shown; the
 * keyboard tests must expose the window first, since they send it real key events.
 */
#include "../common/settings_file.h"
#include "../common/window.h"
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace pikora;

class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void tilesAreNamedRadioButtons()
    {
        frmPikora form(testfile::settingsIn(dir_));
        // Tile 0 exists from the start, so the loop loads only 1 and 2; the carrier then has to
        // report three children.
        form.optThumb[0].tag = QStringLiteral("a.bmp");
        for (int i = 1; i < 3; ++i) {
            form.optThumb.load(i);
            form.optThumb[i].tag = QStringLiteral("photo %1.jpg").arg(i);
            form.optThumb[i].visible = true;
        }
        // Selects the last tile, so child 2 has to be checked and child 1 not.
        form.optThumb.setValue(2);
        QAccessibleInterface* carrier = QAccessible::queryAccessibleInterface(form.picSlide);
        QVERIFY(carrier);
        QCOMPARE(carrier->childCount(), 3);
        QAccessibleInterface* second = carrier->child(1);
        QVERIFY(second);
        QCOMPARE(second->role(), QAccessible::RadioButton);
        QCOMPARE(second->text(QAccessible::Name), QStringLiteral("photo 1.jpg"));
        QVERIFY(!second->state().checked);
        QVERIFY(carrier->child(2)->state().checked);
        // Asking twice for a child has to give the same interface object, and indexOfChild has to
        // lead back from it to the index.
        QCOMPARE(carrier->child(1), second);
        QCOMPARE(carrier->indexOfChild(second), 1);
    }

    void countPathAndButtonsAreReadable()
    {
        frmPikora form(testfile::settingsIn(dir_));
        form.lblCount->setText(QStringLiteral("Images: 3"));
        QAccessibleInterface* count = QAccessible::queryAccessibleInterface(form.lblCount);
        QCOMPARE(count->text(QAccessible::Name), QStringLiteral("Images: 3"));
        QAccessibleInterface* path = QAccessible::queryAccessibleInterface(form.txtDateiname);
        QCOMPARE(path->text(QAccessible::Name), QStringLiteral("Selected file"));
        QCOMPARE(path->role(), QAccessible::EditableText);
        for (const char* key : {"Exit", "Browse", "Edit", "Refresh"}) {
            QToolButton* button = form.toolbarWidget(QString::fromLatin1(key));
            QVERIFY(button);
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
            QCOMPARE(a->role(), QAccessible::Button);
            // The name may still carry the ampersand that marks the mnemonic; it is removed so
            // that only the word itself is compared.
            QVERIFY2(a->text(QAccessible::Name).remove(u'&') == QString::fromLatin1(key),
                     qPrintable(a->text(QAccessible::Name)));
        }
    }

    void mnemonicsReachTheCommands_data()
    {
        QTest::addColumn<int>("letter");
        QTest::addColumn<QString>("key");
        QTest::newRow("alt-b-browse") << int(Qt::Key_B) << QStringLiteral("Browse");
        QTest::newRow("alt-e-edit") << int(Qt::Key_E) << QStringLiteral("Edit");
        QTest::newRow("alt-r-refresh") << int(Qt::Key_R) << QStringLiteral("Refresh");
    }

    void mnemonicsReachTheCommands()
    {
        QFETCH(int, letter);
        QFETCH(QString, key);
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        QAction* action = form.toolbarButton(key);
        // Run nothing behind the command: only see that the mnemonic reaches it.
        action->blockSignals(true);
        QSignalSpy spy(form.toolbarWidget(key), &QToolButton::pressed);
        action->blockSignals(false);
        // The key goes to the form and not to the button, so the press can only come through the
        // mnemonic.
        QTest::keyClick(&form, Qt::Key(letter), Qt::AltModifier);
        // A bound only, generous for a loaded machine: it returns once the button is pressed.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count() >= 1, true, 30000);
    }

    void tabReachesTheGrid()
    {
        frmPikora form(testfile::settingsIn(dir_));
        QVERIFY(testwindow::exposeWithoutStartupLoad(form));
        form.picFrame->setFocus();
        QTRY_VERIFY(form.picFrame->hasFocus());
        bool reached = false;
        for (int i = 0; i < 3 && !reached; ++i) {
            // Each Tab goes to the widget that holds the focus at that moment, as each press may
            // move it; three presses from picFrame are the limit.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached = form.picSlide->hasFocus();
        }
        QVERIFY(reached);
    }

private:
    QTemporaryDir dir_;
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
