// JSON side of the annotation directory: the reader of
// `counters.json`. nlohmann_json stays inside json_io.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "core/core_error.h"

namespace quilvane {

// The annotation directory's id counters, named after the keys of counters.json.
struct IndexCounters {
  int64_t genes = 0;
  int64_t transcripts = 0;
  int64_t vertex = 0;
  int64_t edge = 0;
  int64_t observed = 0;
  int64_t dataset = 0;

  bool operator==(const IndexCounters&) const = default;
};

// Reads `path` as one JSON object of signed 64-bit integer values. A missing
// key gives 0; other keys are ignored; a repeated key keeps its last value.
// Every failure is the `Io` kind: the operating-system text when the file
// cannot be read, "invalid UTF-8 ..." for bad text, and for JSON errors the
// parser's message with its position, "{} at line {} column {}".
Result<IndexCounters> read_counters(const std::string& path);

// The same on a text already in memory (the JSON part of read_counters).
Result<IndexCounters> parse_counters(const std::string& text);

// The largest counter an annotation directory may hand a run: a run adds far
// fewer than the 2^62 ids left above it, so no counter can overflow.
inline constexpr int64_t kLargestLoadedCounter = int64_t{1} << 62;

// Refuses, with the `Configuration` kind naming `path`, loaded counters that a
// run cannot continue from: one below the largest id of its kind in the
// loaded tables (or below 0), whose next ids would repeat ids already in use,
// or one above kLargestLoadedCounter. `largest_ids` holds the largest ids of
// the tables (0 for a kind without a table).
Status check_counters(const std::string& path, const IndexCounters& counters, const IndexCounters& largest_ids);

}  // namespace quilvane
