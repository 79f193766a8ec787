// DirectoryBuild: the lock file, the staging directory, the swap and the
// recovery of what a killed build left. Leftovers are recognised by their
// names beside the directory; only the lock holder touches them.
#include "io/directory_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/own_links.h"
#include "core/same_file.h"
#include "core/strfmt.h"
#include "io/replacing_files.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{20};

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

bool is_own_file(const std::vector<std::string>& own_names, const std::string& name) {
  return std::find(own_names.begin(), own_names.end(), name) != own_names.end();
}

// A name made by mkdtemp from `prefix` followed by "XXXXXX".
bool is_made_from(const std::string& name, const std::string& prefix) {
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

// The names in the folder open as `directory_fd`, listed through a
// duplicate of the descriptor.
std::vector<std::string> entry_names_at(int directory_fd) {
  std::vector<std::string> names;
  const int listed_fd = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (listed_fd < 0) return names;
  DIR* listing = ::fdopendir(listed_fd);
  if (listing == nullptr) {
    ::close(listed_fd);
    return names;
  }
  ::rewinddir(listing);  // the duplicate shares the position of an earlier listing
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Moves every entry of the folder open as `from` that is not one of the
// build's own files nor another writer's temporary file, kept copy or
// record into the folder open as `to`, by their descriptors; an entry whose
// name `to` already holds stays. True when nothing but those is left in
// `from`.
bool move_foreign_entries(int from, int to, const std::vector<std::string>& own_names) {
  bool only_own_left = true;
  for (const std::string& name : entry_names_at(from)) {
    if (is_own_file(own_names, name) || is_writer_leftover_name(name)) continue;
    struct stat there {};
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ||
        ::renameat(from, name.c_str(), to, name.c_str()) != 0)
      only_own_left = false;
  }
  return only_own_left;
}

// The same by name: `from` and `to` are opened as folders, never through a
// link.
bool move_foreign_entries(const std::string& from, const std::string& to, const std::vector<std::string>& own_names) {
  const int from_fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (from_fd < 0) return false;
  const int to_fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool moved = to_fd >= 0 && move_foreign_entries(from_fd, to_fd, own_names);
  if (to_fd >= 0) ::close(to_fd);
  ::close(from_fd);
  return moved;
}

// Removes every entry below the folder open as `directory_fd`, through
// descriptors and never through a link; true when it is empty then.
bool empty_directory(int directory_fd) {
  bool empty = true;
  for (const std::string& name : entry_names_at(directory_fd)) {
    if (::unlinkat(directory_fd, name.c_str(), 0) == 0) continue;
    const int inner = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool emptied = inner >= 0 && empty_directory(inner);
    if (inner >= 0) ::close(inner);
    if (!emptied || ::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
  }
  return empty;
}

// Flushes every regular file below the directory open as `directory_fd`
// (`path` names it in errors), each subdirectory, and the directory itself.
// Links are never followed. Takes `directory_fd`.
Status flush_tree(int directory_fd, const std::string& path) {
  DIR* listing = ::fdopendir(directory_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(directory_fd);
    return CoreError::from_errno(error, path);
  }
  Status status = ok_status();
  while (status.ok()) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) status = CoreError::from_errno(errno, path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry_path = strfmt("{}/{}", path, name);
    struct stat entry_status {};
    if (::fstatat(::dirfd(listing), entry->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) != 0) {
      status = CoreError::from_errno(errno, entry_path);
      break;
    }
    if (!S_ISREG(entry_status.st_mode) && !S_ISDIR(entry_status.st_mode)) continue;
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(entry_status.st_mode) ? O_DIRECTORY : O_NONBLOCK);
    const int fd = ::openat(::dirfd(listing), entry->d_name, flags);
    if (fd < 0) {
      status = CoreError::from_errno(errno, entry_path);
    } else if (S_ISDIR(entry_status.st_mode)) {
      status = flush_tree(fd, entry_path);
    } else {
      if (::fsync(fd) != 0 && !flush_unsupported(errno)) status = CoreError::from_errno(errno, entry_path);
      ::close(fd);
    }
  }
  if (status.ok() && ::fsync(::dirfd(listing)) != 0 && !flush_unsupported(errno))
    status = CoreError::from_errno(errno, path);
  ::closedir(listing);
  return status;
}

Status flush_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, path);
  const bool flushed = ::fsync(fd) == 0 || flush_unsupported(errno);
  const int error = errno;
  ::close(fd);
  if (!flushed) return CoreError::from_errno(error, path);
  return ok_status();
}

// The directory a build or a lock is about: `directory` made absolute and
// resolved through symbolic links, so that a link keeps pointing at the
// directory that is replaced. A link at its own name is followed only where
// it is the caller's own or root's.
Result<fs::path> resolve_directory(const std::string& directory) {
  if (directory.empty()) return CoreError::from_errno(ENOENT, directory);
  std::error_code resolved_error;
  fs::path requested = fs::absolute(fs::path(directory), resolved_error).lexically_normal();
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!requested.has_filename()) requested = requested.parent_path();
  QV_ASSIGN_OR_RETURN(const std::string followed_text, follow_own_links(requested.string()));
  fs::path followed(followed_text);
  while (!followed.has_filename() && followed.has_relative_path()) followed = followed.parent_path();
  const fs::path name = followed.filename();
  // The folders above are resolved, the name itself no further: it was no
  // link when it was read, and is not followed should one be put there now.
  const fs::path target = name.empty() || name == "." || name == ".."
                              ? fs::weakly_canonical(followed, resolved_error)
                              : fs::weakly_canonical(followed.parent_path(), resolved_error) / name;
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!target.has_parent_path() || target == target.root_path())
    return io_error(strfmt("{}: the root directory cannot be replaced", directory));
  return target;
}

// The lock file, opened read-only (flock needs no more) and never through a
// link: one that another user planted in a shared folder could otherwise
// have the caller create or open a file of that user's choosing. An
// existing file is opened without O_CREAT, which a sticky world-writable
// folder refuses on another user's file where fs.protected_regular is set.
Result<int> open_lock_file(const std::string& path, int& create_error) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  create_error = 0;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      if (fd < 0) create_error = errno;
    }
    // Made or removed by another caller between the two opens: tried again
    // (a link made meanwhile is then refused).
    if (fd < 0 && (errno == EEXIST || errno == ENOENT) && attempt < 8) continue;
    if (fd < 0 && errno == ELOOP)
      return io_error(strfmt("{}: the lock file is a symbolic link, which is never followed", path));
    if (fd < 0) return CoreError::from_errno(errno, path);
    create_error = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return io_error(strfmt("{}: the lock file is not a regular file", path));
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

Result<DirectoryLock> DirectoryLock::take(const std::string& directory) {
  QV_ASSIGN_OR_RETURN(const fs::path target, resolve_directory(directory));
  return take_beside(target.parent_path().string(), target.filename().string());
}

Result<DirectoryLock> DirectoryLock::take_beside(const std::string& parent, const std::string& name) {
  const std::string lock_path = (fs::path(parent) / ("." + name + ".lock")).string();
  DirectoryLock lock;
  int create_error = 0;
  Result<int> opened = open_lock_file(lock_path, create_error);
  if (opened.ok()) {
    lock.fd_ = *opened;
    QV_TRY(wait_for_lock(lock.fd_, lock_path));
  } else if (create_error != EACCES && create_error != EPERM && create_error != EROFS) {
    return opened.error();
  }
  // The directory's own lock too, which a caller who may not create the
  // lock file in the folder above (a user's results under a folder of
  // root's) takes alone.
  QV_TRY(lock.lock_directory((fs::path(parent) / name).string()));
  if (lock.fd_ < 0 && lock.directory_fd_ < 0) return opened.error();
  return lock;
}

Status DirectoryLock::lock_directory(const std::string& directory) {
  if (directory_fd_ >= 0) return ok_status();
  while (true) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ok_status();  // not there (yet), or not ours to read: the lock file serves alone
    Status locked = wait_for_lock(fd, directory);
    if (!locked.ok()) {
      ::close(fd);
      // A file system that locks no folders: the lock file serves alone.
      if (fd_ >= 0 && locked.error().kind != ErrorKind::Interrupted) return ok_status();
      return locked;
    }
    // A build may have swapped a new directory in while this waited: the
    // lock must be on the one now in place.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(directory.c_str(), &named) == 0 && same_inode(held, named)) {
      directory_fd_ = fd;
      return ok_status();
    }
    ::close(fd);
  }
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      new_directory_fd_(std::exchange(other.new_directory_fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    new_directory_fd_ = std::exchange(other.new_directory_fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  // Closing releases each lock.
  if (new_directory_fd_ >= 0) ::close(std::exchange(new_directory_fd_, -1));
  if (directory_fd_ >= 0) ::close(std::exchange(directory_fd_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<DirectoryBuild> DirectoryBuild::begin(const std::string& directory, std::vector<std::string> own_names) {
  QV_ASSIGN_OR_RETURN(const fs::path target, resolve_directory(directory));
  DirectoryBuild build;
  build.target_ = target.string();
  build.own_names_ = std::move(own_names);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  std::error_code created;
  fs::create_directories(parent, created);
  if (created) return io_error(strfmt("{}: {}", directory, created.message()));
  QV_ASSIGN_OR_RETURN(build.lock_, DirectoryLock::take_beside(parent.string(), name));

  build.recover_leftovers();

  fs::create_directories(target, created);
  if (created) return io_error(strfmt("{}: {}", directory, created.message()));
  QV_TRY(build.lock_.lock_directory(build.target_));
  if (::stat(target.c_str(), &build.earlier_) != 0) return CoreError::from_errno(errno, directory);

  // mkdtemp makes it the process's own, open to no one else: another user
  // who may write the directory could otherwise plant a link in it under a
  // name the build is about to write. It takes the directory's owner and
  // bits when it is complete.
  std::string staging = (parent / ("." + name + ".build-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) return CoreError::from_errno(errno, staging);
  build.staging_ = staging;
  if ((build.earlier_.st_mode & S_ISGID) != 0) {
    // What is made inside takes the directory's group meanwhile, as it
    // would in the directory itself; the group gets no access until then.
    const int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging_fd >= 0) {
      if (::fchown(staging_fd, static_cast<uid_t>(-1), build.earlier_.st_gid) == 0)
        (void)::fchmod(staging_fd, S_IRWXU | S_ISGID);
      ::close(staging_fd);
    }
  }
  // Locked before it is swapped in, so that no one who waits on the
  // directory's own lock finds the new one free before the build ends.
  // (Where folders cannot be locked, the lock file serves alone.)
  const int new_directory_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (new_directory_fd < 0) return CoreError::from_errno(errno, staging);
  if (::flock(new_directory_fd, LOCK_EX | LOCK_NB) == 0) {
    build.lock_.new_directory_fd_ = new_directory_fd;
  } else {
    ::close(new_directory_fd);
  }
  return build;
}

void DirectoryBuild::recover_leftovers() {
  const fs::path target(target_);
  const std::string parent = target.parent_path().string();
  const std::string name = target.filename().string();
  const std::string staging_prefix = "." + name + ".build-";
  const std::string aside_prefix = "." + name + ".old-";
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  for (const std::string& entry : entry_names_at(parent_fd)) {
    const bool staging = is_made_from(entry, staging_prefix);
    if (!staging && !is_made_from(entry, aside_prefix)) continue;
    // Only a real directory of the caller's own is a build's leftover:
    // anyone who may write the folder can make an entry of that name, a
    // link to another folder among them.
    const int leftover = ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (leftover < 0) continue;
    struct stat status {};
    if (::fstat(leftover, &status) != 0 || !is_callers_own(status)) {
      ::close(leftover);
      continue;
    }
    if (staging) {
      // A staging directory holds nothing but the build's own files.
      if (empty_directory(leftover)) ::unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR);
    } else if (!put_back_when_missing(parent + "/" + entry, target_)) {
      // Killed after the swap: files of other names go home, then the old
      // build's own files go. (Killed between the two renames, the old
      // directory was put back above.)
      const int target_fd = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (target_fd >= 0 && move_foreign_entries(leftover, target_fd, own_names_) && empty_directory(leftover))
        ::unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR);
      if (target_fd >= 0) ::close(target_fd);
    }
    ::close(leftover);
  }
  ::close(parent_fd);
}

DirectoryBuild::DirectoryBuild(DirectoryBuild&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      aside_(std::move(other.aside_)),
      moved_working_directory_(other.moved_working_directory_),
      new_without_old_(std::exchange(other.new_without_old_, false)),
      own_names_(std::move(other.own_names_)),
      earlier_(other.earlier_),
      lock_(std::move(other.lock_)) {
  other.staging_.clear();
  other.aside_.clear();
}

DirectoryBuild::~DirectoryBuild() {
  // Swapped in but not finished: the old directory goes back. Should that
  // fail, the swap stands and the next build removes the old one.
  if (!aside_.empty() || new_without_old_) {
    const std::string aside = aside_;
    const Status back = swap_back();
    if (!back.ok() && !aside.empty())
      log_warn("[Quilvane] Warning: {}: the earlier directory could not be put back ({}): the new one stays, and the "
               "earlier one is in {} until the next build into {} removes it",
               target_, back.error().text, aside, target_);
    else if (!back.ok())
      log_warn("[Quilvane] Warning: {}: the new directory of a build that did not finish could not be removed ({})",
               target_, back.error().text);
  }
  if (!staging_.empty()) {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
  }
}

std::string DirectoryBuild::staged(std::string_view file_name) const {
  return (fs::path(staging_) / std::string(file_name)).string();
}

Status DirectoryBuild::commit() {
  QV_TRY(swap_in());
  return finish();
}

Status DirectoryBuild::swap_in() {
  const fs::path target(target_);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  struct stat working {}, old_status {};
  const bool working_in_target = ::stat(".", &working) == 0 && ::stat(target_.c_str(), &old_status) == 0 &&
                                 same_inode(working, old_status);

  // On disk before it takes the directory's place, so that a power cut
  // after the swap finds whole files; complete now, it takes the
  // directory's owner, group and bits.
  const int staging_fd = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (staging_fd < 0) return CoreError::from_errno(errno, staging_);
  take_owner_and_mode(staging_fd, earlier_, 0777 | S_ISGID | S_ISVTX);
  QV_TRY(flush_tree(staging_fd, staging_));

  std::string aside = (parent / ("." + name + ".old-XXXXXX")).string();
  if (::mkdtemp(aside.data()) == nullptr) return CoreError::from_errno(errno, aside);
  // The new directory takes the aside name (rename() replaces the empty
  // directory just made) and then trades places with the old one: a build
  // killed at any point leaves names that the next one puts right.
  if (::rename(staging_.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    ::rmdir(aside.c_str());
    return CoreError::from_errno(error, strfmt("renaming {} to {}", staging_, aside));
  }
  if (exchange_entries(aside, target_) != 0) {
    const int error = errno;
    // The old directory is gone (removed while the build ran): the new one
    // goes straight into its place.
    if (error == ENOENT && ::rename(aside.c_str(), target_.c_str()) == 0) {
      staging_.clear();
      new_without_old_ = true;
      return flush_directory(parent.string());
    }
    if (::rename(aside.c_str(), staging_.c_str()) != 0) {
      const int back_error = errno;
      const std::string text = strfmt("renaming {} to {}", aside, staging_);
      staging_ = aside;  // where the new directory is, for the destructor to remove
      return CoreError::from_errno(back_error, text);
    }
    // Without the exchange (or without an old directory) the old directory
    // is renamed aside and the new one in: for that moment there is none.
    if (error != EINVAL && error != ENOSYS && error != ENOENT)
      return CoreError::from_errno(error, strfmt("renaming {} to {}", staging_, target_));
    const bool old_moved = ::rename(target_.c_str(), aside.c_str()) == 0;
    if (!old_moved && errno != ENOENT) return CoreError::from_errno(errno, strfmt("moving {} aside", target_));
    if (::rename(staging_.c_str(), target_.c_str()) != 0) {
      const int rename_error = errno;
      if (old_moved) ::rename(aside.c_str(), target_.c_str());
      return CoreError::from_errno(rename_error, strfmt("renaming {} to {}", staging_, target_));
    }
    if (!old_moved) {
      staging_.clear();
      new_without_old_ = true;
      return flush_directory(parent.string());
    }
  }
  staging_.clear();
  aside_ = aside;
  // A process working inside the old directory would be left in a removed one.
  if (working_in_target) {
    (void)!::chdir(target_.c_str());
    moved_working_directory_ = true;
  }
  // The renames on disk too; should that fail, the caller swaps back.
  return flush_directory(parent.string());
}

Status DirectoryBuild::swap_back() {
  const fs::path target(target_);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  if (new_without_old_) {
    // There was no old directory: the new one is moved aside (under a name
    // the next build removes should this one be killed) and removed.
    std::string away = (parent / ("." + name + ".build-XXXXXX")).string();
    if (::mkdtemp(away.data()) == nullptr) return CoreError::from_errno(errno, away);
    if (::rename(target_.c_str(), away.c_str()) != 0 && errno != ENOENT) {
      const int rename_error = errno;
      ::rmdir(away.c_str());
      return CoreError::from_errno(rename_error, strfmt("moving {} aside", target_));
    }
    new_without_old_ = false;
    std::error_code removed;
    fs::remove_all(away, removed);
    if (removed) return io_error(strfmt("{}: {}", away, removed.message()));
    return ok_status();
  }
  if (aside_.empty()) return ok_status();
  // The old directory back in its place, the new one aside (under a name
  // the next build removes should this one be killed), then removed.
  if (exchange_entries(aside_, target_) != 0) {
    const int error = errno;
    // The new directory is gone (removed meanwhile): the old one goes back.
    if (error == ENOENT && put_back_when_missing(aside_, target_)) {
      aside_.clear();
      if (moved_working_directory_) (void)!::chdir(target_.c_str());
      moved_working_directory_ = false;
      return ok_status();
    }
    if (error != EINVAL && error != ENOSYS) return CoreError::from_errno(error, strfmt("renaming {} to {}", aside_, target_));
    std::string away = (parent / ("." + name + ".build-XXXXXX")).string();
    if (::mkdtemp(away.data()) == nullptr) return CoreError::from_errno(errno, away);
    if (::rename(target_.c_str(), away.c_str()) != 0) {
      const int rename_error = errno;
      ::rmdir(away.c_str());
      return CoreError::from_errno(rename_error, strfmt("moving {} aside", target_));
    }
    if (::rename(aside_.c_str(), target_.c_str()) != 0) {
      const int rename_error = errno;
      ::rename(away.c_str(), target_.c_str());
      return CoreError::from_errno(rename_error, strfmt("renaming {} to {}", aside_, target_));
    }
    aside_ = away;
  }
  if (moved_working_directory_) (void)!::chdir(target_.c_str());
  moved_working_directory_ = false;
  std::error_code removed;
  fs::remove_all(std::exchange(aside_, std::string()), removed);
  if (removed) return io_error(strfmt("{}: {}", target_, removed.message()));
  return ok_status();
}

Status DirectoryBuild::finish() {
  const std::string aside = std::exchange(aside_, std::string());
  moved_working_directory_ = false;
  new_without_old_ = false;
  if (aside.empty()) return ok_status();  // there was no old directory
  if (!move_foreign_entries(aside, target_, own_names_)) {
    return io_error(strfmt("{}: some files of other names could not be moved into the new directory; they are in {}",
                           target_, aside));
  }
  std::error_code removed;
  fs::remove_all(aside, removed);
  if (removed) return io_error(strfmt("{}: {}", aside, removed.message()));
  return ok_status();
}

}  // namespace quilvane
