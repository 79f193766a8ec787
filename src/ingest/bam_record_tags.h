// The aux tags a read record takes from a BAM record, found in one pass by
// find_aux_tags, and their values read by type (a tag of another type is absent).
#pragma once

#include <htslib/sam.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/bam_reader.h"

namespace quilvane {

inline constexpr const char* kRecordTags[] = {"MD", "RG", "CB", "fA", "lC", "lA", "tS", "tE", "pt"};
enum RecordTag { kMd, kRg, kCb, kFa, kLc, kLa, kTs, kTe, kPt, kTagCount };

inline std::optional<std::string_view> text_tag(const uint8_t* data) {
  if (data == nullptr || *data != 'Z') return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data + 1));
}

inline std::optional<double> float_tag(const uint8_t* data) {
  if (data == nullptr || (*data != 'f' && *data != 'd')) return std::nullopt;
  return bam_aux2f(data);
}

inline std::optional<int64_t> int_tag(const uint8_t* data) {
  if (data == nullptr) return std::nullopt;
  switch (*data) {
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
      return bam_aux2i(data);
    default:
      return std::nullopt;
  }
}

inline std::optional<std::string> label_tag(const uint8_t* data) {
  const std::optional<std::string_view> text = text_tag(data);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

}  // namespace quilvane
