// DirectoryLock: where the directory is, its lock file, the wait, and the
// lock of the directory's own descriptor.
#include "outputs/directory_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/logger.h"
#include "outputs/own_links.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{20};
// A name the caller's own links lead elsewhere each time it is decided.
constexpr int kMaxDecisions = 40;

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

// Where the file open as `fd` is now, as the kernel names it.
Result<std::string> read_link_contents_of_fd(int fd) {
  const std::string link = strfmt("/proc/self/fd/{}", fd);
  const int opened = ::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return CoreError::from_errno(errno, link);
  Result<std::string> contents = read_link_contents(opened, link);
  ::close(opened);
  return contents;
}

// A wait longer than this says once what it waits for.
constexpr std::chrono::seconds kWaitSaidAfter{2};

// The descriptors this process holds a lock through, with what each is open
// on. A child forked without exec would otherwise keep every lock for as
// long as it lives (a lock of flock belongs to the open file, which the
// child shares): in the child each is put on /dev/null, which lets go of
// the child's share and keeps the number taken until its holder closes it.
struct HeldLock {
  int fd;
  dev_t device;
  ino_t inode;
};

struct HeldLocks {
  std::mutex mutex;
  std::vector<HeldLock> list;
};

HeldLocks& held_locks() {
  static HeldLocks* const held = [] {
    auto* made = new HeldLocks();
    ::pthread_atfork([] { held_locks().mutex.lock(); }, [] { held_locks().mutex.unlock(); },
                     [] {
                       HeldLocks& locks = held_locks();
                       const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                       for (const HeldLock& lock : locks.list)
                         if (null_fd >= 0) (void)::dup3(null_fd, lock.fd, O_CLOEXEC);
                       if (null_fd >= 0) ::close(null_fd);
                       locks.list.clear();
                       locks.mutex.unlock();
                     });
    return made;
  }();
  return *held;
}

// Whether this process holds a lock through a descriptor open on the file of
// status `status`.
bool held_here(const struct stat& status) {
  HeldLocks& locks = held_locks();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  for (const HeldLock& lock : locks.list)
    if (lock.device == status.st_dev && lock.inode == status.st_ino) return true;
  return false;
}

// The bits of a lock file beside the directory of status `directory` (none
// yet where `exists` is false): read and write for each class of users who
// may write the directory, and no one else, so that no one who may only
// read the output can hold its builds up.
mode_t lock_file_bits(const struct stat& directory, bool exists) {
  mode_t bits = S_IRUSR | S_IWUSR;
  if (exists && (directory.st_mode & S_IWGRP) != 0) bits |= S_IRGRP | S_IWGRP;
  if (exists && (directory.st_mode & S_IWOTH) != 0) bits |= S_IROTH | S_IWOTH;
  return bits;
}

// The lock file `name` of the folder open as `folder_fd` (`shown` names it),
// opened read-only (flock needs no more) and never through a link: one that
// another user planted in a shared folder could otherwise have the caller
// create or open a file of that user's choosing. An existing file is opened
// without O_CREAT, which a sticky world-writable folder refuses on another
// user's file where fs.protected_regular is set. A file made, or one of the
// caller's own made open to more users, is open only to those who may write
// the directory `directory_name` beside it (which gets its group where that
// group may write it).
Result<int> open_lock_file(int folder_fd, const std::string& name, const std::string& directory_name,
                           const std::string& shown, int& create_error) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat directory {};
  const bool directory_exists = ::fstatat(folder_fd, directory_name.c_str(), &directory, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(directory.st_mode);
  const mode_t bits = lock_file_bits(directory, directory_exists);
  create_error = 0;
  for (int attempt = 0;; ++attempt) {
    bool made = false;
    int fd = ::openat(folder_fd, name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folder_fd, name.c_str(), kFlags | O_CREAT | O_EXCL, bits);
      if (fd < 0) create_error = errno;
      made = fd >= 0;
    }
    // Made or removed by another caller between the two opens: tried again
    // (a link made meanwhile is then refused).
    if (fd < 0 && (errno == EEXIST || errno == ENOENT) && attempt < 8) continue;
    if (fd < 0 && errno == ELOOP)
      return io_error(strfmt("{}: the lock file is a symbolic link, which is never followed", shown));
    // Open only to those who may write the directory: the caller who may not
    // takes the directory's own lock alone.
    if (fd < 0 && errno == EACCES && create_error == 0) create_error = EACCES;
    if (fd < 0) return CoreError::from_errno(errno, shown);
    create_error = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return io_error(strfmt("{}: the lock file is not a regular file", shown));
    }
    if (status.st_uid == ::geteuid()) {
      if ((status.st_mode & 0777 & ~bits) != 0 || (made && (status.st_mode & 0777) != bits))
        (void)::fchmod(fd, bits);
      // One made beside another user's directory is that user's, who may
      // write the directory and so take its lock.
      if (made && directory_exists) {
        const uid_t owner = directory.st_uid != status.st_uid ? directory.st_uid : static_cast<uid_t>(-1);
        const gid_t group = (bits & S_IWGRP) != 0 ? directory.st_gid : static_cast<gid_t>(-1);
        if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) && ::fchown(fd, owner, group) != 0)
          (void)::fchown(fd, static_cast<uid_t>(-1), group);
      }
    }
    return fd;
  }
}

// Takes the lock `operation` (LOCK_EX or LOCK_SH) on `fd`, pausing between
// tries: another holder is let finish (the caller's own lock, the
// interpreter's, is let go meanwhile), and Ctrl-C ends the wait. A wait of
// more than a couple of seconds says once what it waits for: `waited_for`.
Status wait_for_lock(int fd, int operation, const std::string& shown, const std::string& waited_for) {
  const auto started = std::chrono::steady_clock::now();
  bool said = false;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return CoreError::from_errno(errno, shown);
    QV_TRY(check_interrupt());
    if (!said && std::chrono::steady_clock::now() - started >= kWaitSaidAfter) {
      said = true;
      log_warn("[Quilvane] Warning: waiting for {}: another process holds its lock; this call goes on once it is "
               "let go (Ctrl-C ends the wait)",
               waited_for);
    }
    pause_while_waiting(kLockRetryPause);
  }
  return ok_status();
}

}  // namespace

Result<std::string> resolve_replaced_directory(const std::string& directory) {
  if (directory.empty()) return CoreError::from_errno(ENOENT, directory);
  std::error_code resolved_error;
  fs::path requested = fs::absolute(fs::path(directory), resolved_error).lexically_normal();
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!requested.has_filename()) requested = requested.parent_path();
  // Resolved once: the folder the walk reached names the folders above by
  // their real path, and the name itself goes no further (it was no link
  // when it was reached, and is not followed should one be put there now).
  QV_ASSIGN_OR_RETURN(const ResolvedOutput resolved, resolve_own_output(requested.string()));
  fs::path target;
  if (resolved.folder) {
    target = fs::read_symlink(strfmt("/proc/self/fd/{}", resolved.folder.get()), resolved_error);
    if (!resolved_error && resolved.name != ".") target /= resolved.name;
  }
  if (!resolved.folder || resolved_error || !target.is_absolute()) {
    // No folder to reach (one on the way is missing): the path as the links
    // lead, its folders resolved as far as they exist.
    resolved_error.clear();
    fs::path followed(resolved.path);
    while (!followed.has_filename() && followed.has_relative_path()) followed = followed.parent_path();
    const fs::path name = followed.filename();
    target = name.empty() || name == "." || name == ".."
                 ? fs::weakly_canonical(followed, resolved_error)
                 : fs::weakly_canonical(followed.parent_path(), resolved_error) / name;
    if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  }
  if (!target.has_parent_path() || target == target.root_path())
    return io_error(strfmt("{}: the root directory cannot be replaced", directory));
  return target.string();
}

Result<DirectoryLock> DirectoryLock::take(const std::string& directory) {
  QV_ASSIGN_OR_RETURN(std::string target, resolve_replaced_directory(directory));
  for (int decision = 0;; ++decision) {
    DirectoryLock lock;
    const fs::path path(target);
    lock.directory_ = target;
    lock.folder_ = path.parent_path().string();
    lock.name_ = path.filename().string();
    const std::string lock_name = "." + lock.name_ + ".lock";
    const std::string lock_path = (path.parent_path() / lock_name).string();
    lock.folder_fd_ = ::open(lock.folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lock.folder_fd_ < 0) return CoreError::from_errno(errno, lock_path);
    int create_error = 0;
    Result<int> opened = open_lock_file(lock.folder_fd_, lock_name, lock.name_, lock_path, create_error);
    if (opened.ok()) {
      lock.fd_ = *opened;
      keep_lock_from_children(lock.fd_);
      QV_TRY(wait_for_lock(lock.fd_, LOCK_EX, lock_path, target));
    } else if (create_error != EACCES && create_error != EPERM && create_error != EROFS) {
      return opened.error();
    }
    // The directory's own lock too, which a caller who may not create the
    // lock file in the folder above (a user's results under a folder of
    // root's) takes alone.
    QV_TRY(lock.lock_directory_in_place(false));
    if (lock.fd_ < 0 && lock.directory_fd_ < 0) return opened.error();
    // What was decided before the wait is decided again now that no other
    // holder can change it: a link put at the name meanwhile counts.
    QV_ASSIGN_OR_RETURN(std::string decided, resolve_replaced_directory(directory));
    if (decided == target) return lock;
    if (decision == kMaxDecisions) return CoreError::from_errno(ELOOP, directory);
    target = std::move(decided);
  }
}

Status DirectoryLock::lock_directory() { return lock_directory_in_place(true); }

Status DirectoryLock::lock_directory_again() {
  if (directory_fd_ >= 0) close_kept_lock(std::exchange(directory_fd_, -1));
  return lock_directory_in_place(true);
}

Status DirectoryLock::lock_directory_in_place(bool required) {
  if (directory_fd_ >= 0) return ok_status();
  while (true) {
    const int fd = ::openat(folder_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat named {};
      if (::fstatat(folder_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
        // Put there since the name was decided: another user's is refused,
        // naming it; the caller's own is never followed from here.
        QV_TRY(follow_own_links(directory_));
        return required ? CoreError::from_errno(ELOOP, directory_) : ok_status();
      }
      // Not there (yet), or not ours to read: the lock file serves alone.
      return required ? CoreError::from_errno(error, directory_) : ok_status();
    }
    keep_lock_from_children(fd);
    const Status locked = wait_for_lock(fd, LOCK_EX, directory_, directory_ + " (the folder itself)");
    // A file system that locks no folders: the lock file serves alone.
    if (!locked.ok() && (fd_ < 0 || locked.error().kind == ErrorKind::Interrupted)) {
      close_kept_lock(fd);
      return locked;
    }
    // A build may have swapped a new directory in while this waited: the
    // lock must be on the one now in place.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::fstatat(folder_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named)) {
      directory_fd_ = fd;
      return ok_status();
    }
    close_kept_lock(fd);
  }
}

void DirectoryLock::hold(int fd) {
  if (held_fd_ >= 0) close_kept_lock(held_fd_);
  keep_lock_from_children(fd);
  held_fd_ = fd;
}

Result<DirectoryLock> DirectoryLock::share(int directory_fd, const std::string& shown) {
  DirectoryLock lock;
  struct stat directory {};
  if (::fstat(directory_fd, &directory) != 0 || !S_ISDIR(directory.st_mode)) return lock;
  // Where the folder is now, by the kernel's account; a folder removed or
  // no longer at a name in its folder above has no lock to take.
  Result<std::string> place = read_link_contents_of_fd(directory_fd);
  if (!place.ok() || place.value().empty() || place.value()[0] != '/') return lock;
  const fs::path path(place.value());
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return lock;
  const int folder_fd = ::openat(directory_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return lock;
  lock.folder_fd_ = folder_fd;
  const auto in_place = [&] {
    struct stat named {};
    return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, directory);
  };
  if (!in_place()) return DirectoryLock();
  // Only a lock file that the caller, root or the directory's owner made:
  // one another user put at the name could be held by that user for ever.
  const int fd = ::openat(folder_fd, ("." + name + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return DirectoryLock();
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_uid != ::geteuid() && status.st_uid != 0 && status.st_uid != directory.st_uid) ||
      held_here(status) || held_here(directory)) {
    ::close(fd);
    return DirectoryLock();
  }
  lock.directory_ = path.string();
  lock.folder_ = path.parent_path().string();
  lock.name_ = name;
  lock.fd_ = fd;
  keep_lock_from_children(fd);
  QV_TRY(wait_for_lock(fd, LOCK_SH, shown, shown));
  // A build that held the lock may have swapped another directory in.
  if (!in_place())
    return io_error(strfmt("{}: the directory was replaced by another call while this one waited for its lock, so "
                           "nothing was written into it",
                           shown));
  return lock;
}

void keep_lock_from_children(int fd) {
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  HeldLocks& locks = held_locks();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  locks.list.push_back(HeldLock{fd, status.st_dev, status.st_ino});
}

void close_kept_lock(int fd) {
  if (fd < 0) return;
  HeldLocks& locks = held_locks();
  // Under the list's lock, so that no fork takes place between the two.
  const std::lock_guard<std::mutex> guard(locks.mutex);
  std::erase_if(locks.list, [fd](const HeldLock& lock) { return lock.fd == fd; });
  ::close(fd);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : directory_(std::move(other.directory_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      held_fd_(std::exchange(other.held_fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    held_fd_ = std::exchange(other.held_fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  // Closing releases each lock.
  if (held_fd_ >= 0) close_kept_lock(std::exchange(held_fd_, -1));
  if (directory_fd_ >= 0) close_kept_lock(std::exchange(directory_fd_, -1));
  if (fd_ >= 0) close_kept_lock(std::exchange(fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

}  // namespace quilvane
