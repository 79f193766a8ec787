// The model tables, one schema each for the reference form of the annotation
// directory and the novel form of a run's results: locations, edges, genes,
// transcripts, the vertex-to-gene map, gene boundaries, regions and
// hyperedges. Their row types, row builders and writers, and the readers of
// the genes and gene boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/types.h"
#include "io/parquet_io.h"

namespace quilvane {

class TableLinks;  // io/table_integrity.h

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

// Rows of the model tables: the reference form as the index builder produces
// them (texts copied as given), and either form as the run database loads them.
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
  std::string strand;  // as stored
};
struct TranscriptRow {
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  std::optional<std::string> transcript_name;
  int64_t start_exon = 0;              // id of the first exon edge
  std::optional<std::string> jn_path;  // edge ids strictly between the first and last exon edge
  int64_t end_exon = 0;                // id of the last exon edge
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
// Readers of the annotation directory's genes and gene boundaries;
// `read_counters` is in json_io.h
// ---------------------------------------------------------------------------

struct GeneInterval {
  int64_t gene_id = 0;
  std::string chromosome;
  int64_t start = 0;
  int64_t end = 0;
  Strand strand = Strand::Plus;
};

// gene id -> (boundary position -> vertex id)
using GeneBoundaries = std::unordered_map<int64_t, std::map<int64_t, int64_t>>;
// genes.parquet: columns 0 gene_id int64, 2 chromosome utf8, 3 start int64,
// 4 end int64, 5 strand utf8 ("+" exactly is plus, anything else minus).
Result<std::vector<GeneInterval>> read_genes_table(const std::string& path);
// gene_starts.parquet / gene_ends.parquet: (gene id, position, vertex id); a
// repeated (gene, position) keeps the last vertex id. Given `links`, each
// row's position is a stored one and its vertex a location (0 for a
// transcript without exons), else `DatabaseIntegrity`.
Result<GeneBoundaries> read_gene_boundaries(const std::string& path, const TableLinks* links = nullptr);
// The rows themselves, for a reader that files them its own way:
// for_each_gene_boundary (io/gene_boundary_rows.h).

}  // namespace quilvane
