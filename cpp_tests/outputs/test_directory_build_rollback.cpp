// Builds dropped after their swap put the old directories back, with the
// exchange or without it, where the old or the new directory has gone
// meanwhile too; an old directory that cannot be put back is named in the
// log; a dropped build removes the directory it made and no other.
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
#include "outputs/directory_build.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using namespace output_fixture;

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
              (std::vector<std::string>{"clusters", "results", "side.tsv"}));
    EXPECT_EQ(names(dir.file("side.tsv")), std::vector<std::string>{"in_the_way"});
  }
}

TEST(DirectoryBuild, WhereTheNewDirectoryIsGoneADroppedBuildPutsTheOldOneBack) {
  // The new directory is removed after its swap and the build is dropped:
  // the old one goes back to its name, with or without the exchange, and
  // nothing is left aside.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "exchange refused" : "exchange offered");
    test_support::TempDir dir("directory_build");
    const std::string target = dir.file("results");
    fs::create_directory(target);
    test_support::write_text_file(target + "/a.txt", "old a");
    SwapWatch watch(target, refused);
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new a");
      const Status swapped = build.value().swap_in();
      ASSERT_TRUE(swapped.ok()) << swapped.error().text;
      fs::remove_all(target);
    }
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"results"}));
    EXPECT_EQ(read(target + "/a.txt"), "old a");
  }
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
      return armed && (call == fault_injection::Call::Exchange || call == fault_injection::Call::Rename ||
                       call == fault_injection::Call::Renameat2)
                 ? EIO
                 : 0;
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

TEST(DirectoryBuild, ADroppedBuildRemovesTheDirectoryItMadeAndNoOther) {
  // Made by the build and still empty, the directory goes with a build that
  // fails; one that was there before stays, empty or not.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "there before" : "made by the build");
    test_support::TempDir dir("directory_build");
    const std::string target = dir.file("annot");
    if (existed) fs::create_directory(target);
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new a");
    }
    EXPECT_EQ(names(dir.path()), existed ? (std::vector<std::string>{"annot"})
                                         : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quilvane
