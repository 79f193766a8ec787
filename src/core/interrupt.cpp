#include "core/interrupt.h"

namespace quilvane {

namespace {
thread_local InterruptCheck t_check = nullptr;
thread_local bool t_interrupted = false;
}  // namespace

InterruptScope::InterruptScope(InterruptCheck check) : previous_(t_check) {
  t_check = check;
  t_interrupted = false;
}

InterruptScope::~InterruptScope() {
  t_check = previous_;
  t_interrupted = false;
}

Status check_interrupt() {
  if (!t_interrupted && t_check != nullptr && t_check()) t_interrupted = true;
  if (t_interrupted) return CoreError::make(ErrorKind::Interrupted, "interrupted");
  return ok_status();
}

}  // namespace quilvane
