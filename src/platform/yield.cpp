/*
 * Handles pending events of every kind, user input included, without waiting.
 */
#include "platform/yield.h"

#include <QCoreApplication>

namespace vb {
void yieldEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
} // namespace vb
