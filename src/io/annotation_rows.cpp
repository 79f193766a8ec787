// The long-format annotation rows, built straight into the columnar form.
#include "io/annotation_rows.h"

#include "core/strfmt.h"
#include "io/parquet_arrow.h"

namespace quilvane {

// The column order is a contract: the builders below fill the columns by position, and the readers
// take 0, 3 and 4 as id, attribute and value. A reordering here has to be carried into each of
// them.
const TableSchema& annotations_schema() {
  static const TableSchema schema = {
      {"id", ColumnType::Int64, false},        {"annot_name", ColumnType::Utf8, false},
      {"source", ColumnType::Utf8, false},     {"attribute", ColumnType::Utf8, false},
      {"value", ColumnType::Utf8, false},
  };
  return schema;
}

Table annotation_rows_to_table(std::span<const AnnotationRow> rows) {
  // The lambda returns references, so the empty text used for a null one needs static storage; its
  // explicit return type keeps it from returning a copy of each string.
  static const std::string empty;
  auto text = [](const SharedText& shared) -> const std::string& { return shared ? *shared : empty; };
  Table table(annotations_schema());
  for (TableColumn& column : table.columns) column.reserve(rows.size());
  for (const AnnotationRow& row : rows) {
    table[0].append(row.id);
    table[1].append_string(text(row.annot_name));
    table[2].append_string(text(row.source));
    table[3].append_string(text(row.attribute));
    table[4].append_string(text(row.value));
  }
  return table;
}

namespace {

const std::string& text_or_empty(const SharedText& text) {
  static const std::string empty;
  return text ? *text : empty;
}

Result<std::shared_ptr<arrow::Array>> shared_texts_to_array(std::span<const AnnotationRow> rows,
                                                            SharedText AnnotationRow::*member) {
  int64_t total = 0;
  for (const AnnotationRow& row : rows) total += static_cast<int64_t>(text_or_empty(row.*member).size());
  arrow::StringBuilder builder;
  arrow::Status status = builder.Reserve(static_cast<int64_t>(rows.size()));
  // Arrow's string arrays use 32-bit offsets, so a column whose bytes exceed that range is refused
  // here with an error, before the narrowing cast below could cut a length short.
  if (status.ok()) status = builder.ReserveData(total);
  if (!status.ok()) return arrow_error(status);
  for (const AnnotationRow& row : rows) {
    const std::string& text = text_or_empty(row.*member);
    // This append makes no capacity check: it relies on both reservations above, for the row count
    // and for exactly the bytes that text_or_empty yielded in the first pass.
    builder.UnsafeAppend(text.data(), static_cast<int32_t>(text.size()));
  }
  std::shared_ptr<arrow::Array> array;
  status = builder.Finish(&array);
  if (!status.ok()) return arrow_error(status);
  return array;
}

// Lays the rows out as Arrow columns: the ids go into a raw buffer of 8 bytes a row, the texts
// through a builder for each column. RecordBatch::Make does not check the arrays against `schema`,
// so the caller must pass one that matches annotations_schema().
Result<std::shared_ptr<arrow::RecordBatch>> annotation_rows_to_batch(std::span<const AnnotationRow> rows,
                                                                     const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t n = static_cast<int64_t>(rows.size());
  auto ids_alloc = arrow::AllocateBuffer(n * 8);
  if (!ids_alloc.ok()) return arrow_error(ids_alloc.status());
  std::shared_ptr<arrow::Buffer> ids = std::move(ids_alloc).ValueUnsafe();
  auto* id = reinterpret_cast<int64_t*>(ids->mutable_data());
  for (int64_t i = 0; i < n; ++i) id[i] = rows[static_cast<size_t>(i)].id;
  arrow::ArrayVector arrays;
  // The null first buffer is the validity bitmap: leaving it out, with a null count of 0, declares
  // every id present.
  arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), n, {nullptr, ids}, 0)));
  // These follow the id in schema order; swapping two would go unnoticed, as all four are utf8.
  for (SharedText AnnotationRow::*member :
       {&AnnotationRow::annot_name, &AnnotationRow::source, &AnnotationRow::attribute, &AnnotationRow::value}) {
    QV_ASSIGN_OR_RETURN(auto array, shared_texts_to_array(rows, member));
    arrays.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(schema, n, std::move(arrays));
}

}  // namespace

Status append_annotation_rows(StreamedTableWriter& writer, std::span<const AnnotationRow> rows) {
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  if (writer.impl()->schema != annotations_schema())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("annotation rows do not match the schema of {}", writer.impl()->path));
  QV_ASSIGN_OR_RETURN(auto batch, annotation_rows_to_batch(rows, writer.impl()->arrow_schema));
  return writer.impl()->write_batch(*batch);
}

Status write_annotation_table(const std::string& path, std::span<const AnnotationRow> rows) {
  std::shared_ptr<arrow::Schema> schema = arrow_schema(annotations_schema());
  QV_ASSIGN_OR_RETURN(auto batch, annotation_rows_to_batch(rows, schema));
  return write_arrow_batch(path, schema, *batch, Compression::Zstd);
}

// ---------------------------------------------------------------------------
// Readers of gene_annotations.parquet
// ---------------------------------------------------------------------------

Result<GeneBiotypes> read_gene_biotypes(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::vector<Table> batches,
                      read_checked_batches(path, {{0, ColumnType::Int64}, {3, ColumnType::Utf8}, {4, ColumnType::Utf8}}, 5));
  GeneBiotypes biotypes;
  for (const Table& batch : batches) {
    const size_t rows = static_cast<size_t>(batch.num_rows());
    for (size_t r = 0; r < rows; ++r) {
      const std::string& attribute = batch[3].strings[r];
      if (attribute != "gene_type" && attribute != "gene_biotype") continue;
      // try_emplace leaves an existing entry alone: rows (7, gene_type, protein_coding) and then
      // (7, gene_biotype, lncRNA) give 7 the value protein_coding, across batch borders too.
      biotypes.try_emplace(batch[0].int64s[r], batch[4].strings[r]);
    }
  }
  return biotypes;
}

// An id without a gene_id row is absent from the map rather than mapped to an empty text, so a
// lookup has to allow for a miss.
Result<std::unordered_map<int64_t, std::string>> read_gene_id_texts(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::vector<Table> batches,
                      read_checked_batches(path, {{0, ColumnType::Int64}, {3, ColumnType::Utf8}, {4, ColumnType::Utf8}}, 5));
  std::unordered_map<int64_t, std::string> texts;
  for (const Table& batch : batches) {
    const size_t rows = static_cast<size_t>(batch.num_rows());
    for (size_t r = 0; r < rows; ++r)
      if (batch[3].strings[r] == "gene_id") texts.try_emplace(batch[0].int64s[r], batch[4].strings[r]);
  }
  return texts;
}

}  // namespace quilvane
