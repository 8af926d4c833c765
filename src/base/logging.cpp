/*
 * Defines the logging categories, each letting warnings and worse through by default until a
 * logging rule changes that.
 */
#include "base/logging.h"

namespace pikora {

Q_LOGGING_CATEGORY(lcLoader, "pikora.loader", QtWarningMsg)
Q_LOGGING_CATEGORY(lcFolder, "pikora.folder", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSettings, "pikora.settings", QtWarningMsg)
Q_LOGGING_CATEGORY(lcShell, "pikora.shell", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCache, "pikora.cache", QtWarningMsg)

} // namespace pikora
