// The run stamp: one identifier per run, written by the run into its results
// directory and into the cluster directory it makes beside it. The two are
// put in place one after the other, so a run killed between them leaves new
// results beside an earlier run's cluster directory; a step that reads the
// cluster directory compares the stamps and refuses one of another run.
// The stamp's file also marks a directory as a run's output to the lock
// (directory_lock), which is why the name is defined here, below the tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// The stamp's file in each directory: the identifier and a line feed, then a
// line "side_output\t{name}" for each side output the run put beside its
// results (its name in their parent folder), so that a later run removes only
// what was this run's. The results and the cluster directory get the same
// text.
inline constexpr const char* kRunStampFile = "run_stamp";

// A stamp as read: a stamp written before stamps named side outputs has none.
struct RunStamp {
  std::string identifier;
  std::vector<std::string> side_outputs;
};

// A new identifier: the UTC time of the call and 128 random bits, as
// "20261215T042834Z-" followed by 32 hexadecimal digits.
std::string new_run_stamp();

// Writes `stamp` and the `side_outputs` to "run_stamp" in `directory`. A
// name holding a line break is left out (a line could not hold it), so a
// later run leaves that file alone.
Status write_run_stamp(const std::string& directory, std::string_view stamp,
                       std::span<const std::string> side_outputs = {});

// The stamp's identifier in `directory` (its first line without the line
// feed), which the results and the cluster directory compare; nullopt when the
// directory holds no "run_stamp" (written before runs stamped their outputs).
// Another user's stamp is read as well. A file that cannot be read fails
// (`Io`, naming it), and so does a link, pipe or device in its place,
// neither followed nor waited on (read_small_file_at).
Result<std::optional<std::string>> read_run_stamp(const std::string& directory);

// The stamp with the side outputs it names, as a record of what a run of
// the caller's wrote: read only from a regular file of the caller's own
// (opened without following a link or waiting), and nullopt for any other,
// as for none, so that a stamp another user put there names nothing for the
// caller's run to remove.
Result<std::optional<RunStamp>> read_run_stamp_record(const std::string& directory);

}  // namespace quilvane
