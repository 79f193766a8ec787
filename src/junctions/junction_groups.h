// Junction groups: nearby competing intron sites that aligned reads disagree
// about, re-decided with the pair-HMM during a run.
//
// Owns the run's shared junction state (`JunctionGroupSet`) and every step on
// it: counting read introns and sampling training pairs (phase 0), grouping
// contested sites and training the pair-HMM, scoring reads near groups
// (phase 1), fitting site weights and deciding read introns, moving decided
// introns (phase 2), and the model file, group table and trace table.
// Reads the genome through `IndexedFasta`; knows nothing of BAM files or of
// the run: the caller hands in one aligned read at a time as a
// `JunctionRead` and runs the phases in order between its passes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "junctions/junction_hmm.h"

namespace quilvane {

class IndexedFasta;
class WorkerPool;

// ---------------------------------------------------------------------------
// Records

// One aligned read as the hook reads it. Introns are (first, last) intron
// bases, 1-based inclusive, on the forward strand.
struct JunctionRead {
  int64_t pos0 = 0;                 // 0-based leftmost aligned position
  std::span<const uint32_t> cigar;  // BAM encoding: length << 4 | operation
  std::string_view name;            // query name without its NUL
  // Bases as BAM packs them (two 4-bit codes a byte, first base in the high
  // nibble); `length` bases, 0 when the record stores none.
  const uint8_t* packed_bases = nullptr;
  int64_t length = 0;
};

// An annotated intron as the run driver lists it from the annotation.
struct AnnotatedIntronSite {
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
};

using IntronSite = std::pair<int64_t, int64_t>;  // (start, end)

struct JunctionGroup {
  std::vector<IntronSite> sites;  // 2 to 8, by (start, end)
  std::vector<double> priors;
  std::vector<uint8_t> annotated;
  std::vector<std::string> seqs;           // spliced reference over [win_lo, win_hi)
  std::vector<std::vector<uint8_t>> runs;  // run indices of each entry of seqs
  int64_t win_lo = 0;                      // 0-based half-open window
  int64_t win_hi = 0;
  uint32_t chrom = 0;
};

struct IntronSupport {
  int64_t start = 0;
  int64_t end = 0;
  uint32_t reads = 0;
  bool annotated = false;
};

// A sampled (read, reference) pair; heap order: sample hash, read, reference.
struct TrainingPair {
  std::string read;
  uint64_t sample_hash = 0;
  std::string reference;
};
bool operator<(const TrainingPair& a, const TrainingPair& b);

struct ReadScore {
  std::vector<float> lls;           // per site of the group, in site order
  std::optional<std::string> name;  // only with the trace on
  uint64_t key = 0;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t group = 0;
  bool own = false;  // the read intron is one of the group's sites
  uint8_t own_index = 0;
};

struct GroupFit {
  std::vector<int32_t> reads_aligned;
  std::vector<int32_t> reads_decided;
  std::vector<double> weights;  // 0 for a dropped site
  uint32_t group = 0;
  uint32_t chrom = 0;
  uint32_t reads_elsewhere = 0;
};

struct IntronKey {
  int64_t start = 0;
  uint32_t chrom = 0;
  int64_t end = 0;
  bool operator==(const IntronKey&) const = default;
};
// Fixed hash (no process seed); its low 6 bits pick the count shard.
uint64_t intron_key_hash(const IntronKey& key);
struct IntronKeyHash {
  size_t operator()(const IntronKey& key) const { return static_cast<size_t>(intron_key_hash(key)); }
};

struct DecisionKey {
  uint64_t read_key = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const DecisionKey&) const = default;
};
struct DecisionKeyHash {
  size_t operator()(const DecisionKey& key) const;
};

struct SitePairHash {
  size_t operator()(const IntronSite& site) const;
};

// ---------------------------------------------------------------------------
// The shared state

enum JunctionPhase : uint8_t { kJunctionCollect = 0, kJunctionScore = 1, kJunctionApply = 2 };

inline constexpr size_t kJunctionShards = 64;
// At most this many distinct read parts keep their scores during the scoring
// pass (some 150 MB); later ones are scored every time.
inline constexpr uint64_t kMaxRememberedParts = uint64_t{1} << 20;
inline constexpr size_t kMaxTrainingPairs = 20000;
inline constexpr uint64_t kTrainingSampleEvery = 37;
inline constexpr size_t kMaxGroupSites = 8;

// The run's junction state, shared by reference count between the driver and
// the pass workers. Every mutable part has its own lock and no operation
// holds two at once. The phase only moves forward, and only between passes.
struct JunctionGroupSet {
  struct CountShard {
    std::mutex mutex;
    std::unordered_map<IntronKey, uint32_t, IntronKeyHash> counts;
  };
  struct ScoreShard {
    std::mutex mutex;
    std::vector<ReadScore> scores;
  };

  // Likelihoods of read parts already scored against a group's sites, by
  // group index and the part's bases: reads with the same bases around the
  // junction score the same, so each distinct part is scored once. Filled in
  // the scoring pass (up to kMaxRememberedParts parts), emptied by the fit.
  struct PartKey {
    uint32_t group = 0;
    std::string bases;
    bool operator==(const PartKey&) const = default;
  };
  struct PartKeyHash {
    size_t operator()(const PartKey& key) const {
      return std::hash<std::string_view>{}(key.bases) ^ (static_cast<size_t>(key.group) * 0x9e3779b97f4a7c15ull);
    }
  };
  struct PartShard {
    std::mutex mutex;
    std::unordered_map<PartKey, std::vector<float>, PartKeyHash> lls;
  };

  std::array<CountShard, kJunctionShards> intron_counts;
  std::array<ScoreShard, kJunctionShards> read_scores;
  std::array<PartShard, kJunctionShards> part_scores;
  std::atomic<uint64_t> parts_remembered{0};
  TextMap<std::unordered_set<IntronSite, SitePairHash>> annotated_introns;  // fixed at creation
  int64_t window = 5;

  mutable std::shared_mutex chrom_ids_lock;
  TextMap<uint32_t> chrom_ids;  // in order of first appearance

  std::mutex training_pairs_lock;
  std::vector<TrainingPair> training_pairs;  // max-heap, at most 20,000

  mutable std::shared_mutex site_index_lock;
  std::unordered_map<uint32_t, std::map<int64_t, std::vector<std::pair<int64_t, uint32_t>>>> site_index;

  mutable std::shared_mutex groups_lock;
  std::vector<JunctionGroup> groups;

  mutable std::shared_mutex site_positions_lock;
  std::unordered_map<uint32_t, std::vector<int64_t>> site_positions;

  mutable std::shared_mutex params_lock;
  HmmParams params;
  uint64_t training_pair_count = 0;  // pairs the parameters were trained on

  std::mutex group_fits_lock;
  std::vector<GroupFit> group_fits;

  mutable std::shared_mutex decisions_lock;
  std::unordered_map<DecisionKey, IntronSite, DecisionKeyHash> decisions;

  std::atomic<uint64_t> introns_scored{0};
  std::atomic<uint64_t> introns_decided{0};
  std::atomic<uint64_t> introns_moved{0};

  // Training pairs skipped because the genome could not be read, with the
  // first such error; reported once after grouping.
  std::atomic<uint64_t> training_pairs_skipped{0};
  std::mutex fetch_error_lock;
  std::optional<std::string> first_fetch_error;

  uint32_t min_support = 2;
  bool params_given = false;
  bool trace = false;
  // Where `fit_junction_groups` writes the trace table; set by the driver
  // from QUILVANE_JUNCTION_TRACE together with `trace`.
  std::optional<std::string> trace_path;
  std::atomic<uint8_t> mode{kJunctionCollect};
};

// A new set in the collect phase with the default parameters.
std::shared_ptr<JunctionGroupSet> make_junction_group_set(int64_t window, uint32_t min_support,
                                                          const std::vector<AnnotatedIntronSite>& annotated_introns,
                                                          bool trace);

// Installs parameters from a model file on a new set; they are then neither
// trained over nor changed.
void set_hmm_params(JunctionGroupSet& set, const HmmParams& params);

inline JunctionPhase junction_phase(const JunctionGroupSet& set) {
  return static_cast<JunctionPhase>(set.mode.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------------------
// Site sequences and priors

// Reference [lo, s − 1) followed by [e, hi): the read a site predicts over the
// group's window. The fetch error when either part cannot be read.
Result<std::string> fetch_site_flanks(IndexedFasta& genome, std::string_view chromosome, int64_t lo, int64_t hi,
                                      int64_t start, int64_t end);

// 1.0 GT-AG, 0.1 GC-AG, 0.02 AT-AC, else 0.002 (also unless both are two
// bases); ×5 when annotated. A base that is no evidence (N, an ambiguity
// code) fits any letter of a motif.
double splice_motif_prior(std::string_view donor, std::string_view acceptor, bool annotated);

// The better of both strands' motif priors of the site's dinucleotides; an
// unreadable dinucleotide counts as no motif.
double site_prior(IndexedFasta& genome, std::string_view chromosome, int64_t start, int64_t end, bool annotated);

// Upper-cased reverse complement; bytes other than ACGT keep their value.
std::string reverse_complement_upper(std::string_view bases);

// ---------------------------------------------------------------------------
// Grouping (after the collect pass)

// Forms the groups from the collected counts and the annotated introns,
// trains the pair-HMM on the sampled pairs unless parameters were given, and
// moves the set to the score phase. Prints the summary line and, when sites or
// training reads were lost to genome reads, one warning.
void build_junction_groups(JunctionGroupSet& set, IndexedFasta& genome, WorkerPool& pool);

// ---------------------------------------------------------------------------
// Per-read hook (every phase)

// Fixed 64-bit hashes; the same read gets the same key in every pass and run.
// Each field is length-prefixed, so ("ab", "c") and ("a", "bc") differ.
uint64_t junction_read_key(std::string_view dataset, std::string_view read_name);
uint64_t junction_sample_hash(std::string_view read_name, int64_t intron_start);

// The read's bases aligned over the 0-based reference window [lo, hi) around
// intron `index`, or nothing (window outside the alignment, another intron in
// it, an end inside no aligned block, or a part over four times the window).
std::optional<std::string> read_bases_around_intron(const JunctionRead& read, std::span<const int64_t> introns,
                                                    size_t index, int64_t lo, int64_t hi);

// The score phase's pre-filter: some intron boundary of the read lies within
// window + 30 of a site boundary of a group on its chromosome.
bool read_near_junction_group(const JunctionGroupSet& set, std::string_view chromosome, const JunctionRead& read);

struct JunctionIntrons {
  std::vector<int64_t> introns;  // flat [start, end, ...]
  std::vector<uint8_t> decided;  // one flag per intron
};

// Counts (collect), scores (score) or moves (apply) the read's introns,
// following the set's phase. Only the apply phase changes the returned list;
// a move that would leave the introns out of order or outside the aligned
// bases is not made, and then nothing of the read is moved or counted.
JunctionIntrons score_read_junctions(JunctionGroupSet& set, const JunctionRead& read, std::string_view dataset,
                                     std::string_view chromosome, IndexedFasta& genome,
                                     std::span<const int64_t> introns);

// ---------------------------------------------------------------------------
// Fitting and decisions (after the score pass)

struct SiteWeights {
  std::vector<double> weights;
  double log_likelihood = 0.0;
};

// EM for the weights of the active sites with the priors as pseudo-counts.
// `lls` is row-major, one row per read, one column per site.
SiteWeights fit_site_weights(std::span<const double> lls, size_t sites, std::span<const double> priors,
                             std::span<const uint8_t> active);

struct GroupDecisions {
  std::vector<std::pair<DecisionKey, IntronSite>> decisions;
  std::vector<std::string> trace_lines;
  uint32_t dropped_sites = 0;
  std::optional<GroupFit> fit;  // absent without scores
};

// Weights, elimination of unneeded sites and one decision per score row.
// `scores` must already be in row order. With a pool, a large group's refits
// without each droppable site run on it (the same results).
GroupDecisions fit_group_weights(const JunctionGroup& group, uint32_t group_index, std::span<const ReadScore> scores,
                                 bool trace, WorkerPool* pool = nullptr);

// Row order of a group's scores: read key, start, end, then the
// log-likelihoods (total order) and the own site, so that thread order never
// shows.
bool score_row_before(const ReadScore& a, const ReadScore& b);

// Fits every group on `pool`, decides the read introns, writes the trace
// table (whole, replacing the file) when the set has a trace path, prints the
// fit line and moves the set to the apply phase.
void fit_junction_groups(JunctionGroupSet& set, WorkerPool& pool);

// The main passes' line: read introns decided and moved.
void report_junction_decisions(const JunctionGroupSet& set);

// ---------------------------------------------------------------------------
// Model file and group table

// Decodes a model document (the "params" member when present, else the whole
// document) in object or five-element array form. The cause's text on
// failure, with line and column for text that is not JSON.
Result<HmmParams> parse_hmm_params(std::string_view json_text);

// Reads a model file for `junction_hmm_model`: `Configuration` errors
// "--junction_hmm_model {path}: {cause}", also for a probability outside
// [0, 1] or not finite.
Result<HmmParams> read_junction_hmm_model(const std::string& path);

// The model document a run writes (two-space indentation, sorted names,
// shortest round-trip numbers, null for non-finite ones), newline-ended.
std::string render_junction_hmm_json(const JunctionGroupSet& set);

// Writes the model JSON, then the group table. The first file-system error;
// the table is not written when the JSON write fails.
Status write_junction_outputs(JunctionGroupSet& set, const std::string& json_path, const std::string& tsv_path);
// The same into files open as `json_fd` and `tsv_fd` (staged temporary
// files, written only through their descriptors), which stay open.
Status write_junction_outputs(JunctionGroupSet& set, int json_fd, int tsv_fd);

}  // namespace quilvane
