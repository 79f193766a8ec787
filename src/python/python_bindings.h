// The module surface, split by area: python_bindings.cpp holds the module
// entry, the engine class and the descriptor table; python_bindings_*.cpp
// hold the handlers of each area. A handler gets the converted arguments in
// parameter order and returns the result object, or null with an exception
// set. Handlers only convert and delegate.
#pragma once

#include <optional>

#include "core/engine_config.h"
#include "python/handle_registry.h"
#include "python/python_args.h"

namespace quilvane {
struct PostDB;  // the run database (post-processing units)
}

namespace quilvane::py {

using Handler = PyObject* (*)(const Args&);

// The live run-database handles.
HandleRegistry<PostDB>& db_registry();

// Looks `key` up with the dictionary's own lookup (a dict subclass is
// searched as a plain dict): `value` is borrowed, or null when absent.
// Returns false with an exception set on a lookup error.
bool lookup(PyObject* dict, const char* key, PyObject*& value);

// The configuration dictionary (python_bindings_config.cpp). Each returns
// false with the conversion's own exception set on the first bad key.
bool read_engine_config(PyObject* dict, EngineConfig& config);
// Leaves `clustering` empty when clustering is off.
bool read_clustering_config(PyObject* dict, std::optional<ClusteringConfig>& clustering);

// Index build (python_bindings_index.cpp).
PyObject* run_init_from_gtf(const Args& args);

// Alignment (python_bindings_align.cpp).
PyObject* run_align_reads(const Args& args);

// Run database and post-processing (python_bindings_post.cpp).
PyObject* run_post_load_db(const Args& args);
PyObject* run_post_free_db(const Args& args);
PyObject* run_post_hyper_fits(const Args& args);
PyObject* run_post_split_annotated_forms(const Args& args);
PyObject* run_post_reclaim_annotated_records(const Args& args);
PyObject* run_post_summarize(const Args& args);
PyObject* run_post_filter(const Args& args);
PyObject* run_post_abundance(const Args& args);
PyObject* run_post_fusions(const Args& args);
PyObject* run_post_hypergraph(const Args& args);
PyObject* run_post_gtf(const Args& args);
PyObject* run_post_read_annot(const Args& args);
PyObject* run_post_prune_clusters(const Args& args);

}  // namespace quilvane::py
