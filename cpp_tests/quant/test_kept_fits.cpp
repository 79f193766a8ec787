// The wait for a database's kept read fits while another thread's step holds
// them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/interrupt.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"

namespace quilvane {
namespace {

TEST(KeptReadFits, CtrlCEndsTheWaitForFitsAnotherStepHolds) {
  PostDB db;
  std::promise<void> held;
  std::promise<void> release;
  std::thread other_step([&] {
    std::unique_lock<std::mutex> fits = db.derived.lock().value();
    held.set_value();
    // Let go at last, so that a wait Ctrl-C does not end fails instead of
    // hanging.
    release.get_future().wait_for(std::chrono::seconds(60));
  });
  held.get_future().wait();
  {
    const InterruptScope ctrl_c([] { return true; });
    const Result<KeptReadFits> kept = kept_read_fits(db);
    EXPECT_TRUE(!kept.ok() && kept.error().kind == ErrorKind::Interrupted);
  }
  release.set_value();
  other_step.join();
}

}  // namespace
}  // namespace quilvane
