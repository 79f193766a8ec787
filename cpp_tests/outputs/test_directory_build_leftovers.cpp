// What killed builds leave: an old directory set aside between the two renames
// is put back by the next build (and stays where that build fails), but only
// where it is the leftover checked; leftover names someone else made are
// never acted on; another user's old directory left aside is named in one
// warning; a folder renamed to a leftover's name loses only the names a build
// makes. A kill is a child process that ends inside one of the test
// program's own renames.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A child build of `target`, without the exchange, killed between its two
// renames (the old directory aside, the new one not yet in): the child's
// exit status (9 where the kill came).
int killed_between_the_renames(const std::string& target) {
  const pid_t child = ::fork();
  if (child == 0) {
    fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string& to) {
      if (call == fault_injection::Call::Exchange) return EINVAL;
      if ((call == fault_injection::Call::Rename || call == fault_injection::Call::Renameat2) &&
          fs::path(to).filename() == fs::path(target).filename() && from.find(".build-") != std::string::npos)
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
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DirectoryBuild, ABuildKilledBetweenTheRenamesHasTheOldDirectoryPutBack) {
  // Without the exchange the old directory goes aside before the new one
  // comes in: a kill between the two leaves none in place, and the next
  // build puts the old one back.
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("results");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  ASSERT_EQ(killed_between_the_renames(target), 9);
  EXPECT_FALSE(fs::exists(target));
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    EXPECT_EQ(read(target + "/a.txt"), "old a");
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"results"}));
  EXPECT_EQ(names(target), std::vector<std::string>{"a.txt"});
}

TEST(DirectoryBuild, LeftoverNamesSomeoneElseMadeAreNeverActedOn) {
  // In a sticky shared folder, nobody makes entries under the names a
  // killed build leaves: a link to a folder of root's (whose files would be
  // moved into the output) and, where the output is missing, a real
  // directory of nobody's (which would be put back as the output and give
  // the build its owner). Neither is touched.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string shared = sticky_folder(dir);
  const std::string victim = dir.file("victim");
  fs::create_directory(victim);
  test_support::write_text_file(victim + "/secret.txt", "root's");
  const std::string annot = shared + "/annot";
  fs::create_directory(annot);
  test_support::write_text_file(annot + "/a.txt", "old a");
  const std::string res = shared + "/res";
  ASSERT_TRUE(as_nobody([&] {
    if (::symlink(victim.c_str(), (shared + "/.annot.old-AAAAAA").c_str()) != 0) return false;
    if (::symlink(victim.c_str(), (shared + "/.annot.build-BBBBBB").c_str()) != 0) return false;
    if (::mkdir((shared + "/.res.old-CCCCCC").c_str(), 0755) != 0) return false;
    test_support::write_text_file(shared + "/.res.old-CCCCCC/planted.txt", "nobody's");
    return true;
  }));
  for (const std::string& target : {annot, res}) {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    const Status committed = build.value().commit();
    ASSERT_TRUE(committed.ok()) << committed.error().text;
  }
  EXPECT_EQ(names(victim), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(names(annot), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(names(res), std::vector<std::string>{"a.txt"});
  struct stat status {};
  ASSERT_EQ(::stat(res.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(read(shared + "/.res.old-CCCCCC/planted.txt"), "nobody's");
  EXPECT_TRUE(fs::is_symlink(shared + "/.annot.old-AAAAAA"));
}

TEST(DirectoryBuild, AnOldDirectoryIsPutBackOnlyWhereItIsTheLeftoverChecked) {
  // A build killed between its renames left root's old directory aside in a
  // folder of nobody's. As the next build puts it back, nobody swaps root's
  // folder "keep" in under its name: that folder is not made the results.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string theirs = folder_of_nobody(dir);
  const std::string target = theirs + "/res";
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  ASSERT_EQ(killed_between_the_renames(target), 9);
  const std::string aside = entry_starting(theirs, ".res.old-");
  ASSERT_FALSE(aside.empty());
  const std::string leftover = theirs + "/" + aside;
  bool swapped = false;
  {
    fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string&) {
      if (call == fault_injection::Call::Renameat2 && !swapped && from.find(aside) != std::string::npos) {
        swapped = true;
        swap_keep_in_as_nobody(theirs, aside);
      }
      return 0;
    });
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    const Status committed = build.value().commit();
    ASSERT_TRUE(committed.ok()) << committed.error().text;
  }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(names(target), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(target + "/a.txt"), "new a");
  EXPECT_EQ(names(leftover), std::vector<std::string>{"k.txt"});
  EXPECT_EQ(read(leftover + "/k.txt"), "root's");
}

TEST(DirectoryBuild, AnotherUsersOldDirectoryLeftAsideIsNamedInOneWarning) {
  // A build of root's over uid 1234's directory was killed after its swap:
  // 1234's old directory is aside. The next build leaves it with its files
  // and says so once, naming it; a staging leftover of 1234's is not an
  // old directory and goes unmentioned.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("res");
  fs::create_directory(target);
  const std::string aside = dir.file(".res.old-AAAAAA");
  const std::string staging = dir.file(".res.build-BBBBBB");
  for (const std::string& leftover : {aside, staging}) {
    fs::create_directory(leftover);
    test_support::write_text_file(leftover + "/mine.txt", "1234's");
    ASSERT_EQ(::chown(leftover.c_str(), 1234, 1234), 0);
  }
  init_logger();
  const LogLevel before = log_level();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    ASSERT_TRUE(build.value().commit().ok());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  const std::string warning = "Warning: " + aside + " is named as an earlier ";
  const size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("belongs to uid 1234, another user: it is left as it is"), std::string::npos) << log;
  EXPECT_EQ(log.find(".res.build-"), std::string::npos) << log;
  for (const std::string& leftover : {aside, staging}) EXPECT_EQ(read(leftover + "/mine.txt"), "1234's");
}

TEST(DirectoryBuild, AFolderRenamedToALeftoversNameLosesOnlyTheNamesABuildMakes) {
  // In nobody's folder, nobody renames root's folder "keep" (a.txt, the
  // build's own name; model.json; sub/b.txt; sample/b.bed under the build's
  // folder name "sample") to the name of a killed build's staging directory
  // or old directory. The next build removes its own file a.txt from it at
  // most, follows into nothing, and leaves every other file of root's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const std::string leftover : {".res.build-ABCDEF", ".res.old-ABCDEF"}) {
    SCOPED_TRACE(leftover);
    test_support::TempDir dir("directory_build");
    const std::string theirs = folder_of_nobody(dir);
    const std::string target = theirs + "/res";
    fs::create_directory(target);
    test_support::write_text_file(target + "/a.txt", "old a");
    fs::create_directories(theirs + "/keep/sub");
    fs::create_directories(theirs + "/keep/sample");
    test_support::write_text_file(theirs + "/keep/a.txt", "root's a");
    test_support::write_text_file(theirs + "/keep/model.json", "{}");
    test_support::write_text_file(theirs + "/keep/sub/b.txt", "root's b");
    test_support::write_text_file(theirs + "/keep/sample/b.bed", "root's bed");
    ASSERT_TRUE(as_nobody([&] {
      return ::rename((theirs + "/keep").c_str(), (theirs + "/" + leftover).c_str()) == 0;
    }));
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "sample"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new a");
      const Status committed = build.value().commit();
      ASSERT_TRUE(committed.ok()) << committed.error().text;
    }
    EXPECT_EQ(read(target + "/a.txt"), "new a");
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"model.json", "{}"}, {"b.txt", "root's b"}, {"b.bed", "root's bed"}}) {
      const std::vector<std::string> found = files_named(theirs, name);
      ASSERT_EQ(found.size(), 1u) << name;
      EXPECT_EQ(read(found[0]), text);
    }
  }
}

TEST(DirectoryBuild, AKillBetweenTheRenamesThenAFailedBuildLeavesTheOldDirectoryInPlace) {
  // Without the exchange, a build is killed with the old directory aside and
  // none in place. A run then makes an empty directory at the name before
  // its build (to check its other outputs against it), and that build
  // fails: the old directory is put back first, and stays.
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("results");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  test_support::write_text_file(target + "/mine.txt", "mine");
  ASSERT_EQ(killed_between_the_renames(target), 9);
  ASSERT_FALSE(fs::exists(target));
  fs::create_directory(target);
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "failed a");
  }
  EXPECT_EQ(names(target), (std::vector<std::string>{"a.txt", "mine.txt"}));
  EXPECT_EQ(read(target + "/a.txt"), "old a");
  EXPECT_EQ(read(target + "/mine.txt"), "mine");
}

// One build of `target` with its own a.txt and folder sample/b.bed.
Status build_with_sample(const std::string& target, const std::string& text) {
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "sample"});
  if (!build.ok()) return build.error();
  test_support::write_text_file(build.value().staged("a.txt"), text);
  fs::create_directory(build.value().staged("sample"));
  test_support::write_text_file(build.value().staged("sample") + "/b.bed", text);
  return build.value().commit();
}

// The extended attribute `name` of `path`, or "" where it has none.
std::string attribute(const std::string& path, const std::string& name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
}

bool set_attribute(const std::string& path, const std::string& name, const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

TEST(DirectoryBuild, AFolderCopiedFromAnotherBuildIsNotTakenForThisBuilds) {
  // The user copies (cp -a, attributes and all) the sample folder of one
  // build's directory into another's, with a file of theirs in it. The
  // next build of the second keeps that file.
  test_support::TempDir dir("directory_build");
  const std::string first = dir.file("first");
  const std::string second = dir.file("second");
  ASSERT_TRUE(build_with_sample(first, "one").ok());
  ASSERT_TRUE(build_with_sample(second, "two").ok());
  ASSERT_EQ(std::system(("cp -a " + first + "/sample " + second + "/sample/copied").c_str()), 0);
  test_support::write_text_file(second + "/sample/copied/mine.txt", "mine");
  const Status built = build_with_sample(second, "three");
  ASSERT_TRUE(built.ok()) << built.error().text;
  EXPECT_EQ(read(second + "/sample/b.bed"), "three");
  const std::vector<std::string> mine = files_named(dir.path(), "mine.txt");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(read(mine[0]), "mine");
}

TEST(DirectoryBuild, ForgedLeftoverMarksMakeABuildRemoveNothing) {
  // In nobody's folder, root's folder proj (open to all) holds results of a
  // build of root's. Nobody makes a folder at a staging directory's name,
  // marks it and proj as a build marks its own (with the mark read from
  // root's results) and moves proj into it. Root's next build removes none
  // of proj's files, which nobody could not remove.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string theirs = folder_of_nobody(dir);
  const std::string proj = theirs + "/proj";
  fs::create_directory(proj);
  ASSERT_EQ(::chmod(proj.c_str(), 0777), 0);
  ASSERT_TRUE(build_with_sample(proj + "/res", "root's").ok());
  const std::string target = theirs + "/res";
  ASSERT_TRUE(build_with_sample(target, "first").ok());
  const std::string token = attribute(proj + "/res", "user.quilvane.build");
  const std::string forged = theirs + "/.res.build-ABCDEF";
  ASSERT_TRUE(as_nobody([&] {
    return ::mkdir(forged.c_str(), 0777) == 0 && ::chmod(forged.c_str(), 0777) == 0 &&
           set_attribute(forged, "user.quilvane.leftover", "new:res") &&
           set_attribute(forged, "user.quilvane.build", token) && set_attribute(proj, "user.quilvane.build", token) &&
           ::rename(proj.c_str(), (forged + "/proj").c_str()) == 0;
  }));
  const Status built = build_with_sample(target, "second");
  ASSERT_TRUE(built.ok()) << built.error().text;
  EXPECT_EQ(read(forged + "/proj/res/a.txt"), "root's");
  EXPECT_EQ(read(forged + "/proj/res/sample/b.bed"), "root's");
}

TEST(DirectoryBuild, AForgedEarlierDirectoryNeverBecomesOrFeedsTheOutput) {
  // In a sticky folder, nobody makes a folder of theirs at an earlier
  // directory's name, marked as a build marks the one it puts aside, with
  // a file in it. Root's build into its output, missing or there, neither
  // takes that folder as the output nor moves nobody's file into it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool output_exists : {false, true}) {
    SCOPED_TRACE(output_exists ? "the output there" : "the output missing");
    test_support::TempDir dir("directory_build");
    const std::string shared = sticky_folder(dir);
    const std::string annot = shared + "/annot";
    if (output_exists) ASSERT_TRUE(build_with_sample(annot, "first").ok());
    const std::string forged = shared + "/.annot.old-ABCDEF";
    ASSERT_TRUE(as_nobody([&] {
      if (::mkdir(forged.c_str(), 0777) != 0 || ::chmod(forged.c_str(), 0777) != 0) return false;
      test_support::write_text_file(forged + "/planted.txt", "nobody's");
      return set_attribute(forged, "user.quilvane.leftover", "old:.annot.old-ABCDEF");
    }));
    const Status built = build_with_sample(annot, "second");
    ASSERT_TRUE(built.ok()) << built.error().text;
    struct stat status {};
    ASSERT_EQ(::stat(annot.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(names(annot), (std::vector<std::string>{"a.txt", "sample"}));
    EXPECT_EQ(read(forged + "/planted.txt"), "nobody's");
  }
}

}  // namespace
}  // namespace quilvane
