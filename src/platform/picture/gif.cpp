#include "platform/picture/formats.h"

namespace picture::detail {

// First version: Qt's reader.
Picture loadGif(Bytes file, const Request& request)
{
    return fromQtReader(file, request, "gif");
}

} // namespace picture::detail
