/*
 * Finds the annotated splice chain nearest to a spliced read and turns it into a ready
 * classification. The chains near the read's first splice site are scored one by one; a site
 * beyond the tolerance, or any shift at a locked site, drops the chain. The lowest score wins, and
 * a full tie declines the read. Vertices are matched, and so possibly registered, only after that
 * decision, so a declined read leaves at most a trace row behind. Each end then keeps the
 * annotated vertex and exon when it is close enough, or is matched from the read itself.
 */
#include "classify/approximate_chain_assignment.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "classify/transcript_classifier.h"
#include "classify/transcript_utils.h"
#include "core/strfmt.h"

namespace quilvane {

namespace {

// Scores compare by total, then max, then ends. Offsets 3 and 3 beat 6 and 0: both total 6, but
// the largest is 3 against 6.
struct CandidateScore {
  const ApproximateChainEntry* entry = nullptr;
  int64_t total = 0;  // sum of the site offsets
  int64_t max = 0;    // largest site offset
  int64_t ends = 0;   // 5' plus 3' end distance
};

// Whether inner site k must match the annotated site exactly.
bool site_locked(const ApproximateChainIndex& chains, const AnnotatedSiteLists* sites, int64_t position, size_t k,
                 uint64_t settled_mask, uint64_t realigned_mask) {
  // The masks hold 64 bits and a shift by 64 or more is undefined, so later sites have no bit and
  // are judged without the masks.
  const bool has_bit = k < 64;
  // Without annotation locking, a settled bit is the one thing that locks a site.
  if (!chains.lock_annotated) return has_bit && ((settled_mask >> k) & 1);
  if (has_bit) {
    // The settled bit is tested first, so a site with both bits set stays locked. A realigned site
    // is free to move even if it happens to lie on an annotated one.
    if ((settled_mask >> k) & 1) return true;
    if ((realigned_mask >> k) & 1) return false;
  }
  if (sites == nullptr) return false;
  // Inner sites alternate: even k opens an intron in read order and odd k closes it. The binary
  // search relies on both lists being sorted.
  const std::vector<int64_t>& list = k % 2 == 0 ? sites->first_sites : sites->second_sites;
  return std::binary_search(list.begin(), list.end(), position);
}

// Absent numbers are written as a dot so that the trace row keeps its column count.
std::string dot_or(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string(".");
}

}  // namespace

std::optional<ApproximateChainMatch> assign_approximate_chain(const AnnotationIndex& index, NovelRegistry& registry,
                                                              const ChromosomeView& chromosome,
                                                              std::span<const int64_t> positions, bool minus,
                                                              std::string_view stage, ClassificationOutputs& outputs,
                                                              uint64_t settled_mask, uint64_t realigned_mask) {
  if (!index.approximate_chains) return std::nullopt;
  const ApproximateChainIndex& chains = *index.approximate_chains;
  const EngineConfig& config = index.config;
  const int64_t tolerance = config.approx_chain_tolerance;
  const size_t n = positions.size();
  // The sizes are unsigned, so fewer than two positions must not reach the subtraction.
  const size_t inner_count = n >= 2 ? n - 2 : 0;

  const AnnotatedSiteLists* sites = nullptr;
  bool sites_found = false;
  // Whether a site is locked matters only where a candidate's site differs
  // from the read's, so each is settled on first use (a binary search of the
  // site lists); the trace row shows them all.
  constexpr uint8_t kUnknown = 2;
  // Kept per thread to save an allocation per read. The assign resets each slot to unknown, so no
  // answer from the previous read survives.
  thread_local std::vector<uint8_t> locked;
  locked.assign(inner_count, kUnknown);
  auto is_locked = [&](size_t k) {
    if (locked[k] == kUnknown) {
      // The flag records that the lookup was made, not that it succeeded, so a chromosome strand
      // without site lists is looked up once and not again for each site.
      if (!sites_found) {
        if (auto it = chains.sites.find(StrandSiteView{chromosome.name, minus}); it != chains.sites.end())
          sites = &it->second;
        sites_found = true;
      }
      locked[k] = site_locked(chains, sites, positions[k + 1], k, settled_mask, realigned_mask) ? 1 : 0;
    }
    return locked[k] == 1;
  };

  // Strictly upstream in transcript order.
  const auto before = [minus](int64_t a, int64_t b) { return minus ? a > b : a < b; };
  std::optional<CandidateScore> best;
  std::optional<CandidateScore> runner_up;
  const ApproximateChainEntry* tied = nullptr;
  bool tie = false;
  // A chain needs at least one intron, which means four positions.
  if (n > 3) {
    for (const ApproximateChainEntry& entry :
         chains_near(chains, chromosome.name, minus, static_cast<int32_t>(n / 2), positions[1], tolerance)) {
      // The loop below indexes the entry by the read's site number, so the two lengths must agree
      // first.
      if (entry.positions.size() != inner_count) continue;
      CandidateScore score{&entry, 0, 0, 0};
      bool candidate = true;
      for (size_t k = 0; k < inner_count && candidate; ++k) {
        const int64_t delta = std::llabs(positions[k + 1] - entry.positions[k]);
        // The order of the tests keeps the lock lookup rare: it runs only for a site that is
        // shifted yet within the tolerance. With a tolerance of 10, a shift of 4 passes at an
        // unlocked site and drops the chain at a locked one, while a shift of 0 passes at both.
        candidate = delta <= tolerance && (delta == 0 || !is_locked(k));
        score.total += delta;
        score.max = std::max(score.max, delta);
      }
      if (!candidate) continue;
      // An end matched from the read itself (beyond the end distance) must lie
      // before the candidate's first site or after its last: otherwise the
      // read would keep a terminal exon of no length, or one turned inside out.
      if (std::llabs(positions[0] - entry.five_prime_pos) > config.max_5p_dist &&
          !before(positions[0], entry.positions.front()))
        continue;
      if (std::llabs(positions[n - 1] - entry.three_prime_pos) > config.max_3p_dist &&
          !before(entry.positions.back(), positions[n - 1]))
        continue;
      score.ends = std::llabs(positions[0] - entry.five_prime_pos) + std::llabs(positions[n - 1] - entry.three_prime_pos);

      if (!best) {
        best = score;
        continue;
      }
      const bool better = score.total < best->total || (score.total == best->total && score.max < best->max) ||
                          (score.total == best->total && score.max == best->max && score.ends < best->ends);
      // The old best becomes the runner-up, and a tie with it no longer matters, so the flag is
      // cleared.
      if (better) {
        runner_up = best;
        best = score;
        tie = false;
        continue;
      }
      // Equal in all three measures means there is no ground for a choice. Only a strictly better
      // chain met later can lift the tie.
      if (score.total == best->total && score.max == best->max && score.ends == best->ends) {
        tie = true;
        tied = &entry;
      }
      // The runner-up feeds the trace alone and is ranked by total, so its margin can be 0 when
      // max or ends decided the winner.
      if (!runner_up || score.total < runner_up->total) runner_up = score;
    }
  }

  if (config.chain_trace) {
    std::string row;
    row.reserve(160);
    row.append(stage).push_back('\t');
    row.append(chromosome.name).push_back('\t');
    row.append(strand_text(minus)).push_back('\t');
    row.append(std::to_string(n / 2)).push_back('\t');
    row.append(join_numbers(positions.subspan(1, inner_count))).push_back('\t');
    // Asking for every site settles those the scoring had no need to look at, so tracing costs
    // extra lookups but changes no decision.
    for (size_t k = 0; k < inner_count; ++k) row.push_back(is_locked(k) ? '1' : '0');
    row.push_back('\t');
    // Each of the three branches must fill the same nine columns: outcome, transcript, gene,
    // offsets, largest offset, number of shifted sites, then the runner-up's id, total and margin.
    if (!best) {
      row.append("declined_none\t.\t.\t.\t.\t.\t.\t.\t.");
    } else if (tie) {
      row.append(strfmt("declined_tie\t{}\t.\t.\t.\t.\t{}\t.\t0", best->entry->transcript_id, tied->transcript_id));
    } else {
      std::vector<int64_t> offsets(inner_count);
      int64_t shifted = 0;
      for (size_t k = 0; k < inner_count; ++k) {
        offsets[k] = std::llabs(positions[k + 1] - best->entry->positions[k]);
        if (offsets[k] > 0) ++shifted;
      }
      const std::optional<int64_t> runner_up_id =
          runner_up ? std::optional<int64_t>(runner_up->entry->transcript_id) : std::nullopt;
      const std::optional<int64_t> runner_up_total = runner_up ? std::optional<int64_t>(runner_up->total) : std::nullopt;
      const std::optional<int64_t> margin =
          runner_up ? std::optional<int64_t>(runner_up->total - best->total) : std::nullopt;
      row.append(strfmt("assigned\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", best->entry->transcript_id, best->entry->gene_id,
                        join_numbers(offsets), best->max, shifted, dot_or(runner_up_id), dot_or(runner_up_total),
                        dot_or(margin)));
    }
    outputs.chain_trace_rows.push_back(std::move(row));
  }
  // Leaving here, before any end is matched, lets the caller try its other routes with the
  // registry untouched.
  if (!best || tie) return std::nullopt;

  const ApproximateChainEntry& chosen = *best->entry;
  ApproximateChainMatch match;
  match.transcript_id = chosen.transcript_id;
  match.gene_id = chosen.gene_id;
  const int64_t d5 = std::llabs(positions[0] - chosen.five_prime_pos);
  const int64_t d3 = std::llabs(positions[n - 1] - chosen.three_prime_pos);
  // The end is matched against the annotated inner vertices and positions, not the read's own
  // sites, because those are what the final chain will contain.
  if (d5 > config.max_5p_dist) {
    const ChainEndMatch start = match_start_vertex(index, registry, chromosome, positions, minus, chosen.vertices,
                                                   chosen.positions, chosen.gene_id, index.gene_starts, outputs);
    match.start_vertex = start.vertex;
    match.start_exon = start.edge;
    match.start_edge_novel = start.edge_novel;
    match.five_prime_offset = start.offset;
  } else {
    match.start_vertex = chosen.start_vertex;
    match.start_exon = chosen.start_exon;
    // Offsets are positive downstream on both strands: a plus read starting at 105 against 100
    // gives 5, and so does a minus read starting at 495 against 500.
    match.five_prime_offset = minus ? chosen.five_prime_pos - positions[0] : positions[0] - chosen.five_prime_pos;
  }
  if (d3 > config.max_3p_dist) {
    const ChainEndMatch end = match_end_vertex(index, registry, chromosome, positions, minus, chosen.vertices,
                                               chosen.positions, chosen.gene_id, index.gene_ends, outputs);
    match.end_vertex = end.vertex;
    match.end_exon = end.edge;
    match.end_edge_novel = end.edge_novel;
    match.three_prime_offset = end.offset;
  } else {
    match.end_vertex = chosen.end_vertex;
    match.end_exon = chosen.end_exon;
    match.three_prime_offset =
        minus ? chosen.three_prime_pos - positions[n - 1] : positions[n - 1] - chosen.three_prime_pos;
  }

  match.vertices.reserve(chosen.vertices.size() + 2);
  match.vertices.push_back(match.start_vertex);
  match.vertices.insert(match.vertices.end(), chosen.vertices.begin(), chosen.vertices.end());
  match.vertices.push_back(match.end_vertex);
  match.edges.reserve(chosen.edges.size() + 2);
  match.edges.push_back(match.start_exon);
  match.edges.insert(match.edges.end(), chosen.edges.begin(), chosen.edges.end());
  match.edges.push_back(match.end_exon);

  const AttributeInterner& interner = *config.interner;
  const int64_t id = chosen.transcript_id;
  // The rows hang on the annotated transcript's own id; no new transcript is made here, even when
  // an end is novel.
  match.rows.push_back(make_annotation_row(id, interner, "approximate_FSM", "TRUE"));
  match.rows.push_back(make_annotation_row(id, interner, "approximate_FSM_to_IDs", std::to_string(id)));
  match.rows.push_back(make_annotation_row(id, interner, "approximate_FSM_max_offset", std::to_string(best->max)));
  if (d5 > config.max_5p_dist) match.rows.push_back(make_annotation_row(id, interner, "FSM_novel_5p", "TRUE"));
  if (d3 > config.max_3p_dist) match.rows.push_back(make_annotation_row(id, interner, "FSM_novel_3p", "TRUE"));
  return match;
}

}  // namespace quilvane
