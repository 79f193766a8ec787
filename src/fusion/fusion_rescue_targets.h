// Rescue targets, junction sequences and the site index: what fusion calling
// prepares for the read rescue (rescue/) and how it takes the rescued reads
// back as further junction observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "fusion/rescue/fusion_rescue.h"

namespace quilvane {

class IndexedFasta;

struct RescueTarget {
  std::string chromosome_5p;
  std::string chromosome_3p;
  FusionBlocks chain_5p;
  FusionBlocks chain_3p;
  int64_t breakpoint_5p = 0;
  int64_t breakpoint_3p = 0;
  bool plus_5p = false;
  bool plus_3p = false;
  bool unnamed = false;
  uint32_t chrom_id_5p = 0;
  uint32_t chrom_id_3p = 0;
  uint32_t partner_5p = 0;
  uint32_t partner_3p = 0;
};

// The most common key(j) over the junctions; the smallest pair wins a tie.
template <typename Key>
auto most_frequent_pair(const std::vector<const FusionJunction*>& junctions, Key key) {
  using Pair = decltype(key(*junctions.front()));
  std::map<Pair, uint64_t> counts;
  for (const FusionJunction* junction : junctions) ++counts[key(*junction)];
  Pair best{};
  uint64_t best_count = 0;
  for (const auto& [pair, count] : counts)
    if (count > best_count) {
      best = pair;
      best_count = count;
    }
  return best;
}

// Clusters of the junctions whose `unnamed` flag equals `unnamed`, each
// bounded by its first junction; clusters without a junction aligned on both
// sides give nothing.
std::vector<RescueTarget> collect_rescue_targets(const std::vector<FusionJunction>& junctions,
                                                 const std::vector<FusionGene>& partners, int64_t cluster_window,
                                                 bool unnamed);

struct JunctionFlanks {
  std::string sequence_5p;  // ends at the 5' breakpoint, transcript sense
  std::string sequence_3p;  // starts at the 3' breakpoint, transcript sense
};

// Up to `wanted` bases of the blocks, taken from the last block backwards
// (`from_end`) or from the first forwards, in reference order. Nothing when a
// fetch fails (noted in `failures`).
std::optional<std::string> fetch_flank_sequence(IndexedFasta& fasta, const std::string& chromosome,
                                                const FusionBlocks& blocks, bool from_end, size_t wanted,
                                                FailureTally* failures = nullptr);

// One entry per target, in target order; parallel on the process-wide pool,
// one genome handle per task.
std::vector<std::optional<JunctionFlanks>> fetch_junction_flanks(const std::vector<RescueTarget>& targets,
                                                                 const std::string& genome_path,
                                                                 const FusionParams& params,
                                                                 FailureTally* opens = nullptr,
                                                                 FailureTally* fetches = nullptr);

// The 12-base words of the first (or last) rescue_window / 2 + 2 x
// rescue_shift bases of the sequence.
WordSet flank_word_set(std::string_view sequence, bool from_start, const FusionParams& params);

// Both sides of every target with flanks, filed at its two breakpoints.
SiteIndex build_site_index(const std::vector<RescueTarget>& targets,
                           const std::vector<std::optional<JunctionFlanks>>& flanks, const FusionParams& params);

// Drops sites crowded with more than `limit` named entries, and the unnamed
// entries of sites holding more than `limit` entries.
void thin_site_index(SiteIndex& sites, size_t limit);

// Per rescue BAM in order, per header reference with sites, in header order.
std::vector<RescueTask> collect_rescue_tasks(const FusionParams& params, const SiteIndex& sites,
                                             FailureTally* failures = nullptr);

// Every read once, at the first target it was found at, in task order.
std::vector<RescuedRead> unique_rescued_reads(std::vector<std::vector<RescuedRead>> lists);

// Stages 3 and 4 of calling: targets from the junctions, the search of the
// rescue BAMs, and the rescued reads appended to the read table and the
// junction list. Runs only with a genome and a rescue list.
void rescue_unsplit_reads(JunctionSet& set, const FusionGeneTable& table, const FusionParams& params);

}  // namespace quilvane
