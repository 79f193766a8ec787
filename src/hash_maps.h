// Hashing for the index's lookup maps, and the sharded concurrent map that
// holds the run's novel vertices, edges, genes and transcripts.
//
// The lookup maps of the loaded index hash with fixed seeds (their iteration
// order only depends on what was inserted); the concurrent maps mix in a
// per-map random seed, so nothing may depend on their iteration order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
template <typename Value>
using IntMap = std::unordered_map<int64_t, Value, IntHash>;

// A hash map split into shards, each guarded by its own reader-writer lock.
// A call holds at most one shard lock, and never while it runs code of the
// caller other than the small callbacks documented below. Keys may be looked
// up by any type that `Hash` and `Equal` accept (transparent lookup), which
// must hash equal to the stored key type.
template <typename Key, typename Value, typename Hash, typename Equal = std::equal_to<>>
class ShardedMap {
 public:
  static constexpr size_t kShardCount = 64;

  ShardedMap() : seed_(random_seed()) {
    for (auto& shard : shards_) shard.map = Map(0, SeededHash{seed_}, Equal{});
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value under `key`, or nullopt.
  template <typename K>
  std::optional<Value> find(const K& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  template <typename K>
  bool contains(const K& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.find(key) != shard.map.end();
  }

  // Under the shard's write lock: when `key` is present, update(value&) runs
  // on the stored value; otherwise make() gives the value to insert. Returns a
  // copy of the stored value and whether it was inserted. `make` and `update`
  // must be short and must not touch this map (an id counter increment is the
  // intended use).
  template <typename Make, typename Update>
  std::pair<Value, bool> insert_or_update(const Key& key, Make&& make, Update&& update) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      update(it->second);
      return {it->second, false};
    }
    auto inserted = shard.map.emplace(key, make()).first;
    return {inserted->second, true};
  }

  // Inserts `key` with make() when absent; otherwise leaves the stored value.
  template <typename Make>
  std::pair<Value, bool> find_or_insert(const Key& key, Make&& make) {
    return insert_or_update(key, std::forward<Make>(make), [](Value&) {});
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
      for (const auto& [key, value] : shard.map) fn(key, value);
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
  using Map = std::unordered_map<Key, Value, SeededHash, Equal>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  static uint64_t random_seed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }

  template <typename K>
  size_t shard_index(const K& key) const {
    // High bits pick the shard; the map's buckets use the hash modulo a prime.
    return static_cast<size_t>(SeededHash{seed_}(key) >> 58) % kShardCount;
  }
  template <typename K>
  Shard& shard_of(const K& key) { return shards_[shard_index(key)]; }
  template <typename K>
  const Shard& shard_of(const K& key) const { return shards_[shard_index(key)]; }

  uint64_t seed_;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace quilvane
