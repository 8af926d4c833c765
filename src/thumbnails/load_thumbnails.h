#pragma once
// Pieces of the folder build that are useful without a window: the progress percentage, and
// the few knobs that benchmarks and tests turn.
#include <QString>
#include <functional>

namespace thumbnails {

// The step of entry `index` (0-based) of `count`: (index + 1) / count in per cent, the operands
// single precision and the arithmetic double, rounded half to even (eight files: 12, 25, 38, ...).
int progressPercent(int index, int count);

// Decoding threads for the build; 0 (the default) is one per core.
void setBuildWorkers(int workers);
int buildWorkers();
// How much lower than the GUI thread the decoding threads run (a nice increment, 4 by default).
void setBuildWorkerNiceness(int niceness);
int buildWorkerNiceness();

// Called with every step's percentage and text right before the progress bar shows it; empty
// by default. For tests that check the steps or act inside a build's yields.
using ProgressProbe = std::function<void(int percent, const QString& text)>;
void setProgressProbe(ProgressProbe probe);

} // namespace thumbnails
