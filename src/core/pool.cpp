#include "core/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/strfmt.h"

namespace quilvane {

Status check_thread_count(uint64_t threads) {
  if (threads <= kMaxThreads) return ok_status();
  return CoreError::make(ErrorKind::Configuration, strfmt("threads must be at most {}", kMaxThreads));
}

namespace {

// Time spent inside chunks by the threads of one arena slot, on a cache line
// of its own so that workers never write to a shared one.
struct alignas(64) SlotTime {
  std::atomic<uint64_t> nanoseconds{0};
};

// How deep the thread is in timed work: chunks it runs while inside another
// (nested loops, stolen chunks while it waits) are part of the outer one.
thread_local int t_busy_depth = 0;

// Adds the time of the enclosing scope to the running thread's slot, the
// last one for a thread without a slot, when the scope is the outermost.
class BusyTimer {
 public:
  explicit BusyTimer(std::vector<SlotTime>& slots) {
    if (t_busy_depth++ > 0) return;
    slots_ = &slots;
    started_ = std::chrono::steady_clock::now();
  }
  ~BusyTimer() {
    --t_busy_depth;
    if (slots_ == nullptr) return;
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const int slot = tbb::this_task_arena::current_thread_index();
    const size_t last = slots_->size() - 1;
    const size_t index = slot >= 0 && static_cast<size_t>(slot) < last ? static_cast<size_t>(slot) : last;
    (*slots_)[index].nanoseconds.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
        std::memory_order_relaxed);
  }
  BusyTimer(const BusyTimer&) = delete;
  BusyTimer& operator=(const BusyTimer&) = delete;

 private:
  std::vector<SlotTime>* slots_ = nullptr;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(size_t workers) : arena(static_cast<int>(workers)), busy(workers + 1) {}
  tbb::task_arena arena;
  std::vector<SlotTime> busy;  // one per arena slot, plus one for threads outside them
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
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain), [&](const tbb::blocked_range<size_t>& range) {
      BusyTimer timer(impl_->busy);
      body(range.begin(), range.end());
    });
  });
}

void WorkerPool::run(const std::function<void()>& task) {
  impl_->arena.execute([&] {
    BusyTimer timer(impl_->busy);
    task();
  });
}

double WorkerPool::busy_seconds() const {
  uint64_t nanoseconds = 0;
  for (const SlotTime& slot : impl_->busy) nanoseconds += slot.nanoseconds.load(std::memory_order_relaxed);
  return static_cast<double>(nanoseconds) * 1e-9;
}

double thread_cpu_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void name_current_thread(const char* name) {
  char shown[16] = {};
  for (size_t i = 0; i + 1 < sizeof shown && name[i] != '\0'; ++i) shown[i] = name[i];
  pthread_setname_np(pthread_self(), shown);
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
