// Fixtures of the output tests; see output_fixture.h.
#include "output_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text_io.h"
#include "outputs/directory_lock.h"
#include "outputs/replacing_files.h"

namespace output_fixture {

using namespace quilvane;
namespace fs = std::filesystem;

// Leaves out lock files, so tests can compare a folder's contents without them. Sorted because
// directory iteration has no fixed order.
std::vector<std::string> names(const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename() != kOlderLockFileName && !is_lock_entry_name(entry.path().filename().string()))
      out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike names, this lists lock files too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Returns the first match in sorted order, or an empty string if there is none; lock files are
// never matched.
std::string entry_starting(const std::string& folder, const std::string& prefix) {
  for (const std::string& name : names(folder))
    if (name.rfind(prefix, 0) == 0) return name;
  return {};
}

// Describes a symbolic link itself, not its target. A path that cannot be examined gives an
// all-zero result.
struct stat status_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status = {};
  return status;
}

std::vector<std::string> files_named(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename() == name && !entry.is_directory()) found.push_back(entry.path().string());
  return found;
}

// Runs the work in a forked child, so only its true or false comes back and changes it makes to
// memory are lost. The caller needs the privilege to switch users; if switching fails the child
// exits with 3 and the result is false.
bool as_user(uid_t uid, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer be allowed to change
    // it. _exit avoids running the parent's exit handlers and flushing its copied buffers in the
    // child.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool as_nobody(const std::function<bool()>& work) { return as_user(65534, work); }

// Opens the parent to other users, then makes a folder where everyone may create entries but an
// ordinary user can rename or remove only their own. The mode is set by chmod because the umask
// would trim it at creation.
std::string sticky_folder(const test_support::TempDir& dir) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return shared;
}

std::string folder_of_nobody(const test_support::TempDir& dir) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = dir.file("theirs");
  fs::create_directories(theirs + "/keep");
  test_support::write_text_file(theirs + "/keep/k.txt", "root's");
  // Only the folder changes hands. keep and its file stay with the creating user, yet the new
  // owner can rename keep because it owns the folder around it.
  EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  return theirs;
}

// Moves the matching entry to "moved" and puts keep under its name. A failed ASSERT ends only this
// function, so the calling test carries on unless it checks.
void swap_keep_in_as_nobody(const std::string& folder, const std::string& prefix) {
  const std::string entry = entry_starting(folder, prefix);
  ASSERT_FALSE(entry.empty()) << prefix;
  ASSERT_TRUE(as_nobody([&] {
    return ::rename((folder + "/" + entry).c_str(), (folder + "/moved").c_str()) == 0 &&
           ::rename((folder + "/keep").c_str(), (folder + "/" + entry).c_str()) == 0;
  }));
}

std::string users_folder(const test_support::TempDir& dir, const std::string& name, uid_t uid) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.file(name);
  std::filesystem::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
  return folder;
}

// The first callback counts Exchange calls, or answers them with EINVAL when refused; the second
// counts the moments when the directory is absent. Both capture this, so the object must stay at
// its address while they are installed.
SwapWatch::SwapWatch(const std::string& directory, bool refused)
    : scoped(
          [this, refused](fault_injection::Call call, const std::string&, const std::string&) {
            if (call != fault_injection::Call::Exchange) return 0;
            if (refused) return EINVAL;
            ++exchanges;
            return 0;
          },
          [this, directory] {
            std::error_code ignored;
            if (!fs::is_directory(directory, ignored)) ++renames_leaving_it_missing;
          }) {}

std::ostream& operator<<(std::ostream& out, const FileState& state) {
  // std::oct sticks to the stream, so decimal is restored for whatever is printed next.
  return out << "\"" << state.bytes << "\" " << state.uid << ":" << state.gid << " " << std::oct << state.mode
             << std::dec;
}

// Missing and unreadable files get marker text instead of an error, so two states can be compared
// and printed in either case. The mask drops the file type and keeps permission, set-id and sticky
// bits.
FileState state_of(const std::string& path) {
  FileState state;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {"(missing)", 0, 0, 0};
  Result<std::string> bytes = read_whole_file(path);
  state.bytes = bytes.ok() ? *bytes : "(unreadable)";
  state.uid = status.st_uid;
  state.gid = status.st_gid;
  state.mode = status.st_mode & 07777;
  return state;
}

FileState make_earlier(const std::string& path, const std::string& text, mode_t mode) {
  EXPECT_TRUE(write_whole_file(path, text).ok());
  EXPECT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  // Follows chown because a change of owner can clear the set-id bits of the mode.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return state_of(path);
}

Status stage_and_commit(const std::vector<std::string>& targets, const std::string& text) {
  ReplacingFiles staged;
  for (const std::string& target : targets) {
    QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(target));
    QV_TRY(writer.write(text));
    QV_TRY(writer.close());
  }
  // A single commit covers all targets, after each one's text has been written and its writer
  // closed.
  return staged.commit();
}

// Starts a second process that stages its text and then waits, so a test can choose what happens
// between its staging and its commit.
OtherWriter::OtherWriter(const std::string& target, const std::string& text) {
  int go[2];
  int done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(go[1]);
    ::close(done[0]);
    ReplacingFiles staged;
    Result<TextWriter> out = staged.add_text(target);
    if (!out.ok() || !out->write(text).ok() || !out->close().ok()) ::_exit(2);
    char signal = 0;
    // Blocks until commit() sends a byte. If the parent closes the pipe instead, read returns 0
    // and the child leaves without committing.
    if (::read(go[0], &signal, 1) != 1) ::_exit(3);
    const Status committed = staged.commit();
    send(done[1], committed.ok() ? "C" : "F");
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);
  go_ = go[1];
  done_ = done[0];
}

OtherWriter::~OtherWriter() {
  // Closing this end first wakes a child still waiting to commit; otherwise waitpid would block
  // forever.
  if (go_ >= 0) ::close(go_);
  if (done_ >= 0) ::close(done_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// Releases the child and waits for its answer: "C" if the commit succeeded, "F" if it failed,
// empty if no answer came.
std::string OtherWriter::commit() {
  send(go_, "g");
  char result = 0;
  return ::read(done_, &result, 1) == 1 ? std::string(1, result) : std::string();
}

std::string in_child(const std::function<void(int)>& work) {
  int channel[2];
  EXPECT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    work(channel[1]);
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent's write end is closed by now, or the loop would never see the end of the data.
  // Reading comes before waitpid, since a child filling the pipe would otherwise block and never
  // exit.
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return text;
}

void send(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// Relies on Linux's /proc. Gives an empty string if the link cannot be read; an unlinked file's
// name ends in " (deleted)".
std::string name_of(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Accepts two layouts. For target d/out.txt these are d/out.txt.kept.1 beside it, or a folder such
// as d/x.tmp.1 holding out.txt or a name containing ".kept.".
bool is_kept_copy(const std::string& path, const std::string& target) {
  const std::filesystem::path kept(path);
  const std::filesystem::path output(target);
  const std::string name = output.filename().string();
  const std::string kept_name = kept.filename().string();
  if (kept.parent_path() == output.parent_path()) return kept_name.starts_with(name + ".kept.");
  const std::string holder = kept.parent_path().filename().string();
  return kept.parent_path().parent_path() == output.parent_path() && contains(holder, ".tmp.") &&
         (kept_name == name || contains(kept_name, ".kept."));
}

// Stages a probe that is never committed and reads the writer part from its temporary name:
// out.txt.tmp.12.0 would give "12".
std::string own_writer(const std::string& target) {
  ReplacingFiles probe;
  Result<int> fd = probe.add(target);
  if (!fd.ok()) return {};
  const std::string name = std::filesystem::path(name_of(*fd)).filename();
  const size_t at = name.rfind(".tmp.") + 5;
  return name.substr(at, name.rfind('.') - at);
}

}  // namespace output_fixture
