#include "main_window/frmPikora.h"
#include "platform/vbnum.h"
#include "platform/yield.h"

#include <QApplication>
#include <QDir>
#include <QLabel>

void frmPikora::LoadThumbnails()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    filHidden->refresh();
    picSlide->move(0, 0);
    picSlide->hide();
    while (optThumb.count() > 1)
        optThumb.unload(optThumb.ubound());
    vb::yieldEvents();
    QString strPath = filHidden->path();
    if (!strPath.endsWith(QDir::separator()))
        strPath += QDir::separator();
    const int lngFiles = filHidden->listCount();
    lblCount->setText(QStringLiteral("Images: ") + vb::formatCount(lngFiles));
    int lngTiles = 0;
    for (int i = 0; i < lngFiles; ++i) {
        const QString strName = filHidden->list(i);
        picture::Request request;
        request.path = strPath + strName;
        request.asIcon = strName.toLower().contains(u".ico") || strName.toLower().contains(u".cur");
        picture::Picture pic = picture::load(request);
        if (!pic.ok())
            continue;
        picLoad->setPicture(std::move(pic));
        DrawThumbnail(*picLoad, *picThumb);
        if (lngTiles > 0)
            optThumb.load(lngTiles);
        Tile& tile = optThumb[lngTiles];
        tile.tag = strName;
        tile.picture = picThumb->canvas().copy();
        tile.caption = strName;
        tile.visible = true;
        ++lngTiles;
    }
    picLoad->clearPicture();
    optThumb.setValue(0);
    lngSelected = 0;
    Form_Resize();
    picSlide->show();
    lblCount->setText(QStringLiteral("Images: ") + vb::formatCount(lngTiles));
    lblCount->adjustSize();
    QApplication::restoreOverrideCursor();
}
