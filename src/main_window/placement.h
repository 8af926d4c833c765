#pragma once
// The stored window placement: the text of "Window Position" and "Maximized".
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>

namespace pikora::placement {

// Left, top, width, height of the outer window in twips.
using Rect = std::array<std::int32_t, 4>;
using CurrentRect = std::array<double, 4>;

// Reads "l, t, w, h": split at every ", ", four slots, an empty slot keeps the current value,
// any other slot is its leading number, rounded halves to even into 32 bits. A width or height
// of zero or less (hand-edited) keeps the current one instead.
Rect parse(QStringView text, const CurrentRect& current);

// The size to apply to a rectangle read at load: no larger than the screen's free area, and no
// smaller than the smallest outer size the window allows, which wins where the two disagree.
// The position stays as it is, on a screen or not. Sizes in pixels, the rectangle in twips.
Rect fitSize(const Rect& rect, QSize smallest, QSize area, float twipsPerPixelX,
             float twipsPerPixelY);

// A rectangle read at load that shows less than `titleBar` pixels of its height, or less than a
// third of its width, on every screen's free area (`areas`, pixels) could not be reached with
// the mouse: it is centred on `primary`, the primary screen's free area, at its size. Any other
// stays where it is, partly off the screens or not.
Rect reachable(const Rect& rect, const QList<QRect>& areas, const QRect& primary, int titleBar,
               float twipsPerPixelX, float twipsPerPixelY);

// "l, t, w, h" as plain decimal integers.
QString format(const Rect& rect);

// "True" gives true; "False", anything else and garbage give false. Letter case does not count
// and a number counts as true when it is not zero, as the original conversion does.
bool parseMaximized(QStringView text);

inline QString formatMaximized(bool maximized)
{
    return maximized ? QStringLiteral("True") : QStringLiteral("False");
}

} // namespace pikora::placement
