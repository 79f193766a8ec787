/*
 * Builds the shared strings that annotation rows point to, and keeps a process-wide set of names.
 * An interner is filled once from the fixed table and handed out as const; row building then looks
 * up attribute and value in it and reuses the prefix and source strings. The name set is separate
 * from any interner, and a mutex guards each insertion.
 */
#include "core/attribute_interner.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace quilvane {

const char* const kFixedAttributeTexts[31] = {
    "TRUE",
    "FALSE",
    "NOVEL",
    "KNOWN",
    "ISM_transcript",
    "NIC_transcript",
    "NNC_transcript",
    "FSM_transcript",
    "ISM-prefix_transcript",
    "ISM-suffix_transcript",
    "antisense_transcript",
    "antisense_gene",
    "genomic_transcript",
    "intergenic_transcript",
    "intergenic_novel",
    "gene_status",
    "transcript_status",
    "exon_status",
    "gene_name",
    "gene_id",
    "transcript_name",
    "transcript_id",
    "ISM_to_IDs",
    "ISM-prefix_to_IDs",
    "ISM-suffix_to_IDs",
    "FSM_to_IDs",
    "FSM_novel_5p",
    "FSM_novel_3p",
    "gene_antisense_to_IDs",
    "fusion_transcript",
    "TSS_TES_variant",
};

std::shared_ptr<const AttributeInterner> new_attribute_interner(std::string_view id_prefix) {
  auto interner = std::make_shared<AttributeInterner>();
  interner->fixed_texts.reserve(64);
  for (const char* text : kFixedAttributeTexts) {
    auto shared = std::make_shared<const std::string>(text);
    // The key views the heap string that the mapped value owns, so it stays valid as long as its
    // entry does.
    interner->fixed_texts[std::string_view(*shared)] = shared;
  }
  interner->id_prefix_text = std::make_shared<const std::string>(id_prefix);
  interner->source_text = std::make_shared<const std::string>("Quilvane");
  return interner;
}

SharedText interned_text(const AttributeInterner& interner, std::string_view text) {
  auto it = interner.fixed_texts.find(text);
  if (it != interner.fixed_texts.end()) return it->second;
  // Matching is by content: "TRUE" yields the stored pointer, while "true" allocates a new string
  // on each call.
  return std::make_shared<const std::string>(text);
}

AnnotationRow make_annotation_row(int64_t id, const AttributeInterner& interner, std::string_view attribute,
                                  std::string_view value) {
  return AnnotationRow{id, interner.id_prefix_text, interner.source_text, interned_text(interner, attribute),
                       interned_text(interner, value)};
}

const std::string* interned_name(std::string_view name) {
  static std::mutex mutex;
  // Node-based, so a name's address never moves; leaked on purpose, so that
  // reads outliving static destruction still point at their names.
  static auto* names = new std::unordered_set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  // Emplacing a name already present inserts nothing and returns the existing element, hence the
  // same address.
  return &*names->emplace(name).first;
}

ChromosomeName::ChromosomeName() {
  // Cached so that the lock is taken only for the first default construction; name_ points to an
  // empty string, not null.
  static const std::string* const empty = interned_name({});
  name_ = empty;
}
ChromosomeName::ChromosomeName(std::string_view name) : name_(interned_name(name)) {}

}  // namespace quilvane
