// A directory's lock: a call of its own that builds wait for, held by an
// entry each taker makes in the directory; what others plant at an earlier
// version's lock file name or at an entry's never followed nor counted; a
// wait on it said once; not kept by a child forked while a build holds it;
// the name decided again once the lock is had; and a writer putting a file
// into the directory and a build swapping it take turns.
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
#include <csignal>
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
#include "outputs/directory_lock.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using namespace output_fixture;

// Whether a taker holds the lock of `directory`: a live entry marked
// holding, locked by its maker.
bool lock_held_in(const std::string& directory) {
  for (const std::string& name : names_in(directory)) {
    if (!is_lock_entry_name(name) || name.rfind(".quilvane.hold-", 0) != 0) continue;
    const int fd = ::open((directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

// A child process running `work`, which calls `held(holding)` once it holds
// what it takes: that tells the test and waits until the test lets it go.
// What `work` returns is the child's exit code.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<int(const std::function<void(bool)>& held)>& work) {
    if (::pipe(held_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held_[0]);
      ::close(release_[1]);
      ::_exit(work([this](bool holding) {
        (void)!::write(held_[1], holding ? "L" : "F", 1);
        char go = 0;
        (void)!::read(release_[0], &go, 1);
      }));
    }
    ::close(held_[1]);
    ::close(release_[0]);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  ~HoldingChild() {
    ::close(held_[0]);
    ::close(release_[1]);
  }

  // 'L' once the child holds, 'F' where it could not take what it holds, 0
  // where it ended first.
  char state() {
    char state = 0;
    return ::read(held_[0], &state, 1) == 1 ? state : 0;
  }
  void release() { (void)!::write(release_[1], "g", 1); }
  // The child's wait status, or -1 where it could not be had.
  int wait() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST(DirectoryBuild, TheLockIsACallOfItsOwnAndBuildsWaitForIt) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("clusters");
  fs::create_directory(target);
  const auto held_by_someone = [&target] { return lock_held_in(target); };
  {
    // Through a link to the directory, as a build resolves it.
    fs::create_directory_symlink(target, dir.file("link"));
    Result<DirectoryLock> lock = DirectoryLock::take(dir.file("link"));
    ASSERT_TRUE(lock.ok()) << lock.error().text;
    EXPECT_TRUE(held_by_someone());
  }
  EXPECT_FALSE(held_by_someone());
  Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
  ASSERT_TRUE(build.ok()) << build.error().text;
  EXPECT_TRUE(held_by_someone());
}

TEST(DirectoryBuild, WhatIsPlantedAtALockNameIsNeitherFollowedNorCounted) {
  // Planted by another writer of the directory, at an earlier version's
  // lock file name or at a taker's entry name: a link to a file not yet
  // there (opened with O_CREAT it would be created), a link to a file
  // there, a pipe (whose open would wait) and a directory. None holds the
  // build up, none is followed, and none is carried into the new directory.
  struct Case {
    const char* what;
    std::function<void(const std::string& lock, const std::string& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a missing file", [](const std::string& lock, const std::string& victim) { fs::create_symlink(victim, lock); }},
      {"link to a file",
       [](const std::string& lock, const std::string& victim) {
         test_support::write_text_file(victim, "victim");
         fs::create_symlink(victim, lock);
       }},
      {"pipe", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }},
      {"directory", [](const std::string& lock, const std::string&) { fs::create_directory(lock); }},
  };
  for (const std::string name : {std::string(kOlderLockFileName),
                                 std::string(".quilvane.hold-x-0000000000000001-0000000000000001")}) {
    for (const Case& plant : cases) {
      SCOPED_TRACE(std::string(plant.what) + " at " + name);
      test_support::TempDir dir("directory_build");
      const std::string target = dir.file("results");
      fs::create_directory(target);
      test_support::write_text_file(target + "/a.txt", "old a");
      const std::string lock = target + "/" + name;
      const std::string victim = dir.file("victim");
      plant.plant(lock, victim);
      const bool victim_existed = fs::exists(victim);
      {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
        ASSERT_TRUE(build.ok()) << build.error().text;
        test_support::write_text_file(build.value().staged("a.txt"), "new a");
        ASSERT_TRUE(build.value().commit().ok());
      }
      EXPECT_EQ(fs::exists(victim), victim_existed);
      if (victim_existed) EXPECT_EQ(read(victim), "victim");
      EXPECT_EQ(read(target + "/a.txt"), "new a");
      EXPECT_EQ(names_in(target), std::vector<std::string>{"a.txt"});
    }
  }
}

TEST(DirectoryBuild, AUserWhoMayWriteOnlyTheDirectoryTakesItsLock) {
  // The user's own directory under a folder of root's that the user may
  // not write: the lock is taken inside the directory, and a build waits
  // for it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir.file("res_TSS_TES_Clusters");
  fs::create_directory(target);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  HoldingChild child([&](const std::function<void(bool)>& held) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    Result<DirectoryLock> lock = DirectoryLock::take(target);
    held(lock.ok());
    return lock.ok() ? 0 : 1;
  });
  ASSERT_EQ(child.state(), 'L');
  std::atomic<bool> begun{false};
  std::thread builder([&] {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    begun = build.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun.load());
  child.release();
  builder.join();
  EXPECT_TRUE(begun.load());
  const int status = child.wait();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DirectoryBuild, ALockFileAnotherUserHoldsBesideTheNameHoldsNoBuildUp) {
  // nobody holds a lock file of the old form beside the name in a sticky
  // shared folder: the lock is inside the directory, which only its
  // writers can make or hold, so root builds or locks without waiting.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool building : {true, false}) {
    SCOPED_TRACE(building ? "a build" : "a lock");
    test_support::TempDir dir("directory_build");
    const std::string shared = sticky_folder(dir);
    const std::string target = shared + "/annot";
    const std::string theirs = shared + "/nbdir";
    HoldingChild child([&](const std::function<void(bool)>& held) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
      const int lock = ::open((shared + "/.annot.lock").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
      const bool holding = lock >= 0 && ::flock(lock, LOCK_EX) == 0 && ::mkdir(theirs.c_str(), 0755) == 0;
      if (holding) test_support::write_text_file(theirs + "/mine.txt", "nobody's");
      held(holding);
      return ::symlink(theirs.c_str(), target.c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(child.state(), 'L');
    std::string refusal;
    bool taken = false;
    std::thread waiter([&] {
      if (building) {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
        taken = build.ok();
        if (taken) {
          test_support::write_text_file(build.value().staged("a.txt"), "root's");
          (void)build.value().commit();
        } else {
          refusal = build.error().text;
        }
      } else {
        Result<DirectoryLock> lock = DirectoryLock::take(target);
        taken = lock.ok();
        if (!taken) refusal = lock.error().text;
      }
    });
    waiter.join();
    child.release();
    ASSERT_NE(child.wait(), -1);
    EXPECT_TRUE(taken) << refusal;
    if (building) EXPECT_EQ(read(target + "/a.txt"), "root's");
    EXPECT_EQ(names(theirs), std::vector<std::string>{"mine.txt"});
  }
}

TEST(DirectoryLock, AWaitSaysOnceWhatItWaitsFor) {
  // Another process holds the directory's lock: the lock waits, says once
  // after a couple of seconds that it waits for the directory, and goes on
  // once it is let go.
  test_support::TempDir dir("directory_lock");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir.file("res");
  fs::create_directory(target);
  HoldingChild child([&](const std::function<void(bool)>& held) {
    Result<DirectoryLock> lock = DirectoryLock::take(target);
    held(lock.ok());
    return 0;
  });
  ASSERT_EQ(child.state(), 'L');
  init_logger();
  const LogLevel before = log_level();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = DirectoryLock::take(target).ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const bool taken_while_held = taken.load();
  child.release();
  waiter.join();
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  ASSERT_NE(child.wait(), -1);
  EXPECT_FALSE(taken_while_held);
  EXPECT_TRUE(taken.load());
  const std::string said = "Warning: waiting for " + target + ": another process holds its lock";
  const size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

TEST(DirectoryLock, AChildForkedWhileABuildHoldsItsLockDoesNotKeepIt) {
  // A child forked without exec while a build holds its locks lives on
  // after the build is dropped: the directory's lock is free.
  test_support::TempDir dir("directory_lock");
  const std::string target = dir.file("res");
  fs::create_directory(target);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = -1;
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      char go = 0;
      (void)!::read(release[0], &go, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    test_support::write_text_file(build.value().staged("a.txt"), "new a");
    ASSERT_TRUE(build.value().commit().ok());
  }
  EXPECT_FALSE(lock_held_in(target));
  EXPECT_EQ(names_in(target), std::vector<std::string>{"a.txt"});
  {
    Result<DirectoryLock> again = DirectoryLock::take(target);
    EXPECT_TRUE(again.ok());
  }
  (void)!::write(release[1], "g", 1);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// Waits up to `at_most` for one byte on `fd`; the byte, or 0.
char byte_within(int fd, std::chrono::milliseconds at_most) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, static_cast<int>(at_most.count())) == 1 && ::read(fd, &byte, 1) == 1) return byte;
  return 0;
}

TEST(DirectoryBuild, AWriterPuttingAFileIntoTheDirectoryAndABuildSwappingItTakeTurns) {
  // Another process's set of files writes res/mine.txt while a build
  // replaces res. Where the set's rename would land between the build
  // moving the files of other names over and removing the old directory,
  // the set either waits for the build and fails (the directory it was to
  // write into is gone) or its file is in the new directory; it never
  // reports success with its file removed. The build succeeds and leaves no
  // old directory behind.
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("res");
  fs::create_directory(target);
  test_support::write_text_file(target + "/a.txt", "old a");
  test_support::write_text_file(target + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  // A writer waiting for the lock leaves as soon as it sees the directory
  // swapped out, before the last byte the test sends it.
  struct IgnoredPipe {
    void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnoredPipe() { std::signal(SIGPIPE, before); }
  } const ignored_pipe;
  std::optional<DirectoryBuild> build;
  {
    Result<DirectoryBuild> begun = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_TRUE(begun.ok()) << begun.error().text;
    build.emplace(std::move(begun).value());
  }
  test_support::write_text_file(build->staged("a.txt"), "new a");
  int to_writer[2];
  int from_writer[2];
  ASSERT_EQ(::pipe(to_writer), 0);
  ASSERT_EQ(::pipe(from_writer), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(to_writer[1]);
    ::close(from_writer[0]);
    // At the rename that puts the file in place: said, then let go.
    fault_injection::Scoped pause([&](fault_injection::Call call, const std::string&, const std::string& to) {
      if (call == fault_injection::Call::Rename && fs::path(to).filename() == "mine.txt") {
        (void)!::write(from_writer[1], "R", 1);
        (void)byte_within(to_writer[0], std::chrono::seconds(10));
      }
      return 0;
    });
    ReplacingFiles files;
    Result<TextWriter> text = files.add_text(target + "/mine.txt");
    Status written = text.ok() ? text.value().write("mine") : Status(text.error());
    if (written.ok()) written = text.value().close();
    if (written.ok()) written = files.commit();
    (void)!::write(from_writer[1], "D", 1);
    if (written.ok()) ::_exit(0);
    ::_exit(written.error().text.find("replaced by another call while this one waited") != std::string::npos ? 1 : 2);
  }
  ::close(to_writer[0]);
  ::close(from_writer[1]);
  const bool at_rename = byte_within(from_writer[0], std::chrono::milliseconds(500)) == 'R';
  Status committed = ok_status();
  {
    // The build removing its old directory, the files of other names moved.
    bool released = false;
    fault_injection::Scoped hooks([&](fault_injection::Call call, const std::string& from, const std::string&) {
      if (call == fault_injection::Call::Unlink && from.find("/.res.old-") != std::string::npos && !released) {
        released = true;
        (void)!::write(to_writer[1], "g", 1);
        if (at_rename) (void)byte_within(from_writer[0], std::chrono::milliseconds(500));
      }
      return 0;
    });
    committed = build->commit();
  }
  build.reset();
  (void)!::write(to_writer[1], "g", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(to_writer[1]);
  ::close(from_writer[0]);
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  EXPECT_EQ(read(target + "/a.txt"), "new a");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2);
  if (WEXITSTATUS(status) == 0) EXPECT_EQ(read(target + "/mine.txt"), "mine");
  EXPECT_EQ(entry_starting(dir.path(), ".res.old-"), "");
}

}  // namespace
}  // namespace quilvane
