// What a directory build leaves and removes: a build killed at any point
// leaves nothing once the next one has run, while folders of the caller's
// merely renamed to a leftover's name lose nothing; and the earlier
// directory, which whoever may write it may fill with anything, loses only
// what a build made, so that a folder moved into it keeps the files of
// root's it holds.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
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
using fault_injection::Call;
using output_fixture::as_nobody;
using output_fixture::files_named;
using output_fixture::read;
using output_fixture::users_folder;

constexpr uid_t kNobody = 65534;

// The entries of `folder` whose names begin with `prefix`, sorted.
std::vector<std::string> entries_starting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

const std::vector<std::string> kOwnNames = {"a.txt", "sample"};

// One build of `target` writing `text`: its own a.txt and sample/b.bed, and
// a scratch file of a name it does not own, removed before the commit as a
// run's deferred rows are.
bool build_once(const std::string& target, const std::string& text) {
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, kOwnNames);
  if (!build.ok()) return false;
  test_support::write_text_file(build.value().staged("a.txt"), text);
  fs::create_directory(build.value().staged("sample"));
  test_support::write_text_file(build.value().staged("sample") + "/b.bed", text);
  test_support::write_text_file(build.value().staged("scratch.tmp"), text);
  if (::unlink(build.value().staged("scratch.tmp").c_str()) != 0) return false;
  return build.value().commit().ok();
}

TEST(BuildLeftovers, ASetOfFilesKilledInsideTheDirectoryLeavesNothingInTheNextOne) {
  // A step killed while it wrote a file into the directory leaves its
  // private folder there; the next build puts it right by the step's record
  // rather than carrying it into the new directory, where no record would
  // find it again.
  test_support::TempDir dir("build_leftovers");
  const std::string target = dir.path() + "/res";
  ASSERT_TRUE(build_once(target, "one\n"));
  output_fixture::in_child([&](int) {
    ReplacingFiles staged;
    (void)staged.add(target + "/extra.tsv");
    ::_exit(0);  // as a kill: nothing removed
  });
  ASSERT_EQ(entries_starting(target, "extra.tsv.tmp.").size(), 1u);
  ASSERT_TRUE(build_once(target, "two\n"));
  EXPECT_TRUE(entries_starting(target, "extra.tsv.tmp.").empty());
  EXPECT_TRUE(entries_starting(dir.path(), ".res.").empty());
  EXPECT_EQ(read(target + "/a.txt"), "two\n");
}

// A build of `target` in a child, ended as a kill would at its `n`-th call
// that changes a folder or flushes a file (without the exchange where
// `exchange` is false): 9 where the kill came, 0 where the build ended
// first.
int build_killed_at(const std::string& target, int n, bool exchange) {
  const pid_t child = ::fork();
  if (child == 0) {
    int calls = 0;
    fault_injection::Scoped faults([&](Call call, const std::string&, const std::string&) {
      if (call == Call::Stat) return 0;
      if (!exchange && call == Call::Exchange) return EINVAL;
      if (++calls == n) ::_exit(9);
      return 0;
    });
    ::_exit(build_once(target, "killed") ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A folder of root's with files at a build's names, as anyone who may
// write `folder` could rename one to a leftover's name.
void make_decoy(const std::string& path) {
  fs::create_directories(path + "/sample");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  test_support::write_text_file(path + "/a.txt", "root's a");
  test_support::write_text_file(path + "/sample/b.bed", "root's bed");
  test_support::write_text_file(path + "/scratch.tmp", "root's scratch");
}

// A folder `path` of nobody's holding root's sub/deep.txt (0600 in a 0755
// folder nobody cannot empty).
void make_nobodys_folder_over_roots_file(const std::string& path) {
  ASSERT_TRUE(as_nobody([&] { return ::mkdir(path.c_str(), 0755) == 0; }));
  fs::create_directory(path + "/sub");
  test_support::write_text_file(path + "/sub/deep.txt", "root's");
  ASSERT_EQ(::chmod((path + "/sub/deep.txt").c_str(), 0600), 0);
}

void expect_decoy_whole(const std::string& path) {
  EXPECT_EQ(read(path + "/a.txt"), "root's a") << path;
  EXPECT_EQ(read(path + "/sample/b.bed"), "root's bed") << path;
  EXPECT_EQ(read(path + "/scratch.tmp"), "root's scratch") << path;
}

// Kills a build of `folder`/res at each call in turn (without the exchange
// where `exchange` is false), with decoys of root's at leftovers' names, and
// checks after each that the next build leaves no staging or earlier
// directory beside the results, keeps the user's file and every decoy.
void expect_every_kill_put_right(const std::string& folder, bool exchange) {
  const std::string target = folder + "/res";
  ASSERT_TRUE(build_once(target, "first"));
  const std::vector<std::string> decoys = {".res.build-ZZZZZZ", ".res.old-ZZZZZZ"};
  for (const std::string& decoy : decoys) make_decoy(folder + "/" + decoy);
  int kills = 0;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    const int status = build_killed_at(target, n, exchange);
    if (status == 0) break;
    ASSERT_EQ(status, 9);
    ++kills;
    ASSERT_TRUE(build_once(target, "next"));
    EXPECT_EQ(entries_starting(folder, ".res.build-"), std::vector<std::string>{decoys[0]});
    EXPECT_EQ(entries_starting(folder, ".res.old-"), std::vector<std::string>{decoys[1]});
    for (const std::string& decoy : decoys) expect_decoy_whole(folder + "/" + decoy);
    EXPECT_EQ(read(target + "/a.txt"), "next");
    EXPECT_EQ(read(target + "/sample/b.bed"), "next");
    EXPECT_EQ(read(target + "/mine.txt"), "mine");
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 10);
}

TEST(BuildLeftovers, ABuildKilledAtAnyPointLeavesNothingOnceTheNextHasRun) {
  // Root's builds, into its own directory and into nobody's (which the
  // build hands over), with the exchange and without, are killed at each
  // call in turn; the next build leaves no staging or earlier directory
  // beside the results, keeps the user's file, and two folders of root's
  // renamed to leftovers' names keep every file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const bool nobodys : {false, true}) {
    for (const bool exchange : {true, false}) {
      SCOPED_TRACE(std::string(nobodys ? "nobody's directory" : "root's directory") +
                   (exchange ? ", with the exchange" : ", without the exchange"));
      test_support::TempDir dir("build_leftovers");
      const std::string target = dir.file("res");
      fs::create_directory(target);
      test_support::write_text_file(target + "/mine.txt", "mine");
      if (nobodys) {
        ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown((target + "/mine.txt").c_str(), kNobody, kNobody), 0);
      }
      expect_every_kill_put_right(dir.path(), exchange);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(BuildLeftovers, ABuildKilledOnAFileSystemWithoutUserAttributesLeavesNothing) {
  // On ramfs, which keeps no user attributes (nor birth times), what a
  // killed build left is known all the same.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  test_support::TempDir dir("build_leftovers");
  const std::string mount = dir.file("ramfs");
  fs::create_directory(mount);
  if (::mount("ramfs", mount.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs cannot be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  fs::create_directory(mount + "/res");
  test_support::write_text_file(mount + "/res/mine.txt", "mine");
  expect_every_kill_put_right(mount, /*exchange=*/true);
}

TEST(BuildLeftovers, AFolderMovedIntoTheEarlierDirectoryKeepsRootsFiles) {
  // Root builds into nobody's directory. Once the new one is in, nobody
  // (who owns the earlier one) moves a folder of theirs holding root's
  // sub/deep.txt (0600 in a 0755 folder nobody cannot empty) into the
  // earlier directory under the build's file name, its folder name and a
  // writer's temporary name. The build succeeds, says what it left, and
  // root's files are all there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("build_leftovers");
  const std::string theirs = users_folder(dir, "theirs", kNobody);
  const std::string target = theirs + "/res";
  ASSERT_TRUE(as_nobody([&] { return ::mkdir(target.c_str(), 0755) == 0; }));
  ASSERT_TRUE(build_once(target, "first"));
  const std::vector<std::string> put_in = {"a.txt", "sample", "a.txt.tmp.0123456789abcdef.1.2.3"};
  for (size_t i = 0; i < put_in.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(make_nobodys_folder_over_roots_file(theirs + "/v" + std::to_string(i)));
  }
  init_logger();
  const LogLevel before = log_level();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  Status finished = ok_status();
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, kOwnNames);
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new");
    fs::create_directory(build.value().staged("sample"));
    test_support::write_text_file(build.value().staged("sample") + "/b.bed", "new");
    ASSERT_TRUE(build.value().swap_in().ok());
    const std::vector<std::string> aside = entries_starting(theirs, ".res.old-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string old = theirs + "/" + aside[0];
    ASSERT_TRUE(as_nobody([&] {
      if (::rename((old + "/sample").c_str(), (theirs + "/old_sample").c_str()) != 0) return false;
      if (::unlink((old + "/a.txt").c_str()) != 0) return false;
      for (size_t i = 0; i < put_in.size(); ++i)
        if (::rename((theirs + "/v" + std::to_string(i)).c_str(), (old + "/" + put_in[i]).c_str()) != 0) return false;
      return true;
    }));
    finished = build.value().finish();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  EXPECT_TRUE(finished.ok()) << finished.error().text;
  const std::vector<std::string> deep = files_named(theirs, "deep.txt");
  EXPECT_EQ(deep.size(), put_in.size());
  for (const std::string& path : deep) EXPECT_EQ(read(path), "root's") << path;
  EXPECT_EQ(read(target + "/a.txt"), "new");
  EXPECT_EQ(read(target + "/sample/b.bed"), "new");
  EXPECT_NE(log.find("/.res.old-"), std::string::npos) << log;
  EXPECT_NE(log.find("/sample"), std::string::npos) << log;
}

TEST(BuildLeftovers, AnEarlierDirectoryWithoutRecordsLosesOnlyItsFilesAtTheBuildsNames) {
  // An earlier directory of nobody's that no build recorded (made by hand,
  // copied, or by an earlier version), holding a folder "sample" at the
  // build's folder name. Nobody removes its a.txt and moves root's folder
  // "notes" in its place, or under the build's other folder name "counts".
  // The build replaces the files at its names, enters no folder, and says
  // once what stays aside.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const std::string moved_to : {"a.txt", "counts"}) {
    SCOPED_TRACE(moved_to);
    test_support::TempDir dir("build_leftovers");
    const std::string theirs = users_folder(dir, "theirs", kNobody);
    const std::string target = theirs + "/res";
    ASSERT_TRUE(as_nobody([&] {
      return ::mkdir(target.c_str(), 0755) == 0 && ::mkdir((target + "/sample").c_str(), 0755) == 0;
    }));
    test_support::write_text_file(target + "/a.txt", "old");
    test_support::write_text_file(target + "/sample/b.bed", "old");
    fs::create_directory(target + "/notes");
    test_support::write_text_file(target + "/notes/n.txt", "root's");
    ASSERT_TRUE(as_nobody([&] {
      return ::unlink((target + "/a.txt").c_str()) == 0 &&
             ::rename((target + "/notes").c_str(), (target + "/" + moved_to).c_str()) == 0;
    }));
    init_logger();
    const LogLevel before = log_level();
    set_log_level(LogLevel::Warn);
    testing::internal::CaptureStderr();
    Status committed = ok_status();
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "sample", "counts"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new");
      fs::create_directory(build.value().staged("sample"));
      test_support::write_text_file(build.value().staged("sample") + "/b.bed", "new");
      fs::create_directory(build.value().staged("counts"));
      committed = build.value().commit();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    set_log_level(before);
    ASSERT_TRUE(committed.ok()) << committed.error().text;
    EXPECT_EQ(read(target + "/a.txt"), "new");
    EXPECT_EQ(read(target + "/sample/b.bed"), "new");
    const std::vector<std::string> aside = entries_starting(theirs, ".res.old-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string old = theirs + "/" + aside[0];
    EXPECT_EQ(read(old + "/" + moved_to + "/n.txt"), "root's");
    EXPECT_EQ(read(old + "/sample/b.bed"), "old");
    const size_t warned = log.find("Warning: " + old + " stays");
    EXPECT_NE(warned, std::string::npos) << log;
    EXPECT_EQ(log.find("Warning:", warned + 1), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quilvane
