// What writers leave beside the files they replace: the names of their
// temporary files, kept copies and records, who made them and whether that
// writer is gone, and the collection, from one listing of a folder, of
// what gone writers left there. ReplacingFiles makes these names and has
// the leftovers beside a target put right before it writes there;
// DirectoryBuild tells them apart from a build's own files.
//
// Names beside a target "{name}" (the name cut to keep the whole within 255
// bytes), where {writer} is "{space}.{pid}.{start}": the writer's process id
// with its start time (clock ticks after boot) and a 16-digit hexadecimal
// token of the kernel boot and PID namespace it runs in, and {n} a random
// number (another taken where a name is taken):
//   "{name}.tmp.{writer}.{n}"   the folder of the files a set writes there
//                               (named after its first), which holds them
//                               under names of the same form;
//   "{name}.kept.{writer}.{n}"  the earlier file, kept while a set is renamed;
//   "{name}.done.{writer}.{n}"  the kept copies of a set whose renames all
//                               took place, one name a line, while they are
//                               removed.
// A writer is known to be gone only when its token is the caller's and no
// process of its id and start time exists; a writer of another host or PID
// namespace is never taken for gone. Of a folder found under a gone
// writer's private-folder name only that writer's temporaries are removed,
// and the folder only when that empties it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilvane {

// The process that writes a name: its id and start time, in the space of
// process ids (kernel boot and PID namespace) given by a token.
struct Writer {
  std::string space;
  pid_t pid = 0;
  uint64_t start = 0;
  bool proc_is_own = false;  // /proc shows this writer's PID namespace
};

// What a name beside a target is: the writer's temporary file, a kept
// earlier file, or the record of a done set's kept copies.
enum class Leftover { Temporary, Kept, Done };

// What gone writers left in one folder, by the stem of their names: their
// temporary files and folders and kept copies, from one listing, and the
// writers among them killed within a call (their private folders were
// there), whose kept copies are no one's once the outputs are whole.
struct FolderLeftovers {
  struct Entry {
    std::string name;
    Leftover kind;
    std::string writer;  // writer_key
  };
  std::unordered_map<std::string, std::vector<Entry>> by_stem;
  std::set<std::string> killed;
};

// The calling process as a writer, read once per process (a forked child
// reads its own).
Writer current_writer();

// The stem of the names beside the entry `name`: the name, cut where the
// whole name could pass the 255-byte limit of a directory entry.
std::string name_stem(const std::string& name);

// A new name of `kind` beside a target of stem `stem`, for `self`.
std::string next_name(const std::string& stem, Leftover kind, const Writer& self);

// Lists the folder open as `folder` once: clears gone writers' private
// folders, removes the kept copies of their done sets and those of writers
// killed within their calls whose outputs are whole, and gathers the rest
// of what gone writers left, for recover_leftovers.
FolderLeftovers list_leftovers(int folder, const Writer& self);

// Puts right what gone writers left beside the entry `name` of the folder
// open as `folder`, from its listing: a file at a temporary's name goes only
// where it is another name of the target (anyone who may write the folder
// can rename a file to such a name), and so does a kept copy that is
// another link to the target or of a writer killed within its call while
// the target is whole. Other kept copies stay: a call whose rollback could
// not put one back named it to its caller.
void recover_leftovers(int folder, const std::string& name, FolderLeftovers& leftovers);

// Whether `name` is one a writer leaves beside a target: its temporary
// file, a kept copy or the record of a done set.
bool is_writer_leftover_name(std::string_view name);

}  // namespace quilvane
