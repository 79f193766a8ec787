// post_load_db: the annotation directory and the results directory of one run
// merged into a PostDB, in the order of its progress lines.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/path_parts.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "outputs/directory_lock.h"
#include "io/loaded_directory.h"
#include "outputs/run_stamp.h"
#include "io/table_files.h"
#include "io/table_integrity.h"
#include "postdb/post_processing.h"

namespace quilvane {

namespace {

// Where a merged row was read: the reference file's row, or the novel
// file's row that was kept. Only errors ask.
struct RowOrigins {
  std::string reference_path;
  std::string novel_path;
  size_t reference_rows = 0;
  std::vector<int64_t> novel_rows;  // the novel file's row of each kept novel row

  std::pair<const std::string&, int64_t> at(size_t merged) const {
    if (merged < reference_rows) return {reference_path, static_cast<int64_t>(merged)};
    return {novel_path, novel_rows[merged - reference_rows]};
  }
};

// Reference rows in file order, then the novel rows whose key is new.
template <typename Row, typename Key>
std::vector<Row> merge_rows(std::vector<Row> reference, std::vector<Row> novel, Key key,
                            RowOrigins* origins = nullptr) {
  std::unordered_set<int64_t> keys;
  keys.reserve(reference.size() + novel.size());
  for (const Row& row : reference) keys.insert(key(row));
  if (origins != nullptr) origins->reference_rows = reference.size();
  reference.reserve(reference.size() + novel.size());
  for (size_t i = 0; i < novel.size(); ++i) {
    if (!keys.insert(key(novel[i])).second) continue;
    reference.push_back(std::move(novel[i]));
    if (origins != nullptr) origins->novel_rows.push_back(static_cast<int64_t>(i));
  }
  return reference;
}

// The annotation's and the run's merged tables against each other, through
// the same link checks as the engine's index load: every location once, and
// edges between locations. (A model whose chain cannot be formed, or whose
// gene has no row, is a case the steps handle: it has no chain, or no gene
// row.)
Result<TableLinks> check_table_links(const PostDB& db, const RowOrigins& edge_rows, const RowOrigins& location_rows) {
  TableLinks links;
  links.expect_locations(db.locations.size());
  links.expect_edges(db.edges.size());
  for (size_t i = 0; i < db.locations.size(); ++i) {
    const PostLocation& location = db.locations[i];
    if (links.try_add_location(location.location_id, location.chromosome, location.position)) [[likely]]
      continue;
    const auto [path, row] = location_rows.at(i);
    QV_TRY(links.add_location({path, row}, location.location_id, location.chromosome, location.position));
  }
  for (size_t i = 0; i < db.edges.size(); ++i) {
    if (!links.has_location(db.edges[i].v1) || !links.has_location(db.edges[i].v2)) [[unlikely]] {
      const auto [path, row] = edge_rows.at(i);
      QV_TRY(links.check_edge({path, row}, db.edges[i].v1, db.edges[i].v2));
    }
    links.add_edge(db.edges[i].edge_id);
  }
  return links;
}

// End-variant parent chains that end.
Status check_end_variant_links(const PostDB& db, const std::string& end_variants_path,
                               const std::vector<EndVariant>& end_variant_rows) {
  // Each chain is walked once: a walk stops at a variant an earlier walk
  // cleared, and meeting one of its own variants again is a cycle.
  IntMap<size_t> walk_of;  // variant -> the walk that reached it
  walk_of.reserve(db.end_variants.size());
  for (size_t row = 0; row < end_variant_rows.size(); ++row) {
    int64_t id = end_variant_rows[row].transcript_id;
    while (true) {
      auto [seen, added] = walk_of.try_emplace(id, row);
      if (!added) {
        if (seen->second != row) break;
        return integrity_error(end_variants_path, "parent_id", static_cast<int64_t>(row),
                               strfmt("the parents of transcript {} lead back to transcript {}",
                                      end_variant_rows[row].transcript_id, id));
      }
      auto variant = db.end_variants.find(id);
      if (variant == db.end_variants.end()) break;
      id = variant->second.parent_id;
    }
  }
  return ok_status();
}

// What writes a directory's tables, said after a warning that it has none:
// results are loaded before the run that writes them more often than not.
std::string_view written_by(std::string_view what) {
  if (what == "results")
    return " (`QuilvaneEngine.run` writes them: run it with this directory as its output_dir first)";
  return "";
}

// Loading a mistyped directory as empty would pass for a run without reads.
void warn_if_not_a_directory(const std::string& dir, const std::string& shown, const char* what) {
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    log_warn("[PostDB] Warning: {} directory {} not found; loaded as empty{}", what, shown, written_by(what));
}

// A directory that holds none of the tables it should (the two folders given
// the other way round) loads as empty tables: say so.
template <size_t N>
void warn_if_none_of(const std::string& dir, const std::string& shown, const char* what,
                     const char* const (&names)[N]) {
  for (const char* name : names)
    if (std::string_view(name) != annotation_files::kCounters && file_exists(join_path(dir, name))) return;
  log_warn("[PostDB] Warning: {} directory {} holds none of the {} tables; loaded as empty{}", what, shown, what,
           written_by(what));
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += texts[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

// The load of one version of each directory: `annot_dir` and `results_dir`
// lead to them (loaded_directory), `annot_name` and `results_name` are the
// names as given, which the lines and warnings show.
Result<PostDB> read_post_db(const std::string& annot_dir, const std::string& results_dir,
                            const std::string& annot_name, const std::string& results_name) {
  // The load names the directories as given; the handle keeps them as they
  // are now, so that a later step reaches them whatever the working
  // directory is then.
  std::string annot_home = from_working_directory(annot_name);
  std::string results_home = from_working_directory(results_name);
  const auto annot = [&](std::string_view name) { return join_path(annot_dir, name); };
  const auto results = [&](std::string_view name) { return join_path(results_dir, name); };

  log_info("[PostDB] Loading annotation data from {}", annot_name);
  log_info("[PostDB] Loading results data from {}", results_name);
  // Without the annotation there is no database: its tables would all read
  // as empty, and the error would name the first run table that links to them.
  struct stat annot_info;
  if (::stat(annot_dir.c_str(), &annot_info) != 0 || !S_ISDIR(annot_info.st_mode))
    return CoreError::make(ErrorKind::Io, strfmt("annotation directory {} not found", annot_name));
  warn_if_none_of(annot_dir, annot_name, "annotation", annotation_files::kAll);
  warn_if_not_a_directory(results_dir, results_name, "results");
  if (file_exists(results_dir)) warn_if_none_of(results_dir, results_name, "results", results_files::kAll);
  PostDB db;
  db.annot_dir = annot_dir;
  db.results_dir = results_dir;
  // The run these results are of, which the side outputs read later must be of too.
  QV_ASSIGN_OR_RETURN(db.run_stamp, read_run_stamp(results_dir));
  RowOrigins edge_rows;
  RowOrigins location_rows;

  {
    QV_ASSIGN_OR_RETURN(auto reference, load_genes(annot("genes.parquet")));
    QV_ASSIGN_OR_RETURN(auto novel, load_genes(results("novel_genes.parquet")));
    db.genes = merge_rows(std::move(reference), std::move(novel), [](const PostGene& g) { return g.gene_id; });
    log_info("[PostDB] {} genes loaded", db.genes.size());
  }
  {
    QV_ASSIGN_OR_RETURN(auto reference, load_transcripts(annot("transcripts.parquet")));
    QV_ASSIGN_OR_RETURN(auto novel, load_transcripts(results("novel_transcripts.parquet"), false));
    db.transcripts = merge_rows(std::move(reference), std::move(novel),
                                [](const PostTranscript& t) { return t.transcript_id; });
    log_info("[PostDB] {} transcripts loaded", db.transcripts.size());
  }
  {
    edge_rows.reference_path = annot("edges.parquet");
    edge_rows.novel_path = results("novel_edges.parquet");
    QV_ASSIGN_OR_RETURN(auto reference, load_edges(edge_rows.reference_path));
    QV_ASSIGN_OR_RETURN(auto novel, load_edges(edge_rows.novel_path));
    db.edges = merge_rows(std::move(reference), std::move(novel), [](const PostEdge& e) { return e.edge_id; },
                          &edge_rows);
    log_info("[PostDB] {} edges loaded", db.edges.size());
  }
  {
    location_rows.reference_path = annot("locations.parquet");
    location_rows.novel_path = results("novel_locations.parquet");
    QV_ASSIGN_OR_RETURN(auto reference, load_locations(location_rows.reference_path));
    QV_ASSIGN_OR_RETURN(auto novel, load_locations(location_rows.novel_path));
    // A location id the annotation lists twice is refused by the link
    // checks; a run's location repeating one is dropped here.
    db.locations = merge_rows(std::move(reference), std::move(novel),
                              [](const PostLocation& l) { return l.location_id; }, &location_rows);
    log_info("[PostDB] {} locations loaded", db.locations.size());
  }
  QV_ASSIGN_OR_RETURN(const TableLinks links, check_table_links(db, edge_rows, location_rows));

  QV_ASSIGN_OR_RETURN(db.counters, read_run_counters(annot_dir, results_dir));
  db.id_prefix = db.counters.id_prefix;
  const std::unordered_set<std::string> source_names = {"Quilvane", db.id_prefix};
  {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> source,
                        detect_annotation_source(annot("gene_annotations.parquet"), source_names));
    db.annotation_source = source.value_or(default_annotation_source);
    log_info("[PostDB] Detected annotation source: {}", db.annotation_source);
  }

  QV_TRY(fill_dicts_from_annotation_table(annot("gene_annotations.parquet"), db.dicts, db.annotation_source, true));
  QV_TRY(fill_dicts_from_annotation_table(annot("transcript_annotations.parquet"), db.dicts, db.annotation_source,
                                          false));
  QV_TRY(fill_dicts_from_run_annotations(results("annotations.parquet"), db.dicts, db.annotation_source));
  log_info(
      "[PostDB] Annotation dicts built: gene_id={}, gene_name={}, tx_id={}, tx_name={}, gene_novelty={}, "
      "tx_novelty={}, ism_prefix={}, ism_suffix={}, known_tx={}",
      db.dicts.gene_id.size(), db.dicts.gene_name.size(), db.dicts.tx_id.size(), db.dicts.tx_name.size(),
      db.dicts.gene_novelty.size(), db.dicts.tx_novelty.size(), db.dicts.ism_prefix.size(),
      db.dicts.ism_suffix.size(), db.dicts.known_tx.size());

  const std::string end_variants_path = results("end_variants.parquet");
  QV_ASSIGN_OR_RETURN(const std::vector<EndVariant> end_variant_rows, load_end_variant_rows(end_variants_path));
  db.end_variants = end_variant_map(end_variant_rows);
  log_info("[PostDB] {} end variants of annotated transcripts", db.end_variants.size());

  QV_ASSIGN_OR_RETURN(db.small_rnas, read_small_rnas(results_dir));
  if (!db.small_rnas.empty()) log_info("[PostDB] {} annotated small RNAs counted, not assembled", db.small_rnas.size());

  db.observed_path = results("observed.parquet");
  QV_ASSIGN_OR_RETURN(db.observed_reads, load_observed_reads(db.observed_path, db.observed_texts));
  log_info("[PostDB] {} observed reads loaded", db.observed_reads.size());

  const size_t withdrawn = unvalidate_inner_starts(db.observed_reads, db.observed_texts);
  log_info(
      "[PostDB] Reads without a TSS cluster starting more than {} bp inside every start of their model, no longer "
      "end-validated: {}",
      kInnerStartDistance, withdrawn);

  QV_ASSIGN_OR_RETURN(db.abundance, load_abundance(results("abundance.parquet")));
  log_info("[PostDB] {} abundance records loaded", db.abundance.size());

  {
    std::vector<uint8_t> seen(db.observed_texts.size(), 0);
    for (const PostObservedRead& read : db.observed_reads)
      if (read.dataset != kNoText) seen[read.dataset] = 1;
    std::set<std::string> names;
    for (uint32_t id = 0; id < seen.size(); ++id) {
      if (!seen[id]) continue;
      if (has_field_break(db.text(id))) {
        size_t row = 0;
        while (db.observed_reads[row].dataset != id) ++row;
        return integrity_error(db.observed_path, "dataset", static_cast<int64_t>(row),
                               "a tab, CR or LF in a dataset name");
      }
      names.emplace(db.text(id));
    }
    db.datasets.assign(names.begin(), names.end());
    log_info("[PostDB] {} datasets: {}", db.datasets.size(), quoted_list(db.datasets));
  }

  db.id_width = identifier_width(db.counters.genes, db.counters.transcripts);

  db.location_positions.reserve(db.locations.size());
  for (const PostLocation& location : db.locations) db.location_positions[location.location_id] = location.position;
  db.gene_index.reserve(db.genes.size());
  for (size_t i = 0; i < db.genes.size(); ++i) db.gene_index[db.genes[i].gene_id] = i;
  db.transcript_index.reserve(db.transcripts.size());
  for (size_t i = 0; i < db.transcripts.size(); ++i) db.transcript_index[db.transcripts[i].transcript_id] = i;
  QV_TRY(check_end_variant_links(db, end_variants_path, end_variant_rows));

  {
    IntMap<Hyperedge> hyperedges;
    for (const std::string& path : {annot("hyperedges.parquet"), results("novel_hyperedges.parquet")}) {
      if (!file_exists(path)) continue;
      QV_ASSIGN_OR_RETURN(std::vector<Hyperedge> records, read_hyperedges_table(path, &links));
      for (Hyperedge& record : records) {
        const int64_t id = record.transcript_id;
        hyperedges.insert_or_assign(id, std::move(record));
      }
    }
    const EdgeEnds edge_map = build_edge_map(db.edges);
    db.model_chains.reserve(db.transcripts.size());
    for (const PostTranscript& transcript : db.transcripts) {
      const std::vector<int64_t> path = transcript_edge_path(transcript);
      std::optional<Hyperedge> record;
      auto found = hyperedges.find(transcript.transcript_id);
      if (found != hyperedges.end()) {
        record = std::move(found->second);
        hyperedges.erase(found);  // each record is used at most once
      }
      std::optional<std::vector<int64_t>> chain =
          match_hyperedge_chain(record ? &*record : nullptr, path, transcript.start_vertex, transcript.end_vertex);
      if (chain) {
        ++db.hyperedge_chain_count;
      } else {
        chain = edge_path_positions(path, edge_map, db.location_positions);
      }
      if (chain) db.model_chains.insert_or_assign(transcript.transcript_id, std::move(*chain));
    }
    log_info("[PostDB] Hypergraph: {} model chains ({} from the hyperedge tables)", db.model_chains.size(),
             db.hyperedge_chain_count);
  }

  const size_t fragments = mark_fragment_reads(db.observed_reads, db.observed_texts, db.transcripts,
                                               db.transcript_index, db.model_chains);
  log_info(
      "[PostDB] Reads holding fewer exons than the model they are credited to (fragments: they place no end and "
      "are not whole reads of it): {}",
      fragments);
  db.annot_dir = std::move(annot_home);
  db.results_dir = std::move(results_home);
  db.annot_dir_as_given = annot_name;
  db.results_dir_as_given = results_name;
  db.observed_path = join_path(db.results_dir, "observed.parquet");
  log_info("[PostDB] Database loaded successfully");
  return db;
}

}  // namespace

Result<PostDB> post_load_db(const std::string& annot_dir, const std::string& results_dir) {
  // Each directory read as one version: a run or an index build swapping
  // another in meanwhile has the load start again on it, so that no table
  // of one version is joined to another's, and no file the swap took away
  // reads as missing or damaged.
  const std::string directories[] = {annot_dir, results_dir};
  return load_one_version<PostDB>(directories, [&](std::span<const LoadedDirectory> opened) -> Result<PostDB> {
    QV_ASSIGN_OR_RETURN(PostDB db, read_post_db(opened[0].path(), opened[1].path(), annot_dir, results_dir));
    db.results_identity = opened[1].identity();
    db.loaded_results = std::make_shared<const LoadedDirectory>(opened[1].reopened());
    return db;
  });
}

Status check_results_in_place(const PostDB& db) {
  if (db.results_dir.empty()) return ok_status();  // a database built in memory
  const DirectoryIdentity now = directory_identity(db.results_dir);
  if (now == db.results_identity || !now.has_value()) return ok_status();
  // Another directory at the name: the loaded run's own results, moved or
  // copied there, still hold its stamp.
  const Result<std::optional<std::string>> stamp = read_run_stamp(db.results_dir);
  const std::optional<std::string> stamp_now = stamp.ok() ? stamp.value() : std::nullopt;
  if (stamp_now && stamp_now == db.run_stamp) return ok_status();
  // Where the load found none, a folder made since without a run's stamp
  // holds no run's results.
  if (!stamp_now && !db.results_identity.has_value()) return ok_status();
  std::string runs;
  if (db.run_stamp && stamp_now) runs = strfmt(" (run {} then, run {} now)", *db.run_stamp, *stamp_now);
  return CoreError::make(ErrorKind::Io,
                         strfmt("results directory {} was replaced since post_load_db loaded it{}; post_load_db "
                                "loads it again",
                                db.results_dir, runs));
}

Result<std::string> results_file(const PostDB& db, std::string_view name) {
  const LoadedDirectory* loaded = db.loaded_results.get();
  if (loaded == nullptr) return join_path(split_path(db.observed_path).folder, name);  // built in memory
  if (loaded->path() != loaded->name() && loaded->still_named()) return join_path(loaded->path(), name);
  // The loaded directory gone (or never there, or not reachable through its
  // descriptor): what is at the name is read only as the loaded run's.
  QV_TRY(check_results_in_place(db));
  return join_path(db.results_dir, name);
}

std::string results_file_shown(const PostDB& db, const std::string& path) {
  return named_as_loaded(db, CoreError::make(ErrorKind::Io, path)).text;
}

namespace {

// The loaded results directory, held shared in the one order with the
// step's output folders: no build replaces it while the step reads it.
Status hold_loaded_results(const PostDB& db, CheckedOutputs& checked) {
  const LoadedDirectory* loaded = db.loaded_results.get();
  if (loaded == nullptr || loaded->descriptor() < 0) return ok_status();
  const int copy = ::fcntl(loaded->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return CoreError::from_errno(errno, db.results_dir);
  checked.hold(std::make_shared<const Descriptor>(copy), db.results_dir);
  return ok_status();
}

}  // namespace

Status take_step_locks(const PostDB& db, ReplacingFiles& staged, CheckedOutputs checked) {
  QV_TRY(hold_loaded_results(db, checked));
  QV_TRY(staged.take_resolutions(std::move(checked)));
  return check_results_in_place(db);
}

CoreError named_as_loaded(const PostDB& db, CoreError error) {
  // Read through the loaded directory's descriptor: named by the name.
  if (db.loaded_results) error = db.loaded_results->shown_by_name(std::move(error));
  // The longer first: one directory may lie inside the other.
  const bool results_first = db.results_dir.size() >= db.annot_dir.size();
  const auto show = [&](bool results) {
    error = results ? shown_in_place(std::move(error), db.results_dir, db.results_dir_as_given)
                    : shown_in_place(std::move(error), db.annot_dir, db.annot_dir_as_given);
  };
  show(results_first);
  show(!results_first);
  return error;
}

std::vector<std::string> database_files(const PostDB& db) {
  // A database built in memory (no directories) has no files.
  std::vector<std::string> files;
  if (!db.annot_dir.empty()) {
    for (const char* name : annotation_files::kAll) files.push_back(join_path(db.annot_dir, name));
  }
  if (!db.results_dir.empty()) {
    for (const char* name : results_files::kAll) files.push_back(join_path(db.results_dir, name));
    files.push_back(join_path(db.results_dir, results_files::kCounters));
    files.push_back(join_path(db.results_dir, results_files::kChainAssignment));
  }
  return files;
}

std::string cluster_directory_of(const PostDB& db) {
  // The directory the run wrote beside the results directory the database
  // was loaded from, or, named by the run's own record of itself, one beside
  // it in the same folder. A record naming another folder (a database handed
  // on from elsewhere) is passed over: it would steer the rewrites of the
  // pruning there.
  const size_t slash = db.observed_path.rfind('/');
  const std::string loaded_dir =
      slash == std::string::npos ? std::string(".") : db.observed_path.substr(0, slash == 0 ? 1 : slash);
  std::string directory = side_output_path(loaded_dir, "TSS_TES_Clusters");
  auto recorded = db.counters.values.find("_results_dir");
  if (recorded != db.counters.values.end() && recorded->second.kind == JsonValue::Kind::Text) {
    std::string named = side_output_path(recorded->second.text, "TSS_TES_Clusters");
    const auto folder = [](const std::string& path) {
      const std::string parent = std::filesystem::path(path).parent_path().string();
      return parent.empty() ? std::string(".") : parent;
    };
    const NamedFile named_folder = name_file(folder(named));
    const NamedFile loaded_folder = name_file(folder(directory));
    if (named_folder.directory && loaded_folder.directory && same_file(named_folder, loaded_folder))
      directory = std::move(named);
  }
  return directory;
}

Result<std::vector<std::string>> cluster_files(const std::string& directory) {
  std::vector<std::string> paths;
  for (const char* name : {"tes_clusters.bed", "tss_clusters.bed"}) paths.push_back(join_path(directory, name));
  // The per-sample BEDs, then the per-group ones the run writes under "dataset".
  for (const char* group : {"sample", "dataset"}) {
    const std::string group_dir = join_path(directory, group);
    struct stat info;
    if (::stat(group_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(group_dir, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    if (error) return CoreError::make(ErrorKind::Io, strfmt("{}: {}", group_dir, error.message()));
    for (const std::string& name : names)
      if (name.ends_with("_tes.bed") || name.ends_with("_tss.bed")) paths.push_back(join_path(group_dir, name));
  }
  paths.push_back(join_path(directory, "tss_tes_clusters.parquet"));
  return paths;
}

Status check_same_run(const PostDB& db, const std::string& directory, const std::vector<std::string>& files) {
  if (db.results_dir.empty()) return ok_status();  // a database built in memory
  if (std::none_of(files.begin(), files.end(), [](const std::string& path) { return file_exists(path); }))
    return ok_status();
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, read_run_stamp(directory));
  // A directory without a stamp was not written by a run that stamps its
  // outputs (an earlier version's, or one put together by hand): taken as
  // is, but beside stamped results that is worth a word, once a directory.
  if (!stamp && db.run_stamp) {
    static std::mutex warned_mutex;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(warned_mutex);
    if (warned.insert(directory).second)
      log_warn("[Post] Warning: {} has no {} beside the results {}, which have one: taken as theirs", directory,
               kRunStampFile, db.results_dir);
  }
  if (!stamp || stamp == db.run_stamp) return ok_status();
  const std::string stamp_path = join_path(directory, kRunStampFile);
  std::string why;
  if (!db.run_stamp) {
    why = strfmt("{} names run {}, the results have no {}", stamp_path, *stamp, kRunStampFile);
  } else {
    why = strfmt("{} names run {}, the results run {}", stamp_path, *stamp, *db.run_stamp);
  }
  return CoreError::make(ErrorKind::DatabaseIntegrity,
                         strfmt("{} belongs to another run than the results {} ({})", directory, db.results_dir, why));
}

Result<CheckedOutputs> check_step_outputs(const PostDB& db, const std::vector<std::string>& outputs,
                                          std::vector<std::string> inputs, const OutputDemands& demands) {
  std::vector<std::string> files = database_files(db);
  inputs.insert(inputs.end(), files.begin(), files.end());
  // A group folder that cannot be listed holds no file a step could name.
  if (Result<std::vector<std::string>> clusters = cluster_files(cluster_directory_of(db)); clusters.ok())
    inputs.insert(inputs.end(), clusters->begin(), clusters->end());
  QV_TRY(check_output_folders(outputs));
  return check_outputs_apart(outputs, inputs, demands);
}

}  // namespace quilvane
