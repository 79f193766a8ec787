// Fusion candidate calling: junctions clustered by breakpoints into two-part
// candidates with a category and a filter label, the short-exon merge, the
// final order, hub, single-sample and duplicate labels, multi-segment paths
// and the result handed to the reports.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "core/logger.h"
#include "core/stopwatch.h"
#include "core/strfmt.h"
#include "fusion/fusion.h"
#include "fusion/fusion_rescue_targets.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

// Pads the number to at least nine digits, so 42 gives QUILVAF000000042. A larger number widens
// the text: seven letters, at most twenty digits and the terminator still fit in the 40
// characters.
std::string isoform_identifier(uint64_t number) {
  char text[40];
  std::snprintf(text, sizeof(text), "QUILVAF%09llu", static_cast<unsigned long long>(number));
  return text;
}

// Exact, case-sensitive match on four spellings, so a name such as "chrMt" is not recognised.
bool is_mitochondrial(std::string_view chromosome) {
  return chromosome == "M" || chromosome == "MT" || chromosome == "chrM" || chromosome == "chrMT";
}

uint64_t required_reads(const FusionCandidate& c, const FusionParams& params) {
  const int boundaries = (c.exon_boundary_5p ? 1 : 0) + (c.exon_boundary_3p ? 1 : 0);
  if (c.unnamed) return boundaries > 0 ? params.min_reads_unnamed : params.min_reads_unnamed_intraexonic;
  if (boundaries == 2) return params.min_reads;
  if (boundaries == 1) return params.min_reads + 1;
  return params.min_reads_intraexonic;
}

// reads / (reads + the smaller partner total), in double: an extra partner's
// total is the largest u64, which an integer sum would wrap.
double background_fraction(const FusionCandidate& c, const FusionGeneTable& table) {
  // With 10 reads and partner totals of 90 and 500 the fraction is 10 / (10 + 90) = 0.1. Zero
  // reads against a zero total give NaN, which callers must expect.
  const uint64_t smaller = std::min(table.read_counts[c.partner_5p], table.read_counts[c.partner_3p]);
  const double reads = static_cast<double>(c.reads);
  return reads / (reads + static_cast<double>(smaller));
}

// The tests run in a fixed order and the first match gives the label, so a concatemer with too few
// reads is still called "concatemer". Category, exon boundary flags, reads and the unnamed flag
// must already be set on the candidate.
std::string filter_label(const FusionCandidate& c, const FusionGeneTable& table, const FusionParams& params) {
  // A 5' breakpoint away from an exon end but near the last position of one of the gene's models
  // is taken as the sign of two transcripts joined end to end. A breakpoint on a boundary skips
  // the test.
  if (!c.exon_boundary_5p) {
    auto last = table.model_last_positions.find(c.partner_5p);
    if (last != table.model_last_positions.end())
      for (int64_t position : last->second)
        if (std::llabs(position - c.breakpoint_5p) <= params.concatemer_window) return "concatemer";
  }
  if (!params.pseudogene_partners && (table.pseudogene[c.partner_5p] || table.pseudogene[c.partner_3p]))
    return "pseudogene";
  if (is_mitochondrial(table.genes[c.partner_5p].chromosome) || is_mitochondrial(table.genes[c.partner_3p].chromosome))
    return "mitochondrial";
  // These two categories double as filter labels. They come before the support tests, so they hold
  // however many reads the candidate has.
  if (c.category == "read-through" || c.category == "fold-back") return c.category;
  if (c.reads < required_reads(c, params)) return "low_support";
  // A NaN fraction compares false here, so a candidate with zero reads and a zero partner total is
  // not labelled "background".
  if (background_fraction(c, table) < params.min_fraction) return "background";
  return "PASS";
}

// Works from the two genes' chromosome and strand, then from the distance and order of the
// breakpoints. It reads c.reads and both exon boundary flags, so these must be filled in first.
// part_gap is the distance between the aligned parts and matters just for opposite strands.
std::string category_of(const FusionCandidate& c, const FusionGeneTable& table, const FusionParams& params,
                        int64_t part_gap) {
  const FusionGene& g5 = table.genes[c.partner_5p];
  const FusionGene& g3 = table.genes[c.partner_3p];
  const int64_t bp5 = c.breakpoint_5p;
  const int64_t bp3 = c.breakpoint_3p;
  if (g5.chromosome != g3.chromosome) return "inter-chromosomal";
  // Opposite strands on one chromosome within local_window look like a read folding back on
  // itself. A wide enough gap between the parts lifts that suspicion, and so does sufficient read
  // support when both breakpoints are on exon boundaries.
  if (g5.plus_strand != g3.plus_strand) {
    if (std::llabs(bp5 - bp3) > params.local_window) return "intra-chromosomal";
    if (c.exon_boundary_5p && c.exon_boundary_3p)
      return c.reads >= params.foldback_min_reads || part_gap > params.foldback_gap ? "intra-chromosomal"
                                                                                    : "fold-back";
    return part_gap > params.foldback_gap ? "intra-chromosomal" : "fold-back";
  }
  // A read-through needs the 5' breakpoint to come first in the direction of transcription: the
  // lower coordinate on the plus strand, the higher one on the minus strand. For a plus gene, 1000
  // to 9000 is in order and 9000 to 1000 is not.
  const bool in_order = g5.plus_strand ? bp5 < bp3 : bp5 > bp3;
  if (!in_order || std::llabs(bp3 - bp5) > params.readthrough_distance) return "intra-chromosomal";
  const int64_t lo = std::min(bp5, bp3);
  const int64_t hi = std::max(bp5, bp3);
  // A read-through should join neighbours, so a protein-coding extent on the same strand lying
  // wholly between the breakpoints rules it out. With breakpoints 1000 and 9000, an extent 2000 to
  // 5000 does so, while 2000 to 9500 does not.
  auto extents = table.protein_coding_extents.find({g5.chromosome, g5.plus_strand});
  if (extents != table.protein_coding_extents.end()) {
    const FusionBlocks& list = extents->second;
    // The binary search relies on the extents being sorted by start. It skips extents that start
    // at or before lo.
    auto it = std::upper_bound(list.begin(), list.end(), lo,
                               [](int64_t value, const FusionBlock& extent) { return value < extent.first; });
    // The walk goes on past an extent that ends too late, because a later start can still have an
    // earlier end.
    for (; it != list.end() && it->first < hi; ++it)
      if (it->second < hi) return "intra-chromosomal";
  }
  return "read-through";
}

// Working state passed through the calling steps. It holds references to the table, parameters and
// junction set, which must outlive it, and the steps change the junction set in place.
struct CallState {
  const FusionGeneTable& table;
  const FusionParams& params;
  JunctionSet& set;
  std::vector<FusionCandidate> candidates;
  // The index is FusionJunction::junction_index, not the position in set.junctions, since sorting
  // changes the positions. The values are rewritten whenever candidates are merged or reordered.
  std::vector<std::optional<size_t>> junction_candidate;  // by junction_index
  // By junction_index: the breakpoints (5', 3') of the candidate the junction
  // was called in, which the short-exon merge leaves where they are.
  std::vector<std::pair<int64_t, int64_t>> called_breakpoints = {};
};

// Sorts the junctions, splits them into groups with the same chromosomes and strands on both
// sides, grows clusters of nearby breakpoints in each group and turns every cluster into one
// candidate. Labels given here are provisional, as later steps replace some of them.
void build_candidates(CallState& state) {
  std::vector<FusionJunction>& junctions = state.set.junctions;
  const FusionParams& params = state.params;
  const FusionGeneTable& table = state.table;
  // The first four keys make each group contiguous, and the 5' breakpoint next lets the window
  // below be found by binary search. Later steps keep positions in this sorted vector as record
  // numbers, so it must not be reordered afterwards.
  std::stable_sort(junctions.begin(), junctions.end(), [](const FusionJunction& a, const FusionJunction& b) {
    return std::tie(a.chrom_id_5p, a.plus_5p, a.chrom_id_3p, a.plus_3p, a.breakpoint_5p, a.breakpoint_3p,
                    a.read_index) < std::tie(b.chrom_id_5p, b.plus_5p, b.chrom_id_3p, b.plus_3p, b.breakpoint_5p,
                                             b.breakpoint_3p, b.read_index);
  });
  // Both tables are as long as the junction list, so each junction_index must be below
  // junctions.size().
  state.junction_candidate.assign(junctions.size(), std::nullopt);
  state.called_breakpoints.assign(junctions.size(), {0, 0});
  const int64_t w = params.breakpoint_merge_distance;
  size_t group_start = 0;
  std::vector<uint8_t> taken(junctions.size(), 0);
  while (group_start < junctions.size()) {
    const FusionJunction& first = junctions[group_start];
    size_t group_end = group_start + 1;
    while (group_end < junctions.size() && junctions[group_end].chrom_id_5p == first.chrom_id_5p &&
           junctions[group_end].plus_5p == first.plus_5p && junctions[group_end].chrom_id_3p == first.chrom_id_3p &&
           junctions[group_end].plus_3p == first.plus_3p)
      ++group_end;
    auto begin = junctions.begin() + static_cast<std::ptrdiff_t>(group_start);
    auto end = junctions.begin() + static_cast<std::ptrdiff_t>(group_end);
    // Junctions already pulled into an earlier cluster are skipped, so a junction ends up in
    // exactly one cluster.
    for (size_t seed = group_start; seed < group_end; ++seed) {
      if (taken[seed]) continue;
      std::vector<size_t> cluster{seed};
      taken[seed] = 1;
      // The cluster grows while it is being walked, so membership spreads from neighbour to
      // neighbour. With a merge distance of 10 and equal 3' breakpoints, 5' breakpoints 100, 108
      // and 116 form one cluster although the outer two are 16 apart. The loop must use an index,
      // because push_back may move the vector's storage.
      for (size_t k = 0; k < cluster.size(); ++k) {
        const FusionJunction& j = junctions[cluster[k]];
        // Finds the first junction of the group whose 5' breakpoint is within the merge distance
        // below this one. The loop after it stops at the same distance above, so just this window
        // is scanned.
        auto lo = std::lower_bound(begin, end, j.breakpoint_5p - w, [](const FusionJunction& x, int64_t value) {
          return x.breakpoint_5p < value;
        });
        for (auto it = lo; it != end && it->breakpoint_5p <= j.breakpoint_5p + w; ++it) {
          const auto index = static_cast<size_t>(it - junctions.begin());
          // Both breakpoints have to be within the distance. The sort order narrows the 5' side
          // alone, so the 3' side is checked one by one.
          if (taken[index] || std::llabs(it->breakpoint_3p - j.breakpoint_3p) > w) continue;
          taken[index] = 1;
          cluster.push_back(index);
        }
      }

      // Placed parts count only when their support fits the reads seen and
      // some junction is aligned on both sides or the margin is clear.
      std::set<uint64_t> placed_reads;
      uint32_t largest_support = 0;
      int32_t largest_margin = 0;
      bool any_margin = false;
      bool any_aligned = false;
      for (size_t index : cluster) {
        const FusionJunction& j = junctions[index];
        largest_support = std::max(largest_support, j.support);
        if (j.support != 0) {
          placed_reads.insert(j.read_index);
          // The first margin is taken as it stands rather than compared with the initial 0, so
          // that a set of negative margins keeps its true maximum.
          largest_margin = any_margin ? std::max(largest_margin, j.margin) : j.margin;
          any_margin = true;
        }
        any_aligned = any_aligned || j.both_aligned;
      }
      // The support may be at most ten times the number of distinct placed reads: a support of 35
      // needs four reads, as three allow only 30. Without placed reads the result has no effect,
      // because it is consulted just for junctions with non-zero support.
      const bool placed_ok = static_cast<uint64_t>(largest_support) <= 10 * placed_reads.size() &&
                             (any_aligned || largest_margin >= params.min_placed_margin);

      const size_t candidate_index = state.candidates.size();
      // Sets of read indices, so a read with several junctions in the cluster counts once.
      std::set<uint64_t> counted, named, split;
      std::map<std::string, std::set<uint64_t>> dataset_reads;
      std::map<std::pair<int64_t, int64_t>, uint64_t> breakpoint_counts;
      std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> partner_counts;  // (all, named)
      bool any_unnamed = false;
      for (size_t index : cluster) {
        const FusionJunction& j = junctions[index];
        // Done before the placed test below, so junctions whose reads are not counted still belong
        // to the candidate and show up in its junction list.
        state.junction_candidate[j.junction_index] = candidate_index;
        ++breakpoint_counts[{j.breakpoint_5p, j.breakpoint_3p}];
        // Tallies junction records, not reads, and keeps named ones apart so the partner choice
        // can prefer them.
        auto& partners = partner_counts[{j.partner_5p, j.partner_3p}];
        ++partners.first;
        if (!j.unnamed) ++partners.second;
        any_unnamed = any_unnamed || j.unnamed;
        // Drops the read from the counts but leaves its breakpoints and partners in the tallies
        // above. A cluster made up of such junctions alone becomes a candidate with zero reads.
        if (j.support != 0 && !placed_ok) continue;
        counted.insert(j.read_index);
        if (!j.unnamed) named.insert(j.read_index);
        if (j.both_aligned) split.insert(j.read_index);
        dataset_reads[state.set.datasets[j.dataset_index]].insert(j.read_index);
      }
      FusionCandidate c;
      // The most frequent breakpoint pair represents the cluster. The strict comparison over an
      // ordered map makes the smallest pair win a tie, so the result does not depend on chance.
      uint64_t best_count = 0;
      for (const auto& [pair, count] : breakpoint_counts)
        if (count > best_count) {
          best_count = count;
          c.breakpoint_5p = pair.first;
          c.breakpoint_3p = pair.second;
        }
      // Kept per junction so that build_candidate_isoforms can still cut a read at these
      // breakpoints after its candidate has been merged into another.
      for (size_t index : cluster)
        state.called_breakpoints[junctions[index].junction_index] = {c.breakpoint_5p, c.breakpoint_3p};
      std::pair<bool, uint64_t> best_rank{false, 0};
      bool have_partners = false;
      for (const auto& [pair, counts] : partner_counts) {
        // A partner pair with a named junction outranks one without, whatever the counts: one
        // named record gives {true, 1}, which beats {false, 9}. Ties go to the smaller pair.
        const std::pair<bool, uint64_t> rank{counts.second > 0, counts.second > 0 ? counts.second : counts.first};
        if (!have_partners || rank > best_rank) {
          best_rank = rank;
          have_partners = true;
          c.partner_5p = pair.first;
          c.partner_3p = pair.second;
        }
      }
      const int64_t tolerance = params.exon_boundary_tolerance;
      // The 5' part leaves its gene at an exon end and the 3' part enters at an exon start, so the
      // two sides are tested against different tables.
      c.exon_boundary_5p = is_boundary_near(table.exon_end_bounds, c.partner_5p, c.breakpoint_5p, tolerance);
      c.exon_boundary_3p = is_boundary_near(table.exon_start_bounds, c.partner_3p, c.breakpoint_3p, tolerance);
      std::vector<const FusionBlocks*> parts_5p, parts_3p;
      for (size_t index : cluster) {
        parts_5p.push_back(&junctions[index].blocks_5p);
        parts_3p.push_back(&junctions[index].blocks_3p);
      }
      // The breakpoint is the transcript's downstream end of the 5' part: the highest coordinate
      // on the plus strand, the lowest on the minus strand. The 3' part is the mirror case, hence
      // the negated strand there.
      std::tie(c.blocks_5p, c.chain_reads_5p) =
          collect_distinct_chains(parts_5p, c.breakpoint_5p, table.genes[c.partner_5p].plus_strand);
      std::tie(c.blocks_3p, c.chain_reads_3p) =
          collect_distinct_chains(parts_3p, c.breakpoint_3p, !table.genes[c.partner_3p].plus_strand);
      // Distance from the end of the lower part to the start of the higher one: 100 to 500 and 800
      // to 900 give 800 - 500 = 300. Overlapping parts give a negative value, and an empty part
      // leaves it at 0.
      int64_t part_gap = 0;
      if (!c.blocks_5p.empty() && !c.blocks_3p.empty())
        part_gap = std::max(c.blocks_5p.front().first, c.blocks_3p.front().first) -
                   std::min(c.blocks_5p.back().second, c.blocks_3p.back().second);
      // The order from here on matters. The category reads c.reads and the boundary flags, the
      // unnamed decision reads c.reads' thresholds, and the filter label reads them all.
      c.reads = counted.size();
      c.reads_split = split.size();
      c.category = category_of(c, table, params, part_gap);
      // Held to the unnamed thresholds only when the named reads alone fall short.
      c.unnamed = false;
      // c.unnamed has to be false at this point, because required_reads would otherwise return the
      // unnamed threshold instead of the one the named reads are measured against.
      if (any_unnamed && named.size() < required_reads(c, params)) c.unnamed = true;
      c.filter = filter_label(c, table, params);
      // Completion: the read lists in ascending read index.
      for (uint64_t read : counted) {
        const DatasetRead& key = state.set.reads[read];
        // The set is walked in ascending order, so the examples are the names of the five lowest
        // read indices.
        if (c.example_reads.size() < 5) c.example_reads.push_back(key.second);
        c.supporting_reads.push_back(key);
      }
      for (const auto& [dataset, reads] : dataset_reads) c.reads_by_dataset[dataset] = reads.size();
      state.candidates.push_back(std::move(c));
    }
    group_start = group_end;
  }
}

// Joins candidates that differ because an aligner left out a short piece of exon next to the
// breakpoint. Such a candidate shares one breakpoint with its receiver, while its other breakpoint
// is a whole intron away. Targets are found first for all candidates, then the merges are applied,
// and finally the junctions are pointed at the receivers.
void merge_short_exons(CallState& state) {
  std::vector<FusionCandidate>& candidates = state.candidates;
  const FusionGeneTable& table = state.table;
  const FusionParams& params = state.params;
  const size_t n = candidates.size();
  // Candidates are compared just within the same ordered partner pair and the same unnamed state,
  // which also avoids comparing all pairs.
  std::map<std::tuple<uint32_t, uint32_t, bool>, std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i)
    groups[{candidates[i].partner_5p, candidates[i].partner_3p, candidates[i].unnamed}].push_back(i);
  const int64_t w = params.breakpoint_merge_distance;
  const int64_t t = params.exon_boundary_tolerance;
  // How far into the neighbouring exon the receiver's breakpoint may lie: the boundary tolerance
  // plus the largest piece that may be missing.
  const int64_t reach = t + params.max_part_gap;
  auto empty = FusionBlocks();
  auto list_of = [&](const std::unordered_map<uint32_t, FusionBlocks>& map, uint32_t gene) -> const FusionBlocks& {
    auto found = map.find(gene);
    return found == map.end() ? empty : found->second;
  };
  std::vector<std::optional<size_t>> target(n);
  for (size_t ci = 0; ci < n; ++ci) {
    const FusionCandidate& c = candidates[ci];
    // Candidates without a split read take no part, neither as the one merged nor as the receiver.
    if (c.reads_split == 0) continue;
    for (size_t di : groups[{c.partner_5p, c.partner_3p, c.unnamed}]) {
      if (di == ci || candidates[di].reads_split == 0) continue;
      const FusionCandidate& d = candidates[di];
      const int64_t d5 = std::llabs(c.breakpoint_5p - d.breakpoint_5p);
      const int64_t d3 = std::llabs(c.breakpoint_3p - d.breakpoint_3p);
      bool found = false;
      // The 3' breakpoints agree and the 5' ones do not. With intron 1000 to 3000 and exon 3000 to
      // 3200, c at 1000 and d at 3008 match if the reach is at least |3008 - 3000| + 1 = 9: d's
      // reads carry a short stretch of the next exon that c's reads lack.
      if (d3 <= w && d5 > w && c.exon_boundary_5p) {
        for (const FusionBlock& intron : list_of(table.gene_introns, c.partner_5p)) {
          if (std::llabs(intron.first - c.breakpoint_5p) > t) continue;
          if (std::llabs(d.breakpoint_5p - intron.second) + 1 > reach) continue;
          for (const FusionBlock& exon : list_of(table.gene_exons, c.partner_5p))
            if (std::llabs(exon.first - intron.second) <= t &&
                std::min(exon.first, exon.second) <= d.breakpoint_5p &&
                d.breakpoint_5p <= std::max(exon.first, exon.second)) {
              found = true;
              break;
            }
          if (found) break;
        }
      } else if (d5 <= w && d3 > w && c.exon_boundary_3p) {
        // Mirror case on the 3' side: c sits at the far end of the intron and d in the exon before
        // it. With intron 5000 to 7000 and exon 4800 to 5000, c at 7000 and d at 4990 match if the
        // reach is at least 11.
        for (const FusionBlock& intron : list_of(table.gene_introns, c.partner_3p)) {
          if (std::llabs(intron.second - c.breakpoint_3p) > t) continue;
          if (std::llabs(d.breakpoint_3p - intron.first) + 1 > reach) continue;
          for (const FusionBlock& exon : list_of(table.gene_exons, c.partner_3p))
            if (std::llabs(exon.second - intron.first) <= t &&
                std::min(exon.first, exon.second) <= d.breakpoint_3p &&
                d.breakpoint_3p <= std::max(exon.first, exon.second)) {
              found = true;
              break;
            }
          if (found) break;
        }
      }
      if (found) {
        // The first match in candidate order is taken and the search for this candidate ends.
        target[ci] = di;
        break;
      }
    }
  }
  // members[i] lists the candidates whose junctions i holds, at first just itself. Merging moves
  // whole lists, so a candidate stays in exactly one of them.
  std::vector<std::vector<size_t>> members(n);
  for (size_t i = 0; i < n; ++i) members[i] = {i};
  for (size_t ci = 0; ci < n; ++ci) {
    if (!target[ci]) continue;
    std::set<size_t> visited{ci};
    size_t receiver = *target[ci];
    visited.insert(receiver);
    // Follows the targets to the end of the chain: if A points to B and B to C, A is merged
    // straight into C. The visited set ends the walk should the targets form a loop.
    while (target[receiver] && !visited.contains(*target[receiver])) {
      receiver = *target[receiver];
      visited.insert(receiver);
    }
    FusionCandidate& c = candidates[ci];
    FusionCandidate& r = candidates[receiver];
    // Reads already held by the receiver are recognised by dataset and name, so a read supporting
    // both candidates is counted once.
    std::set<DatasetRead> held(r.supporting_reads.begin(), r.supporting_reads.end());
    for (const DatasetRead& read : c.supporting_reads) {
      if (held.contains(read)) continue;
      held.insert(read);
      r.supporting_reads.push_back(read);
      ++r.reads_by_dataset[read.first];
    }
    r.reads = r.supporting_reads.size();
    // The overlap between the two split counts is not known, so their sum is capped by the number
    // of distinct reads. Splits of 6 and 5 with 9 reads in total give 9, not 11.
    r.reads_split = std::min(r.reads, r.reads_split + c.reads_split);
    // The larger read count can lift the receiver over the support or background threshold, so its
    // label is worked out again. Its category stays as it was called.
    r.filter = filter_label(r, table, params);
    // The merged candidate remains in the list with its own reads, marked by this label, while its
    // junctions go to the receiver.
    c.filter = "secondary";
    members[receiver].insert(members[receiver].end(), members[ci].begin(), members[ci].end());
    members[ci].clear();
  }
  // Turns the member lists round into a lookup from candidate to receiver, with which the junction
  // table is then rewritten.
  std::vector<size_t> holder(n);
  for (size_t i = 0; i < n; ++i) holder[i] = i;
  for (size_t r = 0; r < n; ++r)
    for (size_t m : members[r]) holder[m] = r;
  for (std::optional<size_t>& entry : state.junction_candidate)
    if (entry) entry = holder[*entry];
}

// Puts candidates in their final order, most reads first, and renumbers the junction table to
// match. It has to run after the merge, which changes read counts, and before anything stores
// candidate indices for good.
void order_candidates(CallState& state) {
  std::vector<FusionCandidate>& candidates = state.candidates;
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal read counts are ordered by partners and then 5' breakpoint. Full ties keep their
  // previous order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const FusionCandidate& x = candidates[a];
    const FusionCandidate& y = candidates[b];
    if (x.reads != y.reads) return x.reads > y.reads;
    return std::tie(x.partner_5p, x.partner_3p, x.breakpoint_5p) < std::tie(y.partner_5p, y.partner_3p, y.breakpoint_5p);
  });
  std::vector<size_t> new_index(order.size());
  std::vector<FusionCandidate> sorted;
  sorted.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // The inverse of `order`: if old candidate 7 comes first, order[0] is 7 and new_index[7] is 0.
    new_index[order[i]] = i;
    sorted.push_back(std::move(candidates[order[i]]));
  }
  candidates = std::move(sorted);
  for (std::optional<size_t>& entry : state.junction_candidate)
    if (entry) entry = new_index[*entry];
}

// Decides whether a candidate may count as evidence that a gene has many partners. Labels pointing
// to artefacts are excluded, as are close breakpoints on opposite strands. A "low_support"
// candidate with at least min_reads still counts, for example one that needs min_reads + 1.
bool is_partner_pair_countable(const FusionCandidate& c, const FusionGeneTable& table, const FusionParams& params) {
  if (c.reads < params.min_reads) return false;
  if (c.filter == "paralog" || c.filter == "fold-back" || c.filter == "concatemer" || c.filter == "pseudogene" ||
      c.filter == "mitochondrial")
    return false;
  const FusionGene& g5 = table.genes[c.partner_5p];
  const FusionGene& g3 = table.genes[c.partner_3p];
  if (g5.chromosome != g3.chromosome || g5.plus_strand == g3.plus_strand) return true;
  return std::llabs(c.breakpoint_5p - c.breakpoint_3p) > params.local_window;
}

// First tallies partners and reads per gene over the countable candidates, then judges the
// candidates that still pass against these tallies, and last marks weaker near-duplicates. The
// tallies must be complete before the first judgement, and the last step relies on
// order_candidates having put larger read counts first.
void label_hubs(CallState& state) {
  std::vector<FusionCandidate>& candidates = state.candidates;
  const FusionGeneTable& table = state.table;
  const FusionParams& params = state.params;
  using Pair = std::pair<uint32_t, uint32_t>;
  // A gene's partners are collected whichever side it is on, so a gene that is 5' in one fusion
  // and 3' in another has both counted.
  std::unordered_map<uint32_t, std::set<uint32_t>> named_partners;
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> unnamed_partner_reads;
  std::map<Pair, uint64_t> boundary_pair_reads;
  std::map<Pair, uint64_t> pair_reads;
  for (const FusionCandidate& c : candidates) {
    if (!is_partner_pair_countable(c, table, params)) continue;
    const uint32_t p5 = c.partner_5p, p3 = c.partner_3p;
    if (!c.unnamed) {
      named_partners[p5].insert(p3);
      named_partners[p3].insert(p5);
      if (c.exon_boundary_5p && c.exon_boundary_3p) boundary_pair_reads[{p5, p3}] += c.reads;
      pair_reads[{p5, p3}] += c.reads;
    } else {
      // Enters the candidate under both of its genes, but partners numbered from real_genes
      // upwards get no list of their own and are not judged as hubs.
      for (auto [a, b] : {Pair{p5, p3}, Pair{p3, p5}}) {
        if (a >= table.real_genes) continue;
        auto& list = unnamed_partner_reads[a];
        // Keeps one entry per partner with summed reads, so the length of the list is the number
        // of distinct partners.
        auto entry = std::find_if(list.begin(), list.end(), [b = b](const auto& e) { return e.first == b; });
        if (entry == list.end()) list.emplace_back(b, c.reads);
        else entry->second += c.reads;
      }
    }
  }
  // Lists each pair under both of its genes with its orientation kept, so that the reads of a
  // gene's other pairs can be gathered quickly.
  std::unordered_map<uint32_t, std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>> gene_pair_reads;
  for (const auto& [pair, reads] : pair_reads) {
    gene_pair_reads[pair.first].emplace_back(pair.first, pair.second, reads);
    gene_pair_reads[pair.second].emplace_back(pair.first, pair.second, reads);
  }
  // Tells whether a candidate stands out from the gene's other pairs and so may pass although the
  // gene is a hub. With both breakpoints on exon boundaries, the reads of all countable boundary
  // candidates of the pair are pooled. The same genes in reverse order count as another pair, and
  // a gene without other pairs is dominated by default.
  auto is_dominant_pair = [&](const FusionCandidate& c, uint32_t g) {
    uint64_t own = c.reads;
    if (!c.unnamed && c.exon_boundary_5p && c.exon_boundary_3p) {
      auto found = boundary_pair_reads.find({c.partner_5p, c.partner_3p});
      if (found != boundary_pair_reads.end()) own = found->second;
    }
    auto list = gene_pair_reads.find(g);
    if (list == gene_pair_reads.end()) return true;
    std::vector<uint64_t> others;
    for (const auto& [a, b, reads] : list->second)
      if (!(a == c.partner_5p && b == c.partner_3p)) others.push_back(reads);
    if (others.empty()) return true;
    const double m = median_of_counts(std::move(others));
    // Two conditions: a minimum read count and a multiple of the median. With other pairs at 2, 4
    // and 9 reads the median is 4, so a hub_dominance of 3 asks for at least 12 reads.
    return own >= params.hub_dominance_min_reads && static_cast<double>(own) >= m * params.hub_dominance;
  };
  const size_t datasets = state.set.datasets.size();
  for (FusionCandidate& c : candidates) {
    // Labels from earlier steps are kept; this loop changes nothing but passing candidates.
    if (c.filter != "PASS") continue;
    const uint32_t p5 = c.partner_5p, p3 = c.partner_3p;
    if (!named_partners.empty()) {
      // A gene is a hub when it has more than max_partners distinct named partners; exactly that
      // number is still accepted.
      auto many = [&](uint32_t g) {
        auto found = named_partners.find(g);
        return found != named_partners.end() && found->second.size() > params.max_partners;
      };
      // One hub gene is enough to fail the candidate, unless the candidate is dominant for that
      // gene.
      if ((many(p5) && !is_dominant_pair(c, p5)) || (many(p3) && !is_dominant_pair(c, p3))) {
        c.filter = "promiscuous";
        continue;
      }
    }
    // Unnamed candidates are measured a second time, against the unnamed tallies, since those were
    // kept out of the named ones.
    if (c.unnamed) {
      bool fails = false;
      for (auto [a, b] : {Pair{p5, p3}, Pair{p3, p5}}) {
        if (a >= table.real_genes) continue;
        auto found = unnamed_partner_reads.find(a);
        if (found == unnamed_partner_reads.end() || found->second.size() <= params.max_partners) continue;
        uint64_t own = c.reads;
        std::vector<uint64_t> others;
        bool own_found = false;
        // Replaces the candidate's own count by the pooled reads of its partner entry and gathers
        // the remaining partners for the median. If the partner has no entry, the candidate's own
        // reads are used.
        for (const auto& [partner, reads] : found->second) {
          if (partner == b && !own_found) {
            own = reads;
            own_found = true;
          } else if (partner != b) {
            others.push_back(reads);
          }
        }
        if (others.empty()) continue;
        const double m = median_of_counts(std::move(others));
        if (own < params.hub_dominance_min_reads || static_cast<double>(own) < m * params.hub_dominance) fails = true;
      }
      if (fails) {
        c.filter = "promiscuous";
        continue;
      }
    }
    // Datasets with a zero count are ignored. The label below makes sense just when the run has at
    // least two datasets, as otherwise every candidate would come from a single one.
    size_t with_reads = 0;
    for (const auto& [dataset, reads] : c.reads_by_dataset)
      if (reads != 0) ++with_reads;
    if (with_reads == 1 && datasets >= 2 && c.reads < params.single_dataset_min_reads) c.filter = "single_sample";
  }
  // Marks a passing candidate as "secondary" to an earlier one with the same partners and unnamed
  // state that has at least four times its reads and a breakpoint close by. Against 10 reads, 40
  // are enough and 39 are not. The earlier candidate's own label does not matter.
  for (size_t i = 1; i < candidates.size(); ++i) {
    FusionCandidate& c = candidates[i];
    if (c.filter != "PASS") continue;
    for (size_t e = 0; e < i; ++e) {
      const FusionCandidate& earlier = candidates[e];
      if (earlier.partner_5p != c.partner_5p || earlier.partner_3p != c.partner_3p || earlier.unnamed != c.unnamed)
        continue;
      // 4 x reads in double: a u64 product could wrap.
      if (static_cast<double>(earlier.reads) < 4.0 * static_cast<double>(c.reads)) continue;
      // One matching breakpoint is enough here, whereas clustering asks for both.
      if (std::llabs(earlier.breakpoint_5p - c.breakpoint_5p) <= state.params.breakpoint_merge_distance ||
          std::llabs(earlier.breakpoint_3p - c.breakpoint_3p) <= state.params.breakpoint_merge_distance) {
        c.filter = "secondary";
        break;
      }
    }
  }
}

// Junction record positions per candidate, ascending.
std::vector<std::vector<size_t>> junctions_by_candidate(const CallState& state) {
  // Candidates merged into another get an empty list, because their junctions now point at the
  // receiver. The positions refer to the sorted junctions and the final candidate order, so both
  // must be settled.
  std::vector<std::vector<size_t>> lists(state.candidates.size());
  const std::vector<FusionJunction>& junctions = state.set.junctions;
  for (size_t r = 0; r < junctions.size(); ++r)
    if (const auto& candidate = state.junction_candidate[junctions[r].junction_index]) lists[*candidate].push_back(r);
  return lists;
}

// The reads of the segments are sorted; rescued reads follow them in the
// order they were added, found through `rescued`.
uint64_t read_index_of(const JunctionSet& set, const std::map<DatasetRead, uint64_t>& rescued,
                       const DatasetRead& read) {
  // The binary search is limited to the first input_reads entries, the sorted part; rescued reads
  // beyond them would break its precondition.
  const auto input_end = set.reads.begin() + static_cast<std::ptrdiff_t>(set.input_reads);
  auto found = std::lower_bound(set.reads.begin(), input_end, read);
  if (found != input_end && *found == read) return static_cast<uint64_t>(found - set.reads.begin());
  auto later = rescued.find(read);
  // An unknown read yields one past the last index, which belongs to no read, so a later lookup by
  // index finds nothing.
  return later != rescued.end() ? later->second : set.reads.size();
}

// Isoforms of every two-part candidate from the first junction record of each
// of its reads; the codes of read_isoforms follow supporting_reads, looked up
// by each read's own index. A read that came with a merged candidate has its
// blocks cut at that candidate's breakpoints, not across an intron at the
// receiver's.
void build_candidate_isoforms(CallState& state, const std::vector<std::vector<size_t>>& lists) {
  const std::vector<FusionJunction>& junctions = state.set.junctions;
  // Maps the reads appended after the input to their index. On a repeated key emplace keeps the
  // first index.
  std::map<DatasetRead, uint64_t> rescued;
  for (size_t r = state.set.input_reads; r < state.set.reads.size(); ++r) rescued.emplace(state.set.reads[r], r);
  for (size_t ci = 0; ci < state.candidates.size(); ++ci) {
    FusionCandidate& c = state.candidates[ci];
    std::vector<IsoformRead> reads;
    std::set<uint64_t> seen;
    for (size_t r : lists[ci]) {
      const FusionJunction& j = junctions[r];
      // The lists are ascending, so the record used is the read's first in sorted junction order.
      if (!seen.insert(j.read_index).second) continue;
      IsoformRead read{{j.blocks_5p, j.blocks_3p}, j.read_index, 0};
      const auto [called_5p, called_3p] = state.called_breakpoints[j.junction_index];
      // Differs for reads that came with a merged candidate. They carry their own cut positions,
      // laid out like the arguments of the call below: the entry into part 1 and the exit from
      // part 0.
      if (called_5p != c.breakpoint_5p || called_3p != c.breakpoint_3p) {
        read.junction_in = {std::nullopt, called_3p};
        read.junction_out = {called_5p, std::nullopt};
      }
      reads.push_back(std::move(read));
    }
    // Two parts with one entry and one exit position each. Part 0 has no entry junction and part 1
    // no exit junction, hence the empty values at the outer ends.
    FusionIsoformSet built = build_fusion_isoforms(
        reads, {state.table.genes[c.partner_5p].plus_strand, state.table.genes[c.partner_3p].plus_strand},
        {std::nullopt, c.breakpoint_3p}, {c.breakpoint_5p, std::nullopt});
    c.read_isoforms.clear();
    for (const DatasetRead& read : c.supporting_reads) {
      auto found = built.read_map.find(read_index_of(state.set, rescued, read));
      // Supporting reads that no isoform took still get an entry, so that read_isoforms stays
      // parallel to supporting_reads.
      c.read_isoforms.push_back(found == built.read_map.end() ? ReadIsoform{0, kNoIsoform} : found->second);
    }
    if (!built.isoforms.empty()) {
      const FusionIsoform& top = built.isoforms.front();
      // The first isoform replaces the consensus blocks just when it covers both parts. One that
      // starts at part 1 or has a single part would leave a side undefined, so the blocks from
      // build_candidates stay.
      if (top.first_part == 0 && top.part_blocks.size() == 2) {
        c.blocks_5p = top.part_blocks[0];
        c.blocks_3p = top.part_blocks[1];
        // Both sides now come from the same isoform, so they share its read count.
        c.chain_reads_5p = top.reads;
        c.chain_reads_3p = top.reads;
      }
    }
    // Moved last, because `top` refers into this vector.
    c.isoforms = std::move(built.isoforms);
  }
}

// Finds reads that cross two or more junctions in a row and groups them by the sequence of
// candidates they pass through. Each such path becomes one fusion with n + 1 parts for n
// candidates, with its own label, consensus blocks, isoforms and read lists.
std::vector<MultiSegmentFusion> build_multi_segment_fusions(CallState& state,
                                                            const std::vector<std::vector<size_t>>& lists) {
  const std::vector<FusionJunction>& junctions = state.set.junctions;
  const std::vector<FusionCandidate>& candidates = state.candidates;
  const FusionParams& params = state.params;
  const FusionGeneTable& table = state.table;
  struct Entry {
    size_t candidate;
    uint32_t part_index;
    bool first_is_5p;
    size_t record;
  };
  // Ordered by read index, so every walk over reads is ascending.
  std::map<uint64_t, std::vector<Entry>> entries;
  std::unordered_map<uint64_t, uint64_t> read_dataset;
  for (size_t r = 0; r < junctions.size(); ++r) {
    const auto& candidate = state.junction_candidate[junctions[r].junction_index];
    // Junctions of unnamed candidates are left out, which also splits a read's run at that place.
    if (!candidate || candidates[*candidate].unnamed) continue;
    entries[junctions[r].read_index].push_back({*candidate, junctions[r].part_index, junctions[r].first_is_5p, r});
    read_dataset[junctions[r].read_index] = junctions[r].dataset_index;
  }
  struct Path {
    std::set<uint64_t> spanning;
    std::map<uint64_t, std::set<uint64_t>> dataset_reads;
    std::vector<std::pair<uint64_t, std::vector<size_t>>> occurrences;
  };
  std::map<std::vector<size_t>, Path> paths;  // ordered by constituents
  for (auto& [read, list] : entries) {
    if (list.size() < 2) continue;
    // Brings junctions of consecutive parts in the same orientation next to each other, which the
    // run search below depends on.
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.part_index, a.first_is_5p, a.candidate, a.record) <
             std::tie(b.part_index, b.first_is_5p, b.candidate, b.record);
    });
    size_t run_start = 0;
    // Runs one step past the end so that the last run is closed too. Part indices 0, 1, 3 give the
    // run 0 and 1, while 3 is left alone and dropped, since a path needs two junctions.
    for (size_t k = 1; k <= list.size(); ++k) {
      const bool continues = k < list.size() && list[k].part_index == list[k - 1].part_index + 1 &&
                             list[k].first_is_5p == list[k - 1].first_is_5p;
      if (continues) continue;
      if (k - run_start >= 2) {
        std::vector<size_t> constituents, records;
        for (size_t e = run_start; e < k; ++e) {
          constituents.push_back(list[e].candidate);
          records.push_back(list[e].record);
        }
        // Reads in the opposite orientation meet the junctions in reverse. Turning them round
        // gives both orientations the same key, so C, B, A is filed under A, B, C, with the
        // records reversed in step.
        if (!list[run_start].first_is_5p) {
          std::reverse(constituents.begin(), constituents.end());
          std::reverse(records.begin(), records.end());
        }
        // A read may add several occurrences to one path, while the sets count it once.
        Path& path = paths[constituents];
        path.spanning.insert(read);
        path.dataset_reads[read_dataset[read]].insert(read);
        path.occurrences.emplace_back(read, std::move(records));
      }
      run_start = k;
    }
  }
  // Sorted distinct read indices per candidate. They come from the junctions, so they include
  // reads that were not counted as support.
  std::vector<std::vector<uint64_t>> read_lists(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) {
    for (size_t r : lists[c]) read_lists[c].push_back(junctions[r].read_index);
    std::sort(read_lists[c].begin(), read_lists[c].end());
    read_lists[c].erase(std::unique(read_lists[c].begin(), read_lists[c].end()), read_lists[c].end());
  }
  // filter_label returns "concatemer" before it looks at support or background, so these tests are
  // made up for here. Without a 3' exon boundary, min_reads split reads are required as well.
  auto concatemer_supported = [&](const FusionCandidate& c) {
    if (c.filter != "concatemer" || c.reads < required_reads(c, params)) return false;
    if (!c.exon_boundary_3p && c.reads_split < params.min_reads) return false;
    const double fraction = background_fraction(c, table);
    return !std::isnan(fraction) && fraction >= params.min_fraction;
  };
  std::vector<MultiSegmentFusion> fusions;
  for (auto& [constituents, path] : paths) {
    MultiSegmentFusion fusion;
    fusion.constituents = constituents;
    fusion.reads_spanning = path.spanning.size();
    std::set<uint64_t> compatible;
    // The union over the constituents: reads crossing a single junction of the path count as
    // compatible, and so do the spanning reads.
    for (size_t c : constituents) compatible.insert(read_lists[c].begin(), read_lists[c].end());
    fusion.reads_compatible = compatible.size();
    // Labels.
    bool any_pass = false;
    for (size_t c : constituents) any_pass = any_pass || candidates[c].filter == "PASS";
    std::string label;
    // The first constituent with one of these labels passes it on to the whole path. A
    // well-supported concatemer is excused if some constituent passes. Other labels, such as
    // "read-through" or "promiscuous", do not reject the path.
    for (size_t c : constituents) {
      const std::string& f = candidates[c].filter;
      if (f == "paralog" || f == "fold-back" || f == "concatemer" || f == "pseudogene" || f == "background" ||
          f == "mitochondrial") {
        if (concatemer_supported(candidates[c]) && any_pass) continue;
        label = f;
        break;
      }
    }
    // Weak constituents are forgiven if the spanning reads make up for them. With requirements of
    // 3 and 5 and one constituent short, 4 spanning reads give "low_support" and 5 do not.
    if (label.empty()) {
      bool short_constituent = false;
      uint64_t largest_required = 0;
      for (size_t c : constituents) {
        const uint64_t required = required_reads(candidates[c], params);
        largest_required = std::max(largest_required, required);
        if (candidates[c].reads < required) short_constituent = true;
      }
      if (short_constituent && fusion.reads_spanning < largest_required) label = "low_support";
    }
    if (label.empty() && path.dataset_reads.size() == 1 && state.set.datasets.size() >= 2 &&
        fusion.reads_spanning < params.single_dataset_min_reads)
      label = "single_sample";
    fusion.filter = label.empty() ? "PASS" : label;

    // Distinct spanning reads with their first record list.
    std::sort(path.occurrences.begin(), path.occurrences.end());
    // The occurrences were just sorted, so those of one read are adjacent and its smallest record
    // list is the one kept.
    std::vector<std::pair<uint64_t, std::vector<size_t>>> spanning;
    for (auto& occurrence : path.occurrences)
      if (spanning.empty() || spanning.back().first != occurrence.first) spanning.push_back(occurrence);
    const size_t n = constituents.size();
    // Part k is the 5' side of junction k, and the last part is the 3' side of the last junction.
    // A path of two junctions thus has parts 0, 1 and 2.
    for (size_t k = 0; k <= n; ++k) {
      std::vector<const FusionBlocks*> parts;
      for (const auto& [read, records] : spanning)
        parts.push_back(k < n ? &junctions[records[k]].blocks_5p : &junctions[records[n - 1]].blocks_3p);
      const uint32_t partner = k < n ? candidates[constituents[k]].partner_5p : candidates[constituents[n - 1]].partner_3p;
      const bool plus = table.genes[partner].plus_strand;
      auto [blocks, support] =
          k < n ? collect_distinct_chains(parts, candidates[constituents[k]].breakpoint_5p, plus)
                : collect_distinct_chains(parts, candidates[constituents[n - 1]].breakpoint_3p, !plus);
      // An inner part is bounded by two junctions, but collect_distinct_chains sets just the exit
      // end. The entry end is moved to the previous candidate's 3' breakpoint, unless that lies
      // beyond the outer block and would turn it inside out.
      if (k > 0 && k < n && !blocks.empty()) {
        const int64_t entered = candidates[constituents[k - 1]].breakpoint_3p;
        if (plus && blocks.front().second >= entered) blocks.front().first = entered;
        if (!plus && entered >= blocks.back().first) blocks.back().second = entered;
      }
      fusion.blocks.push_back(std::move(blocks));
      fusion.chain_reads.push_back(support);
    }
    // Isoform reads: spanning reads, then the longest run of consecutive
    // path parts of every other read of the constituents.
    std::vector<IsoformRead> isoform_reads;
    // Takes the 5' blocks of the first record and then the 3' blocks of each, so m consecutive
    // records give m + 1 parts.
    auto part_blocks_of = [&](const std::vector<size_t>& records) {
      std::vector<FusionBlocks> parts{junctions[records.front()].blocks_5p};
      for (size_t r : records) parts.push_back(junctions[r].blocks_3p);
      return parts;
    };
    for (const auto& [read, records] : spanning) isoform_reads.push_back({part_blocks_of(records), read, 0});
    std::vector<uint64_t> partial;
    for (uint64_t read : compatible) {
      if (path.spanning.contains(read)) continue;
      // Recorded before the tests below, so a read without usable blocks is still reported as
      // partial, though without an isoform.
      partial.push_back(read);
      auto found = entries.find(read);
      if (found == entries.end()) continue;
      std::vector<std::pair<size_t, size_t>> pairs;  // (path position, record)
      for (const Entry& entry : found->second) {
        std::optional<size_t> at;
        // There is no early exit, so a candidate that occurs twice in the path is placed at its
        // last position.
        for (size_t k = 0; k < n; ++k)
          if (constituents[k] == entry.candidate) at = k;
        if (at) pairs.emplace_back(*at, entry.record);
      }
      std::sort(pairs.begin(), pairs.end());
      // Keeps one record per path position, the lowest, so that the run search sees strictly
      // rising positions.
      std::vector<std::pair<size_t, size_t>> firsts;
      for (const auto& pair : pairs)
        if (firsts.empty() || firsts.back().first != pair.first) firsts.push_back(pair);
      size_t best_start = 0, best_length = 0;
      // Finds the longest stretch of neighbouring positions. For 0, 2, 3 it is 2 and 3, and the
      // read is entered with part 2 as its first part. Of equally long stretches the first is
      // kept.
      for (size_t i = 0; i < firsts.size();) {
        size_t j = i + 1;
        while (j < firsts.size() && firsts[j].first == firsts[j - 1].first + 1) ++j;
        if (j - i > best_length) {
          best_start = i;
          best_length = j - i;
        }
        i = j;
      }
      if (best_length == 0) continue;
      std::vector<size_t> records;
      for (size_t i = best_start; i < best_start + best_length; ++i) records.push_back(firsts[i].second);
      isoform_reads.push_back({part_blocks_of(records), read, firsts[best_start].first});
    }
    std::vector<bool> part_plus;
    // Both lists have one entry per part. For candidates A and B, junction_in is none, A's 3', B's
    // 3', and junction_out is A's 5', B's 5', none.
    std::vector<std::optional<int64_t>> junction_in{std::nullopt}, junction_out;
    part_plus.push_back(table.genes[candidates[constituents[0]].partner_5p].plus_strand);
    for (size_t c : constituents) {
      part_plus.push_back(table.genes[candidates[c].partner_3p].plus_strand);
      junction_in.push_back(candidates[c].breakpoint_3p);
      junction_out.push_back(candidates[c].breakpoint_5p);
    }
    junction_out.push_back(std::nullopt);
    FusionIsoformSet built = build_fusion_isoforms(isoform_reads, part_plus, junction_in, junction_out);
    // As for the two-part candidates, the first isoform replaces the consensus just when it covers
    // the whole path.
    if (!built.isoforms.empty() && built.isoforms.front().first_part == 0 &&
        built.isoforms.front().part_blocks.size() == n + 1) {
      fusion.blocks = built.isoforms.front().part_blocks;
      std::fill(fusion.chain_reads.begin(), fusion.chain_reads.end(), built.isoforms.front().reads);
    }
    auto isoform_of = [&](uint64_t read) {
      auto found = built.read_map.find(read);
      return found == built.read_map.end() ? ReadIsoform{0, kNoIsoform} : found->second;
    };
    // Ascending by read index. The isoform codes are pushed together with the reads and must stay
    // parallel to them.
    for (const auto& [read, records] : spanning) {
      const DatasetRead& key = state.set.reads[read];
      if (fusion.example_reads.size() < 5) fusion.example_reads.push_back(key.second);
      fusion.spanning_reads.push_back(key);
      fusion.spanning_read_isoforms.push_back(isoform_of(read));
    }
    for (uint64_t read : partial) {
      const DatasetRead& key = state.set.reads[read];
      fusion.partial_reads.push_back({key.first, key.second, isoform_of(read)});
    }
    fusion.isoforms = std::move(built.isoforms);
    for (const auto& [dataset, reads] : path.dataset_reads)
      fusion.reads_by_dataset[state.set.datasets[dataset]] = reads.size();
    fusions.push_back(std::move(fusion));
  }
  // Paths with equal support stay in the order of their constituents. The caller depends on the
  // best supported coming first.
  std::stable_sort(fusions.begin(), fusions.end(), [](const MultiSegmentFusion& a, const MultiSegmentFusion& b) {
    return a.reads_spanning > b.reads_spanning;
  });
  return fusions;
}

}  // namespace

// Gives other code the same rules as the calling itself. The candidate must already carry its
// category, as the label may be taken from it.
std::string fusion_filter_label(const FusionCandidate& candidate, const FusionGeneTable& table,
                                const FusionParams& params) {
  return filter_label(candidate, table, params);
}

// The read count and the exon boundary flags of the candidate must be set, because the fold-back
// decision uses them.
std::string fusion_category(const FusionCandidate& candidate, const FusionGeneTable& table, const FusionParams& params,
                            int64_t part_gap) {
  return category_of(candidate, table, params, part_gap);
}

// One counter runs through the candidates and then the multi-segment fusions, starting at 1, so
// identifiers are unique across both. Candidates below min_reads use up no numbers and their
// isoforms keep the identifier they had. The numbers follow the order of the lists, so call this
// after sorting.
void number_fusion_isoforms(std::vector<FusionCandidate>& candidates, std::vector<MultiSegmentFusion>& fusions,
                            uint64_t min_reads) {
  uint64_t counter = 0;
  for (FusionCandidate& c : candidates) {
    if (c.reads < min_reads) continue;
    for (FusionIsoform& isoform : c.isoforms) isoform.isoform_id = isoform_identifier(++counter);
  }
  for (MultiSegmentFusion& fusion : fusions)
    for (FusionIsoform& isoform : fusion.isoforms) isoform.isoform_id = isoform_identifier(++counter);
}

// Takes a copy because it sorts. The counts 2, 4, 9 give 4, while 2 and 4 give 3. No counts give
// 0. Converting before the addition keeps two large counts from wrapping.
double median_of_counts(std::vector<uint64_t> counts) {
  if (counts.empty()) return 0.0;
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  if (n % 2 == 1) return static_cast<double>(counts[n / 2]);
  return (static_cast<double>(counts[n / 2 - 1]) + static_cast<double>(counts[n / 2])) * 0.5;
}

// Groups the parts by their introns, picks the best supported group and rebuilds its blocks with
// the widest outer ends seen. The end at the junction is then set to the breakpoint. Returns the
// blocks with the number of parts in that group, or no blocks and 0 if every part is empty.
std::pair<FusionBlocks, uint64_t> collect_distinct_chains(const std::vector<const FusionBlocks*>& parts,
                                                         int64_t breakpoint, bool clip_at_end) {
  struct ChainInfo {
    uint64_t count = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::map<FusionBlocks, ChainInfo> chains;  // intron chain -> parts, smallest start, largest end
  for (const FusionBlocks* part : parts) {
    if (part->empty()) continue;
    FusionBlocks chain;
    // An intron is the end of one block and the start of the next. A part with a single block has
    // an empty chain, so such parts form a group of their own.
    for (size_t i = 0; i + 1 < part->size(); ++i) chain.emplace_back((*part)[i].second, (*part)[i + 1].first);
    auto [it, fresh] = chains.try_emplace(std::move(chain));
    ChainInfo& info = it->second;
    if (fresh) {
      info.start = part->front().first;
      info.end = part->back().second;
    } else {
      // Parts with equal introns may start and end differently. Blocks 100-200, 300-400 and
      // 150-200, 300-450 share the intron 200-300 and together give 100-200, 300-450.
      info.start = std::min(info.start, part->front().first);
      info.end = std::max(info.end, part->back().second);
    }
    ++info.count;
  }
  if (chains.empty()) return {FusionBlocks(), 0};
  // Most parts, then fewer introns, then the smaller chain.
  auto best = chains.begin();
  for (auto it = chains.begin(); it != chains.end(); ++it) {
    if (it->second.count > best->second.count ||
        (it->second.count == best->second.count && it->first.size() < best->first.size()))
      best = it;
  }
  const FusionBlocks& chain = best->first;
  FusionBlocks blocks;
  int64_t start = best->second.start;
  for (const FusionBlock& intron : chain) {
    blocks.emplace_back(start, intron.first);
    start = intron.second;
  }
  blocks.emplace_back(start, best->second.end);
  // The edge moves to the breakpoint in either direction: a last block 300-450 with breakpoint 420
  // becomes 300-420. A breakpoint of 250 leaves it alone, since the block would end before it
  // starts.
  if (clip_at_end) {
    if (breakpoint >= blocks.back().first) blocks.back().second = breakpoint;
  } else {
    if (breakpoint <= blocks.front().second) blocks.front().first = breakpoint;
  }
  return {std::move(blocks), best->second.count};
}

// Runs the steps in the order they depend on: junctions and rescued reads, candidates, merge,
// final order, labels, isoforms, multi-segment paths, then the last relabelling and the numbering.
FusionCallResult call_fusion_candidates(const PostDB& db, const std::vector<ChimericSegment>& segments,
                                        const FusionParams& params) {
  FusionGeneTable table = build_gene_partner_table(db);
  JunctionSet set = build_fusion_junctions(segments, table, params);
  // Must come before the candidates are built, because rescued reads take part in the clustering
  // and counts.
  rescue_unsplit_reads(set, table, params);
  CallState state{table, params, set, {}, {}};

  const Clock::time_point building = Clock::now();
  build_candidates(state);
  const double building_seconds = seconds_since(building);
  const Clock::time_point merging = Clock::now();
  merge_short_exons(state);
  const double merging_seconds = seconds_since(merging);
  const Clock::time_point labelling = Clock::now();
  order_candidates(state);
  // Runs before label_hubs, whose partner tallies leave out candidates labelled "paralog".
  label_paralogs(state.candidates, table, params);
  label_hubs(state);
  label_partner_paralogs(state.candidates, table, params);
  // Candidate indices are baked into these lists, so they can be made only after order_candidates.
  const std::vector<std::vector<size_t>> lists = junctions_by_candidate(state);
  build_candidate_isoforms(state, lists);
  const double labelling_seconds = seconds_since(labelling);
  const Clock::time_point multi = Clock::now();
  std::vector<MultiSegmentFusion> fusions = build_multi_segment_fusions(state, lists);
  const double multi_seconds = seconds_since(multi);

  log_info("[Fusion] {} junctions: {} candidates by breakpoints in {} s, merged across short exons in {} s, "
           "paralogs, hubs and transcripts in {} s, {} multi-segment paths in {} s",
           set.junctions.size(), state.candidates.size(), one_decimal(building_seconds), one_decimal(merging_seconds),
           one_decimal(labelling_seconds), fusions.size(), one_decimal(multi_seconds));

  // A repeated gene chain among passing fusions is an isoform of the first.
  std::set<std::vector<std::pair<uint32_t, uint32_t>>> chains_seen;
  // The fusions are sorted by spanning reads, so the best supported one of a gene chain keeps
  // "PASS". Breakpoints are left out of the comparison; the ordered partner pairs alone decide.
  for (MultiSegmentFusion& fusion : fusions) {
    if (fusion.filter != "PASS") continue;
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    for (size_t c : fusion.constituents)
      chain.emplace_back(state.candidates[c].partner_5p, state.candidates[c].partner_3p);
    if (!chains_seen.insert(chain).second) fusion.filter = "isoform";
  }
  // Done last, since the path labels and the repeat check use the candidates' earlier filters. It
  // overwrites whatever label a constituent had, while rejected paths leave their constituents as
  // they are.
  for (const MultiSegmentFusion& fusion : fusions)
    if (fusion.filter == "PASS" || fusion.filter == "isoform")
      for (size_t c : fusion.constituents) state.candidates[c].filter = "in_multi_segment";

  FusionCallResult result;
  result.partner_keys.reserve(table.genes.size());
  // Keys are in the order of table.genes, so a candidate's partner number indexes this list
  // directly.
  for (const FusionGene& gene : table.genes) result.partner_keys.push_back(partner_key(gene));
  // Numbered once the order is final and before the lists are moved into the result.
  number_fusion_isoforms(state.candidates, fusions, params.min_reads);
  result.candidates = std::move(state.candidates);
  result.multi_segment_fusions = std::move(fusions);
  result.datasets = std::move(set.datasets);
  return result;
}

}  // namespace quilvane
