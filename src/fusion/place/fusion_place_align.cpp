// The aligners every placement search and test shares: banded extension,
// anchored local score, base pairing of a record with the genome and the
// junction repair of split reads.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_evidence.h"
#include "core/logger.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

// Far enough below any reachable score that no path through it can climb
// back above zero, yet far from the 32-bit floor.
constexpr int32_t kMinusInfinity = -536870912;

// Sums are formed in 64 bits and clamped here, so adding penalties to unreachable cells over many
// rows can never wrap round to a high score.
inline int32_t floor_score(int64_t value) {
  return value < kMinusInfinity ? kMinusInfinity : static_cast<int32_t>(value);
}

// The start of the path travels with its score, so the aligner knows where the best alignment
// began from two rows of cells, without a traceback matrix.
struct Cell {
  int32_t score = kMinusInfinity;
  int64_t origin = 0;  // >= 0: starts at a[origin], b[0]; < 0: at a[0], b[-origin]
};

// One switch per thread: set_locate_debug affects only searches run later on the calling thread,
// so it must be called by the worker that does the searching.
thread_local bool g_locate_debug = false;

}  // namespace

// The static is built on first call and shared by all threads; its counters are atomic, so callers
// add to them without a lock.
PlacementStats& placement_stats() {
  static PlacementStats stats;
  return stats;
}

void set_locate_debug(bool on) { g_locate_debug = on; }
bool locate_debug() { return g_locate_debug && log_enabled(LogLevel::Info); }

char complement_base(char base) {
  switch (base) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return base;
  }
}

void complement_in_place(std::string& bases) {
  for (char& base : bases) base = complement_base(base);
}

std::string reverse_complement_bases(std::string_view bases) {
  std::string out(bases.rbegin(), bases.rend());
  complement_in_place(out);
  return out;
}

// Fills one row per base of `a` and remembers the best cell seen anywhere, so the alignment may
// stop before either sequence ends. With slack 3 and band 16, a = TTACGTAC against b = ACGTAC
// gives a_start 2, a_end 8, b_start 0, b_end 6 and score 12. Empty input, or no positive score,
// returns all zeros.
ExtensionResult extend_alignment(std::string_view a, std::string_view b, uint64_t slack, uint64_t band) {
  ExtensionResult result;
  const int64_t m = static_cast<int64_t>(a.size());
  const int64_t n = static_cast<int64_t>(b.size());
  if (m == 0 || n == 0) return result;
  // Capping at n + m loses nothing, since no offset can be larger, and keeps a huge unsigned
  // argument from turning negative in the cast or overflowing when added to a row number.
  const int64_t free_start = static_cast<int64_t>(std::min<uint64_t>(slack, static_cast<uint64_t>(n) + static_cast<uint64_t>(m)));
  const int64_t half_width = static_cast<int64_t>(std::min<uint64_t>(band, static_cast<uint64_t>(n) + static_cast<uint64_t>(m)));

  std::vector<Cell> previous(static_cast<size_t>(n) + 1);
  std::vector<Cell> current(static_cast<size_t>(n) + 1);
  // Skipping j bases of `b` is free up to the slack; the negative origin records that skip. Column
  // 0 has origin 0, a start at the first base of both.
  for (int64_t j = 0; j <= n && j <= free_start; ++j) previous[static_cast<size_t>(j)] = {0, -j};

  int32_t best = 0;
  int64_t best_row = 0;
  int64_t best_column = 0;
  int64_t best_origin = 0;
  for (int64_t i = 1; i <= m; ++i) {
    const int64_t j0 = std::max<int64_t>(i - half_width, 1);
    const int64_t j1 = std::min<int64_t>(n, i + half_width);
    // The band has moved wholly past the end of `b`, so no later row can hold a cell.
    if (j0 > j1) break;
    Cell& left_edge = current[static_cast<size_t>(j0 - 1)];
    // The rows are swapped, not cleared, so the cell left of the band still holds an older row's
    // value and must be overwritten. In column 0 it is a free start after skipping i bases of `a`;
    // elsewhere it must be unreachable.
    if (j0 == 1 && i <= free_start) {
      left_edge = {0, i};
    } else {
      left_edge = {kMinusInfinity, 0};
    }
    int32_t row_best = kMinusInfinity;
    const char a_base = a[static_cast<size_t>(i - 1)];
    for (int64_t j = j0; j <= j1; ++j) {
      const Cell& diagonal_cell = previous[static_cast<size_t>(j - 1)];
      const Cell& up_cell = previous[static_cast<size_t>(j)];
      const Cell& left_cell = current[static_cast<size_t>(j - 1)];
      const int32_t diagonal = floor_score(int64_t{diagonal_cell.score} +
                                           (a_base == b[static_cast<size_t>(j - 1)] ? kMatchScore : kMismatchScore));
      const int32_t up = floor_score(int64_t{up_cell.score} + kGapScore);
      const int32_t left = floor_score(int64_t{left_cell.score} + kGapScore);
      Cell cell;
      // On equal scores a base pair is preferred to a gap, then a gap in `b` to a gap in `a`. This
      // fixes the origin, and so the reported start, when several paths tie.
      if (diagonal >= up && diagonal >= left) {
        cell = {diagonal, diagonal_cell.origin};
      } else if (up >= left) {
        cell = {up, up_cell.origin};
      } else {
        cell = {left, left_cell.origin};
      }
      current[static_cast<size_t>(j)] = cell;
      row_best = std::max(row_best, cell.score);
      // The strict comparison keeps the first best cell, so among equal scores the one using
      // fewest bases of `a` is reported.
      if (cell.score > best) {
        best = cell.score;
        best_row = i;
        best_column = j;
        best_origin = cell.origin;
      }
    }
    // The next row reads this column as its "up" neighbour.
    if (i + half_width < n) current[static_cast<size_t>(i + half_width + 1)] = {kMinusInfinity, 0};
    std::swap(previous, current);
    // Gives up once the whole row lies more than kXDrop below the best. With a best of 40, a row
    // best of 10 goes on and 9 stops.
    if (int64_t{row_best} < int64_t{best} - kXDrop) break;
  }
  if (best <= 0) return result;
  result.score = best;
  result.a_end = static_cast<uint64_t>(best_row);
  result.b_end = static_cast<uint64_t>(best_column);
  // A path skips bases in at most one sequence, so the other start keeps its default of 0.
  if (best_origin >= 0) {
    result.a_start = static_cast<uint64_t>(best_origin);
  } else {
    result.b_start = static_cast<uint64_t>(-best_origin);
  }
  return result;
}

// Columns are `anchored`, rows are `other`, with neither band nor early stop, so the cost is the
// product of the two lengths. Every scoring path must pass through a zero cell in the anchor
// columns; a good match lying only further along `anchored` is charged for the bases leading up to
// it.
AnchoredScore anchored_local_score(std::string_view anchored, std::string_view other, uint64_t anchor) {
  AnchoredScore result;
  const size_t n = anchored.size();
  if (n == 0 || other.empty()) return result;
  const size_t anchor_columns = static_cast<size_t>(std::min<uint64_t>(anchor, n));
  std::vector<int32_t> previous(n + 1, kMinusInfinity);
  std::vector<int32_t> current(n + 1, kMinusInfinity);
  for (size_t j = 0; j <= anchor_columns; ++j) previous[j] = 0;
  int32_t best = 0;
  for (const char other_base : other) {
    current[0] = 0;
    for (size_t j = 1; j <= n; ++j) {
      const int32_t diagonal =
          floor_score(int64_t{previous[j - 1]} + (anchored[j - 1] == other_base ? kMatchScore : kMismatchScore));
      const int32_t up = floor_score(int64_t{previous[j]} + kGapScore);
      const int32_t left = floor_score(int64_t{current[j - 1]} + kGapScore);
      int32_t cell = std::max({diagonal, up, left});
      // Restarting at zero is allowed only inside the anchor. Past it a negative cell stays
      // negative, which ties the alignment to the anchor; clamping every column would make this a
      // plain local score.
      if (j <= anchor_columns && cell <= 0) cell = 0;
      current[j] = cell;
      if (cell > best) {
        best = cell;
        result.end = j;
      }
    }
    std::swap(previous, current);
  }
  result.score = static_cast<uint32_t>(best);
  if (best <= 0) result.end = 0;
  return result;
}

namespace {

enum CigarOp : uint32_t {
  kCigarMatch = 0,
  kCigarInsertion = 1,
  kCigarDeletion = 2,
  kCigarSkip = 3,
  kCigarSoftClip = 4,
  kCigarHardClip = 5,
  kCigarPadding = 6,
  kCigarEqual = 7,
  kCigarDiff = 8,
};

// The low four bits hold the operation and the rest the length: 804 is 50 bases of operation 4, a
// soft clip.
inline uint32_t cigar_op(uint32_t word) { return word & 0xFu; }
inline int64_t cigar_length(uint32_t word) { return static_cast<int64_t>(word >> 4); }

char upper_base(char base) { return (base >= 'a' && base <= 'z') ? static_cast<char>(base - 'a' + 'A') : base; }

}  // namespace

// Walks the CIGAR with r on the genome and k on the stored sequence. Pairs come in record order,
// so query positions fall along a reverse record. Deletions and skips show only as jumps in the
// reference position, and clipped bases get no pair. A failed genome read leaves its block in
// place with matches 0.
std::vector<AlignedPair> aligned_read_pairs(const AlignedRecord& record, IndexedFasta* genome,
                                            std::string_view chromosome) {
  std::vector<AlignedPair> pairs;
  const auto& cigar = record.cigar;
  // Hard-clipped bases are missing from the stored sequence but count in read coordinates. The
  // size test below keeps a lone hard clip from being taken as both leading and trailing.
  const int64_t leading_hard = (!cigar.empty() && cigar_op(cigar.front()) == kCigarHardClip) ? cigar_length(cigar.front()) : 0;
  const int64_t trailing_hard =
      (cigar.size() >= 2 && cigar_op(cigar.back()) == kCigarHardClip) ? cigar_length(cigar.back()) : 0;
  const int64_t stored = static_cast<int64_t>(record.sequence.size());
  auto query_position = [&](int64_t k) {
    // A reverse record is stored back to front, so its trailing hard clip comes first in the read.
    // With 100 stored bases and 20 trailing hard-clipped ones, k = 0 is read position 119 and k =
    // 99 is position 20.
    return static_cast<int32_t>(record.reverse ? stored + trailing_hard - 1 - k : leading_hard + k);
  };
  auto read_base = [&](int64_t k) -> char {
    // A record may carry a CIGAR but no stored bases; positions outside the sequence then yield
    // '\0' instead of an out-of-range read.
    return (k >= 0 && k < stored) ? upper_base(record.sequence[static_cast<size_t>(k)]) : '\0';
  };

  int64_t r = record.position;
  int64_t k = 0;
  for (const uint32_t word : cigar) {
    const int64_t length = cigar_length(word);
    switch (cigar_op(word)) {
      case kCigarInsertion:
        for (int64_t t = 0; t < length; ++t) pairs.push_back({-1, query_position(k + t), 0});
        k += length;
        break;
      case kCigarDeletion:
      case kCigarSkip:
        r += length;
        break;
      case kCigarSoftClip:
        k += length;
        break;
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff: {
        std::string reference;
        if (genome != nullptr) {
          auto fetched = fetch_reference_region(*genome, chromosome, r - 1, r - 1 + length);
          if (fetched) reference = std::move(*fetched);
        }
        for (int64_t t = 0; t < length; ++t) {
          // A genome base that is no evidence (N, an ambiguity code) matches no read base.
          const char genome_base = static_cast<size_t>(t) < reference.size() ? reference[static_cast<size_t>(t)] : 'N';
          const uint8_t matches = (is_evidence_base(genome_base) && read_base(k + t) == genome_base) ? 1 : 0;
          pairs.push_back({r + t, query_position(k + t), matches});
        }
        r += length;
        k += length;
        break;
      }
      default:  // hard clip, padding
        break;
    }
  }
  return pairs;
}

const char* refine_outcome_label(RefineOutcome outcome) {
  switch (outcome) {
    case RefineOutcome::OverlapCut: return "overlap cut";
    case RefineOutcome::GapClosed: return "gap closed";
    default: return "";
  }
}

namespace {

// Trims `segment` to its pairs on one side of `cut`; false when fewer than
// `min_pairs` remain or none of them lies on the genome.
bool keep_pairs(ChimericSegment& segment, const std::vector<AlignedPair>& pairs, int32_t cut, bool before,
                uint64_t min_pairs) {
  uint64_t kept = 0;
  int32_t query_low = 0;
  int32_t query_high = 0;
  int64_t ref_low = 0;
  int64_t ref_high = 0;
  bool any_reference = false;
  for (const AlignedPair& pair : pairs) {
    // The base at `cut` itself belongs to the later alignment, so calls for A and B with the same
    // cut never share a read base.
    if ((pair.query_position < cut) != before) continue;
    if (kept == 0) {
      query_low = query_high = pair.query_position;
    } else {
      query_low = std::min(query_low, pair.query_position);
      query_high = std::max(query_high, pair.query_position);
    }
    ++kept;
    // Inserted bases count toward the kept length and the query range, but have no genome position
    // to widen the reference range with.
    if (pair.reference_position < 0) continue;
    if (!any_reference) {
      ref_low = ref_high = pair.reference_position;
      any_reference = true;
    } else {
      ref_low = std::min(ref_low, pair.reference_position);
      ref_high = std::max(ref_high, pair.reference_position);
    }
  }
  // Tested before anything is written, so a refusal leaves this segment untouched.
  if (kept < min_pairs || !any_reference) return false;
  segment.query_start = query_low;
  segment.query_end = query_high + 1;
  segment.ref_start = ref_low;
  segment.ref_end = ref_high;
  std::vector<int64_t> introns;
  // Introns are a flat list of start, end pairs. Only those strictly inside the trimmed genome
  // range stay; one at or beyond the new edge no longer separates aligned bases.
  for (size_t i = 0; i + 1 < segment.introns.size(); i += 2) {
    if (segment.introns[i] > ref_low && segment.introns[i + 1] < ref_high) {
      introns.push_back(segment.introns[i]);
      introns.push_back(segment.introns[i + 1]);
    }
  }
  segment.introns = std::move(introns);
  return true;
}

// Query positions of the matched bases of an alignment inside [low, high).
std::vector<uint8_t> matched_bases(const std::vector<AlignedPair>& pairs, int32_t low, int32_t high) {
  // One flag per read offset, so a position counts once however often it is listed. `high` must
  // not be below `low`, or the size would wrap.
  std::vector<uint8_t> counted(static_cast<size_t>(high - low), 0);
  for (const AlignedPair& pair : pairs) {
    if (pair.matches == 1 && pair.query_position >= low && pair.query_position < high) {
      counted[static_cast<size_t>(pair.query_position - low)] = 1;
    }
  }
  return counted;
}

// Both alignments claim the read bases [low, high). Picks the cut at which A's matches before it
// plus B's matches after it are most numerous, then trims both to it. The caller guarantees a
// positive overlap, which the divisions below need.
RefineOutcome cut_overlap(ChimericSegment& a, const std::vector<AlignedPair>& pairs_a, ChimericSegment& b,
                          const std::vector<AlignedPair>& pairs_b, uint64_t min_part_length) {
  const int32_t low = b.query_start;
  const int32_t high = a.query_end;
  const int64_t overlap = int64_t{high} - low;
  const std::vector<uint8_t> counted_a = matched_bases(pairs_a, low, high);
  const std::vector<uint8_t> counted_b = matched_bases(pairs_b, low, high);
  int64_t total_a = 0;
  int64_t total_b = 0;
  for (int64_t k = 0; k < overlap; ++k) {
    total_a += counted_a[static_cast<size_t>(k)];
    total_b += counted_b[static_cast<size_t>(k)];
  }
  const double fraction_a = static_cast<double>(total_a) / static_cast<double>(overlap);
  const double fraction_b = static_cast<double>(total_b) / static_cast<double>(overlap);
  // Goes on only when one alignment fits the shared bases well and the other poorly. Over 40
  // bases, 38 matches against 20 (0.95 and 0.50) are cut; 38 against 30 (0.95 and 0.75) are left
  // alone, as both explain the stretch.
  if (std::max(fraction_a, fraction_b) < 0.85 || std::min(fraction_a, fraction_b) > 0.65) return RefineOutcome::None;

  // value(k): A's matched bases before offset k plus B's from k on.
  int64_t a_before = 0;
  int64_t b_from = total_b;
  int64_t best_value = -1;
  int64_t best_k = 0;
  // Runs to k = overlap inclusive, so either side may get the whole stretch. Ties keep the
  // smallest k and so favour B: if A matches all 40 bases and B only the last 20, every k from 20
  // to 40 scores 40 and the cut falls at low + 20.
  for (int64_t k = 0; k <= overlap; ++k) {
    if (a_before + b_from > best_value) {
      best_value = a_before + b_from;
      best_k = k;
    }
    if (k < overlap) {
      a_before += counted_a[static_cast<size_t>(k)];
      b_from -= counted_b[static_cast<size_t>(k)];
    }
  }
  const int32_t cut = static_cast<int32_t>(low + best_k);
  // The first trim may succeed and the second fail, so both segments are saved and put back
  // together.
  const ChimericSegment saved_a = a;
  const ChimericSegment saved_b = b;
  if (!keep_pairs(a, pairs_a, cut, true, min_part_length) || !keep_pairs(b, pairs_b, cut, false, min_part_length)) {
    a = saved_a;
    b = saved_b;
    return RefineOutcome::None;
  }
  return RefineOutcome::OverlapCut;
}

// Wants at least 10 gap bases reached and an average of one point per base. Over 20 bases, 4
// mismatches score 32 - 12 = 20 and pass; 5 score 15 and fail.
bool good_extension(const ExtensionResult& extension) {
  return extension.a_end >= 10 && int64_t{extension.score} >= static_cast<int64_t>(extension.a_end);
}

// Extends A forward and B backward into the unaligned read bases between them, then lets both meet
// at one cut. Nothing is modified until every genome read and test has succeeded. `gap` must be
// positive, as refine_junction ensures.
RefineOutcome close_gap(ChimericSegment& a, ChimericSegment& b, std::string_view read_bases, IndexedFasta& genome) {
  const int64_t gap = int64_t{b.query_start} - a.query_end;
  if (a.query_end < 0 || static_cast<uint64_t>(b.query_start) > read_bases.size()) return RefineOutcome::None;
  std::string gap_bases(read_bases.substr(static_cast<size_t>(a.query_end), static_cast<size_t>(gap)));
  for (char& base : gap_bases) base = upper_base(base);
  // The 20 extra genome bases leave room for the free start and for bases the read lacks.
  const int64_t reach = gap + 20;

  // The genome after A and before B, both read away from the aligned parts.
  std::string after_a;
  // A forward A continues at higher coordinates. ref_end is 1-based and inclusive, so as a 0-based
  // start it already names the next base. A reverse A continues below ref_start on the other
  // strand, hence the reverse complement.
  if (!a.reverse) {
    auto fetched = fetch_reference_region(genome, a.chromosome, a.ref_end, a.ref_end + reach);
    if (!fetched) return RefineOutcome::None;
    after_a = std::move(*fetched);
  } else {
    const int64_t end = a.ref_start - 1;
    auto fetched = fetch_reference_region(genome, a.chromosome, std::max<int64_t>(end - reach, 0), end);
    if (!fetched) return RefineOutcome::None;
    after_a = reverse_complement_bases(*fetched);
  }
  std::string before_b;
  // B is approached from its start backward through the read. For a forward B that means
  // descending coordinates, reversed but not complemented; for a reverse B, ascending coordinates,
  // complemented but not reversed. This matches gap_reversed, which is reversed only.
  if (!b.reverse) {
    const int64_t end = b.ref_start - 1;
    auto fetched = fetch_reference_region(genome, b.chromosome, std::max<int64_t>(end - reach, 0), end);
    if (!fetched) return RefineOutcome::None;
    before_b.assign(fetched->rbegin(), fetched->rend());
  } else {
    auto fetched = fetch_reference_region(genome, b.chromosome, b.ref_end, b.ref_end + reach);
    if (!fetched) return RefineOutcome::None;
    before_b = std::move(*fetched);
    complement_in_place(before_b);
  }

  const std::string gap_reversed(gap_bases.rbegin(), gap_bases.rend());
  const ExtensionResult extension_a = extend_alignment(gap_bases, after_a, 3, 16);
  const ExtensionResult extension_b = extend_alignment(gap_reversed, before_b, 3, 16);
  const bool good_a = good_extension(extension_a);
  const bool good_b = good_extension(extension_b);
  const int64_t x_a = good_a ? static_cast<int64_t>(extension_a.a_end) : 0;
  const int64_t x_b = good_b ? static_cast<int64_t>(extension_b.a_end) : 0;
  // Up to 10 gap bases may stay unexplained. For a gap of 60, reaches of 30 and 24 pass, while 25
  // and 20 do not.
  if (x_a + x_b + 10 < gap) return RefineOutcome::None;
  if (x_a + 10 >= gap && x_b + 10 >= gap) return RefineOutcome::None;  // either side explains it alone

  // Where the extensions overlap, the excess is halved: gap 60 with reaches 40 and 30 overlaps by
  // 10, so the cut lies 35 bases after A's end. Where they fall short, A keeps its full reach and
  // B takes the uncovered bases.
  const int64_t cut = a.query_end + x_a - std::max<int64_t>(0, x_a + x_b - gap) / 2;
  // Scales the genome length by the share of the extension kept, multiplying before the integer
  // division. If 40 read bases covered 44 genome bases and 35 are kept, A grows by 35 x 44 / 40 =
  // 38. A side without a good extension moves no genome coordinate.
  const int64_t genome_a = good_a ? std::max<int64_t>(0, cut - a.query_end) *
                                        static_cast<int64_t>(extension_a.b_end) /
                                        static_cast<int64_t>(extension_a.a_end)
                                  : 0;
  const int64_t genome_b = good_b ? static_cast<int64_t>(extension_b.b_end) *
                                        std::max<int64_t>(0, b.query_start - cut) /
                                        static_cast<int64_t>(extension_b.a_end)
                                  : 0;
  // The old query ends feed both genome lengths above, so they are replaced only now. Afterwards A
  // ends exactly where B begins.
  a.query_end = static_cast<int32_t>(cut);
  if (!a.reverse) {
    a.ref_end += genome_a;
  } else {
    a.ref_start -= genome_a;
  }
  b.query_start = static_cast<int32_t>(cut);
  if (!b.reverse) {
    b.ref_start -= genome_b;
  } else {
    b.ref_end += genome_b;
  }
  return RefineOutcome::GapClosed;
}

}  // namespace

// Sorts the junction by the distance between A's end and B's start. With a slack of 30 and A
// ending at 500, a B starting at 440 goes to the overlap cut, one at 540 to the gap closing, and
// one from 470 to 530 is left alone.
RefineOutcome refine_junction(ChimericSegment& a, const std::vector<AlignedPair>* pairs_a, ChimericSegment& b,
                              const std::vector<AlignedPair>* pairs_b, std::string_view read_bases,
                              IndexedFasta* genome, uint64_t junction_slack, uint64_t min_part_length) {
  const int64_t overlap = int64_t{a.query_end} - b.query_start;
  const int64_t slack = static_cast<int64_t>(junction_slack);
  if (overlap > slack) {
    // Without base pairs for both alignments there is no per-base evidence to choose a cut from.
    if (pairs_a == nullptr || pairs_b == nullptr) return RefineOutcome::None;
    return cut_overlap(a, *pairs_a, b, *pairs_b, min_part_length);
  }
  const int64_t gap = -overlap;
  if (gap > slack && gap <= 300 && genome != nullptr) return close_gap(a, b, read_bases, *genome);
  return RefineOutcome::None;
}

}  // namespace quilvane
