// end_variants.parquet of a run's results: which models are end variants of
// which parent.
#pragma once

#include <span>
#include <string>

#include "core/core_error.h"
#include "core/types.h"
#include "io/parquet_io.h"

namespace quilvane {

// transcript_id int64, parent_id int64, compatible boolean; none nullable.
const TableSchema& end_variants_schema();
// Sorts a copy of the rows by (transcript_id, parent_id, compatible) and
// writes them as one uncompressed batch.
Status write_end_variants(const std::string& path, std::span<const EndVariant> rows);

}  // namespace quilvane
