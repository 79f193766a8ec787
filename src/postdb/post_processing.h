// The run database: one annotation directory and one results directory
// merged into a `PostDB` (post_load_db), and the helpers every
// post-processing step shares: table loaders, run counters, model chains,
// identifier text, annotation dictionaries, TSS/TES information per
// transcript, alternative ends and the read-end match, whitelist reading and
// the end validation of inner starts.
//
// Reads the tables through io/ (plain values only) and the hyperedge and
// small-RNA records of index/. Nothing here changes a database except
// `unvalidate_inner_starts`, `mark_fragment_reads` and the load itself; the
// filter (filter/) and the reports (reports/) build on this layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "core/interrupt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "core/types.h"
#include "index/annotation_hypergraph.h"
#include "index/consistent_assignment.h"
#include "io/table_integrity.h"
#include "io/abundance_table.h"
#include "io/json_io.h"
#include "io/loaded_directory.h"
#include "io/model_tables.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"

namespace quilvane {

using IntSet = std::unordered_set<int64_t, IntHash>;

// ---------------------------------------------------------------------------
// Rows of the merged tables
// ---------------------------------------------------------------------------

// The model tables' rows, reference and novel forms alike (the abundance
// rows are AbundanceRecord of io/abundance_table.h).
using PostGene = GeneRow;
using PostTranscript = TranscriptRow;
using PostEdge = EdgeRow;
using PostLocation = LocationRow;

// ---------------------------------------------------------------------------
// Counters, dictionaries and the database
// ---------------------------------------------------------------------------

// The merged counters.json of both directories.
struct RunCounters {
  std::string id_prefix = "QUILVA";
  std::map<std::string, JsonValue> values;  // every member; the results directory wins key by key
  int64_t genes = 0;
  int64_t transcripts = 0;
};

inline constexpr const char* kDefaultIdPrefix = "QUILVA";
// The annotation source when none is found.
inline constexpr const char* default_annotation_source = "unknown";

// The thirteen lookup tables of gene and transcript annotation; in every map
// the first row that supplies an id wins.
struct AnnotationDicts {
  IntMap<std::string> gene_id;
  IntMap<std::string> gene_name;
  IntMap<std::string> gene_type;
  IntMap<std::string> gene_status;
  IntMap<std::string> gene_novelty;
  IntMap<std::string> tx_id;
  IntMap<std::string> tx_name;
  IntMap<std::string> tx_type;
  IntMap<std::string> tx_status;
  IntMap<std::string> tx_novelty;
  IntSet ism_prefix;
  IntSet ism_suffix;
  IntSet known_tx;
};

// A read-derived replacement of a model's first or last chain position.
struct SplitRecord {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};

// What the steps derive from a database and share while its handle lives
// (the read chains, classes and fits of the read hypergraph: see
// quant/hyper_core.h). Its users hold `lock()` while they read or fill it.
// A copy of the database starts without it; a step that changes what it
// was derived from drops it.
struct DerivedData;
class DerivedSlot {
 public:
  DerivedSlot() = default;
  DerivedSlot(const DerivedSlot&) : DerivedSlot() {}
  DerivedSlot& operator=(const DerivedSlot&) {
    clear();
    return *this;
  }
  DerivedSlot(DerivedSlot&&) noexcept = default;
  DerivedSlot& operator=(DerivedSlot&&) noexcept = default;
  ~DerivedSlot() = default;

  // Another thread's step may hold the slot for minutes: Ctrl-C ends the
  // wait for it (`Interrupted`).
  Result<std::unique_lock<std::mutex>> lock() const {
    std::unique_lock<std::mutex> held(state_->lock, std::defer_lock);
    QV_TRY(lock_interruptibly(held));
    return held;
  }
  // The data, null until a step fills it; read and set under `lock()`.
  std::shared_ptr<DerivedData>& data() const { return state_->data; }
  // Called by the steps that change the database, which hold it alone: no
  // other step of it holds the slot.
  void clear() {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->data.reset();
  }

 private:
  struct State {
    std::mutex lock;
    std::shared_ptr<DerivedData> data;
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

struct PostDB {
  std::vector<PostGene> genes;              // reference genes, then novel genes with a new id
  std::vector<PostTranscript> transcripts;  // the same for transcripts
  std::vector<PostEdge> edges;
  std::vector<PostLocation> locations;
  std::vector<PostObservedRead> observed_reads;  // observed.parquet in file order
  TextTable observed_texts;                      // the texts the observed reads name
  std::string observed_path;                     // kept whether or not the file exists
  // The two directories, a relative one joined to the working directory of
  // the load, so that a later step finds them wherever it is called from;
  // and as the load was given them, to name them so (named_as_loaded).
  std::string annot_dir;
  std::string results_dir;
  std::string annot_dir_as_given;
  std::string results_dir_as_given;
  // The results' run stamp as loaded (outputs/run_stamp.h); none for results
  // written before runs stamped them.
  std::optional<std::string> run_stamp;
  // The results directory the load read (not present where it was missing),
  // which a step compares with the one at its name (check_results_in_place).
  DirectoryIdentity results_identity;
  // That directory held open, so that a step reads the files it opens after
  // the load (observed.parquet, chimeric_segments.parquet, ...) from the
  // version loaded, whatever a run put at the name since (results_file).
  std::shared_ptr<const LoadedDirectory> loaded_results;
  std::vector<AbundanceRecord> abundance;
  RunCounters counters;
  std::vector<std::string> datasets;  // distinct observed datasets, ascending byte order
  std::string annotation_source;
  std::string id_prefix;
  AnnotationDicts dicts;
  // The first set is written by the split of annotated forms, the second
  // (annotated records reported in place of their end variant) by the reclaim.
  std::array<IntSet, 2> aux_sets;
  IntMap<EndVariant> end_variants;  // by transcript_id
  IntMap<SmallRna> small_rnas;      // by annotated transcript id
  IntMap<SplitRecord> split_records;
  IntMap<int64_t> location_positions;
  IntMap<size_t> gene_index;
  IntMap<size_t> transcript_index;
  IntMap<std::vector<int64_t>> model_chains;  // exon boundary positions, two per exon
  size_t id_width = 9;
  size_t hyperedge_chain_count = 0;
  DerivedSlot derived;

  std::string_view text(uint32_t id) const { return observed_texts.text(id); }
  std::optional<std::string_view> optional_text(uint32_t id) const { return observed_texts.optional_text(id); }
};

// Loads the two directories (the steps, lines and failures of the load). A
// directory that does not exist loads as empty, with a warning.
Result<PostDB> post_load_db(const std::string& annot_dir, const std::string& results_dir);

// Refuses (`Io`, naming the directory and saying that post_load_db loads
// it again) a database whose results were replaced since the load: another
// directory at the results' name, but for one holding the loaded results'
// run stamp (the same run's results moved or copied there). Steps call it
// before any work, again once they hold their locks (take_step_locks), and
// again after one fails, so that a replacement during the step is told as
// one and not as a damaged file. A database built in
// memory, results removed with nothing in their place, and a folder
// without a run stamp made where the load found none, pass.
Status check_results_in_place(const PostDB& db);

// Where a step reads the results' file `name`: in the directory the load
// read, through its descriptor, so that a run replacing the results meanwhile
// never has a step read one of its files beside the loaded tables. Where that
// directory is gone (a run removed it after swapping another in), the file at
// the name is read only where those results are the loaded run's (moved or
// copied back); otherwise the step is refused as check_results_in_place
// refuses it. A database built in memory reads the file beside its
// observed_path. Errors and lines show the path as the load named it
// (results_file_shown).
Result<std::string> results_file(const PostDB& db, std::string_view name);
// `path` (one results_file gave) with the results directory named as the load was given it.
std::string results_file_shown(const PostDB& db, const std::string& path);

// The locks of a step's outputs, taken in the one order (ReplacingFiles::
// take_resolutions) together with the loaded results directory's, shared,
// and then the results compared again with the loaded ones: a run that
// replaced the results between the step's first check and its locks has the
// step refused before its first file, and one that comes later waits for the
// step, so a step never writes the loaded tables into another run's
// results. A user who may not write the results holds nothing of theirs
// (DirectoryLock::share), as writing elsewhere needs no more.
Status take_step_locks(const PostDB& db, ReplacingFiles& staged, CheckedOutputs checked);

// An error of a step on the database with the directories named as the
// load was given them: a relative one stays relative to the working
// directory of the load, whatever the working directory is now.
CoreError named_as_loaded(const PostDB& db, CoreError error);

// The files of the database's two directories: the annotation directory's
// tables and the run's results (what the load reads and a run writes).
std::vector<std::string> database_files(const PostDB& db);
// The run's cluster directory: "{R}_TSS_TES_Clusters" beside the results
// directory R, the one the database was loaded from, or "_results_dir" of
// the counters when it is text naming a directory in the same folder as that
// one (a directory elsewhere is passed over).
std::string cluster_directory_of(const PostDB& db);
// The files of a cluster directory that post_prune_clusters reads and
// rewrites, in its order: "tes_clusters.bed", "tss_clusters.bed", the group
// BEDs ("_tes.bed", "_tss.bed") of its "sample" and "dataset" folders, and
// "tss_tes_clusters.parquet"; a group folder that cannot be listed fails.
Result<std::vector<std::string>> cluster_files(const std::string& directory);
// Refuses (`DatabaseIntegrity`, naming the directory and its stamp file) a
// side directory of the run (the cluster directory) whose run stamp is not
// the one of the loaded results: one that an earlier run left beside newer
// results (a run killed before it put its own in place), or one that a newer
// run wrote after the load. Only checked when one of `files` (what the step
// would read) exists; a directory without a stamp (from before runs stamped
// their outputs, or made by hand) is taken as it is, with a warning naming
// it (once a directory in a process) where the results have a stamp.
Status check_same_run(const PostDB& db, const std::string& directory, const std::vector<std::string>& files);
// Refuses (`Configuration`, naming both), before a step does any work, an
// output (each file the step would write) that is the same file as one of
// `inputs`, as one of the database's files, as a file of the run's cluster
// directory or as another output; an output whose folder is missing fails
// naming the folder (check_output_folders). Returns the outputs as the
// check resolved them, for the step's writers (ReplacingFiles). `demands`
// as `check_outputs_apart` takes them.
Result<CheckedOutputs> check_step_outputs(const PostDB& db, const std::vector<std::string>& outputs,
                                          std::vector<std::string> inputs, const OutputDemands& demands = {});

// ---------------------------------------------------------------------------
// Table loaders (post_processing_tables.cpp). Columns by position; a missing
// file is an empty table; a missing column, one of another type, or a null
// in a column that is not nullable fails with the `ParquetIo` kind; a value
// the steps cannot take (a position outside the supported range, a gene
// ending before its start, a negative id, an exon count its junction path
// disagrees with, a negative count, a tab, CR or LF in a dataset name) with
// the `DatabaseIntegrity` kind, through the same checks as the engine's
// index load (io/table_integrity).
// ---------------------------------------------------------------------------

// The file's metadata can be read (the run database's test for a missing file).
bool file_exists(const std::string& path);

Result<std::vector<PostGene>> load_genes(const std::string& path);
// `annotation`: the rows of transcripts.parquet, each from its start to its
// end; a run's rows run from the model's 5' end to its 3' end.
Result<std::vector<PostTranscript>> load_transcripts(const std::string& path, bool annotation = true);
// The values of a model row the table checks read (io/table_integrity).
ModelRow model_row(const PostTranscript& transcript);
Result<std::vector<PostEdge>> load_edges(const std::string& path);
Result<std::vector<PostLocation>> load_locations(const std::string& path);
Result<std::vector<AbundanceRecord>> load_abundance(const std::string& path);
// A later row of a transcript replaces the earlier one.
Result<IntMap<EndVariant>> load_end_variants(const std::string& path);
// The rows of end_variants.parquet in file order; a transcript that is its
// own parent fails (`DatabaseIntegrity`). end_variant_map keys them as
// load_end_variants does.
Result<std::vector<EndVariant>> load_end_variant_rows(const std::string& path);
IntMap<EndVariant> end_variant_map(const std::vector<EndVariant>& rows);

// ---------------------------------------------------------------------------
// Counters, annotation source, small RNAs
// ---------------------------------------------------------------------------

// An unreadable or malformed file contributes nothing; only a file past the
// JSON readers' bounds fails, `Io` "{path}: recursion limit ..." or
// "{path}: value limit ..." (json_bounds_failure), as does a results
// directory's file larger than kMaxJsonFileBytes, `Io` "{path}: the file is
// larger than ...", and an id_prefix holding a tab, CR or LF,
// `DatabaseIntegrity`.
Result<RunCounters> read_run_counters(const std::string& annot_dir, const std::string& results_dir);
// The first annot_name of the file that is not a source name; nothing when
// none is found or the file cannot be read. A table of fewer than two
// columns is an error.
Result<std::optional<std::string>> detect_annotation_source(const std::string& path,
                                                            const std::unordered_set<std::string>& source_names);
// small_rna_transcripts.json of the results directory; empty when missing.
Result<IntMap<SmallRna>> read_small_rnas(const std::string& results_dir);

// ---------------------------------------------------------------------------
// Model chains, fragment marks, identifier text (post_processing_chains.cpp)
// ---------------------------------------------------------------------------

using EdgeEnds = IntMap<std::pair<int64_t, int64_t>>;  // edge_id -> (v1, v2)

std::vector<int64_t> transcript_edge_path(const PostTranscript& transcript);
std::vector<int64_t> model_edge_path(const PostTranscript& transcript);
std::optional<std::vector<int64_t>> edge_path_positions(const std::vector<int64_t>& path, const EdgeEnds& edge_map,
                                                        const IntMap<int64_t>& location_positions);
std::optional<std::vector<int64_t>> match_hyperedge_chain(const Hyperedge* record, const std::vector<int64_t>& path,
                                                          int64_t start_vertex, int64_t end_vertex);
std::optional<std::vector<int64_t>> lookup_model_chain(const PostDB& db, const PostTranscript& transcript,
                                                       const EdgeEnds& edge_map);
EdgeEnds build_edge_map(const std::vector<PostEdge>& edges);
// Sets fragment_ends of every read; returns the number of fragments.
size_t mark_fragment_reads(std::vector<PostObservedRead>& observed_reads, const TextTable& texts,
                           const std::vector<PostTranscript>& transcripts, const IntMap<size_t>& transcript_index,
                           const IntMap<std::vector<int64_t>>& model_chains);

using IdOverrides = IntMap<std::string>;
std::string format_gene_id(const PostDB& db, int64_t id, const IdOverrides& overrides = {});
std::string format_transcript_id(const PostDB& db, int64_t id, const IdOverrides& overrides = {});
// max(8, digits of max(genes, transcripts)) + 1.
size_t identifier_width(int64_t genes, int64_t transcripts);

// ---------------------------------------------------------------------------
// Annotation dictionaries (post_processing_tables.cpp)
// ---------------------------------------------------------------------------

// gene_annotations.parquet (`gene_rows`) or transcript_annotations.parquet.
Status fill_dicts_from_annotation_table(const std::string& path, AnnotationDicts& dicts,
                                        const std::string& annotation_source, bool gene_rows);
// annotations.parquet of a run: each row classed by its attribute.
Status fill_dicts_from_run_annotations(const std::string& path, AnnotationDicts& dicts,
                                       const std::string& annotation_source);

// ---------------------------------------------------------------------------
// TSS/TES information, alternative ends, whitelist, end validation
// (post_processing_ends.cpp)
// ---------------------------------------------------------------------------

struct TssTesInfo {
  std::optional<int64_t> tss_site;
  std::optional<int64_t> polya_site;
  std::optional<std::string> tss_feature;
  std::optional<std::string> polya_feature;
  std::optional<std::string> polya_signal;
  double tss_fraction = 0.0;
  double polya_fraction = 0.0;
  bool tss_from_cluster = false;
  bool polya_from_cluster = false;
};

struct AlternativeEnds {
  bool use_tss = false;
  int64_t tss_site = 0;
  bool use_polya = false;
  int64_t polya_site = 0;
};

using PositionCounts = std::map<int64_t, uint64_t>;  // position -> reads
// The flat form: (position, reads) pairs by ascending position, each once.
using SiteCount = std::pair<int64_t, uint64_t>;
struct PickedSite {
  int64_t position = 0;
  double fraction = 0.0;
};

// "-" for "-" and "Minus", "+" for every other text.
std::string normalize_strand(std::string_view text);
std::optional<PickedSite> pick_outermost_site(const PositionCounts* counts, const std::unordered_set<int64_t>& excluded,
                                              bool prefer_high);
std::optional<PickedSite> pick_mode_site(const PositionCounts* preferred, const PositionCounts* fallback,
                                         bool prefer_high);
// The same rules over flat counts; empty counts stand for absent ones, and
// `excluded` is sorted ascending.
std::optional<PickedSite> pick_outermost_site(std::span<const SiteCount> counts, std::span<const int64_t> excluded,
                                              bool prefer_high);
std::optional<PickedSite> pick_mode_site(std::span<const SiteCount> preferred, std::span<const SiteCount> fallback,
                                         bool prefer_high);
IntMap<TssTesInfo> collect_tss_tes_info(const PostDB& db, const IntSet& transcripts);
IntMap<AlternativeEnds> alternative_ends(const PostDB& db, const IntMap<TssTesInfo>& info);
bool read_ends_match_model(const IntMap<AlternativeEnds>& alt, const PostDB& db, const PostObservedRead& read);

// The transcript ids of a whitelist (second field of each line). A missing
// file, and one with lines but none with an id, fail with `Io`; a file of
// nothing but blank lines and a first line of column names is an empty list.
Result<IntSet> read_whitelist(const std::string& path);
// For callers that fall back to every transcript without a whitelist: None
// (no path) gives nothing silently; a path that does not exist gives nothing
// with a warning; otherwise the file's ids.
Result<std::optional<IntSet>> read_optional_whitelist(const std::optional<std::string>& path);
// Writes the whitelist of `ids`: one "{gene},{transcript}" line each, sorted
// by gene id, then transcript id (gene 0 for an id the database has no
// transcript of). The lines go to a temporary file renamed over `path`, so a
// failed write leaves an earlier whitelist there as it was. Returns the
// number of lines. A `path` that `checked` holds is written from the
// resolution the call's check made of it.
Result<size_t> write_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path,
                                    CheckedOutputs checked = {});
// The same written and closed into `staged`, renamed over `path` by its commit().
Result<size_t> stage_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path,
                                    ReplacingFiles& staged);

// ---------------------------------------------------------------------------
// Frac-A gate (post_processing_frac_a.cpp): may a read count as evidence for
// a transcript end despite A-rich sequence beyond its 3' end?
// ---------------------------------------------------------------------------

struct FracAGate {
  // chromosome -> strand text -> annotated end positions, ascending, each once;
  // empty when the window is 0 or less.
  TextMap<TextMap<std::vector<int64_t>>> annotated_ends;
  double max_frac_a = 0.35;
  int64_t frac_a_annotated_end_window = 30;
};

// The end positions of the annotated transcripts (`known_tx`) under their
// transcript's chromosome and their gene's strand text, both byte for byte.
FracAGate build_frac_a_gate(const PostDB& db, int64_t window, double max_frac_a);
// A poly(A) signal passes; then an A fraction (absent counts as 0) of at
// most max_frac_a + 1e-6; then an annotated end within the window.
bool frac_a_gate_passes(const FracAGate& gate, std::string_view chromosome, std::string_view strand, int64_t end,
                        std::optional<double> fraction_as, std::optional<bool> has_pas_signal);

// Withdraws cluster_supported from reads without a TSS site starting more
// than 100 bp inside every start of their model; returns how many.
size_t unvalidate_inner_starts(std::vector<PostObservedRead>& reads, const TextTable& texts);
inline constexpr int64_t kInnerStartDistance = 100;

// Transcript id -> a small value by open addressing, for the look-ups that
// the end validation and the annotated-form steps around the filter make
// once per observed read.
class IdSlots {
 public:
  // Keeps the first value of an id.
  void insert(int64_t id, uint32_t value) {
    if (find(id) == nullptr) table_.insert(id, value, hash(id));
  }
  const uint32_t* find(int64_t id) const {
    const auto* entry = table_.find(id, hash(id));
    return entry == nullptr ? nullptr : &entry->second;
  }
  uint32_t* find(int64_t id) {
    auto* entry = table_.find(id, hash(id));
    return entry == nullptr ? nullptr : &entry->second;
  }
  bool contains(int64_t id) const { return find(id) != nullptr; }
  size_t size() const { return table_.size(); }

 private:
  static uint64_t hash(int64_t id) { return hash_mix(static_cast<uint64_t>(id)); }
  FlatTable<int64_t, uint32_t, std::equal_to<>> table_;
};

}  // namespace quilvane
