#pragma once
// Area-averaging resampler: each target pixel is the mean of the source pixels it covers,
// weighted by the covered fraction (a box filter with exact coverage), per channel, on
// premultiplied colour so that transparent pixels do not bleed their colour.
#include <QImage>
#include <QSize>
#include <memory>

namespace pikora::halftone {

// src in any format; the result is Format_ARGB32_Premultiplied if src has alpha, else
// Format_RGB32. An empty target gives a null image.
QImage stretch(const QImage& src, QSize target);

// Streaming form for decoders that produce rows one at a time (top to bottom, or bottom to
// top when bottomUp is set): memory is a few target rows, not the whole source.
class RowStretcher {
public:
    RowStretcher(int sourceWidth, int sourceHeight, QSize target, bool hasAlpha,
                 bool bottomUp = false);
    // For rows decoded at 1/scale of a picture of `covered` pixels, as DCT scaling gives them:
    // ceil(covered / scale) rows of as many pixels, the last row and column standing for the
    // remainder only. The weights follow the covered pixels, so the right and bottom edges do
    // not drift. Rows arrive in the decoder's order; bottomUp and rightToLeft lay the target
    // out mirrored (the first row at the bottom, each row's first pixel at the right).
    // With refineBlocks, each source pixel is taken as the mean of its block, not as flat: where
    // a target pixel's edge cuts through a block, the part it covers is weighed by the parabola
    // through the block's and its neighbours' means (one that keeps each block's mean), as a
    // smooth picture varies. Blocks covered whole count by their mean as before.
    RowStretcher(QSize covered, int scale, QSize target, bool hasAlpha, bool bottomUp,
                 bool rightToLeft, bool refineBlocks = false);
    ~RowStretcher();
    RowStretcher(const RowStretcher&) = delete;
    RowStretcher& operator=(const RowStretcher&) = delete;
    // One source row of sourceWidth pixels, 0xAARRGGBB premultiplied (alpha ignored unless
    // hasAlpha). A null row is a transparent black one and costs next to nothing.
    void pushRow(const quint32* row);
    // After all rows were pushed (missing rows count as transparent black).
    QImage result();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace pikora::halftone
