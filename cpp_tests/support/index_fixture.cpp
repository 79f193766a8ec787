/*
 * Assembles a small annotation as linked in-memory tables and writes it out as Parquet files plus
 * counters.json. A transcript's exon coordinates are turned into vertices and edges, reused where
 * an earlier transcript already made them, and its row, gene links, boundaries and hyperedge all
 * use those ids. New ids are table sizes plus one, so rows must not be removed while the
 * annotation is still growing. A gene is added before its transcripts, because they take its id as
 * given and do not check it.
 */
#include "index_fixture.h"
#include "io/annotation_rows.h"
#include "io/model_tables.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/strfmt.h"

namespace index_fixture {

using namespace quilvane;

int64_t Annotation::vertex(const std::string& chromosome, int64_t position) {
  // The candidate id is worked out before the insert, so the first vertex gets 1. For a known
  // chromosome and position try_emplace leaves the map alone and the earlier id is returned
  // without a second row.
  auto [it, inserted] = vertex_ids_.try_emplace({chromosome, position}, static_cast<int64_t>(locations.size()) + 1);
  if (inserted) locations.push_back({it->second, chromosome, position});
  return it->second;
}

int64_t Annotation::edge(int64_t v1, int64_t v2, const std::string& type, const std::string& strand) {
  // The strand is not part of the key: asking again for the same vertices and type returns the
  // first edge, which keeps the strand it was created with.
  auto [it, inserted] = edge_ids_.try_emplace({v1, v2, type}, static_cast<int64_t>(edges.size()) + 1);
  if (inserted) edges.push_back({it->second, v1, v2, type, strand});
  return it->second;
}

int64_t Annotation::add_gene(const std::string& chromosome, const std::string& strand, int64_t start, int64_t end,
                             const std::string& biotype) {
  const int64_t id = static_cast<int64_t>(genes.size()) + 1;
  genes.push_back({id, strfmt("G{}", id), chromosome, start, end, strand});
  // Kept apart from the gene row so that write_directory can write the biotypes even when
  // genes.parquet is left out.
  biotypes.emplace_back(id, biotype);
  return id;
}

// Needs at least one exon, since front() and back() are taken of the exon, edge and vertex lists.
int64_t Annotation::add_transcript(int64_t gene, const std::string& chromosome, const std::string& strand,
                                   const std::vector<Exon>& exons) {
  const bool minus = strand == "-";
  std::vector<Exon> ordered = exons;  // transcript order, 5' to 3'
  if (minus) std::reverse(ordered.begin(), ordered.end());

  Hyperedge chain;
  chain.chromosome = chromosome;
  chain.minus = minus;
  std::vector<int64_t> exon_edges;
  std::vector<int64_t> intron_edges;
  for (size_t k = 0; k < ordered.size(); ++k) {
    // On the minus strand an exon {100, 200} runs from 200 to 100, so chain positions fall along
    // the transcript.
    const int64_t first = minus ? ordered[k].end : ordered[k].start;
    const int64_t last = minus ? ordered[k].start : ordered[k].end;
    const int64_t v_first = vertex(chromosome, first);
    const int64_t v_last = vertex(chromosome, last);
    // Must run before this exon's vertices are appended below: back() is still the last vertex of
    // the previous exon, where the intron begins.
    if (k > 0) intron_edges.push_back(edge(chain.vertices.back(), v_first, "intron", strand));
    exon_edges.push_back(edge(v_first, v_last, "exon", strand));
    for (auto [v, p] : {std::pair{v_first, first}, std::pair{v_last, last}}) {
      chain.vertices.push_back(v);
      chain.positions.push_back(p);
    }
  }
  // The chain alternates exon and intron edges, while jn_path leaves out the first and last exon.
  // With three exons in an empty annotation the edges are numbered 1 to 5 in transcript order, so
  // the chain is 1,2,3,4,5 and jn_path is "2,3,4".
  chain.edges.push_back(exon_edges.front());
  std::string jn_path;
  for (size_t k = 0; k < intron_edges.size(); ++k) {
    if (k > 0) {
      chain.edges.push_back(exon_edges[k]);
      jn_path += strfmt(",{}", exon_edges[k]);
    }
    chain.edges.push_back(intron_edges[k]);
    jn_path += strfmt(k == 0 ? "{}" : ",{}", intron_edges[k]);
  }
  // A lone exon is both first and last edge and was added above, so it must not be added twice.
  if (ordered.size() > 1 || exon_edges.back() != exon_edges.front()) chain.edges.push_back(exon_edges.back());

  TranscriptRow row;
  row.transcript_id = static_cast<int64_t>(transcripts.size()) + 1;
  row.gene_id = gene;
  row.transcript_name = strfmt("T{}", row.transcript_id);
  row.start_exon = exon_edges.front();
  if (!jn_path.empty()) row.jn_path = jn_path;
  row.end_exon = exon_edges.back();
  row.start_vertex = chain.vertices.front();
  row.end_vertex = chain.vertices.back();
  row.n_exons = static_cast<int32_t>(exons.size());
  row.chromosome = chromosome;
  // Taken from the caller's genomic-order list, not the reversed copy: {100, 200}, {300, 400}
  // gives 100 and 400 on either strand.
  row.start_pos = std::min(exons.front().start, exons.back().end);
  row.end_pos = std::max(exons.front().start, exons.back().end);
  transcripts.push_back(row);

  for (int64_t v : chain.vertices) {
    // Transcripts of one gene share vertices, so a link is added once per vertex and gene; a
    // vertex used by two genes gets a row for each.
    const bool seen = std::any_of(vertex_genes.begin(), vertex_genes.end(), [&](const VertexGeneRow& link) {
      return link.vertex_id == v && link.gene_id == gene;
    });
    if (!seen) vertex_genes.push_back({v, gene, strand});
  }
  // One row per transcript, repeats included. The start is the 5' end, so on the minus strand it
  // is the highest position.
  gene_starts.push_back({gene, chain.positions.front(), chain.vertices.front()});
  gene_ends.push_back({gene, chain.positions.back(), chain.vertices.back()});

  chain.transcript_id = row.transcript_id;
  chain.gene_id = gene;
  hyperedges.push_back(chain);
  return row.transcript_id;
}

std::string Annotation::default_counters_json() const {
  int64_t genes_max = 0;
  int64_t transcripts_max = 0;
  for (const TranscriptRow& row : transcripts) {
    genes_max = std::max(genes_max, row.gene_id);
    transcripts_max = std::max(transcripts_max, row.transcript_id);
  }
  // Edge and vertex ids run from 1 without gaps, so the table sizes equal their largest ids.
  return strfmt(
      "{\n  \"dataset\": 0,\n  \"edge\": {},\n  \"genes\": {},\n  \"genome_build\": 1,\n  \"observed\": 0,\n"
      "  \"transcripts\": {},\n  \"vertex\": {}\n}",
      edges.size(), genes_max, transcripts_max, locations.size());
}

namespace {

// Expects three names, one for each value of a row.
Table int64_table(const std::vector<std::string>& names, const std::vector<std::array<int64_t, 3>>& rows) {
  Table table;
  for (const std::string& name : names) table.columns.emplace_back(name, ColumnType::Int64);
  for (const auto& row : rows)
    for (size_t c = 0; c < 3; ++c) table[c].append(row[c]);
  return table;
}

}  // namespace

// A switched-off table gets no file at all, rather than an empty one.
Status write_directory(const Annotation& annotation, const std::string& dir) {
  QV_TRY(write_locations_table(dir + "/locations.parquet", annotation.locations));
  QV_TRY(write_edges_table(dir + "/edges.parquet", annotation.edges));
  QV_TRY(write_transcripts_table(dir + "/transcripts.parquet", annotation.transcripts));
  if (annotation.with_genes) QV_TRY(write_genes_table(dir + "/genes.parquet", annotation.genes));

  Table links;
  links.columns.emplace_back("vertex_id", ColumnType::Int64);
  links.columns.emplace_back("gene_id", ColumnType::Int64);
  links.columns.emplace_back("strand", ColumnType::Utf8);
  for (const VertexGeneRow& link : annotation.vertex_genes) {
    links[0].append(link.vertex_id);
    links[1].append(link.gene_id);
    links[2].append_string(link.strand);
  }
  QV_TRY(write_batch_to_parquet(dir + "/vertex_2_gene.parquet", links));
  QV_TRY(write_batch_to_parquet(dir + "/gene_starts.parquet",
                                int64_table({"gene_id", "position", "vertex_id"}, annotation.gene_starts)));
  QV_TRY(write_batch_to_parquet(dir + "/gene_ends.parquet",
                                int64_table({"gene_id", "position", "vertex_id"}, annotation.gene_ends)));
  if (annotation.with_hyperedges) QV_TRY(write_hyperedges_table(dir + "/hyperedges.parquet", annotation.hyperedges));
  if (annotation.with_gene_annotations) {
    std::vector<AnnotationRow> rows;
    auto text = [](const std::string& value) { return std::make_shared<const std::string>(value); };
    for (const auto& [gene, biotype] : annotation.biotypes)
      rows.push_back({gene, text("test"), text("test"), text("gene_type"), text(biotype)});
    QV_TRY(write_annotation_table(dir + "/gene_annotations.parquet", rows));
  }
  // Preset text is written as it stands, so a test can supply counters that disagree with the
  // tables.
  if (annotation.with_counters)
    write_text_file(dir + "/counters.json", annotation.counters_json.value_or(annotation.default_counters_json()));
  return ok_status();
}

}  // namespace index_fixture
