#pragma once
// What the metafile helper does between reading its input and writing its answer, apart from
// the process: the fuzz targets run it in process, where a fault shows instead of ending a helper.
#include "picture/metafile_protocol.h"

#include <QImage>
#include <QSizeF>

#include <array>
#include <string>
#include <vector>

namespace pikora::metafile_draw {

struct Drawn {
    QImage image; // premultiplied ARGB32, at most maxSide a side
    QSizeF naturalSize;
    std::string error; // the reason the helper reports; empty when drawn
    bool ok() const { return error.empty(); }
};

// Draws the WMF, EMF or PICT in `data`, gzip-compressed or not. Needs a QGuiApplication.
Drawn draw(std::vector<unsigned char> data, int maxSide);

// The answer's header for a drawing: magic, drawn size and own size.
std::array<unsigned char, metafile_protocol::kHeaderSize> header(const Drawn& drawn);

} // namespace pikora::metafile_draw
