// Lists of integers under integer keys, filled once and then only read: the
// keys ascending with their lists side by side in three flat arrays, a
// fraction of the room of a map of vectors. A key's list holds each value
// once, in the order the values were first added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quilvane {

class KeyedLists {
 public:
  // While filling; `seal` makes the lists readable.
  void add(int64_t key, int64_t value) { added_.emplace_back(key, value); }

  void seal() {
    std::stable_sort(added_.begin(), added_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    keys_.clear();
    starts_.clear();
    values_.clear();
    for (size_t run = 0; run < added_.size();) {
      size_t end = run;
      while (end < added_.size() && added_[end].first == added_[run].first) ++end;
      keys_.push_back(added_[run].first);
      starts_.push_back(static_cast<uint32_t>(values_.size()));
      const size_t first = values_.size();
      for (size_t i = run; i < end; ++i)
        if (std::find(values_.begin() + static_cast<std::ptrdiff_t>(first), values_.end(), added_[i].second) ==
            values_.end())
          values_.push_back(added_[i].second);
      run = end;
    }
    starts_.push_back(static_cast<uint32_t>(values_.size()));
    added_ = std::vector<std::pair<int64_t, int64_t>>();
    keys_.shrink_to_fit();
    starts_.shrink_to_fit();
    values_.shrink_to_fit();
  }

  // The key's list; empty when the key has none.
  std::span<const int64_t> find(int64_t key) const {
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (at == keys_.end() || *at != key) return {};
    const size_t k = static_cast<size_t>(at - keys_.begin());
    return std::span<const int64_t>(values_).subspan(starts_[k], starts_[k + 1] - starts_[k]);
  }
  bool contains(int64_t key, int64_t value) const {
    const std::span<const int64_t> list = find(key);
    return std::find(list.begin(), list.end(), value) != list.end();
  }
  bool empty() const { return keys_.empty(); }
  size_t value_count() const { return values_.size(); }
  // Calls visit(key, list) for every key, ascending.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (size_t k = 0; k < keys_.size(); ++k)
      visit(keys_[k], std::span<const int64_t>(values_).subspan(starts_[k], starts_[k + 1] - starts_[k]));
  }

 private:
  std::vector<std::pair<int64_t, int64_t>> added_;
  std::vector<int64_t> keys_;
  std::vector<uint32_t> starts_;  // one per key, and the end
  std::vector<int64_t> values_;
};

}  // namespace quilvane
