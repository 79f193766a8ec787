// A directory replaced as a whole: nothing changes until the commit, a build
// dropped without one leaves no trace but its lock file, a commit swaps the
// files in and keeps entries of other names, and a build refused by the
// file system fails before touching the old directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/directory_build.h"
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

}  // namespace
}  // namespace quilvane
