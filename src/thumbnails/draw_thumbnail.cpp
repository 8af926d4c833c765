#include "main_window/frmPikora.h"
#include "platform/halftone.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QPainter>

void frmPikora::DrawThumbnail(PictureBox& picSource, PictureBox& picTarget) {
    picTarget.resize(kThumbnailSize, kThumbnailSize);
    picTarget.setBackColor(palette().color(QPalette::Button));
    picTarget.setAutoRedraw(true);
    picTarget.cls();

    const picture::Picture& pic = picSource.picture();
    // The geometry follows the image's own size even when the loader delivered it reduced.
    QSize sourceSize = pic.fullSize;
    if (sourceSize.isEmpty())
        sourceSize = pic.image.isNull() ? QSize(picSource.scaleWidth(), picSource.scaleHeight())
                                        : pic.image.size();
    const ThumbnailGeometry g =
        thumbnailGeometry(sourceSize, picTarget.scaleWidth(), picTarget.scaleHeight());

    QImage& canvas = picTarget.canvas();
    QPainter p(&canvas);
    if (g.w > 0 && g.h > 0 && !pic.image.isNull()) {
        // Drawn at the device resolution of the target; all geometry stays in logical pixels.
        const qreal dpr = canvas.devicePixelRatio();
        const QSize device(qRound(g.w * dpr), qRound(g.h * dpr));
        QImage scaled =
            pic.image.size() == device ? pic.image : halftone::stretch(pic.image, device);
        scaled.setDevicePixelRatio(dpr);
        // Transparent parts show the button face.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawImage(QPoint(g.x, g.y), scaled);
    }
    // The black outline from (x - 1, y - 1) to (x + w, y + h), both corners on it, one logical
    // pixel wide; with h = 0 it is two rows and nothing between them.
    const QRect outline(QPoint(g.x - 1, g.y - 1), QPoint(g.x + g.w, g.y + g.h));
    p.fillRect(QRect(outline.topLeft(), QSize(outline.width(), 1)), Qt::black);
    p.fillRect(QRect(outline.bottomLeft(), QSize(outline.width(), 1)), Qt::black);
    p.fillRect(QRect(outline.topLeft(), QSize(1, outline.height())), Qt::black);
    p.fillRect(QRect(outline.topRight(), QSize(1, outline.height())), Qt::black);
    p.end();
    picTarget.update();
}
