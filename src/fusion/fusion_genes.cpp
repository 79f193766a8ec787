// The fusion gene table: every run-database gene with its extent, biotype
// flags, read total, exon trees, exon boundaries and known introns.
#include <algorithm>
#include <set>

#include "fusion/fusion.h"

namespace quilvane {

// Builds one table from the run database in which slot g of the per-gene vectors describes
// db.genes[g]. A first pass sets names, extents and flags and maps gene ids to slots. The known
// transcripts' chains then supply introns, exons and boundaries through that map, and exons are
// merged per gene and chromosome before they enter the exon trees. Reads are counted by the same
// map. Both tree sets take all their intervals first and are built once afterwards.
FusionGeneTable build_gene_partner_table(const PostDB& db) {
  FusionGeneTable table;
  const size_t n = db.genes.size();
  IntMap<uint32_t> index_of;
  table.genes.reserve(n);
  for (size_t g = 0; g < n; ++g) {
    const PostGene& row = db.genes[g];
    index_of.emplace(row.gene_id, static_cast<uint32_t>(g));
    FusionGene gene;
    auto id_text = db.dicts.gene_id.find(row.gene_id);
    gene.gene_id = id_text != db.dicts.gene_id.end() ? id_text->second : std::to_string(row.gene_id);
    // The dictionary name wins, then the row's own name, then the gene id text.
    auto name = db.dicts.gene_name.find(row.gene_id);
    if (name != db.dicts.gene_name.end()) gene.gene_name = name->second;
    else if (row.gene_name) gene.gene_name = *row.gene_name;
    else gene.gene_name = gene.gene_id;
    gene.chromosome = row.chromosome;
    // Rows may hold their ends in either order: 900 and 400 are stored as start 400, end 900.
    gene.start = std::min(row.start, row.end);
    gene.end = std::max(row.start, row.end);
    gene.plus_strand = row.strand == "+";
    table.genes.push_back(std::move(gene));
    auto type = db.dicts.gene_type.find(row.gene_id);
    const bool coding = type != db.dicts.gene_type.end() && type->second == "protein_coding";
    // A substring test, so "processed_pseudogene" counts too. A gene without a type gets 0 in both
    // flags.
    const bool pseudo = type != db.dicts.gene_type.end() && type->second.find("pseudogene") != std::string::npos;
    table.protein_coding.push_back(coding ? 1 : 0);
    table.pseudogene.push_back(pseudo ? 1 : 0);
    table.annotated.push_back(id_text != db.dicts.gene_id.end() ? 1 : 0);
  }
  table.real_genes = n;

  // Exons go under their own transcript's chromosome, so a gene with known
  // models on two chromosomes is found on both.
  std::map<std::pair<uint32_t, std::string>, FusionBlocks> exon_lists;
  // Sets drop the repeats from transcripts that share an exon or intron, and later yield sorted
  // lists.
  std::unordered_map<uint32_t, std::set<FusionBlock>> introns_of;
  std::unordered_map<uint32_t, std::set<FusionBlock>> exons_of;
  if (!db.transcripts.empty() && !db.dicts.known_tx.empty() && n > 0) {
    const EdgeEnds edge_map = build_edge_map(db.edges);
    for (const PostTranscript& transcript : db.transcripts) {
      if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
      auto gene = index_of.find(transcript.gene_id);
      if (gene == index_of.end()) continue;
      std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, transcript, edge_map);
      if (!chain) continue;
      const uint32_t g = gene->second;
      const std::vector<int64_t>& c = *chain;
      // An odd trailing position has no partner exon end; it is left out.
      const size_t positions = c.size() - c.size() % 2;
      // The chain is flat: exon start, exon end, next start and so on. For 100, 200, 300, 400 the
      // only intron is 200-300; the bound stops before the last exon's end.
      for (size_t k = 0; 2 * k + 2 < positions; ++k) {
        introns_of[g].insert({c[2 * k + 1], c[2 * k + 2]});
        table.known_introns.insert({transcript.chromosome, c[2 * k + 1], c[2 * k + 2]});
      }
      FusionBlocks& exons = exon_lists[{g, transcript.chromosome}];
      for (size_t k = 0; 2 * k + 1 < positions; ++k) {
        exons_of[g].insert({c[2 * k], c[2 * k + 1]});
        // Only the tree intervals are put in low-high order; the exon sets and boundaries keep the
        // chain's order.
        exons.emplace_back(std::min(c[2 * k], c[2 * k + 1]), std::max(c[2 * k], c[2 * k + 1]));
        table.exon_start_bounds.insert({g, c[2 * k]});
        table.exon_end_bounds.insert({g, c[2 * k + 1]});
      }
      if (!c.empty()) table.model_last_positions[g].push_back(c.back());
    }
  }
  for (auto& [key, intervals] : exon_lists) {
    std::sort(intervals.begin(), intervals.end());
    FusionBlocks merged;
    for (const FusionBlock& interval : intervals) {
      // Sorted input lets one pass merge overlapping and touching exons: 100-200 and 201-250
      // become 100-250, while 202-250 stays separate.
      if (!merged.empty() && interval.first <= merged.back().second + 1)
        merged.back().second = std::max(merged.back().second, interval.second);
      else
        merged.push_back(interval);
    }
    for (const FusionBlock& interval : merged) {
      // Positions beyond the tree's 32-bit range are never entered truncated.
      if (!fits_tree_coordinate(interval.first) || !fits_tree_coordinate(interval.second)) continue;
      // The tree key is 32-bit, but the payload keeps the gene slot and the full 64-bit ends.
      table.exon_trees.add(key.second, static_cast<int32_t>(interval.first), static_cast<int32_t>(interval.second),
                           FusionExon{key.first, interval.first, interval.second});
    }
  }
  table.exon_trees.build();

  for (uint32_t g = 0; g < n; ++g)
    if (table.protein_coding[g])
      table.protein_coding_extents[{table.genes[g].chromosome, table.genes[g].plus_strand}].emplace_back(
          table.genes[g].start, table.genes[g].end);
  for (auto& [key, extents] : table.protein_coding_extents) std::sort(extents.begin(), extents.end());

  table.read_counts.assign(n, 0);
  if (n > 0)
    for (const PostObservedRead& read : db.observed_reads) {
      // Reads whose gene has no row are not counted.
      auto gene = index_of.find(read.gene_id);
      if (gene != index_of.end()) ++table.read_counts[gene->second];
    }
  for (auto& [g, set] : introns_of) table.gene_introns[g].assign(set.begin(), set.end());
  for (auto& [g, set] : exons_of) table.gene_exons[g].assign(set.begin(), set.end());

  for (uint32_t g = 0; g < n; ++g) {
    const FusionGene& gene = table.genes[g];
    // A gene outside the tree range keeps its table slot and is only left out of the extent trees.
    if (!fits_tree_coordinate(gene.start) || !fits_tree_coordinate(gene.end)) continue;
    table.gene_trees.add(gene.chromosome, static_cast<int32_t>(gene.start), static_cast<int32_t>(gene.end), g);
  }
  table.gene_trees.build();
  return table;
}

}  // namespace quilvane
