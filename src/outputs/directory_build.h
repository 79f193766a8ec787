// A directory replaced as a whole: the files of a build are written into a
// sibling staging directory that is swapped in once all are complete, so a
// reader finds the old files or the new ones, never a mix, and a failed
// build leaves the old directory as it was.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "outputs/build_records.h"
#include "outputs/directory_lock.h"

namespace quilvane {

// Adds to `wanted` (a call's locks, to be taken in their one order) the
// folder each build among them (an exclusive lock) lies in, shared, where no
// lock of that folder is wanted already: where that folder is itself a
// directory replaced as a whole (another call's results, holding this
// build's output), no build of it swaps it, with this build's staging
// directory and output in it, until this build is done.
void add_build_folders(std::vector<DirectoryLock::Wanted>& wanted);

// One build of a directory that replaces it as a whole. `begin` takes the
// directory's lock (DirectoryLock: builds into one directory run one after
// the other, and the name is decided under the lock; the lock makes the
// directory where it is missing), puts right what a killed build of the
// caller's left, and makes a sibling staging directory (".{name}.build-*") for the new files, open to
// the build's own user alone until it is complete. From then on the build
// works through the descriptors of the folder and of both directories.
// `commit` gives the new directory its own lock file, locked until the
// build goes (so whoever waits for the directory waits for the build
// through the swap), flushes every staged file and the staging directory to disk,
// gives the staging directory the directory's owner and group where the
// process may set them and its permission bits (and, where the directory is
// another user's, every folder and file made inside it that user's owner and
// group), and swaps it in (the folder flushed after): the new directory and
// the old one trade places in one step, so a reader always finds one of them
// (where the file system cannot do that, the old one is renamed aside and
// the new one in; where the old one is gone, the new one is renamed into its
// place), the old one waits aside (".{name}.old-*") while entries of other
// names than `own_names` move over into the new one (save what other writers
// left there: ReplacingFiles' temporary files and kept copies, which go with
// it), and is then emptied of what a build made: the regular files at its
// own names and at other writers' leftover names, and the folders a build
// made (known by its record, below), emptied so; anything else is never
// entered, but moved home where its name is free there or left in place,
// the old directory with it, with one warning naming it. Until then the old
// directory is untouched; a build dropped without a commit removes its
// staging directory, and the directory too where the build made it and it
// is still empty. A directory is removed only where it is still the one the
// build made or swapped out, never through a link.
// A build knows what it made by the caller's records (build_records): its
// new directory with every folder made in it, and the old one as it goes
// aside, each by its identity and the names it takes. The next build knows
// a killed build's leftovers by those records alone: a new directory is
// removed whole where it is still the caller's alone (where it was opened
// to the directory's users, only what is not a folder and the folders
// recorded as the build's), an old one aside is put back where its place
// is empty or else emptied as above, an empty folder of the caller's goes,
// and anything else named like a leftover is left as it is (another user's
// old directory with a warning). `begin` by name also holds the folder the
// directory lies in shared (add_build_folders).
class DirectoryBuild {
 public:
  static Result<DirectoryBuild> begin(const std::string& directory, std::vector<std::string> own_names);
  // The same with the directory's lock taken already, exclusive (by a call
  // that takes all its locks at once, in their one order).
  static Result<DirectoryBuild> begin(DirectoryLock lock, std::vector<std::string> own_names);
  DirectoryBuild(DirectoryBuild&& other) noexcept;
  DirectoryBuild& operator=(DirectoryBuild&&) = delete;
  ~DirectoryBuild();

  // Where the build writes `file_name`: through the staging directory's
  // descriptor, so that no rename of it or link put at its name can send a
  // file elsewhere.
  std::string staged(std::string_view file_name) const;
  const std::string& written_directory() const { return written_; }
  // The staging directory by its name, as errors show it.
  const std::string& staging_directory() const { return staging_; }
  Status commit();

  // `commit` in two halves, for directories replaced together: `swap_in`
  // puts the new directory in place and keeps the old one aside, `finish`
  // moves the entries of other names over and removes the old one. A build
  // dropped between the two puts its old directory back, as `swap_back` does.
  Status swap_in();
  Status swap_back();
  Status finish();
  // Removes the directory from its name where it is still the one the build
  // began on and is empty: one the caller made for a build that failed.
  void remove_directory_when_empty();

 private:
  DirectoryBuild() = default;
  void recover_leftovers();
  // Where the new directory is now: the name it was made under, or the one
  // it took aside.
  Status remove_new_directory(const std::string& name);

  DirectoryLock folder_lock_;  // the folder the directory lies in, shared where it is a replaced directory
  DirectoryLock lock_;  // the directory as decided under it, and its folder, open
  std::string staging_;  // the staging directory's path, as errors show it
  std::string written_;  // the same through its descriptor, for the writers
  std::string staging_name_;  // its name in the folder; empty once swapped in
  std::string aside_name_;    // the old directory between swap_in and finish
  int new_fd_ = -1;           // the new directory, open
  bool moved_working_directory_ = false;
  bool new_without_old_ = false;  // swapped in where the old directory was gone
  bool created_ = false;          // the build made the directory, which goes with a build that fails
  BuildRecord new_record_;        // the new directory and the folders made in it
  bool recorded_ = false;         // whether new_record_ is kept
  // The record of the directory the build replaces, where a build made it
  // or put it aside.
  std::optional<BuildRecord> earlier_record_;
  std::vector<std::string> own_names_;
  struct stat earlier_ {};   // the directory as the build found it (or made it)
  struct stat new_status_ {};  // the new directory
};

}  // namespace quilvane
