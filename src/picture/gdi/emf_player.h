#pragma once
// Plays an enhanced metafile's records on the shared device context. A file with EMF+ records
// that draw is drawn from those (emfplus.h), its EMF records only before the EMF+ header and
// where a GetDC hands back; unknown records draw nothing.
#include "picture/gdi/emf_records.h"

#include <QImage>
#include <QRectF>
#include <QSize>

#include <cstddef>

namespace pikora::gdi::emf {

struct Playback {
    QImage image;
    bool drew = false;    // some record drew on the picture
    bool emfPlus = false; // the file carries EMF+ records
    bool damaged = false; // the walk stopped at a record that did not fit the file
};

// The rectangle of the reference device, in its pixels, that the picture shows: the header's
// frame, or its bounds when the frame is empty. Empty when neither gives a size.
QRectF pictureRect(const FileHeader& header);

// Draws the file into an image of imageSize that shows pictureRect(). A null image when the
// bytes do not start with an EMF header. pixel: image pixels to one pixel as shown (see
// DeviceContext::Setup::pixel).
Playback play(const uchar* data, size_t size, QSize imageSize, double pixel = 1);

} // namespace pikora::gdi::emf
