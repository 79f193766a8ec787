// The observed reads of a run database, read straight from the columnar
// arrays: the text columns arrive as dictionary arrays, so each batch interns
// only its dictionary, and the rows are built in place in one list, given
// room as the row groups are reached (RowRoom).
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/bit_util.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/strfmt.h"
#include "io/parquet_arrow.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"
#include "io/table_integrity.h"

namespace quilvane {

uint32_t intern_text(TextTable& table, std::string_view text) {
  auto found = table.ids_.find(text);
  if (found != table.ids_.end()) return found->second;
  const auto id = static_cast<uint32_t>(table.texts_.size());
  table.texts_.emplace_back(text);
  table.minus_.push_back(text == "-" ? 1 : 0);
  table.ids_.emplace(std::string_view(table.texts_.back()), id);
  return id;
}

namespace {

// Rows per batch of this reader: large enough that the per-batch work (the
// dictionaries, the array set-up) stays small beside the rows.
constexpr int64_t kObservedBatchRows = 16384;
// Columns 1 to 34 are read; 0 (read_name) and 35 (introns) are not kept.
constexpr int kFirstColumn = 1;
constexpr int kLastRequired = 30;
constexpr int kLastColumn = 34;

bool is_text_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::LARGE_STRING;
}

// The column type of an Arrow type as the table model names it; nothing for
// a type outside the model.
std::optional<ColumnType> model_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64: return ColumnType::Int64;
    case arrow::Type::INT32: return ColumnType::Int32;
    case arrow::Type::DOUBLE: return ColumnType::Float64;
    case arrow::Type::BOOL: return ColumnType::Boolean;
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: return ColumnType::Utf8;
    case arrow::Type::DICTIONARY:
      if (is_text_type(*static_cast<const arrow::DictionaryType&>(type).value_type())) return ColumnType::Utf8;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string found_type_name(const arrow::DataType& type) {
  const std::optional<ColumnType> known = model_type(type);
  return known ? column_type_name(*known) : type.ToString();
}

CoreError wrong_type(const std::string& path, int index, const arrow::Field& field, ColumnType expected) {
  return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column {} ({}) must be {}, found {}", path, index,
                                                      field.name(), column_type_name(expected),
                                                      found_type_name(*field.type())));
}

// The texts of one batch's text column as TextTable numbers, one per row
// (kNoText for a null).
template <typename StringArray>
void intern_strings(const StringArray& strings, TextTable& texts, std::vector<uint32_t>& ids) {
  for (int64_t i = 0; i < strings.length(); ++i)
    ids[static_cast<size_t>(i)] = strings.IsNull(i) ? kNoText : intern_text(texts, strings.GetView(i));
}

template <typename IndexArray>
void map_indices(const arrow::Array& indices_array, const arrow::Array& validity, const std::vector<uint32_t>& entry_ids,
                 std::vector<uint32_t>& ids) {
  const auto& indices = static_cast<const IndexArray&>(indices_array);
  const bool has_nulls = validity.null_count() > 0;
  for (int64_t i = 0; i < indices.length(); ++i)
    ids[static_cast<size_t>(i)] =
        has_nulls && validity.IsNull(i) ? kNoText : entry_ids[static_cast<size_t>(indices.Value(i))];
}

Status intern_optional_text(const arrow::Array& array, TextTable& texts, std::vector<uint32_t>& ids) {
  ids.resize(static_cast<size_t>(array.length()));
  switch (array.type_id()) {
    case arrow::Type::STRING: intern_strings(static_cast<const arrow::StringArray&>(array), texts, ids); break;
    case arrow::Type::LARGE_STRING:
      intern_strings(static_cast<const arrow::LargeStringArray&>(array), texts, ids);
      break;
    case arrow::Type::DICTIONARY: {
      const auto& dictionary_array = static_cast<const arrow::DictionaryArray&>(array);
      const arrow::Array& entries = *dictionary_array.dictionary();
      std::vector<uint32_t> entry_ids(static_cast<size_t>(entries.length()));
      if (entries.type_id() == arrow::Type::STRING)
        intern_strings(static_cast<const arrow::StringArray&>(entries), texts, entry_ids);
      else
        intern_strings(static_cast<const arrow::LargeStringArray&>(entries), texts, entry_ids);
      const arrow::Array& indices = *dictionary_array.indices();
      switch (indices.type_id()) {
        case arrow::Type::INT8: map_indices<arrow::Int8Array>(indices, array, entry_ids, ids); break;
        case arrow::Type::INT16: map_indices<arrow::Int16Array>(indices, array, entry_ids, ids); break;
        case arrow::Type::INT32: map_indices<arrow::Int32Array>(indices, array, entry_ids, ids); break;
        case arrow::Type::INT64: map_indices<arrow::Int64Array>(indices, array, entry_ids, ids); break;
        default:
          return CoreError::make(ErrorKind::Arrow,
                                 strfmt("unsupported dictionary index type {}", indices.type()->ToString()));
      }
      break;
    }
    default:
      return CoreError::make(ErrorKind::Arrow, strfmt("unsupported text type {}", array.type()->ToString()));
  }
  return ok_status();
}

// One batch's columns, resolved once: the number columns as raw values, the
// texts as TextTable numbers. `present` is false for an optional column the
// file lacks or holds with another type.
struct BatchColumns {
  const arrow::Array* arrays[kLastColumn + 1] = {};
  bool present[kLastColumn + 1] = {};
  std::vector<uint32_t> text_ids[kLastColumn + 1];
};

template <typename T, typename ArrowArray>
const T* raw(const BatchColumns& columns, int c) {
  return static_cast<const ArrowArray*>(columns.arrays[c])->raw_values();
}

// A nullable column's raw values and validity bits; every row is null when
// the file lacks the column.
template <typename T>
struct OptionalColumn {
  const T* values = nullptr;
  const uint8_t* validity = nullptr;  // null: every row valid
  int64_t offset = 0;

  OptionalColumn(const BatchColumns& columns, int c) {
    if (!columns.present[c] || columns.arrays[c]->data()->buffers[1] == nullptr) return;
    const arrow::Array& array = *columns.arrays[c];
    values = reinterpret_cast<const T*>(array.data()->buffers[1]->data()) + array.offset();
    validity = array.null_count() == 0 ? nullptr : array.null_bitmap_data();
    offset = array.offset();
  }
  bool valid(int64_t row) const {
    return values != nullptr && (validity == nullptr || arrow::bit_util::GetBit(validity, offset + row));
  }
};

struct FlagColumn {
  const uint8_t* bits = nullptr;
  const uint8_t* validity = nullptr;
  int64_t offset = 0;

  FlagColumn(const BatchColumns& columns, int c) {
    if (!columns.present[c] || columns.arrays[c]->data()->buffers[1] == nullptr) return;
    const arrow::Array& array = *columns.arrays[c];
    bits = array.data()->buffers[1]->data();
    validity = array.null_count() == 0 ? nullptr : array.null_bitmap_data();
    offset = array.offset();
  }
  bool valid(int64_t row) const {
    return bits != nullptr && (validity == nullptr || arrow::bit_util::GetBit(validity, offset + row));
  }
  bool value(int64_t row) const { return arrow::bit_util::GetBit(bits, offset + row); }
};

}  // namespace

Result<std::vector<PostObservedRead>> load_observed_reads(const std::string& path, TextTable& texts) {
  // The observed table's own column types, by position.
  const TableSchema& layout = observed_schema();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::vector<PostObservedRead>();

  QV_ASSIGN_OR_RETURN(auto file, open_input_file(path));
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(kObservedBatchRows);
  properties.set_use_threads(false);
  // Pre-buffering would fetch the column chunks of every row group up front,
  // holding most of the file in memory beside the rows being built.
  properties.set_pre_buffer(false);
  parquet::arrow::FileReaderBuilder builder;
  arrow::Status status = builder.Open(file, reader_properties());
  if (!status.ok()) return parquet_error(status, path);
  const std::shared_ptr<parquet::FileMetaData> metadata = builder.raw_reader()->metadata();
  QV_TRY(check_footer_rows(*metadata, path));
  const parquet::SchemaDescriptor* descriptor = metadata->schema();

  // The Parquet leaves of each root column (one each in a flat table).
  const int n_roots = descriptor->group_node()->field_count();
  std::vector<std::vector<int>> leaves_of(static_cast<size_t>(n_roots));
  for (int leaf = 0; leaf < descriptor->num_columns(); ++leaf)
    for (int c = 0; c < n_roots; ++c)
      if (descriptor->GetColumnRoot(leaf) == descriptor->group_node()->field(c).get())
        leaves_of[static_cast<size_t>(c)].push_back(leaf);
  // Text columns are read as dictionary arrays.
  for (int c = kFirstColumn; c <= kLastColumn && c < n_roots; ++c) {
    if (layout[c].type != ColumnType::Utf8) continue;
    for (int leaf : leaves_of[static_cast<size_t>(c)])
      if (descriptor->Column(leaf)->physical_type() == parquet::Type::BYTE_ARRAY)
        properties.set_read_dictionary(leaf, true);
  }
  builder.memory_pool(arrow::default_memory_pool())->properties(properties);
  auto built = builder.Build();
  if (!built.ok()) return parquet_error(built.status(), path);
  std::unique_ptr<parquet::arrow::FileReader> reader = std::move(built).ValueUnsafe();
  std::shared_ptr<arrow::Schema> schema;
  status = reader->GetSchema(&schema);
  if (!status.ok()) return parquet_error(status, path);

  // The schema is checked even when the file holds no rows.
  if (schema->num_fields() <= kLastRequired)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: expected at least {} columns, found {}", path,
                                                        kLastRequired + 1, schema->num_fields()));
  std::vector<int> roots;
  bool usable[kLastColumn + 1] = {};
  for (int c = kFirstColumn; c <= kLastColumn && c < schema->num_fields(); ++c) {
    const arrow::Field& field = *schema->field(c);
    const std::optional<ColumnType> type = model_type(*field.type());
    if (type != layout[c].type) {
      if (c <= kLastRequired) return wrong_type(path, c, field, layout[c].type);
      continue;  // an optional column of another type reads as absent
    }
    usable[c] = true;
    roots.push_back(c);
  }
  // The read names are not loaded (the steps that print them read them
  // again), but a read has one: the chunks' statistics count the nulls, and
  // only a chunk without that count is read.
  if (n_roots > 0 && leaves_of[0].size() == 1) {
    const int leaf = leaves_of[0][0];
    int64_t rows_before_group = 0;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const std::unique_ptr<parquet::RowGroupMetaData> group = metadata->RowGroup(g);
      const std::unique_ptr<parquet::ColumnChunkMetaData> chunk = group->ColumnChunk(leaf);
      const std::shared_ptr<parquet::Statistics> statistics = chunk->is_stats_set() ? chunk->statistics() : nullptr;
      if (statistics == nullptr || !statistics->HasNullCount() || statistics->null_count() > 0) {
        auto names = reader->ReadRowGroup(g, std::vector<int>{leaf});
        if (!names.ok()) return arrow_error(names.status(), path);
        int64_t row = rows_before_group;
        for (const std::shared_ptr<arrow::Array>& names_chunk : (*names)->column(0)->chunks()) {
          for (int64_t i = 0; i < names_chunk->length(); ++i, ++row)
            if (names_chunk->IsNull(i))
              return integrity_error(path, schema->field(0)->name(), row, "no read name");
        }
      }
      rows_before_group += group->num_rows();
    }
  }

  std::vector<int> leaves;
  for (int c : roots)
    for (int leaf : leaves_of[static_cast<size_t>(c)]) leaves.push_back(leaf);
  std::vector<int> row_groups(static_cast<size_t>(reader->num_row_groups()));
  for (size_t i = 0; i < row_groups.size(); ++i) row_groups[i] = static_cast<int>(i);
  auto batches = reader->GetRecordBatchReader(row_groups, leaves);
  if (!batches.ok()) return parquet_error(batches.status(), path);
  std::unique_ptr<arrow::RecordBatchReader> batch_reader = std::move(batches).ValueUnsafe();

  std::vector<PostObservedRead> reads;
  std::vector<int64_t> group_rows(row_groups.size());
  for (size_t g = 0; g < row_groups.size(); ++g) group_rows[g] = metadata->RowGroup(row_groups[g])->num_rows();
  RowRoom room(path, group_rows);
  BatchColumns columns;
  int64_t rows_before = 0;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    status = batch_reader->ReadNext(&batch);
    if (!status.ok()) return arrow_error(status, path);
    if (!batch) break;
    const int64_t n = batch->num_rows();
    QV_TRY(room.make_room(reads.size() + static_cast<size_t>(n), [&](size_t rows) { reads.reserve(rows); }));
    for (size_t k = 0; k < roots.size(); ++k) {
      const int c = roots[k];
      const arrow::Array& array = *batch->column(static_cast<int>(k));
      columns.arrays[c] = &array;
      columns.present[c] = usable[c];
      if (!layout[c].nullable && array.null_count() > 0) {
        int64_t row = 0;
        while (row < n && array.IsValid(row)) ++row;
        return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column {} ({}) holds a null in row {}", path, c,
                                                            schema->field(c)->name(), rows_before + row));
      }
      if (layout[c].type == ColumnType::Utf8) QV_TRY(intern_optional_text(array, texts, columns.text_ids[c]));
    }

    const int64_t* gene_id = raw<int64_t, arrow::Int64Array>(columns, 2);
    const int64_t* transcript_id = raw<int64_t, arrow::Int64Array>(columns, 3);
    const int64_t* start_pos = raw<int64_t, arrow::Int64Array>(columns, 5);
    const int64_t* end_pos = raw<int64_t, arrow::Int64Array>(columns, 6);
    const int64_t* read_length = raw<int64_t, arrow::Int64Array>(columns, 8);
    const int32_t* n_exons = raw<int32_t, arrow::Int32Array>(columns, 9);
    const int64_t* start_vertex = raw<int64_t, arrow::Int64Array>(columns, 10);
    const int64_t* end_vertex = raw<int64_t, arrow::Int64Array>(columns, 11);
    const int64_t* start_exon = raw<int64_t, arrow::Int64Array>(columns, 12);
    const int64_t* end_exon = raw<int64_t, arrow::Int64Array>(columns, 13);
    const OptionalColumn<double> fraction_as(columns, 16);
    const OptionalColumn<int32_t> max_splice_shift(columns, 32);
    // Optional numbers and flags: (column, field).
    const std::pair<OptionalColumn<int64_t>, PostObservedRead::Number> numbers[] = {
        {{columns, 14}, PostObservedRead::kStartDelta},  {{columns, 15}, PostObservedRead::kEndDelta},
        {{columns, 23}, PostObservedRead::kPasDistance}, {{columns, 25}, PostObservedRead::kTssSite},
        {{columns, 27}, PostObservedRead::kPolyaSite},   {{columns, 31}, PostObservedRead::kPolyaLength},
        {{columns, 34}, PostObservedRead::kPolyaSoftclip},
    };
    const std::pair<FlagColumn, PostObservedRead::Flag> flags[] = {
        {{columns, 21}, PostObservedRead::kHasPasSignal},
        {{columns, 24}, PostObservedRead::kIsInternalPriming},
        {{columns, 30}, PostObservedRead::kClusterSupported},
        {{columns, 33}, PostObservedRead::kCapSignature},
    };
    const std::vector<uint32_t>* texts_of = columns.text_ids;

    const OptionalColumn<int64_t>& start_delta = numbers[0].first;
    const OptionalColumn<int64_t>& end_delta = numbers[1].first;
    const OptionalColumn<int64_t>& tss_site = numbers[3].first;
    const OptionalColumn<int64_t>& polya_site = numbers[4].first;
    const OptionalColumn<int64_t>& polya_length = numbers[5].first;
    const OptionalColumn<int64_t>& polya_softclip = numbers[6].first;
    // A delta is a distance between two stored positions.
    const auto fits_delta = [](int64_t delta) { return delta >= -kHighestStoredPosition && delta <= kHighestStoredPosition; };
    // The values the steps take as they are, checked once here. (The order
    // of a read's two ends is not checked: a run writes a read from its 5'
    // end, and an antisense read's strand is its model's, so either may come
    // first; the steps take the smaller and the larger where they need them.)
    // The reads' gene and transcript ids are 32-bit columns of the read tables.
    constexpr int64_t kLowestReadId = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHighestReadId = std::numeric_limits<int32_t>::max();
    // Out of line: only a batch outside the bounds below runs it, and in
    // line it would crowd the row loop out of the compiler's inlining.
    const auto check_row = [&](int64_t i) __attribute__((noinline, cold)) -> Status {
      const TableRow at{path, rows_before + i};
      for (const auto& [column, ids] : {std::pair{2, gene_id}, std::pair{3, transcript_id}})
        if (ids[i] < kLowestReadId || ids[i] > kHighestReadId)
          return integrity_error(path, layout[column].name, at.row,
                                 strfmt("id {} outside the supported range {}..{}", ids[i], kLowestReadId,
                                        kHighestReadId));
      for (const int c : {10, 11, 12, 13}) {
        const int64_t* ids = raw<int64_t, arrow::Int64Array>(columns, c);
        QV_TRY(check_id(at, layout[c].name, ids[i]));
      }
      QV_TRY(check_position(at, layout[5].name, start_pos[i]));
      QV_TRY(check_position(at, layout[6].name, end_pos[i]));
      for (const auto& [column, site] : {std::pair{25, &tss_site}, std::pair{27, &polya_site}})
        if (site->valid(i)) QV_TRY(check_position(at, layout[column].name, site->values[i]));
      if (n_exons[i] < 1) return integrity_error(path, layout[9].name, at.row, strfmt("{} exons", n_exons[i]));
      if (read_length[i] < 0)
        return integrity_error(path, layout[8].name, at.row, strfmt("negative length {}", read_length[i]));
      for (const auto& [column, length] : {std::pair{31, &polya_length}, std::pair{34, &polya_softclip}})
        if (length->valid(i) && length->values[i] < 0)
          return integrity_error(path, layout[column].name, at.row, strfmt("negative length {}", length->values[i]));
      for (const auto& [column, delta] : {std::pair{14, &start_delta}, std::pair{15, &end_delta}})
        if (delta->valid(i) && !fits_delta(delta->values[i]))
          return integrity_error(path, layout[column].name, at.row,
                                 strfmt("distance {} outside the supported range {}..{}", delta->values[i],
                                        -kHighestStoredPosition, kHighestStoredPosition));
      if (fraction_as.valid(i) && !(fraction_as.values[i] >= 0.0 && fraction_as.values[i] <= 1.0))
        return integrity_error(path, layout[16].name, at.row,
                               strfmt("fraction {} outside 0..1", fraction_as.values[i]));
      return ok_status();
    };

    // The batch's bounds first, column by column in loops the compiler
    // vectorises; only a batch outside them is checked row by row for the
    // message. A null slot may hold any value: the bounds take it in, and
    // the row check, which skips it, decides. A range from `lowest` to
    // lowest + 2^k - 1 is one OR over the values less `lowest`: no bit at
    // k or above.
    const auto within_bits = [n](const auto* values, int64_t lowest, int bits) {
      if (values == nullptr) return true;
      uint64_t any = 0;
      for (int64_t i = 0; i < n; ++i)
        any |= static_cast<uint64_t>(static_cast<int64_t>(values[i])) - static_cast<uint64_t>(lowest);
      return bits == 64 ? static_cast<int64_t>(any) >= 0 : (any >> bits) == 0;
    };
    const auto within = [n](const auto* values, int64_t lowest, int64_t highest) {
      if (values == nullptr || n == 0) return true;
      auto low = values[0];
      auto high = values[0];
      for (int64_t i = 1; i < n; ++i) {
        low = std::min(low, values[i]);
        high = std::max(high, values[i]);
      }
      return low >= lowest && high <= highest;
    };
    const auto shares = [n](const double* values) {
      if (values == nullptr) return true;
      bool all = true;
      for (int64_t i = 0; i < n; ++i) all &= values[i] >= 0.0 && values[i] <= 1.0;  // false for NaN
      return all;
    };
    // Stored positions: 0 to 2^31 - 1; read ids: -2^31 to 2^31 - 1; counts
    // and ids not negative: 0 to 2^63 - 1; exons: 1 to 2^31 - 1, the whole
    // int32 range above 0.
    static_assert(kLowestStoredPosition == 0 && kHighestStoredPosition == (int64_t{1} << 31) - 1);
    static_assert(kLowestReadId == -(int64_t{1} << 31) && kHighestReadId == (int64_t{1} << 31) - 1);
    const bool batch_fits =
        within_bits(start_pos, 0, 31) && within_bits(end_pos, 0, 31) && within_bits(tss_site.values, 0, 31) &&
        within_bits(polya_site.values, 0, 31) && within_bits(gene_id, kLowestReadId, 32) &&
        within_bits(transcript_id, kLowestReadId, 32) && within_bits(n_exons, 1, 31) &&
        within_bits(read_length, 0, 64) && within_bits(start_vertex, 0, 64) && within_bits(end_vertex, 0, 64) &&
        within_bits(start_exon, 0, 64) && within_bits(end_exon, 0, 64) &&
        within(start_delta.values, -kHighestStoredPosition, kHighestStoredPosition) &&
        within(end_delta.values, -kHighestStoredPosition, kHighestStoredPosition) &&
        within_bits(polya_length.values, 0, 64) && within_bits(polya_softclip.values, 0, 64) &&
        shares(fraction_as.values);
    if (!batch_fits)
      for (int64_t i = 0; i < n; ++i) QV_TRY(check_row(i));

    // One pass per row: the record is built whole and appended once.
    for (int64_t i = 0; i < n; ++i) {
      const auto row = static_cast<size_t>(i);
      PostObservedRead read;
      read.dataset = texts_of[1][row];
      read.gene_id = gene_id[i];
      read.transcript_id = transcript_id[i];
      read.chromosome = texts_of[4][row];
      read.start_pos = start_pos[i];
      read.end_pos = end_pos[i];
      read.strand = texts_of[7][row];
      read.read_length = read_length[i];
      read.n_exons = n_exons[i];
      read.start_vertex = start_vertex[i];
      read.end_vertex = end_vertex[i];
      read.start_exon = start_exon[i];
      read.end_exon = end_exon[i];
      if (fraction_as.valid(i)) read.set_fraction_as(fraction_as.values[i]);
      read.custom_label = texts_of[17][row];
      read.allelic_label = texts_of[18][row];
      read.start_support = texts_of[19][row];
      read.end_support = texts_of[20][row];
      read.pas_motif = texts_of[22][row];
      read.tss_feature = texts_of[26][row];
      read.polya_feature = texts_of[28][row];
      read.polya_signal = texts_of[29][row];
      for (const auto& [column, field] : numbers)
        if (column.valid(i)) read.set_number(field, column.values[i]);
      for (const auto& [column, field] : flags)
        if (column.valid(i)) read.set_flag(field, column.value(i));
      if (max_splice_shift.valid(i)) read.set_max_splice_shift(max_splice_shift.values[i]);
      reads.push_back(read);
    }
    rows_before += n;
  }
  QV_TRY(check_rows_read(rows_before, metadata->num_rows(), path));
  return reads;
}

}  // namespace quilvane
