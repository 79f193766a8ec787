// Texts shared by the annotation rows of a run: the attribute interner, the
// rows built from it, and the id texts of novel genes and transcripts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "types.h"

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

// One annotation row: the interner's prefix and source texts, the attribute
// and value through `interned_text`, the id as given.
AnnotationRow make_annotation_row(int64_t id, const AttributeInterner& interner, std::string_view attribute,
                                  std::string_view value);

// The widest zero padding of an id number; a wider `n_places` is cut to this.
inline constexpr uint64_t kMaxIdPadding = 65535;

// (gene id text, transcript id text): prefix, "G" or "T", then the number in
// decimal, left-padded with zeros to at least `width` digits.
std::pair<std::string, std::string> format_novel_ids(std::string_view id_prefix, int64_t gene_number,
                                                     int64_t transcript_number, uint64_t width);

// Decimal texts joined by ","; the empty list gives the empty text.
std::string join_numbers(std::span<const int64_t> numbers);

// The process-wide empty text, created on first use and shared by reference.
const SharedText& shared_empty_text();

}  // namespace quilvane
