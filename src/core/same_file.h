// Whether two paths name one file: by resolved path, and by device and inode
// for files that exist (which also catches hard links). The steps that write
// files refuse, before any work, an output that is one of their inputs, and
// the builds that replace a directory refuse one that is a mount point.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// A file named by a call: its resolved path and, when it exists, its device
// and inode.
struct NamedFile {
  std::string path;  // as given
  std::string resolved;
  bool exists = false;
  bool regular = false;
  bool directory = false;
  dev_t device = 0;
  ino_t inode = 0;
};

NamedFile name_file(const std::string& path);
bool same_file(const NamedFile& a, const NamedFile& b);

// Refuses (the `Configuration` kind, naming both) an output that is the same
// file as one of the inputs or as another output, and (naming it) an output
// that is a directory. Outputs that exist and are neither regular files nor
// directories (devices such as /dev/null) are never refused.
Status check_outputs_apart(std::span<const std::string> outputs, std::span<const std::string> inputs);

// Fails (`Io`, "{folder}: {system message} (the folder of the output
// {path})") for the first output whose folder is missing or not a
// directory, so that a step stops before its work rather than at its rename.
Status check_output_folders(std::span<const std::string> outputs);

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

// An error that names a file by the name it was written under (a staging
// directory, a temporary name beside the file), shown with the name the file
// takes in place: every `written` in its text becomes `shown`.
CoreError shown_in_place(CoreError error, std::string_view written, std::string_view shown);

}  // namespace quilvane
