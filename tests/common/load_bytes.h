#pragma once
// The loader on bytes in memory, read as it reads a file (sniffed by content, the name only for
// messages). fit as a Request's: empty for the picture at its own size. Metafiles are drawn by
// the helper of this build unless another is given.
#include "metafile_helper.h"
#include "picture/loader.h"

#include <QByteArray>
#include <functional>

namespace pikora::testload {

inline picture::Picture loadBytes(const QByteArray& bytes, std::function<QSize(QSize)> fit = {},
                                  picture::MetafileHelper helper = testhelper::builtHelper())
{
    picture::Request request;
    request.path = QStringLiteral("memory");
    request.fit = std::move(fit);
    request.metafileHelper = std::move(helper);
    return picture::loadFromMemory(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(),
                                   request);
}

} // namespace pikora::testload
