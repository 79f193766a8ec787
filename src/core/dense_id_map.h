// The maps from a run's provisional ids to their final ids: `IdMap`, a node
// map, and `DenseIdMap`, which holds the ids of one counter's range in an
// array. An id without an entry keeps its value (`map_id`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quilvane {

// Provisional id -> final id, per kind; an id without an entry keeps its value.
using IdMap = std::unordered_map<int64_t, int64_t>;
inline int64_t map_id(const IdMap& map, int64_t id) {
  auto found = map.find(id);
  return found == map.end() ? id : found->second;
}

// A map from ids to 64-bit values for ids counted from one counter (a run's
// provisional ids of one kind, the transcript ids): the ids of the range
// given to `reserve_range` sit in one array, 8 bytes an id where a node map
// takes some 40; any other id goes to a node map. The run's final ids of
// its novel objects are held so.
class DenseIdMap {
 public:
  DenseIdMap() = default;
  DenseIdMap(std::initializer_list<IdMap::value_type> entries) {
    for (const auto& [from, to] : entries) emplace(from, to);
  }

  // The array for ids `first` to `last`, when they are at most four times
  // `expected` apart (ids further apart stay in the node map). Entries
  // already held are kept.
  void reserve_range(int64_t first, int64_t last, size_t expected);
  // Adds `from` -> `to` when `from` has no entry yet; true when added.
  bool emplace(int64_t from, int64_t to);
  const int64_t* find(int64_t from) const {
    const uint64_t at = static_cast<uint64_t>(from) - static_cast<uint64_t>(first_);
    if (at < dense_.size() && dense_[at] != kAbsent) return &dense_[at];
    if (others_.empty()) return nullptr;
    auto found = others_.find(from);
    return found == others_.end() ? nullptr : &found->second;
  }
  int64_t* find(int64_t from) { return const_cast<int64_t*>(std::as_const(*this).find(from)); }
  size_t count(int64_t from) const { return find(from) != nullptr ? 1 : 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every entry, in a node map.
  IdMap to_map() const;

 private:
  static constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();
  int64_t first_ = 0;
  std::vector<int64_t> dense_;  // the final id of first_ + i, kAbsent for none
  IdMap others_;
  size_t size_ = 0;
};
inline int64_t map_id(const DenseIdMap& map, int64_t id) {
  const int64_t* found = map.find(id);
  return found == nullptr ? id : *found;
}

}  // namespace quilvane
