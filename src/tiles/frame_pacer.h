#pragma once
// Paints a window at most once per display frame. Widgets ask for repaints as often as they
// like (the progress bar does once per file); the window reaches the screen at the frame's
// pace, always with its latest state, and a state that lasts longer than a frame is painted.
// On X every paint costs round trips to the server, which a build of small files would
// otherwise pay thousands of times a second.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace pikora {

class FramePacer : public QObject {
public:
    // Paces `window` (a top-level widget) from now until the pacer is destroyed.
    explicit FramePacer(QWidget* window);
    ~FramePacer() override;
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    // Paints now what a repaint asked for and the pacer held back.
    void flush();
    // The time between two paints of the window: the screen's frame, or 16 ms when the screen
    // reports no refresh rate.
    int intervalMs() const { return intervalMs_; }
    void setIntervalMs(int ms) { intervalMs_ = qMax(1, ms); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paintNow();

    QPointer<QWidget> window_;
    QTimer timer_;
    QElapsedTimer sincePaint_;
    int intervalMs_ = 16;
    bool held_ = false;
    bool painting_ = false;
};

} // namespace pikora
