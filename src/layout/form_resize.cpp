#include "layout/grid.h"
#include "main_window/frmPikora.h"
#include "main_window/window_placement.h"
#include "platform/units.h"

#include <QScrollBar>
#include <QToolBar>

namespace pikora {

void frmPikora::Form_Resize()
{
    ++formResizeRuns_;
    if (WindowState() == FormState::Minimized)
        return;

    // Writing the outer size must lay out again, nested, before the write returns. A top-level
    // resize can reach us later (the window manager answers asynchronously) or not at all while
    // the window is hidden, so run the layout ourselves when the write did not. The outer run
    // ends in either case. The counter bounds the nesting should the platform refuse a size.
    const auto correct = [this](bool horizontal, float twips) {
        const std::uint64_t before = formResizeRuns_;
        ++sizeCorrections_;
        if (horizontal)
            setOuterWidth(twips);
        else
            setOuterHeight(twips);
        if (formResizeRuns_ == before)
            Form_Resize();
        --sizeCorrections_;
    };
    const float minWidth = float(kMinOuterWidth) * units::twipsPerPixelX();
    const float minHeight = float(kMinOuterHeight) * units::twipsPerPixelY();
    if (sizeCorrections_ < 2) {
        if (minWidth > Width()) {
            correct(true, minWidth);
            return;
        }
        if (minHeight > Height()) {
            correct(false, minHeight);
            return;
        }
    }
    // Let the window manager stop a drag at the same size. The window is at least that large
    // here, so this never resizes it.
    placement_->holdMinimum(QSize(kMinOuterWidth, kMinOuterHeight));

    picFrame->setGeometry(0, tbrMain->height(), ScaleWidth(),
                          ScaleHeight() - tbrMain->height() - sbrMain->height());
    const QSize inner(picFrame->scaleWidth(), picFrame->scaleHeight());
    const int barWidth = vsbSlide->width();
    vsbSlide->setGeometry(inner.width() - barWidth, 0, barWidth, inner.height());

    const GridLayout grid = computeGrid(optThumb.count(), optThumb.tileSize(), inner, barWidth);
    optThumb.arrange(grid.columns, grid.tile);
    picSlide->resize(grid.carrier);

    // Runs the change handler when the view was scrolled: the carrier goes back to the top.
    vsbSlide->setValue(0);
    vsbSlide->setMaximum(grid.max);
    if (!grid.enabled) {
        vsbSlide->setEnabled(false);
    } else {
        vsbSlide->setEnabled(true);
        vsbSlide->setSingleStep(grid.smallChange);
        vsbSlide->setPageStep(grid.largeChange);
    }
}

} // namespace pikora
