#pragma once
// The 64 x 64 thumbnail drawing as a pure function, shared by the tiles and the command-line
// tool so both show the same pixels: the button face, the picture scaled to fit 62 x 62 and
// centred over the load box's background, a one-pixel black frame around it.
#include "picture/loader.h"

#include <QColor>
#include <QImage>
#include <QSize>
#include <functional>

namespace pikora {

// The size the loader is asked for so that the picture arrives ready to draw at this device
// pixel ratio (the geometry stays in logical pixels).
std::function<QSize(QSize)> thumbnailFitAt(qreal dpr);

// pic.image may be the full picture or one already reduced by the loader; it is resampled with
// the area filter only when its size is not the drawn size. The picture is drawn as the load
// box holds it, over that box's background (the window background): its transparent parts
// show that colour, the rest of the drawing the button face. The result is Format_RGB32 of
// 64 x 64 logical pixels at the given device pixel ratio.
QImage renderThumbnail(const picture::Picture& pic, const QColor& buttonFace,
                       const QColor& background, qreal dpr = 1.0);

// A drawing made ahead (on a worker thread) with what it was drawn from, so the one who would
// draw it can tell whether it is the very drawing it would make.
struct ThumbnailDrawing {
    QImage image; // null: none made
    QSize fullSize;
    QColor buttonFace;
    QColor background;
};

} // namespace pikora
