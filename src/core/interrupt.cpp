/*
 * Keeps a check, a pause and a sticky stop flag for each thread. A scope swaps in its own pair and
 * puts the previous one back, so nested scopes must end in reverse order, on the thread that made
 * them.
 */
#include "core/interrupt.h"

#include <thread>

namespace quilvane {

namespace {
thread_local InterruptCheck t_check = nullptr;
thread_local WaitPause t_pause = nullptr;
thread_local bool t_interrupted = false;
}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, WaitPause pause) : previous_(t_check), previous_pause_(t_pause) {
  t_check = check;
  t_pause = pause;
  t_interrupted = false;
}

InterruptScope::~InterruptScope() {
  t_check = previous_;
  t_pause = previous_pause_;
  // Cleared, not restored: an enclosing scope asks its own check again.
  t_interrupted = false;
}

Status check_interrupt() {
  if (!t_interrupted && t_check != nullptr && t_check()) t_interrupted = true;
  if (t_interrupted) return CoreError::make(ErrorKind::Interrupted, "interrupted");
  return ok_status();
}

void pause_while_waiting(std::chrono::milliseconds duration) {
  if (t_pause != nullptr) t_pause(duration);
  else std::this_thread::sleep_for(duration);
}

}  // namespace quilvane
