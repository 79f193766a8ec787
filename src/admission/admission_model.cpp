// The admission model file: a recursive-descent decoder of the document (it
// sees every member, so a repeated field is refused rather than the last one
// kept, and it knows where it stopped), the loader with its checks of the
// trees, the resolution of input names and the evaluation of the ensemble.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "admission/admission.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/json_io.h"

namespace quilvane {

namespace {

// ---------------------------------------------------------------------------
// Decoding

constexpr int kMaxDepth = 127;  // the document is level 1; a 128th level is refused

// What `record` needs to read one kind of object: the name it puts in messages and the field names
// in positional order. `fields` is a view, so the arrays behind it must outlive the shape; the two
// shapes below point at static ones.
struct RecordShape {
  const char* name;
  std::span<const char* const> fields;
};
// The order matters twice: a field's position here is the case number in `model`, and it is the
// position the value must have when the record is written as an array. The same holds for
// `kTreeFields` and `tree`. A name added, removed or moved here needs the same change in the
// switch, whose default takes the last field.
constexpr const char* kModelFields[] = {"format", "features", "baseline", "trees"};
constexpr const char* kTreeFields[] = {"feature", "threshold", "left", "right", "missing_left", "leaf", "value"};
constexpr RecordShape kModelShape{"ModelJson", kModelFields};
constexpr RecordShape kTreeShape{"TreeJson", kTreeFields};

// A number token as written: integer (no fraction, no exponent) or not.
struct NumberToken {
  // Set from the spelling, not the value: `3` is an integer, while `3.0` and `3e0` are not, so
  // `i64_value` refuses those two. It stays true for an integer too long for 64 bits, which then
  // has no magnitude.
  bool integer = false;
  // Kept apart from the magnitude so that -9223372036854775808, whose magnitude is one more than
  // the largest int64, can still be held exactly.
  bool negative = false;
  std::optional<uint64_t> magnitude;  // integers within 64 bits
  // Filled in for integers as well, so `f64_value` can take `3` as 3.0; an integer above 2^53 may
  // be rounded here while `magnitude` stays exact.
  double value = 0.0;
};

// Reads the text once, left to right, with `pos_` as the only cursor. Each reader returns false on
// failure after `fail_at` has set `message_`, and callers pass that false straight up, so the
// first error ends the decode and is the one reported. A reader that succeeds leaves `pos_` just
// behind what it read. One instance decodes one document.
class Decoder {
 public:
  // The text is viewed, not copied: it has to stay alive and unchanged until decoding is over.
  explicit Decoder(std::string_view text) : text_(text) {}

  // Whitespace may follow the model, but a second value or any other byte may not. On false, `out`
  // can be partly filled and should be dropped.
  bool document(ModelJson& out) {
    if (!model(out)) return false;
    skip_whitespace();
    if (pos_ < text_.size()) return fail_at("trailing characters", pos_ + 1);
    return true;
  }

  // Meaningful only after a reader returned false; before that the message is empty.
  CoreError error() const { return CoreError::make(ErrorKind::Configuration, message_); }

 private:
  // -- positions and errors ------------------------------------------------

  // The message with the line and column reached after `consumed` bytes.
  bool fail_at(const std::string& message, size_t consumed) {
    // `fail_next` passes `pos_ + 1`, which at the end of the text would be one byte too many for
    // the scan below.
    consumed = std::min(consumed, text_.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    message_ = strfmt("{} at line {} column {}", message, line, consumed - line_start);
    return false;
  }
  bool fail(const std::string& message) { return fail_at(message, pos_); }
  bool fail_next(const std::string& message) { return fail_at(message, pos_ + 1); }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check, so a caller must have ruled out `at_end()` first.
  char peek() const { return text_[pos_]; }

  // Consumes the opening bracket and counts one more level. It bounds the recursion of
  // `skip_value` and of the typed readers alike, so a deeply nested document gives an error
  // instead of exhausting the stack. A successful call is paired with `leave` once the container
  // has been read.
  bool enter() {
    if (depth_ + 1 > kMaxDepth) return fail_next("recursion limit exceeded");
    ++depth_;
    ++pos_;
    return true;
  }
  void leave() { --depth_; }

  // -- scalars -------------------------------------------------------------

  bool literal(std::string_view word) {
    // Checks only the letters of the word itself. In `truex` the `x` is left unread, and the
    // caller refuses it when it looks for a comma or a closing bracket.
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != expected) return fail_next("expected ident");
      ++pos_;
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    // Each digit shifts the earlier ones up by four bits: `00e9` gives 0, 0, 14, then 14 * 16 + 9
    // = 233. Exactly four digits are read, so a fifth one is ordinary text of the string.
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else return fail_next("invalid escape");
      out = out * 16 + digit;
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t code) {
    // The length follows from the size of the code point: 233 (0xE9) takes two bytes, 0xC0 | 3 =
    // 0xC3 and 0x80 | 0x29 = 0xA9. Surrogate halves are not looked for here; `string` has already
    // refused or joined them.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // At the opening quote.
  bool string(std::string& out) {
    out.clear();
    // Steps over the opening quote without checking it; callers have seen it with `peek`.
    ++pos_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      ++pos_;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Bytes from 0x80 up are copied as they stand, so the result is valid UTF-8 only if the text
      // was. The loader checks that before it decodes.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char escape = peek();
      ++pos_;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          // A low half may only come second. Taken alone it would be encoded as a surrogate, which
          // UTF-8 does not allow.
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // At '-' or a digit.
  bool number(NumberToken& out) {
    // The grammar is walked by hand before any conversion, because `std::from_chars` takes
    // spellings that JSON forbids, such as `01` or `1.`. By the time it runs, the token's bounds
    // and form are settled.
    const size_t start = pos_;
    out = NumberToken{};
    if (peek() == '-') {
      out.negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail_next("invalid number");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused at the 1.
      if (!at_end() && is_digit(peek())) return fail_next("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    out.integer = true;
    if (!at_end() && peek() == '.') {
      out.integer = false;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail_next("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      out.integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail_next("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (out.integer) {
      uint64_t magnitude = 0;
      // The sign is skipped because the target is unsigned. Above 64 bits the conversion fails and
      // `magnitude` stays empty, which is not an error yet: `f64_value` still accepts such a
      // number, `i64_value` does not.
      auto parsed = std::from_chars(first + (out.negative ? 1 : 0), last, magnitude);
      if (parsed.ec == std::errc()) out.magnitude = magnitude;
    }
    auto parsed = std::from_chars(first, last, out.value);
    if (parsed.ec == std::errc::result_out_of_range) {
      // A negative exponent that underflows reads as zero; overflow has no double.
      const std::string_view token(first, static_cast<size_t>(last - first));
      const size_t exponent = token.find_first_of("eE");
      if (exponent == std::string_view::npos || exponent + 1 >= token.size() || token[exponent + 1] != '-')
        return fail("number out of range");
      out.value = out.negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc()) {
      return fail("invalid number");
    }
    return true;
  }

  // What a value found in the wrong place is, for "invalid type" messages; a
  // scalar is read whole, an array or object is only looked at.
  bool describe_value(std::string& out) {
    // At the end of the text this fails with the EOF message, so callers such as `list_value` may
    // come here without testing for the end themselves.
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '[') {
      out = "sequence";
      return true;
    }
    if (c == '{') {
      out = "map";
      return true;
    }
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out = strfmt("string \"{}\"", text);
      return true;
    }
    if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false")) return false;
      out = strfmt("boolean `{}`", c == 't' ? "true" : "false");
      return true;
    }
    if (c == 'n') {
      if (!literal("null")) return false;
      out = "null";
      return true;
    }
    if (c == '-' || is_digit(c)) {
      NumberToken token;
      if (!number(token)) return false;
      out = integer_description(token).value_or(strfmt("floating point `{}`", json_float_text(token.value)));
      return true;
    }
    return fail_next("expected value");
  }

  static std::optional<std::string> integer_description(const NumberToken& token) {
    // Returns nothing for what has no exact 64-bit form, and the caller then shows the number as
    // floating point. The limit for a negative one is 2^63, the magnitude of the smallest int64.
    if (!token.integer || !token.magnitude) return std::nullopt;
    if (!token.negative) return strfmt("integer `{}`", *token.magnitude);
    if (*token.magnitude > uint64_t{1} << 63) return std::nullopt;
    return strfmt("integer `-{}`", *token.magnitude);
  }

  bool invalid_type(const char* expected) {
    std::string found;
    // A malformed value is reported for what is wrong with it, not for its type. A scalar has been
    // consumed by now, so the position given is its end; for an array or object it is the byte
    // before the bracket.
    if (!describe_value(found)) return false;
    return fail(strfmt("invalid type: {}, expected {}", found, expected));
  }

  // -- any value (unknown members) -----------------------------------------

  bool skip_value() {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '[') {
      if (!enter()) return false;
      // Calls itself for the elements, with `enter` keeping the depth within the limit.
      bool ok = sequence([this]() { return skip_value(); });
      leave();
      return ok;
    }
    if (c == '{') {
      if (!enter()) return false;
      // Keys inside an ignored object are not compared, so a repeated one passes here.
      bool ok = members([this](const std::string&, size_t) { return colon() && skip_value(); });
      leave();
      return ok;
    }
    std::string ignored;
    // Ignored scalars are still read in full: a bad escape or a number such as 1e999 fails the
    // document even in a member nobody uses.
    return describe_value(ignored);
  }

  // After '[': elements until ']' (consumed); `element` reads one.
  template <typename Element>
  bool sequence(Element&& element) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list");
    // The empty list is settled before the loop, since inside it an element is required each time
    // round.
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!element()) return false;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_next("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      // Without this test `[1,]` would be reported by the element reader as a bad value. If the
      // text ends after the comma, the element reader reports that.
      if (!at_end() && peek() == ']') return fail_next("trailing comma");
    }
  }

  // After '{': members until '}' (consumed); `member(key, key_end)` reads
  // the value after the colon.
  template <typename Member>
  bool members(Member&& member) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    // One buffer serves all keys of this object, as `string` clears it on entry. The reference
    // given to `member` is therefore good only during that call.
    std::string key;
    while (true) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail_next("key must be a string");
      if (!string(key)) return false;
      // Taken before the colon and value are read, so that a duplicate is reported at the end of
      // its key.
      const size_t key_end = pos_;
      if (!member(key, key_end)) return false;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_next("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == '}') return fail_next("trailing comma");
    }
  }

  bool colon() {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail_next("expected `:`");
    ++pos_;
    return true;
  }

  // -- typed values --------------------------------------------------------

  bool text_value(std::string& out) {
    skip_whitespace();
    // The end of the text also falls through to `invalid_type`, which reports it as EOF.
    if (!at_end() && peek() == '"') return string(out);
    return invalid_type("a string");
  }

  bool i64_value(int64_t& out) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c != '-' && !is_digit(c)) return invalid_type("i64");
    NumberToken token;
    if (!number(token)) return false;
    // Three outcomes remain for a well-formed number: in range it is stored, a positive one from
    // 2^63 up to 2^64 - 1 is an invalid value, and the rest (fractions, exponents, anything
    // longer, negatives below -2^63) is reported as floating point.
    if (token.integer && token.magnitude) {
      const uint64_t magnitude = *token.magnitude;
      if (!token.negative && magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(magnitude);
        return true;
      }
      if (token.negative && magnitude <= uint64_t{1} << 63) {
        // The smallest int64 is named outright because its magnitude, 2^63, has no positive int64
        // to negate.
        out = magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        return true;
      }
      if (!token.negative) return fail(strfmt("invalid value: integer `{}`, expected i64", magnitude));
    }
    return fail(strfmt("invalid type: floating point `{}`, expected i64", json_float_text(token.value)));
  }

  bool f64_value(double& out) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c != '-' && !is_digit(c)) return invalid_type("f64");
    NumberToken token;
    if (!number(token)) return false;
    // This is finite, since `number` refuses a token that overflows and JSON has no spelling for
    // NaN or infinity.
    out = token.value;
    return true;
  }

  // Replaces whatever `out` held. Each element is added empty and then filled in place by `read`,
  // so after a failure the last one may be incomplete.
  template <typename T, typename Read>
  bool list_value(std::vector<T>& out, Read&& read) {
    out.clear();
    skip_whitespace();
    if (at_end() || peek() != '[') return invalid_type("a sequence");
    if (!enter()) return false;
    const bool ok = sequence([&]() {
      out.emplace_back();
      return read(out.back());
    });
    leave();
    return ok;
  }

  // -- records -------------------------------------------------------------

  // Reads a record by object or array form; `field(i)` decodes field i.
  template <typename Field>
  bool record(const RecordShape& shape, Field&& field) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const size_t n = shape.fields.size();
    if (peek() == '{') {
      if (!enter()) return false;
      // Tracks only the shape's own fields, by index. It serves both checks: a second sighting is
      // refused before its value is read, and a field still false after the closing brace is
      // missing.
      std::vector<bool> seen(n, false);
      bool ok = members([&](const std::string& key, size_t key_end) {
        for (size_t i = 0; i < n; ++i) {
          if (key != shape.fields[i]) continue;
          if (seen[i]) return fail_at(strfmt("duplicate field `{}`", shape.fields[i]), key_end);
          seen[i] = true;
          return colon() && field(i);
        }
        // An unknown member is read and dropped, so a document with extra fields still loads.
        return colon() && skip_value();
      });
      leave();
      if (!ok) return false;
      // Runs in the shape's order, so of several missing fields the first one listed is named,
      // whatever the order in the text.
      for (size_t i = 0; i < n; ++i)
        if (!seen[i]) return fail(strfmt("missing field `{}`", shape.fields[i]));
      return true;
    }
    if (peek() == '[') {
      if (!enter()) return false;
      const std::string expected = strfmt("struct {} with {} elements", shape.name, n);
      // In array form the values stand in the shape's order and none may be left out. A tree
      // closed after three values stops at i = 3 with "invalid length 3, expected struct TreeJson
      // with 7 elements".
      for (size_t i = 0; i < n; ++i) {
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a list");
        if (i > 0 && peek() != ']') {
          if (peek() != ',') return fail_next("expected `,` or `]`");
          ++pos_;
          skip_whitespace();
          if (!at_end() && peek() == ']') return fail_next("trailing comma");
        }
        if (!at_end() && peek() == ']') {
          ++pos_;
          return fail(strfmt("invalid length {}, expected {}", i, expected));
        }
        if (!field(i)) return false;
      }
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      // All fields are read by now, so a comma means one value too many. Unlike the object form,
      // the array form has no place for unknown data.
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == ']') return fail_next("trailing comma");
        return fail_next("trailing characters");
      }
      if (peek() != ']') return fail_next("trailing characters");
      ++pos_;
      leave();
      return true;
    }
    return invalid_type(strfmt("struct {}", shape.name).c_str());
  }

  bool tree(TreeJson& out) {
    return record(kTreeShape, [&](size_t i) {
      // The two readers are wrapped in lambdas because `list_value` calls its reader with the
      // element alone. Each list is decoded on its own here; that the seven agree in length is
      // left to `check_tree`.
      auto integer = [this](int64_t& value) { return i64_value(value); };
      auto real = [this](double& value) { return f64_value(value); };
      switch (i) {
        case 0: return list_value(out.feature, integer);
        case 1: return list_value(out.threshold, real);
        case 2: return list_value(out.left, integer);
        case 3: return list_value(out.right, integer);
        case 4: return list_value(out.missing_left, integer);
        case 5: return list_value(out.leaf, integer);
        default: return list_value(out.value, real);
      }
    });
  }

  bool model(ModelJson& out) {
    return record(kModelShape, [&](size_t i) {
      switch (i) {
        case 0: return text_value(out.format);
        // An empty list of names passes. It can serve only trees whose root is a leaf, as
        // `check_tree` finds no valid feature for an inner node.
        case 1: return list_value(out.features, [this](std::string& name) { return text_value(name); });
        case 2: return f64_value(out.baseline);
        default: return list_value(out.trees, [this](TreeJson& one) { return tree(one); });
      }
    });
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string message_;
};

// ---------------------------------------------------------------------------
// Loading

CoreError model_error(const std::string& path, const std::string& reason) {
  return CoreError::make(ErrorKind::Configuration, strfmt("admission model {}: {}", path, reason));
}

// Why one tree cannot be walked safely, or nothing. Only nodes reachable
// from the root through inner nodes are checked: leaves are never followed.
// `leaf_range` gets the least and the largest value of a reachable leaf.
std::optional<std::string> check_tree(const TreeJson& tree, size_t names, std::pair<double, double>& leaf_range) {
  // An inverted range, so that the first leaf found sets both ends. A tree that passes has at
  // least one: its inner nodes have two children in range and no path returns to itself.
  leaf_range = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const size_t n = tree.feature.size();
  // Comes before anything else because the walk indexes the other lists by positions checked only
  // against `n`.
  if (tree.threshold.size() != n || tree.left.size() != n || tree.right.size() != n ||
      tree.missing_left.size() != n || tree.leaf.size() != n || tree.value.size() != n)
    return strfmt("node lists of unequal length (feature {}, threshold {}, left {}, right {}, missing_left {}, "
                  "leaf {}, value {})",
                  tree.feature.size(), tree.threshold.size(), tree.left.size(), tree.right.size(),
                  tree.missing_left.size(), tree.leaf.size(), tree.value.size());
  if (n == 0) return std::string("no nodes");
  // The sign is tested first: cast to unsigned, -1 would become a huge number instead of being
  // recognised as negative.
  auto in_range = [](int64_t value, size_t limit) { return value >= 0 && static_cast<uint64_t>(value) < limit; };
  // Depth-first over inner nodes; a child still on the path closes a cycle.
  enum : uint8_t { kNew, kOnPath, kDone };
  std::vector<uint8_t> state(n, kNew);
  // An explicit stack, so the depth of a tree read from a file costs heap memory rather than call
  // stack.
  std::vector<std::pair<size_t, int>> stack;  // (node, children visited)
  stack.emplace_back(0, 0);
  state[0] = kOnPath;
  while (!stack.empty()) {
    // These are references into the stack's last entry. The push at the end of the loop may move
    // the storage, so neither name may be used after it.
    auto& [node, visited] = stack.back();
    // Tested before the node's links, so a leaf's feature and children may hold any number. Its
    // value is the only entry checked.
    if (tree.leaf[node] != 0) {
      if (!std::isfinite(tree.value[node])) return strfmt("node {}: leaf value {} is not finite", node, tree.value[node]);
      leaf_range = {std::min(leaf_range.first, tree.value[node]), std::max(leaf_range.second, tree.value[node])};
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    // Done on the first visit only. Both children are checked at once, so the second can be
    // followed later without another test.
    if (visited == 0) {
      if (!in_range(tree.feature[node], names))
        return strfmt("node {}: feature {} is not in [0, {})", node, tree.feature[node], names);
      if (!in_range(tree.left[node], n)) return strfmt("node {}: left {} is not in [0, {})", node, tree.left[node], n);
      if (!in_range(tree.right[node], n))
        return strfmt("node {}: right {} is not in [0, {})", node, tree.right[node], n);
    }
    if (visited == 2) {
      state[node] = kDone;
      stack.pop_back();
      continue;
    }
    const size_t child = static_cast<size_t>(visited == 0 ? tree.left[node] : tree.right[node]);
    // Counted before the child is pushed, while the reference is still good; it makes the walk go
    // on with the other child when it comes back here.
    ++visited;
    if (state[child] == kOnPath) return strfmt("node {}: child {} closes a cycle", node, child);
    // Two parents may share a child. Its subtree was checked and its leaves counted the first
    // time, so it is skipped, which also keeps the work linear in the number of nodes.
    if (state[child] == kDone) continue;
    state[child] = kOnPath;
    stack.emplace_back(child, 0);
  }
  return std::nullopt;
}

}  // namespace

Result<ModelJson> decode_model_document(std::string_view text) {
  ModelJson document;
  Decoder decoder(text);
  if (!decoder.document(document)) return decoder.error();
  return document;
}

std::optional<std::string> check_model_trees(const ModelJson& document) {
  // The margin adds one leaf of each tree to the baseline in tree order:
  // every partial sum lies between these two, so with both finite no score
  // turns infinite.
  double least_sum = document.baseline;
  double largest_sum = document.baseline;
  // With a baseline of 0.5 and trees whose leaves span [-1, 2] and [-0.5, 0.25], the bounds go
  // from 0.5 and 0.5 to -0.5 and 2.5, then to -1 and 2.75. They assume the worst leaf of each
  // tree, even if no single row could reach them all.
  for (size_t t = 0; t < document.trees.size(); ++t) {
    std::pair<double, double> leaf_range;
    if (std::optional<std::string> reason = check_tree(document.trees[t], document.features.size(), leaf_range))
      return strfmt("tree {}: {}", t, *reason);
    least_sum += leaf_range.first;
    largest_sum += leaf_range.second;
    if (!std::isfinite(least_sum) || !std::isfinite(largest_sum))
      return strfmt("tree {}: its leaf values added to the baseline and the trees before it can exceed the range "
                    "of a number",
                    t);
  }
  return std::nullopt;
}

Result<AdmissionModel> load_admission_model(const std::string& path) {
  // The reader's message names the file already.
  Result<std::string> text = read_whole_file(path, kMaxJsonFileBytes);
  if (!text.ok()) return CoreError::make(ErrorKind::Configuration, "admission model " + text.error().text);
  // Has to come before decoding, since the decoder copies bytes above 0x7F into names without
  // looking at them.
  if (!is_valid_utf8(*text)) return model_error(path, "stream did not contain valid UTF-8");
  Result<ModelJson> decoded = decode_model_document(*text);
  if (!decoded.ok()) return model_error(path, decoded.error().text);
  ModelJson& document = *decoded;
  // Compared before the trees are checked, so a document of another format is reported as that and
  // not as a broken tree.
  if (document.format != kAdmissionFormat)
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("admission model {}: unknown format {}", path, document.format));
  if (std::optional<std::string> reason = check_model_trees(document)) return model_error(path, *reason);

  AdmissionModel model;
  // The names are moved out only now, because `check_model_trees` needs their count as the limit
  // for feature numbers. The trees are still read below.
  model.feature_names = std::move(document.features);
  model.baseline = document.baseline;
  model.trees.reserve(document.trees.size());
  for (const TreeJson& tree : document.trees) {
    AdmissionTree& converted = model.trees.emplace_back();
    converted.nodes.resize(tree.feature.size());
    // Entries of leaves were not checked and are never followed: a negative
    // one is kept as 0, a large one cut to 32 bits.
    auto index = [](int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX)); };
    for (size_t i = 0; i < converted.nodes.size(); ++i) {
      AdmissionNode& node = converted.nodes[i];
      node.feature = index(tree.feature[i]);
      node.threshold = tree.threshold[i];
      node.left = index(tree.left[i]);
      node.right = index(tree.right[i]);
      // The file holds both flags as integers, and any value other than 0 counts as true.
      node.missing_left = tree.missing_left[i] != 0;
      node.leaf = tree.leaf[i] != 0;
      node.value = tree.value[i];
    }
  }
  return model;
}

// ---------------------------------------------------------------------------
// Inputs and evaluation

std::vector<ResolvedFeature> resolve_admission_features(std::span<const std::string> names) {
  // One entry per name in the same order, unknown names included, because a node's `feature` is an
  // index into this list.
  std::vector<ResolvedFeature> resolved;
  resolved.reserve(names.size());
  for (const std::string& name : names) {
    ResolvedFeature& feature = resolved.emplace_back();
    bool numeric = false;
    for (size_t i = 0; i < kAdmissionFeatures; ++i) {
      // An exact name wins over the prefixes below.
      if (name == kAdmissionFeatureNames[i]) {
        feature.kind = ResolvedFeature::Kind::Numeric;
        feature.index = i;
        numeric = true;
        break;
      }
    }
    if (numeric) continue;
    const std::string_view text = name;
    // What follows the equals sign is kept as the text to compare with: "novelty=high" becomes
    // kind Novelty with value "high". A name that fits none of the forms keeps the kind it was
    // created with and is not an error here.
    if (text.starts_with("novelty=")) {
      feature.kind = ResolvedFeature::Kind::Novelty;
      feature.value = std::string(text.substr(8));
    } else if (text.starts_with("decision=")) {
      feature.kind = ResolvedFeature::Kind::Decision;
      feature.value = std::string(text.substr(9));
    } else if (text.starts_with("rel_kind=")) {
      feature.kind = ResolvedFeature::Kind::RelKind;
      feature.value = std::string(text.substr(9));
    }
  }
  return resolved;
}

namespace {

double input_value(const ResolvedFeature& input, const AdmissionRow& row) {
  switch (input.kind) {
    case ResolvedFeature::Kind::Numeric: return row.features[input.index];
    case ResolvedFeature::Kind::Novelty: return row.novelty == input.value ? 1.0 : 0.0;
    case ResolvedFeature::Kind::Decision: return row.decision == input.value ? 1.0 : 0.0;
    case ResolvedFeature::Kind::RelKind: return row.rel_kind == input.value ? 1.0 : 0.0;
    case ResolvedFeature::Kind::Unknown: break;
  }
  // An input that could not be resolved reads as missing, so at each node that asks for it
  // `missing_left` decides the direction.
  return std::numeric_limits<double>::quiet_NaN();
}

// The leaf a row reaches in one tree. Written without branches on the
// comparison: a value ≤ the threshold goes left, a NaN (never ≤) goes left
// only with missing_left.
const AdmissionNode& reached_leaf(const AdmissionTree& tree, const double* x) {
  const AdmissionNode* node = tree.nodes.data();
  // Ends, and stays inside the tree, only because `check_tree` has ruled out cycles, empty trees
  // and links out of range. A root that is a leaf returns at once and `x` is not read.
  while (!node->leaf) {
    const double v = x[node->feature];
    const bool left = (v <= node->threshold) | (std::isnan(v) & node->missing_left);
    node = tree.nodes.data() + (left ? node->left : node->right);
  }
  return *node;
}

// Maps the margin to a value from 0 to 1, with 0 giving 0.5. Extreme margins need no special case:
// at -1000 the exponential is infinite and the result 0, at 1000 it is 0 and the result 1.
double logistic(double margin) { return 1.0 / (1.0 + std::exp(-margin)); }

// Rows are scored a block at a time, tree after tree, so that a tree's nodes
// stay in cache for the whole block; each row still sums its trees in tree
// order, so p does not depend on the block.
constexpr size_t kScoreBlock = 32;

// `rows` may hold at most `kScoreBlock` entries, the size of `margins`, and `out` needs room for
// as many. `x` is scratch space that the caller passes again for the next block, so its memory is
// reused.
void score_block(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                 std::span<const AdmissionRow> rows, double* out, std::vector<double>& x) {
  const size_t width = inputs.size();
  // At least one entry per row, so that a walk parked on a leaf reads inside the block.
  const size_t stride = std::max<size_t>(width, 1);
  x.assign(rows.size() * stride, std::numeric_limits<double>::quiet_NaN());
  double margins[kScoreBlock];
  for (size_t r = 0; r < rows.size(); ++r) {
    // The inputs are laid out row by row, so the values a walk needs lie side by side. String
    // comparisons happen here once per row and input, not at each node.
    for (size_t j = 0; j < width; ++j) x[r * stride + j] = input_value(inputs[j], rows[r]);
    margins[r] = model.baseline;
  }
  for (const AdmissionTree& tree : model.trees) {
    size_t r = 0;
    // Four walks side by side: their loads do not wait on each other.
    for (; r + 4 <= rows.size(); r += 4) {
      const AdmissionNode* base = tree.nodes.data();
      const AdmissionNode* walk[4] = {base, base, base, base};
      const double* xs[4] = {x.data() + r * stride, x.data() + (r + 1) * stride, x.data() + (r + 2) * stride,
                             x.data() + (r + 3) * stride};
      // Goes on until the deepest of the four walks has arrived: with leaves at depths 2, 5, 3 and
      // 3 it takes five rounds. The flags are joined with `&` so that there is one branch a round.
      while (!(walk[0]->leaf & walk[1]->leaf & walk[2]->leaf & walk[3]->leaf)) {
        for (int k = 0; k < 4; ++k) {
          const AdmissionNode* node = walk[k];
          // A leaf's feature entry was never checked: it is not read.
          const double v = xs[k][node->leaf ? 0 : node->feature];
          const bool left = (v <= node->threshold) | (std::isnan(v) & node->missing_left);
          const AdmissionNode* next = base + (left ? node->left : node->right);
          // A walk that has reached its leaf stays on it, whatever was computed for `next`, so its
          // value is still there when the others finish.
          walk[k] = node->leaf ? node : next;
        }
      }
      for (int k = 0; k < 4; ++k) margins[r + static_cast<size_t>(k)] += walk[k]->value;
    }
    // Takes the one to three rows left over when the count is not a multiple of four; for 6 rows,
    // the last two.
    for (; r < rows.size(); ++r) margins[r] += reached_leaf(tree, x.data() + r * stride).value;
  }
  for (size_t r = 0; r < rows.size(); ++r) out[r] = logistic(margins[r]);
}

}  // namespace

double admission_probability(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                             const AdmissionRow& row) {
  std::vector<double> x(inputs.size());
  for (size_t j = 0; j < inputs.size(); ++j) x[j] = input_value(inputs[j], row);
  // Adds the trees to the baseline in the same order as `score_block`. Floating-point sums depend
  // on order, so changing one without the other could make the two disagree in the last digits.
  double margin = model.baseline;
  for (const AdmissionTree& tree : model.trees) margin += reached_leaf(tree, x.data()).value;
  return logistic(margin);
}

std::vector<double> score_admission_rows(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                                         std::span<const AdmissionRow> rows, WorkerPool& pool) {
  std::vector<double> scores(rows.size());
  // Rounds up: 70 rows make (70 + 31) / 32 = 3 blocks, the last starting at row 64 with 6 rows. No
  // rows make no blocks and an empty result.
  const size_t blocks = (rows.size() + kScoreBlock - 1) / kScoreBlock;
  pool.parallel_for(0, blocks, 4, [&](size_t begin, size_t end) {
    // Local to the range being worked on, so no two workers share the scratch space.
    std::vector<double> x;
    for (size_t b = begin; b < end; ++b) {
      const size_t first = b * kScoreBlock;
      const size_t count = std::min(kScoreBlock, rows.size() - first);
      // Blocks write to separate stretches of `scores`, which has its full size from the start, so
      // the workers need no lock and the order in which they finish does not matter.
      score_block(model, inputs, rows.subspan(first, count), scores.data() + first, x);
    }
  });
  return scores;
}

std::vector<double> score_admission_rows(const AdmissionModel& model, std::span<const ResolvedFeature> inputs,
                                         std::span<const AdmissionRow> rows) {
  return score_admission_rows(model, inputs, rows, global_pool());
}

}  // namespace quilvane
