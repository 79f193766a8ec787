// Elapsed time for the timing lines of the stages.
#pragma once

#include <chrono>
#include <cstdint>

namespace quilvane {

inline double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

inline int64_t milliseconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace quilvane
