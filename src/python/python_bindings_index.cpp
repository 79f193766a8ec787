// init_from_gtf: converts and delegates to the index builder; keeps the
// interpreter lock for the whole build, but for the pauses of a wait for the
// annotation directory's lock.
#include <thread>

#include "index_build/gtf_to_parquet.h"
#include "python/python_bindings.h"

namespace quilvane::py {

namespace {

// A run writing into the same directory holds its lock and takes the
// interpreter lock for its Ctrl-C checks: waiting with the interpreter lock
// held would keep both waiting for good.
void pause_without_gil(std::chrono::milliseconds duration) {
  Py_BEGIN_ALLOW_THREADS
  std::this_thread::sleep_for(duration);
  Py_END_ALLOW_THREADS
}

}  // namespace

PyObject* run_init_from_gtf(const Args& args) {
  InterruptScope waiting(interpreter_interrupt_check, pause_without_gil);
  const Status built = build_reference_index(args.text(0), args.text(1), args.text(2), args.text(3), args.int64(4));
  if (!built.ok()) {
    raise_core_error(built.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace quilvane::py
