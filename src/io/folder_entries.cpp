/*
 * Works on folder entries relative to open folder descriptors, so a folder renamed meanwhile is
 * still the one acted on. Listing feeds the recursive emptying, which in turn serves tree removal.
 * The removals that take an expected status compare inodes first, so a different directory now at
 * the name is left alone. Failures come back as results or as errno, for the caller to judge.
 */
#include "io/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "core/same_file.h"

namespace quilvane {

std::vector<std::string> entry_names_at(int folder_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is listed and the caller's stays
  // open.
  const int listed_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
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

Result<std::string> make_unique_directory_at(int folder_fd, const std::string& shown, std::string_view prefix) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    // mkdirat is itself the test for a free name: only EEXIST leads to another draw, any other
    // error ends the search.
    if (::mkdirat(folder_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return CoreError::from_errno(errno, shown + "/" + name);
  }
  return CoreError::from_errno(EEXIST, shown + "/" + std::string(prefix) + "XXXXXX");
}

bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS; }

bool flush_unsupported(int error) { return error == EINVAL || error == ENOTSUP || error == EROFS; }

int exchange_entries_at(int a_folder, const std::string& a, int b_folder, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(a_folder, a.c_str(), b_folder, b.c_str(), RENAME_EXCHANGE);
#elif defined(SYS_renameat2)
  constexpr unsigned kRenameExchange = 1u << 1;
  return static_cast<int>(::syscall(SYS_renameat2, a_folder, a.c_str(), b_folder, b.c_str(), kRenameExchange));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool rename_when_missing_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a missing flag or call leads to the fallback below; an existing target (EEXIST) returns
  // false here.
  if (!exchange_unsupported(errno)) return false;
#endif
  struct stat status {};
  if (::fstatat(to_folder, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0;
}

bool empty_directory_at(int directory_fd) {
  bool empty = true;
  for (const std::string& name : entry_names_at(directory_fd)) {
    // A plain unlink comes first: it removes a symbolic link itself, never its target, and fails
    // on a directory, which is then opened and emptied. One failure does not stop the rest.
    if (::unlinkat(directory_fd, name.c_str(), 0) == 0) continue;
    const int inner = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool emptied = inner >= 0 && empty_directory_at(inner);
    if (inner >= 0) ::close(inner);
    if (!emptied || ::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
  }
  return empty;
}

bool remove_tree_at(int folder_fd, const std::string& name, const struct stat& expected) {
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // An entry already gone counts as removed; a link or a plain file at the name does not.
  if (fd < 0) return errno == ENOENT;
  struct stat status {};
  const bool same = ::fstat(fd, &status) == 0 && same_inode(status, expected);
  const bool emptied = same && empty_directory_at(fd);
  ::close(fd);
  // An unreadable listing looks empty to empty_directory_at, but this call still fails on a
  // directory with entries.
  return emptied && ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_empty_directory_at(int folder_fd, const std::string& name, const struct stat& expected) {
  struct stat now {};
  // AT_REMOVEDIR refuses a directory that holds anything, so no contents are lost.
  return folder_fd >= 0 && ::fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(now, expected) && ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace quilvane
