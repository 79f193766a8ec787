// The entries of a folder worked on through the folder's descriptor: once a
// folder is open, its entries are listed, made, renamed and removed by their
// names in that folder alone, so that no link or rename along its path can
// send a step elsewhere, and a tree is removed only where it is the one the
// caller made or swapped out, never through a link.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/descriptor.h"

namespace quilvane {

// The names in the folder open as `folder_fd` ("." and ".." left out),
// sorted, listed through a duplicate of the descriptor.
std::vector<std::string> entry_names_at(int folder_fd);

// The random letters or digits after the prefix of a name made below: one
// place says how many, for those who tell such names apart.
inline constexpr size_t kMadeNameLetters = 6;

// Whether `name` has the form of one made from `prefix` below (the prefix
// and kMadeNameLetters more bytes): its form only, never whose it is.
bool is_made_from(std::string_view name, std::string_view prefix);

// Makes a new directory "{prefix}XXXXXX" (six letters or digits, as mkdtemp
// makes) in the folder open as `folder_fd`, open to the caller alone, and
// returns its name; `shown` names the folder in errors.
Result<std::string> make_unique_directory_at(int folder_fd, const std::string& shown, std::string_view prefix);

// A folder a call made, which only its process may write: its name in the
// folder it was made in, open, and its status as made.
struct PrivateFolder {
  std::string name;
  Descriptor fd;  // O_RDONLY | O_DIRECTORY, on the folder made
  struct stat status {};
};

// Makes a new folder, open to the caller alone, in the folder open as
// `folder_fd` under the first name `next_name` gives that is not taken
// (another name asked for while one is, up to 100 times), opens it without
// following a link and checks that it is the one made (is_private_folder):
// anything that whoever may write the folder put at its name meanwhile is
// left to them. Errors are "{shown}: {system message}", or with
// `name_in_errors` "{shown}/{name}: {system message}" once a name is taken.
Result<PrivateFolder> make_private_folder_at(int folder_fd, const std::string& shown,
                                             const std::function<std::string()>& next_name,
                                             bool name_in_errors = false);
// The same named "{prefix}XXXXXX", as make_unique_directory_at names it.
Result<PrivateFolder> make_private_folder_at(int folder_fd, const std::string& shown, std::string_view prefix,
                                             bool name_in_errors = false);

// Whose small file is read: the caller's own alone, or anyone's.
enum class SmallFileOwner { CallersOwn, Anyone };

// The small regular file `name` of the folder open as `folder_fd` (AT_FDCWD
// for a path), read whole. It is opened without following a link and
// without waiting on a pipe, so that what anyone who may write the folder
// puts at that name neither stops the call nor is read in its place. None
// where nothing is at the name or, for `CallersOwn`, the file is another
// user's. Errors name `shown`: the system's message where it cannot be
// opened or read, `NotRegularFile` "not a regular file ({kind})" for any
// other kind of entry (a link among them), and `FileTooLarge`
// (file_too_large) past `max_bytes`.
Result<std::optional<std::string>> read_small_file_at(int folder_fd, const std::string& name, size_t max_bytes,
                                                      SmallFileOwner owner, const std::string& shown);

// The same, for a file of the caller's own: none for anything else and
// for any error, so that nothing another user puts there passes for it.
std::optional<std::string> read_own_small_file_at(int folder_fd, const std::string& name, size_t max_bytes);

// Trades the places of the entry `a` of the folder open as `a_folder` and
// the entry `b` of the folder open as `b_folder` in one step; -1 with EINVAL
// or ENOSYS where the file system or the kernel cannot.
int exchange_entries_at(int a_folder, const std::string& a, int b_folder, const std::string& b);
inline int exchange_entries_at(int folder_fd, const std::string& a, const std::string& b) {
  return exchange_entries_at(folder_fd, a, folder_fd, b);
}

// Renames `from` of the folder open as `from_folder` to `to` of the folder
// open as `to_folder` only where `to` is missing. True when it was renamed.
bool rename_when_missing_at(int from_folder, const std::string& from, int to_folder, const std::string& to);
inline bool rename_when_missing_at(int folder_fd, const std::string& from, const std::string& to) {
  return rename_when_missing_at(folder_fd, from, folder_fd, to);
}

// Whether a failed exchange or no-replace rename (its errno) says only that
// the file system or the kernel cannot do it, so that the plain steps serve.
bool exchange_unsupported(int error);

// Whether a failed flush (its errno) only says that the file system keeps
// no more than it writes: a folder or file it cannot flush, or read-only.
bool flush_unsupported(int error);

// Removes every entry below the directory open as `directory_fd`, through
// descriptors and never through a link; true when it is empty then.
bool empty_directory_at(int directory_fd);

// Removes the directory `name` of the folder open as `folder_fd` with all it
// holds, only where it is still the directory of status `expected`
// (another directory or a link put at that name meanwhile stays as it is).
// True when it is gone.
bool remove_tree_at(int folder_fd, const std::string& name, const struct stat& expected);

// Removes the directory `name` of the folder open as `folder_fd` where it is
// empty and still the directory of status `expected`. True when it is gone.
bool remove_empty_directory_at(int folder_fd, const std::string& name, const struct stat& expected);

}  // namespace quilvane
