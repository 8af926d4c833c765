#include "../common/settings_file.h"
#include "main_window/frmPikora.h"
#include "shell/basPikora.h"

#include <QLineEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>
#include <memory>

using namespace pikora;

namespace {
// Records the sizes of the resize events the window receives, in order.
class ResizeLog : public QObject {
public:
    QList<QSize> sizes;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            sizes.append(static_cast<QResizeEvent*>(event)->size());
        return false;
    }
};
} // namespace

class TestFormResize : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void designSizeLayout();
    void widenReflowsTiles();
    void resizeReturnsToTop();
    void correctsBelowMinimum_data();
    void correctsBelowMinimum();
    void correctsWhileHidden();
    void minimizedIsLeftAlone();
    void fortyThousandTilesScrollToLastRow();

private:
    // Adds tiles 1 to count - 1 the way a build does: loaded, then shown.
    void makeTiles(int count)
    {
        for (int i = form_->optThumb.count(); i < count; ++i) {
            form_->optThumb.load(i);
            form_->optThumb[i].visible = true;
        }
    }
    QSize viewportInner() const
    {
        return QSize(form_->picFrame->scaleWidth(), form_->picFrame->scaleHeight());
    }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<frmPikora> form_;
};

void TestFormResize::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // The start-up load reads an empty folder, so the tiles are the test's own.
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("images")));
    QVERIFY(testfile::settingsWithLastPath(*dir_, dir_->filePath(QStringLiteral("images"))));
    form_ = std::make_unique<frmPikora>(testfile::settingsIn(*dir_));
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    QTRY_VERIFY(form_->blnActivated);
}

void TestFormResize::cleanup()
{
    form_.reset();
    dir_.reset();
}

void TestFormResize::designSizeLayout()
{
    // Client 826 x 497, toolbar 38, status bar 21: the viewport is the band between them.
    QCOMPARE(form_->size(), QSize(826, 497));
    QCOMPARE(form_->picFrame->geometry(), QRect(0, 38, 826, 497 - 38 - 21));
    const QSize inner = viewportInner();
    const int bar = form_->vsbSlide->width();
    QCOMPARE(bar, 14);
    QCOMPARE(form_->vsbSlide->geometry(), QRect(inner.width() - bar, 0, bar, inner.height()));
    // One tile: a full row wide, one tile high, nothing to scroll.
    const int columns = (inner.width() - bar) / 80;
    QCOMPARE(form_->picSlide->size(), QSize(columns * 80, 96));
    QCOMPARE(form_->optThumb[0].pos, QPoint(0, 0));
    QCOMPARE(form_->vsbSlide->maximum(), 0);
    QVERIFY(!form_->vsbSlide->isEnabled());
    QVERIFY(form_->vsbSlide->isVisible());
}

void TestFormResize::widenReflowsTiles()
{
    makeTiles(22);
    // Client width 417 leaves an inner width of 413: four columns beside the 14-pixel bar;
    // one pixel more fits a fifth.
    form_->resize(417, 500);
    QCOMPARE(viewportInner(), QSize(413, 437));
    QCOMPARE(form_->picSlide->size(), QSize(320, 576));
    QCOMPARE(form_->optThumb[4].pos, QPoint(0, 96));
    QCOMPARE(form_->optThumb[21].pos, QPoint(80, 480));
    QCOMPARE(form_->vsbSlide->maximum(), 576 - 437);

    form_->resize(418, 500);
    QCOMPARE(viewportInner(), QSize(414, 437));
    QCOMPARE(form_->picSlide->size(), QSize(400, 480));
    QCOMPARE(form_->optThumb[4].pos, QPoint(320, 0));
    QCOMPARE(form_->optThumb[5].pos, QPoint(0, 96));
    QCOMPARE(form_->optThumb[21].pos, QPoint(80, 384));
    QCOMPARE(form_->vsbSlide->maximum(), 480 - 437);
    QCOMPARE(form_->vsbSlide->singleStep(), 96);
    QCOMPARE(form_->vsbSlide->pageStep(), 437);
    QVERIFY(form_->vsbSlide->isEnabled());
}

void TestFormResize::resizeReturnsToTop()
{
    makeTiles(100);
    form_->Form_Resize();
    QVERIFY(form_->vsbSlide->maximum() > 96);

    // At the top already: a resize does not take the focus.
    form_->txtDateiname->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->txtDateiname));
    form_->resize(form_->width() + 1, form_->height());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->txtDateiname));

    form_->vsbSlide->setValue(96);
    QCOMPARE(form_->picSlide->y(), -96);
    form_->txtDateiname->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->txtDateiname));
    form_->resize(form_->width() - 1, form_->height() + 5);
    QCOMPARE(form_->vsbSlide->value(), 0);
    QCOMPARE(form_->picSlide->y(), 0);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->picFrame));
}

void TestFormResize::correctsBelowMinimum_data()
{
    // Outer sizes, frame included.
    QTest::addColumn<QSize>("request");
    QTest::addColumn<QSize>("result");
    QTest::newRow("one-pixel-too-narrow") << QSize(345, 500) << QSize(346, 500);
    QTest::newRow("one-pixel-too-low") << QSize(500, 377) << QSize(500, 378);
    QTest::newRow("both-width-first-then-height") << QSize(200, 100) << QSize(346, 378);
    QTest::newRow("exact-minimum-accepted") << QSize(346, 378) << QSize(346, 378);
}

void TestFormResize::correctsBelowMinimum()
{
    QFETCH(QSize, request);
    QFETCH(QSize, result);
    const QSize frame = form_->frameGeometry().size() - form_->size();
    QCOMPARE(form_->minimumSize(), QSize(346, 378) - frame);
    // The window manager's limit aside, the layout's own correction must hold.
    form_->setMinimumSize(0, 0);
    ResizeLog log;
    form_->installEventFilter(&log);
    form_->resize(request - frame);
    form_->removeEventFilter(&log);

    QCOMPARE(form_->frameGeometry().size(), result);
    QCOMPARE(form_->Width(), result.width() * 15.0f);
    QCOMPARE(form_->Height(), result.height() * 15.0f);
    // Laid out for the corrected size, and the limit is back for the window manager.
    const QSize client = result - frame;
    QCOMPARE(form_->picFrame->geometry(), QRect(0, 38, client.width(), client.height() - 59));
    QCOMPARE(form_->vsbSlide->height(), viewportInner().height());
    QCOMPARE(form_->minimumSize(), QSize(346, 378) - frame);
    // The width is corrected before the height, each by its own nested run.
    if (request.width() < 346 && request.height() < 378) {
        const QList<QSize> want{request - frame, QSize(346, request.height()) - frame, client};
        QCOMPARE(log.sizes, want);
    }
}

void TestFormResize::correctsWhileHidden()
{
    // A hidden window gets no resize event for a size write, so the nested runs must happen
    // all the same.
    form_->hide();
    form_->setMinimumSize(0, 0);
    form_->resize(200, 100);
    form_->Form_Resize();
    QCOMPARE(form_->frameGeometry().size(), QSize(346, 378));
    QCOMPARE(form_->picFrame->geometry(), QRect(0, 38, form_->width(), form_->height() - 59));
}

void TestFormResize::minimizedIsLeftAlone()
{
    makeTiles(100);
    form_->Form_Resize();
    form_->vsbSlide->setValue(96);
    const QRect frame = form_->picFrame->geometry();
    form_->showMinimized();
    QTRY_COMPARE(form_->WindowState(), FormState::Minimized);
    form_->Form_Resize();
    QCOMPARE(form_->vsbSlide->value(), 96);
    QCOMPARE(form_->picSlide->y(), -96);
    QCOMPARE(form_->picFrame->geometry(), frame);

    // Tiles made while minimized are laid out when the window comes back, even though its
    // size did not change.
    makeTiles(101);
    form_->Form_Resize();
    QCOMPARE(form_->optThumb[100].pos, QPoint(0, 0));
    form_->showNormal();
    QTRY_COMPARE(form_->WindowState(), FormState::Normal);
    QCOMPARE(form_->optThumb[100].pos, QPoint(0, 960));
    QCOMPARE(form_->vsbSlide->value(), 0);
}

void TestFormResize::fortyThousandTilesScrollToLastRow()
{
    makeTiles(40000);
    QCOMPARE(form_->optThumb.count(), 40000);
    form_->Form_Resize();
    // Design size: inner 822 x 434, ten columns, 4,000 rows.
    QCOMPARE(viewportInner(), QSize(822, 434));
    QCOMPARE(form_->picSlide->size(), QSize(800, 384000));
    QCOMPARE(form_->optThumb[39999].pos, QPoint(720, 383904));
    QCOMPARE(form_->vsbSlide->maximum(), 384000 - 434);
    QVERIFY(form_->vsbSlide->isEnabled());

    form_->vsbSlide->setValue(form_->vsbSlide->maximum());
    QCOMPARE(form_->picSlide->y() + form_->picSlide->height(), 434);
    // The last tile's bottom is the viewport's inner bottom.
    const QPoint last =
        form_->picSlide->mapTo(form_->picFrame->inner(), form_->optThumb[39999].pos);
    QCOMPARE(last.y() + 96, 434);
}

QTEST_MAIN(TestFormResize)
#include "tst_form_resize.moc"
