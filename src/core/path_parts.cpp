#include "core/path_parts.h"

namespace quilvane {

PathParts split_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {"/", ""};
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return {std::string(path) + "/..", ""};
  if (slash == std::string_view::npos) return {".", std::string(last)};
  return {std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash)), std::string(last)};
}

}  // namespace quilvane
