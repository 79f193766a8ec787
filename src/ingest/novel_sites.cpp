/*
 * Decides, for one batch of reads, which inner splice sites move onto a better supported neighbour
 * and which are settled, then applies that to each read. decide_site_snaps pools sites by distance
 * to the nearest annotated boundary, and the remote and near passes turn the pools into one
 * SiteSnapMap. build_site_consensus_map separately counts the reads' own, unmoved positions.
 * snap_novel_sites_chunk takes both results, moves sites through apply_site_snaps and asks the
 * matcher which remain open; order_open_sites then sorts and deduplicates that list. A site is
 * only ever moved onto a position that some read of the batch already holds.
 */
#include "ingest/novel_sites.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <utility>

#include "core/pool.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "index/annotation_index.h"
#include "io/data_structures.h"

namespace quilvane {

// Only the three windows come from the configuration. The score thresholds and shares keep their
// defaults from the struct, and genome_held and trace_path stay unset, so a caller that needs
// either must fill it in afterwards.
SiteSnapContext make_site_snap_context(std::shared_ptr<const SpliceScoreTable> scores,
                                       std::optional<IndexedFasta> genome, const EngineConfig& config) {
  SiteSnapContext context;
  context.genome = std::move(genome);
  context.scores = std::move(scores);
  context.novel_site_window = config.novel_site_window;
  context.max_extended_snap = config.max_extended_snap;
  context.max_splice_dist = config.max_splice_dist;
  return context;
}

SiteScore score_candidate_site(SiteSnapContext& context, std::string_view chromosome, bool minus, bool donor,
                               int64_t position) {
  // A table entry wins outright. A site the table does not score falls through to the genome, so a
  // loaded table does not end the search.
  if (context.scores) {
    if (auto score = splice_site_score(*context.scores, chromosome, minus, donor, position))
      return {true, static_cast<double>(*score)};
  }
  if (!context.genome) return {};
  // Positions are exon boundary bases counted from 1, while the fetched range is 0-based and
  // half-open. A plus donor at 100 reads [100, 102), the two intron bases after it; a plus
  // acceptor at 201 reads [198, 200), the two before it. On the minus strand the sides swap, which
  // is what comparing minus with donor expresses.
  const int64_t first = minus == donor ? position - 3 : position;
  if (context.genome_held && !context.genome_held(chromosome, first, first + 2)) return {};
  auto bases = fetch_reference_region(*context.genome, chromosome, first, first + 2);
  // A range cut short, as at the end of a sequence, gives no dinucleotide to judge, so the site
  // counts as implausible.
  if (!bases.ok() || bases.value().size() < 2) return {};
  std::string pair = bases.value().substr(0, 2);
  // Brings the pair into transcript direction: a minus donor that reads AC on the forward strand
  // becomes GT and is tested like a plus one.
  if (minus) pair = reverse_complement(pair);
  // With a table loaded, GT and AG no longer make a site plausible by themselves, because the
  // table has already failed to score it. The rarer pairs stay plausible at 3.0 either way. The
  // result can then be implausible with a score of 8.0, so callers must test plausible before
  // using score.
  const bool table = context.scores != nullptr;
  if (donor) {
    if (pair == "GC" || pair == "AT") return {true, 3.0};
    if (pair == "GT") return {!table, 8.0};
  } else {
    if (pair == "AC") return {true, 3.0};
    if (pair == "AG") return {!table, 8.0};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Trace

NovelSiteTrace::NovelSiteTrace(const std::string& path) {
  // Append mode lets successive batches add to one trace file.
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  // The buffer has to be set before the first write to the stream; a null pointer leaves its
  // allocation to the C library.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  file_ = file;
}

NovelSiteTrace::~NovelSiteTrace() {
  if (file_ != nullptr) std::fclose(static_cast<FILE*>(file_));
}

void NovelSiteTrace::line(const std::string& text) {
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), static_cast<FILE*>(file_));
  std::fputc('\n', static_cast<FILE*>(file_));
}

// ---------------------------------------------------------------------------
// Decisions

namespace {

// Follows the numbering of site_kind: 0 and 1 are plus donor and acceptor, 2 and 3 the minus ones.
// The lists must be ascending, since collect_site_candidates searches them by bisection.
const std::vector<int64_t>* annotated_list(const IntronSites& sites, SiteKind kind) {
  switch (kind) {
    case 0: return &sites.plus_first;
    case 1: return &sites.plus_second;
    case 2: return &sites.minus_first;
    default: return &sites.minus_second;
  }
}

const char* kind_strand(SiteKind kind) { return kind >= 2 ? "-" : "+"; }
const char* kind_side(SiteKind kind) { return kind % 2 == 0 ? "donor" : "acceptor"; }

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.2f", value);
  return buffer;
}

}  // namespace

// Sorts each inner site of the batch into one of three fates by its distance to the nearest
// annotated boundary of the same strand and side. With the default limits of 6 and 25 and a single
// boundary at 1000, a site at 1006 is dropped, 1007 to 1025 go to the near pool, and 1026 goes to
// the remote pool.
SiteCandidatePools collect_site_candidates(const SiteSnapContext& context, std::span<const ReadRecord> batch,
                                           const TextMap<IntronSites>& intron_sites) {
  SiteCandidatePools pools;
  for (const ReadRecord& read : batch) {
    const size_t n = read.positions.size();
    // One intron takes four positions: read start, donor, acceptor and read end. Shorter lists
    // have no complete intron.
    if (n <= 3) continue;
    auto sites = intron_sites.find(std::string_view(read.chromosome));
    for (size_t i = 1; i + 1 < n; ++i) {
      const int64_t p = read.positions[i];
      // Positions run in transcript order, so odd indexes are donors and even ones acceptors on
      // both strands.
      const SiteKind kind = site_kind(read.strand == 1, i % 2 == 0);
      std::optional<int64_t> nearest;
      if (sites != intron_sites.end()) {
        const std::vector<int64_t>& list = *annotated_list(sites->second, kind);
        // The sites next to p on each side, the lower of two equally near.
        const auto reach = static_cast<uint64_t>(context.max_extended_snap);
        auto above = std::lower_bound(list.begin(), list.end(), p);
        // A negative limit would become a huge unsigned reach in the cast above. Skipping the
        // search instead leaves nearest empty, and the site goes to the remote pool.
        if (context.max_extended_snap >= 0) {
          if (above != list.begin() && abs_diff(*std::prev(above), p) <= reach) nearest = *std::prev(above);
          if (above != list.end() && abs_diff(*above, p) <= reach &&
              (!nearest || abs_diff(*above, p) < abs_diff(*nearest, p)))
            nearest = *above;
        }
      }
      // A chromosome without annotated introns also ends here, so all its inner sites are remote.
      if (!nearest) {
        auto group = pools.remote.find(std::string_view(read.chromosome));
        if (group == pools.remote.end()) group = pools.remote.emplace(read.chromosome, decltype(group->second){}).first;
        group->second[kind][p] += 1.0;
        continue;
      }
      // Close enough to an annotated boundary to need no decision here; a site exactly on one has
      // distance 0 and leaves the same way.
      if (std::abs(*nearest - p) <= context.max_splice_dist) continue;
      auto group = pools.near.find(std::string_view(read.chromosome));
      if (group == pools.near.end()) group = pools.near.emplace(read.chromosome, decltype(group->second){}).first;
      auto [entry, created] = group->second[kind].try_emplace(p);
      // The nearest boundary depends only on chromosome, kind and position, so the first read to
      // reach an entry fixes it for all later ones. For the same reason a site can never be in
      // both pools.
      if (created) entry->second.nearest = *nearest;
      entry->second.reads += 1.0;
    }
  }
  return pools;
}

// Greedy clustering within one chromosome and kind: candidates are visited from the best score
// down, and each one not yet taken becomes a centre that may absorb weaker ones within
// novel_site_window. A candidate that a centre declines stays available, to be absorbed by a later
// centre or to become one itself.
void decide_remote_sites(SiteSnapContext& context, const SiteCandidatePools& pools, SiteSnapMap& map,
                         NovelSiteTrace* trace) {
  for (const auto& [chromosome, kinds] : pools.remote) {
    for (SiteKind kind = 0; kind < 4; ++kind) {
      const auto& group = kinds[kind];
      if (group.empty()) continue;
      const bool minus = kind >= 2, donor = kind % 2 == 0;
      std::vector<SiteCandidate> candidates;
      candidates.reserve(group.size());
      for (const auto& [position, reads] : group) {
        const SiteScore site = score_candidate_site(context, chromosome, minus, donor, position);
        SiteCandidate candidate;
        candidate.position = position;
        candidate.reads = reads;
        candidate.plausible = site.plausible;
        candidate.site_score = site.score;
        // Read support counts logarithmically. With the default weight of 0.25, 7 reads and a site
        // score of 8 give 3 + 2 = 5; the same reads at an implausible site give 3 - 1.5 = 1.5.
        candidate.score = std::log2(reads + 1.0) +
                          context.site_score_weight * (site.plausible ? site.score : context.implausible_site_score);
        candidates.push_back(candidate);
      }
      // The pool is a hash map with no fixed order. Sorting by position makes the outcome
      // repeatable and is required by the window search and by the index chains below.
      std::sort(candidates.begin(), candidates.end(),
                [](const SiteCandidate& a, const SiteCandidate& b) { return a.position < b.position; });
      std::vector<size_t> order(candidates.size());
      std::iota(order.begin(), order.end(), 0);
      auto total_order = [](double x) {
        // Doubles in IEEE total order, as signed integers.
        int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        // For a negative double the shift yields a mask of the lower 63 bits, so flipping them
        // makes larger magnitudes sort lower; non-negative values are unchanged. Unlike a plain
        // less-than, this gives std::sort a consistent order even if a score is NaN.
        return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
      };
      // Ranks indexes rather than candidates, so the position order stays intact. Ties fall to
      // more reads, then to the lower position, which leaves no two candidates equal.
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const SiteCandidate &x = candidates[a], &y = candidates[b];
        const int64_t sx = total_order(x.score), sy = total_order(y.score);
        if (sx != sy) return sx > sy;
        const int64_t rx = total_order(x.reads), ry = total_order(y.reads);
        if (rx != ry) return rx > ry;
        return x.position < y.position;
      });

      std::vector<uint8_t> assigned(candidates.size(), 0);
      std::vector<int64_t> centre_of(candidates.size(), -1);  // position of the absorbing centre
      SiteSnapEntry* entry = nullptr;
      // The chromosome's entry is created at the first decision, so a group that decides nothing
      // adds nothing to the map. The pointer is kept for this kind only and looked up afresh for
      // the next.
      auto decide = [&](int64_t position, SiteDecision decision) {
        if (entry == nullptr) {
          auto found = map.find(std::string_view(chromosome));
          if (found == map.end()) found = map.emplace(chromosome, SiteSnapEntry{}).first;
          entry = &found->second;
        }
        (*entry)[SiteKey{position, kind}] = decision;
      };
      // The first unassigned candidate at or after each index, the chains
      // shortened as they are followed: a wide window steps over the sites
      // taken before instead of looking at each again.
      std::vector<size_t> unassigned_from(candidates.size() + 1);
      // The extra last element always points to itself, so it ends each chain and stands for no
      // candidate left.
      std::iota(unassigned_from.begin(), unassigned_from.end(), 0);
      auto next_unassigned = [&](size_t at) {
        size_t root = at;
        while (unassigned_from[root] != root) root = unassigned_from[root];
        while (unassigned_from[at] != root) at = std::exchange(unassigned_from[at], root);
        return root;
      };
      auto assign = [&](size_t at) {
        assigned[at] = 1;
        // Links a taken candidate to its right neighbour. Both records must change together, as
        // the outer loop reads assigned and the window scan reads the chains.
        unassigned_from[at] = at + 1;
      };
      for (size_t i : order) {
        if (assigned[i]) continue;
        // The centre is taken before its window is scanned, otherwise it would meet itself as a
        // candidate.
        assign(i);
        const SiteCandidate& centre = candidates[i];
        // Strong is enough to absorb implausible neighbours; settled also demands
        // settled_min_score and is the flag handed on with the decision.
        const bool strong = centre.reads >= 2.0 && centre.plausible;
        const bool settled =
            centre.reads >= 2.0 && centre.site_score >= context.settled_min_score && centre.plausible;
        // Saturating bounds keep a very wide window from overflowing around the position.
        const int64_t low = sat_sub(centre.position, context.novel_site_window);
        const int64_t high = sat_add(centre.position, context.novel_site_window);
        auto first = std::lower_bound(candidates.begin(), candidates.end(), low,
                                      [](const SiteCandidate& c, int64_t p) { return c.position < p; });
        for (size_t j = next_unassigned(static_cast<size_t>(first - candidates.begin()));
             j < candidates.size() && candidates[j].position <= high; j = next_unassigned(j + 1)) {
          const SiteCandidate& other = candidates[j];
          bool absorb;
          if (other.plausible) {
            // A plausible neighbour needs a strictly lower score and at most minor_share of the
            // centre's reads. One that itself scores at least protected_min_score and has 3 or
            // more reads must also fall below minor_share_strong. By default, beside a centre with
            // 20 reads, a neighbour scoring 9 is absorbed with 3 reads but kept with 5, since the
            // limit is 0.2 × 20 = 4.
            absorb = centre.score > other.score && other.reads <= context.minor_share * centre.reads &&
                     (other.site_score < static_cast<double>(context.protected_min_score) || other.reads < 3.0 ||
                      other.reads < context.minor_share_strong * centre.reads);
          } else {
            // An implausible neighbour may even have more reads than the centre: at the default
            // share of 0.1, a strong centre with 2 reads absorbs one with up to 20.
            absorb = strong && centre.reads >= context.implausible_share * other.reads;
          }
          if (!absorb) continue;
          assign(j);
          centre_of[j] = centre.position;
          decide(other.position, {centre.position, settled});
        }
        // An unsettled centre gets no entry, so its reads keep the position without it being
        // marked settled.
        if (settled) decide(centre.position, {centre.position, true});
      }

      if (trace != nullptr && trace->active()) {
        for (size_t j = 0; j < candidates.size(); ++j) {
          const SiteCandidate& c = candidates[j];
          // Centre here means not absorbed, whether or not the site was settled. The site score is
          // written only for plausible sites, because an implausible one can still carry a number.
          trace->line(strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", chromosome, kind_strand(kind), kind_side(kind),
                             c.position, shortest_decimal(c.reads),
                             c.plausible ? shortest_decimal(c.site_score) : std::string("NA"), two_decimals(c.score),
                             centre_of[j] >= 0 ? "moved" : "centre",
                             centre_of[j] >= 0 ? std::to_string(centre_of[j]) : std::string(".")));
        }
      }
    }
  }
}

// Settles a near site only if its own score reaches settle_min_score and is at least settle_margin
// above that of the annotated boundary. At the default minimum of 11 this takes a table score, as
// the dinucleotide fallback gives at most 8.
void decide_near_sites(SiteSnapContext& context, const SiteCandidatePools& pools, SiteSnapMap& map,
                       NovelSiteTrace* trace) {
  for (const auto& [chromosome, kinds] : pools.near) {
    for (SiteKind kind = 0; kind < 4; ++kind) {
      const bool minus = kind >= 2, donor = kind % 2 == 0;
      for (const auto& [position, candidate] : kinds[kind]) {
        const SiteScore own = score_candidate_site(context, chromosome, minus, donor, position);
        const SiteScore annotated_site = score_candidate_site(context, chromosome, minus, donor, candidate.nearest);
        // An implausible annotated boundary is compared at the penalty score, which makes it easy
        // to beat.
        const double annotated = annotated_site.plausible ? annotated_site.score : context.implausible_site_score;
        const bool settled = candidate.reads >= 2.0 && own.plausible && own.score >= context.settle_min_score &&
                             own.score >= annotated + context.settle_margin;
        if (settled) {
          auto found = map.find(std::string_view(chromosome));
          if (found == map.end()) found = map.emplace(chromosome, SiteSnapEntry{}).first;
          found->second[SiteKey{position, kind}] = {position, true};
        }
        // Sites traced as near_snapped get no entry in the map; the label records only that they
        // were not settled here.
        if (trace != nullptr && trace->active()) {
          trace->line(strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", chromosome, kind_strand(kind), kind_side(kind),
                             position, shortest_decimal(candidate.reads),
                             own.plausible ? shortest_decimal(own.score) : std::string("NA"),
                             shortest_decimal(annotated), settled ? "near_settled" : "near_snapped",
                             candidate.nearest));
        }
      }
    }
  }
}

// Remote and near decisions share one map without overwriting each other, since each site is in
// one pool only. The trace is flushed and closed when it goes out of scope on return.
SiteSnapMap decide_site_snaps(SiteSnapContext& context, std::span<const ReadRecord> batch,
                              const TextMap<IntronSites>& intron_sites) {
  const SiteCandidatePools pools = collect_site_candidates(context, batch, intron_sites);
  SiteSnapMap map;
  NovelSiteTrace trace = context.trace_path ? NovelSiteTrace(*context.trace_path) : NovelSiteTrace();
  decide_remote_sites(context, pools, map, &trace);
  decide_near_sites(context, pools, map, &trace);
  return map;
}

// ---------------------------------------------------------------------------
// Applying

ConsensusSite site_consensus_at(std::span<const std::pair<int64_t, uint32_t>> sorted, size_t at, int64_t window) {
  // The position itself is the starting best at distance 0, so a neighbour with equal reads cannot
  // replace it.
  const auto [p, count] = sorted[at];
  ConsensusSite best{p, count};
  int64_t best_distance = 0;
  // A count of 0 sorts before any real count, so an entry exactly on the lower edge of the window
  // is included.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<int64_t, uint32_t>{sat_sub(p, window), 0});
  for (; it != sorted.end() && it->first <= sat_add(p, window); ++it) {
    const int64_t distance = std::abs(it->first - p);
    const bool better = it->second > best.count ||
                        (it->second == best.count &&
                         (distance < best_distance || (distance == best_distance && it->first < best.position)));
    if (better) {
      best = {it->first, it->second};
      best_distance = distance;
    }
  }
  return best;
}

// Climbs from the leaves towards the root, taking a node whenever the range edge is not aligned
// with its parent. An empty range gives 0. The leaf count need not be a power of two, because the
// order in which maxima are combined does not matter.
uint32_t SiteConsensusFinder::range_max(size_t first, size_t last) const {
  uint32_t best = 0;
  for (size_t lo = first + leaves_, hi = last + leaves_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) best = std::max(best, tree_[lo++]);
    if (hi & 1) best = std::max(best, tree_[--hi]);
  }
  return best;
}

// Gives the same answer as site_consensus_at by bisection instead of a scan. The first wide window
// writes leaves_ and tree_, so one finder must not be used by several threads at once.
ConsensusSite SiteConsensusFinder::at(size_t at) {
  // Windows of up to this many positions are scanned.
  constexpr size_t kScanned = 64;
  const auto below = [](const std::pair<int64_t, uint32_t>& entry, int64_t position) { return entry.first < position; };
  const auto above = [](int64_t position, const std::pair<int64_t, uint32_t>& entry) { return position < entry.first; };
  const int64_t p = sorted_[at].first;
  // A negative window holds no position, not even the site's own, so the site is its own
  // consensus.
  if (window_ < 0) return {p, sorted_[at].second};
  const size_t first = static_cast<size_t>(
      std::lower_bound(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(at), sat_sub(p, window_), below) -
      sorted_.begin());
  const size_t last = static_cast<size_t>(
      std::upper_bound(sorted_.begin() + static_cast<std::ptrdiff_t>(at), sorted_.end(), sat_add(p, window_), above) -
      sorted_.begin());
  if (last - first <= kScanned) return site_consensus_at(sorted_, at, window_);
  if (tree_.empty()) {
    leaves_ = sorted_.size();
    // Node i has children 2i and 2i + 1, the root is node 1 and slot 0 is unused. Parents are
    // filled from the highest index down so that both children are ready.
    tree_.assign(2 * leaves_, 0);
    for (size_t i = 0; i < leaves_; ++i) tree_[leaves_ + i] = sorted_[i].second;
    for (size_t i = leaves_ - 1; i > 0; --i) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
  }
  // The most reads in the window, then the nearest position holding them on
  // each side, the lower of two equally near.
  const uint32_t most = range_max(first, last);
  size_t lo = first, hi = at;  // the last index in [first, at] holding `most`, if any
  // The value last lies outside the window and marks a side that does not hold the maximum; at
  // least one side always does.
  if (range_max(first, at + 1) < most) {
    lo = hi = last;
  } else {
    while (lo < hi) {
      // Rounded up because lo moves to mid itself; rounding down would loop forever once hi is lo
      // + 1. The search on the right moves hi to mid and so rounds down.
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (range_max(mid, at + 1) == most) lo = mid;
      else hi = mid - 1;
    }
  }
  const size_t left = lo;
  lo = at;
  hi = last - 1;  // the first index in [at, last) holding `most`
  if (range_max(at, last) < most) {
    lo = last;
  } else {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (range_max(at, mid + 1) == most) hi = mid;
      else lo = mid + 1;
    }
  }
  const size_t right = lo;
  size_t pick = left < last ? left : right;
  // The right side wins only when strictly nearer. If the site itself holds the maximum, both
  // searches stop on it.
  if (left < last && right < last && abs_diff(sorted_[right].first, p) < abs_diff(sorted_[left].first, p)) pick = right;
  return {sorted_[pick].first, sorted_[pick].second};
}

SiteConsensusMap build_site_consensus_map(std::span<const ReadRecord> batch, int64_t window) {
  // Every inner site once per read, then sorted and counted in runs: a
  // sorted vector where a tree node per position cost far more.
  TextMap<std::vector<int64_t>> sites;
  for (const ReadRecord& read : batch) {
    const size_t n = read.positions.size();
    if (n <= 3) continue;
    auto found = sites.find(std::string_view(read.chromosome));
    if (found == sites.end()) found = sites.emplace(read.chromosome, std::vector<int64_t>{}).first;
    found->second.insert(found->second.end(), read.positions.begin() + 1, read.positions.end() - 1);
  }
  SiteConsensusMap map;
  for (auto& [chromosome, positions] : sites) {
    std::sort(positions.begin(), positions.end());
    std::vector<std::pair<int64_t, uint32_t>> sorted;
    for (int64_t p : positions) {
      if (sorted.empty() || sorted.back().first != p) sorted.emplace_back(p, 0);
      ++sorted.back().second;
    }
    positions = {};
    SiteConsensusEntry& entry = map[chromosome];
    entry.reserve(sorted.size());
    // The finder only views sorted, which must not change from here until the loop ends.
    SiteConsensusFinder finder(sorted, window);
    for (size_t at = 0; at < sorted.size(); ++at) entry[sorted[at].first] = finder.at(at);
  }
  return map;
}

// Applies decisions from the first inner site to the last. Site k is positions[k + 1] and bit k of
// the mask. The result views the read's own list unless a site moved, so the read must outlive it.
SnappedPositions apply_site_snaps(const ReadRecord& read, const SiteSnapEntry* entry, bool sequence_settled_sites) {
  SnappedPositions result;
  const uint64_t base = sequence_settled_sites ? read.supported_mask : 0;
  const size_t n = read.positions.size();
  result.original = read.positions;
  result.count = n;
  result.settled_mask = base;
  if (entry == nullptr || n <= 3 || entry->empty()) return result;
  const bool minus = read.strand == 1;
  uint64_t bits = 0;
  const int64_t* current = read.positions.data();
  for (size_t k = 0; k + 3 <= n; ++k) {
    // A site already settled by the read's sequence is never moved. The mask has 64 bits, so later
    // sites can move but are never marked settled.
    if (k < 64 && (base >> k & 1)) continue;
    const size_t i = k + 1;
    auto found = entry->find(SiteKey{current[i], site_kind(minus, k % 2 == 1)});
    if (found == entry->end()) continue;
    const int64_t target = found->second.target;
    // The left neighbour may already have moved, while the right one is still the read's own. On
    // plus positions 100, 200, 300, 400, moving 200 to 300 is refused because the next site is
    // 300. Minus reads run downwards, so the test is reversed.
    const int64_t previous = current[i - 1], next = current[i + 1];
    const bool between = minus ? (previous > target && target > next) : (previous < target && target < next);
    // A refused decision is dropped whole: the site neither moves nor becomes settled.
    if (!between) continue;
    if (target != current[i]) {
      if (!result.moved) {
        result.moved.emplace(read.positions);
        // From here on neighbours are read from the copy, so that later checks see the sites
        // already moved.
        current = result.moved->data();
      }
      (*result.moved)[i] = target;
    }
    if (found->second.settled && k < 64) bits |= uint64_t{1} << k;
  }
  result.settled_mask = bits | base;
  return result;
}

// Each chunk writes to its own list and the lists are joined in chunk order, so the result does
// not depend on thread timing and needs no lock. The matcher is called from several workers at
// once and must allow that. The returned chromosome views point into batch, which must outlive
// them.
std::vector<OpenSite> snap_novel_sites_chunk(std::span<const ReadRecord> batch, size_t chunk_size,
                                             const SiteConsensusMap* consensus, const SiteSnapMap& snaps,
                                             bool sequence_settled_sites, const SpliceVertexMatcher& match,
                                             WorkerPool& pool) {
  // A chunk size of 0 would leave the division into chunks undefined, so it is treated as 1.
  if (chunk_size == 0) chunk_size = 1;
  const size_t chunks = chunk_count(batch.size(), chunk_size);
  std::vector<std::vector<OpenSite>> per_chunk(chunks);
  pool.parallel_for(0, chunks, 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      std::vector<OpenSite>& out = per_chunk[c];
      const size_t last = std::min(batch.size(), (c + 1) * chunk_size);
      for (size_t r = c * chunk_size; r < last; ++r) {
        const ReadRecord& read = batch[r];
        if (read.positions.size() <= 3) continue;
        const std::string_view chromosome = read.chromosome;
        const SiteConsensusEntry* consensus_entry = nullptr;
        if (consensus != nullptr) {
          auto found = consensus->find(chromosome);
          if (found != consensus->end()) consensus_entry = &found->second;
        }
        const SiteSnapEntry* snap_entry = nullptr;
        if (auto found = snaps.find(chromosome); found != snaps.end()) snap_entry = &found->second;
        const SnappedPositions snapped = apply_site_snaps(read, snap_entry, sequence_settled_sites);
        const std::span<const int64_t> positions = snapped.positions();
        for (size_t k = 0; k + 3 <= snapped.count; ++k) {
          const std::optional<int64_t> open =
              match(chromosome, positions[k + 1], k, snapped.settled_mask, consensus_entry);
          if (!open) continue;
          out.push_back({chromosome, *open, k < 64 && (snapped.settled_mask >> k & 1)});
        }
      }
    }
  });
  std::vector<OpenSite> sites;
  for (auto& part : per_chunk) sites.insert(sites.end(), part.begin(), part.end());
  return sites;
}

void order_open_sites(std::vector<OpenSite>& sites) {
  std::sort(sites.begin(), sites.end(), [](const OpenSite& a, const OpenSite& b) {
    if (a.chromosome != b.chromosome) return a.chromosome < b.chromosome;
    if (a.position != b.position) return a.position < b.position;
    // With 500 open once unsettled and once settled on the same chromosome, the settled one sorts
    // first and is the one std::unique keeps.
    return a.settled && !b.settled;
  });
  sites.erase(std::unique(sites.begin(), sites.end(),
                          [](const OpenSite& a, const OpenSite& b) {
                            // Ignores the settled flag on purpose: comparing it would leave both
                            // versions of a position in the list.
                            return a.chromosome == b.chromosome && a.position == b.position;
                          }),
              sites.end());
}

}  // namespace quilvane
