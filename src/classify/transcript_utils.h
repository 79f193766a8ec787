// The id texts of novel genes and transcripts and the shared empty text; the
// attribute interner and its rows come from core/attribute_interner.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/attribute_interner.h"
#include "core/types.h"

namespace quilvane {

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
