// The chimeric segments a run keeps: written in record batches, read back
// for fusion calling.
#include <algorithm>
#include <charconv>
#include <string>

#include "core/strfmt.h"
#include "io/chimeric_segments.h"

namespace quilvane {

// Writer and reader both address the columns by number, and the reader checks a file's types
// against this list, so an entry's position is part of the file format.
const TableSchema& chimeric_segments_schema() {
  static const TableSchema schema = {
      {"read_name", ColumnType::Utf8, false},   {"dataset", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},  {"reverse", ColumnType::Boolean, false},
      {"supplementary", ColumnType::Boolean, false}, {"mapq", ColumnType::Int32, false},
      {"ref_start", ColumnType::Int64, false},  {"ref_end", ColumnType::Int64, false},
      {"query_start", ColumnType::Int32, false}, {"query_end", ColumnType::Int32, false},
      {"read_length", ColumnType::Int32, false}, {"introns", ColumnType::Utf8, false},
  };
  return schema;
}

// Each pass of the loop turns up to kChimericBatchRows segments into one Table and writes it,
// which bounds the size of the columnar copy. With no segments the loop is skipped, but the writer
// is still opened and closed.
Result<uint64_t> write_chimeric_segments(const std::string& path, std::span<const ChimericSegment> segments) {
  const TableSchema& schema = chimeric_segments_schema();
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, schema));
  for (size_t done = 0; done < segments.size();) {
    const size_t take = std::min(kChimericBatchRows, segments.size() - done);
    Table table(schema);
    for (TableColumn& column : table.columns) column.reserve(take);
    for (const ChimericSegment& segment : segments.subspan(done, take)) {
      table[0].append_string(segment.read_name);
      table[1].append_string(segment.dataset);
      table[2].append_string(segment.chromosome);
      table[3].append_bool(segment.reverse);
      table[4].append_bool(segment.supplementary);
      table[5].append_int32(segment.mapq);
      table[6].append(segment.ref_start);
      table[7].append(segment.ref_end);
      table[8].append_int32(segment.query_start);
      table[9].append_int32(segment.query_end);
      table[10].append_int32(segment.read_length);
      // Positions become decimal numbers joined by commas, such as "100,200,500,600" for two
      // introns; a segment without introns gives an empty text, which parse_intron_positions reads
      // back as an empty list.
      std::string introns;
      for (size_t i = 0; i < segment.introns.size(); ++i) {
        if (i > 0) introns += ',';
        introns += std::to_string(segment.introns[i]);
      }
      table[11].append_string(introns);
    }
    QV_TRY(writer.write(table));
    done += take;
  }
  QV_ASSIGN_OR_RETURN(uint64_t written, close_table_writer(std::move(writer)));
  (void)written;
  return static_cast<uint64_t>(segments.size());
}

namespace {

constexpr int kSegmentColumnCount = 12;

// Reads a whole piece as a signed decimal with an optional leading + or -. Gives nothing for a
// bare sign, a second sign, a space, trailing characters or a value outside int64.
std::optional<int64_t> parse_signed(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // The sign was taken off above because from_chars accepts no leading plus; parsing the magnitude
  // unsigned makes room for 2^63, which only a negative number may reach.
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negating while unsigned avoids signed overflow: for a magnitude of 2^63, 0 - 2^63 wraps to
  // 2^63, and the cast gives the smallest int64.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// "10,x,20" gives {10, 20}, while "10,x,20,30" leaves three numbers and gives nothing. An empty
// text is a valid empty list, so callers must tell it from nullopt.
std::optional<std::vector<int64_t>> parse_intron_positions(std::string_view text) {
  std::vector<int64_t> positions;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // A piece that is empty or not a number is skipped; the others stay.
    if (const std::optional<int64_t> value = parse_signed(piece)) positions.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Positions pair up as (first, last) of each intron; a lone one would shift every later pair.
  if (positions.size() % 2 != 0) return std::nullopt;
  return positions;
}

Result<ChimericSegmentFile> read_chimeric_segment_file(const std::string& path) {
  QV_ASSIGN_OR_RETURN(TableSchema schema, read_parquet_schema(path));
  // Further columns are allowed and not read; the first twelve are matched by position and type,
  // never by name.
  if (schema.size() < kSegmentColumnCount)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: expected at least {} columns, found {}", path,
                                                        kSegmentColumnCount, schema.size()));
  for (int c = 0; c < kSegmentColumnCount; ++c)
    if (schema[static_cast<size_t>(c)].type != chimeric_segments_schema()[static_cast<size_t>(c)].type)
      return CoreError::make(ErrorKind::ParquetIo,
                             strfmt("{}: column {} ({}) must be {}, found {}", path, c, schema[static_cast<size_t>(c)].name,
                                    column_type_name(chimeric_segments_schema()[static_cast<size_t>(c)].type),
                                    column_type_name(schema[static_cast<size_t>(c)].type)));
  std::vector<int> columns;
  for (int c = 0; c < kSegmentColumnCount; ++c) columns.push_back(c);
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path, &columns));

  ChimericSegmentFile file;
  RowRoom room(reader);
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    const Table& t = *batch;
    // Room is asked for before the batch's rows are added, counting those that may be left out
    // below, so the total is an upper bound.
    QV_TRY(room.make_room(file.segments.size() + static_cast<size_t>(t.num_rows()),
                          [&](size_t rows) { file.segments.reserve(rows); }));
    for (size_t row = 0; row < static_cast<size_t>(t.num_rows()); ++row) {
      std::optional<std::vector<int64_t>> introns = parse_intron_positions(t[11].strings[row]);
      // A row with unpaired positions is dropped and counted, and the read goes on; the counter
      // shows the caller how many were lost.
      if (!introns) {
        ++file.rows_left_out;
        continue;
      }
      ChimericSegment segment;
      segment.read_name = t[0].strings[row];
      segment.dataset = t[1].strings[row];
      segment.chromosome = t[2].strings[row];
      segment.reverse = t[3].bools[row] != 0;
      segment.supplementary = t[4].bools[row] != 0;
      const int32_t mapq = t[5].int32s[row];
      // Clamped before narrowing: -3 becomes 0 and 300 becomes 255, where the cast alone would
      // wrap 300 to 44.
      segment.mapq = static_cast<uint8_t>(mapq < 1 ? 0 : mapq >= 255 ? 255 : mapq);
      segment.ref_start = t[6].int64s[row];
      segment.ref_end = t[7].int64s[row];
      segment.query_start = t[8].int32s[row];
      segment.query_end = t[9].int32s[row];
      segment.read_length = t[10].int32s[row];
      segment.introns = std::move(*introns);
      file.segments.push_back(std::move(segment));
    }
  }
  return file;
}

}  // namespace quilvane
