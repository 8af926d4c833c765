#pragma once
// Where the outer window goes, frame included, and how it gets there under a window manager.
//
// The form's placement is an outer rectangle that reads back as it was written. On X11 the
// frame belongs to the window manager: it is added only once the window is mapped, and while
// the manager reparents the window Qt can report passing margins. This class bridges the two.
//
// States:
//   Idle      Nothing outstanding: the outer rectangle is the client's plus the frame margins.
//   Pending   A rectangle was asked for before the frame was known. The client is sized as if
//             the frame were nothing, and until the frame is known the rectangle asked for is
//             what reads back; a width or height given as it reads now keeps the client's. After a
//             restore from maximized it first waits until the window manager has put back its own
//             rectangle.
//   Settling  The rectangle was applied with the frame known. For 1.5 s it is checked again on
//             every move and resize and at 100, 300, 700 and 1400 ms (not every correction of
//             the margins comes with an event), and placed again, at most three times, while
//             the outer rectangle differs from it.
//
// Transitions:
//   move(), frame known                     -> Idle, the window placed at once
//   move(), frame unknown                   -> Pending
//   Pending, visible, normal and framed     -> Settling (checked on show, move, resize, state)
//   Pending, mapped, unframed, at a size it did not ask for
//                                           -> Idle: someone else has placed the window
//   Settling, expired, retries spent, hidden, minimized, maximized, or resized by someone else
//                                           -> Idle
#include <QDeadlineTimer>
#include <QObject>
#include <QRect>

class QWidget;

namespace pikora {

class WindowPlacement : public QObject {
    Q_OBJECT
public:
    explicit WindowPlacement(QWidget* window);

    // The outer rectangle in pixels, as the form reports it.
    int left() const;
    int top() const;
    int width() const;
    int height() const;
    // No outer size beyond this is asked of Qt.
    QSize largestOuter() const;
    // The free area of the window's screen (without panels and docks), in pixels.
    QSize availableSize() const;

    // Places and sizes the outer window (pixels). `sameWidth` and `sameHeight` say that the
    // caller gave the width or height it reads now, which means "unchanged".
    void move(const QRect& outer, bool sameWidth, bool sameHeight);
    // Lets the window manager stop a drag at this outer size. Only called while the window is
    // at least that large, so it never resizes the window. Nothing is held before the window
    // is mapped: without the frame, the client's minimum would be too large by the frame.
    void holdMinimum(QSize outer);

    // The window's events.
    void shown();
    void moved();
    void resized();
    void stateChanged(Qt::WindowStates oldState);

private:
    bool isNormal() const;
    // A rectangle asked for is what reads back until the frame is known.
    bool readsPending() const;
    QMargins frameMargins() const;
    QRect outerGeometry() const;
    QPoint outerPosition() const;
    void applyPending();
    void placeOuter(const QRect& outer);
    void checkSettled();
    void allowClientSize(QSize client);

    QWidget* window_;
    struct Pending {
        bool active = false;
        QRect outer; // pixels
        bool keepClientWidth = false, keepClientHeight = false;
        QSize client;            // the client size asked of Qt meanwhile
        QRect maximizedGeometry; // while the window manager restores a maximized window
    };
    Pending pending_;
    struct Settling {
        QRect target; // outer, pixels
        QSize client; // as asked for; any other size means someone else has resized it
        QDeadlineTimer until;
        int retries = 0;
        bool placing = false;
    };
    Settling settling_;
};

} // namespace pikora
