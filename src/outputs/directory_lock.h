// The lock of a directory that is replaced as a whole: the lock file
// ".{name}.lock" beside it, taken by DirectoryBuild for its build and by
// whoever else rewrites files inside the directory or removes it, so that
// they take turns with its builds. It owns the decision on where the
// directory is: the name resolved through the caller's own links and root's,
// decided again once the lock is held, and the folder it lies in, open, for
// the holder to work through.
#pragma once

#include <string>

#include "core/core_error.h"

namespace quilvane {

// `directory` made absolute and resolved through symbolic links, so that a
// link keeps pointing at the directory that is replaced: a link at its own
// name is followed only where it is the caller's own or root's (another
// user's is refused as `follow_own_links` refuses it); the folders above are
// resolved, the name itself no further. The root directory is refused.
Result<std::string> resolve_replaced_directory(const std::string& directory);

// A descriptor through which the process holds a lock is kept from the
// children it forks without exec, which would otherwise hold the lock for as
// long as they live: `keep_lock_from_children` once it is open,
// `close_kept_lock` to close it.
void keep_lock_from_children(int fd);
void close_kept_lock(int fd);

// Held from `take` until dropped. The folder the directory lies in must
// exist. The wait pauses through `pause_while_waiting` and ends with
// `Interrupted` on Ctrl-C; one longer than a couple of seconds says once
// what it waits for (the directory, and whether it is the folder itself
// that another process holds locked). Once the lock is held the name is
// decided again as before the wait: a link another user put there
// meanwhile is refused, naming it, and one of the caller's own that now
// leads elsewhere has the lock taken there instead. The lock file is
// opened read-only and never through a link; one that is not a regular file
// is refused, naming it. A lock file made is open only to those who may
// write the directory (its owner, and its group or others where they may
// write it). The directory's own descriptor is locked too (and alone, where
// the caller may not open or create the lock file), on the directory in
// place once the lock is held.
class DirectoryLock {
 public:
  static Result<DirectoryLock> take(const std::string& directory);
  DirectoryLock() = default;  // holds nothing until one taken is moved in
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // The directory as decided under the lock, resolved.
  const std::string& directory() const { return directory_; }
  // The folder it lies in (open as `folder_fd`) and its name there.
  const std::string& folder() const { return folder_; }
  int folder_fd() const { return folder_fd_; }
  const std::string& name() const { return name_; }
  // The directory that was at the name when its own lock was taken, open;
  // -1 where there was none.
  int directory_fd() const { return directory_fd_; }

  // Opens and locks the directory now at the name, for a holder that made
  // it under the lock: fails naming it where it cannot be opened as a
  // directory, and refuses another user's link there, naming it.
  Status lock_directory();
  // The same for a holder that put another directory at the name since the
  // lock was taken: the one locked before is let go.
  Status lock_directory_again();
  // Keeps `fd` (a directory the holder locked, such as a build's new
  // directory before its swap) open, and so locked, until the lock goes.
  void hold(int fd);

  // The lock of the directory open as `directory_fd`, shared, for a writer
  // that puts files into it while no build may swap it: its lock file beside
  // it, where there is one that the caller, root or the directory's owner
  // made (another user's is never waited on), and that this process does not
  // hold already; nothing is held otherwise. Once the lock is held the
  // directory must still be at its name: one swapped out meanwhile fails,
  // naming it as `shown`. The wait is as `take`'s.
  static Result<DirectoryLock> share(int directory_fd, const std::string& shown);

 private:
  Status lock_directory_in_place(bool required);
  void release();

  std::string directory_;
  std::string folder_;
  std::string name_;
  int folder_fd_ = -1;
  int fd_ = -1;            // the lock file, -1 where it could not be made
  int directory_fd_ = -1;  // the directory itself
  int held_fd_ = -1;       // a directory the holder locked
};

}  // namespace quilvane
