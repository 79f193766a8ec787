#include "core/memory_stats.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace quilvane {

// jemalloc is the process-wide allocator only when the process starts with it
// (linked into the program or preloaded): an extension module cannot swap the
// allocator of an interpreter that is already running. Its control interface
// is therefore looked up at run time, and the C library's statistics serve
// when it is absent.
namespace {

using MallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);

MallctlFn find_mallctl() {
  static MallctlFn function = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return function;
}

// Measured on a run of 2 M reads without a genome: a fixed mmap threshold of
// 256 KiB (the C library otherwise raises it as large blocks are freed, and
// then keeps the run's window-sized lists in its heap) lowered the peak by
// 4-6 %, near the 7-8 % of a preloaded jemalloc; capping the arena count
// added nothing.
constexpr int kMmapThreshold = 256 * 1024;

}  // namespace

bool allocator_is_jemalloc() { return find_mallctl() != nullptr; }

void configure_allocator() {
  MallctlFn mallctl = find_mallctl();
  if (mallctl == nullptr) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    return;
  }
  ssize_t zero = 0;
  mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &zero, sizeof zero);
  mallctl("arenas.muzzy_decay_ms", nullptr, nullptr, &zero, sizeof zero);
}

void return_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's own allocator serves the process then: the C
  // library's heap holds nothing of ours to hand back, and its trim was seen
  // to fault there, walking a bin of an arena it never set up.
  return;
#endif
  MallctlFn mallctl = find_mallctl();
  if (mallctl == nullptr) {
    malloc_trim(0);
    return;
  }
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
}

bool read_allocator_stats(AllocatorStats& stats) {
  MallctlFn mallctl = find_mallctl();
  if (mallctl == nullptr) {
    const struct mallinfo2 info = mallinfo2();
    stats.allocated = info.uordblks + info.hblkhd;
    stats.resident = info.arena + info.hblkhd;
    return true;
  }
  uint64_t epoch = 1;
  size_t epoch_size = sizeof epoch;
  if (mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size) != 0) return false;
  size_t value = 0;
  size_t value_size = sizeof value;
  if (mallctl("stats.allocated", &value, &value_size, nullptr, 0) != 0) return false;
  stats.allocated = value;
  value_size = sizeof value;
  if (mallctl("stats.resident", &value, &value_size, nullptr, 0) != 0) return false;
  stats.resident = value;
  return true;
}

}  // namespace quilvane
