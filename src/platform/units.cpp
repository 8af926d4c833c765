/*
 * Divides 1440 by the primary screen's logical DPI, taken per axis, so 144 DPI gives 10 twips per
 * pixel.
 */
#include "platform/units.h"

#include <QGuiApplication>
#include <QScreen>

namespace pikora::units {

namespace {
float perPixel(bool horizontal)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi =
        screen ? (horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY())
               : 96.0;
    // With no screen, or a DPI not above zero, the result is 15.
    return dpi > 0 ? float(kTwipsPerInch / dpi) : 15.0f;
}
} // namespace

float twipsPerPixelX()
{
    return perPixel(true);
}
float twipsPerPixelY()
{
    return perPixel(false);
}

} // namespace pikora::units
