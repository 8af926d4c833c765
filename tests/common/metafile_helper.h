#pragma once
// Test programs live in their own folders, not beside the helper, so a test that loads WMF or
// EMF files points the loader at the helper of this build.
#include "picture/metafile.h"

#include <QString>

namespace pikora::testhelper {

inline QString builtMetafileHelper()
{
    return QStringLiteral(PIKORA_BINARY_DIR "/" PIKORA_METAFILE_HELPER_NAME);
}

inline void useBuiltMetafileHelper(int timeoutMs = 0)
{
    picture::detail::setMetafileHelperForTesting(builtMetafileHelper(), timeoutMs);
}

} // namespace pikora::testhelper
