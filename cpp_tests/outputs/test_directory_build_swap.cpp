// A directory replaced as a whole: nothing changes until the commit, a build
// dropped without one leaves no trace but its lock file, a commit swaps the
// files in and keeps entries of other names (other writers' temporary files
// and kept copies stay with the old directory), a target that is a file is
// refused, the new directory keeps the old one's owner, group and bits, and
// every staged file is flushed before the swap, the folder after it, a failed
// flush stopping the commit before any rename. The swap is watched through
// the test program's own rename() and renameat2(), which stand in for the C
// library's: they note after every rename whether the directory is in place,
// and can refuse the exchange as a file system without it does.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "fault_injection.h"
#include "output_fixture.h"
#include "outputs/build_records.h"
#include "outputs/directory_build.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using namespace output_fixture;

TEST(DirectoryBuild, NothingChangesBeforeTheCommitAndADroppedBuildLeavesNoTrace) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("annot");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "b.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    EXPECT_EQ(read(target + "/a.txt"), "old a");
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"annot"}));
  EXPECT_EQ(names(target), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(target + "/a.txt"), "old a");
}

TEST(DirectoryBuild, ACommitSwapsTheFilesInAndKeepsEntriesOfOtherNames) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("annot");
  fs::create_directories(target + "/notes");
  test_support::write_text_file(target + "/a.txt", "old a");
  test_support::write_text_file(target + "/b.txt", "old b");
  test_support::write_text_file(target + "/mine.txt", "mine");
  Result<DirectoryBuild> build = DirectoryBuild::begin(target + "/", {"a.txt", "b.txt"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  const Status committed = build.value().commit();
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  // b.txt belongs to the build: a build that does not write it drops the old one
  EXPECT_EQ(names(target), (std::vector<std::string>{"a.txt", "mine.txt", "notes"}));
  EXPECT_EQ(read(target + "/a.txt"), "new a");
  EXPECT_EQ(read(target + "/mine.txt"), "mine");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"annot"}));
}

TEST(DirectoryBuild, ATargetThatIsAFileIsRefusedNamingIt) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("annot");
  test_support::write_text_file(target, "a file");
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
  ASSERT_FALSE(build.ok());
  EXPECT_EQ(build.error().kind, ErrorKind::Io);
  EXPECT_EQ(build.error().text.rfind(target + ": ", 0), 0u) << build.error().text;
  EXPECT_EQ(read(target), "a file");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"annot"}));
}

TEST(DirectoryBuild, TheDirectoryIsInPlaceThroughoutACommitWhereTheExchangeIsOffered) {
  // Without the exchange the old directory is renamed aside and the new one
  // in: for that one rename the directory is missing, and the commit still
  // ends with the new files and the foreign ones.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "exchange refused" : "exchange offered");
    test_support::TempDir dir("directory_build");
    const std::string target = dir.file("annot");
    fs::create_directories(target + "/notes");
    test_support::write_text_file(target + "/a.txt", "old a");
    test_support::write_text_file(target + "/mine.txt", "mine");
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    SwapWatch watch(target, refused);
    const Status committed = build.value().commit();
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    EXPECT_EQ(watch.exchanges, refused ? 0 : 1);
    EXPECT_EQ(watch.renames_leaving_it_missing, refused ? 1 : 0);
    EXPECT_EQ(names(target), (std::vector<std::string>{"a.txt", "mine.txt", "notes"}));
    EXPECT_EQ(read(target + "/a.txt"), "new a");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"annot"}));
  }
}

TEST(DirectoryBuild, WhereTheOldDirectoryIsGoneTheNewOneGoesStraightIn) {
  // The directory is removed while the build works: the commit puts the new
  // one in its place; a build dropped after its swap leaves none, as before.
  for (const bool refused : {false, true}) {
    for (const bool dropped : {false, true}) {
      SCOPED_TRACE(std::string(refused ? "exchange refused" : "exchange offered") + (dropped ? ", dropped" : ""));
      test_support::TempDir dir("directory_build");
      const std::string target = dir.file("results");
      fs::create_directory(target);
      test_support::write_text_file(target + "/a.txt", "old a");
      {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
        ASSERT_TRUE(build.ok()) << build.error().text;
        test_support::write_text_file(build.value().staged("a.txt"), "new a");
        fs::remove_all(target);
        SwapWatch watch(target, refused);
        const Status swapped = build.value().swap_in();
        ASSERT_TRUE(swapped.ok()) << swapped.error().text;
        if (!dropped) {
          const Status finished = build.value().finish();
          ASSERT_TRUE(finished.ok()) << finished.error().text;
        }
      }
      if (dropped) {
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
      } else {
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"results"}));
        EXPECT_EQ(read(target + "/a.txt"), "new a");
      }
    }
  }
}

TEST(DirectoryBuild, TheNewDirectoryKeepsTheOwnerGroupAndBitsOfTheOld) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("shared");
  fs::create_directory(target);
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(target.c_str(), 02775), 0);
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  const Status committed = build.value().commit();
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1234u);
  EXPECT_EQ(status.st_gid, 5678u);
  EXPECT_EQ(status.st_mode & 07777, 02775u);
  EXPECT_EQ(read(target + "/a.txt"), "new a");
}

TEST(DirectoryBuild, FilesAtAWritersLeftoverNamesAreCarriedOverAsAnyOther) {
  // Writers keep their temporaries and kept copies in private folders of
  // their own, known by their records: a regular file at such a name in the
  // old directory is no build's (a kept copy a failed rollback named to its
  // user, an earlier version's, a file renamed so), and moves home as any
  // other.
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("clusters");
  fs::create_directory(target);
  const std::vector<std::string> left_by_writers = {
      "a.txt.tmp.0123456789abcdef.4242.987654.0", "a.txt.kept.0123456789abcdef.4242.987654.1",
      "notes.txt.tmp.fedcba9876543210.7.1.12", "notes.txt.kept.0000000000000000.1.0.0",
      "a.txt.done.0123456789abcdef.4242.987654.2"};
  const std::vector<std::string> users = {"a.txt.tmp.mine", "notes.txt", "notes.txt.kept.0123.1.2.3",
                                          "x.tmp.0123456789abcdef.1.2"};
  for (const std::string& name : left_by_writers) test_support::write_text_file(target + "/" + name, "half");
  for (const std::string& name : users) test_support::write_text_file(target + "/" + name, "user");
  test_support::write_text_file(target + "/a.txt", "old a");
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  const Status committed = build.value().commit();
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  std::vector<std::string> expected = users;
  expected.insert(expected.end(), left_by_writers.begin(), left_by_writers.end());
  expected.push_back("a.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(target), expected);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"clusters"}));
}

TEST(DirectoryBuild, TheStagedFilesAreFlushedBeforeTheSwapAndTheFolderAfter) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("results");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "sub"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  const std::string staging = build.value().staging_directory();
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  fs::create_directory(build.value().staged("sub"));
  test_support::write_text_file(build.value().staged("sub") + "/b.txt", "new b");
  fs::create_symlink(dir.file("elsewhere"), build.value().staged("sub") + "/link");
  std::vector<std::string> calls;
  {
    fault_injection::Scoped watch([&](fault_injection::Call call, const std::string& from, const std::string&) {
      if (call == fault_injection::Call::Fsync) calls.push_back("fsync " + from);
      if (call == fault_injection::Call::Exchange) calls.push_back("swap");
      return 0;
    });
    const Status committed = build.value().commit();
    ASSERT_TRUE(committed.ok()) << committed.error().text;
  }
  const auto at = [&calls](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  const auto swap = at("swap");
  ASSERT_LT(swap, static_cast<long>(calls.size()));
  for (const std::string& flushed : {staging + "/a.txt", staging + "/sub/b.txt", staging + "/sub", staging})
    EXPECT_LT(at("fsync " + flushed), swap) << flushed;
  EXPECT_GT(at("fsync " + dir.path()), swap);
  EXPECT_LT(at("fsync " + dir.path()), static_cast<long>(calls.size()));
  EXPECT_EQ(at("fsync " + dir.file("elsewhere")), static_cast<long>(calls.size()));
  EXPECT_EQ(read(target + "/sub/b.txt"), "new b");
}

TEST(DirectoryBuild, AStagedFileThatCannotBeFlushedFailsTheCommitBeforeAnySwap) {
  for (const std::string failing : {"a.txt", ""}) {
    SCOPED_TRACE(failing.empty() ? "the staging directory" : failing);
    test_support::TempDir dir("directory_build");
    const std::string target = dir.file("results");
    fs::create_directory(target);
    test_support::write_text_file(target + "/a.txt", "old a");
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      const std::string staging = build.value().staging_directory();
      test_support::write_text_file(build.value().staged("a.txt"), "new a");
      const std::string refused = failing.empty() ? staging : staging + "/" + failing;
      const std::string records = build_records_folder();
      int renames = 0;
      fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string&) {
        if (call == fault_injection::Call::Fsync) return from == refused ? EIO : 0;
        // (The build's own record, kept elsewhere, is no swap.)
        if (!records.empty() && from.starts_with(records)) return 0;
        ++renames;
        return 0;
      });
      const Status committed = build.value().commit();
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().text, refused + ": Input/output error");
      EXPECT_EQ(renames, 0);
    }
    EXPECT_EQ(read(target + "/a.txt"), "old a");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"results"}));
  }
}

}  // namespace
}  // namespace quilvane
