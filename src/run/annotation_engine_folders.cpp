// The run's folders: what a results directory, the cluster directory beside
// it and the junction-group files may be before a run starts, and the side
// outputs of an earlier run that go once the new results are in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outputs/folder_place.h"
#include "core/logger.h"
#include "outputs/own_links.h"
#include "core/path_parts.h"
#include "core/path_join.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "outputs/directory_build.h"
#include "outputs/folder_entries.h"
#include "outputs/run_stamp.h"
#include "run/annotation_engine.h"

namespace quilvane {

namespace {

// The junction-group files a run writes beside its results.
constexpr const char* kJunctionFiles[] = {"junction_hmm.json", "junction_groups.tsv"};

// The files and folders a run reads, each with what it is, for the messages
// that name them.
std::vector<std::pair<std::string, std::string>> run_inputs(
    const EngineState& engine, const std::vector<std::pair<std::string, std::string>>& bam_configs) {
  std::vector<std::pair<std::string, std::string>> inputs;
  if (engine.annot_dir) inputs.emplace_back("annotation directory", *engine.annot_dir);
  for (const auto& [bam_path, dataset] : bam_configs) inputs.emplace_back("BAM", bam_path);
  if (engine.genome_path) inputs.emplace_back("genome", *engine.genome_path);
  for (const std::string& path : engine.sj_files) inputs.emplace_back("known-junction file", path);
  const EngineConfig& config = engine.config;
  if (config.junction_hmm_model) inputs.emplace_back("junction_hmm_model", *config.junction_hmm_model);
  if (config.splice_scores) inputs.emplace_back("splice-score file", *config.splice_scores);
  if (engine.clustering && engine.clustering->cage_peaks_file)
    inputs.emplace_back("CAGE peak file", *engine.clustering->cage_peaks_file);
  return inputs;
}

// A folder the run replaces as a whole carries its other entries over into
// the new one: an input among them would be out of its place for that while
// (and left aside by a kill), so a folder that is or holds an input is
// refused, and so is a mount point, or a mount inside it, which no rename
// can move.
Status check_replaced_folder(const std::string& folder, std::string_view what,
                             const std::vector<std::pair<std::string, std::string>>& inputs) {
  QV_TRY(check_not_working_directory(folder, what));
  const NamedFile named = name_file(folder);
  for (const auto& [input_kind, input] : inputs) {
    if (same_file(named, name_file(input)))
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("the {} {} is the {} {}: give the results a folder of their own", what, folder,
                                    input_kind, input));
    if (is_or_holds(folder, input))
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("the {} {} holds the {} {}: the run replaces that folder as a whole, so keep its "
                                    "inputs outside it",
                                    what, folder, input_kind, input));
  }
  QV_TRY(check_not_mount_point(folder, what));
  return check_holds_no_mount_point(folder, what);
}

// The files a run writes into the folders of its cluster directory: the
// group BEDs of "sample" and "dataset", the sizes and tracks of "counts".
bool is_run_cluster_file(std::string_view folder, std::string_view name) {
  if (folder != "counts") return name.ends_with("_tss.bed") || name.ends_with("_tes.bed");
  if (name == "chrom.sizes") return true;
  for (const std::string_view suffix : {std::string_view(".bedGraph"), std::string_view(".bw")}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    for (const std::string_view track : {"_polyA_counts_pos", "_polyA_counts_neg", "_tss_counts_pos", "_tss_counts_neg"})
      if (stem.ends_with(track)) return true;
  }
  return false;
}

// Removes the regular file `name` of the folder open as `folder_fd` (`shown`
// names the folder); anything else of that name stays. False, with the
// reason in `failure`, when it could not be removed.
bool remove_run_file_at(int folder_fd, const std::string& shown, const std::string& name, std::string& failure) {
  struct stat status {};
  if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
    return true;
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  failure = strfmt("{}: {}", join_path(shown, name), std::strerror(errno));
  return false;
}

// Removes the files a run writes from the folder `folder` of the cluster
// directory open as `directory_fd`, then the folder where nothing else is
// left in it; a link in its place is not followed.
bool remove_run_folder_at(int directory_fd, const std::string& directory, const char* folder, std::string& failure) {
  const int folder_fd = ::openat(directory_fd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return true;  // none, or not a folder the run makes
  const std::string shown = join_path(directory, folder);
  DIR* listing = ::fdopendir(folder_fd);
  if (listing == nullptr) {
    failure = strfmt("{}: {}", shown, std::strerror(errno));
    ::close(folder_fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    if (is_run_cluster_file(folder, entry->d_name)) names.emplace_back(entry->d_name);
  bool removed_all = true;
  for (const std::string& name : names)
    if (!remove_run_file_at(::dirfd(listing), shown, name, failure)) {
      removed_all = false;
      break;
    }
  ::closedir(listing);
  if (removed_all) (void)::unlinkat(directory_fd, folder, AT_REMOVEDIR);  // stays while it holds other files
  return removed_all;
}

}  // namespace

Status check_run_directories(const EngineState& engine,
                             const std::vector<std::pair<std::string, std::string>>& bam_configs) {
  const std::string& results = engine.output_dir;
  // "." or ".." names no folder of its own, and leaves the side outputs
  // without a name and inside the results.
  if (results.empty())
    return CoreError::make(ErrorKind::Configuration,
                           "the results directory is empty text: give the folder's own name (the run replaces it as "
                           "a whole and names its side outputs after it)");
  const PathParts results_parts = split_path(results);
  if (results_parts.name.empty() && results_parts.folder != "/")
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("the results directory {} ends in \".\" or \"..\": give the folder's own name (the "
                                  "run replaces it as a whole and names its side outputs after it)",
                                  results));
  // Another user's link at a name the run writes is refused before any work.
  QV_TRY(follow_own_links(results));
  if (engine.clustering) QV_TRY(follow_own_links(cluster_directory(results)));
  if (engine.genome_path && engine.config.junction_hmm)
    for (const char* name : kJunctionFiles) QV_TRY(follow_own_links(output_path(results, name)));
  const std::vector<std::pair<std::string, std::string>> inputs = run_inputs(engine, bam_configs);
  QV_TRY(check_replaced_folder(results, "results directory", inputs));
  if (engine.clustering) QV_TRY(check_replaced_folder(cluster_directory(results), "cluster directory", inputs));
  for (const char* name : kJunctionFiles) {
    const std::string path = output_path(results, name);
    const NamedFile side_file = name_file(path);
    for (const auto& [input_kind, input] : inputs) {
      if (!same_file(side_file, name_file(input))) continue;
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("the side output {} is the {} {}: a run replaces or removes that file, so keep "
                                    "the {} under another name",
                                    path, input_kind, input, input_kind));
    }
  }
  return ok_status();
}

Status check_cluster_directory_apart(const std::string& results) {
  const std::string clusters = cluster_directory(results);
  const auto refuse = [&](std::string_view relation) {
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("the cluster directory {} {} the results directory {}: the run replaces each as a "
                                  "whole, so give the cluster directory a folder of its own beside the results",
                                  clusters, relation, results));
  };
  if (same_file(name_file(clusters), name_file(results))) return refuse("is");
  if (is_or_holds(clusters, results)) return refuse("holds");
  if (is_or_holds(results, clusters)) return refuse("lies inside");
  return ok_status();
}

std::vector<std::string> run_side_outputs(const EngineState& engine, bool made_clusters, bool made_junction_files) {
  std::vector<std::string> names;
  if (made_junction_files)
    for (const char* name : kJunctionFiles) names.push_back(split_path(output_path(engine.output_dir, name)).name);
  if (made_clusters) names.push_back(split_path(cluster_directory(engine.output_dir)).name);
  return names;
}

// Side outputs of an earlier run that this run does not make go with the
// earlier results, now that the new results are in place, and only those
// that are theirs: a junction-group file only where the stamp of the
// results replaced (`replaced`) names it (a file of that name that no
// earlier results name, a first run's or a user's own, is left with a line
// saying so); the cluster directory only where its own stamp names the
// results replaced, under its lock, and never through a
// link: the files of the forms a run writes (its stamp last, so that what a
// kill on the way leaves is still refused as another run's), then each
// folder and the directory when nothing of other names is left in it. What
// cannot be removed is named; the run has succeeded.
void remove_earlier_side_outputs(const EngineState& engine, const std::optional<RunStamp>& replaced,
                                 bool made_clusters, bool made_junction_files, const DirectoryLock& cluster_lock) {
  const auto removed = [](const std::string& path) { log_info("[Quilvane] Removed {} of an earlier run", path); };
  const auto not_removed = [](const std::string& path, const std::string& reason) {
    log_warn("[Quilvane] Warning: {} of an earlier run could not be removed: {}", path, reason);
  };
  const auto named = [&replaced](const std::string& path) {
    if (!replaced) return false;
    const std::vector<std::string>& names = replaced->side_outputs;
    return std::find(names.begin(), names.end(), split_path(path).name) != names.end();
  };
  const auto not_named = [](const std::string& path) {
    log_info("[Quilvane] {} left as it is: the results replaced do not name it in their {}", path, kRunStampFile);
  };
  struct stat cluster_status {};
  const std::string cluster_dir = cluster_directory(engine.output_dir);
  if (!made_clusters && ::lstat(cluster_dir.c_str(), &cluster_status) == 0) {
    if (S_ISLNK(cluster_status.st_mode)) {
      log_info("[Quilvane] {} is a symbolic link: left as it is", cluster_dir);
    } else if (S_ISDIR(cluster_status.st_mode)) {
      // Under the directory's lock, as a run replacing it or a pruning would
      // be, and through the directory it locked: the one whose stamp is read
      // is the one emptied, whatever is put at its name meanwhile.
      const int directory_fd = cluster_lock.held() ? cluster_lock.directory_fd() : -1;
      if (directory_fd < 0) {
        // None at the name when the lock was taken, or one the caller cannot open.
        const DirectoryLock& lock = cluster_lock;
        const int fd = ::openat(lock.folder_fd(), lock.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
          ::close(fd);
        else if (errno != ENOENT)
          not_removed(cluster_dir, std::strerror(errno));
      } else if (const Result<std::optional<std::string>> stamp =
                     read_run_stamp(strfmt("/proc/self/fd/{}", directory_fd));
                 !stamp.ok() || !stamp.value() || !replaced || *stamp.value() != replaced->identifier) {
        log_info("[Quilvane] {} left as it is: its {} does not name the results replaced", cluster_dir,
                 kRunStampFile);
      } else {
        std::string failure;
        bool removed_all = true;
        for (const char* folder : {"sample", "dataset", "counts"})
          if (removed_all) removed_all = remove_run_folder_at(directory_fd, cluster_dir, folder, failure);
        for (const char* name : {"tss_tes_clusters.parquet", "tss_clusters.bed", "tes_clusters.bed", kRunStampFile})
          if (removed_all) removed_all = remove_run_file_at(directory_fd, cluster_dir, name, failure);
        if (!removed_all) {
          not_removed(cluster_dir, failure);
        } else {
          // Only the directory emptied goes from its name, with its lock
          // file; another put there stays.
          struct stat emptied {};
          if (::fstat(directory_fd, &emptied) == 0) (void)cluster_lock.remove_directory_when_empty(emptied);
          removed(cluster_dir);
        }
      }
    }
  }
  if (!made_junction_files) {
    // Looked at and removed in the one folder opened: what is removed is the
    // entry that was checked, wherever its folder's path leads meanwhile.
    int folder_fd = -1;
    for (const char* name : kJunctionFiles) {
      const std::string path = output_path(engine.output_dir, name);
      const PathParts parts = split_path(path);
      if (folder_fd < 0) {
        folder_fd = ::open(parts.folder.empty() ? "." : parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) break;
      }
      struct stat status {};
      if (::fstatat(folder_fd, parts.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
        continue;
      if (!named(path)) {
        not_named(path);
      } else if (::unlinkat(folder_fd, parts.name.c_str(), 0) == 0) {
        removed(path);
      } else if (errno != ENOENT) {
        not_removed(path, std::strerror(errno));
      }
    }
    if (folder_fd >= 0) ::close(folder_fd);
  }
}

}  // namespace quilvane
