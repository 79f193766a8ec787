// Live run-database handles. Python holds plain integers; every call looks its
// handle up here and keeps the database alive for the call's duration, so a
// stale or foreign integer is refused instead of followed. Handles are never
// reused. Each database carries a reader-writer lock: reading steps share it,
// the steps that change the database hold it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace quilvane {

template <typename Database>
class HandleRegistry {
 public:
  struct Entry {
    explicit Entry(std::unique_ptr<Database> db) : database(std::move(db)) {}
    std::unique_ptr<Database> database;
    std::shared_mutex lock;
  };

  // Registers a database and returns its new handle (never 0).
  uint64_t add(std::unique_ptr<Database> database) {
    auto entry = std::make_shared<Entry>(std::move(database));
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t handle = ++last_handle_;
    entries_.emplace(handle, std::move(entry));
    return handle;
  }

  // The entry of a live handle, or null. The returned pointer keeps the
  // database alive even if the handle is removed meanwhile.
  std::shared_ptr<Entry> find(uint64_t handle) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }

  // Forgets a handle; the database is freed when the last call using it
  // returns. Never waits for those calls. False when the handle is not live.
  bool remove(uint64_t handle) {
    std::shared_ptr<Entry> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = entries_.find(handle);
      if (it == entries_.end()) return false;
      dropped = std::move(it->second);
      entries_.erase(it);
    }
    return true;  // `dropped` releases its share outside the registry's lock
  }

  size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  uint64_t last_handle_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace quilvane
