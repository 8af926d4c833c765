#pragma once
// WMF and EMF are rendered by the helper process pikora-metafile, the one a request names
// (tests name the one they built) or the one installed with the running program.
#include "picture/loader.h"

#include <QByteArray>
#include <QString>

namespace pikora::picture::detail {

// The helper's path, found from the running executable's folder; empty when it is not there.
QString metafileHelper();
// The helper beside an executable in that folder, else in the install's place for it.
QString metafileHelperFor(const QString& executableDir);

// The side the helper is asked to draw for (its --side), 0 when the picture is wanted whole.
int sideNeeded(const Request& request);

// The picture in a complete answer of the helper, checked as untrusted input (for fuzzing).
Picture pictureFromHelperReply(const QByteArray& reply, const Request& request);

} // namespace pikora::picture::detail
