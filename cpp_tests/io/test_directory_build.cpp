// A directory replaced as a whole: nothing changes until the commit, a build
// dropped without one leaves no trace but its lock file, a commit swaps the
// files in and keeps entries of other names, and a build refused by the
// file system fails before touching the old directory. The swap is watched
// through the test program's own rename() and renameat2(), which stand in
// for the C library's: they note after every rename whether the directory is
// in place, and can refuse the exchange as a file system without it does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/logger.h"
#include "fault_injection.h"
#include "io/directory_build.h"
#include "io/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".annot.lock", "annot"}));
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
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".annot.lock", "annot"}));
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
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".annot.lock", "annot"}));
}

// Watches `directory` until destroyed, the exchange refused when `refused`.
struct SwapWatch {
  SwapWatch(const std::string& directory, bool refused)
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
  int renames_leaving_it_missing = 0;
  int exchanges = 0;
  fault_injection::Scoped scoped;
};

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
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".annot.lock", "annot"}));
  }
}

TEST(DirectoryBuild, BuildsDroppedAfterTheirSwapPutTheOldDirectoriesBack) {
  // Two directories swapped in, then a file that goes in with them cannot be
  // renamed (a directory holds its place): the builds dropped on the way out
  // leave both directories as they were, entries of other names included.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "exchange refused" : "exchange offered");
    test_support::TempDir dir("directory_build");
    const std::vector<std::string> targets = {dir.file("results"), dir.file("clusters")};
    for (const std::string& target : targets) {
      fs::create_directory(target);
      test_support::write_text_file(target + "/a.txt", "old a");
      test_support::write_text_file(target + "/mine.txt", "mine");
    }
    fs::create_directories(dir.file("side.tsv/in_the_way"));
    SwapWatch watch(targets[0], refused);
    {
      std::vector<DirectoryBuild> builds;
      for (const std::string& target : targets) {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "b.txt"});
        ASSERT_TRUE(build.ok()) << build.error().text;
        test_support::write_text_file(build.value().staged("a.txt"), "new a");
        test_support::write_text_file(build.value().staged("b.txt"), "new b");
        builds.push_back(std::move(build).value());
      }
      ReplacingFiles side;
      Result<TextWriter> staged = side.add_text(dir.file("side.tsv"));
      ASSERT_TRUE(staged.ok()) << staged.error().text;
      ASSERT_TRUE(staged->write("new side").ok());
      ASSERT_TRUE(staged->close().ok());
      for (DirectoryBuild& build : builds) {
        const Status swapped = build.swap_in();
        ASSERT_TRUE(swapped.ok()) << swapped.error().text;
      }
      for (const std::string& target : targets) EXPECT_EQ(read(target + "/b.txt"), "new b") << target;
      ASSERT_FALSE(side.commit().ok());
    }
    // Without the exchange the directory is missing for one rename of the
    // swap and one of the swap back.
    EXPECT_EQ(watch.renames_leaving_it_missing, refused ? 2 : 0);
    for (const std::string& target : targets) {
      EXPECT_EQ(names(target), (std::vector<std::string>{"a.txt", "mine.txt"})) << target;
      EXPECT_EQ(read(target + "/a.txt"), "old a") << target;
    }
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{".clusters.lock", ".results.lock", "clusters", "results", "side.tsv"}));
    EXPECT_EQ(names(dir.file("side.tsv")), std::vector<std::string>{"in_the_way"});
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
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{".results.lock"});
      } else {
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".results.lock", "results"}));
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

TEST(DirectoryBuild, AnOldDirectoryThatCannotBePutBackIsLogged) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("results");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  init_logger();
  const LogLevel before = log_level();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  {
    bool armed = false;
    fault_injection::Scoped faults([&armed](fault_injection::Call call, const std::string&, const std::string&) {
      return armed && (call == fault_injection::Call::Exchange || call == fault_injection::Call::Rename) ? EIO : 0;
    });
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    ASSERT_TRUE(build.value().swap_in().ok());
    armed = true;  // the build is dropped before its finish, and cannot swap back
  }
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  EXPECT_NE(log.find(target + ": the earlier directory could not be put back ("), std::string::npos) << log;
  EXPECT_NE(log.find("Input/output error"), std::string::npos) << log;
  EXPECT_NE(log.find("/.results.old-"), std::string::npos) << log;
  EXPECT_EQ(read(target + "/a.txt"), "new a");
}

TEST(DirectoryBuild, ABuildKilledBetweenTheRenamesHasTheOldDirectoryPutBack) {
  // Without the exchange the old directory goes aside before the new one
  // comes in: a kill between the two leaves none in place, and the next
  // build puts the old one back.
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("results");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  const pid_t child = ::fork();
  if (child == 0) {
    fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string& to) {
      if (call == fault_injection::Call::Exchange) return EINVAL;
      if (call == fault_injection::Call::Rename && to == target && from.find(".build-") != std::string::npos)
        ::_exit(9);
      return 0;
    });
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    if (!build.ok()) ::_exit(1);
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    (void)build.value().commit();
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_FALSE(fs::exists(target));
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    EXPECT_EQ(read(target + "/a.txt"), "old a");
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".results.lock", "results"}));
  EXPECT_EQ(names(target), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace quilvane
