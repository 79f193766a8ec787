// Texts shared by the annotation rows of a run: one copy of every fixed
// attribute text, of the id prefix and of the source name, and the rows built
// from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "core/types.h"

namespace quilvane {

// One shared copy of each fixed annotation text (status keys, category names,
// TRUE/FALSE/NOVEL/KNOWN), of the id prefix and of the source name, so rows
// take references instead of copies. Immutable after construction.
struct AttributeInterner {
  SharedText id_prefix_text;
  SharedText source_text;
  std::unordered_map<std::string_view, SharedText> fixed_texts;  // keys view the shared texts
};

// The 31 fixed texts, in the order they are entered.
extern const char* const kFixedAttributeTexts[31];

std::shared_ptr<const AttributeInterner> new_attribute_interner(std::string_view id_prefix);

// The interner's copy of a fixed text (exact, case-sensitive), otherwise a
// fresh shared copy that the interner does not keep.
SharedText interned_text(const AttributeInterner& interner, std::string_view text);

// The process's one copy of a dataset or chromosome name, as the compact
// reads hold it: never freed (names are few), so a plain pointer to it stays
// valid and equal names share one pointer. Safe from any thread.
const std::string* interned_name(std::string_view name);
// A shared handle on an interned name that owns nothing: the name outlives it.
inline SharedText interned_name_text(const std::string* name) { return SharedText(SharedText(), name); }

// One annotation row: the interner's prefix and source texts, the attribute
// and value through `interned_text`, the id as given.
AnnotationRow make_annotation_row(int64_t id, const AttributeInterner& interner, std::string_view attribute,
                                  std::string_view value);

}  // namespace quilvane
