#pragma once
// A tile's picture, held compactly once it is out of the way. A thumbnail drawing is mostly
// one background colour around a framed picture; only the rectangle that differs from the
// background is kept, losslessly compressed (green and the differences of red and blue from it,
// each predicted from its neighbours, the residuals Rice-coded), so a tile costs a few KiB
// instead of the 16 KiB of its 64 x 64 image (64 KiB at a device pixel ratio of 2). The packing
// runs on a background thread; until it is done the picture holds the image itself. image()
// always gives back the very pixels it was made from.
#include <QImage>
#include <QSize>
#include <memory>

namespace pikora {

class TilePicture {
public:
    TilePicture() = default;
    // Opaque 32-bit images (every thumbnail drawing) are packed, others kept as they are.
    TilePicture(const QImage& image); // NOLINT(google-explicit-constructor): stands for it
    TilePicture& operator=(const QImage& image) { return *this = TilePicture(image); }
    // Packed on the calling thread before it returns, for threads with time of their own.
    static TilePicture packedHere(const QImage& image);

    bool isNull() const { return !d_; }
    // In device pixels, like QImage::size().
    QSize size() const;
    qreal devicePixelRatio() const;
    QSizeF deviceIndependentSize() const { return QSizeF(size()) / devicePixelRatio(); }
    // The same for every copy of one picture, different for every other picture ever made (0
    // for the null picture): a key for caches of decoded pictures.
    quint64 key() const;

    // The image it was made from, pixel for pixel (decoded anew from the packed form).
    QImage image() const;
    // Whether the compact form has replaced the image.
    bool isPacked() const;
    // Bytes held for the pixels, packed or not.
    qsizetype heldBytes() const;

    // Packs on the calling thread instead, at once. For callers that need no background work.
    void packNow() const;
    // Starts the background packing threads now rather than at the first picture.
    static void startPackers();

    struct Body;

private:
    enum class Packing { InBackground, Here };
    TilePicture(const QImage& image, Packing packing);
    std::shared_ptr<Body> d_;
};

} // namespace pikora
