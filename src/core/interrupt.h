// Stopping a long call when its caller asks (Ctrl-C in the interpreter).
// The caller installs a check for the duration of the call on the thread
// that makes it; the call asks between chunks of its work, on that thread,
// and unwinds with the `Interrupted` kind, stopping its workers and reader
// threads on the way out as it would for any other error. Without a check
// installed, nothing is ever interrupted.
#pragma once

#include <chrono>

#include "core/core_error.h"

namespace quilvane {

// True when the caller wants the call to stop. It may run slowly (the
// interpreter's lock is taken for it), so calls ask between chunks, not per
// record.
using InterruptCheck = bool (*)();

// Spends a pause of a wait for something another thread or process holds (a
// directory's lock). A caller that holds a lock of its own during the call
// (the interpreter's) lets it go for the pause, so that the holder it waits
// for can go on.
using WaitPause = void (*)(std::chrono::milliseconds);

// Installs `check` and `pause` (null: a plain sleep) on this thread for the
// object's life.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck check, WaitPause pause = nullptr);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck previous_;
  WaitPause previous_pause_;
};

// `Interrupted` when this thread's check says stop; once it has, every later
// call in the same scope says so too, without asking again.
Status check_interrupt();

// One pause of a wait, through this thread's installed pause.
void pause_while_waiting(std::chrono::milliseconds duration);

inline constexpr std::chrono::milliseconds kLockWaitPause{20};

// Takes `lock` (a std::unique_lock or std::shared_lock made with
// std::defer_lock) whose mutex another thread's step may hold for minutes:
// tried again after each pause, and Ctrl-C ends the wait with `Interrupted`.
template <typename Lock>
Status lock_interruptibly(Lock& lock) {
  while (!lock.try_lock()) {
    QV_TRY(check_interrupt());
    pause_while_waiting(kLockWaitPause);
  }
  return ok_status();
}

}  // namespace quilvane
