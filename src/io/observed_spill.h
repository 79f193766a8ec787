// The observed-read spill of a run: the rows go out as the passes make them,
// and at the end the spill is streamed into observed.parquet with the run's
// final ids and end support, and into read_decisions.tsv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/core_error.h"
#include "core/types.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"

namespace quilvane {

// The spill writer's unit: at most this many rows per record batch.
inline constexpr size_t kSpillBatchRows = 1000000;
// Appends the rows to a writer opened with observed_schema(), in record
// batches of at most `batch_rows` rows (the last one shorter).
Status spill_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows,
                           size_t batch_rows = kSpillBatchRows);

// Streams the spill file into `output_path` with the run's final values and
// returns the rows written. Rows whose keep flag is 1 are kept, the others
// dropped; gene and transcript ids come from the compact read at the row's
// position, vertex, edge, gene and transcript ids go through the maps, and
// the fourteen end and id columns come from the read's end support
// (`default_end` beyond the list); the other columns pass through untouched.
// Errors: a kept row without a compact read `DatabaseIntegrity`; spill
// missing `Io`, not Parquet `Parquet`, output not creatable `Io`, writer
// `Parquet`, a batch that cannot be decoded or rebuilt `Arrow`.
Result<uint64_t> write_observed_table(const std::string& spill_path, const std::string& output_path,
                                      std::span<const uint8_t> keep_flags, std::span<const CompactRead> reads,
                                      std::span<const ReadEndSupport> end_support, const ReadEndSupport& default_end,
                                      const RenumberMaps& renumbering);

// read_decisions.tsv: one line per spill row with the compact read's facts,
// its final transcript id when kept, and its end support. A spill longer
// than the read list fails with the `DatabaseIntegrity` kind.
Status write_read_decisions(const std::string& spill_path, const std::string& output_path,
                            std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags,
                            std::span<const ReadEndSupport> end_support, const DenseIdMap& transcript_ids);

}  // namespace quilvane
