// init_from_gtf: converts and delegates to the index builder; keeps the
// interpreter lock for the whole build.
#include "index_build/gtf_to_parquet.h"
#include "python/python_bindings.h"

namespace quilvane::py {

PyObject* run_init_from_gtf(const Args& args) {
  const Status built = build_reference_index(args.text(0), args.text(1), args.text(2), args.text(3), args.int64(4));
  if (!built.ok()) {
    raise_core_error(built.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace quilvane::py
