// Building beside other users (checked as root against the user nobody): the
// staging directory is the builder's own until the commit, another user's
// link at the directory's name is refused before any work, a folder swapped
// in under a staging or old directory's name is neither emptied nor removed,
// and what a build makes inside another user's directory is handed over to
// that user, only what the build made, while the staging directory is still
// the builder's alone.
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

TEST(DirectoryBuild, RootWritingAnotherUsersDirectoryKeepsTheStagingDirectoryItsOwnUntilTheCommit) {
  // A sticky world-writable folder as /tmp is, holding the results of the
  // user nobody and the lock file of nobody's earlier build (which a
  // kernel with fs.protected_regular refuses to open with O_CREAT, even to
  // root). While root builds, nobody can neither read nor plant anything in
  // the staging directory; the new directory is nobody's once complete.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string shared = sticky_folder(dir);
  const std::string target = shared + "/results";
  ASSERT_TRUE(as_nobody([&] {
    if (::mkdir(target.c_str(), 0755) != 0) return false;
    const int fd = ::open((shared + "/.results.lock").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    ::close(fd);
    test_support::write_text_file(target + "/mine.txt", "mine");
    return true;
  }));
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  const std::string staging = build.value().staging_directory();
  struct stat status {};
  ASSERT_EQ(::stat(staging.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const std::string elsewhere = dir.file("elsewhere");
  EXPECT_FALSE(as_nobody([&] {
    const bool planted = ::symlink(elsewhere.c_str(), (staging + "/a.txt").c_str()) == 0;
    const bool listed = ::opendir(staging.c_str()) != nullptr;
    return planted || listed;
  }));
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  EXPECT_FALSE(fs::exists(elsewhere));
  const Status committed = build.value().commit();
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(read(target + "/a.txt"), "new a");
  EXPECT_EQ(read(target + "/mine.txt"), "mine");
}

TEST(DirectoryBuild, AnotherUsersLinkAtTheDirectorysNameIsRefusedBeforeAnyWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder of root's" : "a folder of nobody's");
    test_support::TempDir dir("directory_build");
    const std::string shared = sticky_folder(dir);
    if (!sticky) {
      ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    }
    const std::string victim = dir.file("root_only");
    fs::create_directory(victim);
    test_support::write_text_file(victim + "/a.txt", "root's");
    const std::string link = shared + "/res";
    ASSERT_TRUE(as_nobody([&] { return ::symlink(victim.c_str(), link.c_str()) == 0; }));
    const std::string refusal = link + ": a symbolic link of user nobody (uid 65534), another user, which is never "
                                       "followed: only the caller's own links and root's are";
    Result<DirectoryBuild> build = DirectoryBuild::begin(link, {"a.txt"});
    ASSERT_FALSE(build.ok());
    EXPECT_EQ(build.error().text, refusal);
    Result<DirectoryLock> lock = DirectoryLock::take(link);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().text, refusal);
    EXPECT_EQ(names(victim), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read(victim + "/a.txt"), "root's");
    EXPECT_EQ(names(shared), std::vector<std::string>{"res"});
  }
}

TEST(DirectoryBuild, AFolderSwappedInUnderAStagingOrOldDirectorysNameIsNeitherEmptiedNorRemoved) {
  // In a folder of nobody's, nobody puts root's own folder under the name
  // of the directory a build is about to remove: the staging directory of
  // a dropped build, the new directory a swap back moves aside, the old
  // directory once the new one is in. The build removes only what it made
  // or swapped out, so root's folder keeps its file and stays out of the
  // results.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  enum class Moment { Dropped, SwappedBack, Finished };
  for (const Moment moment : {Moment::Dropped, Moment::SwappedBack, Moment::Finished}) {
    SCOPED_TRACE(moment == Moment::Dropped ? "dropped" : moment == Moment::SwappedBack ? "swapped back" : "finished");
    test_support::TempDir dir("directory_build");
    const std::string theirs = folder_of_nobody(dir);
    const std::string target = theirs + "/res";
    fs::create_directory(target);
    test_support::write_text_file(target + "/a.txt", "old a");
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new a");
      if (moment == Moment::Dropped) {
        swap_keep_in_as_nobody(theirs, ".res.build-");
      } else {
        ASSERT_TRUE(build.value().swap_in().ok());
        if (moment == Moment::Finished) {
          swap_keep_in_as_nobody(theirs, ".res.old-");
          (void)build.value().finish();
        } else {
          // Right after the exchange that puts the new directory aside.
          bool exchanged = false;
          fault_injection::Scoped watch(
              [&exchanged](fault_injection::Call call, const std::string&, const std::string&) {
                exchanged = exchanged || call == fault_injection::Call::Exchange;
                return 0;
              },
              [&] {
                if (std::exchange(exchanged, false)) swap_keep_in_as_nobody(theirs, ".res.old-");
              });
          (void)build.value().swap_back();
        }
      }
    }
    const std::string kept = entry_starting(theirs, moment == Moment::Dropped ? ".res.build-" : ".res.old-");
    EXPECT_FALSE(kept.empty()) << "root's folder was removed";
    if (!kept.empty()) EXPECT_EQ(names(theirs + "/" + kept), std::vector<std::string>{"k.txt"});
    EXPECT_EQ(read(theirs + "/" + kept + "/k.txt"), "root's");
    EXPECT_EQ(names(target), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read(target + "/a.txt"), moment == Moment::Finished ? "new a" : "old a");
  }
}

TEST(DirectoryBuild, WhatABuildMakesInsideAnotherUsersDirectoryIsThatUsers) {
  // Root builds into uid 1234's directory: the new directory and every
  // folder and file made inside it are 1234's, so that 1234 can rewrite
  // them next.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("clusters");
  fs::create_directory(target);
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "sample"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  fs::create_directories(build.value().staged("sample") + "/deeper");
  test_support::write_text_file(build.value().staged("sample") + "/x_tes.bed", "bed");
  fs::create_symlink("x_tes.bed", build.value().staged("sample") + "/link");
  const Status committed = build.value().commit();
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  for (const std::string& path : {target, target + "/a.txt", target + "/sample", target + "/sample/deeper",
                                  target + "/sample/x_tes.bed", target + "/sample/link"}) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_uid, 1234u) << path;
    EXPECT_EQ(status.st_gid, 5678u) << path;
  }
}

TEST(DirectoryBuild, OnlyWhatTheBuildMadeIsHandedOverWhileTheStagingDirectoryIsItsAlone) {
  // Root builds into nobody's directory, in nobody's folder, which also
  // holds root's 0600 file. After each fchown of the commit nobody tries to
  // move that file into the staging directory and its "sample" folder:
  // while anything is still to be handed over they are root's alone, so the
  // file stays root's, unread. A file the build made with a second link is
  // not handed over either.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string theirs = folder_of_nobody(dir);
  const std::string target = theirs + "/res";
  ASSERT_TRUE(as_nobody([&] { return ::mkdir(target.c_str(), 0755) == 0; }));
  const std::string secret = theirs + "/root_secret";
  test_support::write_text_file(secret, "root's");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt", "b.txt", "sample"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  const std::string staging = build.value().staging_directory();
  test_support::write_text_file(build.value().staged("a.txt"), "new a");
  test_support::write_text_file(build.value().staged("b.txt"), "new b");
  fs::create_directory(build.value().staged("sample"));
  test_support::write_text_file(build.value().staged("sample") + "/x_tes.bed", "bed");
  ASSERT_EQ(::link(build.value().staged("b.txt").c_str(), (build.value().staged("sample") + "/b_too.txt").c_str()), 0);
  int handed_over = 0;
  int planted = 0;
  {
    fault_injection::Scoped watch(
        [&](fault_injection::Call call, const std::string&, const std::string&) {
          handed_over += call == fault_injection::Call::Fchown ? 1 : 0;
          return 0;
        },
        [&, builder = ::getpid()] {
          // Only the build's own calls: nobody's renames, in a child, are not watched.
          if (::getpid() != builder || !fs::exists(secret)) return;
          for (const std::string& into : {staging, staging + "/sample"})
            if (as_nobody([&] { return ::rename(secret.c_str(), (into + "/root_secret").c_str()) == 0; })) ++planted;
        });
    const Status committed = build.value().commit();
    ASSERT_TRUE(committed.ok()) << committed.error().text;
  }
  EXPECT_GT(handed_over, 3);
  const std::vector<std::string> secrets = files_named(theirs, "root_secret");
  ASSERT_EQ(secrets.size(), 1u);
  const struct stat kept = status_of(secrets[0]);
  EXPECT_EQ(kept.st_uid, 0u) << secrets[0] << " after " << planted << " plants";
  EXPECT_EQ(kept.st_mode & 07777, 0600u);
  EXPECT_EQ(read(secrets[0]), "root's");
  for (const std::string& path : {target, target + "/a.txt", target + "/sample", target + "/sample/x_tes.bed"})
    EXPECT_EQ(status_of(path).st_uid, 65534u) << path;
  for (const std::string& path : {target + "/b.txt", target + "/sample/b_too.txt"})
    EXPECT_EQ(status_of(path).st_uid, 0u) << path;
}

}  // namespace
}  // namespace quilvane
