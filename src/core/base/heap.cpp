#include "core/base/heap.h"

#include <malloc.h>

namespace heap {

void keepSmall() {
    // Blocks from 1 MiB up (pictures, files, read buffers) get pages of their own, given back when freed.
    constexpr int kLimit = 1 << 20;
    ::mallopt(M_MMAP_THRESHOLD, kLimit);
    ::mallopt(M_TRIM_THRESHOLD, kLimit);
}

}  // namespace heap
