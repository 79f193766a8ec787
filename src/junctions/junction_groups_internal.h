// Helpers shared by the junction_groups_*.cpp files only.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace quilvane::junction_detail {

// Fixed notation with `decimals` digits; non-finite values as "inf", "-inf"
// and "NaN".
inline std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  const int size = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  if (size >= 0 && static_cast<size_t>(size) < sizeof text) return std::string(text, static_cast<size_t>(size));
  std::string wide(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(wide.data(), wide.size(), "%.*f", decimals, value);
  wide.resize(static_cast<size_t>(size));
  return wide;
}

}  // namespace quilvane::junction_detail
