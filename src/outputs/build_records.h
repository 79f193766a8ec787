// What a build of a directory made, and how that is known: the one rule that
// a build, the recovery of what a killed build left, the emptying of an
// earlier directory and the recovery of what a killed set of staged files
// left (writer_leftovers) all ask. A folder is known as a build's only by a
// record of its identity (device, inode and birth time, which no copy, move
// between file systems or new folder shares), kept in a folder of the
// caller's own that no other user can write: the caller's state folder
// ("$XDG_STATE_HOME/quilvane/builds", by default under
// "~/.local/state"). A name, a mode or an extended attribute on the folder
// itself tells nothing: whoever may write a folder can set, copy or rename
// them. Where no such folder can be had, nothing is recorded: a build then
// works as over a directory without records, and says so once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// A folder's identity: its device and inode, with its birth time where the
// file system keeps one (zero where not), so that an inode number reused
// by a later folder is not taken for the earlier one.
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t born_seconds = 0;
  uint32_t born_nanoseconds = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder open as `fd`; none where it is no folder.
std::optional<FolderIdentity> folder_identity(int fd);

// What a record says of its directory: made by a build (its new directory,
// in place once swapped in), an earlier directory a build put aside, or the
// private folder of a set of staged files (ReplacingFiles), which holds the
// set's temporaries and the earlier files it keeps while it renames.
enum class BuildRole { Made, Aside, Staged };

// The place the records of staged sets' private folders are kept for: their
// folder itself, which no entry's name (never holding a slash) stands for.
inline constexpr char kStagedSetsPlace[] = "/staged";

// The record of one directory of a build, in the folder of identity
// `folder` (shown by `folder_path`) under one of `names`.
struct BuildRecord {
  FolderIdentity folder;
  std::string folder_path;
  // The name a build of it replaces, which the record is kept for; the
  // directory itself may be under any of `names` (its staging or aside name,
  // or this one).
  std::string place;
  FolderIdentity directory;
  BuildRole role = BuildRole::Made;
  std::vector<std::string> names;
  // Every folder a build made inside it, at any depth: the only folders an
  // emptying of it enters.
  std::vector<FolderIdentity> made;
  // The process that made it, where other calls of the caller's may work
  // beside it (staged sets share their folder): what it holds is acted on
  // only once that process is gone. Empty for a build, whose lock is its
  // own.
  std::string writer;
  // Where records_of_place found the directory (not kept in the record).
  std::string found_at;

  bool made_inside(const FolderIdentity& identity) const;
};

// Whether records can be kept: false, said once per process with the reason,
// where the caller has no folder of its own to keep them in.
bool build_records_available();

// The records of builds of `place` in the folder of identity `folder`.
// Records whose directory is under none of their names any more are dropped
// on the way (the directory was removed or renamed by hand).
std::vector<BuildRecord> records_of_place(int folder_fd, const FolderIdentity& folder, const std::string& place);

// The record of the directory of identity `directory` for `place` in the
// folder of identity `folder` (open as `folder_fd`), found by those
// identities alone, without a listing of the records; none where there is
// none, or where the directory is under none of its names any more (the
// record is then dropped).
std::optional<BuildRecord> record_of_directory(int folder_fd, const FolderIdentity& folder, const std::string& place,
                                               const FolderIdentity& directory);

// Writes `record` in place of any earlier one of its directory, and, where
// `durable`, has it on disk before this returns (a step that follows must
// not outlast a power cut without it). False where it could not be written.
bool write_build_record(const BuildRecord& record, bool durable);

// Drops the record of `directory` for `place` in the folder of identity
// `folder`.
void drop_build_record(const FolderIdentity& folder, const std::string& place, const FolderIdentity& directory);

// Where the records are kept; empty where they cannot be.
std::string build_records_folder();

}  // namespace quilvane
