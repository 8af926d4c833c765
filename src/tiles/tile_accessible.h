#pragma once
// Screen readers see each tile as a radio button child of the carrier, named by its file name.
namespace pikora {

class TileCarrier;

} // namespace pikora

namespace pikora::accessibility {
// Before the carrier is made: an interface queried earlier would be the generic one for good.
void installFactory();
// Installs the accessible interfaces (once per process) and announces selection changes of
// this carrier to assistive technology.
void installForTiles(TileCarrier* carrier);
} // namespace pikora::accessibility
