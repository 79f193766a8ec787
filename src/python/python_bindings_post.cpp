// The run-database handle and the post-processing entries.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "coordination/hypergraph.h"
#include "core/interrupt.h"
#include "filter/post_filter.h"
#include "filter/post_processing_forms.h"
#include "fusion/fusion.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"
#include "quant/quant_abundance.h"
#include "reports/post_processing_reports.h"
#include "python/python_bindings.h"

namespace quilvane::py {

// Loads run databases, runs the post-processing steps on them and frees them, with Python holding
// only an integer handle. The registry returned here is one object shared by the entries:
// run_post_load_db adds a database, the steps find it by handle, and run_post_free_db removes it.
// A step converts its arguments first, then goes through read_database or change_database, which
// release the interpreter lock, take the entry's lock and check that the loaded results are still
// in place. Errors come back as values and are raised once the interpreter lock is held again.
HandleRegistry<PostDB>& db_registry() {
  static HandleRegistry<PostDB> registry;
  return registry;
}

namespace {

using DatabaseEntry = std::shared_ptr<HandleRegistry<PostDB>::Entry>;

// The database of a live handle, kept alive for the call even if the handle
// is freed meanwhile; null with RuntimeError set for an unknown or freed
// handle. Every post_* entry but post_load_db and post_free_db starts here.
DatabaseEntry find_database(const char* name, uint64_t handle) {
  DatabaseEntry entry = db_registry().find(handle);
  // The exception is set here, so a caller that gets null only has to return nullptr.
  if (!entry)
    PyErr_Format(PyExc_RuntimeError, "%s(): handle %llu is not a loaded run database", name,
                 static_cast<unsigned long long>(handle));
  return entry;
}

// `work(db)` on results still the ones loaded: refused before any work
// where they were replaced since, and a failure while they were being
// replaced told as that, not as what the step found in the files (Ctrl-C
// stays an interruption).
template <typename Database, typename Work>
auto step_on_loaded_results(Database& db, Work& work) -> decltype(work(db)) {
  // This runs without the interpreter lock, so a refusal is returned as an error value; no Python
  // exception may be set at this point.
  if (Status in_place = check_results_in_place(db); !in_place.ok()) [[unlikely]]
    return named_as_loaded(db, std::move(in_place).error());
  auto done = work(db);
  if (!done.ok()) [[unlikely]] {
    // Tested before the second check, so an interruption is returned untouched even if the results
    // were replaced in the meantime.
    if (done.error().kind == ErrorKind::Interrupted) return done;
    // Checks again only after a failure: if the results were replaced while the step ran, that
    // error takes the place of the step's own. A step that succeeded is not checked a second time.
    Status in_place = check_results_in_place(db);
    return named_as_loaded(db, in_place.ok() ? std::move(done).error() : std::move(in_place).error());
  }
  return done;
}

// Runs `work(const PostDB&)` (returning a Result) with the interpreter lock
// released and the entry's lock shared: the steps that only read the
// database. The lock is taken and dropped without the interpreter lock, so a
// step waiting for it never holds up the thread that owns it; Ctrl-C ends
// the wait, since that thread's step may run for minutes.
template <typename Work>
auto read_database(const DatabaseEntry& entry, Work&& work) {
  // The return type is spelled out because the lambda has several returns: an error from QV_TRY
  // and the step's result must both convert to the type that work gives back.
  return without_gil([&]() -> decltype(work(std::declval<const PostDB&>())) {
    // defer_lock builds the guard without locking, which leaves the waiting to lock_interruptibly;
    // a plain constructor would block with no way for Ctrl-C to end it. The guard then releases
    // the lock on every way out.
    std::shared_lock<std::shared_mutex> lock(entry->lock, std::defer_lock);
    QV_TRY(lock_interruptibly(lock));
    // The const reference keeps work to reading, which is what allows several of these steps to
    // share the lock on one database.
    const PostDB& db = *entry->database;
    return step_on_loaded_results(db, work);
  });
}

// The same with the lock held alone, for the steps that change the database
// (the split of annotated forms and the reclaim of annotated records).
template <typename Work>
auto change_database(const DatabaseEntry& entry, Work&& work) {
  return without_gil([&]() -> decltype(work(std::declval<PostDB&>())) {
    // Holding the lock alone means waiting until the running readers have finished, and keeps new
    // readers and other changes out until this step returns.
    std::unique_lock<std::shared_mutex> lock(entry->lock, std::defer_lock);
    QV_TRY(lock_interruptibly(lock));
    PostDB& db = *entry->database;
    return step_on_loaded_results(db, work);
  });
}

}  // namespace

// The load runs without the interpreter lock; a failed load leaves nothing.
PyObject* run_post_load_db(const Args& args) {
  const std::string& annot_dir = args.text(0);
  const std::string& results_dir = args.text(1);
  // No entry lock is needed here: the database has no handle yet, so no other call can reach it.
  Result<PostDB> loaded = without_gil([&] { return post_load_db(annot_dir, results_dir); });
  if (!loaded.ok()) {
    raise_core_error(loaded.error());
    return nullptr;
  }
  // Registered only after a successful load; from here on the registry owns the database and other
  // threads can find it by its handle.
  const uint64_t handle = db_registry().add(std::make_unique<PostDB>(std::move(loaded).value()));
  PyObject* result = PyLong_FromUnsignedLongLong(handle);
  // Without the Python integer the caller would never learn the handle and could not free the
  // database, so it is taken out again.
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
  // Like the other steps, this one converts its arguments before the call, while the interpreter
  // lock is still held; the lambda uses only the converted C++ values.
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
  DatabaseEntry entry = find_database("post_split_annotated_forms", args.handle(0));
  if (!entry) return nullptr;
  const int64_t known_end_snap = args.int64(1);
  const int64_t known_end_max_extension = args.int64(2);
  const double known_end_extension_min_fraction = args.float64(3);
  // Works on the loaded database in place, so it goes through change_database and later calls with
  // the same handle see the split forms.
  const Result<uint64_t> split = change_database(entry, [&](PostDB& db) -> Result<uint64_t> {
    return split_annotated_forms(db, known_end_snap, known_end_max_extension, known_end_extension_min_fraction);
  });
  if (!split.ok()) {
    raise_core_error(split.error());
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(split.value());
}
PyObject* run_post_reclaim_annotated_records(const Args& args) {
  DatabaseEntry entry = find_database("post_reclaim_annotated_records", args.handle(0));
  if (!entry) return nullptr;
  const std::string& whitelist_file = args.text(1);
  Result<uint64_t> reclaimed =
      change_database(entry, [&](PostDB& db) { return reclaim_annotated_records(db, whitelist_file); });
  if (!reclaimed.ok()) {
    raise_core_error(reclaimed.error());
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(reclaimed.value());
}
PyObject* run_post_summarize(const Args& args) {
  DatabaseEntry entry = find_database("post_summarize", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_prefix = args.text(1);
  Result<std::string> path = read_database(entry, [&](const PostDB& db) { return post_summarize(db, output_prefix); });
  if (!path.ok()) {
    raise_core_error(path.error());
    return nullptr;
  }
  // The bytes are decoded as UTF-8; if they are not valid, null is returned with the exception
  // already set.
  return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}
PyObject* run_post_filter(const Args& args) {
  DatabaseEntry entry = find_database("post_filter", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_file = args.text(1);
  FilterParams p;
  // Arguments 0 and 1 are the handle and the output file, so the options begin at 2: max_frac_a
  // reads 2, min_count 3, min_datasets 4. The order of the statements below is therefore the
  // argument order, and adding, removing or moving one shifts the position of those after it.
  size_t i = 2;
  p.max_frac_a = args.float64(i++);
  p.min_count = args.int64(i++);
  p.min_datasets = args.int64(i++);
  p.allow_genomic = args.boolean(i++);
  p.filter_known = args.boolean(i++);
  p.min_count_known = args.int64(i++);
  p.min_tss_support = args.float64(i++);
  p.tss_upstream_rescue = args.boolean(i++);
  p.evidence_tss_rescue = args.boolean(i++);
  p.junction_genome = args.opt_text(i++);
  // An absent list and an empty one both end up as an empty vector, so post_filter cannot tell
  // them apart.
  p.junction_sj_files = args.opt_text_list(i++).value_or(std::vector<std::string>());
  p.junction_scores = args.opt_text(i++);
  p.min_count_supported = args.int64(i++);
  p.require_phased_novel_ends = args.boolean(i++);
  p.phased_ends_spliced = args.boolean(i++);
  p.junction_prune_radius = args.int64(i++);
  p.junction_prune_ratio = args.float64(i++);
  p.min_novel_locus_fraction = args.float64(i++);
  p.frac_a_annotated_end_window = args.int64(i++);
  p.novel_exact_support = args.int64(i++);
  p.novel_exact_tol = args.int64(i++);
  p.ism_evidence_rescue = args.boolean(i++);
  p.ism_rescue_min_reads = args.int64(i++);
  p.ism_rescue_min_distance = args.int64(i++);
  p.min_count_nic = args.int64(i++);
  p.weak_source_tier = args.boolean(i++);
  p.sub_path_min_fraction = args.float64(i++);
  p.sub_path_tail_evidence = args.boolean(i++);
  p.sibling_edits = args.boolean(i++);
  p.sibling_ratio_terminal = args.float64(i++);
  p.sibling_ratio_microexon = args.float64(i++);
  p.sibling_ratio_shift = args.float64(i++);
  p.sibling_ratio_intron = args.float64(i++);
  p.known_end_evidence = args.int64(i++);
  p.known_end_evidence_window = args.int64(i++);
  p.min_count_end_variant = args.int64(i++);
  p.end_variant_min_datasets = args.int64(i++);
  p.cap_tss_min_fraction = args.float64(i++);
  p.cap_tss_min_reads = args.int64(i++);
  p.quant_requires_end_support = args.boolean(i++);
  p.start_model = args.boolean(i++);
  p.start_min_llr = args.float64(i++);
  p.admission_model = args.opt_text(i++);
  p.admission_add = args.float64(i++);
  p.admission_drop = args.float64(i++);
  // The loop evaluates i++ once, however many triples there are: the list is argument 47 and the
  // next guard reads 48. An empty list adds no per-class entries.
  for (const Triple& triple : args.triple_list(i++))
    p.admission_by_class.push_back({triple.name, triple.first, triple.second});
  p.admission_guard_tailed = args.float64(i++);
  p.admission_guard_tes = args.float64(i++);
  p.admission_guard_ip = args.float64(i++);
  p.admission_guard_tss = args.float64(i++);
  p.admission_guard_tss_all = args.float64(i++);
  p.admission_min_datasets = args.int64(i++);
  p.known_phased_reads = args.int64(i++);
  p.pool_datasets = args.boolean(i++);
  Result<std::string> path =
      read_database(entry, [&](const PostDB& db) { return post_filter(db, output_file, p); });
  if (!path.ok()) {
    raise_core_error(path.error());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}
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
  // The options are captured by reference, which works because read_database returns only after
  // the step has finished.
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
  // There is no separate argument for the rescue threshold, so argument 4 sets both; a value of 20
  // applies to each of them.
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
  // Py_BuildValue copies the path into a new Python string, so the tuple does not depend on
  // summary, which is destroyed on return.
  return Py_BuildValue("(sKK)", summary.value().path.c_str(), static_cast<unsigned long long>(summary.value().listed),
                       static_cast<unsigned long long>(summary.value().passing));
}
PyObject* run_post_hypergraph(const Args& args) {
  DatabaseEntry entry = find_database("post_hypergraph", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_prefix = args.text(1);
  const std::optional<std::string> whitelist_file = args.opt_text(2);
  const double min_reads = args.float64(3);
  // post_hypergraph takes the whitelist before the database, unlike the other steps here.
  Result<CoordinationSummary> summary = read_database(
      entry, [&](const PostDB& db) { return post_hypergraph(whitelist_file, db, min_reads, output_prefix); });
  if (!summary.ok()) {
    raise_core_error(summary.error());
    return nullptr;
  }
  return Py_BuildValue("(sKKK)", summary->path.c_str(), static_cast<unsigned long long>(summary->hyperedges),
                       static_cast<unsigned long long>(summary->tests),
                       static_cast<unsigned long long>(summary->significant));
}
// genome_build is required as a str but has no effect on the GTF.
PyObject* run_post_gtf(const Args& args) {
  DatabaseEntry entry = find_database("post_gtf", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_prefix = args.text(1);
  // The index goes from 1 to 3 because argument 2 is the genome_build that is not used.
  const std::optional<std::string> whitelist_file = args.opt_text(3);
  const bool observed_only = args.boolean(4);
  const int64_t known_end_snap = args.int64(5);
  const int64_t known_end_max_extension = args.int64(6);
  const double known_end_extension_min_fraction = args.float64(7);
  const bool known_ends_as_annotated = args.boolean(8);
  Result<std::string> path = read_database(entry, [&](const PostDB& db) {
    // The call order is not the argument order: the extension fraction is argument 7 but is passed
    // fourth, ahead of observed_only. Numbers and booleans convert into one another implicitly, so
    // a swapped pair could compile without an error.
    return post_gtf(db, output_prefix, whitelist_file, known_end_extension_min_fraction, observed_only,
                    known_end_snap, known_end_max_extension, known_ends_as_annotated);
  });
  if (!path.ok()) {
    raise_core_error(path.error());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}
PyObject* run_post_read_annot(const Args& args) {
  DatabaseEntry entry = find_database("post_read_annot", args.handle(0));
  if (!entry) return nullptr;
  const std::string& output_prefix = args.text(1);
  // Here genome_build is passed on to the step, unlike in post_abundance and post_gtf.
  const std::string& genome_build = args.text(2);
  const std::optional<std::string> whitelist_file = args.opt_text(3);
  const bool split_unsupported = args.boolean(4);
  const double max_frac_a = args.float64(5);
  const int64_t frac_a_annotated_end_window = args.int64(6);
  const bool emit_tsv = args.boolean(7);
  Result<ReadAnnotPaths> paths = read_database(entry, [&](const PostDB& db) {
    // max_frac_a is argument 5 but goes before the whitelist, so match the call by parameter and
    // not by argument number.
    return post_read_annot(db, output_prefix, genome_build, max_frac_a, whitelist_file, split_unsupported,
                           frac_a_annotated_end_window, emit_tsv);
  });
  if (!paths.ok()) {
    raise_core_error(paths.error());
    return nullptr;
  }
  // The "s#" format takes a pointer and a length for each path, and an empty path comes back as an
  // empty string, not as None.
  return Py_BuildValue("(s#s#)", paths->tsv.data(), static_cast<Py_ssize_t>(paths->tsv.size()),
                       paths->parquet.data(), static_cast<Py_ssize_t>(paths->parquet.size()));
}
PyObject* run_post_prune_clusters(const Args& args) {
  DatabaseEntry entry = find_database("post_prune_clusters", args.handle(0));
  if (!entry) return nullptr;
  const std::string& whitelist_file = args.text(1);
  // The step gives a Status with no value, which the shared helper accepts because it relies only
  // on ok() and error(); success is reported as None.
  Status pruned = read_database(entry, [&](const PostDB& db) { return post_prune_clusters(db, whitelist_file); });
  if (!pruned.ok()) {
    raise_core_error(pruned.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Handle 0 does nothing; a handle that is not live is refused. The database
// itself is freed when the last call still using it returns.
PyObject* run_post_free_db(const Args& args) {
  const uint64_t handle = args.handle(0);
  // Tested before the registry is touched, so handle 0 cannot raise the error below.
  if (handle == 0) Py_RETURN_NONE;
  // Removing a handle makes later lookups fail, so freeing it a second time raises, as does a step
  // started with it afterwards.
  if (!db_registry().remove(handle)) {
    PyErr_Format(PyExc_RuntimeError, "post_free_db(): handle %llu is not a loaded run database",
                 static_cast<unsigned long long>(handle));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace quilvane::py
