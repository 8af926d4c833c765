#pragma once
// The decoded pictures of the tiles around the viewport. A paint takes its pictures from here,
// and those not held yet are decoded on a few threads at once with the painting thread
// helping; the rows the carrier will likely show next are decoded ahead in the background, so
// a scroll step finds most of its pictures ready.
//
// The threads work on their own copies of the pictures (a packed picture never changes), so
// the tiles may be replaced or unloaded at any time; a picture is found by its key, which no
// other picture ever has, so an image is never given for a picture it was not decoded from.
#include "tiles/tile_picture.h"

#include <QImage>
#include <memory>
#include <vector>

namespace pikora {

class DecodedTiles {
public:
    DecodedTiles();
    // Returns at once: decodes still running finish on their own copies and are dropped.
    ~DecodedTiles();
    DecodedTiles(const DecodedTiles&) = delete;
    DecodedTiles& operator=(const DecodedTiles&) = delete;

    // The images of the pictures, in their order; returns once every one is decoded. The
    // calling thread never waits for a background decode it could do itself.
    std::vector<QImage> images(const std::vector<TilePicture>& pictures);
    // Decodes these in the background, in their order, in place of any earlier request not
    // started yet.
    void ahead(std::vector<TilePicture> pictures);
    // How many decoded pictures are kept, the most recently used.
    void setCapacity(int pictures);
    int capacity() const;
    // Decoded pictures held now.
    int held() const;
    // Drops every decoded picture and the requests not started yet.
    void clear();
    // Blocks until the background has nothing more to do (for tests and benchmarks).
    void waitForAhead();

    struct Shared;

private:
    std::shared_ptr<Shared> d_;
};

} // namespace pikora
