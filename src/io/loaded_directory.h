// The directories a load reads, each as one version. A run or an index
// build replaces its output directory as a whole (another directory swapped
// in at the name, the earlier one emptied after), so reading a directory by
// its name file after file could take some tables of one version and the
// rest of the next, or find a file gone from the earlier one and take it for
// missing or damaged. A load here opens each directory once and reads every
// file through that descriptor, which no rename can move to another
// directory; once it is done (or has failed), a directory no longer at its
// name was replaced meanwhile and the load starts again on what is there
// now. Nothing is locked or waited on: a reader who may not write the
// directory loads as anyone does.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "outputs/replaced_directory.h"

namespace quilvane {

// Which directory a name led to: the folder itself (device and inode, as
// the locks know it), or none.
using DirectoryIdentity = std::optional<FolderOrder>;

// The directory at `path` now (links followed, as a load follows them);
// not present where nothing, or no directory, is there.
DirectoryIdentity directory_identity(const std::string& path);

// One directory opened for a load.
class LoadedDirectory {
 public:
  // Opens `directory` as it is at its name now, without waiting on anything
  // put there; one that is missing (or no directory) is read by its name,
  // as missing, and counts as replaced once one is there.
  static LoadedDirectory open(const std::string& directory);
  LoadedDirectory(LoadedDirectory&& other) noexcept;
  LoadedDirectory& operator=(LoadedDirectory&& other) noexcept;
  LoadedDirectory(const LoadedDirectory&) = delete;
  LoadedDirectory& operator=(const LoadedDirectory&) = delete;
  ~LoadedDirectory();

  // The same directory on a descriptor of its own, for a holder that keeps
  // it past the load (a run database's steps read its files through it).
  LoadedDirectory reopened() const;
  // Where the load reads the directory's files: "/proc/self/fd/{n}", the
  // directory as opened, or the name itself where it is missing (or where
  // the system shows no descriptors there).
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const DirectoryIdentity& identity() const { return identity_; }
  // The directory opened (O_PATH); -1 where it was missing.
  int descriptor() const { return fd_; }
  // Whether the directory opened still has a name somewhere (a build that
  // replaced it may have removed it since); false where it was missing.
  bool still_named() const;
  // Whether the name still leads to the directory opened (or still to none).
  bool still_in_place() const;
  // `error` with the directory named by its name where it shows `path()`.
  CoreError shown_by_name(CoreError error) const;

 private:
  LoadedDirectory() = default;
  // `fd` (-1 where the directory could not be opened) taken as `directory`.
  static LoadedDirectory on_descriptor(const std::string& directory, int fd);

  std::string name_;
  std::string path_;
  int fd_ = -1;
  DirectoryIdentity identity_;
};

// How many times a load starts again on directories replaced while it read
// them before it gives up.
inline constexpr int kLoadAttempts = 8;

// Runs `load` over `directories` opened as above (in the order given) until
// one pass finds every directory still at its name once it has ended,
// successful or not: a load reads one version of each directory, never
// parts of two, and never reports a file that a replacement took away as
// missing or damaged. Every start again after the first is said in one
// line. Errors name the directories by their names. After kLoadAttempts
// passes that each saw a replacement the load fails (`Io`), saying which
// directory kept being replaced.
template <typename T>
Result<T> load_one_version(std::span<const std::string> directories,
                           const std::function<Result<T>(std::span<const LoadedDirectory>)>& load);

// The non-template half of load_one_version: the directories opened, and
// after a pass, the first that is no longer at its name (or none).
std::vector<LoadedDirectory> open_for_load(std::span<const std::string> directories);
const LoadedDirectory* replaced_meanwhile(std::span<const LoadedDirectory> opened);
CoreError shown_by_names(std::span<const LoadedDirectory> opened, CoreError error);
void say_loading_again(const LoadedDirectory& replaced);
CoreError replaced_at_every_attempt(const LoadedDirectory& replaced);

template <typename T>
Result<T> load_one_version(std::span<const std::string> directories,
                           const std::function<Result<T>(std::span<const LoadedDirectory>)>& load) {
  for (int attempt = 1;; ++attempt) {
    const std::vector<LoadedDirectory> opened = open_for_load(directories);
    Result<T> loaded = load(opened);
    const LoadedDirectory* replaced = replaced_meanwhile(opened);
    if (replaced == nullptr) {
      if (loaded.ok()) return loaded;
      return shown_by_names(opened, std::move(loaded).error());
    }
    if (attempt == kLoadAttempts) return replaced_at_every_attempt(*replaced);
    say_loading_again(*replaced);
  }
}

}  // namespace quilvane
