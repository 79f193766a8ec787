// The annotation rows of a batch written on a thread of their own, and on the
// caller's thread when no thread can be started.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <thread>

#include "run/annotation_engine.h"

namespace quilvane {
namespace {

// While it lives, threads started with the default attributes ask for more
// stack than any address space holds, so that none can start.
class NoThreadCanStart {
 public:
  NoThreadCanStart() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 62);
    set_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoThreadCanStart() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoThreadCanStart(const NoThreadCanStart&) = delete;
  NoThreadCanStart& operator=(const NoThreadCanStart&) = delete;
  bool set() const { return set_; }

 private:
  pthread_attr_t saved_;
  bool set_ = false;
};

TEST(RunAnnotationRows, WrittenOnTheCallersThreadWhenNoThreadCanStart) {
  NoThreadCanStart no_thread;
  ASSERT_TRUE(no_thread.set());
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);

  PendingAnnotationRows pending;
  int writes = 0;
  std::thread::id writer;
  const Status written = pending.start([&] {
    ++writes;
    writer = std::this_thread::get_id();
    return ok_status();
  });
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(writer, std::this_thread::get_id());
  // A failed write is the start's own error then.
  const Status failed = pending.start([] { return Status(CoreError::make(ErrorKind::Io, "rows.tmp: disk full")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "rows.tmp: disk full");
  EXPECT_TRUE(pending.wait().ok());
}

}  // namespace
}  // namespace quilvane
