// Joining a directory and a file name with exactly one '/' between them, as
// the annotation and results directories are addressed.
#pragma once

#include <string>
#include <string_view>

#include "core/text_io.h"

namespace quilvane {

inline std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// A side file or directory of an output directory: "{prefix}_{name}" in its
// parent, the prefix being the directory's own name less a trailing
// "_quilvane_db" (empty for a root, "." or "..", or a name that is not
// UTF-8). A directory of one component has the working directory as parent.
inline std::string side_output_path(const std::string& output_dir, std::string_view name) {
  std::string dir = output_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  std::string parent = slash == std::string::npos ? std::string() : dir.substr(0, slash == 0 ? 1 : slash);
  if (last.empty() || last == "." || last == ".." || dir == "/") {
    last.clear();
    if (dir == "/") parent.assign(1, '/');  // assign: GCC 12 misreads a literal here (-Wrestrict)
  }
  if (!is_valid_utf8(last)) last.clear();
  constexpr std::string_view kDbSuffix = "_quilvane_db";
  if (last.ends_with(kDbSuffix)) last.resize(last.size() - kDbSuffix.size());
  last += '_';
  last += name;
  return parent.empty() ? last : join_path(parent, last);
}

}  // namespace quilvane
