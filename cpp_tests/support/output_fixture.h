// Fixtures of the output tests (cpp_tests/outputs): listing and reading what
// a call left, acting as another user, folders shared with other users, a
// replaced file's bytes, owner and bits, and a set of files staged and
// committed in one line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "fault_injection.h"
#include "test_support.h"

namespace output_fixture {

// The names in `directory`, sorted, but the entries of the directory's lock
// and the lock file an earlier version left in the directories it built;
// `names_in` lists them all.
std::vector<std::string> names(const std::string& directory);
std::vector<std::string> names_in(const std::string& dir);

// The whole of the file at `path` ("" where it cannot be read).
std::string read(const std::string& path);

bool contains(const std::string& text, std::string_view part);

// The first entry of `folder` whose name starts with `prefix`, or "".
std::string entry_starting(const std::string& folder, const std::string& prefix);

// The status of `path` (not followed), or a zeroed one where it is missing.
struct stat status_of(const std::string& path);

// Every file below `folder` named `name`, by its path.
std::vector<std::string> files_named(const std::string& folder, const std::string& name);

// Runs `work` in a child process as `uid`; true when it exited with 0.
bool as_user(uid_t uid, const std::function<bool()>& work);
// The same as the user `nobody`.
bool as_nobody(const std::function<bool()>& work);

// A folder "shared" in `dir` that anyone may write, sticky as /tmp is.
std::string sticky_folder(const test_support::TempDir& dir);

// A folder "theirs" in `dir` that the user nobody owns, holding root's own
// folder "keep" (with keep/k.txt) beside where root builds: nobody may
// rename any entry in it.
std::string folder_of_nobody(const test_support::TempDir& dir);

// As nobody, moves the entry of `folder` named from `prefix` away and puts
// root's folder "keep" under its name.
void swap_keep_in_as_nobody(const std::string& folder, const std::string& prefix);

// A folder `name` of `uid`'s in `dir`, which others may enter.
std::string users_folder(const test_support::TempDir& dir, const std::string& name, uid_t uid);

// Watches `directory` until destroyed, the exchange refused when `refused`.
struct SwapWatch {
  SwapWatch(const std::string& directory, bool refused);
  int renames_leaving_it_missing = 0;
  int exchanges = 0;
  fault_injection::Scoped scoped;
};

// What a replaced file must keep: its bytes, owner, group and mode.
struct FileState {
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& state);

FileState state_of(const std::string& path);

// An earlier output owned by another user (the tests run as root).
FileState make_earlier(const std::string& path, const std::string& text, mode_t mode = 0640);

// Stages `text` for each target in one set and commits it.
quilvane::Status stage_and_commit(const std::vector<std::string>& targets, const std::string& text);

// Another writer, in a process of its own: stages `target` with `text` at
// once and commits it when `commit` is called, which answers "C" where the
// commit succeeded, "F" where not ("" where the writer is gone). A writer
// never let go gives up once its pipe closes.
class OtherWriter {
 public:
  OtherWriter(const std::string& target, const std::string& text);
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  ~OtherWriter();
  std::string commit();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

// Runs `work` in a child process; what it writes to the descriptor it is
// given comes back as the text.
std::string in_child(const std::function<void(int)>& work);

void send(int fd, const std::string& text);

// The path a descriptor is open on: the temporary name of a staged file.
std::string name_of(int fd);

// Whether `path` (as the fault hooks show it) is a kept copy of `target`: in
// a set's private folder beside it, under its name or a kept name, or a
// kept name beside it.
bool is_kept_copy(const std::string& path, const std::string& target);

// This process's writer part of the names beside `target`,
// "{space}.{pid}.{start}", read from the name of a temporary it makes.
std::string own_writer(const std::string& target);

}  // namespace output_fixture
