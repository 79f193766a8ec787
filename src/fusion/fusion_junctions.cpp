// Read parts and junctions: each pair of consecutive parts of a chimeric read
// that passes the gates becomes a junction between two partners, named by
// annotated genes in the read's sense or, with `unnamed_partners`, by the
// locus of the part no gene names.
#include <algorithm>

#include "core/logger.h"
#include "core/strfmt.h"
#include "fusion/fusion.h"

namespace quilvane {

namespace {

// Caps the gene candidates tried per part. The named search tests every pair, so this bounds it at
// 8 x 8 = 64 pairs however many genes overlap a part.
constexpr size_t kPartnerGenesTried = 8;
// intergenic_name prints a position divided by this value as tenths of a megabase, so changing the
// bin size without changing that function would produce wrong names.
constexpr int64_t kIntergenicBin = 100000;

struct GeneOverlap {
  uint32_t gene = 0;
  int64_t overlap = 0;
};
using GeneList = std::vector<GeneOverlap>;

// Exact, case-sensitive match on four spellings; any other name counts as nuclear. Only the
// unnamed route in choose_partners asks this, so named pairs on these chromosomes still pass.
bool is_mitochondrial(std::string_view chromosome) {
  return chromosome == "M" || chromosome == "MT" || chromosome == "chrM" || chromosome == "chrMT";
}

// A part is in sense to a gene when its strand differs from the gene's
// "reverse" sense: forward on a plus gene, reverse on a minus gene.
bool in_sense(const ChimericSegment& part, bool plus_strand) { return part.reverse != plus_strand; }

// The 5' partner is left at its downstream end and the 3' partner entered at its upstream end. On
// a minus gene downstream means lower coordinates, so the two ends swap. Raw means not yet moved
// by snap_to_boundary.
int64_t raw_breakpoint_5p(const ChimericSegment& part, bool plus) { return plus ? part.ref_end : part.ref_start; }
int64_t raw_breakpoint_3p(const ChimericSegment& part, bool plus) { return plus ? part.ref_start : part.ref_end; }

// Zero can only mean that the gene is absent, because part_gene_list removes entries with an
// overlap below 1.
int64_t overlap_of(const GeneList& list, uint32_t gene) {
  for (const GeneOverlap& entry : list)
    if (entry.gene == gene) return entry.overlap;
  return 0;
}

// Ranks the genes whose exons the part's aligned blocks cover, adding up the covered bases over
// blocks and exons. Introns of the part add nothing. An empty list means no exon was hit. Callers
// rely on the order: the front entry is taken as the part's best gene.
GeneList part_gene_list(const ChimericSegment& segment, const FusionGeneTable& table) {
  GeneList list;
  for (const FusionBlock& block : segment_blocks(segment)) {
    table.exon_trees.visit(segment.chromosome, block.first, block.second, [&](const FusionExon& exon) {
      // Coordinates include both ends, hence the + 1: block 100-150 against exon 140-200 gives 150
      // - 140 + 1 = 11 bases.
      const int64_t overlap = std::max<int64_t>(
          0, std::min(block.second, exon.last) - std::max(block.first, exon.first) + 1);
      for (GeneOverlap& entry : list)
        if (entry.gene == exon.gene) {
          entry.overlap += overlap;
          return;
        }
      list.push_back({exon.gene, overlap});
    });
  }
  std::erase_if(list, [](const GeneOverlap& entry) { return entry.overlap < 1; });
  // The gene index breaks ties, so the order does not depend on the order in which the exon tree
  // is visited.
  std::sort(list.begin(), list.end(), [](const GeneOverlap& a, const GeneOverlap& b) {
    return a.overlap != b.overlap ? a.overlap > b.overlap : a.gene < b.gene;
  });
  return list;
}

// Counts only the block ends that face an intron inside the part, so three blocks can score up to
// 4 and a part without introns scores 0. The outer ends are left out; choose_partners scores the
// junction side separately.
int count_annotated_block_ends(const FusionGeneTable& table, uint32_t gene, const ChimericSegment& segment) {
  const FusionBlocks blocks = segment_blocks(segment);
  int count = 0;
  auto is_bound = [&](int64_t p) {
    return table.exon_end_bounds.contains({gene, p}) || table.exon_start_bounds.contains({gene, p});
  };
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (is_bound(blocks[i].second)) ++count;
    if (is_bound(blocks[i + 1].first)) ++count;
  }
  return count;
}

// The partners follow the read's part order, not the transcript's: partner_a belongs to part a
// even when a is the 3' side. An index may lie past the end of the gene table, so resolve it
// through ExtraPartners::gene until build_fusion_junctions has appended the extras.
struct PartnerChoice {
  uint32_t partner_a = 0;
  uint32_t partner_b = 0;
  bool a_is_5p = false;
  bool unnamed = false;
};

// Made-up partners (antisense and intergenic), unique by key; appended to
// the gene table after the last read.
struct ExtraPartners {
  // Must equal the table's size for the whole run. Indices are handed out as base + position, so
  // with 1000 genes the first extra gets 1000; if the table grew in between, they would point at
  // the wrong genes.
  size_t base = 0;  // genes in the table
  std::vector<FusionGene> genes;
  std::unordered_map<std::string, uint32_t> by_key;

  // The first gene offered under a key wins; a later one with the same key is discarded and the
  // old index returned.
  uint32_t find_or_add(const std::string& key, FusionGene gene) {
    auto found = by_key.find(key);
    if (found != by_key.end()) return found->second;
    const auto index = static_cast<uint32_t>(base + genes.size());
    genes.push_back(std::move(gene));
    by_key.emplace(key, index);
    return index;
  }
  // The reference may point into a vector that find_or_add can reallocate, so read what you need
  // before adding another partner.
  const FusionGene& gene(const FusionGeneTable& table, uint32_t index) const {
    return index < base ? table.genes[index] : genes[index - base];
  }
};

// Among the genes on the given strand, a protein-coding one beats a non-coding one, then the
// shorter extent wins, then the lower index. A short gene nested in a long one of the same class
// is therefore preferred. Returns nothing if no gene lies on that strand.
std::optional<uint32_t> pick_locus_gene(const std::vector<uint32_t>& genes, const FusionGeneTable& table,
                                        bool plus_strand) {
  std::optional<uint32_t> best;
  for (uint32_t g : genes) {
    if (table.genes[g].plus_strand != plus_strand) continue;
    if (!best) {
      best = g;
      continue;
    }
    const bool coding = table.protein_coding[g] != 0;
    const bool best_coding = table.protein_coding[*best] != 0;
    if (coding != best_coding) {
      if (coding) best = g;
      continue;
    }
    const int64_t extent = table.genes[g].end - table.genes[g].start;
    const int64_t best_extent = table.genes[*best].end - table.genes[*best].start;
    if (extent < best_extent || (extent == best_extent && g < *best)) best = g;
  }
  return best;
}

// For example, bin 12300000 gives 123 tenths and the ending "12.3Mb". The sign is handled apart
// because integer division would lose it: -5 / 10 is 0.
std::string intergenic_name(const std::string& chromosome, int64_t bin) {
  // One digit after the point of bin / 1e6; bins are multiples of 100 kb, so the digit is exact.
  const int64_t tenths = bin / kIntergenicBin;
  const std::string sign = tenths < 0 ? "-" : "";
  const int64_t magnitude = tenths < 0 ? -tenths : tenths;
  return strfmt("intergenic_{}_{}{}.{}Mb", chromosome, sign, magnitude / 10, magnitude % 10);
}

// Tries the named route first and falls back to the unnamed one only if no gene pair fits. The
// caller gets nothing when neither route gives an acceptable pair. The unnamed route may add a
// partner to `extra` and raises unnamed_count.
std::optional<PartnerChoice> choose_partners(const ChimericSegment& a, const ChimericSegment& b, const GeneList& genes_a,
                                             const GeneList& genes_b, const FusionGeneTable& table,
                                             const FusionParams& params, ExtraPartners& extra,
                                             uint64_t& unnamed_count) {
  const int64_t window = params.breakpoint_tolerance;
  // Named pair: annotated genes explain both parts in the same sense.
  struct Score {
    int boundaries = 0;
    int block_ends = 0;
    int coding = 0;
    int64_t overlap = 0;
    auto operator<=>(const Score&) const = default;
  };
  std::optional<PartnerChoice> best;
  Score best_score;
  for (size_t i = 0; i < std::min(kPartnerGenesTried, genes_a.size()); ++i) {
    const uint32_t ga = genes_a[i].gene;
    const bool a_sense = in_sense(a, table.genes[ga].plus_strand);
    for (size_t j = 0; j < std::min(kPartnerGenesTried, genes_b.size()); ++j) {
      const uint32_t gb = genes_b[j].gene;
      // Both genes must agree on the direction of the read. If one part is in sense and the other
      // is not, no single transcript running 5' to 3' explains the pair.
      if (ga == gb || a_sense != in_sense(b, table.genes[gb].plus_strand)) continue;
      // A read in sense runs 5' to 3', so its earlier part a is the 5' side. A read against both
      // genes runs the other way and b becomes the 5' side.
      const bool a_is_5p = a_sense;
      const ChimericSegment& part5 = a_is_5p ? a : b;
      const ChimericSegment& part3 = a_is_5p ? b : a;
      const uint32_t g5 = a_is_5p ? ga : gb;
      const uint32_t g3 = a_is_5p ? gb : ga;
      Score score;
      score.boundaries =
          (is_boundary_near(table.exon_end_bounds, g5, raw_breakpoint_5p(part5, table.genes[g5].plus_strand), window)
               ? 1 : 0) +
          (is_boundary_near(table.exon_start_bounds, g3, raw_breakpoint_3p(part3, table.genes[g3].plus_strand), window)
               ? 1 : 0);
      score.block_ends = count_annotated_block_ends(table, ga, a) + count_annotated_block_ends(table, gb, b);
      score.coding = table.protein_coding[ga] + table.protein_coding[gb];
      score.overlap = genes_a[i].overlap + genes_b[j].overlap;
      // The strict comparison keeps the earlier pair on a tie, which favours genes ranked higher
      // in the overlap lists.
      if (!best || score > best_score) {
        best = PartnerChoice{ga, gb, a_is_5p, false};
        best_score = score;
      }
    }
  }
  if (best) return best;

  // Unnamed route: one side named by a gene, the other by its locus.
  if (!params.unnamed_partners || a.placed || b.placed) return std::nullopt;
  if (is_mitochondrial(a.chromosome) || is_mitochondrial(b.chromosome)) return std::nullopt;
  // The best single gene found so far, with the read direction and the side it explains. The other
  // side is worked out from it afterwards.
  struct Named {
    bool sense = true;       // the read runs in sense: A is 5'
    uint32_t gene = 0;
    bool named_is_5p = true;
    int boundary = 0;
    int64_t overlap = 0;
  };
  std::optional<Named> named;
  // Tests both read directions. f is the 5' part and s the 3' part under each: reading in sense
  // gives a then b with their own strands, the other direction gives b then a with both strands
  // flipped.
  for (int hypothesis = 0; hypothesis < 2; ++hypothesis) {
    const bool sense = hypothesis == 0;
    const ChimericSegment& f = sense ? a : b;
    const ChimericSegment& s = sense ? b : a;
    const GeneList& f_genes = sense ? genes_a : genes_b;
    const GeneList& s_genes = sense ? genes_b : genes_a;
    const bool f_plus = sense ? !f.reverse : f.reverse;
    const bool s_plus = sense ? !s.reverse : s.reverse;
    // A boundary hit beats any overlap, and overlap decides between equals. Full ties keep the
    // earlier offer, so the sense direction comes before the other and the 5' side before the 3'
    // side.
    auto offer = [&](uint32_t g, bool is_5p, int boundary, int64_t overlap) {
      if (!named || boundary > named->boundary || (boundary == named->boundary && overlap > named->overlap))
        named = Named{sense, g, is_5p, boundary, overlap};
    };
    for (size_t i = 0; i < std::min(kPartnerGenesTried, f_genes.size()); ++i) {
      const uint32_t g = f_genes[i].gene;
      if (table.genes[g].plus_strand != f_plus) continue;
      offer(g, true, is_boundary_near(table.exon_end_bounds, g, raw_breakpoint_5p(f, f_plus), window) ? 1 : 0,
            f_genes[i].overlap);
    }
    for (size_t i = 0; i < std::min(kPartnerGenesTried, s_genes.size()); ++i) {
      const uint32_t g = s_genes[i].gene;
      if (table.genes[g].plus_strand != s_plus) continue;
      offer(g, false, is_boundary_near(table.exon_start_bounds, g, raw_breakpoint_3p(s, s_plus), window) ? 1 : 0,
            s_genes[i].overlap);
    }
  }
  if (!named) return std::nullopt;
  const ChimericSegment& f = named->sense ? a : b;
  const ChimericSegment& s = named->sense ? b : a;
  const bool f_plus = named->sense ? !f.reverse : f.reverse;
  const bool s_plus = named->sense ? !s.reverse : s.reverse;
  const int64_t bp5 = raw_breakpoint_5p(f, f_plus);
  const int64_t bp3 = raw_breakpoint_3p(s, s_plus);
  if (f.chromosome == s.chromosome) {
    // Without a second gene to back the event, nearby breakpoints on opposite strands of one
    // chromosome are not reported.
    if (f_plus != s_plus && std::llabs(bp5 - bp3) <= params.local_window) return std::nullopt;
    if (f_plus == s_plus) {
      // Distance from the 5' to the 3' breakpoint in the direction of transcription. On the plus
      // strand 1000 to 51000 gives 50000, as does 51000 to 1000 on the minus strand. Short forward
      // jumps are dropped; zero or negative distances, where the 3' side does not lie ahead, are
      // kept.
      const int64_t ahead = f_plus ? bp3 - bp5 : bp5 - bp3;
      if (ahead > 0 && ahead <= params.readthrough_distance) return std::nullopt;
    }
  }
  // This reference is bound to a or b itself, never to a copy, which is why the address test on
  // the next line can pick the matching gene list.
  const ChimericSegment& other = named->named_is_5p ? s : f;
  const GeneList& other_genes = (&other == &a) ? genes_a : genes_b;
  const int64_t other_breakpoint = named->named_is_5p ? bp3 : bp5;
  // The strand a gene at the other part must have to agree with the direction already fixed by the
  // named gene.
  const bool wanted = named->named_is_5p ? s_plus : f_plus;
  if (table.pseudogene[named->gene]) return std::nullopt;
  // Checks the whole list, not just the first kPartnerGenesTried entries: a single pseudogene
  // under the other part rejects the pair.
  for (const GeneOverlap& entry : other_genes)
    if (table.pseudogene[entry.gene]) return std::nullopt;
  std::vector<uint32_t> locus;
  // Looks up genes at the single breakpoint position, so it also finds genes whose intron holds
  // the breakpoint, which the exon-based lists miss.
  table.gene_trees.visit(other.chromosome, other_breakpoint, other_breakpoint, [&](uint32_t g) { locus.push_back(g); });
  std::sort(locus.begin(), locus.end());
  std::erase_if(locus, [&](uint32_t g) { return table.annotated[g] == 0; });
  for (uint32_t g : locus)
    if (table.pseudogene[g]) return std::nullopt;

  // The fields are filled by position, with the strand between start and end. The new partner
  // takes the wanted strand, not the strand copied from the gene. The key holds the gene's index,
  // so repeated hits share one partner.
  auto antisense_of = [&](uint32_t g) {
    const FusionGene& gene = table.genes[g];
    FusionGene partner{"antisense_" + gene.gene_id, "antisense_" + gene.gene_name, gene.chromosome, gene.start,
                       wanted, gene.end};
    return extra.find_or_add(strfmt("as:{}", g), std::move(partner));
  };
  uint32_t second = 0;
  // The order of these cases sets how specific the partner is: an annotated gene in the read's
  // sense, then the antisense of the best exon overlap, then the antisense of a gene at the
  // breakpoint, and last a plain genomic bin.
  if (std::optional<uint32_t> sense_gene = pick_locus_gene(locus, table, wanted)) {
    // The other part lies in the named gene itself, so there is no second partner.
    if (*sense_gene == named->gene) return std::nullopt;
    second = *sense_gene;
  } else if (!other_genes.empty()) {
    second = antisense_of(other_genes.front().gene);
  } else if (std::optional<uint32_t> opposite = pick_locus_gene(locus, table, !wanted)) {
    second = antisense_of(*opposite);
  } else {
    // Rounds down to the start of the bin: 12345678 becomes 12300000. The first bin would start at
    // 0, so its start is set to 1. The key includes the strand but the name does not, so two
    // partners can carry the same name.
    const int64_t bin = other_breakpoint / kIntergenicBin * kIntergenicBin;
    const std::string name = intergenic_name(other.chromosome, bin);
    FusionGene partner{name, name, other.chromosome, bin >= 2 ? bin : 1, wanted, bin + kIntergenicBin};
    second = extra.find_or_add(strfmt("ig:{}:{}:{}", other.chromosome, wanted ? "true" : "false", bin),
                               std::move(partner));
  }
  ++unnamed_count;
  const uint32_t partner5 = named->named_is_5p ? named->gene : second;
  const uint32_t partner3 = named->named_is_5p ? second : named->gene;
  // f is A under the sense hypothesis.
  return PartnerChoice{named->sense ? partner5 : partner3, named->sense ? partner3 : partner5, named->sense, true};
}

}  // namespace

// Introns are a flat list of first and last positions, both inclusive. A part from 100 to 500 with
// introns {200, 299} yields 100-199 and 300-500. Without introns the whole part is one block; an
// unpaired last value is ignored.
FusionBlocks segment_blocks(const ChimericSegment& segment) {
  FusionBlocks blocks;
  int64_t start = segment.ref_start;
  for (size_t i = 0; i + 1 < segment.introns.size(); i += 2) {
    blocks.emplace_back(start, segment.introns[i] - 1);
    start = segment.introns[i + 1] + 1;
  }
  blocks.emplace_back(start, segment.ref_end);
  return blocks;
}

// Searches outwards, so the nearest boundary wins, and at equal distance the lower coordinate
// does. With nothing inside the window the position comes back unchanged, so the result alone does
// not tell whether a boundary was found.
int64_t snap_to_boundary(const BoundarySet& set, uint32_t gene, int64_t position, int64_t window) {
  if (set.contains({gene, position})) return position;
  for (int64_t d = 1; d <= window; ++d) {
    if (set.contains({gene, position - d})) return position - d;
    if (set.contains({gene, position + d})) return position + d;
  }
  return position;
}

bool is_boundary_near(const BoundarySet& set, uint32_t gene, int64_t position, int64_t window) {
  for (int64_t d = -window; d <= window; ++d)
    if (set.contains({gene, position + d})) return true;
  return false;
}

// Builds the junctions read by read, then appends the made-up partners to `table`. Until that last
// step, partner indices past the original table are valid only through `extra`.
JunctionSet build_fusion_junctions(const std::vector<ChimericSegment>& segments, FusionGeneTable& table,
                                   const FusionParams& params) {
  JunctionSet out;
  const std::map<DatasetRead, std::vector<size_t>> groups = group_segments_by_read(segments);
  std::map<std::string, uint64_t> dataset_index;
  for (const ChimericSegment& segment : segments) dataset_index.emplace(segment.dataset, 0);
  // The map is sorted, so dataset indices follow name order and not the order in which the
  // segments arrive.
  for (auto& [name, index] : dataset_index) {
    index = out.datasets.size();
    out.datasets.push_back(name);
  }
  std::unordered_map<std::string, uint32_t> chrom_ids;
  auto chrom_id = [&](const std::string& name) {
    auto found = chrom_ids.find(name);
    if (found != chrom_ids.end()) return found->second;
    const auto id = static_cast<uint32_t>(chrom_ids.size());
    chrom_ids.emplace(name, id);
    return id;
  };
  // Unnamed junctions get their chromosome ids after all reads are done. Ids are given on first
  // use, so named junctions number their chromosomes first and unnamed ones cannot shift those
  // ids.
  struct Deferred {
    std::string chrom_5p;
    size_t junction = 0;
    std::string chrom_3p;
  };
  std::vector<Deferred> deferred;
  ExtraPartners extra;
  extra.base = table.genes.size();
  const int64_t t = params.breakpoint_tolerance;

  out.reads.reserve(groups.size());
  for (const auto& [key, indices] : groups) {
    const uint64_t read_index = out.reads.size();
    // Reads with a single part are recorded too, before the early exit, so read_index is a
    // position in out.reads and input_reads counts every group.
    out.reads.push_back(key);
    const size_t n = indices.size();
    if (n < 2) continue;
    // group_segments_by_read already orders the read's parts along the read.
    std::vector<const ChimericSegment*> parts;
    for (size_t i : indices) parts.push_back(&segments[i]);
    std::vector<GeneList> lists(n);
    for (size_t i = 0; i < n; ++i) lists[i] = part_gene_list(*parts[i], table);
    auto best_gene = [&](size_t i) -> std::optional<uint32_t> {
      if (lists[i].empty()) return std::nullopt;
      return lists[i].front().gene;
    };
    // Marks a part whose two neighbours share a best gene that is not its own; a part with no gene
    // counts as well. For genes G1, G2, G1 the middle part is marked, both junctions touching it
    // are skipped, and the outer parts are not joined to each other instead.
    std::vector<uint8_t> enclosed(n, 0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const auto before = best_gene(i - 1);
      const auto after = best_gene(i + 1);
      if (before && after && *before == *after && best_gene(i) != before) enclosed[i] = 1;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      if (enclosed[i] || enclosed[i + 1]) continue;
      const ChimericSegment& a = *parts[i];
      const ChimericSegment& b = *parts[i + 1];
      // The absolute value treats an overlap on the read like a gap of the same size.
      if (std::llabs(static_cast<int64_t>(a.query_end) - b.query_start) > params.max_part_gap) continue;
      if (a.mapq < params.min_mapq || b.mapq < params.min_mapq) continue;
      auto long_enough = [&](const ChimericSegment& part) {
        const int64_t length = static_cast<int64_t>(part.query_end) - part.query_start;
        // The short_part flag is tested first, so it sets the minimum even for a part that is also
        // placed.
        const int64_t minimum = part.short_part ? 14
                                : part.placed  ? params.min_junction_part_length.second
                                               : params.min_junction_part_length.first;
        return length >= minimum;
      };
      if (!long_enough(a) || !long_enough(b)) continue;
      // Two parts of one gene in the same sense are one transcript unless
      // they overlap and both have another gene on the other strand.
      bool dropped = false;
      for (const GeneOverlap& entry : lists[i]) {
        const uint32_t g = entry.gene;
        if (overlap_of(lists[i + 1], g) == 0) continue;
        const FusionGene& gene = table.genes[g];
        const bool a_sense = in_sense(a, gene.plus_strand);
        const bool b_sense = in_sense(b, gene.plus_strand);
        if (a_sense != b_sense) continue;
        const ChimericSegment& five = a_sense ? a : b;
        const ChimericSegment& three = a_sense ? b : a;
        // The 3' part lies downstream of the 5' part, with t bases of slack. On a plus gene with t
        // = 10, a 5' part ending at 1000 and a 3' part starting at 995 still pass, since 1000 <=
        // 1005.
        const bool colinear =
            gene.plus_strand ? five.ref_end <= three.ref_start + t : three.ref_end <= five.ref_start + t;
        if (colinear) {
          dropped = true;
          break;
        }
        // x and y are the best-ranked genes other than g on each side. The pair survives only if
        // both exist, their extents do not overlap, and both lie on the strand opposite to g. If x
        // and y are the same gene, it overlaps itself and the pair is dropped.
        const GeneOverlap* x = nullptr;
        const GeneOverlap* y = nullptr;
        for (const GeneOverlap& other : lists[i])
          if (other.gene != g) { x = &other; break; }
        for (const GeneOverlap& other : lists[i + 1])
          if (other.gene != g) { y = &other; break; }
        if (x == nullptr || y == nullptr) { dropped = true; break; }
        const FusionGene& gx = table.genes[x->gene];
        const FusionGene& gy = table.genes[y->gene];
        if (gx.chromosome == gy.chromosome && gx.start <= gy.end && gy.start <= gx.end) { dropped = true; break; }
        if (gx.plus_strand == gene.plus_strand || gy.plus_strand == gene.plus_strand) { dropped = true; break; }
      }
      if (dropped) continue;
      std::optional<PartnerChoice> choice =
          choose_partners(a, b, lists[i], lists[i + 1], table, params, extra, out.unnamed_junctions);
      if (!choice) continue;
      const ChimericSegment& part5 = choice->a_is_5p ? a : b;
      const ChimericSegment& part3 = choice->a_is_5p ? b : a;
      const uint32_t p5 = choice->a_is_5p ? choice->partner_a : choice->partner_b;
      const uint32_t p3 = choice->a_is_5p ? choice->partner_b : choice->partner_a;
      const bool plus5 = extra.gene(table, p5).plus_strand;
      const bool plus3 = extra.gene(table, p3).plus_strand;
      // Snapping uses the same tolerance as the boundary test in choose_partners, so a side that
      // scored there is moved onto its exon boundary here.
      const int64_t bp5 = snap_to_boundary(table.exon_end_bounds, p5, raw_breakpoint_5p(part5, plus5), t);
      const int64_t bp3 = snap_to_boundary(table.exon_start_bounds, p3, raw_breakpoint_3p(part3, plus3), t);
      // A jump matching an annotated intron is ordinary splicing. Both ends may shift
      // independently by up to w, which costs (2w + 1) squared lookups: 121 for w = 5.
      if (part5.chromosome == part3.chromosome && plus5 == plus3) {
        bool known = false;
        const int64_t w = params.exon_boundary_tolerance;
        KnownIntron probe{part5.chromosome, 0, 0};
        for (int64_t d1 = -w; d1 <= w && !known; ++d1)
          for (int64_t d2 = -w; d2 <= w && !known; ++d2) {
            probe.first = bp5 + d1;
            probe.second = bp3 + d2;
            known = table.known_introns.contains(probe);
          }
        if (known) continue;
      }
      FusionJunction junction;
      if (choice->unnamed) {
        // The position is taken before the junction is pushed, so it is the slot this junction
        // will fill. Its chromosome ids are set after the read loop.
        deferred.push_back({part5.chromosome, out.junctions.size(), part3.chromosome});
      } else {
        junction.chrom_id_5p = chrom_id(part5.chromosome);
        junction.chrom_id_3p = chrom_id(part3.chromosome);
      }
      junction.blocks_5p = segment_blocks(part5);
      junction.blocks_3p = segment_blocks(part3);
      junction.breakpoint_5p = bp5;
      junction.breakpoint_3p = bp3;
      junction.read_index = read_index;
      junction.dataset_index = dataset_index.at(part5.dataset);
      junction.junction_index = out.junctions.size();
      junction.plus_5p = plus5;
      junction.plus_3p = plus3;
      junction.partner_5p = p5;
      junction.partner_3p = p3;
      // Index of the earlier part of the pair along the read, whichever side is 5'.
      junction.part_index = static_cast<uint32_t>(i);
      junction.support = std::max(a.support, b.support);
      junction.margin = std::max(a.margin, b.margin);
      junction.first_is_5p = choice->a_is_5p;
      junction.both_aligned = !a.placed && !b.placed;
      junction.unnamed = choice->unnamed;
      out.junctions.push_back(std::move(junction));
    }
  }
  for (const Deferred& entry : deferred) {
    out.junctions[entry.junction].chrom_id_5p = chrom_id(entry.chrom_5p);
    out.junctions[entry.junction].chrom_id_3p = chrom_id(entry.chrom_3p);
  }
  if (params.unnamed_partners)
    log_info("[Fusion] {} junctions with a part no annotated gene names in the read's sense, at {} loci",
             out.unnamed_junctions, extra.genes.size());
  out.extra_partners = extra.genes.size();
  out.input_reads = out.reads.size();
  // Must keep the order of extra.genes: entry k lands at base + k, the index already stored in the
  // junctions. The per-gene vectors are indexed like table.genes, so each must grow by one entry
  // per partner.
  for (FusionGene& gene : extra.genes) {
    table.genes.push_back(std::move(gene));
    table.protein_coding.push_back(0);
    table.pseudogene.push_back(0);
    table.annotated.push_back(0);
    table.read_counts.push_back(UINT64_MAX);
  }
  return out;
}

}  // namespace quilvane
