// A path cut at its last component: the folder its last entry lies in and
// that entry's name. Every unit that needs a path's folder or last name asks
// here, so that trailing slashes, "." and ".." are read one way throughout.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

struct PathParts {
  // "." when the path has no slash, "/" for an entry of the root.
  std::string folder;
  // Empty where the path names no entry of its own: "/", or a last
  // component "." or "..", whose folder is then the one above the folder
  // the path names.
  std::string name;
};

// Trailing slashes are dropped first: "a/b/" is the entry "b" of "a".
PathParts split_path(std::string_view path);

// A relative path joined to the working directory as it is now, so that it
// names the same entry after the working directory changes; an absolute or
// empty path, or any path while the working directory cannot be read, as it
// stands. Nothing is resolved: a link or ".." in the path is kept.
std::string from_working_directory(const std::string& path);

}  // namespace quilvane
