// Named columns of a Parquet file read batch by batch into plain views: the
// second reading of observed.parquet for its `introns`, and the
// quantification-only reads. Only the requested columns are decoded.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/strfmt.h"
#include "io/parquet_arrow.h"
#include "io/parquet_io.h"

namespace quilvane {

namespace {

// An upper bound for one batch, not its exact size: the last one is usually shorter, so a visitor
// has to go by view.rows.
constexpr int64_t kNamedBatchRows = 65536;

// Unlike column_type_of, this also accepts dictionary columns whose values are text; text_view
// resolves them row by row.
bool is_text(const arrow::DataType& type) {
  if (type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING) return true;
  if (type.id() != arrow::Type::DICTIONARY) return false;
  const auto& value = *static_cast<const arrow::DictionaryType&>(type).value_type();
  return value.id() == arrow::Type::STRING || value.id() == arrow::Type::LARGE_STRING;
}

// The accepted types are exactly those fill_column can fill. Any other request, Int32 included, is
// refused even if the file holds that very type, so a new type has to be added in both places.
bool has_type(const arrow::DataType& type, ColumnType wanted) {
  switch (wanted) {
    case ColumnType::Utf8: return is_text(type);
    case ColumnType::Float64: return type.id() == arrow::Type::DOUBLE;
    case ColumnType::Boolean: return type.id() == arrow::Type::BOOL;
    case ColumnType::Int64: return type.id() == arrow::Type::INT64;
    default: return false;
  }
}

template <typename StringArray>
std::string_view text_at(const arrow::Array& array, int64_t row) {
  return static_cast<const StringArray&>(array).GetView(row);
}

// The text of one row of a plain or dictionary text array (not null).
std::string_view text_view(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::STRING: return text_at<arrow::StringArray>(array, row);
    case arrow::Type::LARGE_STRING: return text_at<arrow::LargeStringArray>(array, row);
    // Anything else is taken for a dictionary, which is_text has ensured. If the row's index is 1
    // and the dictionary holds "a", "b", the text is "b". The recursion ends at the dictionary's
    // plain values. A null row has no meaningful index, hence the caller's validity test.
    default: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
      return text_view(*dictionary.dictionary(), dictionary.GetValueIndex(row));
    }
  }
}

// Overwrites the column for each batch, reusing its vectors. The casts rely on has_type having
// passed for this column. Unlike TableColumn validity, valid is filled for every row, even without
// nulls.
void fill_column(const arrow::Array& array, NamedColumnBatch::Column& column) {
  const auto n = static_cast<size_t>(array.length());
  column.valid.resize(n);
  for (size_t i = 0; i < n; ++i) column.valid[i] = array.IsValid(static_cast<int64_t>(i)) ? 1 : 0;
  switch (column.type) {
    case ColumnType::Utf8:
      // Assigning empty views first drops those of the previous batch, whose buffers may be gone,
      // and leaves null rows with an empty text.
      column.texts.assign(n, std::string_view());
      for (size_t i = 0; i < n; ++i)
        if (column.valid[i]) column.texts[i] = text_view(array, static_cast<int64_t>(i));
      break;
    case ColumnType::Float64: {
      const auto& values = static_cast<const arrow::DoubleArray&>(array);
      column.float64s.resize(n);
      for (size_t i = 0; i < n; ++i) column.float64s[i] = column.valid[i] ? values.Value(static_cast<int64_t>(i)) : 0.0;
      break;
    }
    case ColumnType::Int64: {
      const auto& values = static_cast<const arrow::Int64Array&>(array);
      column.int64s.resize(n);
      for (size_t i = 0; i < n; ++i) column.int64s[i] = column.valid[i] ? values.Value(static_cast<int64_t>(i)) : 0;
      break;
    }
    case ColumnType::Boolean: {
      const auto& values = static_cast<const arrow::BooleanArray&>(array);
      column.bools.resize(n);
      for (size_t i = 0; i < n; ++i)
        column.bools[i] = column.valid[i] && values.Value(static_cast<int64_t>(i)) ? 1 : 0;
      break;
    }
    default: break;
  }
}

}  // namespace

// A missing file or column is an outcome, not an error; a wrong type or a failed read is an error.
// Text views point into the current Arrow batch, so visit must copy what it keeps. An error can
// come after some batches were visited, so the caller must discard what it gathered then.
Result<NamedColumnsRead> read_named_columns(const std::string& path, std::span<const ColumnSpec> columns,
                                            const std::function<void(const NamedColumnBatch&)>& visit) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return NamedColumnsRead{NamedColumnsOutcome::FileMissing, {}};

  QV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::ReadableFile> file, open_input_file(path));

  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(kNamedBatchRows);
  // Columns are decoded on the calling thread, and column chunks are not buffered ahead, which
  // holds memory down at the price of speed.
  properties.set_use_threads(false);
  properties.set_pre_buffer(false);
  parquet::arrow::FileReaderBuilder builder;
  arrow::Status status = builder.Open(file, reader_properties());
  if (!status.ok()) return parquet_error(status, path);
  builder.memory_pool(arrow::default_memory_pool())->properties(properties);
  auto built = builder.Build();
  if (!built.ok()) return parquet_error(built.status(), path);
  std::unique_ptr<parquet::arrow::FileReader> reader = std::move(built).ValueUnsafe();
  std::shared_ptr<arrow::Schema> schema;
  status = reader->GetSchema(&schema);
  if (!status.ok()) return parquet_error(status, path);

  // Every name is resolved and its type checked before a row is read.
  std::vector<int> roots;
  for (const ColumnSpec& spec : columns) {
    int root = -1;
    // The first field of that name wins if the file repeats it.
    for (int c = 0; c < schema->num_fields() && root < 0; ++c)
      if (schema->field(c)->name() == spec.name) root = c;
    // Names the first request that cannot be found; later ones are not looked at.
    if (root < 0) return NamedColumnsRead{NamedColumnsOutcome::ColumnMissing, spec.name};
    const arrow::DataType& type = *schema->field(root)->type();
    if (!has_type(type, spec.type))
      return CoreError::make(ErrorKind::Arrow, strfmt("{}: column {} must be {}, found {}", path, spec.name,
                                                      column_type_name(spec.type), type.ToString()));
    roots.push_back(root);
  }

  // The batch's columns come in the order of the leaves asked for: ascending
  // roots, each once; map each request to its place.
  std::vector<int> sorted_roots = roots;
  std::sort(sorted_roots.begin(), sorted_roots.end());
  // Requests may repeat or come in any order. Roots 7, 2, 7 shrink to 2, 7, and place becomes 1,
  // 0, 1, so both requests for root 7 read the same batch column.
  sorted_roots.erase(std::unique(sorted_roots.begin(), sorted_roots.end()), sorted_roots.end());
  std::vector<int> place(roots.size());
  for (size_t k = 0; k < roots.size(); ++k)
    place[k] = static_cast<int>(std::lower_bound(sorted_roots.begin(), sorted_roots.end(), roots[k]) -
                                sorted_roots.begin());
  const parquet::SchemaDescriptor* descriptor = reader->parquet_reader()->metadata()->schema();
  std::vector<int> leaves;
  for (int root : sorted_roots)
    for (int leaf = 0; leaf < descriptor->num_columns(); ++leaf)
      if (descriptor->GetColumnRoot(leaf) == descriptor->group_node()->field(root).get()) leaves.push_back(leaf);
  // The reference stays valid because the reader, which lives to the end of the function, holds
  // the metadata too.
  const parquet::FileMetaData& metadata = *reader->parquet_reader()->metadata();
  QV_TRY(check_footer_rows(metadata, path));
  std::vector<int> row_groups(static_cast<size_t>(reader->num_row_groups()));
  for (size_t i = 0; i < row_groups.size(); ++i) row_groups[i] = static_cast<int>(i);
  auto batches = reader->GetRecordBatchReader(row_groups, leaves);
  if (!batches.ok()) return parquet_error(batches.status(), path);
  std::unique_ptr<arrow::RecordBatchReader> batch_reader = std::move(batches).ValueUnsafe();

  int64_t rows_read = 0;
  // One view serves all batches: the types are set once, and the rows and values are replaced each
  // time round.
  NamedColumnBatch view;
  view.columns.resize(columns.size());
  for (size_t k = 0; k < columns.size(); ++k) view.columns[k].type = columns[k].type;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    status = batch_reader->ReadNext(&batch);
    if (!status.ok()) return arrow_error(status, path);
    if (!batch) break;
    rows_read += batch->num_rows();
    view.rows = static_cast<size_t>(batch->num_rows());
    for (size_t k = 0; k < columns.size(); ++k) fill_column(*batch->column(place[k]), view.columns[k]);
    // Called while batch is still alive, as the text views need its buffers.
    visit(view);
  }
  // Reached only after the stream ends, so a shortfall shows up after every batch has been
  // visited.
  QV_TRY(check_rows_read(rows_read, metadata.num_rows(), path));
  return NamedColumnsRead{NamedColumnsOutcome::Read, {}};
}

}  // namespace quilvane
