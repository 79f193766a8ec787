// The table I/O layer: a plain,
// column-oriented table model, the Parquet writers with the system's fixed
// writer settings, the Parquet readers, the annotation-directory readers and
// the schemas and row builders of the model, hyperedge and annotation tables.
//
// No Arrow or Parquet type appears here: the columnar library lives only in
// parquet_io*.cpp. Everything crossing this header is a plain C++ value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/json_io.h"

namespace quilvane {

struct ReadAnnotRow;
class TextTable;

// ---------------------------------------------------------------------------
// Table model
// ---------------------------------------------------------------------------

// Column types of the Parquet tables (Overview, Shared types).
enum class ColumnType : uint8_t {
  Int64,      // 64-bit signed integer
  Int32,      // 32-bit signed integer
  Float64,    // 64-bit float
  Boolean,    // boolean
  Utf8,       // UTF-8 string
  ListInt64,  // list of 64-bit signed integers; element field "item", int64, nullable
  UInt32,     // 32-bit unsigned integer (tables of later subsystems)
  UInt64,     // 64-bit unsigned integer (tables of later subsystems)
  ListUtf8,   // list of UTF-8 strings; element field "item", utf8, nullable (written, not read)
  Float32,    // 32-bit float
};

const char* column_type_name(ColumnType type);

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool nullable = false;

  bool operator==(const ColumnSpec&) const = default;
};

// A table's schema: its columns in order. Tables carry no schema metadata.
using TableSchema = std::vector<ColumnSpec>;

// One column: its spec and one plain vector of values. Only the vector that
// matches `type` is used:
//   Int64 -> int64s, Int32 -> int32s, Float64 -> float64s, Float32 -> float32s,
//   Boolean -> bools (0 or 1), Utf8 -> strings, UInt32 -> uint32s, UInt64 -> uint64s,
//   ListInt64 -> list_offsets (rows + 1 entries, first 0) and list_values
//   (row r holds list_values[list_offsets[r] .. list_offsets[r + 1])),
//   ListUtf8 -> list_offsets and list_strings the same way.
// Validity: `validity` empty means every row holds a value; otherwise it has
// one entry per row, 0 for null. A null row still holds a placeholder in the
// value vector (0, false, "" or an empty list). Only nullable columns may hold
// nulls (a writer refuses others with the `Arrow` kind).
struct TableColumn {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool nullable = false;

  std::vector<int64_t> int64s;
  std::vector<int32_t> int32s;
  std::vector<double> float64s;
  std::vector<float> float32s;
  std::vector<uint8_t> bools;
  std::vector<std::string> strings;
  std::vector<uint32_t> uint32s;
  std::vector<uint64_t> uint64s;
  std::vector<int64_t> list_offsets;  // kept at {0} by the constructor for ListInt64
  std::vector<int64_t> list_values;
  std::vector<std::string> list_strings;
  std::vector<uint8_t> validity;

  TableColumn() = default;
  TableColumn(std::string column_name, ColumnType column_type, bool column_nullable = false);
  explicit TableColumn(const ColumnSpec& spec) : TableColumn(spec.name, spec.type, spec.nullable) {}

  ColumnSpec spec() const { return {name, type, nullable}; }
  // Number of rows of the column (the length of its value vector).
  size_t length() const;
  // Reserves room for `rows` rows in the value vector (and list offsets).
  void reserve(size_t rows);

  bool is_valid(size_t row) const { return validity.empty() || validity[row] != 0; }
  bool is_null(size_t row) const { return !is_valid(row); }
  bool has_nulls() const;

  // Appenders (the type must match the column's type).
  void append(int64_t value) { int64s.push_back(value); mark_valid(); }
  void append_int32(int32_t value) { int32s.push_back(value); mark_valid(); }
  void append_float64(double value) { float64s.push_back(value); mark_valid(); }
  void append_float32(float value) { float32s.push_back(value); mark_valid(); }
  void append_bool(bool value) { bools.push_back(value ? 1 : 0); mark_valid(); }
  void append_string(std::string_view value) { strings.emplace_back(value); mark_valid(); }
  void append_uint32(uint32_t value) { uint32s.push_back(value); mark_valid(); }
  void append_uint64(uint64_t value) { uint64s.push_back(value); mark_valid(); }
  void append_list(std::span<const int64_t> values);
  void append_string_list(std::span<const std::string> values);
  // Appends a null (a placeholder value of the column's type plus a 0 in `validity`).
  void append_null();
  template <typename T>
  void append_optional_string(const std::optional<T>& value) {
    if (value) append_string(*value); else append_null();
  }

  // Row r of a ListInt64 column.
  std::span<const int64_t> list_at(size_t row) const {
    return {list_values.data() + list_offsets[row], static_cast<size_t>(list_offsets[row + 1] - list_offsets[row])};
  }

 private:
  void mark_valid() { if (!validity.empty()) validity.push_back(1); }
};

// A table (or one record batch of a table): its columns in schema order, all
// of the same length.
struct Table {
  std::vector<TableColumn> columns;

  Table() = default;
  explicit Table(const TableSchema& schema);  // empty columns of the schema

  TableSchema schema() const;
  int64_t num_rows() const { return columns.empty() ? 0 : static_cast<int64_t>(columns[0].length()); }
  size_t num_columns() const { return columns.size(); }
  TableColumn& operator[](size_t i) { return columns[i]; }
  const TableColumn& operator[](size_t i) const { return columns[i]; }
  // The column with that name, or nullptr.
  const TableColumn* find(std::string_view name) const;
  TableColumn* find(std::string_view name);
  // Appends the rows of `other` (same schema) after the rows of this table.
  void append_rows(const Table& other);
};

// The rows of `table` whose entry in `keep` is not 0, in order (one entry per row).
Table filter_table_rows(const Table& table, std::span<const uint8_t> keep);

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

// ZSTD level 1 for every table except the uncompressed ones
// (`end_variants.parquet` and the read-hypergraph tables of `post_hyper_fits`).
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

 private:
  std::unique_ptr<Impl> impl_;
  friend Result<StreamedTableWriter> open_table_writer(const std::string&, const TableSchema&, Compression);
  friend Result<uint64_t> close_table_writer(StreamedTableWriter&&);
  friend Status append_annotation_rows(StreamedTableWriter&, std::span<const AnnotationRow>);
  friend Status append_observed_rows(StreamedTableWriter&, std::span<const ObservedRead>);
  friend Status append_read_annot_rows(StreamedTableWriter&, std::span<const ReadAnnotRow>,
                                      std::span<const std::string>, std::string_view, const TextTable&);
  friend Result<StreamedTableWriter> open_read_annot_writer(const std::string&);
  friend Result<uint64_t> write_observed_table(const std::string&, const std::string&, std::span<const uint8_t>,
                                               std::span<const CompactRead>, std::span<const ReadEndSupport>,
                                               const ReadEndSupport&, const RenumberMaps&);
};

// Creates or truncates the file (mode 0666; failure `Io`) and opens the writer
// with the standard settings (failure `Parquet`). rows_written starts at 0.
Result<StreamedTableWriter> open_table_writer(const std::string& path, const TableSchema& schema,
                                              Compression compression = Compression::Zstd);
inline Status append_table_batch(StreamedTableWriter& writer, const Table& batch) { return writer.write(batch); }
// Finishes the file (last row group, footer) and returns the rows written;
// failure `Parquet`. Closing a writer that received no batch leaves a valid
// empty table and returns 0. Prints nothing.
Result<uint64_t> close_table_writer(StreamedTableWriter&& writer);
// The same operation for the run's annotation writer.
inline Result<uint64_t> close_annotation_writer(StreamedTableWriter&& writer) {
  return close_table_writer(std::move(writer));
}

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
// Errors: the file cannot be opened `Io`; not a Parquet file or damaged footer
// `Parquet`; a batch that cannot be decoded `Arrow`; a column of a type
// outside ColumnType `Arrow`.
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

// ---------------------------------------------------------------------------
// Annotation-directory readers; `read_counters` is in json_io.h
// ---------------------------------------------------------------------------

struct GeneInterval {
  int64_t gene_id = 0;
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
  Strand strand = Strand::Plus;
};

using GeneBiotypes = std::unordered_map<int64_t, std::string>;
// gene id -> (boundary position -> vertex id)
using GeneBoundaries = std::unordered_map<int64_t, std::map<int64_t, int64_t>>;

// genes.parquet: columns 0 gene_id int64, 2 chromosome utf8, 3 start int64,
// 4 end int64, 5 strand utf8 ("+" exactly is plus, anything else minus).
Result<std::vector<GeneInterval>> read_genes_table(const std::string& path);
// gene_annotations.parquet: first "gene_type" or "gene_biotype" row of an id wins.
Result<GeneBiotypes> read_gene_biotypes(const std::string& path);
// gene_annotations.parquet: the annotation's own gene id text (the "gene_id"
// rows); the first row of an id wins.
Result<std::unordered_map<int64_t, std::string>> read_gene_id_texts(const std::string& path);
// gene_starts.parquet / gene_ends.parquet: (gene id, position, vertex id); a
// repeated (gene, position) keeps the last vertex id.
Result<GeneBoundaries> read_gene_boundaries(const std::string& path);

// ---------------------------------------------------------------------------
// Long-format annotation rows
// ---------------------------------------------------------------------------

// id int64, annot_name utf8, source utf8, attribute utf8, value utf8; none nullable.
const TableSchema& annotations_schema();
// The five columns filled in row order (a null text is written as "").
Table annotation_rows_to_table(std::span<const AnnotationRow> rows);
// Appends rows to a writer opened with annotations_schema() (no intermediate Table).
Status append_annotation_rows(StreamedTableWriter& writer, std::span<const AnnotationRow> rows);
// One-shot file of annotation rows (ZSTD).
Status write_annotation_table(const std::string& path, std::span<const AnnotationRow> rows);

// ---------------------------------------------------------------------------
// Model tables: one schema for the reference and novel forms
// ---------------------------------------------------------------------------

// location_id int64, chromosome utf8, position int64.
const TableSchema& locations_schema();
// edge_id int64, v1 int64, v2 int64, edge_type utf8, strand utf8.
const TableSchema& edges_schema();
// gene_id int64, gene_name utf8 nullable, chromosome utf8, start int64, end int64, strand utf8.
const TableSchema& genes_schema();
// transcript_id, gene_id int64, transcript_name utf8 nullable, start_exon int64,
// jn_path utf8 nullable, end_exon, start_vertex, end_vertex int64, n_exons int32,
// chromosome utf8, start_pos, end_pos int64.
const TableSchema& transcripts_schema();
// vertex_2_gene.parquet: vertex_id int64, gene_id int64, strand utf8.
const TableSchema& vertex_to_gene_schema();
// gene_starts.parquet, gene_ends.parquet: gene_id, position, vertex_id int64.
const TableSchema& gene_boundary_schema();
// utr_regions.parquet, exon_intron_regions.parquet: chromosome utf8, start,
// end int64, strand, feature, gene_id, transcript_id utf8.
const TableSchema& region_schema();

// Reference-form rows, as the index builder produces them (texts copied as given).
struct LocationRow {
  int64_t location_id = 0;
  std::string chromosome;
  int64_t position = 0;
};
struct EdgeRow {
  int64_t edge_id = 0;
  int64_t v1 = 0;
  int64_t v2 = 0;
  std::string edge_type;  // "exon" or "intron"
  std::string strand;     // the GTF's strand text
};
struct GeneRow {
  int64_t gene_id = 0;
  std::optional<std::string> gene_name;
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
  std::string strand;
};
struct TranscriptRow {
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  std::optional<std::string> transcript_name;
  int64_t start_exon = 0;
  std::optional<std::string> jn_path;
  int64_t end_exon = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int32_t n_exons = 0;
  std::string chromosome;
  int64_t start_pos = 0;
  int64_t end_pos = 0;
};

// Row builders: one record batch of the table's schema, one row per record in order.
Table locations_to_table(std::span<const LocationRow> rows);
Table edges_to_table(std::span<const EdgeRow> rows);
Table genes_to_table(std::span<const GeneRow> rows);
Table transcripts_to_table(std::span<const TranscriptRow> rows);
Table novel_locations_to_table(std::span<const NovelLocation> rows);
Table novel_edges_to_table(std::span<const NovelEdge> rows);     // flags rendered "exon"/"intron", "+"/"-"
Table novel_genes_to_table(std::span<const NovelGene> rows);     // gene_name null
Table novel_transcripts_to_table(std::span<const NovelTranscript> rows);  // transcript_name null

// Reference-form writers: one batch through write_batch_to_parquet (ZSTD).
Status write_locations_table(const std::string& path, std::span<const LocationRow> rows);
Status write_edges_table(const std::string& path, std::span<const EdgeRow> rows);
Status write_genes_table(const std::string& path, std::span<const GeneRow> rows);
Status write_transcripts_table(const std::string& path, std::span<const TranscriptRow> rows);

// Novel-form writers: one row per record in input order; no
// sorting, filtering or deduplication. Transcripts go out in batches of at
// most 1,000,000 rows (the file is created before the first batch).
Status write_novel_genes(const std::string& path, std::span<const NovelGene> genes);
Status write_novel_transcripts(const std::string& path, std::span<const NovelTranscript> transcripts);
Status write_novel_edges(const std::string& path, std::span<const NovelEdge> edges);
Status write_novel_locations(const std::string& path, std::span<const NovelLocation> locations);
inline constexpr size_t kNovelTranscriptBatchRows = 1000000;

// ---------------------------------------------------------------------------
// Hyperedge table
// ---------------------------------------------------------------------------

// transcript_id int64, gene_id int64, chromosome utf8, strand utf8, n_exons int32,
// vertices, positions, edges (list<int64>, element "item"); none nullable.
const TableSchema& hyperedges_schema();
// n_exons = floor(vertices / 2); strand "-" for minus, else "+".
Table hyperedges_to_table(std::span<const Hyperedge> hyperedges);
Status write_hyperedges_table(const std::string& path, std::span<const Hyperedge> hyperedges);

// ---------------------------------------------------------------------------
// Run tables: end variants, observed reads, read decisions
// ---------------------------------------------------------------------------

// transcript_id int64, parent_id int64, compatible boolean; none nullable.
const TableSchema& end_variants_schema();
// Sorts a copy of the rows by (transcript_id, parent_id, compatible) and
// writes them as one uncompressed batch.
Status write_end_variants(const std::string& path, std::span<const EndVariant> rows);

// The 36 columns of observed.spill.parquet and observed.parquet, read_name to
// introns; the first 14 not nullable.
const TableSchema& observed_schema();
inline constexpr size_t kObservedColumnCount = 36;

// Appends one record batch of the rows, in order, to a writer opened with
// observed_schema() (built straight into the columnar form).
Status append_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows);

// The spill writer's unit: at most this many rows per record batch.
inline constexpr size_t kSpillBatchRows = 1000000;
// Appends the rows to a writer opened with observed_schema(), in record
// batches of at most `batch_rows` rows (the last one shorter).
Status spill_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows,
                           size_t batch_rows = kSpillBatchRows);

// Streams the spill file into `output_path` with the run's final values and
// returns the rows written. Rows whose keep flag is 1 are kept, the others
// dropped; gene and transcript ids come from the compact read at the row's
// position, vertex, edge, gene and transcript ids go through the maps, and
// the fourteen end and id columns come from the read's end support
// (`default_end` beyond the list); the other columns pass through untouched.
// Errors: a kept row without a compact read `DatabaseIntegrity`; spill
// missing `Io`, not Parquet `Parquet`, output not creatable `Io`, writer
// `Parquet`, a batch that cannot be decoded or rebuilt `Arrow`.
Result<uint64_t> write_observed_table(const std::string& spill_path, const std::string& output_path,
                                      std::span<const uint8_t> keep_flags, std::span<const CompactRead> reads,
                                      std::span<const ReadEndSupport> end_support, const ReadEndSupport& default_end,
                                      const RenumberMaps& renumbering);

// read_decisions.tsv: one line per spill row with the compact read's facts,
// its final transcript id when kept, and its end support. A spill longer
// than the read list fails with the `DatabaseIntegrity` kind.
Status write_read_decisions(const std::string& spill_path, const std::string& output_path,
                            std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags,
                            std::span<const ReadEndSupport> end_support, const IdMap& transcript_ids);

// ---------------------------------------------------------------------------
// Run database: the observed reads as the post-processing steps hold them
// (parquet_io_post.cpp)
// ---------------------------------------------------------------------------

// A text of a TextTable, by number; kNoText stands for an absent text.
inline constexpr uint32_t kNoText = 0xFFFFFFFFu;

// The texts of one load, each stored once and named by a 32-bit number, so
// that millions of reads share a handful of dataset, chromosome and strand
// texts.
class TextTable {
 public:
  TextTable() = default;
  TextTable(TextTable&&) noexcept = default;
  TextTable& operator=(TextTable&&) noexcept = default;
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;

  std::string_view text(uint32_t id) const { return id == kNoText ? std::string_view() : texts_[id]; }
  std::optional<std::string_view> optional_text(uint32_t id) const {
    if (id == kNoText) return std::nullopt;
    return std::string_view(texts_[id]);
  }
  // The text is exactly "-" (the strand test of the post-processing steps).
  bool is_minus(uint32_t id) const { return id != kNoText && minus_[id] != 0; }
  size_t size() const { return texts_.size(); }

 private:
  friend uint32_t intern_text(TextTable& table, std::string_view text);
  std::deque<std::string> texts_;  // a deque keeps the keys' bytes in place
  std::vector<uint8_t> minus_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// The number of `text` in the table, storing it when new.
uint32_t intern_text(TextTable& table, std::string_view text);

// One row of observed.parquet as the run database keeps it (read_name and
// introns are re-read from the file when needed). 192 bytes: the optional
// numbers carry presence bits, the optional flags a presence and a value bit,
// and the texts are numbers into the load's TextTable (kNoText when absent).
struct PostObservedRead {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;  // the model the read is credited to
  int64_t start_pos = 0;
  int64_t end_pos = 0;
  int64_t read_length = 0;
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;

  // The optional numbers, by position in `numbers_`.
  enum Number : uint8_t {
    kStartDelta, kEndDelta, kPasDistance, kTssSite, kPolyaSite, kPolyaLength, kPolyaSoftclip, kNumberCount
  };
  // The optional flags, by pair of bits in `flags_` (presence, value).
  enum Flag : uint8_t { kHasPasSignal, kIsInternalPriming, kClusterSupported, kCapSignature };

  // Storage of the optional values; read and written through the accessors.
  int64_t numbers_[kNumberCount] = {};
  double fraction_as_ = 0.0;

  int32_t n_exons = 0;
  uint32_t dataset = kNoText;
  uint32_t chromosome = kNoText;
  uint32_t strand = kNoText;
  uint32_t custom_label = kNoText;
  uint32_t allelic_label = kNoText;
  uint32_t start_support = kNoText;
  uint32_t end_support = kNoText;
  uint32_t pas_motif = kNoText;
  uint32_t tss_feature = kNoText;
  uint32_t polya_feature = kNoText;
  uint32_t polya_signal = kNoText;

  int32_t max_splice_shift_ = 0;
  uint16_t present_ = 0;  // one bit per optional number, then fraction_as and max_splice_shift
  uint8_t flags_ = 0;

  // Bit 0: the read cannot place its model's 5' end; bit 1: its 3' end.
  uint8_t fragment_ends = 0;

  std::optional<int64_t> number(Number which) const {
    if (!(present_ & (1u << which))) return std::nullopt;
    return numbers_[which];
  }
  void set_number(Number which, std::optional<int64_t> value) {
    numbers_[which] = value.value_or(0);
    if (value) present_ |= static_cast<uint16_t>(1u << which);
    else present_ &= static_cast<uint16_t>(~(1u << which));
  }
  std::optional<bool> flag(Flag which) const {
    if (!(flags_ & (1u << (2 * which)))) return std::nullopt;
    return (flags_ & (2u << (2 * which))) != 0;
  }
  void set_flag(Flag which, std::optional<bool> value) {
    flags_ &= static_cast<uint8_t>(~(3u << (2 * which)));
    if (value) flags_ |= static_cast<uint8_t>((*value ? 3u : 1u) << (2 * which));
  }

  std::optional<int64_t> start_delta() const { return number(kStartDelta); }
  std::optional<int64_t> end_delta() const { return number(kEndDelta); }
  std::optional<int64_t> pas_distance() const { return number(kPasDistance); }
  std::optional<int64_t> tss_site() const { return number(kTssSite); }
  std::optional<int64_t> polya_site() const { return number(kPolyaSite); }
  std::optional<int64_t> polya_length() const { return number(kPolyaLength); }
  std::optional<int64_t> polya_softclip() const { return number(kPolyaSoftclip); }
  std::optional<double> fraction_as() const {
    if (!(present_ & kFractionAsBit)) return std::nullopt;
    return fraction_as_;
  }
  void set_fraction_as(std::optional<double> value) {
    fraction_as_ = value.value_or(0.0);
    if (value) present_ |= kFractionAsBit;
    else present_ &= static_cast<uint16_t>(~kFractionAsBit);
  }
  std::optional<int32_t> max_splice_shift() const {
    if (!(present_ & kMaxSpliceShiftBit)) return std::nullopt;
    return max_splice_shift_;
  }
  void set_max_splice_shift(std::optional<int32_t> value) {
    max_splice_shift_ = value.value_or(0);
    if (value) present_ |= kMaxSpliceShiftBit;
    else present_ &= static_cast<uint16_t>(~kMaxSpliceShiftBit);
  }
  std::optional<bool> has_pas_signal() const { return flag(kHasPasSignal); }
  std::optional<bool> is_internal_priming() const { return flag(kIsInternalPriming); }
  std::optional<bool> cluster_supported() const { return flag(kClusterSupported); }
  std::optional<bool> cap_signature() const { return flag(kCapSignature); }
  // cluster_supported present and true.
  bool is_cluster_supported() const { return flag(kClusterSupported).value_or(false); }

  static constexpr uint16_t kFractionAsBit = 1u << kNumberCount;
  static constexpr uint16_t kMaxSpliceShiftBit = 2u << kNumberCount;
};
static_assert(sizeof(PostObservedRead) == 192, "the loaded observed read is sized for tens of millions of rows");

// observed.parquet read by column position into PostObservedRead rows, in
// file order, the texts interned into `texts`. A missing file gives no rows.
// Columns 1 to 30 must be present with the observed table's types and hold
// no null in a column that is not nullable ("{path}: column {i} ({name})
// must be {type}, found {type}" / "... holds a null in row {r}", kind
// `ParquetIo`); columns 31 to 34 are read when present with their type.
// Errors: open `Io`, reader `Parquet`, a batch that cannot be decoded `Arrow`.
Result<std::vector<PostObservedRead>> load_observed_reads(const std::string& path, TextTable& texts);

// ---------------------------------------------------------------------------
// Read annotations of post_read_annot: one row per observed read
// ---------------------------------------------------------------------------

// The values a read-annotation row adds to its observed read; the other
// columns are the read's own. The texts viewed live in the run database.
struct ReadAnnotRow {
  std::string_view annot_gene_id;
  std::string_view annot_transcript_id;
  std::string_view annot_gene_name;
  std::string_view annot_transcript_name;
  std::string_view gene_novelty;
  std::string_view transcript_novelty;
  std::string_view ism_subtype;
  std::string_view strand;
  // Whole values: the text line carries them, the table their low 32 bits.
  int64_t read_start = 0;
  int64_t read_end = 0;
  int32_t n_exons = 0;
  std::optional<std::string> text;  // the text line, when the read has one
  const PostObservedRead* read = nullptr;
  uint32_t name_index = 0;  // of the read's name in the chunk's names
  bool end_supported = false;
};

// read_name, dataset, genome_build, chromosome utf8; read_start, read_end
// int32; strand utf8; n_exons, read_length, gene_ID, transcript_ID int32;
// seven annotation texts; fraction_As float32; nine optional columns and
// polya_length int64. The first 18 are not nullable.
const TableSchema& read_annot_schema();
inline constexpr size_t kReadAnnotColumnCount = 30;

// Creates or truncates the file (`Io`) and opens a writer of
// read_annot_schema() that encodes the columns of a row group in parallel.
Result<StreamedTableWriter> open_read_annot_writer(const std::string& path);
// Appends one record batch of the rows, in order, built straight into the
// columnar form; the 32-bit columns take the low 32 bits of the values.
Status append_read_annot_rows(StreamedTableWriter& writer, std::span<const ReadAnnotRow> rows,
                              std::span<const std::string> names, std::string_view genome_build,
                              const TextTable& texts);

// chimeric_segments.parquet (parquet_io_fusion.cpp): the first twelve
// columns by position (read_name, dataset, chromosome, reverse,
// supplementary, mapq, ref_start, ref_end, query_start, query_end,
// read_length, introns); later columns are ignored. `mapq` is clamped to
// 0..255. `introns` holds decimals joined by ","; empty pieces and pieces
// that do not parse are skipped, and a row whose remaining positions do not
// pair up is left out and counted. Errors: open `Io`, reader `Parquet`, a
// batch `Arrow`, fewer columns or another type `ParquetIo`.
struct ChimericSegmentFile {
  std::vector<ChimericSegment> segments;
  uint64_t rows_left_out = 0;
};
Result<ChimericSegmentFile> read_chimeric_segment_file(const std::string& path);
// The introns text of one row, pieces that do not parse skipped; nothing
// when the positions left do not pair up.
std::optional<std::vector<int64_t>> parse_intron_positions(std::string_view text);


// ---------------------------------------------------------------------------
// Named columns read batch by batch (parquet_io_named.cpp): the read chains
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
