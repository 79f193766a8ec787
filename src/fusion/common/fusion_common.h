// What fusion calling, the read rescue and the reports share: the block and
// read-key types, the parameters of one post_fusions call and the tally of
// failures a stage survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvane {

using FusionBlock = std::pair<int64_t, int64_t>;  // inclusive (start, end)
using FusionBlocks = std::vector<FusionBlock>;
using DatasetRead = std::pair<std::string, std::string>;  // (dataset, read name)

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

struct FusionParams {
  std::optional<std::string> genome_fasta;
  std::optional<std::vector<std::pair<std::string, std::string>>> rescue_bams;  // (dataset, BAM path)
  uint64_t rescue_min_clip = 30;
  uint64_t rescue_window = 100;
  double rescue_max_edit_fraction = 0.2;
  int64_t rescue_shift = 10;
  uint64_t rescue_max_targets = 20;
  uint64_t rescue_max_reads = 50;
  uint8_t rescue_min_mapq = 20;
  uint64_t min_reads = 2;
  uint64_t min_reads_intraexonic = 4;
  int64_t breakpoint_merge_distance = 10;
  int64_t exon_boundary_tolerance = 3;
  int64_t readthrough_distance = 1000000;
  int64_t concatemer_window = 50;
  int64_t breakpoint_tolerance = 10;
  int64_t local_window = 100000;
  uint64_t foldback_min_reads = 5;
  int64_t foldback_gap = 1000;
  double min_fraction = 0.01;
  uint64_t max_partners = 3;
  double hub_dominance = 20.0;
  uint64_t hub_dominance_min_reads = 10;
  uint64_t single_dataset_min_reads = 5;
  double paralog_min_coverage = 0.75;
  double paralog_min_identity = 0.9;
  int64_t paralog_flank = 1000;
  uint64_t min_reads_unnamed = 5;
  uint64_t min_reads_unnamed_intraexonic = 10;
  std::pair<int32_t, int32_t> min_junction_part_length = {50, 25};  // aligned, placed
  int32_t min_placed_margin = 8;
  int32_t max_part_gap = 30;
  bool pseudogene_partners = true;
  bool unnamed_partners = true;
  uint8_t min_mapq = 20;
};

// Failures a stage survives (a genome handle or BAM reader that cannot be
// opened, a fetch that fails) counted for one warning line.
struct FailureTally {
  uint64_t count = 0;
  std::string first;  // "{path or chromosome}: {reason}" of the first
  void add(std::string where_and_reason) {
    if (count++ == 0) first = std::move(where_and_reason);
  }
  void add(const FailureTally& other) {
    if (other.count != 0 && count == 0) first = other.first;
    count += other.count;
  }
};
// "[Fusion] Warning: {stage}: {n} {what} failed (first: {first})" when any.
void warn_failures(std::string_view stage, std::string_view what, const FailureTally& failures);

}  // namespace quilvane
