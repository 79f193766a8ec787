// The platform layers: errors, logger records, the worker pool and the
// registry of run-database handles.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdlib.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/logger.h"
#include "core/pool.h"
#include "python/handle_registry.h"

using namespace quilvane;

// Tests the platform layers through their public calls: errors become text and pass up through
// Result, log records get their layout, the worker pool splits and times work, handles keep
// databases alive, and environment variables switch diagnostics. Several of these are
// process-wide: the global pool is made once, and the log level and environment outlast a test.
// That is why the global pool check runs in a child process and the environment test uses scoped
// guards.
TEST(CoreError, MessagesOfEveryKind) {
  struct Case {
    ErrorKind kind;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {ErrorKind::BamSamIo, "x", "BAM/SAM I/O error: x"},
      {ErrorKind::ParquetIo, "x", "Parquet I/O error: x"},
      {ErrorKind::InvalidStrand, "*", "Invalid strand: *"},
      {ErrorKind::InvalidPositionType, "mid", "Invalid position type: mid. Expected 'start' or 'end'"},
      {ErrorKind::DatabaseIntegrity, "x", "Database integrity error: x"},
      {ErrorKind::Configuration, "x", "Configuration error: x"},
      {ErrorKind::ReadQc, "x", "Read QC failure: x"},
      {ErrorKind::NoMatchingGene, "", "No matching gene found for transcript"},
      {ErrorKind::Arrow, "Invalid: y", "Arrow error: Invalid: y"},
      {ErrorKind::Parquet, "z", "Parquet IO error: z"},
      {ErrorKind::Io, "No such file", "IO error: No such file"},
      {ErrorKind::Hts, "Failed", "HTS error: Failed"},
      {ErrorKind::ParquetFile, "as is", "as is"},
      {ErrorKind::FileTooLarge, "/x: too large", "IO error: /x: too large"},
      {ErrorKind::NotRegularFile, "/x: a pipe", "IO error: /x: a pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_core_error(CoreError::make(c.kind, c.text)), c.message);
  EXPECT_EQ(format_core_error(CoreError::from_errno(ENOENT, "/x")), "IO error: /x: No such file or directory");
}

namespace {
Result<int> half(int value) {
  if (value % 2 != 0) return CoreError::make(ErrorKind::Configuration, "odd");
  return value / 2;
}
// quarter(8) goes through 4 to 2. quarter(6) gets 3 from the first half, then the second fails on
// the odd 3, and the macro returns that error from quarter before q exists.
Result<int> quarter(int value) {
  QV_ASSIGN_OR_RETURN(int h, half(value));
  QV_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}
}  // namespace

TEST(CoreError, ResultPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto failed = quarter(6);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()), "Configuration error: odd");
}

TEST(Logger, RecordFormat) {
  const std::time_t when = 1700000000;  // 2023-11-14T22:13:20Z
  // Level names are padded to five characters so that messages line up with ERROR; later lines of
  // a message are indented by four spaces instead of repeating the header.
  EXPECT_EQ(format_log_record(LogLevel::Info, "hello", when, false), "[2023-11-14T22:13:20Z INFO ] hello\n");
  EXPECT_EQ(format_log_record(LogLevel::Warn, "w", when, false), "[2023-11-14T22:13:20Z WARN ] w\n");
  EXPECT_EQ(format_log_record(LogLevel::Error, "e", when, false), "[2023-11-14T22:13:20Z ERROR] e\n");
  EXPECT_EQ(format_log_record(LogLevel::Debug, "a\nb\nc", when, false),
            "[2023-11-14T22:13:20Z DEBUG] a\n    b\n    c\n");
  // Looks only for an escape sequence and the padded level, so the colours can change without
  // breaking the test.
  const std::string coloured = format_log_record(LogLevel::Info, "m", when, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("INFO "), std::string::npos);
}

TEST(Logger, VerbosityLevels) {
  EXPECT_EQ(log_level_from_verbosity(0), LogLevel::Warn);
  EXPECT_EQ(log_level_from_verbosity(1), LogLevel::Info);
  EXPECT_EQ(log_level_from_verbosity(2), LogLevel::Debug);
  // Verbosities past 2 stay at Debug.
  EXPECT_EQ(log_level_from_verbosity(5), LogLevel::Debug);
  // The level is global and is not put back, so later tests in the same process run at Info.
  set_log_level(LogLevel::Info);
  EXPECT_TRUE(log_enabled(LogLevel::Warn));
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
}

// The process-wide pool is made once per process, so the checks run in a
// fresh one: a test before this one in the same process may have made it.
namespace {
void first_request_fixes_the_size() {
  // A request for 0 threads yields 1, and the later request for 6 reports the existing size
  // instead of resizing the pool. The order of the calls is the point of the check.
  const bool fixed = request_global_pool(0) == 1 && request_global_pool(6) == 1 && global_pool().size() == 1;
  // Leaves at once, without running static destructors or exit handlers while pool threads exist.
  // The exit code carries the result to the parent.
  std::_Exit(fixed ? 0 : 1);
}
}  // namespace

TEST(Pool, FirstRequestFixesTheSize) {
  // This style runs the test binary anew for the child instead of just forking, so no pool from an
  // earlier test is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_request_fixes_the_size(), ::testing::ExitedWithCode(0), "");
}

TEST(Pool, NamedThreadsShowTheirNameCutToFifteenCharacters) {
  std::string shown[2];
  // Uses a thread of its own so the test runner's thread keeps its name.
  std::thread named([&] {
    char name[32] = {};
    name_current_thread("qv-short");
    pthread_getname_np(pthread_self(), name, sizeof name);
    shown[0] = name;
    // Linux allows 16 bytes with the terminator and rejects a longer name outright, so the name
    // must be cut before it is set.
    name_current_thread("qv-a-name-much-too-long");
    pthread_getname_np(pthread_self(), name, sizeof name);
    shown[1] = name;
  });
  named.join();
  EXPECT_EQ(shown[0], "qv-short");
  EXPECT_EQ(shown[1], "qv-a-name-much-");
}

TEST(Pool, PrivatePoolCoversTheRangeOnce) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // 10007 is 156 times 64 plus 23, so the range does not divide evenly and a lost or doubled tail
  // would show. The counters are atomic because chunks run on several threads.
  std::vector<std::atomic<int>> seen(10007);
  pool.parallel_for(0, seen.size(), 64, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) seen[i]++;
  });
  for (auto& count : seen) ASSERT_EQ(count.load(), 1);
}

TEST(Pool, BusyTimeCountsEveryChunkOnceWithinTheCapacity) {
  using Clock = std::chrono::steady_clock;
  WorkerPool pool(2);
  EXPECT_EQ(pool.busy_seconds(), 0.0);
  // sleep_for never returns early, which makes the lower bounds below firm; a loaded machine can
  // only lengthen the naps.
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // Eight chunks of 20 ms: at least 160 ms inside chunks, at most what two
  // threads can give over the call.
  auto started = Clock::now();
  pool.parallel_for(0, 8, 1, [&](size_t, size_t) { nap(); });
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double flat = pool.busy_seconds();
  EXPECT_GE(flat, 0.16);
  EXPECT_LE(flat, 2 * wall + 1e-3);
  // Chunks nested in chunks count as part of the outer one: counted again,
  // the two outer chunks alone would fill the capacity and the inner ones
  // go beyond it.
  started = Clock::now();
  pool.parallel_for(0, 2, 1, [&](size_t, size_t) { pool.parallel_for(0, 4, 1, [&](size_t, size_t) { nap(); }); });
  pool.run([&] { nap(); });
  wall = std::chrono::duration<double>(Clock::now() - started).count();
  // busy_seconds accumulates over the pool's life, so the first part is subtracted.
  const double nested = pool.busy_seconds() - flat;
  // Two outer chunks with four naps each, plus the one in run, make nine naps of 20 ms, or 180 ms.
  EXPECT_GE(nested, 0.18);
  EXPECT_LE(nested, 2 * wall + 1e-3);
}

TEST(Pool, AbsurdSizeIsCappedNotWrapped) {
  // The low 32 bits of 2 to the power 40 are zero, so narrowing before capping would ask for no
  // threads.
  WorkerPool pool(size_t{1} << 40);
  EXPECT_EQ(pool.size(), 4096u);
}

TEST(HandleRegistry, HandlesAreLiveUntilRemovedAndNeverReused) {
  HandleRegistry<std::string> registry;
  const uint64_t a = registry.add(std::make_unique<std::string>("a"));
  const uint64_t b = registry.add(std::make_unique<std::string>("b"));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(*registry.find(a)->database, "a");
  EXPECT_EQ(registry.find(12345), nullptr);
  EXPECT_EQ(registry.find(0), nullptr);

  auto in_use = registry.find(b);  // a call still holding the database
  EXPECT_TRUE(registry.remove(b));
  EXPECT_FALSE(registry.remove(b));
  // Removal takes the handle out of lookup at once, while in_use still owns the entry.
  EXPECT_EQ(registry.find(b), nullptr);
  EXPECT_EQ(*in_use->database, "b");  // freed only when the call lets go

  const uint64_t c = registry.add(std::make_unique<std::string>("c"));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  // a and c remain; b no longer counts.
  EXPECT_EQ(registry.size(), 2u);
}

TEST(HandleRegistry, ReadersShareWritersExclude) {
  HandleRegistry<int> registry;
  const uint64_t h = registry.add(std::make_unique<int>(0));
  auto entry = registry.find(h);
  std::shared_lock<std::shared_mutex> reader_one(entry->lock);
  std::shared_lock<std::shared_mutex> reader_two(entry->lock, std::try_to_lock);
  EXPECT_TRUE(reader_two.owns_lock());
  // Only tries the lock: a blocking request would wait forever on readers held by this same
  // thread.
  std::unique_lock<std::shared_mutex> writer(entry->lock, std::try_to_lock);
  EXPECT_FALSE(writer.owns_lock());
}

namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Unsets the variable instead of restoring an earlier value, so a setting from outside is gone
  // after the test.
  ~ScopedEnv() { ::unsetenv(name_); }
  // A copy's destructor would clear the variable while the original still needs it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
};

}  // namespace

TEST(Diagnostics, SwitchesFollowTheEnvironmentEmptyValuesIncluded) {
  const char* const names[] = {"QUILVANE_CHAIN_TRACE", "QUILVANE_STRAND_TRACE", "QUILVANE_NOVEL_SITE_TRACE",
                               "QUILVANE_DEBUG_MEM",   "QUILVANE_END_CHECK",    "QUILVANE_READ_DECISIONS",
                               "QUILVANE_JUNCTION_TRACE"};
  {
    // A deque builds elements in place and never relocates them on emplace_back; a vector would
    // need the move that ScopedEnv lacks.
    std::deque<ScopedEnv> cleared;
    for (const char* name : names) cleared.emplace_back(name, nullptr);
    const Diagnostics off = read_diagnostics();
    EXPECT_FALSE(off.chain_trace || off.strand_trace || off.debug_mem || off.end_check || off.read_decisions);
    EXPECT_FALSE(off.novel_site_trace);
    EXPECT_FALSE(off.junction_trace);
  }
  std::deque<ScopedEnv> set;
  for (const char* name : names) set.emplace_back(name, "");
  // Declared after the loop so that this path replaces the value set there.
  ScopedEnv trace_path("QUILVANE_NOVEL_SITE_TRACE", "/tmp/sites.tsv");
  const Diagnostics on = read_diagnostics();
  EXPECT_TRUE(on.chain_trace && on.strand_trace && on.debug_mem && on.end_check && on.read_decisions);
  EXPECT_EQ(on.novel_site_trace, "/tmp/sites.tsv");
  EXPECT_EQ(on.junction_trace, "");
}
