/*
 * Extends spliced alignments by one annotated exon at either genomic end, using the read's
 * soft-clipped bases as evidence. For each annotated boundary near the alignment's end, the rescue
 * builds a query from the clip and a reference from the exon across the intron, both running
 * outward from the junction, scores them by dynamic programming and keeps the best accepted
 * candidate. The winner changes the caller's introns, start or end and shortens the clip; the low
 * end goes first, so the high end sees any intron just added. A separate per-target table bounds
 * how far starts can move down, and its margins depend on the same constants as the rescue.
 */
#include "ingest/terminal_rescue.h"

#include <algorithm>
#include <limits>

namespace quilvane {

namespace {
constexpr int64_t kBoundarySlack = 5;
// Used twice: as the fewest read bases worth aligning and as the fewest new exon bases an accepted
// alignment must place.
constexpr int64_t kMinClip = 12;
// Caps the query, and with it the alignment table; a longer clip is represented by the bases
// nearest the junction.
constexpr int64_t kMaxQuery = 400;
constexpr int64_t kReferencePad = 20;

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Length of the aligned block next to the clips at one end: skipping S and H,
// the next operation when it is M, = or X.
uint32_t edge_block(CigarView cigar, bool from_end) {
  // Only the first operation past the clips counts. An insertion there, or a CIGAR of nothing but
  // clips, gives 0, which rules out boundaries that lie inside the aligned block.
  const size_t n = cigar.size();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t entry = from_end ? cigar[n - 1 - k] : cigar[k];
    const uint32_t op = cigar_op(entry);
    if (op == kCigarSoftClip || op == kCigarHardClip) continue;
    return cigar_is_aligned_match(op) ? cigar_len(entry) : 0;
  }
  return 0;
}

// The best-scoring accepted alignment of a clip to the candidate exons at one
// end of the read; of equal scores the first offered is kept.
struct BestClip {
  bool found = false;
  int64_t exon_edge = 0;  // the exon's far end: where the rescued read now starts or ends
  int64_t boundary = 0;   // the read's boundary the exon was found at
  int64_t extra = 0;      // exon bases aligned beyond the gap
  int64_t shift = 0;
  uint64_t query_used = 0;
  int32_t score = 0;

  // Reference bases that merely fill the gap between the boundary and the alignment are no
  // evidence for the exon, so they are subtracted first: with a gap of 3 and 14 reference bases
  // used, 11 remain and the candidate is refused.
  void offer(const ClipAlignment& aligned, size_t gap_size, int64_t edge, int64_t at, int64_t clip_shift) {
    const int64_t beyond_gap =
        std::max<int64_t>(static_cast<int64_t>(aligned.reference_used) - static_cast<int64_t>(gap_size), 0);
    if (!clip_alignment_accepted(aligned, beyond_gap)) return;
    if (found && aligned.score <= score) return;
    found = true;
    exon_edge = edge, boundary = at, extra = beyond_gap, shift = clip_shift;
    query_used = aligned.query_used;
    score = aligned.score;
  }

  // The clip left once the aligned query bases joined the exon.
  uint32_t remaining_clip(uint32_t clip) const {
    // A positive shift lent aligned bases to the query, so they are added back before subtracting:
    // clip 30, shift 2 and 32 query bases used leave 0.
    const int64_t left = static_cast<int64_t>(clip) + std::max<int64_t>(shift, 0) - static_cast<int64_t>(query_used);
    return static_cast<uint32_t>(std::max<int64_t>(left, 0));
  }
};

}  // namespace

bool clip_alignment_accepted(const ClipAlignment& alignment, int64_t extra) {
  // The score is clamped at 0 before the cast, since a negative value would become a huge unsigned
  // limit. A score of 12 allows up to 24 reference bases.
  return extra >= kMinClip && alignment.score >= 10 &&
         alignment.reference_used <= 2 * static_cast<uint64_t>(std::max(alignment.score, 0));
}

std::atomic<uint64_t>& low_end_rescue_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::atomic<uint64_t>& high_end_rescue_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

TerminalExonIndex build_terminal_exon_index(std::span<const AnnotatedIntron> introns) {
  return TerminalExonIndex{build_annotated_intron_lists(introns)};
}

TerminalExonIndex build_terminal_exon_index(const AnnotationIndex& index) {
  return build_terminal_exon_index(annotated_introns(index));
}

RescueReach::RescueReach(const TerminalExonIndex& index, std::span<const std::string> target_names)
    : by_target_(target_names.size()) {
  if (!index.introns) return;
  for (size_t target = 0; target < target_names.size(); ++target) {
    const auto found = index.introns->by_chromosome.find(target_names[target]);
    if (found == index.introns->by_chromosome.end()) continue;
    std::vector<std::pair<int64_t, int64_t>> introns;  // (last base, first base)
    // Both strands go into one list, because the lookup is given no strand and its bound must hold
    // for either.
    for (const AnnotatedIntronLists::Strand& strand : found->second)
      strand.starts_by_end.for_each([&](int64_t last, std::span<const int64_t> firsts) {
        for (int64_t first : firsts) introns.emplace_back(last, first);
      });
    std::sort(introns.begin(), introns.end());
    Chromosome& lists = by_target_[target];
    lists.ends.resize(introns.size());
    lists.lowest.resize(introns.size());
    int64_t lowest = std::numeric_limits<int64_t>::max();
    // Running from the back makes each entry a suffix minimum: introns (last, first) of (200,
    // 150), (300, 100), (400, 350) give 100, 100, 350. One binary search then covers every later
    // intron.
    for (size_t k = introns.size(); k-- > 0;) {
      lowest = std::min(lowest, introns[k].second);
      lists.ends[k] = introns[k].first;
      lists.lowest[k] = lowest;
    }
  }
}

int64_t RescueReach::lowest_start(int32_t target, int64_t aligned_start) const {
  if (target < 0 || static_cast<size_t>(target) >= by_target_.size()) return aligned_start;
  const Chromosome& lists = by_target_[static_cast<size_t>(target)];
  // The rescue looks for introns ending up to kBoundarySlack + 1 bases
  // before the start, and places at most the query and its pad of exon
  // bases before the intron.
  const auto at = std::lower_bound(lists.ends.begin(), lists.ends.end(), aligned_start - kBoundarySlack - 1);
  if (at == lists.ends.end()) return aligned_start;
  const int64_t lowest = lists.lowest[static_cast<size_t>(at - lists.ends.begin())];
  // One rescue places at most 420 exon bases before the intron; the margin of 840 is twice that.
  // It must stay at least as large as the reference window fetched in the rescue.
  return std::min(aligned_start, lowest - 2 * (kMaxQuery + kReferencePad));
}

ClipAlignment align_clip_to_exon(std::string_view query, std::string_view reference) {
  const size_t m = query.size(), r = reference.size();
  thread_local std::vector<int32_t> previous, current;
  // The buffers keep their capacity between calls on a thread. Stale values do no harm, as each
  // cell is written before it is read.
  previous.resize(r + 1);
  current.resize(r + 1);
  ClipAlignment best;
  auto visit = [&](size_t i, size_t j, int32_t value) {
    // Any cell may end the alignment, which leaves the far end free. The best starts at score 0,
    // so a hopeless clip yields 0 rather than a negative score; ties go to the longer reference
    // stretch.
    if (value > best.score || (value == best.score && j > best.reference_used)) best = {i, value, j};
  };
  for (size_t j = 0; j <= r; ++j) {
    // Skipped leading bases cost 2 each, which anchors the alignment at the junction.
    previous[j] = -2 * static_cast<int32_t>(j);
    visit(0, j, previous[j]);
  }
  for (size_t i = 1; i <= m; ++i) {
    current[0] = -2 * static_cast<int32_t>(i);
    visit(i, 0, current[0]);
    const char q = upper(query[i - 1]);
    for (size_t j = 1; j <= r; ++j) {
      const int32_t s = (q != 'N' && q == upper(reference[j - 1])) ? 1 : -2;
      current[j] = std::max({previous[j - 1] + s, previous[j] - 2, current[j - 1] - 2});
      visit(i, j, current[j]);
    }
    std::swap(previous, current);
  }
  return best;
}

TerminalRescueResult rescue_terminal_exon(const TerminalExonIndex& index, const AlignmentView& alignment,
                                          std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                          std::vector<int64_t>& introns, int64_t& start, int64_t& end) {
  TerminalRescueResult result;
  const ClipLengths clips = soft_clip_lengths(alignment.cigar);
  // Set before the early returns, so a read that is not rescued still reports its original clips.
  result.leading_clip = clips.leading;
  result.trailing_clip = clips.trailing;
  if (!index.introns) return result;
  auto entry = index.introns->by_chromosome.find(chromosome);
  if (entry == index.introns->by_chromosome.end() || minus > 1) return result;
  const AnnotatedIntronLists::Strand& strand = entry->second[minus];
  const uint32_t first_block = edge_block(alignment.cigar, false);
  const uint32_t last_block = edge_block(alignment.cigar, true);
  const SequenceView& bases = alignment.sequence;
  const int64_t n = bases.length;
  std::string query, reference;

  if (!strand.starts_by_end.empty()) {
    BestClip best;
    for (int64_t c = start - kBoundarySlack; c <= start + kBoundarySlack; ++c) {
      const std::span<const int64_t> starts = strand.starts_by_end.find(c - 1);
      if (starts.empty()) continue;
      const int64_t shift = c - start;
      // For a boundary inside the alignment, the bases before it must come from the first aligned
      // block; otherwise read and reference offsets would not correspond.
      if (static_cast<int64_t>(first_block) < shift) continue;
      const int64_t q = static_cast<int64_t>(result.leading_clip) + std::max<int64_t>(shift, 0);
      // A clip reaching past the stored bases (none stored) cannot be aligned.
      if (q < kMinClip || q > n) continue;
      const int64_t length = std::min(q, kMaxQuery);
      query.clear();
      // Read backwards from the junction, without complementing; gap and exon are reversed
      // likewise, so index 0 is the base nearest the junction on both sides.
      for (int64_t i = q - 1; i >= q - length; --i) query.push_back(bases.base(i));
      std::string gap;
      // The boundary lies before the alignment, so the clip must first cover bases c to start - 1
      // before reaching the other exon.
      if (c < start) {
        auto fetched = fetch_reference_region(genome, chromosome, c - 1, start - 1);
        if (!fetched.ok() || holds_unknown_base(fetched.value())) continue;
        gap.assign(fetched.value().rbegin(), fetched.value().rend());
      }
      for (int64_t s : starts) {
        // The new intron ends at c - 1, so the read's first intron must begin after c to leave at
        // least one exon base between them.
        if (!introns.empty() && introns.front() <= c) continue;
        // Fetch bounds are 0-based and half-open while s is 1-based, so this yields the length +
        // 20 bases ending just before the intron, cut at the chromosome start. The pad leaves room
        // for reference gaps.
        auto exon = fetch_reference_region(genome, chromosome, std::max<int64_t>(s - length - 21, 0), s - 1);
        if (!exon.ok() || holds_unknown_base(exon.value())) continue;
        reference = gap;
        reference.append(exon.value().rbegin(), exon.value().rend());
        best.offer(align_clip_to_exon(query, reference), gap.size(), s, c, shift);
      }
    }
    if (best.found) {
      // The list is flat, a first and a last base per intron in ascending order, so the pair goes
      // in front.
      introns.insert(introns.begin(), {best.exon_edge, best.boundary - 1});
      // With the intron starting at 1000 and 15 exon bases placed, the read now starts at 985.
      start = best.exon_edge - best.extra;
      result.leading_clip = best.remaining_clip(result.leading_clip);
      result.low_end_rescued = true;
      low_end_rescue_count().fetch_add(1, std::memory_order_relaxed);
      // The low end is the 5' end only on the plus strand. The two clip bases touching the new
      // start must be GG and the genome before it must not be; a failed lookup counts as not GG.
      if (minus == 0) {
        const int64_t k = result.leading_clip;
        if (k < 2 || k > n) {
          result.cap_verdict = 0;
        } else if (upper(bases.base(k - 2)) == 'G' && upper(bases.base(k - 1)) == 'G') {
          auto before = fetch_reference_region(genome, chromosome, start - 3, start - 1);
          const bool templated = before.ok() && before.value() == "GG";
          result.cap_verdict = templated ? 0 : 1;
        } else {
          result.cap_verdict = 0;
        }
      }
    }
  }

  if (!strand.ends_by_start.empty()) {
    BestClip best;
    for (int64_t d = end - kBoundarySlack; d <= end + kBoundarySlack; ++d) {
      const std::span<const int64_t> ends = strand.ends_by_start.find(d + 1);
      if (ends.empty()) continue;
      // The sign mirrors the low end: positive when the boundary lies inside the alignment.
      const int64_t shift = end - d;
      if (static_cast<int64_t>(last_block) < shift) continue;
      const int64_t q = static_cast<int64_t>(result.trailing_clip) + std::max<int64_t>(shift, 0);
      if (q < kMinClip || q > n) continue;
      const int64_t length = std::min(q, kMaxQuery);
      query.clear();
      // Already runs outward from the junction, so nothing is reversed at this end.
      for (int64_t i = n - q; i < n - q + length; ++i) query.push_back(bases.base(i));
      std::string gap;
      if (d > end) {
        auto fetched = fetch_reference_region(genome, chromosome, end, d);
        if (!fetched.ok() || holds_unknown_base(fetched.value())) continue;
        gap = std::move(fetched).value();
      }
      for (int64_t e : ends) {
        // Also checks an intron the low end just added, so the two rescues cannot overlap or leave
        // an empty exon between them.
        if (!introns.empty() && introns.back() >= d) continue;
        auto exon = fetch_reference_region(genome, chromosome, e, e + length + kReferencePad);
        if (!exon.ok() || holds_unknown_base(exon.value())) continue;
        reference = gap;
        reference += exon.value();
        best.offer(align_clip_to_exon(query, reference), gap.size(), e, d, shift);
      }
    }
    if (best.found) {
      introns.push_back(best.boundary + 1);
      introns.push_back(best.exon_edge);
      end = best.exon_edge + best.extra;
      result.trailing_clip = best.remaining_clip(result.trailing_clip);
      result.high_end_rescued = true;
      high_end_rescue_count().fetch_add(1, std::memory_order_relaxed);
      if (minus == 1) {
        const int64_t k = result.trailing_clip;
        if (k < 2 || k > n) {
          result.cap_verdict = 0;
        } else if (upper(bases.base(n - k)) == 'C' && upper(bases.base(n - k + 1)) == 'C') {
          auto after = fetch_reference_region(genome, chromosome, end, end + 2);
          const bool templated = after.ok() && after.value() == "CC";
          result.cap_verdict = templated ? 0 : 1;
        } else {
          result.cap_verdict = 0;
        }
      }
    }
  }
  return result;
}

}  // namespace quilvane
