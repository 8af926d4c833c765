/*
 * Handles the calling thread's pending events, user input included, so handlers can run before the
 * caller resumes.
 */
#include "platform/yield.h"

#include <QCoreApplication>

namespace pikora::vb {
void yieldEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
} // namespace pikora::vb
