// The run-database handle and the post-processing entries.
#include "python/python_bindings.h"

namespace quilvane::py {

HandleRegistry<PostDB>& db_registry() {
  static HandleRegistry<PostDB> registry;
  return registry;
}

PyObject* not_available(const char* name) {
  PyErr_Format(PyExc_RuntimeError, "%s() is not available yet", name);
  return nullptr;
}

PyObject* run_post_load_db(const Args&) { return not_available("post_load_db"); }
PyObject* run_post_hyper_fits(const Args&) { return not_available("post_hyper_fits"); }
PyObject* run_post_split_annotated_forms(const Args&) { return not_available("post_split_annotated_forms"); }
PyObject* run_post_reclaim_annotated_records(const Args&) { return not_available("post_reclaim_annotated_records"); }
PyObject* run_post_summarize(const Args&) { return not_available("post_summarize"); }
PyObject* run_post_filter(const Args&) { return not_available("post_filter"); }
PyObject* run_post_abundance(const Args&) { return not_available("post_abundance"); }
PyObject* run_post_fusions(const Args&) { return not_available("post_fusions"); }
PyObject* run_post_hypergraph(const Args&) { return not_available("post_hypergraph"); }
PyObject* run_post_gtf(const Args&) { return not_available("post_gtf"); }
PyObject* run_post_read_annot(const Args&) { return not_available("post_read_annot"); }
PyObject* run_post_prune_clusters(const Args&) { return not_available("post_prune_clusters"); }

// Handle 0 does nothing; a handle that is not live is refused. The database
// itself is freed when the last call still using it returns.
PyObject* run_post_free_db(const Args& args) {
  const uint64_t handle = args.handle(0);
  if (handle == 0) Py_RETURN_NONE;
  if (!db_registry().remove(handle)) {
    PyErr_Format(PyExc_RuntimeError, "post_free_db(): handle %llu is not a loaded run database",
                 static_cast<unsigned long long>(handle));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace quilvane::py
