// DirectoryBuild: the lock file, the staging directory, the swap and the
// recovery of what a killed build left. Leftovers are recognised by their
// names beside the directory; only the lock holder touches them.
#include "io/directory_build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/interrupt.h"
#include "core/logger.h"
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

std::vector<std::string> entry_names(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (fs::directory_iterator it(directory, ignored), end; !ignored && it != end; it.increment(ignored))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Moves every entry of `from` that is not one of the build's own files into
// `to`; an entry whose name `to` already holds stays. True when nothing but
// own files is left in `from`.
bool move_foreign_entries(const fs::path& from, const fs::path& to, const std::vector<std::string>& own_names) {
  bool only_own_left = true;
  for (const std::string& name : entry_names(from)) {
    if (is_own_file(own_names, name)) continue;
    std::error_code exists_error;
    if (fs::exists(fs::symlink_status(to / name, exists_error)) ||
        ::rename((from / name).c_str(), (to / name).c_str()) != 0) {
      only_own_left = false;
    }
  }
  return only_own_left;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Trades the places of two entries in one step; -1 with EINVAL or ENOSYS
// where the file system or the kernel cannot.
int exchange_entries(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(SYS_renameat2)
  constexpr unsigned kRenameExchange = 1u << 1;
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<DirectoryBuild> DirectoryBuild::begin(const std::string& directory, std::vector<std::string> own_names) {
  if (directory.empty()) return CoreError::from_errno(ENOENT, directory);
  std::error_code resolved_error;
  fs::path requested = fs::absolute(fs::path(directory), resolved_error).lexically_normal();
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!requested.has_filename()) requested = requested.parent_path();
  // Resolved through symbolic links, so that a link keeps pointing at the
  // directory that is replaced.
  const fs::path target = fs::weakly_canonical(requested, resolved_error);
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!target.has_parent_path() || target == target.root_path())
    return io_error(strfmt("{}: the root directory cannot be replaced", directory));

  DirectoryBuild build;
  build.target_ = target.string();
  build.own_names_ = std::move(own_names);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();

  std::error_code created;
  fs::create_directories(parent, created);
  if (created) return io_error(strfmt("{}: {}", directory, created.message()));

  const std::string lock_path = (parent / ("." + name + ".lock")).string();
  build.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (build.lock_fd_ < 0) return CoreError::from_errno(errno, lock_path);
  // Another build of the directory holds the lock: it is tried again after
  // each pause, in which the caller's own lock (the interpreter's) is let go
  // so that the holder can finish, and Ctrl-C ends the wait.
  while (::flock(build.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return CoreError::from_errno(errno, lock_path);
    QV_TRY(check_interrupt());
    pause_while_waiting(kLockRetryPause);
  }

  build.recover_leftovers();

  fs::create_directories(target, created);
  if (created) return io_error(strfmt("{}: {}", directory, created.message()));
  struct stat target_status {};
  if (::stat(target.c_str(), &target_status) != 0) return CoreError::from_errno(errno, directory);

  std::string staging = (parent / ("." + name + ".build-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) return CoreError::from_errno(errno, staging);
  build.staging_ = staging;
  // The new directory takes the old one's owner and group where the process
  // may set them, and its permission bits with the set-group-ID and sticky
  // bits (which give no rights on a directory).
  const int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staging_fd >= 0) {
    take_owner_and_mode(staging_fd, target_status, 0777 | S_ISGID | S_ISVTX);
    ::close(staging_fd);
  }
  return build;
}

void DirectoryBuild::recover_leftovers() {
  const fs::path target(target_);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  const std::string staging_prefix = "." + name + ".build-";
  const std::string aside_prefix = "." + name + ".old-";
  for (const std::string& entry : entry_names(parent)) {
    std::error_code ignored;
    if (is_made_from(entry, staging_prefix)) {
      // A staging directory holds nothing but the build's own files.
      fs::remove_all(parent / entry, ignored);
    } else if (is_made_from(entry, aside_prefix)) {
      // Killed between the two renames: the old directory is put back.
      if (put_back_when_missing((parent / entry).string(), target_)) continue;
      // Killed after the swap: files of other names go home, then the old
      // build's own files go.
      if (move_foreign_entries(parent / entry, target, own_names_)) fs::remove_all(parent / entry, ignored);
    }
  }
}

DirectoryBuild::DirectoryBuild(DirectoryBuild&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      aside_(std::move(other.aside_)),
      moved_working_directory_(other.moved_working_directory_),
      new_without_old_(std::exchange(other.new_without_old_, false)),
      own_names_(std::move(other.own_names_)),
      lock_fd_(other.lock_fd_) {
  other.staging_.clear();
  other.aside_.clear();
  other.lock_fd_ = -1;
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
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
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
                                 same_file(working, old_status);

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
      return ok_status();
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
      return ok_status();
    }
  }
  staging_.clear();
  aside_ = aside;
  // A process working inside the old directory would be left in a removed one.
  if (working_in_target) {
    (void)!::chdir(target_.c_str());
    moved_working_directory_ = true;
  }
  return ok_status();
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
