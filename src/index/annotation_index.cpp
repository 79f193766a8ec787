#include "index/annotation_index.h"
#include "io/table_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/strfmt.h"
#include "io/gene_boundary_rows.h"
#include "io/loaded_directory.h"
#include "io/model_tables.h"
#include "io/table_integrity.h"

namespace quilvane {

namespace {

// "The file exists" for the optional tables: its metadata can be read.
bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// The chain of a transcript in the hypergraph, if it has one.
const Hyperedge* transcript_chain(const AnnotationHypergraph& hypergraph, int64_t transcript_id) {
  const auto& ids = hypergraph.transcript_ids;
  const auto found = std::lower_bound(ids.begin(), ids.end(), transcript_id);
  if (found == ids.end() || *found != transcript_id) return nullptr;
  const std::optional<Hyperedge>& chain = hypergraph.entries[static_cast<size_t>(found - ids.begin())].hyperedge;
  return chain ? &*chain : nullptr;
}

}  // namespace

const char* unique_ism_mode_label(UniqueIsmMode mode) {
  switch (mode) {
    case UniqueIsmMode::Off: return "Off";
    case UniqueIsmMode::Always: return "Always";
    case UniqueIsmMode::BelowNovelFloor: return "BelowNovelFloor";
    case UniqueIsmMode::NoFsmParent: return "NoFsmParent";
  }
  return "BelowNovelFloor";
}

IndexCounters counters_from_tables(const TranscriptTable& transcript_table, const VertexPositions& vertex_positions,
                                   const KnownEdges& known_edges) {
  IndexCounters counters;
  bool first = true;
  for (const auto& [key, transcript] : transcript_table) {
    counters.genes = first ? transcript.gene_id : std::max(counters.genes, transcript.gene_id);
    counters.transcripts = first ? transcript.transcript_id : std::max(counters.transcripts, transcript.transcript_id);
    first = false;
  }
  first = true;
  for (const auto& [chromosome, pairs] : vertex_positions)
    for (const VertexPosition& pair : pairs) {
      counters.vertex = first ? pair.vertex_id : std::max(counters.vertex, pair.vertex_id);
      first = false;
    }
  first = true;
  for (const auto& [key, edge] : known_edges) {
    counters.edge = first ? edge.edge_id : std::max(counters.edge, edge.edge_id);
    first = false;
  }
  return counters;
}

Result<IndexCounters> seed_id_counters(const std::string& annot_dir, const TranscriptTable& transcript_table,
                                       const VertexPositions& vertex_positions, const KnownEdges& known_edges) {
  const IndexCounters largest = counters_from_tables(transcript_table, vertex_positions, known_edges);
  const std::string path = join_path(annot_dir, annotation_files::kCounters);
  if (!file_exists(path)) {
    // Even ids taken from the tables must leave a run room to count on.
    QV_TRY(check_counters(annot_dir, largest, largest));
    return largest;
  }
  QV_ASSIGN_OR_RETURN(IndexCounters counters, read_counters(path));
  // Counters behind their tables would hand out ids already in use.
  QV_TRY(check_counters(path, counters, largest));
  eprintln("[Quilvane] Loaded counters: genes={}, transcripts={}, vertices={}, edges={}", counters.genes,
           counters.transcripts, counters.vertex, counters.edge);
  return counters;
}

const GeneBoundaries& ChromosomeGeneBoundaries::on(std::string_view chromosome) const {
  static const GeneBoundaries none;
  const auto found = by_chromosome.find(chromosome);
  return found == by_chromosome.end() ? none : found->second;
}

std::optional<int64_t> ChromosomeGeneBoundaries::position_of(int64_t vertex) const {
  const auto found = vertex_positions.find(vertex);
  if (found == vertex_positions.end()) return std::nullopt;
  return found->second;
}

namespace {

// The rows of a gene boundary table filed under the chromosome of their
// vertex as they are read. A repeated (gene, position) keeps its last row
// wherever the earlier one was filed; a row whose vertex lies on no
// chromosome files nothing, and takes an earlier row of its gene and
// position with it.
Result<ChromosomeGeneBoundaries> read_boundaries_by_chromosome(const std::string& path, const TableLinks& links,
                                                               const VertexLocations& locations) {
  using Positions = std::map<int64_t, int64_t>;
  struct Filed {
    const std::string* chromosome = nullptr;
    Positions* positions = nullptr;
  };
  // The maps a gene's boundaries are filed in: one, but for a gene id on
  // several chromosomes.
  struct GeneFiling {
    Filed first;
    std::vector<Filed> more;
  };
  ChromosomeGeneBoundaries out;
  IntMap<GeneFiling> filings;
  GeneFiling* filing = nullptr;
  int64_t filing_gene = 0;
  bool emptied = false;  // a map may have lost its last boundary
  const auto drop_elsewhere = [&](const GeneFiling& gene, const Positions* kept, int64_t position) {
    if (gene.first.positions != kept && gene.first.positions != nullptr)
      emptied |= gene.first.positions->erase(position) > 0;
    for (const Filed& other : gene.more)
      if (other.positions != kept) emptied |= other.positions->erase(position) > 0;
  };
  QV_TRY(for_each_gene_boundary(path, &links, [&](int64_t gene, int64_t position, int64_t vertex) {
    if (filing == nullptr || gene != filing_gene) {
      filing = &filings[gene];
      filing_gene = gene;
    }
    const VertexLocation* location = locations.find(vertex);
    if (location == nullptr) [[unlikely]] {
      drop_elsewhere(*filing, nullptr, position);
      return;
    }
    Positions* positions = filing->first.positions;
    if (filing->first.chromosome != location->chromosome) [[unlikely]] {
      positions = nullptr;
      for (const Filed& other : filing->more)
        if (other.chromosome == location->chromosome) positions = other.positions;
      if (positions == nullptr) {
        positions = &out.by_chromosome[*location->chromosome][gene];
        (filing->first.positions == nullptr ? filing->first : filing->more.emplace_back()) = {location->chromosome,
                                                                                              positions};
      }
    }
    if (!filing->more.empty()) [[unlikely]]
      drop_elsewhere(*filing, positions, position);
    (*positions)[position] = vertex;
    out.vertex_positions.emplace(vertex, location->position);
  }));
  if (emptied) {
    for (auto chromosome = out.by_chromosome.begin(); chromosome != out.by_chromosome.end();) {
      std::erase_if(chromosome->second, [](const auto& gene) { return gene.second.empty(); });
      chromosome = chromosome->second.empty() ? out.by_chromosome.erase(chromosome) : std::next(chromosome);
    }
  }
  return out;
}

}  // namespace

namespace {

// The load of one version of the directory, `annot_dir` leading to it.
Result<std::shared_ptr<AnnotationIndex>> read_annotation_index(const std::string& annot_dir, EngineConfig config,
                                                               bool chain_trace_requested) {
  // 1. The chain trace as the caller's diagnostics ask.
  if (chain_trace_requested) config.chain_trace = true;

  auto index = std::make_shared<AnnotationIndex>();

  // The genes first, when genes.parquet exists, so that a fault of any
  // table is found as it is read (their tree is step 8).
  const std::string genes_path = join_path(annot_dir, annotation_files::kGenes);
  TableLinks links;
  std::optional<std::vector<GeneInterval>> genes;
  if (file_exists(genes_path)) {
    QV_ASSIGN_OR_RETURN(genes, read_genes_table(genes_path));
    for (size_t row = 0; row < genes->size(); ++row) {
      const GeneInterval& gene = (*genes)[row];
      QV_TRY(check_gene_row({genes_path, static_cast<int64_t>(row)}, gene.start, gene.end));
    }
  }

  // 2-5. The four basic tables.
  QV_ASSIGN_OR_RETURN(index->vertex_positions, read_vertex_positions(annot_dir, &links));
  QV_ASSIGN_OR_RETURN(index->known_edges, read_known_edges(annot_dir, &links));
  QV_ASSIGN_OR_RETURN(index->transcript_table, read_transcript_table(annot_dir));
  // The genes a vertex-to-gene link may name: those of the gene rows and of
  // the models (a model's gene without a row is one the steps handle).
  links.expect_genes((genes ? genes->size() : 0) + index->transcript_table.size());
  if (genes)
    for (const GeneInterval& gene : *genes) links.add_gene(gene.gene_id);
  for (const auto& [key, transcript] : index->transcript_table) links.add_gene(transcript.gene_id);
  QV_ASSIGN_OR_RETURN(index->vertex_genes, read_vertex_genes(annot_dir, &links));

  // 6. Gene boundaries.
  {
    const VertexLocations locations(index->vertex_positions);
    QV_ASSIGN_OR_RETURN(index->gene_starts,
                        read_boundaries_by_chromosome(join_path(annot_dir, annotation_files::kGeneStarts), links,
                                                      locations));
    QV_ASSIGN_OR_RETURN(index->gene_ends, read_boundaries_by_chromosome(
                                              join_path(annot_dir, annotation_files::kGeneEnds), links, locations));
  }

  // 7. Hypergraph.
  QV_ASSIGN_OR_RETURN(index->hypergraph,
                      load_annotation_hypergraph(annot_dir, index->transcript_table, index->vertex_positions,
                                                 index->known_edges, &links));
  eprintln("[Quilvane] Annotation hypergraph: {} hyperedges ({} chains from hyperedges.parquet)",
           index->hypergraph.entries.size(), index->hypergraph.chains_from_file);

  // 8. Genes and their tree, when genes.parquet exists. The gene strands are
  // only needed during the load.
  IntMap<Strand> gene_strands;
  if (genes) {
    gene_strands.reserve(genes->size());
    for (GeneInterval& gene : *genes) {
      gene_strands.insert_or_assign(gene.gene_id, gene.strand);
      QV_TRY(insert_named_range(index->gene_trees,
                                GeneSpan{std::move(gene.chromosome), gene.gene_id, gene.start, gene.end, gene.strand}));
    }
    index->gene_trees.build();
    log_info("[Quilvane] Built gene interval tree ({} genes)", genes->size());
    genes.reset();
  }

  // 9. Transcript trees.
  size_t multi_exon = 0;
  size_t mono_exon = 0;
  for (const auto& [key, transcript] : index->transcript_table) {
    const int64_t lo = std::min(transcript.start_pos, transcript.end_pos);
    const int64_t hi = std::max(transcript.start_pos, transcript.end_pos);
    // Where the gene's strand is known, a transcript still keeps its own,
    // which its chain carries: an annotation may group transcripts of both
    // strands under one gene, and the gene's strand would hide the other
    // strand's one-exon transcripts.
    bool minus;
    auto gene_strand = gene_strands.find(transcript.gene_id);
    if (gene_strand != gene_strands.end()) {
      const Hyperedge* chain = transcript_chain(index->hypergraph, transcript.transcript_id);
      minus = chain != nullptr ? chain->minus : gene_strand->second == Strand::Minus;
    } else {
      minus = lookup_exact_or_lowest(index->vertex_genes, transcript.gene_id, transcript.start_vertex) ==
              Strand::Minus;
    }
    QV_TRY(add_transcript_span(index->transcript_trees, TranscriptSpan{transcript.chromosome, transcript.gene_id,
                                                                       transcript.transcript_id, lo, hi, minus}));
    if (transcript.n_exons == 1) {
      QV_TRY(add_mono_exon_span(index->mono_exon_trees,
                                MonoExonSpan{transcript.chromosome, transcript.gene_id, transcript.transcript_id, lo, hi,
                                             transcript.start_vertex, transcript.end_vertex, transcript.start_exon,
                                             minus}));
      ++mono_exon;
    } else {
      ++multi_exon;
    }
  }
  index->transcript_trees.build();
  index->mono_exon_trees.build();
  eprintln("[Quilvane] Built transcript trees ({} multi-exon, {} mono-exon)", multi_exon, mono_exon);

  // 10. Identifier counters.
  QV_ASSIGN_OR_RETURN(IndexCounters counters, seed_id_counters(annot_dir, index->transcript_table,
                                                               index->vertex_positions, index->known_edges));

  // 11. Assemble: the configuration and the counters.
  index->config = config;
  index->annotated_id_counters = counters;

  // 12. Annotated intron sites.
  index->intron_sites = build_intron_sites(index->vertex_positions, index->known_edges);

  // 13. Approximate chains.
  if (config.approx_chain_tolerance > 0) {
    index->approximate_chains =
        build_approximate_chain_index(config, index->intron_sites, index->transcript_table, index->hypergraph);
    eprintln("[Quilvane] Approximate chain assignment enabled (tolerance {} bp, {}, annotated sites {})",
             config.approx_chain_tolerance, config.chain_first ? "chain-first" : "after NIC",
             config.approx_chain_lock_annotated ? "locked" : "unlocked");
  }

  // 14. Consistency index.
  index->consistency_index = build_consistency_index(index->transcript_table, index->hypergraph);
  eprintln("[Quilvane] Consistency-based assignment: {} annotated multi-exon chains indexed (unique-parent ISM {}, "
           "nested FSM ambiguity {})",
           index->consistency_index.entries.size(), unique_ism_mode_label(config.assign_unique_ism),
           config.nested_fsm_ambiguous ? "on" : "off");

  // 15. Small-RNA table.
  if (config.small_rna) {
    QV_ASSIGN_OR_RETURN(GeneBiotypes biotypes, read_gene_biotypes(join_path(annot_dir, annotation_files::kGeneAnnotations)));
    auto table = std::make_shared<SmallRnaTable>(build_small_rna_table(
        index->transcript_table, index->transcript_trees, index->consistency_index, gene_strands, biotypes, config));
    size_t entries = 0;
    for (const auto& [chromosome, list] : table->by_chromosome) entries += list.size();
    eprintln("[Quilvane] Small-RNA rule: {} annotated one-exon transcripts of {} (up to {} nt), {} of them inside an "
             "exon of another gene; their reads are kept from {} bases at any mapping quality, count for them and "
             "build no model",
             entries, join_texts(config.small_rna_types, ", "), config.small_rna_max_length,
             count_nested_small_rnas(*table), config.small_rna_min_read_length);
    index->small_rna_table = std::move(table);
  }

  return index;
}

}  // namespace

Result<std::shared_ptr<AnnotationIndex>> load_annotation_index(const std::string& annot_dir, EngineConfig config,
                                                               bool chain_trace_requested) {
  // The tables of one build of the directory, never some of the next one's
  // swapped in meanwhile (its trees and another's counters).
  const std::string directories[] = {annot_dir};
  return load_one_version<std::shared_ptr<AnnotationIndex>>(
      directories, [&](std::span<const LoadedDirectory> opened) -> Result<std::shared_ptr<AnnotationIndex>> {
        QV_ASSIGN_OR_RETURN(std::shared_ptr<AnnotationIndex> index,
                            read_annotation_index(opened[0].path(), config, chain_trace_requested));
        index->directory = opened[0].identity();
        return index;
      });
}

NovelChainKey novel_chain_key(std::span<const int64_t> sorted_edge_ids) {
  NovelChainKey key;
  key.first = IdListHash{}(sorted_edge_ids);
  // A second hash of another kind over the same list, its length included.
  uint64_t second = 0xcbf29ce484222325ULL ^ sorted_edge_ids.size();
  for (int64_t id : sorted_edge_ids) second = hash_mix(second ^ static_cast<uint64_t>(id)) * 0x100000001b3ULL;
  key.second = hash_mix(second);
  return key;
}

void reset_novel_registry(NovelRegistry& registry, const AnnotationIndex& index) {
  registry.novel_vertices.clear();
  registry.novel_edges.clear();
  registry.novel_genes.clear();
  registry.novel_transcripts.clear();
  const IndexCounters& annotated = index.annotated_id_counters;
  registry.id_counters.genes = annotated.genes;
  registry.id_counters.transcripts = annotated.transcripts;
  registry.id_counters.vertex = annotated.vertex;
  registry.id_counters.edge = annotated.edge;
  registry.id_counters.observed = annotated.observed;
  registry.id_counters.dataset = annotated.dataset;
  registry.novel_vertex_id_limit = std::numeric_limits<int64_t>::max();
  registry.window_vertices = FlatIdSet();
  registry.window_vertices_visible = false;
}

}  // namespace quilvane
