// The Arrow side of the table I/O, shared by the .cpp files of io/ that
// build or read record batches themselves. Only those files include this
// header: nothing above io/ sees an Arrow or Parquet type.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/core_error.h"
#include "io/parquet_io.h"

namespace quilvane {

// An Arrow status as the `Arrow` kind; returns it from the enclosing function.
#define QV_ARROW_OK(expr)                                             \
  do {                                                                \
    arrow::Status _qv_arrow_status = (expr);                          \
    if (!_qv_arrow_status.ok()) return arrow_error(_qv_arrow_status); \
  } while (0)

CoreError arrow_error(const arrow::Status& status);
CoreError parquet_error(const arrow::Status& status);
// The same naming the file being written or read ("Error writing bytes to
// file" or "ZSTD decompression failed" alone does not say which).
CoreError arrow_error(const arrow::Status& status, const std::string& path);
CoreError parquet_error(const arrow::Status& status, const std::string& path);

// A footer whose row groups add up to another row count than its total, or
// a read that ends at another count than the total: a table altered or
// damaged, refused by name (`ParquetIo`) rather than read as fewer rows.
Status check_footer_rows(const parquet::FileMetaData& metadata, const std::string& path);
Status check_rows_read(int64_t rows_read, int64_t total_rows, const std::string& path);

std::shared_ptr<arrow::Schema> arrow_schema(const TableSchema& schema);
Result<std::shared_ptr<arrow::RecordBatch>> table_to_batch(const Table& table,
                                                           const std::shared_ptr<arrow::Schema>& schema);
// The schema of a file as the table model names it; a type outside the model `Arrow`.
Result<TableSchema> table_schema_of(const arrow::Schema& schema);

// Creates or truncates the file with mode 0666 (before the umask).
Result<std::shared_ptr<arrow::io::FileOutputStream>> create_output_file(const std::string& path);
// A stream of its own on the file open as `fd`, which the caller keeps open;
// errors name `path`.
Result<std::shared_ptr<arrow::io::FileOutputStream>> open_output_file(int fd, const std::string& path);
// The system's fixed writer settings.
std::shared_ptr<parquet::WriterProperties> writer_properties(Compression compression);
// Writes one record batch as the whole file (the one-shot writer).
Status write_arrow_batch(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                         const arrow::RecordBatch& batch, Compression compression);
Status write_arrow_batch(std::shared_ptr<arrow::io::FileOutputStream> sink, const std::string& path,
                         const std::shared_ptr<arrow::Schema>& schema, const arrow::RecordBatch& batch,
                         Compression compression);

// The settings of every Parquet read: the page checksums the writers store
// are verified, so that a damaged page fails naming its file instead of
// decoding to other values (a file without them reads as before).
parquet::ReaderProperties reader_properties();

// A table opened for reading, links followed. Anything but a regular file
// (a named pipe, a device, a folder) is refused with `NotRegularFile`
// "{path}: not a regular file ({what it is})", never waited on.
Result<std::shared_ptr<arrow::io::ReadableFile>> open_input_file(const std::string& path);
// A Parquet file opened for Arrow reading with `properties`.
Result<std::unique_ptr<parquet::arrow::FileReader>> open_file_reader(const std::string& path,
                                                                   const parquet::ArrowReaderProperties& properties);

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

}  // namespace quilvane
