// The run-database handle and the post-processing entries.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "fusion/fusion.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"
#include "quant/quant_abundance.h"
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

namespace {

using DatabaseEntry = std::shared_ptr<HandleRegistry<PostDB>::Entry>;

// The database of a live handle, kept alive for the call even if the handle
// is freed meanwhile; null with RuntimeError set for an unknown or freed
// handle. Every post_* entry but post_load_db and post_free_db starts here.
DatabaseEntry find_database(const char* name, uint64_t handle) {
  DatabaseEntry entry = db_registry().find(handle);
  if (!entry)
    PyErr_Format(PyExc_RuntimeError, "%s(): handle %llu is not a loaded run database", name,
                 static_cast<unsigned long long>(handle));
  return entry;
}

// Runs `work(const PostDB&)` with the interpreter lock released and the
// entry's lock shared: the steps that only read the database. The lock is
// taken and dropped without the interpreter lock, so a step waiting for it
// never holds up the thread that owns it.
template <typename Work>
auto read_database(const DatabaseEntry& entry, Work&& work) {
  return without_gil([&] {
    std::shared_lock<std::shared_mutex> lock(entry->lock);
    return work(static_cast<const PostDB&>(*entry->database));
  });
}

// The same with the lock held alone, for the steps that change the database
// (the split of annotated forms and the reclaim of annotated records).
template <typename Work>
auto change_database(const DatabaseEntry& entry, Work&& work) {
  return without_gil([&] {
    std::unique_lock<std::shared_mutex> lock(entry->lock);
    return work(*entry->database);
  });
}

// An entry whose work is not built yet still refuses a handle that is not live.
PyObject* not_available_on(const char* name, uint64_t handle) {
  if (!find_database(name, handle)) return nullptr;
  return not_available(name);
}

}  // namespace

// The load runs without the interpreter lock; a failed load leaves nothing.
PyObject* run_post_load_db(const Args& args) {
  const std::string& annot_dir = args.text(0);
  const std::string& results_dir = args.text(1);
  Result<PostDB> loaded = without_gil([&] { return post_load_db(annot_dir, results_dir); });
  if (!loaded.ok()) {
    raise_core_error(loaded.error());
    return nullptr;
  }
  const uint64_t handle = db_registry().add(std::make_unique<PostDB>(std::move(loaded).value()));
  PyObject* result = PyLong_FromUnsignedLongLong(handle);
  if (result == nullptr) db_registry().remove(handle);
  return result;
}

PyObject* run_post_hyper_fits(const Args& args) {
  DatabaseEntry entry = find_database("post_hyper_fits", args.handle(0));
  if (!entry) return nullptr;
  const std::string& out_path = args.text(1);
  FitParams params;
  params.tol = args.int64(2);
  params.slack = args.int64(3);
  params.end_slack = args.int64(4);
  params.end_bin = args.int64(5);
  Result<HyperFitCounts> counts =
      read_database(entry, [&](const PostDB& db) { return post_hyper_fits(db, out_path, params); });
  if (!counts.ok()) {
    raise_core_error(counts.error());
    return nullptr;
  }
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(counts->classes),
                       static_cast<unsigned long long>(counts->fits),
                       static_cast<unsigned long long>(counts->classes_with_fit));
}
PyObject* run_post_split_annotated_forms(const Args& args) {
  return not_available_on("post_split_annotated_forms", args.handle(0));
}
PyObject* run_post_reclaim_annotated_records(const Args& args) {
  return not_available_on("post_reclaim_annotated_records", args.handle(0));
}
PyObject* run_post_summarize(const Args& args) { return not_available_on("post_summarize", args.handle(0)); }
PyObject* run_post_filter(const Args& args) { return not_available_on("post_filter", args.handle(0)); }
PyObject* run_post_abundance(const Args& args) {
  DatabaseEntry entry = find_database("post_abundance", args.handle(0));
  if (!entry) return nullptr;
  // genome_build (argument 2) is required as a str and has no effect.
  AbundanceOptions options;
  options.output_prefix = args.text(1);
  options.whitelist_file = args.opt_text(3);
  options.quant_requires_end_support = args.boolean(4);
  options.max_frac_a = args.float64(5);
  options.frac_a_annotated_end_window = args.int64(6);
  options.quant_reassign = args.boolean(7);
  options.quant_partial_reads = args.boolean(8);
  options.quant_hypergraph = args.boolean(9);
  Result<std::string> path = read_database(entry, [&](const PostDB& db) { return post_abundance(db, options); });
  if (!path.ok()) {
    raise_core_error(path.error());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}
PyObject* run_post_fusions(const Args& args) {
  DatabaseEntry entry = find_database("post_fusions", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_prefix = args.text(1);
  FusionParams params;
  params.min_reads = args.uint64(2);
  params.min_reads_intraexonic = args.uint64(3);
  params.min_mapq = args.uint8(4);
  params.rescue_min_mapq = params.min_mapq;
  params.readthrough_distance = args.int64(5);
  params.min_fraction = args.float64(6);
  params.max_partners = args.uint64(7);
  params.single_dataset_min_reads = args.uint64(8);
  params.foldback_min_reads = args.uint64(9);
  params.foldback_gap = args.int64(10);
  params.hub_dominance = args.float64(11);
  params.hub_dominance_min_reads = args.uint64(12);
  params.genome_fasta = args.opt_text(13);
  params.rescue_bams = args.opt_pair_list(14);
  params.pseudogene_partners = args.boolean(15);
  params.unnamed_partners = args.boolean(16);
  params.min_reads_unnamed = args.uint64(17);
  params.min_reads_unnamed_intraexonic = args.uint64(18);
  Result<FusionSummary> summary =
      read_database(entry, [&](const PostDB& db) { return post_fusions(db, output_prefix, params); });
  if (!summary.ok()) {
    raise_core_error(summary.error());
    return nullptr;
  }
  return Py_BuildValue("(sKK)", summary.value().path.c_str(), static_cast<unsigned long long>(summary.value().listed),
                       static_cast<unsigned long long>(summary.value().passing));
}
PyObject* run_post_hypergraph(const Args& args) { return not_available_on("post_hypergraph", args.handle(0)); }
PyObject* run_post_gtf(const Args& args) { return not_available_on("post_gtf", args.handle(0)); }
PyObject* run_post_read_annot(const Args& args) { return not_available_on("post_read_annot", args.handle(0)); }
PyObject* run_post_prune_clusters(const Args& args) { return not_available_on("post_prune_clusters", args.handle(0)); }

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
