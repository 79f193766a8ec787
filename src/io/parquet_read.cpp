// The Parquet readers: record batches of a file decoded into the table model,
// and the footer facts of a file.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/compression.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <utility>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/parquet_arrow.h"
#include "io/parquet_io.h"

namespace quilvane {

namespace {

// Matches on the exact type id with no widening, so an INT16 or a dictionary-encoded column is an
// error naming the column. Both string widths become Utf8 and both list widths ListInt64. A type
// added here also needs a case in batch_to_table, and one in fill_validity if its null slots must
// be reset.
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
      // One cast serves both offset widths, as both list classes derive from BaseListType. The
      // element type must be INT64 because fill_lists casts the child array without asking; a list
      // of INT32 falls out of the switch into the error below.
      const auto& list = static_cast<const arrow::BaseListType&>(*field.type());
      if (list.value_type()->id() == arrow::Type::INT64) return ColumnType::ListInt64;
      break;
    }
    default: break;
  }
  return CoreError::make(ErrorKind::Arrow,
                         strfmt("column {} has the unsupported type {}", field.name(), field.type()->ToString()));
}

}  // namespace

// Stops at the first field without a table type and skips none: batch_to_table pairs column c of a
// batch with entry c of this schema.
Result<TableSchema> table_schema_of(const arrow::Schema& schema) {
  TableSchema out;
  out.reserve(static_cast<size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) {
    QV_ASSIGN_OR_RETURN(ColumnType type, column_type_of(*field));
    out.push_back({field->name(), type, field->nullable()});
  }
  return out;
}

namespace {

// Validity of a column with nulls; the value slot of a null row is reset to
// the placeholder (0, false; strings and lists already hold "" and []).
void fill_validity(TableColumn& column, const arrow::Array& array) {
  // Without nulls the validity vector is left untouched, and the row loop is spared.
  if (array.null_count() == 0) return;
  const int64_t n = array.length();
  column.validity.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const bool valid = array.IsValid(i);
    const auto row = static_cast<size_t>(i);
    column.validity[row] = valid ? 1 : 0;
    if (valid) continue;
    // Arrow leaves the value under a null undefined, and the bulk copies in batch_to_table bring
    // it along. The reset removes it: INT64 rows 4, null, 6 end as values 4, 0, 6 with validity 1,
    // 0, 1.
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

// The cast is unchecked, so the caller must name the array's real class. A null row still gets an
// empty string, which keeps entry i equal to row i; only the validity vector tells it from a real
// empty text.
template <typename StringArray>
void fill_strings(TableColumn& column, const arrow::Array& array) {
  const auto& strings = static_cast<const StringArray&>(array);
  column.strings.reserve(static_cast<size_t>(strings.length()));
  for (int64_t i = 0; i < strings.length(); ++i) {
    if (strings.IsNull(i)) column.strings.emplace_back();
    else column.strings.emplace_back(strings.GetView(i));
  }
}

// Flattens the lists into list_values plus offsets. Rows [5, 6], null, [7] give values 5, 6, 7 and
// offsets 0, 2, 2, 3: a null row repeats the previous offset and so reads as an empty list.
template <typename ListArray>
void fill_lists(TableColumn& column, const arrow::Array& array) {
  const auto& lists = static_cast<const ListArray&>(array);
  const auto& values = static_cast<const arrow::Int64Array&>(*lists.values());
  // One offset more than there are rows: row i spans offsets i to i + 1, and an empty batch still
  // holds the single 0.
  column.list_offsets.assign(1, 0);
  column.list_offsets.reserve(static_cast<size_t>(lists.length()) + 1);
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (!lists.IsNull(i)) {
      // value_offset allows for a sliced list array and indexes the child array as a whole. The
      // column's own offsets are counted afresh from list_values, since the child may hold values
      // before the first row's.
      const int64_t begin = lists.value_offset(i);
      const int64_t end = begin + lists.value_length(i);
      // A null element inside a list becomes a plain 0, as validity is kept per row and not per
      // element.
      for (int64_t v = begin; v < end; ++v) column.list_values.push_back(values.IsNull(v) ? 0 : values.Value(v));
    }
    column.list_offsets.push_back(static_cast<int64_t>(column.list_values.size()));
  }
}

// The schema must describe the batch's columns one to one and in order. The copy is chosen by the
// array's own type while fill_validity goes by column.type, so the two have to agree.
Result<Table> batch_to_table(const arrow::RecordBatch& batch, const TableSchema& schema) {
  Table table(schema);
  for (int c = 0; c < batch.num_columns(); ++c) {
    const arrow::Array& array = *batch.column(c);
    TableColumn& column = table.columns[static_cast<size_t>(c)];
    const int64_t n = array.length();
    switch (array.type_id()) {
      case arrow::Type::INT64: {
        const auto& typed = static_cast<const arrow::Int64Array&>(array);
        // The fixed-width cases copy one run of n values, null slots included; raw_values()
        // already points at the first row of a sliced array.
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
        // Arrow packs booleans as bits, so there is no run of values to copy and each bit is
        // widened to its own 0 or 1.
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
    // Has to come after the copy: the reset writes to value slots by row index, which exist only
    // once the vector holds n entries.
    fill_validity(column, array);
  }
  return table;
}

// The error of a read naming its file.
CoreError named_error(const std::string& path, const CoreError& error) {
  // The kind is kept, so callers that branch on it see the same failure with the path put in
  // front.
  return CoreError::make(error.kind, strfmt("{}: {}", path, error.text));
}

}  // namespace

// Shared by all the opening routes here and by the named-column read. With verification on, a page
// whose stored CRC does not match its bytes fails the read instead of yielding wrong values.
parquet::ReaderProperties reader_properties() {
  parquet::ReaderProperties properties(arrow::default_memory_pool());
  properties.set_page_checksum_verification(true);
  return properties;
}

Result<std::shared_ptr<arrow::io::ReadableFile>> open_input_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const int fd, open_regular_input(path));
  auto file = arrow::io::ReadableFile::Open(fd);
  // The descriptor passes to the ReadableFile only when Open succeeds; on failure it still belongs
  // to this function and would leak without the close.
  if (!file.ok()) {
    ::close(fd);
    return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, file.status().message()));
  }
  return std::move(file).ValueUnsafe();
}

// Compares the footer's total with the sum over its row groups: groups of 100 and 50 pass with a
// total of 150 and fail with 160. A negative count fails even where the sum would match, as with
// 160 and -10.
Status check_footer_rows(const parquet::FileMetaData& metadata, const std::string& path) {
  const int64_t total = metadata.num_rows();
  int64_t held = 0;
  bool negative = false;
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    const int64_t rows = metadata.RowGroup(g)->num_rows();
    negative = negative || rows < 0;
    // The sum stops at the int64 maximum, since signed overflow is undefined. Testing rows > 0
    // first also keeps the subtraction from overflowing on a negative count.
    held = rows > 0 && held > std::numeric_limits<int64_t>::max() - rows ? std::numeric_limits<int64_t>::max()
                                                                           : held + std::max<int64_t>(rows, 0);
  }
  if (!negative && held == total) return ok_status();
  return CoreError::make(ErrorKind::ParquetIo,
                         strfmt("{}: the footer gives {} rows, its {} row groups {}: the table is damaged or was "
                                "altered",
                                path, total, metadata.num_row_groups(),
                                negative ? std::string("a negative count") : std::to_string(held)));
}

// The counterpart of check_footer_rows for the rows really decoded; it makes sense only once the
// batch stream has run to its end, as a partial read would always fall short.
Status check_rows_read(int64_t rows_read, int64_t total_rows, const std::string& path) {
  if (rows_read == total_rows) return ok_status();
  return CoreError::make(ErrorKind::ParquetIo,
                         strfmt("{}: {} rows read where the footer gives {}: the table is damaged or was altered", path,
                                rows_read, total_rows));
}

// Members are destroyed in reverse order, so batches goes before the file_reader it was made from;
// keep that order. rows_read grows with each batch, while total_rows and row_group_rows are fixed
// from the footer at opening.
struct ParquetBatchReader::Impl {
  std::string path;
  int64_t rows_read = 0;
  std::unique_ptr<parquet::arrow::FileReader> file_reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  TableSchema schema;
  int64_t total_rows = 0;
  std::vector<int64_t> row_group_rows;
};

// These are defaulted here, where Impl is complete, because destroying it needs the full type. A
// default-constructed reader has no Impl, and the accessors and next() answer for that state with
// empty values.
ParquetBatchReader::ParquetBatchReader() = default;
ParquetBatchReader::~ParquetBatchReader() = default;
ParquetBatchReader::ParquetBatchReader(ParquetBatchReader&&) noexcept = default;
ParquetBatchReader& ParquetBatchReader::operator=(ParquetBatchReader&&) noexcept = default;

const TableSchema& ParquetBatchReader::schema() const {
  static const TableSchema empty;
  return impl_ ? impl_->schema : empty;
}

int64_t ParquetBatchReader::total_rows() const { return impl_ ? impl_->total_rows : 0; }

const std::string& ParquetBatchReader::path() const {
  static const std::string none;
  return impl_ ? impl_->path : none;
}

// The span looks into the Impl, so it must not outlive it.
std::span<const int64_t> ParquetBatchReader::row_group_rows() const {
  if (!impl_) return {};
  return impl_->row_group_rows;
}

// Gives one table per call and an empty optional at the end of the file. The row count is compared
// with the footer only at that end, so a caller that stops early gets no such check.
Result<std::optional<Table>> ParquetBatchReader::next() {
  if (!impl_ || !impl_->batches) return std::optional<Table>();
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status status = impl_->batches->ReadNext(&batch);
  if (!status.ok()) return arrow_error(status, impl_->path);
  if (!batch) {
    QV_TRY(check_rows_read(impl_->rows_read, impl_->total_rows, impl_->path));
    return std::optional<Table>();
  }
  // Counted before the conversion, from the batch itself, so the final comparison concerns what
  // the file delivered.
  impl_->rows_read += batch->num_rows();
  Result<Table> table = batch_to_table(*batch, impl_->schema);
  if (!table.ok()) return named_error(impl_->path, table.error());
  return std::optional<Table>(std::move(table).value());
}

// Reports failures of opening and of building alike as Parquet errors naming the path. The
// caller's properties decide batch size and threading; the checksum setting comes from
// reader_properties().
Result<std::unique_ptr<parquet::arrow::FileReader>> open_file_reader(const std::string& path,
                                                                   const parquet::ArrowReaderProperties& properties) {
  QV_ASSIGN_OR_RETURN(auto file, open_input_file(path));
  parquet::arrow::FileReaderBuilder builder;
  arrow::Status status = builder.Open(file, reader_properties());
  if (!status.ok()) return parquet_error(status, path);
  builder.memory_pool(arrow::default_memory_pool())->properties(properties);
  auto built = builder.Build();
  if (!built.ok()) return parquet_error(built.status(), path);
  return std::move(built).ValueUnsafe();
}

// A null columns pointer means every column; otherwise the entries are positions of top-level
// fields, not of Parquet leaves. Everything is checked before the reader is handed out, so types,
// column numbers and footer counts fail here and not in next().
Result<ParquetBatchReader> open_parquet_batch_reader(const std::string& path, const std::vector<int>* columns) {
  auto impl = std::make_unique<ParquetBatchReader::Impl>();
  impl->path = path;
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(kReadBatchSize);
  QV_ASSIGN_OR_RETURN(impl->file_reader, open_file_reader(path, properties));
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status status = impl->file_reader->GetSchema(&schema);
  if (!status.ok()) return parquet_error(status, path);
  const int n_row_groups = impl->file_reader->num_row_groups();
  std::vector<int> row_groups(static_cast<size_t>(n_row_groups));
  for (int i = 0; i < n_row_groups; ++i) row_groups[static_cast<size_t>(i)] = i;
  std::vector<int> selected;
  if (columns != nullptr) {
    selected = *columns;
    // Must precede schema->field(c) below, which is called with these numbers as they are.
    for (int c : selected)
      if (c < 0 || c >= schema->num_fields())
        return CoreError::make(ErrorKind::Parquet, strfmt("{}: column {} is out of range: the file has {} columns",
                                                          path, c, schema->num_fields()));
  } else {
    for (int c = 0; c < schema->num_fields(); ++c) selected.push_back(c);
  }
  arrow::FieldVector fields;
  // Only the selected fields are described, so a column of an unsupported type does not stop a
  // read that leaves it out.
  for (int c : selected) fields.push_back(schema->field(c));
  Result<TableSchema> described = table_schema_of(arrow::Schema(fields));
  if (!described.ok()) return named_error(path, described.error());
  impl->schema = std::move(described).value();
  const std::shared_ptr<parquet::FileMetaData> metadata = impl->file_reader->parquet_reader()->metadata();
  // Runs before the counts are copied, so total_rows and row_group_rows agree and no row group
  // count is negative.
  QV_TRY(check_footer_rows(*metadata, path));
  impl->total_rows = metadata->num_rows();
  impl->row_group_rows.reserve(static_cast<size_t>(n_row_groups));
  for (int g = 0; g < n_row_groups; ++g) impl->row_group_rows.push_back(metadata->RowGroup(g)->num_rows());
  if (columns == nullptr) {
    auto reader = impl->file_reader->GetRecordBatchReader(row_groups);
    if (!reader.ok()) return parquet_error(reader.status(), path);
    impl->batches = std::move(reader).ValueUnsafe();
  } else {
    // Parquet leaf indices of the selected root columns.
    const parquet::SchemaDescriptor* descriptor = impl->file_reader->parquet_reader()->metadata()->schema();
    std::vector<int> leaves;
    // A top-level column can own several leaves, and GetRecordBatchReader wants leaves. Each leaf
    // is matched by comparing its root node's address with that of the selected field, so names
    // play no part.
    for (int c : selected)
      for (int leaf = 0; leaf < descriptor->num_columns(); ++leaf)
        if (descriptor->GetColumnRoot(leaf) == descriptor->group_node()->field(c).get()) leaves.push_back(leaf);
    auto reader = impl->file_reader->GetRecordBatchReader(row_groups, leaves);
    if (!reader.ok()) return parquet_error(reader.status(), path);
    impl->batches = std::move(reader).ValueUnsafe();
  }
  ParquetBatchReader out;
  out.impl_ = std::move(impl);
  return out;
}

// Turns row group counts into running ends: 100, 0, 50 becomes 100, 100, 150. The ends never
// decrease, which the binary search in rows_for depends on.
RowRoom::RowRoom(std::string path, std::span<const int64_t> row_group_rows) : path_(std::move(path)) {
  ends_.reserve(row_group_rows.size());
  uint64_t end = 0;
  for (const int64_t rows : row_group_rows) {
    // A negative count adds nothing; counts past any memory stay there.
    const uint64_t added = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
    // The test is made on the room left below the maximum, because the sum itself would wrap
    // around and break the ascending order.
    end = added > std::numeric_limits<uint64_t>::max() - end ? std::numeric_limits<uint64_t>::max() : end + added;
    ends_.push_back(end);
  }
}

RowRoom::RowRoom(const ParquetBatchReader& reader) : RowRoom(reader.path(), reader.row_group_rows()) {}

// Returns how many rows to make room for when needed rows must fit, never fewer than needed. With
// ends 100, 300, 1000, needing 60 gives 200, needing 150 gives 600, and needing 900 gives 1000, as
// twice 1000 is capped by the file's total.
size_t RowRoom::rows_for(size_t needed) const {
  // The first row group whose rows reach the row in hand: the one a batch
  // has reached into, whose count is now taken.
  const auto reached = std::lower_bound(ends_.begin(), ends_.end(), static_cast<uint64_t>(needed));
  // More rows than the footer promises, or no row groups at all: growth falls back to doubling
  // rows_, or to needed if that is larger.
  if (reached == ends_.end()) return std::max(needed, 2 * rows_);
  // Doubling is skipped where it would overflow; the end itself already covers needed.
  const uint64_t twice = *reached > std::numeric_limits<uint64_t>::max() / 2 ? *reached : 2 * *reached;
  const uint64_t rows = std::min(ends_.back(), twice);
  return static_cast<size_t>(std::min<uint64_t>(rows, std::numeric_limits<size_t>::max()));
}

CoreError RowRoom::out_of_memory(size_t rows) const {
  return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: not enough memory for {} rows", path_, rows));
}

namespace {

// Holds the whole file in memory, one table per batch. An error drops the batches gathered so far,
// and a file that yields no batch gives an empty vector, without its schema.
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
  // Started from the schema, so a file without rows still gives a table with its columns.
  Table table(reader.schema());
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    table.append_rows(*batch);
  }
  return table;
}

// Goes through the full opening, so an unsupported column type or disagreeing footer counts fail
// here too, although no batch is asked for.
Result<TableSchema> read_parquet_schema(const std::string& path) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  return reader.schema();
}

// Works on the low-level reader and the footer, without the type and row count checks of
// open_parquet_batch_reader, so it can describe a file which that function refuses.
Result<ParquetFileInfo> inspect_parquet_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(auto file, open_input_file(path));
  std::unique_ptr<parquet::ParquetFileReader> reader;
  // This Parquet interface reports failure by throwing; both try blocks turn that into an error
  // result so that no exception reaches the caller.
  try {
    reader = parquet::ParquetFileReader::Open(file, reader_properties());
  } catch (const std::exception& error) {
    return CoreError::make(ErrorKind::Parquet, strfmt("{}: {}", path, error.what()));
  }
  ParquetFileInfo info;
  try {
    std::shared_ptr<parquet::FileMetaData> metadata = reader->metadata();
    info.num_rows = metadata->num_rows();
    info.created_by = metadata->created_by();
    for (int g = 0; g < metadata->num_row_groups(); ++g) info.row_group_rows.push_back(metadata->RowGroup(g)->num_rows());
    const parquet::SchemaDescriptor* schema = metadata->schema();
    // These are leaves, so a list column appears by the dotted path of its element. is_required is
    // asked of the leaf node alone and says nothing about an optional parent.
    for (int c = 0; c < schema->num_columns(); ++c) {
      info.leaf_paths.push_back(schema->Column(c)->path()->ToDotString());
      info.leaf_required.push_back(schema->Column(c)->schema_node()->is_required());
    }
    if (auto kv = metadata->key_value_metadata()) info.metadata_keys = kv->keys();
    // Codecs are read from the first row group only, and the details below from its first column;
    // a file without row groups leaves those fields at their defaults.
    if (metadata->num_row_groups() > 0) {
      auto group = metadata->RowGroup(0);
      for (int c = 0; c < group->num_columns(); ++c)
      {
        std::string codec = arrow::util::Codec::GetCodecAsString(group->ColumnChunk(c)->compression());
        // Arrow names codecs in lower case, so "zstd" is reported as "ZSTD". The unsigned char
        // cast is needed because toupper is undefined for negative values.
        for (char& ch : codec) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        info.column_codecs.push_back(std::move(codec));
      }
      if (group->num_columns() > 0) {
        auto chunk = group->ColumnChunk(0);
        info.statistics_present = chunk->is_stats_set();
        info.has_page_index = chunk->GetColumnIndexLocation().has_value();
        auto pages = reader->RowGroup(0)->GetColumnPageReader(0);
        // A dictionary page may come before the data, so pages are passed over until the first
        // data page settles the version; with none found the field keeps its default.
        while (std::shared_ptr<parquet::Page> page = pages->NextPage()) {
          if (page->type() == parquet::PageType::DATA_PAGE) { info.data_page_version = 1; break; }
          if (page->type() == parquet::PageType::DATA_PAGE_V2) { info.data_page_version = 2; break; }
        }
      }
    }
  } catch (const std::exception& error) {
    return CoreError::make(ErrorKind::Parquet, strfmt("{}: {}", path, error.what()));
  }
  return info;
}

// ---------------------------------------------------------------------------
// Batches of a checked layout
// ---------------------------------------------------------------------------

namespace {

// A table from another tool or version: rejected with the ParquetIo kind.
Status require_columns(const std::string& path, const Table& batch,
                       std::initializer_list<std::pair<size_t, ColumnType>> required, size_t min_columns) {
  // Comes before the indexing below: every index in required must be less than min_columns for
  // batch[index] to exist. Extra columns are accepted, and names are not compared.
  if (batch.num_columns() < min_columns)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: expected at least {} columns, found {}", path,
                                                        min_columns, batch.num_columns()));
  for (const auto& [index, type] : required) {
    const TableColumn& column = batch[index];
    if (column.type != type)
      return CoreError::make(ErrorKind::ParquetIo,
                             strfmt("{}: column {} ({}) must be {}, found {}", path, index, column.name,
                                    column_type_name(type), column_type_name(column.type)));
  }
  return ok_status();
}

}  // namespace

// Checks the layout by position and type before the first batch is decoded, then collects the
// batches as read_all does.
Result<std::vector<Table>> read_checked_batches(const std::string& path,
                                                std::initializer_list<std::pair<size_t, ColumnType>> required,
                                                size_t min_columns) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  // The schema is checked even when the file holds no rows.
  QV_TRY(require_columns(path, Table(reader.schema()), required, min_columns));
  std::vector<Table> batches;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    batches.push_back(std::move(*batch));
  }
  return batches;
}

}  // namespace quilvane
