#include "core/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/strfmt.h"

namespace quilvane {

Status check_thread_count(uint64_t threads) {
  if (threads <= kMaxThreads) return ok_status();
  return CoreError::make(ErrorKind::Configuration, strfmt("threads must be at most {}", kMaxThreads));
}

struct WorkerPool::Impl {
  explicit Impl(size_t workers) : arena(static_cast<int>(workers)) {}
  tbb::task_arena arena;
};

namespace {
// Far beyond any machine; keeps a mistyped thread count from wrapping the
// scheduler's signed concurrency.
constexpr size_t kMaxWorkers = 4096;
}  // namespace

WorkerPool::WorkerPool(size_t workers)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : std::min(workers, kMaxWorkers))) {
  impl_->arena.initialize();
}

WorkerPool::~WorkerPool() = default;

size_t WorkerPool::size() const { return static_cast<size_t>(impl_->arena.max_concurrency()); }

void WorkerPool::parallel_for(size_t begin, size_t end, size_t grain,
                              const std::function<void(size_t, size_t)>& body) {
  if (begin >= end) return;
  if (grain == 0) grain = 1;
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
  });
}

void WorkerPool::run(const std::function<void()>& task) {
  impl_->arena.execute([&] { task(); });
}

int current_worker_slot() {
  const int slot = tbb::this_task_arena::current_thread_index();
  return slot >= 0 ? slot : -1;
}

namespace {
std::mutex g_pool_mutex;
std::atomic<WorkerPool*> g_pool{nullptr};

WorkerPool& create_global_pool_locked(size_t workers) {
  WorkerPool* pool = g_pool.load();
  if (pool == nullptr) {
    pool = new WorkerPool(workers);  // lives for the whole process
    g_pool.store(pool);
  }
  return *pool;
}
}  // namespace

size_t request_global_pool(size_t workers) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  return create_global_pool_locked(workers == 0 ? 1 : workers).size();
}

WorkerPool& global_pool() {
  if (WorkerPool* pool = g_pool.load()) return *pool;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  const unsigned logical = std::thread::hardware_concurrency();
  return create_global_pool_locked(logical == 0 ? 1 : logical);
}

}  // namespace quilvane
