// The resolution of a replaced directory's name: once, through the caller's
// own links and root's, by the folder the walk reached; and where an open
// directory is now, with its place in the order of a call's locks.
#include "outputs/replaced_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/strfmt.h"
#include "outputs/own_links.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

}  // namespace

Result<std::string> resolve_replaced_directory(const std::string& directory) {
  if (directory.empty()) return CoreError::from_errno(ENOENT, directory);
  std::error_code resolved_error;
  fs::path requested = fs::absolute(fs::path(directory), resolved_error).lexically_normal();
  if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  if (!requested.has_filename()) requested = requested.parent_path();
  // Resolved once: the folder the walk reached names the folders above by
  // their real path, and the name itself goes no further (it was no link
  // when it was reached, and is not followed should one be put there now).
  QV_ASSIGN_OR_RETURN(const ResolvedOutput resolved, resolve_own_output(requested.string()));
  fs::path target;
  if (resolved.folder) {
    target = fs::read_symlink(strfmt("/proc/self/fd/{}", resolved.folder.get()), resolved_error);
    if (!resolved_error && resolved.name != ".") target /= resolved.name;
  }
  if (!resolved.folder || resolved_error || !target.is_absolute()) {
    // No folder to reach (one on the way is missing): the path as the links
    // lead, its folders resolved as far as they exist.
    resolved_error.clear();
    fs::path followed(resolved.path);
    while (!followed.has_filename() && followed.has_relative_path()) followed = followed.parent_path();
    const fs::path name = followed.filename();
    target = name.empty() || name == "." || name == ".."
                 ? fs::weakly_canonical(followed, resolved_error)
                 : fs::weakly_canonical(followed.parent_path(), resolved_error) / name;
    if (resolved_error) return io_error(strfmt("{}: {}", directory, resolved_error.message()));
  }
  if (!target.has_parent_path() || target == target.root_path())
    return io_error(strfmt("{}: the root directory cannot be replaced", directory));
  return target.string();
}

Result<DescriptorPlace> descriptor_place(int fd) {
  const std::string link = strfmt("/proc/self/fd/{}", fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return CoreError::from_errno(errno, link);
  DescriptorPlace place{std::string(), FolderOrder{status.st_dev, status.st_ino}};
  const int opened = ::open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return place;
  Result<std::string> contents = read_link_contents(opened, link);
  ::close(opened);
  if (contents.ok()) place.path = std::move(contents).value();
  return place;
}

}  // namespace quilvane
