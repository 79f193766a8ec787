// The model tables' schemas, row builders, writers and readers. Works on the
// plain table model only.
#include "io/model_tables.h"

#include <algorithm>
#include <utility>

#include "core/strfmt.h"
#include "io/gene_boundary_rows.h"
#include "io/table_integrity.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Schemas
// ---------------------------------------------------------------------------

const TableSchema& locations_schema() {
  // The place in this list is the column number: location_rows_to_table fills 0, 1 and 2 by it, so
  // a column moved here has to move there too. The static is built on the first call, and the
  // returned reference stays good for later callers.
  static const TableSchema schema = {
      {"location_id", ColumnType::Int64, false},
      {"chromosome", ColumnType::Utf8, false},
      {"position", ColumnType::Int64, false},
  };
  return schema;
}

const TableSchema& edges_schema() {
  // Shared by edges_to_table and novel_edges_to_table, which both fill columns 3 and 4 themselves
  // after append_edge_ends has filled 0 to 2.
  static const TableSchema schema = {
      {"edge_id", ColumnType::Int64, false}, {"v1", ColumnType::Int64, false},
      {"v2", ColumnType::Int64, false},      {"edge_type", ColumnType::Utf8, false},
      {"strand", ColumnType::Utf8, false},
  };
  return schema;
}

const TableSchema& genes_schema() {
  // Only gene_name may be null, which novel_genes_to_table relies on. read_genes_table names these
  // columns by number as well, so a change of order here reaches the reader and both builders.
  static const TableSchema schema = {
      {"gene_id", ColumnType::Int64, false}, {"gene_name", ColumnType::Utf8, true},
      {"chromosome", ColumnType::Utf8, false}, {"start", ColumnType::Int64, false},
      {"end", ColumnType::Int64, false},     {"strand", ColumnType::Utf8, false},
  };
  return schema;
}

const TableSchema& transcripts_schema() {
  // Two places fill these twelve columns by number, append_transcript_structure and
  // write_transcripts_table; a column added or moved has to be changed in both. The nullable ones
  // are transcript_name and jn_path.
  static const TableSchema schema = {
      {"transcript_id", ColumnType::Int64, false}, {"gene_id", ColumnType::Int64, false},
      {"transcript_name", ColumnType::Utf8, true}, {"start_exon", ColumnType::Int64, false},
      {"jn_path", ColumnType::Utf8, true},         {"end_exon", ColumnType::Int64, false},
      {"start_vertex", ColumnType::Int64, false},  {"end_vertex", ColumnType::Int64, false},
      {"n_exons", ColumnType::Int32, false},       {"chromosome", ColumnType::Utf8, false},
      {"start_pos", ColumnType::Int64, false},     {"end_pos", ColumnType::Int64, false},
  };
  return schema;
}

const TableSchema& vertex_to_gene_schema() {
  static const TableSchema schema = {
      {"vertex_id", ColumnType::Int64, false},
      {"gene_id", ColumnType::Int64, false},
      {"strand", ColumnType::Utf8, false},
  };
  return schema;
}

const TableSchema& gene_boundary_schema() {
  static const TableSchema schema = {
      {"gene_id", ColumnType::Int64, false},
      {"position", ColumnType::Int64, false},
      {"vertex_id", ColumnType::Int64, false},
  };
  return schema;
}

const TableSchema& region_schema() {
  // The two ids are text here, while the other tables hold them as 64-bit integers, so they cannot
  // be matched against those without a conversion.
  static const TableSchema schema = {
      {"chromosome", ColumnType::Utf8, false},
      {"start", ColumnType::Int64, false},
      {"end", ColumnType::Int64, false},
      {"strand", ColumnType::Utf8, false},
      {"feature", ColumnType::Utf8, false},
      {"gene_id", ColumnType::Utf8, false},
      {"transcript_id", ColumnType::Utf8, false},
  };
  return schema;
}

const TableSchema& hyperedges_schema() {
  // The three list columns hold one whole list per row, so a transcript takes a single row however
  // many exons it has.
  static const TableSchema schema = {
      {"transcript_id", ColumnType::Int64, false}, {"gene_id", ColumnType::Int64, false},
      {"chromosome", ColumnType::Utf8, false},     {"strand", ColumnType::Utf8, false},
      {"n_exons", ColumnType::Int32, false},       {"vertices", ColumnType::ListInt64, false},
      {"positions", ColumnType::ListInt64, false}, {"edges", ColumnType::ListInt64, false},
  };
  return schema;
}

// ---------------------------------------------------------------------------
// Row builders
// ---------------------------------------------------------------------------

namespace {

// Reserving adds no rows. Each builder has to append once to every column for each row, nulls
// included, or the columns end up with different lengths.
Table sized_table(const TableSchema& schema, size_t rows) {
  Table table(schema);
  for (TableColumn& column : table.columns) column.reserve(rows);
  return table;
}

// The annotation's rows and the run's novel rows share these columns alike;
// the columns they hold differently (names, types, strands) are their callers'.
template <typename Row>
Table location_rows_to_table(std::span<const Row> rows) {
  // Both row types have the same three members, so one template serves the annotation's rows and
  // the run's.
  Table table = sized_table(locations_schema(), rows.size());
  for (const Row& row : rows) {
    table[0].append(row.location_id);
    const std::string& chromosome = row.chromosome;  // a run's novel rows hold interned names
    table[1].append_string(chromosome);
    table[2].append(row.position);
  }
  return table;
}

// Fills columns 0 to 2 and leaves edge_type (3) and strand (4) to the caller, since one row type
// holds them as text and the other as flags.
template <typename Row>
void append_edge_ends(Table& table, const Row& row) {
  table[0].append(row.edge_id);
  table[1].append(row.v1);
  table[2].append(row.v2);
}

// Fills columns 0, 2, 3 and 4. The caller still owes the name (1) and the strand (5) for the same
// row.
template <typename Row>
void append_gene_span(Table& table, const Row& row) {
  table[0].append(row.gene_id);
  table[2].append_string(row.chromosome);
  table[3].append(row.start);
  table[4].append(row.end);
}

// Every transcripts column but the name (column 2).
template <typename Row>
void append_transcript_structure(Table& table, const Row& row) {
  table[0].append(row.transcript_id);
  table[1].append(row.gene_id);
  table[3].append(row.start_exon);
  // A row without a junction path still takes its place in the column, as a null.
  table[4].append_optional_string(row.jn_path);
  table[5].append(row.end_exon);
  table[6].append(row.start_vertex);
  table[7].append(row.end_vertex);
  table[8].append_int32(row.n_exons);
  const std::string& chromosome = row.chromosome;  // a run's novel rows hold interned names
  table[9].append_string(chromosome);
  table[10].append(row.start_pos);
  table[11].append(row.end_pos);
}

}  // namespace

Table locations_to_table(std::span<const LocationRow> rows) { return location_rows_to_table(rows); }

Table edges_to_table(std::span<const EdgeRow> rows) {
  Table table = sized_table(edges_schema(), rows.size());
  for (const EdgeRow& row : rows) {
    append_edge_ends(table, row);
    table[3].append_string(row.edge_type);
    table[4].append_string(row.strand);
  }
  return table;
}

Table genes_to_table(std::span<const GeneRow> rows) {
  Table table = sized_table(genes_schema(), rows.size());
  for (const GeneRow& row : rows) {
    append_gene_span(table, row);
    // Column 1 is appended after columns 2 to 4, which does no harm: each column grows on its own,
    // and only the number of values per row has to agree.
    table[1].append_optional_string(row.gene_name);
    table[5].append_string(row.strand);
  }
  return table;
}

Table novel_locations_to_table(std::span<const NovelLocation> rows) { return location_rows_to_table(rows); }

Table novel_edges_to_table(std::span<const NovelEdge> rows) {
  Table table = sized_table(edges_schema(), rows.size());
  for (const NovelEdge& row : rows) {
    append_edge_ends(table, row);
    // The flag becomes the text that edge_type holds, so novel edges fit the same schema as the
    // annotation's.
    table[3].append_string(row.intron ? "intron" : "exon");
    table[4].append_string(strand_text(row.minus));
  }
  return table;
}

Table novel_genes_to_table(std::span<const NovelGene> rows) {
  Table table = sized_table(genes_schema(), rows.size());
  for (const NovelGene& row : rows) {
    append_gene_span(table, row);
    // Novel genes carry no name; the null keeps column 1 as long as the others.
    table[1].append_null();
    table[5].append_string(strand_text(row.minus));
  }
  return table;
}

Table novel_transcripts_to_table(std::span<const NovelTranscript> rows) {
  Table table = sized_table(transcripts_schema(), rows.size());
  for (const NovelTranscript& row : rows) {
    append_transcript_structure(table, row);
    // The one column append_transcript_structure leaves out, null here because a novel transcript
    // has no name.
    table[2].append_null();
  }
  return table;
}

Table hyperedges_to_table(std::span<const Hyperedge> hyperedges) {
  // The reservation has a floor of 1024 rows: 10 hyperedges reserve 1024, 5000 reserve 5000. It
  // affects capacity only; the table still holds one row per hyperedge.
  Table table = sized_table(hyperedges_schema(), std::max<size_t>(hyperedges.size(), 1024));
  for (const Hyperedge& record : hyperedges) {
    table[0].append(record.transcript_id);
    table[1].append(record.gene_id);
    table[2].append_string(record.chromosome);
    table[3].append_string(strand_text(record.minus));
    // Each exon accounts for two vertices, so 6 vertices give 3 exons. The division drops a
    // remainder: 5 vertices would give 2.
    table[4].append_int32(static_cast<int32_t>(record.vertices.size() / 2));
    table[5].append_list(record.vertices);
    table[6].append_list(record.positions);
    table[7].append_list(record.edges);
  }
  return table;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

Status write_locations_table(const std::string& path, std::span<const LocationRow> rows) {
  // The whole table is built in memory before any of it is written, unlike the transcripts below,
  // which go out row by row or in batches.
  return write_batch_to_parquet(path, locations_to_table(rows));
}

Status write_edges_table(const std::string& path, std::span<const EdgeRow> rows) {
  return write_batch_to_parquet(path, edges_to_table(rows));
}

Status write_genes_table(const std::string& path, std::span<const GeneRow> rows) {
  return write_batch_to_parquet(path, genes_to_table(rows));
}

Status write_transcripts_table(const std::string& path, std::span<const TranscriptRow> rows) {
  // Rows are handed to the writer one at a time, so no Table of all transcripts is built here. The
  // column numbers are those of transcripts_schema.
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, transcripts_schema()));
  for (const TranscriptRow& row : rows) {
    table.put(0, row.transcript_id);
    table.put(1, row.gene_id);
    table.put_optional_text(2, row.transcript_name);
    table.put(3, row.start_exon);
    table.put_optional_text(4, row.jn_path);
    table.put(5, row.end_exon);
    table.put(6, row.start_vertex);
    table.put(7, row.end_vertex);
    table.put_int32(8, row.n_exons);
    table.put_text(9, row.chromosome);
    table.put(10, row.start_pos);
    table.put(11, row.end_pos);
    // Ends the row, so it has to come after all twelve columns are put. A failure leaves the
    // function at once, without reaching finish.
    QV_TRY(table.row_done());
  }
  // Needed after the last row, and its status is the result, so a failure at the end is reported
  // too.
  return table.finish();
}

Status write_novel_genes(const std::string& path, std::span<const NovelGene> genes) {
  return write_batch_to_parquet(path, novel_genes_to_table(genes));
}

Status write_novel_edges(const std::string& path, std::span<const NovelEdge> edges) {
  return write_batch_to_parquet(path, novel_edges_to_table(edges));
}

Status write_novel_locations(const std::string& path, std::span<const NovelLocation> locations) {
  return write_batch_to_parquet(path, novel_locations_to_table(locations));
}

Status write_novel_transcripts(const std::string& path, std::span<const NovelTranscript> transcripts) {
  // The writer is opened before the rows are looked at, so an empty span skips the loop and still
  // opens and closes a table with this schema.
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, transcripts_schema()));
  size_t done = 0;
  while (done < transcripts.size()) {
    // The last batch may be shorter: with two and a half batches' worth of rows, the passes take a
    // full batch, a full batch and the remaining half. `take` is at least 1 inside the loop, so it
    // always moves on.
    const size_t take = std::min(kNovelTranscriptBatchRows, transcripts.size() - done);
    // The batch's table is a temporary, gone before the next one is built, so this function holds
    // the column copies of one batch at a time.
    QV_TRY(writer.write(novel_transcripts_to_table(transcripts.subspan(done, take))));
    done += take;
  }
  // Closing takes the writer over, so nothing can be written after it, and its failure is returned
  // like that of a write.
  QV_TRY(close_table_writer(std::move(writer)));
  return ok_status();
}

Status write_hyperedges_table(const std::string& path, std::span<const Hyperedge> hyperedges) {
  return write_batch_to_parquet(path, hyperedges_to_table(hyperedges));
}

// ---------------------------------------------------------------------------
// Readers of the annotation directory
// ---------------------------------------------------------------------------

Result<std::vector<GeneInterval>> read_genes_table(const std::string& path) {
  // The columns are asked for by their numbers in genes_schema, 6 being its column count. Column
  // 1, the gene name, is left out because GeneInterval is filled without it. The loop below reads
  // int64s and strings directly, so the types listed here have to match the vectors it uses.
  QV_ASSIGN_OR_RETURN(std::vector<Table> batches,
                      read_checked_batches(path,
                                   {{0, ColumnType::Int64},
                                    {2, ColumnType::Utf8},
                                    {3, ColumnType::Int64},
                                    {4, ColumnType::Int64},
                                    {5, ColumnType::Utf8}},
                                   6));
  std::vector<GeneInterval> genes;
  // Genes keep the order of the batches and of the rows within them; nothing is sorted or merged
  // here.
  for (const Table& batch : batches) {
    const size_t rows = static_cast<size_t>(batch.num_rows());
    for (size_t r = 0; r < rows; ++r) {
      GeneInterval gene;
      gene.gene_id = batch[0].int64s[r];
      gene.chromosome = batch[2].strings[r];
      gene.start = batch[3].int64s[r];
      gene.end = batch[4].int64s[r];
      // Only an exact "+" gives Plus; any other text, an empty one included, gives Minus.
      gene.strand = batch[5].strings[r] == "+" ? Strand::Plus : Strand::Minus;
      genes.push_back(std::move(gene));
    }
  }
  return genes;
}

Result<GeneBoundaries> read_gene_boundaries(const std::string& path, const TableLinks* links) {
  GeneBoundaries boundaries;
  // The callback fills the local map by reference while the rows are walked. If the walk fails,
  // the function returns the error and the part filled so far is dropped.
  QV_TRY(for_each_gene_boundary(path, links, [&](int64_t gene, int64_t position, int64_t vertex) {
    // A gene's entry is created when its first boundary arrives. Should a gene and position come
    // twice, the later vertex stays: (7, 100, 3) followed by (7, 100, 9) leaves 9.
    boundaries[gene][position] = vertex;
  }));
  return boundaries;
}

}  // namespace quilvane
