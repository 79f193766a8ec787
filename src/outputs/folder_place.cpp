#include "outputs/folder_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/path_parts.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"

namespace quilvane {

bool is_mount_point(const std::string& directory) {
  struct stat own {};
  if (::stat(directory.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
  // The kernel says so itself where it can (since Linux 5.8), which also
  // catches a bind mount of a folder of the same file system.
  struct statx extended {};
  if (::statx(AT_FDCWD, directory.c_str(), 0, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  // Otherwise: another device than the folder above it, or no folder above
  // it (the root).
  struct stat above {};
  const std::string parent = directory + "/..";
  if (::stat(parent.c_str(), &above) != 0) return false;
  return own.st_dev != above.st_dev || same_inode(own, above);
}

Status check_not_mount_point(const std::string& directory, std::string_view what) {
  if (!is_mount_point(directory)) return ok_status();
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("the {} {} is a mount point, which cannot be replaced as a whole: use a folder inside it",
                                what, directory));
}

namespace {

// Whether the folder open as `folder` (taken over), or a folder above it, is
// `target`. The walk ends at the root, which is its own parent.
bool chain_meets(int folder, const struct stat& target) {
  // The bound only guards against a loop that a sound file system never makes.
  for (int depth = 0; folder >= 0 && depth < 4096; ++depth) {
    struct stat own {};
    if (::fstat(folder, &own) != 0) break;
    if (same_inode(own, target)) {
      ::close(folder);
      return true;
    }
    const int parent = ::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    const bool at_root = parent < 0 || ::fstat(parent, &above) != 0 || same_inode(above, own);
    ::close(folder);
    folder = -1;
    if (at_root) {
      if (parent >= 0) ::close(parent);
      return false;
    }
    folder = parent;
  }
  if (folder >= 0) ::close(folder);
  return false;
}

bool chain_from_meets(const std::string& folder, const struct stat& target) {
  const int opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return opened >= 0 && chain_meets(opened, target);
}

// A field of the mount table with its octal escapes (of blanks, tabs, line
// breaks and backslashes) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

WorkingDirectoryPlace working_directory_place(const std::string& directory) {
  struct stat folder {};
  struct stat working {};
  if (::stat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || ::stat(".", &working) != 0)
    return WorkingDirectoryPlace::Apart;
  if (same_inode(folder, working)) return WorkingDirectoryPlace::Itself;
  return chain_from_meets("..", folder) ? WorkingDirectoryPlace::Holds : WorkingDirectoryPlace::Apart;
}

Status check_not_working_directory(const std::string& directory, std::string_view what) {
  const WorkingDirectoryPlace place = working_directory_place(directory);
  if (place == WorkingDirectoryPlace::Apart) return ok_status();
  if (place == WorkingDirectoryPlace::Itself)
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("the {} {} is the working directory, which cannot be replaced as a whole: use a "
                                  "folder of its own",
                                  what, directory));
  std::error_code error;
  std::string working = std::filesystem::current_path(error).string();
  if (error) working.assign(1, '.');
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("the {} {} holds the working directory {}, which cannot be replaced with it: use a "
                                "folder outside it",
                                what, directory, working));
}

bool is_or_holds(const std::string& directory, const std::string& path) {
  struct stat folder {};
  struct stat entry {};
  if (path.empty() || ::lstat(path.c_str(), &entry) != 0) return false;
  if (::stat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && same_inode(target, folder)) return true;
  if (chain_from_meets(split_path(path).folder, folder)) return true;
  // Through a link, what it names may lie elsewhere.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string real(resolved);
  std::free(resolved);
  return chain_from_meets(split_path(real).folder, folder);
}

std::vector<std::string> mount_points_inside(std::string_view mountinfo, const std::string& resolved_directory) {
  const std::string prefix = resolved_directory == "/" ? resolved_directory : resolved_directory + "/";
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    const size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // Mount id, parent id, device, root, then the mount point.
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const size_t blank = line.find(' ');
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    const std::string point = unescape_mount_field(line.substr(0, line.find(' ')));
    if (point.size() > prefix.size() && point.starts_with(prefix)) points.push_back(point);
  }
  return points;
}

Status check_holds_no_mount_point(const std::string& directory, std::string_view what) {
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return ok_status();
  const std::string real(resolved);
  std::free(resolved);
  std::ifstream table("/proc/self/mountinfo");
  const std::string mountinfo{std::istreambuf_iterator<char>(table), std::istreambuf_iterator<char>()};
  for (const std::string& point : mount_points_inside(mountinfo, real)) {
    // A folder whose mount a later mount above it hides is a plain folder
    // (a file bound over a file is no folder, and cannot be moved either).
    struct stat status {};
    if (::lstat(point.c_str(), &status) != 0 || (S_ISDIR(status.st_mode) && !is_mount_point(point))) continue;
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("the {} {} holds the mount point {}, which cannot be moved out of it: unmount it "
                                  "or use another folder",
                                  what, directory, point));
  }
  return ok_status();
}

}  // namespace quilvane
