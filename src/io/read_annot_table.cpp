// The read-annotation rows built straight into the columnar form, their
// columns side by side on the pool.
#include "io/read_annot_table.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "core/strfmt.h"
#include "io/parquet_arrow.h"

namespace quilvane {

// The order is binding: position i here is case i in read_annot_column, so fraction_As at 18 is
// built by case 18. Adding or moving a column means changing both, along with
// kReadAnnotColumnCount. The first 18 columns may not be null, the other 12 may.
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

// Fills an Impl step by step and wraps it in a writer only when all steps succeed, so a caller
// gets an open writer or an error. The schema kept in it is what append_read_annot_rows later
// compares.
Result<StreamedTableWriter> open_read_annot_writer(int fd, const std::string& path) {
  auto impl = std::make_unique<StreamedTableWriter::Impl>();
  impl->path = path;
  impl->schema = read_annot_schema();
  // Converted once and kept, so the file writer and every later batch share the same Arrow schema
  // object.
  impl->arrow_schema = arrow_schema(impl->schema);
  QV_ASSIGN_OR_RETURN(impl->sink, open_output_file(fd, path));
  // Thirty columns encoded one after another would bound the whole step by
  // one core; the bytes written do not depend on the threads.
  auto properties = parquet::ArrowWriterProperties::Builder()
                        .store_schema()
                        ->disable_compliant_nested_types()
                        ->set_use_threads(true)
                        ->build();
  // The stored Arrow schema lets a reader restore the Arrow types. The nested-type setting
  // concerns the naming of list elements and has no effect on this schema, which has no list
  // column.
  auto writer = parquet::arrow::FileWriter::Open(*impl->arrow_schema, arrow::default_memory_pool(), impl->sink,
                                                 writer_properties(Compression::Zstd), properties);
  if (!writer.ok()) return parquet_error(writer.status(), path);
  impl->writer = std::move(writer).ValueUnsafe();
  return StreamedTableWriter(std::move(impl));
}

namespace {

// One column of a batch, built on its own: the columns of a chunk are built
// side by side on the pool, each by one worker.
using ArrayResult = Result<std::shared_ptr<arrow::Array>>;

// Completes any Arrow builder and turns its status into an error result, so both array functions
// end the same way.
template <typename Builder>
ArrayResult finish_array(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  QV_ARROW_OK(builder.Finish(&array));
  return array;
}

// `text(row)` gives the row's std::optional<std::string_view> (nullopt: null).
template <typename Text>
ArrayResult text_array(std::span<const ReadAnnotRow> rows, Text text) {
  // A first pass adds up the bytes so that the second can append without checks. text is therefore
  // called twice per row and must give the same answer both times, or the unchecked appends would
  // run past the reserved space.
  int64_t bytes = 0;
  for (const ReadAnnotRow& row : rows)
    if (auto value = text(row)) bytes += static_cast<int64_t>(value->size());
  // A utf8 array addresses its bytes with 32-bit offsets, at most 2147483647. One million rows of
  // 3000 bytes come to 3000000000 and are refused, so callers must pass rows in slices small
  // enough for their longest text column.
  if (bytes > std::numeric_limits<int32_t>::max())
    return CoreError::make(ErrorKind::Arrow, strfmt("{} bytes of text exceed the capacity of one utf8 array", bytes));
  arrow::StringBuilder builder;
  QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(rows.size())));
  QV_ARROW_OK(builder.ReserveData(bytes));
  for (const ReadAnnotRow& row : rows) {
    // The narrowing of the length cannot lose anything, since even the sum of all lengths fits in
    // 32 bits.
    if (auto value = text(row)) builder.UnsafeAppend(value->data(), static_cast<int32_t>(value->size()));
    else builder.UnsafeAppendNull();
  }
  return finish_array(builder);
}

// `value(row)` gives the row's std::optional of the builder's value type.
template <typename Builder, typename Value>
ArrayResult number_array(std::span<const ReadAnnotRow> rows, Value value) {
  // Values have a fixed width, so reserving one slot per row is enough for the unchecked appends,
  // and no counting pass is needed.
  Builder builder;
  QV_ARROW_OK(builder.Reserve(static_cast<int64_t>(rows.size())));
  for (const ReadAnnotRow& row : rows) {
    if (auto v = value(row)) builder.UnsafeAppend(*v);
    else builder.UnsafeAppendNull();
  }
  return finish_array(builder);
}

using View = std::optional<std::string_view>;

// Builds the column whose position in read_annot_schema() is the given number. Several calls run
// at once on the pool over the same rows, names and texts, so the lambdas must only read them.
// Wrapping a text in View makes it present even when empty, so the required text columns write ""
// and not null.
ArrayResult read_annot_column(size_t column, std::span<const ReadAnnotRow> rows, std::span<const std::string> names,
                              std::string_view genome_build, const TextTable& texts) {
  auto text_of = [&texts](uint32_t id) { return texts.optional_text(id); };
  // Keeps the low 32 bits for the Int32 columns: values up to 2147483647 pass unchanged, and
  // 2147483648 would come out as -2147483648.
  auto low32 = [](int64_t value) { return std::optional<int32_t>(static_cast<int32_t>(value)); };
  switch (column) {
    // The index is not checked here; read_annot_rows_to_batch has tested every row beforehand.
    case 0: return text_array(rows, [&](const ReadAnnotRow& r) { return View(names[r.name_index]); });
    case 1: return text_array(rows, [&](const ReadAnnotRow& r) { return View(texts.text(r.read->dataset)); });
    // The same text is repeated for each row and counts fully towards the byte limit: 6 characters
    // over 1000000 rows take 6000000 bytes.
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
        // A row without a fraction stays null; a present one is narrowed to the column's Float32.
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
        // cluster_supported() decides only whether the cell has a value; the value written is the
        // row's end_supported. A null thus stays distinct from false.
        return r.read->cluster_supported() ? std::optional<bool>(r.end_supported) : std::nullopt;
      });
    // Stands for column 29, the last one, and would also catch any higher number. A polya_length()
    // that is present wins, even if it is 0; otherwise polya_softclip() is used, and the cell is
    // null when that is absent too.
    default:
      return number_array<arrow::Int64Builder>(rows, [](const ReadAnnotRow& r) {
        auto length = r.read->polya_length();
        return length ? length : r.read->polya_softclip();
      });
  }
}

// Checks the rows, builds the columns in parallel, then joins them in schema order. An empty span
// of rows gives a batch of empty columns.
Result<std::shared_ptr<arrow::RecordBatch>> read_annot_rows_to_batch(std::span<const ReadAnnotRow> rows,
                                                                     std::span<const std::string> names,
                                                                     std::string_view genome_build,
                                                                     const TextTable& texts,
                                                                     const std::shared_ptr<arrow::Schema>& schema) {
  // Done once up front, because the workers index names without a test of their own.
  for (const ReadAnnotRow& row : rows)
    if (row.name_index >= names.size())
      return CoreError::make(ErrorKind::Arrow, strfmt("row names read {} of {} names", row.name_index, names.size()));
  // One slot per column, and each slot is written by one worker, so no lock is needed. The
  // optional lets the slots exist before there is a result to put in them.
  std::vector<std::optional<ArrayResult>> columns(kReadAnnotColumnCount);
  // A grain of 1 lets each column be handed out separately, which matters because long text
  // columns cost far more than numeric ones.
  global_pool().parallel_for(0, kReadAnnotColumnCount, 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) columns[c] = read_annot_column(c, rows, names, genome_build, texts);
  });
  arrow::ArrayVector arrays;
  arrays.reserve(kReadAnnotColumnCount);
  for (std::optional<ArrayResult>& column : columns) {
    // Slots are looked at in column order, so when several columns fail the lowest one is
    // reported, whichever worker finished first.
    if (!column->ok()) return std::move(*column).error();
    arrays.push_back(std::move(column->value()));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(arrays));
  // Make takes the arrays as given; Validate compares their lengths and types with the schema. It
  // would catch a case that builds the wrong type, but not two text columns swapped with each
  // other.
  QV_ARROW_OK(batch->Validate());
  return batch;
}

}  // namespace

Status append_read_annot_rows(StreamedTableWriter& writer, std::span<const ReadAnnotRow> rows,
                              std::span<const std::string> names, std::string_view genome_build,
                              const TextTable& texts) {
  // Has to come first, as the lines below go through writer.impl().
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  // The writer may have been opened for another table, and the cases of read_annot_column fit this
  // one schema only.
  if (writer.impl()->schema != read_annot_schema())
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("read-annotation rows do not match the schema of {}", writer.impl()->path));
  // Nothing is written unless the whole batch was built, so a failing column leaves the file as it
  // was before the call.
  QV_ASSIGN_OR_RETURN(auto batch,
                      read_annot_rows_to_batch(rows, names, genome_build, texts, writer.impl()->arrow_schema));
  return writer.impl()->write_batch(*batch);
}

}  // namespace quilvane
