#pragma once
// The window's own pictures, drawn in code: the toolbar images (normal and hover), the
// closed folder of the status bar and the application icon.
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace pikora::pictures {

enum class Look { Normal, Hover };

// 16 x 16 toolbar image for "Browse", "Edit", "Exit" or "Refresh" at the device pixel ratio.
QPixmap toolImage(const QString& key, Look look, qreal dpr = 1.0);
// Both looks in one icon: the hover image is the Active mode, which tool buttons show while the
// mouse is over them.
QIcon toolIcon(const QString& key);
QPixmap closedFolder(qreal dpr = 1.0);
// 16 and 32 pixels.
QIcon applicationIcon();

} // namespace pikora::pictures
