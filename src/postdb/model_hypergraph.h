// A model's exons and introns from its position chain, shared by every step
// that compares models exon by exon (the filter's structure rules, the
// splicing-coordination segments, the annotated-form steps).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quilvane {

using Interval = std::pair<int64_t, int64_t>;  // (low, high), genomic

// Consecutive positions (c0, c1), (c2, c3), ... as (min, max) pairs sorted by
// start, then end. Chains hold two positions per exon; a trailing single
// position is not an interval and is ignored.
std::vector<Interval> pair_intervals(std::span<const int64_t> chain);

// (end of exon i, start of exon i + 1) for consecutive exons of a sorted
// exon list; empty for fewer than two exons.
std::vector<Interval> model_introns(std::span<const Interval> exons);

}  // namespace quilvane
