// The lock of an output directory: a call's locks taken before its first
// file in one order, so that no two calls wait for each other in a circle;
// held only by those who may write the directory; fair to a waiting build;
// threads of one process kept apart as processes are; a failed first build
// leaves nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output_fixture.h"
#include "core/logger.h"
#include "outputs/directory_build.h"
#include "outputs/directory_lock.h"
#include "outputs/replacing_files.h"
#include "outputs/same_file.h"
#include "test_support.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using output_fixture::names_in;

std::string contents(const std::string& path) { return output_fixture::read(path); }

// Runs `work` on a thread and waits for it up to `at_most`; where it has
// not ended by then, `unstick` is called (ending whatever holds it up) and
// the thread joined: false then.
bool ends_within(const std::function<void()>& work, std::chrono::seconds at_most,
                 const std::function<void()>& unstick) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    work();
    const std::lock_guard<std::mutex> guard(mutex);
    done = true;
    ended.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> guard(mutex);
    in_time = ended.wait_for(guard, at_most, [&] { return done; });
  }
  if (!in_time) unstick();
  worker.join();
  return in_time;
}

// A child process running `work`, ended by the test where it must be.
pid_t child_doing(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  return child;
}

int exit_code_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

char read_byte(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// A writer of `path`, checked as a step checks its outputs (taking the
// directory's lock), that writes `text` and commits.
Status write_checked(const std::string& path, const std::string& text) {
  Result<CheckedOutputs> checked = check_outputs_apart(std::vector<std::string>{path}, std::vector<std::string>{});
  if (!checked.ok()) return checked.error();
  ReplacingFiles staged;
  QV_TRY(staged.take_resolutions(std::move(checked).value()));
  QV_ASSIGN_OR_RETURN(const int fd, staged.add(path));
  (void)!::write(fd, text.data(), text.size());
  return staged.commit();
}

// A step writing one file into the cluster directory and then one into the
// results (as post_abundance does with a whitelist there), beside a run
// that locks the results and then the cluster directory: the step takes
// both its locks at its check, in the one order, so neither waits for the
// other for ever.
TEST(LockOrder, AStepWritingIntoTwoDirectoriesAndARunLockingBothNeverWaitForEachOther) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  const std::string clusters = dir.file("res_TSS_TES_Clusters");
  for (const std::string& directory : {results, clusters}) {
    fs::create_directory(directory);
    test_support::write_text_file(directory + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  }
  int go[2];
  int taken[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(taken), 0);
  // The run: the results first, then the cluster directory.
  const pid_t run = child_doing([&] {
    ::close(go[1]);
    ::close(taken[0]);
    if (read_byte(go[0]) != 'g') return 2;
    Result<DirectoryLock> first = DirectoryLock::take(results);
    if (!first.ok()) return 3;
    (void)!::write(taken[1], "r", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Result<DirectoryLock> second = DirectoryLock::take(clusters);
    return second.ok() ? 0 : 4;
  });
  ::close(go[0]);
  ::close(taken[1]);

  const std::vector<std::string> outputs{clusters + "/wl.txt", results + "/o.tsv"};
  Result<CheckedOutputs> checked = check_outputs_apart(outputs, std::vector<std::string>{});
  ASSERT_TRUE(checked.ok()) << checked.error().text;
  ReplacingFiles staged;
  ASSERT_TRUE(staged.take_resolutions(std::move(checked).value()).ok());
  Status written = ok_status();
  const bool ended = ends_within(
      [&] {
        Result<int> first = staged.add(outputs[0]);
        if (!first.ok()) {
          written = first.error();
          return;
        }
        (void)!::write(go[1], "g", 1);
        // The run takes the results now where it can.
        pollfd ready{taken[0], POLLIN, 0};
        (void)::poll(&ready, 1, 1000);
        Result<int> second = staged.add(outputs[1]);
        written = second.ok() ? staged.commit() : Status(second.error());
        staged = ReplacingFiles();
      },
      std::chrono::seconds(15), [&] { ::kill(run, SIGKILL); });
  ::close(go[1]);
  const int run_ended = exit_code_of(run);
  ::close(taken[0]);
  EXPECT_TRUE(ended) << "the step and the run waited for each other";
  EXPECT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(run_ended, 0);
}

// One folder under two names: `a_bind`, a bind mount of `w`. A step writes
// into the cluster directory through the mount and into the results through
// `w`, while a run that locks both waits behind a build of the results: the
// step and the run order the two locks by the folders themselves, so neither
// waits for the other for ever.
TEST(LockOrder, OneFolderUnderTwoNamesHasOnePlaceInTheOrder) {
  TempDir dir("lock_order");
  const std::string work = dir.file("w");
  const std::string bound = dir.file("a_bind");
  fs::create_directory(work);
  fs::create_directory(bound);
  // In a mount namespace of the test's own where one can be made, so that
  // the mount goes with the process however it ends.
  if (::unshare(CLONE_NEWNS) == 0) (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount(work.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount can be made here";
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } const unmount{bound};
  const std::string results = work + "/res";
  const std::string clusters = work + "/res_TSS_TES_Clusters";
  for (const std::string& directory : {results, clusters}) {
    fs::create_directory(directory);
    test_support::write_text_file(directory + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  }
  std::optional<DirectoryLock> build;
  {
    Result<DirectoryLock> taken = DirectoryLock::take(results);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    build.emplace(std::move(taken).value());
  }
  const pid_t run = child_doing([&] {
    Result<std::vector<DirectoryLock>> locks = DirectoryLock::take_in_order(
        {{results, LockKind::Exclusive, WhenMissing::Make}, {clusters, LockKind::Exclusive, WhenMissing::Make}});
    return locks.ok() ? 0 : 3;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the run is queued behind the build
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    build.reset();
  });
  Status written = ok_status();
  const bool ended = ends_within(
      [&] {
        const std::vector<std::string> outputs{bound + "/res_TSS_TES_Clusters/wl.txt", results + "/o.tsv"};
        Result<CheckedOutputs> checked = check_outputs_apart(outputs, std::vector<std::string>{});
        if (!checked.ok()) {
          written = checked.error();
          return;
        }
        ReplacingFiles staged;
        written = staged.take_resolutions(std::move(checked).value());
        for (const std::string& output : outputs) {
          if (!written.ok()) return;
          Result<int> fd = staged.add(output);
          written = fd.ok() ? ok_status() : Status(fd.error());
        }
        if (written.ok()) written = staged.commit();
      },
      std::chrono::seconds(15), [&] { ::kill(run, SIGKILL); });
  release.join();
  const int run_ended = exit_code_of(run);
  EXPECT_TRUE(ended) << "the step and the run waited for each other";
  EXPECT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(run_ended, 0);
}

// Writers holding the directory's lock shared, one after another with no
// pause between them, and a build that comes to take it: the build waits
// only for those holding it when it came.
TEST(LockOrder, ABuildWaitsOnlyForTheWritersPresentWhenItCame) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  constexpr int kRounds = 25;
  // Two streams of writers, each holding the lock for 80 ms and taking it
  // again at once; the second starts halfway, so that one always holds it.
  std::vector<pid_t> streams;
  for (int stream = 0; stream < 2; ++stream) {
    streams.push_back(child_doing([&, stream] {
      ::close(held[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(40 * stream));
      const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int round = 0; round < kRounds; ++round) {
        Result<DirectoryLock> lock = DirectoryLock::share(fd, results);
        if (!lock.ok()) return 1;
        (void)!::write(held[1], "+", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
      }
      return 0;
    }));
  }
  ::close(held[1]);
  std::atomic<int> taken{0};
  std::thread counter([&] {
    while (read_byte(held[0]) == '+') ++taken;
  });
  while (taken.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int when_it_came = taken.load();
  Result<DirectoryLock> build = DirectoryLock::take(results);
  const int when_it_got_in = taken.load();
  ASSERT_TRUE(build.ok()) << build.error().text;
  build = DirectoryLock();
  for (const pid_t stream : streams) EXPECT_EQ(exit_code_of(stream), 0);
  counter.join();
  ::close(held[0]);
  // The two holders present, and one that may have come just before the
  // build.
  EXPECT_LE(when_it_got_in - when_it_came, 3) << "of " << 2 * kRounds << " turns";
}

// A thread holding the lock shared takes it again shared (a second set of
// files of one call) while a build waits for its turn: past it, or the
// build would wait for the first hold and the second for the build.
TEST(LockOrder, AThreadHoldingTheLockSharedTakesItAgainPastAWaitingBuild) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  pid_t build = -1;
  bool again = false;
  const bool ended = ends_within(
      [&] {
        const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Result<DirectoryLock> first = DirectoryLock::share(fd, results);
        if (!first.ok()) return;
        build = child_doing([&] { return DirectoryLock::take(results).ok() ? 0 : 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Result<DirectoryLock> second = DirectoryLock::share(fd, results);
        again = second.ok() && second.value().held();
        ::close(fd);
      },
      std::chrono::seconds(10), [&] {
        if (build > 0) ::kill(build, SIGKILL);
      });
  EXPECT_TRUE(ended) << "the second hold waited for the build, which waited for the first";
  EXPECT_TRUE(again);
  ASSERT_GT(build, 0);
  EXPECT_EQ(exit_code_of(build), 0);
}

// A thread of the process holding the directory's lock keeps out another
// thread's writer as it would another process's.
TEST(LockOrder, AnotherThreadsWriterWaitsForTheLockAThreadHolds) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");  // a run's output
  std::optional<DirectoryLock> held;
  {
    Result<DirectoryLock> taken = DirectoryLock::take(results);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
    held.emplace(std::move(taken).value());
  }
  std::atomic<bool> committed{false};
  Status written = ok_status();
  std::thread writer([&] {
    written = write_checked(results + "/summary.tsv", "x\n");
    committed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool committed_while_held = committed.load();
  held.reset();
  writer.join();
  EXPECT_FALSE(committed_while_held);
  EXPECT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(contents(results + "/summary.tsv"), "x\n");
}

// Results copied in without a lock file (or left by an earlier version): a
// writer into them makes the lock file and holds it, so a build waits for
// the writer rather than swapping its folder away.
TEST(LockOrder, AWriterIntoResultsWithoutALockFileStillKeepsABuildOut) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");
  const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<DirectoryLock> writer;
  {
    Result<DirectoryLock> shared = DirectoryLock::share(fd, results);
    ::close(fd);
    ASSERT_TRUE(shared.ok()) << shared.error().text;
    writer.emplace(std::move(shared).value());
  }
  std::atomic<bool> built{false};
  std::thread build([&] { built = DirectoryLock::take(results).ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool built_while_written = built.load();
  writer.reset();
  build.join();
  EXPECT_FALSE(built_while_written);
  EXPECT_TRUE(built.load());
}

// A first build into a missing directory that fails leaves nothing: not the
// directory, nor a lock file beside or inside it.
TEST(LockOrder, AFailedFirstBuildIntoAMissingDirectoryLeavesNothing) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  {
    Result<DirectoryBuild> build = DirectoryBuild::begin(results, {"a.txt"});
    ASSERT_TRUE(build.ok()) << build.error().text;
    test_support::write_text_file(build.value().staged("a.txt"), "new");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  {
    Result<DirectoryLock> lock = DirectoryLock::take(results);
    ASSERT_TRUE(lock.ok()) << lock.error().text;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A build that swaps a new directory in while another waits for the lock:
// the waiter ends up holding the new directory's lock, on the directory now
// at the name, and a writer that waited puts its file there or fails.
TEST(LockOrder, AWaiterOnADirectorySwappedMeanwhileHoldsTheNewOnesLock) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "an earlier directory" : "a first build");
    TempDir dir("lock_order");
    const std::string results = dir.file("res");
    if (existed) {
      fs::create_directory(results);
      test_support::write_text_file(results + "/a.txt", "old");
    }
    std::optional<DirectoryBuild> build;
    {
      Result<DirectoryBuild> begun = DirectoryBuild::begin(results, {"a.txt"});
      ASSERT_TRUE(begun.ok()) << begun.error().text;
      build.emplace(std::move(begun).value());
    }
    std::atomic<bool> waited{false};
    DirectoryLock after;
    std::thread waiter([&] {
      Result<DirectoryLock> lock = DirectoryLock::take(results);
      waited = true;
      if (lock.ok()) after = std::move(lock).value();
    });
    const std::string path = results + "/mine.txt";
    Status written = ok_status();
    std::thread writer([&] {
      written = write_checked(path, "mine\n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(waited.load());
    test_support::write_text_file(build->staged("a.txt"), "new");
    ASSERT_TRUE(build->commit().ok());
    build.reset();
    waiter.join();
    writer.join();
    ASSERT_GE(after.directory_fd(), 0);
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(after.directory_fd(), &held), 0);
    ASSERT_EQ(::stat(results.c_str(), &named), 0);
    EXPECT_TRUE(same_inode(held, named));
    EXPECT_EQ(contents(results + "/a.txt"), "new");
    if (written.ok()) EXPECT_EQ(contents(path), "mine\n");
    else EXPECT_NE(written.error().text.find("replaced by another call"), std::string::npos) << written.error().text;
    std::vector<std::string> left = names_in(dir.path());
    EXPECT_EQ(left, std::vector<std::string>{"res"});
  }
}

// Runs `work` as the user nobody in a child process, which writes 'L' to
// `ready` once `work` returned true and then holds on until `release`
// reads a byte.
pid_t nobody_holding(const std::function<bool()>& work, int ready, int release) {
  return child_doing([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    const bool done = work();
    (void)!::write(ready, done ? "L" : "F", 1);
    (void)read_byte(release);
    return 0;
  });
}

// Root's build of `target` (a.txt written "new") while nobody, in a child,
// holds what `hold` took (and root has done `then`): the build ends at once
// and succeeds.
void expect_build_not_held_by_nobody(const std::string& target, const std::function<bool()>& hold,
                                     const std::function<void()>& then = nullptr) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = nobody_holding(hold, ready[1], release[0]);
  ASSERT_EQ(read_byte(ready[0]), 'L');
  if (then) then();
  Status built = ok_status();
  const bool ended = ends_within(
      [&] {
        Result<DirectoryBuild> build = DirectoryBuild::begin(target, {"a.txt"});
        if (!build.ok()) {
          built = build.error();
          return;
        }
        test_support::write_text_file(build.value().staged("a.txt"), "new");
        built = build.value().commit();
      },
      std::chrono::seconds(10), [&] { ::kill(child, SIGKILL); });
  (void)!::write(release[1], "g", 1);
  (void)exit_code_of(child);
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(ended) << "the build waited for nobody";
  EXPECT_TRUE(built.ok()) << built.error().text;
  EXPECT_EQ(contents(target + "/a.txt"), "new");
}

// Read locks on byte 0 (where a taker's entry says it lives) and byte 1
// (where an earlier version held its lock), from byte `from` on.
bool read_locked(int fd, off_t from) {
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = from;
  range.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// The takers' entries in `directory`.
std::vector<std::string> lock_entries_in(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(directory))
    if (is_lock_entry_name(name)) found.push_back(name);
  return found;
}

// Root's results `results` in `folder`, holding "a.txt": the folder and the
// results 0755, so that other users may read them and not write them.
void make_results_others_may_read(const std::string& folder, const std::string& results) {
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(results.c_str(), 0755), 0);
  test_support::write_text_file(results + "/a.txt", "old");
}

// nobody may read root's 0755 results (shared by `chmod -R a+rX`), not
// write them: whatever nobody opens and holds, an earlier version's lock
// file or the entry a killed taker left, cannot stall or refuse root's
// build, lock or writer.
TEST(LockOrder, AUserWhoMayOnlyReadTheDirectoryCannotHoldItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<bool(const std::string& results)> hold;
  };
  const std::vector<Case> cases = {
      {"the folder itself locked",
       [](const std::string& results) {
         const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY);
         return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
       }},
      {"an earlier version's lock file read-locked",
       [](const std::string& results) {
         const int fd = ::open((results + "/" + kOlderLockFileName).c_str(), O_RDONLY);
         return fd >= 0 && read_locked(fd, 0);
       }},
      {"a killed taker's entry read-locked",
       [](const std::string& results) {
         const std::vector<std::string> left = lock_entries_in(results);
         if (left.size() != 1) return false;
         const int fd = ::open((results + "/" + left[0]).c_str(), O_RDONLY);
         return fd >= 0 && read_locked(fd, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("lock_order");
    const std::string results = dir.file("res");
    ASSERT_NO_FATAL_FAILURE(make_results_others_may_read(dir.path(), results));
    // A taker of root's killed while it held the lock.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t killed = child_doing([&] {
      Result<DirectoryLock> lock = DirectoryLock::take(results);
      (void)!::write(held[1], lock.ok() ? "L" : "F", 1);
      ::pause();
      return 0;
    });
    ASSERT_EQ(read_byte(held[0]), 'L');
    ::kill(killed, SIGKILL);
    EXPECT_EQ(exit_code_of(killed), 128 + SIGKILL);
    ::close(held[0]);
    ::close(held[1]);
    EXPECT_EQ(lock_entries_in(results).size(), 1u);
    // As an earlier version left it: root's, and readable to all after
    // `chmod -R a+rX`.
    test_support::write_text_file(results + "/" + kOlderLockFileName, "");
    ASSERT_EQ(::chmod((results + "/" + kOlderLockFileName).c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(expect_build_not_held_by_nobody(results, [&] { return c.hold(results); }));
    // Root's own killed taker's entry went with the earlier directory, and
    // nothing of the lock's is carried into the new one.
    EXPECT_EQ(names_in(results), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"res"});
  }
}

// nobody takes the lock of results it may write, which then stop being
// open to it for writing (`chmod 755` of a 0777 directory, `chmod 2755` of
// a 2775 one of its group): root's build does not wait for it, since it can
// no longer put anything into the directory.
TEST(LockOrder, AHolderThatMayNoLongerWriteTheDirectoryHoldsNoOneUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    mode_t before;
    gid_t group;
    mode_t after;
    LockKind kind;
  };
  for (const Case& c : {Case{"0777 to 0755, shared", 0777, 0, 0755, LockKind::Shared},
                        Case{"0777 to 0755, exclusive", 0777, 0, 0755, LockKind::Exclusive},
                        Case{"2775 to 2755, its group's", 02775, 65534, 02755, LockKind::Shared}}) {
    SCOPED_TRACE(c.what);
    TempDir dir("lock_order");
    const std::string results = dir.file("res");
    ASSERT_NO_FATAL_FAILURE(make_results_others_may_read(dir.path(), results));
    test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");
    ASSERT_EQ(::chown(results.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(results.c_str(), c.before), 0);
    ASSERT_NO_FATAL_FAILURE(expect_build_not_held_by_nobody(
        results,
        [&] {
          // Held for as long as the child lives.
          if (c.kind == LockKind::Exclusive) {
            Result<DirectoryLock> lock = DirectoryLock::take(results);
            if (!lock.ok()) return false;
            new DirectoryLock(std::move(lock).value());
            return true;
          }
          const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY);
          Result<DirectoryLock> lock = DirectoryLock::share(fd, results);
          if (!lock.ok() || !lock.value().held()) return false;
          new DirectoryLock(std::move(lock).value());
          return true;
        },
        [&] { ASSERT_EQ(::chmod(results.c_str(), c.after), 0); }));
  }
}

// Writers and builds taking one directory's lock over and over, in
// processes and threads: a build never holds it beside anyone, and writers
// hold it only beside writers.
TEST(LockOrder, ExclusiveAndSharedHoldersNeverOverlap) {
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  test_support::write_text_file(results + "/run_stamp", "20260101T000000Z-0\n");
  struct Counts {
    std::atomic<int> builds{0};
    std::atomic<int> writers{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> held{0};
  };
  void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Counts* counts = new (shared) Counts();
  const auto taker = [&](bool building, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      DirectoryLock lock;
      if (building) {
        Result<DirectoryLock> taken = DirectoryLock::take(results);
        if (!taken.ok()) continue;
        lock = std::move(taken).value();
      } else {
        const int fd = ::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Result<DirectoryLock> taken = DirectoryLock::share(fd, results);
        ::close(fd);
        if (!taken.ok()) continue;
        lock = std::move(taken).value();
      }
      std::atomic<int>& mine = building ? counts->builds : counts->writers;
      std::atomic<int>& theirs = building ? counts->writers : counts->builds;
      const int beside = mine.fetch_add(1);
      if (theirs.load() != 0 || (building && beside != 0)) ++counts->overlaps;
      ++counts->held;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (theirs.load() != 0) ++counts->overlaps;
      mine.fetch_sub(1);
    }
  };
  std::vector<pid_t> children;
  for (const bool building : {true, false, true, false})
    children.push_back(child_doing([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back(taker, building != (i == 1), 60);
      for (std::thread& thread : threads) thread.join();
      return 0;
    }));
  for (const pid_t child : children) EXPECT_EQ(exit_code_of(child), 0);
  EXPECT_EQ(counts->overlaps.load(), 0);
  EXPECT_EQ(counts->held.load(), 4 * 2 * 60);
  EXPECT_TRUE(lock_entries_in(results).empty());
  counts->~Counts();
  ::munmap(shared, sizeof(Counts));
}

// In a sticky folder anyone may write, nobody makes the lock file of the
// old form beside a directory first, as every kind of entry (a regular
// file held locked, a link, a pipe, a folder, a socket), before root's
// first build into it: the build goes on at once and succeeds.
TEST(LockOrder, WhatAnotherUserPlantsBesideTheDirectoryHoldsNothingUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<bool(const std::string& lock)> plant;
  };
  const std::vector<Case> cases = {
      {"a regular file, held",
       [](const std::string& lock) {
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
         return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
       }},
      {"a link", [](const std::string& lock) { return ::symlink("/etc/passwd", lock.c_str()) == 0; }},
      {"a pipe", [](const std::string& lock) { return ::mkfifo(lock.c_str(), 0666) == 0; }},
      {"a folder", [](const std::string& lock) { return ::mkdir(lock.c_str(), 0777) == 0; }},
      {"a socket",
       [](const std::string& lock) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, lock.c_str(), sizeof(address.sun_path) - 1);
         return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
       }},
  };
  for (const bool existed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", the directory there" : ", the directory missing"));
      TempDir dir("lock_order");
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const std::string shared = dir.file("s");
      ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
      const std::string annot = shared + "/annot";
      if (existed) ASSERT_EQ(::mkdir(annot.c_str(), 0755), 0);
      ASSERT_NO_FATAL_FAILURE(
          expect_build_not_held_by_nobody(annot, [&] { return c.plant(shared + "/.annot.lock"); }));
    }
  }
}

// A writer of the directory (nobody, in a 0777 folder of root's) puts a hard
// link to root's 0666 file at an earlier version's lock file name: it is
// neither used nor changed, and root's lock is taken as ever.
TEST(LockOrder, AnEarlierLockFileNameIsNeitherUsedNorChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir("lock_order");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string roots = dir.file("notes.txt");
  test_support::write_text_file(roots, "root's");
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  const std::string results = dir.file("res");
  ASSERT_EQ(::mkdir(results.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(results.c_str(), 0777), 0);
  const std::string lock = results + "/" + kOlderLockFileName;
  const pid_t linker = child_doing([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    return ::link(roots.c_str(), lock.c_str()) == 0 ? 0 : 4;
  });
  ASSERT_EQ(exit_code_of(linker), 0);
  {
    Result<DirectoryLock> taken = DirectoryLock::take(results);
    ASSERT_TRUE(taken.ok()) << taken.error().text;
  }
  struct stat status {};
  ASSERT_EQ(::stat(roots.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  EXPECT_EQ(contents(roots), "root's");
}

// Two ways a wait can go wrong that are not another holder's doing, each
// said as what it is: a taker stopped (SIGSTOP, as Ctrl-Z) at the head of
// the queue, while no one holds the lock; and a directory replaced each
// time the lock is taken, which ends the call.
TEST(LockOrder, AWaitNotHeldUpByAHolderSaysWhatHoldsIt) {
  init_logger();
  TempDir dir("lock_order");
  const std::string results = dir.file("res");
  fs::create_directory(results);
  {
    SCOPED_TRACE("a waiter stopped ahead");
    std::optional<DirectoryLock> holder;
    {
      Result<DirectoryLock> taken = DirectoryLock::take(results);
      ASSERT_TRUE(taken.ok());
      holder.emplace(std::move(taken).value());
    }
    const pid_t waiter = child_doing([&] { return DirectoryLock::take(results).ok() ? 0 : 3; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waiting
    ASSERT_EQ(::kill(waiter, SIGSTOP), 0);
    holder.reset();
    std::thread resume([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      ::kill(waiter, SIGCONT);
    });
    testing::internal::CaptureStderr();
    const bool taken = DirectoryLock::take(results).ok();
    const std::string said = testing::internal::GetCapturedStderr();
    resume.join();
    EXPECT_EQ(exit_code_of(waiter), 0);
    EXPECT_TRUE(taken);
    EXPECT_NE(said.find("no one holds its lock, but a call that came for it earlier keeps its turn"),
              std::string::npos)
        << said;
  }
  {
    SCOPED_TRACE("a directory replaced each time");
    std::atomic<bool> stop{false};
    std::atomic<bool> replacing{false};
    std::thread replacer([&] {
      // Each directory put there is held, as a build holds its new one,
      // until the next is in its place.
      std::optional<DirectoryLock> previous;
      for (int round = 0; !stop; ++round) {
        const std::string next = dir.file("next" + std::to_string(round));
        fs::create_directory(next);
        Result<DirectoryLock> held = DirectoryLock::take(next);
        if (!held.ok()) break;
        (void)::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, results.c_str(), RENAME_EXCHANGE);
        previous.emplace(std::move(held).value());
        replacing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    while (!replacing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Result<DirectoryLock> taken = DirectoryLock::take(results);
    stop = true;
    replacer.join();
    ASSERT_FALSE(taken.ok());
    EXPECT_NE(taken.error().text.find("was replaced or removed"), std::string::npos) << taken.error().text;
  }
}

// Results that nobody was let write after their lock was first taken, by
// an access ACL (setfacl -m u:65534:rwx) or by the directory's group (given
// write, or changed to one nobody is in): nobody takes their lock at once,
// as any writer does, and root's build waits for it.
TEST(LockOrder, AUserLetWriteTheDirectoryLaterTakesItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<bool(const std::string& results)> let_write;
  };
  const std::vector<Case> cases = {
      {"its group's",
       [](const std::string& results) {
         return ::chown(results.c_str(), 0, 65534) == 0 && ::chmod(results.c_str(), 0775) == 0;
       }},
      {"an access ACL",
       [](const std::string& results) {
         return std::system(("setfacl -m u:65534:rwx " + results + " 2>/dev/null").c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("lock_order");
    const std::string results = dir.file("res");
    ASSERT_NO_FATAL_FAILURE(make_results_others_may_read(dir.path(), results));
    {
      Result<DirectoryBuild> build = DirectoryBuild::begin(results, {"a.txt"});
      ASSERT_TRUE(build.ok()) << build.error().text;
      test_support::write_text_file(build.value().staged("a.txt"), "new");
      ASSERT_TRUE(build.value().commit().ok());
    }
    if (!c.let_write(results)) GTEST_SKIP() << "no setfacl, or a file system without ACLs";
    int said[2];
    int release[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t nobody = child_doing([&] {
      ::close(said[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
      Result<DirectoryLock> taken = DirectoryLock::take(results);
      const std::string text = taken.ok() ? std::string("L") : taken.error().text;
      (void)!::write(said[1], text.data(), text.size());
      ::close(said[1]);
      (void)read_byte(release[0]);
      return taken.ok() ? 0 : 4;
    });
    ::close(said[1]);
    std::string told;
    for (char byte = 0; ::read(said[0], &byte, 1) == 1;) told += byte;
    ::close(said[0]);
    EXPECT_EQ(told, "L");
    // Held by a writer: root's build waits for it.
    std::atomic<bool> built{false};
    std::thread build([&] { built = DirectoryLock::take(results).ok(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool built_while_held = built.load();
    (void)!::write(release[1], "g", 1);
    build.join();
    EXPECT_EQ(exit_code_of(nobody), 0);
    EXPECT_FALSE(built_while_held);
    EXPECT_TRUE(built.load());
    ::close(release[0]);
    ::close(release[1]);
  }
}

}  // namespace
}  // namespace quilvane
