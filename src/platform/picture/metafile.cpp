/*
 * Answers every metafile request with a failure, ignoring its arguments.
 */
#include "platform/picture/formats.h"

namespace picture::detail {

Picture loadMetafile(Bytes, const Request&, Family)
{
    return failure(QStringLiteral("metafiles are not supported yet"));
}

} // namespace picture::detail
