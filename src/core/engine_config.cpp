/*
 * Checks and translates configuration values and gathers the diagnostic switches of the
 * environment into one record. The mode parser and the name function mirror each other over the
 * same four spellings, so a new mode needs an entry in both. `read_diagnostics` starts from the
 * defaults on each call and changes a field only when its variable is set and passes that field's
 * test.
 */
#include "core/engine_config.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

Status check_cluster_window(uint64_t cluster_window) {
  if (cluster_window <= kMaxClusterWindow) return ok_status();
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("cluster_window must be at most {} (its smoothing kernel holds 2 x cluster_window + 1 "
                                "weights)",
                                kMaxClusterWindow));
}

// Unknown text, the empty one included, gives nullopt rather than a default, so the caller decides
// how to treat it.
std::optional<UniqueIsmMode> parse_unique_ism_mode(std::string_view text) {
  if (text == "off") return UniqueIsmMode::Off;
  if (text == "always") return UniqueIsmMode::Always;
  if (text == "below_novel_floor") return UniqueIsmMode::BelowNovelFloor;
  if (text == "no_fsm_parent") return UniqueIsmMode::NoFsmParent;
  return std::nullopt;
}

const char* unique_ism_mode_name(UniqueIsmMode mode) {
  switch (mode) {
    case UniqueIsmMode::Off: return "off";
    case UniqueIsmMode::Always: return "always";
    case UniqueIsmMode::BelowNovelFloor: return "below_novel_floor";
    case UniqueIsmMode::NoFsmParent: return "no_fsm_parent";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "below_novel_floor";
}

std::vector<std::string> default_small_rna_types() {
  return {"rRNA", "snRNA", "snoRNA", "scaRNA", "misc_RNA", "vault_RNA",
          "Y_RNA", "Mt_tRNA", "ribozyme", "sRNA", "scRNA"};
}

Diagnostics read_diagnostics() {
  const auto present = [](const char* name) { return std::getenv(name) != nullptr; };
  Diagnostics diagnostics;
  diagnostics.chain_trace = present("QUILVANE_CHAIN_TRACE");
  diagnostics.strand_trace = present("QUILVANE_STRAND_TRACE");
  if (const char* path = std::getenv("QUILVANE_NOVEL_SITE_TRACE")) diagnostics.novel_site_trace = path;
  diagnostics.debug_mem = present("QUILVANE_DEBUG_MEM");
  diagnostics.end_check = present("QUILVANE_END_CHECK");
  diagnostics.read_decisions = present("QUILVANE_READ_DECISIONS");
  if (const char* path = std::getenv("QUILVANE_JUNCTION_TRACE")) diagnostics.junction_trace = path;
  if (const char* path = std::getenv("QUILVANE_TSS_GATE_TRACE")) diagnostics.tss_gate_trace = path;
  // Copies the text, so the record does not depend on the environment's own storage. Unset and
  // invalid UTF-8 both give nullopt, so `has_value()` below is a presence test that also demands
  // valid UTF-8.
  const auto unicode = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  diagnostics.place_chroms = unicode("QUILVANE_PLACE_CHROMS");
  diagnostics.place_trace = unicode("QUILVANE_PLACE_TRACE");
  diagnostics.refine = unicode("QUILVANE_REFINE").has_value();
  diagnostics.locate_debug = unicode("QUILVANE_LOCATE_DEBUG").has_value();
  diagnostics.filter_trace = present("QUILVANE_FILTER_TRACE");
  if (const char* path = std::getenv("QUILVANE_ADMISSION_DUMP")) diagnostics.admission_dump = path;
  if (const char* text = std::getenv("QUILVANE_WINDOW_READS")) {
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    // The number counts only when parsing stops at the very end: "500" is taken, while "500x" and
    // "-5" leave the default 0. Empty text also stops at the end but leaves `value` at 0, as does
    // a number too large for 64 bits.
    if (std::from_chars(text, end, value).ptr == end) diagnostics.window_reads = value;
  }
  if (const char* text = std::getenv("QUILVANE_RECORD_BATCH")) {
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    if (std::from_chars(text, end, value).ptr == end) diagnostics.record_batch = value;
  }
  if (const char* ids = std::getenv("QUILVANE_HQ_TRACE")) diagnostics.hq_trace = ids;
  return diagnostics;
}

}  // namespace quilvane
