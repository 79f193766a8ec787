// The reference sequences named by a BAM file's header, read without the
// records: what a step needs that only asks which genome a BAM was aligned to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// (name, length) of every reference in header order. Errors: the file cannot
// be opened or its header read (`Hts`).
Result<std::vector<std::pair<std::string, int64_t>>> read_bam_reference_lengths(const std::string& path);

}  // namespace quilvane
