// Allocator statistics for the memory reports: jemalloc's when it is the
// process allocator, the C library's otherwise.
#pragma once

#include <cstdint>

namespace quilvane {

struct AllocatorStats {
  uint64_t allocated = 0;  // bytes handed out by the allocator
  uint64_t resident = 0;   // bytes of physical memory it holds
};

// Applies the allocator settings: with jemalloc, no delayed return of freed
// pages; with the C library, a fixed mmap threshold of 256 KiB, so that large
// blocks go back to the system when freed. Safe to call more than once.
void configure_allocator();

// Hands the pages of freed memory back to the system. Memory the run has
// done with otherwise stays with the allocator, where the columnar library,
// which allocates from a pool of its own, cannot reuse it.
void return_free_memory();

// Refreshes the allocator's statistics epoch and reads them; false when the
// statistics cannot be read.
bool read_allocator_stats(AllocatorStats& stats);

// True when jemalloc serves the process (linked into the program or preloaded).
bool allocator_is_jemalloc();

}  // namespace quilvane
