#include "main_window/frmPikora.h"
#include "platform/halftone.h"

#include <QPainter>

void frmPikora::DrawThumbnail(PictureBox& picSource, PictureBox& picTarget)
{
    picTarget.resize(64, 64);
    picTarget.setBackColor(palette().color(QPalette::Button));
    picTarget.setAutoRedraw(true);
    picTarget.cls();
    const picture::Picture& pic = picSource.picture();
    if (pic.image.isNull())
        return;
    QPainter p(&picTarget.canvas());
    const QImage scaled = halftone::stretch(pic.image, pic.image.size().scaled(62, 62, Qt::KeepAspectRatio));
    p.drawImage((64 - scaled.width()) / 2, (64 - scaled.height()) / 2, scaled);
}
