#pragma once
// Where a tile stands in a regular grid: the carrier places tiles by it and the form's layout
// sizes the grid around it.
#include <QPoint>
#include <QSize>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace pikora {

// Grid coordinates are 32-bit; products of counts and sizes are taken in 64 bits and saturate.
inline std::int32_t saturate32(std::int64_t v)
{
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// Top-left of cell `index` of a grid of `columns` cells of size `cell`, filled in index order,
// left to right, top to bottom.
inline QPoint gridCell(std::int32_t index, std::int32_t columns, QSize cell)
{
    return QPoint(saturate32(std::int64_t(index % columns) * cell.width()),
                  saturate32(std::int64_t(index / columns) * cell.height()));
}

} // namespace pikora
