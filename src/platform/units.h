#pragma once
// Twips: 1440 per inch. The window's outer rectangle and the stored placement are in twips;
// everything inside the window is in logical pixels.
class QWidget;

namespace pikora::units {

inline constexpr int kTwipsPerInch = 1440;

// Twips per logical pixel of the primary screen (15 at 96 DPI), as single precision.
float twipsPerPixelX();
float twipsPerPixelY();

} // namespace pikora::units
