// align_reads: converts and delegates to the aligner on a private pool.
#include <exception>
#include <memory>
#include <optional>

#include "align/align.h"
#include "core/pool.h"
#include "python/python_bindings.h"

namespace quilvane::py {

// Converts the Python arguments into jobs and options, runs the aligner on a pool made for this
// call, and returns a list of five-count tuples. The work runs without the interpreter lock, so
// failures come back as a Result and become Python exceptions only after the lock is held again.
PyObject* run_align_reads(const Args& args) {
  const std::string& genome = args.text(0);
  std::vector<AlignJob> jobs;
  for (TextPair& pair : args.pair_list(1)) jobs.push_back({std::move(pair.first), std::move(pair.second)});
  AlignOptions options;
  options.preset = args.text(2);
  options.k = args.opt_int32(3);
  options.forward_only = args.boolean(4);
  options.secondary = args.boolean(5);
  options.md = args.boolean(6);
  options.splice_scores = args.opt_text(7);
  options.splice_score_scale = args.float32(8);
  options.junc_bed = args.opt_text(9);
  options.copy_comment = args.boolean(10);
  options.index_out = args.opt_text(11);
  const uint64_t threads = args.uint64(12);
  const bool sort = args.boolean(13);
  const std::optional<std::string> tmp_dir = args.opt_text(14);
  const double sort_mem_gb = args.float64(15);

  Result<std::vector<AlignmentCounts>> result = without_gil([&]() -> Result<std::vector<AlignmentCounts>> {
    QV_TRY(check_thread_count(threads));
    std::unique_ptr<WorkerPool> pool;
    try {
      // A count of 0 gives a pool of one worker, while align_reads still receives the 0 itself.
      pool = std::make_unique<WorkerPool>(threads == 0 ? 1 : threads);
    } catch (const std::exception& failure) {
      return CoreError::make(ErrorKind::Configuration, failure.what());
    }
    // The result is made inside the pool's task, so it starts empty; reading it below relies on
    // run() returning only after the task has ended.
    std::optional<Result<std::vector<AlignmentCounts>>> outcome;
    pool->run([&] { outcome.emplace(align_reads(genome, options, threads, jobs, sort, tmp_dir, sort_mem_gb, *pool)); });
    return std::move(*outcome);
  });
  if (!result.ok()) {
    raise_core_error(result.error());
    return nullptr;
  }

  const std::vector<AlignmentCounts>& counts = result.value();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(counts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < counts.size(); ++i) {
    const AlignmentCounts& c = counts[i];
    PyObject* item = Py_BuildValue("(KKKKK)", static_cast<unsigned long long>(c.reads),
                                   static_cast<unsigned long long>(c.unmapped),
                                   static_cast<unsigned long long>(c.primary),
                                   static_cast<unsigned long long>(c.supplementary),
                                   static_cast<unsigned long long>(c.secondary));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to item, so it is not released here; on a failed
    // item, dropping the list also frees the tuples already stored.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quilvane::py
