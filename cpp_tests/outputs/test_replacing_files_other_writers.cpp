// Another writer's commit of the same output is never undone: not when it
// lands just after this writer's rename, nor during its rollback (inside the
// rollback's window too), nor when the rollback is killed there.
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

// What a rollback that met writer B's commit of x leaves: x B's, y as it
// was, nothing else.
void expect_others_commit_kept(const Status& failed, const TempDir& dir, const FileState& earlier_y) {
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, dir.file("y.tsv") + ": Input/output error");
  EXPECT_EQ(read_whole_file(dir.file("x.tsv")).value(), "B's x\n");
  EXPECT_EQ(state_of(dir.file("y.tsv")), earlier_y);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.tsv", "y.tsv"}));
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
    OtherWriter other(x, "B's x\n");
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

TEST(ReplacingFiles, AnotherWritersCommitRightAfterARenameIsNeverUndone) {
  // Writer B, another process, commits x just after writer A's rename of x
  // and before A's next step: both report success, and x stays B's, with an
  // earlier file and without one.
  for (const bool had_earlier : {true, false}) {
    SCOPED_TRACE(had_earlier ? "x had an earlier file" : "x was new");
    TempDir dir;
    const std::string x = dir.file("x.tsv");
    if (had_earlier) make_earlier(x, "old x\n");
    OtherWriter other(x, "B's x\n");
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
                                    is_kept_copy(from, x)) ||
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
      OtherWriter other(x, "B's x\n");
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

}  // namespace
