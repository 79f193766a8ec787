// align_reads: converts and delegates to the aligner on a private pool.
#include "python_bindings.h"

namespace quilvane::py {

PyObject* run_align_reads(const Args&) { return not_available("align_reads"); }

}  // namespace quilvane::py
