/*
 * Sorts intervals into one array, then fills each node's subtree maximum from the leaves up, which
 * is what lets visit_overlaps skip whole ranges.
 */
#include "core/interval_tree.h"

#include <algorithm>

namespace quilvane {

namespace {
// Fills max_last for the implicit subtree over [lo, hi) and returns its maximum.
int32_t fill_subtree_max(IntervalTree& tree, uint32_t lo, uint32_t hi) {
  if (lo >= hi) return std::numeric_limits<int32_t>::min();
  // Must stay the midpoint visit_overlaps uses, or it would prune by another range's maximum.
  // Three nodes: [0, 3) has root 1 and leaves 0 and 2.
  const uint32_t mid = lo + (hi - lo) / 2;
  const int32_t left = fill_subtree_max(tree, lo, mid);
  const int32_t right = fill_subtree_max(tree, mid + 1, hi);
  const int32_t best = std::max({tree.nodes[mid].last, left, right});
  tree.nodes[mid].max_last = best;
  return best;
}
}  // namespace

IntervalTree build_interval_tree(std::vector<TreeInterval> intervals) {
  std::sort(intervals.begin(), intervals.end(), [](const TreeInterval& a, const TreeInterval& b) {
    // Breaking ties down to the payload makes the array independent of input order.
    if (a.first != b.first) return a.first < b.first;
    if (a.last != b.last) return a.last < b.last;
    return a.payload < b.payload;
  });
  IntervalTree tree;
  tree.nodes.reserve(intervals.size());
  for (const TreeInterval& interval : intervals)
    tree.nodes.push_back({interval.first, interval.last, interval.payload, interval.last});
  fill_subtree_max(tree, 0, static_cast<uint32_t>(tree.nodes.size()));
  return tree;
}

}  // namespace quilvane
