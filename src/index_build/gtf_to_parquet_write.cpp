// The tables of the annotation directory and the build driver. The files are
// written into a staging directory that replaces the annotation directory as
// a whole once all thirteen are complete, so a failed build never mixes new
// files with old ones.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/logger.h"
#include "index_build/gtf_to_parquet.h"
#include "io/directory_build.h"
#include "io/parquet_io.h"

namespace quilvane {

namespace {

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

Status write_boundaries(const std::string& path, const std::vector<GeneBoundary>& boundaries) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, gene_boundary_schema()));
  for (const GeneBoundary& boundary : boundaries) {
    table.put(0, boundary.gene_id);
    table.put(1, boundary.position);
    table.put(2, boundary.vertex_id);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

void append_region(SlicedTableWriter& table, const RegionRow& row) {
  table.put_text(0, row.chromosome);
  table.put(1, row.start);
  table.put(2, row.end);
  table.put_text(3, row.strand);
  table.put_text(4, row.feature);
  table.put_text(5, row.gene_id);
  table.put_text(6, row.transcript_id);
}

// The long-format rows of one record: its attribute pairs in key order, less
// the dropped keys, with `status_key` = "KNOWN" added when the record has
// none.
Status append_annotation_block(SlicedTableWriter& table, int64_t id, std::string_view annot_name,
                               std::string_view source, const GtfAttributes& attributes,
                               std::string_view status_key, bool drop_gene_keys) {
  auto add = [&](std::string_view key, std::string_view value) -> Status {
    table.put(0, id);
    table.put_text(1, annot_name);
    table.put_text(2, source);
    table.put_text(3, key);
    table.put_text(4, value);
    return table.row_done();
  };
  const bool has_status = attributes.find(status_key) != nullptr;
  bool status_written = has_status;
  for (const GtfAttribute& pair : attributes.pairs) {
    if (drop_gene_keys && (pair.key == "gene_id" || pair.key == "gene_name" || pair.key == "gene_type" ||
                           pair.key == "gene_status"))
      continue;
    if (!status_written && status_key < pair.key) {
      QV_TRY(add(status_key, "KNOWN"));
      status_written = true;
    }
    QV_TRY(add(pair.key, pair.value));
  }
  if (!status_written) QV_TRY(add(status_key, "KNOWN"));
  return ok_status();
}

// The thirteen files of an annotation directory.
const std::vector<std::string>& annotation_files() {
  static const std::vector<std::string> names = {
      "locations.parquet",        "edges.parquet",       "genes.parquet",
      "transcripts.parquet",      "hyperedges.parquet",  "vertex_2_gene.parquet",
      "gene_starts.parquet",      "gene_ends.parquet",   "counters.json",
      "gene_annotations.parquet", "transcript_annotations.parquet", "utr_regions.parquet",
      "exon_intron_regions.parquet"};
  return names;
}

}  // namespace

Status write_reference_locations(const std::string& path, const ReferenceGraph& graph) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, locations_schema()));
  for (const GraphVertex& vertex : graph.vertex_list) {
    table.put(0, vertex.vertex_id);
    table.put_text(1, vertex.chromosome);
    table.put(2, vertex.position);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

Status write_reference_edges(const std::string& path, const ReferenceGraph& graph) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, edges_schema()));
  for (const GraphEdge& edge : graph.edge_list) {
    table.put(0, edge.edge_id);
    table.put(1, edge.v1);
    table.put(2, edge.v2);
    table.put_text(3, edge.edge_type);
    table.put_text(4, edge.strand);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

Status write_reference_genes(const std::string& path, const std::vector<GtfGene>& genes,
                             const ReferenceGraph& graph) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, genes_schema()));
  for (const GtfGene& gene : genes) {
    const auto number = graph.gene_index.find(gene.gene_id);
    table.put(0, number == graph.gene_index.end() ? 0 : number->second);
    const std::string_view* name = gene.attributes.find("gene_name");
    table.put_text(1, name ? *name : gene.gene_id);
    table.put_text(2, gene.chromosome);
    table.put(3, gene.start);
    table.put(4, gene.end);
    table.put_text(5, gene.strand);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

Status write_transcripts_table(const std::string& path, const std::vector<TranscriptPath>& paths) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, transcripts_schema()));
  for (const TranscriptPath& row : paths) {
    table.put(0, row.transcript_id);
    table.put(1, row.gene_id);
    table.put_text(2, row.transcript_name);
    table.put(3, row.start_exon);
    table.put_optional_text(4, row.jn_path);
    table.put(5, row.end_exon);
    table.put(6, row.start_vertex);
    table.put(7, row.end_vertex);
    table.put_int32(8, row.n_exons);
    table.put_text(9, row.chromosome);
    table.put(10, row.start_pos);
    table.put(11, row.end_pos);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

Status write_reference_hyperedges(const std::string& path, const std::vector<Hyperedge>& chains) {
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, hyperedges_schema()));
  const std::span<const Hyperedge> all(chains);
  for (size_t first = 0; first < all.size(); first += static_cast<size_t>(kSliceRows)) {
    const size_t count = std::min(all.size() - first, static_cast<size_t>(kSliceRows));
    QV_TRY(writer.write(hyperedges_to_table(all.subspan(first, count))));
  }
  QV_ASSIGN_OR_RETURN(uint64_t rows, close_table_writer(std::move(writer)));
  (void)rows;
  return ok_status();
}

Status write_vertex_to_gene(const std::string& path, const std::vector<VertexGeneLink>& links) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, vertex_to_gene_schema()));
  for (const VertexGeneLink& link : links) {
    table.put(0, link.vertex_id);
    table.put(1, link.gene_id);
    table.put_text(2, link.strand);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

Status write_gene_boundaries(const std::string& starts_path, const std::string& ends_path,
                             const ReferenceGraph& graph) {
  QV_TRY(write_boundaries(starts_path, graph.start_boundaries));
  return write_boundaries(ends_path, graph.end_boundaries);
}

Status write_counters_json(const std::string& path, const ReferenceGraph& graph) {
  const std::string text = render_counters_json(graph);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CoreError::from_errno(errno, path);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return CoreError::from_errno(error_number, path);
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return CoreError::from_errno(errno, path);
  return ok_status();
}

Status write_gene_annotations(const std::string& path, const std::vector<GtfGene>& genes,
                              const ReferenceGraph& graph, std::string_view annot_name) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, annotations_schema()));
  for (const GtfGene& gene : genes) {
    // The number genes.parquet gives the gene: for a repeated gene_id, the
    // later line's, so both tables agree.
    const auto number = graph.gene_index.find(gene.gene_id);
    const int64_t id = number == graph.gene_index.end() ? 0 : number->second;
    QV_TRY(append_annotation_block(table, id, annot_name, gene.source, gene.attributes, "gene_status", false));
  }
  return table.finish();
}

Status write_transcript_annotations(const std::string& path, const std::vector<GtfTranscript>& transcripts,
                                    const ReferenceGraph& graph, std::string_view annot_name) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, annotations_schema()));
  for (const GtfTranscript& transcript : transcripts) {
    const auto number = graph.transcript_index.find(transcript.transcript_id);
    const int64_t id = number == graph.transcript_index.end() ? 0 : number->second;
    QV_TRY(append_annotation_block(table, id, annot_name, transcript.source, transcript.attributes,
                                   "transcript_status", true));
  }
  return table.finish();
}

Status write_utr_regions(const std::string& path, const std::vector<UtrEntry>& utrs) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, region_schema()));
  Status status = ok_status();
  for_each_utr_region(utrs, [&](const RegionRow& row) {
    if (!status.ok()) return;
    append_region(table, row);
    status = table.row_done();
  });
  QV_TRY(status);
  return table.finish();
}

Result<std::pair<uint64_t, uint64_t>> write_exon_intron_regions(const std::string& path,
                                                                 const std::vector<GtfTranscript>& transcripts) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, region_schema()));
  Status status = ok_status();
  const auto counts = for_each_exon_intron_region(transcripts, [&](const RegionRow& row) {
    if (!status.ok()) return;
    append_region(table, row);
    status = table.row_done();
  });
  QV_TRY(status);
  QV_TRY(table.finish());
  return counts;
}

Status build_reference_index(const std::string& gtf_path, std::string_view genome_build,
                             std::string_view annot_name, const std::string& output_dir, int64_t min_length) {
  QV_ASSIGN_OR_RETURN(DirectoryBuild files, DirectoryBuild::begin(output_dir, annotation_files()));
  log_info("[Quilvane] Reading GTF: {}", gtf_path);

  QV_ASSIGN_OR_RETURN(GtfAnnotation annotation, read_gtf_annotation(gtf_path, min_length));
 
  ReferenceGraph graph = build_transcript_paths(annotation.genes, annotation.transcripts, genome_build);
 
  eprintln("[Quilvane]   Graph: {} vertices, {} edges", graph.vertex_list.size(), graph.edge_list.size());

  QV_TRY(write_reference_locations(files.staged("locations.parquet"), graph));
  log_info("[Quilvane]   ✓ locations.parquet");
  // Each part of the graph is released once its file is written; what is
  // left for the later files is the counters and the two id maps.
  std::vector<GraphVertex>().swap(graph.vertex_list);
  QV_TRY(write_reference_edges(files.staged("edges.parquet"), graph));
  log_info("[Quilvane]   ✓ edges.parquet");
  std::vector<GraphEdge>().swap(graph.edge_list);
  QV_TRY(write_reference_genes(files.staged("genes.parquet"), annotation.genes, graph));
  log_info("[Quilvane]   ✓ genes.parquet");
  QV_TRY(write_transcripts_table(files.staged("transcripts.parquet"), graph.path_list));
  log_info("[Quilvane]   ✓ transcripts.parquet");
  std::vector<TranscriptPath>().swap(graph.path_list);
  QV_TRY(write_reference_hyperedges(files.staged("hyperedges.parquet"), graph.chain_list));
  log_info("[Quilvane]   ✓ hyperedges.parquet ({} hyperedges)", graph.chain_list.size());
  std::vector<Hyperedge>().swap(graph.chain_list);
  QV_TRY(write_vertex_to_gene(files.staged("vertex_2_gene.parquet"), graph.vertex_gene_links));
  log_info("[Quilvane]   ✓ vertex_2_gene.parquet");
  std::vector<VertexGeneLink>().swap(graph.vertex_gene_links);
  {
    const std::string starts = files.staged("gene_starts.parquet");
    const std::string ends = files.staged("gene_ends.parquet");
    QV_TRY(write_gene_boundaries(starts, ends, graph));
  }
  log_info("[Quilvane]   ✓ gene_starts.parquet, gene_ends.parquet");
  QV_TRY(write_counters_json(files.staged("counters.json"), graph));
  log_info("[Quilvane]   ✓ counters.json");
  QV_TRY(write_gene_annotations(files.staged("gene_annotations.parquet"), annotation.genes, graph, annot_name));
  log_info("[Quilvane]   ✓ gene_annotations.parquet");
  QV_TRY(write_transcript_annotations(files.staged("transcript_annotations.parquet"), annotation.transcripts, graph,
                                      annot_name));
  log_info("[Quilvane]   ✓ transcript_annotations.parquet");

  const std::vector<UtrEntry> utrs = classify_utr_entries(std::move(annotation.utrs), annotation.cds);
  const uint64_t five_prime = count_five_prime_utr(utrs);
  const uint64_t three_prime = count_three_prime_utr(utrs);
  QV_TRY(write_utr_regions(files.staged("utr_regions.parquet"), utrs));
  eprintln("[Quilvane]   UTR classification: {} five_prime_utr, {} three_prime_utr", five_prime, three_prime);
  log_info("[Quilvane]   ✓ utr_regions.parquet");

  QV_ASSIGN_OR_RETURN(const auto counts,
                      write_exon_intron_regions(files.staged("exon_intron_regions.parquet"), annotation.transcripts));
  eprintln("[Quilvane]   Exon/intron regions: {} exon, {} intron intervals", counts.first, counts.second);
  log_info("[Quilvane]   ✓ exon_intron_regions.parquet");

  QV_TRY(files.commit());
  log_info("[Quilvane] GTF → Parquet initialization complete.");
  return ok_status();
}

}  // namespace quilvane
