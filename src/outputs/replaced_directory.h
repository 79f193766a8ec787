// Where a directory that is replaced as a whole is: its name made absolute
// and resolved through the links the caller may follow. This unit owns that
// decision, which its lock takes again once held.
#pragma once

#include <string>

#include "core/core_error.h"

namespace quilvane {

// `directory` made absolute and resolved through symbolic links, so that a
// link keeps pointing at the directory that is replaced: a link at its own
// name is followed only where it is the caller's own or root's (another
// user's is refused as `follow_own_links` refuses it); the folders above are
// resolved, the name itself no further. The root directory is refused.
Result<std::string> resolve_replaced_directory(const std::string& directory);

// Where the file open as `fd` is now, as the kernel names it: the key by
// which a call orders the locks of the directories it writes.
Result<std::string> descriptor_place(int fd);

}  // namespace quilvane
