// Integer arithmetic on positions and counts that come from outside (read
// coordinates, user-given slacks and windows): saturate at the int64 range
// rather than wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace quilvane {

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// |a − b| without overflow.
inline uint64_t abs_diff(int64_t a, int64_t b) {
  const auto x = static_cast<uint64_t>(a);
  const auto y = static_cast<uint64_t>(b);
  return a >= b ? x - y : y - x;
}

}  // namespace quilvane
