// What writers leave beside the files they replace: the names of their
// private folders, temporary files and kept copies, who made them and
// whether that writer is gone, and the caller's records of each set's
// private folder, by which alone what a killed set left is put right.
// ReplacingFiles makes these names and records and has what the caller's
// gone writers left in a folder put right before it writes there;
// DirectoryBuild tells the names apart from a build's own files.
//
// Names a set makes for a target "{name}" (the name cut to keep the whole
// within 255 bytes), where {writer} is "{space}.{pid}.{start}": the writer's
// process id with its start time (clock ticks after boot) and a 16-digit
// hexadecimal token of the kernel boot and PID namespace it runs in, and {n}
// a random number (another taken where a name is taken):
//   "{name}.tmp.{writer}.{n}"   beside the target, the set's private folder
//                               in that folder (named after its first
//                               file); in it, each file the set writes;
//   "{name}"                    in the private folder, the earlier file kept
//                               while the set renames ("{name}.kept.{writer}
//                               .{n}" where that is taken, and for what a
//                               rollback looks at or takes aside);
//   "{name}.kept.{writer}.{n}"  beside the target, an earlier file a call
//                               could not put back, left where its error or
//                               warning says; "{name}.done.{writer}.{n}" was
//                               a record of earlier versions.
// A name or an owner tells nothing: whoever may write a folder can rename
// anything there to such a name. A private folder is the set's only where
// the caller's records (build_records, role Staged) name it by its device,
// inode and birth time, written before anything is written in it; what it
// holds is then the set's, as no one else may write it. A writer is known
// to be gone only when its token is the caller's and no process of its id
// and start time exists; a writer of another host or PID namespace is never
// taken for gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "outputs/build_records.h"
#include "outputs/folder_entries.h"

namespace quilvane {

// The process that writes a name: its id and start time, in the space of
// process ids (kernel boot and PID namespace) given by a token.
struct Writer {
  std::string space;
  pid_t pid = 0;
  uint64_t start = 0;
  bool proc_is_own = false;  // /proc shows this writer's PID namespace
};

// What a name a writer makes is: a temporary file (or a set's private
// folder), a kept earlier file, or an earlier version's record of a done
// set's kept copies.
enum class Leftover { Temporary, Kept, Done };

// The caller's record of a set's private folder, while it is kept.
struct StagedSetRecord {
  FolderIdentity folder;
  FolderIdentity directory;
  bool kept = false;
};

// The calling process as a writer, read once per process (a forked child
// reads its own).
Writer current_writer();

// The stem of the names beside the entry `name`: the name, cut where the
// whole name could pass the 255-byte limit of a directory entry.
std::string name_stem(const std::string& name);

// A new name of `kind` beside a target of stem `stem`, for `self`.
std::string next_name(const std::string& stem, Leftover kind, const Writer& self);

// Records the private folder `own`, just made by `self` in the folder open
// as `folder`, before the set writes anything in it: a kill from then on
// leaves what the next call knows for the set's. Not flushed, as a build's
// record of its new directory is not: a power cut that loses it leaves the
// folder and what it holds, as does a set of a caller without records (said
// once by build_records) or one whose record cannot be written.
StagedSetRecord record_staged_set(int folder, const PrivateFolder& own, const Writer& self);

// Drops the record, once its folder is gone or what stays in it has been
// named to the caller (no later call may take it for the set's).
void drop_staged_set_record(StagedSetRecord& record);

// Puts right what the caller's gone writers left in the folder open as
// `folder` (`shown` names it), known by the caller's records alone, from one
// listing of the folder: in each private folder a record names (by its
// identity, under its name) the set's
// temporaries are removed, and its kept copies where the output each guards
// is whole in place; a kept copy whose output is not is moved beside it
// under a kept name, and said once. Anything a record does not name (a
// folder or file renamed to such a name, an earlier version's leftovers,
// another user's) is never entered, moved or removed.
void recover_staged_sets(int folder, const std::string& shown, const Writer& self);

}  // namespace quilvane
