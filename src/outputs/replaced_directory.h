// Where a directory that is replaced as a whole is: its name made absolute
// and resolved through the links the caller may follow. This unit owns that
// decision, which its lock takes again once held.
#pragma once

#include <sys/types.h>

#include <compare>
#include <string>

#include "core/core_error.h"

namespace quilvane {

// `directory` made absolute and resolved through symbolic links, so that a
// link keeps pointing at the directory that is replaced: a link at its own
// name is followed only where it is the caller's own or root's (another
// user's is refused as `follow_own_links` refuses it); the folders above are
// resolved, the name itself no further. The root directory is refused.
Result<std::string> resolve_replaced_directory(const std::string& directory);

// A folder's place in the one order in which every call takes its locks:
// the folder itself, by device and inode, so that one folder has one place
// whatever name, link or bind mount it is reached by.
struct FolderOrder {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FolderOrder&, const FolderOrder&) = default;
};

// Where the folder open as `fd` is now: the path the kernel names it by
// (empty where it cannot) and its place in the lock order.
struct DescriptorPlace {
  std::string path;
  FolderOrder order;
};
Result<DescriptorPlace> descriptor_place(int fd);

}  // namespace quilvane
