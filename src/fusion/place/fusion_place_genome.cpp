// The genome tests run after a placement: does the piece continue at the
// read's own locus (a single piece, or a class of short pieces), and do the
// read's bases before the placed part continue beside it in the genome (a
// copy of the placed gene)?
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/text_io.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

// An inclusive span of genome beside a position. Text fetched for it holds base start + i at index
// i until it is reversed, and end < start means the window is empty.
struct OwnLocusWindow {
  int64_t start = 0;  // 1-based, inclusive
  int64_t end = 0;
};

// The position itself belongs to neither side. On the low side the start is held at 1, so position
// 1 gives {1, 0}, an empty window.
OwnLocusWindow own_locus_window(int64_t position, bool high) {
  if (high) return {position + 1, position + kOwnLocusWindow};
  return {std::max<int64_t>(position - kOwnLocusWindow, 1), position - 1};
}

// Sets to "N" the exons of the window that `masked(gene)` names, so that a
// neighbouring partner gene does not pass for the read's own locus.
template <typename Masked>
void mask_exons(const ExonSeedIndex& index, std::string_view chromosome, const OwnLocusWindow& window,
                std::string& bases, Masked&& masked) {
  // Indexes the text by forward genome offset, so it must run before the caller reverses the
  // bases. A chromosome without an exon tree is left unmasked.
  auto tree = index.exon_trees.find(chromosome);
  if (tree == index.exon_trees.end() || bases.empty()) return;
  // The tree takes 32-bit coordinates, so a window that does not fit is left unmasked rather than
  // narrowed to wrong positions.
  if (!fits_tree_coordinate(window.start) || !fits_tree_coordinate(window.end)) return;
  const int64_t last_byte = static_cast<int64_t>(bases.size()) - 1;
  visit_overlaps(tree->second, static_cast<int32_t>(window.start), static_cast<int32_t>(window.end),
                 [&](uint32_t ordinal) {
                   const MergedExon& exon = index.merged_exons[ordinal];
                   if (!masked(exon.gene)) return;
                   const int64_t from = std::max(exon.start, window.start) - window.start;
                   // The exon is clipped to the window and also to the text in hand, which may be
                   // shorter than the window. With window.start 101, an exon at 105-110 masks
                   // indices 4 to 9.
                   const int64_t to = std::min({exon.end, window.end, window.start + last_byte}) - window.start;
                   for (int64_t i = from; i <= to; ++i) bases[static_cast<size_t>(i)] = 'N';
                 });
}

bool listed(uint32_t gene, const std::vector<uint32_t>& listed_genes) {
  return std::find(listed_genes.begin(), listed_genes.end(), gene) != listed_genes.end();
}

// Word hits on neighbouring diagonals, taken as one candidate alignment. The size counts hits, not
// distinct words; first and last are its lowest and highest diagonals.
struct Cluster {
  uint64_t size = 0;
  int64_t first = 0;
  int64_t last = 0;
};

}  // namespace

// Seeds the piece against the window with 6-mers, groups the hits by diagonal, aligns around the
// best groups and compares the scores with what the other gene reached. The piece is never
// complemented, so it must be given in the genome's plus orientation; strand only decides which
// exons are masked. A failed fetch is noted and answers false.
bool own_locus_test(const ExonSeedIndex& index, IndexedFasta& genome, std::string_view chromosome, int64_t position,
                    bool high, uint8_t strand, std::string_view piece, const std::vector<uint32_t>& listed_genes,
                    int32_t other_score, const PlacementParams& params, PlacementFailures* failures) {
  const size_t n = std::min<size_t>(piece.size(), 60);
  if (n < params.min_part_length) return false;
  PlacementStats& stats = placement_stats();
  count_stat(stats.own_locus_alignments);
  const auto started = Clock::now();

  std::string piece_window;
  if (high) {
    piece_window.assign(piece.substr(0, n));
  } else {
    // On the low side the bases nearest the position are the last ones, so they are taken back to
    // front. The window is reversed to match, and on both sides index 0 is then the end next to
    // the position.
    piece_window.assign(piece.rbegin(), piece.rbegin() + static_cast<std::ptrdiff_t>(n));
  }

  const OwnLocusWindow window = own_locus_window(position, high);
  auto fetched = fetch_reference_region(genome, chromosome, window.start - 1, window.end);
  if (!fetched) {
    if (failures != nullptr) failures->note(format_core_error(fetched.error()));
    return false;
  }
  std::string bases = std::move(*fetched);
  mask_exons(index, chromosome, window, bases, [&](uint32_t gene) {
    return !listed(gene, listed_genes) && index.gene_plus(gene) == (strand == 1);
  });
  if (!high) std::reverse(bases.begin(), bases.end());

  // Offsets of the piece's 6-mers of at least three distinct bases.
  constexpr uint32_t kWord = 6;
  // A directly indexed table, one list for each of the 4^6 = 4096 word codes.
  std::vector<std::vector<uint16_t>> piece_words(size_t{1} << (2 * kWord));
  for_each_word<kWord>(std::string_view(piece_window).substr(0, n), [&](uint32_t code, size_t start) {
    bool seen[4] = {false, false, false, false};
    for (uint32_t b = 0; b < kWord; ++b) seen[(code >> (2 * b)) & 3u] = true;
    // A word such as ACACAC is dropped, since repeats would match in many places and flood the
    // diagonals.
    if (seen[0] + seen[1] + seen[2] + seen[3] < 3) return;
    piece_words[code].push_back(static_cast<uint16_t>(start));
  });
  std::vector<int64_t> diagonals;
  for_each_word<kWord>(bases, [&](uint32_t code, size_t start) {
    const auto offset = static_cast<int64_t>(start);
    // Hits of one ungapped alignment share this difference: a word at 5 in the piece and 205 in
    // the window gives diagonal 200. It is negative when the piece would begin before the window.
    for (const uint16_t p : piece_words[code]) diagonals.push_back(offset - p);
  });
  std::sort(diagonals.begin(), diagonals.end());
  std::vector<Cluster> clusters;
  for (size_t begin = 0; begin < diagonals.size();) {
    // Each diagonal is compared with its predecessor, not with the first, so a cluster can drift
    // through small indels. Diagonals 200, 203, 206, 210 give one cluster 200-206 of size 3; 210
    // stands alone and is dropped below.
    size_t end = begin + 1;
    while (end < diagonals.size() && diagonals[end] - diagonals[end - 1] < 4) ++end;
    if (end - begin >= 2) clusters.push_back({end - begin, diagonals[begin], diagonals[end - 1]});
    begin = end;
  }
  std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& x, const Cluster& y) {
    if (x.size != y.size) return x.size > y.size;
    return x.first < y.first;
  });
  // Bounds the alignment work in repetitive windows; the sort above has put the clusters with most
  // hits first.
  if (clusters.size() > 40) clusters.resize(40);

  const int64_t window_length = static_cast<int64_t>(bases.size());
  const int64_t piece_length = static_cast<int64_t>(n);
  const std::string_view genome_bases = bases;
  int64_t best = 0;
  uint64_t first_part_end = 0;
  int64_t any_part = 0;
  for (const Cluster& cluster : clusters) {
    // Eight spare bases on either side leave room for indels. Cluster 200-206 with a 60-base piece
    // gives the range 192 to 274.
    const int64_t from = std::max<int64_t>(cluster.first - 8, 0);
    const int64_t to = std::min(cluster.last + piece_length + 8, window_length);
    if (from >= to) continue;
    const std::string_view range = genome_bases.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    const AnchoredScore anchored = anchored_local_score(piece_window, range, params.shift_slack);
    // The end is kept only with the score it belongs to, because the second search starts from it.
    // On a tie the earlier cluster stays.
    if (int64_t{anchored.score} > best) {
      best = anchored.score;
      first_part_end = anchored.end;
    }
    // The same range scored with allowance n in place of shift_slack. This looser score has to
    // pass a higher bar at the end.
    any_part = std::max<int64_t>(any_part, anchored_local_score(piece_window, range, n).score);
  }
  const int64_t e = static_cast<int64_t>(first_part_end);
  // The piece may continue across a gap in the genome, so the rest is aligned separately if at
  // least 15 bases remain: with 60 bases, a first part ending at 45 qualifies and one ending at 46
  // does not.
  if (best > 0 && e + 15 <= piece_length) {
    const std::string_view rest = std::string_view(piece_window).substr(static_cast<size_t>(e));
    int64_t second = 0;
    for (const Cluster& cluster : clusters) {
      // On a cluster's diagonal d, base e of the piece falls at d + e, so the range begins near
      // there.
      const int64_t from = std::max<int64_t>(cluster.first + e - 8, 0);
      const int64_t to = std::min(cluster.last + piece_length + 8, window_length);
      if (from >= to) continue;
      const std::string_view range = genome_bases.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
      second = std::max<int64_t>(second, anchored_local_score(rest, range, params.shift_slack).score);
    }
    // Both parts must be convincing alone before they are added: 30 and 29 make 59, but 30 and 27
    // leave 30.
    if (best >= 24 && second >= 28) best += second;
  }
  if (locate_debug()) {
    log_info("[Locate debug] own locus {}:{}-{} piece {} scores {} (first part to {}), any part {}, the other gene {}",
             chromosome, window.start, window.end, utf8_lossy(piece_window), best, first_part_end, any_part,
             other_score);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  count_stat(stats.own_locus_ns, ns > 0 ? static_cast<uint64_t>(ns) : 0);

  const int64_t unit = params.score_unit;
  // The own locus may score slightly below the other gene and still win, but never below a fixed
  // floor. With a score_unit of 2 and other_score 50 the bars are 46 and 48; with other_score 20
  // the floors 28 and 38 apply.
  return best >= std::max<int64_t>(int64_t{other_score} - 2 * unit, 28) ||
         any_part >= std::max<int64_t>(int64_t{other_score} - unit, 38);
}

// Finds the one diagonal on which all the pieces together score best and returns that total.
// Unlike own_locus_test it does not reverse the pieces, so for the low side they must already run
// outward from the position. No match and a failed fetch both give 0.
int32_t class_own_locus_score(const ExonSeedIndex& index, IndexedFasta& genome, std::string_view chromosome,
                              int64_t position, bool high, uint8_t strand, const std::vector<std::string>& pieces,
                              const std::vector<uint32_t>& listed_genes, uint32_t extra_gene, uint64_t shift_slack,
                              PlacementFailures* failures) {
  const OwnLocusWindow window = own_locus_window(position, high);
  if (window.end < window.start) return 0;
  auto fetched = fetch_reference_region(genome, chromosome, window.start - 1, window.end);
  if (!fetched) {
    if (failures != nullptr) failures->note(format_core_error(fetched.error()));
    return 0;
  }
  std::string bases = std::move(*fetched);
  if (bases.empty()) return 0;
  mask_exons(index, chromosome, window, bases, [&](uint32_t gene) {
    // The extra gene is masked on either strand, but a listed gene is never masked, even if it is
    // the extra one.
    return !listed(gene, listed_genes) && (index.gene_plus(gene) == (strand == 1) || gene == extra_gene);
  });
  if (!high) std::reverse(bases.begin(), bases.end());

  constexpr uint32_t kWord = 8;
  std::unordered_map<uint32_t, std::vector<std::pair<uint16_t, uint16_t>>> piece_words;
  // Piece numbers are stored in 16 bits. Pieces past that limit seed nothing, yet still count in
  // the totals below.
  for (size_t i = 0; i < pieces.size() && i <= 0xFFFF; ++i) {
    // The pieces are expected to start at a common place, so their heads suffice as seeds: 14
    // bases give at most 7 words, and a piece under 8 bases gives none.
    const std::string_view head = std::string_view(pieces[i]).substr(0, 14);
    for_each_word<kWord>(head, [&](uint32_t code, size_t offset) {
      piece_words[code].emplace_back(static_cast<uint16_t>(i), static_cast<uint16_t>(offset));
    });
  }
  if (piece_words.empty()) return 0;
  // A set, so that a piece with several words on one diagonal supports it once.
  std::unordered_map<int64_t, std::unordered_set<uint16_t>> diagonals;
  for_each_word<kWord>(bases, [&](uint32_t code, size_t start) {
    auto found = piece_words.find(code);
    if (found == piece_words.end()) return;
    const auto offset = static_cast<int64_t>(start);
    for (const auto& [piece, piece_offset] : found->second) diagonals[offset - piece_offset].insert(piece);
  });
  std::vector<std::pair<size_t, int64_t>> candidates;
  candidates.reserve(diagonals.size());
  for (const auto& [diagonal, members] : diagonals) candidates.emplace_back(members.size(), diagonal);
  // Diagonals are unique, so this order is total and the cut to 16 does not depend on the hash
  // map's iteration order.
  std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second < y.second;
  });
  if (candidates.size() > 16) candidates.resize(16);

  const int64_t slack = static_cast<int64_t>(shift_slack);
  const int64_t window_length = static_cast<int64_t>(bases.size());
  const std::string_view genome_bases = bases;
  int64_t best = 0;
  bool any = false;
  for (const auto& [members, diagonal] : candidates) {
    // A word at 4 in the piece and 2 in the window gives diagonal -2, which is tried from the
    // window's start.
    const int64_t t = std::max<int64_t>(diagonal, 0);
    int64_t total = 0;
    for (const std::string& piece : pieces) {
      // The range opens slack bases early, so a start at t lies slack bases in and one slack bases
      // later lies twice that in; hence the doubled allowance in the call.
      const int64_t from = std::max<int64_t>(t - slack, 0);
      const int64_t to = std::min(t + slack + 8 + static_cast<int64_t>(piece.size()), window_length);
      if (from >= to) continue;
      total += extend_alignment(piece, genome_bases.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)),
                                2 * shift_slack, 2 * shift_slack + 8)
                   .score;
    }
    if (!any || total > best) best = total;
    any = true;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(best, 0, std::numeric_limits<int32_t>::max()));
}

// Aligns the read's bases with the genome just outside the placed part. The bases must run outward
// from that part, nearest first, as the fetched text is brought into that order.
bool genome_beside_test(const std::vector<std::string>& chromosome_names, IndexedFasta& genome,
                        std::string_view bases, bool sense, const PieceHit& hit, const PlacementParams& params,
                        PlacementFailures* failures) {
  const uint64_t length = bases.size();
  if (length < params.min_part_length || hit.blocks.empty() || hit.chromosome >= chromosome_names.size()) return false;
  const std::string& chromosome = chromosome_names[hit.chromosome];
  // Room for the full length plus the shift and the 8 extra bases allowed in the alignment below.
  const int64_t reach = static_cast<int64_t>(length + 2 * params.shift_slack + 8);
  // Sense on plus and antisense on minus look below the first block; the other two cases look
  // above the last. With a reach of 50, a first block starting at 1001 gives bases 951-1000, and a
  // last block ending at 1200 gives 1201-1250.
  const bool before = sense == (hit.plus_strand == 1);
  Result<std::string> fetched =
      before ? fetch_reference_region(genome, chromosome, std::max<int64_t>(hit.blocks.front().first - 1 - reach, 0),
                                      hit.blocks.front().first - 1)
             : fetch_reference_region(genome, chromosome, hit.blocks.back().second, hit.blocks.back().second + reach);
  if (!fetched) {
    if (failures != nullptr) failures->note(format_core_error(fetched.error()));
    return false;
  }
  std::string beside = std::move(*fetched);
  if (before) std::reverse(beside.begin(), beside.end());
  // Only complemented, because the direction was already settled by the side and the reversal
  // above.
  if (hit.plus_strand == 0) complement_in_place(beside);
  const ExtensionResult extension =
      extend_alignment(bases, beside, 2 * params.shift_slack, 2 * params.shift_slack + 8);
  const int64_t span = static_cast<int64_t>(extension.a_end) - static_cast<int64_t>(extension.a_start);
  if (locate_debug()) {
    log_info("[Locate debug] genome beside the part on {}: the read's bases before it {} against {} score {} over {}",
             chromosome, utf8_lossy(bases.substr(0, 40)), utf8_lossy(std::string_view(beside).substr(0, 40)),
             extension.score, span);
  }
  // Length and score must both hold, so neither a short strong match nor a long poor one is
  // enough.
  return span >= static_cast<int64_t>(params.min_part_length) &&
         extension.score >= static_cast<int32_t>(params.min_score_boundary);
}

}  // namespace quilvane
