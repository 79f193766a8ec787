// The thread-count ceiling: counts up to it pass, above it the
// `Configuration` error with the ceiling in its text.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/pool.h"

namespace quilvane {
namespace {

TEST(ThreadCount, CountsAboveTheCeilingAreRefused) {
  for (uint64_t threads : {uint64_t{0}, uint64_t{1}, kMaxThreads}) EXPECT_TRUE(check_thread_count(threads).ok());
  for (uint64_t threads : {kMaxThreads + 1, uint64_t{1} << 32, UINT64_MAX}) {
    const Status refused = check_thread_count(threads);
    ASSERT_FALSE(refused.ok()) << threads;
    EXPECT_EQ(refused.error().kind, ErrorKind::Configuration);
    EXPECT_EQ(refused.error().text, "threads must be at most 1024");
  }
}

}  // namespace
}  // namespace quilvane
