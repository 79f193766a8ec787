// The tables of the annotation directory and the build driver. The files are
// written into a staging directory that replaces the annotation directory as
// a whole once all thirteen are complete, so a failed build never mixes new
// files with old ones.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/logger.h"
#include "outputs/folder_place.h"
#include "core/text_io.h"
#include "index_build/gtf_to_parquet.h"
#include "io/annotation_rows.h"
#include "outputs/directory_build.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"
#include "io/table_files.h"

namespace quilvane {

namespace {

// One row for each boundary, in the order of the vector. The starts and the ends share this
// function, so both files have the same schema and column order.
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

// Fills the seven columns but doesn't end the row. The caller must call row_done afterwards and
// keep its status, since this function has no way to report a failure.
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
  // Writes one complete row. The id, annotation name and source repeat on each row of the block;
  // only the key and value change.
  auto add = [&](std::string_view key, std::string_view value) -> Status {
    table.put(0, id);
    table.put_text(1, annot_name);
    table.put_text(2, source);
    table.put_text(3, key);
    table.put_text(4, value);
    return table.row_done();
  };
  const bool has_status = attributes.find(status_key) != nullptr;
  // A record that has its own status counts as written from the start, so its value goes out
  // through the loop like any other pair and no second status row is added.
  bool status_written = has_status;
  // The status row can only land in its sorted place if the pairs are already sorted by key; the
  // loop doesn't sort them.
  for (const GtfAttribute& pair : attributes.pairs) {
    // Dropped keys are skipped before the status test, so the status row is placed relative to the
    // next key that is kept.
    if (drop_gene_keys && (pair.key == "gene_id" || pair.key == "gene_name" || pair.key == "gene_type" ||
                           pair.key == "gene_status"))
      continue;
    // For a gene with gene_id, gene_name and gene_type, "gene_status" sorts after the first two
    // and before the third, so the added row goes between gene_name and gene_type.
    if (!status_written && status_key < pair.key) {
      QV_TRY(add(status_key, "KNOWN"));
      status_written = true;
    }
    QV_TRY(add(pair.key, pair.value));
  }
  // Reached with the status still unwritten when no kept key sorts after it, which includes a
  // record with no pairs at all. The block therefore has a status row in each case.
  if (!status_written) QV_TRY(add(status_key, "KNOWN"));
  return ok_status();
}

// The thirteen files of an annotation directory.
const std::vector<std::string>& annotation_file_names() {
  using namespace annotation_files;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. A table added to the build needs its name here as well as a write step, because this
  // list is what the directory build is begun with.
  static const std::vector<std::string> names = {
      kLocations, kEdges,    kGenes,    kTranscripts,     kHyperedges,            kVertexGenes,
      kGeneStarts, kGeneEnds, kCounters, kGeneAnnotations, kTranscriptAnnotations, kUtrRegions,
      kExonIntronRegions};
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

// One row for each gene record in the order given, without merging repeats. Records that share a
// gene_id share one number but keep their own coordinates and name.
Status write_reference_genes(const std::string& path, const std::vector<GtfGene>& genes,
                             const ReferenceGraph& graph) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, genes_schema()));
  for (const GtfGene& gene : genes) {
    const auto number = graph.gene_index.find(gene.gene_id);
    // A gene_id that the index doesn't hold gets the number 0 instead of failing the build. The
    // annotation tables use the same fallback, so their ids still match.
    table.put(0, number == graph.gene_index.end() ? 0 : number->second);
    const std::string_view* name = gene.attributes.find("gene_name");
    // The name column is never left unset: a gene without a gene_name attribute shows its gene_id
    // there.
    table.put_text(1, name ? *name : gene.gene_id);
    table.put_text(2, gene.chromosome);
    table.put(3, gene.start);
    table.put(4, gene.end);
    table.put_text(5, gene.strand);
    QV_TRY(table.row_done());
  }
  return table.finish();
}

// Converts and writes the chains one slice at a time, so only kSliceRows of them at most are held
// in table form for each write. With no chains the loop doesn't run, and the file is still opened
// and closed with its schema.
Status write_reference_hyperedges(const std::string& path, const std::vector<Hyperedge>& chains) {
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, hyperedges_schema()));
  const std::span<const Hyperedge> all(chains);
  for (size_t first = 0; first < all.size(); first += static_cast<size_t>(kSliceRows)) {
    // The last slice is cut to what remains. For two and a half slices of chains, the loop writes
    // two full slices and then the half.
    const size_t count = std::min(all.size() - first, static_cast<size_t>(kSliceRows));
    QV_TRY(writer.write(hyperedges_to_table(all.subspan(first, count))));
  }
  // Closing can fail, so its result has to be checked even though the row count it yields isn't
  // needed.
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
  // A failure on the starts returns at once, and the ends file is then not begun.
  QV_TRY(write_boundaries(starts_path, graph.start_boundaries));
  return write_boundaries(ends_path, graph.end_boundaries);
}

Status write_counters_json(const std::string& path, const ReferenceGraph& graph) {
  return write_whole_file(path, render_counters_json(graph));
}

Status write_gene_annotations(const std::string& path, const std::vector<GtfGene>& genes,
                              const ReferenceGraph& graph, std::string_view annot_name) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, annotations_schema()));
  for (const GtfGene& gene : genes) {
    // The number genes.parquet gives the gene: for a repeated gene_id, the
    // later line's, so both tables agree.
    const auto number = graph.gene_index.find(gene.gene_id);
    const int64_t id = number == graph.gene_index.end() ? 0 : number->second;
    // Gene records keep their gene keys, hence the false; a missing status is added under
    // gene_status.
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
    // Passing true drops the four gene keys, so the attributes of a gene aren't repeated under
    // each of its transcripts. The added status goes under transcript_status.
    QV_TRY(append_annotation_block(table, id, annot_name, transcript.source, transcript.attributes,
                                   "transcript_status", true));
  }
  return table.finish();
}

Status write_utr_regions(const std::string& path, const std::vector<UtrEntry>& utrs) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, region_schema()));
  // The callback returns nothing and can't stop the iteration, so the first failure is kept here.
  // Later rows are then skipped, which also keeps a later success from overwriting the error.
  Status status = ok_status();
  for_each_utr_region(utrs, [&](const RegionRow& row) {
    if (!status.ok()) return;
    append_region(table, row);
    status = table.row_done();
  });
  // Checked before finish, so that the error of the row that failed is the one returned.
  QV_TRY(status);
  return table.finish();
}

Result<std::pair<uint64_t, uint64_t>> write_exon_intron_regions(const std::string& path,
                                                                 const std::vector<GtfTranscript>& transcripts) {
  QV_ASSIGN_OR_RETURN(SlicedTableWriter table, SlicedTableWriter::open(path, region_schema()));
  Status status = ok_status();
  // The counts come from the iteration and not from the table writer. They are returned only after
  // the rows and the finish have both succeeded, so a caller never gets counts for a file that
  // failed.
  const auto counts = for_each_exon_intron_region(transcripts, [&](const RegionRow& row) {
    if (!status.ok()) return;
    append_region(table, row);
    status = table.row_done();
  });
  QV_TRY(status);
  QV_TRY(table.finish());
  return counts;
}

namespace {

// Runs the whole build in one pass: read the GTF, build the graph, write each file to its staged
// path, then commit. Any failed step returns at once and skips the commit. The order of the writes
// matters because graph parts and annotation lists are released or moved from along the way.
Status write_reference_index(DirectoryBuild& files, const std::string& gtf_path, std::string_view genome_build,
                             std::string_view annot_name, int64_t min_length) {
  log_info("[Quilvane] Reading GTF: {}", gtf_path);

  QV_ASSIGN_OR_RETURN(GtfAnnotation annotation, read_gtf_annotation(gtf_path, min_length));
 
  // The genes and transcripts are used again by the later tables, so they must stay in
  // `annotation` after the graph is built.
  ReferenceGraph graph = build_transcript_paths(annotation.genes, annotation.transcripts, genome_build);
 
  eprintln("[Quilvane]   Graph: {} vertices, {} edges", graph.vertex_list.size(), graph.edge_list.size());

  QV_TRY(write_reference_locations(files.staged(annotation_files::kLocations), graph));
  log_info("[Quilvane]   ✓ locations.parquet");
  // Each part of the graph is released once its file is written; what is
  // left for the later files is the counters and the two id maps.
  std::vector<GraphVertex>().swap(graph.vertex_list);
  QV_TRY(write_reference_edges(files.staged(annotation_files::kEdges), graph));
  log_info("[Quilvane]   ✓ edges.parquet");
  // Swapping with an empty temporary gives the memory back here, while clear() would keep the
  // capacity. A step that reads the edge list has to come before this line.
  std::vector<GraphEdge>().swap(graph.edge_list);
  QV_TRY(write_reference_genes(files.staged(annotation_files::kGenes), annotation.genes, graph));
  log_info("[Quilvane]   ✓ genes.parquet");
  QV_TRY(write_transcripts_table(files.staged(annotation_files::kTranscripts), graph.path_list));
  log_info("[Quilvane]   ✓ transcripts.parquet");
  std::vector<TranscriptRow>().swap(graph.path_list);
  QV_TRY(write_reference_hyperedges(files.staged(annotation_files::kHyperedges), graph.chain_list));
  // The count is logged before the chains are released on the next line; after the swap it would
  // show zero.
  log_info("[Quilvane]   ✓ hyperedges.parquet ({} hyperedges)", graph.chain_list.size());
  std::vector<Hyperedge>().swap(graph.chain_list);
  QV_TRY(write_vertex_to_gene(files.staged(annotation_files::kVertexGenes), graph.vertex_gene_links));
  log_info("[Quilvane]   ✓ vertex_2_gene.parquet");
  std::vector<VertexGeneLink>().swap(graph.vertex_gene_links);
  {
    const std::string starts = files.staged(annotation_files::kGeneStarts);
    const std::string ends = files.staged(annotation_files::kGeneEnds);
    QV_TRY(write_gene_boundaries(starts, ends, graph));
  }
  log_info("[Quilvane]   ✓ gene_starts.parquet, gene_ends.parquet");
  QV_TRY(write_counters_json(files.staged(annotation_files::kCounters), graph));
  log_info("[Quilvane]   ✓ counters.json");
  // This step and the next look ids up in the index maps of the graph, which is why those maps
  // outlive the released lists.
  QV_TRY(write_gene_annotations(files.staged(annotation_files::kGeneAnnotations), annotation.genes, graph, annot_name));
  log_info("[Quilvane]   ✓ gene_annotations.parquet");
  QV_TRY(write_transcript_annotations(files.staged(annotation_files::kTranscriptAnnotations), annotation.transcripts,
                                      graph, annot_name));
  log_info("[Quilvane]   ✓ transcript_annotations.parquet");

  // The UTR entries are moved out, so annotation.utrs must not be read after this. The CDS entries
  // are only borrowed, and the transcripts remain for the exon and intron table.
  const std::vector<UtrEntry> utrs = classify_utr_entries(std::move(annotation.utrs), annotation.cds);
  // Entries classed as "exon" or with another explicit class fall in neither count, so the two may
  // add up to less than the number of entries.
  const uint64_t five_prime = count_five_prime_utr(utrs);
  const uint64_t three_prime = count_three_prime_utr(utrs);
  QV_TRY(write_utr_regions(files.staged(annotation_files::kUtrRegions), utrs));
  eprintln("[Quilvane]   UTR classification: {} five_prime_utr, {} three_prime_utr", five_prime, three_prime);
  log_info("[Quilvane]   ✓ utr_regions.parquet");

  QV_ASSIGN_OR_RETURN(
      const auto counts,
      write_exon_intron_regions(files.staged(annotation_files::kExonIntronRegions), annotation.transcripts));
  eprintln("[Quilvane]   Exon/intron regions: {} exon, {} intron intervals", counts.first, counts.second);
  log_info("[Quilvane]   ✓ exon_intron_regions.parquet");

  // Must stay the last step that can fail: before it the output directory still holds its former
  // files, and after it the new set is in place.
  QV_TRY(files.commit());
  log_info("[Quilvane] GTF → Parquet initialization complete.");
  return ok_status();
}

}  // namespace

Status build_reference_index(const std::string& gtf_path, std::string_view genome_build,
                             std::string_view annot_name, const std::string& output_dir, int64_t min_length) {
  // What the swap of the new directory for the old one cannot do is refused
  // before the work: replace the working directory or a folder above it, or
  // a mount point, or move a mount out of the old directory.
  QV_TRY(check_not_working_directory(output_dir, "output directory"));
  QV_TRY(check_not_mount_point(output_dir, "output directory"));
  QV_TRY(check_holds_no_mount_point(output_dir, "output directory"));
  // The checks above come first so that a refused output directory is reported before staging
  // begins and before the GTF is read.
  QV_ASSIGN_OR_RETURN(DirectoryBuild files, DirectoryBuild::begin(output_dir, annotation_file_names()));
  // Both paths are taken before the build runs, because the error path below needs them to replace
  // working locations in a message with the output directory the caller named.
  const std::string written = files.written_directory();
  const std::string staging = files.staging_directory();
  Status built = write_reference_index(files, gtf_path, genome_build, annot_name, min_length);
  if (built.ok()) return built;
  // A file written in the staging directory is named by its place.
  return shown_in_place(shown_in_place(std::move(built).error(), written, output_dir), staging, output_dir);
}

}  // namespace quilvane
