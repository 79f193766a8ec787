/*
 * Cuts paths by their text alone and anchors relative ones at the working directory, without
 * following links.
 */
#include "core/path_parts.h"

#include <filesystem>
#include <system_error>

#include "core/path_join.h"

namespace quilvane {

PathParts split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {"/", ""};
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The added ".." climbs from the folder the path names: "a/." gives the folder "a/./..", the one
  // holding "a".
  if (last == "." || last == "..") return {std::string(path) + "/..", ""};
  if (slash == std::string_view::npos) return {".", std::string(last)};
  // For "/x" the slash is at 0, and an empty folder would lose the root.
  return {std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash)), std::string(last)};
}

std::string from_working_directory(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::string working = std::filesystem::current_path(error).string();
  if (error || working.empty()) return path;
  return join_path(working, path);
}

}  // namespace quilvane
