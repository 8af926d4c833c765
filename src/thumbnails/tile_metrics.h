#pragma once
// The sizes of a thumbnail and of the tile that shows it, from which the drawing, the fit, the
// drawing surface and the tile array's cell all follow. Changing the thumbnail size changes
// them together.
#include "platform/units.h"

namespace pikora::tileMetrics {

// The thumbnail drawing, square, in logical pixels.
inline constexpr int kThumbnail = 64;
// The black frame around the picture, on each side.
inline constexpr int kFrame = 1;
// The picture inside the frame is scaled to fit this square.
inline constexpr int kPictureFit = kThumbnail - 2 * kFrame;

// The form's design is in twips at 96 DPI.
inline constexpr int kDesignTwipsPerPixel = units::kTwipsPerInch / 96;
// The surface the thumbnail is drawn on.
inline constexpr int kSurfaceTwips = kThumbnail * kDesignTwipsPerPixel;
// A tile: the thumbnail with a margin on either side, and a caption line below.
inline constexpr int kCellMarginTwips = 120;
inline constexpr int kCaptionTwips = 240;
inline constexpr int kCellWidthTwips = kSurfaceTwips + 2 * kCellMarginTwips;
inline constexpr int kCellHeightTwips = kCellWidthTwips + kCaptionTwips;

} // namespace pikora::tileMetrics
