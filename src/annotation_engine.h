// The loaded annotation index and the engine state that owns it: loading an
// annotation directory (tables, hypergraph, interval trees, chain indexes, id
// counters, the empty novel maps), and the known splice junctions. Then the
// annotation run itself: the run driver, the per-BAM pass, batch annotation
// with the observed-read spill, unique-parent ISM assignment, renumbering and
// the run's output tables.
//
// The index is shared read-only by the run's workers. What changes during a
// run is marked `mutable`: the atomic id counters, the concurrent novel maps
// and the novel vertex limit.
//
// Files:
//   annotation_engine.cpp            index loading
//   annotation_engine_junctions.cpp  known splice junctions
//   annotation_engine_run.cpp        the run driver and the run's end
//   annotation_engine_pass.cpp       the per-BAM pass
//   annotation_engine_batch.cpp      batch annotation and the spill
//   annotation_engine_models.cpp     ISM assignment, renumbering, anchoring,
//                                    the end check and the id remapping
//   annotation_engine_tables.cpp     abundance, chimeric segments, small RNAs
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "annotation_hypergraph.h"
#include "annotation_tables.h"
#include "approximate_chain.h"
#include "bam_reader.h"
#include "consistent_assignment.h"
#include "core_error.h"
#include "engine_config.h"
#include "hash_maps.h"
#include "json_io.h"
#include "novel_sites.h"
#include "parquet_io.h"
#include "strand_evidence.h"
#include "types.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Identifier counters
// ---------------------------------------------------------------------------

// Each counter holds the last identifier issued of its kind.
struct IdCounters {
  std::atomic<int64_t> genes{0};
  std::atomic<int64_t> transcripts{0};
  std::atomic<int64_t> vertex{0};
  std::atomic<int64_t> edge{0};
  std::atomic<int64_t> observed{0};
  std::atomic<int64_t> dataset{0};
};

// The next identifier of a kind: the counter plus one, taken atomically.
inline int64_t next_id(std::atomic<int64_t>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// The counters as loaded; identifiers not above them are annotated ones.
struct AnnotatedIdCounters {
  int64_t genes = 0;
  int64_t transcripts = 0;
  int64_t vertex = 0;
  int64_t edge = 0;
};

// The largest ids of the loaded tables (genes and transcripts from the
// transcript table); observed and dataset are 0.
IndexCounters counters_from_tables(const TranscriptTable& transcript_table, const VertexPositions& vertex_positions,
                                   const KnownEdges& known_edges);

// From counters.json when the file exists (with its progress line), else from
// the tables.
Result<IndexCounters> seed_id_counters(const std::string& annot_dir, const TranscriptTable& transcript_table,
                                       const VertexPositions& vertex_positions, const KnownEdges& known_edges);

// ---------------------------------------------------------------------------
// The novel registry's maps
// ---------------------------------------------------------------------------

// (chromosome, position) of a novel vertex; looked up by view.
struct VertexSiteKey {
  std::string chromosome;
  int64_t position = 0;
};
struct VertexSiteView {
  std::string_view chromosome;
  int64_t position = 0;
};
struct VertexSiteHash {
  using is_transparent = void;
  size_t operator()(const VertexSiteView& key) const {
    return static_cast<size_t>(hash_combine(hash_text(key.chromosome), static_cast<uint64_t>(key.position)));
  }
  size_t operator()(const VertexSiteKey& key) const { return (*this)(VertexSiteView{key.chromosome, key.position}); }
};
struct VertexSiteEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.position == b.position && std::string_view(a.chromosome) == std::string_view(b.chromosome);
  }
};

struct NovelEdgeEntry {
  int64_t edge_id = 0;
  uint32_t first_ordinal = 0;  // the smallest read ordinal that used the edge so far
  Strand strand = Strand::Plus;  // the strand of that read
};

// A novel gene's identity: antisense to an annotated gene (gene id, strand),
// or an intergenic locus (chromosome, bin, strand).
enum class GeneKeyKind : uint8_t { Antisense = 0, Locus = 1 };
struct GeneKey {
  GeneKeyKind kind = GeneKeyKind::Antisense;
  int64_t gene_id = 0;     // antisense
  std::string chromosome;  // locus
  int64_t bin = 0;         // locus
  Strand strand = Strand::Plus;
  bool operator==(const GeneKey& other) const {
    if (kind != other.kind || strand != other.strand) return false;
    return kind == GeneKeyKind::Antisense ? gene_id == other.gene_id
                                          : bin == other.bin && chromosome == other.chromosome;
  }
};
inline GeneKey antisense_gene_key(int64_t gene_id, Strand strand) {
  return GeneKey{GeneKeyKind::Antisense, gene_id, {}, 0, strand};
}
inline GeneKey locus_gene_key(std::string chromosome, int64_t bin, Strand strand) {
  return GeneKey{GeneKeyKind::Locus, 0, std::move(chromosome), bin, strand};
}
struct GeneKeyHash {
  size_t operator()(const GeneKey& key) const {
    uint64_t h = static_cast<uint64_t>(key.kind) * 2 + static_cast<uint64_t>(key.strand);
    if (key.kind == GeneKeyKind::Antisense) return static_cast<size_t>(hash_combine(h, static_cast<uint64_t>(key.gene_id)));
    return static_cast<size_t>(hash_combine(hash_combine(h, hash_text(key.chromosome)), static_cast<uint64_t>(key.bin)));
  }
};

using NovelVertexMap = ShardedMap<VertexSiteKey, int64_t, VertexSiteHash, VertexSiteEqual>;
using NovelEdgeMap = ShardedMap<EdgeKey, NovelEdgeEntry, EdgeKeyHash>;
using NovelGeneMap = ShardedMap<GeneKey, NovelGene, GeneKeyHash>;
// Transcript key (sorted inner edge ids; a one-exon chain's exon edge) -> transcript id.
using NovelTranscriptMap = ShardedMap<std::vector<int64_t>, int64_t, IdListHash, IdListEqual>;

// ---------------------------------------------------------------------------
// Known splice junctions
// ---------------------------------------------------------------------------

struct KnownJunction {
  int64_t unique_reads = 0;
  int64_t multi_reads = 0;
  int8_t strand_code = 0;  // not interpreted
  int8_t motif_code = 0;   // not interpreted
  bool annotated = false;
};

struct JunctionSpan {
  int64_t start = 0;  // first intron base, 1-based
  int64_t end = 0;    // last intron base
  bool operator==(const JunctionSpan&) const = default;
};
struct JunctionSpanHash {
  size_t operator()(const JunctionSpan& span) const {
    return static_cast<size_t>(hash_combine(static_cast<uint64_t>(span.start), static_cast<uint64_t>(span.end)));
  }
};

// (chromosome, intron start, intron end) -> KnownJunction.
struct KnownJunctionSet {
  TextMap<std::unordered_map<JunctionSpan, KnownJunction, JunctionSpanHash>> by_chromosome;
  size_t size = 0;
};
const KnownJunction* find_known_junction(const KnownJunctionSet& set, std::string_view chromosome, int64_t start,
                                         int64_t end);

// Positions within 2 bases of a known junction's ends, per chromosome,
// ascending and distinct.
struct ShortReadSpliceSites {
  TextMap<std::vector<int64_t>> by_chromosome;
  size_t size = 0;
};
bool has_short_read_splice_site(const ShortReadSpliceSites& sites, std::string_view chromosome, int64_t position);

// One nine-column junction table. Fails with the `Io` kind when the file
// cannot be read or is not UTF-8 text; malformed lines never fail.
Result<KnownJunctionSet> read_sj_file(const std::string& path);

// Merges the tables in order: counts add up, `annotated` is true when any
// table says so, the codes come from the first table holding the key.
Result<KnownJunctionSet> merge_known_junction_files(const std::vector<std::string>& paths);

ShortReadSpliceSites build_short_read_splice_sites(const KnownJunctionSet& junctions);

// ---------------------------------------------------------------------------
// The annotation index
// ---------------------------------------------------------------------------

struct AnnotationIndex {
  EngineConfig config;  // the index's own copy, chain_trace already set

  VertexPositions vertex_positions;
  KnownEdges known_edges;
  TranscriptTable transcript_table;
  VertexGenes vertex_genes;
  GeneBoundaries gene_starts;
  GeneBoundaries gene_ends;

  AnnotationHypergraph hypergraph;
  GeneTrees gene_trees;
  TranscriptTrees transcript_trees;  // every annotated transcript, per chromosome
  MonoExonTrees mono_exon_trees;     // one-exon transcripts, per chromosome and strand

  mutable IdCounters id_counters;
  AnnotatedIdCounters annotated_id_counters;

  mutable NovelVertexMap novel_vertices;
  mutable NovelEdgeMap novel_edges;
  mutable NovelGeneMap novel_genes;
  // Vertex matching takes a novel vertex only when its id is not above this;
  // the run driver moves it around each batch's registration of open sites.
  mutable std::atomic<int64_t> novel_vertex_id_limit{std::numeric_limits<int64_t>::max()};

  // Set once by load_known_junctions while the engine is built.
  std::optional<ShortReadSpliceSites> short_read_splice_sites;

  TextMap<IntronSites> intron_sites;
  std::optional<ApproximateChainIndex> approximate_chains;  // when approx_chain_tolerance > 0
  ConsistencyIndex consistency_index;
  std::shared_ptr<const SmallRnaTable> small_rna_table;  // when small_rna is set
};

// ---------------------------------------------------------------------------
// The engine state
// ---------------------------------------------------------------------------

// The alignments of chimeric reads that the passes collect for fusion
// calling; the run driver takes them out once, after the last pass.
struct ChimericSegmentStore {
  std::mutex mutex;
  std::vector<ChimericSegment> segments;
};

// The tail strand evidence of every BAM path a pass has read, kept for the
// engine's life so that a file is examined once whatever the runs.
struct StrandEvidenceCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TailStrandEvidence>> by_path;
};

struct EngineState {
  EngineConfig config;
  std::string output_dir;
  // Filled by the engine constructor after the load.
  std::optional<std::string> annot_dir;
  std::optional<std::string> genome_path;
  std::optional<ClusteringConfig> clustering;

  std::shared_ptr<const AnnotationIndex> index;
  // The fourth map of the novel registry, filled by the run.
  std::unique_ptr<NovelTranscriptMap> novel_transcripts;
  // Absent unless sj_files named at least one table.
  std::shared_ptr<const KnownJunctionSet> known_junctions;
  std::shared_ptr<ChimericSegmentStore> chimeric_segments = std::make_shared<ChimericSegmentStore>();
  std::shared_ptr<StrandEvidenceCache> strand_evidence_cache = std::make_shared<StrandEvidenceCache>();
};

EngineState build_engine_state(EngineConfig config, std::string output_dir,
                               std::shared_ptr<const AnnotationIndex> index);

// Loads `annot_dir` into a new index and returns the engine state holding it,
// the configuration and the output directory. Writes the load's progress lines
// to standard error. Runs on the calling thread and starts no threads.
Result<EngineState> load_annotation_index(const std::string& annot_dir, EngineConfig config, std::string output_dir);

// The mode as the load's consistency line and the run's assignment line name it
// (capitalised, unlike unique_ism_mode_name).
const char* unique_ism_mode_label(UniqueIsmMode mode);

// Reads the junction tables into the state's known junctions and, when
// max_splice_dist < max_extended_snap, the index's short-read splice sites.
// An empty list returns the state unchanged.
Result<EngineState> load_known_junctions(EngineState state, const std::vector<std::string>& paths);

// Empties the novel registry and sets the id counters back to the annotation's,
// so a run starts from the annotation alone: an earlier run's novel models are
// not in the new results directory, and its reads must not be given their ids.
// Only while no run uses the engine.
void reset_novel_registry(const EngineState& engine);

// ---------------------------------------------------------------------------
// The annotation run: records
// ---------------------------------------------------------------------------

// Read indexes are signed 32-bit values in places (the classification
// collector) and all ones means "no read" elsewhere, so a run annotates at
// most this many reads.
inline constexpr uint64_t kMaxRunReads = 2147483647;

// A read whose classification failed.
struct FailedRead {
  std::string dataset;
  std::string read_name;
  uint64_t read_length = 0;
};

// (gene, transcript, dataset) of the abundance counts; datasets compare by text.
struct AbundanceKey {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  SharedText dataset;
  bool operator==(const AbundanceKey& other) const {
    return gene_id == other.gene_id && transcript_id == other.transcript_id && *dataset == *other.dataset;
  }
};
struct AbundanceKeyHash {
  size_t operator()(const AbundanceKey& key) const {
    return static_cast<size_t>(hash_combine(hash_combine(static_cast<uint64_t>(key.gene_id),
                                                         static_cast<uint64_t>(key.transcript_id)),
                                            hash_text(*key.dataset)));
  }
};
using AbundanceCounts = std::unordered_map<AbundanceKey, int64_t, AbundanceKeyHash>;

// The annotation result of one batch, and summed batch by batch, of the run.
struct NovelModelSet {
  std::vector<ObservedRead> rows;                         // empty in the run's sum
  std::array<std::vector<AnnotationRow>, 3> annotation_rows;  // gene, transcript, exon rows
  std::vector<NovelGene> novel_genes;                     // filled at the run's end
  std::vector<NovelTranscript> novel_transcripts;
  std::vector<NovelEdge> novel_edges;
  std::vector<NovelLocation> novel_locations;
  std::vector<EndVariant> end_variants;
  std::vector<FailedRead> failed_reads;
  AbundanceCounts abundance_counts;
  uint64_t reads_total = 0;
  uint64_t reads_annotated = 0;
  uint64_t reads_failed = 0;
};

// A dataset's slice [start, end) of the run's read list.
struct DatasetRange {
  std::string dataset;
  uint64_t start = 0;
  uint64_t end = 0;
};

// (id, attribute, value) of an annotation row already written; texts compare
// by content.
struct AnnotationKey {
  int64_t id = 0;
  SharedText attribute;
  SharedText value;
  bool operator==(const AnnotationKey& other) const {
    return id == other.id && *attribute == *other.attribute && *value == *other.value;
  }
};
struct AnnotationKeyHash {
  size_t operator()(const AnnotationKey& key) const {
    return static_cast<size_t>(
        hash_combine(hash_combine(static_cast<uint64_t>(key.id), hash_text(*key.attribute)), hash_text(*key.value)));
  }
};
using AnnotationKeySet = std::unordered_set<AnnotationKey, AnnotationKeyHash>;

// A batch's observed rows being spilled on a thread of their own, so that
// the run goes on with the batch's compact reads and models meanwhile. The
// spill writer is not touched again before wait() has returned.
class PendingSpill {
 public:
  PendingSpill() = default;
  ~PendingSpill();
  PendingSpill(const PendingSpill&) = delete;
  PendingSpill& operator=(const PendingSpill&) = delete;

  // Waits for the spill before, then starts spilling `rows` (the thread
  // keeps them alive until it is done).
  Status start(StreamedTableWriter& writer, std::shared_ptr<const std::vector<ObservedRead>> rows);
  // Joins the spill, if one runs, and returns its result.
  Status wait();

 private:
  std::thread thread_;
  Status status_ = ok_status();
};

// The state of one run; dropped when run_pipeline returns.
struct PipelineRun {
  std::string annotations_path;
  StreamedTableWriter annotation_writer;
  std::string spill_path;
  StreamedTableWriter spill_writer;
  PendingSpill pending_spill;  // after spill_writer: joined before the writer goes
  std::optional<StreamedTableWriter> quant_writer;  // only when quant_min_mapq < min_mapq
  NovelModelSet models;
  std::vector<CompactRead> reads;
  uint64_t total_reads = 0;  // reads given to annotation so far
  std::vector<DatasetRange> dataset_ranges;
  TextMap<SharedText> chromosome_interner;
  AnnotationKeySet written_annotation_keys;
  std::vector<std::pair<uint64_t, int64_t>> ism_parent_candidates;  // (read position, parent transcript)
  std::optional<SiteSnapContext> snap_context;  // only with a score table
  std::vector<uint8_t> full_length_flags;       // one per read once the end stages ran
  std::vector<ReadEndSupport> end_support;      // one per read when clustering ran, else empty
  IdMap merged_transcripts;                     // minor transcript -> dominant one
  StrandCounters strand_counts;                 // this run's strand decisions
};

// What a pass hands to every batch: the run's lists and writers, the engine,
// the dataset and the pass's count of loaded reads.
struct BatchContext {
  PipelineRun& run;
  const EngineState& engine;
  SharedText dataset;
  uint64_t& loaded_reads;
};

// ---------------------------------------------------------------------------
// The annotation run: stages
// ---------------------------------------------------------------------------

// The whole run of one engine over (BAM path, dataset name) pairs, in order;
// writes the results directory. Runs on the calling thread (parallel work on
// the process-wide pool) and touches no Python object. Runs on one engine
// must not overlap: they share the output files and the novel registry.
Status run_pipeline(const EngineState& engine, const std::vector<std::pair<std::string, std::string>>& bam_configs);

// A side file beside the output directory: "{prefix}_{name}" in its parent,
// the prefix being the directory's name less a trailing "_quilvane_db".
std::string output_path(const std::string& output_dir, std::string_view name);

// The reads the configured BAM files hold by their indexes (a file without an
// index, or one that cannot be read, counts 0).
uint64_t estimate_read_count(const std::vector<std::pair<std::string, std::string>>& bam_configs,
                             uint64_t threads);

// One dataset's pass over its BAM. With a genome, records are read on a
// thread of their own, converted with the alignment corrections on the
// workers and annotated in batches of at least `read_window` reads; without
// one the file is read on the calling thread and annotated as one batch.
Status process_bam(const std::string& bam_path, BatchContext& context);

// Per chromosome of `chromosomes`, the spans of the index's genes, each gene
// with a number of its own.
GeneSpanIndex build_gene_span_index(const AnnotationIndex& index, std::span<const std::string> chromosomes);

// One batch of a pass: quantification-only rows, read numbering,
// annotation, the spill, the compact reads, the merge and the annotation rows.
// The reads are consumed.
Status annotate_batch(BatchContext& context, std::vector<ReadRecord> reads);

// Annotates one batch of numbered reads of one dataset: junction consensus,
// site snapping, registration of open sites, parallel classification and the
// chunk-ordered merge. Moves the texts it keeps out of the reads.
Result<NovelModelSet> annotate_reads(const EngineState& engine, std::span<ReadRecord> reads,
                                     const SharedText& dataset, uint64_t batch_size, SiteSnapContext* snap_context);

struct UniqueIsmResult {
  uint64_t moved = 0;
  uint64_t dissolved = 0;
};
// Moves unique-parent ISM reads onto their annotated parent by the
// configured mode.
UniqueIsmResult assign_unique_parent_isms(const EngineState& engine, std::vector<CompactRead>& reads,
                                          std::span<const std::pair<uint64_t, int64_t>> candidates);

// Read counts per (gene, transcript, dataset) of the reads.
AbundanceCounts count_reads(std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags = {});

// The reference id bases (gene, transcript, vertex, edge).
struct IdBases {
  int64_t genes = 0;
  int64_t transcripts = 0;
  int64_t vertex = 0;
  int64_t edge = 0;
};
IdBases reference_id_bases(const AnnotationIndex& index);

// Final ids for the run's novel models, consecutive above the bases in an
// order fixed by coordinates and structure; rewrites the model set.
using FirstReadIndex = std::unordered_map<int64_t, uint32_t>;
RenumberMaps renumber_novel_transcripts(NovelModelSet& models, const IdBases& bases,
                                        std::span<const NovelTranscript> dropped, const FirstReadIndex& first_read_index);
std::optional<std::string> rewrite_junction_path(const std::optional<std::string>& path, const IdMap& edge_ids);

// Moves novel transcript ends to the peaks (or most common ends) of their
// supported kept reads; returns the ends whose position changed.
uint64_t anchor_novel_ends(const EngineState& engine, NovelModelSet& models, std::span<const CompactRead> reads,
                           std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support,
                           const FirstReadIndex& first_read_index);

// Under QUILVANE_END_CHECK: one line on how many novel models have an outer
// exon edge off their outer vertex or missing.
void check_novel_model_ends(std::string_view stage, const NovelModelSet& models, const AnnotationIndex& index);

// Rewrites annotations.parquet with the final ids, dropping rows of models
// that no longer exist.
Status remap_annotation_ids(const std::string& annotations_path, const RenumberMaps& renumbering,
                            const std::unordered_set<int64_t>& dropped_ids, const IdMap& merged_transcripts,
                            const IdBases& bases, const std::string& id_prefix, uint64_t n_places);

// abundance.parquet: the non-zero counts ordered by gene, transcript, dataset.
Status write_abundance(const std::string& path, const AbundanceCounts& counts);
// chimeric_segments.parquet in record batches of at most 262,144 rows.
inline constexpr size_t kChimericBatchRows = 262144;
Result<uint64_t> write_chimeric_segments(const std::string& path, std::span<const ChimericSegment> segments);
// small_rna_transcripts.json in the output directory, ascending by transcript id.
Status write_small_rna_transcripts(const SmallRnaTable& table, const std::string& output_dir);

}  // namespace quilvane
