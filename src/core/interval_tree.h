// Overlap queries over closed genomic intervals: an implicit interval tree
// (a sorted array read as a balanced binary tree, each node augmented with
// the largest end in its subtree) and `KeyedIntervalTrees`, one such tree per
// key text (chromosome, or chromosome and strand) built in one step.
//
// Coordinates are signed 32-bit; the index loader refuses larger positions
// before they get here. Queries allocate nothing: they walk the array with a
// fixed-size stack and hand each hit to a visitor.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_maps.h"

namespace quilvane {

// One closed interval [first, last] (first <= last) with the index of its payload.
struct TreeInterval {
  int32_t first = 0;
  int32_t last = 0;
  uint32_t payload = 0;
};

struct IntervalTree {
  // One record per interval, so that a step of the walk touches one cache
  // line rather than an interval and its subtree maximum apart.
  struct Node {
    int32_t first = 0;
    int32_t last = 0;
    uint32_t payload = 0;
    int32_t max_last = 0;  // the largest `last` of the node's subtree
  };
  std::vector<Node> nodes;  // sorted by (first, last, payload)
};

// Sorts the intervals and computes the subtree maxima.
IntervalTree build_interval_tree(std::vector<TreeInterval> intervals);

inline bool fits_tree_coordinate(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Calls visit(payload index) for every interval with first <= qhi and
// last >= qlo. The order is the tree's walk order, not a positional order.
template <typename Visit>
void visit_overlaps(const IntervalTree& tree, int32_t qlo, int32_t qhi, Visit&& visit) {
  if (tree.nodes.empty() || qlo > qhi) return;
  // Node `mid` of range [lo, hi) is lo + (hi - lo) / 2; its subtrees are the
  // two halves. At most one pending right half per level stays on the stack,
  // so 64 slots cover any 32-bit count.
  std::array<std::pair<uint32_t, uint32_t>, 64> stack;
  size_t depth = 0;
  stack[depth++] = {0u, static_cast<uint32_t>(tree.nodes.size())};
  while (depth > 0) {
    const auto [lo, hi] = stack[--depth];
    if (lo >= hi) continue;
    const uint32_t mid = lo + (hi - lo) / 2;
    const IntervalTree::Node& node = tree.nodes[mid];
    if (node.max_last < qlo) continue;  // everything below ends before the query
    if (node.first <= qhi) {
      stack[depth++] = {mid + 1, hi};  // right half starts at or after node.first
      if (node.last >= qlo) visit(node.payload);
    }
    stack[depth++] = {lo, mid};
  }
}

// Per-key interval trees over payloads. Intervals are added under a key and
// become visible to queries once `build` has run; later additions wait for
// the next build.
template <typename Payload>
class KeyedIntervalTrees {
 public:
  // Adds [min(lo, hi), max(lo, hi)] under `key` and marks the trees unbuilt.
  void add(std::string_view key, int32_t lo, int32_t hi, Payload payload) {
    auto it = keys_.find(key);
    if (it == keys_.end()) it = keys_.emplace(std::string(key), Keyed{}).first;
    Keyed& keyed = it->second;
    if (lo > hi) std::swap(lo, hi);
    keyed.pending.push_back({lo, hi, static_cast<uint32_t>(keyed.payloads.size())});
    keyed.payloads.push_back(std::move(payload));
    built_ = false;
  }

  // (Re)builds every key's tree from all intervals added so far.
  void build() {
    for (auto& [key, keyed] : keys_) keyed.tree = build_interval_tree(keyed.pending);
    built_ = true;
  }

  bool built() const { return built_; }
  size_t key_count() const { return keys_.size(); }
  // Intervals added under `key` (built or not).
  size_t interval_count(std::string_view key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.pending.size();
  }

  // Calls visit(const Payload&) for each interval of the key's tree that
  // overlaps the closed range [min(qlo, qhi), max(qlo, qhi)].
  template <typename Visit>
  void visit(std::string_view key, int64_t qlo, int64_t qhi, Visit&& visit_payload) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    if (qlo > qhi) std::swap(qlo, qhi);
    // Query bounds outside the 32-bit range still overlap every stored interval they cover.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (qhi < kMin || qlo > kMax) return;
    const Keyed& keyed = it->second;
    visit_overlaps(keyed.tree, static_cast<int32_t>(std::max(qlo, kMin)), static_cast<int32_t>(std::min(qhi, kMax)),
                   [&](uint32_t payload) { visit_payload(keyed.payloads[payload]); });
  }

  // Appends copies of the overlapping payloads to `out` (cleared first), so a
  // caller that keeps `out` allocates only while it grows.
  void query_into(std::string_view key, int64_t qlo, int64_t qhi, std::vector<Payload>& out) const {
    out.clear();
    visit(key, qlo, qhi, [&](const Payload& payload) { out.push_back(payload); });
  }

  std::vector<Payload> query(std::string_view key, int64_t qlo, int64_t qhi) const {
    std::vector<Payload> out;
    query_into(key, qlo, qhi, out);
    return out;
  }

 private:
  struct Keyed {
    std::vector<TreeInterval> pending;  // in the order of adding
    std::vector<Payload> payloads;      // indexed by TreeInterval::payload
    IntervalTree tree;
  };
  TextMap<Keyed> keys_;
  bool built_ = false;
};

}  // namespace quilvane
