// A small "{}" formatter for messages and progress lines (the toolchain has no
// <format>). Not for hot paths: it builds a std::string through a stream.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace quilvane {

namespace detail {
inline void strfmt_rest(std::ostringstream& out, std::string_view pattern) { out << pattern; }

template <typename First, typename... Rest>
void strfmt_rest(std::ostringstream& out, std::string_view pattern, const First& first, const Rest&... rest) {
  const size_t slot = pattern.find("{}");
  if (slot == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, slot) << first;
  strfmt_rest(out, pattern.substr(slot + 2), rest...);
}
}  // namespace detail

// Replaces each "{}" of `pattern` by the next argument, in order.
template <typename... Args>
std::string strfmt(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  out.precision(17);
  detail::strfmt_rest(out, pattern, args...);
  return out.str();
}

// A number in its shortest round-trip decimal form, without exponent and
// without a decimal point when it is whole (12, 2.5).
inline std::string shortest_decimal(double value) {
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// `value` with a fixed number of decimals ("{:.N}").
inline std::string fixed_decimals(double value, int decimals) {
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(std::min<int>(n, static_cast<int>(sizeof(buffer)) - 1)));
}

// One decimal, as the progress and timing lines print seconds.
inline std::string one_decimal(double value) { return fixed_decimals(value, 1); }

// Appends an integer's decimal text: for the table and track writers that
// build their lines in one string.
template <typename Integer>
void append_number(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace quilvane
