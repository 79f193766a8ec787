// Files replaced beside their places: a set renamed whole or not at all, the
// earlier files kept with their bytes, owner and bits through refused links,
// failed renames and kills, another writer's commit never undone, files
// written only through their own descriptors and on the disk before their
// renames, what gone writers left put right by the next call without
// bringing back another call's copies, and live writers' files never taken,
// in another PID namespace either. Failures and kills come from the test
// program's own link(), rename(), renameat2(), unlink() and fsync(); a kill
// is a child process that ends inside one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/strfmt.h"
#include "fault_injection.h"
#include "outputs/own_links.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using fault_injection::Call;
using test_support::TempDir;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// What a replaced file must keep: its bytes, owner, group and mode.
struct FileState {
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& state) {
  return out << "\"" << state.bytes << "\" " << state.uid << ":" << state.gid << " " << std::oct << state.mode
             << std::dec;
}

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

// An earlier output owned by another user (the tests run as root).
FileState make_earlier(const std::string& path, const std::string& text, mode_t mode = 0640) {
  EXPECT_TRUE(write_whole_file(path, text).ok());
  EXPECT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return state_of(path);
}

// Stages `text` for each target in one set and commits it.
Status stage_and_commit(const std::vector<std::string>& targets, const std::string& text) {
  ReplacingFiles staged;
  for (const std::string& target : targets) {
    QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(target));
    QV_TRY(writer.write(text));
    QV_TRY(writer.close());
  }
  return staged.commit();
}

// Runs `work` in a child process; what it writes to the descriptor it is
// given comes back as the text.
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

// Writer B, another process: stages `x` with "B's x\n" at once and commits
// it when let go, answering "C" where the commit succeeded, "F" where not.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& x) {
    int go[2];
    int done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      ReplacingFiles staged;
      Result<TextWriter> out = staged.add_text(x);
      if (!out.ok() || !out->write("B's x\n").ok() || !out->close().ok()) ::_exit(2);
      char signal = 0;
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
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  // A writer never let go gives up once its pipe closes.
  ~OtherWriter() {
    if (go_ >= 0) ::close(go_);
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Lets B commit; its answer.
  std::string commit() {
    send(go_, "g");
    char result = 0;
    return ::read(done_, &result, 1) == 1 ? std::string(1, result) : std::string();
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

// A folder `name` of `uid`'s in `dir`, which others may enter.
std::string users_folder(const TempDir& dir, const std::string& name, uid_t uid) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.file(name);
  std::filesystem::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
  return folder;
}

// What a rollback that met writer B's commit of x leaves: x B's, y as it
// was, nothing else.
void expect_others_commit_kept(const Status& failed, const TempDir& dir, const FileState& earlier_y) {
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, dir.file("y.tsv") + ": Input/output error");
  EXPECT_EQ(read_whole_file(dir.file("x.tsv")).value(), "B's x\n");
  EXPECT_EQ(state_of(dir.file("y.tsv")), earlier_y);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.tsv", "y.tsv"}));
}

// The path a descriptor is open on: the temporary name of a staged file.
std::string name_of(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

TEST(ReplacingFiles, AWriterSwapsTheWholeFileOrNothing) {
  TempDir dir;
  const std::string path = dir.file("list.txt");
  ASSERT_TRUE(write_whole_file(path, "old\n").ok());

  {  // abandoned before commit: the earlier file stays, no temporary is left
    Result<ReplacingWriter> writer = ReplacingWriter::create(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write("half").ok());
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_whole_file(path).value(), "old\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});

  Result<ReplacingWriter> writer = ReplacingWriter::create(path, 8192);
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer->write("line\n").ok());
  EXPECT_EQ(read_whole_file(path).value(), "old\n");  // not yet visible
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(read_whole_file(path).value().size(), 25000u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.txt"});

  // A rename that cannot happen (the target is a directory) fails naming
  // the target and removes the temporary file.
  const std::string blocked = dir.file("blocked");
  std::filesystem::create_directory(blocked);
  Result<ReplacingWriter> onto_dir = ReplacingWriter::create(blocked);
  ASSERT_TRUE(onto_dir.ok());
  ASSERT_TRUE(onto_dir->write("x").ok());
  Status committed = onto_dir->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(committed.error()).rfind("IO error: " + blocked + ": ", 0), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "list.txt"}));

  const std::string missing = dir.file("no/such/dir/out.txt");
  EXPECT_EQ(format_core_error(ReplacingWriter::create(missing).error()),
            "IO error: " + missing + ": No such file or directory");
}

TEST(ReplacingFiles, TheSetIsRenamedOnlyWhenAllAreWritten) {
  TempDir dir;
  const std::string table = dir.file("a.tsv");
  const std::string other = dir.file("b.parquet");
  ASSERT_TRUE(write_whole_file(table, "old a\n").ok());
  ASSERT_TRUE(write_whole_file(other, "old b\n").ok());

  {  // the second file fails to be written: neither is replaced, no temporary is left
    ReplacingFiles staged;
    Result<TextWriter> first = staged.add_text(table);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->write("new a\n").ok());
    ASSERT_TRUE(first->close().ok());
    Result<int> second = staged.add(other);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(name_of(*second), other);
    // Both temporaries lie in the set's one private folder there.
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
  }
  EXPECT_EQ(read_whole_file(table).value(), "old a\n");
  EXPECT_EQ(read_whole_file(other).value(), "old b\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.parquet"}));

  // A link keeps pointing at the file it named, which takes the new bytes.
  const std::string link = dir.file("link.tsv");
  std::filesystem::create_symlink(table, link);
  ReplacingFiles staged;
  Result<TextWriter> first = staged.add_text(link);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->write("new a\n").ok());
  ASSERT_TRUE(first->close().ok());
  Result<int> second = staged.add(other);
  ASSERT_TRUE(second.ok());
  send(*second, "new b\n");
  // A device is written in place, never renamed over.
  Result<TextWriter> device = staged.add_text("/dev/null");
  ASSERT_TRUE(device.ok());
  ASSERT_TRUE(device->write("gone\n").ok());
  ASSERT_TRUE(device->close().ok());
  EXPECT_EQ(read_whole_file(table).value(), "old a\n");  // nothing visible before the commit
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_whole_file(table).value(), "new a\n");
  EXPECT_EQ(read_whole_file(other).value(), "new b\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.parquet", "link.tsv"}));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// Refuses every link, as FAT, SMB without unix extensions or protected hard
// links do, when `refused`; counts the renames after which
// `watched` is missing.
struct LinkRefusal {
  LinkRefusal(bool refused, const std::string& watched)
      : scoped(
            [refused](Call call, const std::string&, const std::string&) {
              return refused && call == Call::Link ? EPERM : 0;
            },
            [this, watched] {
              struct stat status {};
              if (::lstat(watched.c_str(), &status) != 0) ++renames_leaving_it_missing;
            }) {}
  int renames_leaving_it_missing = 0;
  fault_injection::Scoped scoped;
};

// A set of many text files, one a dataset, holds no descriptor per file: it
// commits under a limit of open files far below its size.
TEST(ReplacingFiles, ASetOfManyTextFilesCommitsUnderALowLimitOfOpenFiles) {
  TempDir dir;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; i += 2) ASSERT_TRUE(write_whole_file(dir.file(strfmt("s{}.bed", i)), "old\n").ok());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Status status = ok_status();
  {
    ReplacingFiles staged;
    for (int i = 0; i < kFiles && status.ok(); ++i) {
      Result<TextWriter> writer = staged.add_text(dir.file(strfmt("s{}.bed", i)));
      status = writer.ok() ? writer->write(strfmt("new {}\n", i)) : Status(writer.error());
      if (status.ok()) status = writer->close();
    }
    if (status.ok()) status = staged.commit();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(status.ok()) << format_core_error(status.error());
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(read_whole_file(dir.file(strfmt("s{}.bed", i))).value(), strfmt("new {}\n", i));
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<size_t>(kFiles));
}

TEST(ReplacingFiles, TheSetIsCommittedWholeOrNotAtAllWithOrWithoutLinks) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("a.tsv");
    const std::string fresh = dir.file("b.tsv");
    const std::string blocked = dir.file("c.tsv");
    const FileState earlier = make_earlier(first, "old a\n", 0440);
    const std::string linked = dir.file("kept.tsv");
    std::filesystem::create_hard_link(first, linked);
    LinkRefusal links(refused, first);
    // The last rename fails (a directory that is not empty sits at its
    // target): the files renamed before it are put back, a new one removed.
    std::filesystem::create_directories(blocked + "/inside");
    Status failed = stage_and_commit({first, fresh, blocked}, "new\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(format_core_error(failed.error()).rfind("IO error: " + blocked + ": ", 0), 0u)
        << format_core_error(failed.error());
    EXPECT_FALSE(contains(failed.error().text, "kept as"));
    EXPECT_EQ(state_of(first), earlier);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "c.tsv", "kept.tsv"}));

    // Once it can, the set is replaced by new files that keep the earlier
    // owner and bits, while a hard link to the earlier file keeps its bytes.
    std::filesystem::remove_all(blocked);
    ASSERT_TRUE(stage_and_commit({first, fresh, blocked}, "new\n").ok());
    for (const std::string& path : {first, fresh, blocked}) EXPECT_EQ(read_whole_file(path).value(), "new\n");
    EXPECT_EQ(state_of(first), (FileState{"new\n", 1234, 5678, 0440}));
    EXPECT_EQ(read_whole_file(linked).value(), "old a\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "b.tsv", "c.tsv", "kept.tsv"}));
    // The target is replaced by one rename, never missing in between.
    EXPECT_EQ(links.renames_leaving_it_missing, 0);
  }
}

TEST(ReplacingFiles, ANewFileIsTheWritersWhileWrittenAndTakesTheEarlierOwnerAndBitsAtTheCommit) {
  TempDir dir;
  const mode_t umask_before = ::umask(077);
  // Set-user-ID and set-group-ID are not carried over; owner and group are.
  const std::string program = dir.file("run.sh");
  make_earlier(program, "old\n", 06755);
  const std::string shared = dir.file("shared.tsv");
  make_earlier(shared, "old\n", 0664);
  const std::string fresh = dir.file("fresh.tsv");
  ReplacingFiles staged;
  std::vector<std::string> temporaries;
  for (const std::string& path : {program, shared, fresh}) {
    Result<int> fd = staged.add(path);
    ASSERT_TRUE(fd.ok()) << format_core_error(fd.error());
    send(*fd, "new\n");
    temporaries.push_back(name_of(*fd));
  }
  // Until the commit the owner of the folder's earlier files gets nothing
  // to write through: the new files are the writer's own.
  for (const std::string& temporary : temporaries)
    EXPECT_EQ(state_of(temporary), (FileState{"new\n", ::getuid(), ::getgid(), 0600})) << temporary;
  ASSERT_TRUE(staged.commit().ok());
  ::umask(umask_before);
  EXPECT_EQ(state_of(program), (FileState{"new\n", 1234, 5678, 0755}));
  EXPECT_EQ(state_of(shared), (FileState{"new\n", 1234, 5678, 0664}));
  // Where there was none, a file as any other the process creates.
  EXPECT_EQ(state_of(fresh), (FileState{"new\n", ::getuid(), ::getgid(), 0600}));
}

TEST(ReplacingFiles, AUserReplacesItsReadOnlyOutputsAndAGroupItIsNotInGetsNoMoreThanOthers) {
  // The writer is the outputs' owner, not root, in their group or not.
  for (const bool in_group : {true, false}) {
    SCOPED_TRACE(in_group ? "in the group" : "not in the group");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string read_only = dir.file("counts.tsv");
    make_earlier(read_only, "old\n", 0444);
    const std::string grouped = dir.file("groups.tsv");
    make_earlier(grouped, "old\n", 0640);
    const std::string outcome = in_child([&](int out) {
      const gid_t group = 5678;
      if (::setgroups(in_group ? 1 : 0, &group) != 0 || ::setgid(1234) != 0 || ::setuid(1234) != 0) {
        send(out, "no user");
        return;
      }
      const Status status = stage_and_commit({read_only, grouped}, "new\n");
      send(out, status.ok() ? "committed" : status.error().text);
    });
    ASSERT_EQ(outcome, "committed");
    const gid_t group = in_group ? 5678 : 1234;
    EXPECT_EQ(state_of(read_only), (FileState{"new\n", 1234, group, 0444}));
    EXPECT_EQ(state_of(grouped), (FileState{"new\n", 1234, group, in_group ? 0640u : 0600u}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"counts.tsv", "groups.tsv"}));
  }
}

// The kept copy named in a message of `text`, "... is kept as {name}".
std::string kept_name_in(const std::string& text) {
  const size_t at = text.rfind(" is kept as ");
  return at == std::string::npos ? std::string() : text.substr(at + 12);
}

TEST(ReplacingFiles, AnEarlierFileThatCannotBePutBackIsKeptAndNeverCollected) {
  // A rename fails, and so does the rename that would put the first file
  // back: the error names where the earlier file is, and it stays there
  // after its writer has ended, through the next call to the same output.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("f.reads.parquet");
    const std::string second = dir.file("f.classes.parquet");
    const FileState earlier = make_earlier(first, "old reads\n");
    make_earlier(second, "old classes\n");
    const std::string message = in_child([&](int out) {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
        if (refused && call == Call::Link) return EPERM;
        if (call == Call::Rename && to == second) return EIO;
        if ((call == Call::Rename || call == Call::Exchange) && to == first && contains(from, ".kept.")) return EIO;
        return 0;
      });
      const Status status = stage_and_commit({first, second}, "new\n");
      send(out, status.ok() ? "committed" : status.error().text);
    });
    const std::string kept = kept_name_in(message);
    ASSERT_FALSE(kept.empty()) << message;
    EXPECT_EQ(message.rfind(second + ": Input/output error; the earlier " + first + " is kept as ", 0), 0u) << message;
    EXPECT_EQ(state_of(kept), earlier);
    EXPECT_EQ(read_whole_file(first).value(), "new\n");
    EXPECT_EQ(read_whole_file(second).value(), "old classes\n");

    ASSERT_TRUE(stage_and_commit({first, second}, "newer\n").ok());
    EXPECT_EQ(state_of(kept), earlier);
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
  }
}

TEST(ReplacingFiles, AWriterKilledInTheRenameLeavesTheTargetAndNoOtherCallPutsItsCopyBack) {
  for (const bool refused : {false, true}) {
    for (const bool removed : {false, true}) {
      SCOPED_TRACE(refused ? "links refused" : "links offered");
      SCOPED_TRACE(removed ? "the output removed on purpose" : "the output in place");
      TempDir dir;
      const std::string target = dir.file("wl");
      const FileState earlier = make_earlier(target, "g1,t1\n");
      in_child([&](int) {
        fault_injection::Scoped faults([&](Call call, const std::string&, const std::string& to) {
          if (refused && call == Call::Link) return EPERM;
          if (call == Call::Rename && to == target) ::_exit(9);
          return 0;
        });
        (void)stage_and_commit({target}, "g2,t2\n");
      });
      // Killed with its earlier file kept aside and its new one written: the
      // target is whole and as it was.
      EXPECT_EQ(state_of(target), earlier);
      std::vector<std::string> left = names_in(dir.path());
      ASSERT_EQ(left.size(), 3u);
      const auto kept_at = std::find_if(left.begin(), left.end(), [](const std::string& name) {
        return contains(name, ".kept.");
      });
      ASSERT_NE(kept_at, left.end());
      const std::string kept = dir.file(*kept_at);
      if (removed) ASSERT_EQ(::unlink(target.c_str()), 0);

      // The next call removes the killed writer's private folder, and its
      // kept copy while the output it guards is whole. The output removed on
      // purpose stays removed: no call but the one that made a kept copy
      // puts it back, and with no output in place the copy stays.
      {
        ReplacingFiles next;
        ASSERT_TRUE(next.add(target).ok());
      }
      left = names_in(dir.path());
      if (!removed) {
        EXPECT_EQ(state_of(target), earlier);
        EXPECT_EQ(left, std::vector<std::string>{"wl"});
      } else {
        EXPECT_EQ(state_of(target).bytes, "(missing)");
        EXPECT_EQ(state_of(kept), earlier);
        EXPECT_EQ(left, std::vector<std::string>{std::filesystem::path(kept).filename()});
      }
    }
  }
}

// The smallest process id from 2 on that no process of this PID namespace
// has.
pid_t free_pid() {
  for (pid_t pid = 2; pid < 1 << 20; ++pid)
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  return 0;
}

TEST(ReplacingFiles, ALiveWriterOfAnotherPidNamespaceKeepsItsFiles) {
  // A writer in a PID namespace of its own (a container sharing the
  // volume), whose process id no process has here, writes the output while
  // a call of this namespace stages the same output.
  TempDir dir;
  const std::string target = dir.file("abundance.tsv");
  ASSERT_TRUE(write_whole_file(target, "old\n").ok());
  const pid_t wanted = free_pid();
  ASSERT_GT(wanted, 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    if (::unshare(CLONE_NEWPID) != 0) {
      send(ready[1], "S");
      ::_exit(0);
    }
    // The first process of the namespace forks until a child has the id
    // wanted; that one is the writer.
    const pid_t init = ::fork();
    if (init == 0) {
      while (true) {
        const pid_t writer = ::fork();
        if (writer == 0) {
          if (::getpid() != wanted) ::_exit(getpid() > wanted ? 1 : 0);
          ReplacingFiles staged;
          Result<TextWriter> out = staged.add_text(target);
          if (!out.ok() || !out->write("from the namespace\n").ok() || !out->close().ok()) ::_exit(2);
          send(ready[1], "R");
          char signal = 0;
          (void)!::read(go[0], &signal, 1);
          const Status committed = staged.commit();
          send(ready[1], committed.ok() ? "C" : "F" + committed.error().text);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(writer, &status, 0);
        if (writer >= wanted) ::_exit(0);
      }
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  char first = 0;
  ASSERT_EQ(::read(ready[0], &first, 1), 1);
  if (first == 'S') {
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  ASSERT_EQ(first, 'R');
  {
    ReplacingFiles staged;
    ASSERT_TRUE(staged.add(target).ok());
  }
  send(go[1], "g");
  ::close(go[1]);
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(ready[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  ::close(ready[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(result, "C");
  EXPECT_EQ(read_whole_file(target).value(), "from the namespace\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"abundance.tsv"});
}

TEST(ReplacingFiles, NamesStayWithinTheLimitAndOnlyFilesOfGoneWritersAreCollected) {
  TempDir dir;
  // A name of 255 bytes, the most a directory entry holds, with characters
  // of two bytes where the stem may be cut.
  std::string long_name;
  while (long_name.size() < 254) long_name += long_name.size() < 150 ? "p" : "\xC3\xA9";
  long_name.resize(255, 'q');
  ASSERT_EQ(long_name.size(), 255u);
  const std::string long_target = dir.file(long_name);
  const std::string target = dir.file("t.tsv");

  // This process as a writer, "{space}.{pid}.{start}", from a name it makes.
  std::string long_stem, self;
  {
    ReplacingFiles probe;
    Result<int> temporary = probe.add(long_target);
    ASSERT_TRUE(temporary.ok()) << format_core_error(temporary.error());
    const std::string name = std::filesystem::path(name_of(*temporary)).filename();
    const size_t mark = name.rfind(".tmp.");
    long_stem = name.substr(0, mark);
    self = name.substr(mark + 5, name.rfind('.') - mark - 5);
  }
  EXPECT_TRUE(long_name.starts_with(long_stem));
  const std::string space = self.substr(0, 16);
  const std::string pid_and_start = self.substr(17);
  const std::string start = pid_and_start.substr(pid_and_start.find('.') + 1);

  // A writer that has ended leaves its temporary files and kept copies.
  in_child([&](int) {
    ReplacingFiles staged;
    (void)staged.add(target);
    (void)staged.add(long_target);
    ::_exit(0);  // as a kill: nothing removed
  });
  ASSERT_EQ(names_in(dir.path()).size(), 1u);  // the private folder of both
  std::string ended;  // the ended writer, "{space}.{pid}.{start}"
  for (const std::string& name : names_in(dir.path()))
    if (name.starts_with("t.tsv.tmp.")) ended = name.substr(10, name.rfind('.') - 10);
  ASSERT_EQ(ended.substr(0, 17), space + ".");
  ASSERT_TRUE(write_whole_file(target, "earlier\n").ok());
  const std::vector<std::string> debris{
      "t.tsv.tmp." + space + "." + std::to_string(::getpid()) + "." + std::to_string(std::stoull(start) + 1) + ".7",
      "t.tsv.kept." + ended + ".4",  // the earlier file of a writer killed within its call
  };
  const std::vector<std::string> kept{
      "t.tsv.tmp." + self + ".999",                          // this process: alive
      "t.tsv.tmp.0123456789abcdef." + pid_and_start + ".3",  // another namespace or host
      "t.tsv.tmp.x.1",
      "u.tsv.tmp." + ended + ".3",
      "t.tsv.tmp." + ended + ".3.x",
  };
  for (const std::string& name : debris) ASSERT_TRUE(write_whole_file(dir.file(name), "debris").ok());
  for (const std::string& name : kept) ASSERT_TRUE(write_whole_file(dir.file(name), "kept").ok());

  ReplacingFiles staged;
  for (const std::string& path : {target, long_target}) {
    Result<int> temporary = staged.add(path);
    ASSERT_TRUE(temporary.ok()) << format_core_error(temporary.error());
    const std::string name = std::filesystem::path(name_of(*temporary)).filename();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(is_valid_utf8(name));
    // The longest name: every number of the writer at its widest.
    const std::string widest = name.substr(0, name.rfind(".tmp.")) + ".kept." + space + ".4294967295." +
                               std::string(20, '9') + "." + std::string(20, '9');
    EXPECT_LE(widest.size(), 255u);
  }
  ASSERT_TRUE(staged.commit().ok());
  std::vector<std::string> expected = kept;
  expected.push_back(long_name);
  expected.push_back("t.tsv");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(ReplacingFiles, ARollbackLeavesAnotherWritersCommitOfTheSameOutput) {
  // Writer A stages {x, y} and fails at y's rename after writer B, another
  // process, has committed x: B reported success, so x stays B's whether A
  // had an earlier x to put back or none to remove.
  for (const bool had_earlier : {true, false}) {
    SCOPED_TRACE(had_earlier ? "x had an earlier file" : "x was new");
    TempDir dir;
    const std::string x = dir.file("x.tsv");
    const std::string y = dir.file("y.tsv");
    if (had_earlier) make_earlier(x, "old x\n");
    const FileState earlier_y = make_earlier(y, "old y\n");
    OtherWriter other(x);
    std::string other_result;
    Status failed = ok_status();
    {
      fault_injection::Scoped faults([&](Call call, const std::string&, const std::string& to) {
        if (call != Call::Rename || to != y) return 0;
        other_result = other.commit();
        return EIO;
      });
      failed = stage_and_commit({x, y}, "A's\n");
    }
    ASSERT_EQ(other_result, "C");
    expect_others_commit_kept(failed, dir, earlier_y);
  }
}

TEST(ReplacingFiles, TheFolderOwnerCannotRedirectRootsWritesThroughATemporaryName) {
  // Root writes into a folder of user 1234 whose earlier output is theirs.
  // The user cannot reach root's temporary in its private folder, and
  // moving that folder away for one of their own, with a link to a file of
  // root's elsewhere at the temporary's name, redirects nothing: the commit
  // puts the file root wrote in place, and the linked file keeps its bytes.
  TempDir dir;
  const std::string folder = users_folder(dir, "results", 1234);
  const std::string victim = dir.file("root_only.txt");
  ASSERT_TRUE(write_whole_file(victim, "root's\n").ok());
  const std::string output = folder + "/counts.tsv";
  make_earlier(output, "old\n");
  ReplacingFiles staged;
  Result<int> fd = staged.add(output);
  ASSERT_TRUE(fd.ok()) << format_core_error(fd.error());
  const std::string temporary = name_of(*fd);
  const std::string private_folder = std::filesystem::path(temporary).parent_path();
  ASSERT_EQ(std::filesystem::path(private_folder).parent_path(), folder);
  const std::string outcome = in_child([&](int out) {
    if (::setgid(1234) != 0 || ::setuid(1234) != 0) return send(out, "no user");
    if (::unlink(temporary.c_str()) == 0 || ::symlink(victim.c_str(), (temporary + ".x").c_str()) == 0)
      return send(out, "reached");
    const bool planted = ::rename(private_folder.c_str(), (folder + "/moved").c_str()) == 0 &&
                         ::mkdir(private_folder.c_str(), 0777) == 0 &&
                         ::symlink(victim.c_str(), temporary.c_str()) == 0;
    send(out, planted ? "planted" : "not planted");
  });
  ASSERT_EQ(outcome, "planted");
  send(*fd, "written by root\n");
  const Status committed = staged.commit();
  ASSERT_TRUE(committed.ok()) << format_core_error(committed.error());
  EXPECT_EQ(read_whole_file(output).value(), "written by root\n");
  EXPECT_FALSE(std::filesystem::is_symlink(output));
  EXPECT_EQ(state_of(output).uid, 1234u);
  EXPECT_EQ(read_whole_file(victim).value(), "root's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(temporary));  // the user's own, left alone
}

TEST(ReplacingFiles, EachFileIsOnTheDiskBeforeItsRenameAndEachFolderAfterTheSet) {
  TempDir dir;
  const std::string first = dir.file("a.tsv");
  const std::string second = dir.file("sub/b.tsv");
  std::filesystem::create_directory(dir.file("sub"));
  make_earlier(first, "old a\n");
  std::vector<std::string> calls;
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
      if (call == Call::Fsync) calls.push_back("fsync " + from);
      if (call == Call::Rename && from.find(".tmp.") != std::string::npos) calls.push_back("rename " + to);
      return 0;
    });
    ASSERT_TRUE(stage_and_commit({first, second}, "new\n").ok());
  }
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  for (size_t i : {0, 1}) EXPECT_TRUE(calls[i].starts_with("fsync " + (i == 0 ? first : second) + ".tmp.")) << calls[i];
  EXPECT_EQ(calls[2], "rename " + first);
  EXPECT_EQ(calls[3], "rename " + second);
  std::vector<std::string> folders{calls[4], calls[5]};
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"fsync " + dir.path(), "fsync " + dir.file("sub")}));

  // A file that cannot be flushed (the disk fails) fails the commit naming
  // it, before any rename: the earlier set stays whole, nothing is left.
  Status failed = ok_status();
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && from.starts_with(second + ".tmp.") ? EIO : 0;
    });
    failed = stage_and_commit({first, second}, "newer\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + second + ": Input/output error");
  EXPECT_EQ(read_whole_file(first).value(), "new\n");
  EXPECT_EQ(read_whole_file(second).value(), "new\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "sub"}));
  EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"b.tsv"});

  // Many files are flushed side by side; any that fails fails the set.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(dir.file(strfmt("sub/cell{}.bed", i)));
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && contains(from, "/cell29.bed.tmp.") ? EIO : 0;
    });
    failed = stage_and_commit(many, "peak\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + many[29] + ": Input/output error");
  EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"b.tsv"});
  ASSERT_TRUE(stage_and_commit(many, "peak\n").ok());
  for (const std::string& path : many) EXPECT_EQ(read_whole_file(path).value(), "peak\n");
  for (const std::string& path : many) ASSERT_EQ(::unlink(path.c_str()), 0);

  // A folder that cannot be flushed after the renames: the set goes back.
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
      return call == Call::Fsync && from == dir.file("sub") ? EIO : 0;
    });
    failed = stage_and_commit({first, second}, "newer\n");
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "IO error: " + dir.file("sub") + ": Input/output error");
  EXPECT_EQ(read_whole_file(first).value(), "new\n");
  EXPECT_EQ(read_whole_file(second).value(), "new\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.tsv", "sub"}));
}

TEST(ReplacingFiles, KeptCopiesOfASetKilledAfterItsRenamesAreRemovedByTheNextCall) {
  // Killed while it removes its kept copies: every rename took place, so the
  // copies are no one's earlier files; the next call into the folder
  // removes them, a copy of another output's set included. A set killed
  // within its renames keeps its copies (the previous test).
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("f.tsv");
    const std::string second = dir.file("g.tsv");
    make_earlier(first, "old f\n");
    make_earlier(second, "old g\n");
    in_child([&](int) {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
        if (refused && call == Call::Link) return EPERM;
        if (call == Call::Unlink && from.find(".kept.") != std::string::npos) ::_exit(9);
        return 0;
      });
      (void)stage_and_commit({first, second}, "new\n");
    });
    EXPECT_EQ(read_whole_file(first).value(), "new\n");
    EXPECT_EQ(read_whole_file(second).value(), "new\n");
    const std::vector<std::string> left = names_in(dir.path());
    ASSERT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& name) { return contains(name, ".kept."); }),
              2)
        << ::testing::PrintToString(left);
    {
      ReplacingFiles next;
      ASSERT_TRUE(next.add(first).ok());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.tsv", "g.tsv"}));
  }
}

TEST(ReplacingFiles, ALinkThatPointsNowhereHasItsFileCreatedAndStaysALink) {
  // Relative links are read from their own folder, not the working one; a
  // chain is followed to its end; a loop is refused naming the output.
  TempDir dir;
  std::filesystem::create_directories(dir.file("runs/data"));
  const std::string direct = dir.file("runs/counts.tsv");
  std::filesystem::create_symlink("data/counts_real.tsv", direct);
  const std::string chained = dir.file("runs/chained.tsv");
  std::filesystem::create_symlink("counts.tsv", chained);
  const std::string looped = dir.file("runs/loop.tsv");
  std::filesystem::create_symlink("loop.tsv", looped);
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Status direct_written = stage_and_commit({direct}, "first\n");
  const Status chained_written = stage_and_commit({chained}, "second\n");
  const Status loop_written = stage_and_commit({looped}, "third\n");
  std::filesystem::current_path(working);
  ASSERT_TRUE(direct_written.ok()) << format_core_error(direct_written.error());
  ASSERT_TRUE(chained_written.ok()) << format_core_error(chained_written.error());
  EXPECT_TRUE(std::filesystem::is_symlink(direct));
  EXPECT_TRUE(std::filesystem::is_symlink(chained));
  EXPECT_EQ(read_whole_file(dir.file("runs/data/counts_real.tsv")).value(), "second\n");
  ASSERT_FALSE(loop_written.ok());
  EXPECT_EQ(format_core_error(loop_written.error()), "IO error: " + looped + ": Too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(looped));
  EXPECT_EQ(names_in(dir.file("runs")), (std::vector<std::string>{"chained.tsv", "counts.tsv", "data", "loop.tsv"}));
  EXPECT_EQ(names_in(dir.file("runs/data")), std::vector<std::string>{"counts_real.tsv"});
}

// Runs `work` in a child process as `uid`; true when it exited with 0.
bool as_user(uid_t uid, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReplacingFiles, AGoneWritersPrivateFolderGoesWithTheNextSetInItsFolder) {
  // Killed before its commit, a writer leaves its private folder, named
  // after its first output, with the files it wrote: the next set that
  // writes any output of that folder removes it. A folder of that form of
  // another user's stays.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  in_child([&](int) {
    ReplacingFiles staged;
    (void)staged.add(dir.file("t.tsv"));
    (void)staged.add(dir.file("u.tsv"));
    ::_exit(0);  // as a kill: nothing removed
  });
  std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with("t.tsv.tmp.")) << left[0];
  ASSERT_EQ(names_in(dir.file(left[0])).size(), 2u);
  const std::string others = "t.tsv.tmp." + left[0].substr(10, left[0].rfind('.') - 10) + ".99";
  ASSERT_TRUE(as_user(65534, [&] { return ::mkdir(dir.file(others).c_str(), 0700) == 0; }));
  ASSERT_TRUE(stage_and_commit({dir.file("u.tsv")}, "u\n").ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{others, "u.tsv"}));
}

TEST(ReplacingFiles, AnotherUsersLinkIsNeverFollowedInTheirFolderOrASharedOne) {
  // User 65534 plants links at an output's name: to a file of root's, and
  // to a missing file in a folder only root may enter. Root's write is
  // refused before anything is written, naming the link and its owner;
  // root's own link is followed as ever.
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder of root's" : "a folder of the other user");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    std::filesystem::create_directory(folder);
    if (sticky) {
      ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    } else {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    std::filesystem::create_directory(dir.file("root_only"));
    ASSERT_EQ(::chmod(dir.file("root_only").c_str(), 0700), 0);
    const std::string secret = dir.file("root_only/secret");
    ASSERT_TRUE(write_whole_file(secret, "root's\n").ok());
    const std::string missing = dir.file("root_only/made");
    const std::string to_file = folder + "/o_summary.tsv";
    const std::string to_missing = folder + "/o_counts.tsv";
    ASSERT_TRUE(as_user(65534, [&] {
      return ::symlink(secret.c_str(), to_file.c_str()) == 0 && ::symlink(missing.c_str(), to_missing.c_str()) == 0;
    }));
    for (const std::string& output : {to_file, to_missing}) {
      ReplacingFiles staged;
      Result<int> fd = staged.add(output);
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().kind, ErrorKind::Configuration);
      EXPECT_EQ(fd.error().text, output + ": a symbolic link of user nobody (uid 65534), another user, which is "
                                          "never followed: only the caller's own links and root's are");
    }
    EXPECT_EQ(read_whole_file(secret).value(), "root's\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"o_counts.tsv", "o_summary.tsv"}));
    // A link of root's own in the same folder leads where it points.
    const std::string own = folder + "/o_own.tsv";
    std::filesystem::create_symlink(dir.file("root_only/own.tsv"), own);
    ASSERT_TRUE(stage_and_commit({own}, "root's own\n").ok());
    EXPECT_EQ(read_whole_file(dir.file("root_only/own.tsv")).value(), "root's own\n");
  }
}

TEST(ReplacingFiles, ALinkPlantedAfterTheOwnerCheckIsNeverWrittenThrough) {
  // The output's name is missing when it is checked; user 65534 then puts
  // there a link to a named pipe only root may open. Root's bytes never go
  // into the pipe, in a folder of that user's or a sticky one: the link is
  // replaced by root's file.
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder of root's" : "a folder of the other user");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(sticky ? ::chmod(folder.c_str(), 01777) : ::chown(folder.c_str(), 65534, 65534), 0);
    std::filesystem::create_directory(dir.file("root_only"));
    ASSERT_EQ(::chmod(dir.file("root_only").c_str(), 0700), 0);
    const std::string pipe = dir.file("root_only/pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string output = folder + "/o_summary.tsv";
    bool planted = false;
    Status written = ok_status();
    {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string&) {
        if (call == Call::Stat && from == output && !planted)
          planted = as_user(65534, [&] { return ::symlink(pipe.c_str(), output.c_str()) == 0; });
        return 0;
      }, {}, true);
      ReplacingFiles staged;
      Result<int> fd = staged.add(output);
      written = fd.ok() ? (send(*fd, "root's summary\n"), staged.commit()) : Status(fd.error());
    }
    ASSERT_TRUE(planted);
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    ASSERT_TRUE(written.ok()) << format_core_error(written.error());
    EXPECT_FALSE(std::filesystem::is_symlink(output));
    EXPECT_EQ(read_whole_file(output).value(), "root's summary\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"o_summary.tsv"});
  }
}

TEST(ReplacingFiles, ALinksContentsAreFollowedOnlyThroughOwnLinks) {
  // Root's own link "o.tsv -> sub/real.tsv" in a folder of user 65534, who
  // turns "sub" into a link to a folder only root may enter: the write is
  // refused naming that link, and root's file there keeps its bytes. Links
  // of root's own on the way, relative and absolute, lead where they point.
  TempDir dir;
  const std::string folder = users_folder(dir, "theirs", 65534);
  std::filesystem::create_directory(dir.file("root_only"));
  ASSERT_EQ(::chmod(dir.file("root_only").c_str(), 0700), 0);
  const std::string real = dir.file("root_only/real.tsv");
  ASSERT_TRUE(write_whole_file(real, "root's\n").ok());
  const std::string output = folder + "/o.tsv";
  std::filesystem::create_symlink("sub/real.tsv", output);
  ASSERT_TRUE(as_user(65534, [&] { return ::symlink(dir.file("root_only").c_str(), (folder + "/sub").c_str()) == 0; }));
  Status written = stage_and_commit({output}, "new\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Configuration);
  EXPECT_EQ(written.error().text, folder + "/sub: a symbolic link of user nobody (uid 65534), another user, which is "
                                           "never followed: only the caller's own links and root's are");
  EXPECT_EQ(read_whole_file(real).value(), "root's\n");
  EXPECT_EQ(follow_own_links(output).ok(), false);

  // Root's own links: "mine/o.tsv -> in/real.tsv", "in" -> "../root_only"
  // and, deeper, "root_only/deep" -> the absolute "…/root_only".
  std::filesystem::create_directory(dir.file("mine"));
  std::filesystem::create_symlink("in/deep/real.tsv", dir.file("mine/o.tsv"));
  std::filesystem::create_symlink("../root_only", dir.file("mine/in"));
  std::filesystem::create_symlink(dir.file("root_only"), dir.file("root_only/deep"));
  written = stage_and_commit({dir.file("mine/o.tsv")}, "through root's own\n");
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(read_whole_file(real).value(), "through root's own\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("mine/o.tsv")));
  EXPECT_EQ(names_in(dir.file("root_only")), (std::vector<std::string>{"deep", "real.tsv"}));
}

TEST(ReplacingFiles, ALinkIsReadWholeWhereItsSizeFallsShort) {
  // A link of /proc says 64 bytes whatever it holds: an output linked to
  // the process's open file at a longer path replaces that very file.
  TempDir dir;
  const std::string deep = dir.file(std::string(60, 'd'));
  std::filesystem::create_directory(deep);
  const std::string file = deep + "/" + std::string(40, 'f') + ".tsv";
  ASSERT_GT(file.size(), 100u);
  ASSERT_TRUE(write_whole_file(file, "old\n").ok());
  const int open_file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open_file, 0);
  const std::string output = dir.file("out.tsv");
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(open_file), output);
  const Status written = stage_and_commit({output}, "new\n");
  ::close(open_file);
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(read_whole_file(file).value(), "new\n");
  EXPECT_EQ(names_in(deep), std::vector<std::string>{std::string(40, 'f') + ".tsv"});
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{std::string(60, 'd'), "out.tsv"}));

  // The same through /dev/stdout, with standard output that file.
  const std::string to_stdout = dir.file("to_stdout.tsv");
  std::filesystem::create_symlink("/dev/stdout", to_stdout);
  const std::string outcome = in_child([&](int out) {
    const int file_fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (file_fd < 0 || ::dup2(file_fd, STDOUT_FILENO) < 0) return send(out, "no stdout");
    const Status status = stage_and_commit({to_stdout}, "through stdout\n");
    send(out, status.ok() ? "written" : status.error().text);
  });
  EXPECT_EQ(outcome, "written");
  EXPECT_EQ(read_whole_file(file).value(), "through stdout\n");
  EXPECT_EQ(names_in(deep), std::vector<std::string>{std::string(40, 'f') + ".tsv"});
  EXPECT_TRUE(std::filesystem::is_symlink(to_stdout));
}

TEST(ReplacingFiles, AnotherWritersCommitRightAfterARenameIsNeverUndone) {
  // Writer B, another process, commits x just after writer A's rename of x
  // and before A's next step: both report success, and x stays B's, with an
  // earlier file and without one.
  for (const bool had_earlier : {true, false}) {
    SCOPED_TRACE(had_earlier ? "x had an earlier file" : "x was new");
    TempDir dir;
    const std::string x = dir.file("x.tsv");
    if (had_earlier) make_earlier(x, "old x\n");
    OtherWriter other(x);
    std::string other_result;
    bool renaming_x = false;
    Status committed = ok_status();
    {
      fault_injection::Scoped faults(
          [&](Call call, const std::string& from, const std::string& to) {
            renaming_x = call == Call::Rename && to == x && contains(from, ".tmp.");
            return 0;
          },
          [&] {
            if (!renaming_x || !other_result.empty()) return;
            other_result = other.commit();
          });
      committed = stage_and_commit({x}, "A's x\n");
    }
    ASSERT_EQ(other_result, "C");
    EXPECT_TRUE(committed.ok()) << format_core_error(committed.error());
    EXPECT_EQ(read_whole_file(x).value(), "B's x\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.tsv"});
  }
}

TEST(ReplacingFiles, ARollbackInsideItsWindowLeavesAnotherWritersCommit) {
  // Writer B commits x just as A's rollback reaches x, after A has found x
  // still its own: x stays B's, with an earlier file of A's to put back and
  // without one.
  for (const bool had_earlier : {true, false}) {
    SCOPED_TRACE(had_earlier ? "x had an earlier file" : "x was new");
    TempDir dir;
    const std::string x = dir.file("x.tsv");
    const std::string y = dir.file("y.tsv");
    if (had_earlier) make_earlier(x, "old x\n");
    const FileState earlier_y = make_earlier(y, "old y\n");
    bool inside = false;
    bool other_committed = false;
    Status failed = ok_status();
    {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
        if (inside) return 0;
        if (call == Call::Rename && to == y && from.find(".tmp.") != std::string::npos) return EIO;
        // A's rollback acting on x: putting its kept copy back, or taking
        // its new file away.
        const bool rollback_at_x = ((call == Call::Rename || call == Call::Exchange) && to == x &&
                                    from.find(".kept.") != std::string::npos) ||
                                   (call == Call::Rename && from == x) || (call == Call::Unlink && from == x);
        if (rollback_at_x && !other_committed) {
          inside = true;
          other_committed = stage_and_commit({x}, "B's x\n").ok();
          inside = false;
        }
        return 0;
      });
      failed = stage_and_commit({x, y}, "A's\n");
    }
    ASSERT_TRUE(other_committed);
    expect_others_commit_kept(failed, dir, earlier_y);
  }
}

TEST(ReplacingFiles, AUserReplacesItsOwnWriteOnlyTextOutput) {
  // The earlier output has mode 0200: the new file takes those bits and is
  // flushed through the descriptor that gave them, never opened again.
  TempDir dir;
  const std::string folder = users_folder(dir, "mine", 1234);
  const std::string output = folder + "/report.tsv";
  ASSERT_TRUE(write_whole_file(output, "old\n").ok());
  ASSERT_EQ(::chown(output.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0200), 0);
  const std::string outcome = in_child([&](int out) {
    if (::setgid(1234) != 0 || ::setuid(1234) != 0) return send(out, "no user");
    const Status status = stage_and_commit({output}, "new\n");
    send(out, status.ok() ? "committed" : status.error().text);
  });
  EXPECT_EQ(outcome, "committed");
  EXPECT_EQ(read_whole_file(output).value(), "new\n");
  EXPECT_EQ(state_of(output).mode, 0200u);
}

TEST(ReplacingFiles, OnlyTheCallersOwnRecordOfADoneSetIsRead) {
  // Anyone may make an entry at a record's name (the token is the same for
  // every process of the boot): a pipe there must not stop the call, and
  // another user's record names nothing to remove.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string target = dir.file("out.tsv");
  std::string token;
  {
    ReplacingFiles probe;
    Result<int> fd = probe.add(target);
    ASSERT_TRUE(fd.ok());
    const std::string name = name_of(*fd);
    const size_t at = name.find(".tmp.") + 5;
    token = name.substr(at, 16);
  }
  const pid_t gone = free_pid();
  const std::string kept_name = strfmt("out.tsv.kept.{}.{}.1.0", token, gone);
  const std::string fifo = dir.file(strfmt("out.tsv.done.{}.{}.1.0", token, gone));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string other_record = dir.file(strfmt("err.tsv.done.{}.{}.1.1", token, gone));
  ASSERT_TRUE(write_whole_file(dir.file(kept_name), "someone's\n").ok());
  ASSERT_TRUE(write_whole_file(other_record, kept_name + "\n").ok());
  ASSERT_EQ(::chown(other_record.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a call that waits on the pipe ends here
    ReplacingFiles staged;
    Result<TextWriter> out = staged.add_text(target);
    if (!out.ok() || !out->write("new\n").ok() || !out->close().ok()) ::_exit(1);
    ::_exit(staged.commit().ok() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the call waited on the pipe";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_whole_file(target).value(), "new\n");
  EXPECT_EQ(read_whole_file(dir.file(kept_name)).value(), "someone's\n");
}

// This process's writer part of the names beside `target`,
// "{space}.{pid}.{start}", read from the name of a temporary it makes.
std::string own_writer(const std::string& target) {
  ReplacingFiles probe;
  Result<int> fd = probe.add(target);
  if (!fd.ok()) return {};
  const std::string name = std::filesystem::path(name_of(*fd)).filename();
  const size_t at = name.rfind(".tmp.") + 5;
  return name.substr(at, name.rfind('.') - at);
}

TEST(ReplacingFiles, AFolderNamedAsAGoneWritersKeepsAllButThatWritersTemporaries) {
  // User 65534 renames folders of root's, which lie in a folder of theirs,
  // to a name of a gone writer's private folder: root's next write beside
  // them removes no file of root's, and the folder only where it held
  // nothing but that writer's temporaries.
  TempDir dir;
  const std::string folder = users_folder(dir, "theirs", 65534);
  const std::string space = own_writer(dir.file("probe")).substr(0, 16);
  ASSERT_EQ(space.size(), 16u);
  const std::string gone = strfmt("{}.{}.1", space, free_pid());
  const std::string temporary = "o.tsv.tmp." + gone + ".5";
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<std::string> files;  // in the folder; "sub/" a folder
    std::vector<std::string> kept;   // what stays in it; empty: the folder goes
  };
  const std::vector<Case> cases = {
      {"results of root's, 0755", 0755, {"model.json", "sub/"}, {"model.json", "sub"}},
      {"a folder of root's alone", 0700, {"model.json", "sub/", temporary, "o.tsv.tmp.0123456789abcdef.7.1.2"},
       {"model.json", "o.tsv.tmp.0123456789abcdef.7.1.2", "sub"}},
      {"that writer's temporaries alone", 0700, {temporary, "p.tsv.tmp." + gone + ".9"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string made = dir.file("made");
    std::filesystem::create_directory(made);
    ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
    for (const std::string& file : c.files) {
      if (file.ends_with("/")) {
        std::filesystem::create_directory(made + "/" + file);
        ASSERT_TRUE(write_whole_file(made + "/" + file + "b.txt", "root's b\n").ok());
      } else {
        ASSERT_TRUE(write_whole_file(made + "/" + file, "root's\n").ok());
      }
    }
    const std::string renamed = folder + "/o.tsv.tmp." + gone + ".3";
    ASSERT_EQ(::rename(made.c_str(), (folder + "/res").c_str()), 0);
    ASSERT_TRUE(as_user(65534, [&] { return ::rename((folder + "/res").c_str(), renamed.c_str()) == 0; }));
    ASSERT_TRUE(stage_and_commit({folder + "/o.tsv"}, "new\n").ok());
    if (c.kept.empty()) {
      EXPECT_FALSE(std::filesystem::exists(renamed));
    } else {
      EXPECT_EQ(names_in(renamed), c.kept);
      if (std::filesystem::exists(renamed + "/sub")) EXPECT_EQ(read_whole_file(renamed + "/sub/b.txt").value(), "root's b\n");
      std::filesystem::remove_all(renamed);
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"o.tsv"});
    std::filesystem::remove(folder + "/o.tsv");
  }
}

TEST(ReplacingFiles, NamesMadeAheadByAnotherUserTakeNoneOfTheCallsNames) {
  // What a writer's names are made of can be read by anyone: user 65534
  // makes, in a sticky folder, folders and links at every name with the
  // first two thousand numbers, for the private folder and the kept copy.
  // The set is staged and committed all the same.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string output = dir.file("o.tsv");
  ASSERT_TRUE(write_whole_file(output, "old\n").ok());
  const std::string self = own_writer(output);
  ASSERT_FALSE(self.empty());
  ASSERT_TRUE(as_user(65534, [&] {
    for (int n = 0; n < 2000; ++n) {
      if (::mkdir(dir.file(strfmt("o.tsv.tmp.{}.{}", self, n)).c_str(), 0700) != 0) return false;
      if (::symlink("/etc/passwd", dir.file(strfmt("o.tsv.kept.{}.{}", self, n)).c_str()) != 0) return false;
    }
    return true;
  }));
  const Status committed = stage_and_commit({output}, "new\n");
  ASSERT_TRUE(committed.ok()) << format_core_error(committed.error());
  EXPECT_EQ(read_whole_file(output).value(), "new\n");
  EXPECT_EQ(names_in(dir.path()).size(), 4001u);
}

TEST(ReplacingFiles, APipeAtAnOutputsNameIsWrittenOnlyWhileReadAndNeverWaitedOn) {
  // The caller's own named pipe at an output's name (another user's is
  // never written). With no reader the call fails at once naming it; with
  // one, the bytes go into the pipe.
  TempDir dir;
  const std::string output = dir.file("o_summary.tsv");
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  const std::string outcome = in_child([&](int out) {
    ::alarm(20);  // a call that waits on the pipe ends here
    const Status status = stage_and_commit({output}, "summary\n");
    send(out, status.ok() ? "written" : format_core_error(status.error()));
  });
  EXPECT_EQ(outcome, "IO error: " + output + ": a named pipe that no process reads");

  const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const Status written = stage_and_commit({output}, "summary\n");
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  char buffer[64];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), "summary\n");
  struct stat status {};
  ASSERT_EQ(::lstat(output.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST(ReplacingFiles, KeptCopiesOfAWriterKilledWithinItsRenamesGoOnceTheOutputsAreWhole) {
  // Killed between the renames of f and g: f holds the new file, g the
  // earlier one, each whole. The next call that writes the folder removes
  // the writer's kept copies, with links to the earlier files or copies.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "links refused" : "links offered");
    TempDir dir;
    const std::string first = dir.file("f.tsv");
    const std::string second = dir.file("g.tsv");
    make_earlier(first, "old f\n");
    const FileState earlier_g = make_earlier(second, "old g\n");
    in_child([&](int) {
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
        if (refused && call == Call::Link) return EPERM;
        if (call == Call::Rename && to == second && contains(from, ".tmp.")) ::_exit(9);
        return 0;
      });
      (void)stage_and_commit({first, second}, "new\n");
    });
    EXPECT_EQ(read_whole_file(first).value(), "new\n");
    EXPECT_EQ(state_of(second), earlier_g);
    ASSERT_EQ(names_in(dir.path()).size(), 5u);  // f, g, two kept copies, the private folder
    ASSERT_TRUE(stage_and_commit({first}, "newer\n").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.tsv", "g.tsv"}));
    EXPECT_EQ(state_of(second), earlier_g);
  }
}

TEST(ReplacingFiles, ARollbackKilledAtAnotherWritersCommitLeavesIt) {
  // Writer A has renamed x when writer B commits x; A then fails at y and
  // rolls back, and is killed should it move x. B's x stays in place,
  // through the next call too, with an earlier x of A's to put back and
  // without one.
  for (const bool had_earlier : {true, false}) {
    SCOPED_TRACE(had_earlier ? "x had an earlier file" : "x was new");
    TempDir dir;
    const std::string x = dir.file("x.tsv");
    const std::string y = dir.file("y.tsv");
    if (had_earlier) make_earlier(x, "old x\n");
    make_earlier(y, "old y\n");
    const std::string outcome = in_child([&](int out) {
      OtherWriter other(x);
      fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
        if (call == Call::Rename && to == y && contains(from, ".tmp.")) {
          send(out, other.commit());
          return EIO;
        }
        if ((call == Call::Rename && from == x) || (call == Call::Exchange && to == x)) ::_exit(9);
        return 0;
      });
      const Status status = stage_and_commit({x, y}, "A's\n");
      send(out, status.ok() ? " committed" : " failed");
    });
    EXPECT_EQ(outcome, "C failed");
    EXPECT_EQ(read_whole_file(x).value(), "B's x\n");
    ASSERT_TRUE(stage_and_commit({y}, "next y\n").ok());
    EXPECT_EQ(read_whole_file(x).value(), "B's x\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.tsv", "y.tsv"}));
  }
}

TEST(ReplacingFiles, AnOutputStandingForADeletedOpenFileIsRefusedNamingIt) {
  // An output linked to an open file removed meanwhile (standard output
  // sent to a log since deleted): no file "… (deleted)" is made.
  TempDir dir;
  const std::string log = dir.file("run.log");
  ASSERT_TRUE(write_whole_file(log, "earlier\n").ok());
  const int open_log = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(open_log, 0);
  ASSERT_EQ(::unlink(log.c_str()), 0);
  const std::string direct = dir.file("direct.tsv");
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(open_log), direct);
  const std::string to_stdout = dir.file("to_stdout.tsv");
  std::filesystem::create_symlink("/dev/stdout", to_stdout);
  const std::string outcome = in_child([&](int out) {
    if (::dup2(open_log, STDOUT_FILENO) < 0) return send(out, "no stdout");
    for (const std::string& output : {direct, to_stdout}) {
      const Status status = stage_and_commit({output}, "summary\n");
      send(out, (status.ok() ? std::string("written") : format_core_error(status.error())) + "\n");
    }
  });
  ::close(open_log);
  const std::string refused = ": it stands for an open file that has been deleted, which cannot be replaced\n";
  EXPECT_EQ(outcome, "IO error: " + direct + refused + "IO error: " + to_stdout + refused);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"direct.tsv", "to_stdout.tsv"}));
}

}  // namespace
