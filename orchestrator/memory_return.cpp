#include "memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kolmir {

void configure_memory_return() {
#if defined(__GLIBC__)
    // A fixed mmap threshold turns off glibc's dynamic one (which would climb to 32 MiB after the
    // first large free): a block of 1 MiB or more, such as a request body of up to 16 MiB or a
    // reply read whole, is its own mapping and goes back to the system the moment it is freed.
    // Setting it also fixes the trim threshold at its default (128 KiB), so a main arena whose
    // top is free shrinks on its own.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // The many small blocks of a parsed large body stay in the worker thread's arena, which the
    // thresholds above never shrink; malloc_trim gives back every whole free page of every arena.
    // Measured with orchestrator_bench --memory (20 requests of 15 MiB, 16 MiB resident at
    // start): 840 MiB stayed resident with glibc's defaults, 720 MiB with the fixed threshold
    // alone, 18 MiB with both.
    malloc_trim(0);
#endif
}

}  // namespace kolmir
