/*
 * Reads and writes the stored window rectangle in twips and corrects one that does not suit the
 * current screens. No state is shared: each function takes its input and returns a new value. The
 * size must be corrected before the position is checked, because reachable judges and centres a
 * rectangle by the size it is given.
 */
#include "main_window/placement.h"

#include "platform/vbnum.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace pikora::placement {

Rect parse(QStringView text, const CurrentRect& current)
{
    // Slots the text never reaches stay empty and so keep the current value: "10, 20" sets left
    // and top and leaves the size alone.
    std::array<QStringView, 4> fields{};
    if (!text.isEmpty()) {
        qsizetype from = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const qsizetype at = text.indexOf(u", ", from);
            fields[size_t(slot)] = at < 0 ? text.sliced(from) : text.sliced(from, at - from);
            if (at < 0)
                break;
            from = at + 2;
        }
    }
    Rect out{};
    for (size_t i = 0; i < 4; ++i) {
        // Emptiness is tested before trimming: a slot of blanks reads as 0, not as "keep".
        const double v = fields[i].isEmpty() ? current[i] : vb::val(fields[i].trimmed());
        out[i] = vb::roundHalfEven32(v);
        if (i >= 2 && out[i] <= 0)
            out[i] = vb::roundHalfEven32(current[i]);
    }
    return out;
}

Rect fitSize(const Rect& rect, QSize smallest, QSize area, float twipsPerPixelX,
             float twipsPerPixelY)
{
    const auto fit = [](std::int32_t twips, int smallestPx, int areaPx, float perPixel) {
        const std::int32_t low = vb::roundHalfEven32(double(smallestPx) * perPixel);
        const std::int32_t high = vb::roundHalfEven32(double(areaPx) * perPixel);
        // The order of max and min decides the conflict: with low 300 and high 200 the result is
        // 300. std::clamp is undefined for such bounds.
        return std::max(low, std::min(twips, high));
    };
    Rect out = rect;
    out[2] = fit(rect[2], smallest.width(), area.width(), twipsPerPixelX);
    out[3] = fit(rect[3], smallest.height(), area.height(), twipsPerPixelY);
    return out;
}

Rect reachable(const Rect& rect, const QList<QRect>& areas, const QRect& primary, int titleBar,
               float twipsPerPixelX, float twipsPerPixelY)
{
    // In pixels, as 64-bit numbers: a stored position can be anything a 32-bit number holds.
    const auto pixels = [](std::int32_t twips, float perPixel) {
        return std::llround(double(twips) / double(perPixel));
    };
    const long long x = pixels(rect[0], twipsPerPixelX), y = pixels(rect[1], twipsPerPixelY);
    const long long w = pixels(rect[2], twipsPerPixelX), h = pixels(rect[3], twipsPerPixelY);
    for (const QRect& a : areas) {
        const long long seenW =
            std::min<long long>(x + w, a.x() + a.width()) - std::max<long long>(x, a.x());
        const long long seenH =
            std::min<long long>(y + h, a.y() + a.height()) - std::max<long long>(y, a.y());
        // Each area is judged alone, so parts seen on two screens are not added up. Multiplying by
        // 3 avoids a rounded third: a window 300 wide needs 100 pixels in view. Without overlap
        // seenW or seenH is zero or negative.
        if (seenH >= std::min<long long>(titleBar, h) && 3 * seenW >= w)
            return rect;
    }
    const auto twips = [](long long px, float perPixel) {
        return vb::roundHalfEven32(double(px) * double(perPixel));
    };
    Rect out = rect;
    // A window larger than the area starts at the area's corner instead of before it.
    out[0] = twips(primary.x() + std::max<long long>(0, (primary.width() - w) / 2), twipsPerPixelX);
    out[1] =
        twips(primary.y() + std::max<long long>(0, (primary.height() - h) / 2), twipsPerPixelY);
    return out;
}

QString format(const Rect& rect)
{
    return QStringLiteral("%1, %2, %3, %4").arg(rect[0]).arg(rect[1]).arg(rect[2]).arg(rect[3]);
}

bool parseMaximized(QStringView text)
{
    const QStringView t = text.trimmed();
    if (t.compare(u"True", Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(u"False", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double number = QLocale::c().toDouble(t, &ok);
    // NaN compares unequal to zero, so without the finite test it would count as true.
    return ok && std::isfinite(number) && number != 0.0;
}

} // namespace pikora::placement
