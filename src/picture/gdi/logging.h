#pragma once
// Logging of metafile playback: records skipped or cut off, which the picture does not show.
#include <QLoggingCategory>

namespace pikora {

Q_DECLARE_LOGGING_CATEGORY(lcGdi)

} // namespace pikora
