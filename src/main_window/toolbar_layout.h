#pragma once
// Where the controls on the toolbar go. This desktop's fonts are wider than the ones the design
// was drawn for, so a control whose text needs more room than its design rectangle grows; every
// other control keeps its design rectangle. The path box gives up the room, since the paths it
// shows are longer than any box anyway.
#include <QRect>
#include <QSize>

namespace pikora::toolbar {

// Pixels, in the toolbar's coordinates.
struct Design {
    QRect count; // the count's holder; the label sits at its left edge
    int countLabelTop = 0;
    QRect path, copy;
    int height = 0; // the toolbar's
    int buttonHeight = 0;
    int width = 0; // the toolbar's at the design size, where the copy button ends 13 px short
};

// What the texts need, as measured in the current font.
struct Needs {
    int buttonsRight = 0; // right edge of the last button, at the size its caption needs
    int buttonHeight = 0;
    QSize countLabel;
    int pathHeight = 0;
    QSize copy;
};

struct Placed {
    QRect count, path, copy;
    int height = 0;
};

// The gap the design leaves between the path box and the copy button, kept between every pair
// of neighbours that had to move.
inline constexpr int kGap = 3;
// The path box never becomes narrower than this; past it the copy button moves right instead.
inline constexpr int kMinPathWidth = 100;

// `width`: the toolbar's now. Narrower than the design (a window fitted to a small screen),
// the copy button keeps the design's distance from the right edge, and the path box shrinks.
Placed place(const Design& design, const Needs& needs, int width);

} // namespace pikora::toolbar
