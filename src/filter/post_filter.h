// The transcript filter (post_filter): an ordered series of rules over the
// candidate models of a loaded run database, narrowing the annotated and the
// novel models that are reported, then the whitelist with its side tables.
//
// Reads the run database only; every rule runs on the calling thread. Reads
// are named by their row in the database's observed reads, never copied. The
// unsupported-junction rule loads the splice-site score table of ingest/;
// the last step, the admission (admission_step.h), judges the candidates on
// the read hypergraph of quant/ with the model of admission/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "admission/admission.h"
#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "index/annotation_index.h"
#include "ingest/splice_scores.h"
#include "io/genome_fasta.h"
#include "postdb/model_hypergraph.h"
#include "postdb/post_processing.h"

namespace quilvane {

// The keyword parameters of post_filter, in the order of the Python signature.
struct AdmissionClassThreshold {
  std::string name;
  double add = 0.0;
  double drop = 0.0;
};

struct FilterParams {
  double max_frac_a = 0.35;
  int64_t min_count = 5;
  int64_t min_datasets = 0;
  bool allow_genomic = false;
  bool filter_known = false;
  int64_t min_count_known = 0;
  double min_tss_support = 0.0;
  bool tss_upstream_rescue = false;
  bool evidence_tss_rescue = false;
  std::optional<std::string> junction_genome;
  std::vector<std::string> junction_sj_files;
  std::optional<std::string> junction_scores;
  int64_t min_count_supported = 0;
  bool require_phased_novel_ends = false;
  bool phased_ends_spliced = false;
  int64_t junction_prune_radius = 50;
  double junction_prune_ratio = 0.7;
  double min_novel_locus_fraction = 0.005;
  int64_t frac_a_annotated_end_window = 30;
  int64_t novel_exact_support = 3;
  int64_t novel_exact_tol = 0;
  bool ism_evidence_rescue = false;
  int64_t ism_rescue_min_reads = 5;
  int64_t ism_rescue_min_distance = 0;
  int64_t min_count_nic = 5;
  bool weak_source_tier = false;
  double sub_path_min_fraction = 0.3;
  bool sub_path_tail_evidence = false;
  bool sibling_edits = true;
  double sibling_ratio_terminal = 1.0;
  double sibling_ratio_microexon = 0.5;
  double sibling_ratio_shift = 0.1;
  double sibling_ratio_intron = 0.05;
  int64_t known_end_evidence = 2;
  int64_t known_end_evidence_window = 50;
  int64_t min_count_end_variant = 3;
  int64_t end_variant_min_datasets = 0;
  double cap_tss_min_fraction = 0.15;
  int64_t cap_tss_min_reads = 3;
  bool quant_requires_end_support = true;
  bool start_model = false;
  double start_min_llr = 20.0;
  std::optional<std::string> admission_model;
  double admission_add = 0.6;
  double admission_drop = 0.5;
  std::vector<AdmissionClassThreshold> admission_by_class;
  double admission_guard_tailed = 0.6;
  double admission_guard_tes = 0.6;
  double admission_guard_ip = 0.1;
  double admission_guard_tss = 0.8;
  double admission_guard_tss_all = 0.6;
  int64_t admission_min_datasets = 2;
  int64_t known_phased_reads = 0;
  bool pool_datasets = false;
};

// One row per model with a read of the run's datasets: its tallies and label,
// which the admission reads as its ledger record.
struct DecisionRow : AdmissionLedgerRecord {
  int64_t model_id = 0;
};

// (model id, dataset key): the key is the dataset's number among the run's
// sorted dataset names, or 0 for every read when the datasets are pooled.
struct ModelKey {
  int64_t model = 0;
  uint32_t key = 0;
  bool operator==(const ModelKey& other) const { return model == other.model && key == other.key; }
};
struct ModelKeyHash {
  size_t operator()(const ModelKey& k) const {
    return static_cast<size_t>(hash_combine(hash_mix(static_cast<uint64_t>(k.model)), k.key));
  }
};
using ModelKeyCounts = std::unordered_map<ModelKey, uint64_t, ModelKeyHash>;

struct JunctionCoord {
  std::string_view chromosome;  // the transcript row's text
  int64_t first = 0;            // position of the edge's first vertex
  int64_t second = 0;           // position of its second vertex
  bool minus = false;
};

enum class SiblingEdit : uint8_t { FirstLost, LastLost, MicroexonSkip, Shifted, ExtraIntron };
struct SiblingRecord {
  int64_t sibling = 0;
  int64_t parent = 0;
  SiblingEdit edit = SiblingEdit::FirstLost;
};
const char* sibling_edit_text(SiblingEdit edit);

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Read counts per (model slot, dataset key) in one array: the per-read
// tallies of the rules are array updates, not hash-table probes.
struct SlotKeyCounts {
  uint32_t keys = 0;
  std::vector<uint64_t> counts;

  SlotKeyCounts(size_t slots, uint32_t key_count) : keys(key_count), counts(slots * key_count, 0) {}
  uint64_t& at(uint32_t slot, uint32_t key) { return counts[static_cast<size_t>(slot) * keys + key]; }
  uint64_t get(uint32_t slot, uint32_t key) const { return counts[static_cast<size_t>(slot) * keys + key]; }
  // The keys of `slot` whose count reaches `needed`.
  int64_t keys_reaching(uint32_t slot, int64_t needed) const;
};

// The working state of one call; every set holds model ids.
struct FilterRun {
  bool trace = false;
  // The whitelist and every side table, each written beside its place and
  // renamed into place together once all are written.
  ReplacingFiles outputs;
  int64_t min_datasets = 0;  // effective: the parameter, or the run's dataset count below 1
  std::vector<int32_t> dataset_of_text;  // text number -> dataset number, -1 for other texts
  std::vector<uint8_t> gate_passes;      // per observed read: the frac-A gate's answer
  FracAGate gate;
  // Every transcript id the observed reads name gets a dense slot.
  std::vector<uint32_t> read_slot;  // per observed read
  std::vector<int64_t> slot_model;
  FlatTable<int64_t, uint32_t, std::equal_to<>> model_slot;
  std::vector<uint8_t> slot_known;  // the id is in known_tx

  std::vector<uint32_t> counted_reads;
  IntSet known_models;
  IntSet phased_rescued;
  IntSet known_end_rejected;
  IntMap<std::vector<int64_t>> model_junctions;
  // The edges of the junction lists that the edge table holds as exons (the
  // inner exons between a model's introns), and each list without them: the
  // rules that judge an edge as an intron read these.
  IntSet inner_exon_edges;
  IntMap<std::vector<int64_t>> model_introns;
  // Left empty by the set-up: the start model, its only reader here, looks
  // up the few edges it asks about (build_junction_coords fills it whole).
  IntMap<JunctionCoord> junction_coords;

  TextSet rejected_categories;
  std::vector<uint32_t> novel_reads;
  bool pooling = false;
  ModelKeyCounts model_dataset_counts;
  IntSet supported_models;
  IntSet weak_source_models;
  IntSet novel_pass;
  IntSet final_pass;

  bool full_length_starts = false;
  IntSet end_variant_models;
  std::vector<uint64_t> exact_junction_read_counts;  // by slot; empty until counted
  IntSet exact_support_rejected;
  IntSet single_exon_end_rejected;
  IntSet new_end_rejected;
  IntSet start_spike_models;
  IntSet start_model_rejected;
  IntSet capped_start_models;
  IntSet tss_rescue_models;
  IntSet cap_tss_passed;
  IntSet evidence_tss_passed;
  IntSet own_first_exon_passed;
  IntSet tss_feature_rejected;
  IntSet phased_end_rejected;
  IntSet unsupported_junction_rejected;
  IntSet junction_prune_rejected;
  IntSet sub_path_rejected;
  IntSet sibling_rejected;
  std::vector<SiblingRecord> sibling_records;
  IntSet locus_fraction_rejected;
  IntSet no_counted_reads_rejected;
  IntMap<DecisionRow> decision_rows;

  // The junction evidence of the unsupported-junction rule, kept for the
  // admission's own junction check until the call ends.
  std::optional<IndexedFasta> junction_genome;
  std::vector<KnownJunctionSet> junction_tables;
  std::unique_ptr<SpliceScoreTable> splice_scores;

  // The read's dataset key; only for reads of the run's datasets.
  uint32_t key_of(const PostObservedRead& read) const {
    return pooling ? 0u : static_cast<uint32_t>(dataset_of_text[read.dataset]);
  }
  // The keys walked per model: every dataset, or the one pooled key.
  uint32_t key_count(const PostDB& db) const { return pooling ? 1u : static_cast<uint32_t>(db.datasets.size()); }
  uint32_t slot_of(int64_t model) const {
    const auto* found = model_slot.find(model, hash_mix(static_cast<uint64_t>(model)));
    return found == nullptr ? kNoSlot : found->second;
  }
  size_t slot_count() const { return slot_model.size(); }
  // One flag per slot: the slot's model is in `models`.
  std::vector<uint8_t> slot_flags(const IntSet& models) const;
  bool in_run_dataset(const PostObservedRead& read) const {
    return read.dataset != kNoText && read.dataset < dataset_of_text.size() && dataset_of_text[read.dataset] >= 0;
  }
};

// ---------------------------------------------------------------------------
// The filter
// ---------------------------------------------------------------------------

// Runs every rule in order and writes the whitelist (and the side tables);
// returns `output_file`.
Result<std::string> post_filter(const PostDB& db, const std::string& output_file, const FilterParams& params);

// The whitelist of the run's `final_pass` staged into its `outputs`, then
// the filter's closing line.
Status write_whitelist(const PostDB& db, FilterRun& run, const std::string& output_file);

// ---------------------------------------------------------------------------
// Helpers of the rules
// ---------------------------------------------------------------------------

// cluster_supported, both sites present, not internally primed.
bool is_phased_read(const PostObservedRead& read);
// tss_feature exactly "five_prime_utr" or "intergenic".
bool is_promoter_feature(std::optional<std::string_view> feature);
// polya_length when present decides, else polya_softclip; a tail is > 0.
bool is_tailed(const PostObservedRead& read);
// Every piece of a comma-separated text that parses whole as a signed
// 64-bit integer.
std::vector<int64_t> parse_junction_list(const std::optional<std::string>& jn_path);
IntMap<std::vector<int64_t>> build_model_junctions(const PostDB& db);
// The edges of `junctions` whose first row in the edge table has the type
// "exon", and the lists without them (an edge the table lacks stays).
IntSet listed_exon_edges(const PostDB& db, const IntMap<std::vector<int64_t>>& junctions);
IntMap<std::vector<int64_t>> intron_lists(const IntMap<std::vector<int64_t>>& junctions, const IntSet& exon_edges);
// Edge id -> chromosome and vertex positions of every edge the transcripts'
// junction lists name (the first transcript naming an edge gives its chromosome).
void build_junction_coords(const PostDB& db, FilterRun& run);
bool category_contains(const TextSet& categories, std::string_view text);

// Models with stacked starts of phased reads (the supported models and the
// evidence rescue). `junction_paths` is build_model_junctions of `db`,
// `intron_paths` its intron_lists (the annotated-junction test reads those).
IntSet count_novel_support(const PostDB& db, std::span<const uint32_t> reads, bool allow_novel_junctions,
                           bool allow_ism, int64_t start_window, int64_t ism_min_reads, int64_t ism_min_distance,
                           const IntMap<std::vector<int64_t>>& junction_paths,
                           const IntMap<std::vector<int64_t>>& intron_paths);
// The largest number of sorted values within `window` of the first of them.
uint64_t densest_window(std::span<const int64_t> sorted, int64_t window);

// The comparison key of a reported model against a weak-source candidate:
// smaller is nearer.
struct NearestModelKey {
  bool not_contained = true;
  uint64_t junction_difference = 0;
  int64_t negated_reads = 0;
  int64_t model_id = 0;
  auto operator<=>(const NearestModelKey&) const = default;
};
NearestModelKey nearest_model_key(std::span<const int64_t> candidate, const IntSet& candidate_edges,
                                  const IntMap<uint64_t>& read_totals, int64_t reported_id,
                                  std::span<const int64_t> reported);
// `needle` occurs in `haystack` as a contiguous run.
bool contains_run(std::span<const int64_t> haystack, std::span<const int64_t> needle);

// Datasets the end-variant tier asks for out of `datasets`: max(⌊(2n+2)/3⌋, 1).
int64_t end_variant_dataset_count(int64_t datasets);

// First-exon plus flag and sorted exon intervals of a model; nothing without
// a strand edge or a chain.
struct ModelExons {
  bool plus = true;
  std::vector<Interval> exons;
};
std::optional<ModelExons> model_exon_intervals(const IntMap<bool>& edge_plus, const PostDB& db,
                                               const EdgeEnds& edge_map, const PostTranscript& row);

// The distinct (model id, dataset number) pairs of the reads of the run's
// datasets that are cluster supported, not fragments and pass the frac-A
// gate, sorted; empty without reads or datasets.
std::vector<std::pair<int64_t, uint32_t>> collect_validated_pairs(const PostDB& db, const FilterRun& run);
// One "{class} {add} / {drop}" per per-class threshold entry; an add that is
// infinite or not a number is "never".
std::vector<std::string> format_class_thresholds(std::span<const AdmissionClassThreshold> entries);

// Per-model read tallies of the sub-path rule: every read, and those with a
// poly(A) tail (soft clip or length of at least 1).
struct TailTally {
  uint64_t total = 0;
  uint64_t tail = 0;
};
// model id -> tail / max(total, 1).
IntMap<double> build_tail_fractions(const IntMap<TailTally>& tallies);
// `junctions` (model `model`) is a strictly shorter contiguous run of the
// container's list; with tail evidence an inner run also needs the model's
// tail fraction below 0.75 of the container's (or a container without tails).
bool is_sub_path_of(int64_t model, std::span<const int64_t> junctions, bool tail_evidence,
                    const IntMap<double>& tail_fractions, int64_t container, std::span<const int64_t> container_junctions);

// The one edit that makes `x` a sibling of `p` (same strand), if any; for an
// extra intron, the intron of `x` that `p` lacks.
struct SiblingMatch {
  std::optional<SiblingEdit> edit;
  Interval extra{};
};
SiblingMatch sibling_edit(const ModelExons& x, const ModelExons& p);

// The start spike's width from the distances of reads to annotated starts.
double start_spike_width(std::span<const double> sample);
// The log likelihood ratio of a start spike at `start` (width `width`) over a
// flat background on [start − 150, upper], for the window's 5' ends.
double start_model_llr(std::span<const int64_t> window_ends, int64_t start, int64_t upper, double width);

// Reads a model needs under a gene maximum G: max(1, ⌈f·G⌉), saturated.
int64_t locus_fraction_threshold(double fraction, int64_t gene_maximum);

// n reaches a signed threshold (every count reaches one of 0 or below).
inline bool reaches(uint64_t n, int64_t threshold) {
  return threshold <= 0 || n >= static_cast<uint64_t>(threshold);
}
// |a − b| ≤ window, without overflow.
inline bool within(int64_t a, int64_t b, int64_t window) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d < 0) d = -d;
  return d <= window;
}

// ---------------------------------------------------------------------------
// The steps, in run order (post_processing_filter_*.cpp)
// ---------------------------------------------------------------------------

void known_evidence_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void annotated_end_evidence_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void count_novel_reads_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void weak_source_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void depth_gate_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void full_length_starts_step(const PostDB& db, FilterRun& run);
void end_variant_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void category_gate_step(const PostDB& db, FilterRun& run);
void exact_junction_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void single_exon_end_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void new_end_step(const PostDB& db, FilterRun& run);
void tss_rescue_sets_step(const PostDB& db, const FilterParams& params, FilterRun& run);
Status start_model_step(const PostDB& db, const FilterParams& params, const std::string& output_file, FilterRun& run);
void tss_quality_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void phased_ends_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void locus_fraction_step(const PostDB& db, const FilterParams& params, FilterRun& run);
// The candidates carrying a junction that is neither annotated nor supported
// by the tables (more than 2 unique reads, strand code 1 plus / 2 minus), a
// GT-AG or GC-AG motif and, with a score table, scored or annotated sites.
// The filter hands it the models' intron lists (FilterRun::model_introns).
struct NovelJunctionVerdicts {
  IntSet failing;
  IntSet missing_score;  // the failing ones a site without a score failed
};
Result<NovelJunctionVerdicts> check_novel_junctions(const PostDB& db,
                                                    const IntMap<std::vector<int64_t>>& model_junctions,
                                                    const IntMap<JunctionCoord>& junction_coords,
                                                    const IntSet& candidates, IndexedFasta& genome,
                                                    std::span<const KnownJunctionSet> tables,
                                                    const SpliceScoreTable* scores);
Status unsupported_junction_step(const PostDB& db, const FilterParams& params, FilterRun& run);

// The pruning verdict: "kept" below the threshold (or not comparable),
// "pruned" with a lone alternative or a lead of at least 0.5, else "kept_tie".
const char* junction_prune_decision(double best, std::optional<double> runner_up, double threshold);
Status junction_prune_step(const PostDB& db, const FilterParams& params, const std::string& output_file,
                           FilterRun& run);
void sub_path_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void sibling_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void counted_read_step(const PostDB& db, const FilterParams& params, FilterRun& run);
void build_decision_rows(const PostDB& db, FilterRun& run);
// Both staged into the run's `outputs`.
Status write_decision_table(FilterRun& run, const std::string& output_file);
Status write_sibling_table(FilterRun& run, const std::string& output_file);

}  // namespace quilvane
