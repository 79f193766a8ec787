// A directory replaced as a whole: nothing changes until the commit, a build
// dropped without one leaves no trace but its lock file, a commit swaps the
// files in and keeps entries of other names, and a build refused by the
// file system fails before touching the old directory. The swap is watched
// through the test program's own rename() and renameat2(), which stand in
// for the C library's: they note after every rename whether the directory is
// in place, and can refuse the exchange as a file system without it does.
// Other writers' temporary files and kept copies stay with the old
// directory; the lock file is never followed through a link; the staging
// directory is the builder's own until the commit (checked as root against
// the user nobody); every staged file is flushed before the swap, the
// folder after it, and a failed flush stops the commit before any rename.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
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
#include "outputs/directory_build.h"
#include "outputs/replacing_files.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

// The entries of `directory` but its lock file, which every directory a
// build made or replaced holds.
std::vector<std::string> names(const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename() != kDirectoryLockName) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether another open file holds a lock on the lock file at `path`.
bool lock_file_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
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
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"annot"}));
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
              (std::vector<std::string>{"clusters", "results", "side.tsv"}));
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
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
      } else {
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"results"}));
        EXPECT_EQ(read(target + "/a.txt"), "new a");
      }
    }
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

// A child build of `target`, without the exchange, killed between its two
// renames (the old directory aside, the new one not yet in): the child's
// exit status (9 where the kill came).
int killed_between_the_renames(const std::string& target) {
  const pid_t child = ::fork();
  if (child == 0) {
    fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string& to) {
      if (call == fault_injection::Call::Exchange) return EINVAL;
      if ((call == fault_injection::Call::Rename || call == fault_injection::Call::Renameat2) &&
          fs::path(to).filename() == "results" && from.find(".build-") != std::string::npos)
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

TEST(DirectoryBuild, OtherWritersTemporariesAndKeptCopiesStayWithTheOldDirectory) {
  // A writer replacing files inside the old directory in place (another
  // step, not under the lock) has them half way: they must not turn up in
  // the new directory, where its rename would mix its files with the
  // build's; look-alike names of the user's own are carried over.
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
  expected.push_back("a.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(target), expected);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"clusters"}));
}

TEST(DirectoryBuild, TheLockIsACallOfItsOwnAndBuildsWaitForIt) {
  test_support::TempDir dir("directory_build");
  const std::string target = dir.file("clusters");
  fs::create_directory(target);
  const std::string lock_path = target + "/" + kDirectoryLockName;
  const auto held_by_someone = [&lock_path] { return lock_file_held(lock_path); };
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

TEST(DirectoryBuild, ALockFileThatIsNotARegularFileIsRefusedAndNotFollowed) {
  // Planted by another writer of the directory: a link to a file not yet there
  // (opened with O_CREAT it would be created), a link to a file there, a
  // pipe (whose open would wait) and a directory.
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
  for (const Case& plant : cases) {
    SCOPED_TRACE(plant.what);
    test_support::TempDir dir("directory_build");
    const std::string target = dir.file("results");
    fs::create_directory(target);
    test_support::write_text_file(target + "/a.txt", "old a");
    const std::string lock = target + "/" + kDirectoryLockName;
    const std::string victim = dir.file("victim");
    plant.plant(lock, victim);
    const bool victim_existed = fs::exists(victim);
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    ASSERT_FALSE(build.ok());
    EXPECT_EQ(build.error().text.rfind(lock + ": the lock file ", 0), 0u) << build.error().text;
    EXPECT_EQ(fs::exists(victim), victim_existed);
    if (victim_existed) EXPECT_EQ(read(victim), "victim");
    EXPECT_EQ(read(target + "/a.txt"), "old a");
    Result<DirectoryLock> taken = DirectoryLock::take(target);
    EXPECT_FALSE(taken.ok());
  }
}

// Runs `work` in a child process as the user `nobody`; true when it
// exited with 0.
bool as_nobody(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder "shared" in `dir` that anyone may write, sticky as /tmp is.
std::string sticky_folder(const test_support::TempDir& dir) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return shared;
}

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

TEST(DirectoryBuild, AUserWhoCannotMakeTheLockFileLocksTheDirectoryItself) {
  // The user's own directory under a folder of root's where the user may
  // not create the lock file: the lock is taken on the directory, and a
  // build (which takes both) waits for it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir.file("res_TSS_TES_Clusters");
  fs::create_directory(target);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Result<DirectoryLock> lock = DirectoryLock::take(target);
    (void)!::write(held[1], lock.ok() ? "L" : "F", 1);
    char go = 0;
    (void)!::read(release[0], &go, 1);
    ::_exit(lock.ok() ? 0 : 1);
  }
  ::close(held[1]);
  ::close(release[0]);
  char state = 0;
  ASSERT_EQ(::read(held[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');
  std::atomic<bool> begun{false};
  std::thread builder([&] {
    Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
    begun = build.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun.load());
  (void)!::write(release[1], "g", 1);
  builder.join();
  EXPECT_TRUE(begun.load());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  ::close(release[1]);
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
      int renames = 0;
      fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string&) {
        if (call == fault_injection::Call::Fsync) return from == refused ? EIO : 0;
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

// The first entry of `folder` whose name starts with `prefix`, or "".
std::string entry_starting(const std::string& folder, const std::string& prefix) {
  for (const std::string& name : names(folder))
    if (name.rfind(prefix, 0) == 0) return name;
  return {};
}

// A folder "theirs" in `dir` that the user nobody owns, holding root's own
// folder "keep" (with keep/k.txt) beside where root builds: nobody may
// rename any entry in it.
std::string folder_of_nobody(const test_support::TempDir& dir) {
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = dir.file("theirs");
  fs::create_directories(theirs + "/keep");
  test_support::write_text_file(theirs + "/keep/k.txt", "root's");
  EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  return theirs;
}

// As nobody, moves the entry of `folder` named from `prefix` away and puts
// root's folder "keep" under its name.
void swap_keep_in_as_nobody(const std::string& folder, const std::string& prefix) {
  const std::string entry = entry_starting(folder, prefix);
  ASSERT_FALSE(entry.empty()) << prefix;
  ASSERT_TRUE(as_nobody([&] {
    return ::rename((folder + "/" + entry).c_str(), (folder + "/moved").c_str()) == 0 &&
           ::rename((folder + "/keep").c_str(), (folder + "/" + entry).c_str()) == 0;
  }));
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

TEST(DirectoryBuild, AnOldDirectoryIsPutBackOnlyWhereItIsTheLeftoverChecked) {
  // A build killed between its renames left root's old directory aside in a
  // folder of nobody's. As the next build puts it back, nobody swaps root's
  // folder "keep" in under its name: that folder is not made the results.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir dir("directory_build");
  const std::string theirs = folder_of_nobody(dir);
  const std::string target = theirs + "/res";
  const std::string leftover = theirs + "/.res.old-AAAAAA";
  fs::create_directory(leftover);
  test_support::write_text_file(leftover + "/a.txt", "old a");
  bool swapped = false;
  {
    fault_injection::Scoped faults([&](fault_injection::Call call, const std::string& from, const std::string&) {
      if (call == fault_injection::Call::Renameat2 && !swapped && from.find(".res.old-AAAAAA") != std::string::npos) {
        swapped = true;
        swap_keep_in_as_nobody(theirs, ".res.old-AAAAAA");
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
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(held[0]);
      ::close(release[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int lock = ::open((shared + "/.annot.lock").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
      const bool holding = lock >= 0 && ::flock(lock, LOCK_EX) == 0 && ::mkdir(theirs.c_str(), 0755) == 0;
      if (holding) test_support::write_text_file(theirs + "/mine.txt", "nobody's");
      (void)!::write(held[1], holding ? "L" : "F", 1);
      char go = 0;
      (void)!::read(release[0], &go, 1);
      ::_exit(::symlink(theirs.c_str(), target.c_str()) == 0 ? 0 : 1);
    }
    ::close(held[1]);
    ::close(release[0]);
    char state = 0;
    ASSERT_EQ(::read(held[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');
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
    (void)!::write(release[1], "g", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(held[0]);
    ::close(release[1]);
    EXPECT_TRUE(taken) << refusal;
    if (building) EXPECT_EQ(read(target + "/a.txt"), "root's");
    EXPECT_EQ(names(theirs), std::vector<std::string>{"mine.txt"});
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

// The status of `path` (not followed), or a zeroed one where it is missing.
struct stat status_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status = {};
  return status;
}

// Every file below `folder` named `name`, by its path.
std::vector<std::string> files_named(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename() == name && !entry.is_directory()) found.push_back(entry.path().string());
  return found;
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

TEST(DirectoryLock, ALockFileIsOpenOnlyToThoseWhoMayWriteTheDirectory) {
  // Made in root's 0755 directory it is root's alone; in a group's 2775
  // directory the group's too; in nobody's directory nobody's. One
  // of the caller's own made open to all before is closed to them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    mode_t directory_bits;
    uid_t directory_owner;
    bool earlier_open_to_all;
    mode_t lock_bits;
    uid_t lock_owner;
    gid_t lock_group;
  };
  for (const Case& c : {Case{"root's", 0755, 0, false, 0600, 0, 0}, Case{"group", 02775, 0, false, 0660, 0, 5678},
                        Case{"nobody's", 0755, 65534, false, 0600, 65534, 0},
                        Case{"made open before", 0755, 0, true, 0600, 0, 0}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("directory_lock");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string target = dir.file("res");
    fs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), c.directory_owner, c.lock_group), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.directory_bits), 0);
    const std::string lock_path = target + "/" + kDirectoryLockName;
    if (c.earlier_open_to_all) {
      test_support::write_text_file(lock_path, "");
      ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
    }
    {
      Result<DirectoryLock> lock = DirectoryLock::take(target);
      ASSERT_TRUE(lock.ok()) << lock.error().text;
    }
    const struct stat made = status_of(lock_path);
    EXPECT_EQ(made.st_mode & 07777, c.lock_bits);
    EXPECT_EQ(made.st_uid, c.lock_owner);
    EXPECT_EQ(made.st_gid, c.lock_group);
    const bool nobody_may_write = c.directory_owner == 65534;
    EXPECT_EQ(as_nobody([&] {
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }),
              nobody_may_write);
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
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    const int fd = ::open((target + "/" + kDirectoryLockName).c_str(), O_RDWR | O_CREAT, 0600);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool holding = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    (void)!::write(held[1], holding ? "L" : "F", 1);
    char go = 0;
    (void)!::read(release[0], &go, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char state = 0;
  ASSERT_EQ(::read(held[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');
  init_logger();
  const LogLevel before = log_level();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = DirectoryLock::take(target).ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const bool taken_while_held = taken.load();
  (void)!::write(release[1], "g", 1);
  waiter.join();
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(before);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held[0]);
  ::close(release[1]);
  EXPECT_FALSE(taken_while_held);
  EXPECT_TRUE(taken.load());
  const std::string said = "Warning: waiting for " + target + ": another process holds its lock";
  const size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
}

TEST(DirectoryLock, AChildForkedWhileABuildHoldsItsLockDoesNotKeepIt) {
  // A child forked without exec while a build holds its locks lives on
  // after the build is dropped: the lock file and the directory are free.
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
  EXPECT_FALSE(lock_file_held(target + "/" + kDirectoryLockName));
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
