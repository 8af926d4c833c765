#pragma once
// Where a picture of a given size lands in the 64 x 64 thumbnail: scaled to fit 62 x 62, never
// enlarged, centred, framed. Pure arithmetic, shared by the drawing, the loader's reduced
// decode and the command-line tool.
#include "thumbnails/tile_metrics.h"

#include <QSize>

namespace pikora {

struct ThumbnailGeometry {
    float sngRatio = 1.0f; // single precision, as the rounding rules depend on it
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

inline constexpr int kThumbnailSize = tileMetrics::kThumbnail;

ThumbnailGeometry thumbnailGeometry(QSize source, int targetWidth = kThumbnailSize,
                                    int targetHeight = kThumbnailSize);

// The scaled size (w x h) for a source size: what the loader is asked to deliver.
QSize thumbnailFit(QSize source);

} // namespace pikora
