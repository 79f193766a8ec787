// The admission of candidate models on the read hypergraph: one feature row
// per candidate (`admit_on_hypergraph`, `compute_admission_features`), the
// tree-ensemble model file (`decode_model_document`, `load_admission_model`)
// and its evaluation (`admission_probability`, `score_admission_rows`), the
// decisions (`decide_admission`) and the ledger table for inspection.
//
// Reads the run database (postdb/) and the read hypergraph of hyper_core by
// shared reference and changes neither. What the filter hands over (its
// decision rows, its report, the counted datasets) comes in as plain ids and
// records, so this unit knows nothing of the filter's own types. Rows and
// scores are computed on a worker pool; every task writes only its own
// slots, so the results do not depend on the pool's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/pool.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

inline constexpr size_t kAdmissionFeatures = 43;
// The row features in vector order; also the ledger table's column order.
inline constexpr std::array<std::string_view, kAdmissionFeatures> kAdmissionFeatureNames = {
    "n_exons",     "length",       "reads",         "frac_a_eligible", "passes_read_gates", "utr_or_intergenic_tss",
    "phased_end_reads", "exact_junction_reads", "j_min_support", "j_min_novel_support", "n_novel_junctions",
    "w_fit",       "w_exact",      "w_full",        "w_unique",        "fanout",            "em_reads",
    "em_frac",     "full_share",   "exact_share",   "unique_share",    "rel_share",         "rel_reads",
    "rel_diff",    "n_containers", "tss_cl",        "tes_cl",          "supported",         "ip",
    "tailed",      "shifted",      "read_len",      "five_iqr",        "three_iqr",         "gene_reads",
    "gene_max",    "gene_cands",   "gene_share",    "gene_rank",       "chain_n",           "chain_rank",
    "chain_share", "chain_reported"};

// Positions of the features the decisions read by name.
enum AdmissionFeature : size_t {
  kFeatureNExons = 0,
  kFeatureTssCl = 25,
  kFeatureTesCl = 26,
  kFeatureIp = 28,
  kFeatureTailed = 29,
  kFeatureChainReported = 42,
};

struct AdmissionRow {
  std::string novelty;
  std::vector<Intron> introns;  // (low, high), sorted; empty below two exons
  std::string chromosome;
  std::vector<Intron> exons;    // as the candidate holds them; only when the ledger dump is on
  std::string decision;
  std::string rel_kind;
  int64_t transcript_id = 0;
  std::array<double, kAdmissionFeatures> features{};
  bool plus = true;
  bool reported = false;
};

// One record of the filter's decision rows, as far as the admission reads it.
struct AdmissionLedgerRecord {
  std::string novelty;
  std::string decision;
  uint64_t reads = 0;
  uint64_t frac_a_eligible = 0;
  uint64_t passes_read_gates = 0;
  uint64_t utr_or_intergenic_tss = 0;
  uint64_t phased_end_reads = 0;
  uint64_t exact_junction_reads = 0;
};
using AdmissionLedger = IntMap<AdmissionLedgerRecord>;  // by transcript id

// An intron of a chromosome (an id of the hypergraph's FitIndex) and strand.
struct JunctionKey {
  uint32_t chromosome = 0;
  bool plus = true;
  int64_t low = 0;
  int64_t high = 0;
  bool operator==(const JunctionKey&) const = default;
};
struct JunctionKeyHash {
  size_t operator()(const JunctionKey& key) const {
    uint64_t h = hash_combine(key.chromosome * 2ull + (key.plus ? 1 : 0), static_cast<uint64_t>(key.low));
    return static_cast<size_t>(hash_combine(h, static_cast<uint64_t>(key.high)));
  }
};

// Per candidate model (index into the hypergraph's models).
struct AdmissionModelFigures {
  double w_fit = 0.0;
  double w_exact = 0.0;
  double w_full = 0.0;
  double w_unique = 0.0;
  double fanout_mass = 0.0;
  double em_reads = 1.0;
  bool em_taken = false;  // the model took part in the compatibility EM
  bool reported = false;
};

struct AdmissionMember {
  std::vector<Intron> introns;  // sorted (low, high)
  int64_t transcript_id = 0;
  double reads = 0.0;
};

struct AdmissionGene {
  double reads = 0.0;
  double max_reads = 0.0;
  double candidates = 0.0;
  std::vector<double> candidate_reads;  // ascending
  std::vector<AdmissionMember> members;
};

struct AdmissionChain {
  double candidates = 0.0;
  double reads = 0.0;
  bool reported = false;
};

// Everything `compute_admission_features` reads, built once by
// `admit_on_hypergraph`; shared read-only by the row tasks.
struct AdmissionContext {
  const PostDB* db = nullptr;
  const ReadHypergraph* hypergraph = nullptr;
  std::vector<const AdmissionLedgerRecord*> records;  // per model: its ledger record, or null
  // The distinct introns of the candidates (only they are ever asked for):
  // per model the ids of its sorted introns, and per id the reads whose
  // chains hold it and whether an annotated transcript has it.
  std::vector<uint64_t> junction_offsets;  // per model + 1: its ids in `junction_ids`
  std::vector<uint32_t> junction_ids;
  std::vector<double> junction_support;
  std::vector<uint8_t> annotated_junction;
  std::vector<AdmissionModelFigures> figures;       // per model
  std::vector<std::vector<Intron>> sorted_introns;  // per model; filled for the candidates
  std::vector<uint32_t> gene_of;                    // per model: into `genes` (candidates)
  std::vector<AdmissionGene> genes;
  std::vector<int32_t> chain_of;                    // per model: into `chains`, −1 below two exons
  std::vector<AdmissionChain> chains;
  std::vector<uint32_t> chain_rank;                 // per model
  std::vector<uint64_t> read_offsets;               // per model + 1: its reads in `read_rows`
  std::vector<uint32_t> read_rows;                  // observed-read rows, run-database order per model
  bool dump = false;
};

// How the sorted intron chain `a` of a candidate relates to the chain `b` of
// its closest relative ("sub3", "sub5", "submid", "other", "subset", "extra",
// "skip", "shift", "altsite", "swap", "superset").
std::string_view admission_relation_kind(std::span<const Intron> a, std::span<const Intron> b, bool plus);

// The row of the candidate model `model` (an index into the hypergraph's models).
AdmissionRow compute_admission_features(const AdmissionContext& context, uint32_t model);

// Row i for candidates[i]; each row task writes its own slot.
std::vector<AdmissionRow> gather_admission_features(const AdmissionContext& context,
                                                    std::span<const uint32_t> candidates, WorkerPool& pool);

// The candidates to admit: the models whose id is in `ids`, by ascending id
// (equal ids keep their model order).
std::vector<uint32_t> order_candidates_by_id(const ReadHypergraph& hypergraph, const AdmissionLedger& ids);
// Ranks of one intron-chain group given (count, transcript id) per member:
// count descending, then id ascending; rank[i] (from 1) for entry i.
std::vector<uint32_t> rank_chain_group(std::span<const std::pair<double, int64_t>> members);
// Sorts read values ascending and takes q(p) = x[j] + (x[min(j+1, n−1)] − x[j])(h − j),
// h = (n − 1)p, j = ⌊h⌋; NaN for no values.
void sort_read_values(std::vector<double>& values);
double sorted_quantile(std::span<const double> sorted, double p);

// The rows of every ledger transcript that is a candidate model, by ascending
// id. `reported` is the rules' report; `dump` keeps the exon lists. The
// compatibility EM and the rows run on `pool`.
std::vector<AdmissionRow> admit_on_hypergraph(const PostDB& db, const ReadHypergraph& hypergraph,
                                              const ReadChains& chains, const AdmissionLedger& ledger,
                                              const IntSet& reported, bool dump, WorkerPool& pool);
std::vector<AdmissionRow> admit_on_hypergraph(const PostDB& db, const ReadHypergraph& hypergraph,
                                              const ReadChains& chains, const AdmissionLedger& ledger,
                                              const IntSet& reported, bool dump);

// ---------------------------------------------------------------------------
// The model file
// ---------------------------------------------------------------------------

struct TreeJson {
  std::vector<int64_t> feature;
  std::vector<double> threshold;
  std::vector<int64_t> left;
  std::vector<int64_t> right;
  std::vector<int64_t> missing_left;
  std::vector<int64_t> leaf;
  std::vector<double> value;
};

struct ModelJson {
  std::string format;
  std::vector<std::string> features;
  double baseline = 0.0;
  std::vector<TreeJson> trees;
};

// The document as a ModelJson, or the decoding message followed by
// " at line {} column {}" (kind `Configuration`).
Result<ModelJson> decode_model_document(std::string_view text);

inline constexpr std::string_view kAdmissionFormat = "quilvane-admission-trees-1";

struct AdmissionNode {
  double threshold = 0.0;
  double value = 0.0;
  uint32_t feature = 0;
  uint32_t left = 0;
  uint32_t right = 0;
  bool missing_left = false;
  bool leaf = false;
};
struct AdmissionTree {
  std::vector<AdmissionNode> nodes;  // node 0 is the root
};
struct AdmissionModel {
  std::vector<std::string> feature_names;
  std::vector<AdmissionTree> trees;
  double baseline = 0.0;
};

// Reads, decodes, checks the format tag and converts. Every failure is a
// `Configuration` error "admission model {path}: ...". A tree whose node
// lists differ in length, that has no nodes, or whose walk from the root
// could leave its nodes or the feature list or never end, or one that reaches
// a leaf whose value is not finite or that makes the largest possible sum of
// leaf values not finite, is refused with
// "admission model {path}: tree {t}: [node {i}: ]{reason}".
Result<AdmissionModel> load_admission_model(const std::string& path);
// The same checks on a decoded document: nothing, or "tree {t}: ...".
std::optional<std::string> check_model_trees(const ModelJson& document);

struct ResolvedFeature {
  enum class Kind : uint8_t { Numeric, Novelty, Decision, RelKind, Unknown };
  Kind kind = Kind::Unknown;
  size_t index = 0;    // Numeric: the row feature
  std::string value;   // one-hot kinds: the text compared
};
std::vector<ResolvedFeature> resolve_admission_features(std::span<const std::string> names);

// p = 1 / (1 + e^−margin) of one row.
double admission_probability(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                             const AdmissionRow& row);
// One p per row, in row order.
std::vector<double> score_admission_rows(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                                         std::span<const AdmissionRow> rows, WorkerPool& pool);
std::vector<double> score_admission_rows(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                                         std::span<const AdmissionRow> rows);

// ---------------------------------------------------------------------------
// Decisions and the ledger table
// ---------------------------------------------------------------------------

struct ClassThresholds {
  std::string novelty;
  double add = 0.0;
  double drop = 0.0;
};

struct AdmissionThresholds {
  std::vector<ClassThresholds> by_class;  // the first entry of a row's novelty applies
  double add = 0.6;
  double drop = 0.5;
  double guard_tailed = 0.6;
  double guard_tes = 0.6;
  double guard_ip = 0.1;
  double guard_tss = 0.8;
  double guard_tss_all = 0.6;
  uint64_t min_datasets = 2;  // at least 1
};

// 1 below 1, else the smaller of the setting and the run's datasets (a run
// without datasets counting as one).
uint64_t effective_admission_min_datasets(int64_t admission_min_datasets, size_t datasets);

using CountedDatasets = IntMap<uint64_t>;  // transcript id -> datasets with a counted read

struct AdmissionOutcome {
  IntSet added;
  IntSet dropped;
  std::vector<std::pair<int64_t, double>> scores;  // one per row, in row order
};

AdmissionOutcome decide_admission(const AdmissionModel& model, std::span<const AdmissionRow> rows,
                                  const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                  const IntSet& excluded, WorkerPool& pool);
AdmissionOutcome decide_admission(const AdmissionModel& model, std::span<const AdmissionRow> rows,
                                  const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                  const IntSet& excluded);
// The decisions given each row's p (row order): what decide_admission does
// after scoring, so a caller can re-decide without scoring again.
AdmissionOutcome decide_scored_admission(std::span<const AdmissionRow> rows, std::span<const double> p,
                                         const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                         const IntSet& excluded);

// The 54-column table of the rows with their p ("nan" where `scores` has no
// entry) and, given the ids failing the junction check, `junction_ok`;
// written in `staged`, renamed into place with the caller's other outputs.
Status write_admission_ledger(const std::string& path, std::span<const AdmissionRow> rows,
                              std::span<const std::pair<int64_t, double>> scores, const CountedDatasets& counted,
                              const std::optional<IntSet>& junction_failures, ReplacingFiles& staged);

}  // namespace quilvane
