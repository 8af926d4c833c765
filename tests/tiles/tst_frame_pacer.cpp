#include "tiles/frame_pacer.h"

#include <QPainter>
#include <QtTest>
#include <memory>

using namespace pikora;

namespace {
// A child widget whose paint records the state it showed.
class StateBox : public QWidget {
public:
    using QWidget::QWidget;
    int state = 0;
    int shown = -1;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), Qt::white);
        shown = state;
        ++paints;
    }
};
} // namespace

class TestFramePacer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void latestStateReachesTheScreen_data();
    void latestStateReachesTheScreen();
    void heldBackWithinAFrame();

private:
    // One step as a build makes it: change the state, ask for a repaint, yield.
    void step(int state)
    {
        box_->state = state;
        box_->update();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<QWidget> window_;
    StateBox* box_ = nullptr;
};

void TestFramePacer::init()
{
    window_ = std::make_unique<QWidget>();
    window_->resize(200, 100);
    box_ = new StateBox(window_.get());
    box_->setGeometry(10, 10, 100, 20);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QTRY_VERIFY(box_->paints > 0);
}

void TestFramePacer::cleanup()
{
    window_.reset();
}

void TestFramePacer::latestStateReachesTheScreen_data()
{
    // How the pacing ends after a burst of steps: the frame's timer, an explicit flush, or the
    // pacer's end (the build returns).
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("end");
    QTest::newRow("timer-paints-the-held-state") << 20 << "wait";
    QTest::newRow("flush-paints-the-held-state") << 60000 << "flush";
    QTest::newRow("pacer-end-paints-the-held-state") << 60000 << "destroy";
}

void TestFramePacer::latestStateReachesTheScreen()
{
    QFETCH(int, interval);
    QFETCH(QString, end);
    auto pacer = std::make_unique<FramePacer>(window_.get());
    pacer->setIntervalMs(interval);
    for (int i = 1; i <= 200; ++i)
        step(i);
    if (end == u"flush")
        pacer->flush();
    else if (end == u"destroy")
        pacer.reset();
    if (end != u"wait")
        QCOMPARE(box_->shown, 200);
    QTRY_COMPARE(box_->shown, 200);
    // And a later change still reaches the screen: the window was not left without repaints.
    pacer.reset();
    step(201);
    QTRY_COMPARE(box_->shown, 201);
}

void TestFramePacer::heldBackWithinAFrame()
{
    FramePacer pacer(window_.get());
    pacer.setIntervalMs(60000);
    // The first repaint goes through at once (none was made within this frame) ...
    step(1);
    QTRY_COMPARE(box_->shown, 1);
    const int paints = box_->paints;
    // ... the others of the same frame wait, however many yields come.
    for (int i = 2; i <= 100; ++i)
        step(i);
    QCOMPARE(box_->paints, paints);
    QCOMPARE(box_->shown, 1);
    pacer.flush();
    QCOMPARE(box_->shown, 100);
    QCOMPARE(box_->paints, paints + 1);
}

QTEST_MAIN(TestFramePacer)
#include "tst_frame_pacer.moc"
