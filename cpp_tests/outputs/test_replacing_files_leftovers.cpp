// What gone writers left, put right by the next call, by the caller's
// records of each set's private folder alone: a killed set's temporaries and
// kept copies removed once the outputs they guard are whole (after a kill
// at any call, on a file system without user attributes too), no other
// call's copy ever brought back, live writers' files never taken (in another
// PID namespace either), and nothing a record does not name (files and
// folders renamed to a killed writer's names, an earlier version's records)
// ever removed. A kill is a child process that ends inside one of the test
// program's own calls.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/strfmt.h"
#include "fault_injection.h"
#include "output_fixture.h"
#include "outputs/build_records.h"
#include "outputs/own_links.h"
#include "outputs/replacing_files.h"
#include "outputs/writer_leftovers.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using namespace output_fixture;
using fault_injection::Call;
using test_support::TempDir;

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
      // Killed with its earlier file kept in its private folder and its new
      // one written: the target is whole and as it was.
      EXPECT_EQ(state_of(target), earlier);
      std::vector<std::string> left = names_in(dir.path());
      ASSERT_EQ(left.size(), 2u);
      ASSERT_TRUE(contains(left[1], ".tmp.")) << left[1];
      EXPECT_EQ(state_of(dir.file(left[1] + "/wl")), earlier);
      if (removed) ASSERT_EQ(::unlink(target.c_str()), 0);

      // The next call removes the killed writer's private folder, and its
      // kept copy while the output it guards is whole. The output removed on
      // purpose stays removed: no call but the one that made a kept copy
      // puts it back, and with no output in place the copy is left beside
      // it under a kept name.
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
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0].starts_with("wl.kept.")) << left[0];
        EXPECT_EQ(state_of(dir.file(left[0])), earlier);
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

  // A writer that has ended leaves its private folder with its temporary
  // files, which the next call removes by the caller's record of it.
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
  const std::vector<std::string> kept{
      // The ended writer's kept name, beside the target: no record names it.
      "t.tsv.kept." + ended + ".4",
      // A gone writer's name, but no file a writer leaves beside a target.
      "t.tsv.tmp." + space + "." + std::to_string(::getpid()) + "." + std::to_string(std::stoull(start) + 1) + ".7",
      "t.tsv.tmp." + self + ".999",                          // this process: alive
      "t.tsv.tmp.0123456789abcdef." + pid_and_start + ".3",  // another namespace or host
      "t.tsv.tmp.x.1",
      "u.tsv.tmp." + ended + ".3",
      "t.tsv.tmp." + ended + ".3.x",
  };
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

TEST(ReplacingFiles, KeptCopiesOfASetKilledAfterItsRenamesAreRemovedByTheNextCall) {
  // Killed while it removes its kept copies: every rename took place, so the
  // copies are no one's earlier files; the next call into the folder
  // removes them, a copy of another output's set included.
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
        if (call == Call::Unlink && is_kept_copy(from, first)) ::_exit(9);
        return 0;
      });
      (void)stage_and_commit({first, second}, "new\n");
    });
    EXPECT_EQ(read_whole_file(first).value(), "new\n");
    EXPECT_EQ(read_whole_file(second).value(), "new\n");
    const std::vector<std::string> left = names_in(dir.path());
    ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
    ASSERT_TRUE(left[1].starts_with("f.tsv.tmp.")) << left[1];
    EXPECT_EQ(names_in(dir.file(left[1])), (std::vector<std::string>{"f.tsv", "g.tsv"}));
    {
      ReplacingFiles next;
      ASSERT_TRUE(next.add(first).ok());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.tsv", "g.tsv"}));
  }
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

TEST(ReplacingFiles, NoEntryAtADoneRecordsNameIsReadOrActedOn) {
  // Anyone may make an entry at the name of an earlier version's record of
  // a done set (the token is the same for every process of the boot): a
  // pipe there must not stop the call, and a record there, another user's
  // or not, names nothing to remove.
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

TEST(ReplacingFiles, AFolderNamedAsAGoneWritersPrivateFolderLosesNothing) {
  // User 65534 renames folders of root's, which lie in a folder of theirs,
  // to a name of a gone writer's private folder: no record of root's names
  // them, so root's next write beside them enters none, whatever they hold.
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
  };
  const std::vector<Case> cases = {
      {"results of root's, 0755", 0755, {"model.json", "sub/"}},
      {"a folder of root's alone", 0700, {"model.json", "sub/", temporary, "o.tsv.tmp.0123456789abcdef.7.1.2"}},
      {"files named as that writer's temporaries alone", 0700, {temporary, "p.tsv.tmp." + gone + ".9"}},
      {"empty", 0700, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string made = dir.file("made");
    std::filesystem::create_directory(made);
    ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
    std::vector<std::string> names;
    for (const std::string& file : c.files) {
      if (file.ends_with("/")) {
        std::filesystem::create_directory(made + "/" + file);
        ASSERT_TRUE(write_whole_file(made + "/" + file + "b.txt", "root's b\n").ok());
        names.push_back(file.substr(0, file.size() - 1));
      } else {
        ASSERT_TRUE(write_whole_file(made + "/" + file, "root's\n").ok());
        names.push_back(file);
      }
    }
    std::sort(names.begin(), names.end());
    const std::string renamed = folder + "/o.tsv.tmp." + gone + ".3";
    ASSERT_EQ(::rename(made.c_str(), (folder + "/res").c_str()), 0);
    ASSERT_TRUE(as_user(65534, [&] { return ::rename((folder + "/res").c_str(), renamed.c_str()) == 0; }));
    ASSERT_TRUE(stage_and_commit({folder + "/o.tsv"}, "new\n").ok());
    EXPECT_EQ(names_in(renamed), names);
    for (const std::string& name : names)
      EXPECT_EQ(read(renamed + "/" + name + (name == "sub" ? "/b.txt" : "")), name == "sub" ? "root's b\n" : "root's\n");
    std::filesystem::remove_all(renamed);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"o.tsv"});
    std::filesystem::remove(folder + "/o.tsv");
  }
}

TEST(ReplacingFiles, AFileRenamedToAGoneWritersTemporaryNameIsKept) {
  // User 65534 renames root's files, which lie in a folder of theirs, to
  // names of a gone writer's temporaries beside an output root writes: its
  // own, and one that another user (the output's owner) left there. Root's
  // next write removes neither.
  TempDir dir;
  const std::string folder = users_folder(dir, "theirs", 65534);
  const std::string space = own_writer(dir.file("probe")).substr(0, 16);
  ASSERT_EQ(space.size(), 16u);
  const std::string gone = strfmt("{}.{}.1", space, free_pid());
  ASSERT_TRUE(write_whole_file(folder + "/o.tsv", "earlier\n").ok());
  ASSERT_EQ(::chown((folder + "/o.tsv").c_str(), 65534, 65534), 0);
  const std::vector<std::string> renamed = {"o.tsv.tmp." + gone + ".1", "o.tsv.tmp." + gone + ".2"};
  for (size_t i = 0; i < renamed.size(); ++i) {
    const std::string file = folder + "/file" + std::to_string(i);
    ASSERT_TRUE(write_whole_file(file, "root's\n").ok());
    if (i == 1) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(as_user(65534, [&] { return ::rename(file.c_str(), (folder + "/" + renamed[i]).c_str()) == 0; }));
  }
  ASSERT_TRUE(stage_and_commit({folder + "/o.tsv"}, "new\n").ok());
  EXPECT_EQ(read_whole_file(folder + "/o.tsv").value(), "new\n");
  for (const std::string& name : renamed) {
    const Result<std::string> kept = read_whole_file(folder + "/" + name);
    ASSERT_TRUE(kept.ok()) << name;
    EXPECT_EQ(kept.value(), "root's\n");
  }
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
    ASSERT_EQ(names_in(dir.path()).size(), 3u);  // f, g, the private folder with the two kept copies
    ASSERT_TRUE(stage_and_commit({first}, "newer\n").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.tsv", "g.tsv"}));
    EXPECT_EQ(state_of(second), earlier_g);
  }
}

// What a kill at any call of a set leaves, with root's files and folders
// renamed to the killed writer's names beside it by a member of the group.
struct KillOptions {
  bool rollback = false;  // the last rename fails, so the others are taken back
  bool exchange = true;
  bool links = true;
};

struct Killed {
  bool done = false;       // the set ended before the n-th call
  bool in_record = false;  // killed while its record was written
  std::string writer;      // "{space}.{pid}.{start}"
};

// Writes a.tsv and b.tsv in `folder` and c.tsv in `folder`/sub as root's set
// does, in a child ended as a kill would at its `n`-th call that changes a
// folder or flushes (the records' among them).
Killed write_killed_at(const std::string& folder, int n, const KillOptions& options) {
  const std::string text = in_child([&](int out) {
    const Writer self = current_writer();
    send(out, strfmt("{}.{}.{}\n", self.space, self.pid, self.start));
    const std::string records = build_records_folder();
    int calls = 0;
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
      if (call == Call::Stat) return 0;
      if (!options.exchange && call == Call::Exchange) return EINVAL;
      if (!options.links && call == Call::Link) return EPERM;
      if (options.rollback && call == Call::Rename && to == folder + "/sub/c.tsv") return EIO;
      if (++calls == n) {
        if (!records.empty() && from.starts_with(records)) send(out, "R");
        ::_exit(9);
      }
      return 0;
    });
    (void)stage_and_commit({folder + "/a.tsv", folder + "/b.tsv", folder + "/sub/c.tsv"}, "killed\n");
    send(out, "D");
  });
  Killed killed;
  const size_t line = text.find('\n');
  killed.writer = text.substr(0, line);
  killed.done = text.ends_with("D");
  killed.in_record = text.ends_with("R");
  return killed;
}

// Kills root's set at each call in turn in root's group folder `folder`
// (2775, the group's member 65534), and checks after each that the next set
// leaves nothing of the killed writer's, each output whole, while root's
// files and folder that the member renamed to the killed writer's kept-copy,
// done-record and temporary names, and to a private folder's, keep all
// they hold.
void expect_every_kill_put_right(const std::string& folder, const KillOptions& options) {
  std::filesystem::create_directory(folder + "/sub");
  const std::vector<std::string> outputs = {folder + "/a.tsv", folder + "/b.tsv", folder + "/sub/c.tsv"};
  ASSERT_TRUE(write_whole_file(outputs[0], "first a\n").ok());
  ASSERT_TRUE(write_whole_file(outputs[2], "first c\n").ok());
  int kills = 0;
  for (int n = 1; n < 300; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const std::string& output : outputs) {
      before.push_back(read(output));
      existed.push_back(std::filesystem::exists(output));
    }
    const Killed killed = write_killed_at(folder, n, options);
    if (killed.done) break;
    ++kills;
    ASSERT_EQ(killed.writer.size() > 17, true) << killed.writer;
    // Each output whole: as it was, or the killed set's; one is missing only
    // where a rollback without the exchange was killed with it aside.
    std::vector<bool> missing;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::string now = read(outputs[i]);
      missing.push_back(existed[i] && !std::filesystem::exists(outputs[i]));
      if (missing.back()) EXPECT_TRUE(options.rollback && !options.exchange) << outputs[i];
      else if (existed[i]) EXPECT_TRUE(now == before[i] || now == "killed\n") << outputs[i] << ": " << now;
    }
    // Root's files and folder, renamed by the member to the killed writer's
    // names.
    const std::vector<std::string> decoys = {"a.tsv.kept." + killed.writer + ".1", "a.tsv.done." + killed.writer + ".2",
                                             "a.tsv.tmp." + killed.writer + ".3", "a.tsv.tmp." + killed.writer + ".4"};
    const std::string inside = "a.tsv.tmp." + killed.writer + ".5";
    for (size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(write_whole_file(folder + "/d" + std::to_string(i), "root's " + std::to_string(i) + "\n").ok());
    std::filesystem::create_directory(folder + "/d3");
    ASSERT_EQ(::chmod((folder + "/d3").c_str(), 0700), 0);
    ASSERT_TRUE(write_whole_file(folder + "/d3/" + inside, "root's 3\n").ok());
    ASSERT_TRUE(as_user(65534, [&] {
      for (size_t i = 0; i < decoys.size(); ++i)
        if (::rename((folder + "/d" + std::to_string(i)).c_str(), (folder + "/" + decoys[i]).c_str()) != 0) return false;
      return true;
    }));

    ASSERT_TRUE(stage_and_commit(outputs, "next\n").ok());
    for (const std::string& output : outputs) EXPECT_EQ(read(output), "next\n") << output;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read(folder + "/" + decoys[i]), "root's " + std::to_string(i) + "\n");
    EXPECT_EQ(names_in(folder + "/" + decoys[3]), std::vector<std::string>{inside});
    EXPECT_EQ(read(folder + "/" + decoys[3] + "/" + inside), "root's 3\n");
    // Nothing else but what a kill with an output aside leaves beside it
    // (its earlier file, or the killed set's), and the empty folder of a
    // set killed before its record was written.
    for (const std::string& sub : {folder, folder + "/sub"}) {
      for (const std::string& name : names_in(sub)) {
        if (name == "sub" || std::find(decoys.begin(), decoys.end(), name) != decoys.end()) continue;
        const auto output = std::find(outputs.begin(), outputs.end(), sub + "/" + name);
        if (output != outputs.end()) continue;
        const std::string path = sub + "/" + name;
        bool allowed = false;
        for (size_t i = 0; i < outputs.size(); ++i)
          if (missing[i] && is_kept_copy(path, outputs[i]))
            allowed = read(path) == before[i] || read(path) == "killed\n";
        if (killed.in_record && contains(name, ".tmp." + killed.writer + ".")) allowed = names_in(path).empty();
        EXPECT_TRUE(allowed) << path << " left";
        if (allowed) std::filesystem::remove_all(path);
      }
    }
    for (const std::string& decoy : decoys) std::filesystem::remove_all(folder + "/" + decoy);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 10);
}

// Root's folder "g" in `parent`, 2775 and of the group of uid 65534.
std::string group_folder(const std::string& parent) {
  const std::string folder = parent + "/g";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), 0, 65534), 0);
  EXPECT_EQ(::chmod(folder.c_str(), 02775), 0);
  return folder;
}

TEST(ReplacingFiles, ASetKilledAtAnyCallLeavesNothingAndNamesOthersMadeLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool rollback : {false, true}) {
    for (const bool exchange : {true, false}) {
      for (const bool links : {true, false}) {
        if (!rollback && !exchange) continue;  // a commit never exchanges
        SCOPED_TRACE(std::string(rollback ? "taken back" : "committed") + (exchange ? ", exchange" : ", no exchange") +
                     (links ? ", links" : ", no links"));
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        expect_every_kill_put_right(group_folder(dir.path()), {rollback, exchange, links});
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(ReplacingFiles, ASetKilledOnAFileSystemWithoutUserAttributesLeavesNothing) {
  // On ramfs, which keeps no user attributes (nor birth times), the records
  // know the killed sets' folders all the same.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string mount = dir.file("ramfs");
  std::filesystem::create_directory(mount);
  if (::mount("ramfs", mount.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs cannot be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  ASSERT_EQ(::chmod(mount.c_str(), 0755), 0);
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "taken back" : "committed");
    const std::string folder = group_folder(mount);
    expect_every_kill_put_right(folder, {rollback, true, true});
    std::filesystem::remove_all(folder);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(ReplacingFiles, AKilledRollbacksEarlierFileOutlivesAFileAnotherUserPutsInItsPlace) {
  // Root's rollback without the exchange is killed with its new a.tsv taken
  // aside and the earlier one not yet back. Member 65534 of the folder's
  // group puts a file of theirs at a.tsv. Root's next write there keeps
  // root's earlier a.tsv (beside, under a kept name) and the member's file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = group_folder(dir.path());
  const std::string a = folder + "/a.tsv";
  const std::string b = folder + "/b.tsv";
  ASSERT_TRUE(write_whole_file(a, "root's a\n").ok());
  ASSERT_TRUE(write_whole_file(b, "root's b\n").ok());
  in_child([&](int) {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
      if (call == Call::Exchange) return EINVAL;
      if (call == Call::Rename && to == b && contains(from, ".tmp.")) return EIO;
      if (call == Call::Link && to == a) ::_exit(9);
      return 0;
    });
    (void)stage_and_commit({a, b}, "new\n");
  });
  ASSERT_FALSE(std::filesystem::exists(a));
  ASSERT_TRUE(as_user(65534, [&] { return write_whole_file(a, "65534's a\n").ok(); }));
  ASSERT_TRUE(stage_and_commit({b}, "next b\n").ok());
  EXPECT_EQ(read(a), "65534's a\n");
  std::vector<std::string> kept;
  for (const std::string& name : names_in(folder))
    if (name.starts_with("a.tsv.kept.")) kept.push_back(read(folder + "/" + name));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, std::vector<std::string>{"root's a\n"});
  EXPECT_EQ(names_in(folder).size(), 3u) << ::testing::PrintToString(names_in(folder));
}

TEST(ReplacingFiles, WhereTheCallerKeepsNoRecordsAKilledSetsFilesStayAndThatIsSaidOnce) {
  // User 65534 writes in its own folder, its records in its own state
  // folder or in none it may trust (one root's that anyone may write): a
  // set killed with its file written leaves its private folder; the next
  // two sets remove it only by a record, and say once where none is kept.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "its own state folder" : "a state folder anyone may write");
    TempDir dir;
    const std::string folder = users_folder(dir, "theirs", 65534);
    const std::string state = dir.file("state");
    std::filesystem::create_directory(state);
    if (trusted) ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(state.c_str(), trusted ? 0700 : 0777), 0);
    const std::string log = dir.file("log");
    ASSERT_TRUE(write_whole_file(log, "").ok());
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(as_user(65534, [&] {
      ::setenv("XDG_STATE_HOME", state.c_str(), 1);
      ::setenv("HOME", "/nonexistent", 1);
      in_child([&](int) {
        ReplacingFiles staged;
        Result<TextWriter> writer = staged.add_text(folder + "/o.tsv");
        if (writer.ok()) (void)writer->write("killed\n");
        if (writer.ok()) (void)writer->close();
        ::_exit(9);
      });
      // What this process says, from here on.
      const int out = ::open(log.c_str(), O_WRONLY | O_TRUNC);
      if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) return false;
      init_logger();
      set_log_level(LogLevel::Warn);
      return stage_and_commit({folder + "/o.tsv"}, "one\n").ok() && stage_and_commit({folder + "/p.tsv"}, "two\n").ok();
    }));
    const std::string said = read(log);
    const std::vector<std::string> left = names_in(folder);
    if (trusted) {
      EXPECT_EQ(left, (std::vector<std::string>{"o.tsv", "p.tsv"}));
      EXPECT_FALSE(contains(said, "Warning")) << said;
    } else {
      ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
      EXPECT_TRUE(left[1].starts_with("o.tsv.tmp.")) << left[1];
      EXPECT_EQ(names_in(folder + "/" + left[1]).size(), 1u);
      const size_t warned = said.find("no folder of this user's own to record what builds make");
      EXPECT_NE(warned, std::string::npos) << said;
      EXPECT_EQ(said.find("Warning", warned + 1), std::string::npos) << said;
    }
  }
}

}  // namespace
