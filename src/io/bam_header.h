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

// The references of several BAM files as one list: each name once, where the
// headers first name it, with the longest length any header gives it (so
// that every record's place lies within it). A file listed twice is read
// once. Errors: those of read_bam_reference_lengths.
Result<std::vector<std::pair<std::string, int64_t>>> read_bams_reference_lengths(
    const std::vector<std::string>& paths);

}  // namespace quilvane
