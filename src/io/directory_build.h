// A directory replaced as a whole: the files of a build are written into a
// sibling staging directory that is swapped in once all are complete, so a
// reader finds the old files or the new ones, never a mix, and a failed
// build leaves the old directory as it was.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// An exclusive lock on a directory that is replaced as a whole: the lock
// file ".{name}.lock" beside it, taken by DirectoryBuild for its build and by
// whoever else rewrites files inside the directory or removes it, so that
// they take turns with its builds. The directory is resolved through
// symbolic links as DirectoryBuild resolves it, and its parent must exist.
// The wait pauses through `pause_while_waiting` and ends with `Interrupted`
// on Ctrl-C. The lock file is opened read-only and never through a link; one
// that is not a regular file is refused, naming it. The directory's own
// descriptor is locked too (and alone, where the caller may not create the
// lock file), on the directory in place once the lock is held. Released
// when dropped.
class DirectoryLock {
 public:
  static Result<DirectoryLock> take(const std::string& directory);
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  ~DirectoryLock();

 private:
  friend class DirectoryBuild;
  DirectoryLock() = default;
  static Result<DirectoryLock> take_beside(const std::string& parent, const std::string& name);
  // Locks the directory's own descriptor as well, on the directory in place
  // once the lock is held; nothing where there is no directory to open.
  Status lock_directory(const std::string& directory);
  void release();

  int fd_ = -1;            // the lock file, -1 where it could not be made
  int directory_fd_ = -1;  // the directory itself
  int new_directory_fd_ = -1;  // a build's new directory, locked before its swap
};

// One build of a directory that replaces it as a whole. `begin` takes an
// exclusive lock file beside the directory (".{name}.lock"), so that builds
// into one directory run one after the other (the wait for the lock pauses
// through `pause_while_waiting` and ends with `Interrupted` on Ctrl-C), puts
// right what a killed build left, creates the directory when missing and a
// sibling staging directory (".{name}.build-*") for the new files, open to
// the build's own user alone until it is complete. `commit` flushes every
// staged file and the staging directory to disk, gives the staging directory
// the directory's owner and group where the process may set them and its
// permission bits, and swaps it in (the folder flushed after): the new
// directory and the old one trade places in one step, so a reader always
// finds one of them (where the file system cannot do that, the old one is
// renamed aside and the new one in; where the old one is gone, the new one
// is renamed into its place), the old one waits aside (".{name}.old-*")
// while entries of other names than `own_names` move over into the new one
// (save what other writers left there: ReplacingFiles' temporary files and
// kept copies, which go with it), and is then removed. Until then the old directory is untouched; a build
// dropped without a commit removes its staging directory. What a killed
// build left is put right as ReplacingFiles does: an old directory aside
// whose place is empty is put back, never removed.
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

  // `commit` in two halves, for directories replaced together: `swap_in`
  // puts the new directory in place and keeps the old one aside, `finish`
  // moves the entries of other names over and removes the old one. A build
  // dropped between the two puts its old directory back, as `swap_back` does.
  Status swap_in();
  Status swap_back();
  Status finish();

 private:
  DirectoryBuild() = default;
  void recover_leftovers();

  std::string target_;   // the directory, resolved through symbolic links
  std::string staging_;  // empty once swapped in
  std::string aside_;    // the old directory between swap_in and finish
  bool moved_working_directory_ = false;
  bool new_without_old_ = false;  // swapped in where the old directory was gone
  std::vector<std::string> own_names_;
  struct stat earlier_ {};  // the directory as the build found it
  DirectoryLock lock_;
};

}  // namespace quilvane
