/*
 * Checks a read's alignment against the genome's bases and moves introns where those bases favour
 * another place. Introns travel as one flat list of 1-based first and last bases, two numbers per
 * intron, while genome fetches take 0-based half-open ranges; the offsets of one in the calls
 * convert between them. An intron beside a small indel is slid within repeated sequence, and a
 * non-canonical one goes to a nearby known junction or else to the nearest canonical motif. Both
 * corrections go through the introns in order and test a move against neighbours as already
 * corrected. The MD text and the cap test change nothing.
 */
#include "ingest/junction_correction.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <charconv>
#include <cstring>

#include "core/base_evidence.h"
#include "core/intron_list.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "index/annotation_index.h"
#include "ingest/strand_evidence.h"
#include "io/data_structures.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// MD rebuild and the cap signature

Result<std::string> rebuild_md_tag(IndexedFasta& genome, std::string_view chromosome, int64_t start, CigarView cigar,
                                   SequenceView sequence) {
  // `start` is 1-based, hence the minus one. `count` holds the matches not yet written; it runs on
  // across insertions and reference skips, which leave no mark in the text.
  int64_t ref = start - 1, query = 0;
  uint64_t count = 0;
  std::string md;
  auto flush = [&] { md += std::to_string(count); };
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    switch (op) {
      case kCigarIns:
      case kCigarSoftClip:
        query += len;
        break;
      case kCigarDel: {
        // The run before the deletion is closed first: 10 matches and then a deletion of AC read
        // 10^AC, and counting starts again from 0.
        flush();
        md.push_back('^');
        QV_ASSIGN_OR_RETURN(std::string bases, fetch_reference_region(genome, chromosome, ref, ref + len));
        md += bases;
        count = 0;
        ref += len;
        break;
      }
      case kCigarRefSkip:
        ref += len;
        break;
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff: {
        QV_ASSIGN_OR_RETURN(std::string bases, fetch_reference_region(genome, chromosome, ref, ref + len));
        for (int64_t i = 0; i < len; ++i) {
          // A position past the stored read bases counts as a mismatch and writes the reference
          // base; one past the fetched reference writes N. The text thus still covers the
          // operation's whole length.
          const bool in_query = query + i < sequence.length;
          const bool in_reference = i < static_cast<int64_t>(bases.size());
          if (in_query && in_reference) {
            char read_base = sequence.base(query + i);
            if (read_base >= 'a' && read_base <= 'z') read_base = static_cast<char>(read_base - 32);
            // A genome base that is no evidence (N, an ambiguity code) is no mismatch.
            if (read_base == bases[i] || !is_evidence_base(bases[i])) {
              ++count;
              continue;
            }
          }
          // The count is written even when it is 0, which keeps neighbouring mismatches apart:
          // reference ACGT against read ACTT gives 2G1, against ACTA it gives 2G0T0.
          flush();
          md.push_back(in_reference ? bases[i] : 'N');
          count = 0;
        }
        query += len;
        ref += len;
        break;
      }
      default:
        break;
    }
  }
  flush();
  return md;
}


namespace {
// `upper_letter` must be an upper-case ASCII letter, as adding 32 is what gives its lower-case
// form.
inline bool is_base(char base, char upper_letter) {
  return base == upper_letter || base == static_cast<char>(upper_letter + 32);
}
}  // namespace

bool detect_cap_signature(const AlignmentView& alignment, bool minus, IndexedFasta* genome,
                          std::string_view chromosome) {
  const CigarView cigar = alignment.cigar;
  const SequenceView& sequence = alignment.sequence;
  if (cigar.empty()) return false;
  // Bases are stored in reference order, so on the minus strand the read's 5' end is the last
  // operation. With a hard clip outermost the edge is no soft clip and the answer is false.
  const uint32_t edge = minus ? cigar.back() : cigar.front();
  if (cigar_op(edge) != kCigarSoftClip) return false;
  const int64_t clip = cigar_len(edge);
  // A clip longer than the stored bases (no sequence stored) has nothing to read.
  if (clip < 2 || clip > sequence.length) return false;
  if (!minus) {
    // These are the two clipped bases that touch the aligned part: for a clip of 5, stored bases 3
    // and 4 counted from 0.
    if (!is_base(sequence.base(clip - 2), 'G') || !is_base(sequence.base(clip - 1), 'G')) return false;
  } else {
    // Reverse-complemented, the clip's last two bases are the complement of
    // the first two stored bases of the trailing clip.
    const int64_t first = sequence.length - clip;
    if (!is_base(sequence.base(first), 'C') || !is_base(sequence.base(first + 1), 'C')) return false;
  }
  if (genome == nullptr) return true;
  // The reference pair just outside the aligned 5' end. With `pos0` 100 and a span of 50 it is
  // bases 98 and 99 on the plus strand, 150 and 151 on the minus strand, 0-based.
  Result<std::string> bases = minus ? fetch_reference_region(*genome, chromosome,
                                                             alignment.pos0 + cigar_reference_span(cigar),
                                                             alignment.pos0 + cigar_reference_span(cigar) + 2)
                                    : fetch_reference_region(*genome, chromosome, alignment.pos0 - 2, alignment.pos0);
  // A pair that cannot be read in full cannot disprove the cap, so the clip's own GG decides, as
  // it does without a genome.
  if (!bases.ok() || bases.value().size() != 2) return true;
  const char templated = minus ? 'C' : 'G';
  const bool gg = is_base(bases.value()[0], templated) && is_base(bases.value()[1], templated);
  return !gg;
}


// ---------------------------------------------------------------------------
// Junction and micro-indel correction

MicroindelCount count_microindels(CigarView cigar, uint32_t max_size) {
  // With `max_size` 5, 10M2I5M3D20M becomes 38M with one insertion and one deletion: 10 + 5 + 3 +
  // 20, the inserted 2 being dropped.
  MicroindelCount result;
  for (uint32_t entry : cigar) {
    uint32_t op = cigar_op(entry);
    const uint32_t len = cigar_len(entry);
    if (op == kCigarIns && len <= max_size) {
      ++result.insertions;
      continue;
    }
    if (op == kCigarDel && len <= max_size) {
      ++result.deletions;
      // Turned into a match rather than dropped, so the reference span and the places of later
      // introns stay the same.
      op = kCigarMatch;
    }
    if (cigar_is_aligned_match(op)) op = kCigarMatch;
    // `=` and `X` have become M by now, so neighbouring runs merge whatever they were. A longer
    // indel is kept as it is and separates the runs on its two sides.
    if (op == kCigarMatch && !result.simplified.empty() && cigar_op(result.simplified.back()) == kCigarMatch) {
      result.simplified.back() = make_cigar_entry(kCigarMatch, cigar_len(result.simplified.back()) + len);
    } else {
      result.simplified.push_back(make_cigar_entry(op, len));
    }
  }
  return result;
}

namespace {

// Motif class of a slid junction: 0 to 2 canonical, 3 otherwise.
int junction_motif_class(std::string_view donor, std::string_view acceptor, bool minus) {
  // Both pairs must hold two bases, which the caller checks. The minus table holds the reverse
  // complements as they read on the plus strand, so GT-AG appears there as CT first and AC last. A
  // lower row is a preferred motif.
  auto is = [](std::string_view pair, const char* text) { return pair[0] == text[0] && pair[1] == text[1]; };
  static const char* const kPlus[3][2] = {{"GT", "AG"}, {"GC", "AG"}, {"AT", "AC"}};
  static const char* const kMinus[3][2] = {{"CT", "AC"}, {"CT", "GC"}, {"GT", "AT"}};
  const auto& table = minus ? kMinus : kPlus;
  for (int c = 0; c < 3; ++c)
    if (is(donor, table[c][0]) && is(acceptor, table[c][1])) return c;
  return 3;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// `first` and `last` are the slid intron's 1-based end bases, not offsets, and have meaning when
// `found` is set.
struct Slide {
  bool found = false;
  int64_t first = 0;
  int64_t last = 0;
};

// The best canonical slide of the candidate intron (a, b) within ±12 bases
// that keeps the spliced sequence.
Slide best_canonical_slide(IndexedFasta& genome, std::string_view chromosome, int64_t a, int64_t b, bool minus) {
  // Index 12 is the intron's first base in the donor window, and the first exon base after the
  // intron in the acceptor window. A slide of up to 12 either way therefore has its bases at hand.
  auto donor_window = fetch_reference_region(genome, chromosome, a - 13, a + 11);
  auto acceptor_window = fetch_reference_region(genome, chromosome, b - 12, b + 12);
  if (!donor_window.ok() || !acceptor_window.ok()) return {};
  const std::string& donor = donor_window.value();
  const std::string& acceptor = acceptor_window.value();
  // A short window, as near a chromosome's end, rules out every slide; the comparisons below index
  // into the full 24 bases.
  if (donor.size() != 24 || acceptor.size() != 24) return {};
  if (holds_unknown_base(donor) || holds_unknown_base(acceptor)) return {};
  int best_class = 4;
  int best_slide = 0;
  for (int s = -12; s <= 12; ++s) {
    bool keeps = true;
    // Sliding right gives the intron's first `s` bases to the exon before it and takes `s` bases
    // from the exon after it. The spliced sequence is unchanged when the two are equal: for 2,
    // indexes 12 and 13 of both windows.
    if (s > 0) keeps = donor.compare(12, s, acceptor, 12, s) == 0;
    // Sliding left compares the last exon bases before the intron with the intron's own last
    // bases: for -3, indexes 9 to 11 of both windows.
    if (s < 0) keeps = donor.compare(12 + s, -s, acceptor, 12 + s, -s) == 0;
    if (!keeps) continue;
    auto donor_pair = fetch_reference_region(genome, chromosome, a + s - 1, a + s + 1);
    auto acceptor_pair = fetch_reference_region(genome, chromosome, b + s - 2, b + s);
    if (!donor_pair.ok() || !acceptor_pair.ok()) continue;
    if (donor_pair.value().size() < 2 || acceptor_pair.value().size() < 2) continue;
    const int motif = junction_motif_class(donor_pair.value(), acceptor_pair.value(), minus);
    if (motif == 3) continue;
    // Motif class decides first, then the shorter slide, then the slide to the right: of -3 and +3
    // in one class, +3 is taken.
    const bool better = motif < best_class ||
                        (motif == best_class && (std::abs(s) < std::abs(best_slide) ||
                                                 (std::abs(s) == std::abs(best_slide) && s > best_slide)));
    if (better) {
      best_class = motif;
      best_slide = s;
    }
  }
  if (best_class > 2) return {};
  return {true, a + best_slide, b + best_slide};
}

}  // namespace

uint32_t correct_junction_indels(const AlignmentView& alignment, std::string_view chromosome, bool minus,
                                 IndexedFasta& genome, std::vector<int64_t>& introns, uint32_t min_size,
                                 uint32_t max_size) {
  if (introns.empty() || min_size == 0) return 0;
  const CigarView cigar = alignment.cigar;
  const int64_t read_end = alignment.pos0 + cigar_reference_span(cigar);
  // Where each operation starts, 1-based on the reference and 0-based in the stored read. Both
  // come from the CIGAR, which stays as it is, so moving an intron in the list does not shift the
  // places of later ones.
  std::vector<int64_t> ref_at(cigar.size()), query_at(cigar.size());
  int64_t ref = alignment.pos0 + 1, query = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    ref_at[i] = ref;
    query_at[i] = query;
    const uint32_t op = cigar_op(cigar[i]);
    const int64_t len = cigar_len(cigar[i]);
    if (op == kCigarIns || op == kCigarSoftClip) query += len;
    else if (op == kCigarDel || op == kCigarRefSkip) ref += len;
    else if (cigar_is_aligned_match(op)) ref += len, query += len;
  }

  uint32_t moved = 0;
  for (size_t n = 0; n < cigar.size(); ++n) {
    if (cigar_op(cigar[n]) != kCigarRefSkip) continue;
    const int64_t f = ref_at[n];
    const int64_t l = f + cigar_len(cigar[n]) - 1;
    // The CIGAR's intron is looked up by its exact ends. One that is not in the list, for instance
    // because it was moved before this call, is passed over.
    size_t index = introns.size();
    for (size_t i = 0; i + 1 < introns.size(); i += 2)
      if (introns[i] == f && introns[i + 1] == l) {
        index = i;
        break;
      }
    if (index == introns.size()) continue;

    // The operation before the intron is tried first. If it gives no canonical slide the other
    // side gets its turn; once a slide is found the other side is not tried, even if the move is
    // then refused.
    for (int side = 0; side < 2; ++side) {
      const bool before = side == 0;
      if (before && n == 0) continue;
      if (!before && n + 1 >= cigar.size()) continue;
      const size_t neighbour = before ? n - 1 : n + 1;
      const uint32_t op = cigar_op(cigar[neighbour]);
      const int64_t k = cigar_len(cigar[neighbour]);
      if ((op != kCigarIns && op != kCigarDel) || k < min_size || k > max_size) continue;

      std::vector<std::pair<int64_t, int64_t>> candidates;
      if (op == kCigarIns) {
        const int64_t at = query_at[neighbour];
        // Inserted bases past the stored sequence (none stored) never match.
        if (at + k <= alignment.sequence.length) {
          const std::string inserted = alignment.sequence.decode(at, at + k);
          // Inserted bases equal to the intron's first `k` bases can be read as exon, so the
          // intron starts `k` later; if they equal its last `k`, it ends `k` earlier. For intron
          // 101-200 and 3 inserted bases the candidates are 104-200, then 101-197.
          auto head = fetch_reference_region(genome, chromosome, f - 1, f - 1 + k);
          if (head.ok() && !holds_unknown_base(head.value()) && equal_ignoring_case(inserted, head.value()))
            candidates.emplace_back(f + k, l);
          auto tail = fetch_reference_region(genome, chromosome, l - k, l);
          if (tail.ok() && !holds_unknown_base(tail.value()) && equal_ignoring_case(inserted, tail.value()))
            candidates.emplace_back(f, l - k);
        }
      } else {
        // The deleted reference bases join the intron: 3 deleted before 101-200 give 98-200, 3
        // deleted after it give 101-203.
        candidates.emplace_back(before ? f - k : f, before ? l : l + k);
      }

      Slide slide;
      for (const auto& [a, b] : candidates) {
        slide = best_canonical_slide(genome, chromosome, a, b, minus);
        if (slide.found) break;
      }
      if (!slide.found) continue;
      // `prev` is the last base before the left exon and `next` the last base of the right exon.
      // The strict tests below leave both exons at least one base: after an intron ending at 100,
      // this one may start at 102 but not at 101.
      const int64_t prev = index == 0 ? alignment.pos0 : introns[index - 1];
      const int64_t next = index + 2 >= introns.size() ? read_end : introns[index + 2] - 1;
      if (prev + 1 < slide.first && slide.last < next && (slide.first != f || slide.last != l)) {
        introns[index] = slide.first;
        introns[index + 1] = slide.last;
        ++moved;
      }
      break;
    }
  }
  return moved;
}

namespace {

// The known junction nearest an intron (f, l) with both ends within `window`:
// the least |di| + |dj|; among equally near ones the last in (di, dj) order
// with short-read support, else the first. The junctions tried are the
// window's places or, where those outnumber them, the chromosome's junctions,
// so a window as wide as an int64 costs one look at each junction.
struct KnownPick {
  bool found = false;
  int64_t di = 0, dj = 0;
  uint64_t cost = 0;
  bool supported = false;  // the pick has reads
};

void consider_known(KnownPick& pick, int64_t di, int64_t dj, const KnownJunction& hit) {
  const uint64_t cost = abs_diff(di, 0) + abs_diff(dj, 0);
  const bool supported = hit.unique_reads + hit.multi_reads > 0;
  // The tie rule gives the same pick in whatever order junctions are visited. Of (-1, 0) and (0,
  // 1), both at cost 1, the second wins if both have reads, the first if neither has, and
  // otherwise the one with reads.
  const bool earlier = std::pair{di, dj} < std::pair{pick.di, pick.dj};
  bool take = !pick.found || cost < pick.cost;
  if (!take && cost == pick.cost)
    take = supported ? !pick.supported || !earlier : !pick.supported && earlier;
  if (take) pick = {true, di, dj, cost, supported};
}

KnownPick nearest_known_junction(const KnownJunctionSet& known, std::string_view chromosome, int64_t f, int64_t l,
                                 int64_t window) {
  KnownPick pick;
  auto spans = known.by_chromosome.find(chromosome);
  if (spans == known.by_chromosome.end()) return pick;
  const auto& junctions = spans->second;
  const uint64_t side = 2 * static_cast<uint64_t>(window) + 1;  // window <= 2^63 - 1: no wrap
  // A window of 10 means 21 * 21 = 441 lookups, made when the chromosome has at least 441
  // junctions. The cap of 4096 is tested first and keeps the square from overflowing.
  const bool scan_window = side <= 4096 && side * side <= junctions.size();
  if (scan_window) {
    for (int64_t di = -window; di <= window; ++di)
      for (int64_t dj = -window; dj <= window; ++dj) {
        if (f + di <= 0 || l + dj <= f + di) continue;
        auto it = junctions.find(JunctionSpan{f + di, l + dj});
        if (it != junctions.end()) consider_known(pick, di, dj, it->second);
      }
    return pick;
  }
  const auto reach = static_cast<uint64_t>(window);
  for (const auto& [span, hit] : junctions) {
    // Skips the same spans as the window scan does, so both ways end in the same pick.
    if (span.start <= 0 || span.end <= span.start) continue;
    if (abs_diff(span.start, f) > reach || abs_diff(span.end, l) > reach) continue;
    // Both differences lie within +-window, so neither wraps.
    consider_known(pick, span.start - f, span.end - l, hit);
  }
  return pick;
}

// A chromosome's two-base pairs read outward from a centre, one block per
// side kept, so a scan costs the bases it passes, not a fetch per pair.
class PairReader {
 public:
  PairReader(IndexedFasta& genome, std::string_view chromosome, int64_t centre)
      : genome_(genome), chromosome_(chromosome), centre_(centre) {}

  // The pair at the 0-based `at`: "" where it cannot be read.
  std::string_view pair(int64_t at) {
    if (at < 0 || at >= end_) return {};
    Block& block = at < centre_ ? left_ : right_;
    // The returned view points into this block and holds until the next refill on the same side.
    if (at < block.start || at + 2 > block.start + static_cast<int64_t>(block.bases.size())) {
      // Left of the centre the block ends with the wanted pair, right of it the block starts with
      // the pair, so reads further outward need no fetch. A left pair at 10000 loads bases 5906 to
      // 10001.
      const int64_t start = at < centre_ ? std::max<int64_t>(at - (kBlock - 2), 0) : at;
      Result<std::string> bases = fetch_reference_region(genome_, chromosome_, start, sat_add(start, kBlock));
      if (!bases.ok()) {
        // A failed fetch closes both sides: later pairs are empty and `exhausted` is true
        // everywhere, which ends the search.
        end_ = 0;
        return {};
      }
      block.start = start;
      block.bases = std::move(bases).value();
      const auto size = static_cast<int64_t>(block.bases.size());
      // A short block shows where the chromosome ends. With 100 bases from 5000 the last pair
      // starts at 5098, so `end_` becomes 5099.
      if (size < kBlock) end_ = std::min(end_, sat_add(start, size) - 1);
      if (at + 2 > block.start + static_cast<int64_t>(block.bases.size())) return {};
    }
    return std::string_view(block.bases).substr(static_cast<size_t>(at - block.start), 2);
  }
  // No pair at or beyond `at` on its side can be read.
  bool exhausted(int64_t at) const { return at < 0 || at >= end_; }

 private:
  static constexpr int64_t kBlock = 4096;
  struct Block {
    int64_t start = 0;
    std::string bases;
  };
  IndexedFasta& genome_;
  std::string_view chromosome_;
  int64_t centre_;
  int64_t end_ = std::numeric_limits<int64_t>::max();  // past the last readable pair's start
  Block left_, right_;
};

// Entry k of a donor array and of its acceptor array make up one motif. The donor arrays hold the
// pair at the intron's lower end on both strands, so the minus ones are reverse-complemented
// acceptors.
constexpr const char* kPlusDonors[3] = {"GT", "GC", "AT"};
constexpr const char* kPlusAcceptors[3] = {"AG", "AG", "AC"};
constexpr const char* kMinusDonors[3] = {"CT", "CT", "GT"};
constexpr const char* kMinusAcceptors[3] = {"AC", "GC", "AT"};

// The size test makes the empty view of an unreadable pair match nothing.
bool pair_is(std::string_view pair, const char* text) {
  return pair.size() == 2 && pair[0] == text[0] && pair[1] == text[1];
}

// The shifts (di, dj), both within +-window and not both 0, that give the
// intron (f, l) a canonical motif with the least |di| + |dj|, the first in
// (di, dj) order among equals. Donor shifts are tried outward from 0 and,
// for each donor of a motif, the acceptor shifts of that motif outward from
// 0, read once for all donors; the search ends where a farther donor cannot
// beat the best found, or where the chromosome ends on both sides.
struct MotifShift {
  bool found = false;
  int64_t di = 0, dj = 0;
};

MotifShift nearest_canonical_shift(IndexedFasta& genome, std::string_view chromosome, int64_t f, int64_t l,
                                   bool minus, int64_t window) {
  const char* const* donors = minus ? kMinusDonors : kPlusDonors;
  const char* const* acceptors = minus ? kMinusAcceptors : kPlusAcceptors;
  // A donor shift di reads the pair at f + di - 1, an acceptor shift dj the one at l + dj - 2 (0-based).
  PairReader donor_reader(genome, chromosome, f - 1);
  PairReader acceptor_reader(genome, chromosome, l - 2);

  // The acceptor shifts of each motif in the order 0, -1, +1, -2, +2, ...
  std::array<std::vector<int64_t>, 3> acceptor_shifts;
  uint64_t acceptors_read_to = 0;  // the |dj| read so far, exclusive
  bool acceptors_done = false;
  auto read_acceptors = [&](uint64_t s) {
    const int64_t shifts[2] = {-static_cast<int64_t>(s), static_cast<int64_t>(s)};
    // `s` must rise by one from 0 over the calls, which keeps the lists ordered by distance with
    // the negative shift first. At 0 the two shifts are the same, so one is read.
    for (int side = s == 0 ? 1 : 0; side < 2; ++side) {
      const std::string_view pair = acceptor_reader.pair(sat_add(l - 2, shifts[side]));
      for (int k = 0; k < 3; ++k)
        if (pair_is(pair, acceptors[k])) acceptor_shifts[k].push_back(shifts[side]);
    }
    acceptors_read_to = s + 1;
    if (acceptor_reader.exhausted(sat_sub(l - 2, static_cast<int64_t>(s))) &&
        acceptor_reader.exhausted(sat_add(l - 2, static_cast<int64_t>(s))))
      acceptors_done = true;
  };

  const auto reach = static_cast<uint64_t>(window);
  MotifShift best;
  uint64_t best_cost = 0;
  for (uint64_t r = 0; r <= reach; ++r) {
    // A donor at distance `r` costs at least `r`. One equal to the best cost is still tried, since
    // with an acceptor shift of 0 it can tie and come earlier in order.
    if (best.found && r > best_cost) break;
    const int64_t low = sat_sub(f - 1, static_cast<int64_t>(r)), high = sat_add(f - 1, static_cast<int64_t>(r));
    if (donor_reader.exhausted(low) && donor_reader.exhausted(high)) break;
    const int64_t shifts[2] = {-static_cast<int64_t>(r), static_cast<int64_t>(r)};
    for (int side = r == 0 ? 1 : 0; side < 2; ++side) {
      const int64_t di = shifts[side];
      if (f + di <= 0) continue;
      const std::string_view pair = donor_reader.pair(f - 1 + di);
      for (int k = 0; k < 3; ++k) {
        if (!pair_is(pair, donors[k])) continue;
        // Acceptor shifts up to the window, and no farther than can tie the best.
        const uint64_t limit = best.found ? std::min(reach, best_cost - r) : reach;
        // Acceptors are read on demand, until this motif has an entry at `at`, the limit is passed
        // or the chromosome is used up. With a best cost of 5 and `r` 3 the limit is 2.
        for (size_t at = 0;; ++at) {
          while (at >= acceptor_shifts[k].size() && !acceptors_done && acceptors_read_to <= limit)
            read_acceptors(acceptors_read_to);
          if (at >= acceptor_shifts[k].size()) break;
          const int64_t dj = acceptor_shifts[k][at];
          const uint64_t s = abs_diff(dj, 0);
          if (s > limit) break;
          // These two tests go on to the next acceptor instead of stopping, as one farther out may
          // still fit.
          if (di == 0 && dj == 0) continue;
          if (f + di >= sat_add(l, dj)) continue;
          const uint64_t cost = r + s;
          const bool earlier = std::pair{di, dj} < std::pair{best.di, best.dj};
          if (!best.found || cost < best_cost || (cost == best_cost && earlier)) {
            best = {true, di, dj};
            best_cost = cost;
          }
          // The list runs outward, so the first usable acceptor is the cheapest for this donor and
          // motif, and the earlier one of an equal pair.
          break;
        }
      }
    }
  }
  return best;
}

}  // namespace

Result<SpliceJunctionCorrection> correct_splice_junctions(IndexedFasta& genome, const KnownJunctionSet* known,
                                                          std::string_view chromosome,
                                                          std::span<const int64_t> introns, int64_t read_start,
                                                          int64_t read_end, bool minus, bool correct, int64_t window) {
  SpliceJunctionCorrection result;
  result.introns.assign(introns.begin(), introns.end());
  // Neighbours as they stand: the introns before already corrected.
  auto keeps_exons = [&](size_t i, int64_t first, int64_t last) {
    return intron_move_keeps_exons(result.introns, i / 2, first, last, read_start, read_end);
  };
  for (size_t i = 0; i + 1 < result.introns.size(); i += 2) {
    const int64_t f = result.introns[i], l = result.introns[i + 1];
    QV_ASSIGN_OR_RETURN(SpliceMotif motif, intron_splice_motif(genome, chromosome, f, l, minus));
    // A motif the genome holds as N tells nothing: the intron stays, uncounted.
    if (holds_unknown_base(std::string_view(motif.start_bases, 2)) ||
        holds_unknown_base(std::string_view(motif.end_bases, 2)))
      continue;
    if (motif.canonical) {
      ++result.canonical;
      continue;
    }
    if (!correct) {
      ++result.noncanonical;
      continue;
    }
    // A negative `window` turns both searches off. A known junction is tried first and so wins
    // over a nearer canonical motif; if the exon check refuses it, the motif search still gets its
    // turn.
    if (known != nullptr && window >= 0) {
      const KnownPick pick = nearest_known_junction(*known, chromosome, f, l, window);
      if (pick.found && keeps_exons(i, f + pick.di, l + pick.dj)) {
        result.introns[i] = f + pick.di;
        result.introns[i + 1] = l + pick.dj;
        ++result.corrected;
        ++result.canonical;
        continue;
      }
    }
    auto again = intron_splice_motif(genome, chromosome, f, l, minus);
    const bool canonical_now = again.ok() && again.value().canonical;
    bool found = false;
    if (window >= 0 && !canonical_now) {
      const MotifShift shift = nearest_canonical_shift(genome, chromosome, f, l, minus, window);
      // Just the nearest shift is tested. If the exon check refuses it, no farther one is looked
      // for and the intron counts as non-canonical.
      if (shift.found && keeps_exons(i, f + shift.di, l + shift.dj)) {
        found = true;
        result.introns[i] = f + shift.di;
        result.introns[i + 1] = l + shift.dj;
      }
    }
    if (found) {
      // A moved intron adds to `corrected` and to `canonical`, so `canonical` plus `noncanonical`
      // gives the number of introns whose motif held no unknown base.
      ++result.corrected;
      ++result.canonical;
    } else {
      ++result.noncanonical;
    }
  }
  return result;
}
}  // namespace quilvane
