// Symbolic links at the names a step writes: an output file, a results or
// cluster directory, or a side file named through a link is written where
// the link leads only when the link is the caller's own or root's, so that
// another user who may write the folder cannot send a step's writes
// elsewhere. Each link is read through a descriptor of the link itself, so
// the owner checked is the owner of the link read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/core_error.h"

namespace quilvane {

// Where `path` leads through the links of its last name (a chain of them,
// each relative one read from its own link's folder), made no shorter: the
// path as given when it is no link, and the path the last link names when
// that does not exist yet. A link whose owner is neither the caller nor
// root is refused (`Configuration`, "{link}: a symbolic link of user
// {user}, another user, which is never followed: only the caller's own
// links and root's are"), and a chain of more than 40 links fails (`Io`,
// ELOOP) naming `path`.
Result<std::string> follow_own_links(const std::string& path);

// Whether an entry of status `status` belongs to the caller: the leftovers
// of gone writers and builds are acted on only then.
bool is_callers_own(const struct stat& status);

}  // namespace quilvane
