/*
 * Defines the logging category lcGdi, which passes warnings and above by default.
 */
#include "picture/gdi/logging.h"

namespace pikora {

Q_LOGGING_CATEGORY(lcGdi, "pikora.gdi", QtWarningMsg)

} // namespace pikora
