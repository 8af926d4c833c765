#include "main_window/frmPikora.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QPainter>

namespace pikora {

void frmPikora::DrawThumbnail(PictureBox& picSource, PictureBox& picTarget)
{
    ThumbnailDrawing none;
    DrawThumbnail(picSource, picTarget, none);
}

bool frmPikora::DrawThumbnail(PictureBox& picSource, PictureBox& picTarget, ThumbnailDrawing& ahead)
{
    picTarget.resize(kThumbnailSize, kThumbnailSize);
    picTarget.setBackColor(palette().color(QPalette::Button));
    picTarget.setAutoRedraw(true);
    picTarget.cls();

    // The geometry follows the image's own size even when the loader delivered it reduced;
    // a picture without one is placed by the source box's size.
    picture::Picture pic = picSource.picture();
    if (pic.fullSize.isEmpty())
        pic.fullSize = pic.image.isNull() ? QSize(picSource.scaleWidth(), picSource.scaleHeight())
                                          : pic.image.size();

    // The same drawing as the command-line tool's, at the target's device resolution. The
    // source box holds the picture over its own back colour, so that is what shows through.
    // The drawing made ahead covers the whole surface, the clear above included; `ahead` then
    // holds the drawing it replaced.
    if (!ahead.image.isNull() && ahead.fullSize == pic.fullSize &&
        ahead.buttonFace == picTarget.backColor() && ahead.background == picSource.backColor() &&
        picTarget.replaceCanvas(ahead.image))
        return true;
    QImage& canvas = picTarget.canvas();
    const QImage drawing = renderThumbnail(pic, picTarget.backColor(), picSource.backColor(),
                                           canvas.devicePixelRatio());
    QPainter p(&canvas);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(0, 0), drawing);
    p.end();
    picTarget.update();
    return false;
}

} // namespace pikora
