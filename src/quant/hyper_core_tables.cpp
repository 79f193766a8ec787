// The four read-hypergraph tables and the `post_hyper_fits` step that
// writes them.
#include <algorithm>
#include <chrono>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "io/parquet_io.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

// The rows go out in slices of one row group each: the file is the one a
// single batch of every row gives (the writer cuts row groups at the same
// rows), without a second copy of the whole table in memory.
template <typename Fill>
Status write_in_row_groups(int fd, const std::string& path, const TableSchema& schema, size_t rows, Fill&& fill) {
  // With no rows the loop writes no slice, but the writer is still opened and closed, so an empty
  // table takes the same path as a full one.
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(fd, path, schema, Compression::Uncompressed));
  const auto slice_rows = static_cast<size_t>(kMaxRowGroupLength);
  for (size_t first = 0; first < rows; first += slice_rows) {
    // Each slice starts from a fresh table, which lets `fill` append or assign without clearing
    // anything first.
    Table slice(schema);
    // `fill` gets absolute row numbers as a half-open range, the last one cut at `rows`: with
    // slices of 100 and 250 rows the ranges are [0, 100), [100, 200) and [200, 250).
    fill(slice, first, std::min(rows, first + slice_rows));
    QV_TRY(writer.write(slice));
  }
  // The row count is dropped, but closing can fail too, and that error has to reach the caller
  // before the staged files are committed.
  QV_ASSIGN_OR_RETURN(uint64_t written, close_table_writer(std::move(writer)));
  (void)written;
  return ok_status();
}

// Row k describes class k, and that position is the class number the read and fit tables refer to.
// Values go in by column position, so the `table[n]` lines must keep the order and types of the
// schema.
Status write_class_table(const ReadHypergraph& hypergraph, const ReadChains& chains, int fd, const std::string& path) {
  const TableSchema schema{{"class", ColumnType::UInt32},    {"chrom", ColumnType::Utf8},
                           {"plus", ColumnType::Boolean},   {"n_introns", ColumnType::Int32},
                           {"chain", ColumnType::UInt32},   {"five", ColumnType::Int64},
                           {"three", ColumnType::Int64},    {"tail", ColumnType::Boolean},
                           {"cap", ColumnType::Boolean},    {"weight", ColumnType::Float64}};
  return write_in_row_groups(fd, path, schema, hypergraph.classes.size(), [&](Table& table, size_t first, size_t last) {
    for (TableColumn& column : table.columns) column.reserve(last - first);
    for (size_t k = first; k < last; ++k) {
      const ReadClass& read_class = hypergraph.classes[k];
      table[0].append_uint32(static_cast<uint32_t>(k));
      table[1].append_string(hypergraph.index.chromosomes[read_class.chromosome]);
      table[2].append_bool(read_class.plus);
      // The intron count is not stored in the class: it is the length of the chain its id points
      // to, so `chains` must be the set the hypergraph's chain ids index.
      table[3].append_int32(static_cast<int32_t>(chains.chain(read_class.chain).size()));
      table[4].append_uint32(read_class.chain);
      table[5].append(read_class.five);
      table[6].append(read_class.three);
      table[7].append_bool(read_class.tail);
      table[8].append_bool(read_class.cap);
      table[9].append_float64(read_class.weight);
    }
  });
}

// Row i holds the class of read i. The file has no read column, so the order of `class_of_read` is
// the only link back to the reads and must not change here.
Status write_read_table(const ReadHypergraph& hypergraph, int fd, const std::string& path) {
  const TableSchema schema{{"class", ColumnType::UInt32}};
  const std::vector<uint32_t>& classes = hypergraph.class_of_read;
  return write_in_row_groups(fd, path, schema, classes.size(), [&](Table& table, size_t first, size_t last) {
    // The slice's range is copied straight into the column's vector in one go instead of value by
    // value; this relies on the column being UInt32.
    table[0].uint32s.assign(classes.begin() + static_cast<ptrdiff_t>(first),
                            classes.begin() + static_cast<ptrdiff_t>(last));
  });
}

Status write_model_table(const ReadHypergraph& hypergraph, int fd, const std::string& path) {
  const TableSchema schema{{"model", ColumnType::Int64},
                           {"gene", ColumnType::Int64},
                           {"n_exons", ColumnType::Int32},
                           {"length", ColumnType::Int64},
                           {"reads", ColumnType::UInt32}};
  return write_in_row_groups(fd, path, schema, hypergraph.models.size(), [&](Table& table, size_t first, size_t last) {
    for (size_t m = first; m < last; ++m) {
      const CandidateModel& model = hypergraph.models[m];
      table[0].append(model.transcript_id);
      table[1].append(model.gene_id);
      table[2].append_int32(static_cast<int32_t>(model.exons.size()));
      table[3].append(model.length);
      table[4].append_uint32(model.reads);
    }
  });
}

// Writes one row per pair of class and fitting model, in class order; a class without fits leaves
// no row. Batches are cut by number of classes, not rows, so their row counts vary with the fits
// per class.
Status write_fit_table(const ReadHypergraph& hypergraph, int fd, const std::string& path) {
  const TableSchema schema{{"class", ColumnType::UInt32},
                           {"model", ColumnType::Int64},
                           {"shift", ColumnType::Int32},
                           {"off5", ColumnType::Int32},
                           {"off3", ColumnType::Int32}};
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(fd, path, schema, Compression::Uncompressed));
  // One batch serves all ranges, and clearing its vectors normally keeps their capacity for the
  // next range. Only the three vectors the schema's types use are cleared: a column of another
  // type would need its own clear, or earlier rows would be written again.
  Table batch(schema);
  for (const auto& [first, last] : fit_batch_ranges(hypergraph.classes.size())) {
    for (TableColumn& column : batch.columns) {
      column.uint32s.clear();
      column.int64s.clear();
      column.int32s.clear();
    }
    for (size_t k = first; k < last; ++k)
      for (const ClassFit& fit : hypergraph.class_fits(k)) {
        batch[0].append_uint32(static_cast<uint32_t>(k));
        // `fit.model` is an index into `models`; the file stores the transcript id instead, which
        // matches the `model` column of the model table.
        batch[1].append(hypergraph.models[fit.model].transcript_id);
        batch[2].append_int32(fit.shift);
        batch[3].append_int32(fit.off5);
        batch[4].append_int32(fit.off3);
      }
    QV_TRY(writer.write(batch));
  }
  QV_ASSIGN_OR_RETURN(uint64_t rows, close_table_writer(std::move(writer)));
  (void)rows;
  return ok_status();
}

}  // namespace

// Replaces the extension of the last path component, or appends when there is none. With
// "classes.parquet", "out/fits.parquet" gives "out/fits.classes.parquet". A dot in a directory
// name or at the start of the file name does not count: "run.1/fits" gives
// "run.1/fits.classes.parquet", and "out/.fits" gives "out/.fits.classes.parquet".
std::string companion_path(const std::string& out_path, std::string_view companion) {
  const size_t slash = out_path.rfind('/');
  const size_t component = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = out_path.rfind('.');
  if (dot != std::string::npos && dot > component) return out_path.substr(0, dot + 1) + std::string(companion);
  return out_path + "." + std::string(companion);
}

// Splits the class numbers into consecutive half-open ranges: 10 classes at 4 per batch give (0,
// 4), (4, 8) and (8, 10), and no classes give an empty list. `per_batch` must be at least 1, as
// the loop advances by it.
std::vector<std::pair<size_t, size_t>> fit_batch_ranges(size_t classes, size_t per_batch) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t first = 0; first < classes; first += per_batch)
    ranges.emplace_back(first, std::min(classes, first + per_batch));
  return ranges;
}

// For callers without a staging set of their own: the checked outputs move into a local one, which
// lives just for this write.
Result<uint64_t> write_hyper_fits(const ReadHypergraph& hypergraph, const std::string& out_path,
                                  const ReadChains& chains, CheckedOutputs checked) {
  ReplacingFiles staged;
  QV_TRY(staged.take_resolutions(std::move(checked)));
  return write_hyper_fits(hypergraph, out_path, chains, staged);
}

Result<uint64_t> write_hyper_fits(const ReadHypergraph& hypergraph, const std::string& out_path,
                                  const ReadChains& chains, ReplacingFiles& staged) {
  // The four tables are written beside their places and renamed over them
  // together: a failed or killed write leaves the earlier four as they were.
  const std::string classes = companion_path(out_path, "classes.parquet");
  const std::string reads = companion_path(out_path, "reads.parquet");
  const std::string models = companion_path(out_path, "models.parquet");
  // All four places are staged before a row is written, so a path that cannot be staged ends the
  // step early.
  QV_ASSIGN_OR_RETURN(const int classes_fd, staged.add(classes));
  QV_ASSIGN_OR_RETURN(const int reads_fd, staged.add(reads));
  QV_ASSIGN_OR_RETURN(const int fits_fd, staged.add(out_path));
  QV_ASSIGN_OR_RETURN(const int models_fd, staged.add(models));
  QV_TRY(write_class_table(hypergraph, chains, classes_fd, classes));
  QV_TRY(write_read_table(hypergraph, reads_fd, reads));
  QV_TRY(write_fit_table(hypergraph, fits_fd, out_path));
  QV_TRY(write_model_table(hypergraph, models_fd, models));
  // Every earlier error returns before this point, so the renames start only once all four tables
  // are written and closed.
  QV_TRY(staged.commit());
  return static_cast<uint64_t>(hypergraph.fits.size());
}

Result<HyperFitCounts> post_hyper_fits(const PostDB& db, const std::string& out_path, const FitParams& params) {
  if (params.end_bin < 1) return CoreError::make(ErrorKind::Configuration, "end_bin must be at least 1");
  // Four Parquet tables, three of them named after the fits' table.
  const std::vector<std::string> tables{out_path, companion_path(out_path, "classes.parquet"),
                                        companion_path(out_path, "reads.parquet"),
                                        companion_path(out_path, "models.parquet")};
  // The outputs are checked before the reads are loaded and fitted, so an unusable path fails
  // before the long work.
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked,
                      check_step_outputs(db, tables, {},
                                         OutputDemands{.parquet = tables,
                                                       .with_side_files = std::span(tables).first(1)}));
  auto started = std::chrono::steady_clock::now();
  // Each call returns the time since the previous one and restarts the clock. The calls below that
  // ignore the result are there for the restart, so the logged time covers just locking and
  // writing.
  auto milliseconds = [&] {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    started = now;
    return elapsed;
  };
  QV_ASSIGN_OR_RETURN(KeptReadFits kept, kept_read_fits(db));
  const std::optional<ReadChains>& chains = kept.chains();
  // Without chains the step succeeds with zero counts and stages nothing, leaving earlier tables
  // in place.
  if (!chains) return HyperFitCounts{};
  milliseconds();
  // Read i of the database and row i of the file must be the same read; a
  // file rewritten since the load would pair chains with other reads.
  if (chains->read_chain.size() != db.observed_reads.size())
    return CoreError::make(ErrorKind::DatabaseIntegrity,
                           strfmt("observed.parquet holds {} rows, the run database {} observed reads",
                                  chains->read_chain.size(), db.observed_reads.size()));
  QV_ASSIGN_OR_RETURN(const ReadHypergraph* fitted, kept.hypergraph(db, params));
  const ReadHypergraph& hypergraph = *fitted;
  milliseconds();
  ReplacingFiles staged;
  // The locks go into the same `staged` set that the write then fills and commits, hence the
  // overload taking it by reference.
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_ASSIGN_OR_RETURN(uint64_t fits, write_hyper_fits(hypergraph, out_path, *chains, staged));
  log_debug("[Post] Read hypergraph: tables written in {} ms", milliseconds());
  HyperFitCounts counts;
  counts.classes = hypergraph.classes.size();
  counts.fits = fits;
  // The fits of class k lie between offsets k and k + 1, so there is one more offset than classes.
  // Offsets 0, 2, 2, 5 mean three classes, of which the first and last have fits.
  for (size_t k = 0; k < hypergraph.classes.size(); ++k)
    if (hypergraph.fit_offsets[k + 1] > hypergraph.fit_offsets[k]) ++counts.classes_with_fit;
  return counts;
}

}  // namespace quilvane
