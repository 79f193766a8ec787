// Joining a directory and a file name with exactly one '/' between them, as
// the annotation and results directories are addressed.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

inline std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace quilvane
