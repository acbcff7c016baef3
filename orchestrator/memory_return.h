#pragma once
// Hands memory back to the system after large work, so the resident size of a long-running
// orchestrator follows what it holds now rather than its largest request so far.
//
// glibc keeps freed memory: small blocks stay in the arena of the thread that freed them (one
// arena per pool thread, up to 8 per core), and after the first large block is freed its mmap
// threshold rises to that block's size, so every later large body is carved from an arena too
// and kept after use. Elsewhere (macOS, other C libraries) these functions do nothing.
//
// Threads: configure_memory_return() is called once at start, before other threads run;
// release_free_memory() may be called from any thread.

#include <cstddef>

namespace kolmir {

// Requests or answers at least this large are followed by release_free_memory().
inline constexpr std::size_t LARGE_WORK_BYTES = 1024 * 1024;

// Fixes glibc's allocation thresholds (see memory_return.cpp for the values and why).
void configure_memory_return();

// Returns the free pages of every arena to the system (malloc_trim). Costs a walk over the
// arenas (about a millisecond): call it after large work, not after every request.
void release_free_memory();

}  // namespace kolmir
