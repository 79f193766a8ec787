// The read annotations of post_read_annot: one row per observed read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"

namespace quilvane {

// The values a read-annotation row adds to its observed read; the other
// columns are the read's own. The texts viewed live in the run database.
struct ReadAnnotRow {
  std::string_view annot_gene_id;
  std::string_view annot_transcript_id;
  std::string_view annot_gene_name;
  std::string_view annot_transcript_name;
  std::string_view gene_novelty;
  std::string_view transcript_novelty;
  std::string_view ism_subtype;
  std::string_view strand;
  // Whole values: the text line carries them, the table their low 32 bits.
  int64_t read_start = 0;
  int64_t read_end = 0;
  int32_t n_exons = 0;
  std::optional<std::string> text;  // the text line, when the read has one
  const PostObservedRead* read = nullptr;
  uint32_t name_index = 0;  // of the read's name in the chunk's names
  bool end_supported = false;
};

// read_name, dataset, genome_build, chromosome utf8; read_start, read_end
// int32; strand utf8; n_exons, read_length, gene_ID, transcript_ID int32;
// seven annotation texts; fraction_As float32; nine optional columns and
// polya_length int64. The first 18 are not nullable.
const TableSchema& read_annot_schema();
inline constexpr size_t kReadAnnotColumnCount = 30;

// Opens a writer of read_annot_schema() on the file open as `fd` (which
// stays open; errors name `path`) that encodes the columns of a row group
// in parallel.
Result<StreamedTableWriter> open_read_annot_writer(int fd, const std::string& path);
// Appends one record batch of the rows, in order, built straight into the
// columnar form; the 32-bit columns take the low 32 bits of the values.
Status append_read_annot_rows(StreamedTableWriter& writer, std::span<const ReadAnnotRow> rows,
                              std::span<const std::string> names, std::string_view genome_build,
                              const TextTable& texts);

}  // namespace quilvane
