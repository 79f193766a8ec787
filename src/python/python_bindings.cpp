// The module surface: the module entry, the engine class and the sixteen
// module functions. Each entry converts its arguments through the calling
// layer (python_args), delegates, and converts the result or the error.
#include <atomic>
#include <mutex>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/memory_stats.h"
#include "core/pool.h"
#include "python/python_bindings.h"
#include "run/annotation_engine.h"

namespace quilvane::py {
namespace {

// Runs an entry's body and turns a C++ exception into a Python one. The interpreter calls these
// entries through C function pointers, and an exception must not unwind through its frames. The
// function entries, engine_new, engine_run and the module init all pass their bodies through here.
// A body that fails by itself returns null with the Python exception already set, and that null is
// passed on as it is.
template <typename Call>
PyObject* guarded(Call&& call) {
  try {
    return call();
  } catch (const std::exception& fault) {
    raise_internal_fault(fault.what());
  } catch (...) {
    // Catches what does not derive from std::exception. Such a value carries no message to pass
    // on, so a fixed text is used.
    raise_internal_fault("unknown internal fault");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Module functions

struct FunctionSpec {
  // The method table points into this descriptor's signature_name instead of copying it, so a spec
  // must stay in place once method_defs has run.
  CallDescriptor descriptor;
  // Null for `version` alone, whose table entry method_defs redirects to version_function.
  Handler handler;
  std::string docstring;
};

// Derives both name fields from one string: "post_gtf" gives "post_gtf()" and the signature name
// "post_gtf". The signature name is also the attribute name in the module and the key into
// kGuides.
CallDescriptor describe(const char* name, std::vector<Param> params, const char* description) {
  return CallDescriptor{std::string(name) + "()", name, std::move(params), description, false};
}

// The order here is a contract with run_post_filter, which receives the converted values in
// parameter order. A parameter inserted in the middle shifts the position of each one after it, so
// the handler has to change in the same step.
std::vector<Param> filter_params() {
  return {
      handle("handle"),
      path(text("output_file")),
      float64("max_frac_a", 0.35),
      int64("min_count", 5),
      int64("min_datasets", 0),
      boolean("allow_genomic", false),
      boolean("filter_known", false),
      int64("min_count_known", 0),
      float64("min_tss_support", 0.0),
      boolean("tss_upstream_rescue", false),
      boolean("evidence_tss_rescue", false),
      path(opt_text("junction_genome")),
      path(opt_text_list("junction_sj_files")),
      path(opt_text("junction_scores")),
      int64("min_count_supported", 0),
      boolean("require_phased_novel_ends", false),
      boolean("phased_ends_spliced", false),
      int64("junction_prune_radius", 50),
      float64("junction_prune_ratio", 0.7),
      float64("min_novel_locus_fraction", 0.005),
      int64("frac_a_annotated_end_window", 30),
      int64("novel_exact_support", 3),
      int64("novel_exact_tol", 0),
      boolean("ism_evidence_rescue", false),
      int64("ism_rescue_min_reads", 5),
      int64("ism_rescue_min_distance", 0),
      int64("min_count_nic", 5),
      boolean("weak_source_tier", false),
      float64("sub_path_min_fraction", 0.3),
      boolean("sub_path_tail_evidence", false),
      boolean("sibling_edits", true),
      float64("sibling_ratio_terminal", 1.0),
      float64("sibling_ratio_microexon", 0.5),
      float64("sibling_ratio_shift", 0.1),
      float64("sibling_ratio_intron", 0.05),
      int64("known_end_evidence", 2),
      int64("known_end_evidence_window", 50),
      int64("min_count_end_variant", 3),
      int64("end_variant_min_datasets", 0),
      float64("cap_tss_min_fraction", 0.15),
      int64("cap_tss_min_reads", 3),
      boolean("quant_requires_end_support", true),
      boolean("start_model", false),
      float64("start_min_llr", 20.0),
      path(opt_text("admission_model")),
      float64("admission_add", 0.6),
      float64("admission_drop", 0.5),
      never_first(triple_list_empty("admission_by_class")),
      float64("admission_guard_tailed", 0.6),
      float64("admission_guard_tes", 0.6),
      float64("admission_guard_ip", 0.1),
      float64("admission_guard_tss", 0.8),
      float64("admission_guard_tss_all", 0.6),
      int64("admission_min_datasets", 2),
      int64("known_phased_reads", 0),
      boolean("pool_datasets", false),
  };
}

// What help() shows after a callable's own description: what it does where
// that description is brief, and the pages that describe every argument,
// result and file written, so that a user of the installed module alone
// finds them.
struct Guide {
  // Compared for exact equality with the name given to with_guide: a function's signature name, or
  // "QuilvaneEngine" and "QuilvaneEngine.run" for the class and its method.
  std::string_view name;     // the section of docs/reference.md
  std::string_view what;     // a further sentence on what it does, or empty
  std::string_view outputs;  // the page of the files it writes, or empty
};

// Searched by name, so the order of rows has no effect. A callable without a row gets its plain
// docstring and no error is raised, so a new function needs its row added by hand.
constexpr Guide kGuides[] = {
    {"init_from_gtf", "`output_dir` becomes the annotation directory that QuilvaneEngine and post_load_db take.",
     "docs/output_files_run.md"},
    {"version", "", ""},
    {"post_load_db",
     "`results_dir` is the `output_dir` of a QuilvaneEngine run, which writes it: run the engine first.", ""},
    {"post_hyper_fits", "", "docs/output_files_post.md"},
    {"post_free_db", "", ""},
    {"post_split_annotated_forms", "", ""},
    {"post_reclaim_annotated_records", "", "docs/output_files_post.md"},
    {"post_summarize", "It counts, per dataset, the reads annotated and the genes and transcripts by kind.",
     "docs/output_files_post.md"},
    {"post_filter", "", "docs/output_files_post.md"},
    {"post_abundance",
     "The table holds the expected read counts per reported model and dataset (a read shared by several models "
     "counts\nin fractions).",
     "docs/output_files_post.md"},
    {"align_reads", "", "docs/output_files_run.md"},
    {"post_fusions", "", "docs/output_files_post.md"},
    {"post_hypergraph", "", "docs/output_files_post.md"},
    {"post_gtf", "The models are written with read-derived ends where the reads place them.",
     "docs/output_files_post.md"},
    {"post_read_annot",
     "One row per observed read: its gene and model, its ends and their clusters, its category. The TSV is written\n"
     "only with `emit_tsv` (its path is \"\" without).",
     "docs/output_files_post.md"},
    {"post_prune_clusters",
     "It rewrites the run's cluster directory ({R}_TSS_TES_Clusters beside the results directory), keeping the\n"
     "clusters whose peak sites the reads of the whitelisted models carry.",
     "docs/output_files_post.md"},
    {"QuilvaneEngine",
     "An engine over one annotation directory (written by init_from_gtf) with the settings of `config`, a dict\n"
     "whose keys docs/configuration.md lists; `run` annotates BAM files into `output_dir`, which the post_*\n"
     "functions read through post_load_db.",
     "docs/configuration.md"},
    {"QuilvaneEngine.run", "", "docs/output_files_run.md"},
};

// The braces are literal text for the reader; nothing substitutes the prefix. The module docstring
// kModuleDoc ends with the same two lines, so a change of location has to be made in both.
constexpr std::string_view kPagesWhere =
    "The pages are in the source's docs/ folder and installed with the module under\n"
    "{sys.prefix}/share/doc/quilvane_core/.";

// `doc` with the guide of `name` appended.
std::string with_guide(std::string doc, std::string_view name) {
  for (const Guide& guide : kGuides) {
    if (guide.name != name) continue;
    // An empty sentence adds no paragraph. For post_free_db, where both optional fields are empty,
    // only the reference section and the note on where the pages are get appended.
    if (!guide.what.empty()) {
      doc += "\n\n";
      doc += guide.what;
    }
    doc += "\n\nEvery parameter, its default and the result: docs/reference.md, section `";
    doc += guide.name;
    doc += "`";
    if (!guide.outputs.empty()) {
      // The page field serves two purposes: for the engine class it names the configuration page
      // rather than a page of written files, so the lead-in is chosen by comparing the page path
      // itself. Renaming that page means changing this literal too.
      doc += guide.outputs == "docs/configuration.md" ? ";\nthe configuration keys: " : ";\nthe files written: ";
      doc += guide.outputs;
    }
    doc += ".\n";
    doc += kPagesWhere;
    return doc;
  }
  return doc;
}

// Builds the table that function_trampoline indexes by position. Order decides only which index a
// function gets, but the number of `add` calls must equal kFunctionCount.
std::vector<FunctionSpec> build_function_specs() {
  std::vector<FunctionSpec> specs;
  auto add = [&specs](CallDescriptor descriptor, Handler handler) {
    // The docstring has to be built before the descriptor is moved into the table on the next
    // line; afterwards its name and parameters would be gone.
    std::string doc = with_guide(build_docstring(descriptor), descriptor.signature_name);
    specs.push_back({std::move(descriptor), handler, std::move(doc)});
  };
  add(describe("init_from_gtf",
               {path(text("gtf_path")), text("genome_build"), text("annot_name"), path(text("output_dir")),
                int64("min_length", 0)},
               "Build the reference index from a GTF file."),
      run_init_from_gtf);
  // No handler is needed: method_defs replaces this entry's function pointer before the function
  // object is created, so the trampoline that would call the null handler is not reachable from
  // Python.
  add(describe("version", {}, "Get version string."), nullptr);
  add(describe("post_load_db", {path(text("annot_dir")), path(text("results_dir"))},
               "Load the annotation and results directories into a PostDB handle, which is\n"
               "passed to the other post_* functions and freed with post_free_db()."),
      run_post_load_db);
  add(describe("post_hyper_fits",
               {handle("handle"), path(text("out_path")), int64("tol", 10), int64("slack", 20), int64("end_slack", 100),
                int64("end_bin", 20)},
               "Fit every read's own intron chain to every candidate model that holds it (the read hypergraph) and "
               "write the\nfits to `out_path`. Returns (read classes, fits, classes with a fit); (0, 0, 0) when the "
               "`introns` column is\nabsent."),
      run_post_hyper_fits);
  add(describe("post_free_db", {handle("handle")},
               "Free a PostDB handle. Must be called after all post-processing is done."),
      run_post_free_db);
  add(describe("post_split_annotated_forms",
               {handle("handle"), int64("known_end_snap", 25), int64("known_end_max_extension", 25),
                float64("known_end_extension_min_fraction", 0.5)},
               "Keep the annotated form of annotated records that take read-derived ends (see\n"
               "`post_processing::split_annotated_forms`). Call before filtering. Returns the number\n"
               "of records split."),
      run_post_split_annotated_forms);
  add(describe("post_reclaim_annotated_records", {handle("handle"), path(text("whitelist_file"))},
               "Report under its annotated ID a transcript that passed only as an end variant of its\n"
               "own annotated chain (see `post_processing::reclaim_annotated_records`). Call after\n"
               "filtering; rewrites the whitelist. Returns the number of records reclaimed."),
      run_post_reclaim_annotated_records);
  add(describe("post_summarize", {handle("handle"), path(text("output_prefix"))},
               "Summarize the datasets (step 1): writes the summary TSV and returns its path."),
      run_post_summarize);
  add(describe("post_filter", filter_params(),
               "Filter the transcripts (step 2): writes the whitelist to `output_file` and returns its path."),
      run_post_filter);
  add(describe("post_abundance",
               {handle("handle"), path(text("output_prefix")), text("genome_build"), path(opt_text("whitelist_file")),
                boolean("quant_requires_end_support", true), float64("max_frac_a", 0.35),
                int64("frac_a_annotated_end_window", 30), boolean("quant_reassign", false),
                boolean("quant_partial_reads", false), boolean("quant_hypergraph", true)},
               "Write the abundance table (step 3). Returns its path."),
      run_post_abundance);
  add(describe("align_reads",
               {path(text("genome")), path(pair_list("jobs")), text("preset", "splice"), opt_int32("k"),
                boolean("forward_only", false), boolean("secondary", false), boolean("md", true),
                path(opt_text("splice_scores")), any_number(float32("splice_score_scale", 0.7)), path(opt_text("junc_bed")),
                boolean("copy_comment", false), path(opt_text("index_out")), uint64("threads", 8),
                boolean("sort", true), path(opt_text("tmp_dir")), any_number(float64("sort_mem_gb", 4.0))},
               "Align read files (FASTA or FASTQ, gzipped or not) to a genome with minimap2, each into a BAM, from "
               "one index;\nwith `sort` the BAM is coordinate-sorted and indexed, otherwise unsorted. `jobs` holds "
               "(reads, output BAM) pairs.\nReturns per file (reads, unmapped, primary, supplementary, secondary "
               "records)."),
      run_align_reads);
  add(describe("post_fusions",
               {handle("handle"), path(text("output_prefix")), uint64("min_reads", 2),
                uint64("min_reads_intraexonic", 4),
                uint8("min_mapq", 20), int64("readthrough_distance", 1000000), float64("min_fraction", 0.01),
                uint64("max_partners", 3), uint64("single_dataset_min_reads", 5), uint64("foldback_min_reads", 5),
                int64("foldback_gap", 1000), float64("hub_dominance", 20.0), uint64("hub_dominance_min_reads", 10),
                path(opt_text("genome_fasta")), path(opt_pair_list("rescue_bams")),
                boolean("pseudogene_partners", true),
                boolean("unnamed_partners", true), uint64("min_reads_unnamed", 5),
                uint64("min_reads_unnamed_intraexonic", 10)},
               "Call fusions from the chimeric-read segments kept during annotation.\n"
               "Returns (TSV path, candidates listed, candidates passing)."),
      run_post_fusions);
  add(describe("post_hypergraph",
               {handle("handle"), path(text("output_prefix")), path(opt_text("whitelist_file")),
                float64("min_reads", 20.0)},
               "Read hypergraph of the reported models (<prefix>_quilvane_hypergraph.tsv) and splicing coordination "
               "between\npairs of alternative segments (<prefix>_quilvane_coordination.tsv).\nReturns (coordination "
               "TSV path, hyperedges, segment pairs tested, pairs with q < 0.05)."),
      run_post_hypergraph);
  add(describe("post_gtf",
               {handle("handle"), path(text("output_prefix")), text("genome_build"), path(opt_text("whitelist_file")),
                boolean("observed_only", false), int64("known_end_snap", 25), int64("known_end_max_extension", 25),
                float64("known_end_extension_min_fraction", 0.5), boolean("known_ends_as_annotated", false)},
               "Write the GTF (step 4). Returns its path."),
      run_post_gtf);
  add(describe("post_read_annot",
               {handle("handle"), path(text("output_prefix")), text("genome_build"), path(opt_text("whitelist_file")),
                boolean("split_unsupported", false), float64("max_frac_a", 0.35),
                int64("frac_a_annotated_end_window", 30), boolean("emit_tsv", true)},
               "Write the read annotations (step 5). Returns (tsv_path, parquet_path)."),
      run_post_read_annot);
  add(describe("post_prune_clusters", {handle("handle"), path(text("whitelist_file"))},
               "Prune the cluster BED files by the whitelist (step 6)."),
      run_post_prune_clusters);
  return specs;
}

// Built on first use and kept for the life of the process. The method table holds raw pointers to
// the strings inside, so the vector must not be resized, nor its names or docstrings altered,
// after method_defs has run.
std::vector<FunctionSpec>& function_specs() {
  static std::vector<FunctionSpec> specs = build_function_specs();
  return specs;
}

// Must match the number of entries build_function_specs adds. If it is too small, the last
// functions are silently not exported; if it is too large, the table is indexed past its end.
constexpr size_t kFunctionCount = 16;

// One instance exists per table index, so a plain C function pointer is enough to find its spec:
// instance 0 serves init_from_gtf and instance 2 post_load_db. Each call parses the arguments by
// the spec's descriptor and hands the result to its handler.
template <size_t I>
PyObject* function_trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const FunctionSpec& spec = function_specs()[I];
    std::optional<Args> parsed = parse_call(spec.descriptor, args, kwargs);
    // An empty result means that the arguments did not match or convert; the exception is already
    // set and the handler is not run.
    if (!parsed) return nullptr;
    return spec.handler(*parsed);
  });
}

// Uses the two-argument form that METH_NOARGS calls for, in place of the three-argument
// trampoline.
PyObject* version_function(PyObject*, PyObject*) { return PyUnicode_FromString("1.0.0"); }

template <size_t... I>
std::vector<PyMethodDef> make_method_defs(std::index_sequence<I...>) {
  // Expands to one entry per index, with name and docstring borrowed from the static spec table.
  // METH_KEYWORDS makes the interpreter call the pointer with three arguments, which is why the
  // trampoline is cast to the two-argument PyCFunction type. No terminating null entry is added,
  // because init_module walks the vector by its size.
  return {PyMethodDef{function_specs()[I].descriptor.signature_name.c_str(),
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<I>)),
                      METH_VARARGS | METH_KEYWORDS, function_specs()[I].docstring.c_str()}...};
}

// A function object keeps a pointer to its PyMethodDef rather than a copy, so this vector has to
// outlive the functions and must not reallocate. The static storage and the single initialisation
// provide that.
std::vector<PyMethodDef>& method_defs() {
  static std::vector<PyMethodDef> defs = [] {
    auto out = make_method_defs(std::make_index_sequence<kFunctionCount>{});
    // `version` takes no arguments: the interpreter itself refuses any.
    for (PyMethodDef& def : out) {
      // Goes through std::string to compare the text; comparing the two char pointers directly
      // would compare addresses.
      if (std::string(def.ml_name) == "version") {
        // Pointer and flags must change together, since the flags tell the interpreter how many
        // arguments to call the pointer with.
        def.ml_meth = &version_function;
        def.ml_flags = METH_NOARGS;
      }
    }
    return out;
  }();
  return defs;
}

// ---------------------------------------------------------------------------
// The engine class

// What an instance owns: the engine state and the lock that serialises runs
// on this engine (two concurrent runs would share output files and the novel
// registry).
struct EngineRecord {
  // The mutex makes a record neither copyable nor movable, so the loaded state is moved in once
  // and the record then lives on the heap behind a pointer.
  explicit EngineRecord(EngineState loaded) : state(std::move(loaded)) {}
  EngineState state;
  // Locked in engine_run only while the interpreter lock is released.
  std::mutex run_mutex;
};

struct EngineObject {
  // The object header has to come first, because the code casts between PyObject* and
  // EngineObject*. Python's allocator supplies the memory and no C++ constructor runs on it, so
  // the fields are a raw pointer and a plain integer. The object owns the record, which
  // engine_dealloc deletes.
  PyObject_HEAD
  EngineRecord* engine;
  Py_ssize_t borrow;  // 0 free, > 0 shared borrows, -1 exclusive
};

// The constructor body, with the interpreter lock held throughout. Returns
// null with an exception set; nothing is built then.
std::unique_ptr<EngineRecord> new_engine(const std::string& annot_dir, PyObject* config_dict,
                                         const std::string& output_dir) {
  EngineSettings settings;
  // Settings are checked in stages, and the first failure ends the construction. A bad engine key
  // is therefore reported before the annotation directory is opened.
  if (!read_engine_config(config_dict, settings.config)) return nullptr;
  Result<std::shared_ptr<AnnotationIndex>> index = start_engine(settings.config, annot_dir);
  if (!index.ok()) {
    raise_core_error(index.error());
    return nullptr;
  }

  // Stays null when the key is absent, and the genome path then keeps its default. A key that is
  // present with the value None is not absent: None goes to convert_path like any other object.
  PyObject* genome = nullptr;
  if (!lookup(config_dict, "genome_fasta", genome)) return nullptr;
  if (genome != nullptr) {
    std::string path;
    if (!convert_path(genome, path)) return nullptr;
    settings.genome_path = std::move(path);
  }
  PyObject* sj_files = nullptr;
  if (!lookup(config_dict, "sj_files", sj_files)) return nullptr;
  // Same rule as for the genome: an absent key leaves the list as it was, while a present one has
  // to convert.
  if (sj_files != nullptr && !convert_path_list(sj_files, settings.sj_files)) return nullptr;

  // Consumes both the index and the settings, so neither may be read after this call. What is
  // still to be configured has to be written into the returned state.
  Result<EngineState> opened =
      finish_engine(std::move(index).value(), std::move(settings), annot_dir, output_dir);
  if (!opened.ok()) {
    raise_core_error(opened.error());
    return nullptr;
  }
  // The clustering keys are read last, once the junction tables have loaded.
  EngineState state = std::move(opened).value();
  // Writes straight into the opened state, because the settings have been moved away. A bad
  // clustering key is thus reported only after the engine has opened, and the opened state is
  // dropped on return.
  if (!read_clustering_config(config_dict, state.clustering)) return nullptr;
  return std::make_unique<EngineRecord>(std::move(state));
}

// The kind given for `config` does not decide its type. engine_new takes the raw objects from
// match_arguments and requires a dict itself; the descriptor supplies the names, the order and the
// docstring.
const CallDescriptor& engine_new_descriptor() {
  static const CallDescriptor descriptor{"QuilvaneEngine.__new__()", "QuilvaneEngine",
                                         {text("annot_dir"), Param{"config", Kind::Text, true, {}, {}},
                                          text("output_dir")},
                                         "Python-visible QuilvaneEngine wrapper.", false};
  return descriptor;
}

// The only descriptor whose last field is true. As with the constructor, the argument is matched
// here by name and position and converted by hand in engine_run.
const CallDescriptor& engine_run_descriptor() {
  static const CallDescriptor descriptor{
      "QuilvaneEngine.run()", "run",
      {Param{"bam_configs", Kind::PairList, true, {}, {}}},
      "Run the Quilvane pipeline on one or more BAM files. `bam_configs` is a list of (bam_path, dataset_name)\n"
      "tuples. Returns a dict with the status of the run.",
      true};
  return descriptor;
}

// Converts one argument by hand, naming the parameter in a TypeError the
// way parse_call does.
template <typename Convert>
bool convert_argument(const char* name, Convert&& convert) {
  // The callable must have set a Python exception when it returns false, because
  // wrap_argument_error is given only the parameter name and works on the pending error.
  if (convert()) return true;
  wrap_argument_error(name);
  return false;
}

// Does all the work of construction, as the type has no init slot. Everything that can fail on the
// engine's side happens before the Python object is allocated, so engine_dealloc does not meet an
// object without its record.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> objects;
    // Fills `objects` in descriptor order: 0 is annot_dir, 1 is config and 2 is output_dir. They
    // are converted in that order too, so with several bad arguments the first one is reported.
    if (!match_arguments(engine_new_descriptor(), args, kwargs, objects)) return nullptr;
    std::string annot_dir, output_dir;
    if (!convert_argument("annot_dir", [&] { return convert_path(objects[0], annot_dir); })) return nullptr;
    if (!convert_argument("config", [&] {
          if (PyDict_Check(objects[1])) return true;
          raise_cannot_convert(objects[1], "dict");
          return false;
        })) {
      return nullptr;
    }
    if (!convert_argument("output_dir", [&] { return convert_path(objects[2], output_dir); })) return nullptr;

    std::unique_ptr<EngineRecord> record = new_engine(annot_dir, objects[1], output_dir);
    if (!record) return nullptr;
    // `type` may be a Python subclass, so its own allocator is used, with the generic one as a
    // fallback.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc != nullptr ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;  // the record is dropped with the exception set
    auto* engine = reinterpret_cast<EngineObject*>(self);
    // Ownership passes to the Python object only once the allocation has succeeded. Nothing after
    // this can fail, and from here engine_dealloc frees the record.
    engine->engine = record.release();
    engine->borrow = 0;
    return self;
  });
}

// Declared ahead because engine_run checks against the type, while the type's method table in turn
// needs engine_run.
PyTypeObject* engine_type();

PyObject* engine_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> objects;
    if (!match_arguments(engine_run_descriptor(), args, kwargs, objects)) return nullptr;
    // Has to come before the cast below, which would otherwise read the engine fields out of an
    // unrelated object.
    if (!PyObject_TypeCheck(self, engine_type())) {
      raise_cannot_convert(self, "QuilvaneEngine");
      return nullptr;
    }
    auto* engine = reinterpret_cast<EngineObject*>(self);
    if (engine->borrow == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return nullptr;
    }
    // Counts the runs in progress: two threads inside `run` on one engine make it 2, and each
    // takes its own share off on leaving. The count needs no atomic because it is changed only
    // while the interpreter lock is held.
    ++engine->borrow;
    // Keeps the engine alive while the interpreter lock is released. Without it another thread
    // could drop the last reference and delete the record in the middle of a run.
    Py_INCREF(self);
    struct Release {
      EngineObject* engine;
      // Runs on each way out, error returns and C++ exceptions included. The count is lowered
      // first, because dropping the reference may free the object that holds it.
      ~Release() {
        --engine->borrow;
        Py_DECREF(reinterpret_cast<PyObject*>(engine));
      }
    } release{engine};

    PyObject* list = objects[0];
    if (!convert_argument("bam_configs", [&] {
          // Accepts a list or a subclass of it; a tuple or another iterable is refused with a
          // conversion error.
          if (PyList_Check(list)) return true;
          raise_cannot_convert(list, "list");
          return false;
        })) {
      return nullptr;
    }
    // Bad items raise the conversion's own error, without the parameter name.
    std::vector<TextPair> runs;
    // The conversion has to finish before the interpreter lock is released, since the lambda below
    // may not touch Python objects. It works only on `runs` and the record.
    if (!convert_path_pair_list(list, runs)) return nullptr;
    // The lock is waited for only while the interpreter lock is released, so
    // a second run on this engine blocks its own thread and no other.
    EngineRecord* record = engine->engine;
    Status status = without_gil([&]() -> Status {
      // Released when the lambda returns, before the interpreter lock is taken back. If a thread
      // could wait for this mutex while holding the interpreter lock, it would deadlock with a
      // finishing run that waits for the interpreter lock.
      std::lock_guard<std::mutex> serialised(record->run_mutex);
      return run_pipeline(record->state, runs);
    });
    if (!status.ok()) {
      raise_core_error(status.error());
      return nullptr;
    }
    // A failed run has already raised above, so the dict that comes back can only be {"status":
    // "success"}.
    PyObject* result = PyDict_New();
    if (result == nullptr) return nullptr;
    PyObject* value = PyUnicode_FromString("success");
    // The dict takes its own reference to the value, so the one held here is dropped on both
    // paths. `value` may be null in the failure branch, hence Py_XDECREF there.
    if (value == nullptr || PyDict_SetItemString(result, "status", value) != 0) {
      Py_XDECREF(value);
      Py_DECREF(result);
      return nullptr;
    }
    Py_DECREF(value);
    return result;
  });
}

void engine_dealloc(PyObject* self) {
  // Read before the object is freed, as it is still needed for the free slot and for the final
  // release.
  PyTypeObject* type = Py_TYPE(self);
  auto* engine = reinterpret_cast<EngineObject*>(self);
  // Destroys the engine state and its mutex. No run can hold that mutex here, because each run
  // keeps a reference to the object until it ends.
  delete engine->engine;
  engine->engine = nullptr;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // Each instance of a heap type holds a reference to its type. It is given back last, since it
  // may be what keeps a subclass alive.
  Py_DECREF(type);
}

// Holds the reference that PyType_FromSpec returned. It stays null if creation fails, so a later
// import tries again.
PyTypeObject* g_engine_type = nullptr;

PyTypeObject* engine_type() { return g_engine_type; }

PyTypeObject* get_or_create_engine_type() {
  if (g_engine_type != nullptr) return g_engine_type;
  // Static because the method table below keeps a bare pointer to the text of the run docstring,
  // and the type refers to that table for as long as it exists.
  static const std::string class_doc = with_guide(build_docstring(engine_new_descriptor()), "QuilvaneEngine");
  static const std::string run_doc = with_guide(build_docstring(engine_run_descriptor()), "QuilvaneEngine.run");
  static PyMethodDef methods[] = {
      {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&engine_run)), METH_VARARGS | METH_KEYWORDS,
       run_doc.c_str()},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(class_doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(&engine_new)},
      {Py_tp_methods, methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(&engine_dealloc)},
      {0, nullptr},
  };
  // The part before the last dot becomes the class's `__module__`, so Python reports it as
  // `builtins` rather than quilvane_core. The base-type flag allows subclassing, which is why
  // engine_new allocates through the type it is given.
  static PyType_Spec spec = {"builtins.QuilvaneEngine", static_cast<int>(sizeof(EngineObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // Replaces the original error with a RuntimeError that names the class and carries the
    // original as its cause. The error is fetched first, since calling into Python with one
    // pending is not allowed, and normalised so that the cause is an exception instance.
    PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyErr_NormalizeException(&exc_type, &exc_value, &exc_tb);
    PyObject* wrapped = PyObject_CallFunction(PyExc_RuntimeError, "s",
                                              "An error occurred while initializing class QuilvaneEngine");
    if (wrapped != nullptr && exc_value != nullptr) {
      // PyException_SetCause steals a reference. The extra one taken here pays for it, so the
      // release of exc_value below stays balanced.
      Py_INCREF(exc_value);
      PyException_SetCause(wrapped, exc_value);
    }
    Py_XDECREF(exc_type);
    Py_XDECREF(exc_value);
    Py_XDECREF(exc_tb);
    // If the wrapper itself could not be made, the error from that attempt is still set and is
    // left to propagate.
    if (wrapped != nullptr) {
      PyErr_SetObject(PyExc_RuntimeError, wrapped);
      Py_DECREF(wrapped);
    }
    return nullptr;
  }
  g_engine_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  return g_engine_type;
}

// ---------------------------------------------------------------------------
// The module

// The module's help: what each callable is for, in the order of a pipeline,
// and where the pages are.
constexpr const char* kModuleDoc =
    "Python module definition.\n"
    "\n"
    "The compute core of a long-read RNA-seq pipeline, in the order of its steps:\n"
    "  init_from_gtf    build the annotation directory from a GTF\n"
    "  align_reads      align read files to a genome, each into a BAM\n"
    "  QuilvaneEngine   an engine over an annotation directory and a configuration dict;\n"
    "                   its run() annotates BAM files into a results directory\n"
    "  post_load_db     load the annotation and one run's results for the post_* steps\n"
    "  post_summarize, post_split_annotated_forms, post_filter, post_reclaim_annotated_records,\n"
    "  post_abundance, post_gtf, post_read_annot, post_prune_clusters, post_fusions,\n"
    "  post_hypergraph, post_hyper_fits\n"
    "                   the final products, from the loaded handle\n"
    "  post_free_db     release the handle\n"
    "  version          the module's version\n"
    "\n"
    "help(quilvane_core.<name>) says what each does. Every parameter, default and result:\n"
    "docs/reference.md; the configuration keys: docs/configuration.md; the files written:\n"
    "docs/output_files_run.md and docs/output_files_post.md.\n"
    "The pages are in the source's docs/ folder and installed with the module under\n"
    "{sys.prefix}/share/doc/quilvane_core/.";

// The method table slot is null because init_module creates the functions itself, adding each name
// to `__all__` as it goes. The state size is 0: the module's state lives in process-wide globals.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "quilvane_core", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The id of the interpreter that first imported the module, or -1 while none has.
std::atomic<int64_t> g_owner_interpreter{-1};
// Null until an import has fully succeeded; later calls of the init function then return this same
// module.
PyObject* g_module = nullptr;

// Appends the name to `__all__`, then sets the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // A failed lookup of `__all__` is taken to mean that the list does not exist yet, which holds
    // for the first name added. The error is cleared before an empty list is created and attached.
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  const bool appended = key != nullptr && PyList_Append(all, key) == 0;
  Py_XDECREF(key);
  Py_DECREF(all);
  if (!appended) return false;
  // Takes its own reference to `value`, so the caller keeps the one it passed in. init_module
  // drops it for functions but not for the type, whose reference belongs to g_engine_type.
  return PyObject_SetAttrString(module, name, value) == 0;
}

// Fills a fresh module: the engine class first, then the functions in table order, which is also
// the order of `__all__`. Returns false with the exception set on the first failure; the caller
// then discards the partly filled module.
bool init_module(PyObject* module) {
  init_logger();
  set_log_level(LogLevel::Info);

  PyTypeObject* type = get_or_create_engine_type();
  if (type == nullptr) return false;
  if (!add_to_module(module, "QuilvaneEngine", reinterpret_cast<PyObject*>(type))) return false;

  PyObject* module_name = PyUnicode_FromString("quilvane_core");
  if (module_name == nullptr) return false;
  // The loop variable has to be a reference. PyCFunction_NewEx stores the address it is given, and
  // a copy would be gone after the iteration.
  for (PyMethodDef& def : method_defs()) {
    PyObject* function = PyCFunction_NewEx(&def, module, module_name);
    if (function == nullptr) {
      Py_DECREF(module_name);
      return false;
    }
    const bool added = add_to_module(module, def.ml_name, function);
    // The module now holds its own reference, so this one is dropped whether or not the addition
    // worked; the outcome was saved first.
    Py_DECREF(function);
    if (!added) {
      Py_DECREF(module_name);
      return false;
    }
  }
  Py_DECREF(module_name);
  return true;
}

}  // namespace
}  // namespace quilvane::py

// The interpreter's entry point on import. It ties the module to one interpreter, returns the
// existing module if there is one, and otherwise builds, fills and records a new one.
extern "C" PyMODINIT_FUNC PyInit_quilvane_core(void) {
  using namespace quilvane::py;
  return guarded([]() -> PyObject* {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    int64_t expected = -1;
    // The first import swaps -1 for its own id. If the swap fails, `expected` receives the stored
    // id: with 0 stored, another import from interpreter 0 compares equal and goes on, while one
    // from interpreter 1 gets the ImportError.
    if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "quilvane_core does not support sub-interpreters: it is already loaded in another "
                      "interpreter of this process");
      return nullptr;
    }
    if (g_module != nullptr) {
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    // g_module is still null at this point, so after a failure the next import in the same
    // interpreter starts from a new module. The interpreter id stays claimed.
    if (!init_module(module)) {
      Py_DECREF(module);
      return nullptr;
    }
    // Recorded only after init_module has succeeded, so a partly filled module is not handed out
    // by a later call.
    g_module = module;
    Py_INCREF(g_module);  // the module cell's own reference, never released
    return module;
  });
}
