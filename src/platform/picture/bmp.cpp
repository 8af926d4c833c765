#include "platform/picture/formats.h"

namespace picture::detail {

// First version: Qt's reader.
Picture loadBmp(Bytes file, const Request& request, bool headerless)
{
    return fromQtReader(file, request, headerless ? "dib" : "bmp");
}

} // namespace picture::detail
