// The reference sequences named by a BAM file's header, read without the
// records: what a step needs that only asks which genome a BAM was aligned to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// (name, length) of every reference in header order, the file opened with
// open_alignment_input (a CRAM with `genome` as its reference). Errors: the
// file is not a regular file, or cannot be opened or its header read (`Hts`),
// a CRAM's reference is not at hand (`Configuration`).
Result<std::vector<std::pair<std::string, int64_t>>> read_bam_reference_lengths(const std::string& path,
                                                                                std::string_view genome = {});

// The references of several BAM files as one list: each name once, where the
// headers first name it, with the longest length any header gives it (so
// that every record's place lies within it). A file listed twice is read
// once. Errors: those of read_bam_reference_lengths.
Result<std::vector<std::pair<std::string, int64_t>>> read_bams_reference_lengths(
    const std::vector<std::string>& paths, std::string_view genome = {});

}  // namespace quilvane
