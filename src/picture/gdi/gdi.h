#pragma once
// Playback of Windows metafiles and QuickDraw pictures into an image: the entry points of the
// engine.
#include <QByteArrayView>
#include <QImage>
#include <QSizeF>
#include <QString>

namespace pikora::gdi {

struct Rendered {
    QImage image;       // premultiplied ARGB32, at most maxSide a side, the picture's aspect
    QSizeF naturalSize; // the picture's own size in pixels at 96 DPI
    bool drew = false;  // anything was drawn at all
    QString error;      // why there is no image
    bool ok() const { return error.isEmpty() && !image.isNull(); }
};

// The image size for a natural size: that size, reduced to maxSide on its longer side.
QSize imageSize(QSizeF natural, int maxSide);
// Image pixels of `image` (an imageSize of natural) to one pixel of imageSize(natural, shownSide).
double shownScale(QSizeF natural, QSize image, int shownSide);

// The renderers draw pens and patterns as thin as in the picture drawn at most shownSide a
// side (maxSide when 0): a picture that will be reduced anyway can be drawn smaller with the
// same look, only less detail.

// A placeable or plain WMF; one that carries the EMF it was written from, whole and unedited,
// is drawn from that EMF (its size is the EMF's).
bool isWmf(QByteArrayView file);
Rendered renderWmf(QByteArrayView file, int maxSide, int shownSide = 0);

// An enhanced metafile; its natural size is its frame's. A file with EMF+ records that draw
// is drawn from them.
bool isEmf(QByteArrayView file);
Rendered renderEmf(QByteArrayView file, int maxSide, int shownSide = 0);

// A QuickDraw picture, with or without the 512 bytes of a Mac file's header; its natural size
// is its frame's at 72 DPI. Its pens have a size of their own, so it needs no shownSide.
bool isPict(QByteArrayView file);
Rendered renderPict(QByteArrayView file, int maxSide);

} // namespace pikora::gdi
