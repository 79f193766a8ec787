// The read hypergraph: every observed read's own intron chain (read chains),
// the reads grouped into read classes, every class fitted to the candidate
// models that hold its chain, the four tables of `post_hyper_fits`, the
// completeness model and the one fit likelihood, the hypergraph
// quantification of the abundance table (reads kept whole or shared by fit
// likelihood, and its trace), and the candidate weight fitting of the
// admission.
//
// Reads the run database (postdb/) by shared reference and changes nothing
// in it; reads observed.parquet a second time through io/ for its `introns`.
// The fitting and the weight fitting run on the process-wide worker pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/interval_tree.h"
#include "core/pool.h"
#include "postdb/post_processing.h"

namespace quilvane {

// (first, second) of one intron, in the order the chain gives them.
using Intron = std::pair<int64_t, int64_t>;

// ---------------------------------------------------------------------------
// Read chains
// ---------------------------------------------------------------------------

// Chain 0 is the empty chain; the other ids follow the order in which new
// chains first occur in the file. The chains are stored flat: chain k is
// introns[chain_starts[k] .. chain_starts[k + 1]).
struct ReadChains {
  std::vector<uint32_t> read_chain;   // one chain id per row of observed.parquet
  std::vector<Intron> introns;        // every distinct chain's introns, chain after chain
  std::vector<uint64_t> chain_starts{0, 0};

  size_t chain_count() const { return chain_starts.size() - 1; }
  std::span<const Intron> chain(uint32_t id) const {
    return {introns.data() + chain_starts[id], static_cast<size_t>(chain_starts[id + 1] - chain_starts[id])};
  }
};

// The `introns` text of a read as its intron list: comma-separated signed
// 64-bit decimals (optional single sign, digits only); a piece that does not
// parse is skipped; values pair up, an odd last value is dropped.
void parse_intron_text(std::string_view text, std::vector<Intron>& out);
// The signed decimals of a comma-separated text, unparsable pieces skipped.
void parse_position_list(std::string_view text, std::vector<int64_t>& out);

// No chains (nullopt) when the file does not exist or has no `introns`
// column. An `introns` column that is not text fails with `Arrow` naming
// its type; open `Io`, reader `Parquet`, a failing batch `Arrow`.
Result<std::optional<ReadChains>> load_read_chains(const std::string& observed_path);

// ---------------------------------------------------------------------------
// Read classes and fits
// ---------------------------------------------------------------------------

struct FitParams {
  int64_t tol = 10;
  int64_t slack = 20;
  int64_t end_slack = 100;
  int64_t end_bin = 20;  // at least 1: the end positions are floor-divided by it
  bool use_alternative_ends = false;
  bool operator==(const FitParams&) const = default;
};

struct CandidateModel {
  std::vector<Intron> exons;    // (5' boundary, 3' boundary) in transcription order
  std::vector<Intron> introns;  // (3' boundary of exon k, 5' boundary of exon k + 1)
  std::vector<int64_t> exon_offsets;  // transcript coordinate of each exon's 5' boundary
  std::optional<int32_t> five_site;   // alternative 5' end, downstream of the model's 5' end positive
  std::optional<int32_t> three_site;  // alternative 3' end, upstream of the model's 3' end positive
  uint32_t chromosome = 0;            // into ReadHypergraph::chromosomes
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  int64_t length = 0;
  uint32_t reads = 0;
  bool plus = true;
  bool use_alternative_ends = false;
};

struct ReadClass {
  uint32_t chromosome = 0;  // into ReadHypergraph::chromosomes
  int64_t five = 0;
  int64_t three = 0;
  double weight = 0.0;
  uint32_t chain = 0;
  bool plus = true;
  bool tail = false;
  bool cap = false;
};

struct ClassFit {
  uint32_t model = 0;  // index into the candidate models
  int32_t off5 = 0;
  int32_t off3 = 0;
  uint16_t shift = 0;

  bool operator==(const ClassFit&) const = default;
};

// Where each intron of a candidate starts, and every candidate exon, per
// (chromosome, strand); key = 2 × chromosome + plus.
struct IntronStart {
  int64_t position = 0;
  int64_t second = 0;  // the intron's other boundary, tested before the model is read
  uint32_t model = 0;
  int32_t intron = 0;
};
struct ExonLabel {
  uint32_t model = 0;
  uint32_t exon = 0;
};
struct FitIndex {
  std::vector<std::string> chromosomes;  // shared by the models and classes
  TextMap<uint32_t> chromosome_ids;
  std::vector<std::vector<IntronStart>> intron_starts;  // by key, sorted (position, model, intron)
  std::vector<IntervalTree> exon_trees;                 // by key, payload into exon_labels
  std::vector<std::vector<ExonLabel>> exon_labels;

  std::optional<uint32_t> chromosome_id(std::string_view chromosome) const {
    auto found = chromosome_ids.find(chromosome);
    if (found == chromosome_ids.end()) return std::nullopt;
    return found->second;
  }
};

struct ReadHypergraph {
  std::vector<CandidateModel> models;
  std::vector<ReadClass> classes;
  std::vector<uint32_t> class_of_read;  // one per observed read, in run-database order
  std::vector<uint32_t> fit_offsets{0};  // one more than classes; fits of class k: [k, k + 1)
  std::vector<ClassFit> fits;
  FitIndex index;
  FitParams params;

  std::span<const ClassFit> class_fits(size_t k) const {
    return {fits.data() + fit_offsets[k], static_cast<size_t>(fit_offsets[k + 1] - fit_offsets[k])};
  }
};

// Transcript id -> alternative 5' and 3' end (postdb's AlternativeEnds).
using AlternativeEndMap = IntMap<AlternativeEnds>;

// The candidate models, the classes of the observed reads and the fits of
// every class. Fails only with `DatabaseIntegrity` when the fits outgrow the
// 32-bit fit offsets. `params.end_bin` must be at least 1.
Result<ReadHypergraph> fit_read_classes(const PostDB& db, const ReadChains& chains, const AlternativeEndMap& ends,
                                        const FitParams& params);

// Sets the alternative 5' and 3' ends of `ends` on a model (and its switch
// on), as the fitting does when `use_alternative_ends` is set.
void set_alternative_ends(CandidateModel& model, const AlternativeEndMap& ends);

// The fits of one class (or one read) given by chromosome, strand, intron
// chain and ends, in the order they were first found.
std::vector<ClassFit> fit_class(const ReadHypergraph& hypergraph, std::string_view chromosome, bool plus,
                                std::span<const Intron> introns, int64_t five, int64_t three);
void fit_class_into(const FitIndex& index, const FitParams& params, const std::vector<CandidateModel>& models,
                    uint32_t chromosome, bool plus, std::span<const Intron> introns, int64_t five, int64_t three,
                    std::vector<ClassFit>& out);

// The fit offsets of classes with the given fit counts; `DatabaseIntegrity`
// when the total exceeds `limit` (the 32-bit offsets' range by default).
Result<std::vector<uint32_t>> fit_offsets_from_counts(std::span<const uint32_t> counts,
                                                      uint64_t limit = UINT32_MAX);

// ---------------------------------------------------------------------------
// Read fits kept with the database (hyper_core_kept.cpp): the chains, read
// classes and fits that `post_hyper_fits`, the admission and the abundance
// share, computed once while the database's handle lives.
// ---------------------------------------------------------------------------

// observed.parquet as it was when its chains were read: a file replaced or
// rewritten since is read again. The change time is in it because the
// modification time can be put back (`touch -r`, `cp -p`) and it cannot.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::string& path);

struct DerivedData {
  FileStamp observed;
  std::optional<ReadChains> chains;  // none: the file has no introns column (or does not exist)
  // The read hypergraph without alternative ends of the last fit settings
  // asked for (use_alternative_ends off); fitted from `chains`.
  std::optional<FitParams> fit_params;
  std::unique_ptr<ReadHypergraph> hypergraph;
};

// The database's kept read fits, locked for one step's use.
class KeptReadFits {
 public:
  // The chains of observed.parquet; none when the file has no `introns`.
  const std::optional<ReadChains>& chains() const { return data_->chains; }
  // Whether the loaded results hold observed.parquet at all.
  bool observed_found() const { return data_->observed.exists; }
  // The read hypergraph of these settings without alternative ends (their
  // use_alternative_ends is ignored), fitted at the first call for them.
  // Requires chains. The models' alternative ends may be set for the
  // step's use (AlternativeEndsSet); they are taken off before the next.
  Result<ReadHypergraph*> hypergraph(const PostDB& db, const FitParams& params);

 private:
  friend Result<KeptReadFits> kept_read_fits(const PostDB& db);
  std::unique_lock<std::mutex> lock_;
  DerivedData* data_ = nullptr;
};
// Reads the chains when none are kept or observed.parquet changed since
// (dropping the kept hypergraph then); errors as load_read_chains.
Result<KeptReadFits> kept_read_fits(const PostDB& db);

// The alternative ends set on a hypergraph's models (and its settings) for
// a scope: afterwards the models are as fitted without them.
class AlternativeEndsSet {
 public:
  AlternativeEndsSet(ReadHypergraph& hypergraph, const AlternativeEndMap& ends);
  ~AlternativeEndsSet();
  AlternativeEndsSet(const AlternativeEndsSet&) = delete;
  AlternativeEndsSet& operator=(const AlternativeEndsSet&) = delete;

 private:
  ReadHypergraph& hypergraph_;
};

// ---------------------------------------------------------------------------
// Read-hypergraph tables
// ---------------------------------------------------------------------------

inline constexpr size_t kFitBatchClasses = 262144;

// `out_path` with its extension (after the last dot of the last component,
// when that dot is not the component's first character) replaced by
// `companion`, or ".{companion}" appended when there is none.
std::string companion_path(const std::string& out_path, std::string_view companion);
// The class ranges [first, last) of the fit table's record batches.
std::vector<std::pair<size_t, size_t>> fit_batch_ranges(size_t classes, size_t per_batch = kFitBatchClasses);

// The class, read, fit and model tables, in that order, uncompressed, each
// beside its place and all four renamed into place once written; returns the
// number of fits written. Paths `checked` holds are written from the
// resolution the call's check made of them.
Result<uint64_t> write_hyper_fits(const ReadHypergraph& hypergraph, const std::string& out_path,
                                  const ReadChains& chains, CheckedOutputs checked = {});
// The same into a set whose locks the call holds already.
Result<uint64_t> write_hyper_fits(const ReadHypergraph& hypergraph, const std::string& out_path,
                                  const ReadChains& chains, ReplacingFiles& staged);

struct HyperFitCounts {
  uint64_t classes = 0;
  uint64_t fits = 0;
  uint64_t classes_with_fit = 0;
};
// The whole of `post_hyper_fits`: refuses an end_bin below 1, loads the
// chains (none: zero counts and no file), checks that the file still holds
// one row per observed read, fits and writes.
Result<HyperFitCounts> post_hyper_fits(const PostDB& db, const std::string& out_path, const FitParams& params);

// ---------------------------------------------------------------------------
// Completeness model and fit likelihood
// ---------------------------------------------------------------------------

inline constexpr size_t kLengthBins = 8;
inline constexpr size_t kDensityBins = 200;
inline constexpr int64_t kEndTolerance = 50;
inline constexpr double kMissFactor = 0.02;

struct CompletenessModel {
  std::array<double, kLengthBins> p_full;
  std::array<double, kDensityBins> density;
};

// The bin of a model's effective length (length less positive alternative-end offsets).
size_t length_bin(const CandidateModel& model);
// Learns the model from the tailed spliced classes' unshifted fits to the
// models flagged in `counted` (one flag per candidate model).
CompletenessModel estimate_completeness(const ReadHypergraph& hypergraph, const ReadChains& chains,
                                        std::span<const uint8_t> counted);
// Both ends of the fit whole: with alternative ends each within 50 bases of
// the model's end or of its alternative end, without them neither end more
// than 50 bases inside the model.
bool fit_ends_whole(const CandidateModel& model, const ClassFit& fit);
// How likely the class's read is if it came from the fit's model;
// `check_three` judges the 3' end (the class's tail flag).
double fit_likelihood(const CompletenessModel& completeness, const std::vector<CandidateModel>& models,
                      bool check_three, const ClassFit& fit);

// Walks the caller's groups of reads one class at a time.
struct ClassCandidatesState {
  const std::map<uint32_t, std::vector<uint64_t>>* groups = nullptr;  // class index -> read numbers
  std::map<uint32_t, std::vector<uint64_t>>::const_iterator next;
  const ReadHypergraph* hypergraph = nullptr;
  const CompletenessModel* completeness = nullptr;
  std::span<const uint8_t> reported;  // one flag per candidate model
  std::span<const uint8_t> excluded;
};
struct ClassCandidates {
  std::vector<uint64_t> reads;
  std::vector<std::pair<uint64_t, double>> candidates;  // (model index, likelihood), fit order
};
ClassCandidatesState class_candidates_state(const std::map<uint32_t, std::vector<uint64_t>>& groups,
                                            const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                                            std::span<const uint8_t> reported, std::span<const uint8_t> excluded);
std::optional<ClassCandidates> next_class_candidates(ClassCandidatesState& state);
// The (model, likelihood) pairs of one class in fit order: its fits to the
// models flagged reported and not excluded, the 3' end judged when the class
// has a tail. The one listing under next_class_candidates and the shares.
void append_class_candidates(const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                             std::span<const uint8_t> reported, std::span<const uint8_t> excluded,
                             uint32_t class_index, std::vector<std::pair<uint64_t, double>>& out);
// The fit holds the model's whole chain (shift 0) and both of its ends.
bool fit_is_whole(const CandidateModel& model, const ClassFit& fit);

// ---------------------------------------------------------------------------
// Hypergraph quantification (hyper_core_quant.cpp, hyper_core_trace.cpp):
// the reads of the reported models counted on the read hypergraph, those
// that fit several reported models shared by their fit likelihoods.
// ---------------------------------------------------------------------------

struct QuantReads;  // quant_em.h

// Reads to share among models: per-dataset weights and the (model index,
// likelihood) pairs they may come from.
struct ShareEntry {
  std::vector<double> weights;
  std::vector<std::pair<uint64_t, double>> pairs;
};

// The entry of a shared class: its per-dataset read counts and its fits to
// reported models that are not small RNAs.
ShareEntry shared_class_entry(const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                              std::span<const uint8_t> reported, std::span<const uint8_t> small,
                              uint32_t class_index, std::span<const double> counts);

// Transcript id -> one amount per dataset of the run database's list.
using DatasetCounts = IntMap<std::vector<double>>;

struct SharedCounts {
  std::vector<double> theta;  // by model index; 0 for models not reported
  int iterations = 0;
};
inline constexpr int kShareIterations = 200;
// Shares the entries among the reported models with the kept counts fixed
// (`kept` holds `datasets` amounts per model, flat), adds the shares to
// `kept` and flags in `received` every model given a share. Every model of
// `reported` takes part; the others keep theta 0.
SharedCounts share_entries(std::span<const ShareEntry> entries, std::span<const uint8_t> reported,
                           std::vector<double>& kept, std::vector<uint8_t>& received, size_t datasets,
                           int max_iterations = kShareIterations);

// The end-site switch on and the fit settings of the abundance table.
inline FitParams abundance_fit_params() { return FitParams{10, 20, 100, 20, true}; }

// Whether a small RNA's read lies on it closely enough to count for it.
bool read_matches_small_rna(const SmallRna& rna, int64_t start_pos, int64_t end_pos);

struct HyperQuantResult {
  DatasetCounts counts;  // a model has an entry when it received a read or a share of one
  uint64_t classes = 0;
  uint64_t shared_classes = 0;
  uint64_t quant_only_shared = 0;
  uint64_t validated = 0;
  uint64_t no_other = 0;
  uint64_t by_chain_and_ends = 0;
};

// Counts the reads of the run (chains of observed.parquet, one per observed
// read) and the quantification-only reads for the reported models, logs the
// two summary lines and, for the ids of `trace`, the "[HQ trace]" blocks.
Result<HyperQuantResult> quantify_on_hypergraph(const PostDB& db, const ReadChains& chains, const IntSet& reported,
                                                const FracAGate& gate, const AlternativeEndMap& ends,
                                                const QuantReads& quant_reads, const FitParams& params,
                                                std::span<const int64_t> trace);
// The same on a hypergraph fitted from `chains` with these alternative ends.
Result<HyperQuantResult> quantify_fitted(const PostDB& db, const ReadChains& chains, const ReadHypergraph& hypergraph,
                                         const IntSet& reported, const FracAGate& gate, const AlternativeEndMap& ends,
                                         const QuantReads& quant_reads, std::span<const int64_t> trace);

// The ids of a QUILVANE_HQ_TRACE value: comma-separated signed decimals, the
// pieces that do not parse skipped; none for an absent or non-UTF-8 value.
std::vector<int64_t> parse_trace_list(const std::optional<std::string>& value);
// The trace's value forms: a number alone (3), inside a value (3.0, 1e-7).
std::string trace_plain_number(double value);
std::string trace_number(double value);

// ---------------------------------------------------------------------------
// Candidate weight fitting
// ---------------------------------------------------------------------------

struct CandidateComponent {
  std::vector<uint32_t> classes;     // class indices, in the driver's order
  std::vector<uint32_t> candidates;  // candidate model indices; position = local index
};
inline constexpr int kWeightUpdates = 100;
inline constexpr double kWeightFloor = 1e-12;

// One weight list per component (entry k for local index k), after exactly
// 100 multiplicative updates; components run on the worker pool.
std::vector<std::vector<double>> fit_candidate_weights(const std::vector<CandidateComponent>& components,
                                                       const ReadHypergraph& hypergraph,
                                                       std::span<const int32_t> local_index,
                                                       const CompletenessModel& completeness);
// The same on a given pool (the result does not depend on its size).
std::vector<std::vector<double>> fit_candidate_weights(const std::vector<CandidateComponent>& components,
                                                       const ReadHypergraph& hypergraph,
                                                       std::span<const int32_t> local_index,
                                                       const CompletenessModel& completeness, WorkerPool& pool);

}  // namespace quilvane
