#pragma once
// The progress percentage of the folder build, which is useful without a window.

namespace pikora::thumbnails {

// The step of entry `index` (0-based) of `count`: (index + 1) / count in per cent, the operands
// single precision and the arithmetic double, rounded half to even (eight files: 12, 25, 38, ...).
int progressPercent(int index, int count);

} // namespace pikora::thumbnails
