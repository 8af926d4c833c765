#pragma once
// The thumbnail grid: where each tile stands in the carrier, how large the carrier is and what
// range the scroll bar gets. Depends on nothing but sizes and the tile count.
#include <QPoint>
#include <QSize>
#include <cstdint>

namespace pikora {

struct GridLayout {
    std::int32_t columns = 1;
    std::int32_t rows = 0;
    QSize tile;
    QSize carrier;
    // Scroll range in carrier pixels, never below 0. The range is 32-bit: a carrier far taller
    // than the viewport still scrolls to its last row.
    std::int32_t max = 0;
    // False when the grid is shorter than the viewport; an exactly fitting grid is enabled.
    bool enabled = false;
    // The steps apply only when enabled; a disabled bar keeps the ones it had.
    std::int32_t smallChange = 0;
    std::int32_t largeChange = 0;

    // Top-left of tile `index` in the carrier: index order, left to right, top to bottom.
    QPoint position(std::int32_t index) const;
};

// A viewport too narrow for one tile beside the scroll bar (or a tile of no width) gives one
// column rather than none.
GridLayout computeGrid(std::int32_t tileCount, QSize tileSize, QSize viewportInner,
                       int scrollBarWidth);

// The scroll value, within 0 to max, that shows the carrier rows top to top + height - 1 in a
// viewport of the given height, changing the current value as little as possible. A tile taller
// than the viewport shows its top.
std::int32_t scrollToShow(std::int32_t top, std::int32_t height, std::int32_t viewport,
                          std::int32_t value, std::int32_t max);

} // namespace pikora
