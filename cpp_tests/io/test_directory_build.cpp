// A directory replaced as a whole: nothing changes until the commit, a build
// dropped without one leaves no trace but its lock file, a commit swaps the
// files in and keeps entries of other names, and a build refused by the
// file system fails before touching the old directory. The swap is watched
// through the test program's own rename() and renameat2(), which stand in
// for the C library's: they note after every rename whether the directory is
// in place, and can refuse the exchange as a file system without it does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text_io.h"
#include "io/directory_build.h"
#include "test_support.h"

namespace swap_watch {
std::string directory;  // watched when not empty
int renames_leaving_it_missing = 0;
int exchanges = 0;
bool refuse_exchange = false;

void note_rename() {
  std::error_code ignored;
  if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) ++renames_leaving_it_missing;
}
}  // namespace swap_watch

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const int error = errno;
  swap_watch::note_rename();
  errno = error;
  return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if ((flags & RENAME_EXCHANGE) != 0 && swap_watch::refuse_exchange) {
    errno = EINVAL;
    return -1;
  }
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
  static const Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  const int result = real(from_dir, from, to_dir, to, flags);
  const int error = errno;
  if ((flags & RENAME_EXCHANGE) != 0 && result == 0) ++swap_watch::exchanges;
  swap_watch::note_rename();
  errno = error;
  return result;
}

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
  SwapWatch(const std::string& directory, bool refused) {
    swap_watch::directory = directory;
    swap_watch::renames_leaving_it_missing = 0;
    swap_watch::exchanges = 0;
    swap_watch::refuse_exchange = refused;
  }
  ~SwapWatch() {
    swap_watch::directory.clear();
    swap_watch::refuse_exchange = false;
  }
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
    EXPECT_EQ(swap_watch::exchanges, refused ? 0 : 1);
    EXPECT_EQ(swap_watch::renames_leaving_it_missing, refused ? 1 : 0);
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
    {
      SwapWatch watch(targets[0], refused);
      std::vector<DirectoryBuild> builds;
      for (const std::string& target : targets) {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "b.txt"});
        ASSERT_TRUE(build.ok()) << build.error().text;
        test_support::write_text_file(build.value().staged("a.txt"), "new a");
        test_support::write_text_file(build.value().staged("b.txt"), "new b");
        builds.push_back(std::move(build).value());
      }
      ReplacingFiles side;
      Result<std::string> staged = side.add(dir.file("side.tsv"));
      ASSERT_TRUE(staged.ok()) << staged.error().text;
      test_support::write_text_file(staged.value(), "new side");
      for (DirectoryBuild& build : builds) {
        const Status swapped = build.swap_in();
        ASSERT_TRUE(swapped.ok()) << swapped.error().text;
      }
      for (const std::string& target : targets) EXPECT_EQ(read(target + "/b.txt"), "new b") << target;
      ASSERT_FALSE(side.commit().ok());
    }
    // Without the exchange the directory is missing for one rename of the
    // swap and one of the swap back.
    EXPECT_EQ(swap_watch::renames_leaving_it_missing, refused ? 2 : 0);
    for (const std::string& target : targets) {
      EXPECT_EQ(names(target), (std::vector<std::string>{"a.txt", "mine.txt"})) << target;
      EXPECT_EQ(read(target + "/a.txt"), "old a") << target;
    }
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{".clusters.lock", ".results.lock", "clusters", "results", "side.tsv"}));
    EXPECT_EQ(names(dir.file("side.tsv")), std::vector<std::string>{"in_the_way"});
  }
}

}  // namespace
}  // namespace quilvane
