// The run stamp: one identifier per run, written by the run into its results
// directory and into the cluster directory it makes beside it. The two are
// put in place one after the other, so a run killed between them leaves new
// results beside an earlier run's cluster directory; a step that reads the
// cluster directory compares the stamps and refuses one of another run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "io/table_files.h"

namespace quilvane {

// The stamp's file in each directory: the identifier and a line feed.
inline constexpr const char* kRunStampFile = results_files::kRunStamp;

// A new identifier: the UTC time of the call and 128 random bits, as
// "20261215T042834Z-" followed by 32 hexadecimal digits.
std::string new_run_stamp();

// Writes `stamp` to "run_stamp" in `directory`.
Status write_run_stamp(const std::string& directory, std::string_view stamp);

// The stamp of `directory` (its line without the line feed); nullopt when the
// directory holds no "run_stamp" (written before runs stamped their outputs).
// A file that cannot be read fails (`Io`, naming it), and so does a pipe or
// device in its place, without waiting on it (read_side_file).
Result<std::optional<std::string>> read_run_stamp(const std::string& directory);

}  // namespace quilvane
