// The observed-read spill: written in record batches as the passes go, then
// streamed into the final observed table and the read-decision table.
#include "io/observed_spill.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "core/hash_maps.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/parquet_arrow.h"

namespace quilvane {

namespace {

// Moves observed rows through a spill file. Rows go out in bounded batches, and afterwards two
// independent passes read the spill back: one rebuilds it slice by slice into the final Parquet
// table, the other writes a line of tab-separated text per row. Both passes join by position: row
// r of the spill belongs to entry r of the keep flags, the compact reads and the end support, so
// the spill must hold its rows in the order of those lists. The first pass checks the column types
// up front, and its later casts rely on that check.
void append_decimal(std::string& out, int64_t value) {
  char digits[24];
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the 24-byte buffer cannot
  // run out and the error code needs no test. to_chars writes no terminating zero; the end pointer
  // marks the length.
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

Status spill_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows, size_t batch_rows) {
  // A zero batch size would make every take zero and the loop would never advance, so it falls
  // back to the default.
  if (batch_rows == 0) batch_rows = kSpillBatchRows;
  for (size_t done = 0; done < rows.size();) {
    // The last batch takes what is left: 2,500,000 rows at 1,000,000 a batch go out as 1,000,000,
    // 1,000,000 and 500,000. An empty span never enters the loop and writes nothing.
    const size_t take = std::min(batch_rows, rows.size() - done);
    QV_TRY(append_observed_rows(writer, rows.subspan(done, take)));
    done += take;
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// The final observed table from the spill
// ---------------------------------------------------------------------------

namespace {

// Columns of observed_schema() that the final table rewrites.
enum : int {
  // These are zero-based positions in observed_schema(), so inserting, removing or moving a column
  // there means renumbering here. The other columns are not listed because their values pass
  // through.
  kObsGeneId = 2, kObsTranscriptId = 3, kObsStartVertex = 10, kObsEndVertex = 11, kObsStartExon = 12,
  kObsEndExon = 13, kObsStartSupport = 19, kObsEndSupport = 20, kObsTssSite = 25, kObsTssFeature = 26,
  kObsPolyaSite = 27, kObsPolyaFeature = 28, kObsPolyaSignal = 29, kObsClusterSupported = 30,
};

// Compares column count and types by position; the column names only serve the error message. The
// count has to be settled first, because the loop indexes both schemas with the same c.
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

// The rows of a slice that go to the table: their indexes in the slice.
using KeptRows = std::span<const int64_t>;

// Fills a 64-bit column straight into its buffer. The callback receives the row's index in the
// slice, not its place in the output: with kept rows {1, 4}, out[0] is value(1) and out[1] is
// value(4).
Result<std::shared_ptr<arrow::Array>> int64_column(KeptRows kept, const std::function<int64_t(int64_t)>& value) {
  const auto rows = static_cast<int64_t>(kept.size());
  auto allocated = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(int64_t)));
  if (!allocated.ok()) return arrow_error(allocated.status());
  std::shared_ptr<arrow::Buffer> buffer = std::move(allocated).ValueUnsafe();
  auto* out = reinterpret_cast<int64_t*>(buffer->mutable_data());
  for (size_t i = 0; i < kept.size(); ++i) out[i] = value(kept[i]);
  // No validity bitmap and a null count of 0 declare every value present, so this suits only
  // columns that have a value for each kept row.
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows, {nullptr, buffer}, 0));
}

template <typename Builder>
Result<std::shared_ptr<arrow::Array>> finish_column(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  QV_ARROW_OK(builder.Finish(&array));
  return array;
}

// ArrayType has to match the column's real type, since the cast is unchecked; take_rows picks it
// from the type id. Nulls are carried over as nulls.
template <typename ArrayType, typename Builder>
Result<std::shared_ptr<arrow::Array>> take_values(const arrow::Array& from, KeptRows kept) {
  const auto& values = static_cast<const ArrayType&>(from);
  Builder builder;
  // The unsafe appends below do not check capacity, so a slot for each kept row must be reserved
  // first.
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
      // Text needs two reservations before the unsafe appends: one slot per row and the total of
      // the text bytes. This first loop adds up the bytes of the kept rows only.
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
  // Runs before the output is opened, so a spill with the wrong layout fails without creating or
  // truncating the output file.
  QV_TRY(check_spill_schema(spill_path, spill_columns));
  std::unique_ptr<arrow::RecordBatchReader> batches;
  {
    // All row groups are requested in ascending order, because the position counter below equates
    // the order of reading with the row number in the spill.
    std::vector<int> row_groups(static_cast<size_t>(reader->num_row_groups()));
    for (size_t g = 0; g < row_groups.size(); ++g) row_groups[g] = static_cast<int>(g);
    auto opened = reader->GetRecordBatchReader(row_groups);
    if (!opened.ok()) return parquet_error(opened.status(), spill_path);
    batches = std::move(opened).ValueUnsafe();
  }
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(output_path, observed_schema()));
  // This pointer borrows from the writer and is used only until the writer is moved into the
  // closing call.
  StreamedTableWriter::Impl* out = writer.impl();

  const DenseIdMap& vertex_ids = renumbering.vertex_ids;
  const DenseIdMap& edge_ids = renumbering.edge_ids;
  const DenseIdMap& gene_ids = renumbering.gene_ids;
  const DenseIdMap& transcript_ids = renumbering.transcript_ids;
  WorkerPool& pool = global_pool();

  // Counts every spill row seen, dropped ones included. After one full slice of 65536 rows the
  // next slice has first = 65536, and its row 3 is looked up at 65539 in the flags, reads and end
  // support.
  uint64_t position = 0;
  std::vector<int64_t> kept_rows;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status read = batches->ReadNext(&batch); !read.ok()) return arrow_error(read, spill_path);
    if (!batch) break;
    const int64_t rows = batch->num_rows();
    const uint64_t first = position;
    // Advanced before any row is filtered, so that a slice skipped for having no kept rows still
    // counts towards the positions of later slices.
    position += static_cast<uint64_t>(rows);

    kept_rows.clear();
    for (int64_t r = 0; r < rows; ++r) {
      const uint64_t at = first + static_cast<uint64_t>(r);
      // A row beyond the end of the flags counts as dropped. The test for a compact read comes
      // after this one, so a dropped row needs none.
      if (at >= keep_flags.size() || keep_flags[at] == 0) continue;
      if (at >= reads.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity,
                               strfmt("observed row {} has no compact read ({} reads)", at, reads.size()));
      kept_rows.push_back(r);
    }
    if (kept_rows.empty()) continue;
    // A view into kept_rows, which is refilled for the next slice; the column tasks must be
    // finished before that happens.
    const KeptRows kept = kept_rows;
    const auto kept_count = static_cast<int64_t>(kept.size());

    // Called with kept rows only, whose positions were checked against reads.size() above, so the
    // index needs no second check.
    auto read_at = [&](int64_t r) -> const CompactRead& { return reads[first + static_cast<uint64_t>(r)]; };
    auto end_at = [&](int64_t r) -> const ReadEndSupport& {
      const uint64_t at = first + static_cast<uint64_t>(r);
      return at < end_support.size() ? end_support[at] : default_end;
    };
    // Translates ids held in the spill's own column. The cast to a 64-bit array is sound because
    // the schema check has fixed the type at each position.
    auto mapped_column = [&](int column, const DenseIdMap& map) {
      const auto& values = static_cast<const arrow::Int64Array&>(*batch->column(column));
      return int64_column(kept, [&](int64_t r) { return map_id(map, values.Value(r)); });
    };
    // The member pointer lets one body serve both the start and the end peak. A read without a
    // peak gets null, which keeps it apart from a site at position 0.
    auto site_column = [&](std::optional<int64_t> ReadEndSupport::*member) -> Result<std::shared_ptr<arrow::Array>> {
      arrow::Int64Builder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      for (int64_t r : kept) {
        const std::optional<int64_t>& site = end_at(r).*member;
        if (site) builder.UnsafeAppend(*site); else builder.UnsafeAppendNull();
      }
      return finish_column(builder);
    };
    // Writes the same peak as site_column, but as decimal text. Only slots are reserved, not text
    // bytes, so it uses the checked appends, which grow the data buffer when needed.
    auto support_column = [&](std::optional<int64_t> ReadEndSupport::*member) -> Result<std::shared_ptr<arrow::Array>> {
      arrow::StringBuilder builder;
      QV_ARROW_OK(builder.Reserve(kept_count));
      // Local to the call, since the start and end support columns may be built at the same time
      // on different threads.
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
    // A code for which region_label_text gives no text becomes null instead of an empty string.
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
    // Pairs each rewritten column with the function that builds it, so that the pool can run them
    // in any order. The functions hold references to this slice's locals and must not outlive the
    // iteration. Gene and transcript ids start from the compact read and replace what the spill
    // held, while vertex and exon ids start from the spilled values.
    std::vector<std::pair<int, Build>> columns = {
        {kObsGeneId,
         [&] { return int64_column(kept, [&](int64_t r) { return map_id(gene_ids, read_at(r).gene_id); }); }},
        {kObsTranscriptId,
         [&] {
           return int64_column(kept, [&](int64_t r) { return map_id(transcript_ids, read_at(r).transcript_id); });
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
    // Starts from the arrays as read. When the whole slice is kept, the columns not rewritten stay
    // these same arrays and no rows are copied.
    arrow::ArrayVector arrays = batch->columns();
    // Once a row is dropped every column has to shrink, or the lengths would disagree. The 22
    // columns outside the rewritten 14 then get a task of their own, making 36 in all.
    if (kept_count < rows) {
      std::vector<bool> replaced(arrays.size(), false);
      for (const auto& entry : columns) replaced[static_cast<size_t>(entry.first)] = true;
      // The index and the view are captured by value because c changes with the loop. The arrays
      // are captured by reference, so none may be overwritten until all tasks are done.
      for (size_t c = 0; c < arrays.size(); ++c)
        if (!replaced[c]) columns.emplace_back(static_cast<int>(c), [&arrays, c, kept] { return take_rows(arrays[c], kept); });
    }
    // One slot per task: each task writes only its own entry, so no lock is needed. The null array
    // is just a starting value.
    std::vector<Result<std::shared_ptr<arrow::Array>>> built(columns.size(), std::shared_ptr<arrow::Array>());
    pool.parallel_for(0, columns.size(), 1, [&](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) built[c] = columns[c].second();
    });
    // Back on the calling thread, the results replace their columns. Errors are examined in list
    // order, so which one is reported does not depend on which task finished first.
    for (size_t c = 0; c < columns.size(); ++c) {
      if (!built[c].ok()) return built[c].error();
      arrays[static_cast<size_t>(columns[c].first)] = std::move(built[c]).value();
    }
    // Uses the writer's Arrow schema, not the spill's, so the batch matches the table being
    // written. Validate then checks the lengths and types of the columns against it.
    std::shared_ptr<arrow::RecordBatch> rebuilt =
        arrow::RecordBatch::Make(out->arrow_schema, kept_count, std::move(arrays));
    QV_ARROW_OK(rebuilt->Validate());
    QV_TRY(out->write_batch(*rebuilt));
  }
  // Reached also when no row was kept; the table is then closed without a batch having been
  // written.
  return close_table_writer(std::move(writer));
}

// ---------------------------------------------------------------------------
// Read decisions
// ---------------------------------------------------------------------------

namespace {

// The shortest decimal that reads back as the same double, without exponent.
void append_shortest(std::string& out, double value) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point, and the
  // smallest, near 5e-324, need 324 places after it. Both fit in 400 characters with sign and
  // point.
  char digits[400];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, end);
}

}  // namespace

Status write_read_decisions(const std::string& spill_path, const std::string& output_path,
                            std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags,
                            std::span<const ReadEndSupport> end_support, const DenseIdMap& transcript_ids) {
  QV_ASSIGN_OR_RETURN(TextWriter out, TextWriter::create(output_path));
  QV_TRY(out.write("read_idx\tread_name\tdataset\tchrom\tstrand\tstart\tend\tn_exons\toriginal_transcript_id\t"
                   "final_transcript_id\tretained_for_quantification\tpasses_read_gates\tend_rejection_reason\ttss\t"
                   "tes\ttss_feature\tfrac_a\tinternal_priming\thint_flags\tmax_splice_shift\n"));
  // Only the read name is decoded from the spill. The other fields come from the lists in memory,
  // matched by row number.
  const std::vector<int> columns = {0};  // read_name
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(spill_path, &columns));
  // With a single column selected, index 0 here refers to the reader's reduced schema.
  if (reader.schema().empty() || reader.schema()[0].type != ColumnType::Utf8)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column 0 must be the read_name text", spill_path));

  static const ReadEndSupport kNoEnd;
  static const std::string kEmpty;
  // An empty list means there is no end support for the whole run, which the rejection column
  // reports differently from a read that merely has no label.
  const bool clustering_ran = !end_support.empty();
  uint64_t r = 0;
  std::string line;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> next, reader.next());
    if (!next) break;
    const TableColumn& names = (*next)[0];
    // i restarts with each table the reader returns, while r runs on through the whole spill and
    // is also the read_idx written out.
    for (size_t i = 0; i < names.length(); ++i, ++r) {
      // Every row needs its compact read here, retained or not, because dropped rows get a line
      // too. Lines already written stay in the output when this fails.
      if (r >= reads.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity,
                               strfmt("spill row {} has no compact read ({} reads)", r, reads.size()));
      const CompactRead& read = reads[r];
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
      line += read.strand() == 1 ? "\t-\t" : "\t+\t";
      append_decimal(line, read.start_pos());
      line += '\t';
      append_decimal(line, read.end_pos());
      line += '\t';
      append_decimal(line, read.n_exons());
      line += '\t';
      append_decimal(line, read.transcript_id);
      line += '\t';
      // The final id is filled in only for retained reads. With original id 7 mapped to 3, a
      // retained read gives 7, 3, true, and a dropped one gives 7, an empty field, false.
      if (retained) append_decimal(line, map_id(transcript_ids, read.transcript_id));
      line += retained ? "\ttrue\t" : "\tfalse\t";
      line += end.supported ? "true\t" : "false\t";
      // A label of the read's own comes first; without one the field says clustering_disabled if
      // the end support list was empty, and otherwise stays blank.
      if (end.label) line += *end.label;
      else if (!clustering_ran) line += "clustering_disabled";
      line += '\t';
      if (end.tss_peak) append_decimal(line, *end.tss_peak);
      line += '\t';
      if (end.tes_peak) append_decimal(line, *end.tes_peak);
      line += '\t';
      if (const char* text = region_label_text(end.tss_feature)) line += text;
      line += '\t';
      // The value is read only when the read reports having one; otherwise the field stays empty,
      // so an absent fraction is not mistaken for 0.
      if (read.fraction_as()) append_shortest(line, read.fraction_as_value);
      line += read.is_internal_priming() ? "\ttrue\t" : "\tfalse\t";
      append_decimal(line, read.hint_flags);
      line += '\t';
      append_decimal(line, read.max_splice_shift());
      line += '\n';
      QV_TRY(out.write(line));
    }
  }
  // Closing can fail as well, so its status becomes the result of the whole pass.
  return out.close();
}

}  // namespace quilvane
