// The two exon searches of placement: inside the merged exon text (12-mer
// seeds on both gene strands) and at annotated exon boundaries (10-mer seeds
// of windows read outward). Both seed, cluster by diagonal, test the flanks
// against chance, extend the best few and judge ambiguity.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/text_io.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

// Gives zero for a non-positive difference, since a negative count would turn into a huge unsigned
// value in the time totals.
uint64_t elapsed_ns(Clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Flank matches beyond what chance gives at a quarter per base, by three
// standard deviations.
bool flanks_beat_chance(int64_t matches, int64_t compared) {
  // Too few bases say nothing either way, so a seed close to an exon or window edge passes here
  // and is left to the alignment score.
  if (compared < 8) return true;
  const double n = static_cast<double>(compared);
  // The variance per base is 0.25 * 0.75 = 0.1875. With 48 bases compared the limit is 12 + 3 * 3
  // = 21 matches; with 12 it is 3 + 4.5, so 8 matches are needed.
  return static_cast<double>(matches) >= 0.25 * n + 3.0 * std::sqrt(0.1875 * n);
}

bool contains_gene(uint32_t gene, const std::vector<uint32_t>& listed_genes) {
  return std::find(listed_genes.begin(), listed_genes.end(), gene) != listed_genes.end();
}

// ---------------------------------------------------------------------------
// Inside exons

constexpr int64_t kExonSeedWindow = 60;
constexpr uint64_t kMaxExonWordHits = 400;
constexpr size_t kMaxExonCandidates = 12;
// A diagonal is text position minus query offset, so it drops below zero when a seed lies near the
// start of the text. The bias keeps the packed value non-negative, so that sorting the unsigned
// hits also sorts the diagonals. Text position 5 with query offset 40 gives -35, stored as
// 1048541.
constexpr int64_t kDiagonalBias = int64_t{1} << 20;

// One run of seeds that passed the flank tests. The seeds field counts distinct query offsets,
// diagonal is the lowest of the run, and exon is an ordinal into merged_exons.
struct ExonCandidate {
  uint64_t seeds = 0;
  int64_t diagonal = 0;
  uint64_t exon = 0;
};

// Reads back the layout packed in exon_search_pass: the biased diagonal above bit 8, the query
// offset in the low 8 bits. Both sides must change together.
inline int64_t seed_diagonal(SeedHit hit) { return static_cast<int64_t>(hit >> 8) - kDiagonalBias; }
inline int64_t seed_query(SeedHit hit) { return static_cast<int64_t>(hit & 0xFFu); }

struct ExonView {
  const std::string& text;
  int64_t offset;  // o
  int64_t length;  // n
  bool inside(int64_t t) const { return t >= offset && t < offset + length; }
};

// Counts matches of oriented[begin, end) against the exon at the seed's diagonal and one base to
// either side, so that a single inserted or deleted base does not spoil the flank. Bases that fall
// outside the exon are not compared. The best shift has the most matches, then the most bases
// compared; the earlier shift wins exact ties. Both counts come from the same shift.
std::pair<int64_t, int64_t> best_shifted_window_match(std::string_view oriented, int64_t begin, int64_t end,
                                                      int64_t diagonal, const ExonView& exon) {
  int64_t best_matches = 0;
  int64_t best_compared = 0;
  if (begin >= end) return {0, 0};
  for (int64_t shift = -1; shift <= 1; ++shift) {
    int64_t matches = 0;
    int64_t compared = 0;
    for (int64_t k = begin; k < end; ++k) {
      const int64_t t = diagonal + shift + k;
      if (!exon.inside(t)) continue;
      ++compared;
      if (oriented[static_cast<size_t>(k)] == exon.text[static_cast<size_t>(t)]) ++matches;
    }
    if (matches > best_matches || (matches == best_matches && compared > best_compared)) {
      best_matches = matches;
      best_compared = compared;
    }
  }
  return {best_matches, best_compared};
}

// Finds the last merged exon that starts at or before the offset, which needs merged_exons sorted
// by text_offset. An offset before the first exon also gives 0, and one past the end of the found
// exon is not detected, so the caller must check for an empty list and for the exon's end.
size_t merged_exon_at(const ExonSeedIndex& index, int64_t text_offset) {
  auto after = std::upper_bound(index.merged_exons.begin(), index.merged_exons.end(), text_offset,
                                [](int64_t t, const MergedExon& exon) { return t < int64_t{exon.text_offset}; });
  if (after == index.merged_exons.begin()) return 0;
  return static_cast<size_t>(after - index.merged_exons.begin()) - 1;
}

// Genomic ends are inclusive, so sharing one base counts as overlap. A hit overlaps itself, which
// is how the ambiguity checks skip the best hit without comparing indexes.
bool hits_overlap(const ExonSeedIndex& index, const ExonHit& hit, const ExonHit& best) {
  return index.merged_exons[hit.exon].chromosome == index.merged_exons[best.exon].chromosome &&
         hit.genomic_end >= best.genomic_start && best.genomic_end >= hit.genomic_start;
}

std::vector<std::pair<uint32_t, int64_t>> collect_alternative_loci(const ExonSeedIndex& index,
                                                                   const std::vector<ExonHit>& found,
                                                                   const ExonHit& best) {
  std::vector<std::pair<uint32_t, int64_t>> loci;
  for (const ExonHit& hit : found) {
    // Keeps hits with at least 60 percent of the best score, in integers to avoid rounding: for a
    // best of 50, a score of 30 stays (300 against 300) and 29 goes.
    if (int64_t{10} * hit.score < int64_t{6} * best.score || hits_overlap(index, hit, best)) continue;
    loci.emplace_back(index.merged_exons[hit.exon].chromosome, hit.genomic_start);
  }
  return loci;
}

// Looks for a rival within one score unit of the best, on another gene and at another place.
// Overlapping hits are passed over, so two genes annotated over the same bases do not make a
// placement ambiguous.
std::optional<uint32_t> find_other_gene_hit(const ExonSeedIndex& index, const std::vector<ExonHit>& found,
                                            const ExonHit& best, int32_t score_unit) {
  const uint32_t best_gene = index.merged_exons[best.exon].gene;
  for (const ExonHit& hit : found) {
    if (hit.score < best.score - score_unit || hits_overlap(index, hit, best)) continue;
    const uint32_t gene = index.merged_exons[hit.exon].gene;
    if (gene != best_gene) return gene;
  }
  return std::nullopt;
}

// Allows two score units, wider than the rival check, and does not exclude overlapping hits, so a
// listed gene that shares the best hit's bases counts as well.
bool near_best_on_listed_gene(const ExonSeedIndex& index, const std::vector<ExonHit>& found, const ExonHit& best,
                              const std::vector<uint32_t>& listed_genes, int32_t score_unit) {
  for (const ExonHit& hit : found) {
    if (hit.score >= best.score - 2 * score_unit && contains_gene(index.merged_exons[hit.exon].gene, listed_genes))
      return true;
  }
  return false;
}

// Searches the exons of genes on one strand and appends what it finds, so the two passes share
// found, lookups and frequent. The piece is rewritten to run along the exon text for seeding and
// flank tests; for the extension the exon text is turned to the piece's reading instead.
void exon_search_pass(const ExonSeedIndex& index, std::string_view piece, bool plus_pass, bool sense_order,
                      bool partner_only, uint32_t partner_gene, const PlacementParams& params,
                      std::vector<SeedHit>& hits, std::vector<ExonHit>& found, uint64_t& lookups,
                      uint64_t& frequent) {
  PlacementStats& stats = placement_stats();
  const int64_t length = static_cast<int64_t>(piece.size());
  const int64_t slack = static_cast<int64_t>(params.shift_slack);
  std::string oriented;
  if (plus_pass) {
    oriented = sense_order ? std::string(piece) : std::string(piece.rbegin(), piece.rend());
  } else if (sense_order) {
    oriented = reverse_complement_bases(piece);
  } else {
    oriented = std::string(piece);
    complement_in_place(oriented);
  }
  // True when oriented keeps the piece's order of bases, so that piece[0] is oriented[0]. When
  // false the piece was reversed and its first base is the last of oriented.
  const bool up = plus_pass ? sense_order : !sense_order;

  const int64_t window = std::min(length, kExonSeedWindow);
  // Seeds come from the first 60 bases of the piece in either direction. For a reversed piece of
  // 100 bases these are oriented positions 40 to 99.
  const int64_t window_begin = up ? 0 : length - window;
  const auto seeding_start = Clock::now();
  hits.clear();
  const std::string_view seeded =
      std::string_view(oriented).substr(static_cast<size_t>(window_begin), static_cast<size_t>(window));
  for_each_word<kExonWordLength>(seeded, [&](uint32_t code, size_t start) {
    const int64_t q = window_begin + static_cast<int64_t>(start);
    ++lookups;
    const auto [first, last] = index.exon_words.bucket(code);
    // A word this common is skipped but still counted, because the share of such words later
    // decides the repeat verdict. The return ends only this word's callback.
    if (static_cast<uint64_t>(last - first) > kMaxExonWordHits) {
      ++frequent;
      return;
    }
    for (const uint32_t* t = first; t != last; ++t) {
      const int64_t diagonal = int64_t{*t} - q;
      hits.push_back((static_cast<uint64_t>(diagonal + kDiagonalBias) << 8) | static_cast<uint64_t>(q & 0xFF));
    }
  });
  // Orders hits by diagonal and then by query offset; the run building below relies on
  // neighbouring entries having neighbouring diagonals.
  std::sort(hits.begin(), hits.end());
  count_stat(stats.seed_hits, hits.size());
  count_stat(stats.seeding_ns, elapsed_ns(seeding_start));

  const bool debug = locate_debug();
  if (debug) {
    log_info("[Locate debug] partner strand {} up {} x {} hits {}", plus_pass ? "+" : "-", up ? "true" : "false",
             utf8_lossy(std::string_view(oriented).substr(0, 40)), hits.size());
  }

  std::vector<ExonCandidate> candidates;
  std::vector<int64_t> offsets;
  // A run grows while each diagonal is less than 4 above the previous one, so small indels stay
  // together and the whole run may span more than 4. Diagonals 100, 103 and 106 form one run, and
  // 110 starts the next.
  for (size_t begin = 0; begin < hits.size();) {
    size_t end = begin + 1;
    while (end < hits.size() && seed_diagonal(hits[end]) - seed_diagonal(hits[end - 1]) < 4) ++end;
    const size_t run_begin = begin;
    begin = end;
    if (end - run_begin < 2) continue;
    offsets.clear();
    for (size_t h = run_begin; h < end; ++h) offsets.push_back(seed_query(hits[h]));
    // Offsets are in order only within one diagonal, and unique drops only adjacent equals, hence
    // the sort. A single word that hits several close diagonals in a short tandem repeat then
    // counts once and cannot support a run alone.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    if (offsets.size() < 2) continue;
    // The first hit stands for the run: the lowest diagonal, and on it the lowest query offset.
    // The flank tests are made around this seed only.
    const int64_t diagonal = seed_diagonal(hits[run_begin]);
    const int64_t q0 = seed_query(hits[run_begin]);
    const int64_t t0 = std::max<int64_t>(diagonal + q0, 0);
    // merged_exon_at returns 0 for an empty list, which must not be used as an index.
    if (index.merged_exons.empty()) continue;
    const size_t ordinal = merged_exon_at(index, t0);
    const MergedExon& merged = index.merged_exons[ordinal];
    const ExonView exon{index.exon_text, int64_t{merged.text_offset}, merged.end - merged.start + 1};
    // Exons of genes on the other strand belong to the other pass, where the piece is oriented to
    // suit them.
    if (index.gene_plus(merged.gene) != plus_pass) continue;
    if (partner_only && merged.gene != partner_gene) continue;
    if (t0 >= exon.offset + exon.length) continue;

    count_stat(stats.flank_tests);
    int64_t near_matches = 0;
    int64_t near_compared = 0;
    auto compare_near = [&](int64_t from, int64_t to) {
      for (int64_t k = from; k < to; ++k) {
        const int64_t t = diagonal + k;
        if (!exon.inside(t)) continue;
        ++near_compared;
        if (oriented[static_cast<size_t>(k)] == index.exon_text[static_cast<size_t>(t)]) ++near_matches;
      }
    };
    // A cheap test without shifts on the 8 bases at each side of the 12-base seed. It rejects only
    // when at least 12 bases could be compared; near an exon edge the decision falls to the wider
    // test.
    compare_near(std::max<int64_t>(q0 - 8, 0), q0);
    compare_near(q0 + 12, std::min(length, q0 + 20));
    if (near_compared >= 12 && near_matches <= 6) continue;
    // Up to 24 bases on each side, where each flank picks its own best shift, so an indel on one
    // side does not cost matches on the other.
    const auto [m1, c1] = best_shifted_window_match(oriented, std::max<int64_t>(q0 - 24, 0), q0, diagonal, exon);
    const auto [m2, c2] = best_shifted_window_match(oriented, q0 + 12, std::min(length, q0 + 36), diagonal, exon);
    if (!flanks_beat_chance(m1 + m2, c1 + c2)) continue;
    candidates.push_back({offsets.size(), diagonal, ordinal});
  }
  // Most seeds first, then the lower diagonal, so that the cut to the best few gives the same
  // result on each run.
  std::stable_sort(candidates.begin(), candidates.end(), [](const ExonCandidate& x, const ExonCandidate& y) {
    if (x.seeds != y.seeds) return x.seeds > y.seeds;
    return x.diagonal < y.diagonal;
  });
  if (candidates.size() > kMaxExonCandidates) candidates.resize(kMaxExonCandidates);

  // Stays below both minimums so that near misses reach the caller, which needs them for the weak
  // verdict and for comparing rivals. With minimums 30 and 40 and a unit of 5, the floor is 20.
  const int32_t keep_floor =
      static_cast<int32_t>(std::min(params.min_score_boundary, params.min_score_inside)) -
      2 * static_cast<int32_t>(params.score_unit);
  std::string target;
  for (const ExonCandidate& candidate : candidates) {
    const MergedExon& merged = index.merged_exons[candidate.exon];
    const int64_t o = merged.text_offset;
    const int64_t n = merged.end - merged.start + 1;
    const int64_t d = candidate.diagonal;
    // Inclusive text range to align, clipped to the exon. The side where the piece begins gets
    // slack extra bases and the far side 2 * slack + 8. With d 1000, length 100 and slack 10 the
    // range is 990 to 1127 when up, and 972 to 1109 otherwise.
    int64_t first = 0;
    int64_t last = 0;  // inclusive
    if (up) {
      first = std::max(d - slack, o);
      last = std::min(d + length + 2 * slack + 8, o + n) - 1;
    } else {
      first = std::max(d - 2 * slack - 8, o);
      last = std::min(d + length + slack - 1, o + n - 1);
    }
    if (last < first) continue;
    target.assign(index.exon_text, static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    // Together these two steps undo the orientation chosen at the top, so the piece itself can be
    // aligned from its first base.
    if (!up) std::reverse(target.begin(), target.end());
    if (!plus_pass) complement_in_place(target);

    count_stat(stats.extensions);
    const auto extension_start = Clock::now();
    const ExtensionResult extension =
        extend_alignment(piece, target, 2 * params.shift_slack, 2 * params.shift_slack + 8);
    count_stat(stats.extension_ns, elapsed_ns(extension_start));
    if (debug) {
      log_info("[Locate debug] exon {}:{}-{} diag {} t {} score {} q {}-{} t {}-{}", merged.chromosome, merged.start,
               merged.end, d, utf8_lossy(std::string_view(target).substr(0, 50)), extension.score, extension.a_start,
               extension.a_end, extension.b_start, extension.b_end);
    }
    if (extension.score < keep_floor || extension.b_end <= extension.b_start) continue;
    // Maps the half-open target range back to inclusive text positions, counting down from last
    // when the target was reversed. With last 1109 and a target range of 10 to 110, a is 1000 and
    // b is 1099.
    const int64_t a = up ? first + static_cast<int64_t>(extension.b_start)
                         : last - static_cast<int64_t>(extension.b_end) + 1;
    const int64_t b = up ? first + static_cast<int64_t>(extension.b_end) - 1
                         : last - static_cast<int64_t>(extension.b_start);
    ExonHit hit;
    hit.query_start = static_cast<int64_t>(extension.a_start);
    hit.query_end = static_cast<int64_t>(extension.a_end);
    hit.genomic_start = merged.start + (a - o);
    hit.genomic_end = merged.start + (b - o);
    hit.exon = static_cast<uint32_t>(candidate.exon);
    hit.score = extension.score;
    // Set when fewer than 4 bases of the exon remain beyond the end of the alignment, on the side
    // towards which the piece reads.
    hit.far_edge = up ? (o + n - 1 - b < 4) : (a - o < 4);
    found.push_back(hit);
  }
}

// ---------------------------------------------------------------------------
// At exon boundaries

constexpr uint64_t kMaxBoundaryWordHits = 1500;
constexpr size_t kMaxBoundaryCandidates = 12;

struct BoundaryCandidate {
  uint64_t seeds = 0;
  uint32_t window = 0;
};

// Layout of a boundary hit: window index from bit 16, diagonal plus 128 in bits 8 to 15, query
// offset in the low 8 bits. The diagonal must fit its 8 bits, so the search's limit of shift_slack
// + 4 may not exceed 127.
inline uint32_t boundary_window_of(BoundarySeedHit hit) { return static_cast<uint32_t>(hit >> 16); }
inline int64_t boundary_diagonal(BoundarySeedHit hit) { return static_cast<int64_t>((hit >> 8) & 0xFFu) - 128; }
inline int64_t boundary_query(BoundarySeedHit hit) { return static_cast<int64_t>(hit & 0xFFu); }

// Works like the exon version, but the diagonal has the opposite sign here: query offset minus
// window offset. That is why it is subtracted from k.
std::pair<int64_t, int64_t> best_shifted_boundary_match(std::string_view piece, int64_t begin, int64_t end,
                                                        int64_t diagonal, std::string_view sequence) {
  int64_t best_matches = 0;
  int64_t best_compared = 0;
  if (begin >= end) return {0, 0};
  const int64_t size = static_cast<int64_t>(sequence.size());
  for (int64_t shift = -1; shift <= 1; ++shift) {
    int64_t matches = 0;
    int64_t compared = 0;
    for (int64_t k = begin; k < end; ++k) {
      const int64_t offset = k - diagonal + shift;
      if (offset < 0 || offset >= size) continue;
      ++compared;
      if (piece[static_cast<size_t>(k)] == sequence[static_cast<size_t>(offset)]) ++matches;
    }
    // The later shift wins exact ties.
    if (matches > best_matches || (matches == best_matches && compared >= best_compared)) {
      best_matches = matches;
      best_compared = compared;
    }
  }
  return {best_matches, best_compared};
}

// Compares only the first interval of each window, with inclusive ends. A window without intervals
// matches nothing, not even itself.
bool same_place(const BoundaryWindow& x, const BoundaryWindow& y) {
  if (x.chromosome != y.chromosome || x.intervals.empty() || y.intervals.empty()) return false;
  const GenomeInterval& a = x.intervals.front();
  const GenomeInterval& b = y.intervals.front();
  return a.first <= b.second && b.first <= a.second;
}

// The first accepted pair of seed hits in one window's group.
bool window_group_accepted(const BoundaryWindow& window, std::string_view piece, const BoundarySeedHit* first,
                           const BoundarySeedHit* last) {
  PlacementStats& stats = placement_stats();
  const int64_t length = static_cast<int64_t>(piece.size());
  const std::string_view sequence = window.sequence;
  const int64_t size = static_cast<int64_t>(sequence.size());
  for (const BoundarySeedHit* h = first; h + 1 < last; ++h) {
    const int64_t q1 = boundary_query(h[0]);
    const int64_t d1 = boundary_diagonal(h[0]);
    const int64_t q2 = boundary_query(h[1]);
    const int64_t d2 = boundary_diagonal(h[1]);
    // Hits arrive sorted by diagonal, so neighbours are the closest pairs. Two hits of the same
    // query word are no independent support, and more than 3 diagonals apart is too far for one
    // alignment.
    if (q1 == q2 || d2 - d1 < 0 || d2 - d1 > 3) continue;
    count_stat(stats.flank_tests);
    int64_t matches = 0;
    int64_t compared = 0;
    auto compare_near = [&](int64_t from, int64_t to) {
      for (int64_t k = from; k < to; ++k) {
        const int64_t offset = k - d1;
        if (offset < 0 || offset >= size) continue;
        ++compared;
        if (piece[static_cast<size_t>(k)] == sequence[static_cast<size_t>(offset)]) ++matches;
      }
    };
    compare_near(std::max<int64_t>(q1 - 8, 0), q1);
    compare_near(q1 + static_cast<int64_t>(kBoundaryWordLength), std::min(q1 + 18, length));
    // At least 7 matches are needed once 12 or more bases are compared. A failed pair does not end
    // the group; the next pair of neighbours is tried.
    if (compared >= 12 && matches < 7) continue;
    const auto [m1, c1] = best_shifted_boundary_match(piece, std::max<int64_t>(q1 - 24, 0), q1, d1, sequence);
    const auto [m2, c2] = best_shifted_boundary_match(piece, q1 + 10, std::min(q1 + 34, length), d1, sequence);
    if (flanks_beat_chance(m1 + m2, c1 + c2)) return true;
  }
  return false;
}

struct ScoredWindow {
  uint32_t window = 0;
  int32_t score = 0;
};

}  // namespace

// Placed has no case of its own and gets its label from the default branch, as would a verdict
// added later without a case.
const char* search_verdict_label(SearchVerdict verdict) {
  switch (verdict) {
    case SearchVerdict::Repeat: return "repeat";
    case SearchVerdict::NoExon: return "no exon";
    case SearchVerdict::Weak: return "weak";
    case SearchVerdict::TwoGenes: return "two genes";
    default: return "placed";
  }
}

// Runs both strand passes into one list, then judges the best hit in a fixed order: repeat, no
// exon, weak, many loci, two genes, placed. The hits argument is a scratch buffer that each pass
// clears and refills.
ExonSearchResult search_inside_exons(const ExonSeedIndex& index, std::string_view piece, bool sense_order,
                                     const std::vector<uint32_t>& listed_genes, bool partner_only,
                                     uint32_t partner_gene, const PlacementParams& params,
                                     std::vector<SeedHit>& hits) {
  count_stat(placement_stats().exon_searches);
  uint64_t lookups = 0;
  uint64_t frequent = 0;
  std::vector<ExonHit> found;
  for (const bool plus_pass : {true, false}) {
    exon_search_pass(index, piece, plus_pass, sense_order, partner_only, partner_gene, params, hits, found, lookups,
                     frequent);
  }

  ExonSearchResult result;
  // Needs 4 frequent words that also make up a fifth of all lookups: out of 98 lookups, 20 suffice
  // (100 against 98) and 19 do not. A search limited to the partner gene skips this, as its hits
  // are filtered by gene anyway.
  if (!partner_only && frequent >= 4 && 5 * frequent >= lookups) {
    result.verdict = SearchVerdict::Repeat;
    return result;
  }
  if (found.empty()) {
    result.verdict = SearchVerdict::NoExon;
    return result;
  }
  size_t best_at = 0;
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i].score >= found[best_at].score) best_at = i;  // the later one on equal scores
  }
  // Refers into found, so found must not grow or be reordered from here on.
  const ExonHit& best = found[best_at];
  const int64_t span = best.query_end - best.query_start;
  // Stored before the checks, so weak, two-gene and late repeat verdicts also carry the best hit.
  result.hit = best;
  // With the gene fixed in advance, the lower boundary minimum and the length are enough; fit and
  // rival loci are not examined.
  if (partner_only) {
    const bool placed = best.score >= static_cast<int32_t>(params.min_score_boundary) &&
                        span >= static_cast<int64_t>(params.min_part_length);
    result.verdict = placed ? SearchVerdict::Placed : SearchVerdict::Weak;
    return result;
  }
  // The last condition asks for a minimum score per aligned base: at a fraction of 0.6, a span of
  // 50 needs a score of 30.
  if (best.score < static_cast<int32_t>(params.min_score_inside) ||
      span < static_cast<int64_t>(params.min_part_length) ||
      static_cast<double>(span) * params.min_fit_fraction > static_cast<double>(best.score)) {
    result.verdict = SearchVerdict::Weak;
    return result;
  }
  auto loci = collect_alternative_loci(index, found, best);
  std::sort(loci.begin(), loci.end());
  loci.erase(std::unique(loci.begin(), loci.end()), loci.end());
  // Three distinct places besides the best one, each with at least 60 percent of its score, mean a
  // repeat. Places are told apart by exact start, so duplicates must be removed first.
  if (loci.size() >= 3) {
    result.verdict = SearchVerdict::Repeat;
    return result;
  }
  const int32_t unit = static_cast<int32_t>(params.score_unit);
  if (find_other_gene_hit(index, found, best, unit)) {
    result.verdict = SearchVerdict::TwoGenes;
    return result;
  }
  result.verdict = SearchVerdict::Placed;
  // True also when a listed gene only comes within two units of the best. The reported hit stays
  // the best one, which may then lie on another gene.
  result.on_listed_gene = contains_gene(index.merged_exons[best.exon].gene, listed_genes) ||
                          near_best_on_listed_gene(index, found, best, listed_genes, unit);
  return result;
}

// Needs no strand passes: the piece is compared directly with window sequences, and downstream
// only selects the word table. Unlike the search inside exons, a good window on a listed gene is
// preferred before rivals on other genes are considered.
BoundarySearchResult search_boundary_windows(const ExonSeedIndex& index, std::string_view piece, bool downstream,
                                             const std::vector<uint32_t>& listed_genes, bool partner_only,
                                             uint32_t partner_gene, const PlacementParams& params,
                                             std::vector<BoundarySeedHit>& hits) {
  PlacementStats& stats = placement_stats();
  count_stat(stats.boundary_searches);
  const auto seeding_start = Clock::now();
  hits.clear();
  uint64_t lookups = 0;
  uint64_t frequent = 0;
  const SeedWordTable& words = downstream ? index.boundary_words_downstream : index.boundary_words_upstream;
  const int64_t slack = static_cast<int64_t>(params.shift_slack);
  const int64_t seed_span = std::min<int64_t>(static_cast<int64_t>(piece.size()), slack + 48);
  // The piece has to begin close to the start of the window, so seeds far off the main diagonal
  // are dropped before they are stored.
  const int64_t max_diagonal = slack + 4;
  const std::string_view seeded = std::string_view(piece).substr(0, static_cast<size_t>(seed_span));
  for_each_word<kBoundaryWordLength>(seeded, [&](uint32_t code, size_t start) {
    const auto q = static_cast<int64_t>(start);
    ++lookups;
    const auto [first, last] = words.bucket(code);
    if (static_cast<uint64_t>(last - first) > kMaxBoundaryWordHits) {
      ++frequent;
      return;
    }
    for (const uint32_t* position = first; position != last; ++position) {
      // A table position holds the window index above its low 6 bits and the offset in the window
      // within them. Position 133 is window 2, offset 5; a word at query offset 9 then has
      // diagonal 4.
      const uint64_t window = *position >> 6;
      const int64_t diagonal = q - static_cast<int64_t>(*position & 63u);
      if (diagonal < -max_diagonal || diagonal > max_diagonal) continue;
      hits.push_back((window << 16) | (static_cast<uint64_t>(diagonal + 128) << 8) | static_cast<uint64_t>(q));
    }
  });
  std::sort(hits.begin(), hits.end());
  count_stat(stats.seed_hits, hits.size());
  count_stat(stats.seeding_ns, elapsed_ns(seeding_start));

  BoundarySearchResult result;
  if (!partner_only && frequent >= 4 && 5 * frequent >= lookups) {
    result.verdict = SearchVerdict::Repeat;
    return result;
  }

  std::vector<BoundaryCandidate> candidates;
  // The window index is in the top bits of a sorted hit, so the hits of one window are adjacent.
  // Each window yields at most one candidate.
  for (size_t begin = 0; begin < hits.size();) {
    const uint32_t window_index = boundary_window_of(hits[begin]);
    size_t end = begin + 1;
    while (end < hits.size() && boundary_window_of(hits[end]) == window_index) ++end;
    const size_t group_begin = begin;
    begin = end;
    const BoundaryWindow& window = index.boundary_windows[window_index];
    if (partner_only && window.gene != partner_gene) continue;
    if (end - group_begin < 2) continue;
    if (window_group_accepted(window, piece, hits.data() + group_begin, hits.data() + end)) {
      candidates.push_back({end - group_begin, window_index});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const BoundaryCandidate& x, const BoundaryCandidate& y) {
    if (x.seeds != y.seeds) return x.seeds > y.seeds;
    return x.window < y.window;
  });
  if (candidates.size() > kMaxBoundaryCandidates) candidates.resize(kMaxBoundaryCandidates);

  const int32_t minimum = static_cast<int32_t>(params.min_score_boundary);
  const int32_t unit = static_cast<int32_t>(params.score_unit);
  const uint64_t band = params.shift_slack + 8;
  std::vector<ScoredWindow> scored;
  WindowHit best;
  auto window_hit = [](uint32_t window, const ExtensionResult& extension) {
    return WindowHit{static_cast<int64_t>(extension.a_start), static_cast<int64_t>(extension.a_end),
                     static_cast<int64_t>(extension.b_start), static_cast<int64_t>(extension.b_end), window,
                     extension.score};
  };
  for (const BoundaryCandidate& candidate : candidates) {
    count_stat(stats.extensions);
    const auto extension_start = Clock::now();
    const ExtensionResult extension =
        extend_alignment(piece, index.boundary_windows[candidate.window].sequence, params.shift_slack, band);
    count_stat(stats.extension_ns, elapsed_ns(extension_start));
    // Windows up to two units under the minimum are kept, so that a near miss ends as weak with
    // its hit and not as no exon.
    if (extension.score < minimum - 2 * unit) continue;
    // The strict comparison leaves equal scores with the earlier candidate, the one with more
    // seeds or the lower window index. The empty test makes the first kept window the best
    // whatever its score.
    if (scored.empty() || extension.score > best.score) best = window_hit(candidate.window, extension);
    scored.push_back({candidate.window, extension.score});
  }

  if (scored.empty()) {
    result.verdict = SearchVerdict::NoExon;
    return result;
  }
  result.hit = best;
  const int64_t span = best.query_end - best.query_start;
  if (best.score < minimum || span < static_cast<int64_t>(params.min_part_length) ||
      static_cast<double>(best.score) < static_cast<double>(span) * params.min_fit_fraction) {
    result.verdict = SearchVerdict::Weak;
    return result;
  }
  if (partner_only) {
    result.verdict = SearchVerdict::Placed;
    return result;
  }
  const BoundaryWindow& best_window = index.boundary_windows[best.window];

  std::vector<std::pair<uint32_t, int64_t>> loci;
  for (const ScoredWindow& entry : scored) {
    const BoundaryWindow& window = index.boundary_windows[entry.window];
    // The best window drops out through same_place, or through the next test if it has no
    // intervals.
    if (int64_t{10} * entry.score < int64_t{6} * best.score || same_place(window, best_window)) continue;
    if (window.intervals.empty()) continue;
    loci.emplace_back(window.chromosome, window.intervals.front().first);
  }
  if (loci.size() >= 2) {
    std::sort(loci.begin(), loci.end());
    loci.erase(std::unique(loci.begin(), loci.end()), loci.end());
    if (loci.size() >= 3) {
      result.verdict = SearchVerdict::Repeat;
      return result;
    }
  }

  // A listed gene may trail the best by two units but must still reach the minimum itself. With a
  // minimum of 30, a best of 36 and a unit of 5, the floor is 30, not 26.
  const int32_t listed_floor = std::max(minimum, best.score - 2 * unit);
  const ScoredWindow* listed = nullptr;
  for (const ScoredWindow& entry : scored) {
    if (entry.score < listed_floor || !contains_gene(index.boundary_windows[entry.window].gene, listed_genes)) continue;
    if (listed == nullptr || entry.score >= listed->score) listed = &entry;
  }
  if (listed != nullptr) {
    result.verdict = SearchVerdict::Placed;
    result.on_listed_gene = true;
    if (listed->window != best.window) {
      // Only the score was kept for each window, so the alignment is repeated with the same
      // arguments to recover its coordinates.
      result.hit = window_hit(listed->window, extend_alignment(piece, index.boundary_windows[listed->window].sequence,
                                                               params.shift_slack, band));
    }
    return result;
  }

  // Reached only when no listed gene qualified. A window within one unit of the best, on another
  // gene and at another place, leaves the gene undecided.
  for (const ScoredWindow& entry : scored) {
    if (entry.window == best.window || entry.score < best.score - unit) continue;
    const BoundaryWindow& window = index.boundary_windows[entry.window];
    if (window.gene == best_window.gene || same_place(window, best_window)) continue;
    result.verdict = SearchVerdict::TwoGenes;
    return result;
  }
  result.verdict = SearchVerdict::Placed;
  return result;
}

}  // namespace quilvane
