// A directory replaced as a whole: the files of a build are written into a
// sibling staging directory that is swapped in once all are complete, so a
// reader finds the old files or the new ones, never a mix, and a failed
// build leaves the old directory as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// One build of a directory that replaces it as a whole. `begin` takes an
// exclusive lock file beside the directory (".{name}.lock"), so that builds
// into one directory run one after the other (the wait for the lock pauses
// through `pause_while_waiting` and ends with `Interrupted` on Ctrl-C), puts
// right what a killed build left, creates the directory when missing and a
// sibling staging directory (".{name}.build-*") for the new files. `commit` swaps the staging directory
// in: the old directory is renamed aside (".{name}.old-*"), the new one into
// its place, entries of other names than `own_names` move over into it, and
// the old directory is removed. Until then the old directory is untouched; a
// build dropped without a commit removes its staging directory.
class DirectoryBuild {
 public:
  static Result<DirectoryBuild> begin(const std::string& directory, std::vector<std::string> own_names);
  DirectoryBuild(DirectoryBuild&& other) noexcept;
  DirectoryBuild& operator=(DirectoryBuild&&) = delete;
  ~DirectoryBuild();

  // Where the build writes `file_name`.
  std::string staged(std::string_view file_name) const;
  const std::string& staging_directory() const { return staging_; }
  Status commit();

 private:
  DirectoryBuild() = default;
  void recover_leftovers();

  std::string target_;   // the directory, resolved through symbolic links
  std::string staging_;  // empty once swapped in
  std::vector<std::string> own_names_;
  int lock_fd_ = -1;
};

}  // namespace quilvane
