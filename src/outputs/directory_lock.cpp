// DirectoryLock: the lock file inside the directory, the fair wait on it,
// and the order of several.
#include "outputs/directory_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "outputs/folder_entries.h"
#include "outputs/own_links.h"
#include "outputs/run_stamp.h"
#include "outputs/same_file.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{20};
// A wait longer than this says once what it waits for.
constexpr std::chrono::seconds kWaitSaidAfter{2};
// A name the caller's own links lead elsewhere each time it is decided, or
// a directory swapped or removed each time its lock is taken.
constexpr int kMaxDecisions = 40;
// The lock file's bytes: the turnstile every waiter passes, holding it only
// until it has the lock itself, so that a waiting builder keeps later
// writers out and waits only for the holders present when it came.
constexpr off_t kTurnstileByte = 0;
constexpr off_t kLockByte = 1;

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

// Open-file locks: each open of the lock file is its own holder, threads of
// one process included, and a write lock needs the file open for writing.
int set_byte_lock(int fd, short type, off_t at) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &range);
}

// Whether no one holds the lock byte of the lock file open as `fd`: a
// waiter ahead that keeps the turnstile then waits for nothing.
bool lock_byte_free(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockByte;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK;
}

// The bits of the lock file of a directory of status `directory`: read and
// write for each class of users who may write the directory, no one else.
mode_t lock_file_bits(const struct stat& directory) {
  mode_t bits = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0) bits |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0) bits |= S_IROTH | S_IWOTH;
  return bits;
}

// The access ACL of the directory open as `shared_fd`, where it has one,
// given to the lock file open as `fd`: read and write for each user and
// group the ACL lets write the directory, nothing for the others it names.
void share_lock_file_as_directory(int shared_fd, int fd) {
  constexpr const char* kAccessAcl = "system.posix_acl_access";
  // The kernel's form: a 4-byte version, then 8-byte entries (a 2-byte tag,
  // 2-byte permissions, a 4-byte id).
  constexpr size_t kHeader = 4;
  constexpr size_t kEntry = 8;
  constexpr uint16_t kWrite = 2;
  constexpr uint16_t kReadWrite = 6;
  const ssize_t size = ::fgetxattr(shared_fd, kAccessAcl, nullptr, 0);
  if (size <= static_cast<ssize_t>(kHeader)) return;
  std::vector<unsigned char> acl(static_cast<size_t>(size));
  const ssize_t read = ::fgetxattr(shared_fd, kAccessAcl, acl.data(), acl.size());
  if (read <= static_cast<ssize_t>(kHeader) || (static_cast<size_t>(read) - kHeader) % kEntry != 0) return;
  for (size_t at = kHeader; at < static_cast<size_t>(read); at += kEntry) {
    uint16_t permissions = 0;
    std::memcpy(&permissions, &acl[at + 2], sizeof permissions);
    permissions = (permissions & kWrite) != 0 ? kReadWrite : 0;
    std::memcpy(&acl[at + 2], &permissions, sizeof permissions);
  }
  (void)::fsetxattr(fd, kAccessAcl, acl.data(), static_cast<size_t>(read), 0);
}

// The lock file of the directory open as `directory_fd` (of status
// `directory`), opened for reading and writing, never through a link, and
// kept from forked children from the moment it is open. Made where missing
// and `make`; -1 where it is missing and not made. A file made, or one of
// the caller's own (or any, for root) open to more, is open only to the
// directory's writers; one made in another user's directory is that user's.
// One made is open as well to the users and groups the access ACL of the
// directory open as `shared_fd` lets write it.
Result<int> open_lock_file(int directory_fd, const struct stat& directory, bool make, const std::string& shown,
                           int shared_fd) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const mode_t bits = lock_file_bits(directory);
  for (int attempt = 0;; ++attempt) {
    bool made = false;
    int fd = open_kept_from_children([&] { return ::openat(directory_fd, kDirectoryLockName, kFlags); });
    if (fd < 0 && errno == ENOENT && make) {
      fd = open_kept_from_children(
          [&] { return ::openat(directory_fd, kDirectoryLockName, kFlags | O_CREAT | O_EXCL, bits); });
      made = fd >= 0;
      // Made or removed by another caller between the two opens.
      if (fd < 0 && errno == EEXIST && attempt < 8) continue;
    }
    if (fd < 0 && errno == ENOENT && !make) return -1;
    if (fd < 0 && errno == ELOOP)
      return io_error(strfmt("{}: the lock file is a symbolic link, which is never followed", shown));
    if (fd < 0 && (errno == EISDIR || errno == ENXIO))
      return io_error(strfmt("{}: the lock file is not a regular file", shown));
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // By the kernel's own account of who may write the directory (its
      // ACL and the caller's groups included).
      if (::faccessat(directory_fd, ".", W_OK | X_OK, AT_EACCESS) == 0)
        return io_error(strfmt("{}: this user may write the directory but not open its lock file, which was made "
                               "for those who could write the directory then: the next run into it of a user who "
                               "may open it (the directory's owner, say) makes one open to this user too",
                               shown));
      return io_error(strfmt("{}: this user may not open the lock file, which only those who may write the "
                             "directory can",
                             shown));
    }
    if (fd < 0) return CoreError::from_errno(errno, shown);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      close_kept_lock(fd);
      return io_error(strfmt("{}: the lock file is not a regular file", shown));
    }
    // Another name of the file may lie anywhere (another directory's lock
    // file, another user's file): never held through, nor its mode changed.
    if (status.st_nlink > 1) {
      close_kept_lock(fd);
      return io_error(strfmt("{}: the lock file has {} names (a hard link, which only a writer of the directory "
                             "can make): it is neither used nor changed; remove it and run again",
                             shown, status.st_nlink));
    }
    const uid_t self = ::geteuid();
    if ((status.st_uid == self || self == 0) && (made || (status.st_mode & 0777 & ~bits) != 0))
      (void)::fchmod(fd, bits);
    if (made) share_lock_file_as_directory(shared_fd, fd);
    if (made) {
      // Another user's directory gets a lock file of its owner's, who may
      // write the directory and so take its lock; its group where that group
      // may write it.
      const uid_t owner = directory.st_uid != status.st_uid ? directory.st_uid : static_cast<uid_t>(-1);
      const gid_t group =
          (bits & S_IWGRP) != 0 && directory.st_gid != status.st_gid ? directory.st_gid : static_cast<gid_t>(-1);
      if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) && ::fchown(fd, owner, group) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), group);
    }
    return fd;
  }
}

// The lock files each thread holds a lock on: a thread that holds one
// already takes it again shared without the turnstile, where a build
// waiting for its first hold would otherwise keep it out for ever. Only the
// turnstile is passed over; the lock itself is taken as always.
struct ThreadHold {
  std::thread::id thread;
  dev_t device;
  ino_t inode;
};

struct ThreadHolds {
  std::mutex mutex;
  std::vector<ThreadHold> list;
};

ThreadHolds& thread_holds() {
  static ThreadHolds* const holds = new ThreadHolds();
  return *holds;
}

bool held_by_this_thread(const struct stat& lock_file) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(holds.list.begin(), holds.list.end(), [&](const ThreadHold& hold) {
    return hold.thread == self && hold.device == lock_file.st_dev && hold.inode == lock_file.st_ino;
  });
}

void note_hold(const ThreadHold& hold) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  holds.list.push_back(hold);
}

void forget_hold(const ThreadHold& hold) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  const auto found = std::find_if(holds.list.begin(), holds.list.end(), [&](const ThreadHold& one) {
    return one.thread == hold.thread && one.device == hold.device && one.inode == hold.inode;
  });
  if (found != holds.list.end()) holds.list.erase(found);
}

// Takes the lock `kind` on the lock file open as `fd`, through the
// turnstile (passed over where `past_turnstile`), pausing between tries: another holder is let finish (the
// interpreter's lock is let go meanwhile), and Ctrl-C ends the wait. A wait
// of more than a couple of seconds says once what it waits for:
// `waited_for`. Without `wait`, a lock held elsewhere fails at once.
Status wait_for_lock(int fd, LockKind kind, bool wait, const std::string& shown, const std::string& waited_for,
                     bool past_turnstile = false) {
  const auto started = std::chrono::steady_clock::now();
  bool said = false;
  const auto take = [&](short type, off_t at) -> Status {
    while (set_byte_lock(fd, type, at) != 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) return CoreError::from_errno(errno, shown);
      if (!wait)
        return io_error(strfmt("{}: another call holds its lock, and this one may not wait for it here", shown));
      QV_TRY(check_interrupt());
      if (!said && std::chrono::steady_clock::now() - started >= kWaitSaidAfter) {
        said = true;
        if (at == kLockByte)
          log_warn("[Quilvane] Warning: waiting for {}: another process holds its lock; this call goes on once it "
                   "is let go (Ctrl-C ends the wait)",
                   waited_for);
        else if (lock_byte_free(fd))
          log_warn("[Quilvane] Warning: waiting for {}: no one holds its lock, but a call that came for it earlier "
                   "keeps its turn without taking it (a process stopped while it waited, by Ctrl-Z say, holds "
                   "every later call until it goes on or ends); this call goes on then (Ctrl-C ends the wait)",
                   waited_for);
        else
          log_warn("[Quilvane] Warning: waiting for {}: another process holds its lock and a call that came "
                   "earlier waits for it too; this call goes on after them (Ctrl-C ends the wait)",
                   waited_for);
      }
      pause_while_waiting(kLockRetryPause);
    }
    return ok_status();
  };
  if (!past_turnstile) QV_TRY(take(F_WRLCK, kTurnstileByte));
  const Status held = take(kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK, kLockByte);
  if (!past_turnstile) (void)set_byte_lock(fd, F_UNLCK, kTurnstileByte);
  return held;
}

// Whether the entry `name` of the folder open as `folder_fd` is the file of
// status `expected`.
bool still_at(int folder_fd, const char* name, const struct stat& expected) {
  struct stat named {};
  return ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, expected);
}

}  // namespace

// Takes the lock file of the directory open as `directory_fd_` (made where
// missing for an exclusive lock, or for a run's output). False where the
// directory or its lock file was replaced or removed while this waited: the
// caller starts again from the name.
Result<bool> DirectoryLock::lock_inside(LockKind kind, bool wait, const std::string& shown) {
  struct stat directory {};
  if (::fstat(directory_fd_, &directory) != 0) return CoreError::from_errno(errno, shown);
  struct stat stamp {};
  const bool make =
      kind == LockKind::Exclusive || ::fstatat(directory_fd_, kRunStampFile, &stamp, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string lock_path = directory_ + "/" + kDirectoryLockName;
  Result<int> opened = open_lock_file(directory_fd_, directory, make, lock_path, directory_fd_);
  // A writer into a directory this user may not write fails at its first
  // file there, with its own error: nothing of the directory's to hold.
  if (!opened.ok() && kind == LockKind::Shared && ::faccessat(directory_fd_, ".", W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS))
    return true;
  QV_ASSIGN_OR_RETURN(const int fd, std::move(opened));
  if (fd < 0) return true;  // no lock file, and none made: nothing to hold
  struct stat lock_status {};
  if (::fstat(fd, &lock_status) != 0) {
    const int error = errno;
    close_kept_lock(fd);
    return CoreError::from_errno(error, lock_path);
  }
  const bool again = kind == LockKind::Shared && held_by_this_thread(lock_status);
  const Status locked = wait_for_lock(fd, kind, wait, lock_path, shown, again);
  if (!locked.ok()) {
    close_kept_lock(fd);
    return locked.error();
  }
  if (!still_at(folder_fd_, name_.c_str(), directory) || !still_at(directory_fd_, kDirectoryLockName, lock_status)) {
    close_kept_lock(fd);
    return false;
  }
  fd_ = fd;
  hold_ = ThreadHoldKey{std::this_thread::get_id(), lock_status.st_dev, lock_status.st_ino};
  note_hold(ThreadHold{hold_.thread, hold_.device, hold_.inode});
  return true;
}

// One attempt at the lock of `target`: `Again` where the directory or its
// lock file changed while this waited, `OutOfOrder` (nothing waited for)
// where the directory found comes no later in the order than `after`.
Result<DirectoryLock> DirectoryLock::lock_at(const std::string& target, LockKind kind, WhenMissing missing,
                                             const std::string& shown, const std::optional<FolderOrder>& after,
                                             Attempt& outcome) {
  outcome = Attempt::Held;
  DirectoryLock lock;
  const fs::path path(target);
  lock.directory_ = target;
  lock.folder_ = path.parent_path().string();
  lock.name_ = path.filename().string();
  lock.folder_fd_ = ::open(lock.folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder_fd_ < 0) {
    if (errno == ENOENT && missing == WhenMissing::HoldNothing) return lock;
    return CoreError::from_errno(errno, shown);
  }
  if (missing == WhenMissing::Make) {
    if (::mkdirat(lock.folder_fd_, lock.name_.c_str(), 0777) == 0)
      lock.made_ = true;
    else if (errno != EEXIST)
      return CoreError::from_errno(errno, shown);
  }
  lock.directory_fd_ = ::openat(lock.folder_fd_, lock.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock.directory_fd_ < 0) {
    const int error = errno;
    struct stat named {};
    if (::fstatat(lock.folder_fd_, lock.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
      // Put there since the name was decided: another user's is refused,
      // naming it; the caller's own is never followed from here.
      QV_TRY(follow_own_links(shown));
      return CoreError::from_errno(ELOOP, shown);
    }
    if (error == ENOENT && missing == WhenMissing::HoldNothing) return lock;
    if (error == ENOENT) {
      outcome = Attempt::Again;  // removed since it was made
      return lock;
    }
    return CoreError::from_errno(error, shown);
  }
  struct stat opened {};
  if (::fstat(lock.directory_fd_, &opened) != 0) return CoreError::from_errno(errno, shown);
  if (lock.made_) lock.made_status_ = opened;
  // A directory swapped in, or made, since the call ordered its locks may
  // come before one it holds: waiting for it could close a circle.
  if (after && !(FolderOrder{opened.st_dev, opened.st_ino} > *after)) {
    outcome = Attempt::OutOfOrder;
    return lock;
  }
  QV_ASSIGN_OR_RETURN(const bool settled, lock.lock_inside(kind, /*wait=*/true, target));
  if (!settled) outcome = Attempt::Again;
  return lock;
}

Result<DirectoryLock> DirectoryLock::take_by_name(const std::string& directory, LockKind kind, WhenMissing missing,
                                                  std::string target, const std::optional<FolderOrder>& after,
                                                  bool& out_of_order) {
  out_of_order = false;
  for (int decision = 0;; ++decision) {
    if (decision == kMaxDecisions)
      return io_error(strfmt("{}: the directory, or its lock file, was replaced or removed each of {} times this call "
                             "took its lock (another process keeps replacing it); nothing was written",
                             directory, kMaxDecisions));
    Attempt outcome = Attempt::Held;
    QV_ASSIGN_OR_RETURN(DirectoryLock lock, lock_at(target, kind, missing, directory, after, outcome));
    if (outcome == Attempt::OutOfOrder) {
      out_of_order = true;
      return DirectoryLock();
    }
    if (outcome == Attempt::Again) continue;
    // What was decided before the wait is decided again now that no other
    // holder can change it: a link put at the name meanwhile counts.
    QV_ASSIGN_OR_RETURN(std::string decided, resolve_replaced_directory(directory));
    if (decided == target) return lock;
    target = std::move(decided);
  }
}

Result<DirectoryLock> DirectoryLock::take(const std::string& directory, WhenMissing missing) {
  QV_ASSIGN_OR_RETURN(std::string target, resolve_replaced_directory(directory));
  bool out_of_order = false;
  return take_by_name(directory, LockKind::Exclusive, missing, std::move(target), std::nullopt, out_of_order);
}

void DirectoryLock::make_missing(const std::string& target) {
  const fs::path path(target);
  folder_ = path.parent_path().string();
  name_ = path.filename().string();
  directory_ = target;
  folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be reached, or a name taken, is the lock's to report.
  if (folder_fd_ < 0 || ::mkdirat(folder_fd_, name_.c_str(), 0777) != 0) return;
  made_ = ::fstatat(folder_fd_, name_.c_str(), &made_status_, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<DirectoryLock>> DirectoryLock::take_in_order(const std::vector<Wanted>& wanted) {
  // The directories to be made are made first, so that each has its place
  // in the order before any lock is taken; one this call made goes again,
  // while it holds nothing, should the call fail.
  std::vector<DirectoryLock> made(wanted.size());
  for (int round = 0; round < kMaxDecisions; ++round) {
    std::vector<std::string> targets;
    std::vector<std::optional<FolderOrder>> places(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      QV_ASSIGN_OR_RETURN(std::string target, resolve_replaced_directory(wanted[i].directory));
      if (wanted[i].missing == WhenMissing::Make && !made[i].made_) made[i].make_missing(target);
      struct stat status {};
      if (::lstat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        places[i] = FolderOrder{status.st_dev, status.st_ino};
      targets.push_back(std::move(target));
    }
    // By the folder itself; a missing one last, where it holds nothing (one
    // made meanwhile is taken only where it comes after every lock held).
    std::vector<size_t> order(wanted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (places[a].has_value() != places[b].has_value()) return places[a].has_value();
      return places[a] && *places[a] < *places[b];
    });
    // One directory asked for twice (under two names, say): held once, by
    // an exclusive ask where there is one; two exclusive asks are refused.
    std::vector<bool> covered(wanted.size(), false);
    for (size_t k = 0; k < order.size(); ++k)
      for (size_t m = 0; m < k; ++m) {
        const size_t i = order[k];
        const size_t j = order[m];
        const bool same = places[i] ? places[i] == places[j] : !places[j] && targets[i] == targets[j];
        if (!same || covered[j]) continue;
        if (wanted[i].kind == LockKind::Exclusive && wanted[j].kind == LockKind::Exclusive)
          return io_error(strfmt("{} and {} are one directory", wanted[j].directory, wanted[i].directory));
        if (wanted[i].kind == LockKind::Shared) {
          covered[i] = true;
        } else {
          covered[j] = true;
          std::swap(order[k], order[m]);  // the exclusive ask takes the shared one's turn
        }
        break;
      }
    std::vector<DirectoryLock> taken(wanted.size());
    std::optional<FolderOrder> last;
    bool out_of_order = false;
    for (const size_t i : order) {
      if (covered[i]) continue;
      QV_ASSIGN_OR_RETURN(taken[i], take_by_name(wanted[i].directory, wanted[i].kind, wanted[i].missing, targets[i],
                                                 last, out_of_order));
      if (out_of_order) break;
      struct stat status {};
      if (taken[i].directory_fd_ < 0 || ::fstat(taken[i].directory_fd_, &status) != 0) continue;
      if (taken[i].held()) last = FolderOrder{status.st_dev, status.st_ino};
      if (made[i].made_ && same_inode(status, made[i].made_status_)) {
        taken[i].made_ = true;
        taken[i].made_status_ = made[i].made_status_;
        made[i].made_ = false;
      }
    }
    // Otherwise every lock goes and the order is decided again from the
    // directories now at the names.
    if (!out_of_order) return taken;
  }
  return io_error(strfmt("{}: the directories this call locks were replaced each of {} times it ordered their locks "
                         "(other calls keep replacing them); nothing was written",
                         wanted.empty() ? std::string() : wanted.front().directory, kMaxDecisions));
}

Result<DirectoryLock> DirectoryLock::share(int directory_fd, const std::string& shown, bool wait) {
  struct stat directory {};
  if (::fstat(directory_fd, &directory) != 0 || !S_ISDIR(directory.st_mode)) return DirectoryLock();
  for (int attempt = 0; attempt < kMaxDecisions; ++attempt) {
    DirectoryLock lock;
    // Where the folder is now, by the kernel's account; a folder removed or
    // no longer at a name in its folder above has no lock to take.
    Result<DescriptorPlace> place = descriptor_place(directory_fd);
    if (!place.ok() || place.value().path.empty() || place.value().path[0] != '/') return lock;
    const fs::path path(place.value().path);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return lock;
    lock.folder_fd_ = ::openat(directory_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lock.folder_fd_ < 0) return DirectoryLock();
    if (!still_at(lock.folder_fd_, name.c_str(), directory)) return DirectoryLock();
    lock.directory_ = path.string();
    lock.folder_ = path.parent_path().string();
    lock.name_ = name;
    lock.directory_fd_ = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (lock.directory_fd_ < 0) return CoreError::from_errno(errno, shown);
    QV_ASSIGN_OR_RETURN(const bool settled, lock.lock_inside(LockKind::Shared, wait, shown));
    if (settled) return lock;
    // A build that held the lock may have swapped another directory in.
    if (!still_at(lock.folder_fd_, name.c_str(), directory))
      return io_error(strfmt("{}: the directory was replaced by another call while this one waited for its lock, "
                             "so nothing was written into it",
                             shown));
  }
  return io_error(strfmt("{}: the directory was replaced by other calls each of {} times this one took its lock; "
                         "nothing was written into it",
                         shown, kMaxDecisions));
}

std::optional<FolderOrder> DirectoryLock::order() const {
  struct stat status {};
  if (!held() || directory_fd_ < 0 || ::fstat(directory_fd_, &status) != 0) return std::nullopt;
  return FolderOrder{status.st_dev, status.st_ino};
}

Status DirectoryLock::lock_new_directory(int new_fd, const struct stat& earlier) {
  const std::string shown = directory_ + "/" + kDirectoryLockName;
  QV_ASSIGN_OR_RETURN(const int fd, open_lock_file(new_fd, earlier, /*make=*/true, shown, directory_fd_));
  const Status locked = wait_for_lock(fd, LockKind::Exclusive, /*wait=*/true, shown, directory_);
  if (!locked.ok()) {
    close_kept_lock(fd);
    return locked;
  }
  also_held_.push_back(fd);
  return ok_status();
}

Status DirectoryLock::lock_put_back(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return CoreError::from_errno(errno, directory_);
  const std::string shown = directory_ + "/" + kDirectoryLockName;
  QV_ASSIGN_OR_RETURN(const int lock_fd, open_lock_file(fd, status, /*make=*/true, shown, fd));
  const Status locked = wait_for_lock(lock_fd, LockKind::Exclusive, /*wait=*/true, shown, directory_);
  if (!locked.ok()) {
    close_kept_lock(lock_fd);
    return locked;
  }
  also_held_.push_back(lock_fd);
  return ok_status();
}

Status DirectoryLock::lock_directory_again() {
  const int fd = ::openat(folder_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, directory_);
  if (directory_fd_ >= 0) ::close(directory_fd_);
  directory_fd_ = fd;
  made_ = false;
  return ok_status();
}

bool DirectoryLock::remove_directory_when_empty(const struct stat& made) const {
  if (folder_fd_ < 0 || !still_at(folder_fd_, name_.c_str(), made)) return false;
  const int fd = ::openat(folder_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  struct stat lock_status {};
  bool removed = false;
  const std::vector<std::string> entries = entry_names_at(fd);
  const bool only_lock = entries.empty() || (entries.size() == 1 && entries[0] == kDirectoryLockName);
  if (only_lock && ::fstat(fd, &opened) == 0 && same_inode(opened, made)) {
    // The lock file goes only where it is the one held here.
    bool held_here = false;
    if (fd_ >= 0 && ::fstat(fd_, &lock_status) == 0 && still_at(fd, kDirectoryLockName, lock_status)) held_here = true;
    for (const int also : also_held_)
      if (!held_here && ::fstat(also, &lock_status) == 0 && still_at(fd, kDirectoryLockName, lock_status))
        held_here = true;
    if (held_here) (void)::unlinkat(fd, kDirectoryLockName, 0);
    removed = ::unlinkat(folder_fd_, name_.c_str(), AT_REMOVEDIR) == 0;
  }
  ::close(fd);
  return removed;
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : directory_(std::move(other.directory_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      made_(std::exchange(other.made_, false)),
      made_status_(other.made_status_),
      also_held_(std::exchange(other.also_held_, {})),
      hold_(other.hold_) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    made_ = std::exchange(other.made_, false);
    made_status_ = other.made_status_;
    also_held_ = std::exchange(other.also_held_, {});
    hold_ = other.hold_;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  // A directory the lock made that nothing was put into goes with it: a
  // first build that failed leaves nothing behind.
  if (made_) (void)remove_directory_when_empty(made_status_);
  made_ = false;
  // Closing releases each lock.
  for (const int fd : std::exchange(also_held_, {})) close_kept_lock(fd);
  if (fd_ >= 0) {
    forget_hold(ThreadHold{hold_.thread, hold_.device, hold_.inode});
    close_kept_lock(std::exchange(fd_, -1));
  }
  if (directory_fd_ >= 0) ::close(std::exchange(directory_fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

}  // namespace quilvane
