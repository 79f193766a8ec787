// The Parquet writers of the table model with the system's fixed writer
// settings, and its Parquet readers.
//
// No Arrow or Parquet type appears here: the columnar library lives only in
// the .cpp files of io/. Everything crossing this header is a plain C++ value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "io/table_model.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

// ZSTD level 1 for every table except the uncompressed ones
// (`end_variants.parquet` and the read-hypergraph tables of `post_hyper_fits`).
// Every page carries its CRC checksum, which the readers verify.
enum class Compression : uint8_t { Zstd, Uncompressed };

// Writer settings, exposed for tests and documentation.
inline constexpr int64_t kDataPageSizeLimit = 1 << 20;
inline constexpr int64_t kDictionaryPageSizeLimit = 1 << 20;
inline constexpr int64_t kMaxRowsPerPage = 20000;
inline constexpr int64_t kWriteBatchSize = 1024;
inline constexpr int64_t kMaxRowGroupLength = 1048576;
inline constexpr int kZstdLevel = 1;
// Batch size of the readers.
inline constexpr int64_t kReadBatchSize = 1024;

// The one-shot writer: creates or truncates `path` (mode 0666), writes every
// row of `batch` with the standard settings (row groups of at most 1,048,576
// rows) and closes the file. Errors: building the columnar batch `Arrow`;
// creating the file `Io` (operating-system text, "IO error: {}"); opening the
// writer, writing or closing `Parquet` ("Parquet IO error: {}").
// The batch is converted before the file is created, so an `Arrow` error
// leaves no file behind.
Status write_batch_to_parquet(const std::string& path, const Table& batch,
                              Compression compression = Compression::Zstd);
// The same into the file open as `fd` (a staged temporary file, written
// only through its descriptor), which stays open; errors name `path`.
Status write_batch_to_parquet(int fd, const std::string& path, const Table& batch,
                              Compression compression = Compression::Zstd);

// A Parquet writer kept open across many batches. Used by one
// thread at a time. Dropping an open writer without closing it leaves a file
// without footer.
class StreamedTableWriter {
 public:
  StreamedTableWriter();
  ~StreamedTableWriter();
  StreamedTableWriter(StreamedTableWriter&&) noexcept;
  StreamedTableWriter& operator=(StreamedTableWriter&&) noexcept;
  StreamedTableWriter(const StreamedTableWriter&) = delete;
  StreamedTableWriter& operator=(const StreamedTableWriter&) = delete;

  bool is_open() const;
  const TableSchema& schema() const;
  const std::string& path() const;
  uint64_t rows_written() const;
  // Record batches appended with at least one row.
  uint64_t batches_written() const;

  // Appends a batch whose schema equals the writer's (else `Arrow`); a write
  // failure is `Parquet`. Rows are buffered up to one row group.
  Status write(const Table& batch);

  struct Impl;
  // The typed writers of io/ build their record batches straight into the
  // columnar form and hand them to the Impl, which only io/ defines.
  explicit StreamedTableWriter(std::unique_ptr<Impl> impl);
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  friend Result<uint64_t> close_table_writer(StreamedTableWriter&&);
};

// Creates or truncates the file (mode 0666; failure `Io`) and opens the writer
// with the standard settings (failure `Parquet`). rows_written starts at 0.
Result<StreamedTableWriter> open_table_writer(const std::string& path, const TableSchema& schema,
                                              Compression compression = Compression::Zstd);
// The same on the file open as `fd`, which stays open; errors name `path`.
Result<StreamedTableWriter> open_table_writer(int fd, const std::string& path, const TableSchema& schema,
                                              Compression compression = Compression::Zstd);
inline Status append_table_batch(StreamedTableWriter& writer, const Table& batch) { return writer.write(batch); }
// Finishes the file (last row group, footer) and returns the rows written;
// failure `Parquet`. Closing a writer that received no batch leaves a valid
// empty table and returns 0. Prints nothing.
Result<uint64_t> close_table_writer(StreamedTableWriter&& writer);

// Large tables go out in slices through one streamed writer, so the plain
// column vectors never hold more than a slice. A multiple of the writer's
// batch size, so pages break where one batch of all rows would break them.
constexpr int64_t kSliceRows = 64 * kWriteBatchSize;

class SlicedTableWriter {
 public:
  static Result<SlicedTableWriter> open(const std::string& path, const TableSchema& schema) {
    QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, schema));
    return SlicedTableWriter(std::move(writer), schema);
  }

  void put(size_t column, int64_t value) { slice_.columns[column].int64s.push_back(value); }
  void put_int32(size_t column, int32_t value) { slice_.columns[column].int32s.push_back(value); }
  // Text cells overwrite the strings of the previous slice in place, so a
  // cell allocates only when its text outgrows the one it replaces.
  void put_text(size_t column, std::string_view value) {
    TableColumn& target = slice_.columns[column];
    if (!target.validity.empty()) target.validity.push_back(1);
    set_string(target, value);
  }
  void put_optional_text(size_t column, const std::optional<std::string>& value) {
    if (value) {
      put_text(column, *value);
      return;
    }
    TableColumn& target = slice_.columns[column];
    if (target.validity.empty()) target.validity.assign(rows_, 1);
    target.validity.push_back(0);
    set_string(target, {});
  }

  // Call after each complete row.
  Status row_done() {
    if (++rows_ < static_cast<size_t>(kSliceRows)) return ok_status();
    return flush();
  }

  Status finish() {
    QV_TRY(flush());
    QV_ASSIGN_OR_RETURN(uint64_t rows, close_table_writer(std::move(writer_)));
    (void)rows;
    return ok_status();
  }

 private:
  SlicedTableWriter(StreamedTableWriter writer, const TableSchema& schema)
      : writer_(std::move(writer)), slice_(schema) {
    for (TableColumn& column : slice_.columns) column.reserve(static_cast<size_t>(kSliceRows));
  }

  Status flush() {
    if (rows_ == 0) return ok_status();
    for (TableColumn& column : slice_.columns) {
      if (column.type == ColumnType::Utf8) column.strings.resize(rows_);
    }
    QV_TRY(writer_.write(slice_));
    for (TableColumn& column : slice_.columns) {
      column.int64s.clear();
      column.int32s.clear();
      column.validity.clear();
    }
    rows_ = 0;
    return ok_status();
  }

  void set_string(TableColumn& target, std::string_view value) {
    if (rows_ < target.strings.size()) {
      target.strings[rows_].assign(value);
    } else {
      target.strings.emplace_back(value);
    }
  }

  StreamedTableWriter writer_;
  Table slice_;
  size_t rows_ = 0;  // rows of the current slice
};

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

// Every record batch (at most 1,024 rows each) of the file, over all row
// groups and columns, in file order; an empty table gives an empty list.
// Errors, each naming the file: the file cannot be opened `Io`; not a
// Parquet file or damaged footer `Parquet`; a batch that cannot be decoded,
// or a page whose checksum fails, `Arrow`; a column of a type outside
// ColumnType `Arrow`.
Result<std::vector<Table>> read_parquet_batches(const std::string& path);
// The same restricted to root columns `columns` (0-based, in the given order).
Result<std::vector<Table>> read_parquet_batches(const std::string& path, const std::vector<int>& columns);
// All batches of the file joined into one table (with the file's schema even
// when it has no rows).
Result<Table> read_parquet_table(const std::string& path);
// The schema of a Parquet file as a TableSchema (errors as above).
Result<TableSchema> read_parquet_schema(const std::string& path);

// A streaming batch reader: batches of at most 1,024 rows in file order,
// optionally restricted to a projection of root columns.
class ParquetBatchReader {
 public:
  ParquetBatchReader();
  ~ParquetBatchReader();
  ParquetBatchReader(ParquetBatchReader&&) noexcept;
  ParquetBatchReader& operator=(ParquetBatchReader&&) noexcept;

  const TableSchema& schema() const;
  int64_t total_rows() const;
  const std::string& path() const;
  // The rows of each row group as the footer gives them, in file order.
  std::span<const int64_t> row_group_rows() const;
  // The next batch, or nullopt at the end of the file; decoding errors `Arrow`.
  Result<std::optional<Table>> next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend Result<ParquetBatchReader> open_parquet_batch_reader(const std::string&, const std::vector<int>*);
};
// `columns` null: every column.
Result<ParquetBatchReader> open_parquet_batch_reader(const std::string& path,
                                                     const std::vector<int>* columns = nullptr);

// Room for a table's rows, made as its batches come in. Row groups are
// decoded in order, and a row group's count is taken once a batch reaches
// into it: the room made is the rows of the row groups reached, twice over,
// or the table's count (that of all its row groups) where that is less. A
// count no batch has reached thus costs at most twice the rows of those
// reached, while a true count is reserved at once where a table has one or
// two row groups (up to two million rows) and in two steps where it has
// more. The footer's own total is never taken. Rows past every count
// (counts that lie low) grow the room twofold.
class RowRoom {
 public:
  RowRoom(std::string path, std::span<const int64_t> row_group_rows);
  explicit RowRoom(const ParquetBatchReader& reader);

  // The rows there is room for (none before the first batch).
  size_t rows() const { return rows_; }
  // Makes room for `needed` rows, the rows read and the batch in hand, by
  // `reserve(rows)` where they do not fit. A reservation that memory cannot
  // hold fails (`ParquetIo`, "{path}: not enough memory for {n} rows").
  template <typename Reserve>
  Status make_room(size_t needed, Reserve&& reserve) {
    if (needed <= rows_) [[likely]]
      return ok_status();
    const size_t rows = rows_for(needed);
    try {
      reserve(rows);
    } catch (const std::bad_alloc&) {
      return out_of_memory(rows);
    } catch (const std::length_error&) {
      return out_of_memory(rows);
    }
    rows_ = rows;
    return ok_status();
  }

 private:
  size_t rows_for(size_t needed) const;
  CoreError out_of_memory(size_t rows) const;

  std::string path_;
  std::vector<uint64_t> ends_;  // the rows through each row group
  size_t rows_ = 0;
};

// Footer facts of a Parquet file, for tests and diagnostics.
struct ParquetFileInfo {
  int64_t num_rows = 0;
  std::vector<int64_t> row_group_rows;       // rows of each row group
  std::vector<std::string> column_codecs;    // codec name of each leaf column in row group 0 ("ZSTD", "UNCOMPRESSED")
  std::vector<std::string> leaf_paths;       // dotted path of each leaf column ("vertices.list.item")
  std::vector<bool> leaf_required;           // leaf column REQUIRED (true) or OPTIONAL/REPEATED
  std::vector<std::string> metadata_keys;    // key-value metadata keys of the footer
  std::string created_by;
  bool statistics_present = false;           // row group 0, column 0 carries statistics
  bool has_page_index = false;               // row group 0, column 0 has a column index
  int data_page_version = 0;                 // 1 or 2 for the first data page of row group 0 column 0 (0 if none)
};
Result<ParquetFileInfo> inspect_parquet_file(const std::string& path);

// Every batch of the file once its layout is checked: at least `min_columns`
// columns, and each listed column of the listed type (a table from another
// tool or version fails with the `ParquetIo` kind, "{path}: expected at
// least {n} columns, found {m}" / "{path}: column {i} ({name}) must be
// {type}, found {type}"). The layout is checked even when the file holds no
// rows.
Result<std::vector<Table>> read_checked_batches(const std::string& path,
                                                std::initializer_list<std::pair<size_t, ColumnType>> required,
                                                size_t min_columns);

// ---------------------------------------------------------------------------
// Named columns read batch by batch (parquet_read_named.cpp): the read chains
// of the read hypergraph and the quantification-only reads.
// ---------------------------------------------------------------------------

// One record batch of the requested columns as plain views, valid until the
// visitor returns. Columns in request order; only the vector of the column's
// type is filled (Utf8 -> texts, Float64 -> float64s, Boolean -> bools,
// Int64 -> int64s); `valid` holds one entry per row, 0 for null.
struct NamedColumnBatch {
  struct Column {
    ColumnType type = ColumnType::Utf8;
    std::vector<std::string_view> texts;
    std::vector<double> float64s;
    std::vector<int64_t> int64s;
    std::vector<uint8_t> bools;
    std::vector<uint8_t> valid;
  };
  size_t rows = 0;
  std::vector<Column> columns;
};

enum class NamedColumnsOutcome : uint8_t {
  Read,           // every batch was handed to the visitor
  FileMissing,    // the file's metadata cannot be read; nothing was opened
  ColumnMissing,  // a requested name is not a column of the file; no row was read
};
struct NamedColumnsRead {
  NamedColumnsOutcome outcome = NamedColumnsOutcome::Read;
  std::string missing_column;  // the first requested name the file lacks
};

// Reads only the named root columns (exact, case-sensitive names) of `path`,
// batch after batch in file order, and hands each batch to `visit`. A column
// of another type than requested fails with `Arrow` "{path}: column {name}
// must be {type}, found {type}" before any row is read (large and dictionary
// texts count as Utf8). Errors: open `Io`, reader `Parquet`, a batch `Arrow`.
Result<NamedColumnsRead> read_named_columns(const std::string& path, std::span<const ColumnSpec> columns,
                                            const std::function<void(const NamedColumnBatch&)>& visit);

}  // namespace quilvane
