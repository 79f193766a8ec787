// Where a folder stands: whether it is a mount point or holds one, whether it
// is or holds the working directory, and whether it is or holds a path. The
// builds that replace a directory as a whole check these before any work,
// by device and inode so that no spelling or link of a folder passes for
// another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// Whether `directory` is the root of a mounted file system (a volume mounted
// into a container, a bind mount): it cannot be renamed, so it cannot be
// replaced as a whole. False when it does not exist.
bool is_mount_point(const std::string& directory);

// Refuses (`Configuration`, "the {what} {directory} is a mount point, which
// cannot be replaced as a whole: use a folder inside it") a directory that a
// build would replace, before the build does any work.
Status check_not_mount_point(const std::string& directory, std::string_view what);

// Where a directory stands to the working directory, by device and inode
// along the working directory's chain of parents, so that no other spelling,
// link or bind mount of it passes for another folder.
enum class WorkingDirectoryPlace { Apart, Itself, Holds };
WorkingDirectoryPlace working_directory_place(const std::string& directory);

// Refuses (`Configuration`) a directory that a build replaces as a whole and
// that is the working directory ("the {what} {directory} is the working
// directory, which cannot be replaced as a whole: use a folder of its own")
// or holds it ("the {what} {directory} holds the working directory {cwd},
// which cannot be replaced with it: use a folder outside it").
Status check_not_working_directory(const std::string& directory, std::string_view what);

// Whether the existing `directory` is `path` or lies above it: above the
// path as given (where a link itself lies, and moves with the folder) or
// above what it resolves to. False when `directory` does not exist.
bool is_or_holds(const std::string& directory, const std::string& path);

// The mount points of a mount table (the text of /proc/self/mountinfo) that
// lie strictly inside `resolved_directory`, an absolute path without links.
std::vector<std::string> mount_points_inside(std::string_view mountinfo, const std::string& resolved_directory);

// Refuses (`Configuration`, "the {what} {directory} holds the mount point
// {point}, which cannot be moved out of it: unmount it or use another
// folder") a directory that a build would replace as a whole, moving its
// other entries over, while a file system is mounted inside it. The cost is
// that of the process's mount table, not of the folder's entries.
Status check_holds_no_mount_point(const std::string& directory, std::string_view what);

}  // namespace quilvane
