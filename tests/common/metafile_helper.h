#pragma once
// Test programs live in their own folders, not beside the helper, so a test that loads WMF or
// EMF files names the helper of this build in its requests.
#include "picture/loader.h"

#include <QString>

namespace pikora::testhelper {

inline QString builtMetafileHelper()
{
    return QStringLiteral(PIKORA_BINARY_DIR "/" PIKORA_METAFILE_HELPER_NAME);
}

// timeoutMs 0: the helper's default limit.
inline picture::MetafileHelper builtHelper(int timeoutMs = 0)
{
    return {builtMetafileHelper(), timeoutMs};
}

} // namespace pikora::testhelper
