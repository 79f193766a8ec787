// The tables of an annotation run that the core layer defines: end
// variants, the observed-read spill and its final form, and the read-decision
// table. Works on the plain table model only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/parquet_io.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// End variants
// ---------------------------------------------------------------------------

const TableSchema& end_variants_schema() {
  // Built on the first call and shared by every later one, so the returned reference stays valid
  // for the rest of the program. The order matters: write_end_variants fills the columns by index.
  static const TableSchema schema = {
      {"transcript_id", ColumnType::Int64, false},
      {"parent_id", ColumnType::Int64, false},
      {"compatible", ColumnType::Boolean, false},
  };
  return schema;
}

// Sorts a copy, so the caller's span is left as it was, then fills one table column by column and
// writes it in a single call. Duplicates are kept. For example (7,3,true), (7,3,false), (5,9,true)
// is written as (5,9,true), (7,3,false), (7,3,true). Empty input still writes a file with the
// schema and no rows.
Status write_end_variants(const std::string& path, std::span<const EndVariant> rows) {
  std::vector<EndVariant> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const EndVariant& a, const EndVariant& b) {
    if (a.transcript_id != b.transcript_id) return a.transcript_id < b.transcript_id;
    if (a.parent_id != b.parent_id) return a.parent_id < b.parent_id;
    // False sorts before true. With this last key every written field takes part in the order, so
    // the same set of rows gives the same table whatever order they arrive in.
    return !a.compatible && b.compatible;
  });
  Table table(end_variants_schema());
  for (TableColumn& column : table.columns) column.reserve(sorted.size());
  for (const EndVariant& row : sorted) {
    table[0].append(row.transcript_id);
    table[1].append(row.parent_id);
    table[2].append_bool(row.compatible);
  }
  return write_batch_to_parquet(path, table, Compression::Uncompressed);
}

// ---------------------------------------------------------------------------
// Observed reads
// ---------------------------------------------------------------------------

const TableSchema& observed_schema() {
  // read_name has to stay the first column: write_read_decisions reads column 0 of the spill by
  // position and takes it as the name.
  static const TableSchema schema = {
      {"read_name", ColumnType::Utf8, false},        {"dataset", ColumnType::Utf8, false},
      {"gene_id", ColumnType::Int64, false},         {"transcript_id", ColumnType::Int64, false},
      {"chromosome", ColumnType::Utf8, false},       {"start_pos", ColumnType::Int64, false},
      {"end_pos", ColumnType::Int64, false},         {"strand", ColumnType::Utf8, false},
      {"read_length", ColumnType::Int64, false},     {"n_exons", ColumnType::Int32, false},
      {"start_vertex", ColumnType::Int64, false},    {"end_vertex", ColumnType::Int64, false},
      {"start_exon", ColumnType::Int64, false},      {"end_exon", ColumnType::Int64, false},
      {"start_delta", ColumnType::Int64, true},      {"end_delta", ColumnType::Int64, true},
      {"fraction_as", ColumnType::Float64, true},    {"custom_label", ColumnType::Utf8, true},
      {"allelic_label", ColumnType::Utf8, true},     {"start_support", ColumnType::Utf8, true},
      {"end_support", ColumnType::Utf8, true},       {"has_pas_signal", ColumnType::Boolean, true},
      {"pas_motif", ColumnType::Utf8, true},         {"pas_distance", ColumnType::Int64, true},
      {"is_internal_priming", ColumnType::Boolean, true}, {"tss_site", ColumnType::Int64, true},
      {"tss_feature", ColumnType::Utf8, true},       {"polya_site", ColumnType::Int64, true},
      {"polya_feature", ColumnType::Utf8, true},     {"polya_signal", ColumnType::Utf8, true},
      {"cluster_supported", ColumnType::Boolean, true}, {"polya_length", ColumnType::Int64, true},
      {"max_splice_shift", ColumnType::Int32, true}, {"cap_signature", ColumnType::Boolean, true},
      {"polya_softclip", ColumnType::Int64, true},   {"introns", ColumnType::Utf8, true},
  };
  return schema;
}

namespace {

// The longest int64_t, the minimum value, takes 20 characters with its sign, so the buffer always
// suffices and the error code needs no check. Narrower integers widen on the way in.
void append_decimal(std::string& out, int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

// Appends the rows in order, in slices of at most batch_rows: 25 rows with a size of 10 go out as
// 10, 10 and 5. Empty input appends nothing and succeeds. The first failing slice ends the loop,
// with the earlier ones already handed to the writer.
Status spill_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows, size_t batch_rows) {
  // A size of zero would make each slice empty and the loop below would never advance, so it
  // selects the default instead.
  if (batch_rows == 0) batch_rows = kSpillBatchRows;
  for (size_t done = 0; done < rows.size();) {
    const size_t take = std::min(batch_rows, rows.size() - done);
    QV_TRY(append_observed_rows(writer, rows.subspan(done, take)));
    done += take;
  }
  return ok_status();
}

// Copies column by column the rows whose keep entry is nonzero, in their old order: keep {1,0,1}
// yields rows 0 and 2. The loop runs over keep, so keep must not be longer than the table, and
// rows past the end of a shorter one are dropped. Every column sees the same flags, which keeps
// the columns equally long.
Table filter_table_rows(const Table& table, std::span<const uint8_t> keep) {
  Table out(table.schema());
  for (size_t c = 0; c < table.num_columns(); ++c) {
    const TableColumn& from = table[c];
    TableColumn& to = out[c];
    for (size_t r = 0; r < keep.size(); ++r) {
      if (keep[r] == 0) continue;
      // Nulls are settled before the type switch, because each branch there appends a present
      // value and would turn a null into one.
      if (from.is_null(r)) {
        to.append_null();
        continue;
      }
      switch (from.type) {
        case ColumnType::Int64: to.append(from.int64s[r]); break;
        case ColumnType::Int32: to.append_int32(from.int32s[r]); break;
        case ColumnType::Float64: to.append_float64(from.float64s[r]); break;
        case ColumnType::Float32: to.append_float32(from.float32s[r]); break;
        case ColumnType::Boolean: to.append_bool(from.bools[r] != 0); break;
        case ColumnType::Utf8: to.append_string(from.strings[r]); break;
        case ColumnType::UInt32: to.append_uint32(from.uint32s[r]); break;
        case ColumnType::UInt64: to.append_uint64(from.uint64s[r]); break;
        case ColumnType::ListInt64: to.append_list(from.list_at(r)); break;
        case ColumnType::ListUtf8: {
          // Row r owns the strings from offset r up to, but not including, offset r + 1. With
          // offsets 0, 2, 2, 5, row 2 has three strings and row 1 is an empty list, which is not
          // the same as null.
          const auto first = static_cast<size_t>(from.list_offsets[r]);
          const auto last = static_cast<size_t>(from.list_offsets[r + 1]);
          to.append_string_list(std::span<const std::string>(from.list_strings.data() + first, last - first));
          break;
        }
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Read decisions
// ---------------------------------------------------------------------------

namespace {

// The shortest decimal that reads back as the same double, without exponent.
void append_shortest(std::string& out, double value) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point, and the
  // smallest need over 320 characters with their leading zeros. 1e-7 comes out as 0.0000001.
  char digits[400];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, end);
}

}  // namespace

// Joins four sources by row position: row r of the spill supplies the name, and reads[r],
// keep_flags[r] and end_support[r] the rest. All must therefore be in spill order. One line is
// written per spill row, retained or not.
Status write_read_decisions(const std::string& spill_path, const std::string& output_path,
                            std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags,
                            std::span<const ReadEndSupport> end_support, const IdMap& transcript_ids) {
  QV_ASSIGN_OR_RETURN(TextWriter out, TextWriter::create(output_path));
  // The appends in the loop below must follow this column order exactly, since nothing else ties a
  // value to its heading.
  QV_TRY(out.write("read_idx\tread_name\tdataset\tchrom\tstrand\tstart\tend\tn_exons\toriginal_transcript_id\t"
                   "final_transcript_id\tretained_for_quantification\tpasses_read_gates\tend_rejection_reason\ttss\t"
                   "tes\ttss_feature\tfrac_a\tinternal_priming\thint_flags\tmax_splice_shift\n"));
  const std::vector<int> columns = {0};  // read_name
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(spill_path, &columns));
  if (reader.schema().empty() || reader.schema()[0].type != ColumnType::Utf8)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column 0 must be the read_name text", spill_path));

  static const ReadEndSupport kNoEnd;
  static const std::string kEmpty;
  // An empty span means that clustering did not run at all, which is told apart below from a read
  // that merely has no label.
  const bool clustering_ran = !end_support.empty();
  uint64_t r = 0;
  std::string line;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> next, reader.next());
    if (!next) break;
    const TableColumn& names = (*next)[0];
    // i restarts with each batch while r runs on through the file, so after a full first batch of
    // 1,024 rows the next row has i = 0 and r = 1024.
    for (size_t i = 0; i < names.length(); ++i, ++r) {
      if (r >= reads.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity,
                               strfmt("spill row {} has no compact read ({} reads)", r, reads.size()));
      const CompactRead& read = reads[r];
      // A read beyond the end of keep_flags counts as not retained.
      const bool retained = r < keep_flags.size() && keep_flags[r] != 0;
      const ReadEndSupport& end = r < end_support.size() ? end_support[r] : kNoEnd;
      line.clear();
      append_decimal(line, static_cast<int64_t>(r));
      line += '\t';
      line += names.strings[i];
      line += '\t';
      line += read.dataset() ? *read.dataset() : kEmpty;
      line += '\t';
      line += read.chromosome() ? *read.chromosome() : kEmpty;
      // Strand value 1 is minus and any other value plus. The literal also carries the tabs on
      // both sides.
      line += read.strand() == 1 ? "\t-\t" : "\t+\t";
      append_decimal(line, read.start_pos());
      line += '\t';
      append_decimal(line, read.end_pos());
      line += '\t';
      append_decimal(line, read.n_exons());
      line += '\t';
      append_decimal(line, read.transcript_id);
      line += '\t';
      // Only a retained read gets a final id, mapped from its original one; for the others the
      // field stays empty but keeps its tabs.
      if (retained) append_decimal(line, map_id(transcript_ids, read.transcript_id));
      line += retained ? "\ttrue\t" : "\tfalse\t";
      line += end.supported ? "true\t" : "false\t";
      // A label takes precedence. Without one the field is empty if clustering ran, and names the
      // disabled clustering if it did not.
      if (end.label) line += *end.label;
      else if (!clustering_ran) line += "clustering_disabled";
      line += '\t';
      // An absent peak leaves an empty field, so it cannot be mistaken for position 0.
      if (end.tss_peak) append_decimal(line, *end.tss_peak);
      line += '\t';
      if (end.tes_peak) append_decimal(line, *end.tes_peak);
      line += '\t';
      if (const char* text = region_label_text(end.tss_feature)) line += text;
      line += '\t';
      if (read.fraction_as()) append_shortest(line, read.fraction_as_value);
      line += read.is_internal_priming() ? "\ttrue\t" : "\tfalse\t";
      append_decimal(line, read.hint_flags);
      line += '\t';
      append_decimal(line, read.max_splice_shift());
      line += '\n';
      QV_TRY(out.write(line));
    }
  }
  // The result of closing is returned, so a failure at this last step still reaches the caller.
  return out.close();
}

}  // namespace quilvane
