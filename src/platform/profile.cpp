/*
 * Keeps no settings: a read hands back the caller's default, and a write stores nothing and
 * returns false.
 */
#include "platform/profile.h"

namespace profile {

QString getString(const QString&, const QString&, const QString& defaultValue, const QString&,
                  int)
{
    return defaultValue;
}

bool writeString(const QString&, const std::optional<QString>&, const std::optional<QString>&,
                 const QString&)
{
    return false;
}

} // namespace profile
