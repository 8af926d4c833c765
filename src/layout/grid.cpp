/*
 * Turns a tile count and pixel sizes into rows, columns and a scroll range. Form_Resize gets the
 * plan from computeGrid, position reads the columns and tile size stored in it, and scrollToShow
 * works from plain numbers. Pixel extents are worked out in 64 bits and clamped when narrowed, so
 * a huge grid saturates instead of wrapping.
 */
#include "layout/grid.h"

#include <algorithm>
#include <limits>

namespace {
std::int32_t clamp32(std::int64_t v)
{
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}
} // namespace

QPoint GridLayout::position(std::int32_t index) const
{
    return QPoint(clamp32(std::int64_t(index % columns) * tile.width()),
                  clamp32(std::int64_t(index / columns) * tile.height()));
}

GridLayout computeGrid(std::int32_t tileCount, QSize tileSize, QSize viewportInner,
                       int scrollBarWidth)
{
    GridLayout g;
    g.tile = tileSize;
    const int tw = tileSize.width(), th = tileSize.height();
    const int room = viewportInner.width() - scrollBarWidth;
    // With 500 pixels, a 20 pixel bar and 150 pixel tiles, room is 480 and gives 3 columns.
    g.columns = tw > 0 ? std::max(1, room / tw) : 1;
    const std::int32_t count = std::max<std::int32_t>(0, tileCount);
    // Full rows, plus one for a partly filled last row.
    g.rows = count / g.columns + (count % g.columns != 0 ? 1 : 0);
    const std::int64_t height = std::int64_t(g.rows) * th;
    g.carrier = QSize(clamp32(std::int64_t(tw) * g.columns), clamp32(height));
    const std::int64_t overhang = height - viewportInner.height();
    g.enabled = overhang >= 0;
    g.max = g.enabled ? clamp32(overhang) : 0;
    g.smallChange = th;
    g.largeChange = viewportInner.height();
    return g;
}

std::int32_t scrollToShow(std::int32_t top, std::int32_t height, std::int32_t viewport,
                          std::int32_t value, std::int32_t max)
{
    std::int64_t v = value;
    const std::int64_t bottom = std::int64_t(top) + height;
    // The bottom edge goes first so that the top edge wins when both cannot fit. Top 300, height
    // 100, viewport 250 and value 0 give 150.
    if (bottom > v + viewport)
        v = bottom - viewport;
    if (top < v)
        v = top;
    return std::int32_t(std::clamp<std::int64_t>(v, 0, std::max(0, max)));
}
