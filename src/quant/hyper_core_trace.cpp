// The value forms of the "[HQ trace]" lines and the list of traced ids.
#include <charconv>
#include <cmath>

#include "core/text_io.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

// Accepts an optional sign and decimal digits filling the whole piece, so a space or other
// character rejects it. The digit check also stops "+-5", which would otherwise lose its "+" and
// parse as -5.
std::optional<int64_t> parse_trace_id(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" itself but no "+".
  const std::string_view text = piece.front() == '+' ? digits : piece;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number outside the int64 range ends here as no id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives the fewest digits that read back as the same double. The buffer must hold long fixed
// forms: 5e-324 takes 326 characters.
std::string shortest(double value, std::chars_format format) {
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value, format);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace

// Unusable pieces are skipped without an error, while order and duplicates are kept: "12,,x,+5"
// gives 12 and 5. Text that is not valid UTF-8 yields no ids at all.
std::vector<int64_t> parse_trace_list(const std::optional<std::string>& value) {
  std::vector<int64_t> ids;
  if (!value || !is_valid_utf8(*value)) return ids;
  const std::string_view text = *value;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (std::optional<int64_t> id = parse_trace_id(piece)) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

// Never uses an exponent and adds no ".0": 3.0 gives "3", and 1e20 is written out in full.
std::string trace_plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return shortest(value, std::chars_format::fixed);
}

std::string trace_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  // Zero needs its own test because its magnitude is below 1e-4. Whole numbers get ".0" in this
  // range, so 3.0 gives "3.0".
  if (value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    std::string text = shortest(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // The exponent without sign "+" or leading zeros: 1e-7, 1.5e16.
  std::string text = shortest(value, std::chars_format::scientific);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative = exponent.front() == '-';
    exponent.erase(0, 1);
  }
  // For 0.00001 the text is "1e-05": the sign is set aside, "05" becomes "5", and the result is
  // "1e-5".
  const size_t nonzero = exponent.find_first_not_of('0');
  exponent = nonzero == std::string::npos ? "0" : exponent.substr(nonzero);
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace quilvane
