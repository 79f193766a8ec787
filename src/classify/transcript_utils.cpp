/*
 * Builds the texts of novel gene and transcript ids, comma-joined number lists and one shared
 * empty string. Both ids of a pair go through the same padding helper, differing only in letter
 * and number.
 */
#include "classify/transcript_utils.h"

#include <algorithm>
#include <charconv>

namespace quilvane {

namespace {

// prefix + letter + the number's digits left-padded with zeros to `width`.
std::string padded_id_text(std::string_view prefix, char letter, int64_t number, uint64_t width) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  std::string_view text(digits, static_cast<size_t>(end - digits));
  std::string out;
  // The sign is taken off so that the zeros go between it and the digits: -42 at width 5 gives
  // -00042.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // The comparison comes first because the unsigned subtraction would wrap for a number longer
  // than the width; 12345 at width 3 is left whole.
  const size_t pad = std::min<uint64_t>(width, kMaxIdPadding) > text.size()
                         ? static_cast<size_t>(std::min<uint64_t>(width, kMaxIdPadding)) - text.size()
                         : 0;
  out.reserve(prefix.size() + 2 + pad + text.size());
  out.append(prefix);
  out.push_back(letter);
  if (negative) out.push_back('-');
  out.append(pad, '0');
  out.append(text);
  return out;
}

}  // namespace

std::pair<std::string, std::string> format_novel_ids(std::string_view id_prefix, int64_t gene_number,
                                                     int64_t transcript_number, uint64_t width) {
  return {padded_id_text(id_prefix, 'G', gene_number, width), padded_id_text(id_prefix, 'T', transcript_number, width)};
}

std::string join_numbers(std::span<const int64_t> numbers) {
  std::string out;
  char digits[24];
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out.push_back(',');
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, numbers[i]);
    out.append(digits, end);
  }
  return out;
}

const SharedText& shared_empty_text() {
  // C++ initialises a local static once, even with concurrent first callers.
  static const SharedText empty = std::make_shared<const std::string>();
  return empty;
}

}  // namespace quilvane
