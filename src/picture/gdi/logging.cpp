/*
 * Defines the log category of metafile playback; warnings show by default.
 */
#include "picture/gdi/logging.h"

Q_LOGGING_CATEGORY(lcGdi, "pikora.gdi", QtWarningMsg)
