// The lock of a directory that is replaced as a whole, taken by its builds
// exclusively and by the calls that write files into it shared. This unit
// owns the lock object (the file ".quilvane.lock" inside the directory,
// which only those who may write the directory can make or open), the wait
// on it (fair: a waiter waits only for the holders present when it came),
// and the one order in which a call takes several. The name's resolution
// is replaced_directory's, the fork registry kept_locks'.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_error.h"
#include "outputs/kept_locks.h"
#include "outputs/replaced_directory.h"

namespace quilvane {

// The lock object inside each directory replaced as a whole. Only a writer
// of the directory can make it; it is made open (read and write) to those
// who may write the directory alone: its owner, its group or everyone only
// where they may write it, and each user and group its access ACL lets
// write it. A lock is held through it by open-file locks, which need it open
// for writing, so no one else can hold it.
inline constexpr const char* kDirectoryLockName = ".quilvane.lock";

enum class LockKind { Exclusive, Shared };
// Whether a directory missing at its name is made (by a build: only those
// who may write the folder above can) or left missing, the lock holding
// nothing.
enum class WhenMissing { Make, HoldNothing };

// Held from `take` until dropped. The wait pauses through
// `pause_while_waiting` and ends with `Interrupted` on Ctrl-C; one longer
// than a couple of seconds says once what it waits for. Once the lock is
// held the directory must still be at its name and hold that lock file
// (a build may have swapped another in, or removed it, meanwhile: the lock
// is then taken on what is there now), and the name is decided again as
// before the wait: a link another user put there meanwhile is refused,
// naming it, and one of the caller's own that now leads elsewhere has the
// lock taken there instead. The lock file is never opened through a link;
// one that is not a regular file, has another name (a hard link), or that
// the caller may not open, is refused, naming it and why: only a writer of
// the directory can have put it there. A wait held up by no holder (a
// waiter ahead that was stopped), or a lock file replaced each time it is
// taken, says so.
class DirectoryLock {
 public:
  // The lock of `directory`, exclusive: made with the directory where
  // `missing` says so (a directory the lock made, still holding nothing but
  // its lock file, goes again when the lock is dropped).
  static Result<DirectoryLock> take(const std::string& directory, WhenMissing missing = WhenMissing::Make);

  // The lock of the directory open as `directory_fd`, shared, for a writer
  // that puts files into it while no build may swap it. Held where the
  // directory has a lock file, or is a run's output (it holds a run stamp)
  // and gets one; nothing is held otherwise. Once the lock is held the
  // directory must still be at its name: one swapped out meanwhile fails,
  // naming it as `shown`. Without `wait`, a lock another call holds fails at
  // once (`ErrorKind::Io`, saying so) rather than being waited for.
  static Result<DirectoryLock> share(int directory_fd, const std::string& shown, bool wait = true);

  // Several locks of one call, taken in one order that every call shares
  // (the folders themselves, by device and inode, whatever they are called:
  // FolderOrder), each before the next: two calls that want some of the same
  // directories never wait for each other in a circle. A missing directory
  // to be made is made first, to have its place. One swapped in at a name
  // while the call waited that comes before a lock it holds is not waited
  // for: every lock goes and the order is decided again. Returned in the
  // order asked. A shared one by name holds what `share` would, and nothing
  // where the directory is missing or is asked for exclusively as well.
  struct Wanted {
    std::string directory;
    LockKind kind = LockKind::Exclusive;
    WhenMissing missing = WhenMissing::HoldNothing;
  };
  static Result<std::vector<DirectoryLock>> take_in_order(const std::vector<Wanted>& wanted);

  DirectoryLock() = default;  // holds nothing until one taken is moved in
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // Whether a lock is held (none where the directory was missing, or is no
  // run's output without a lock file, for a shared one).
  bool held() const { return fd_ >= 0; }
  // The directory as decided under the lock, resolved.
  const std::string& directory() const { return directory_; }
  // The folder it lies in (open as `folder_fd`) and its name there.
  const std::string& folder() const { return folder_; }
  int folder_fd() const { return folder_fd_; }
  const std::string& name() const { return name_; }
  // The directory locked, open; -1 where there was none.
  int directory_fd() const { return directory_fd_; }
  // The directory's place in the lock order, where a lock is held.
  std::optional<FolderOrder> order() const;
  // Whether the lock made the directory.
  bool made_directory() const { return made_; }

  // For a build: the lock file of its new directory, open as `new_fd`,
  // made (with the bits a lock file of a directory of status `earlier` has)
  // and locked, and held until this lock goes, so that no one who waits on
  // the directory finds the new one free before the build ends.
  Status lock_new_directory(int new_fd, const struct stat& earlier);
  // For a build putting the directory open as `fd` back at the name: its
  // lock file locked and held first, so that no one takes it between.
  Status lock_put_back(int fd);
  // Opens the directory now at the name as the one locked, for a holder
  // that put another there since the lock was taken: fails naming it where
  // it cannot be opened as a directory.
  Status lock_directory_again();
  // Removes the directory from its name where it is still `made` and holds
  // nothing but its lock file (which goes first). The lock stays held until
  // dropped: a waiter then finds the directory gone and starts again.
  bool remove_directory_when_empty(const struct stat& made) const;

 private:
  enum class Attempt { Held, Again, OutOfOrder };
  static Result<DirectoryLock> lock_at(const std::string& target, LockKind kind, WhenMissing missing,
                                       const std::string& shown, const std::optional<FolderOrder>& after,
                                       Attempt& outcome);
  static Result<DirectoryLock> take_by_name(const std::string& directory, LockKind kind, WhenMissing missing,
                                            std::string target, const std::optional<FolderOrder>& after,
                                            bool& out_of_order);
  void make_missing(const std::string& target);
  Result<bool> lock_inside(LockKind kind, bool wait, const std::string& shown);
  void release();

  std::string directory_;
  std::string folder_;
  std::string name_;
  int folder_fd_ = -1;
  int fd_ = -1;            // the lock file, -1 where none is held
  int directory_fd_ = -1;  // the directory itself
  bool made_ = false;
  struct stat made_status_ {};
  std::vector<int> also_held_;  // lock files of directories a build put in place
  // The thread that took the lock, and the lock file's identity.
  struct ThreadHoldKey {
    std::thread::id thread;
    dev_t device = 0;
    ino_t inode = 0;
  };
  ThreadHoldKey hold_;
};

}  // namespace quilvane
