// The observed table's schema and its rows built straight into the columnar
// form.
#include "io/observed_table.h"

#include <algorithm>
#include <charconv>

#include "core/strfmt.h"
#include "io/parquet_arrow.h"

namespace quilvane {

// Fixes the column layout of the observed table and turns rows into Arrow record batches of that
// layout. An append first checks that the writer is open and was opened with this schema, then
// builds one batch from all the rows it was given and hands it to the writer. The batch is held in
// memory whole, so the caller bounds memory by the size of the span. Column order is a shared
// contract: the list of builders finished into a batch follows the schema, and the spill pass
// addresses columns by their position in it.
const TableSchema& observed_schema() {
  // Built once, on the first call, and shared by reference afterwards. The columns whose last
  // field is false get a value in every row from the builder below, which is why a missing dataset
  // is written as empty text and not as null.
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

void append_decimal(std::string& out, int64_t value) {
  // Holds any int64_t, whose longest form is 20 characters with the sign, so the conversion cannot
  // fail for lack of room.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Only a missing value becomes null: a delta of 0 is stored as 0.
template <typename Builder, typename T>
arrow::Status append_optional(Builder& builder, const std::optional<T>& value) {
  return value ? builder.Append(*value) : builder.AppendNull();
}

arrow::Status append_optional_text(arrow::StringBuilder& builder, const std::optional<std::string>& value) {
  return value ? builder.Append(*value) : builder.AppendNull();
}

// The caller lends the scratch string so that its memory is reused from row to row. Append copies
// the bytes into the builder, so the string may be overwritten straight afterwards.
arrow::Status append_optional_decimal(arrow::StringBuilder& builder, const std::optional<int64_t>& value,
                                      std::string& scratch) {
  if (!value) return builder.AppendNull();
  scratch.clear();
  append_decimal(scratch, *value);
  return builder.Append(scratch);
}

// Null arises in two ways: the row has no code, or region_label_text has no text for the code it
// has.
arrow::Status append_region_label(arrow::StringBuilder& builder, const std::optional<uint8_t>& code) {
  const char* text = code ? region_label_text(*code) : nullptr;
  return text != nullptr ? builder.Append(text) : builder.AppendNull();
}

// One record batch of observed_schema() from the rows, built column by
// column without an intermediate table.
Result<std::shared_ptr<arrow::RecordBatch>> observed_rows_to_batch(std::span<const ObservedRead> rows,
                                                                   const std::shared_ptr<arrow::Schema>& schema) {
  const int64_t n = static_cast<int64_t>(rows.size());
  arrow::StringBuilder read_name, dataset, chromosome, strand, custom_label, allelic_label, start_support,
      end_support, pas_motif, tss_feature, polya_feature, polya_signal, introns;
  arrow::Int64Builder gene_id, transcript_id, start_pos, end_pos, read_length, start_vertex, end_vertex, start_exon,
      end_exon, start_delta, end_delta, pas_distance, tss_site, polya_site, polya_length, polya_softclip;
  arrow::Int32Builder n_exons, max_splice_shift;
  arrow::DoubleBuilder fraction_as;
  arrow::BooleanBuilder has_pas_signal, is_internal_priming, cluster_supported, cap_signature;

  // A first pass over the rows adds up the text bytes of three columns that have a value in every
  // row, so that each can be allocated once instead of growing while the rows are appended.
  int64_t name_bytes = 0, dataset_bytes = 0, chromosome_bytes = 0;
  for (const ObservedRead& row : rows) {
    name_bytes += static_cast<int64_t>(row.read_name.size());
    // A missing dataset adds nothing because it is written as empty text.
    dataset_bytes += row.dataset ? static_cast<int64_t>(row.dataset->size()) : 0;
    chromosome_bytes += static_cast<int64_t>(row.chromosome.size());
  }
  QV_ARROW_OK(read_name.Reserve(n));
  QV_ARROW_OK(read_name.ReserveData(name_bytes));
  QV_ARROW_OK(dataset.Reserve(n));
  QV_ARROW_OK(dataset.ReserveData(dataset_bytes));
  QV_ARROW_OK(chromosome.Reserve(n));
  QV_ARROW_OK(chromosome.ReserveData(chromosome_bytes));
  QV_ARROW_OK(strand.Reserve(n));
  // One byte per row is exact, since the strand is a single character, plus or minus.
  QV_ARROW_OK(strand.ReserveData(n));
  QV_ARROW_OK(introns.Reserve(n));
  // A starting estimate, not a limit: 100 rows reserve 3200 bytes, and the checked Append grows
  // the buffer if the intron lists turn out longer.
  QV_ARROW_OK(introns.ReserveData(32 * n));
  // These text columns can be null in many rows, so they start small and grow on demand: a batch
  // of 1,000,000 rows reserves 1024 slots for each of them, a batch of 10 rows reserves 10.
  for (arrow::StringBuilder* sparse : {&custom_label, &allelic_label, &start_support, &end_support, &pas_motif,
                                       &tss_feature, &polya_feature, &polya_signal}) {
    QV_ARROW_OK(sparse->Reserve(std::min<int64_t>(n, 1024)));
    QV_ARROW_OK(sparse->ReserveData(1024));
  }
  for (arrow::Int64Builder* column : {&gene_id, &transcript_id, &start_pos, &end_pos, &read_length, &start_vertex,
                                      &end_vertex, &start_exon, &end_exon, &start_delta, &end_delta, &pas_distance,
                                      &tss_site, &polya_site, &polya_length, &polya_softclip})
    QV_ARROW_OK(column->Reserve(n));
  QV_ARROW_OK(n_exons.Reserve(n));
  QV_ARROW_OK(max_splice_shift.Reserve(n));
  QV_ARROW_OK(fraction_as.Reserve(n));
  for (arrow::BooleanBuilder* column : {&has_pas_signal, &is_internal_priming, &cluster_supported, &cap_signature})
    QV_ARROW_OK(column->Reserve(n));

  // A named empty string lets the conditional below yield a reference on both sides, so a dataset
  // that is present is not copied into a temporary.
  static const std::string kEmpty;
  std::string scratch;
  // Each pass through this loop must append exactly one entry, value or null, to every builder. A
  // builder missed on some path would end up shorter than the others and the batch would fail
  // validation.
  for (const ObservedRead& row : rows) {
    QV_ARROW_OK(read_name.Append(row.read_name));
    QV_ARROW_OK(dataset.Append(row.dataset ? *row.dataset : kEmpty));
    QV_ARROW_OK(gene_id.Append(row.gene_id));
    QV_ARROW_OK(transcript_id.Append(row.transcript_id));
    QV_ARROW_OK(chromosome.Append(row.chromosome));
    QV_ARROW_OK(start_pos.Append(row.start_pos));
    QV_ARROW_OK(end_pos.Append(row.end_pos));
    QV_ARROW_OK(strand.Append(row.minus ? "-" : "+"));
    QV_ARROW_OK(read_length.Append(row.read_length));
    QV_ARROW_OK(n_exons.Append(row.n_exons));
    QV_ARROW_OK(start_vertex.Append(row.start_vertex));
    QV_ARROW_OK(end_vertex.Append(row.end_vertex));
    QV_ARROW_OK(start_exon.Append(row.start_exon));
    QV_ARROW_OK(end_exon.Append(row.end_exon));
    QV_ARROW_OK(append_optional(start_delta, row.start_delta));
    QV_ARROW_OK(append_optional(end_delta, row.end_delta));
    QV_ARROW_OK(append_optional(fraction_as, row.fraction_as));
    QV_ARROW_OK(append_optional_text(custom_label, row.custom_label));
    QV_ARROW_OK(append_optional_text(allelic_label, row.allelic_label));
    QV_ARROW_OK(append_optional_decimal(start_support, row.start_support, scratch));
    QV_ARROW_OK(append_optional_decimal(end_support, row.end_support, scratch));
    // The four columns of the poly(A) evidence are null together when the row has none. With
    // evidence present, a false flag is stored as false, so "looked and not found" stays distinct
    // from "no evidence".
    if (row.polya_evidence) {
      QV_ARROW_OK(has_pas_signal.Append(row.polya_evidence->has_pas_signal));
      QV_ARROW_OK(append_optional_text(pas_motif, row.polya_evidence->pas_motif));
      QV_ARROW_OK(append_optional(pas_distance, row.polya_evidence->pas_distance));
      QV_ARROW_OK(is_internal_priming.Append(row.polya_evidence->is_internal_priming));
    } else {
      QV_ARROW_OK(has_pas_signal.AppendNull());
      QV_ARROW_OK(pas_motif.AppendNull());
      QV_ARROW_OK(pas_distance.AppendNull());
      QV_ARROW_OK(is_internal_priming.AppendNull());
    }
    // The six end-site columns follow the same pattern, but within a present record a site, label
    // or signal can still be null on its own; only the supported flag then has a value for
    // certain.
    if (row.end_sites) {
      const ReadEndSites& sites = *row.end_sites;
      QV_ARROW_OK(append_optional(tss_site, sites.tss_site));
      QV_ARROW_OK(append_region_label(tss_feature, sites.tss_label));
      QV_ARROW_OK(append_optional(polya_site, sites.polya_site));
      QV_ARROW_OK(append_region_label(polya_feature, sites.polya_label));
      QV_ARROW_OK(append_optional_text(polya_signal, sites.polya_signal));
      QV_ARROW_OK(cluster_supported.Append(sites.cluster_supported));
    } else {
      QV_ARROW_OK(tss_site.AppendNull());
      QV_ARROW_OK(tss_feature.AppendNull());
      QV_ARROW_OK(polya_site.AppendNull());
      QV_ARROW_OK(polya_feature.AppendNull());
      QV_ARROW_OK(polya_signal.AppendNull());
      QV_ARROW_OK(cluster_supported.AppendNull());
    }
    QV_ARROW_OK(append_optional(polya_length, row.polya_length));
    QV_ARROW_OK(max_splice_shift.Append(row.max_splice_shift));
    QV_ARROW_OK(cap_signature.Append(row.cap_signature));
    QV_ARROW_OK(append_optional(polya_softclip, row.polya_softclip));
    // A read without introns gets null, not empty text.
    if (row.introns.empty()) {
      QV_ARROW_OK(introns.AppendNull());
    } else {
      scratch.clear();
      // Joins the values with commas and no trailing one: 100, 200, 300 becomes "100,200,300". The
      // scratch string is the one used for the support columns, hence the clear before the loop.
      for (size_t i = 0; i < row.introns.size(); ++i) {
        if (i > 0) scratch.push_back(',');
        append_decimal(scratch, row.introns[i]);
      }
      QV_ARROW_OK(introns.Append(scratch));
    }
  }

  arrow::ArrayVector arrays;
  arrays.reserve(kObservedColumnCount);
  // The order must be that of observed_schema(), because the arrays are matched to fields by
  // position. Validation below notices a wrong type or length, but two swapped columns of the same
  // type would pass it with their contents exchanged.
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{
           &read_name, &dataset, &gene_id, &transcript_id, &chromosome, &start_pos, &end_pos, &strand, &read_length,
           &n_exons, &start_vertex, &end_vertex, &start_exon, &end_exon, &start_delta, &end_delta, &fraction_as,
           &custom_label, &allelic_label, &start_support, &end_support, &has_pas_signal, &pas_motif, &pas_distance,
           &is_internal_priming, &tss_site, &tss_feature, &polya_site, &polya_feature, &polya_signal,
           &cluster_supported, &polya_length, &max_splice_shift, &cap_signature, &polya_softclip, &introns}) {
    std::shared_ptr<arrow::Array> array;
    // Finish moves the collected values into the array and leaves the builder empty, so each
    // builder may appear in the list only once.
    QV_ARROW_OK(builder->Finish(&array));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(arrays));
  QV_ARROW_OK(batch->Validate());
  return batch;
}

}  // namespace

Status append_observed_rows(StreamedTableWriter& writer, std::span<const ObservedRead> rows) {
  // Comes first because the checks after it reach into the writer's implementation.
  if (!writer.is_open()) return CoreError::make(ErrorKind::Parquet, "the table writer is not open");
  // The batch is built for one fixed layout, so a writer opened with another schema is refused
  // before any row is converted.
  if (writer.impl()->schema != observed_schema())
    return CoreError::make(ErrorKind::Arrow, strfmt("observed rows do not match the schema of {}", writer.impl()->path));
  // The batch carries the writer's own Arrow schema object. An empty span is not treated specially
  // and yields a batch of zero rows.
  QV_ASSIGN_OR_RETURN(auto batch, observed_rows_to_batch(rows, writer.impl()->arrow_schema));
  return writer.impl()->write_batch(*batch);
}

}  // namespace quilvane
