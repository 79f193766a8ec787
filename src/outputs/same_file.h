// Whether two paths name one file: by resolved path, and by device and inode
// for files that exist (which also catches hard links). The steps that write
// files refuse, before any work, an output that is one of their inputs or
// another of their outputs, and one whose folder is missing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/descriptor.h"

namespace quilvane {

// A file named by a call: its resolved path and, when it exists, its device
// and inode.
struct NamedFile {
  std::string path;  // as given
  std::string resolved;
  bool exists = false;
  bool regular = false;
  bool directory = false;
  dev_t device = 0;
  ino_t inode = 0;
};

NamedFile name_file(const std::string& path);
bool same_file(const NamedFile& a, const NamedFile& b);

// Whether two statuses are of one file: the same device and inode.
bool same_inode(const struct stat& a, const struct stat& b);

// An output as a check resolved it (`resolve_own_output`), for the writers of
// the same call to work from rather than walk its path again: the folder its
// entry lies in, shared by every output of that folder, and what the entry
// was when it was reached.
struct CheckedOutput {
  std::shared_ptr<const Descriptor> folder;  // O_PATH; none where a folder on the way is missing
  std::string name;                          // the entry in `folder`
  std::string path;                          // where the last link leads, as text
  int error = 0;                             // why there is no `folder`
  bool exists = false;
  struct stat status {};
  std::shared_ptr<const Descriptor> stream;  // a pipe or device of the process's own
  bool through_proc = false;                 // named through a link of /proc (/dev/stdout)
};

// The outputs of one check by the paths the call named them with. One
// descriptor is held per folder, however many outputs lie in it.
class CheckedOutputs {
 public:
  const CheckedOutput* find(const std::string& path) const {
    const auto found = by_path_.find(path);
    return found == by_path_.end() ? nullptr : &found->second;
  }
  void add(const std::string& path, CheckedOutput output) { by_path_.insert_or_assign(path, std::move(output)); }
  // Those of a later check, each in place of one of the same path.
  void add(CheckedOutputs later) {
    for (auto& [path, output] : later.by_path_) by_path_.insert_or_assign(path, std::move(output));
    for (auto& folder : later.held_) held_.push_back(std::move(folder));
  }
  // A folder the call writes nothing into but reads from, open as `folder`
  // (shown as `shown`): locked shared with the outputs' folders, in the one
  // order, so that no build replaces it while the call reads.
  struct HeldFolder {
    std::shared_ptr<const Descriptor> folder;
    std::string shown;
  };
  void hold(std::shared_ptr<const Descriptor> folder, std::string shown) {
    held_.push_back(HeldFolder{std::move(folder), std::move(shown)});
  }
  const std::vector<HeldFolder>& held() const { return held_; }
  bool empty() const { return by_path_.empty(); }
  // Every output checked, by path, in no particular order.
  const std::unordered_map<std::string, CheckedOutput>& all() const { return by_path_; }

 private:
  std::unordered_map<std::string, CheckedOutput> by_path_;
  std::vector<HeldFolder> held_;
};

// What a call's writers ask of some of its outputs beyond a place to be
// written, by the paths among its outputs.
struct OutputDemands {
  // Written as Parquet, which seeks back in its file: never a pipe or socket.
  std::span<const std::string> parquet = {};
  // Sorted BAMs, read back from their file to be indexed: never a pipe.
  std::span<const std::string> indexed_bams = {};
  // Outputs that files of the step are named after ("{output}.siblings.tsv"),
  // made in the output's folder: a file or a named pipe in a folder, never a
  // device nor an open file of the process reached through /proc
  // (/dev/stdout, /proc/self/fd/N).
  std::span<const std::string> with_side_files = {};
};

// Refuses (the `Configuration` kind, naming both) an output that is the same
// file as one of the inputs or as another output, and (naming it) an output
// that is a directory. Outputs that exist and are neither regular files nor
// directories (devices such as /dev/null) are never refused as the same
// file. First of all, an output named through another user's link is
// refused as `follow_own_links` refuses it, and a named pipe of another user
// at an output's name as `refuse_others_pipe` does; then an output that
// cannot meet `demands` (`Configuration`, naming it and why). Each output is
// resolved once (`resolve_own_output`), and judged on what that walk
// reached: its folder by the folder's real path, its entry by the status it
// had then. Returns those resolutions, which the call's writers take on
// (ReplacingFiles).
Result<CheckedOutputs> check_outputs_apart(std::span<const std::string> outputs, std::span<const std::string> inputs,
                                           const OutputDemands& demands = {});

// Fails (`Io`, "{folder}: {system message} (the folder of the output
// {path})") for the first output whose folder is missing or not a
// directory, so that a step stops before its work rather than at its rename.
Status check_output_folders(std::span<const std::string> outputs);

}  // namespace quilvane
