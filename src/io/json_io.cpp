// `read_counters`: counters.json as one JSON object of signed
// 64-bit integers. A small strict JSON reader of its own, so that every error
// carries its position as "{} at line {} column {}" (line and column 1-based,
// the column counting the bytes read on the line up to the offending one).
// The run database's small-RNA list goes through the same reader, for the
// same positions; its counters.json members, kept whatever their type, are
// parsed by nlohmann_json.
#include "io/json_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

namespace {

// Reads JSON from files or strings into counters, small-RNA records or generic named members, and
// turns a failure into an error result. Two hand-written recursive-descent parsers, one derived
// from the other, move a single cursor over the text; each parsing step returns an empty optional
// on success or a failure that callers pass straight up. The failure holds only a byte index, and
// the outer functions convert it to a line and column once parsing has stopped. The generic route
// instead scans the text for its size and depth limits before nlohmann builds a tree. Counter
// values are only type-checked while parsing; comparing them with the ids in the tables is a
// separate call.
struct JsonFailure {
  std::string message;
  size_t position;  // index of the offending byte (or text size at the end)
};


// Holds a view of the text, not a copy, so the text must outlive the parser. Each helper starts at
// `pos_` and leaves it just past what it consumed, which is why many failures report `pos_ - 1`:
// the last byte read. After a failure the cursor and the outputs may be half advanced.
class CounterParser {
 public:
  explicit CounterParser(std::string_view text) : text_(text) {}

  // Fills `values` (a repeated key keeps its last value) or returns a failure.
  std::optional<JsonFailure> parse(std::map<std::string, int64_t>& values) {
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing a value");
    const char c = peek();
    if (c != '{') {
      // A document that is not an object: say what it is.
      std::string what;
      // A malformed value reports its own syntax error before its type is judged. For a
      // well-formed one such as `[1]` the cursor ends at 3, so the type error points at index 2,
      // the closing bracket.
      if (auto failure = describe_value(what)) return failure;
      return JsonFailure{strfmt("invalid type: {}, expected a map", what), pos_ - 1};
    }
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        if (peek() != '"') {
          // Reached only after a comma, since an empty object was handled above: `{"a":1,}` fails
          // here, at the closing brace.
          if (peek() == '}') return JsonFailure{"trailing comma", pos_};
          return JsonFailure{"key must be a string", pos_};
        }
        ++pos_;
        std::string key;
        if (auto failure = parse_string_body(key)) return failure;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        if (peek() != ':') return JsonFailure{"expected `:`", pos_};
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing a value");
        int64_t value = 0;
        // Every member must be a 64-bit integer, including keys parse_counters never looks up: one
        // unknown key holding a string fails the whole document.
        if (auto failure = parse_integer_value(value)) return failure;
        values[key] = value;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        const char next = peek();
        // Stepping past the byte before testing it means the error below must go back by one to
        // point at it.
        ++pos_;
        if (next == ',') continue;
        if (next == '}') break;
        return JsonFailure{"expected `,` or `}`", pos_ - 1};
      }
    }
    skip_whitespace();
    if (!at_end()) return JsonFailure{"trailing characters", pos_};
    return std::nullopt;
  }

 protected:
  std::string_view text_;
  size_t pos_ = 0;

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check: callers must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }
  // Places the failure one past the last byte, which line_and_column recognises and does not count
  // as a byte of its own.
  JsonFailure fail_at_end(const char* message) const { return {message, text_.size()}; }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
  }

  // Moves the cursor only on a match, so alternatives can be tried in turn. Near the end substr
  // yields a shorter piece, which compares unequal. What follows the word is not examined: in
  // `truex` the `x` is left for the caller to refuse.
  bool take_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // After the opening quote; consumes through the closing quote.
  std::optional<JsonFailure> parse_string_body(std::string& out) {
    // Decoded bytes are appended to `out`, which is not cleared first, so callers pass an empty
    // string. Bytes from 0x80 up are copied unchecked; the file readers test the UTF-8 of the
    // whole text beforehand.
    while (true) {
      if (at_end()) return fail_at_end("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') return std::nullopt;
      // Where char is signed, bytes of multi-byte UTF-8 characters are negative; without the cast
      // they would compare below 0x20 and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return JsonFailure{"control character (\\u0000-\\u001F) found while parsing a string", pos_ - 1};
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fail_at_end("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (auto failure = parse_hex4(cp)) return failure;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take_literal("\\u")) return JsonFailure{"lone leading surrogate in hex escape", pos_ - 1};
            uint32_t low = 0;
            if (auto failure = parse_hex4(low)) return failure;
            if (low < 0xDC00 || low > 0xDFFF) return JsonFailure{"lone leading surrogate in hex escape", pos_ - 1};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return JsonFailure{"lone leading surrogate in hex escape", pos_ - 1};
          }
          append_utf8(out, cp);
          break;
        }
        default: return JsonFailure{"invalid escape", pos_ - 1};
      }
    }
  }

  // Takes exactly four hex digits in either case, so the result is at most 0xFFFF and cannot
  // overflow. `00e9` accumulates 0, 0, 14, 233.
  std::optional<JsonFailure> parse_hex4(uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_at_end("EOF while parsing a string");
      const char h = text_[pos_++];
      uint32_t digit = 0;
      if (h >= '0' && h <= '9') digit = static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') digit = static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') digit = static_cast<uint32_t>(h - 'A' + 10);
      else return JsonFailure{"invalid escape", pos_ - 1};
      cp = cp * 16 + digit;
    }
    return std::nullopt;
  }

  // Picks one to four bytes by the size of `cp`, putting six bits in each byte after the first.
  // 0xE9 becomes 0xC3 0xA9. The largest value a surrogate pair can give is 0x10FFFF, which fits
  // the four-byte form.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A JSON number at pos_: its text, whether it is integral.
  std::optional<JsonFailure> scan_number(std::string_view& number, bool& integral) {
    // The result is a view into the text, so nothing is copied. Scanning stops at the first byte
    // that cannot continue the number: `12ab` yields `12` and leaves `ab` for the caller to
    // refuse.
    const size_t start = pos_;
    // Judged by spelling, not by value: a fraction or an exponent clears it, so `2.0` and `1e3`
    // are not integral.
    integral = true;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end()) return fail_at_end("EOF while parsing a value");
    // A leading zero must stand alone: `0` and `-0` pass, `01` fails at the `1`.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return JsonFailure{"invalid number", pos_};
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return JsonFailure{"invalid number", pos_};
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return JsonFailure{"invalid number", pos_};
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return JsonFailure{"invalid number", pos_};
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    number = text_.substr(start, pos_ - start);
    return std::nullopt;
  }

  // Skips one complete JSON value of any kind (nested arrays and objects included).
  std::optional<JsonFailure> skip_value(int depth) {
    // Bounds the recursion, so deeply nested input ends in an error rather than exhausting the
    // stack. Counting starts at 0 with the value being skipped, so one 129 levels inside it is
    // refused.
    if (depth > 128) return JsonFailure{"recursion limit exceeded", pos_};
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      ++pos_;
      // The string is decoded although it is thrown away, so bad escapes and control characters
      // are still caught in skipped values.
      std::string ignored;
      return parse_string_body(ignored);
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      skip_whitespace();
      if (at_end()) return fail_at_end(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (peek() == close) {
        ++pos_;
        return std::nullopt;
      }
      while (true) {
        // Lists and objects share this loop; an object only has a key and a colon to read before
        // each value. A trailing comma fails on the next turn: in `[1,]` the recursive call finds
        // `]` where a value should start, and in `{"a":1,}` the brace is not a key.
        if (c == '{') {
          skip_whitespace();
          if (at_end()) return fail_at_end("EOF while parsing an object");
          if (peek() != '"') return JsonFailure{"key must be a string", pos_};
          ++pos_;
          std::string ignored;
          if (auto failure = parse_string_body(ignored)) return failure;
          skip_whitespace();
          if (at_end()) return fail_at_end("EOF while parsing an object");
          if (peek() != ':') return JsonFailure{"expected `:`", pos_};
          ++pos_;
        }
        if (auto failure = skip_value(depth + 1)) return failure;
        skip_whitespace();
        if (at_end()) return fail_at_end(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        const char next = text_[pos_++];
        if (next == ',') continue;
        if (next == close) return std::nullopt;
        return JsonFailure{c == '[' ? "expected `,` or `]`" : "expected `,` or `}`", pos_ - 1};
      }
    }
    if (take_literal("true") || take_literal("false") || take_literal("null")) return std::nullopt;
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view number;
      bool integral = false;
      return scan_number(number, integral);
    }
    return JsonFailure{"expected value", pos_};
  }

  // Reads any value and names its type the way the error messages do.
  std::optional<JsonFailure> describe_value(std::string& what) {
    // Needs a byte at the cursor. An opening brace is not handled here and would end as "expected
    // value", so callers deal with objects first.
    const char c = peek();
    const size_t start = pos_;
    if (c == '[') {
      if (auto failure = skip_value(0)) return failure;
      what = "sequence";
    } else if (c == '"') {
      ++pos_;
      std::string text;
      if (auto failure = parse_string_body(text)) return failure;
      what = strfmt("string \"{}\"", text);
    } else if (take_literal("true")) {
      what = "boolean `true`";
    } else if (take_literal("false")) {
      what = "boolean `false`";
    } else if (take_literal("null")) {
      what = "null";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view number;
      bool integral = false;
      if (auto failure = scan_number(number, integral)) return failure;
      int64_t as_int = 0;
      uint64_t as_uint = 0;
      // Tries signed, then unsigned, then floating point, so a number is shown in the narrowest
      // form that holds it: 9223372036854775808 is one too many for int64_t and is printed from
      // the unsigned value. Checking `ec` alone is enough, because scan_number has already limited
      // an integral text to an optional minus and digits.
      if (integral && std::from_chars(number.data(), number.data() + number.size(), as_int).ec == std::errc()) {
        what = strfmt("integer `{}`", as_int);
      } else if (integral &&
                 std::from_chars(number.data(), number.data() + number.size(), as_uint).ec == std::errc()) {
        what = strfmt("integer `{}`", as_uint);
      } else {
        what = strfmt("floating point `{}`", json_float_text(std::strtod(std::string(number).c_str(), nullptr)));
      }
    } else {
      return JsonFailure{"expected value", pos_};
    }
    (void)start;
    return std::nullopt;
  }

  // Expects a byte at the cursor and sets `value` only on success. Numbers written with a fraction
  // or exponent are refused even when whole: `5.0` gives "invalid type: floating point `5.0`,
  // expected i64".
  std::optional<JsonFailure> parse_integer_value(int64_t& value) {
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view number;
      bool integral = false;
      if (auto failure = scan_number(number, integral)) return failure;
      if (integral) {
        if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc())
          return std::nullopt;
        // Positive integers too large for int64_t but within uint64_t get an "invalid value"
        // message showing their exact digits. Anything beyond that, or below the int64_t minimum,
        // falls through to the floating-point message.
        uint64_t as_uint = 0;
        if (number[0] != '-' &&
            std::from_chars(number.data(), number.data() + number.size(), as_uint).ec == std::errc())
          return JsonFailure{strfmt("invalid value: integer `{}`, expected i64", as_uint), pos_ - 1};
      }
      return JsonFailure{strfmt("invalid type: floating point `{}`, expected i64",
                                json_float_text(std::strtod(std::string(number).c_str(), nullptr))),
                         pos_ - 1};
    }
    std::string what;
    // The object is read to its end first, so a syntax error inside it is reported in preference
    // to the wrong type.
    if (c == '{') {
      if (auto failure = skip_value(0)) return failure;
      what = "map";
    } else if (auto failure = describe_value(what)) {
      return failure;
    }
    return JsonFailure{strfmt("invalid type: {}, expected i64", what), pos_ - 1};
  }
};

// 1-based line and column of byte `position`; at the end of the text the
// column is the length of the last line.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t position) {
  size_t line = 1;
  size_t column = 0;
  const size_t stop = std::min(position, text.size());
  for (size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (position < text.size()) ++column;  // the offending byte itself
  return {line, column};
}

}  // namespace

// A missing counter becomes 0, so `{}` is accepted and gives all zeros. Negative values pass too;
// check_counters is what refuses them.
Result<IndexCounters> parse_counters(const std::string& text) {
  std::map<std::string, int64_t> values;
  CounterParser parser(text);
  if (auto failure = parser.parse(values)) {
    auto [line, column] = line_and_column(text, failure->position);
    return CoreError::make(ErrorKind::Io, strfmt("{} at line {} column {}", failure->message, line, column));
  }
  IndexCounters counters;
  auto take = [&values](const char* key, int64_t& into) {
    // Uses find so that a missing key is told apart from a stored one without being added to the
    // map.
    auto found = values.find(key);
    into = found == values.end() ? 0 : found->second;
  };
  take("genes", counters.genes);
  take("transcripts", counters.transcripts);
  take("vertex", counters.vertex);
  take("edge", counters.edge);
  take("observed", counters.observed);
  take("dataset", counters.dataset);
  return counters;
}

Result<IndexCounters> read_counters(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, read_side_file(path, kMaxJsonFileBytes));
  // Must come before parsing, because the parser copies bytes from 0x80 up without looking at
  // them. This error carries no line or column.
  if (invalid_utf8_at(text) != std::string_view::npos)
    return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
  return parse_counters(text);
}

// Accepts a counter from the largest id in its table up to kLargestLoadedCounter, both ends
// included, and reports the first one outside. With a largest id of 40, a counter of 39 is refused
// and 40 passes.
Status check_counters(const std::string& path, const IndexCounters& counters, const IndexCounters& largest_ids) {
  struct Counter {
    const char* key;
    int64_t value;
    int64_t largest_id;
  };
  const Counter loaded[] = {
      {"genes", counters.genes, largest_ids.genes},
      {"transcripts", counters.transcripts, largest_ids.transcripts},
      {"vertex", counters.vertex, largest_ids.vertex},
      {"edge", counters.edge, largest_ids.edge},
      {"observed", counters.observed, largest_ids.observed},
      {"dataset", counters.dataset, largest_ids.dataset},
  };
  for (const Counter& counter : loaded) {
    // A negative largest id is raised to 0, so a negative counter is refused whatever the table
    // says. The message shows the raised figure.
    const int64_t lowest_allowed = std::max<int64_t>(counter.largest_id, 0);
    if (counter.value < lowest_allowed) {
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{}: {} is {}, below the largest id {} of the tables: new ids would repeat it",
                                    path, counter.key, counter.value, lowest_allowed));
    }
    // Leaves room above the loaded value for the ids a run adds.
    if (counter.value > kLargestLoadedCounter) {
      return CoreError::make(ErrorKind::Configuration, strfmt("{}: {} is {}, above {}: a run could overflow it", path,
                                                              counter.key, counter.value, kLargestLoadedCounter));
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Run database: counters.json members and small_rna_transcripts.json
// ---------------------------------------------------------------------------

namespace {

// `kind` says which field of the result is meaningful. Arrays and objects are not converted member
// by member: they are kept as JSON text in `text`, the field plain strings use as well, so `kind`
// must be checked before reading it.
JsonValue to_plain_value(const nlohmann::json& value) {
  JsonValue out;
  switch (value.type()) {
    case nlohmann::json::value_t::null: out.kind = JsonValue::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      out.kind = JsonValue::Kind::Boolean;
      out.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = JsonValue::Kind::Integer;
      out.integer = value.get<int64_t>();
      break;
    // nlohmann stores non-negative integer literals as unsigned, so an ordinary 5 arrives here.
    // Folding those up to INT64_MAX into Integer leaves Unsigned for larger values only:
    // 9223372036854775807 is Integer, 9223372036854775808 is Unsigned.
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(INT64_MAX)) {
        out.kind = JsonValue::Kind::Integer;
        out.integer = static_cast<int64_t>(number);
      } else {
        out.kind = JsonValue::Kind::Unsigned;
        out.unsigned_integer = number;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      out.kind = JsonValue::Kind::Float;
      out.number = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      out.kind = JsonValue::Kind::Text;
      out.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      out.kind = JsonValue::Kind::Array;
      // dump() writes compact JSON from the parsed tree, so the spacing of the source text is not
      // kept.
      out.text = value.dump();
      break;
    default:
      out.kind = JsonValue::Kind::Object;
      out.text = value.dump();
      break;
  }
  return out;
}


// small_rna_transcripts.json: an array of [id, entry] pairs, the entry an
// object of "lo", "hi", "minus", "nested" (any order, other members skipped)
// or an array of those four values.
class SmallRnaParser : public CounterParser {
 public:
  using CounterParser::CounterParser;

  // Hides the base class's parse while reusing its cursor and helpers. Records keep the order of
  // the list, and repeated ids are not looked for. Those read before a failure stay in `records`,
  // so the caller has to discard them.
  std::optional<JsonFailure> parse(std::vector<SmallRnaRecord>& records) {
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing a value");
    if (peek() != '[') return invalid_type("a sequence");
    ++pos_;
    if (auto failure = parse_sequence([&](size_t) -> std::optional<JsonFailure> {
          // A fresh record for each pair keeps fields from carrying over, and it is stored only
          // once the whole pair has parsed.
          SmallRnaRecord record;
          if (auto failure = parse_pair(record)) return failure;
          records.push_back(record);
          return std::nullopt;
        }))
      return failure;
    skip_whitespace();
    if (!at_end()) return JsonFailure{"trailing characters", pos_};
    return std::nullopt;
  }

 private:
  // Consumes the wrong value to name its type, so a syntax error inside it is reported instead. A
  // top-level `{"a":1}` gives "invalid type: map, expected a sequence" at column 7, its closing
  // brace.
  std::optional<JsonFailure> invalid_type(const char* expected) {
    std::string what;
    if (peek() == '{') {
      if (auto failure = skip_value(0)) return failure;
      what = "map";
    } else if (auto failure = describe_value(what)) {
      return failure;
    }
    return JsonFailure{strfmt("invalid type: {}, expected {}", what, expected), pos_ - 1};
  }

  // After "[": calls `element` for each element, returns the count in `count`.
  template <typename Element>
  std::optional<JsonFailure> parse_sequence(Element&& element, size_t* count = nullptr) {
    // `element` gets the zero-based index with the cursor on a byte that is not whitespace, and
    // must consume exactly one value. After a trailing comma it is called on the `]`, so it is the
    // one to report the error. `count` is written only on success.
    size_t n = 0;
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      if (count != nullptr) *count = 0;
      return std::nullopt;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_at_end("EOF while parsing a value");
      if (auto failure = element(n)) return failure;
      ++n;
      skip_whitespace();
      if (at_end()) return fail_at_end("EOF while parsing a list");
      const char next = text_[pos_++];
      if (next == ',') continue;
      if (next == ']') break;
      return JsonFailure{"expected `,` or `]`", pos_ - 1};
    }
    if (count != nullptr) *count = n;
    return std::nullopt;
  }

  // Takes the bare words only: 0, 1 and a quoted "true" are type errors. `value` is left alone on
  // failure.
  std::optional<JsonFailure> parse_bool(bool& value) {
    if (take_literal("true")) {
      value = true;
      return std::nullopt;
    }
    if (take_literal("false")) {
      value = false;
      return std::nullopt;
    }
    return invalid_type("a boolean");
  }

  // Too many elements and too few are caught in different places: a third one fails at its first
  // byte inside the callback, while a short pair is known only after the closing bracket. `[7]`
  // gives "invalid length 1, expected a tuple of size 2".
  std::optional<JsonFailure> parse_pair(SmallRnaRecord& record) {
    if (peek() != '[') return invalid_type("a tuple of size 2");
    ++pos_;
    size_t count = 0;
    if (auto failure = parse_sequence(
            [&](size_t index) -> std::optional<JsonFailure> {
              if (index == 0) return parse_integer_value(record.transcript_id);
              if (index == 1) return parse_entry(record);
              return JsonFailure{"trailing characters", pos_};
            },
            &count))
      return failure;
    if (count != 2) return JsonFailure{strfmt("invalid length {}, expected a tuple of size 2", count), pos_ - 1};
    return std::nullopt;
  }

  // The array form goes by position: lo, hi, minus, nested. The object form goes by name. Neither
  // compares `lo` with `hi`, so their order is not checked here.
  std::optional<JsonFailure> parse_entry(SmallRnaRecord& record) {
    if (peek() == '[') {
      ++pos_;
      size_t count = 0;
      if (auto failure = parse_sequence(
              [&](size_t index) -> std::optional<JsonFailure> {
                switch (index) {
                  case 0: return parse_integer_value(record.lo);
                  case 1: return parse_integer_value(record.hi);
                  case 2: return parse_bool(record.minus);
                  case 3: return parse_bool(record.nested);
                  // Extra elements are skipped rather than refused at once, so the length error
                  // can give the true count: `[1,9,true,false,0]` reports 5.
                  default: return skip_value(0);
                }
              },
              &count))
        return failure;
      if (count != 4)
        return JsonFailure{strfmt("invalid length {}, expected struct SmallRna with 4 elements", count), pos_ - 1};
      return std::nullopt;
    }
    if (peek() != '{') return invalid_type("struct SmallRna");
    ++pos_;
    // Marks the fields already read, serving both the duplicate check in the loop and the
    // missing-field check after it.
    bool seen[4] = {};
    static const char* const kFields[4] = {"lo", "hi", "minus", "nested"};
    skip_whitespace();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        if (peek() != '"') return JsonFailure{"key must be a string", pos_};
        ++pos_;
        std::string key;
        if (auto failure = parse_string_body(key)) return failure;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        if (peek() != ':') return JsonFailure{"expected `:`", pos_};
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing a value");
        // Stays -1 for an unknown key, whose value is then skipped; such keys may repeat, as they
        // have no `seen` flag.
        int field = -1;
        for (int f = 0; f < 4; ++f)
          if (key == kFields[f]) field = f;
        // Tested before the value is read, so the position is the start of the second value:
        // column 14 in `{"lo":1,"lo":2}`. This is stricter than the counters, where a repeated key
        // replaces the earlier value.
        if (field >= 0 && seen[field]) return JsonFailure{strfmt("duplicate field `{}`", key), pos_};
        std::optional<JsonFailure> failure;
        switch (field) {
          case 0: failure = parse_integer_value(record.lo); break;
          case 1: failure = parse_integer_value(record.hi); break;
          case 2: failure = parse_bool(record.minus); break;
          case 3: failure = parse_bool(record.nested); break;
          default: failure = skip_value(0); break;
        }
        if (failure) return failure;
        if (field >= 0) seen[field] = true;
        skip_whitespace();
        if (at_end()) return fail_at_end("EOF while parsing an object");
        const char next = text_[pos_++];
        if (next == ',') continue;
        if (next == '}') break;
        return JsonFailure{"expected `,` or `}`", pos_ - 1};
      }
    }
    // Reports the first absent field in the order of kFields, at the closing brace, so `{}`
    // complains about `lo`.
    for (int f = 0; f < 4; ++f)
      if (!seen[f]) return JsonFailure{strfmt("missing field `{}`", kFields[f]), pos_ - 1};
    return std::nullopt;
  }
};

}  // namespace

// Walks the bytes once without recursion or building anything, so an oversized document is refused
// before a tree is allocated for it. It does not check syntax: mismatched brackets pass here and
// are left to the real parser.
std::optional<std::string> json_bounds_failure(std::string_view text) {
  int depth = 0;
  // Each first byte after an opening bracket or a comma counts as one value. A colon does not
  // count, so a key and its value are one together. `{"a":[1,2]}` comes to 4: the document, the
  // member `a`, then 1 and 2.
  uint64_t values = 1;  // the document
  bool in_string = false;
  bool value_next = false;  // after an opening bracket or a comma
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string, which
      // would make brackets and commas in the rest of it count as structure.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    // A closing bracket right after the opening one holds no value.
    if (value_next && c != ']' && c != '}' && ++values > kMaxJsonValues) {
      auto [line, column] = line_and_column(text, i);
      return strfmt("value limit exceeded: the document holds more than {} values at line {} column {}",
                    kMaxJsonValues, line, column);
    }
    value_next = false;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Arrays and objects share one depth count, and a depth of exactly kMaxJsonDepth is still
      // accepted.
      if (++depth > kMaxJsonDepth) {
        auto [line, column] = line_and_column(text, i);
        return strfmt("recursion limit exceeded at line {} column {}", line, column);
      }
      value_next = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      value_next = true;
    }
  }
  return std::nullopt;
}

// The limits are tested before nlohmann sees the text, and its parse exceptions become `Io` errors
// here rather than reaching the caller. Members come back in nlohmann's key order, not the order
// of the text.
Result<std::vector<std::pair<std::string, JsonValue>>> parse_json_object_members(std::string_view text) {
  if (std::optional<std::string> beyond = json_bounds_failure(text)) return CoreError::make(ErrorKind::Io, *beyond);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& failure) {
    return CoreError::make(ErrorKind::Io, failure.what());
  }
  // Valid JSON of another kind, such as `[]`, is refused here without a position.
  if (!document.is_object()) return CoreError::make(ErrorKind::Io, "the top-level value is not an object");
  std::vector<std::pair<std::string, JsonValue>> members;
  for (auto it = document.begin(); it != document.end(); ++it) members.emplace_back(it.key(), to_plain_value(*it));
  return members;
}

Result<std::vector<SmallRnaRecord>> parse_small_rna_list(const std::string& text) {
  std::vector<SmallRnaRecord> records;
  SmallRnaParser parser(text);
  if (auto failure = parser.parse(records)) {
    auto [line, column] = line_and_column(text, failure->position);
    return CoreError::make(ErrorKind::Io, strfmt("{} at line {} column {}", failure->message, line, column));
  }
  return records;
}

Result<std::vector<SmallRnaRecord>> read_small_rna_list(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, read_side_file(path, kMaxJsonFileBytes));
  // As with the counters, the parser relies on this check for bytes from 0x80 up in strings.
  if (invalid_utf8_at(text) != std::string_view::npos)
    return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
  return parse_small_rna_list(text);
}

// Whole numbers below 1e16 in magnitude keep one decimal, so 3 prints as `3.0` and cannot be taken
// for an integer in a message. Others get the shortest text that reads back as the same double:
// `0.1`, `1e+16`.
std::string json_float_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << value;
    return out.str();
  }
  // Ample for the shortest form of a double, so the error code can be ignored.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace quilvane
