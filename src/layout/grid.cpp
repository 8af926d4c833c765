/*
 * Derives columns, carrier size and scroll range from a tile count and pixel sizes; position()
 * then relies on the columns and tile size computeGrid stored, and scrollToShow works on plain
 * numbers.
 */
#include "layout/grid.h"

#include "tiles/grid_cell.h"

#include <algorithm>

namespace pikora {

QPoint GridLayout::position(std::int32_t index) const
{
    return gridCell(index, columns, tile);
}

GridLayout computeGrid(std::int32_t tileCount, QSize tileSize, QSize viewportInner,
                       int scrollBarWidth)
{
    GridLayout g;
    g.tile = tileSize;
    const int tw = tileSize.width(), th = tileSize.height();
    const int room = viewportInner.width() - scrollBarWidth;
    // Rounds down: 500 pixels of room and 120-pixel tiles give 4 columns. The minimum of 1 also
    // keeps the divisions by columns below valid.
    g.columns = tw > 0 ? std::max(1, room / tw) : 1;
    const std::int32_t count = std::max<std::int32_t>(0, tileCount);
    // Full rows, plus one for a partly filled last row.
    g.rows = count / g.columns + (count % g.columns != 0 ? 1 : 0);
    // Widened before multiplying, so many rows cannot overflow 32 bits.
    const std::int64_t height = std::int64_t(g.rows) * th;
    g.carrier = QSize(saturate32(std::int64_t(tw) * g.columns), saturate32(height));
    const std::int64_t overhang = height - viewportInner.height();
    g.enabled = overhang >= 0;
    g.max = g.enabled ? saturate32(overhang) : 0;
    g.smallChange = th;
    g.largeChange = viewportInner.height();
    return g;
}

std::int32_t scrollToShow(std::int32_t top, std::int32_t height, std::int32_t viewport,
                          std::int32_t value, std::int32_t max)
{
    std::int64_t v = value;
    const std::int64_t bottom = std::int64_t(top) + height;
    if (bottom > v + viewport)
        v = bottom - viewport;
    // Tested last so the top wins: top 300, height 200, viewport 100, value 0 gives 400 above,
    // then 300 here.
    if (top < v)
        v = top;
    // A negative max would give clamp reversed bounds, which is undefined.
    return std::int32_t(std::clamp<std::int64_t>(v, 0, std::max(0, max)));
}

} // namespace pikora
