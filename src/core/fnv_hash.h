// FNV-1a over text, and a hash written as 16 hexadecimal digits: the short,
// stable names the outputs layer gives its writers and its build records.
// Not for anything another user must be unable to guess or collide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quilvane {

inline constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;

// The hash of `text` continued from `hash`: fnv1a(b, fnv1a(a)) is the hash
// of a followed by b.
inline uint64_t fnv1a(std::string_view text, uint64_t hash = kFnvOffsetBasis) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

inline std::string hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace quilvane
