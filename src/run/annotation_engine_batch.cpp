// Batch annotation: a batch of read records is numbered, classified in
// parallel against the index (after junction consensus, site snapping and
// the ordered registration of open splice sites), spilled to disk as
// observed rows and kept as compact reads; its novel models and counts join
// the run's and its new annotation rows are streamed out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "classify/transcript_classifier.h"
#include "classify/vertex_matching.h"
#include "core/attribute_interner.h"
#include "core/logger.h"
#include "core/memory_stats.h"
#include "core/path_join.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/annotation_rows.h"
#include "io/observed_spill.h"
#include "io/table_files.h"
#include "run/annotation_engine.h"

namespace quilvane {

namespace {

// What one chunk's classification produced besides its rows, which go
// straight to the reads' slots of the batch: the annotation rows of its
// reads in read order (gene, transcript, exon lists), the registry records
// and the failed reads.
struct ChunkResult {
  ClassificationOutputs outputs;
  std::array<std::vector<AnnotationRow>, 3> annotation_rows;
  // The rows' keys per list while the chunk runs, so that a row repeated
  // within the chunk is dropped as it is made; the batch then keeps the
  // first of each key over all chunks, list by list.
  std::array<AnnotationKeySet, 3> row_keys;
  std::vector<FailedRead> failed;
};

void append_rows(std::vector<AnnotationRow>& from, std::vector<AnnotationRow>& to) {
  if (from.empty()) return;
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

std::string_view text_view(const SharedText& text) { return text ? std::string_view(*text) : std::string_view(); }

void append_new_rows(std::vector<AnnotationRow>& from, std::vector<AnnotationRow>& to, AnnotationKeySet& keys) {
  for (AnnotationRow& row : from)
    if (keys.insert(row.id, text_view(row.attribute), text_view(row.value))) to.push_back(std::move(row));
  from.clear();
}

template <typename Map>
const typename Map::mapped_type* find_entry(const Map* map, std::string_view chromosome) {
  if (map == nullptr || map->empty()) return nullptr;
  auto found = map->find(chromosome);
  return found == map->end() ? nullptr : &found->second;
}

std::optional<int64_t> parse_support(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_signed_decimal(*text);
}

// Classifies the reads into their slots of `rows`; `accepted` marks the
// slots that hold a row.
void classify_chunk(const EngineState& engine, std::span<ReadRecord> reads, std::span<ObservedRead> rows,
                    std::span<uint8_t> accepted, const SharedText& dataset, const SiteConsensusMap* consensus,
                    const SiteSnapMap& snaps, ChunkResult& result) {
  const AnnotationIndex& index = *engine.index;
  NovelRegistry& registry = *engine.registry;
  const bool settled_by_sequence = engine.config.sequence_settled_sites;
  for (size_t slot = 0; slot < reads.size(); ++slot) {
    ReadRecord& read = reads[slot];
    const SiteConsensusEntry* consensus_entry = find_entry(consensus, read.chromosome);
    const SiteSnapEntry* snap_entry = find_entry(&snaps, read.chromosome);
    result.outputs.read_ordinal = read.read_index;
    const SnappedPositions snapped = apply_site_snaps(read, snap_entry, settled_by_sequence);
    ChainClassification classified;
    if (snapped.count >= 2 && snapped.count % 2 == 0) {
      ReadChain chain;
      chain.chromosome = read.chromosome;
      chain.positions = snapped.positions().first(snapped.count);
      chain.minus = read.strand == 1;
      chain.consensus = SiteConsensusLookup(consensus_entry);
      chain.realigned_mask = read.ambiguous_mask;
      chain.settled_mask = snapped.settled_mask;
      chain.small_rna = read.small_rna ? 1 : 0;
      classified = classify_read_chain(chain, index, registry, result.outputs);
      result.outputs.vertex_gene_links.clear();  // the run has no use for them
    }
    // A chain the classification refuses (no positions, or an odd count) is
    // a failed read, not a failed batch.
    if (classified.n_exons == 0) {
      result.failed.push_back(FailedRead{*dataset, read.read_name, static_cast<uint64_t>(read.read_length)});
      continue;
    }
    ObservedRead& row = rows[slot];
    accepted[slot] = 1;
    row.read_name = std::move(read.read_name);
    row.dataset = dataset;
    row.gene_id = classified.gene_id;
    row.transcript_id = classified.transcript_id;
    row.chromosome = read.chromosome;
    row.start_pos = classified.five_prime_pos;
    row.end_pos = classified.three_prime_pos;
    row.minus = classified.minus != 0;
    row.read_length = read.read_length;
    row.n_exons = classified.n_exons;
    row.start_vertex = classified.start_vertex;
    row.end_vertex = classified.end_vertex;
    row.start_exon = classified.start_edge;
    row.end_exon = classified.end_edge;
    row.start_delta = classified.start_match;
    row.end_delta = classified.end_match;
    row.fraction_as = read.end_a_fraction;
    row.custom_label = std::move(read.custom_label);
    row.allelic_label = std::move(read.allelic_label);
    row.start_support = parse_support(read.start_support);
    row.end_support = parse_support(read.end_support);
    row.polya_evidence = std::move(read.priming);
    row.polya_length = read.pt_length;
    row.max_splice_shift = classified.max_site_shift;
    row.cap_signature = read.cap_signature;
    if (read.clip_tail_length) row.polya_softclip = static_cast<int64_t>(*read.clip_tail_length);
    row.introns = std::move(classified.inner_positions);
    row.read_idx = read.read_index;
    row.long_three_prime_clip = read.remote_tail;
    row.hint_flags = classified.category_flags;
    row.unique_parent = classified.ism_parent;
    append_new_rows(classified.gene_rows, result.annotation_rows[0], result.row_keys[0]);
    append_new_rows(classified.transcript_rows, result.annotation_rows[1], result.row_keys[1]);
    append_new_rows(classified.exon_rows, result.annotation_rows[2], result.row_keys[2]);
  }
  result.row_keys = {};
}

// Appends the chunk's trace rows to chain_assignment.tsv, writing the header
// when the file is new.
Status append_chain_trace(const std::string& output_dir, const std::vector<std::string>& rows) {
  const std::string path = join_path(output_dir, results_files::kChainAssignment);
  struct stat info;
  const bool existed = ::stat(path.c_str(), &info) == 0;
  std::string text;
  if (!existed)
    text += "stage\tchrom\tstrand\tn_exons\traw_internal\tlocked\toutcome\ttranscript_id\tgene_id\toffsets\t"
            "max_offset\tn_shifted\trunner_up\trunner_up_total\tmargin\n";
  for (const std::string& row : rows) {
    text += row;
    text += '\n';
  }
  return append_to_file(path, text);
}

std::string megabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::string gigabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// The per-batch memory estimate of QUILVANE_DEBUG_MEM.
void print_heap_line(const PipelineRun& run, const NovelRegistry& registry) {
  uint64_t transcripts = 0;
  for (const NovelTranscript& t : run.models.novel_transcripts)
    transcripts += sizeof(NovelTranscript) + (t.jn_path ? t.jn_path->capacity() : 0);
  const uint64_t locations = run.models.novel_locations.size() * sizeof(NovelLocation);
  uint64_t gene_dict = 0;
  registry.novel_genes.for_each([&](const GeneKey& key, const NovelGene& gene) {
    gene_dict += 120 + key.chromosome.capacity() + gene.chromosome.capacity();
  });
  const uint64_t figures[] = {
      run.reads.size() * sizeof(CompactRead),
      transcripts,
      run.models.novel_edges.size() * 32ull,
      locations,
      0,  // the abundance is counted from the compact reads after the passes
      run.written_annotation_keys.size() * 32ull,
      registry.novel_vertices.size() * 64ull,
      registry.novel_edges.size() * 40ull,
      gene_dict,
  };
  uint64_t tracked = 0;
  for (uint64_t figure : figures) tracked += figure;
  std::string live;
  AllocatorStats stats;
  if (read_allocator_stats(stats))
    live = strfmt(" live={}G rss={}G", gigabytes(stats.allocated), gigabytes(stats.resident));
  eprintln("[Quilvane][heap] cores={}M novel_tx={}M novel_edges={}M novel_locs={}M abundance={}M annots={}M "
           "vtx_dict={}M edge_dict={}M gene_dict={}M | tracked={}G{}",
           megabytes(figures[0]), megabytes(figures[1]), megabytes(figures[2]), megabytes(figures[3]),
           megabytes(figures[4]), megabytes(figures[5]), megabytes(figures[6]), megabytes(figures[7]),
           megabytes(figures[8]), gigabytes(tracked), live);
}

std::string positions_text(const std::vector<int64_t>& positions) {
  std::string text;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(positions[i]);
  }
  return text;
}

Status write_quant_reads(StreamedTableWriter& writer, std::span<const ReadRecord> reads, const std::string& dataset) {
  Table table(writer.schema());
  for (TableColumn& column : table.columns) column.reserve(1024);
  for (const ReadRecord& read : reads) {
    table[0].append_string(dataset);
    table[1].append_string(read.chromosome);
    table[2].append_string(read.strand == 1 ? "-" : "+");
    table[3].append_string(positions_text(read.positions));
    if (read.end_a_fraction) table[4].append_float64(*read.end_a_fraction); else table[4].append_null();
    if (read.priming) table[5].append_bool(read.priming->has_pas_signal); else table[5].append_null();
  }
  return writer.write(table);
}

// Grows a vector's capacity geometrically, so that many batches do not each
// reallocate the whole run's list.
template <typename T>
void reserve_for(std::vector<T>& list, size_t more) {
  const size_t needed = list.size() + more;
  if (needed > list.capacity()) list.reserve(std::max(needed, list.capacity() * 2));
}

}  // namespace

AnnotationKeySet::Fingerprint AnnotationKeySet::fingerprint(int64_t id, std::string_view attribute,
                                                            std::string_view value) {
  Fingerprint key;
  key.first =
      hash_combine(hash_combine(hash_mix(static_cast<uint64_t>(id)), hash_text(attribute)), hash_text(value));
  // A second, independent hash over the same fields, lengths included, eight
  // bytes at a time.
  uint64_t second = 0xcbf29ce484222325ULL;
  auto feed = [&second](uint64_t word) { second = hash_mix(second ^ word) * 0x100000001b3ULL; };
  auto feed_text = [&](std::string_view text) {
    feed(text.size());
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      feed(word);
    }
    if (at < text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + at, text.size() - at);
      feed(word);
    }
  };
  feed(static_cast<uint64_t>(id));
  feed_text(attribute);
  feed_text(value);
  key.second = hash_mix(second) | 1;
  return key;
}

namespace {

// A fingerprint's home slot in a table of `slots`: its first hash without the
// top bits, which pick the written keys' shard, scaled to the table.
size_t home_slot(uint64_t first, size_t slots) {
  return static_cast<size_t>((static_cast<unsigned __int128>(first << 6) * slots) >> 64);
}

}  // namespace

bool AnnotationKeySet::insert(const Fingerprint& key) {
  if ((count_ + 1) * 5 > slots_.size() * 4) grow();
  const size_t size = slots_.size();
  const uint32_t second = static_cast<uint32_t>(key.second);  // odd, so never 0
  for (size_t at = home_slot(key.first, size);; at = at + 1 == size ? 0 : at + 1) {
    Slot& slot = slots_[at];
    if (slot.second == 0) {
      slot.first = key.first;
      slot.second = second;
      ++count_;
      return true;
    }
    if (slot.first == key.first && slot.second == second) return false;
  }
}

void AnnotationKeySet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() + old.size() / 2, Slot{});
  const size_t size = slots_.size();
  for (const Slot& slot : old) {
    if (slot.second == 0) continue;
    size_t at = home_slot(slot.first, size);
    while (slots_[at].second != 0) at = at + 1 == size ? 0 : at + 1;
    slots_[at] = slot;
  }
}

std::vector<uint8_t> WrittenKeySet::insert_rows(std::span<const AnnotationRow> rows) {
  std::vector<uint8_t> fresh(rows.size(), 0);
  if (rows.empty()) return fresh;
  WorkerPool& pool = global_pool();
  std::vector<AnnotationKeySet::Fingerprint> keys(rows.size());
  pool.parallel_for(0, rows.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      keys[i] = AnnotationKeySet::fingerprint(rows[i].id, text_view(rows[i].attribute), text_view(rows[i].value));
  });
  // The rows of each shard, in row order (a counting sort by shard).
  auto shard_of = [](const AnnotationKeySet::Fingerprint& key) { return static_cast<size_t>(key.first >> 58); };
  std::array<size_t, kShards + 1> starts{};
  for (const auto& key : keys) ++starts[shard_of(key) + 1];
  for (size_t s = 0; s < kShards; ++s) starts[s + 1] += starts[s];
  std::vector<size_t> order(rows.size());
  {
    std::array<size_t, kShards> next{};
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    for (size_t i = 0; i < keys.size(); ++i) order[next[shard_of(keys[i])]++] = i;
  }
  pool.parallel_for(0, kShards, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s)
      for (size_t k = starts[s]; k < starts[s + 1]; ++k) fresh[order[k]] = shards_[s].insert(keys[order[k]]) ? 1 : 0;
  });
  return fresh;
}

size_t WrittenKeySet::size() const {
  size_t total = 0;
  for (const AnnotationKeySet& shard : shards_) total += shard.size();
  return total;
}

PendingSpill::~PendingSpill() {
  if (thread_.joinable()) thread_.join();
}

Status PendingSpill::start(StreamedTableWriter& writer, std::shared_ptr<const std::vector<ObservedRead>> rows) {
  QV_TRY(wait());
  thread_ = std::thread([this, &writer, rows = std::move(rows)]() mutable {
    name_current_thread("qv-spill");
    status_ = spill_observed_rows(writer, *rows);
    rows.reset();
  });
  return ok_status();
}

Status PendingSpill::wait() {
  if (thread_.joinable()) thread_.join();
  Status status = std::move(status_);
  status_ = ok_status();
  return status;
}

PendingAnnotationRows::~PendingAnnotationRows() {
  if (thread_.joinable()) thread_.join();
}

Status PendingAnnotationRows::start(std::function<Status()> write) {
  QV_TRY(wait());
  // Kept here rather than moved into the thread: a thread that cannot start
  // takes its closure with it, and the rows are then written on this one.
  write_ = std::move(write);
  try {
    thread_ = std::thread([this] {
      name_current_thread("qv-rows");
      status_ = write_();
    });
  } catch (const std::system_error&) {
    Status written = write_();
    write_ = nullptr;
    return written;
  }
  return ok_status();
}

Status PendingAnnotationRows::wait() {
  if (thread_.joinable()) thread_.join();
  write_ = nullptr;
  Status status = std::move(status_);
  status_ = ok_status();
  return status;
}

namespace {

std::string deferred_annotation_path(const PipelineRun& run, size_t kind) {
  return join_path(run.out_dir, kind == 0 ? "annotations.transcript_rows.tmp" : "annotations.exon_rows.tmp");
}

}  // namespace

Status defer_annotation_rows(PipelineRun& run) {
  QV_TRY(run.pending_annotation_rows.wait());
  for (size_t kind = 0; kind < 2; ++kind) {
    QV_ASSIGN_OR_RETURN(StreamedTableWriter writer,
                        open_table_writer(deferred_annotation_path(run, kind), annotations_schema()));
    run.deferred_annotation_writers[kind] = std::move(writer);
  }
  return ok_status();
}

Status flush_deferred_annotation_rows(PipelineRun& run) {
  QV_TRY(run.pending_annotation_rows.wait());
  for (size_t kind = 0; kind < 2; ++kind) {
    std::optional<StreamedTableWriter>& deferred = run.deferred_annotation_writers[kind];
    if (!deferred) continue;
    const std::string path = deferred->path();
    QV_TRY(close_table_writer(std::move(*deferred)));
    deferred.reset();
    QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
    while (true) {
      QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
      if (!batch) break;
      QV_TRY(run.annotation_writer.write(*batch));
    }
    ::unlink(path.c_str());
  }
  return ok_status();
}

// A sweep window's open sites: its candidates matched as the reads hold
// them (settled, open or both), in candidate order.
std::vector<OpenSite> open_window_sites(const WindowSites& sites, const SiteConsensusMap* consensus,
                                        const SpliceVertexMatcher& match, WorkerPool& pool) {
  constexpr size_t kCandidatesPerTask = 4096;
  std::vector<OpenSite> open;
  for (const auto& [name, candidates] : sites.candidates) {
    const std::string_view chromosome = name;
    const SiteConsensusEntry* entry = find_entry(consensus, chromosome);
    const size_t tasks = (candidates.size() + kCandidatesPerTask - 1) / kCandidatesPerTask;
    std::vector<std::vector<OpenSite>> per_task(tasks);
    pool.parallel_for(0, tasks, 1, [&](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) {
        const size_t last = std::min(candidates.size(), (t + 1) * kCandidatesPerTask);
        for (size_t c = t * kCandidatesPerTask; c < last; ++c) {
          const SweptSite& candidate = candidates[c];
          if (candidate.held & kSiteHeldSettled)
            if (std::optional<int64_t> site = match(chromosome, candidate.position, 0, 1, entry))
              per_task[t].push_back({chromosome, *site, true});
          if (candidate.held & kSiteHeldOpen)
            if (std::optional<int64_t> site = match(chromosome, candidate.position, 0, 0, entry))
              per_task[t].push_back({chromosome, *site, false});
        }
      }
    });
    for (auto& part : per_task) open.insert(open.end(), part.begin(), part.end());
  }
  return open;
}

Result<NovelModelSet> annotate_reads(const EngineState& engine, std::span<ReadRecord> reads,
                                     const SharedText& dataset, uint64_t batch_size, SiteSnapContext* snap_context,
                                     bool debug_mem, std::string_view trace_dir, const WindowSites* window_sites,
                                     SweepRegistration* sweep) {
  const AnnotationIndex& index = *engine.index;
  NovelRegistry& registry = *engine.registry;
  const EngineConfig& config = engine.config;
  WorkerPool& pool = global_pool();

  // 1-2. Chunks of batch_size reads are the unit of all parallel work.
  log_info("[Quilvane] Processing with {} threads, batch_size={}", pool.size(), batch_size);
  const size_t chunk_size = batch_size == 0 ? 1 : static_cast<size_t>(batch_size);
  const size_t chunks = chunk_count(reads.size(), chunk_size);

  // 3. Junction consensus; a sweep window brings its own, taken from the
  // whole dataset.
  std::optional<SiteConsensusMap> consensus;
  if (config.junction_consensus_window > 0 && window_sites == nullptr)
    consensus = build_site_consensus_map(reads, config.junction_consensus_window);
  const SiteConsensusMap* consensus_map =
      config.junction_consensus_window <= 0 ? nullptr : window_sites != nullptr ? &window_sites->consensus : &*consensus;

  // 4. Novel splice-site snapping.
  SiteSnapMap snaps;
  if (snap_context != nullptr) snaps = decide_site_snaps(*snap_context, reads, index.intron_sites);

  // 5. Splice sites that match no vertex, registered in a fixed order so
  // that vertex ids do not depend on worker timing. The open sites match
  // against the vertices from before the batch; the windows of a dataset
  // are one batch, so they keep the limit of its first window and make the
  // vertices they register visible apart from the limit.
  const bool first_window = sweep == nullptr || !sweep->started;
  if (first_window) {
    registry.novel_vertex_id_limit.store(registry.id_counters.vertex.load());
    registry.window_vertices = FlatIdSet();
  }
  registry.window_vertices_visible.store(false);
  if (sweep != nullptr) sweep->started = true;
  const SpliceVertexMatcher match = [&index, &registry](std::string_view chromosome, int64_t position, size_t site_index,
                                             uint64_t settled_mask,
                                             const SiteConsensusEntry* entry) -> std::optional<int64_t> {
    const VertexMatch found = match_splice_vertex(index, registry, chromosome_view(index, chromosome), position, site_index,
                                                  settled_mask, SiteConsensusLookup(entry));
    if (found.kind == VertexMatchKind::Position) return found.value;
    return std::nullopt;
  };
  std::vector<OpenSite> open_sites =
      window_sites != nullptr
          ? open_window_sites(*window_sites, consensus_map, match, pool)
          : snap_novel_sites_chunk(reads, chunk_size, consensus_map, snaps, config.sequence_settled_sites, match, pool);
  order_open_sites(open_sites);
  ClassificationOutputs registration;
  {
    std::optional<std::pair<std::string_view, int64_t>> last;
    if (sweep != nullptr && sweep->last_taken) last.emplace(sweep->last_taken->first, sweep->last_taken->second);
    for (const OpenSite& site : open_sites) {
      const bool take = consensus_map != nullptr || !last || site.settled || site.chromosome != last->first ||
                        site.position > sat_add(last->second, config.max_splice_dist);
      if (!take) continue;
      const int64_t id = register_novel_vertex(registry, site.chromosome, site.position, registration);
      if (sweep != nullptr) registry.window_vertices.insert(id);
      last.emplace(site.chromosome, site.position);
    }
    if (sweep != nullptr && last) sweep->last_taken.emplace(std::string(last->first), last->second);
  }
  if (sweep == nullptr)
    registry.novel_vertex_id_limit.store(registry.id_counters.vertex.load());
  else
    registry.window_vertices_visible.store(true);
  open_sites = {};

  // 6. Classification: every read's row goes to its own slot, so the rows
  // come out in read order whatever the order in which chunks finish.
  NovelModelSet batch;
  batch.rows.resize(reads.size());
  std::vector<uint8_t> accepted(reads.size(), 0);
  std::vector<ChunkResult> results(chunks);
  pool.parallel_for(0, chunks, 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      const size_t first = c * chunk_size;
      const size_t count = std::min(chunk_size, reads.size() - first);
      classify_chunk(engine, reads.subspan(first, count), std::span<ObservedRead>(batch.rows).subspan(first, count),
                     std::span<uint8_t>(accepted).subspan(first, count), dataset, consensus_map, snaps, results[c]);
    }
  });
  if (std::find(accepted.begin(), accepted.end(), 0) != accepted.end()) {
    size_t kept = 0;
    for (size_t i = 0; i < batch.rows.size(); ++i)
      if (accepted[i] != 0) {
        if (kept != i) batch.rows[kept] = std::move(batch.rows[i]);
        ++kept;
      }
    batch.rows.resize(kept);
  }
  accepted = std::vector<uint8_t>();

  // 7. Merge in chunk order: annotation rows, registry records,
  // trace rows and failed reads.
  FlatTable<std::vector<int64_t>, uint8_t, IdListEqual> chains;
  for (ChunkResult& result : results) {
    for (size_t k = 0; k < 3; ++k) append_rows(result.annotation_rows[k], batch.annotation_rows[k]);
    ClassificationOutputs& outputs = result.outputs;
    batch.novel_edges.insert(batch.novel_edges.end(), outputs.new_edges.begin(), outputs.new_edges.end());
    batch.novel_locations.insert(batch.novel_locations.end(), std::make_move_iterator(outputs.new_locations.begin()),
                                 std::make_move_iterator(outputs.new_locations.end()));
    if (!outputs.chain_trace_rows.empty()) QV_TRY(append_chain_trace(trace_dir.empty() ? engine.output_dir : std::string(trace_dir), outputs.chain_trace_rows));
    for (NewTranscriptRecord& record : outputs.new_transcripts) {
      const uint64_t hash = IdListHash{}(record.edge_ids);
      if (chains.find(record.edge_ids, hash) != nullptr) continue;
      chains.insert(std::move(record.edge_ids), 1, hash);
      batch.novel_transcripts.push_back(std::move(record.transcript));
    }
    batch.reads_failed += result.failed.size();
    batch.failed_reads.insert(batch.failed_reads.end(), std::make_move_iterator(result.failed.begin()),
                              std::make_move_iterator(result.failed.end()));
    result = ChunkResult{};
  }
  batch.reads_annotated = batch.rows.size();
  batch.reads_total = batch.reads_annotated + batch.reads_failed;

  // 8. Completion: edge strands as the registry settled them, transcripts
  // as their first row sees them, the registration's locations.
  for (NovelEdge& edge : batch.novel_edges) {
    const EdgeKey key{edge.v1, edge.v2, edge.intron ? EdgeKind::Intron : EdgeKind::Exon};
    if (std::optional<NovelEdgeEntry> entry = registry.novel_edges.find(key)) edge.minus = entry->strand == Strand::Minus;
  }
  if (!batch.novel_transcripts.empty()) {
    IntMap<size_t> first_row;
    for (const NovelTranscript& transcript : batch.novel_transcripts)
      first_row.emplace(transcript.transcript_id, batch.rows.size());
    for (size_t i = 0; i < batch.rows.size(); ++i) {
      auto found = first_row.find(batch.rows[i].transcript_id);
      if (found != first_row.end() && found->second == batch.rows.size()) found->second = i;
    }
    for (NovelTranscript& transcript : batch.novel_transcripts) {
      auto found = first_row.find(transcript.transcript_id);
      if (found == first_row.end() || found->second == batch.rows.size()) continue;
      const ObservedRead& row = batch.rows[found->second];
      transcript.gene_id = row.gene_id;
      transcript.start_vertex = row.start_vertex;
      transcript.end_vertex = row.end_vertex;
      transcript.start_exon = row.start_exon;
      transcript.end_exon = row.end_exon;
      transcript.start_pos = row.start_pos;
      transcript.end_pos = row.end_pos;
    }
  }
  batch.novel_locations.insert(batch.novel_locations.end(),
                               std::make_move_iterator(registration.new_locations.begin()),
                               std::make_move_iterator(registration.new_locations.end()));

  // 9-10. Progress and registry sizes.
  eprintln("[Quilvane] Processed {}/{} reads ({} failed QC, {} novel genes, {} novel transcripts)",
           batch.reads_annotated, batch.reads_total, batch.reads_failed, registry.novel_genes.size(),
           batch.novel_transcripts.size());
  if (debug_mem) {
    uint64_t antisense = 0, loci = 0;
    registry.novel_genes.for_each([&](const GeneKey& key, const NovelGene&) {
      if (key.kind == GeneKeyKind::Antisense) ++antisense; else ++loci;
    });
    eprintln("[Quilvane][mem] vertices={} edges={} transcripts={} genes={} (antisense={} loci={})",
             registry.novel_vertices.size(), registry.novel_edges.size(), registry.novel_transcripts.size(),
             antisense + loci, antisense, loci);
  }
  return batch;
}

namespace {

// The rows of a batch whose (id, attribute, value) no batch before wrote,
// appended to the annotation table, or while a dataset goes in windows its
// transcript and exon rows to their side files.
Status write_new_annotation_rows(PipelineRun& run, std::array<std::vector<AnnotationRow>, 3>& lists) {
  constexpr size_t kAnnotationBatchRows = 2000000;
  std::vector<AnnotationRow> rows;
  for (size_t k = 0; k < 3; ++k) {
    std::vector<AnnotationRow>& list = lists[k];
    const std::vector<uint8_t> fresh = run.written_annotation_keys.insert_rows(list);
    for (size_t i = 0; i < list.size(); ++i)
      if (fresh[i] != 0) rows.push_back(std::move(list[i]));
    list = {};
    std::optional<StreamedTableWriter>* deferred = k == 0 ? nullptr : &run.deferred_annotation_writers[k - 1];
    StreamedTableWriter& writer = deferred != nullptr && deferred->has_value() ? **deferred : run.annotation_writer;
    for (size_t done = 0; done < rows.size();) {
      const size_t take = std::min(kAnnotationBatchRows, rows.size() - done);
      QV_TRY(append_annotation_rows(writer, std::span<const AnnotationRow>(rows).subspan(done, take)));
      done += take;
    }
    rows.clear();
  }
  return ok_status();
}

}  // namespace

Status annotate_batch(BatchContext& context, std::vector<ReadRecord> reads, const WindowSites* window_sites,
                      SweepRegistration* sweep) {
  PipelineRun& run = context.run;
  const EngineState& engine = context.engine;
  const EngineConfig& config = engine.config;

  // 1. Quantification-only reads go to their own table.
  if (run.quant_writer && std::any_of(reads.begin(), reads.end(), [](const ReadRecord& r) { return r.quant_only; })) {
    auto split = std::stable_partition(reads.begin(), reads.end(), [](const ReadRecord& r) { return !r.quant_only; });
    QV_TRY(write_quant_reads(*run.quant_writer, std::span<const ReadRecord>(&*split, reads.end() - split),
                             *context.dataset));
    reads.erase(split, reads.end());
  }

  // 2. Run-wide numbering; a run past the largest index fails before any
  // index wraps.
  if (run.total_reads + reads.size() > kMaxRunReads)
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("a run annotates at most {} reads (read indexes are 31-bit); dataset {} would bring "
                                  "this run to {} reads: split the datasets over several runs",
                                  kMaxRunReads, *context.dataset, run.total_reads + reads.size()));
  const uint32_t base = static_cast<uint32_t>(run.total_reads);
  for (size_t i = 0; i < reads.size(); ++i) reads[i].read_index = base + static_cast<uint32_t>(i);
  const uint64_t given = reads.size();

  // 3. Annotation; the read records are no longer needed after it.
  QV_ASSIGN_OR_RETURN(NovelModelSet batch,
                      annotate_reads(engine, reads, context.dataset, config.batch_size,
                                     run.snap_context ? &*run.snap_context : nullptr, run.diagnostics.debug_mem,
                                     run.final_dir, window_sites, sweep));

  // 4-5. The spill runs on its own thread while the compact reads are
  // built from the same rows (both only read them) and the run goes on.
  auto observed = std::make_shared<const std::vector<ObservedRead>>(std::move(batch.rows));
  batch.rows = {};
  QV_TRY(run.pending_spill.start(run.spill_writer, observed));
  std::vector<ReadRecord>().swap(reads);
  reserve_for(run.reads, observed->size());
  const std::string* dataset_name = interned_name(*context.dataset);
  const std::string* last_chromosome = nullptr;
  for (const ObservedRead& row : *observed) {
    if (last_chromosome == nullptr || *last_chromosome != row.chromosome) last_chromosome = interned_name(row.chromosome);
    if (row.unique_parent)
      run.ism_parent_candidates.push_back({static_cast<uint32_t>(run.reads.size()), *row.unique_parent});
    CompactRead& read = run.reads.emplace_back();
    read.set_fraction_as(row.fraction_as);
    if (row.polya_length) read.set_polya_length(static_cast<uint32_t>(*row.polya_length));
    if (row.polya_softclip) read.set_polya_softclip(static_cast<uint32_t>(*row.polya_softclip));
    read.set_dataset(dataset_name);  // every row of the batch is the dataset's
    read.set_chromosome(last_chromosome);
    read.gene_id = row.gene_id;
    read.transcript_id = row.transcript_id;
    read.set_start_pos(row.start_pos);
    read.set_end_pos(row.end_pos);
    read.set_n_exons(row.n_exons);
    read.set_max_splice_shift(row.max_splice_shift);
    read.read_idx = row.read_idx;
    read.set_strand(row.minus ? 1 : 0);
    read.set_internal_priming(row.polya_evidence && row.polya_evidence->is_internal_priming);
    read.set_cap_signature(row.cap_signature);
    read.set_long_three_prime_clip(row.long_three_prime_clip);
    read.hint_flags = row.hint_flags;
  }
  observed.reset();

  // 6. Counters.
  run.total_reads += given;
  context.loaded_reads += given;

  // 7. Merge into the run's models.
  NovelModelSet& models = run.models;
  for (size_t k = 0; k < 3; ++k)
    models.annotation_rows[k].insert(models.annotation_rows[k].end(),
                                     std::make_move_iterator(batch.annotation_rows[k].begin()),
                                     std::make_move_iterator(batch.annotation_rows[k].end()));
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(models.novel_transcripts, batch.novel_transcripts);
  append(models.novel_edges, batch.novel_edges);
  append(models.novel_locations, batch.novel_locations);
  append(models.failed_reads, batch.failed_reads);
  models.reads_total += batch.reads_total;
  models.reads_annotated += batch.reads_annotated;
  models.reads_failed += batch.reads_failed;

  // 8. New annotation rows, each (id, attribute, value) once per run; in
  // windows, the transcript and exon rows wait for the dataset's end. They
  // are sorted out and written while the next batch is annotated.
  std::array<std::vector<AnnotationRow>, 3> lists;
  for (size_t k = 0; k < 3; ++k) lists[k] = std::exchange(models.annotation_rows[k], {});
  QV_TRY(run.pending_annotation_rows.start(
      [&run, lists = std::move(lists)]() mutable { return write_new_annotation_rows(run, lists); }));

  // 9. The figures count the written-row keys, which want the rows before
  // written.
  if (context.run.diagnostics.debug_mem) {
    QV_TRY(run.pending_annotation_rows.wait());
    print_heap_line(run, *engine.registry);
  }
  return ok_status();
}

}  // namespace quilvane
