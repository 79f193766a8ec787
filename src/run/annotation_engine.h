// The engine and its annotation run: the engine state (the read-only index,
// the novel registry, the known junctions, the configurations), the run
// driver, the per-BAM pass, batch annotation with the observed-read spill,
// unique-parent ISM assignment, renumbering and the run's output tables.
//
// Files:
//   annotation_engine.cpp            opening an engine
//   annotation_engine_run.cpp        the run driver and the run's end
//   annotation_engine_folders.cpp    the run's folders: the checks before a
//                                    run, the earlier side outputs after it
//   annotation_engine_pass.cpp       the per-BAM pass
//   annotation_engine_windows.cpp    the pass's window cutters (their
//                                    declarations in annotation_engine_windows.h)
//   annotation_engine_batch.cpp      batch annotation and the spill
//   annotation_engine_models.cpp     ISM assignment, renumbering, anchoring,
//                                    the end check and the id remapping
//   annotation_engine_ends.cpp       the end stages: CAGE peaks, poly(A) and
//                                    start modes, end hints, clustering, the
//                                    full-length filter, 3' confirmation
//   annotation_engine_variants.cpp   end variants, their absorption rules,
//                                    annotated identities, the splice merge
//   annotation_engine_variants_apply.cpp
//                                    contradicted annotated ids, the moves of
//                                    reads and counts onto the end variants
//                                    (the stage shared in end_variant_stage.h)
//   annotation_engine_tables.cpp     abundance, small RNAs
#pragma once

#include "outputs/directory_lock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "core/memory_stats.h"
#include "core/pool.h"
#include "core/types.h"
#include "ends/tss_tes_clustering.h"
#include "index/annotation_index.h"
#include "index/consistent_assignment.h"
#include "ingest/bam_reader.h"
#include "ingest/genome_judge.h"
#include "ingest/novel_sites.h"
#include "ingest/strand_evidence.h"
#include "io/json_io.h"
#include "io/parquet_io.h"

namespace quilvane {

struct JunctionGroupSet;
struct RunStamp;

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
  // Filled by open_engine after the load.
  std::optional<std::string> annot_dir;
  std::optional<std::string> genome_path;
  std::optional<ClusteringConfig> clustering;
  // The known-junction tables read at the load, kept out of every run's
  // results so that the next load finds them.
  std::vector<std::string> sj_files;

  std::shared_ptr<const AnnotationIndex> index;
  // What runs add to the annotation; reset at the start of every run.
  std::unique_ptr<NovelRegistry> registry = std::make_unique<NovelRegistry>();
  // Absent unless sj_files named at least one table.
  std::shared_ptr<const KnownJunctionSet> known_junctions;
  std::shared_ptr<ChimericSegmentStore> chimeric_segments = std::make_shared<ChimericSegmentStore>();
  std::shared_ptr<StrandEvidenceCache> strand_evidence_cache = std::make_shared<StrandEvidenceCache>();
};

// What an engine is built from, every value already converted.
struct EngineSettings {
  EngineConfig config;
  std::optional<std::string> genome_path;
  std::vector<std::string> sj_files;
  std::optional<ClusteringConfig> clustering;
};

// Builds an engine: the process-wide pool (unless one exists), the allocator
// settings, the logger and its level, the annotation index, the known
// junctions, the genome path and the clustering settings. Runs on the calling
// thread.
Result<EngineState> open_engine(EngineSettings settings, const std::string& annot_dir, std::string output_dir);

// open_engine in its two halves, for a caller that converts the rest of its
// settings only once the index has loaded (the Python constructor refuses a
// bad genome or junction value after the load's lines): the pool, allocator,
// logger and the index; then the known junctions and the rest of the state.
// `settings.config` of the second half is not read: the index's copy is used.
Result<std::shared_ptr<AnnotationIndex>> start_engine(const EngineConfig& config, const std::string& annot_dir);
Result<EngineState> finish_engine(std::shared_ptr<AnnotationIndex> index, EngineSettings settings,
                                  const std::string& annot_dir, std::string output_dir);

// An engine over an index already loaded (tests and benchmarks).
EngineState build_engine_state(EngineConfig config, std::string output_dir,
                               std::shared_ptr<const AnnotationIndex> index);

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

// Reads per (gene, transcript, dataset name) while they are counted, in one
// open-addressing table keyed by the name's address: no node and no text
// hash per key. Names at two addresses meet (by text) in the AbundanceCounts
// made from it.
struct ReadCountKey {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  const std::string* dataset = nullptr;
  bool operator==(const ReadCountKey&) const = default;
};
using ReadCountTable = FlatTable<ReadCountKey, int64_t, std::equal_to<>>;
void add_read_count(ReadCountTable& table, const ReadCountKey& key, int64_t count);
AbundanceCounts abundance_counts_of(const ReadCountTable& table);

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

// The (id, attribute, value) keys of the annotation rows already written.
// Each key is held as a 95-bit fingerprint from two independent hashes (64
// bits of one, 31 of the other) in an open-addressing table of 12-byte slots
// that grows by half and is at most 4/5 full, where a node-based set of
// shared texts took some 140 bytes a key; two different keys share a
// fingerprint with a chance near 1e-11 at a billion keys (5e-14 at the 60 million
// of a 50-million-read run).
class AnnotationKeySet {
 public:
  struct Fingerprint {
    uint64_t first = 0;
    uint64_t second = 0;  // odd
  };
  static Fingerprint fingerprint(int64_t id, std::string_view attribute, std::string_view value);

  // True when the key was not held before (it is from now on).
  bool insert(int64_t id, std::string_view attribute, std::string_view value) {
    return insert(fingerprint(id, attribute, value));
  }
  bool insert(const Fingerprint& key);
  size_t size() const { return count_; }

 private:
  struct __attribute__((packed)) Slot {
    uint64_t first = 0;
    uint32_t second = 0;  // the low bits of the second hash (odd); 0 in an empty slot
  };
  static_assert(sizeof(Slot) == 12);
  void grow();
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// The run's written-row keys, split by the fingerprints' high bits into
// shards that the pool's workers fill side by side, each shard's keys in row
// order, so that telling a batch's new rows apart does not fall to the
// calling thread one cache miss at a time.
class WrittenKeySet {
 public:
  // One flag per row: 1 when the row's key was not held before (of several
  // rows with one key, the first); every key is held afterwards.
  std::vector<uint8_t> insert_rows(std::span<const AnnotationRow> rows);
  size_t size() const;
  // Gives back the room of every key; the set is then empty.
  void release() {
    for (AnnotationKeySet& shard : shards_) shard = AnnotationKeySet();
  }

 private:
  static constexpr size_t kShards = 64;
  std::array<AnnotationKeySet, kShards> shards_;
};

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

// A batch's new annotation rows being sorted out from those written before
// and written on a thread of their own, so that the next batch is annotated
// meanwhile. One batch's rows at a time, in the batches' order: a batch's
// start waits for the one before. The annotation writers and the written-row
// keys are not touched by anyone else before wait() has returned.
class PendingAnnotationRows {
 public:
  PendingAnnotationRows() = default;
  ~PendingAnnotationRows();
  PendingAnnotationRows(const PendingAnnotationRows&) = delete;
  PendingAnnotationRows& operator=(const PendingAnnotationRows&) = delete;

  // Waits for the rows before, then runs `write` on a thread (here, where no
  // thread can be started).
  Status start(std::function<Status()> write);
  // Joins the rows being written, if any, and returns the result.
  Status wait();

 private:
  std::function<Status()> write_;
  std::thread thread_;
  Status status_ = ok_status();
};

// Big structures the run no longer needs, freed each on a thread of its own
// while the run goes on (millions of small blocks take seconds to give
// back); every thread is joined before the owner goes.
class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  ~BackgroundRelease() { join(); }
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Takes the object's contents (leaving it empty) and frees them on a
  // thread, which then hands the freed pages back to the system; where no
  // thread can be started, they are freed here.
  template <typename T>
  void release(T& object) {
    auto taken = std::make_unique<T>(std::move(object));
    object = T{};
    try {
      threads_.emplace_back([owned = std::move(taken)]() mutable {
        name_current_thread("qv-release");
        owned.reset();
        return_free_memory();
      });
    } catch (const std::system_error&) {
    }
  }
  // Runs `work` (freeing what it reaches) on a thread, as above, or here
  // where no thread can be started.
  void run(std::function<void()> work) {
    try {
      threads_.emplace_back([work] {
        name_current_thread("qv-release");
        work();
        return_free_memory();
      });
    } catch (const std::system_error&) {
      work();
    }
  }
  void join() {
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// A read that is a unique-parent ISM: its position in the run's read list
// and its annotated parent transcript (8 bytes, as a run holds one for a
// good share of its reads until the passes end).
struct UniqueParentCandidate {
  uint32_t position = 0;
  CompactId parent;
};

// The state of one run; dropped when run_pipeline returns.

struct PipelineRun {
  // Where the run writes the results directory's files: a staging directory
  // swapped in for the results directory once the run has succeeded.
  std::string out_dir;
  // The results directory itself: the paths the log lines name, and the
  // chain trace, which runs append to.
  std::string final_dir;
  std::string annotations_path;
  StreamedTableWriter annotation_writer;
  // While a dataset is annotated in windows: its transcript and exon rows,
  // held in side files until its last window so that the annotation table
  // keeps the order of one batch (the dataset's gene, transcript, exon rows).
  std::array<std::optional<StreamedTableWriter>, 2> deferred_annotation_writers;
  std::string spill_path;
  StreamedTableWriter spill_writer;
  PendingSpill pending_spill;  // after spill_writer: joined before the writer goes
  std::optional<StreamedTableWriter> quant_writer;  // only when quant_min_mapq < min_mapq
  NovelModelSet models;
  std::vector<CompactRead> reads;
  uint64_t total_reads = 0;  // reads given to annotation so far
  std::vector<DatasetRange> dataset_ranges;
  WrittenKeySet written_annotation_keys;
  // After the annotation writers and the written-row keys: joined before
  // they go.
  PendingAnnotationRows pending_annotation_rows;
  std::vector<UniqueParentCandidate> ism_parent_candidates;
  std::optional<SiteSnapContext> snap_context;  // only with a score table
  std::vector<uint8_t> full_length_flags;       // one per read once the end stages ran
  std::vector<ReadEndSupport> end_support;      // one per read when clustering ran, else empty
  IdMap merged_transcripts;                     // minor transcript -> dominant one
  StrandCounters strand_counts;                 // this run's strand decisions (main passes)
  GenomeJudgement genome;                       // with a genome: its sequences as the passes judge them
  TerminalExonCounters terminal_exon_counts;    // this run's terminal exons placed from soft clips
  IdentityGateCounts identity_gate;             // this run's records and those min_identity removed
  Diagnostics diagnostics;                      // read once as the run starts
  std::shared_ptr<JunctionGroupSet> junction_groups;  // only when the junction stage ran

  // The end stages (with clustering only).
  std::optional<CagePeaks> cage_peaks;
  ClusteringConfig end_config;  // the engine's settings with this run's poly(A) and start modes
  TextMap<std::vector<int64_t>> annotated_start_positions;  // by strand key, for the start-mode line
  EndHints end_hints;
  std::vector<TssTesCluster> tss_clusters;  // pruned to the clusters kept reads join
  std::vector<TssTesCluster> tes_clusters;
  std::vector<uint8_t> supported_flags;  // per read: its end support's `supported`

  // Last, so that it is joined before the other members go.
  BackgroundRelease releases;
};

// What a pass hands to every batch: the run's lists and writers, the engine,
// the dataset and the pass's count of loaded reads.
struct BatchContext {
  PipelineRun& run;
  const EngineState& engine;
  SharedText dataset;
  uint64_t& loaded_reads;
  PassCounters* pass_counts = nullptr;  // the pass's record counts, when the caller reads them
};

// ---------------------------------------------------------------------------
// The annotation run: stages
// ---------------------------------------------------------------------------

// The whole run of one engine over (BAM path, dataset name) pairs, in order;
// writes the results directory. The novel registry is reset first. Runs on
// the calling thread (parallel work on the process-wide pool) and touches no
// Python object. Runs on one engine must not overlap: they share the output
// files and the novel registry.
Status run_pipeline(const EngineState& engine, const std::vector<std::pair<std::string, std::string>>& bam_configs);

// Refuses, before any read, a dataset name or id prefix holding a tab or a
// line break, a (BAM, dataset) pair given twice (its reads would count twice
// under one name; one BAM for several datasets is fine) and a file that is
// not SAM, BAM or CRAM, not a regular file, or a CRAM whose reference
// neither `genome` (empty for none) nor this machine holds.
Status check_run_inputs(const std::vector<std::pair<std::string, std::string>>& bam_configs,
                        std::string_view id_prefix, std::string_view genome = {});

// What could only fail once the run's work is done, or would lose files on
// the way, is refused before it: a results directory that names no folder of
// its own; one that is the working directory, holds it, is or holds an input
// of the run, is a mount point or holds one (and the cluster directory
// beside it alike); and a junction-group file beside it that is an input,
// which the run would replace or, without junction groups, remove.
Status check_run_directories(const EngineState& engine,
                             const std::vector<std::pair<std::string, std::string>>& bam_configs);

// Refuses (`Configuration`) a cluster directory that is the results
// directory, holds it or lies inside it, by device and inode through any
// link: each is replaced as a whole under a lock of its own, and one inside
// the other would wait on the other's lock for ever or carry it away. The
// results directory must exist, so that a link to it is seen for what it is.
Status check_cluster_directory_apart(const std::string& results);

// The names, in the results' parent folder, of the side outputs a run made
// beside its results: what its stamp names as its own.
std::vector<std::string> run_side_outputs(const EngineState& engine, bool made_clusters, bool made_junction_files);

// Side outputs of an earlier run that this run does not make go with the
// earlier results once the new results are in place, where the stamp of the
// results replaced (`replaced`) names them as theirs; others of their names
// are left, with a line saying so. What cannot be removed is named; the run
// has succeeded either way.
// `cluster_lock` is the cluster directory's lock, which the run took with its
// others before its first file (holding nothing where it was missing).
void remove_earlier_side_outputs(const EngineState& engine, const std::optional<RunStamp>& replaced,
                                 bool made_clusters, bool made_junction_files, const DirectoryLock& cluster_lock);

// A side file beside the output directory, named as `side_output_path` names
// every side output: "{prefix}_{name}" in its parent.
std::string output_path(const std::string& output_dir, std::string_view name);

// The reads the configured BAM files hold by their indexes (a file without an
// index, or one that cannot be read, counts 0). A CRAM is read with `genome`
// as its reference.
uint64_t estimate_read_count(const std::vector<std::pair<std::string, std::string>>& bam_configs,
                             uint64_t threads, std::string_view genome = {});

// One dataset's pass over its BAM. With a genome, records are read on a
// thread of their own, converted with the alignment corrections on the
// workers and annotated in batches of at least `read_window` reads, on a
// thread of their own while the next chunks are converted; without one the
// file is read on a thread of its own and annotated as one batch in
// coordinate order. A batch of a file in coordinate order is handed on in
// windows of `kWindowReads` reads that carry the whole batch's site
// decisions (`SiteSweep`), so that the results are those of the one batch
// (without a genome, a file not declared coordinate-sorted is read whole and
// sorted first; with one, its batches go whole). With splice-site scores the
// snapping looks further than the sweep, and the windows end only where no
// read covers a gap.
inline constexpr uint64_t kWindowReads = 20000;
// The narrowest stretch without reads where a scored window may end: wider
// than every distance the junction consensus, site snapping and vertex
// matching look across.
int64_t window_gap(const EngineConfig& config);
// How far the corrections of a pass with a genome, other than the
// terminal-exon rescue, may move a read's sites from where its alignment put
// them, with room to spare: twice the widest window of the corrections that
// are on (splice realignment, junction correction, junction indel correction,
// junction groups), and at least 256.
int64_t correction_reach(const EngineConfig& config);
Status process_bam(const std::string& bam_path, BatchContext& context);
// After the passes: one warning when the identity gate removed more than half
// of the run's records (its counts hold clipped and inserted bases against a
// read, so long soft clips or adapters fail it).
void warn_if_identity_gate_removed_most(double min_identity, const IdentityGateCounts& gate);

// The junction-group pre-passes over one BAM, with the run's set in its
// collect or its score phase: records are converted as in `process_bam` and
// fed to the set, then released; no segments, no summary lines, and strand
// decisions counted apart from the run's.
Status collect_junction_introns(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                                std::shared_ptr<JunctionGroupSet> set, bool strand_trace,
                                GenomeJudgement& genome);
Status score_junction_introns(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                              std::shared_ptr<JunctionGroupSet> set, bool strand_trace,
                              GenomeJudgement& genome);

// Per chromosome of `chromosomes`, the spans of the index's genes, each gene
// with a number of its own.
GeneSpanIndex build_gene_span_index(const AnnotationIndex& index, std::span<const std::string> chromosomes);

// A dataset annotated in windows: from `defer_annotation_rows` on, batches
// write their gene rows and hold their transcript and exon rows aside;
// `flush_deferred_annotation_rows` appends those, in order, after the
// dataset's last window.
Status defer_annotation_rows(PipelineRun& run);
Status flush_deferred_annotation_rows(PipelineRun& run);

// One batch of a pass: quantification-only rows, read numbering,
// annotation, the spill, the compact reads, the merge and the annotation rows.
// The reads are consumed.
//
// A dataset swept in windows (see `SiteSweep`) passes each window's sites and
// the registration state its windows hand on; otherwise both are null.
struct SweepRegistration {
  bool started = false;  // the dataset's first window has begun
  // With the consensus off, the last site registered: the next window goes
  // on skipping the sites within the splice distance of it.
  std::optional<std::pair<std::string, int64_t>> last_taken;
};
Status annotate_batch(BatchContext& context, std::vector<ReadRecord> reads, const WindowSites* window_sites = nullptr,
                      SweepRegistration* sweep = nullptr);

// Annotates one batch of numbered reads of one dataset: junction consensus,
// site snapping, registration of open sites, parallel classification and the
// chunk-ordered merge. Moves the texts it keeps out of the reads.
// `debug_mem` adds the model-size line; the chain trace goes to
// `trace_dir` (the engine's output directory when empty).
Result<NovelModelSet> annotate_reads(const EngineState& engine, std::span<ReadRecord> reads,
                                     const SharedText& dataset, uint64_t batch_size, SiteSnapContext* snap_context,
                                     bool debug_mem = false, std::string_view trace_dir = {},
                                     const WindowSites* window_sites = nullptr, SweepRegistration* sweep = nullptr);

struct UniqueIsmResult {
  uint64_t moved = 0;
  uint64_t dissolved = 0;
};
// Moves unique-parent ISM reads onto their annotated parent by the
// configured mode.
UniqueIsmResult assign_unique_parent_isms(const EngineState& engine, std::vector<CompactRead>& reads,
                                          std::span<const UniqueParentCandidate> candidates);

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
// The smallest read index of every transcript a read names.
using FirstReadIndex = DenseIdMap;
FirstReadIndex first_read_index_of(std::span<const CompactRead> reads);
// `report_shared_keys` prints how many transcripts share a renumbering key.
RenumberMaps renumber_novel_transcripts(NovelModelSet& models, const IdBases& bases,
                                        std::span<const NovelTranscript> dropped, const FirstReadIndex& first_read_index,
                                        bool report_shared_keys = false);
std::optional<std::string> rewrite_junction_path(const std::optional<std::string>& path,
                                                 const DenseIdMap& edge_ids);

// Moves novel transcript ends to the peaks (or most common ends) of their
// supported kept reads; returns the ends whose position changed.
uint64_t anchor_novel_ends(const EngineState& engine, NovelModelSet& models, std::span<const CompactRead> reads,
                           std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support,
                           const FirstReadIndex& first_read_index);

// The end check (QUILVANE_END_CHECK): one line on how many novel models have
// an outer exon edge off their outer vertex or missing.
void check_novel_model_ends(std::string_view stage, const NovelModelSet& models, const AnnotationIndex& index);

// Rewrites annotations.parquet with the final ids, dropping rows of models
// that no longer exist.
Status remap_annotation_ids(const std::string& annotations_path, const RenumberMaps& renumbering,
                            const std::unordered_set<int64_t>& dropped_ids, const IdMap& merged_transcripts,
                            const IdBases& bases, const std::string& id_prefix, uint64_t n_places);

// ---------------------------------------------------------------------------
// The end stages
// ---------------------------------------------------------------------------

// CAGE peaks, the poly(A) and start modes, end hints, clustering and the read
// join, the full-length filter with 3' confirmation, the abundance recount,
// end variants and the pruning of clusters no kept read joins. Fills the
// run's end members; only a clustering failure fails it.
Status run_end_stages(const EngineState& engine, PipelineRun& run);

// The two run-wide switches of the end stages, decided from the reads.
struct EndRunModes {
  bool tails_present = false;   // enough spliced reads carry a tail
  bool tss_needs_tail = false;  // a spliced read places a TSS only with its tail
};

// Reads with a poly(A) tail (`polya_length` or `polya_softclip` above 0).
uint64_t count_tail_evidence(std::span<const CompactRead> reads);
// (spliced reads, spliced reads with a tail).
std::pair<uint64_t, uint64_t> count_spliced_tailed(std::span<const CompactRead> reads);
EndRunModes decide_end_run_modes(uint64_t spliced, uint64_t tailed);

// Annotated transcript starts (5' ends) per (chromosome, strand) key, ascending.
using AnnotatedStarts = TextMap<std::vector<int64_t>>;
AnnotatedStarts annotated_start_positions(const AnnotationIndex& index);
// A start within 25 bp of the read's 5' end on its chromosome and strand.
bool near_annotated_start(const AnnotatedStarts& starts, const CompactRead& read);

// The six read sets of the end hints, keyed by read position. The terminal
// exon figures are the run's own, printed when `terminal_exon_rescue` is on.
struct TerminalExonFigures {
  uint64_t low_end = 0;
  uint64_t high_end = 0;
};
EndHints compute_end_hints(const EngineState& engine, std::span<const CompactRead> reads,
                           const ClusteringConfig& config, TerminalExonFigures terminal_exons = {});

// Annotated transcripts that no read reaches the start of but whose 3' end is
// confirmed by 5'-degraded reads in enough datasets; the confirming reads
// become supported and lose their label.
std::unordered_set<int64_t> confirm_three_prime_ends(const EngineState& engine, std::span<const CompactRead> reads,
                                                     std::vector<ReadEndSupport>& end_support,
                                                     const std::unordered_set<int64_t>& full_length_set,
                                                     bool require_polya_tail);

// The keep flags from the supported flags: strict, or every read of a
// transcript that some read validates or the 3' confirmation names.
std::vector<uint8_t> full_length_filter(const EngineState& engine, std::span<const CompactRead> reads,
                                        std::vector<ReadEndSupport>& end_support,
                                        std::span<const uint8_t> supported_flags, const ClusteringConfig& config);

// Keeps the clusters that a kept read joins, in their order.
struct PruneCounts {
  uint64_t tss_before = 0, tss_kept = 0, tes_before = 0, tes_kept = 0;
};
PruneCounts prune_clusters(std::vector<TssTesCluster>& tss_clusters, std::vector<TssTesCluster>& tes_clusters,
                           std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support);

// TSS/TES variants of the run's transcripts from the clusters their kept
// reads joined, with the upstream exclusion, the cross-parent splice merge
// and the annotated identities; moves reads and counts, appends the new
// transcripts and end-variant rows to `models`, fills `merged_transcripts`.
// `config` is the run's effective clustering settings. Returns the variants
// and new transcripts created.
uint64_t create_end_variants(const EngineState& engine, const ClusteringConfig& config, EndRunModes modes,
                             std::vector<CompactRead>& reads, std::span<const uint8_t> full_length_flags,
                             std::vector<ReadEndSupport>& end_support, NovelModelSet& models,
                             IdMap& merged_transcripts);

// abundance.parquet: the non-zero counts ordered by gene, transcript, dataset.
Status write_abundance(const std::string& path, const AbundanceCounts& counts);
// small_rna_transcripts.json in the output directory, ascending by transcript id.
Status write_small_rna_transcripts(const SmallRnaTable& table, const std::string& output_dir);

}  // namespace quilvane
