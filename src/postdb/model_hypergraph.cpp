/*
 * Pairs a flat position chain into sorted exons, whose neighbours then bound the introns.
 */
#include "postdb/model_hypergraph.h"

#include <algorithm>

namespace quilvane {

std::vector<Interval> pair_intervals(std::span<const int64_t> chain) {
  std::vector<Interval> exons;
  exons.reserve(chain.size() / 2);
  for (size_t i = 0; i + 1 < chain.size(); i += 2) {
    // A descending chain 400, 300, 200, 100 gives (300, 400), (100, 200), which the sort swaps.
    exons.emplace_back(std::min(chain[i], chain[i + 1]), std::max(chain[i], chain[i + 1]));
  }
  std::sort(exons.begin(), exons.end());
  return exons;
}

std::vector<Interval> model_introns(std::span<const Interval> exons) {
  std::vector<Interval> introns;
  // For an empty list the unsigned size() - 1 below would wrap to a huge reserve.
  if (exons.size() < 2) return introns;
  introns.reserve(exons.size() - 1);
  for (size_t i = 0; i + 1 < exons.size(); ++i) introns.emplace_back(exons[i].second, exons[i + 1].first);
  return introns;
}

}  // namespace quilvane
