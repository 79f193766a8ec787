// The engine's configuration records, read once from the configuration
// dictionary at engine construction and read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attribute_interner.h"
#include "core/core_error.h"

namespace quilvane {

enum class UniqueIsmMode : uint8_t { Off = 0, Always = 1, BelowNovelFloor = 2, NoFsmParent = 3 };

// Exact, case-sensitive: "off", "always", "below_novel_floor", "no_fsm_parent".
std::optional<UniqueIsmMode> parse_unique_ism_mode(std::string_view text);
const char* unique_ism_mode_name(UniqueIsmMode mode);

std::vector<std::string> default_small_rna_types();

struct EngineConfig {
  bool repair_microexons = false;
  bool terminal_exon_rescue = true;
  bool sequence_settled_sites = false;
  int64_t splice_realign_window = 30;
  int64_t approx_chain_tolerance = 50;
  bool chain_first = true;
  bool approx_chain_lock_annotated = true;
  UniqueIsmMode assign_unique_ism = UniqueIsmMode::BelowNovelFloor;
  uint64_t ism_reassign_max_reads = 9;
  bool nested_fsm_ambiguous = false;
  int64_t nested_fsm_end_window = 100;
  uint64_t threads = 4;
  uint8_t min_mapq = 16;
  uint8_t quant_min_mapq = 255;
  bool small_rna = false;
  std::vector<std::string> small_rna_types = default_small_rna_types();
  int64_t small_rna_min_read_length = 50;
  int64_t small_rna_max_length = 500;
  bool detect_fusions = false;
  bool fusion_spliced_joins = false;
  bool junction_hmm = false;
  int64_t junction_hmm_window = 5;
  uint32_t junction_hmm_min_support = 2;
  std::optional<std::string> junction_hmm_model;
  uint32_t junction_indel_min = 0;
  uint32_t junction_indel_max = 12;
  uint64_t batch_size = 1000;
  double min_coverage = 0.9;
  int64_t min_length = 200;
  bool coverage_excludes_polya = true;
  int64_t novel_site_window = 20;
  std::optional<std::string> splice_scores;
  int64_t junction_consensus_window = 6;
  double min_identity = 0.8;
  double max_frac_as = 0.5;
  int64_t max_5p_dist = 500;
  int64_t max_3p_dist = 200;
  int64_t max_splice_dist = 6;
  std::optional<int64_t> sj_correction_window;
  uint64_t read_window = 500000;
  uint64_t expected_reads = 0;
  std::string id_prefix = "QUILVA";
  uint64_t n_places = 9;
  bool create_novel_spliced_genes = false;
  bool use_cb_tag = false;
  uint8_t verbosity = 1;
  bool correct_sj = true;
  bool correct_microindels = true;
  uint32_t max_indel_size = 5;
  int64_t max_extended_snap = 25;
  int64_t novel_gene_bin = 1000;
  bool fsm_terminal_new_id = false;
  bool strict_full_length = false;
  bool infer_strand_from_polya = true;

  // Settings without a key.
  uint32_t max_soft_clip = 300;  // largest soft clip allowed at either read end
  bool chain_trace = false;      // set by the index loader from Diagnostics::chain_trace
  std::shared_ptr<const AttributeInterner> interner = new_attribute_interner("QUILVA");
  std::string empty_text;
  std::string tmp_dir_text = "quilvane_tmp/";
  std::string tool_name = "quilvane";
};

struct ClusteringConfig {
  bool reference_end_support = false;
  bool known_singleton_ends = false;
  int64_t reference_end_window = 25;
  bool ism_intact_end_support = false;
  bool known_ends_not_degraded = true;
  bool compact_tss = false;
  bool tss_peak_raw_mode = true;
  bool annotated_id_follows_ends = true;
  int64_t end_contradiction_distance = 100;
  int64_t annotated_tes_polya_window = 30;
  bool exclude_upstream_unclustered_5p = true;
  bool split_capped_tss = false;
  int64_t split_tss_min_distance = 20;
  uint64_t split_tss_min_reads = 50;
  double split_tss_min_share = 0.1;
  double split_tss_cap_ratio = 0.7;
  uint64_t cluster_window = 20;
  uint64_t cluster_extent_cutoff = 10;
  double cluster_ratio_cutoff = 0.05;
  int64_t tss_tes_distance = 50;
  double min_replication_rate = 0.5;
  double gaussian_std = 1.0;
  int64_t merge_distance = 25;
  uint64_t min_cluster_reads = 3;
  uint64_t min_condition_reads = 5;
  uint64_t min_tss_position_reads = 2;
  uint64_t min_cluster_reads_known = 2;
  int64_t tss_peak_window = 10;
  double tss_peak_max_entropy = 0.85;
  uint64_t tss_peak_rescue_min_reads = 10;
  double tss_peak_rescue_enrichment = 5.0;
  double tss_peak_min_ratio = 0.2;
  int64_t tss_peak_max_width = 30;
  bool filter_internal_priming = true;
  bool filter_truncated_reads = true;
  bool write_end_tracks = true;
  bool filter_degraded_reads = true;
  int64_t degradation_tolerance = 20;
  std::optional<std::string> cage_peaks_file;
  int64_t cage_window = 50;
  bool require_polya_tail = true;
  int64_t satellite_absorption_distance = 100;
  double satellite_max_usage = 0.01;

  // Settings without a key.
  uint32_t min_replication_datasets = 2;  // fewer datasets skip the replication filter
  bool tss_needs_tail = false;            // per run: a spliced read places a TSS only with its tail
  bool reserved_switch_a = false;         // behaviours that never run
  bool reserved_switch_b = false;
};

// The largest `cluster_window`: end clustering smooths with a kernel of
// 2 x cluster_window + 1 weights and keeps that margin around every site, so
// a wider one would take memory without bound.
inline constexpr uint64_t kMaxClusterWindow = 1'000'000;

// `Configuration` "cluster_window must be at most {kMaxClusterWindow}..." above it.
Status check_cluster_window(uint64_t cluster_window);

// The diagnostic switches of the environment, read once per call (engine
// construction, run) and handed to the stages, which never read the
// environment themselves. A switch is on when its variable is set, to any
// value, the empty one included.
struct Diagnostics {
  bool chain_trace = false;                     // QUILVANE_CHAIN_TRACE: chain_assignment.tsv
  bool strand_trace = false;                    // QUILVANE_STRAND_TRACE: "[strand] " lines
  std::optional<std::string> novel_site_trace;  // QUILVANE_NOVEL_SITE_TRACE: the trace file's path
  bool debug_mem = false;                       // QUILVANE_DEBUG_MEM: model-size and heap lines
  bool end_check = false;                       // QUILVANE_END_CHECK: end-check dumps
  bool read_decisions = false;                  // QUILVANE_READ_DECISIONS: read_decisions.tsv
  std::optional<std::string> junction_trace;    // QUILVANE_JUNCTION_TRACE: the junction trace table's path
  std::optional<std::string> tss_gate_trace;    // QUILVANE_TSS_GATE_TRACE: the trace file's path
  // Fusion part placement; a value that is not valid UTF-8 counts as unset.
  std::optional<std::string> place_chroms;  // QUILVANE_PLACE_CHROMS: comma-separated chromosomes of the jobs
  std::optional<std::string> place_trace;   // QUILVANE_PLACE_TRACE: read-name prefix of traced reads
  bool refine = false;                      // QUILVANE_REFINE: junctions of split reads are refined
  bool locate_debug = false;                // QUILVANE_LOCATE_DEBUG: "[Locate debug]" lines of traced reads
  bool filter_trace = false;                    // QUILVANE_FILTER_TRACE: the filter's decision and side tables
  std::optional<std::string> admission_dump;    // QUILVANE_ADMISSION_DUMP: the admission ledger table's path
  // QUILVANE_WINDOW_READS: the reads of a window of the pass without a genome
  // (the fewest, with splice-site scores), for tests that need many windows
  // from a small file; 0 keeps the pass's own size.
  uint64_t window_reads = 0;
  // QUILVANE_RECORD_BATCH: the records per batch built on the pool in the
  // pass without a genome, for tests that need many batches from a small
  // file; 0 keeps the pass's own size.
  uint64_t record_batch = 0;
  std::optional<std::string> hq_trace;          // QUILVANE_HQ_TRACE: transcript ids whose quantification is traced
};
Diagnostics read_diagnostics();

}  // namespace quilvane
