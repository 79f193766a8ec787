// The long-format annotation rows (id, annot_name, source, attribute, value):
// gene_annotations.parquet and transcript_annotations.parquet of the
// annotation directory and annotations.parquet of a run's results. Their
// schema, writers and the readers of the gene annotations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "core/core_error.h"
#include "core/types.h"
#include "io/parquet_io.h"

namespace quilvane {

// id int64, annot_name utf8, source utf8, attribute utf8, value utf8; none nullable.
const TableSchema& annotations_schema();
// The five columns filled in row order (a null text is written as "").
Table annotation_rows_to_table(std::span<const AnnotationRow> rows);
// Appends rows to a writer opened with annotations_schema() (no intermediate Table).
Status append_annotation_rows(StreamedTableWriter& writer, std::span<const AnnotationRow> rows);
// One-shot file of annotation rows (ZSTD).
Status write_annotation_table(const std::string& path, std::span<const AnnotationRow> rows);
// The run's annotation writer is a streamed writer of annotations_schema().
inline Result<uint64_t> close_annotation_writer(StreamedTableWriter&& writer) {
  return close_table_writer(std::move(writer));
}

using GeneBiotypes = std::unordered_map<int64_t, std::string>;

// gene_annotations.parquet: first "gene_type" or "gene_biotype" row of an id wins.
Result<GeneBiotypes> read_gene_biotypes(const std::string& path);
// gene_annotations.parquet: the annotation's own gene id text (the "gene_id"
// rows); the first row of an id wins.
Result<std::unordered_map<int64_t, std::string>> read_gene_id_texts(const std::string& path);

}  // namespace quilvane
