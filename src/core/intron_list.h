// The shape a read's intron list keeps through every correction that moves
// its sites. The list is flat, [first intron base, last intron base, ...],
// 1-based, in genomic order, between the read's first and last aligned bases.
// A correction whose result would give an exon or an intron no base (a site
// moved onto or past its neighbour) is not made: every correction asks here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quilvane {

// Whether every intron of `introns` and every exon around them holds at
// least one base: `first_base` before the first intron, one base between two
// introns, one after the last intron up to `last_base`. An odd-sized list
// keeps nothing.
constexpr bool introns_keep_exons(std::span<const int64_t> introns, int64_t first_base, int64_t last_base) {
  if (introns.size() % 2 != 0) return false;
  int64_t exon_start = first_base;  // the first base of the exon before the next intron
  for (size_t i = 0; i < introns.size(); i += 2) {
    const int64_t first = introns[i], last = introns[i + 1];
    if (first <= exon_start || last < first) return false;
    exon_start = last + 1;
  }
  return exon_start <= last_base;
}

// Whether intron `index` (its place among the introns) may become
// [first, last] with the others as they stand: the same test as
// introns_keep_exons over the intron and its two neighbours.
constexpr bool intron_move_keeps_exons(std::span<const int64_t> introns, size_t index, int64_t first, int64_t last,
                                       int64_t first_base, int64_t last_base) {
  if (2 * index + 1 >= introns.size()) return false;
  const int64_t before = index == 0 ? first_base : introns[2 * index - 1] + 1;
  const int64_t after = 2 * index + 2 >= introns.size() ? last_base : introns[2 * index + 2] - 1;
  return before < first && first <= last && last < after;
}

}  // namespace quilvane
