#include "tiles/frame_pacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QtMath>

namespace pikora {

FramePacer::FramePacer(QWidget* window) : window_(window)
{
    const QScreen* screen = window ? window->screen() : nullptr;
    const qreal hz = screen ? screen->refreshRate() : 0.0;
    // Some servers (Xvfb) report no rate or a nonsensical one.
    intervalMs_ = hz >= 24.0 && hz <= 500.0 ? qMax(1, qFloor(1000.0 / hz)) : 16;
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &FramePacer::paintNow);
    if (window_)
        window_->installEventFilter(this);
}

FramePacer::~FramePacer()
{
    if (!window_)
        return;
    window_->removeEventFilter(this);
    // A repaint held back when pacing ends would otherwise wait for the next one asked for.
    flush();
}

void FramePacer::flush()
{
    if (held_) {
        timer_.stop();
        paintNow();
    }
}

void FramePacer::paintNow()
{
    held_ = false;
    if (!window_)
        return;
    painting_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    painting_ = false;
    sincePaint_.start();
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window_ || event->type() != QEvent::UpdateRequest || painting_)
        return QObject::eventFilter(watched, event);
    // No paint of ours yet: the first one goes through at once.
    const qint64 since = sincePaint_.isValid() ? sincePaint_.elapsed() : intervalMs_;
    if (since >= intervalMs_ && !held_) {
        sincePaint_.start();
        return false;
    }
    // Held back: Qt asks for no further paint until this one is done, and the widgets' dirty
    // regions add up meanwhile, so the one paint at the frame's end shows the latest state.
    if (!held_) {
        held_ = true;
        timer_.start(int(qMax<qint64>(1, intervalMs_ - since)));
    }
    return true;
}

} // namespace pikora
