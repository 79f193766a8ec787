/*
 * Translates the unique-ISM mode between its text and its enum value and lists the default
 * small-RNA types. Matching is exact and case-sensitive; other text gives no value, so the caller
 * decides what happens then.
 */
#include "engine_config.h"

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
  // Reached only by a value outside the four cases.
  return "below_novel_floor";
}

std::vector<std::string> default_small_rna_types() {
  return {"rRNA", "snRNA", "snoRNA", "scaRNA", "misc_RNA", "vault_RNA",
          "Y_RNA", "Mt_tRNA", "ribozyme", "sRNA", "scRNA"};
}

}  // namespace quilvane
