// What gone writers left, put right by the next call: kept copies removed once
// the outputs they guard are whole, a killed writer's private folder removed
// with the next set in its folder, no other call's copy ever brought back,
// live writers' files never taken (in another PID namespace either), only
// the caller's own records of a done set read, and a folder named as a gone
// writer's losing nothing but that writer's temporaries. A kill is a child
// process that ends inside one of the test program's own calls.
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
#include "output_fixture.h"
#include "outputs/own_links.h"
#include "outputs/replacing_files.h"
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
      "t.tsv.kept." + ended + ".4",  // the earlier file of a writer killed within its call
  };
  const std::vector<std::string> kept{
      // A gone writer's name, but no file a writer leaves beside a target.
      "t.tsv.tmp." + space + "." + std::to_string(::getpid()) + "." + std::to_string(std::stoull(start) + 1) + ".7",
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
    ASSERT_EQ(names_in(dir.path()).size(), 5u);  // f, g, two kept copies, the private folder
    ASSERT_TRUE(stage_and_commit({first}, "newer\n").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.tsv", "g.tsv"}));
    EXPECT_EQ(state_of(second), earlier_g);
  }
}

}  // namespace
