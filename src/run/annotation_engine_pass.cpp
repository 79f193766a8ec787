// The per-BAM pass: one dataset's alignment file read into read records and
// handed to batch annotation. With a genome the records travel in chunks from
// a reader thread and are converted, with the alignment corrections, on all
// workers; without one the records are built on the workers in batches and
// cut into windows on a thread of their own. The junction
// pre-passes share the threaded body and only feed the run's junction groups.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/channel.h"
#include "core/interrupt.h"
#include "core/logger.h"
#include "core/memory_stats.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "ingest/terminal_rescue.h"
#include "io/genome_fasta.h"
#include "junctions/junction_groups.h"
#include "run/annotation_engine.h"
#include "run/annotation_engine_windows.h"

namespace quilvane {

namespace {

// Records per chunk of the reader thread. A real long read takes some 2 kB
// as a record, so the five chunks in flight (the one being read, those in
// the channel, the one being converted) hold some 10 MB.
constexpr size_t kChunkRecords = kPassChunkRecords;
constexpr size_t kChannelChunks = kPassChannelChunks;
// A main pass's batch may end only after a multiple of this many records.
constexpr uint64_t kBatchRecords = 5000;
// Chunks converted at once on the pool, and groups of them waiting to be
// handed on to the batches.
constexpr size_t kGroupChunks = 8;
constexpr size_t kConvertedGroups = 1;

// A chunk's reads as converted (none where a record was filtered out or
// failed), with each record's reference id and first aligned base.
struct ConvertedChunk {
  std::vector<std::optional<ReadRecord>> reads;
  std::vector<int32_t> targets;
  std::vector<int64_t> positions;
};
using ConvertedGroupChannel = BoundedChannel<std::vector<ConvertedChunk>>;

// The BAM's tail strand evidence: from the engine's cache when a pass read
// this path before (its counters started again), else read from the file,
// reported and cached. The cache is not locked while the file is read.
Result<std::shared_ptr<TailStrandEvidence>> pass_strand_evidence(const EngineState& engine,
                                                                 const std::string& bam_path,
                                                                 const std::string& dataset) {
  StrandEvidenceCache& cache = *engine.strand_evidence_cache;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.by_path.find(bam_path);
    if (found != cache.by_path.end()) {
      std::shared_ptr<TailStrandEvidence> evidence = found->second;
      evidence->stranded_by_tails = 0;
      evidence->stranded_by_genes = 0;
      evidence->locus_ambiguous = 0;
      return evidence;
    }
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<TailStrandEvidence> evidence,
                      collect_tail_strand_evidence(bam_path, engine.config.threads, engine.config.min_mapq,
                                                   *engine.index, engine.genome_path.value_or("")));
  const std::string agreement = one_decimal(evidence->agreement * 100.0);
  if (evidence->alignment_trusted)
    eprintln("[Quilvane] {}: alignment orientation agrees with poly(A) tails on {}% of {} tailed unspliced reads; "
             "orientation kept for reads without their own evidence",
             dataset, agreement, evidence->tailed_unspliced);
  else
    eprintln("[Quilvane] {}: alignment orientation agrees with poly(A) tails on only {}% of {} tailed unspliced "
             "reads; reads without a tail or clean splice motifs take the strand of the tailed reads or annotated "
             "gene covering them",
             dataset, agreement, evidence->tailed_unspliced);
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.by_path[bam_path] = evidence;
  return evidence;
}

ChimericSegment as_chimeric_segment(AlignmentSegment&& segment) {
  ChimericSegment out;
  out.read_name = std::move(segment.read_name);
  out.dataset = std::move(segment.dataset);
  out.chromosome = std::move(segment.chromosome);
  out.introns = std::move(segment.introns);
  out.ref_start = segment.ref_start;
  out.ref_end = segment.ref_end;
  out.query_start = static_cast<int32_t>(segment.query_start);
  out.query_end = static_cast<int32_t>(segment.query_end);
  out.read_length = static_cast<int32_t>(segment.read_length);
  out.reverse = segment.reverse;
  out.supplementary = segment.supplementary;
  out.mapq = segment.mapq;
  return out;
}

// Hands freed pages back to the system after every `kReleaseReads` reads
// annotated: the windows' lists, freed one after another, otherwise stay
// with the allocator's arenas of the threads that used them, and a run's
// peak grows by them (some 7 % at 8 M reads).
class ReleasePacer {
 public:
  void annotated(size_t reads) {
    since_ += reads;
    if (since_ < kReleaseReads) return;
    since_ = 0;
    return_free_memory();
  }

 private:
  static constexpr size_t kReleaseReads = 500000;
  size_t since_ = 0;
};

using window_detail::GapCutter;
using window_detail::SweepCutter;
using window_detail::Window;
using window_detail::WindowChannel;

// Annotates one window of a batch; a swept window carries its sites and
// hands the registration state on to the next.
Status annotate_window(BatchContext& context, Window& window, SweepRegistration& registration, ReleasePacer& pacer) {
  const WindowSites* sites = window.sites ? &*window.sites : nullptr;
  const size_t reads = window.reads.size();
  QV_TRY(annotate_batch(context, std::move(window.reads), sites, sites != nullptr ? &registration : nullptr));
  pacer.annotated(reads);
  return ok_status();
}

// A read that starts before the one read before it, in the file's reference
// order.
bool comes_before(int32_t target, int64_t start, int32_t last_target, int64_t last_start) {
  return target < last_target || (target == last_target && start < last_start);
}

// A file that declares coordinate order found out of order after a window
// was sent: that window could have been cut wrongly.
Status records_out_of_order(const std::string& bam_path, const ReadRecord& read, int64_t start,
                            std::span<const std::string> target_names, int32_t last_target, int64_t last_start) {
  return CoreError::make(ErrorKind::BamSamIo,
                         strfmt("{} declares coordinate order (SO:coordinate) but read {} at {}:{} comes after {}:{}; "
                                "sort the file",
                                bam_path, read.read_name, read.chromosome, start,
                                target_names[static_cast<size_t>(last_target)], last_start));
}

// The lowest start that the read of a record aligned from `aligned_start`,
// or of any record after it in coordinate order, can have once corrected;
// `reach` is correction_reach of the run's configuration.
int64_t lowest_corrected_start(const std::optional<RescueReach>& rescue, int32_t target, int64_t aligned_start,
                               int64_t reach) {
  const int64_t lowest = sat_sub(aligned_start, reach);
  return rescue ? std::min(lowest, rescue->lowest_start(target, aligned_start)) : lowest;
}

// The reads per window: the test switch's, else `kWindowReads`.
uint64_t reads_per_window(const Diagnostics& diagnostics) {
  return diagnostics.window_reads > 0 ? diagnostics.window_reads : kWindowReads;
}

// Records per batch built on the pool: the test switch's, else the loaders' own.
size_t record_batch(const BatchContext& context) {
  const uint64_t asked = context.run.diagnostics.record_batch;
  return asked > 0 ? static_cast<size_t>(std::min<uint64_t>(asked, kRecordBatch * 64)) : kRecordBatch;
}

// The file's reads in windows, sent in coordinate order. A file that declares
// coordinate order is cut as it is read. Any other file, or one found out of
// order before its first window was sent, is read whole and put in the order
// a stable coordinate sort gives (reference, position, reverse strand last,
// ties as in the file), so that it gives the tables of its sorted copy. A
// file found out of order after a window was sent fails: that window could
// have been cut wrongly. The records are built on the pool in batches of
// `batch_records`.
template <typename Cutter>
Status cut_windows(const BamFileTargets& targets, const EngineConfig& config, size_t batch_records, Cutter& cutter,
                   IdentityGateCounts& identity_gate, PassCounters* counts) {
  std::vector<ReadRecord> pending;       // the whole file, when it must be sorted
  std::vector<int32_t> pending_targets;  // the reference of each pending read
  bool streaming = targets.coordinate_sorted;
  int32_t last_target = -1;
  int64_t last_start = 0;
  std::vector<int32_t> streamed_targets;  // of the reads the cutter holds, while nothing was sent
  QV_TRY(stream_read_records(
      targets, config, /*keep_cigar_text=*/false, [&](ReadRecord& read, int32_t target) -> Status {
        if (streaming && comes_before(target, read.start, last_target, last_start)) {
          if (cutter.sent())
            return records_out_of_order(targets.bam_path, read, read.start, targets.target_names, last_target,
                                        last_start);
          streaming = false;
          QV_ASSIGN_OR_RETURN(pending, cutter.take_unsent());
          pending_targets = std::move(streamed_targets);
          streamed_targets = {};
        }
        last_target = target;
        last_start = read.start;
        if (!streaming) {
          pending_targets.push_back(target);
          pending.push_back(std::move(read));
          return ok_status();
        }
        if (!cutter.sent()) streamed_targets.push_back(target);
        else if (streamed_targets.capacity() != 0) streamed_targets = std::vector<int32_t>();  // its room too
        return cutter.add(std::move(read), target, last_start);
      },
      batch_records, &identity_gate, counts));
  if (streaming) return cutter.finish();

  std::vector<uint32_t> order(pending.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (pending_targets[a] != pending_targets[b]) return pending_targets[a] < pending_targets[b];
    if (pending[a].start != pending[b].start) return pending[a].start < pending[b].start;
    return pending[a].strand < pending[b].strand;
  });
  for (uint32_t i : order) {
    const int64_t start = pending[i].start;
    QV_TRY(cutter.add(std::move(pending[i]), pending_targets[i], start));
  }
  return cutter.finish();
}

// The windows are read and built on a thread of their own while the calling
// thread annotates the one before. Splice-site snapping looks further than
// the sweep; with it the windows end only where no read covers a gap.
Status annotate_in_windows(const BamFileTargets& targets, BatchContext& context, uint64_t window_reads) {
  QV_TRY(defer_annotation_rows(context.run));
  const EngineConfig& config = context.engine.config;
  const bool swept = !context.run.snap_context;
  WindowChannel channel(1);
  Status read_status = ok_status();
  std::thread reader;
  try {
    reader = std::thread([&] {
      name_current_thread("qv-windows-read");
      if (swept) {
        SweepCutter cutter(config, window_reads, targets.target_names, context.run.out_dir, channel);
        read_status = cut_windows(targets, config, record_batch(context), cutter, context.run.identity_gate,
                                  context.pass_counts);
      } else {
        GapCutter cutter(window_reads, window_gap(config), channel);
        read_status = cut_windows(targets, config, record_batch(context), cutter, context.run.identity_gate,
                                  context.pass_counts);
      }
      channel.close_sender();
    });
  } catch (const std::system_error& error) {
    return CoreError::make(ErrorKind::Io, strfmt("cannot start the window reader: {}", error.what()));
  }
  // Stopped (its next send fails) and joined on every way out, so the
  // reader never outlives the pass's state.
  struct Join {
    WindowChannel& channel;
    std::thread& thread;
    ~Join() {
      channel.close_receiver();
      if (thread.joinable()) thread.join();
    }
  } join{channel, reader};
  SweepRegistration registration;
  ReleasePacer pacer;
  while (std::optional<Window> window = channel.receive()) {
    QV_TRY(check_interrupt());
    QV_TRY(annotate_window(context, *window, registration, pacer));
  }
  reader.join();
  QV_TRY(read_status);
  return flush_deferred_annotation_rows(context.run);
}

// A main pass's batches on their way to annotation, which runs on a thread
// of its own while the next chunks are converted. A batch ends at the first
// multiple of kBatchRecords records where it holds `read_window` reads. In
// a file that declares coordinate order it goes in windows that carry the
// batch's decisions about their sites, as a dataset does without a genome,
// so that only a few windows' reads are held at once; otherwise it goes
// whole, and is joined before the next one goes. Records found out of order
// make the rest of the pass go whole from the batch where they showed, unless
// a window of that batch was sent already: then the pass fails.
class PassBatches {
  // `use` on the batch's cutter, whichever it is.
  template <typename Use>
  auto on_cutter(Use&& use) {
    return sweep_ ? use(*sweep_) : use(*gap_);
  }
  bool cutter_sent() { return on_cutter([](auto& cutter) { return cutter.sent(); }); }

 public:
  PassBatches(BatchContext& context, std::span<const std::string> target_names, std::string bam_path, bool windowed)
      : context_(context),
        target_names_(target_names),
        bam_path_(std::move(bam_path)),
        read_window_(context.engine.config.read_window),
        window_reads_(reads_per_window(context.run.diagnostics)),
        windowed_(windowed) {}
  PassBatches(const PassBatches&) = delete;
  PassBatches& operator=(const PassBatches&) = delete;
  ~PassBatches() {
    channel_.close_receiver();
    channel_.close_sender();
    if (windows_.joinable()) windows_.join();
    if (whole_.joinable()) whole_.join();
  }

  Status start() {
    if (!windowed_) return ok_status();
    try {
      windows_ = std::thread([this] {
        name_current_thread("qv-windows");
        annotate_windows();
      });
    } catch (const std::system_error& error) {
      return CoreError::make(ErrorKind::Io, strfmt("cannot start the batch annotation: {}", error.what()));
    }
    new_cutter();
    return ok_status();
  }

  // The read of a record aligned from `aligned_start` (1-based), which no
  // read from this one on starts before `lowest_start`: the alignment
  // corrections may have moved its start back, so the file's order is that
  // of the aligned starts.
  Status add(ReadRecord&& read, int32_t target, int64_t aligned_start, int64_t lowest_start) {
    ++batch_reads_;
    if (windowed_ && comes_before(target, aligned_start, last_target_, last_start_)) {
      if (cutter_sent())
        return records_out_of_order(bam_path_, read, aligned_start, target_names_, last_target_, last_start_);
      QV_TRY(go_whole());
    }
    last_target_ = target;
    last_start_ = aligned_start;
    if (!windowed_) {
      pending_.push_back(std::move(read));
      return ok_status();
    }
    return windowed(on_cutter([&](auto& cutter) { return cutter.add(std::move(read), target, lowest_start); }));
  }

  // After a multiple of kBatchRecords records: the batch goes once it
  // holds `read_window` reads.
  Status end_chunk() { return batch_reads_ >= read_window_ ? end_batch() : ok_status(); }

  // The last batch, then every annotation joined.
  Status finish() {
    if (batch_reads_ > 0) QV_TRY(end_batch());
    if (windowed_) QV_TRY(stop_windows());
    return join_whole();
  }

 private:
  void new_cutter() {
    const EngineConfig& config = context_.engine.config;
    sweep_.reset();
    gap_.reset();
    if (context_.run.snap_context)
      gap_.emplace(window_reads_, window_gap(config), channel_);
    else
      sweep_.emplace(config, window_reads_, target_names_, context_.run.out_dir, channel_);
  }

  Status end_batch() {
    const uint64_t reads = batch_reads_;
    batch_reads_ = 0;
    if (!windowed_) return hand_on_whole();
    if (reads > 0) {
      QV_TRY(windowed(on_cutter([](auto& cutter) { return cutter.finish(); })));
      new_cutter();
    }
    Window end;  // after no window, an empty batch
    end.ends_batch = true;
    if (!channel_.send(std::move(end)))
      return windowed(CoreError::make(ErrorKind::Interrupted, "the annotation of the windows stopped"));
    return ok_status();
  }

  // A failed send means the window annotation stopped: its error is the
  // pass's.
  Status windowed(Status status) {
    if (status.ok()) return status;
    channel_.close_sender();
    if (windows_.joinable()) windows_.join();
    if (window_error_) return std::move(*window_error_);
    return status;
  }

  // The batch's reads so far, and every later batch, go whole.
  Status go_whole() {
    QV_ASSIGN_OR_RETURN(pending_, on_cutter([](auto& cutter) { return cutter.take_unsent(); }));
    sweep_.reset();
    gap_.reset();
    windowed_ = false;
    return stop_windows();
  }

  Status stop_windows() {
    channel_.close_sender();
    if (windows_.joinable()) windows_.join();
    if (window_error_) return std::move(*window_error_);
    return ok_status();
  }

  Status join_whole() {
    if (whole_.joinable()) whole_.join();
    Status status = std::move(whole_status_);
    whole_status_ = ok_status();
    return status;
  }

  Status hand_on_whole() {
    QV_TRY(join_whole());
    std::vector<ReadRecord> batch = std::move(pending_);
    pending_ = std::vector<ReadRecord>();
    try {
      whole_ = std::thread([this, batch = std::move(batch)]() mutable {
        name_current_thread("qv-batch");
        whole_status_ = annotate_batch(context_, std::move(batch));
      });
    } catch (const std::system_error& error) {
      return CoreError::make(ErrorKind::Io, strfmt("cannot start the batch annotation: {}", error.what()));
    }
    return ok_status();
  }

  // The annotating thread of the windows: the transcript and exon rows of a
  // batch wait for its last window, as a dataset's do without a genome.
  void annotate_windows() {
    PipelineRun& run = context_.run;
    ReleasePacer pacer;
    SweepRegistration registration;
    bool open = false;
    while (std::optional<Window> window = channel_.receive()) {
      Status status = [&]() -> Status {
        QV_TRY(check_interrupt());
        if (!open && !window->reads.empty()) {
          QV_TRY(defer_annotation_rows(run));
          registration = SweepRegistration();
          open = true;
        }
        if (window->ends_batch && !open) return annotate_batch(context_, {});  // a batch without reads
        if (!window->reads.empty()) QV_TRY(annotate_window(context_, *window, registration, pacer));
        if (window->ends_batch && open) {
          open = false;
          QV_TRY(flush_deferred_annotation_rows(run));
        }
        return ok_status();
      }();
      if (!status.ok()) {
        window_error_ = std::move(status);
        channel_.close_receiver();
        return;
      }
    }
  }

  BatchContext& context_;
  std::span<const std::string> target_names_;
  std::string bam_path_;
  uint64_t read_window_;
  uint64_t window_reads_;
  bool windowed_;
  uint64_t batch_reads_ = 0;
  int32_t last_target_ = -1;
  int64_t last_start_ = 0;
  // Whole batches: the one filling, and the thread annotating the one before.
  std::vector<ReadRecord> pending_;
  std::thread whole_;
  Status whole_status_ = ok_status();
  // Windows: the cutter of the batch filling, and the thread annotating.
  WindowChannel channel_{1};
  std::optional<SweepCutter> sweep_;
  std::optional<GapCutter> gap_;
  std::thread windows_;
  std::optional<Status> window_error_;  // written by the annotating thread before it ends
};

// What a threaded pass does with its reads. A main pass annotates them in
// batches; a junction pre-pass (a set before its apply phase) only feeds the
// set, keeps no reads or segments, prints no summary and counts its strand
// decisions apart, so that the run's strand figures are those of the main
// passes.
struct PassPlan {
  std::shared_ptr<JunctionGroupSet> junction_groups;
  StrandCounters* strand_counts = nullptr;
  bool strand_trace = false;
  BatchContext* batches = nullptr;  // the main pass's run; null in a pre-pass
  GenomeJudgement* genome = nullptr;  // the run's
};


// With a genome: strand evidence, correction indexes, worker slots, then the
// records streamed from the reader thread chunk by chunk; results keep the
// records' order and batches are cut after multiples of kBatchRecords
// records.
Status run_threaded_pass(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                         const PassPlan& plan) {
  const EngineConfig& config = engine.config;
  const bool pre_pass = plan.batches == nullptr;

  std::shared_ptr<TailStrandEvidence> evidence;
  if (config.infer_strand_from_polya) {
    QV_ASSIGN_OR_RETURN(evidence, pass_strand_evidence(engine, bam_path, dataset));
  }

  ReadSettings settings =
      build_read_settings(config, *engine.genome_path, *engine.index, engine.known_junctions, evidence);
  settings.junction_groups = plan.junction_groups;
  settings.strand_counts = plan.strand_counts;
  settings.strand_trace = plan.strand_trace;
  // Terminal exons placed from soft clips count for the main pass only.
  settings.terminal_exon_counts = pre_pass ? nullptr : &plan.batches->run.terminal_exon_counts;
  settings.identity_gate = pre_pass ? nullptr : &plan.batches->run.identity_gate;
  QV_ASSIGN_OR_RETURN(BamPassReader reader, open_bam_reader(bam_path, std::move(settings)));
  reader.collect_segments = config.detect_fusions && !pre_pass;
  if (reader.collect_segments && config.fusion_spliced_joins)
    reader.gene_spans = std::make_shared<const GeneSpanIndex>(build_gene_span_index(*engine.index, reader.target_names));

  WorkerPool& pool = global_pool();
  QV_ASSIGN_OR_RETURN(std::vector<WorkerSlot> slots, make_worker_slots(reader, pool.size()));
  QV_ASSIGN_OR_RETURN(BamFile file, open_pass_records(bam_path, config.threads, reader.read_settings.genome_path));
  GenomeJudgement scratch_judgement;  // for a pass outside a run
  GenomeJudgement& judgement = plan.genome != nullptr ? *plan.genome : scratch_judgement;
  PassGenomeJudge judge = make_pass_judge(judgement, reader);
  judge.apply(slots);

  PassCounters own_counters;
  PassCounters& counters = !pre_pass && plan.batches->pass_counts ? *plan.batches->pass_counts : own_counters;
  const bool windowed = !pre_pass && file.coordinate_sorted() && !plan.batches->run.diagnostics.novel_site_trace;
  std::optional<RescueReach> reach;
  if (windowed && reader.genome && reader.read_settings.rescue_index)
    reach.emplace(*reader.read_settings.rescue_index, reader.target_names);
  const int64_t other_corrections_reach = correction_reach(config);
  std::optional<PassBatches> batches;
  if (!pre_pass) {
    batches.emplace(*plan.batches, reader.target_names, bam_path, windowed);
    QV_TRY(batches->start());
  }
  if (pre_pass) {
    // As in a main pass, a group of chunks is judged before the records of
    // the group before it are built: their stretches then have what the
    // records after them told, as far ahead as the main pass looks (a
    // stretch judged here keeps its verdict there).
    std::vector<RecordChunk> gathered, held;
    auto build_held = [&] {
      for (const RecordChunk& chunk : held) judge.settle(chunk);
      for (const RecordChunk& chunk : held) annotate_record_chunk(chunk, slots, config, dataset, counters, pool);
      held.clear();  // released unread
    };
    auto judge_gathered = [&] {
      for (const RecordChunk& chunk : gathered) judge.judge(chunk, reader.target_names, slots, pool);
      build_held();
      held = std::move(gathered);
      gathered.clear();
    };
    QV_TRY(stream_record_chunks(std::move(file), kChunkRecords, kChannelChunks, [&](RecordChunk& chunk) -> Status {
      QV_TRY(check_interrupt());
      counters.records_read.fetch_add(chunk.size(), std::memory_order_relaxed);
      QV_TRY(check_record_positions(chunk, reader.target_names));
      gathered.push_back(std::move(chunk));
      if (gathered.size() == kGroupChunks) judge_gathered();
      return ok_status();
    }));
    judge_gathered();
    build_held();
    report_genome_pass(judgement, reader, judge);
    return ok_status();
  }

  // The chunks are converted on a thread of their own, several at once,
  // while this one hands the reads of the chunks before on to the batches:
  // the pool is then neither left waiting for the hand-over nor woken for
  // each chunk alone. The chunks keep the file's order.
  ConvertedGroupChannel converted_groups(kConvertedGroups);
  Status conversion = ok_status();
  std::thread converter;
  try {
    converter = std::thread([&] {
      name_current_thread("qv-convert");
      std::vector<RecordChunk> gathered;
      // The group judged before `gathered`, built once `gathered` is judged
      // too: a record's later stretches, and the stretch of a record without
      // bases, then have what the records after it told.
      std::vector<RecordChunk> held;
      auto build_held = [&]() -> Status {
        if (held.empty()) return ok_status();
        std::vector<ConvertedChunk> group(held.size());
        for (const RecordChunk& chunk : held) judge.settle(chunk);
        if (reader.collect_segments)
          for (const RecordChunk& chunk : held) append_pass_segments(reader, collect_chunk_segments(chunk, reader, dataset));
        std::vector<std::vector<std::optional<ReadRecord>>> reads =
            annotate_record_chunks(std::span<const RecordChunk>(held), slots, config, dataset, counters, pool);
        for (size_t c = 0; c < held.size(); ++c) {
          const RecordChunk& chunk = held[c];
          ConvertedChunk& out = group[c];
          out.reads = std::move(reads[c]);
          out.targets.resize(chunk.size());
          out.positions.resize(chunk.size());
          for (size_t i = 0; i < chunk.size(); ++i) {
            out.targets[i] = chunk.target(i);
            out.positions[i] = chunk.position(i);
          }
        }
        held.clear();
        if (!converted_groups.send(std::move(group)))
          return CoreError::make(ErrorKind::Interrupted, "the hand-over of the converted reads stopped");
        return ok_status();
      };
      auto convert_gathered = [&](bool last) -> Status {
        // A chunk with a record past the supported positions ends the pass
        // after the chunks before it.
        Status checked = ok_status();
        size_t usable = gathered.size();
        for (size_t c = 0; c < gathered.size() && checked.ok(); ++c) {
          counters.records_read.fetch_add(gathered[c].size(), std::memory_order_relaxed);
          checked = check_record_positions(gathered[c], reader.target_names);
          if (!checked.ok()) usable = c;
        }
        // Judged chunk by chunk in file order, as in a pre-pass, before any
        // record of the group before is built.
        for (size_t c = 0; c < usable; ++c) judge.judge(gathered[c], reader.target_names, slots, pool);
        QV_TRY(build_held());
        held.assign(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.begin() + usable));
        gathered.clear();
        if (last || !checked.ok()) QV_TRY(build_held());
        return checked;
      };
      conversion = stream_record_chunks(std::move(file), kChunkRecords, kChannelChunks, [&](RecordChunk& chunk) -> Status {
        gathered.push_back(std::move(chunk));
        return gathered.size() < kGroupChunks ? ok_status() : convert_gathered(false);
      });
      // The chunks read before the file ended, or failed, go on as they
      // would one by one; the failure is the pass's all the same.
      Status rest = convert_gathered(true);
      if (conversion.ok()) conversion = std::move(rest);
      converted_groups.close_sender();
    });
  } catch (const std::system_error& error) {
    return CoreError::make(ErrorKind::Io, strfmt("cannot start the record conversion: {}", error.what()));
  }
  // Stopped (its next send fails) and joined on every way out, so the
  // converter never outlives the pass's state.
  struct JoinConverter {
    ConvertedGroupChannel& channel;
    std::thread& thread;
    ~JoinConverter() {
      channel.close_receiver();
      if (thread.joinable()) thread.join();
    }
  } join_converter{converted_groups, converter};
  uint64_t records_seen = 0;  // filtered ones included; batches end after multiples of kBatchRecords
  while (std::optional<std::vector<ConvertedChunk>> group = converted_groups.receive()) {
    QV_TRY(check_interrupt());
    for (ConvertedChunk& chunk : *group) {
      for (size_t i = 0; i < chunk.reads.size(); ++i) {
        if (!chunk.reads[i]) continue;
        const int32_t target = chunk.targets[i];
        const int64_t aligned_start = chunk.positions[i];
        const int64_t lowest_start = lowest_corrected_start(reach, target, aligned_start, other_corrections_reach);
        QV_TRY(batches->add(std::move(*chunk.reads[i]), target, aligned_start, lowest_start));
      }
      records_seen += chunk.reads.size();
      if (records_seen % kBatchRecords == 0) QV_TRY(batches->end_chunk());
    }
  }
  // The channel ends once every chunk was sent or the conversion failed: a
  // failure comes after the chunks before it were handed on.
  converter.join();
  QV_TRY(conversion);
  report_genome_pass(judgement, reader, judge);
  // The file's last records end a stretch of their own.
  if (records_seen % kBatchRecords != 0) QV_TRY(batches->end_chunk());
  QV_TRY(batches->finish());

  eprintln("[Quilvane] Processed {} records: {} passed QC, {} filtered, {} errors ({} threads)",
           counters.records_read.load(), counters.passed.load(), counters.filtered.load(), counters.errors.load(),
           pool.size());
  if (reader.read_settings.small_rna_table)
    eprintln("[Quilvane] Small RNAs: {} reads of annotated small RNAs", counters.small_rna_reads.load());
  if (reader.genome)
    eprintln("[Quilvane] Splice junctions: {} corrected, {} non-canonical remaining", counters.corrections.load(),
             counters.noncanonical_remaining.load());
  const uint64_t insertions = counters.micro_insertions.load(), deletions = counters.micro_deletions.load();
  if (config.correct_microindels && (insertions != 0 || deletions != 0))
    eprintln("[Quilvane] Microindel correction: {} insertions, {} deletions absorbed (\u2264{}bp)", insertions,
             deletions, config.max_indel_size);

  slots.clear();
  if (evidence && !evidence->alignment_trusted)
    eprintln("[Quilvane] {}: reads without their own strand evidence stranded from covering tailed reads: {}, from "
             "the annotated gene: {}, set aside as ambiguous or unsupported: {}",
             dataset, evidence->stranded_by_tails.load(), evidence->stranded_by_genes.load(),
             evidence->locus_ambiguous.load());

  if (config.detect_fusions) {
    std::vector<AlignmentSegment> segments = take_pass_segments(reader);
    std::lock_guard<std::mutex> lock(engine.chimeric_segments->mutex);
    std::vector<ChimericSegment>& kept = engine.chimeric_segments->segments;
    kept.reserve(kept.size() + segments.size());
    for (AlignmentSegment& segment : segments) kept.push_back(as_chimeric_segment(std::move(segment)));
  }
  return ok_status();
}

// A junction pre-pass: the set's phase says whether the reads' introns are
// counted or scored.
Status junction_pre_pass(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                         std::shared_ptr<JunctionGroupSet> set, bool strand_trace, GenomeJudgement& genome) {
  if (!engine.genome_path) {
    // Without a genome nothing reaches the set; the file is still read, so a
    // broken one fails here as in its main pass.
    QV_ASSIGN_OR_RETURN(BamFileTargets targets, open_bam_file(bam_path));
    return stream_read_records(targets, engine.config, /*keep_cigar_text=*/false,
                               [](ReadRecord&, int32_t) { return ok_status(); });
  }
  StrandCounters scratch;
  PassPlan plan;
  plan.junction_groups = std::move(set);
  plan.strand_counts = &scratch;
  plan.strand_trace = strand_trace;
  plan.genome = &genome;
  return run_threaded_pass(engine, bam_path, dataset, plan);
}

// Without a genome: no strand evidence, corrections, segments or summary
// lines; the dataset's batch handed on in windows. The novel-site trace lists
// a batch's sites in the order of its hash tables, so with it the dataset
// stays one batch in file order. The records are still counted, so that a
// dataset that keeps none can say how many were unmapped.
Status process_bam_sequential(const std::string& bam_path, BatchContext& context) {
  QV_ASSIGN_OR_RETURN(BamFileTargets targets, open_bam_file(bam_path));
  const Diagnostics& diagnostics = context.run.diagnostics;
  PassCounters own_counters;
  PassCounters& counters = context.pass_counts != nullptr ? *context.pass_counts : own_counters;
  BatchContext counted = context;
  counted.pass_counts = &counters;
  if (!diagnostics.novel_site_trace) {
    QV_TRY(annotate_in_windows(targets, counted, reads_per_window(diagnostics)));
  } else {
    // The CIGAR texts play no part in annotation, so they are never built.
    QV_ASSIGN_OR_RETURN(std::vector<ReadRecord> reads,
                        load_read_records(targets, context.engine.config, /*keep_cigar_text=*/false,
                                          record_batch(context), &context.run.identity_gate, &counters));
    QV_TRY(annotate_batch(context, std::move(reads)));
  }
  return ok_status();
}

}  // namespace

int64_t window_gap(const EngineConfig& config) {
  const int64_t widest = std::max({config.max_splice_dist, config.max_extended_snap, config.novel_site_window,
                                   config.junction_consensus_window, int64_t{0}});
  return std::max<int64_t>(sat_add(widest, 1), 100);
}

int64_t correction_reach(const EngineConfig& config) {
  // A correction that is off moves nothing, however wide its window.
  int64_t widest = 128;
  if (config.splice_realign_window >= 1) widest = std::max(widest, config.splice_realign_window);
  if (config.correct_sj) widest = std::max(widest, config.sj_correction_window.value_or(config.max_splice_dist));
  if (config.junction_indel_min > 0) widest = std::max(widest, static_cast<int64_t>(config.junction_indel_max));
  if (config.junction_hmm) widest = std::max(widest, config.junction_hmm_window);
  return sat_add(widest, widest);
}

GeneSpanIndex build_gene_span_index(const AnnotationIndex& index, std::span<const std::string> chromosomes) {
  GeneSpanIndex spans;
  uint32_t number = 0;
  std::unordered_set<std::string_view> seen;
  for (const std::string& chromosome : chromosomes) {
    // A name listed twice would give its genes a second number each.
    if (!seen.insert(chromosome).second) continue;
    index.gene_trees.visit(chromosome, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                           [&](const GeneSpan& gene) { spans.add(chromosome, gene.start, gene.end, number++); });
  }
  spans.build();
  return spans;
}

void warn_if_identity_gate_removed_most(double min_identity, const IdentityGateCounts& gate) {
  const uint64_t records = gate.records.load(), removed = gate.removed.load();
  if (removed <= records / 2) return;
  log_warn("[Quilvane] Warning: min_identity {} removed {} of {} records (identity counts soft-clipped and inserted "
           "bases against the read's length); lower min_identity for reads with long soft clips or adapters",
           shortest_decimal(min_identity), removed, records);
}


Status process_bam(const std::string& bam_path, BatchContext& context) {
  if (!context.engine.genome_path) return process_bam_sequential(bam_path, context);
  PassPlan plan;
  plan.junction_groups = context.run.junction_groups;
  plan.strand_counts = &context.run.strand_counts;
  plan.strand_trace = context.run.diagnostics.strand_trace;
  plan.batches = &context;
  plan.genome = &context.run.genome;
  return run_threaded_pass(context.engine, bam_path, *context.dataset, plan);
}

Status collect_junction_introns(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                                std::shared_ptr<JunctionGroupSet> set, bool strand_trace, GenomeJudgement& genome) {
  return junction_pre_pass(engine, bam_path, dataset, std::move(set), strand_trace, genome);
}

Status score_junction_introns(const EngineState& engine, const std::string& bam_path, const std::string& dataset,
                              std::shared_ptr<JunctionGroupSet> set, bool strand_trace, GenomeJudgement& genome) {
  return junction_pre_pass(engine, bam_path, dataset, std::move(set), strand_trace, genome);
}

}  // namespace quilvane
