// chimeric_segments.parquet of a run's results: the alignments of chimeric
// reads that the run kept, read back for fusion calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/parquet_io.h"

namespace quilvane {

// read_name, dataset, chromosome utf8; reverse, supplementary boolean; mapq
// int32; ref_start, ref_end int64; query_start, query_end, read_length int32;
// introns utf8 (decimals joined by ","); none nullable.
const TableSchema& chimeric_segments_schema();

// chimeric_segments.parquet in record batches of at most 262,144 rows.
inline constexpr size_t kChimericBatchRows = 262144;
Result<uint64_t> write_chimeric_segments(const std::string& path, std::span<const ChimericSegment> segments);

// chimeric_segments.parquet read back: the first twelve columns by
// position, of the schema's types; later columns are ignored. `mapq` is clamped to
// 0..255. `introns` holds decimals joined by ","; empty pieces and pieces
// that do not parse are skipped, and a row whose remaining positions do not
// pair up is left out and counted. Errors: open `Io`, reader `Parquet`, a
// batch `Arrow`, fewer columns or another type `ParquetIo`.
struct ChimericSegmentFile {
  std::vector<ChimericSegment> segments;
  uint64_t rows_left_out = 0;
};
Result<ChimericSegmentFile> read_chimeric_segment_file(const std::string& path);
// The introns text of one row, pieces that do not parse skipped; nothing
// when the positions left do not pair up.
std::optional<std::vector<int64_t>> parse_intron_positions(std::string_view text);

}  // namespace quilvane
