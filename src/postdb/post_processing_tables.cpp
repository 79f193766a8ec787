// The run database's table loaders, its counters, the annotation-source rule
// and the small-RNA list.
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/path_join.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/end_variants.h"
#include "io/table_integrity.h"
#include "postdb/post_processing.h"

namespace quilvane {

// Turns Parquet tables and JSON side files into in-memory records. The row loaders share
// read_rows, which checks the layout, then the nulls of each batch, then hands single rows to a
// loader's lambda that stores the row or sets the error that ends the load. Annotation rows take
// the same path through fill_dicts, which spreads them over gene and transcript dictionaries. A
// missing file yields an empty result rather than an error throughout, while the rules for a
// damaged file differ between the table loaders, the counters and the source detection.
bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

// One expectation about a column, found by position and not by name. The type must match exactly;
// nullable set to false turns a null in the data into an error.
struct ColumnCheck {
  size_t index;
  ColumnType type;
  bool nullable;
};

Status require_values(const std::string& path, const Table& batch, std::span<const ColumnCheck> columns,
                      int64_t rows_before) {
  for (const ColumnCheck& check : columns) {
    if (check.nullable) continue;
    const TableColumn& column = batch[check.index];
    if (!column.has_nulls()) continue;
    // has_nulls() has just reported a null, so the scan needs no bound. The message counts rows
    // from zero over the whole file: with 1000 rows before this batch and the null at 4, it names
    // row 1004.
    size_t row = 0;
    while (column.is_valid(row)) ++row;
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column {} ({}) holds a null in row {}", path,
                                                        check.index, column.name, rows_before + static_cast<int64_t>(row)));
  }
  return ok_status();
}

// The message and kind of the annotation-directory readers for a table
// from another tool or version.
Status require_layout(const std::string& path, const TableSchema& schema, std::span<const ColumnCheck> columns) {
  // The width needed is the highest index plus one: checks on columns 0, 1, 3 and 4 ask for five
  // columns. Extra columns are accepted. This test has to come before schema[check.index] is read
  // below.
  size_t min_columns = 0;
  for (const ColumnCheck& check : columns) min_columns = std::max(min_columns, check.index + 1);
  if (schema.size() < min_columns)
    return CoreError::make(ErrorKind::ParquetIo,
                           strfmt("{}: expected at least {} columns, found {}", path, min_columns, schema.size()));
  for (const ColumnCheck& check : columns) {
    const ColumnSpec& column = schema[check.index];
    // Only position and type decide; the column's name goes into the message and is not compared,
    // so a renamed column still loads.
    if (column.type != check.type)
      return CoreError::make(ErrorKind::ParquetIo,
                             strfmt("{}: column {} ({}) must be {}, found {}", path, check.index, column.name,
                                    column_type_name(check.type), column_type_name(column.type)));
  }
  return ok_status();
}

// Streams the batches of a table by column position: the listed columns
// must exist with their types (checked on the schema, rows or not), and the
// ones that are not nullable must hold no null. A missing file gives no
// batch. `on_open`, where given, takes the rows to reserve as the batches
// come (RowRoom).
template <typename OnRow, typename OnOpen = std::nullptr_t>
Status read_rows(const std::string& path, std::span<const ColumnCheck> columns, OnRow&& on_row,
                 OnOpen on_open = nullptr) {
  if (!file_exists(path)) return ok_status();
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path));
  QV_TRY(require_layout(path, reader.schema(), columns));
  RowRoom room(reader);
  int64_t rows_before = 0;
  Status failure = ok_status();
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader.next());
    if (!batch) break;
    // Runs over the whole batch before its first row is handed out, so a callback may read the
    // columns that are not nullable without testing for null.
    QV_TRY(require_values(path, *batch, columns, rows_before));
    const auto rows = static_cast<size_t>(batch->num_rows());
    // make_room takes the running total including this batch, not the batch's own size: 1000 rows
    // read and 500 arriving gives 1500.
    if constexpr (!std::is_null_pointer_v<OnOpen>) QV_TRY(room.make_room(static_cast<size_t>(rows_before) + rows, on_open));
    for (size_t r = 0; r < rows; ++r) {
      // Loaders that check their values take the row's place in the file and
      // answer false with the row's error set: a passing row makes no Status.
      if constexpr (std::is_invocable_v<OnRow, const Table&, size_t, int64_t, Status&>) {
        if (!on_row(*batch, r, rows_before + static_cast<int64_t>(r), failure)) [[unlikely]]
          return failure;
      } else {
        // A callback with just the batch and the row has no way to report an error; its rows
        // cannot stop the read.
        on_row(*batch, r);
      }
    }
    // Moves on only once the batch is done, so rows_before + r above stays the zero-based row in
    // the file.
    rows_before += batch->num_rows();
  }
  return ok_status();
}

// Takes a column list written out in the call. The span only views the list's array, which lives
// until the calling expression ends, so it must not be kept beyond the read.
template <typename OnRow>
Status read_rows(const std::string& path, std::initializer_list<ColumnCheck> columns, OnRow&& on_row) {
  return read_rows(path, std::span<const ColumnCheck>(columns.begin(), columns.size()), std::forward<OnRow>(on_row));
}

// Every column of the table's own schema, by position.
template <typename OnRow, typename OnOpen = std::nullptr_t>
Status read_rows(const std::string& path, const TableSchema& schema, OnRow&& on_row, OnOpen on_open = nullptr) {
  std::vector<ColumnCheck> columns;
  columns.reserve(schema.size());
  // Nullability is copied from the schema too, so a null in a column marked nullable does reach
  // the loader, which has to test for it as optional_string does.
  for (size_t c = 0; c < schema.size(); ++c) columns.push_back({c, schema[c].type, schema[c].nullable});
  return read_rows(path, std::span<const ColumnCheck>(columns), std::forward<OnRow>(on_row), on_open);
}

// Keeps null apart from empty text: a null gives nullopt, an empty string gives an optional that
// holds an empty string.
std::optional<std::string> optional_string(const TableColumn& column, size_t row) {
  if (column.is_null(row)) return std::nullopt;
  return column.strings[row];
}

// Runs the check of a row a loader's quick test failed and keeps its error
// for read_rows; true when there is none. Out of line and cold, so the row
// loop stays as small as the loader's own work.
template <typename Check>
[[gnu::noinline, gnu::cold]] bool kept(const Check& check, Status& failure) {
  Status status = check();
  if (status.ok()) return true;
  failure = std::move(status);
  return false;
}
// Counterpart of kept for a row already known to be bad. The error is built only when this is
// called, and the fixed false lets a loader return the result directly.
template <typename Error>
[[gnu::noinline, gnu::cold]] bool refused(const Error& error, Status& failure) {
  failure = error();
  return false;
}

constexpr ColumnType kI64 = ColumnType::Int64;
constexpr ColumnType kText = ColumnType::Utf8;

}  // namespace

// Returns the genes in file order. The first bad row ends the load with its error, and the genes
// read up to then are dropped with the local vector.
Result<std::vector<PostGene>> load_genes(const std::string& path) {
  std::vector<PostGene> genes;
  QV_TRY(read_rows(path, genes_schema(),
                   [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
                     const int64_t start = b[3].int64s[r];
                     const int64_t end = b[4].int64s[r];
                     // The quick test decides nothing on its own: a row that fails it goes to
                     // check_gene_row, and if that finds no error the row is stored after all. The
                     // full check is what rejects a row, so a change to one of the two must keep
                     // the quick test at least as strict.
                     if (!gene_row_passes(start, end)) [[unlikely]]
                       if (!kept([&] { return check_gene_row({path, row}, start, end); }, failure)) return false;
                     genes.push_back({b[0].int64s[r], optional_string(b[1], r), b[2].strings[r], start, end,
                                      b[5].strings[r]});
                     return true;
                   }));
  return genes;
}

// The annotation flag is handed to both the quick test and the full check of each row, so the two
// judge the row by the same rules. Nothing else here depends on it.
Result<std::vector<PostTranscript>> load_transcripts(const std::string& path, bool annotation) {
  std::vector<PostTranscript> transcripts;
  QV_TRY(read_rows(path, transcripts_schema(),
                   [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
                     PostTranscript t;
                     t.transcript_id = b[0].int64s[r];
                     t.gene_id = b[1].int64s[r];
                     t.transcript_name = optional_string(b[2], r);
                     t.start_exon = b[3].int64s[r];
                     t.jn_path = optional_string(b[4], r);
                     t.end_exon = b[5].int64s[r];
                     t.start_vertex = b[6].int64s[r];
                     t.end_vertex = b[7].int64s[r];
                     t.n_exons = b[8].int32s[r];
                     t.chromosome = b[9].strings[r];
                     t.start_pos = b[10].int64s[r];
                     t.end_pos = b[11].int64s[r];
                     // Has to be taken and tested while t is still whole, since t is moved into
                     // the vector right after.
                     const ModelRow model = model_row_of(t);
                     if (!model_row_passes(model, annotation)) [[unlikely]]
                       if (!kept([&] { return check_model_row({path, row}, model, annotation); }, failure))
                         return false;
                     transcripts.push_back(std::move(t));
                     return true;
                   },
                   [&](size_t rows) { transcripts.reserve(rows); }));
  return transcripts;
}

Result<std::vector<PostEdge>> load_edges(const std::string& path) {
  std::vector<PostEdge> edges;
  QV_TRY(read_rows(path, edges_schema(),
                   [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
                     // The same three ids go to the quick test and to the full check, in the same
                     // order; the two text columns are stored without a value check.
                     if (!edge_row_passes(b[0].int64s[r], b[1].int64s[r], b[2].int64s[r])) [[unlikely]]
                       if (!kept([&] { return check_edge_row({path, row}, b[0].int64s[r], b[1].int64s[r],
                                                             b[2].int64s[r]); },
                                 failure))
                         return false;
                     edges.emplace_back(b[0].int64s[r], b[1].int64s[r], b[2].int64s[r], b[3].strings[r],
                                        b[4].strings[r]);
                     return true;
                   },
                   [&](size_t rows) { edges.reserve(rows); }));
  return edges;
}

Result<std::vector<PostLocation>> load_locations(const std::string& path) {
  std::vector<PostLocation> locations;
  QV_TRY(read_rows(path, locations_schema(), [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
    const int64_t position = b[2].int64s[r];
    // One combined test keeps the usual row cheap. On failure the two checks run in turn, so if
    // both the id and the position are bad, the id's error is the one reported.
    if (b[0].int64s[r] < 0 || !stored_position(position)) [[unlikely]] {
      if (!kept([&] { return check_id({path, row}, "location_id", b[0].int64s[r]); }, failure)) return false;
      if (!kept([&] { return check_position({path, row}, "position", position); }, failure)) return false;
    }
    locations.emplace_back(b[0].int64s[r], b[1].strings[r], position);
    return true;
  }, [&](size_t rows) { locations.reserve(rows); }));
  return locations;
}

Result<std::vector<AbundanceRecord>> load_abundance(const std::string& path) {
  std::vector<AbundanceRecord> rows;
  std::string last_dataset;  // checked already: the rows of a dataset come together
  QV_TRY(read_rows(path, abundance_schema(),
                   [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
                     const int64_t count = b[3].int64s[r];
                     if (b[2].strings[r] != last_dataset) {
                       if (has_field_break(b[2].strings[r]))
                         return refused(
                             [&] { return integrity_error(path, "dataset", row, "a tab, CR or LF in a dataset name"); },
                             failure);
                       // Set only after the name has passed. Should datasets interleave, the
                       // result is the same and just the scanning grows: rows A, A, B, A scan a
                       // name three times, not four.
                       last_dataset = b[2].strings[r];
                     }
                     // Zero is accepted; only a count below zero ends the load.
                     if (count < 0)
                       return refused(
                           [&] { return integrity_error(path, "count", row, strfmt("negative count {}", count)); },
                           failure);
                     rows.emplace_back(b[0].int64s[r], b[1].int64s[r], b[2].strings[r], count);
                     return true;
                   },
                   [&](size_t expected) { rows.reserve(expected); }));
  return rows;
}

Result<std::vector<EndVariant>> load_end_variant_rows(const std::string& path) {
  std::vector<EndVariant> rows;
  QV_TRY(read_rows(path, end_variants_schema(), [&](const Table& b, size_t r, int64_t row, Status& failure) -> bool {
    const int64_t id = b[0].int64s[r];
    const int64_t parent = b[1].int64s[r];
    // Compares the two ids of this row alone, so it holds whatever the order of rows in the table.
    if (parent == id)
      return refused(
          [&] { return integrity_error(path, "parent_id", row, strfmt("transcript {} is its own parent", id)); },
          failure);
    rows.push_back(EndVariant{id, parent, b[2].bools[r] != 0});
    return true;
  }));
  return rows;
}

// Assignment makes the last row win when a transcript id repeats. The row count is an upper bound
// for the size, so reserving it is enough even without duplicates.
IntMap<EndVariant> end_variant_map(const std::vector<EndVariant>& rows) {
  IntMap<EndVariant> variants;
  variants.reserve(rows.size());
  for (const EndVariant& row : rows) variants[row.transcript_id] = row;
  return variants;
}

// The keyed form of the rows, for lookup by transcript id. Row order and repeated ids are lost
// here; load_end_variant_rows keeps both.
Result<IntMap<EndVariant>> load_end_variants(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::vector<EndVariant> rows, load_end_variant_rows(path));
  return end_variant_map(rows);
}

// ---------------------------------------------------------------------------
// Counters, annotation source, small RNAs
// ---------------------------------------------------------------------------

Result<RunCounters> read_run_counters(const std::string& annot_dir, const std::string& results_dir) {
  RunCounters counters;
  std::string prefix_path;  // the file whose id_prefix is taken
  // The order sets the precedence: the results directory comes second and overwrites equal keys.
  // With genes 5 in the annotation's file and 9 in the results' file, genes is 9, while a key
  // found only in the first file stays.
  for (const std::string* dir : {&annot_dir, &results_dir}) {
    const std::string path = join_path(*dir, "counters.json");
    if (!file_exists(path)) continue;
    Result<std::string> text = read_side_file(path, kMaxJsonFileBytes);
    if (!text.ok()) {
      // A pipe or device in its place is no counters file at all. The
      // results' file may carry the id prefix of every reported id: one too
      // large to take in is no unreadable file to pass over.
      const ErrorKind kind = text.error().kind;
      // dir points at one of the two parameters, so comparing addresses tells which file this is.
      // An oversized file in the annotation directory is skipped, the same in the results
      // directory is an error.
      if (kind == ErrorKind::NotRegularFile || (dir == &results_dir && kind == ErrorKind::FileTooLarge))
        return text.error();
      continue;  // an unreadable counters file contributes nothing
    }
    // Well-formed JSON too deep or too large to take in is no malformed file to pass over.
    if (std::optional<std::string> beyond = json_bounds_failure(text.value()))
      return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, *beyond));
    // Members are merged only after the whole text has parsed, so a malformed file adds none of
    // its keys instead of a part of them.
    Result<std::vector<std::pair<std::string, JsonValue>>> members = parse_json_object_members(text.value());
    if (!members.ok()) continue;
    for (auto& [key, value] : members.value()) {
      // Follows the overwriting on the next line: the path is that of the last file with the key,
      // the one whose value is kept, and the error below names it.
      if (key == "id_prefix") prefix_path = path;
      counters.values[key] = std::move(value);
    }
  }
  // A missing key and a value of another kind both read as 0; the text "12" is not converted.
  auto integer = [&](const char* key) -> int64_t {
    auto found = counters.values.find(key);
    if (found == counters.values.end() || found->second.kind != JsonValue::Kind::Integer) return 0;
    return found->second.integer;
  };
  counters.genes = integer("genes");
  counters.transcripts = integer("transcripts");
  auto prefix = counters.values.find("id_prefix");
  // Kind is tested after merging. If the results' file holds the number 7 as id_prefix, it has
  // already replaced a text from the annotation's file, and the default prefix is used, not that
  // earlier text.
  counters.id_prefix = prefix != counters.values.end() && prefix->second.kind == JsonValue::Kind::Text
                           ? prefix->second.text
                           : std::string(kDefaultIdPrefix);
  // The prefix starts every model id of the text reports.
  if (has_field_break(counters.id_prefix))
    return CoreError::make(ErrorKind::DatabaseIntegrity,
                           strfmt("{}: key id_prefix: a tab, CR or LF in the id prefix", prefix_path));
  return counters;
}

// Returns the first name in column 1, in file order, that is not in source_names. With
// source_names {a, b} and rows a, b, x, y the answer is x, and later batches are not read.
Result<std::optional<std::string>> detect_annotation_source(const std::string& path,
                                                            const std::unordered_set<std::string>& source_names) {
  const std::optional<std::string> none;
  if (!file_exists(path)) return none;
  Result<ParquetBatchReader> opened = open_parquet_batch_reader(path);
  // A file that cannot be opened as a table counts as having no source, the same as a missing one;
  // a readable table with too few columns is an error.
  if (!opened.ok()) return none;
  ParquetBatchReader& reader = opened.value();
  // Guards the access to schema()[1] just below and to column 1 of each batch.
  if (reader.schema().size() < 2)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: expected at least {} columns, found {}", path, 2,
                                                        reader.schema().size()));
  if (reader.schema()[1].type != ColumnType::Utf8) return none;
  while (true) {
    Result<std::optional<Table>> batch = reader.next();
    // A reader that failed on a batch does not move on; nothing is found.
    if (!batch.ok() || !batch.value()) break;
    // Refers into this turn's batch, which goes away with the iteration; the name found is
    // therefore returned as a string of its own.
    const TableColumn& names = (*batch.value())[1];
    for (const std::string& name : names.strings)
      if (!source_names.contains(name)) return std::optional<std::string>(name);
  }
  return none;
}

// A missing list means an empty map, but one that exists and cannot be read fails the call, unlike
// a counters file. For a repeated transcript id the last record wins.
Result<IntMap<SmallRna>> read_small_rnas(const std::string& results_dir) {
  IntMap<SmallRna> small_rnas;
  const std::string path = join_path(results_dir, "small_rna_transcripts.json");
  if (!file_exists(path)) return small_rnas;
  QV_ASSIGN_OR_RETURN(std::vector<SmallRnaRecord> records, read_small_rna_list(path));
  for (const SmallRnaRecord& record : records)
    small_rnas[record.transcript_id] = SmallRna{record.lo, record.hi, record.minus, record.nested};
  return small_rnas;
}

// ---------------------------------------------------------------------------
// Annotation dictionaries
// ---------------------------------------------------------------------------

namespace {

// Built on the first call and shared from then on. The keys are attribute names, and the values
// point to string literals, so the pointers stay valid for the whole run.
const TextMap<const char*>& gene_labels() {
  static const TextMap<const char*> labels = {
      {"gene_status", "Known"}, {"antisense_gene", "Antisense"}, {"intergenic_novel", "Intergenic"},
      {"fusion_novel", "Fusion"}};
  return labels;
}

// ISM-prefix and ISM-suffix attributes are not in this map: apply_transcript_row records them in
// sets of their own, so they do not compete for a transcript's one novelty label.
const TextMap<const char*>& transcript_labels() {
  static const TextMap<const char*> labels = {
      {"transcript_status", "Known"},       {"ISM_transcript", "ISM"},
      {"NIC_transcript", "NIC"},            {"NNC_transcript", "NNC"},
      {"antisense_transcript", "Antisense"}, {"intergenic_transcript", "Intergenic"},
      {"genomic_transcript", "Genomic"},    {"fusion_transcript", "Fusion"}};
  return labels;
}

// Sorts the rows of a table that mixes genes and transcripts. The caller treats an attribute
// outside this set as a transcript's.
bool is_gene_attribute(std::string_view attribute) {
  static const std::unordered_set<std::string_view> attributes = {
      "gene_status",    "gene_id",          "gene_name",    "gene_type",
      "antisense_gene", "intergenic_novel", "fusion_novel", "gene_antisense_to_IDs"};
  return attributes.contains(attribute);
}

// A label applies only to the exact value "KNOWN" (attributes ending in
// "_status") or "TRUE".
void apply_label(const TextMap<const char*>& labels, IntMap<std::string>& novelty, int64_t id,
                 std::string_view attribute, std::string_view value) {
  auto label = labels.find(attribute);
  if (label == labels.end()) return;
  // "_status" has seven characters, and the size test keeps the subtraction from wrapping on a
  // shorter name. So gene_status needs "KNOWN" to give Known, while NIC_transcript needs "TRUE" to
  // give NIC.
  const bool status = attribute.size() >= 7 && attribute.substr(attribute.size() - 7) == "_status";
  if (value != (status ? "KNOWN" : "TRUE")) return;
  // The first label of an id stays. A transcript with transcript_status KNOWN and later
  // ISM_transcript TRUE remains Known; with the rows swapped it would be ISM.
  novelty.try_emplace(id, label->second);
}

// The "_biotype" attribute of a record stands in for its "_type" where the
// record has none (annotations that write only biotypes).
struct TypeFallback {
  IntMap<std::string> gene_biotype;
  IntMap<std::string> tx_biotype;

  // Must run after the rows are read, since a "_type" row may follow the "_biotype" row and has to
  // win. The strings are moved out, so it is meant for one call per object.
  void apply(AnnotationDicts& dicts) {
    for (auto& [id, value] : gene_biotype) dicts.gene_type.try_emplace(id, std::move(value));
    for (auto& [id, value] : tx_biotype) dicts.tx_type.try_emplace(id, std::move(value));
  }
};

// Ids, names and types are taken only from rows of the annotation source; status and novelty count
// from any source. For each id the first value stored stays.
void apply_gene_row(AnnotationDicts& dicts, TypeFallback& fallback, bool from_source, int64_t id,
                    const std::string& attribute, const std::string& value) {
  if (from_source) {
    if (attribute == "gene_id") dicts.gene_id.try_emplace(id, value);
    else if (attribute == "gene_name") dicts.gene_name.try_emplace(id, value);
    else if (attribute == "gene_type") dicts.gene_type.try_emplace(id, value);
    else if (attribute == "gene_biotype") fallback.gene_biotype.try_emplace(id, value);
  }
  if (attribute == "gene_status") dicts.gene_status.try_emplace(id, value);
  apply_label(gene_labels(), dicts.gene_novelty, id, attribute, value);
}

// Follows the same source rule as apply_gene_row, and also fills the sets of known, ISM-prefix and
// ISM-suffix transcripts.
void apply_transcript_row(AnnotationDicts& dicts, TypeFallback& fallback, bool from_source, int64_t id,
                          const std::string& attribute, const std::string& value) {
  if (from_source) {
    if (attribute == "transcript_id") dicts.tx_id.try_emplace(id, value);
    else if (attribute == "transcript_name") dicts.tx_name.try_emplace(id, value);
    else if (attribute == "transcript_type") dicts.tx_type.try_emplace(id, value);
    else if (attribute == "transcript_biotype") fallback.tx_biotype.try_emplace(id, value);
  }
  if (attribute == "transcript_status") {
    dicts.tx_status.try_emplace(id, value);
    // Independent of the try_emplace above: a KNOWN row adds the id even where tx_status already
    // holds an earlier value. build_frac_a_gate takes its annotated ends from this set.
    if (value == "KNOWN") dicts.known_tx.insert(id);
  }
  if (attribute == "ISM-prefix_transcript" && value == "TRUE") dicts.ism_prefix.insert(id);
  if (attribute == "ISM-suffix_transcript" && value == "TRUE") dicts.ism_suffix.insert(id);
  apply_label(transcript_labels(), dicts.tx_novelty, id, attribute, value);
}

// Gene and Transcript fix the kind for a whole table; ByAttribute leaves it to be settled row by
// row.
enum class RowKind { Gene, Transcript, ByAttribute };

Status fill_dicts(const std::string& path, AnnotationDicts& dicts, const std::string& annotation_source,
                  RowKind kind) {
  TypeFallback fallback;
  // Column 2 is neither checked nor read, but the table must still have five columns because index
  // 4 is listed.
  QV_TRY(read_rows(path, {{0, kI64, false}, {1, kText, true}, {3, kText, true}, {4, kText, true}},
                   [&](const Table& b, size_t r) {
                     const int64_t id = b[0].int64s[r];
                     const bool from_source = b[1].strings[r] == annotation_source;
                     const std::string& attribute = b[3].strings[r];
                     const std::string& value = b[4].strings[r];
                     // A copy for this row: the lambda captures kind by reference, and changing it
                     // would fix the kind for all later rows.
                     RowKind row = kind;
                     if (row == RowKind::ByAttribute) {
                       // Has to come before the split below, which would class the row as a
                       // transcript's and take a location's id for a transcript id.
                       if (attribute == "exon_status") return;  // a location row
                       row = is_gene_attribute(attribute) ? RowKind::Gene : RowKind::Transcript;
                     }
                     if (row == RowKind::Gene) apply_gene_row(dicts, fallback, from_source, id, attribute, value);
                     else apply_transcript_row(dicts, fallback, from_source, id, attribute, value);
                   }));
  // Runs at the end of each table, so a biotype from this table holds against a type from a table
  // filled later. If the read fails, this step is skipped and dicts keeps the rows applied so far.
  fallback.apply(dicts);
  return ok_status();
}

}  // namespace

// Adds to dicts without clearing it. As stored values are not replaced, the table filled first
// takes precedence where two of them describe the same id.
Status fill_dicts_from_annotation_table(const std::string& path, AnnotationDicts& dicts,
                                        const std::string& annotation_source, bool gene_rows) {
  return fill_dicts(path, dicts, annotation_source, gene_rows ? RowKind::Gene : RowKind::Transcript);
}

// For a table holding gene, transcript and location rows together. The attribute alone tells what
// an id refers to, so a new gene attribute has to be added to is_gene_attribute to reach the gene
// dictionaries.
Status fill_dicts_from_run_annotations(const std::string& path, AnnotationDicts& dicts,
                                       const std::string& annotation_source) {
  return fill_dicts(path, dicts, annotation_source, RowKind::ByAttribute);
}

}  // namespace quilvane
