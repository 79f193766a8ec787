// Work-stealing worker pools. One process-wide pool serves every data-parallel
// step; its size is fixed by the first request. `align_reads` makes a private
// pool per call. oneTBB stays behind this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/core_error.h"

namespace quilvane {

// The largest thread count a call accepts (the engine's `threads`, those of
// `align_reads`): far beyond any machine, and small enough that a mistyped
// count fails before any thread is started.
inline constexpr uint64_t kMaxThreads = 1024;

// `Configuration` "threads must be at most {kMaxThreads}" above the ceiling.
Status check_thread_count(uint64_t threads);

// How many chunks of `chunk_size` items (0 counts as 1) `items` make, the
// last one shorter. A chunk size near the top of its range gives one chunk:
// rounding up by adding chunk_size − 1 first would wrap to none.
inline size_t chunk_count(size_t items, size_t chunk_size) {
  if (chunk_size == 0) chunk_size = 1;
  return items / chunk_size + (items % chunk_size != 0 ? 1 : 0);
}

class WorkerPool {
 public:
  // A pool of max(workers, 1) threads; the workers are started before the
  // constructor returns.
  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const;

  // Calls body(chunk_begin, chunk_end) over [begin, end) in chunks of about
  // `grain` items, on the pool's workers; returns when all chunks are done.
  void parallel_for(size_t begin, size_t end, size_t grain,
                    const std::function<void(size_t, size_t)>& body);

  // Runs `task` inside the pool (nested parallel work then uses this pool)
  // and waits for it.
  void run(const std::function<void()>& task);

  // Seconds the threads working for this pool have spent inside its chunks
  // and tasks since it started, summed over threads; work nested inside a
  // chunk counts once, as part of that chunk.
  double busy_seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The calling thread's slot in the pool it is working for (0 to size − 1),
// or −1 for a thread that works for no pool.
int current_worker_slot();

// CPU seconds the calling thread has used since it started.
double thread_cpu_seconds();

// Names the calling thread (the first 15 characters show in /proc and in
// thread listings), so that a run's own threads are told apart from the
// pool's workers, which the scheduler starts when it sees fit.
void name_current_thread(const char* name);

// Creates the process-wide pool with max(workers, 1) threads unless one
// exists already; later requests are ignored. Returns the pool's size.
size_t request_global_pool(size_t workers);

// The process-wide pool; created with one worker per logical processor when
// no engine sized it first.
WorkerPool& global_pool();

}  // namespace quilvane
