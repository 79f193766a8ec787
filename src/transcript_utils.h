// Texts shared by the annotation rows of a run: the attribute interner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quilvane {

// An immutable text shared by reference count; copying takes a reference.
using SharedText = std::shared_ptr<const std::string>;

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

}  // namespace quilvane
