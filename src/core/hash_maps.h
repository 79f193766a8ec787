// Hashing for the index's lookup maps, and the sharded concurrent map that
// holds the run's novel vertices, edges, genes and transcripts.
//
// The lookup maps of the loaded index hash with fixed seeds (their iteration
// order only depends on what was inserted); the concurrent maps mix in a
// per-map random seed, so nothing may depend on their iteration order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quilvane {

// The finaliser of splitmix64: a cheap full-avalanche mix of one word.
inline uint64_t hash_mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline uint64_t hash_combine(uint64_t seed, uint64_t value) {
  return hash_mix(seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)));
}

inline uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

struct IntHash {
  size_t operator()(int64_t value) const { return static_cast<size_t>(hash_mix(static_cast<uint64_t>(value))); }
};

// Texts as keys, looked up by std::string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return static_cast<size_t>(hash_text(text)); }
  size_t operator()(const std::string& text) const { return static_cast<size_t>(hash_text(text)); }
  size_t operator()(const char* text) const { return static_cast<size_t>(hash_text(text)); }
};

// A list of ids as a key (sorted edge-id lists of transcripts).
struct IdListHash {
  using is_transparent = void;
  size_t operator()(std::span<const int64_t> ids) const {
    uint64_t h = ids.size();
    for (int64_t id : ids) h = hash_combine(h, static_cast<uint64_t>(id));
    return static_cast<size_t>(h);
  }
  size_t operator()(const std::vector<int64_t>& ids) const { return (*this)(std::span<const int64_t>(ids)); }
};
struct IdListEqual {
  using is_transparent = void;
  bool operator()(std::span<const int64_t> a, std::span<const int64_t> b) const {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
};

// A zero-filled array of trivially copyable records for large random-access
// tables (the known-edge slots, the novel maps' filters). On Linux, arrays of
// 2 MiB and more ask for transparent huge pages: random probes into tens of
// MiB otherwise miss the TLB as well as the cache on nearly every access.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t size) : size_(size) {
    if (size == 0) return;
    const size_t bytes = size * sizeof(T);
    void* memory = nullptr;
    if (bytes >= kHugePage) {
      memory = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
#if defined(__linux__)
      if (memory != nullptr) madvise(memory, (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    } else {
      memory = std::malloc(bytes);
    }
    if (memory == nullptr) throw std::bad_alloc();
    std::memset(memory, 0, bytes);
    data_.reset(static_cast<T*>(memory));
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  struct Free {
    void operator()(T* memory) const { std::free(memory); }
  };
  std::unique_ptr<T[], Free> data_;
  size_t size_ = 0;
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
template <typename Value>
using IntMap = std::unordered_map<int64_t, Value, IntHash>;

// Adds every id of `source` to `target` (a set of transcript ids grown
// round by round).
inline void extend_id_set(std::unordered_set<int64_t, IntHash>& target,
                          const std::unordered_set<int64_t, IntHash>& source) {
  target.insert(source.begin(), source.end());
}

// One shard's table: insert-only open addressing (linear probing) over slots
// that hold the key, the value and the key's hash. A lookup reads one run of
// slots where a node map reads a bucket, the node before the bucket's first
// and the node itself; the stored hash settles nearly every mismatch without
// comparing keys. At most 7/10 of the slots are used.
template <typename Key, typename Value, typename Equal>
class FlatTable {
 public:
  template <typename K>
  const std::pair<Key, Value>* find(const K& key, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const uint64_t tag = hash | 1;
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(hash >> 1) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.tag == 0) return nullptr;
      if (slot.tag == tag && Equal{}(slot.entry.first, key)) return &slot.entry;
    }
  }
  template <typename K>
  std::pair<Key, Value>* find(const K& key, uint64_t hash) {
    return const_cast<std::pair<Key, Value>*>(std::as_const(*this).find(key, hash));
  }

  // Adds a key that is not present.
  std::pair<Key, Value>& insert(const Key& key, Value value, uint64_t hash) {
    if ((size_ + 1) * 10 > slots_.size() * 7) grow();
    ++size_;
    return place(hash | 1, std::pair<Key, Value>(key, std::move(value)));
  }

  size_t size() const { return size_; }

  // Room for `entries` keys without growing.
  void reserve(size_t entries) {
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while (entries * 10 > slots * 7) slots *= 2;
    if (slots == slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(slots);
    for (Slot& slot : old)
      if (slot.tag != 0) place(slot.tag, std::move(slot.entry));
  }

  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_)
      if (slot.tag != 0) fn(slot.entry.first, slot.entry.second);
  }

 private:
  struct Slot {
    uint64_t tag = 0;  // the key's hash with the low bit set; 0 = empty
    std::pair<Key, Value> entry;
  };

  std::pair<Key, Value>& place(uint64_t tag, std::pair<Key, Value>&& entry) {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(tag >> 1) & mask;
    while (slots_[at].tag != 0) at = (at + 1) & mask;
    slots_[at].tag = tag;
    slots_[at].entry = std::move(entry);
    return slots_[at].entry;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    // The slot index skips the hash's low bit, which the tag forces, so
    // the tag alone places an entry again.
    for (Slot& slot : old)
      if (slot.tag != 0) place(slot.tag, std::move(slot.entry));
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t size_ = 0;
};

// Integer id -> value over one FlatTable: a slot in one array where a node
// map allocates (and at its end frees) a node per id, for the run's per-read
// tallies and id look-ups. Slot order, the only iteration order, follows the
// fixed hash, so it depends only on what was inserted.
template <typename Value>
class FlatIdMap {
 public:
  const Value* find(int64_t id) const {
    const auto* entry = table_.find(id, hash_of(id));
    return entry == nullptr ? nullptr : &entry->second;
  }
  Value* find(int64_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }
  bool contains(int64_t id) const { return find(id) != nullptr; }

  // The value under `id`, value-initialised when absent. The reference holds
  // until the next insertion.
  Value& operator[](int64_t id) {
    const uint64_t hash = hash_of(id);
    if (auto* entry = table_.find(id, hash)) return entry->second;
    return table_.insert(id, Value{}, hash).second;
  }
  // Adds `id` with `value` when absent; true when it was added.
  bool insert(int64_t id, Value value = Value{}) {
    const uint64_t hash = hash_of(id);
    if (table_.find(id, hash) != nullptr) return false;
    table_.insert(id, std::move(value), hash);
    return true;
  }

  size_t size() const { return table_.size(); }
  bool empty() const { return table_.size() == 0; }
  void reserve(size_t entries) { table_.reserve(entries); }
  template <typename Fn>
  void for_each(Fn&& fn) const {
    table_.for_each(fn);
  }

 private:
  static uint64_t hash_of(int64_t id) { return hash_mix(static_cast<uint64_t>(id)); }
  FlatTable<int64_t, Value, std::equal_to<>> table_;
};
using FlatIdSet = FlatIdMap<uint8_t>;

// A hash map split into shards, each guarded by its own reader-writer lock.
// A bit filter over the hashes of every key ever inserted answers most
// lookups of absent keys (the common case when classification probes for
// novel sites near a read's splice sites) without a lock or a node visit:
// a key's bit is set under its shard's write lock before the key is stored,
// so a lookup that could see the key also sees its bit.
// A call holds at most one shard lock, and never while it runs code of the
// caller other than the small callbacks documented below. Keys may be looked
// up by any type that `Hash` and `Equal` accept (transparent lookup), which
// must hash equal to the stored key type.
template <typename Key, typename Value, typename Hash, typename Equal = std::equal_to<>>
class ShardedMap {
 public:
  static constexpr size_t kShardCount = 64;

  ShardedMap() : seed_(random_seed()), filter_(kFilterBits / 64) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value under `key`, or nullopt.
  template <typename K>
  std::optional<Value> find(const K& key) const {
    const uint64_t hash = seeded_hash(key);
    if (!filter_has(hash)) return std::nullopt;
    const Shard& shard = shards_[shard_index(hash)];
    std::shared_lock lock(shard.mutex);
    const auto* entry = shard.map.find(key, hash);
    if (entry == nullptr) return std::nullopt;
    return entry->second;
  }

  template <typename K>
  bool contains(const K& key) const {
    const uint64_t hash = seeded_hash(key);
    if (!filter_has(hash)) return false;
    const Shard& shard = shards_[shard_index(hash)];
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key, hash) != nullptr;
  }

  // False when `key` was never inserted; true may be wrong (about one key in
  // 2^26 / size() shares a bit). Takes no lock.
  template <typename K>
  bool may_contain(const K& key) const {
    return filter_has(seeded_hash(key));
  }

  // Under the shard's write lock: when `key` is present, update(value&) runs
  // on the stored value; otherwise make() gives the value to insert. Returns a
  // copy of the stored value and whether it was inserted. `make` and `update`
  // must be short and must not touch this map (an id counter increment is the
  // intended use).
  template <typename Make, typename Update>
  std::pair<Value, bool> insert_or_update(const Key& key, Make&& make, Update&& update) {
    const uint64_t hash = seeded_hash(key);
    Shard& shard = shards_[shard_index(hash)];
    std::unique_lock lock(shard.mutex);
    if (auto* entry = shard.map.find(key, hash)) {
      update(entry->second);
      return {entry->second, false};
    }
    filter_set(hash);
    return {shard.map.insert(key, make(), hash).second, true};
  }

  // Inserts `key` with make() when absent; otherwise leaves the stored value.
  template <typename Make>
  std::pair<Value, bool> find_or_insert(const Key& key, Make&& make) {
    return insert_or_update(key, std::forward<Make>(make), [](Value&) {});
  }

  // Drops every entry. No other thread may use the map meanwhile.
  void clear() {
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.map = Map{};
    }
    if (!filter_.empty()) std::memset(filter_.data(), 0, filter_.size() * sizeof(uint64_t));
  }

  size_t size() const {
    size_t total = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }
  bool empty() const { return size() == 0; }

  // Visits every entry, one shard at a time under its read lock. The order is
  // not defined.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      shard.map.for_each(fn);
    }
  }

  // Copies of every entry (order not defined).
  std::vector<std::pair<Key, Value>> snapshot() const {
    std::vector<std::pair<Key, Value>> entries;
    for_each([&](const Key& key, const Value& value) { entries.emplace_back(key, value); });
    return entries;
  }

 private:
  struct SeededHash {
    using is_transparent = void;
    uint64_t seed = 0;
    template <typename K>
    size_t operator()(const K& key) const {
      return static_cast<size_t>(hash_mix(static_cast<uint64_t>(Hash{}(key)) ^ seed));
    }
  };
  using Map = FlatTable<Key, Value, Equal>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  static uint64_t random_seed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }

  // The filter's size: 8 MiB.
  static constexpr size_t kFilterBits = size_t{1} << 26;

  template <typename K>
  uint64_t seeded_hash(const K& key) const {
    return static_cast<uint64_t>(SeededHash{seed_}(key));
  }
  static size_t shard_index(uint64_t hash) {
    // High bits pick the shard, low bits the filter bit and the slot.
    return static_cast<size_t>(hash >> 58) % kShardCount;
  }
  bool filter_has(uint64_t hash) const {
    const size_t bit = static_cast<size_t>(hash) & (kFilterBits - 1);
    const uint64_t word = std::atomic_ref<const uint64_t>(filter_[bit / 64]).load(std::memory_order_relaxed);
    return (word >> (bit % 64)) & 1;
  }
  void filter_set(uint64_t hash) {
    const size_t bit = static_cast<size_t>(hash) & (kFilterBits - 1);
    std::atomic_ref<uint64_t> word(filter_[bit / 64]);
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if ((word.load(std::memory_order_relaxed) & mask) == 0) word.fetch_or(mask, std::memory_order_relaxed);
  }

  uint64_t seed_;
  ZeroedArray<uint64_t> filter_;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace quilvane
