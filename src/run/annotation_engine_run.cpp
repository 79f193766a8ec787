// The run driver: output directory and streamed writers, the read estimate,
// splice-site scores, the junction groups, one pass per dataset, the junction
// files, closing the streams, unique-parent ISM assignment, then the run's
// end: unsupported novel transcripts dropped, ends anchored, models
// renumbered, annotation ids remapped and the results directory written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/memory_stats.h"
#include "outputs/own_links.h"
#include "core/path_parts.h"
#include "core/path_join.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replaced_directory.h"
#include "outputs/replacing_files.h"
#include "outputs/same_file.h"
#include "index/annotation_hypergraph.h"
#include "ingest/splice_scores.h"
#include "ingest/strand_evidence.h"
#include "io/annotation_rows.h"
#include "io/bam_header.h"
#include "io/chimeric_segments.h"
#include "outputs/directory_build.h"
#include "io/end_variants.h"
#include "outputs/folder_entries.h"
#include "io/model_tables.h"
#include "io/observed_spill.h"
#include "io/observed_table.h"
#include "outputs/run_stamp.h"
#include "io/table_files.h"
#include "junctions/junction_groups.h"
#include "run/annotation_engine.h"

namespace quilvane {

namespace {


// mkdir -p with mode 0777 (before the umask).
Status create_directories(const std::string& path) {
  if (path.empty()) return ok_status();
  std::string prefix;
  size_t position = 0;
  while (position <= path.size()) {
    const size_t slash = path.find('/', position);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    prefix = path.substr(0, end);
    position = end + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return CoreError::from_errno(errno, strfmt("cannot create {}", prefix));
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return CoreError::from_errno(errno, strfmt("cannot create {}", path));
  if (!S_ISDIR(info.st_mode)) return CoreError::make(ErrorKind::Io, strfmt("{} exists and is not a directory", path));
  return ok_status();
}

// ---------------------------------------------------------------------------
// The run's end

// Novel genes of the registry, ordered by chromosome, strand, start, end and
// last the registry key, so that the order does not depend on which read
// registered a gene first.
std::vector<NovelGene> registry_genes(const NovelRegistry& registry) {
  std::vector<std::pair<GeneKey, NovelGene>> entries = registry.novel_genes.snapshot();
  auto key_less = [](const GeneKey& a, const GeneKey& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.gene_id != b.gene_id) return a.gene_id < b.gene_id;
    if (a.chromosome != b.chromosome) return a.chromosome < b.chromosome;
    if (a.bin != b.bin) return a.bin < b.bin;
    return a.strand < b.strand;
  };
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const NovelGene& x = a.second;
    const NovelGene& y = b.second;
    if (x.chromosome != y.chromosome) return x.chromosome < y.chromosome;
    if (x.minus != y.minus) return !x.minus;
    if (x.start != y.start) return x.start < y.start;
    if (x.end != y.end) return x.end < y.end;
    return key_less(a.first, b.first);
  });
  std::vector<NovelGene> genes;
  genes.reserve(entries.size());
  for (auto& entry : entries) genes.push_back(std::move(entry.second));
  return genes;
}

AnnotatedTranscript as_annotated(const NovelTranscript& transcript) {
  AnnotatedTranscript out;
  out.chromosome = transcript.chromosome;
  out.jn_path = transcript.jn_path;
  out.transcript_id = transcript.transcript_id;
  out.gene_id = transcript.gene_id;
  out.start_exon = transcript.start_exon;
  out.end_exon = transcript.end_exon;
  out.start_vertex = transcript.start_vertex;
  out.end_vertex = transcript.end_vertex;
  out.start_pos = transcript.start_pos;
  out.end_pos = transcript.end_pos;
  out.n_exons = transcript.n_exons;
  return out;
}

// Of several records with one id, the first in list order.
template <typename Record, typename Id>
std::vector<Record> first_of_each_id(const std::vector<Record>& records, Id id_of) {
  std::vector<Record> out;
  out.reserve(records.size());
  std::unordered_set<int64_t> seen;
  for (const Record& record : records)
    if (seen.insert(id_of(record)).second) out.push_back(record);
  return out;
}

Status finish_run(const EngineState& engine, PipelineRun& run) {
  const AnnotationIndex& index = *engine.index;
  const EngineConfig& config = engine.config;
  NovelModelSet& models = run.models;
  const std::string& out_dir = run.out_dir;

  // 1. Without the end stages every read is kept.
  if (run.full_length_flags.size() != run.reads.size()) run.full_length_flags.assign(run.reads.size(), 1);

  // 2. Novel transcripts that no kept read names.
  // Held over the novel transcripts' id range, one slot an id, where a hash
  // set of every kept read's transcript came near the run's peak.
  DenseIdMap supported;
  if (!models.novel_transcripts.empty()) {
    int64_t lowest = models.novel_transcripts.front().transcript_id;
    int64_t highest = lowest;
    for (const NovelTranscript& transcript : models.novel_transcripts) {
      lowest = std::min(lowest, transcript.transcript_id);
      highest = std::max(highest, transcript.transcript_id);
    }
    supported.reserve_range(lowest, highest, models.novel_transcripts.size());
    for (size_t i = 0; i < run.reads.size(); ++i) {
      const int64_t id = run.reads[i].transcript_id;
      if (run.full_length_flags[i] == 1 && id >= lowest && id <= highest) supported.emplace(id, 1);
    }
  }
  // The kept ones close up in place: a second list of them all would come
  // at the run's largest.
  std::vector<NovelTranscript> dropped_transcripts;
  std::unordered_set<int64_t> dropped_ids;
  {
    std::vector<NovelTranscript>& transcripts = models.novel_transcripts;
    size_t kept = 0;
    for (NovelTranscript& transcript : transcripts) {
      if (supported.count(transcript.transcript_id) != 0) {
        if (&transcripts[kept] != &transcript) transcripts[kept] = std::move(transcript);
        ++kept;
      } else {
        dropped_ids.insert(transcript.transcript_id);
        dropped_transcripts.push_back(std::move(transcript));
      }
    }
    transcripts.erase(transcripts.begin() + static_cast<std::ptrdiff_t>(kept), transcripts.end());
  }
  if (!dropped_ids.empty())
    eprintln("[Quilvane] Dropped {} novel transcripts with no surviving read support ({} retained)",
             dropped_ids.size(), models.novel_transcripts.size());

  supported = DenseIdMap();

  // 3. The first read of every transcript.
  FirstReadIndex first_read_index = first_read_index_of(run.reads);

  // 4. End anchoring.
  if (run.diagnostics.end_check) check_novel_model_ends("before end anchoring", models, index);
  const uint64_t anchored =
      anchor_novel_ends(engine, models, run.reads, run.full_length_flags, run.end_support, first_read_index);
  if (run.diagnostics.end_check) check_novel_model_ends("after end anchoring", models, index);
  if (anchored > 0) eprintln("[Quilvane] Anchored {} novel transcript ends to validated TSS/TES peaks", anchored);

  // 5-6. Novel genes, then the final numbering.
  models.novel_genes = registry_genes(*engine.registry);
  // The registry's maps have served the passes, the anchoring and the genes;
  // the next run would empty them first, so they go now, while the models are
  // numbered and the tables written.
  run.releases.run([&registry = *engine.registry] {
    registry.novel_vertices.clear();
    registry.novel_edges.clear();
    registry.novel_genes.clear();
    registry.novel_transcripts.clear();
    registry.window_vertices = FlatIdSet();
  });
  const IdBases bases = reference_id_bases(index);
  RenumberMaps renumbering = renumber_novel_transcripts(models, bases, dropped_transcripts, first_read_index,
                                                          run.diagnostics.end_check);
  // Assigned fresh, not `= {}`, which would keep the room.
  first_read_index = FirstReadIndex();
  dropped_transcripts = std::vector<NovelTranscript>();

  // 7-8. Diagnostics.
  if (run.diagnostics.end_check) {
    uint64_t outside = 0;
    for (size_t i = 0; i < run.reads.size(); ++i) {
      const int64_t id = run.reads[i].transcript_id;
      if (run.full_length_flags[i] != 0 && id > bases.transcripts && renumbering.transcript_ids.count(id) == 0)
        ++outside;
    }
    eprintln("[Quilvane] Renumbering: {} kept reads on a novel transcript outside the renumbering", outside);
  }
  if (run.diagnostics.end_check) check_novel_model_ends("after renumbering", models, index);

  // 9. annotations.parquet with final ids, rewritten on a thread of its own
  // while the end variants and the observed table are written (they share
  // nothing but the id maps, which both only read); joined on every way out.
  Status remapped = ok_status();
  auto remap = [&] {
    remapped = remap_annotation_ids(run.annotations_path, renumbering, dropped_ids, run.merged_transcripts, bases,
                                    config.id_prefix, config.n_places);
  };
  std::thread remapping;
  try {
    remapping = std::thread([&] {
      name_current_thread("qv-remap");
      remap();
    });
  } catch (const std::system_error&) {
    remap();
  }
  struct JoinRemap {
    std::thread& thread;
    ~JoinRemap() {
      if (thread.joinable()) thread.join();
    }
  } join_remap{remapping};

  // 10. end_variants.parquet.
  {
    FlatIdSet kept_ids;
    for (const NovelTranscript& transcript : models.novel_transcripts) kept_ids.insert(transcript.transcript_id);
    std::vector<EndVariant> variants;
    for (const EndVariant& variant : models.end_variants) {
      EndVariant row = variant;
      row.transcript_id = map_id(renumbering.transcript_ids, variant.transcript_id);
      if (kept_ids.contains(row.transcript_id)) variants.push_back(row);
    }
    QV_TRY(write_end_variants(join_path(out_dir, results_files::kEndVariants), variants));
    log_info("[Quilvane] Wrote {} end variants of annotated transcripts", variants.size());
  }

  // 11. small_rna_transcripts.json, or no stale one.
  if (index.small_rna_table) {
    QV_TRY(write_small_rna_transcripts(*index.small_rna_table, out_dir));
  } else {
    ::unlink(join_path(out_dir, results_files::kSmallRnaTranscripts).c_str());
  }

  // 12. read_decisions.tsv.
  if (run.diagnostics.read_decisions)
    QV_TRY(write_read_decisions(run.spill_path, join_path(out_dir, results_files::kReadDecisions), run.reads,
                                run.full_length_flags, run.end_support, renumbering.transcript_ids));

  // 13. observed.parquet from the spill, which then goes.
  {
    return_free_memory();
    const std::string observed_path = join_path(out_dir, results_files::kObserved);
    const ReadEndSupport default_end;
    QV_ASSIGN_OR_RETURN(uint64_t rows, write_observed_table(run.spill_path, observed_path, run.full_length_flags,
                                                             run.reads, run.end_support, default_end, renumbering));
    ::unlink(run.spill_path.c_str());
    if (remapping.joinable()) remapping.join();
    QV_TRY(remapped);
    const std::string shown = join_path(run.final_dir, results_files::kObserved);
    log_info("[Quilvane] Wrote {} observed reads to {}", rows, shown);
    log_info("[Quilvane] Wrote observed reads to {}", shown);
    log_info("[Quilvane] Annotations already written to {}", join_path(run.final_dir, results_files::kAnnotations));
  }
  // The per-read lists and the id maps are done with.
  run.releases.release(run.reads);
  run.releases.release(run.full_length_flags);
  run.releases.release(run.end_support);
  run.releases.release(run.supported_flags);
  run.releases.release(renumbering);

  // 14. abundance.parquet.
  {
    const std::string path = join_path(out_dir, results_files::kAbundance);
    QV_TRY(write_abundance(path, models.abundance_counts));
    log_info("[Quilvane] Wrote abundance to {}", join_path(run.final_dir, results_files::kAbundance));
  }

  // 15. novel_genes.parquet.
  std::stable_sort(models.novel_genes.begin(), models.novel_genes.end(),
                   [](const NovelGene& a, const NovelGene& b) { return a.gene_id < b.gene_id; });
  QV_TRY(write_novel_genes(join_path(out_dir, results_files::kNovelGenes), models.novel_genes));
  log_info("[Quilvane] Wrote {} novel genes", models.novel_genes.size());

  // 16. novel_transcripts.parquet.
  QV_TRY(write_novel_transcripts(join_path(out_dir, results_files::kNovelTranscripts), models.novel_transcripts));
  eprintln("[Quilvane] Wrote {} novel transcripts", models.novel_transcripts.size());

  // 17. novel_hyperedges.parquet.
  {
    EdgeLookup lookup = build_edge_lookup(index.vertex_positions, index.known_edges);
    for (const NovelLocation& location : models.novel_locations)
      lookup.vertex_positions[location.location_id] = location.position;
    for (const NovelEdge& edge : models.novel_edges)
      lookup.edge_vertices[edge.edge_id] = EdgeVertices{edge.v1, edge.v2, edge.minus};
    // Derived and written a slice at a time, so that neither the hyperedges
    // nor their table are ever held whole.
    constexpr size_t kHyperedgeSlice = 65536;
    QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(join_path(out_dir, results_files::kNovelHyperedges),
                                                                     hyperedges_schema()));
    constexpr size_t kHyperedgesPerTask = 1024;
    std::vector<std::optional<Hyperedge>> derived;
    std::vector<Hyperedge> hyperedges;
    uint64_t written = 0;
    for (size_t first = 0; first < models.novel_transcripts.size(); first += kHyperedgeSlice) {
      const size_t last = std::min(models.novel_transcripts.size(), first + kHyperedgeSlice);
      derived.assign(last - first, std::nullopt);
      global_pool().parallel_for(first, last, kHyperedgesPerTask, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          derived[i - first] = derive_hyperedge(as_annotated(models.novel_transcripts[i]), lookup);
      });
      hyperedges.clear();
      for (std::optional<Hyperedge>& hyperedge : derived)
        if (hyperedge) hyperedges.push_back(std::move(*hyperedge));
      if (!hyperedges.empty()) QV_TRY(writer.write(hyperedges_to_table(hyperedges)));
      written += hyperedges.size();
    }
    derived = decltype(derived)();
    hyperedges = decltype(hyperedges)();
    run.releases.release(lookup);
    QV_TRY(close_table_writer(std::move(writer)));
    if (written < models.novel_transcripts.size())
      log_warn("[Quilvane] {} novel transcripts without a complete vertex chain",
               models.novel_transcripts.size() - written);
    eprintln("[Quilvane] Wrote {} novel hyperedges", written);
  }

  // 18-19. novel_edges.parquet and novel_locations.parquet.
  {
    const std::vector<NovelEdge> edges =
        first_of_each_id(models.novel_edges, [](const NovelEdge& edge) { return edge.edge_id; });
    QV_TRY(write_novel_edges(join_path(out_dir, results_files::kNovelEdges), edges));
    eprintln("[Quilvane] Wrote {} novel edges", edges.size());
    const std::vector<NovelLocation> locations = first_of_each_id(
        models.novel_locations, [](const NovelLocation& location) { return location.location_id; });
    QV_TRY(write_novel_locations(join_path(out_dir, results_files::kNovelLocations), locations));
    eprintln("[Quilvane] Wrote {} novel locations", locations.size());
  }

  // 20.
  log_info("[Quilvane] Done. {} total reads processed.", models.reads_total);
  return ok_status();
}

void reset_strand_counts(StrandCounters& counters) {
  counters.tail_stranded = 0;
  counters.tail_flipped = 0;
  counters.motif_stranded = 0;
  counters.motif_flipped = 0;
}

// The annotation's introns as (chromosome, first intron base, last intron
// base), from its intron edges whose two vertices have a position.
std::vector<AnnotatedIntronSite> annotated_intron_sites(const AnnotationIndex& index) {
  struct Place {
    int64_t position = 0;
    const std::string* chromosome = nullptr;
  };
  std::unordered_map<int64_t, Place> places;
  for (const auto& [chromosome, vertices] : index.vertex_positions)
    for (const VertexPosition& vertex : vertices) places[vertex.vertex_id] = Place{vertex.position, &chromosome};
  std::vector<AnnotatedIntronSite> sites;
  for (const auto& [key, edge] : index.known_edges) {
    if (edge.edge_type != EdgeKind::Intron) continue;
    auto first = places.find(edge.v1);
    auto second = places.find(edge.v2);
    if (first == places.end() || second == places.end()) continue;
    const int64_t p = first->second.position, q = second->second.position;
    sites.push_back({*first->second.chromosome, std::min(p, q) + 1, std::max(p, q) - 1});
  }
  return sites;
}

// The junction-group stage: the set, the model file, pre-pass A over every
// BAM, grouping (and training), pre-pass B, fitting, and the timing line.
Result<std::shared_ptr<JunctionGroupSet>> build_run_junction_groups(
    const EngineState& engine, const std::vector<std::pair<std::string, std::string>>& bam_configs,
    const Diagnostics& diagnostics, GenomeJudgement& genome_judgement) {
  const EngineConfig& config = engine.config;
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };

  std::shared_ptr<JunctionGroupSet> set =
      make_junction_group_set(config.junction_hmm_window, config.junction_hmm_min_support,
                              annotated_intron_sites(*engine.index), diagnostics.junction_trace.has_value());
  set->trace_path = diagnostics.junction_trace;
  if (config.junction_hmm_model) {
    QV_ASSIGN_OR_RETURN(HmmParams params, read_junction_hmm_model(*config.junction_hmm_model));
    set_hmm_params(*set, params);
  }
  QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(*engine.genome_path));

  for (const auto& [bam_path, dataset] : bam_configs)
    QV_TRY(collect_junction_introns(engine, bam_path, dataset, set, diagnostics.strand_trace, genome_judgement));
  // Every sequence was judged in the passes just made.
  QV_TRY(refuse_genome_of_another_assembly(genome_judgement));
  const double t1 = elapsed();
  build_junction_groups(*set, genome, global_pool());
  const double grouped = elapsed();
  genome_judgement.forget_open_stretches();  // read again by the scoring passes
  for (const auto& [bam_path, dataset] : bam_configs)
    QV_TRY(score_junction_introns(engine, bam_path, dataset, set, diagnostics.strand_trace, genome_judgement));
  const double t2 = elapsed();
  fit_junction_groups(*set, global_pool());
  const double t3 = elapsed();
  log_debug("[Quilvane] Junction groups: grouping and training {}s, scoring pass {}s", one_decimal(grouped - t1),
            one_decimal(t2 - grouped));
  eprintln("[Quilvane] Junction groups ready in {}s (counting {}s, scoring {}s, fitting {}s)", one_decimal(t3),
           one_decimal(t1), one_decimal(t2 - t1), one_decimal(t3 - t2));
  return set;
}

const TableSchema& quant_reads_schema() {
  static const TableSchema schema = {
      {"dataset", ColumnType::Utf8, false},   {"chromosome", ColumnType::Utf8, false},
      {"strand", ColumnType::Utf8, false},    {"positions", ColumnType::Utf8, false},
      {"fraction_as", ColumnType::Float64, true}, {"has_pas_signal", ColumnType::Boolean, true},
  };
  return schema;
}

}  // namespace

std::string output_path(const std::string& output_dir, std::string_view name) {
  return side_output_path(output_dir, name);
}

uint64_t estimate_read_count(const std::vector<std::pair<std::string, std::string>>& bam_configs,
                             uint64_t threads, std::string_view genome) {
  uint64_t total = 0;
  for (const auto& [bam_path, dataset] : bam_configs) total += indexed_record_count(bam_path, threads, genome);
  return total;
}

namespace {

// The text with its tabs and line breaks spelled out, so that a message naming
// it stays one line.
std::string visible_breaks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Dataset names and the id prefix are fields of the tab-separated reports: a
// tab or a line break in one would shift or split their rows.
Status check_report_text(std::string_view what, std::string_view text) {
  if (text.find_first_of("\t\n\r") == std::string_view::npos) return ok_status();
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("{} \"{}\" holds a tab or a line break, which the tab-separated reports cannot hold",
                                what, visible_breaks(text)));
}

// The junction-group files under temporary names beside their places, to be
// renamed with the run's other outputs. A directory in the place of either
// fails here, as writing into it would. An error names the files by their
// places.
Status stage_junction_outputs(JunctionGroupSet& set, const std::string& json_path, const std::string& tsv_path,
                              ReplacingFiles& staged) {
  for (const std::string* path : {&json_path, &tsv_path}) {
    std::error_code ignored;
    if (std::filesystem::is_directory(*path, ignored)) return CoreError::from_errno(EISDIR);
  }
  QV_ASSIGN_OR_RETURN(const int json, staged.add(json_path));
  QV_ASSIGN_OR_RETURN(const int tsv, staged.add(tsv_path));
  return write_junction_outputs(set, json, tsv);
}

bool directory_exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A folder made by name, held by the folder it lies in and its status.
class MadeFolder {
 public:
  MadeFolder() = default;
  explicit MadeFolder(const std::string& path) {
    const PathParts parts = split_path(path);
    name_ = parts.name;
    folder_fd_ = ::open(parts.folder.empty() ? "." : parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ >= 0 && (name_.empty() || ::fstatat(folder_fd_, name_.c_str(), &made_, AT_SYMLINK_NOFOLLOW) != 0)) {
      ::close(folder_fd_);
      folder_fd_ = -1;
    }
  }
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  ~MadeFolder() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  void remove_when_empty() const {
    if (folder_fd_ < 0) return;
    (void)remove_empty_directory_at(folder_fd_, name_, made_);
  }

 private:
  int folder_fd_ = -1;
  std::string name_;
  struct stat made_ {};
};

// A failed run undoes its directory build while the build still holds its
// lock: the earlier directory goes back in place (as dropping the build would
// do, a moment later), and a directory the run created, still empty, goes.
class UndoUnlessDone {
 public:
  UndoUnlessDone(DirectoryBuild& build, bool created) : build_(build), created_(created) {}
  UndoUnlessDone(const UndoUnlessDone&) = delete;
  UndoUnlessDone& operator=(const UndoUnlessDone&) = delete;
  ~UndoUnlessDone() {
    if (done_) return;
    // A failed swap back is tried and reported again when the build is dropped.
    (void)build_.swap_back();
    if (created_) build_.remove_directory_when_empty();
  }
  void done() { done_ = true; }

 private:
  DirectoryBuild& build_;
  bool created_;
  bool done_ = false;
};

}  // namespace

Status check_run_inputs(const std::vector<std::pair<std::string, std::string>>& bam_configs,
                        std::string_view id_prefix, std::string_view genome) {
  QV_TRY(check_report_text("id_prefix", id_prefix));
  for (const auto& [bam_path, dataset] : bam_configs) QV_TRY(check_report_text("dataset name", dataset));
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [bam_path, dataset] : bam_configs) {
    // The same file under two spellings is still the same file.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(bam_path, error);
    if (!seen.emplace(error ? bam_path : resolved.string(), dataset).second)
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{} is given twice for dataset {}: its reads would count twice", bam_path, dataset));
  }
  for (const auto& [bam_path, dataset] : bam_configs) QV_TRY(check_alignment_format(bam_path, genome));
  return ok_status();
}

// `staged_places` receives each staging directory with the directory it
// becomes, so that an error naming a file written there names its place.
static Status run_pipeline_steps(const EngineState& engine,
                                 const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                 std::vector<std::pair<std::string, std::string>>& staged_places) {
  const EngineConfig& config = engine.config;
  QV_TRY(check_run_directories(engine, bam_configs));
  // Every pass with a genome reads it through its index: a missing or broken
  // index fails the run here, before any BAM is read. The handle is held for
  // the run, so that every later handle on the genome shares its index.
  std::optional<IndexedFasta> genome_held;
  if (engine.genome_path && !bam_configs.empty()) {
    QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(*engine.genome_path));
    genome_held = std::move(opened);
  }
  QV_TRY(check_run_inputs(bam_configs, config.id_prefix, engine.genome_path.value_or("")));
  GenomeJudgement genome_judgement;
  if (engine.genome_path) {
    std::optional<BamFile> first_file;
    QV_ASSIGN_OR_RETURN(genome_judgement, check_genome_references(*engine.genome_path, bam_configs, &first_file));
    // A genome the run would refuse is refused before it makes or prints
    // anything.
    QV_TRY(judge_genome_before_the_run(*engine.genome_path, engine.config.threads, bam_configs, genome_judgement, std::move(first_file)));
  }
  // Each run starts from the annotation alone: an earlier run's novel models
  // are not in this results directory, and its reads must not get their ids.
  reset_novel_registry(*engine.registry, *engine.index);
  PipelineRun run;
  run.diagnostics = read_diagnostics();
  run.genome = std::move(genome_judgement);

  // 1-2. Output directory and the streamed outputs. The files go into a
  // staging directory swapped in at the end, together with the side outputs
  // beside it (staged as well), so a run that fails leaves the previous
  // run's outputs as they were and none of its own.
  // Named by the caller's own link that points nowhere yet, the results are
  // made where it points, as every output is.
  QV_ASSIGN_OR_RETURN(const std::string results_place, follow_own_links(engine.output_dir));
  const bool results_existed = directory_exists(results_place);
  QV_TRY(create_directories(results_place));
  // A results folder the run made goes again, while still empty, when the
  // run fails before its build: from the folder it was made in, held open,
  // and only where it is still that one.
  const MadeFolder made_results = results_existed ? MadeFolder() : MadeFolder(results_place);
  // Before the results' lock, which a cluster directory that is the results
  // would wait on for ever; once they exist, so that a link to them is seen.
  if (engine.clustering) {
    const Status apart = check_cluster_directory_apart(engine.output_dir);
    if (!apart.ok()) {
      made_results.remove_when_empty();
      return apart;
    }
  }
  // Every lock the run needs, before its first file, in the one order every
  // call shares: the results and the cluster directory (replaced, or
  // removed with the results they belong to), and, shared, where each is a
  // directory replaced as a whole, the folder the side files are named in
  // and the folders they are written in, wherever the caller's links lead.
  std::vector<DirectoryLock::Wanted> wanted{
      {engine.output_dir, LockKind::Exclusive, WhenMissing::Make},
      {cluster_directory(engine.output_dir), LockKind::Exclusive,
       engine.clustering ? WhenMissing::Make : WhenMissing::HoldNothing}};
  const bool side_files_wanted = engine.genome_path && config.junction_hmm;
  const std::vector<std::string> side_paths{output_path(engine.output_dir, "junction_hmm.json"),
                                            output_path(engine.output_dir, "junction_groups.tsv")};
  if (side_files_wanted) {
    std::string side_folder = split_path(side_paths[0]).folder;
    if (side_folder.empty()) side_folder = ".";
    if (resolve_replaced_directory(side_folder).ok())
      wanted.push_back({side_folder, LockKind::Shared, WhenMissing::HoldNothing});
    // A side file that cannot be placed is said at the junction stage, and
    // the run goes on without it.
    if (Result<CheckedOutputs> side = check_outputs_apart(side_paths, std::vector<std::string>{}); side.ok())
      for (const auto& [path, output] : side.value().all()) {
        if (!output.folder || output.stream) continue;
        Result<DescriptorPlace> place = descriptor_place(output.folder->get());
        if (place.ok() && !place.value().path.empty() && place.value().path[0] == '/')
          wanted.push_back({place.value().path, LockKind::Shared, WhenMissing::HoldNothing});
      }
  }
  // And the folder the results lie in, where it is another run's results.
  add_build_folders(wanted);
  Result<std::vector<DirectoryLock>> locked = DirectoryLock::take_in_order(wanted);
  if (!locked.ok()) {
    // (Not when the wait for another run's lock was ended: that run may be
    // about to fill the folder.)
    if (locked.error().kind != ErrorKind::Interrupted) made_results.remove_when_empty();
    return std::move(locked).error();
  }
  std::vector<DirectoryLock> locks = std::move(locked).value();
  DirectoryLock cluster_lock = std::move(locks[1]);
  const std::vector<DirectoryLock> side_folder_locks(std::make_move_iterator(locks.begin() + 2),
                                                     std::make_move_iterator(locks.end()));
  // The side files as placed now that their folders are locked: a folder
  // reached only now (a link changed meanwhile) is locked by the set's rule,
  // never waited for out of order.
  std::vector<FolderOrder> run_locks;
  for (const DirectoryLock* lock : {&locks[0], &cluster_lock})
    if (const std::optional<FolderOrder> place = lock->order(); place) run_locks.push_back(*place);
  for (const DirectoryLock& lock : side_folder_locks)
    if (const std::optional<FolderOrder> place = lock.order(); place) run_locks.push_back(*place);
  ReplacingFiles side_files;
  const auto side_files_from_locks = [&run_locks]() -> ReplacingFiles {
    ReplacingFiles files;
    for (const FolderOrder place : run_locks) files.counts_as_locked(place);
    return files;
  };
  if (side_files_wanted) {
    side_files = side_files_from_locks();
    Result<CheckedOutputs> side = check_outputs_apart(side_paths, std::vector<std::string>{});
    if (side.ok()) {
      const Status placed = side_files.take_resolutions(std::move(side).value());
      if (!placed.ok()) {
        if (placed.error().kind == ErrorKind::Interrupted) return placed;
        side_files = side_files_from_locks();  // each file placed and locked when written
      }
    }
  }
  const std::vector<std::string> own_names(std::begin(results_files::kAll), std::end(results_files::kAll));
  Result<DirectoryBuild> results_begun = DirectoryBuild::begin(std::move(locks[0]), own_names);
  if (!results_begun.ok()) {
    // (Not when the wait for another run's lock was ended: that run may be
    // about to fill the folder.)
    if (results_begun.error().kind != ErrorKind::Interrupted) made_results.remove_when_empty();
    return std::move(results_begun).error();
  }
  DirectoryBuild results = std::move(results_begun).value();
  UndoUnlessDone undo_results(results, !results_existed);
  staged_places.emplace_back(results.written_directory(), engine.output_dir);
  staged_places.emplace_back(results.staging_directory(), engine.output_dir);
  // One identifier for the results and the cluster directory of this run.
  const std::string stamp = new_run_stamp();
  bool made_junction_files = false;
  run.out_dir = results.written_directory();
  run.final_dir = engine.output_dir;
  const std::string& out_dir = run.out_dir;
  run.annotations_path = join_path(out_dir, results_files::kAnnotations);
  QV_ASSIGN_OR_RETURN(run.annotation_writer, open_table_writer(run.annotations_path, annotations_schema()));
  run.spill_path = join_path(out_dir, results_files::kObservedSpill);
  QV_ASSIGN_OR_RETURN(run.spill_writer, open_table_writer(run.spill_path, observed_schema()));
  if (config.quant_min_mapq < config.min_mapq) {
    QV_ASSIGN_OR_RETURN(StreamedTableWriter quant,
                        open_table_writer(join_path(out_dir, results_files::kQuantReads), quant_reads_schema()));
    run.quant_writer = std::move(quant);
  }

  // 3-4. Read estimate and the reservation it buys.
  const uint64_t estimate =
      config.expected_reads > 0 ? config.expected_reads : estimate_read_count(bam_configs, config.threads, engine.genome_path.value_or(""));
  if (estimate > 0) {
    // The reservation only saves copies; an estimate beyond what memory (or
    // a run) can hold reserves nothing rather than ending the run.
    try {
      run.reads.reserve(static_cast<size_t>(std::min<uint64_t>(estimate, kMaxRunReads)));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    eprintln("[Quilvane] Preallocating for {} reads", estimate);
  }
  run.dataset_ranges.reserve(bam_configs.size());

  // 5. Splice-site scores and the snapping context.
  if (config.splice_scores && config.novel_site_window >= 1) {
    const auto started = std::chrono::steady_clock::now();
    QV_ASSIGN_OR_RETURN(SpliceScoreTable table, load_splice_scores(*config.splice_scores));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log_info("[Quilvane] Splice-site scores: {} sites from {} in {} s", table.site_count, *config.splice_scores,
             one_decimal(seconds));
    std::optional<IndexedFasta> genome;
    if (engine.genome_path) {
      QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(*engine.genome_path));
      genome = std::move(opened);
    }
    run.snap_context =
        make_site_snap_context(std::make_shared<const SpliceScoreTable>(std::move(table)), std::move(genome), config);
    run.snap_context->trace_path = run.diagnostics.novel_site_trace;
    if (engine.genome_path)
      run.snap_context->genome_held = [&genome = run.genome](std::string_view chromosome, int64_t first, int64_t last) {
        return genome.holds(chromosome, first, last);
      };
  }

  // 6. Junction groups: counted, grouped, scored and fitted before the main
  // passes, which then move the decided introns.
  if (engine.genome_path && config.junction_hmm) {
    QV_ASSIGN_OR_RETURN(run.junction_groups,
                        build_run_junction_groups(engine, bam_configs, run.diagnostics, run.genome));
    // The pre-passes counted their strand decisions apart; the run's figures
    // start here.
    reset_strand_counts(run.strand_counts);
  }

  // 7. One pass per dataset. The records the passes before read are read
  // again: what they told of the stretches left open counts once.
  run.genome.forget_open_stretches();
  for (const auto& [bam_path, dataset_name] : bam_configs) {
    QV_TRY(check_interrupt());
    log_info("[Quilvane] Reading dataset: {} ({})", dataset_name, bam_path);
    SharedText dataset = std::make_shared<const std::string>(dataset_name);
    const uint64_t start = run.reads.size();
    uint64_t loaded = 0;
    PassCounters counts;
    BatchContext context{run, engine, dataset, loaded, &counts};
    QV_TRY(process_bam(bam_path, context));
    eprintln("[Quilvane] Loaded {} reads from {}", loaded, bam_path);
    // A run whose dataset keeps nothing still succeeds; said so, with the
    // gates that usually cause it, or with the unmapped records when only
    // they were filtered (no gate lets one through).
    if (loaded == 0) {
      const uint64_t unmapped = counts.unmapped.load();
      if (unmapped > 0 && unmapped == counts.filtered.load())
        log_warn("[Quilvane] Warning: no record of {} passed QC: dataset {} has no read; all {} records are "
                 "unmapped (an unaligned BAM, or reads of another genome): align the reads to the annotation's "
                 "genome",
                 bam_path, dataset_name, unmapped);
      else
        log_warn("[Quilvane] Warning: no record of {} passed QC: dataset {} has no read; {}check the reads against "
                 "the record gates (min_mapq {}, min_length {}, min_identity {})",
                 bam_path, dataset_name, unmapped > 0 ? strfmt("{} of {} records are unmapped; ", unmapped,
                                                              counts.records_read.load())
                                                      : std::string(),
                 static_cast<unsigned>(config.min_mapq), config.min_length, shortest_decimal(config.min_identity));
    }
    run.dataset_ranges.push_back(DatasetRange{dataset_name, start, run.reads.size()});
    eprintln("[Quilvane] Memory: processed + compacted dataset {}, annotations flushed to disk", dataset_name);
  }
  // Without the junction stage the main passes were the first: every
  // sequence was judged in them.
  if (engine.genome_path) QV_TRY(refuse_genome_of_another_assembly(run.genome));
  warn_if_identity_gate_removed_most(config.min_identity, run.identity_gate);

  // 8. Junction-group outputs; a failed write is reported and the run goes on.
  if (run.junction_groups) {
    report_junction_decisions(*run.junction_groups);
    const std::string json_path = output_path(engine.output_dir, "junction_hmm.json");
    const std::string tsv_path = output_path(engine.output_dir, "junction_groups.tsv");
    const Status written = stage_junction_outputs(*run.junction_groups, json_path, tsv_path, side_files);
    if (written.ok()) {
      made_junction_files = true;
      eprintln("[Quilvane] Junction groups: pair-HMM written to {}, groups to {}", json_path, tsv_path);
    } else {
      side_files = side_files_from_locks();  // neither file is replaced
      eprintln("[Quilvane] Junction groups: outputs not written: {}", format_core_error(written.error()));
    }
  }

  // 9. Chimeric segments for fusion calling.
  if (config.detect_fusions) {
    std::vector<ChimericSegment> segments;
    {
      std::lock_guard<std::mutex> lock(engine.chimeric_segments->mutex);
      segments.swap(engine.chimeric_segments->segments);
    }
    QV_ASSIGN_OR_RETURN(uint64_t written,
                        write_chimeric_segments(join_path(out_dir, results_files::kChimericSegments), segments));
    eprintln("[Quilvane] {} alignment segments of chimeric reads kept for fusion calling", written);
  }

  // 10. Closing the streams.
  if (run.quant_writer) {
    QV_ASSIGN_OR_RETURN(uint64_t quant_rows, close_table_writer(std::move(*run.quant_writer)));
    run.quant_writer.reset();
    const unsigned top = config.min_mapq == 0 ? 0u : static_cast<unsigned>(config.min_mapq) - 1;
    eprintln("[Quilvane] {} reads with MAPQ {}-{} kept for quantification only", quant_rows,
             static_cast<unsigned>(config.quant_min_mapq), top);
  }
  QV_TRY(run.pending_annotation_rows.wait());
  QV_ASSIGN_OR_RETURN(uint64_t annotation_count, close_annotation_writer(std::move(run.annotation_writer)));
  // Every annotation row is written: the keys that kept them apart go.
  run.written_annotation_keys.release();
  QV_TRY(run.pending_spill.wait());
  QV_ASSIGN_OR_RETURN(uint64_t spilled, close_table_writer(std::move(run.spill_writer)));
  log_info("[Quilvane] Spilled {} observed reads to {}", spilled,
           join_path(run.final_dir, results_files::kObservedSpill));

  // 11. Strand statistics: this run's own, then added to the process-wide
  // figures.
  add_strand_counts(strand_counters(), run.strand_counts);
  if (config.infer_strand_from_polya) {
    const StrandCounters& counters = run.strand_counts;
    const uint64_t motif = counters.motif_stranded.load();
    const uint64_t motif_flipped = counters.motif_flipped.load();
    const uint64_t tail = counters.tail_stranded.load();
    const uint64_t tail_flipped = counters.tail_flipped.load();
    // The decisions are shares of the reads whose strand was inferred, which
    // the later gates thin out.
    const uint64_t examined = counters.examined.load();
    if (motif > 0)
      eprintln("[Quilvane] Strand from splice motifs: {} spliced reads, {} corrected against alignment orientation "
               "({}%)",
               motif, motif_flipped, one_decimal(100.0 * static_cast<double>(motif_flipped) / motif));
    if (tail > 0)
      eprintln("[Quilvane] Strand from polyA tail: {} reads resolved ({}% of {}), {} corrected against alignment "
               "orientation ({}%)",
               tail, one_decimal(100.0 * static_cast<double>(tail) / std::max<uint64_t>(examined, 1)), examined,
               tail_flipped, one_decimal(100.0 * static_cast<double>(tail_flipped) / tail));
  }

  // 12.
  eprintln("[Quilvane] Memory: converted {} reads to compact clustering format, {} annotations streamed to disk",
           run.total_reads, annotation_count);

  // 13. Unique-parent ISM assignment.
  if (config.assign_unique_ism != UniqueIsmMode::Off && !run.ism_parent_candidates.empty()) {
    const UniqueIsmResult result = assign_unique_parent_isms(engine, run.reads, run.ism_parent_candidates);
    eprintln("[Quilvane] Unique-parent ISM assignment ({}): {} of {} unique-parent reads moved onto their "
             "annotated transcript, {} ISM models dissolved",
             unique_ism_mode_label(config.assign_unique_ism), result.moved, run.ism_parent_candidates.size(),
             result.dissolved);
  }
  // The reads hold what classification gave them (and the moves above), so
  // the counts come from them rather than from a table kept through the
  // passes.
  run.models.abundance_counts = count_reads(run.reads);
  run.ism_parent_candidates = decltype(run.ism_parent_candidates)();  // its room too

  // 14. The end stages and the cluster directory come with clustering;
  // without them the run goes straight to its end. The cluster directory
  // beside the results directory is built like it, to be swapped in with it.
  std::optional<DirectoryBuild> clusters;
  std::optional<UndoUnlessDone> undo_clusters;
  const std::vector<std::string> side_outputs =
      run_side_outputs(engine, engine.clustering.has_value(), made_junction_files);
  if (engine.clustering) {
    QV_TRY(run_end_stages(engine, run));
    const std::string cluster_dir = cluster_directory(engine.output_dir);
    std::vector<std::string> entries = {kRunStampFile};
    entries.insert(entries.end(), std::begin(kClusterDirectoryEntries), std::end(kClusterDirectoryEntries));
    // A cluster directory the build makes goes with a build that fails.
    QV_ASSIGN_OR_RETURN(DirectoryBuild begun, DirectoryBuild::begin(std::move(cluster_lock), entries));
    clusters.emplace(std::move(begun));
    undo_clusters.emplace(*clusters, false);
    staged_places.emplace_back(clusters->written_directory(), cluster_dir);
    staged_places.emplace_back(clusters->staging_directory(), cluster_dir);
    // The tracks' chromosomes are the references the reads are on.
    std::vector<std::pair<std::string, int64_t>> chromosome_sizes;
    if (engine.clustering->write_end_tracks && engine.genome_path) {
      std::vector<std::string> bam_paths;
      for (const auto& [bam_path, dataset] : bam_configs) bam_paths.push_back(bam_path);
      QV_ASSIGN_OR_RETURN(chromosome_sizes, read_bams_reference_lengths(bam_paths, *engine.genome_path));
    }
    QV_TRY(write_cluster_outputs(clusters->written_directory(), cluster_dir, run.tss_clusters, run.tes_clusters,
                                 run.reads, run.full_length_flags, run.end_support, engine.genome_path,
                                 chromosome_sizes, engine.clustering->write_end_tracks));
    QV_TRY(write_run_stamp(clusters->written_directory(), stamp, side_outputs));
  }
  QV_TRY(finish_run(engine, run));
  QV_TRY(write_run_stamp(out_dir, stamp, side_outputs));

  // Every output in its place at once: each directory trades places with
  // its old one, which waits aside, then the side files are renamed. A step
  // that fails returns, and the builds dropped on the way out put their old
  // directories back. A kill between the two swaps leaves the new results
  // beside the earlier cluster directory, which the stamps tell apart.
  // The earlier results' stamp names the side outputs that go with them.
  Result<std::optional<RunStamp>> replaced = read_run_stamp_record(engine.output_dir);
  const std::optional<RunStamp> replaced_stamp = replaced.ok() ? replaced.value() : std::nullopt;
  QV_TRY(results.swap_in());
  if (clusters) QV_TRY(clusters->swap_in());
  QV_TRY(side_files.commit());
  undo_results.done();
  if (undo_clusters) undo_clusters->done();
  const Status results_finished = results.finish();
  const Status clusters_finished = clusters ? clusters->finish() : ok_status();
  remove_earlier_side_outputs(engine, replaced_stamp, clusters.has_value(), made_junction_files, cluster_lock);
  QV_TRY(results_finished);
  return clusters_finished;
}

// The steps, timed: how busy the calling thread and the pool were over the
// run's wall time (the run's memory freed included) shows which of them
// bounds it.
Status run_pipeline(const EngineState& engine, const std::vector<std::pair<std::string, std::string>>& bam_configs) {
  WorkerPool& pool = global_pool();
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = thread_cpu_seconds();
  const double busy_started = pool.busy_seconds();
  std::vector<std::pair<std::string, std::string>> staged_places;
  Status status = run_pipeline_steps(engine, bam_configs, staged_places);
  if (!status.ok()) {
    CoreError error = std::move(status).error();
    for (const auto& [staged, place] : staged_places) error = shown_in_place(std::move(error), staged, place);
    status = std::move(error);
  }
  if (status.ok() && log_enabled(LogLevel::Debug)) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double calling = thread_cpu_seconds() - cpu_started;
    const double busy = pool.busy_seconds() - busy_started;
    const double capacity = wall * static_cast<double>(pool.size());
    log_debug("[Quilvane] Threads: run {} s; calling thread busy {} s ({}%); pool busy {} s of {} workers ({}%)",
              one_decimal(wall), one_decimal(calling), one_decimal(wall > 0.0 ? 100.0 * calling / wall : 0.0),
              one_decimal(busy), pool.size(), one_decimal(capacity > 0.0 ? 100.0 * busy / capacity : 0.0));
  }
  return status;
}

}  // namespace quilvane
