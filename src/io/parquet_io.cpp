// The Parquet writers: batches of the table model converted to Arrow and
// written with the system's fixed settings.
#include "io/parquet_io.h"

#include <arrow/util/io_util.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/parquet_arrow.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Arrow conversion
// ---------------------------------------------------------------------------

namespace {

// The library's message and, when the failure came from the system (a full
// disk, a file-size limit), the system's reason, which the message leaves
// out ("Error writing bytes to file").
std::string status_text(const arrow::Status& status) {
  std::string text = status.message();
  // ErrnoFromStatus gives 0 when the status carries no errno detail, so a failure raised inside
  // the library itself keeps its message unchanged.
  const int error_number = arrow::internal::ErrnoFromStatus(status);
  if (error_number > 0) {
    const char* reason = std::strerror(error_number);
    // The reason is added only when the message lacks it, so it is not printed twice. On a full
    // disk "Error writing bytes to file" becomes "Error writing bytes to file: No space left on
    // device".
    if (text.find(reason) == std::string::npos) {
      text += ": ";
      text += reason;
    }
  }
  return text;
}

}  // namespace

// The forms without a path serve the conversion steps and QV_ARROW_OK, where no file is at hand;
// the column checks below name the column instead.
CoreError arrow_error(const arrow::Status& status) { return CoreError::make(ErrorKind::Arrow, status_text(status)); }
CoreError parquet_error(const arrow::Status& status) {
  return CoreError::make(ErrorKind::Parquet, status_text(status));
}
CoreError arrow_error(const arrow::Status& status, const std::string& path) {
  return CoreError::make(ErrorKind::Arrow, strfmt("{}: {}", path, status_text(status)));
}
CoreError parquet_error(const arrow::Status& status, const std::string& path) {
  return CoreError::make(ErrorKind::Parquet, strfmt("{}: {}", path, status_text(status)));
}

namespace {

// One mapping serves both the file schema and the list arrays built in column_to_array, so the two
// agree on the element field's name and nullability. The switch has no default, which lets the
// compiler warn about a ColumnType without a case.
std::shared_ptr<arrow::DataType> arrow_type(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return arrow::int64();
    case ColumnType::Int32: return arrow::int32();
    case ColumnType::Float64: return arrow::float64();
    case ColumnType::Boolean: return arrow::boolean();
    case ColumnType::Utf8: return arrow::utf8();
    // The element name "item" goes with disable_compliant_nested_types in arrow_writer_properties;
    // with compliant naming the file would call it "element".
    case ColumnType::ListInt64: return arrow::list(arrow::field("item", arrow::int64(), true));
    case ColumnType::UInt32: return arrow::uint32();
    case ColumnType::UInt64: return arrow::uint64();
    case ColumnType::ListUtf8: return arrow::list(arrow::field("item", arrow::utf8(), true));
    case ColumnType::Float32: return arrow::float32();
  }
  return arrow::null();
}

}  // namespace

std::shared_ptr<arrow::Schema> arrow_schema(const TableSchema& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema.size());
  // Fields keep the order of the table schema. table_to_batch pairs arrays with fields by
  // position, so this order must match that of the table's columns.
  for (const ColumnSpec& spec : schema) fields.push_back(arrow::field(spec.name, arrow_type(spec.type), spec.nullable));
  return arrow::schema(std::move(fields));
}

namespace {

// Copies `count` bytes of plain values into a new buffer.
Result<std::shared_ptr<arrow::Buffer>> copy_buffer(const void* data, int64_t bytes) {
  // The array gets memory of its own, so the Table may be changed or destroyed once the conversion
  // is done.
  auto allocated = arrow::AllocateBuffer(bytes);
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> buffer = std::move(allocated).ValueUnsafe();
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (bytes > 0) std::memcpy(buffer->mutable_data(), data, static_cast<size_t>(bytes));
  return buffer;
}

// Validity bitmap (nullptr when every row is valid) and its null count.
Result<std::pair<std::shared_ptr<arrow::Buffer>, int64_t>> validity_bitmap(const TableColumn& column) {
  // An empty validity vector means that no row is null. Arrow expresses the same thing with a null
  // bitmap buffer and a null count of 0.
  if (column.validity.empty()) return std::make_pair(std::shared_ptr<arrow::Buffer>(), int64_t{0});
  const int64_t rows = static_cast<int64_t>(column.validity.size());
  // The bitmap starts zeroed, so only valid rows need a write. Validity {1, 0, 1} sets bits 0 and
  // 2, giving the byte 00000101 and a null count of 1.
  auto allocated = arrow::AllocateEmptyBitmap(rows);
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> bitmap = std::move(allocated).ValueUnsafe();
  int64_t nulls = 0;
  uint8_t* bits = bitmap->mutable_data();
  for (int64_t i = 0; i < rows; ++i) {
    if (column.validity[static_cast<size_t>(i)] != 0) arrow::bit_util::SetBit(bits, i);
    else ++nulls;
  }
  // A validity vector without a zero entry yields the same result as no vector at all, so such a
  // column also passes as non-nullable.
  if (nulls == 0) return std::make_pair(std::shared_ptr<arrow::Buffer>(), int64_t{0});
  return std::make_pair(std::move(bitmap), nulls);
}

// Builds the array by hand from raw buffers: first the validity shared by all types, then the
// buffers in the layout Arrow fixes for the type. Slot 0 is the validity bitmap; slot 1 holds
// values, or offsets for texts and lists. The null count passed along must match the bitmap.
Result<std::shared_ptr<arrow::Array>> column_to_array(const TableColumn& column) {
  const int64_t rows = static_cast<int64_t>(column.length());
  // This has to come before the bitmap is built: validity_bitmap sizes it by the validity vector,
  // and a bitmap shorter than the column would be read past its end.
  if (!column.validity.empty() && column.validity.size() != column.length())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("column {}: validity has {} entries for {} rows", column.name,
                                  column.validity.size(), rows));
  QV_ASSIGN_OR_RETURN(auto validity, validity_bitmap(column));
  // An Arrow array does not know whether its field is nullable, so the declaration is enforced
  // here, where the column's name is still available for the message.
  if (validity.second > 0 && !column.nullable)
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("column {} is declared non-nullable but holds {} nulls", column.name,
                                  validity.second));
  std::shared_ptr<arrow::ArrayData> data;
  switch (column.type) {
    case ColumnType::Int64: {
      // Fixed-width values are copied as they stand, 8 bytes a row here and 4 for the 32-bit
      // types. A null row still needs a slot in the vector; its value is masked by the bitmap.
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
      // Arrow packs booleans one bit a row while the table holds one element a row, so they cannot
      // be copied as a block: 10 rows take 2 bytes of bits. Any non-zero element counts as true.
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
      // The arrow::utf8 type addresses its bytes with signed 32-bit offsets, so one array holds at
      // most 2147483647 bytes. Summing in 64 bits before anything is copied keeps `position` below
      // from overflowing. Texts under null rows count too, since they are copied like the others.
      int64_t total = 0;
      for (const std::string& text : column.strings) total += static_cast<int64_t>(text.size());
      if (total > std::numeric_limits<int32_t>::max())
        return CoreError::make(ErrorKind::Arrow,
                               strfmt("column {}: {} bytes of text exceed the capacity of one utf8 array",
                                      column.name, total));
      // There is one offset more than there are rows: text i runs from offset[i] to offset[i + 1].
      // The rows "chr1", "" and "+" give the offsets 0, 4, 4, 5 over the bytes "chr1+".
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
        // Written for empty texts as well, which repeat the previous offset and so have length 0.
        offset[i + 1] = position;
      }
      data = arrow::ArrayData::Make(arrow::utf8(), rows, {validity.first, offsets, values}, validity.second);
      break;
    }
    case ColumnType::ListInt64: {
      // With no rows the offsets vector may be empty, and front() and back() on it would be
      // undefined. With rows it must hold rows + 1 entries, because the copy below reads up to
      // index `rows`.
      if (rows > 0) {
        if (column.list_offsets.front() != 0 ||
            column.list_offsets.back() != static_cast<int64_t>(column.list_values.size()))
          return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets do not match the values",
                                                          column.name));
        // Starting at 0, ending at the value count and never decreasing, the offsets all lie
        // within the values. For 4 values, {0, 3, 2, 4} is refused at i = 2, where 2 is less than
        // 3.
        for (size_t i = 1; i < column.list_offsets.size(); ++i)
          if (column.list_offsets[i] < column.list_offsets[i - 1])
            return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets decrease", column.name));
      }
      const int64_t n_values = static_cast<int64_t>(column.list_values.size());
      // Arrow's list type also has signed 32-bit offsets. As no list offset exceeds n_values, this
      // one test makes the narrowing casts below exact.
      if (n_values > std::numeric_limits<int32_t>::max())
        return CoreError::make(ErrorKind::Arrow, strfmt("column {}: too many list values", column.name));
      QV_ASSIGN_OR_RETURN(auto values, copy_buffer(column.list_values.data(), n_values * 8));
      auto offsets_alloc = arrow::AllocateBuffer((rows + 1) * 4);
      if (!offsets_alloc.ok()) return arrow_error(offsets_alloc.status());
      std::shared_ptr<arrow::Buffer> offsets = std::move(offsets_alloc).ValueUnsafe();
      auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
      // Set apart from the loop so that a column without rows still gets its single offset, 0.
      offset[0] = 0;
      for (int64_t i = 0; i < rows; ++i) offset[i + 1] = static_cast<int32_t>(column.list_offsets[static_cast<size_t>(i) + 1]);
      // The elements form a child array without a bitmap: a null can mark a whole list but not an
      // element, although the element field is declared nullable.
      auto child = arrow::ArrayData::Make(arrow::int64(), n_values, {nullptr, values}, 0);
      // The parent carries only validity and offsets; the values belong to the child. Its type
      // comes from arrow_type so that it equals the field's type in the schema.
      data = arrow::ArrayData::Make(arrow_type(ColumnType::ListInt64), rows, {validity.first, offsets}, {child},
                                    validity.second);
      break;
    }
    // Lists of texts need two levels of offsets: the outer ones count texts per row, the inner
    // ones bytes per text. The rows {"a", "bc"} and {"d"} give the outer offsets 0, 2, 3, the
    // inner offsets 0, 1, 3, 4 and the bytes "abcd".
    case ColumnType::ListUtf8: {
      if (rows > 0 && (column.list_offsets.front() != 0 ||
                       column.list_offsets.back() != static_cast<int64_t>(column.list_strings.size())))
        return CoreError::make(ErrorKind::Arrow, strfmt("column {}: list offsets do not match the values", column.name));
      const int64_t n_values = static_cast<int64_t>(column.list_strings.size());
      int64_t total = 0;
      for (const std::string& text : column.list_strings) total += static_cast<int64_t>(text.size());
      // Both levels are 32-bit, so the number of texts and their total bytes are each held to the
      // limit. Many empty texts could pass the byte limit alone.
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
      // These offsets index the child's texts, not its bytes, and are taken from the column as
      // they are apart from the narrowing.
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
  // Validate checks the structure, such as buffer sizes against the length, without visiting each
  // value. A mistake in the layouts above then surfaces as an error here and not inside the
  // Parquet writer.
  arrow::Status valid = array->Validate();
  if (!valid.ok()) return arrow_error(valid);
  return array;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> table_to_batch(const Table& table,
                                                           const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t rows = table.num_rows();
  arrow::ArrayVector arrays;
  arrays.reserve(table.columns.size());
  for (const TableColumn& column : table.columns) {
    // RecordBatch::Make takes the row count and the arrays as given, without checking them, so
    // columns of unequal length have to be caught here.
    if (static_cast<int64_t>(column.length()) != rows)
      return CoreError::make(ErrorKind::Arrow, strfmt("column {} has {} rows, expected {}", column.name,
                                                      column.length(), rows));
    QV_ASSIGN_OR_RETURN(auto array, column_to_array(column));
    arrays.push_back(std::move(array));
  }
  // `schema` must describe these same columns in the same order. The callers either derive it from
  // the table or compare the two schemas first.
  return arrow::RecordBatch::Make(schema, rows, std::move(arrays));
}

Result<std::shared_ptr<arrow::io::FileOutputStream>> create_output_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const int fd, create_file(path));
  // Once open, the stream owns the descriptor and closes it; until then closing it falls to this
  // function, hence the close on failure.
  auto stream = arrow::io::FileOutputStream::Open(fd);
  if (!stream.ok()) {
    ::close(fd);
    return CoreError::make(ErrorKind::Io, stream.status().message());
  }
  return std::move(stream).ValueUnsafe();
}

Result<std::shared_ptr<arrow::io::FileOutputStream>> open_output_file(int fd, const std::string& path) {
  // The stream closes what it is given: a duplicate, so that the caller's
  // descriptor stays open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // A duplicate shares its file offset with the original, so writing starts at the caller's
  // current position and moves it. The CLOEXEC form keeps the duplicate from being inherited by a
  // program started through exec.
  if (own < 0) return CoreError::from_errno(errno, path);
  auto stream = arrow::io::FileOutputStream::Open(own);
  if (!stream.ok()) {
    ::close(own);
    return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, stream.status().message()));
  }
  return std::move(stream).ValueUnsafe();
}

std::shared_ptr<parquet::WriterProperties> writer_properties(Compression compression) {
  parquet::WriterProperties::Builder builder;
  builder.compression(compression == Compression::Zstd ? parquet::Compression::ZSTD
                                                       : parquet::Compression::UNCOMPRESSED);
  // A level has meaning only for a codec, so none is set for uncompressed files.
  if (compression == Compression::Zstd) builder.compression_level(kZstdLevel);
  // The page size is a soft limit, tested after each write batch, so kWriteBatchSize decides how
  // far a page can overshoot it. A column whose dictionary outgrows its own limit falls back to
  // plain encoding for the rest of the row group.
  builder.data_pagesize(kDataPageSizeLimit)
      ->dictionary_pagesize_limit(kDictionaryPageSizeLimit)
      ->max_rows_per_page(kMaxRowsPerPage)
      ->write_batch_size(kWriteBatchSize)
      ->max_row_group_length(kMaxRowGroupLength)
      ->enable_dictionary()
      ->enable_statistics()
      ->enable_write_page_index()  // page-level statistics (column index)
      ->enable_page_checksum()     // verified on read: a damaged page fails instead of loading
      ->data_page_version(parquet::ParquetDataPageVersion::V1);
  return builder.build();
}

namespace {

std::shared_ptr<parquet::ArrowWriterProperties> arrow_writer_properties() {
  // The stored Arrow schema lets a reader restore the exact Arrow types, which the Parquet types
  // alone do not always determine.
  return parquet::ArrowWriterProperties::Builder()
      .store_schema()                      // "ARROW:schema" key-value metadata
      ->disable_compliant_nested_types()   // list element named "item"
      ->build();
}

// Opening already writes the leading Parquet magic bytes to the sink. The writer shares the sink
// but does not close it, so whoever calls this must close the writer and then the sink.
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

Status write_arrow_batch(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                         const arrow::RecordBatch& batch, Compression compression) {
  QV_ASSIGN_OR_RETURN(auto sink, create_output_file(path));
  return write_arrow_batch(std::move(sink), path, schema, batch, compression);
}

Status write_arrow_batch(std::shared_ptr<arrow::io::FileOutputStream> sink, const std::string& path,
                         const std::shared_ptr<arrow::Schema>& schema, const arrow::RecordBatch& batch,
                         Compression compression) {
  // The sink is shared with the writer and not moved into it, because it is closed separately at
  // the end.
  QV_ASSIGN_OR_RETURN(auto writer, open_writer(schema, sink, compression, path));
  // For an empty batch nothing is written here, yet Close still writes the footer: the result is a
  // valid file with the schema and no rows.
  if (batch.num_rows() > 0) {
    arrow::Status written = writer->WriteRecordBatch(batch);
    if (!written.ok()) return parquet_error(written, path);
  }
  // The writer goes first, since its Close flushes buffered rows and writes the footer through the
  // sink. Without that footer the file cannot be read as Parquet.
  arrow::Status closed = writer->Close();
  if (!closed.ok()) return parquet_error(closed, path);
  // Closing the descriptor can itself report a failed write, so success is returned only after
  // this has been checked.
  arrow::Status sink_closed = sink->Close();
  if (!sink_closed.ok()) return parquet_error(sink_closed, path);
  return ok_status();
}

Status write_batch_to_parquet(const std::string& path, const Table& batch, Compression compression) {
  std::shared_ptr<arrow::Schema> schema = arrow_schema(batch.schema());
  // The conversion comes before the file is opened, because opening by path truncates. A table
  // that cannot be converted leaves an existing file as it was.
  QV_ASSIGN_OR_RETURN(auto record_batch, table_to_batch(batch, schema));
  return write_arrow_batch(path, schema, *record_batch, compression);
}

Status write_batch_to_parquet(int fd, const std::string& path, const Table& batch, Compression compression) {
  std::shared_ptr<arrow::Schema> schema = arrow_schema(batch.schema());
  // As in the path form, a failed conversion returns before the descriptor is touched.
  QV_ASSIGN_OR_RETURN(auto record_batch, table_to_batch(batch, schema));
  QV_ASSIGN_OR_RETURN(auto sink, open_output_file(fd, path));
  return write_arrow_batch(std::move(sink), path, schema, *record_batch, compression);
}

// ---------------------------------------------------------------------------
// Streamed writer
// ---------------------------------------------------------------------------

StreamedTableWriter::StreamedTableWriter() = default;
// The special members are defined here, where Impl is a complete type; a unique_ptr to it cannot
// be destroyed where it is only declared.
StreamedTableWriter::~StreamedTableWriter() = default;
StreamedTableWriter::StreamedTableWriter(StreamedTableWriter&&) noexcept = default;
StreamedTableWriter& StreamedTableWriter::operator=(StreamedTableWriter&&) noexcept = default;
StreamedTableWriter::StreamedTableWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// False for a default-constructed writer, for one that was moved from and for one given to
// close_table_writer.
bool StreamedTableWriter::is_open() const { return impl_ != nullptr && impl_->writer != nullptr; }

const TableSchema& StreamedTableWriter::schema() const {
  // The accessor returns a reference, so a writer without an Impl needs an empty schema that
  // outlives the call.
  static const TableSchema empty;
  return impl_ ? impl_->schema : empty;
}

const std::string& StreamedTableWriter::path() const {
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

// Falls back to 0 once the writer is closed, as the Impl is gone by then; the final count is the
// value close_table_writer returns.
uint64_t StreamedTableWriter::rows_written() const { return impl_ ? impl_->rows_written : 0; }

uint64_t StreamedTableWriter::batches_written() const { return impl_ ? impl_->batches_written : 0; }

Status StreamedTableWriter::write(const Table& batch) {
  if (!is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  // Columns are matched to the file's schema by position alone, so a batch with other columns or
  // another order must be refused before the conversion.
  if (batch.schema() != impl_->schema)
    return CoreError::make(ErrorKind::Arrow, strfmt("batch schema does not match the schema of {}", impl_->path));
  QV_ASSIGN_OR_RETURN(auto record_batch, table_to_batch(batch, impl_->arrow_schema));
  // The counters advance only after a successful write, and an empty batch changes neither of
  // them.
  return impl_->write_batch(*record_batch);
}

Result<StreamedTableWriter> open_table_writer(const std::string& path, const TableSchema& schema,
                                              Compression compression) {
  auto impl = std::make_unique<StreamedTableWriter::Impl>();
  impl->path = path;
  impl->schema = schema;
  // Converted once and kept, so that the writer and all later batches use the same Arrow schema
  // object.
  impl->arrow_schema = arrow_schema(schema);
  // The sink must exist before the writer, which starts writing to it on opening. If either step
  // fails, the Impl is dropped and the caller gets the error in place of a writer.
  QV_ASSIGN_OR_RETURN(impl->sink, create_output_file(path));
  QV_ASSIGN_OR_RETURN(impl->writer, open_writer(impl->arrow_schema, impl->sink, compression, path));
  return StreamedTableWriter(std::move(impl));
}

Result<StreamedTableWriter> open_table_writer(int fd, const std::string& path, const TableSchema& schema,
                                              Compression compression) {
  auto impl = std::make_unique<StreamedTableWriter::Impl>();
  impl->path = path;
  impl->schema = schema;
  impl->arrow_schema = arrow_schema(schema);
  // The stream works on a duplicate, so closing the table writer leaves `fd` open and the caller
  // still has to close it.
  QV_ASSIGN_OR_RETURN(impl->sink, open_output_file(fd, path));
  QV_ASSIGN_OR_RETURN(impl->writer, open_writer(impl->arrow_schema, impl->sink, compression, path));
  return StreamedTableWriter(std::move(impl));
}

Result<uint64_t> close_table_writer(StreamedTableWriter&& writer) {
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  // Taking the Impl out first leaves the caller's writer closed whether or not the steps below
  // succeed; a second call then gets the "not open" error.
  std::unique_ptr<StreamedTableWriter::Impl> impl = std::move(writer.impl_);
  // Same order as in the one-shot writer: the footer has to reach the sink before the sink is
  // closed. The row count is returned only when both have succeeded.
  arrow::Status closed = impl->writer->Close();
  if (!closed.ok()) return parquet_error(closed, impl->path);
  arrow::Status sink_closed = impl->sink->Close();
  if (!sink_closed.ok()) return parquet_error(sink_closed, impl->path);
  return impl->rows_written;
}

}  // namespace quilvane
