// DirectoryLock: where the directory is, its lock file, the wait, and the
// lock of the directory's own descriptor.
#include "io/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/interrupt.h"
#include "core/own_links.h"
#include "core/same_file.h"
#include "core/strfmt.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{20};
// A name the caller's own links lead elsewhere each time it is decided.
constexpr int kMaxDecisions = 40;

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

// The lock file `name` of the folder open as `folder_fd` (`shown` names it),
// opened read-only (flock needs no more) and never through a link: one that
// another user planted in a shared folder could otherwise have the caller
// create or open a file of that user's choosing. An existing file is opened
// without O_CREAT, which a sticky world-writable folder refuses on another
// user's file where fs.protected_regular is set.
Result<int> open_lock_file(int folder_fd, const std::string& name, const std::string& shown, int& create_error) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  create_error = 0;
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(folder_fd, name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folder_fd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      if (fd < 0) create_error = errno;
    }
    // Made or removed by another caller between the two opens: tried again
    // (a link made meanwhile is then refused).
    if (fd < 0 && (errno == EEXIST || errno == ENOENT) && attempt < 8) continue;
    if (fd < 0 && errno == ELOOP)
      return io_error(strfmt("{}: the lock file is a symbolic link, which is never followed", shown));
    if (fd < 0) return CoreError::from_errno(errno, shown);
    create_error = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return io_error(strfmt("{}: the lock file is not a regular file", shown));
    }
    return fd;
  }
}

// Takes the exclusive lock on `fd`, pausing between tries: another holder
// is let finish (the caller's own lock, the interpreter's, is let go meanwhile),
// and Ctrl-C ends the wait.
Status wait_for_lock(int fd, const std::string& shown) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return CoreError::from_errno(errno, shown);
    QV_TRY(check_interrupt());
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
    Result<int> opened = open_lock_file(lock.folder_fd_, lock_name, lock_path, create_error);
    if (opened.ok()) {
      lock.fd_ = *opened;
      QV_TRY(wait_for_lock(lock.fd_, lock_path));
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
    const Status locked = wait_for_lock(fd, directory_);
    // A file system that locks no folders: the lock file serves alone.
    if (!locked.ok() && (fd_ < 0 || locked.error().kind == ErrorKind::Interrupted)) {
      ::close(fd);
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
    ::close(fd);
  }
}

void DirectoryLock::hold(int fd) {
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = fd;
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
  if (held_fd_ >= 0) ::close(std::exchange(held_fd_, -1));
  if (directory_fd_ >= 0) ::close(std::exchange(directory_fd_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

}  // namespace quilvane
