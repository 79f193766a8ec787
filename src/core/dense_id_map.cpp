// The final ids of a run's novel objects, held in one array over the range of
// their provisional ids.
#include "core/dense_id_map.h"

namespace quilvane {

void DenseIdMap::reserve_range(int64_t first, int64_t last, size_t expected) {
  if (last < first) return;
  // Subtracted as unsigned, since `last - first` in int64_t can overflow for ids of opposite sign.
  const uint64_t width = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  if (width >= (uint64_t{1} << 40)) return;
  const uint64_t span = width + 1;
  // Integer division lets the span run a little past four times `expected`: with 10 expected, 43
  // ids pass (43 / 4 = 10) and 44 do not.
  if (span / 4 > expected) return;
  const IdMap held = to_map();
  first_ = first;
  dense_.assign(static_cast<size_t>(span), kAbsent);
  others_ = IdMap();
  size_ = 0;
  for (const auto& [from, to] : held) emplace(from, to);
}

bool DenseIdMap::emplace(int64_t from, int64_t to) {
  // An id below `first_` wraps to a huge offset, so the one size test rejects both sides.
  const uint64_t at = static_cast<uint64_t>(from) - static_cast<uint64_t>(first_);
  if (at < dense_.size() && to != kAbsent) {
    // An id in the array's range can still sit in `others_`, when its value equals `kAbsent`.
    if (dense_[at] != kAbsent || (!others_.empty() && others_.count(from) != 0)) return false;
    dense_[at] = to;
    ++size_;
    return true;
  }
  if (find(from) != nullptr) return false;
  others_.emplace(from, to);
  ++size_;
  return true;
}

IdMap DenseIdMap::to_map() const {
  IdMap out = others_;
  for (size_t i = 0; i < dense_.size(); ++i)
    if (dense_[i] != kAbsent) out.emplace(static_cast<int64_t>(static_cast<uint64_t>(first_) + i), dense_[i]);
  return out;
}

}  // namespace quilvane
