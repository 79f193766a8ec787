// Symbolic links at the names a step writes: an output file, a results or
// cluster directory, or a side file named through a link is written where
// the link leads only when every link on the way there is the caller's own
// or root's, so that another user who may write a folder cannot send a
// step's writes elsewhere. A link's contents are walked one component at a
// time from descriptors of the folders reached, never handed to the kernel
// as a path, so each link followed is the one whose owner was checked. The
// folders of the path the caller gives are the caller's, as for any program.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/core_error.h"
#include "core/descriptor.h"

namespace quilvane {

// Where an output name leads, reached once: the folder its entry lies in,
// open as a descriptor that the writing steps work through, and the entry's
// name there.
struct ResolvedOutput {
  Descriptor folder;  // O_PATH; empty where a folder on the way is missing
  std::string name;   // the entry in `folder` (it may not exist yet)
  std::string path;   // the same as text, for messages: where the last link leads
  int error = 0;      // why `folder` is empty: the errno of the folder not reached
  // What the entry was when it was reached: its status where `exists`.
  bool exists = false;
  struct stat status {};
  // A pipe, socket or device that a link of the process's own in /proc
  // stands for (/dev/stdout), which has no folder to be replaced in: O_PATH.
  Descriptor stream;
  // Reached through a link of /proc, an open file of the process: what is
  // named after the path would lie beside that link, not beside the file.
  bool through_proc = false;
};

// Resolves `path` as above. A link whose owner is neither the caller nor
// root, at the last name or at any component of a link's contents, is
// refused (`Configuration`, "{link}: a symbolic link of user {user}, another
// user, which is never followed: only the caller's own links and root's
// are"), and more than 40 links fail (`Io`, ELOOP) naming `path`. A link of
// /proc that stands for an open file since deleted is refused (`Io`,
// "{path}: it stands for an open file that has been deleted, which cannot
// be replaced"). A folder that cannot be reached is no error here: `error`
// says why.
Result<ResolvedOutput> resolve_own_output(const std::string& path);

// Where `path` leads through its links, as `resolve_own_output` finds it,
// as text: the path as given when it is no link, and the path the last
// link names when that does not exist yet.
Result<std::string> follow_own_links(const std::string& path);

// The whole contents of the link open as `link` (O_PATH | O_NOFOLLOW),
// however long: the size a link reports may be short of them (a link of
// /proc reports 64). Errors name `path`.
Result<std::string> read_link_contents(int link, const std::string& path);

// Refuses (`Configuration`, "{path}: a named pipe of user {user}, another
// user, which is never written: only the caller's own pipes are") a named
// pipe of status `status` that is not the caller's: anyone who may write a
// folder can make one at an output's name and stop reading it, which would
// hold the call for ever and hand them what it writes.
Status refuse_others_pipe(const struct stat& status, const std::string& path);

// Whether an entry of status `status` belongs to the caller: the leftovers
// of gone writers and builds are acted on only then.
bool is_callers_own(const struct stat& status);

// Whether a folder just made and opened can be the one this call made, to
// hold what no one else may touch: the caller's, and writable by no one
// else. Only the write bits of group and others count, so that a file system
// that sets folder modes itself (FAT and CIFS mounts give 0755) still serves.
bool is_private_folder(const struct stat& status);

}  // namespace quilvane
