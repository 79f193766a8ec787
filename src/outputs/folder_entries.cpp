/*
 * Lists, creates, reads, renames and removes entries of a folder through its open descriptor
 * rather than its path, so the work stays in the folder that was opened even if its name comes to
 * lead elsewhere. Creation draws random names until one is free; removal first compares the inode
 * with the one the caller expects, then empties depth first using the listing. Failures come back
 * as a CoreError carrying the caller's `shown` text, or, in the simpler helpers, as false, -1 or
 * an empty result. Descriptors passed in stay open and remain the caller's.
 */
#include "outputs/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "outputs/own_links.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

std::vector<std::string> entry_names_at(int folder_fd) {
  std::vector<std::string> names;
  // Listing goes through a duplicate because closedir closes the descriptor it was given, and the
  // caller's must survive. A failure here or in fdopendir gives an empty list, which a caller
  // cannot tell from an empty folder.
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
  // readdir gives no particular order; sorting makes the result the same for the same set of
  // names.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

constexpr int kNameAttempts = 100;

// Names "{prefix}XXXXXX", six random letters or digits each, as mkdtemp makes.
std::function<std::string()> random_names(std::string_view prefix) {
  // The generator lives inside the closure and advances with each call, hence `mutable`; it is
  // seeded once, so one closure serves a whole retry loop.
  return [prefix = std::string(prefix), random = std::mt19937_64(std::random_device()())]() mutable {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
    std::string name = prefix;
    for (size_t i = 0; i < kMadeNameLetters; ++i) name += kLetters[pick(random)];
    return name;
  };
}

}  // namespace

// Checks length and prefix only. The characters after the prefix are not looked at, so a match
// does not prove that the name was generated here.
bool is_made_from(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kMadeNameLetters && name.starts_with(prefix);
}


Result<std::string> make_unique_directory_at(int folder_fd, const std::string& shown, std::string_view prefix) {
  const std::function<std::string()> next_name = random_names(prefix);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = next_name();
    if (::mkdirat(folder_fd, name.c_str(), 0700) == 0) return name;
    // Only a name already taken is worth another draw; other errors, such as a missing permission,
    // would repeat with every name.
    if (errno != EEXIST) return CoreError::from_errno(errno, shown + "/" + name);
  }
  return CoreError::from_errno(EEXIST, shown + "/" + std::string(prefix) + "XXXXXX");
}

Result<PrivateFolder> make_private_folder_at(int folder_fd, const std::string& shown,
                                             const std::function<std::string()>& next_name, bool name_in_errors) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    PrivateFolder made;
    made.name = next_name();
    // Takes the error as an argument so that errno is read before the strings are built, which
    // could change it.
    const auto failed = [&](int error) {
      return CoreError::from_errno(error, name_in_errors ? shown + "/" + made.name : shown);
    };
    if (::mkdirat(folder_fd, made.name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    // O_NOFOLLOW and O_DIRECTORY make the open fail if a link or a plain file has taken the name
    // since the mkdir.
    made.fd.reset(::openat(folder_fd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.fd) return failed(errno);
    if (::fstat(made.fd.get(), &made.status) != 0) return failed(errno);
    // Swapped for another between the mkdir and the open.
    if (!is_private_folder(made.status)) return failed(EEXIST);
    return made;
  }
  // No single name is to blame once the attempts run out, so the folder alone is named, whatever
  // `name_in_errors` says.
  return CoreError::from_errno(EEXIST, shown);
}

Result<PrivateFolder> make_private_folder_at(int folder_fd, const std::string& shown, std::string_view prefix,
                                             bool name_in_errors) {
  return make_private_folder_at(folder_fd, shown, random_names(prefix), name_in_errors);
}

namespace {

CoreError not_a_regular_file(const std::string& shown, unsigned mode) {
  return CoreError::make(ErrorKind::NotRegularFile,
                         strfmt("{}: not a regular file ({})", shown, special_file_type(mode)));
}

}  // namespace

Result<std::optional<std::string>> read_small_file_at(int folder_fd, const std::string& name, size_t max_bytes,
                                                      SmallFileOwner owner, const std::string& shown) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check on the
  // open descriptor then turns it down.
  const Descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    struct stat named {};
    // With O_NOFOLLOW a link at the name fails with ELOOP. The second look confirms that it is a
    // link, so the error can state the file type instead of a bare errno.
    if (error == ELOOP && ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(named.st_mode))
      return not_a_regular_file(shown, named.st_mode);
    return CoreError::from_errno(error, shown);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return CoreError::from_errno(errno, shown);
  if (!S_ISREG(status.st_mode)) return not_a_regular_file(shown, status.st_mode);
  // Someone else's file is reported just like a missing one: no value, and no error.
  if (owner == SmallFileOwner::CallersOwn && !is_callers_own(status)) return std::optional<std::string>();
  const auto too_large = [&] {
    return CoreError::make(ErrorKind::FileTooLarge, strfmt("{}: {}", shown, file_too_large(max_bytes)));
  };
  if (static_cast<uint64_t>(status.st_size) > max_bytes) return too_large();
  std::string text;
  char buffer[1 << 14];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CoreError::from_errno(errno, shown);
    if (n == 0) return std::optional<std::string>(std::move(text));
    // The size seen by fstat may be outdated if the file grows while it is read, so the limit is
    // applied to each block too. The text never exceeds `max_bytes`, so the subtraction cannot
    // wrap: with a limit of 10 and 8 bytes read, a block of 3 is refused because 3 > 2.
    if (static_cast<size_t>(n) > max_bytes - text.size()) return too_large();
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_own_small_file_at(int folder_fd, const std::string& name, size_t max_bytes) {
  Result<std::optional<std::string>> text =
      read_small_file_at(folder_fd, name, max_bytes, SmallFileOwner::CallersOwn, name);
  if (!text.ok()) return std::nullopt;
  return std::move(text.value());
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
  // Set so that `exchange_unsupported` recognises a build without the call just as it does a
  // kernel without it.
  errno = ENOSYS;
  return -1;
#endif
}

bool rename_when_missing_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Falls through only where the flag or the call is not supported. Other failures, an existing
  // target among them, are final.
  if (!exchange_unsupported(errno)) return false;
#endif
  struct stat status {};
  // Only ENOENT counts as missing. The link itself is examined, so a dangling link at `to` also
  // stops the rename.
  if (::fstatat(to_folder, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0;
}

bool empty_directory_at(int directory_fd) {
  bool empty = true;
  for (const std::string& name : entry_names_at(directory_fd)) {
    // Tries unlink first, which removes files and links themselves, never what a link points to. A
    // directory fails here and is opened, emptied by recursion and removed. One stubborn entry
    // makes the result false, but the rest are still removed.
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
  // A tree already gone counts as removed; any other failure to open does not.
  if (fd < 0) return errno == ENOENT;
  struct stat status {};
  const bool same = ::fstat(fd, &status) == 0 && same_inode(status, expected);
  // Nothing is deleted unless the opened directory is the expected one, so another put at the same
  // name keeps its contents.
  const bool emptied = same && empty_directory_at(fd);
  ::close(fd);
  return emptied && ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_empty_directory_at(int folder_fd, const std::string& name, const struct stat& expected) {
  struct stat now {};
  // A negative descriptor is turned away first, since AT_FDCWD is negative and would mean the
  // working directory. Unlike in `remove_tree_at`, a missing name gives false, and a directory
  // with entries stays because AT_REMOVEDIR removes only empty ones.
  return folder_fd >= 0 && ::fstatat(folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(now, expected) && ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace quilvane
