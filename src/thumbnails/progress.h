#pragma once
// Pure arithmetic of the progress bar, kept apart from the widgets so it can be tested alone.
#include <cstdint>

namespace pikora {

// Top of the file name in the bar: centred vertically, halves to even (1.5 gives 2, 2.5 gives 2).
std::int32_t progressTextTop(int innerHeight, int textHeight);

// Width of the filled part for a percentage of the bar's inner width.
std::int32_t progressSlideWidth(int percent, int innerWidth);

} // namespace pikora
