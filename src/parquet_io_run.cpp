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

#include "parquet_io.h"
#include "strfmt.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// End variants
// ---------------------------------------------------------------------------

const TableSchema& end_variants_schema() {
  // Built once, on the first call, and shared afterwards. write_end_variants fills the columns by
  // position (0, 1, 2), so a change of order here must be made there too.
  static const TableSchema schema = {
      {"transcript_id", ColumnType::Int64, false},
      {"parent_id", ColumnType::Int64, false},
      {"compatible", ColumnType::Boolean, false},
  };
  return schema;
}

// Sorts a copy, so the file's row order depends on the values and not on the order the caller
// collected them in; the caller's rows stay untouched.
Status write_end_variants(const std::string& path, std::span<const EndVariant> rows) {
  std::vector<EndVariant> sorted(rows.begin(), rows.end());
  // Orders by transcript, then parent, then incompatible before compatible: (7,2,true),
  // (7,2,false), (3,9,true) come out as (3,9,true), (7,2,false), (7,2,true). Rows equal in all
  // three fields are both kept, as nothing here removes duplicates.
  std::stable_sort(sorted.begin(), sorted.end(), [](const EndVariant& a, const EndVariant& b) {
    if (a.transcript_id != b.transcript_id) return a.transcript_id < b.transcript_id;
    if (a.parent_id != b.parent_id) return a.parent_id < b.parent_id;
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
  // The order here is the contract with ObservedColumn below, which addresses these 36 columns by
  // position. A column added, removed or moved must change in both places, and in
  // kObservedColumnCount, which the spill check compares with.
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

// Column positions of the observed table.
enum ObservedColumn : size_t {
  // The values count up from 0 in the schema's order, so kGeneId is 2 and kIntrons is 35. One name
  // out of step would send each later value into its neighbour's column.
  kReadName = 0, kDataset, kGeneId, kTranscriptId, kChromosome, kStartPos, kEndPos, kStrand, kReadLength,
  kExons, kStartVertex, kEndVertex, kStartExon, kEndExon, kStartDelta, kEndDelta, kFractionAs, kCustomLabel,
  kAllelicLabel, kStartSupport, kEndSupport, kHasPasSignal, kPasMotif, kPasDistance, kInternalPriming,
  kTssSite, kTssFeature, kPolyaSite, kPolyaFeature, kPolyaSignal, kClusterSupported, kPolyaLength,
  kMaxSpliceShift, kCapSignature, kPolyaSoftclip, kIntrons,
};

// Appends in place, so that callers building a long line or list can reuse one buffer instead of
// making a string per number.
void append_decimal(std::string& out, int64_t value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code needs no check.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

std::string decimal_text(int64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

// The branch is chosen at compile time from T, and an absent value becomes a null. Types other
// than double, bool and string are widened to int64, so this fits Int64 columns; the Int32 ones
// are filled with append_int32 instead.
template <typename T>
void append_optional(TableColumn& column, const std::optional<T>& value) {
  if (!value) {
    column.append_null();
  } else if constexpr (std::is_same_v<T, double>) {
    column.append_float64(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    column.append_bool(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    column.append_string(*value);
  } else {
    column.append(static_cast<int64_t>(*value));
  }
}

// For the support columns, which the schema holds as text although the value is a number: 1500 is
// stored as "1500", and an absent value as null rather than as empty text.
void append_optional_decimal(TableColumn& column, const std::optional<int64_t>& value) {
  if (value) column.append_string(decimal_text(*value)); else column.append_null();
}

// Both an absent code and a code for which region_label_text gives no text end as null, so a
// reader of the table cannot tell the two apart.
void append_region_label(TableColumn& column, const std::optional<uint8_t>& code) {
  const char* text = code ? region_label_text(*code) : nullptr;
  if (text != nullptr) column.append_string(text); else column.append_null();
}

}  // namespace

// Turns rows into columns. Each row must add exactly one entry, a value or a null, to each of the
// 36 columns; a branch that skipped one would shift the later rows of that column against the
// rest.
Table observed_rows_to_table(std::span<const ObservedRead> rows) {
  Table table(observed_schema());
  const size_t n = rows.size();
  for (TableColumn& column : table.columns) {
    // Nullable text other than introns is expected to be mostly null, so it reserves room for at
    // most 1024 entries: with 50000 rows, read_name reserves 50000 and custom_label 1024. This
    // sets capacity only, and a fuller column still grows.
    const bool sparse_text = column.type == ColumnType::Utf8 && column.nullable && column.name != "introns";
    column.reserve(sparse_text ? std::min<size_t>(n, 1024) : n);
  }
  static const std::string kEmpty;
  std::string introns;
  for (const ObservedRead& row : rows) {
    table[kReadName].append_string(row.read_name);
    // The dataset column is not nullable, so a row without a dataset gets empty text instead of a
    // null.
    table[kDataset].append_string(row.dataset ? *row.dataset : kEmpty);
    table[kGeneId].append(row.gene_id);
    table[kTranscriptId].append(row.transcript_id);
    table[kChromosome].append_string(row.chromosome);
    table[kStartPos].append(row.start_pos);
    table[kEndPos].append(row.end_pos);
    table[kStrand].append_string(row.minus ? "-" : "+");
    table[kReadLength].append(row.read_length);
    table[kExons].append_int32(row.n_exons);
    table[kStartVertex].append(row.start_vertex);
    table[kEndVertex].append(row.end_vertex);
    table[kStartExon].append(row.start_exon);
    table[kEndExon].append(row.end_exon);
    append_optional(table[kStartDelta], row.start_delta);
    append_optional(table[kEndDelta], row.end_delta);
    append_optional(table[kFractionAs], row.fraction_as);
    append_optional(table[kCustomLabel], row.custom_label);
    append_optional(table[kAllelicLabel], row.allelic_label);
    append_optional_decimal(table[kStartSupport], row.start_support);
    append_optional_decimal(table[kEndSupport], row.end_support);
    // The four columns go null together when there is no evidence, which keeps "not looked at"
    // distinct from a has_pas_signal of false.
    if (row.polya_evidence) {
      table[kHasPasSignal].append_bool(row.polya_evidence->has_pas_signal);
      append_optional(table[kPasMotif], row.polya_evidence->pas_motif);
      append_optional(table[kPasDistance], row.polya_evidence->pas_distance);
      table[kInternalPriming].append_bool(row.polya_evidence->is_internal_priming);
    } else {
      for (size_t c : {kHasPasSignal, kPasMotif, kPasDistance, kInternalPriming}) table[c].append_null();
    }
    // Null sites likewise leave six nulls, cluster_supported among them, so false there means that
    // sites were present but not supported.
    if (row.end_sites) {
      const ReadEndSites& sites = *row.end_sites;
      append_optional(table[kTssSite], sites.tss_site);
      append_region_label(table[kTssFeature], sites.tss_label);
      append_optional(table[kPolyaSite], sites.polya_site);
      append_region_label(table[kPolyaFeature], sites.polya_label);
      append_optional(table[kPolyaSignal], sites.polya_signal);
      table[kClusterSupported].append_bool(sites.cluster_supported);
    } else {
      for (size_t c : {kTssSite, kTssFeature, kPolyaSite, kPolyaFeature, kPolyaSignal, kClusterSupported})
        table[c].append_null();
    }
    append_optional(table[kPolyaLength], row.polya_length);
    table[kMaxSpliceShift].append_int32(row.max_splice_shift);
    table[kCapSignature].append_bool(row.cap_signature);
    append_optional(table[kPolyaSoftclip], row.polya_softclip);
    // A read without introns is stored as null, not as empty text.
    if (row.introns.empty()) {
      table[kIntrons].append_null();
    } else {
      introns.clear();
      // Joins with commas and no trailing one: introns 1200 and 1800 give "1200,1800". The buffer
      // is declared outside the row loop so that its capacity carries over from row to row.
      for (size_t i = 0; i < row.introns.size(); ++i) {
        if (i > 0) introns.push_back(',');
        append_decimal(introns, row.introns[i]);
      }
      table[kIntrons].append_string(introns);
    }
  }
  return table;
}

// Converts and writes one slice at a time, so only one slice exists as a table at once: 2500 rows
// with a batch of 1000 go out as 1000, 1000 and 500. No rows means no write. On a failure it
// stops, with the earlier slices already handed to the writer.
Status spill_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows, size_t batch_rows) {
  // A batch of zero would take no rows and the loop below would not advance, so zero stands for
  // the default size.
  if (batch_rows == 0) batch_rows = kSpillBatchRows;
  for (size_t done = 0; done < rows.size();) {
    const size_t take = std::min(batch_rows, rows.size() - done);
    QV_TRY(writer.write(observed_rows_to_table(rows.subspan(done, take))));
    done += take;
  }
  return ok_status();
}

// Copies the rows with a nonzero flag, in their order, one column at a time. The loop runs over
// the flags, not the table, so `keep` must not be longer than the table; rows beyond a shorter one
// are dropped.
Table filter_table_rows(const Table& table, std::span<const uint8_t> keep) {
  Table out(table.schema());
  for (size_t c = 0; c < table.num_columns(); ++c) {
    const TableColumn& from = table[c];
    TableColumn& to = out[c];
    for (size_t r = 0; r < keep.size(); ++r) {
      if (keep[r] == 0) continue;
      // Nulls are tested first and copied as nulls; otherwise the slot's stored value would come
      // out as if it were real data.
      if (from.is_null(r)) {
        to.append_null();
        continue;
      }
      // Each type lives in a vector of its own, so a new column type needs its case here, or its
      // kept rows would add nothing and leave the column short.
      switch (from.type) {
        case ColumnType::Int64: to.append(from.int64s[r]); break;
        case ColumnType::Int32: to.append_int32(from.int32s[r]); break;
        case ColumnType::Float64: to.append_float64(from.float64s[r]); break;
        case ColumnType::Boolean: to.append_bool(from.bools[r] != 0); break;
        case ColumnType::Utf8: to.append_string(from.strings[r]); break;
        case ColumnType::UInt32: to.append_uint32(from.uint32s[r]); break;
        case ColumnType::UInt64: to.append_uint64(from.uint64s[r]); break;
        case ColumnType::ListInt64: to.append_list(from.list_at(r)); break;
      }
    }
  }
  return out;
}

namespace {

// Compares the count and types by position and leaves the names unchecked. The rewrite below reads
// int64s directly and replaces columns by position, which relies on this having passed.
Status check_spill_columns(const std::string& path, const TableSchema& schema) {
  // The count comes first because the loop below indexes the expected schema with the spill's own
  // column numbers.
  if (schema.size() != kObservedColumnCount)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: expected {} columns, found {}", path,
                                                        kObservedColumnCount, schema.size()));
  const TableSchema& expected = observed_schema();
  for (size_t c = 0; c < schema.size(); ++c)
    if (schema[c].type != expected[c].type)
      return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column {} ({}) must be {}, found {}", path, c,
                                                          schema[c].name, column_type_name(expected[c].type),
                                                          column_type_name(schema[c].type)));
  return ok_status();
}

}  // namespace

// Streams the spill batch by batch: `update` is asked about each row and either drops it or
// supplies the values of fourteen columns, while the other columns pass through as spilled. Only
// one batch is worked on at a time, so the whole table need not fit in memory.
Result<uint64_t> write_observed_table(const std::string& spill_path, const std::string& output_path,
                                      const ObservedRowUpdater& update) {
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(spill_path));
  QV_TRY(check_spill_columns(spill_path, reader.schema()));
  // Opened only after the spill has been opened and its columns checked, so a spill of the wrong
  // shape fails before the output is touched.
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(output_path, observed_schema()));

  const TableSchema& schema = observed_schema();
  // Counts rows across the whole spill and is not reset per batch: after a first batch of 1000
  // rows the next starts at 1000. Dropped rows count too, since updaters use it as an index into
  // arrays kept per read.
  uint64_t position = 0;
  std::vector<uint8_t> keep;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> next, reader.next());
    if (!next) break;
    Table& batch = *next;
    const size_t rows = static_cast<size_t>(batch.num_rows());
    // Replacement columns, built in full and swapped in.
    TableColumn gene_id(schema[kGeneId]), transcript_id(schema[kTranscriptId]);
    TableColumn start_vertex(schema[kStartVertex]), end_vertex(schema[kEndVertex]);
    TableColumn start_exon(schema[kStartExon]), end_exon(schema[kEndExon]);
    TableColumn start_support(schema[kStartSupport]), end_support(schema[kEndSupport]);
    TableColumn tss_site(schema[kTssSite]), tss_feature(schema[kTssFeature]);
    TableColumn polya_site(schema[kPolyaSite]), polya_feature(schema[kPolyaFeature]);
    TableColumn polya_signal(schema[kPolyaSignal]), cluster_supported(schema[kClusterSupported]);
    keep.assign(rows, 0);
    size_t kept = 0;
    for (size_t r = 0; r < rows; ++r, ++position) {
      // The vertices and exons passed are the ones spilled, before renumbering. They are read from
      // the batch itself, which is why the new values gather in separate columns until the row
      // loop is over.
      std::optional<ObservedRowUpdate> result =
          update(position, batch[kStartVertex].int64s[r], batch[kEndVertex].int64s[r],
                 batch[kStartExon].int64s[r], batch[kEndExon].int64s[r]);
      if (!result) {
        // A dropped row still needs a slot in the replacement columns.
        result.emplace();
      } else {
        keep[r] = 1;
        ++kept;
      }
      const ObservedRowUpdate& u = *result;
      gene_id.append(u.gene_id);
      transcript_id.append(u.transcript_id);
      start_vertex.append(u.start_vertex);
      end_vertex.append(u.end_vertex);
      start_exon.append(u.start_exon);
      end_exon.append(u.end_exon);
      append_optional_decimal(start_support, u.start_support);
      append_optional_decimal(end_support, u.end_support);
      append_optional(tss_site, u.tss_site);
      append_optional(tss_feature, u.tss_feature);
      append_optional(polya_site, u.polya_site);
      append_optional(polya_feature, u.polya_feature);
      append_optional(polya_signal, u.polya_signal);
      cluster_supported.append_bool(u.cluster_supported);
    }
    // By now each replacement holds one entry per row of the batch, dropped rows included, so it
    // lines up with the untouched columns and with `keep`. Filtering has to come after these
    // moves.
    batch[kGeneId] = std::move(gene_id);
    batch[kTranscriptId] = std::move(transcript_id);
    batch[kStartVertex] = std::move(start_vertex);
    batch[kEndVertex] = std::move(end_vertex);
    batch[kStartExon] = std::move(start_exon);
    batch[kEndExon] = std::move(end_exon);
    batch[kStartSupport] = std::move(start_support);
    batch[kEndSupport] = std::move(end_support);
    batch[kTssSite] = std::move(tss_site);
    batch[kTssFeature] = std::move(tss_feature);
    batch[kPolyaSite] = std::move(polya_site);
    batch[kPolyaFeature] = std::move(polya_feature);
    batch[kPolyaSignal] = std::move(polya_signal);
    batch[kClusterSupported] = std::move(cluster_supported);
    // Nothing is written for a batch without kept rows; `position` has already moved past them.
    if (kept == 0) continue;
    // With no row dropped the batch is written as it stands, sparing the copy that filtering
    // makes.
    if (kept == rows) {
      QV_TRY(writer.write(batch));
    } else {
      QV_TRY(writer.write(filter_table_rows(batch, keep)));
    }
  }
  // Reached only once the spill has been read to its end. An error on closing is returned to the
  // caller like an error on writing.
  return close_table_writer(std::move(writer));
}

// Supplies the updater for the version above from arrays indexed by spill position. Row 5 of the
// spill must therefore be read 5 in `keep_flags`, `reads` and `end_support`; nothing here matches
// them by name.
Result<uint64_t> write_observed_table(const std::string& spill_path, const std::string& output_path,
                                      std::span<const uint8_t> keep_flags, std::span<const CompactRead> reads,
                                      std::span<const ReadEndSupport> end_support, const ReadEndSupport& default_end,
                                      const RenumberMaps& renumbering) {
  // The updater can only keep or drop a row, so an error found inside it is carried out through
  // this variable. Only the first is stored.
  std::optional<CoreError> missing_read;
  auto update = [&](uint64_t position, int64_t start_vertex, int64_t end_vertex, int64_t start_exon,
                    int64_t end_exon) -> std::optional<ObservedRowUpdate> {
    // Rows past the end of the flags count as dropped. This test precedes the one on `reads`, so a
    // dropped row without a compact read is no error.
    if (position >= keep_flags.size() || keep_flags[position] == 0) return std::nullopt;
    if (position >= reads.size()) {
      if (!missing_read)
        missing_read = CoreError::make(ErrorKind::DatabaseIntegrity,
                                       strfmt("observed row {} has no compact read ({} reads)", position,
                                              reads.size()));
      return std::nullopt;
    }
    const CompactRead& read = reads[position];
    // `end_support` may be empty or shorter than the spill; rows beyond it take the caller's
    // default.
    const ReadEndSupport& end = position < end_support.size() ? end_support[position] : default_end;
    ObservedRowUpdate u;
    // Ids are renumbered on the way out. Gene and transcript come from the compact read, not from
    // the spilled columns, while vertices and exons come from the spill; exons go through the edge
    // map.
    u.gene_id = map_id(renumbering.gene_ids, read.gene_id);
    u.transcript_id = map_id(renumbering.transcript_ids, read.transcript_id);
    u.start_vertex = map_id(renumbering.vertex_ids, start_vertex);
    u.end_vertex = map_id(renumbering.vertex_ids, end_vertex);
    u.start_exon = map_id(renumbering.edge_ids, start_exon);
    u.end_exon = map_id(renumbering.edge_ids, end_exon);
    // One peak fills two columns: a tss_peak of 1500 becomes the number 1500 in tss_site and the
    // text "1500" in start_support. The tes_peak does the same for polya_site and end_support.
    u.tss_site = end.tss_peak;
    u.start_support = end.tss_peak;
    u.polya_site = end.tes_peak;
    u.end_support = end.tes_peak;
    // A feature without a text leaves the field unset, which is written as null.
    if (const char* text = region_label_text(end.tss_feature)) u.tss_feature = text;
    if (const char* text = region_label_text(end.tes_feature)) u.polya_feature = text;
    u.polya_signal = end.pas_signal;
    u.cluster_supported = end.supported;
    return u;
  };
  Result<uint64_t> written = write_observed_table(spill_path, output_path, update);
  // Takes precedence over the result of the write, whether that succeeded or failed. The pass does
  // not stop at a missing read but drops the row and goes on, so the caller must judge by this
  // error and not by the presence of an output file.
  if (missing_read) return *missing_read;
  return written;
}

// ---------------------------------------------------------------------------
// Read decisions
// ---------------------------------------------------------------------------

namespace {

// The shortest decimal that reads back as the same double, without exponent.
void append_shortest(std::string& out, double value) {
  // Fixed notation can be long: 1e308 needs 309 digits, and the tiniest doubles over 320
  // characters. 400 holds them, so the error code is not checked. For example, 0.1 gives "0.1" and
  // 1e-7 gives "0.0000001".
  char digits[400];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, end);
}

// Owns one buffered stream. Call open first, and write or close only after it has succeeded, as
// neither tests for a missing stream. The destructor covers early returns but discards the result
// of closing, so a successful path must call close itself.
class TextFile {
 public:
  TextFile() = default;
  ~TextFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  Status open(const std::string& path) {
    // An existing file is emptied at once, before any new text is ready. The mode 0666 is narrowed
    // by the process's umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return CoreError::from_errno(errno);
    // From here the stream owns the descriptor and fclose closes both. Only when fdopen fails does
    // the descriptor have to be closed by hand.
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
      // Saved first, because the close that follows may change errno.
      const int error = errno;
      ::close(fd);
      return CoreError::from_errno(error);
    }
    // Has to come before the first write to the stream. With full buffering, a disk error may show
    // only at a later write or at close.
    std::setvbuf(file_, nullptr, _IOFBF, 8192);
    return ok_status();
  }
  Status write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return CoreError::from_errno(errno);
    return ok_status();
  }
  Status close() {
    FILE* file = file_;
    // Cleared before fclose, since the stream is gone even when fclose reports a failure; the
    // destructor would otherwise close it a second time.
    file_ = nullptr;
    // Flushes what is still buffered, so a full disk may be reported here for the first time.
    if (std::fclose(file) != 0) return CoreError::from_errno(errno);
    return ok_status();
  }

 private:
  FILE* file_ = nullptr;
};

}  // namespace

// Writes one line per spilled read, dropped ones included, so that each decision can be looked up.
// Names come from the spill and the rest from arrays joined by row number, which must be in spill
// order.
Status write_read_decisions(const std::string& spill_path, const std::string& output_path,
                            std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags,
                            std::span<const ReadEndSupport> end_support, const IdMap& transcript_ids) {
  TextFile out;
  QV_TRY(out.open(output_path));
  // Twenty column names, in the order in which the loop below appends its fields; a change to one
  // needs the same change to the other.
  QV_TRY(out.write("read_idx\tread_name\tdataset\tchrom\tstrand\tstart\tend\tn_exons\toriginal_transcript_id\t"
                   "final_transcript_id\tretained_for_quantification\tpasses_read_gates\tend_rejection_reason\ttss\t"
                   "tes\ttss_feature\tfrac_a\tinternal_priming\thint_flags\tmax_splice_shift\n"));
  // Only the names are read back, which spares decoding the other 35 columns. The one column asked
  // for then sits at position 0 of the reader's schema and of its batches.
  const std::vector<int> columns = {static_cast<int>(kReadName)};
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(spill_path, &columns));
  if (reader.schema().empty() || reader.schema()[0].type != ColumnType::Utf8)
    return CoreError::make(ErrorKind::ParquetIo, strfmt("{}: column 0 must be the read_name text", spill_path));

  static const ReadEndSupport kNoEnd;
  static const std::string kEmpty;
  // An empty span is taken to mean that end clustering did not run, which is told apart below from
  // a read that was clustered but has no label.
  const bool clustering_ran = !end_support.empty();
  uint64_t r = 0;
  std::string line;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> next, reader.next());
    if (!next) break;
    const TableColumn& names = (*next)[0];
    for (size_t i = 0; i < names.length(); ++i, ++r) {
      // Stops at once, leaving the lines written so far. The reverse case, more reads than spill
      // rows, goes unreported.
      if (r >= reads.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity,
                               strfmt("spill row {} has no compact read ({} reads)", r, reads.size()));
      const CompactRead& read = reads[r];
      // As in write_observed_table, a row past the end of the flags counts as dropped.
      const bool retained = r < keep_flags.size() && keep_flags[r] != 0;
      const ReadEndSupport& end = r < end_support.size() ? end_support[r] : kNoEnd;
      line.clear();
      append_decimal(line, static_cast<int64_t>(r));
      line += '\t';
      line += names.strings[i];
      line += '\t';
      line += read.dataset ? *read.dataset : kEmpty;
      line += '\t';
      line += read.chromosome ? *read.chromosome : kEmpty;
      // The literals carry the tabs on both sides of the strand. Only a strand of 1 is written as
      // minus.
      line += read.strand == 1 ? "\t-\t" : "\t+\t";
      append_decimal(line, read.start_pos);
      line += '\t';
      append_decimal(line, read.end_pos);
      line += '\t';
      append_decimal(line, read.n_exons);
      line += '\t';
      append_decimal(line, read.transcript_id);
      line += '\t';
      // A dropped read has no final transcript, so the field stays empty; its tabs are still
      // written, which keeps the later fields in their columns.
      if (retained) append_decimal(line, map_id(transcript_ids, read.transcript_id));
      line += retained ? "\ttrue\t" : "\tfalse\t";
      line += end.supported ? "true\t" : "false\t";
      // A label is written whenever there is one. Without it the field stays empty if clustering
      // ran, and says clustering_disabled if it did not.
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
      if (read.fraction_as) append_shortest(line, *read.fraction_as);
      line += read.is_internal_priming ? "\ttrue\t" : "\tfalse\t";
      append_decimal(line, read.hint_flags);
      line += '\t';
      append_decimal(line, read.max_splice_shift);
      line += '\n';
      QV_TRY(out.write(line));
    }
  }
  // The result of closing is the result of the call, because text still in the buffer may fail to
  // reach the file only now.
  return out.close();
}

}  // namespace quilvane
