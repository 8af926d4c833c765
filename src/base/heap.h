#pragma once
// The allocator's side of memory. Decoding threads free what they allocated, but the C library
// keeps those pages in its per-thread arenas; after a build they would stay resident.
namespace pikora::heap {
// From the first call on, large blocks come straight from the system and go back to it when
// freed, and no arena keeps more than a little free memory at its top. Without this the C
// library raises both limits to the largest block freed so far (a decoded photo), per arena.
void keepFreedSmall();
// Hands the allocator's free pages back to the system.
void giveBackFreed();
} // namespace pikora::heap
