// The configuration dictionary: engine keys into EngineConfig and the
// clustering keys into ClusteringConfig. Keys are looked up in table order
// with the dictionary's own lookup (a dict subclass is searched as a plain
// dict); the first bad value ends the read; unknown keys are ignored.
#include "python/python_bindings.h"

#include <cmath>
#include <functional>

#include "core/pool.h"

namespace quilvane::py {

namespace {

// Fills EngineConfig and ClusteringConfig from a flat Python dict through two tables of key
// readers. An entry pairs a key with a function that converts a present value and stores it in the
// config, with range checks where needed. The factory templates build the common entries, and
// lambdas inside the tables hold the special cases. read_keys walks a table, using lookup to tell
// an absent key, which leaves the default, from a failed lookup. Failures travel up as false with
// a Python exception set, so the caller must hold the interpreter lock. The clustering read first
// decides whether clustering is on at all.
template <typename Config>
struct KeyReader {
  const char* key;
  std::function<bool(PyObject*, Config&)> read;  // converts a present value
};

// The lambda captures a pointer to the member and not a config object, so a table built once can
// fill any number of configs. The other factories work the same way.
template <typename Config>
KeyReader<Config> bool_key(const char* key, bool Config::*field) {
  return {key, [field](PyObject* v, Config& c) { return convert_bool(v, c.*field); }};
}
template <typename Config>
KeyReader<Config> int64_key(const char* key, int64_t Config::*field) {
  return {key, [field](PyObject* v, Config& c) { return convert_int64(v, c.*field); }};
}
template <typename Config>
KeyReader<Config> uint64_key(const char* key, uint64_t Config::*field) {
  return {key, [field](PyObject* v, Config& c) { return convert_uint64(v, c.*field); }};
}
// NaN would switch a threshold off (every comparison with it is false) and
// an infinite one means nothing either.
template <typename Config>
KeyReader<Config> float64_key(const char* key, double Config::*field) {
  // The key pointer is captured for the error message without copying the text, so it must outlive
  // the table; the string literals used in the tables do.
  return {key, [key, field](PyObject* v, Config& c) {
            // The value lands in the config before it is checked. After a false return the field
            // may hold the refused number, so the config must not be used.
            if (!convert_float64(v, c.*field)) return false;
            if (!std::isfinite(c.*field)) {
              PyErr_Format(PyExc_ValueError, "%s must be a finite number", key);
              return false;
            }
            return true;
          }};
}
// For the narrow unsigned fields. Casting -1 to the field's type gives its largest value, so an
// 8-bit field accepts 0 to 255 and a 16-bit field 0 to 65535. The bound must fit in int64_t: with
// a 64-bit field it would turn into -1 and leave an empty range, which is why those fields use
// uint64_key.
template <typename Config, typename Unsigned>
KeyReader<Config> small_unsigned_key(const char* key, Unsigned Config::*field) {
  return {key, [field](PyObject* v, Config& c) {
            // Conversion goes through a wide local, so a number such as 256 for an 8-bit field is
            // refused instead of wrapping to 0, and the field keeps its old value on failure.
            int64_t value = 0;
            if (!convert_int_in_range(v, 0, static_cast<int64_t>(static_cast<Unsigned>(-1)), value)) return false;
            c.*field = static_cast<Unsigned>(value);
            return true;
          }};
}
// A window that the end stages read as a closed range around a position.
template <typename Config>
KeyReader<Config> nonnegative_int64_key(const char* key, int64_t Config::*field) {
  return {key, [key, field](PyObject* v, Config& c) {
            if (!convert_int64(v, c.*field)) return false;
            // Zero is allowed: the closed range then holds just the position itself.
            if (c.*field < 0) {
              PyErr_Format(PyExc_ValueError, "%s must be nonnegative", key);
              return false;
            }
            return true;
          }};
}
template <typename Config>
KeyReader<Config> text_key(const char* key, std::string Config::*field) {
  return {key, [field](PyObject* v, Config& c) { return convert_text(v, c.*field); }};
}
// None gives absent; the text names a file.
template <typename Config>
KeyReader<Config> optional_path_key(const char* key, std::optional<std::string> Config::*field) {
  return {key, [field](PyObject* v, Config& c) {
            // None is handled before the conversion and clears the field. That differs from
            // leaving the key out, where this reader is not called and the default stays.
            if (v == Py_None) {
              (c.*field).reset();
              return true;
            }
            std::string text;
            if (!convert_path(v, text)) return false;
            c.*field = std::move(text);
            return true;
          }};
}

const std::vector<KeyReader<EngineConfig>>& engine_keys() {
  using C = EngineConfig;
  // Built on the first call and reused afterwards. A new engine option needs its field in
  // EngineConfig and an entry here; without the entry its key would be ignored silently.
  static const std::vector<KeyReader<C>> keys = {
      bool_key("repair_microexons", &C::repair_microexons),
      bool_key("terminal_exon_rescue", &C::terminal_exon_rescue),
      bool_key("sequence_settled_sites", &C::sequence_settled_sites),
      int64_key("splice_realign_window", &C::splice_realign_window),
      int64_key("approx_chain_tolerance", &C::approx_chain_tolerance),
      bool_key("chain_first", &C::chain_first),
      bool_key("approx_chain_lock_annotated", &C::approx_chain_lock_annotated),
      {"assign_unique_ism",
       [](PyObject* v, C& c) {
         std::string text;
         if (!convert_text(v, text)) return false;
         // An unknown mode gives an empty optional, which is turned into a ValueError here; the
         // field is written only after the text has been recognised.
         std::optional<UniqueIsmMode> mode = parse_unique_ism_mode(text);
         if (!mode) {
           PyErr_Format(PyExc_ValueError, "unknown assign_unique_ism mode: %s", text.c_str());
           return false;
         }
         c.assign_unique_ism = *mode;
         return true;
       }},
      uint64_key("ism_reassign_max_reads", &C::ism_reassign_max_reads),
      bool_key("nested_fsm_ambiguous", &C::nested_fsm_ambiguous),
      int64_key("nested_fsm_end_window", &C::nested_fsm_end_window),
      {"threads",
       [](PyObject* v, C& c) {
         if (!convert_uint64(v, c.threads)) return false;
         // The same check guards the thread count of run_align_reads. There the error has to be
         // carried out of a section without the interpreter lock, while here the lock is held and
         // it can be raised on the spot.
         if (const Status allowed = check_thread_count(c.threads); !allowed.ok()) {
           raise_core_error(allowed.error());
           return false;
         }
         return true;
       }},
      small_unsigned_key("min_mapq", &C::min_mapq),
      small_unsigned_key("quant_min_mapq", &C::quant_min_mapq),
      bool_key("small_rna", &C::small_rna),
      {"small_rna_types", [](PyObject* v, C& c) { return convert_text_list(v, c.small_rna_types); }},
      int64_key("small_rna_min_read_length", &C::small_rna_min_read_length),
      int64_key("small_rna_max_length", &C::small_rna_max_length),
      bool_key("detect_fusions", &C::detect_fusions),
      bool_key("fusion_spliced_joins", &C::fusion_spliced_joins),
      bool_key("junction_hmm", &C::junction_hmm),
      {"junction_hmm_window",
       [](PyObject* v, C& c) {
         if (!convert_int64(v, c.junction_hmm_window)) return false;
         // A negative window would give inverted ranges of candidate sites.
         if (c.junction_hmm_window < 0) {
           PyErr_SetString(PyExc_ValueError, "junction_hmm_window must be nonnegative");
           return false;
         }
         return true;
       }},
      small_unsigned_key("junction_hmm_min_support", &C::junction_hmm_min_support),
      optional_path_key("junction_hmm_model", &C::junction_hmm_model),
      small_unsigned_key("junction_indel_min", &C::junction_indel_min),
      small_unsigned_key("junction_indel_max", &C::junction_indel_max),
      uint64_key("batch_size", &C::batch_size),
      float64_key("min_coverage", &C::min_coverage),
      int64_key("min_length", &C::min_length),
      bool_key("coverage_excludes_polya", &C::coverage_excludes_polya),
      int64_key("novel_site_window", &C::novel_site_window),
      optional_path_key("splice_scores", &C::splice_scores),
      int64_key("junction_consensus_window", &C::junction_consensus_window),
      float64_key("min_identity", &C::min_identity),
      float64_key("max_frac_as", &C::max_frac_as),
      int64_key("max_5p_dist", &C::max_5p_dist),
      int64_key("max_3p_dist", &C::max_3p_dist),
      int64_key("max_splice_dist", &C::max_splice_dist),
      {"sj_correction_window",
       [](PyObject* v, C& c) {
         // None clears the window, whereas 0 is stored as a present window of zero, so the two
         // stay distinct for the code that reads the config.
         if (v == Py_None) {
           c.sj_correction_window.reset();
           return true;
         }
         int64_t window = 0;
         if (!convert_int64(v, window)) return false;
         if (window < 0) {
           PyErr_SetString(PyExc_ValueError, "sj_correction_window must be nonnegative or None");
           return false;
         }
         c.sj_correction_window = window;
         return true;
       }},
      uint64_key("read_window", &C::read_window),
      uint64_key("expected_reads", &C::expected_reads),
      text_key("id_prefix", &C::id_prefix),
      {"n_places",
       [](PyObject* v, C& c) {
         if (!convert_uint64(v, c.n_places)) return false;
         // The field is unsigned, so an upper bound is enough: 65535 passes and 65536 is refused.
         if (c.n_places > 65535) {
           PyErr_SetString(PyExc_ValueError, "n_places must be at most 65535");
           return false;
         }
         return true;
       }},
      bool_key("create_novel_spliced_genes", &C::create_novel_spliced_genes),
      bool_key("use_cb_tag", &C::use_cb_tag),
      small_unsigned_key("verbosity", &C::verbosity),
      bool_key("correct_sj", &C::correct_sj),
      bool_key("correct_microindels", &C::correct_microindels),
      small_unsigned_key("max_indel_size", &C::max_indel_size),
      int64_key("max_extended_snap", &C::max_extended_snap),
      int64_key("novel_gene_bin", &C::novel_gene_bin),
      bool_key("fsm_terminal_new_id", &C::fsm_terminal_new_id),
      bool_key("strict_full_length", &C::strict_full_length),
      bool_key("infer_strand_from_polya", &C::infer_strand_from_polya),
  };
  return keys;
}

// These keys sit in the same dict as the engine keys, not in a nested one; the "clustering" entry
// is just a switch. The table is read only when clustering is on.
const std::vector<KeyReader<ClusteringConfig>>& clustering_keys() {
  using C = ClusteringConfig;
  static const std::vector<KeyReader<C>> keys = {
      bool_key("reference_end_support", &C::reference_end_support),
      bool_key("known_singleton_ends", &C::known_singleton_ends),
      nonnegative_int64_key("reference_end_window", &C::reference_end_window),
      bool_key("ism_intact_end_support", &C::ism_intact_end_support),
      bool_key("known_ends_not_degraded", &C::known_ends_not_degraded),
      bool_key("compact_tss", &C::compact_tss),
      bool_key("tss_peak_raw_mode", &C::tss_peak_raw_mode),
      bool_key("annotated_id_follows_ends", &C::annotated_id_follows_ends),
      int64_key("end_contradiction_distance", &C::end_contradiction_distance),
      int64_key("annotated_tes_polya_window", &C::annotated_tes_polya_window),
      bool_key("exclude_upstream_unclustered_5p", &C::exclude_upstream_unclustered_5p),
      bool_key("split_capped_tss", &C::split_capped_tss),
      int64_key("split_tss_min_distance", &C::split_tss_min_distance),
      uint64_key("split_tss_min_reads", &C::split_tss_min_reads),
      float64_key("split_tss_min_share", &C::split_tss_min_share),
      float64_key("split_tss_cap_ratio", &C::split_tss_cap_ratio),
      {"cluster_window",
       [](PyObject* v, C& c) {
         if (!convert_uint64(v, c.cluster_window)) return false;
         // The limit itself lives in check_cluster_window; this entry only turns its refusal into
         // a Python exception.
         if (const Status allowed = check_cluster_window(c.cluster_window); !allowed.ok()) {
           raise_core_error(allowed.error());
           return false;
         }
         return true;
       }},
      uint64_key("cluster_extent_cutoff", &C::cluster_extent_cutoff),
      float64_key("cluster_ratio_cutoff", &C::cluster_ratio_cutoff),
      nonnegative_int64_key("tss_tes_distance", &C::tss_tes_distance),
      float64_key("min_replication_rate", &C::min_replication_rate),
      {"gaussian_std",
       [](PyObject* v, C& c) {
         if (!convert_float64(v, c.gaussian_std)) return false;
         // Infinity and NaN fail the first test, and 0.0 or a negative number fails the second, so
         // 0.5 passes while 0.0 does not.
         if (!std::isfinite(c.gaussian_std) || !(c.gaussian_std > 0.0)) {
           PyErr_SetString(PyExc_ValueError, "gaussian_std must be a finite number above 0");
           return false;
         }
         return true;
       }},
      int64_key("merge_distance", &C::merge_distance),
      uint64_key("min_cluster_reads", &C::min_cluster_reads),
      uint64_key("min_condition_reads", &C::min_condition_reads),
      uint64_key("min_tss_position_reads", &C::min_tss_position_reads),
      uint64_key("min_cluster_reads_known", &C::min_cluster_reads_known),
      int64_key("tss_peak_window", &C::tss_peak_window),
      float64_key("tss_peak_max_entropy", &C::tss_peak_max_entropy),
      uint64_key("tss_peak_rescue_min_reads", &C::tss_peak_rescue_min_reads),
      float64_key("tss_peak_rescue_enrichment", &C::tss_peak_rescue_enrichment),
      float64_key("tss_peak_min_ratio", &C::tss_peak_min_ratio),
      int64_key("tss_peak_max_width", &C::tss_peak_max_width),
      bool_key("filter_internal_priming", &C::filter_internal_priming),
      bool_key("filter_truncated_reads", &C::filter_truncated_reads),
      bool_key("write_end_tracks", &C::write_end_tracks),
      bool_key("filter_degraded_reads", &C::filter_degraded_reads),
      int64_key("degradation_tolerance", &C::degradation_tolerance),
      {"cage_peaks_file",
       [](PyObject* v, C& c) {
         // Unlike optional_path_key, this entry has no branch for None: whatever value is present
         // goes to convert_path.
         std::string path;
         if (!convert_path(v, path)) return false;
         c.cage_peaks_file = std::move(path);
         return true;
       }},
      nonnegative_int64_key("cage_window", &C::cage_window),
      bool_key("require_polya_tail", &C::require_polya_tail),
      int64_key("satellite_absorption_distance", &C::satellite_absorption_distance),
      float64_key("satellite_max_usage", &C::satellite_max_usage),
  };
  return keys;
}

// Leaves the default in place for an absent key and stops at the first failure. Keys before the
// failing one have already been written, so a false return can leave the config half filled.
template <typename Config>
bool read_keys(PyObject* dict, const std::vector<KeyReader<Config>>& keys, Config& config) {
  for (const KeyReader<Config>& reader : keys) {
    PyObject* value = nullptr;
    if (!lookup(dict, reader.key, value)) return false;
    // A null value here means that the key is absent, because a failed lookup has already
    // returned. A key present with None is not null and does reach its reader.
    if (value != nullptr && !reader.read(value, config)) return false;
  }
  return true;
}

}  // namespace

// Has three outcomes: true with a value when the key is found, true with null when it is absent,
// and false with an exception set when the lookup fails. The value is a borrowed reference, so
// callers must not release it and may use it only while the dict still holds it.
bool lookup(PyObject* dict, const char* key, PyObject*& value) {
  PyObject* key_object = PyUnicode_FromString(key);
  if (key_object == nullptr) return false;
  value = PyDict_GetItemWithError(dict, key_object);
  Py_DECREF(key_object);
  // PyDict_GetItemWithError returns null both for a missing key and for an error; only the pending
  // exception tells them apart.
  return value != nullptr || !PyErr_Occurred();
}

bool read_engine_config(PyObject* dict, EngineConfig& config) {
  // Starting from a fresh config drops whatever the caller's object held, so options from an
  // earlier read cannot carry over into this one.
  config = EngineConfig{};
  if (!read_keys(dict, engine_keys(), config)) return false;
  // Must come after the keys are read, since the interner is built from id_prefix; made earlier,
  // it would get the default prefix.
  config.interner = new_attribute_interner(config.id_prefix);
  return true;
}

// Leaves clustering empty both when it is off and when the read fails; the return value tells the
// two apart.
bool read_clustering_config(PyObject* dict, std::optional<ClusteringConfig>& clustering) {
  clustering.reset();
  PyObject* value = nullptr;
  if (!lookup(dict, "clustering", value)) return false;
  bool on = false;
  // An explicit switch wins over the other keys: with "clustering" false and "cluster_window"
  // given, clustering stays off.
  if (value != nullptr) {
    if (!convert_bool(value, on)) return false;
  } else {
    // Without the switch, the presence of one of these keys turns clustering on, whatever its
    // value. A dict with only "tss_tes_distance" enables it, while one with only "merge_distance"
    // does not.
    for (const char* key : {"cluster_window", "cluster_extent_cutoff", "tss_tes_distance"}) {
      if (!lookup(dict, key, value)) return false;
      if (value != nullptr) {
        on = true;
        break;
      }
    }
  }
  // With clustering off the table is not read, so a bad value under a clustering key raises
  // nothing.
  if (!on) return true;
  // Reads into a local and hands it over only when every key has passed, so a failure cannot leave
  // a half-filled config in the caller's optional.
  ClusteringConfig config;
  if (!read_keys(dict, clustering_keys(), config)) return false;
  clustering = std::move(config);
  return true;
}

}  // namespace quilvane::py
