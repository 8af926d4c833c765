#include "base/heap.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pikora::heap {

void keepFreedSmall()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        // A 4 MiB block is a 1,000 x 1,000 picture: its decode costs far more than the fresh
        // pages it is given.
        constexpr int kLarge = 4 << 20;
        mallopt(M_MMAP_THRESHOLD, kLarge);
        mallopt(M_TRIM_THRESHOLD, kLarge);
    });
#endif
}

void giveBackFreed()
{
#if defined(__GLIBC__)
    // Walks every arena, not only the calling thread's.
    malloc_trim(0);
#endif
}

} // namespace pikora::heap
