#include "platform/picture/formats.h"

namespace picture::detail {

// First version: Qt's reader.
Picture loadJpeg(Bytes file, const Request& request)
{
    return fromQtReader(file, request, "jpeg");
}

} // namespace picture::detail
