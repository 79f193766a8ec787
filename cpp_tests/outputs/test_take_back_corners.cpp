// A rollback takes this call's file out of a target while other writers
// commit there: whatever it takes aside is looked at after, and another
// writer's commit is never removed nor overwritten, with an earlier file to
// put back and without one, with the exchange and without it, and when the
// rollback is killed half way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/text_io.h"
#include "fault_injection.h"
#include "output_fixture.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using fault_injection::Call;
using output_fixture::OtherWriter;
using output_fixture::stage_and_commit;
using test_support::TempDir;

std::string bytes_of(const std::string& path) {
  Result<std::string> bytes = read_whole_file(path);
  return bytes.ok() ? bytes.value() : std::string("?");
}

// The bytes of every file in `folder` and below, sorted.
std::vector<std::string> contents_in(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    if (entry.is_regular_file()) found.push_back(bytes_of(entry.path().string()));
  std::sort(found.begin(), found.end());
  return found;
}

bool has(const std::vector<std::string>& found, const std::string& text) {
  return std::find(found.begin(), found.end(), text) != found.end();
}

TEST(TakeBack, ACommitTakenAsideWhileANewerOneLandsIsKeptBesideIt) {
  // x was new. As A's rollback takes x aside, B commits x just before and C
  // just after: B's file is not A's, and cannot go back where C's now is.
  // It stays beside x, named in the error; C's holds x.
  TempDir dir;
  const std::string x = dir.file("x.tsv");
  const std::string y = dir.file("y.tsv");
  ASSERT_TRUE(write_whole_file(y, "old y\n").ok());
  OtherWriter b(x, "B's x\n");
  OtherWriter c(x, "C's x\n");
  bool b_landed = false;
  bool c_due = false;
  Status failed = ok_status();
  {
    fault_injection::Scoped faults(
        [&](Call call, const std::string& from, const std::string& to) {
          if (call == Call::Rename && to == y && from.find(".tmp.") != std::string::npos) return EIO;
          if (call == Call::Rename && from == x && !b_landed) {
            b_landed = b.commit() == "C";
            c_due = true;
          }
          return 0;
        },
        [&] {
          if (std::exchange(c_due, false)) EXPECT_EQ(c.commit(), "C");
        });
    failed = stage_and_commit({x, y}, "A's\n");
  }
  ASSERT_TRUE(b_landed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_whole_file(x).value(), "C's x\n");
  EXPECT_EQ(read_whole_file(y).value(), "old y\n");
  const std::vector<std::string> found = contents_in(dir.path());
  EXPECT_TRUE(has(found, "B's x\n")) << "B's commit was removed";
  EXPECT_FALSE(has(found, "A's\n"));
  EXPECT_NE(failed.error().text.find(".kept."), std::string::npos) << failed.error().text;
}

TEST(TakeBack, ARollbackKilledWithAnotherWritersCommitAsideLeavesIt) {
  // x was new. B commits x between A's look at x and its rename, and A is
  // killed right after the rename: B's file must not lie anywhere the next
  // call clears as A's.
  TempDir dir;
  const std::string x = dir.file("x.tsv");
  const std::string y = dir.file("y.tsv");
  ASSERT_TRUE(write_whole_file(y, "old y\n").ok());
  const pid_t child = ::fork();
  if (child == 0) {
    OtherWriter b(x, "B's x\n");
    bool taken = false;
    fault_injection::Scoped faults(
        [&](Call call, const std::string& from, const std::string& to) {
          if (call == Call::Rename && to == y && from.find(".tmp.") != std::string::npos) return EIO;
          if (call == Call::Rename && from == x && !taken) taken = b.commit() == "C";
          return 0;
        },
        [&] {
          if (taken) ::_exit(9);
        });
    (void)stage_and_commit({x, y}, "A's\n");
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  ASSERT_TRUE(stage_and_commit({y}, "next y\n").ok());
  EXPECT_TRUE(has(contents_in(dir.path()), "B's x\n")) << "B's commit was removed";
  EXPECT_EQ(read_whole_file(y).value(), "next y\n");
}

TEST(TakeBack, WithoutTheExchangeACommitLandingBeforeThePutBackStays) {
  // x had an earlier file; the file system offers no exchange. B commits x
  // just before A's rollback renames at x: B's file keeps x, and A's earlier
  // file does not overwrite it.
  TempDir dir;
  const std::string x = dir.file("x.tsv");
  const std::string y = dir.file("y.tsv");
  ASSERT_TRUE(write_whole_file(x, "old x\n").ok());
  ASSERT_TRUE(write_whole_file(y, "old y\n").ok());
  OtherWriter b(x, "B's x\n");
  bool refused = false;
  bool b_landed = false;
  Status failed = ok_status();
  {
    fault_injection::Scoped faults([&](Call call, const std::string& from, const std::string& to) {
      if (call == Call::Exchange) {
        refused = true;
        return EINVAL;
      }
      if (call == Call::Rename && to == y && from.find(".tmp.") != std::string::npos) return EIO;
      if (refused && !b_landed && call == Call::Rename && (from == x || to == x)) b_landed = b.commit() == "C";
      return 0;
    });
    failed = stage_and_commit({x, y}, "A's\n");
  }
  ASSERT_TRUE(b_landed);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_whole_file(x).value(), "B's x\n");
  EXPECT_EQ(read_whole_file(y).value(), "old y\n");
  EXPECT_FALSE(has(contents_in(dir.path()), "A's\n"));
}

}  // namespace
