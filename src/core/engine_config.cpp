#include "core/engine_config.h"

#include <cstdlib>

namespace quilvane {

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
  if (const char* ids = std::getenv("QUILVANE_HQ_TRACE")) diagnostics.hq_trace = ids;
  return diagnostics;
}

}  // namespace quilvane
