// The lock of a directory that is replaced as a whole, taken by its builds
// exclusively and by the calls that write files into it shared. This unit
// owns the lock (an entry each taker makes and holds inside the directory,
// which only those who may write the directory can make), the wait on it
// (fair: a taker waits only for the holders, and the takers that came
// earlier, present when it came), and the one order in which a call takes
// several. The name's resolution is replaced_directory's, the fork registry
// kept_locks'.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core_error.h"
#include "outputs/kept_locks.h"
#include "outputs/replaced_directory.h"

namespace quilvane {

// The lock file of an earlier version, inside the directories it built. It
// is no longer made nor locked: one in older results holds no one, stays
// where it is, and goes with the earlier directory a build sets aside.
inline constexpr const char* kOlderLockFileName = ".quilvane.lock";

// Whether `name` has the form of a taker's entry (".quilvane.wait-..." or
// ".quilvane.hold-..."): its form only, never whose it is.
bool is_lock_entry_name(std::string_view name);

// The takers' entries in the directory open as `fd` (an earlier directory a
// build set aside) that no one holds any more: those of this user's go;
// the names of the others are returned, after a short wait for those still
// held (a taker still waiting on the earlier directory leaves it once it
// sees it swapped out).
std::vector<std::string> remove_ended_lock_entries(int fd);

enum class LockKind { Exclusive, Shared };
// Whether a directory missing at its name is made (by a build: only those
// who may write the folder above can) or left missing, the lock holding
// nothing.
enum class WhenMissing { Make, HoldNothing };

// Held from `take` until dropped. Each taker makes an entry of its own in
// the directory (open to its maker alone until it is locked), holds an
// open-file lock on it while it lives, and renames it from ".quilvane.wait-"
// to ".quilvane.hold-" to hold; only the live entries of users who may
// still write the directory count, so nothing a reader opens holds anyone.
// The wait pauses through `pause_while_waiting` and ends with `Interrupted`
// on Ctrl-C; one longer than a couple of seconds says once what it waits
// for. Once the lock is held the directory must still be at its name (a
// build may have swapped another in, or removed it, meanwhile: the lock is
// then taken on what is there now), and the name is decided again as
// before the wait: a link another user put there meanwhile is refused,
// naming it, and one of the caller's own that now leads elsewhere has the
// lock taken there instead. A wait held up by no holder (a taker ahead
// that was stopped), or a directory replaced each time it is taken, says
// so.
class DirectoryLock {
 public:
  // The lock of `directory`, exclusive: made with the directory where
  // `missing` says so (a directory the lock made, still holding nothing but
  // its entry, goes again when the lock is dropped).
  static Result<DirectoryLock> take(const std::string& directory, WhenMissing missing = WhenMissing::Make);

  // The lock of the directory open as `directory_fd`, shared, for a writer
  // that puts files into it while no build may swap it. Held where the
  // directory is a run's output (it holds a run stamp) or holds an older
  // version's lock file, and this user may write it; nothing is held
  // otherwise. Once the lock is held the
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
  bool held() const { return entry_.fd >= 0; }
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

  // For a build: the lock of its new directory, open as `new_fd`, taken
  // exclusively there and held until this lock goes, so that no one who
  // waits on the directory finds the new one free before the build ends.
  Status lock_new_directory(int new_fd);
  // For a build putting the directory open as `fd` back at the name: its
  // lock taken and held first, so that no one takes it between.
  Status lock_put_back(int fd);
  // For a build whose earlier directory (open as `fd`) is set aside, no
  // longer at the name: this lock's entries there go (the lock stays held
  // through the new directory's), so that the earlier directory can be
  // removed.
  void leave_directory(int fd);
  // Removes this lock's own entries from the directory open as `fd` where
  // it holds nothing else; true when it is empty then.
  bool empty_of_own_entries(int fd) const;
  // Opens the directory now at the name as the one locked, for a holder
  // that put another there since the lock was taken: fails naming it where
  // it cannot be opened as a directory.
  Status lock_directory_again();
  // Removes the directory from its name where it is still `made` and holds
  // nothing but this lock's entries (which go first). The lock stays held until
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

  // A taker's entry: the directory it lies in (its own descriptor), its
  // name there now, and the entry itself, open and locked.
  struct HeldEntry {
    int directory_fd = -1;
    std::string name;
    int fd = -1;
  };
  static void drop(HeldEntry& entry);
  bool is_own_entry(int fd, const std::string& name) const;

  std::string directory_;
  std::string folder_;
  std::string name_;
  int folder_fd_ = -1;
  HeldEntry entry_;        // in the directory, none where nothing is held
  int directory_fd_ = -1;  // the directory itself
  bool made_ = false;
  struct stat made_status_ {};
  std::vector<HeldEntry> also_held_;  // in directories a build put in place
  // The thread that took the lock, and the directory's identity.
  struct ThreadHoldKey {
    std::thread::id thread;
    dev_t device = 0;
    ino_t inode = 0;
  };
  ThreadHoldKey hold_;
};

}  // namespace quilvane
