// JSON side of the annotation directory: the reader of
// `counters.json`. nlohmann_json stays inside json_io.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Every failure shows as "IO error: ": the operating-system text when the
// file cannot be read, "{path}: not a regular file (...)" for a pipe or
// device in its place (read_side_file), "{path}: the file is larger than
// {kMaxJsonFileBytes} bytes" past that bound, "invalid UTF-8 ..." for bad
// text, and for JSON errors the parser's message with its position, "{} at
// line {} column {}".
Result<IndexCounters> read_counters(const std::string& path);

// The same on a text already in memory (the JSON part of read_counters).
Result<IndexCounters> parse_counters(const std::string& text);

// A floating-point number as the JSON readers quote it in their errors: one
// decimal for whole values below 1e16, else the shortest form that reads back.
std::string json_float_text(double value);

// The largest counter an annotation directory may hand a run: a run adds far
// fewer than the 2^62 ids left above it, so no counter can overflow.
inline constexpr int64_t kLargestLoadedCounter = int64_t{1} << 62;

// Refuses, with the `Configuration` kind naming `path`, loaded counters that a
// run cannot continue from: one below the largest id of its kind in the
// loaded tables (or below 0), whose next ids would repeat ids already in use,
// or one above kLargestLoadedCounter. `largest_ids` holds the largest ids of
// the tables (0 for a kind without a table).
Status check_counters(const std::string& path, const IndexCounters& counters, const IndexCounters& largest_ids);

// ---------------------------------------------------------------------------
// Run database: counters.json members and small_rna_transcripts.json
// ---------------------------------------------------------------------------

// One JSON value held as plain data: numbers and texts as such, arrays and
// objects as their compact JSON text.
struct JsonValue {
  enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, Text, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;            // Integer: an integer within the signed 64-bit range
  uint64_t unsigned_integer = 0;  // Unsigned: an integer above it
  double number = 0.0;            // Float
  std::string text;               // Text; Array and Object: compact JSON

  bool operator==(const JsonValue&) const = default;
};

// The members of a text holding one JSON object, in key order. Every failure
// (bad UTF-8 or JSON, a document past json_bounds_failure's bounds, a
// top-level value that is not an object) is the `Io` kind.
Result<std::vector<std::pair<std::string, JsonValue>>> parse_json_object_members(std::string_view text);

// Arrays and objects nest at most this deep in a JSON file read here, the
// document itself counting as the first level: every reader refuses deeper
// input before a recursive walk over it could run out of stack.
inline constexpr int kMaxJsonDepth = 127;

// The most values a JSON document parsed into a tree may hold (the document,
// every array element and every object member each count one): far past the
// few dozen of a counters file or a junction model, and few enough that the
// tree stays within about a hundred megabytes, where the tree of the
// smallest values a file of kMaxJsonFileBytes can hold would take over a
// gigabyte.
inline constexpr uint64_t kMaxJsonValues = uint64_t{1} << 20;

// "recursion limit exceeded at line {} column {}" naming the bracket that
// opens a level past kMaxJsonDepth, or "value limit exceeded: the document
// holds more than {kMaxJsonValues} values at line {} column {}" naming the
// start of the first value past that bound, whichever comes first in `text`;
// nothing when `text` stays within both. Brackets and commas inside strings
// do not count; only the nesting and the values are looked at.
std::optional<std::string> json_bounds_failure(std::string_view text);

// One entry of small_rna_transcripts.json.
struct SmallRnaRecord {
  int64_t transcript_id = 0;
  int64_t lo = 0;
  int64_t hi = 0;
  bool minus = false;
  bool nested = false;
};

// The [id, entry] pairs of small_rna_transcripts.json in file order; the
// entry is an object with the members "lo", "hi", "minus", "nested" (any
// order, others skipped) or an array of those four values, the file read as
// read_counters reads its own. Every failure shows as "IO error: "; decoding
// failures say what is wrong ("missing field `{}`", "duplicate field `{}`",
// "invalid length {}, expected struct SmallRna with 4 elements", "trailing
// characters", ...) followed by " at line {} column {}".
Result<std::vector<SmallRnaRecord>> read_small_rna_list(const std::string& path);
Result<std::vector<SmallRnaRecord>> parse_small_rna_list(const std::string& text);

}  // namespace quilvane
