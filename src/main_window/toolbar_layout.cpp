#include "main_window/toolbar_layout.h"

#include <algorithm>

namespace pikora::toolbar {

Placed place(const Design& design, const Needs& needs, int width)
{
    Placed out;
    out.count = design.count;
    out.count.moveLeft(std::max(design.count.left(), needs.buttonsRight + 1 + kGap));
    out.count.setWidth(std::max(design.count.width(), needs.countLabel.width()));
    out.count.setHeight(
        std::max(design.count.height(), design.countLabelTop + needs.countLabel.height()));

    // The copy button keeps its right edge, inside the window at the design width, and grows
    // to the left.
    out.copy = design.copy;
    out.copy.setHeight(std::max(design.copy.height(), needs.copy.height()));
    const int right = std::min(design.copy.right(), design.copy.right() - (design.width - width));
    out.copy.setLeft(right + 1 - std::max(design.copy.width(), needs.copy.width()));
    out.copy.setRight(right);

    out.path = design.path;
    out.path.setHeight(std::max(design.path.height(), needs.pathHeight));
    // The path box covers the holder's empty part, as in the design, but never the count.
    out.path.setLeft(
        std::max(design.path.left(), out.count.left() + needs.countLabel.width() + kGap));
    out.path.setRight(out.copy.left() - 1 - kGap);
    if (out.path.width() < kMinPathWidth) {
        out.path.setWidth(kMinPathWidth);
        out.copy.moveLeft(out.path.right() + 1 + kGap);
    }

    const int below = design.height - design.copy.bottom() - 1;
    out.height = std::max({design.height, needs.buttonHeight + design.height - design.buttonHeight,
                           out.count.bottom() + 1 + below, out.path.bottom() + 1 + below,
                           out.copy.bottom() + 1 + below});
    return out;
}

} // namespace pikora::toolbar
