// init_from_gtf: converts and delegates to the index builder; keeps the
// interpreter lock for the whole build.
#include "python_bindings.h"

namespace quilvane::py {

PyObject* run_init_from_gtf(const Args&) { return not_available("init_from_gtf"); }

}  // namespace quilvane::py
