#include "platform/picture/formats.h"

namespace picture::detail {

// First version: Qt's reader.
Picture loadIco(Bytes file, const Request& request)
{
    return fromQtReader(file, request, "ico");
}

} // namespace picture::detail
