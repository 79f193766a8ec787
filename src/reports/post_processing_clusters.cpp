// Pruning of the run's cluster directory: only the TSS and TES clusters whose
// peak is the end site of a read of a reported transcript stay in its BED
// files and its table.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <optional>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/pool.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/directory_build.h"
#include "outputs/replacing_files.h"
#include "reports/post_processing_reports.h"

namespace quilvane {

namespace {

std::optional<int64_t> parse_site(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || field.front() == '+') return std::nullopt;
  int64_t value = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Refuses, naming it, a cluster file that resolves outside the cluster
// directory (a link, or a group folder that is one, pointing elsewhere): its
// rewrite would land there. A link to a file inside is rewritten where it
// points; a file that does not exist is not rewritten.
Status check_cluster_files_inside(const std::string& directory, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::canonical(directory, error);
  if (error) return CoreError::make(ErrorKind::Io, strfmt("{}: {}", directory, error.message()));
  for (const std::string& path : files) {
    if (!path_exists(path)) continue;
    const fs::path resolved = fs::canonical(path, error);
    if (error) return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, error.message()));
    const auto [in_root, in_resolved] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (in_root != root.end() || in_resolved == resolved.end())
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("the cluster file {} resolves to {}, outside the cluster directory {}", path,
                                    resolved.string(), directory));
  }
  return ok_status();
}

}  // namespace

void SurvivingSites::add(std::string_view chromosome, std::string_view strand, int64_t site) {
  auto found = chromosomes.find(chromosome);
  if (found == chromosomes.end())
    found = chromosomes.emplace(std::string(chromosome), static_cast<uint32_t>(chromosomes.size())).first;
  const uint64_t minus = normalize_strand(strand) == "-" ? 1 : 0;
  // insert, not emplace: a site most reads repeat then costs no allocation.
  located.insert({uint64_t{found->second} * 2 + minus, site});
  positions.insert(site);
}

bool SurvivingSites::contains(std::string_view chromosome, std::string_view strand, int64_t site) const {
  auto found = chromosomes.find(chromosome);
  if (found == chromosomes.end()) return false;
  const uint64_t minus = normalize_strand(strand) == "-" ? 1 : 0;
  return located.contains({uint64_t{found->second} * 2 + minus, site});
}

Result<size_t> prune_cluster_bed(const std::string& path, const SurvivingSites& sites, ReplacingFiles& staged) {
  if (!path_exists(path)) return size_t{0};
  QV_ASSIGN_OR_RETURN(const std::string content, read_lines_file(path));
  if (!is_valid_utf8(content))
    return CoreError::make(ErrorKind::Io, strfmt("{}: stream did not contain valid UTF-8", path));
  std::string kept;
  kept.reserve(content.size());
  size_t removed = 0;
  std::vector<std::string_view> fields;
  for (size_t begin = 0; begin < content.size();) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fields.clear();
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    bool keep = true;
    if (fields.size() >= 4) {
      if (auto site = parse_site(fields[3])) {
        // Clusters are called per chromosome and strand, so a peak is
        // matched with them; a line naming neither matches by site alone.
        keep = fields.size() >= 6 ? sites.contains(fields[0], fields[5], *site) : sites.positions.contains(*site);
        if (!keep) ++removed;
      }
    }
    if (!keep) continue;
    kept += line;
    kept += '\n';
  }
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path));
  QV_TRY(writer.write(kept));
  QV_TRY(writer.close());
  return removed;
}

Status prune_cluster_table(const std::string& path, const SurvivingSites& tss, const SurvivingSites& tes,
                           ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(const Table table, read_parquet_table(path));
  const TableColumn* types = table.find("cluster_type");
  const TableColumn* peaks = table.find("peak_site");
  if (table.num_rows() == 0 || types == nullptr || peaks == nullptr) return ok_status();
  if (types->type != ColumnType::Utf8 || peaks->type != ColumnType::Int64)
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("{}: cluster_type must be utf8 and peak_site int64, found {} and {}", path,
                                  column_type_name(types->type), column_type_name(peaks->type)));
  const TableColumn* chromosomes = table.find("chromosome");
  const TableColumn* strands = table.find("strand");
  const bool located = chromosomes != nullptr && strands != nullptr && chromosomes->type == ColumnType::Utf8 &&
                       strands->type == ColumnType::Utf8;
  const auto rows = static_cast<size_t>(table.num_rows());
  std::vector<uint8_t> keep(rows, 1);
  for (size_t r = 0; r < rows; ++r) {
    const std::string& type = types->strings[r];
    const SurvivingSites* sites = type == "TSS" ? &tss : type == "TES" ? &tes : nullptr;
    if (sites == nullptr) continue;
    const int64_t site = peaks->int64s[r];
    const bool survives = located ? sites->contains(chromosomes->strings[r], strands->strings[r], site)
                                  : sites->positions.contains(site);
    keep[r] = survives ? 1 : 0;
  }
  const Table kept = filter_table_rows(table, keep);
  QV_ASSIGN_OR_RETURN(const int fd, staged.add(path));
  return write_batch_to_parquet(fd, path, kept);
}

Status post_prune_clusters(const PostDB& db, const std::string& whitelist_file) {
  const std::string directory = cluster_directory_of(db);
  bool found = is_directory(directory);
  std::vector<std::string> files;
  // Held from the stamp check to the commit: a run that replaced the
  // directory in between would otherwise find its new files replaced by
  // the old ones, pruned.
  std::optional<DirectoryLock> lock;
  if (found) {
    QV_ASSIGN_OR_RETURN(DirectoryLock taken, DirectoryLock::take(directory, WhenMissing::HoldNothing));
    lock.emplace(std::move(taken));
    found = is_directory(directory);
  }
  if (found) {
    QV_ASSIGN_OR_RETURN(files, cluster_files(directory));
    QV_TRY(check_cluster_files_inside(directory, files));
    // Clusters of another run than the loaded reads' would be pruned by reads
    // that never made them.
    QV_TRY(check_same_run(db, directory, files));
  }
  // The cluster files are this step's own outputs, rewritten in place.
  std::vector<std::string> inputs = database_files(db);
  inputs.push_back(whitelist_file);
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_outputs_apart(files, inputs));
  QV_ASSIGN_OR_RETURN(const IntSet whitelist, read_whitelist(whitelist_file));
  SurvivingSites tss;
  SurvivingSites tes;
  if (!whitelist.empty()) {
    // Reads repeat a handful of sites each: keys are gathered per read
    // without hashing texts, then each distinct one is added once.
    std::vector<uint64_t> chromosome_keys(db.observed_texts.size(), 0);
    std::vector<uint8_t> minus(db.observed_texts.size(), 0);
    for (uint32_t id = 0; id < db.observed_texts.size(); ++id) {
      chromosome_keys[id] = tss.chromosomes.emplace(std::string(db.text(id)), id).first->second;
      tes.chromosomes.emplace(std::string(db.text(id)), id);
      minus[id] = normalize_strand(db.text(id)) == "-" ? 1 : 0;
    }
    // Blocks of reads on the pool, each keeping its distinct keys; the
    // blocks' lists are then merged into one sorted list per end.
    using SiteKey = std::pair<uint64_t, int64_t>;
    const auto distinct = [](std::vector<SiteKey>& keys) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    };
    constexpr size_t kReadsPerBlock = 1 << 16;
    const std::vector<PostObservedRead>& reads = db.observed_reads;
    const size_t n_blocks = (reads.size() + kReadsPerBlock - 1) / kReadsPerBlock;
    std::vector<std::array<std::vector<SiteKey>, 2>> block_keys(n_blocks);
    global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b) {
        auto& [tss_block, tes_block] = block_keys[b];
        for (size_t j = b * kReadsPerBlock; j < std::min(reads.size(), (b + 1) * kReadsPerBlock); ++j) {
          const PostObservedRead& read = reads[j];
          if (read.chromosome == kNoText || read.strand == kNoText || !whitelist.contains(read.transcript_id))
            continue;
          const uint64_t key = chromosome_keys[read.chromosome] * 2 + minus[read.strand];
          if (auto site = read.tss_site(); site && (read.fragment_ends & 1) == 0) tss_block.emplace_back(key, *site);
          if (auto site = read.polya_site(); site && (read.fragment_ends & 2) == 0) tes_block.emplace_back(key, *site);
        }
        distinct(tss_block);
        distinct(tes_block);
      }
    });
    std::vector<SiteKey> tss_keys;
    std::vector<SiteKey> tes_keys;
    for (auto& [tss_block, tes_block] : block_keys) {
      tss_keys.insert(tss_keys.end(), tss_block.begin(), tss_block.end());
      tes_keys.insert(tes_keys.end(), tes_block.begin(), tes_block.end());
      tss_block = {};
      tes_block = {};
    }
    block_keys = {};
    for (auto [keys, sites] : {std::pair{&tss_keys, &tss}, std::pair{&tes_keys, &tes}}) {
      distinct(*keys);
      for (const auto& key : *keys) {
        sites->located.insert(key);
        sites->positions.insert(key.second);
      }
    }
  }

  if (!found) {
    log_info("[Post] Cluster directory not found, skipping pruning");
    return ok_status();
  }
  // Every file is read and pruned before any is replaced, and the set is
  // renamed into place together: a file that cannot be read or pruned
  // leaves all of them as they were.
  ReplacingFiles staged;
  // The cluster directory is held locked already, exclusive.
  if (lock) staged.counts_as_locked(*lock);
  QV_TRY(staged.take_resolutions(std::move(checked)));
  // With the cluster directory held, no run can replace the results beside
  // it: ones replaced before are refused here, before any file.
  QV_TRY(check_results_in_place(db));
  size_t tes_removed = 0;
  size_t tss_removed = 0;
  for (const std::string& path : files) {
    if (path.ends_with(".parquet")) {
      if (path_exists(path)) QV_TRY(prune_cluster_table(path, tss, tes, staged));
      continue;
    }
    const bool tes_file = path.ends_with("tes_clusters.bed") || path.ends_with("_tes.bed");
    QV_ASSIGN_OR_RETURN(const size_t removed, prune_cluster_bed(path, tes_file ? tes : tss, staged));
    if (path == join_path(directory, "tes_clusters.bed")) tes_removed = removed;
    if (path == join_path(directory, "tss_clusters.bed")) tss_removed = removed;
  }
  QV_TRY(staged.commit());
  log_info("[Post] Cluster BED pruning: TES={}, TSS={} pruned from main BED. Surviving: {} TES + {} TSS peaks",
           tes_removed, tss_removed, tes.located.size(), tss.located.size());
  return ok_status();
}

}  // namespace quilvane
