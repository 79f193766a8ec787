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
#include "fusion/common/fusion_common.h"

namespace quilvane {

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
// file with its index (a CRAM with `genome`, empty for none, as its
// reference). Errors name the path and the reason (`Configuration`).
Result<std::vector<std::string>> open_rescue_bam(const std::string& path, std::string_view genome);

// The code of the 12 bases at `bases`, or nothing when one is not A, C, G or T.
std::optional<uint32_t> word_code(std::string_view bases);

// The semi-global edit distance of the read side against the partner side:
// the first `free_partner_bases` partner bases may be skipped free and the
// partner side may end anywhere.
uint32_t rescue_edit_distance(std::string_view read_side, std::string_view partner_side, size_t free_partner_bases);

}  // namespace quilvane
