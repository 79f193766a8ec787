// The table model, the Parquet writers and readers.
// The only unit (with parquet_io_*.cpp) that includes Arrow and Parquet.
#include "io/parquet_io.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/compression.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "core/hash_maps.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Table model
// ---------------------------------------------------------------------------

const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "int64";
    case ColumnType::Int32: return "int32";
    case ColumnType::Float64: return "float64";
    case ColumnType::Boolean: return "boolean";
    case ColumnType::Utf8: return "utf8";
    case ColumnType::ListInt64: return "list<int64>";
    case ColumnType::UInt32: return "uint32";
    case ColumnType::UInt64: return "uint64";
    case ColumnType::ListUtf8: return "list<utf8>";
    case ColumnType::Float32: return "float32";
  }
  return "unknown";
}

TableColumn::TableColumn(std::string column_name, ColumnType column_type, bool column_nullable)
    : name(std::move(column_name)), type(column_type), nullable(column_nullable) {
  if (type == ColumnType::ListInt64 || type == ColumnType::ListUtf8) list_offsets.push_back(0);
}

size_t TableColumn::length() const {
  switch (type) {
    case ColumnType::Int64: return int64s.size();
    case ColumnType::Int32: return int32s.size();
    case ColumnType::Float64: return float64s.size();
    case ColumnType::Boolean: return bools.size();
    case ColumnType::Utf8: return strings.size();
    case ColumnType::ListInt64:
    case ColumnType::ListUtf8: return list_offsets.empty() ? 0 : list_offsets.size() - 1;
    case ColumnType::UInt32: return uint32s.size();
    case ColumnType::UInt64: return uint64s.size();
    case ColumnType::Float32: return float32s.size();
  }
  return 0;
}

void TableColumn::reserve(size_t rows) {
  switch (type) {
    case ColumnType::Int64: int64s.reserve(rows); break;
    case ColumnType::Int32: int32s.reserve(rows); break;
    case ColumnType::Float64: float64s.reserve(rows); break;
    case ColumnType::Boolean: bools.reserve(rows); break;
    case ColumnType::Utf8: strings.reserve(rows); break;
    case ColumnType::ListInt64:
    case ColumnType::ListUtf8: list_offsets.reserve(rows + 1); break;
    case ColumnType::UInt32: uint32s.reserve(rows); break;
    case ColumnType::UInt64: uint64s.reserve(rows); break;
    case ColumnType::Float32: float32s.reserve(rows); break;
  }
}

bool TableColumn::has_nulls() const {
  return std::any_of(validity.begin(), validity.end(), [](uint8_t v) { return v == 0; });
}

void TableColumn::append_list(std::span<const int64_t> values) {
  if (list_offsets.empty()) list_offsets.push_back(0);
  list_values.insert(list_values.end(), values.begin(), values.end());
  list_offsets.push_back(static_cast<int64_t>(list_values.size()));
  mark_valid();
}

void TableColumn::append_string_list(std::span<const std::string> values) {
  if (list_offsets.empty()) list_offsets.push_back(0);
  list_strings.insert(list_strings.end(), values.begin(), values.end());
  list_offsets.push_back(static_cast<int64_t>(list_strings.size()));
  mark_valid();
}

void TableColumn::append_null() {
  if (validity.empty()) validity.assign(length(), 1);
  switch (type) {
    case ColumnType::Int64: int64s.push_back(0); break;
    case ColumnType::Int32: int32s.push_back(0); break;
    case ColumnType::Float64: float64s.push_back(0.0); break;
    case ColumnType::Boolean: bools.push_back(0); break;
    case ColumnType::Utf8: strings.emplace_back(); break;
    case ColumnType::ListInt64:
      if (list_offsets.empty()) list_offsets.push_back(0);
      list_offsets.push_back(static_cast<int64_t>(list_values.size()));
      break;
    case ColumnType::ListUtf8:
      if (list_offsets.empty()) list_offsets.push_back(0);
      list_offsets.push_back(static_cast<int64_t>(list_strings.size()));
      break;
    case ColumnType::UInt32: uint32s.push_back(0); break;
    case ColumnType::UInt64: uint64s.push_back(0); break;
    case ColumnType::Float32: float32s.push_back(0.0f); break;
  }
  validity.push_back(0);
}

Table::Table(const TableSchema& schema) {
  columns.reserve(schema.size());
  for (const ColumnSpec& spec : schema) columns.emplace_back(spec);
}

TableSchema Table::schema() const {
  TableSchema out;
  out.reserve(columns.size());
  for (const TableColumn& column : columns) out.push_back(column.spec());
  return out;
}

const TableColumn* Table::find(std::string_view name) const {
  for (const TableColumn& column : columns)
    if (column.name == name) return &column;
  return nullptr;
}

TableColumn* Table::find(std::string_view name) {
  for (TableColumn& column : columns)
    if (column.name == name) return &column;
  return nullptr;
}

namespace {

template <typename T>
void append_vector(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void Table::append_rows(const Table& other) {
  if (columns.empty()) {
    *this = other;
    return;
  }
  for (size_t c = 0; c < columns.size() && c < other.columns.size(); ++c) {
    TableColumn& to = columns[c];
    const TableColumn& from = other.columns[c];
    const size_t before = to.length();
    if (!from.validity.empty() || !to.validity.empty()) {
      if (to.validity.empty()) to.validity.assign(before, 1);
      if (from.validity.empty()) to.validity.insert(to.validity.end(), from.length(), 1);
      else append_vector(to.validity, from.validity);
    }
    switch (to.type) {
      case ColumnType::Int64: append_vector(to.int64s, from.int64s); break;
      case ColumnType::Int32: append_vector(to.int32s, from.int32s); break;
      case ColumnType::Float64: append_vector(to.float64s, from.float64s); break;
      case ColumnType::Boolean: append_vector(to.bools, from.bools); break;
      case ColumnType::Utf8: append_vector(to.strings, from.strings); break;
      case ColumnType::ListInt64: {
        if (to.list_offsets.empty()) to.list_offsets.push_back(0);
        const int64_t base = static_cast<int64_t>(to.list_values.size());
        const int64_t from_base = from.list_offsets.empty() ? 0 : from.list_offsets[0];
        for (size_t r = 1; r < from.list_offsets.size(); ++r)
          to.list_offsets.push_back(base + from.list_offsets[r] - from_base);
        append_vector(to.list_values, from.list_values);
        break;
      }
      case ColumnType::UInt32: append_vector(to.uint32s, from.uint32s); break;
      case ColumnType::UInt64: append_vector(to.uint64s, from.uint64s); break;
      case ColumnType::Float32: append_vector(to.float32s, from.float32s); break;
      case ColumnType::ListUtf8: {
        if (to.list_offsets.empty()) to.list_offsets.push_back(0);
        const int64_t base = static_cast<int64_t>(to.list_strings.size());
        const int64_t from_base = from.list_offsets.empty() ? 0 : from.list_offsets[0];
        for (size_t r = 1; r < from.list_offsets.size(); ++r)
          to.list_offsets.push_back(base + from.list_offsets[r] - from_base);
        append_vector(to.list_strings, from.list_strings);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Arrow conversion (internal)
// ---------------------------------------------------------------------------

namespace {

CoreError arrow_error(const arrow::Status& status) { return CoreError::make(ErrorKind::Arrow, status.message()); }
CoreError parquet_error(const arrow::Status& status) { return CoreError::make(ErrorKind::Parquet, status.message()); }
// The same naming the file being written ("Error writing bytes to file" alone
// does not say which).
CoreError parquet_error(const arrow::Status& status, const std::string& path) {
  return CoreError::make(ErrorKind::Parquet, strfmt("{}: {}", path, status.message()));
}

std::shared_ptr<arrow::DataType> arrow_type(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return arrow::int64();
    case ColumnType::Int32: return arrow::int32();
    case ColumnType::Float64: return arrow::float64();
    case ColumnType::Boolean: return arrow::boolean();
    case ColumnType::Utf8: return arrow::utf8();
    case ColumnType::ListInt64: return arrow::list(arrow::field("item", arrow::int64(), true));
    case ColumnType::UInt32: return arrow::uint32();
    case ColumnType::UInt64: return arrow::uint64();
    case ColumnType::ListUtf8: return arrow::list(arrow::field("item", arrow::utf8(), true));
    case ColumnType::Float32: return arrow::float32();
  }
  return arrow::null();
}

std::shared_ptr<arrow::Schema> arrow_schema(const TableSchema& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema.size());
  for (const ColumnSpec& spec : schema) fields.push_back(arrow::field(spec.name, arrow_type(spec.type), spec.nullable));
  return arrow::schema(std::move(fields));
}

// Copies `count` bytes of plain values into a new buffer.
Result<std::shared_ptr<arrow::Buffer>> copy_buffer(const void* data, int64_t bytes) {
  auto allocated = arrow::AllocateBuffer(bytes);
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> buffer = std::move(allocated).ValueUnsafe();
  if (bytes > 0) std::memcpy(buffer->mutable_data(), data, static_cast<size_t>(bytes));
  return buffer;
}

// Validity bitmap (nullptr when every row is valid) and its null count.
Result<std::pair<std::shared_ptr<arrow::Buffer>, int64_t>> validity_bitmap(const TableColumn& column) {
  if (column.validity.empty()) return std::make_pair(std::shared_ptr<arrow::Buffer>(), int64_t{0});
  const int64_t rows = static_cast<int64_t>(column.validity.size());
  auto allocated = arrow::AllocateEmptyBitmap(rows);
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> bitmap = std::move(allocated).ValueUnsafe();
  int64_t nulls = 0;
  uint8_t* bits = bitmap->mutable_data();
  for (int64_t i = 0; i < rows; ++i) {
    if (column.validity[static_cast<size_t>(i)] != 0) arrow::bit_util::SetBit(bits, i);
    else ++nulls;
  }
  if (nulls == 0) return std::make_pair(std::shared_ptr<arrow::Buffer>(), int64_t{0});
  return std::make_pair(std::move(bitmap), nulls);
}

Result<std::shared_ptr<arrow::Array>> column_to_array(const TableColumn& column) {
  const int64_t rows = static_cast<int64_t>(column.length());
  if (!column.validity.empty() && column.validity.size() != column.length())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("column {}: validity has {} entries for {} rows", column.name,
                                  column.validity.size(), rows));
  QV_ASSIGN_OR_RETURN(auto validity, validity_bitmap(column));
  if (validity.second > 0 && !column.nullable)
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("column {} is declared non-nullable but holds {} nulls", column.name,
                                  validity.second));
  std::shared_ptr<arrow::ArrayData> data;
  switch (column.type) {
    case ColumnType::Int64: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.int64s.data(), rows * 8));
      data = arrow::ArrayData::Make(arrow::int64(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::Int32: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.int32s.data(), rows * 4));
      data = arrow::ArrayData::Make(arrow::int32(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::UInt32: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.uint32s.data(), rows * 4));
      data = arrow::ArrayData::Make(arrow::uint32(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::UInt64: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.uint64s.data(), rows * 8));
      data = arrow::ArrayData::Make(arrow::uint64(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::Float64: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.float64s.data(), rows * 8));
      data = arrow::ArrayData::Make(arrow::float64(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::Float32: {
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.float32s.data(), rows * 4));
      data = arrow::ArrayData::Make(arrow::float32(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::Boolean: {
      auto allocated = arrow::AllocateEmptyBitmap(rows);
      if (!allocated.ok()) return arrow_error(allocated.status());
      std::shared_ptr<arrow::Buffer> values = std::move(allocated).ValueUnsafe();
      uint8_t* bits = values->mutable_data();
      for (int64_t i = 0; i < rows; ++i)
        if (column.bools[static_cast<size_t>(i)] != 0) arrow::bit_util::SetBit(bits, i);
      data = arrow::ArrayData::Make(arrow::boolean(), rows, {validity.first, values}, validity.second);
      break;
    }
    case ColumnType::Utf8: {
      int64_t total = 0;
      for (const std::string& text : column.strings) total += static_cast<int64_t>(text.size());
      if (total > std::numeric_limits<int32_t>::max())
        return CoreError::make(ErrorKind::Arrow,
                               strfmt("column {}: {} bytes of text exceed the capacity of one utf8 array",
                                      column.name, total));
      auto offsets_alloc = arrow::AllocateBuffer((rows + 1) * 4);
      if (!offsets_alloc.ok()) return arrow_error(offsets_alloc.status());
      auto values_alloc = arrow::AllocateBuffer(total);
      if (!values_alloc.ok()) return arrow_error(values_alloc.status());
      std::shared_ptr<arrow::Buffer> offsets = std::move(offsets_alloc).ValueUnsafe();
      std::shared_ptr<arrow::Buffer> values = std::move(values_alloc).ValueUnsafe();
      auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
      uint8_t* out = values->mutable_data();
      int32_t position = 0;
      offset[0] = 0;
      for (int64_t i = 0; i < rows; ++i) {
        const std::string& text = column.strings[static_cast<size_t>(i)];
        if (!text.empty()) std::memcpy(out + position, text.data(), text.size());
        position += static_cast<int32_t>(text.size());
        offset[i + 1] = position;
      }
      data = arrow::ArrayData::Make(arrow::utf8(), rows, {validity.first, offsets, values}, validity.second);
      break;
    }
    case ColumnType::ListInt64: {
      if (rows > 0) {
        if (column.list_offsets.front() != 0 ||
            column.list_offsets.back() != static_cast<int64_t>(column.list_values.size()))
          return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets do not match the values",
                                                          column.name));
        for (size_t i = 1; i < column.list_offsets.size(); ++i)
          if (column.list_offsets[i] < column.list_offsets[i - 1])
            return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets decrease", column.name));
      }
      const int64_t n_values = static_cast<int64_t>(column.list_values.size());
      if (n_values > std::numeric_limits<int32_t>::max())
        return CoreError::make(ErrorKind::Arrow, strfmt("column {}: too many list values", column.name));
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.list_values.data(), n_values * 8));
      auto offsets_alloc = arrow::AllocateBuffer((rows + 1) * 4);
      if (!offsets_alloc.ok()) return arrow_error(offsets_alloc.status());
      std::shared_ptr<arrow::Buffer> offsets = std::move(offsets_alloc).ValueUnsafe();
      auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
      offset[0] = 0;
      for (int64_t i = 0; i < rows; ++i) offset[i + 1] = static_cast<int32_t>(column.list_offsets[static_cast<size_t>(i) + 1]);
      auto child = arrow::ArrayData::Make(arrow::int64(), n_values, {nullptr, values}, 0);
      data = arrow::ArrayData::Make(arrow_type(ColumnType::ListInt64), rows, {validity.first, offsets}, {child},
                                    validity.second);
      break;
    }
    case ColumnType::ListUtf8: {
      if (rows > 0 && (column.list_offsets.front() != 0 ||
                       column.list_offsets.back() != static_cast<int64_t>(column.list_strings.size())))
        return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets do not match the values", column.name));
      const int64_t n_values = static_cast<int64_t>(column.list_strings.size());
      int64_t total = 0;
      for (const std::string& text : column.list_strings) total += static_cast<int64_t>(text.size());
      if (n_values > std::numeric_limits<int32_t>::max() || total > std::numeric_limits<int32_t>::max())
        return CoreError::make(ErrorKind::Arrow, strfmt("column {}: too many list values", column.name));
      auto text_offsets_alloc = arrow::AllocateBuffer((n_values + 1) * 4);
      if (!text_offsets_alloc.ok()) return arrow_error(text_offsets_alloc.status());
      auto text_alloc = arrow::AllocateBuffer(total);
      if (!text_alloc.ok()) return arrow_error(text_alloc.status());
      std::shared_ptr<arrow::Buffer> text_offsets = std::move(text_offsets_alloc).ValueUnsafe();
      std::shared_ptr<arrow::Buffer> texts = std::move(text_alloc).ValueUnsafe();
      auto* text_offset = reinterpret_cast<int32_t*>(text_offsets->mutable_data());
      int32_t position = 0;
      text_offset[0] = 0;
      for (int64_t i = 0; i < n_values; ++i) {
        const std::string& text = column.list_strings[static_cast<size_t>(i)];
        if (!text.empty()) std::memcpy(texts->mutable_data() + position, text.data(), text.size());
        position += static_cast<int32_t>(text.size());
        text_offset[i + 1] = position;
      }
      auto offsets_alloc = arrow::AllocateBuffer((rows + 1) * 4);
      if (!offsets_alloc.ok()) return arrow_error(offsets_alloc.status());
      std::shared_ptr<arrow::Buffer> offsets = std::move(offsets_alloc).ValueUnsafe();
      auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
      offset[0] = 0;
      for (int64_t i = 0; i < rows; ++i) offset[i + 1] = static_cast<int32_t>(column.list_offsets[static_cast<size_t>(i) + 1]);
      auto child = arrow::ArrayData::Make(arrow::utf8(), n_values, {nullptr, text_offsets, texts}, 0);
      data = arrow::ArrayData::Make(arrow_type(ColumnType::ListUtf8), rows, {validity.first, offsets}, {child},
                                    validity.second);
      break;
    }
  }
  std::shared_ptr<arrow::Array> array = arrow::MakeArray(data);
  arrow::Status valid = array->Validate();
  if (!valid.ok()) return arrow_error(valid);
  return array;
}

Result<std::shared_ptr<arrow::RecordBatch>> table_to_batch(const Table& table,
                                                           const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t rows = table.num_rows();
  arrow::ArrayVector arrays;
  arrays.reserve(table.columns.size());
  for (const TableColumn& column : table.columns) {
    if (static_cast<int64_t>(column.length()) != rows)
      return CoreError::make(ErrorKind::Arrow, strfmt("column {} has {} rows, expected {}", column.name,
                                                      column.length(), rows));
    QV_ASSIGN_OR_RETURN(auto array, column_to_array(column));
    arrays.push_back(std::move(array));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(arrays));
}

// Creates or truncates the file with mode 0666 (before the umask).
Result<std::shared_ptr<arrow::io::FileOutputStream>> create_output_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  auto stream = arrow::io::FileOutputStream::Open(fd);
  if (!stream.ok()) {
    ::close(fd);
    return CoreError::make(ErrorKind::Io, stream.status().message());
  }
  return std::move(stream).ValueUnsafe();
}

std::shared_ptr<parquet::WriterProperties> writer_properties(Compression compression) {
  parquet::WriterProperties::Builder builder;
  builder.compression(compression == Compression::Zstd ? parquet::Compression::ZSTD
                                                       : parquet::Compression::UNCOMPRESSED);
  if (compression == Compression::Zstd) builder.compression_level(kZstdLevel);
  builder.data_pagesize(kDataPageSizeLimit)
      ->dictionary_pagesize_limit(kDictionaryPageSizeLimit)
      ->max_rows_per_page(kMaxRowsPerPage)
      ->write_batch_size(kWriteBatchSize)
      ->max_row_group_length(kMaxRowGroupLength)
      ->enable_dictionary()
      ->enable_statistics()
      ->enable_write_page_index()  // page-level statistics (column index)
      ->data_page_version(parquet::ParquetDataPageVersion::V1);
  return builder.build();
}

std::shared_ptr<parquet::ArrowWriterProperties> arrow_writer_properties() {
  return parquet::ArrowWriterProperties::Builder()
      .store_schema()                      // "ARROW:schema" key-value metadata
      ->disable_compliant_nested_types()   // list element named "item"
      ->build();
}

Result<std::unique_ptr<parquet::arrow::FileWriter>> open_writer(
    const std::shared_ptr<arrow::Schema>& schema, const std::shared_ptr<arrow::io::FileOutputStream>& sink,
    Compression compression, const std::string& path) {
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                 writer_properties(compression), arrow_writer_properties());
  if (!writer.ok()) return parquet_error(writer.status(), path);
  return std::move(writer).ValueUnsafe();
}

}  // namespace

// ---------------------------------------------------------------------------
// One-shot writer
// ---------------------------------------------------------------------------

namespace {

Status write_arrow_batch(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                         const arrow::RecordBatch& batch, Compression compression) {
  QV_ASSIGN_OR_RETURN(auto sink, create_output_file(path));
  QV_ASSIGN_OR_RETURN(auto writer, open_writer(schema, sink, compression, path));
  if (batch.num_rows() > 0) {
    arrow::Status written = writer->WriteRecordBatch(batch);
    if (!written.ok()) return parquet_error(written, path);
  }
  arrow::Status closed = writer->Close();
  if (!closed.ok()) return parquet_error(closed, path);
  arrow::Status sink_closed = sink->Close();
  if (!sink_closed.ok()) return parquet_error(sink_closed, path);
  return ok_status();
}

}  // namespace

Status write_batch_to_parquet(const std::string& path, const Table& batch, Compression compression) {
  std::shared_ptr<arrow::Schema> schema = arrow_schema(batch.schema());
  QV_ASSIGN_OR_RETURN(auto record_batch, table_to_batch(batch, schema));
  return write_arrow_batch(path, schema, *record_batch, compression);
}

// ---------------------------------------------------------------------------
// Streamed writer
// ---------------------------------------------------------------------------

struct StreamedTableWriter::Impl {
  std::string path;
  TableSchema schema;
  std::shared_ptr<arrow::Schema> arrow_schema;
  std::shared_ptr<arrow::io::FileOutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  uint64_t rows_written = 0;
  uint64_t batches_written = 0;

  Status write_batch(const arrow::RecordBatch& batch) {
    if (batch.num_rows() == 0) return ok_status();
    arrow::Status written = writer->WriteRecordBatch(batch);
    if (!written.ok()) return parquet_error(written, path);
    rows_written += static_cast<uint64_t>(batch.num_rows());
    ++batches_written;
    return ok_status();
  }
};

StreamedTableWriter::StreamedTableWriter() = default;
StreamedTableWriter::~StreamedTableWriter() = default;
StreamedTableWriter::StreamedTableWriter(StreamedTableWriter&&) noexcept = default;
StreamedTableWriter& StreamedTableWriter::operator=(StreamedTableWriter&&) noexcept = default;

bool StreamedTableWriter::is_open() const { return impl_ != nullptr && impl_->writer != nullptr; }

const TableSchema& StreamedTableWriter::schema() const {
  static const TableSchema empty;
  return impl_ ? impl_->schema : empty;
}

const std::string& StreamedTableWriter::path() const {
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

uint64_t StreamedTableWriter::rows_written() const { return impl_ ? impl_->rows_written : 0; }

uint64_t StreamedTableWriter::batches_written() const { return impl_ ? impl_->batches_written : 0; }

Status StreamedTableWriter::write(const Table& batch) {
  if (!is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  if (batch.schema() != impl_->schema)
    return CoreError::make(ErrorKind::Arrow, strfmt("batch schema does not match the schema of {}", impl_->path));
  QV_ASSIGN_OR_RETURN(auto record_batch, table_to_batch(batch, impl_->arrow_schema));
  return impl_->write_batch(*record_batch);
}

Result<StreamedTableWriter> open_table_writer(const std::string& path, const TableSchema& schema,
                                              Compression compression) {
  auto impl = std::make_unique<StreamedTableWriter::Impl>();
  impl->path = path;
  impl->schema = schema;
  impl->arrow_schema = arrow_schema(schema);
  QV_ASSIGN_OR_RETURN(impl->sink, create_output_file(path));
  QV_ASSIGN_OR_RETURN(impl->writer, open_writer(impl->arrow_schema, impl->sink, compression, path));
  StreamedTableWriter writer;
  writer.impl_ = std::move(impl);
  return writer;
}

Result<uint64_t> close_table_writer(StreamedTableWriter&& writer) {
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  std::unique_ptr<StreamedTableWriter::Impl> impl = std::move(writer.impl_);
  arrow::Status closed = impl->writer->Close();
  if (!closed.ok()) return parquet_error(closed, impl->path);
  arrow::Status sink_closed = impl->sink->Close();
  if (!sink_closed.ok()) return parquet_error(sink_closed, impl->path);
  return impl->rows_written;
}

// ---------------------------------------------------------------------------
// Annotation rows straight to Arrow
// ---------------------------------------------------------------------------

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
  if (status.ok()) status = builder.ReserveData(total);
  if (!status.ok()) return arrow_error(status);
  for (const AnnotationRow& row : rows) {
    const std::string& text = text_or_empty(row.*member);
    builder.UnsafeAppend(text.data(), static_cast<int32_t>(text.size()));
  }
  std::shared_ptr<arrow::Array> array;
  status = builder.Finish(&array);
  if (!status.ok()) return arrow_error(status);
  return array;
}

Result<std::shared_ptr<arrow::RecordBatch>> annotation_rows_to_batch(std::span<const AnnotationRow> rows,
                                                                     const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t n = static_cast<int64_t>(rows.size());
  auto ids_alloc = arrow::AllocateBuffer(n * 8);
  if (!ids_alloc.ok()) return arrow_error(ids_alloc.status());
  std::shared_ptr<arrow::Buffer> ids = std::move(ids_alloc).ValueUnsafe();
  auto* id = reinterpret_cast<int64_t*>(ids->mutable_data());
  for (int64_t i = 0; i < n; ++i) id[i] = rows[static_cast<size_t>(i)].id;
  arrow::ArrayVector arrays;
  arrays.push_back(arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), n, {nullptr, ids}, 0)));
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
  if (writer.impl_->schema != annotations_schema())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("annotation rows do not match the schema of {}", writer.impl_->path));
  QV_ASSIGN_OR_RETURN(auto batch, annotation_rows_to_batch(rows, writer.impl_->arrow_schema));
  return writer.impl_->write_batch(*batch);
}

// ---------------------------------------------------------------------------
// Observed rows straight to Arrow
// ---------------------------------------------------------------------------

namespace {

#define QV_ARROW_OK(expr)                         \
  do {                                            \
    arrow::Status _qv_arrow_status = (expr);      \
    if (!_qv_arrow_status.ok()) return arrow_error(_qv_arrow_status); \
  } while (0)

void append_decimal(std::string& out, int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

template <typename Builder, typename T>
arrow::Status append_optional(Builder& builder, const std::optional<T>& value) {
  return value ? builder.Append(*value) : builder.AppendNull();
}

arrow::Status append_optional_text(arrow::StringBuilder& builder, const std::optional<std::string>& value) {
  return value ? builder.Append(*value) : builder.AppendNull();
}

arrow::Status append_optional_decimal(arrow::StringBuilder& builder, const std::optional<int64_t>& value,
                                      std::string& scratch) {
  if (!value) return builder.AppendNull();
  scratch.clear();
  append_decimal(scratch, *value);
  return builder.Append(scratch);
}

arrow::Status append_region_label(arrow::StringBuilder& builder, const std::optional<uint8_t>& code) {
  const char* text = code ? region_label_text(*code) : nullptr;
  return text != nullptr ? builder.Append(text) : builder.AppendNull();
}

// One record batch of observed_schema() from the rows, built column by
// column without an intermediate table.
Result<std::shared_ptr<arrow::RecordBatch>> observed_rows_to_batch(std::span<const ObservedRead> rows,
                                                                   const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t n = static_cast<int64_t>(rows.size());
  arrow::StringBuilder read_name, dataset, chromosome, strand, custom_label, allelic_label, start_support,
      end_support, pas_motif, tss_feature, polya_feature, polya_signal, introns;
  arrow::Int64Builder gene_id, transcript_id, start_pos, end_pos, read_length, start_vertex, end_vertex, start_exon,
      end_exon, start_delta, end_delta, pas_distance, tss_site, polya_site, polya_length, polya_softclip;
  arrow::Int32Builder n_exons, max_splice_shift;
  arrow::DoubleBuilder fraction_as;
  arrow::BooleanBuilder has_pas_signal, is_internal_priming, cluster_supported, cap_signature;

  int64_t name_bytes = 0, dataset_bytes = 0, chromosome_bytes = 0;
  for (const ObservedRead& row : rows) {
    name_bytes += static_cast<int64_t>(row.read_name.size());
    dataset_bytes += row.dataset ? static_cast<int64_t>(row.dataset->size()) : 0;
    chromosome_bytes += static_cast<int64_t>(row.chromosome.size());
  }
  QV_ARROW_OK(read_name.Reserve(n));
  QV_ARROW_OK(read_name.ReserveData(name_bytes));
  QV_ARROW_OK(dataset.Reserve(n));
  QV_ARROW_OK(dataset.ReserveData(dataset_bytes));
  QV_ARROW_OK(chromosome.Reserve(n));
  QV_ARROW_OK(chromosome.ReserveData(chromosome_bytes));
  QV_ARROW_OK(strand.Reserve(n));
  QV_ARROW_OK(strand.ReserveData(n));
  QV_ARROW_OK(introns.Reserve(n));
  QV_ARROW_OK(introns.ReserveData(32 * n));
  for (arrow::StringBuilder* sparse : {&custom_label, &allelic_label, &start_support, &end_support, &pas_motif,
                                       &tss_feature, &polya_feature, &polya_signal}) {
    QV_ARROW_OK(sparse->Reserve(std::min<int64_t>(n, 1024)));
    QV_ARROW_OK(sparse->ReserveData(1024));
  }
  for (arrow::Int64Builder* column : {&gene_id, &transcript_id, &start_pos, &end_pos, &read_length, &start_vertex,
                                      &end_vertex, &start_exon, &end_exon, &start_delta, &end_delta, &pas_distance,
                                      &tss_site, &polya_site, &polya_length, &polya_softclip})
    QV_ARROW_OK(column->Reserve(n));
  QV_ARROW_OK(n_exons.Reserve(n));
  QV_ARROW_OK(max_splice_shift.Reserve(n));
  QV_ARROW_OK(fraction_as.Reserve(n));
  for (arrow::BooleanBuilder* column : {&has_pas_signal, &is_internal_priming, &cluster_supported, &cap_signature})
    QV_ARROW_OK(column->Reserve(n));

  static const std::string kEmpty;
  std::string scratch;
  for (const ObservedRead& row : rows) {
    QV_ARROW_OK(read_name.Append(row.read_name));
    QV_ARROW_OK(dataset.Append(row.dataset ? *row.dataset : kEmpty));
    QV_ARROW_OK(gene_id.Append(row.gene_id));
    QV_ARROW_OK(transcript_id.Append(row.transcript_id));
    QV_ARROW_OK(chromosome.Append(row.chromosome));
    QV_ARROW_OK(start_pos.Append(row.start_pos));
    QV_ARROW_OK(end_pos.Append(row.end_pos));
    QV_ARROW_OK(strand.Append(row.minus ? "-" : "+"));
    QV_ARROW_OK(read_length.Append(row.read_length));
    QV_ARROW_OK(n_exons.Append(row.n_exons));
    QV_ARROW_OK(start_vertex.Append(row.start_vertex));
    QV_ARROW_OK(end_vertex.Append(row.end_vertex));
    QV_ARROW_OK(start_exon.Append(row.start_exon));
    QV_ARROW_OK(end_exon.Append(row.end_exon));
    QV_ARROW_OK(append_optional(start_delta, row.start_delta));
    QV_ARROW_OK(append_optional(end_delta, row.end_delta));
    QV_ARROW_OK(append_optional(fraction_as, row.fraction_as));
    QV_ARROW_OK(append_optional_text(custom_label, row.custom_label));
    QV_ARROW_OK(append_optional_text(allelic_label, row.allelic_label));
    QV_ARROW_OK(append_optional_decimal(start_support, row.start_support, scratch));
    QV_ARROW_OK(append_optional_decimal(end_support, row.end_support, scratch));
    if (row.polya_evidence) {
      QV_ARROW_OK(has_pas_signal.Append(row.polya_evidence->has_pas_signal));
      QV_ARROW_OK(append_optional_text(pas_motif, row.polya_evidence->pas_motif));
      QV_ARROW_OK(append_optional(pas_distance, row.polya_evidence->pas_distance));
      QV_ARROW_OK(is_internal_priming.Append(row.polya_evidence->is_internal_priming));
    } else {
      QV_ARROW_OK(has_pas_signal.AppendNull());
      QV_ARROW_OK(pas_motif.AppendNull());
      QV_ARROW_OK(pas_distance.AppendNull());
      QV_ARROW_OK(is_internal_priming.AppendNull());
    }
    if (row.end_sites) {
      const ReadEndSites& sites = *row.end_sites;
      QV_ARROW_OK(append_optional(tss_site, sites.tss_site));
      QV_ARROW_OK(append_region_label(tss_feature, sites.tss_label));
      QV_ARROW_OK(append_optional(polya_site, sites.polya_site));
      QV_ARROW_OK(append_region_label(polya_feature, sites.polya_label));
      QV_ARROW_OK(append_optional_text(polya_signal, sites.polya_signal));
      QV_ARROW_OK(cluster_supported.Append(sites.cluster_supported));
    } else {
      QV_ARROW_OK(tss_site.AppendNull());
      QV_ARROW_OK(tss_feature.AppendNull());
      QV_ARROW_OK(polya_site.AppendNull());
      QV_ARROW_OK(polya_feature.AppendNull());
      QV_ARROW_OK(polya_signal.AppendNull());
      QV_ARROW_OK(cluster_supported.AppendNull());
    }
    QV_ARROW_OK(append_optional(polya_length, row.polya_length));
    QV_ARROW_OK(max_splice_shift.Append(row.max_splice_shift));
    QV_ARROW_OK(cap_signature.Append(row.cap_signature));
    QV_ARROW_OK(append_optional(polya_softclip, row.polya_softclip));
    if (row.introns.empty()) {
      QV_ARROW_OK(introns.AppendNull());
    } else {
      scratch.clear();
      for (size_t i = 0; i < row.introns.size(); ++i) {
        if (i > 0) scratch.push_back(',');
        append_decimal(scratch, row.introns[i]);
      }
      QV_ARROW_OK(introns.Append(scratch));
    }
  }

  arrow::ArrayVector arrays;
  arrays.reserve(kObservedColumnCount);
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{
           &read_name, &dataset, &gene_id, &transcript_id, &chromosome, &start_pos, &end_pos, &strand, &read_length,
           &n_exons, &start_vertex, &end_vertex, &start_exon, &end_exon, &start_delta, &end_delta, &fraction_as,
           &custom_label, &allelic_label, &start_support, &end_support, &has_pas_signal, &pas_motif, &pas_distance,
           &is_internal_priming, &tss_site, &tss_feature, &polya_site, &polya_feature, &polya_signal,
           &cluster_supported, &polya_length, &max_splice_shift, &cap_signature, &polya_softclip, &introns}) {
    std::shared_ptr<arrow::Array> array;
    QV_ARROW_OK(builder->Finish(&array));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(arrays));
  QV_ARROW_OK(batch->Validate());
  return batch;
}

#undef QV_ARROW_OK

}  // namespace

Status append_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows) {
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  if (writer.impl_->schema != observed_schema())
    return CoreError::make(ErrorKind::Arrow, strfmt("observed rows do not match the schema of {}", writer.impl_->path));
  QV_ASSIGN_OR_RETURN(auto batch, observed_rows_to_batch(rows, writer.impl_->arrow_schema));
  return writer.impl_->write_batch(*batch);
}

// ---------------------------------------------------------------------------
// Read-annotation rows straight to Arrow
// ---------------------------------------------------------------------------

const TableSchema& read_annot_schema() {
  static const TableSchema schema = {
      {"read_name", ColumnType::Utf8, false},
      {"dataset", ColumnType::Utf8, false},
      {"genome_build", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},
      {"read_start", ColumnType::Int32, false},
      {"read_end", ColumnType::Int32, false},
      {"strand", ColumnType::Utf8, false},
      {"n_exons", ColumnType::Int32, false},
      {"read_length", ColumnType::Int32, false},
      {"gene_ID", ColumnType::Int32, false},
      {"transcript_ID", ColumnType::Int32, false},
      {"annot_gene_id", ColumnType::Utf8, false},
      {"annot_transcript_id", ColumnType::Utf8, false},
      {"annot_gene_name", ColumnType::Utf8, false},
      {"annot_transcript_name", ColumnType::Utf8, false},
      {"gene_novelty", ColumnType::Utf8, false},
      {"transcript_novelty", ColumnType::Utf8, false},
      {"ISM_subtype", ColumnType::Utf8, false},
      {"fraction_As", ColumnType::Float32, true},
      {"custom_label", ColumnType::Utf8, true},
      {"allelic_label", ColumnType::Utf8, true},
      {"start_support", ColumnType::Utf8, true},
      {"end_support", ColumnType::Utf8, true},
      {"tss_site", ColumnType::Int64, true},
      {"tss_feature", ColumnType::Utf8, true},
      {"polya_site", ColumnType::Int64, true},
      {"polya_feature", ColumnType::Utf8, true},
      {"polya_signal", ColumnType::Utf8, true},
      {"cluster_supported", ColumnType::Boolean, true},
      {"polya_length", ColumnType::Int64, true},
  };
  return schema;
}

Result<StreamedTableWriter> open_read_annot_writer(const std::string& path) {
  auto impl = std::make_unique<StreamedTableWriter::Impl>();
  impl->path = path;
  impl->schema = read_annot_schema();
  impl->arrow_schema = arrow_schema(impl->schema);
  QV_ASSIGN_OR_RETURN(impl->sink, create_output_file(path));
  // Thirty columns encoded one after another would bound the whole step by
  // one core; the bytes written do not depend on the threads.
  auto properties = parquet::ArrowWriterProperties::Builder()
                        .store_schema()
                        ->disable_compliant_nested_types()
                        ->set_use_threads(true)
                        ->build();
  auto writer = parquet::arrow::FileWriter::Open(*impl->arrow_schema, arrow::default_memory_pool(), impl->sink,
                                                 writer_properties(Compression::Zstd), properties);
  if (!writer.ok()) return parquet_error(writer.status(), path);
  impl->writer = std::move(writer).ValueUnsafe();
  StreamedTableWriter opened;
  opened.impl_ = std::move(impl);
  return opened;
}

namespace {

#define QV_ARROW_OK(expr)                                             \
  do {                                                                \
    arrow::Status _qv_arrow_status = (expr);                          \
    if (!_qv_arrow_status.ok()) return arrow_error(_qv_arrow_status); \
  } while (0)

// One column of a batch, built on its own: the columns of a chunk are built
// side by side on the pool, each by one worker.
using ArrayResult = Result<std::shared_ptr<arrow::Array>>;

template <typename Builder>
ArrayResult finish_array(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  QV_ARROW_OK(builder.Finish(&array));
  return array;
}

// `text(row)` gives the row's std::optional<std::string_view> (nullopt: null).
template <typename Text>
ArrayResult text_array(std::span<const ReadAnnotRow> rows, Text text) {
  int64_t bytes = 0;
  for (const ReadAnnotRow& row : rows)
    if (auto value = text(row)) bytes += static_cast<int64_t>(value->size());
  if (bytes > std::numeric_limits<int32_t>::max())
    return CoreError::make(ErrorKind::Arrow, strfmt("{} bytes of text exceed the capacity of one utf8 array", bytes));
  arrow::StringBuilder builder;
  QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(rows.size())));
  QV_ARROW_OK(builder.ReserveData(bytes));
  for (const ReadAnnotRow& row : rows) {
    if (auto value = text(row)) builder.UnsafeAppend(value->data(), static_cast<int32_t>(value->size()));
    else builder.UnsafeAppendNull();
  }
  return finish_array(builder);
}

// `value(row)` gives the row's std::optional of the builder's value type.
template <typename Builder, typename Value>
ArrayResult number_array(std::span<const ReadAnnotRow> rows, Value value) {
  Builder builder;
  QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(rows.size())));
  for (const ReadAnnotRow& row : rows) {
    if (auto v = value(row)) builder.UnsafeAppend(*v);
    else builder.UnsafeAppendNull();
  }
  return finish_array(builder);
}

using View = std::optional<std::string_view>;

ArrayResult read_annot_column(size_t column, std::span<const ReadAnnotRow> rows, std::span<const std::string> names,
                              std::string_view genome_build, const TextTable& texts) {
  auto text_of = [&texts](uint32_t id) { return texts.optional_text(id); };
  auto low32 = [](int64_t value) { return std::optional<int32_t>(static_cast<int32_t>(value)); };
  switch (column) {
    case 0: return text_array(rows, [&](const ReadAnnotRow& r) { return View(names[r.name_index]); });
    case 1: return text_array(rows, [&](const ReadAnnotRow& r) { return View(texts.text(r.read->dataset)); });
    case 2: return text_array(rows, [&](const ReadAnnotRow&) { return View(genome_build); });
    case 3: return text_array(rows, [&](const ReadAnnotRow& r) { return View(texts.text(r.read->chromosome)); });
    case 4: return number_array<arrow::Int32Builder>(rows, [&](const ReadAnnotRow& r) { return low32(r.read_start); });
    case 5: return number_array<arrow::Int32Builder>(rows, [&](const ReadAnnotRow& r) { return low32(r.read_end); });
    case 6: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.strand); });
    case 7:
      return number_array<arrow::Int32Builder>(rows, [](const ReadAnnotRow& r) { return std::optional(r.n_exons); });
    case 8:
      return number_array<arrow::Int32Builder>(rows, [&](const ReadAnnotRow& r) { return low32(r.read->read_length); });
    case 9: return number_array<arrow::Int32Builder>(rows, [&](const ReadAnnotRow& r) { return low32(r.read->gene_id); });
    case 10:
      return number_array<arrow::Int32Builder>(rows, [&](const ReadAnnotRow& r) { return low32(r.read->transcript_id); });
    case 11: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.annot_gene_id); });
    case 12: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.annot_transcript_id); });
    case 13: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.annot_gene_name); });
    case 14: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.annot_transcript_name); });
    case 15: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.gene_novelty); });
    case 16: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.transcript_novelty); });
    case 17: return text_array(rows, [](const ReadAnnotRow& r) { return View(r.ism_subtype); });
    case 18:
      return number_array<arrow::FloatBuilder>(rows, [](const ReadAnnotRow& r) {
        auto fraction = r.read->fraction_as();
        return fraction ? std::optional<float>(static_cast<float>(*fraction)) : std::nullopt;
      });
    case 19: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->custom_label); });
    case 20: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->allelic_label); });
    case 21: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->start_support); });
    case 22: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->end_support); });
    case 23: return number_array<arrow::Int64Builder>(rows, [](const ReadAnnotRow& r) { return r.read->tss_site(); });
    case 24: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->tss_feature); });
    case 25: return number_array<arrow::Int64Builder>(rows, [](const ReadAnnotRow& r) { return r.read->polya_site(); });
    case 26: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->polya_feature); });
    case 27: return text_array(rows, [&](const ReadAnnotRow& r) { return text_of(r.read->polya_signal); });
    case 28:
      return number_array<arrow::BooleanBuilder>(rows, [](const ReadAnnotRow& r) {
        return r.read->cluster_supported() ? std::optional<bool>(r.end_supported) : std::nullopt;
      });
    default:
      return number_array<arrow::Int64Builder>(rows, [](const ReadAnnotRow& r) {
        auto length = r.read->polya_length();
        return length ? length : r.read->polya_softclip();
      });
  }
}

Result<std::shared_ptr<arrow::RecordBatch>> read_annot_rows_to_batch(std::span<const ReadAnnotRow> rows,
                                                                     std::span<const std::string> names,
                                                                     std::string_view genome_build,
                                                                     const TextTable& texts,
                                                                     const std::shared_ptr<arrow::Schema>& schema) {
  for (const ReadAnnotRow& row : rows)
    if (row.name_index >= names.size())
      return CoreError::make(ErrorKind::Arrow, strfmt("row names read {} of {} names", row.name_index, names.size()));
  std::vector<std::optional<ArrayResult>> columns(kReadAnnotColumnCount);
  global_pool().parallel_for(0, kReadAnnotColumnCount, 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) columns[c] = read_annot_column(c, rows, names, genome_build, texts);
  });
  arrow::ArrayVector arrays;
  arrays.reserve(kReadAnnotColumnCount);
  for (std::optional<ArrayResult>& column : columns) {
    if (!column->ok()) return std::move(*column).error();
    arrays.push_back(std::move(column->value()));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(arrays));
  QV_ARROW_OK(batch->Validate());
  return batch;
}

#undef QV_ARROW_OK

}  // namespace

Status append_read_annot_rows(StreamedTableWriter& writer, std::span<const ReadAnnotRow> rows,
                              std::span<const std::string> names, std::string_view genome_build,
                              const TextTable& texts) {
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  if (writer.impl_->schema != read_annot_schema())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("read-annotation rows do not match the schema of {}", writer.impl_->path));
  QV_ASSIGN_OR_RETURN(auto batch,
                      read_annot_rows_to_batch(rows, names, genome_build, texts, writer.impl_->arrow_schema));
  return writer.impl_->write_batch(*batch);
}

Status write_annotation_table(const std::string& path, std::span<const AnnotationRow> rows) {
  std::shared_ptr<arrow::Schema> schema = arrow_schema(annotations_schema());
  QV_ASSIGN_OR_RETURN(auto batch, annotation_rows_to_batch(rows, schema));
  return write_arrow_batch(path, schema, *batch, Compression::Zstd);
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

namespace {

Result<ColumnType> column_type_of(const arrow::Field& field) {
  switch (field.type()->id()) {
    case arrow::Type::INT64: return ColumnType::Int64;
    case arrow::Type::INT32: return ColumnType::Int32;
    case arrow::Type::UINT32: return ColumnType::UInt32;
    case arrow::Type::UINT64: return ColumnType::UInt64;
    case arrow::Type::DOUBLE: return ColumnType::Float64;
    case arrow::Type::FLOAT: return ColumnType::Float32;
    case arrow::Type::BOOL: return ColumnType::Boolean;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return ColumnType::Utf8;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::BaseListType&>(*field.type());
      if (list.value_type()->id() == arrow::Type::INT64) return ColumnType::ListInt64;
      break;
    }
    default: break;
  }
  return CoreError::make(ErrorKind::Arrow,
                         strfmt("column {} has the unsupported type {}", field.name(), field.type()->ToString()));
}

Result<TableSchema> table_schema_of(const arrow::Schema& schema) {
  TableSchema out;
  out.reserve(static_cast<size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) {
    QV_ASSIGN_OR_RETURN(ColumnType type, column_type_of(*field));
    out.push_back({field->name(), type, field->nullable()});
  }
  return out;
}

// Validity of a column with nulls; the value slot of a null row is reset to
// the placeholder (0, false; strings and lists already hold "" and []).
void fill_validity(TableColumn& column, const arrow::Array& array) {
  if (array.null_count() == 0) return;
  const int64_t n = array.length();
  column.validity.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const bool valid = array.IsValid(i);
    const auto row = static_cast<size_t>(i);
    column.validity[row] = valid ? 1 : 0;
    if (valid) continue;
    switch (column.type) {
      case ColumnType::Int64: column.int64s[row] = 0; break;
      case ColumnType::Int32: column.int32s[row] = 0; break;
      case ColumnType::Float64: column.float64s[row] = 0.0; break;
      case ColumnType::Float32: column.float32s[row] = 0.0f; break;
      case ColumnType::Boolean: column.bools[row] = 0; break;
      case ColumnType::UInt32: column.uint32s[row] = 0; break;
      case ColumnType::UInt64: column.uint64s[row] = 0; break;
      default: break;
    }
  }
}

template <typename StringArray>
void fill_strings(TableColumn& column, const arrow::Array& array) {
  const auto& strings = static_cast<const StringArray&>(array);
  column.strings.reserve(static_cast<size_t>(strings.length()));
  for (int64_t i = 0; i < strings.length(); ++i) {
    if (strings.IsNull(i)) column.strings.emplace_back();
    else column.strings.emplace_back(strings.GetView(i));
  }
}

template <typename ListArray>
void fill_lists(TableColumn& column, const arrow::Array& array) {
  const auto& lists = static_cast<const ListArray&>(array);
  const auto& values = static_cast<const arrow::Int64Array&>(*lists.values());
  column.list_offsets.assign(1, 0);
  column.list_offsets.reserve(static_cast<size_t>(lists.length()) + 1);
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (!lists.IsNull(i)) {
      const int64_t begin = lists.value_offset(i);
      const int64_t end = begin + lists.value_length(i);
      for (int64_t v = begin; v < end; ++v) column.list_values.push_back(values.IsNull(v) ? 0 : values.Value(v));
    }
    column.list_offsets.push_back(static_cast<int64_t>(column.list_values.size()));
  }
}

Result<Table> batch_to_table(const arrow::RecordBatch& batch, const TableSchema& schema) {
  Table table(schema);
  for (int c = 0; c < batch.num_columns(); ++c) {
    const arrow::Array& array = *batch.column(c);
    TableColumn& column = table.columns[static_cast<size_t>(c)];
    const int64_t n = array.length();
    switch (array.type_id()) {
      case arrow::Type::INT64: {
        const auto& typed = static_cast<const arrow::Int64Array&>(array);
        column.int64s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::INT32: {
        const auto& typed = static_cast<const arrow::Int32Array&>(array);
        column.int32s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::UINT32: {
        const auto& typed = static_cast<const arrow::UInt32Array&>(array);
        column.uint32s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::UINT64: {
        const auto& typed = static_cast<const arrow::UInt64Array&>(array);
        column.uint64s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::DOUBLE: {
        const auto& typed = static_cast<const arrow::DoubleArray&>(array);
        column.float64s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::FLOAT: {
        const auto& typed = static_cast<const arrow::FloatArray&>(array);
        column.float32s.assign(typed.raw_values(), typed.raw_values() + n);
        break;
      }
      case arrow::Type::BOOL: {
        const auto& typed = static_cast<const arrow::BooleanArray&>(array);
        column.bools.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) column.bools[static_cast<size_t>(i)] = typed.Value(i) ? 1 : 0;
        break;
      }
      case arrow::Type::STRING: fill_strings<arrow::StringArray>(column, array); break;
      case arrow::Type::LARGE_STRING: fill_strings<arrow::LargeStringArray>(column, array); break;
      case arrow::Type::LIST: fill_lists<arrow::ListArray>(column, array); break;
      case arrow::Type::LARGE_LIST: fill_lists<arrow::LargeListArray>(column, array); break;
      default:
        return CoreError::make(ErrorKind::Arrow, strfmt("column {} has the unsupported type {}", column.name,
                                                        array.type()->ToString()));
    }
    fill_validity(column, array);
  }
  return table;
}

Result<std::shared_ptr<arrow::io::ReadableFile>> open_input_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, path);
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return CoreError::make(ErrorKind::Io, file.status().message());
  }
  return std::move(file).ValueUnsafe();
}

}  // namespace

struct ParquetBatchReader::Impl {
  std::unique_ptr<parquet::arrow::FileReader> file_reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  TableSchema schema;
  int64_t total_rows = 0;
};

ParquetBatchReader::ParquetBatchReader() = default;
ParquetBatchReader::~ParquetBatchReader() = default;
ParquetBatchReader::ParquetBatchReader(ParquetBatchReader&&) noexcept = default;
ParquetBatchReader& ParquetBatchReader::operator=(ParquetBatchReader&&) noexcept = default;

const TableSchema& ParquetBatchReader::schema() const {
  static const TableSchema empty;
  return impl_ ? impl_->schema : empty;
}

int64_t ParquetBatchReader::total_rows() const { return impl_ ? impl_->total_rows : 0; }

Result<std::optional<Table>> ParquetBatchReader::next() {
  if (!impl_ || !impl_->batches) return std::optional<Table>();
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status status = impl_->batches->ReadNext(&batch);
  if (!status.ok()) return arrow_error(status);
  if (!batch) return std::optional<Table>();
  QV_ASSIGN_OR_RETURN(Table table, batch_to_table(*batch, impl_->schema));
  return std::optional<Table>(std::move(table));
}

namespace {

// A Parquet file opened for Arrow reading with `properties`.
Result<std::unique_ptr<parquet::arrow::FileReader>> open_file_reader(const std::string& path,
                                                                   const parquet::ArrowReaderProperties& properties) {
  QV_ASSIGN_OR_RETURN(auto file, open_input_file(path));
  parquet::arrow::FileReaderBuilder builder;
  arrow::Status status = builder.Open(file);
  if (!status.ok()) return parquet_error(status);
  builder.memory_pool(arrow::default_memory_pool())->properties(properties);
  auto built = builder.Build();
  if (!built.ok()) return parquet_error(built.status());
  return std::move(built).ValueUnsafe();
}

}  // namespace

Result<ParquetBatchReader> open_parquet_batch_reader(const std::string& path, const std::vector<int>* columns) {
  auto impl = std::make_unique<ParquetBatchReader::Impl>();
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(kReadBatchSize);
  QV_ASSIGN_OR_RETURN(impl->file_reader, open_file_reader(path, properties));
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status status = impl->file_reader->GetSchema(&schema);
  if (!status.ok()) return parquet_error(status);
  const int n_row_groups = impl->file_reader->num_row_groups();
  std::vector<int> row_groups(static_cast<size_t>(n_row_groups));
  for (int i = 0; i < n_row_groups; ++i) row_groups[static_cast<size_t>(i)] = i;
  std::vector<int> selected;
  if (columns != nullptr) {
    selected = *columns;
    for (int c : selected)
      if (c < 0 || c >= schema->num_fields())
        return CoreError::make(ErrorKind::Parquet,
                               strfmt("column {} is out of range: the file has {} columns", c, schema->num_fields()));
  } else {
    for (int c = 0; c < schema->num_fields(); ++c) selected.push_back(c);
  }
  arrow::FieldVector fields;
  for (int c : selected) fields.push_back(schema->field(c));
  QV_ASSIGN_OR_RETURN(impl->schema, table_schema_of(arrow::Schema(fields)));
  impl->total_rows = impl->file_reader->parquet_reader()->metadata()->num_rows();
  if (columns == nullptr) {
    auto reader = impl->file_reader->GetRecordBatchReader(row_groups);
    if (!reader.ok()) return parquet_error(reader.status());
    impl->batches = std::move(reader).ValueUnsafe();
  } else {
    // Parquet leaf indices of the selected root columns.
    const parquet::SchemaDescriptor* descriptor = impl->file_reader->parquet_reader()->metadata()->schema();
    std::vector<int> leaves;
    for (int c : selected)
      for (int leaf = 0; leaf < descriptor->num_columns(); ++leaf)
        if (descriptor->GetColumnRoot(leaf) == descriptor->group_node()->field(c).get()) leaves.push_back(leaf);
    auto reader = impl->file_reader->GetRecordBatchReader(row_groups, leaves);
    if (!reader.ok()) return parquet_error(reader.status());
    impl->batches = std::move(reader).ValueUnsafe();
  }
  ParquetBatchReader out;
  out.impl_ = std::move(impl);
  return out;
}

namespace {

Result<std::vector<Table>> read_all(ParquetBatchReader& reader) {
  std::vector<Table> out;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace

Result<std::vector<Table>> read_parquet_batches(const std::string& path) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  return read_all(reader);
}

Result<std::vector<Table>> read_parquet_batches(const std::string& path, const std::vector<int>& columns) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path, &columns));
  return read_all(reader);
}

Result<Table> read_parquet_table(const std::string& path) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  Table table(reader.schema());
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    table.append_rows(*batch);
  }
  return table;
}

Result<TableSchema> read_parquet_schema(const std::string& path) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  return reader.schema();
}

Result<ParquetFileInfo> inspect_parquet_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto file, open_input_file(path));
  std::unique_ptr<parquet::ParquetFileReader> reader;
  try {
    reader = parquet::ParquetFileReader::Open(file);
  } catch (const std::exception& error) {
    return CoreError::make(ErrorKind::Parquet, error.what());
  }
  ParquetFileInfo info;
  try {
    std::shared_ptr<parquet::FileMetaData> metadata = reader->metadata();
    info.num_rows = metadata->num_rows();
    info.created_by = metadata->created_by();
    for (int g = 0; g < metadata->num_row_groups(); ++g) info.row_group_rows.push_back(metadata->RowGroup(g)->num_rows());
    const parquet::SchemaDescriptor* schema = metadata->schema();
    for (int c = 0; c < schema->num_columns(); ++c) {
      info.leaf_paths.push_back(schema->Column(c)->path()->ToDotString());
      info.leaf_required.push_back(schema->Column(c)->schema_node()->is_required());
    }
    if (auto kv = metadata->key_value_metadata()) info.metadata_keys = kv->keys();
    if (metadata->num_row_groups() > 0) {
      auto group = metadata->RowGroup(0);
      for (int c = 0; c < group->num_columns(); ++c)
      {
        std::string codec = arrow::util::Codec::GetCodecAsString(group->ColumnChunk(c)->compression());
        for (char& ch : codec) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        info.column_codecs.push_back(std::move(codec));
      }
      if (group->num_columns() > 0) {
        auto chunk = group->ColumnChunk(0);
        info.statistics_present = chunk->is_stats_set();
        info.has_page_index = chunk->GetColumnIndexLocation().has_value();
        auto pages = reader->RowGroup(0)->GetColumnPageReader(0);
        while (std::shared_ptr<parquet::Page> page = pages->NextPage()) {
          if (page->type() == parquet::PageType::DATA_PAGE) { info.data_page_version = 1; break; }
          if (page->type() == parquet::PageType::DATA_PAGE_V2) { info.data_page_version = 2; break; }
        }
      }
    }
  } catch (const std::exception& error) {
    return CoreError::make(ErrorKind::Parquet, error.what());
  }
  return info;
}

// ---------------------------------------------------------------------------
// The final observed table from the spill
// ---------------------------------------------------------------------------

namespace {

// Columns of observed_schema() that the final table rewrites.
enum : int {
  kObsGeneId = 2, kObsTranscriptId = 3, kObsStartVertex = 10, kObsEndVertex = 11, kObsStartExon = 12,
  kObsEndExon = 13, kObsStartSupport = 19, kObsEndSupport = 20, kObsTssSite = 25, kObsTssFeature = 26,
  kObsPolyaSite = 27, kObsPolyaFeature = 28, kObsPolyaSignal = 29, kObsClusterSupported = 30,
};

Status check_spill_schema(const std::string& path, const TableSchema& schema) {
  const TableSchema& expected = observed_schema();
  if (schema.size() != expected.size())
    return CoreError::make(ErrorKind::ParquetIo,
                           strfmt("{}: expected {} columns, found {}", path, expected.size(), schema.size()));
  for (size_t c = 0; c < schema.size(); ++c)
    if (schema[c].type != expected[c].type)
      return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column {} ({}) must be {}, found {}", path, c,
                                                          schema[c].name, column_type_name(expected[c].type),
                                                          column_type_name(schema[c].type)));
  return ok_status();
}

}  // namespace

namespace {

#define QV_ARROW_OK(expr)                                             \
  do {                                                                \
    arrow::Status _qv_arrow_status = (expr);                          \
    if (!_qv_arrow_status.ok()) return arrow_error(_qv_arrow_status); \
  } while (0)

// The pass reads the spill in slices of this many rows.
constexpr int64_t kObservedSliceRows = 65536;

// The spill's record batches, a slice at a time. Its columns are decoded
// (and the table's encoded) on the calling thread: spread over Arrow's own
// threads the pass ran little faster and left some 250 MB more resident.
Result<std::unique_ptr<parquet::arrow::FileReader>> open_spill_reader(const std::string& path) {
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(kObservedSliceRows);
  properties.set_use_threads(false);
  return open_file_reader(path, properties);
}

FlatIdMap<int64_t> flat_ids(const IdMap& map) {
  FlatIdMap<int64_t> out;
  out.reserve(map.size());
  for (const auto& [from, to] : map) out.insert(from, to);
  return out;
}

int64_t mapped_id(const FlatIdMap<int64_t>& map, int64_t id) {
  const int64_t* found = map.find(id);
  return found == nullptr ? id : *found;
}

// The rows of a slice that go to the table: their indexes in the slice.
using KeptRows = std::span<const int64_t>;

Result<std::shared_ptr<arrow::Array>> int64_column(KeptRows kept, const std::function<int64_t(int64_t)>& value) {
  const auto rows = static_cast<int64_t>(kept.size());
  auto allocated = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(int64_t)));
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> buffer = std::move(allocated).ValueUnsafe();
  auto* out = reinterpret_cast<int64_t*>(buffer->mutable_data());
  for (size_t i = 0; i < kept.size(); ++i) out[i] = value(kept[i]);
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows, {nullptr, buffer}, 0));
}

template <typename Builder>
Result<std::shared_ptr<arrow::Array>> finish_column(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  QV_ARROW_OK(builder.Finish(&array));
  return array;
}

template <typename ArrayType, typename Builder>
Result<std::shared_ptr<arrow::Array>> take_values(const arrow::Array& from, KeptRows kept) {
  const auto& values = static_cast<const ArrayType&>(from);
  Builder builder;
  QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(kept.size())));
  for (int64_t r : kept) {
    if (values.IsNull(r)) builder.UnsafeAppendNull(); else builder.UnsafeAppend(values.Value(r));
  }
  return finish_column(builder);
}

// The kept rows of a column of the observed table's types.
Result<std::shared_ptr<arrow::Array>> take_rows(const std::shared_ptr<arrow::Array>& from, KeptRows kept) {
  switch (from->type_id()) {
    case arrow::Type::INT64: return take_values<arrow::Int64Array, arrow::Int64Builder>(*from, kept);
    case arrow::Type::INT32: return take_values<arrow::Int32Array, arrow::Int32Builder>(*from, kept);
    case arrow::Type::DOUBLE: return take_values<arrow::DoubleArray, arrow::DoubleBuilder>(*from, kept);
    case arrow::Type::BOOL: return take_values<arrow::BooleanArray, arrow::BooleanBuilder>(*from, kept);
    case arrow::Type::STRING: {
      const auto& texts = static_cast<const arrow::StringArray&>(*from);
      int64_t bytes = 0;
      for (int64_t r : kept) bytes += texts.value_length(r);
      arrow::StringBuilder builder;
      QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(kept.size())));
      QV_ARROW_OK(builder.ReserveData(bytes));
      for (int64_t r : kept) {
        if (texts.IsNull(r)) builder.UnsafeAppendNull(); else builder.UnsafeAppend(texts.GetView(r));
      }
      return finish_column(builder);
    }
    default:
      return CoreError::make(ErrorKind::Arrow, strfmt("observed column of type {} cannot be filtered",
                                                      from->type()->ToString()));
  }
}

}  // namespace

// The spill is read a slice at a time. The fourteen final columns of a
// slice are built over its kept rows and the other columns are passed on as
// read (or cut down to the kept rows), all side by side on the pool; the
// slice then goes to the writer in one call.
Result<uint64_t> write_observed_table(const std::string& spill_path, const std::string& output_path,
                                      std::span<const uint8_t> keep_flags, std::span<const CompactRead> reads,
                                      std::span<const ReadEndSupport> end_support, const ReadEndSupport& default_end,
                                      const RenumberMaps& renumbering) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<parquet::arrow::FileReader> reader, open_spill_reader(spill_path));
  std::shared_ptr<arrow::Schema> spill_schema;
  QV_ARROW_OK(reader->GetSchema(&spill_schema));
  QV_ASSIGN_OR_RETURN(TableSchema spill_columns, table_schema_of(*spill_schema));
  QV_TRY(check_spill_schema(spill_path, spill_columns));
  std::unique_ptr<arrow::RecordBatchReader> batches;
  {
    std::vector<int> row_groups(static_cast<size_t>(reader->num_row_groups()));
    for (size_t g = 0; g < row_groups.size(); ++g) row_groups[g] = static_cast<int>(g);
    auto opened = reader->GetRecordBatchReader(row_groups);
    if (!opened.ok()) return parquet_error(opened.status());
    batches = std::move(opened).ValueUnsafe();
  }
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(output_path, observed_schema()));
  StreamedTableWriter::Impl* out = writer.impl_.get();

  const FlatIdMap<int64_t> vertex_ids = flat_ids(renumbering.vertex_ids);
  const FlatIdMap<int64_t> edge_ids = flat_ids(renumbering.edge_ids);
  const FlatIdMap<int64_t> gene_ids = flat_ids(renumbering.gene_ids);
  const FlatIdMap<int64_t> transcript_ids = flat_ids(renumbering.transcript_ids);
  WorkerPool& pool = global_pool();

  uint64_t position = 0;
  std::vector<int64_t> kept_rows;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    QV_ARROW_OK(batches->ReadNext(&batch));
    if (!batch) break;
    const int64_t rows = batch->num_rows();
    const uint64_t first = position;
    position += static_cast<uint64_t>(rows);

    kept_rows.clear();
    for (int64_t r = 0; r < rows; ++r) {
      const uint64_t at = first + static_cast<uint64_t>(r);
      if (at >= keep_flags.size() || keep_flags[at] == 0) continue;
      if (at >= reads.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity,
                               strfmt("observed row {} has no compact read ({} reads)", at, reads.size()));
      kept_rows.push_back(r);
    }
    if (kept_rows.empty()) continue;
    const KeptRows kept = kept_rows;
    const auto kept_count = static_cast<int64_t>(kept.size());

    auto read_at = [&](int64_t r) -> const CompactRead& { return reads[first + static_cast<uint64_t>(r)]; };
    auto end_at = [&](int64_t r) -> const ReadEndSupport& {
      const uint64_t at = first + static_cast<uint64_t>(r);
      return at < end_support.size() ? end_support[at] : default_end;
    };
    auto mapped_column = [&](int column, const FlatIdMap<int64_t>& map) {
      const auto& values = static_cast<const arrow::Int64Array&>(*batch->column(column));
      return int64_column(kept, [&](int64_t r) { return mapped_id(map, values.Value(r)); });
    };
    auto site_column = [&](std::optional<int64_t> ReadEndSupport::*member) -> Result<std::shared_ptr<arrow::Array>> {
      arrow::Int64Builder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      for (int64_t r : kept) {
        const std::optional<int64_t>& site = end_at(r).*member;
        if (site) builder.UnsafeAppend(*site); else builder.UnsafeAppendNull();
      }
      return finish_column(builder);
    };
    auto support_column = [&](std::optional<int64_t> ReadEndSupport::*member) -> Result<std::shared_ptr<arrow::Array>> {
      arrow::StringBuilder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      std::string text;
      for (int64_t r : kept) {
        const std::optional<int64_t>& site = end_at(r).*member;
        if (!site) {
          QV_ARROW_OK(builder.AppendNull());
          continue;
        }
        text.clear();
        append_decimal(text, *site);
        QV_ARROW_OK(builder.Append(text));
      }
      return finish_column(builder);
    };
    auto feature_column = [&](uint8_t ReadEndSupport::*member) -> Result<std::shared_ptr<arrow::Array>> {
      arrow::StringBuilder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      for (int64_t r : kept) {
        const char* text = region_label_text(end_at(r).*member);
        QV_ARROW_OK(text != nullptr ? builder.Append(text) : builder.AppendNull());
      }
      return finish_column(builder);
    };
    auto signal_column = [&]() -> Result<std::shared_ptr<arrow::Array>> {
      arrow::StringBuilder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      for (int64_t r : kept) {
        const std::optional<std::string>& signal = end_at(r).pas_signal;
        QV_ARROW_OK(signal ? builder.Append(*signal) : builder.AppendNull());
      }
      return finish_column(builder);
    };
    auto supported_column = [&]() -> Result<std::shared_ptr<arrow::Array>> {
      arrow::BooleanBuilder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      for (int64_t r : kept) builder.UnsafeAppend(end_at(r).supported);
      return finish_column(builder);
    };

    using Build = std::function<Result<std::shared_ptr<arrow::Array>>()>;
    std::vector<std::pair<int, Build>> columns = {
        {kObsGeneId,
         [&] { return int64_column(kept, [&](int64_t r) { return mapped_id(gene_ids, read_at(r).gene_id); }); }},
        {kObsTranscriptId,
         [&] {
           return int64_column(kept, [&](int64_t r) { return mapped_id(transcript_ids, read_at(r).transcript_id); });
         }},
        {kObsStartVertex, [&] { return mapped_column(kObsStartVertex, vertex_ids); }},
        {kObsEndVertex, [&] { return mapped_column(kObsEndVertex, vertex_ids); }},
        {kObsStartExon, [&] { return mapped_column(kObsStartExon, edge_ids); }},
        {kObsEndExon, [&] { return mapped_column(kObsEndExon, edge_ids); }},
        {kObsStartSupport, [&] { return support_column(&ReadEndSupport::tss_peak); }},
        {kObsEndSupport, [&] { return support_column(&ReadEndSupport::tes_peak); }},
        {kObsTssSite, [&] { return site_column(&ReadEndSupport::tss_peak); }},
        {kObsTssFeature, [&] { return feature_column(&ReadEndSupport::tss_feature); }},
        {kObsPolyaSite, [&] { return site_column(&ReadEndSupport::tes_peak); }},
        {kObsPolyaFeature, [&] { return feature_column(&ReadEndSupport::tes_feature); }},
        {kObsPolyaSignal, signal_column},
        {kObsClusterSupported, supported_column},
    };
    arrow::ArrayVector arrays = batch->columns();
    if (kept_count < rows) {
      std::vector<bool> replaced(arrays.size(), false);
      for (const auto& entry : columns) replaced[static_cast<size_t>(entry.first)] = true;
      for (size_t c = 0; c < arrays.size(); ++c)
        if (!replaced[c]) columns.emplace_back(static_cast<int>(c), [&arrays, c, kept] { return take_rows(arrays[c], kept); });
    }
    std::vector<Result<std::shared_ptr<arrow::Array>>> built(columns.size(), std::shared_ptr<arrow::Array>());
    pool.parallel_for(0, columns.size(), 1, [&](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) built[c] = columns[c].second();
    });
    for (size_t c = 0; c < columns.size(); ++c) {
      if (!built[c].ok()) return built[c].error();
      arrays[static_cast<size_t>(columns[c].first)] = std::move(built[c]).value();
    }
    std::shared_ptr<arrow::RecordBatch> rebuilt =
        arrow::RecordBatch::Make(out->arrow_schema, kept_count, std::move(arrays));
    QV_ARROW_OK(rebuilt->Validate());
    QV_TRY(out->write_batch(*rebuilt));
  }
  return close_table_writer(std::move(writer));
}

#undef QV_ARROW_OK

}  // namespace quilvane
