// Whose a replaced file is: a new file is the writer's while written and
// takes the earlier owner and bits at the commit; a user replaces its own
// read-only and write-only outputs, and a group it is not in gets no more
// than others; the folder's owner cannot redirect root's writes through a
// temporary's name; names another user makes ahead take none of the call's.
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

}  // namespace
