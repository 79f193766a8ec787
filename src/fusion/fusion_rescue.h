// Read rescue: finds, in the rescue BAM files, unsplit reads whose soft clip
// starts at a candidate breakpoint and continues into the other partner's
// junction sequence.
//
// Reads the site index that fusion calling builds (read-only, shared by the
// jobs) and the BAM files with their indexes (one reader per job); runs its
// jobs on the process-wide pool. htslib stays inside fusion_rescue.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "fusion/fusion.h"

namespace quilvane {

class IndexedFasta;

// Codes of 12-base words: A 0, C 1, G 2, T 3, the first base in the highest
// of the 24 bits.
using WordSet = std::unordered_set<uint32_t>;
inline constexpr size_t kWordLength = 12;

// One side of a rescue target as seen from the site where a read's alignment
// stops: the other side's junction sequence and its words.
struct SiteEntry {
  uint64_t target_index = 0;
  std::shared_ptr<const std::string> partner_sequence;
  std::shared_ptr<const WordSet> partner_words;
  bool unnamed = false;            // tried after every named entry
  bool five_prime_side = false;    // filed at the 5' breakpoint
  bool window_at_start = false;    // compare the clip's first bases (else its last)
  bool site_minus_strand = false;  // compare the reverse complement of the clip
};

// (look_right, position): look_right means the other partner lies at higher
// coordinates, so reads end their alignment at `position` and clip after it.
using SiteKey = std::pair<bool, int64_t>;
using ChromosomeSites = std::map<SiteKey, std::vector<SiteEntry>>;
using SiteIndex = std::unordered_map<std::string, ChromosomeSites>;

struct RescueTask {
  uint64_t bam_index = 0;  // into rescue_bams
  std::string reference;   // as the BAM header names it
};

struct RescuedRead {
  std::string dataset;
  std::string read_name;
  FusionBlocks blocks;  // aligned blocks, inclusive, reference order
  uint64_t target_index = 0;
  bool five_prime_side = false;
};

// What went wrong inside the jobs; the jobs themselves go on as if the file
// or the rest of its records held no reads.
struct RescueFailures {
  FailureTally jobs;         // reader or reference could not be opened
  FailureTally read_errors;  // a record that could not be read ended the job
};

// One list per task, in task order; never fails. The jobs run on the
// process-wide pool as an order-preserving map.
std::vector<std::vector<RescuedRead>> rescue_reads_from_bams(const std::vector<RescueTask>& tasks,
                                                             const FusionParams& params, const SiteIndex& sites,
                                                             RescueFailures* failures = nullptr);

// The reference names of a BAM's header, lossily decoded, after opening the
// file with its index. Errors name the path and the reason (`Configuration`).
Result<std::vector<std::string>> open_rescue_bam(const std::string& path);

// The code of the 12 bases at `bases`, or nothing when one is not A, C, G or T.
std::optional<uint32_t> word_code(std::string_view bases);

// The semi-global edit distance of the read side against the partner side:
// the first `free_partner_bases` partner bases may be skipped free and the
// partner side may end anywhere.
uint32_t rescue_edit_distance(std::string_view read_side, std::string_view partner_side, size_t free_partner_bases);

// ---------------------------------------------------------------------------
// Rescue targets, junction sequences and the site index: what fusion calling
// prepares for the rescue and how it takes the rescued reads back.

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
