// The run database: one annotation directory and one results directory
// merged into a `PostDB` (post_load_db), and the helpers every
// post-processing step shares: table loaders, run counters, model chains,
// identifier text, annotation dictionaries, TSS/TES information per
// transcript, alternative ends and the read-end match, whitelist reading and
// the end validation of inner starts.
//
// Reads the tables through io/ (plain values only) and the hyperedge and
// small-RNA records of index/. Nothing here changes a database except
// `unvalidate_inner_starts`, `mark_fragment_reads`, the load itself and the
// two annotated-form steps (split before the filter, reclaim after it).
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
#include "core/text_io.h"
#include "core/types.h"
#include "index/annotation_hypergraph.h"
#include "index/consistent_assignment.h"
#include "io/json_io.h"
#include "io/parquet_io.h"

namespace quilvane {

using IntSet = std::unordered_set<int64_t, IntHash>;

// ---------------------------------------------------------------------------
// Rows of the merged tables
// ---------------------------------------------------------------------------

struct PostGene {
  int64_t gene_id = 0;
  std::optional<std::string> gene_name;
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
  std::string strand;  // as stored
};

struct PostTranscript {
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  std::optional<std::string> transcript_name;
  int64_t start_exon = 0;              // id of the first exon edge
  std::optional<std::string> jn_path;  // edge ids strictly between the first and last exon edge
  int64_t end_exon = 0;                // id of the last exon edge
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int32_t n_exons = 0;
  std::string chromosome;
  int64_t start_pos = 0;
  int64_t end_pos = 0;
};

struct PostEdge {
  int64_t edge_id = 0;
  int64_t v1 = 0;
  int64_t v2 = 0;
  std::string edge_type;
  std::string strand;
};

struct PostLocation {
  int64_t location_id = 0;
  std::string chromosome;
  int64_t position = 0;
};

struct AbundanceRecord {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  std::string dataset;
  int64_t count = 0;
};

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

  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(state_->lock); }
  // The data, null until a step fills it; read and set under `lock()`.
  std::shared_ptr<DerivedData>& data() const { return state_->data; }
  void clear() {
    const std::unique_lock<std::mutex> held = lock();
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
  std::string annot_dir;                         // the two directories as given to the load
  std::string results_dir;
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

// The files of the database's two directories: the annotation directory's
// tables and the run's results (what the load reads and a run writes).
std::vector<std::string> database_files(const PostDB& db);
// Refuses (`Configuration`, naming both), before a step does any work, an
// output (each file the step would write) that is the same file as one of
// `inputs`, as one of the database's files or as another output.
Status check_step_outputs(const PostDB& db, const std::vector<std::string>& outputs,
                          std::vector<std::string> inputs);

// ---------------------------------------------------------------------------
// Table loaders (post_processing_tables.cpp). Columns by position; a missing
// file is an empty table; a missing column, one of another type, or a null
// in a column that is not nullable fails with the `ParquetIo` kind.
// ---------------------------------------------------------------------------

// The file's metadata can be read (the run database's test for a missing file).
bool file_exists(const std::string& path);

Result<std::vector<PostGene>> load_genes(const std::string& path);
Result<std::vector<PostTranscript>> load_transcripts(const std::string& path);
Result<std::vector<PostEdge>> load_edges(const std::string& path);
Result<std::vector<PostLocation>> load_locations(const std::string& path);
Result<std::vector<AbundanceRecord>> load_abundance(const std::string& path);
// A later row of a transcript replaces the earlier one.
Result<IntMap<EndVariant>> load_end_variants(const std::string& path);

// ---------------------------------------------------------------------------
// Counters, annotation source, small RNAs
// ---------------------------------------------------------------------------

// An unreadable or malformed file contributes nothing; only a file nested
// past the JSON readers' depth fails, `Io` "{path}: recursion limit ...".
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
// Annotation dictionaries (post_processing_dicts.cpp)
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
// number of lines.
Result<size_t> write_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path);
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

// ---------------------------------------------------------------------------
// Annotated forms around the filter (post_processing_split.cpp,
// post_processing_reclaim.cpp): the two steps that change the database.
// ---------------------------------------------------------------------------

// Transcript id -> a small value by open addressing, for the look-ups these
// steps make once per observed read.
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

// Replaces the abundance rows of `ids` by counts of their observed reads per
// (gene, transcript, dataset), appended in that order.
void rebuild_abundance_rows(PostDB& db, const IntSet& ids);

// Adds an end variant beside each annotated transcript whose reads both keep
// and leave its annotated ends, and moves the leaving reads onto it. Returns
// the number of records split.
uint64_t split_annotated_forms(PostDB& db, int64_t known_end_snap, int64_t known_end_max_extension,
                               double known_end_extension_min_fraction);

// Reports an annotated transcript in place of its best passing, compatible
// end variant and rewrites the whitelist. The whitelist is replaced before
// the database changes, so a failure leaves both as they were. Returns the
// number of records reclaimed.
Result<uint64_t> reclaim_annotated_records(PostDB& db, const std::string& whitelist_file);

}  // namespace quilvane

namespace quilvane {

// ---------------------------------------------------------------------------
// Reports over a loaded run database: the dataset summary
// (post_processing_summary.cpp), the GTF (post_processing_gtf.cpp), the read
// annotations (post_processing_read_annot.cpp) and the pruning of the cluster
// directory (post_processing_clusters.cpp). They only read the database.
// ---------------------------------------------------------------------------

// "{prefix}_quilvane_summary.tsv": one line per dataset; returns its path.
Result<std::string> post_summarize(const PostDB& db, const std::string& output_prefix);

// The known-end rule of the GTF's first and last exons.
struct KnownEndParams {
  int64_t known_end_snap = 25;
  int64_t known_end_max_extension = 25;
  double known_end_extension_min_fraction = 0.5;
  bool known_ends_as_annotated = false;
};
// True keeps the annotated end, false takes the read-derived `site`.
// `direction` is -1 for the feature's low coordinate, +1 for its high one;
// `label` is the TSS region label (poly(A) ends pass none).
bool keep_annotated_end(const PostDB& db, int64_t transcript_id, const KnownEndParams& params, int64_t site,
                        int64_t annotated_end, int direction, std::optional<std::string_view> label,
                        double fraction);
// Appends an attribute value with '"', ';', tab, LF and CR as %22, %3B, %09,
// %0A and %0D, so that no reader can cut the value short.
void append_gtf_value(std::string& out, std::string_view value);

// "{prefix}_quilvane.gtf"; returns its path.
Result<std::string> post_gtf(const PostDB& db, const std::string& output_prefix,
                             const std::optional<std::string>& whitelist_file, double known_end_extension_min_fraction,
                             bool observed_only, int64_t known_end_snap, int64_t known_end_max_extension,
                             bool known_ends_as_annotated);

// What every row of a read-annotation chunk is built from besides the run
// database.
struct ReadAnnotInputs {
  // The texts of one gene or transcript id, formed once for all its reads.
  struct ModelTexts {
    std::string id;                // format_gene_id / format_transcript_id
    std::string_view name;         // the name table's entry, else `id`
    std::string_view novelty;      // else "Novel"
    std::string_view strand;       // genes: "+" or "-", "+" for a gene the database lacks
    std::string_view ism_subtype;  // transcripts
    std::optional<int32_t> n_exons;  // transcripts of the database
  };
  using ModelSlots = FlatTable<int64_t, uint32_t, std::equal_to<>>;

  std::string genome_build;
  // Every gene and transcript id of the database and of the reads; the
  // deques keep the texts in place for the views.
  std::deque<ModelTexts> genes;
  std::deque<ModelTexts> transcripts;
  ModelSlots gene_slots;
  ModelSlots transcript_slots;
  std::vector<uint8_t> dataset_texts;     // by text id: 1 for a dataset of the run
  std::optional<IntSet> whitelist;
  std::optional<IntMap<AlternativeEnds>> end_sites;
  FracAGate gate;
  bool emit_tsv = true;
};
// The chunk's rows in read order, built on the process-wide pool; a read of
// no dataset of the run has no row. `names[i]` is the name of `reads[i]`.
std::vector<ReadAnnotRow> format_read_annot_rows(const PostDB& db, std::span<const PostObservedRead> reads,
                                                 std::span<const std::string> names, const ReadAnnotInputs& inputs);
// Reads per chunk of post_read_annot.
inline constexpr size_t kReadAnnotChunk = 262144;

struct ReadAnnotPaths {
  std::string tsv;  // empty without the text table
  std::string parquet;
};
Result<ReadAnnotPaths> post_read_annot(const PostDB& db, const std::string& output_prefix,
                                       const std::string& genome_build, double max_frac_a,
                                       const std::optional<std::string>& whitelist_file, bool split_unsupported,
                                       int64_t frac_a_annotated_end_window, bool emit_tsv);

// Peak sites kept by the pruning, under the chromosome and strand ("+" or
// "-") of the reads that carry them, and by position alone for cluster lines
// that name no chromosome and strand.
struct SurvivingSites {
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, int64_t>& key) const {
      return static_cast<size_t>(hash_mix(key.first * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(key.second)));
    }
  };
  TextMap<uint32_t> chromosomes;  // chromosome text -> its number in the keys
  // (chromosome number × 2 + 1 on the minus strand, site)
  std::unordered_set<std::pair<uint64_t, int64_t>, KeyHash> located;
  IntSet positions;

  void add(std::string_view chromosome, std::string_view strand, int64_t site);
  bool contains(std::string_view chromosome, std::string_view strand, int64_t site) const;
};
// Rewrites a cluster BED file keeping the lines whose peak (4th field)
// survives and every line without a numeric peak; returns the lines removed.
// A missing file is left alone (0).
Result<size_t> prune_cluster_bed(const std::string& path, const SurvivingSites& sites);
// Rewrites the cluster table keeping the TSS and TES rows whose peak survives.
Status prune_cluster_table(const std::string& path, const SurvivingSites& tss, const SurvivingSites& tes);
// The run's cluster directory: "{R}_TSS_TES_Clusters" beside the results
// directory R ("_results_dir" of the counters when it is text).
std::string cluster_directory_of(const PostDB& db);
Status post_prune_clusters(const PostDB& db, const std::string& whitelist_file);

}  // namespace quilvane
