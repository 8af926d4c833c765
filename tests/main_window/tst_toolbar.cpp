/*
 * Shows the main window at its design size under different fonts and measures the toolbar's
 * widgets in window coordinates: each must have room for its text, lie inside the toolbar and meet
 * no other. A data function supplies the font size, the count text and whether the font changes
 * before or after the window is shown, and each row builds a fresh form. The application font is
 * saved once and put back after each row, because a row may change it for the whole process. A
 * separate test checks which end of an overlong path stays visible.
 */
#include "../common/settings_file.h"
#include "main_window/frmPikora.h"
#include "platform/vbnum.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace pikora;

// Every text on the toolbar whole and clear of its neighbours at the design size, in this
// desktop's font and in a larger one, with counts up to a million (offscreen, 96 DPI).
class TestToolbar : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { defaultFont_ = QApplication::font(); }
    void init() { QVERIFY(dir_.isValid()); }
    // Also runs after a failed row, so an 11pt font cannot leak into the next one.
    void cleanup() { QApplication::setFont(defaultFont_); }

    void textsWhole_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("fontChangedWhileShown");
        QTest::addColumn<QString>("count");
        const QLocale english(QLocale::English), german(QLocale::German);
        for (const int pt : {9, 11}) {
            const QByteArray font = QByteArray::number(pt) + "pt-";
            QTest::newRow(font + "no-images") << pt << false << QStringLiteral("Images: 0");
            QTest::newRow(font + "count-under-path-box")
                << pt << false << QStringLiteral("Images: ") + vb::formatCount(12345, english);
            QTest::newRow(font + "million-english")
                << pt << false << QStringLiteral("Images: ") + vb::formatCount(1000000, english);
            QTest::newRow(font + "million-german")
                << pt << false << QStringLiteral("Images: ") + vb::formatCount(1000000, german);
        }
        // Here the form is built with the default font and has to lay itself out again.
        QTest::newRow("11pt-set-while-shown")
            << 11 << true << QStringLiteral("Images: ") + vb::formatCount(1000000, english);
    }

    void textsWhole()
    {
        QFETCH(int, points);
        QFETCH(bool, fontChangedWhileShown);
        QFETCH(QString, count);
        QFont font = QApplication::font();
        font.setPointSize(points);
        if (!fontChangedWhileShown)
            QApplication::setFont(font);
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true; // no start-up load
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.size(), QSize(826, 497));
        // As a build writes the count.
        form.lblCount->setText(count);
        // Done before the font change below, so in that row the form itself must enlarge the label
        // for the new font.
        form.lblCount->adjustSize();
        if (fontChangedWhileShown)
            form.setFont(font); // as the desktop's font change reaches the window
        // Without this, a font that never arrived would let the checks below pass at the default
        // size.
        QCOMPARE(form.font().pointSize(), points);

        const auto inWindow = [&form](const QWidget* w) {
            // The widgets have different parents, so their own positions cannot be compared
            // directly.
            return QRect(w->mapTo(&form, QPoint()), w->size());
        };
        QList<std::pair<QString, QRect>> placed;
        for (QAction* action : form.tbrMain->actions()) {
            const QString key = frmPikora::buttonKey(action);
            const QToolButton* b = form.toolbarWidget(key);
            QVERIFY(b);
            // The mnemonic marker is not drawn: "E&xit" is measured as "Exit".
            const QString caption = action->text().remove(u'&');
            const QFontMetrics fm = b->fontMetrics();
            const int frame = b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
            // The style elides a caption wider than the area inside the button's frame.
            QVERIFY2(b->width() - 2 * frame >= fm.horizontalAdvance(caption), qPrintable(key));
            // The caption stands under the icon, so the two heights add up.
            QVERIFY2(b->height() >= form.tbrMain->iconSize().height() + fm.height(),
                     qPrintable(key));
            placed.append({key, inWindow(b)});
        }

        QCOMPARE(form.lblCount->text(), count);
        const QRect label = inWindow(form.lblCount);
        QVERIFY(form.lblCount->width() >= form.lblCount->sizeHint().width());
        QVERIFY(form.lblCount->height() >= form.lblCount->sizeHint().height());
        // A child is clipped to its parent, so a label large enough for its text could still be
        // cut.
        QVERIFY2(inWindow(form.picCount).contains(label), "the count is cut by its holder");
        placed.append({QStringLiteral("lblCount"), label});

        const QRect path = inWindow(form.txtDateiname);
        QVERIFY(form.txtDateiname->height() >= form.txtDateiname->fontMetrics().height() + 4);
        QVERIFY2(path.width() >= 100, "the path box has no room left for a path");
        placed.append({QStringLiteral("txtDateiname"), path});

        QVERIFY(form.btnCopy->width() >= form.btnCopy->sizeHint().width());
        QVERIFY(form.btnCopy->height() >= form.btnCopy->fontMetrics().height() + 4);
        placed.append({QStringLiteral("btnCopy"), inWindow(form.btnCopy)});

        const QRect toolbar = form.tbrMain->geometry();
        QCOMPARE(toolbar.width(), 826);
        // Starting j at i + 1 compares each pair once: 7 entries give 21 pairs. Rectangles that
        // merely touch share no pixel and pass.
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const auto& [name, rect] = placed[i];
            QVERIFY2(toolbar.contains(rect), qPrintable(name + " leaves the toolbar"));
            for (qsizetype j = i + 1; j < placed.size(); ++j)
                QVERIFY2(!rect.intersects(placed[j].second),
                         qPrintable(name + " overlaps " + placed[j].first));
        }
        // The grid starts below the toolbar however tall the font made it.
        QCOMPARE(form.picFrame->y(), toolbar.bottom() + 1);
    }

    // A path longer than the box shows its beginning, the folder, as a text box does.
    void longPathShowsItsBeginning()
    {
        const QString folder = dir_.filePath(QString(120, u'f'));
        QVERIFY(QDir().mkpath(folder));
        frmPikora form(testfile::settingsIn(dir_));
        form.blnActivated = true;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.filHidden->setPath(folder);
        // The picture is never created on disk; the expected text is just the folder and this tag
        // joined.
        form.optThumb[0].tag = QStringLiteral("picture.bmp");
        form.optThumb_Click(0);
        const QString path = folder + QDir::separator() + QStringLiteral("picture.bmp");
        QCOMPARE(form.txtDateiname->text(), path);
        // At over twice the box's width, the path cannot show both ends at once.
        QVERIFY(form.txtDateiname->fontMetrics().horizontalAdvance(path) >
                2 * form.txtDateiname->width());
        // The text cursor is always kept in view: at the left edge, the beginning is shown.
        const QRect cursor = form.txtDateiname->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // The rectangle is in the box's own coordinates; a cursor left at the path's end would be
        // far from the left edge.
        QVERIFY2(cursor.left() < 8, qPrintable(QString::number(cursor.left())));
    }

private:
    // One directory serves all rows and is deleted with the test object.
    QTemporaryDir dir_;
    QFont defaultFont_;
};

QTEST_MAIN(TestToolbar)
#include "tst_toolbar.moc"
