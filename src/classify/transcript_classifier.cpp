/*
 * Assigns a read's exon chain to a gene and transcript, annotated or new. classify_read_chain
 * bundles the inputs into a ReadContext and sends one-exon reads and spliced reads down separate
 * routes; finish then adds the rows and links they share. A spliced read first gets its sites and
 * edges resolved, then tries a full match, an incomplete match and a series of fallbacks, stopping
 * at the first that holds. The routes hand the final chain to finish through a per-thread Scratch,
 * and it must be set before a new transcript is requested, since that request reads it.
 */
#include "classify/transcript_classifier.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

#include "classify/approximate_chain_assignment.h"
#include "classify/transcript_utils.h"
#include "index/consistent_assignment.h"

namespace quilvane {

namespace {

// A one-exon read may overhang a candidate by this much and still lie in it.
constexpr int64_t kMonoContainSlack = 25;
// A one-exon read starting further than this inside a one-exon transcript is
// a suffix of it rather than a full match.
constexpr int64_t kMonoSuffixStart = 50;
// A read end may run this far past the exon of a parent that holds it.
constexpr int64_t kParentEndSlack = 25;
// Among several exon parents of a one-exon read, one whose 3' end lies this
// close to the read's is preferred.
constexpr int64_t kParentThreePrimeWindow = 50;

// The default ordering compares transcript, then exon index, then exon count, which is what
// sorting and removing duplicates in assign_exon_parent rest on.
struct ExonParentTriple {
  int64_t transcript_id;
  size_t exon_index;
  size_t exon_count;
  auto operator<=>(const ExonParentTriple&) const = default;
};

// Per-thread working lists, so that a read allocates only for its results.
struct Scratch {
  // For a read of n positions there are n - 2 inner vertices and n - 3 inner edges. Three exons
  // give 4 vertices and 3 edges: intron, exon, intron.
  std::vector<int64_t> inner_vertices;
  std::vector<int64_t> inner_positions;  // where each inner vertex lies
  std::vector<VertexMatch> site_matches;
  std::vector<int64_t> inner_edges;
  std::vector<uint8_t> inner_edge_novel;
  // The final chain: vertices 5' to 3', edges with one novelty flag each.
  std::vector<int64_t> vertices;
  // Edges alternate exon and intron and begin with an exon, so even indices are exons; finish
  // relies on this.
  std::vector<int64_t> edges;
  std::vector<uint8_t> edge_novel;
  std::vector<std::span<const uint32_t>> edge_lists;
  // Indices into the hypergraph's entries, not transcript ids, in ascending order.
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> merged;
  std::vector<const MonoExonSpan*> mono_candidates;
  std::vector<int64_t> ids;
  // Views into a transcript's path text, valid only while that text lives.
  std::vector<std::string_view> pieces;
  std::vector<int64_t> genes;
  std::vector<int64_t> candidate_ids;
  std::vector<int64_t> prefix_ids;
  std::vector<int64_t> suffix_ids;
  std::vector<std::string> read_items;
  std::vector<ExonParentTriple> triples;
};

// One instance per thread: the next read on the thread overwrites it, so nothing in it may be kept
// in a result by reference, and classification must not be re-entered halfway through a read.
Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

// Holds references and views into the caller's data, so it must not outlive the call. Positions
// run 5' to 3'; on the minus strand first() is therefore the highest coordinate, and code that
// needs genomic order takes the min and max.
struct ReadContext {
  const AnnotationIndex& index;
  const EngineConfig& config;
  const AttributeInterner& interner;
  ChromosomeView chromosome;
  std::span<const int64_t> positions;
  bool minus;
  const ReadChain& read;
  ClassificationOutputs& outputs;
  NovelRegistry& registry;
  Scratch& work;

  int64_t first() const { return positions.front(); }
  int64_t last() const { return positions.back(); }
  Strand strand() const { return minus ? Strand::Minus : Strand::Plus; }
};

void add_row(std::vector<AnnotationRow>& rows, int64_t id, const ReadContext& ctx, std::string_view attribute,
             std::string_view value) {
  if (rows.empty()) rows.reserve(8);  // a read's rows of one kind rarely exceed this
  rows.push_back(make_annotation_row(id, ctx.interner, attribute, value));
}

std::string decimal(int64_t value) { return std::to_string(value); }

// Reads the final vertices and edges from the scratch, so the chain has to be stored before this
// is called; otherwise the id would be asked for with the previous read's chain.
int64_t novel_transcript(const ReadContext& ctx, int64_t gene_id) {
  return novel_transcript_id(ctx.registry, ctx.chromosome.name, ctx.first(), ctx.last(), gene_id,
                             ctx.work.vertices, ctx.work.edges, ctx.outputs);
}

// The key is built from chromosome, strand and the bin of the read's lowest coordinate, so
// intergenic reads that agree in all three ask for the same gene.
int64_t locus_gene(const ReadContext& ctx) {
  const int64_t lo = std::min(ctx.first(), ctx.last());
  const GeneKey key = locus_gene_key(std::string(ctx.chromosome.name), novel_gene_bin(lo, ctx.config.novel_gene_bin),
                                     ctx.strand());
  return register_novel_gene(ctx.registry, key, ctx.chromosome.name, ctx.first(), ctx.last(), ctx.minus);
}

// Keyed by the annotated gene and the read's strand, not by position, so reads antisense to the
// same gene ask for the same new gene wherever they lie on it.
int64_t antisense_gene(const ReadContext& ctx, int64_t annotated_gene) {
  return register_novel_gene(ctx.registry, antisense_gene_key(annotated_gene, ctx.strand()), ctx.chromosome.name,
                             ctx.first(), ctx.last(), ctx.minus);
}

// ---------------------------------------------------------------------------
// One-exon reads
// ---------------------------------------------------------------------------

// The read lies inside an exon of same-strand annotated transcripts: an ISM
// of the parent, with prefix/suffix and first/last-exon bits from the exon.
bool assign_exon_parent(const ReadContext& ctx, int64_t fallback_gene, ChainClassification& result) {
  const int64_t lo = std::min(ctx.first(), ctx.last());
  const int64_t hi = std::max(ctx.first(), ctx.last());
  std::vector<int64_t>& ids = ctx.work.ids;
  ids.clear();
  ctx.index.transcript_trees.visit(ctx.chromosome.name, lo, hi, [&](const TranscriptSpan& span) {
    if (span.minus == ctx.minus) ids.push_back(span.transcript_id);
  });
  std::vector<ExonParentTriple>& triples = ctx.work.triples;
  triples.clear();
  ExonParentIterator parents = find_exon_parent(ctx.index.consistency_index, ids, lo, hi);
  while (std::optional<ExonParent> parent = parents.next())
    triples.push_back({parent->transcript_id, parent->exon_index, parent->exon_count});
  if (triples.empty()) return false;
  // Sorting makes the choice independent of the order in which parents are found: without a better
  // reason, the lowest transcript id wins. Duplicates must go before counting, or one parent
  // reported twice would pass as several.
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());

  const ExonParentTriple* chosen = &triples.front();
  const bool several = triples.size() > 1;
  if (several) {
    // Takes the first parent in id order that is close enough, not the closest: with transcript 7
    // at 40 bases and transcript 9 at 3, transcript 7 is chosen.
    for (const ExonParentTriple& triple : triples) {
      const ConsistencyEntry* entry = find_consistency_entry(ctx.index.consistency_index, triple.transcript_id);
      if (entry != nullptr && std::llabs(entry->three_prime_pos - ctx.last()) <= kParentThreePrimeWindow) {
        chosen = &triple;
        break;
      }
    }
  }
  const bool first = chosen->exon_index == 0;
  const bool last = chosen->exon_index + 1 == chosen->exon_count;
  const ConsistencyEntry* entry = find_consistency_entry(ctx.index.consistency_index, chosen->transcript_id);
  result.transcript_id = chosen->transcript_id;
  // A transcript without a consistency entry has no gene to read off, so the overlapping gene
  // found by the caller stands in.
  result.gene_id = entry != nullptr ? entry->gene_id : fallback_gene;
  result.ism_parent = chosen->transcript_id;
  // In a three-exon parent, exon 0 gives prefix and first-exon, exon 1 gives prefix and suffix,
  // and exon 2 gives suffix and last-exon. A one-exon parent sets both exon bits and neither
  // prefix nor suffix.
  uint8_t flags = kCategoryIsm;
  if (!last) flags |= kCategoryPrefix;
  if (!first) flags |= kCategorySuffix;
  if (first) flags |= kCategoryFirstExon;
  if (last) flags |= kCategoryLastExon;
  flags |= several ? kCategorySeveralParents : kCategoryUniqueParent;
  result.category_flags = flags;
  return true;
}

// Resolves both ends and their single exon edge first, then looks for an annotated one-exon
// transcript, and failing that decides by the nearest overlapping gene. The chain is the same
// whichever branch names the transcript.
void classify_mono_exon(const ReadContext& ctx, ChainClassification& result) {
  const int64_t p0 = ctx.first();
  const int64_t p1 = ctx.last();
  const int64_t lo = std::min(p0, p1);
  const int64_t hi = std::max(p0, p1);
  Scratch& work = ctx.work;

  const TerminalMatch start = match_terminal_vertex(ctx.chromosome, p0, ctx.minus, p1, ChainEnd::Start,
                                                    ctx.config.max_5p_dist, ctx.config.max_3p_dist);
  // An end that matches no annotated vertex gets a vertex at the read's own position.
  const int64_t start_vertex =
      start.vertex ? *start.vertex : register_novel_vertex(ctx.registry, ctx.chromosome.name, p0, ctx.outputs);
  result.start_match = start.offset;
  const TerminalMatch end = match_terminal_vertex(ctx.chromosome, p1, ctx.minus, p0, ChainEnd::End,
                                                  ctx.config.max_5p_dist, ctx.config.max_3p_dist);
  const int64_t end_vertex =
      end.vertex ? *end.vertex : register_novel_vertex(ctx.registry, ctx.chromosome.name, p1, ctx.outputs);
  result.end_match = end.offset;
  const EdgeRegistration edge =
      lookup_or_add_edge(ctx.index, ctx.registry, start_vertex, end_vertex, EdgeKind::Exon, ctx.minus, ctx.outputs);
  // Stored before the transcript is chosen because the novel_transcript calls below read it.
  work.vertices.assign({start_vertex, end_vertex});
  work.edges.assign({edge.edge_id});
  work.edge_novel.assign({static_cast<uint8_t>(edge.novel)});

  std::vector<const MonoExonSpan*>& candidates = work.mono_candidates;
  candidates.clear();
  visit_mono_exon_spans(ctx.index.mono_exon_trees, ctx.chromosome.name, ctx.minus, lo, hi,
                        [&](const MonoExonSpan& span) { candidates.push_back(&span); });
  // The filter may leave nothing, and the read then goes on to the gene branches as if no one-exon
  // transcript had been there.
  if (ctx.read.small_rna == 1 && ctx.index.small_rna_table && !candidates.empty())
    candidates = filter_overlap_candidates(candidates, *ctx.index.small_rna_table, lo, hi);

  if (!candidates.empty()) {
    auto five_prime = [&](const MonoExonSpan& c) { return ctx.minus ? c.hi : c.lo; };
    auto three_prime = [&](const MonoExonSpan& c) { return ctx.minus ? c.lo : c.hi; };
    const MonoExonSpan* chosen = nullptr;
    size_t contained = 0;
    int64_t best_distance = 0;
    for (const MonoExonSpan* c : candidates) {
      // The slack applies at each side: a transcript at 1000 to 1100 holds a read at 980 to 1120,
      // but not one at 970 to 1090.
      if (!(c->lo - kMonoContainSlack <= lo && hi <= c->hi + kMonoContainSlack)) continue;
      ++contained;
      const int64_t distance = std::llabs(p0 - five_prime(*c)) + std::llabs(p1 - three_prime(*c));
      // Among transcripts that hold the read, the smallest sum of both end distances wins; at
      // equal distance the longer transcript does.
      if (chosen == nullptr || distance < best_distance ||
          (distance == best_distance && c->hi - c->lo > chosen->hi - chosen->lo)) {
        chosen = c;
        best_distance = distance;
      }
    }
    bool several = contained > 1;
    // No transcript holds the read, so the largest overlap decides instead, and every candidate
    // now counts towards there being several.
    if (contained == 0) {
      several = candidates.size() > 1;
      chosen = candidates.front();
      auto overlap = [&](const MonoExonSpan& c) { return std::max<int64_t>(0, std::min(c.hi, hi) - std::max(c.lo, lo)); };
      int64_t best_overlap = overlap(*chosen);
      for (size_t i = 1; i < candidates.size(); ++i) {
        const MonoExonSpan* c = candidates[i];
        const int64_t o = overlap(*c);
        // At equal overlap a longer or equally long transcript replaces the choice, so the last of
        // several equals is kept.
        if (o > best_overlap || (o == best_overlap && c->hi - c->lo >= chosen->hi - chosen->lo)) {
          chosen = c;
          best_overlap = o;
        }
      }
    }
    result.transcript_id = chosen->transcript_id;
    result.gene_id = chosen->gene_id;
    // Positive when the read starts inside the transcript. On the plus strand with a 5' end at
    // 1000, a read starting at 1060 is a suffix, while one at 1040, or one starting upstream, is a
    // full match.
    const int64_t d5 = ctx.minus ? five_prime(*chosen) - p0 : p0 - five_prime(*chosen);
    if (d5 > kMonoSuffixStart) {
      result.category_flags = kCategoryIsm | kCategorySuffix | kCategoryLastExon |
                              (several ? kCategorySeveralParents : kCategoryUniqueParent);
      result.ism_parent = chosen->transcript_id;
    } else {
      // A full match does not record that other candidates existed; the several-parents bit is set
      // here only for a suffix.
      result.category_flags = kCategoryFsm;
    }
    // An annotated transcript was chosen and no rows were added, so finish writes no novel names
    // for it.
    return;
  }

  const std::optional<OverlappingGene> gene = nearest_overlapping_gene(ctx.index, ctx.chromosome.name, p0, p1,
                                                                       ctx.minus, nullptr);
  if (!gene) {
    result.gene_id = locus_gene(ctx);
    add_row(result.gene_rows, result.gene_id, ctx, "intergenic_novel", "TRUE");
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "intergenic_transcript", "TRUE");
  } else if (gene->minus == ctx.minus) {
    // Lying inside an exon of an annotated transcript takes precedence; only a read that no such
    // exon holds becomes a new transcript of the gene.
    if (assign_exon_parent(ctx, gene->gene_id, result)) return;
    result.gene_id = gene->gene_id;
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "genomic_transcript", "TRUE");
  } else {
    result.gene_id = antisense_gene(ctx, gene->gene_id);
    add_row(result.gene_rows, result.gene_id, ctx, "antisense_gene", "TRUE");
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "antisense_transcript", "TRUE");
  }
}

// ---------------------------------------------------------------------------
// Spliced reads: splice chain, full and incomplete splice matches
// ---------------------------------------------------------------------------

struct SpliceChain {
  // Starts true and is cleared by the first novel intron. While it holds, annotated transcripts
  // can still be searched for the whole chain.
  bool all_introns_known = true;
  // Stays false for a two-exon read, which has no inner exon at all.
  bool all_inner_exons_novel = false;
  // Covers vertices registered for this read as well as those the matcher reports as novel.
  bool novel_vertex_present = false;
  int32_t max_site_shift = 0;
};

// Turns the read's splice sites into vertex ids, then joins neighbours into edges. Fills the inner
// lists of the scratch that every later step for spliced reads works from, so it must run first.
SpliceChain build_splice_chain(const ReadContext& ctx) {
  Scratch& work = ctx.work;
  const size_t n = ctx.positions.size();
  SpliceChain chain;
  work.inner_vertices.clear();
  work.inner_positions.clear();
  int64_t max_shift = 0;
  match_splice_sites(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus, ctx.read.settled_mask,
                     ctx.read.consensus, work.site_matches);
  for (size_t k = 0; k + 2 < n; ++k) {
    const VertexMatch& match = work.site_matches[k];
    max_shift = std::max(max_shift, match.distance);
    work.inner_positions.push_back(match.position);
    // For this kind, value is a coordinate that still needs a vertex; for the other kinds it
    // already is a vertex id.
    if (match.kind == VertexMatchKind::Position) {
      work.inner_vertices.push_back(register_novel_vertex(ctx.registry, ctx.chromosome.name, match.value, ctx.outputs));
      chain.novel_vertex_present = true;
    } else {
      work.inner_vertices.push_back(match.value);
      chain.novel_vertex_present |= match.novel;
    }
    // The edge probes below miss the cache: start each as soon as both of
    // its vertices are known, so the misses overlap the matching of later sites.
    if (k > 0)
      ctx.index.known_edges.prefetch(EdgeKey{work.inner_vertices[k - 1], work.inner_vertices[k],
                                             (k - 1) % 2 == 0 ? EdgeKind::Intron : EdgeKind::Exon});
  }
  // Saturates, so that a very large shift does not wrap when narrowed to 32 bits.
  chain.max_site_shift = static_cast<int32_t>(std::min<int64_t>(max_shift, std::numeric_limits<int32_t>::max()));

  work.inner_edges.clear();
  work.inner_edge_novel.clear();
  bool any_inner_exon = false;
  bool every_inner_exon_novel = true;
  for (size_t k = 0; k + 1 < work.inner_vertices.size(); ++k) {
    // The first inner vertex closes the first exon, so even steps cross introns and odd steps
    // cross inner exons.
    const bool intron = k % 2 == 0;
    const EdgeRegistration edge = lookup_or_add_edge(ctx.index, ctx.registry, work.inner_vertices[k], work.inner_vertices[k + 1],
                                                     intron ? EdgeKind::Intron : EdgeKind::Exon, ctx.minus, ctx.outputs);
    work.inner_edges.push_back(edge.edge_id);
    work.inner_edge_novel.push_back(edge.novel);
    if (intron) {
      if (edge.novel) chain.all_introns_known = false;
    } else {
      any_inner_exon = true;
      if (!edge.novel) every_inner_exon_novel = false;
    }
  }
  // Without the first condition, a read with no inner exon would count as having only novel ones
  // and be kept from the NNC step.
  chain.all_inner_exons_novel = any_inner_exon && every_inner_exon_novel;
  return chain;
}

// Entry indices of the annotated transcripts holding every inner edge, ascending.
void find_chain_candidates(const ReadContext& ctx) {
  Scratch& work = ctx.work;
  work.candidates.clear();
  work.edge_lists.clear();
  for (int64_t edge : work.inner_edges) {
    std::span<const uint32_t> list = entries_with_edge(ctx.index.hypergraph, edge);
    // An edge that no annotated transcript holds rules out all of them, so the candidates stay
    // empty.
    if (list.empty()) return;
    work.edge_lists.push_back(list);
  }
  if (work.edge_lists.empty()) return;
  // Starting from the shortest list bounds every intermediate result by its length. The
  // intersections need each list in ascending order.
  std::sort(work.edge_lists.begin(), work.edge_lists.end(),
            [](std::span<const uint32_t> a, std::span<const uint32_t> b) { return a.size() < b.size(); });
  work.candidates.assign(work.edge_lists.front().begin(), work.edge_lists.front().end());
  for (size_t i = 1; i < work.edge_lists.size() && !work.candidates.empty(); ++i) {
    work.merged.clear();
    std::set_intersection(work.candidates.begin(), work.candidates.end(), work.edge_lists[i].begin(),
                          work.edge_lists[i].end(), std::back_inserter(work.merged));
    work.candidates.swap(work.merged);
  }
}

// start_pos and end_pos are genomic, lowest first, so the 5' end of a minus-strand transcript is
// its end_pos.
int64_t five_prime_of(const AnnotatedTranscript& t, bool minus) { return minus ? t.end_pos : t.start_pos; }
int64_t three_prime_of(const AnnotatedTranscript& t, bool minus) { return minus ? t.start_pos : t.end_pos; }

// The final chain: the two end matches around the inner vertices and edges.
void set_chain(Scratch& work, int64_t start_vertex, int64_t start_edge, bool start_novel, int64_t end_vertex,
               int64_t end_edge, bool end_novel) {
  // All three lists are rebuilt together so that each novelty flag stays at the index of its edge.
  work.vertices.clear();
  work.vertices.push_back(start_vertex);
  work.vertices.insert(work.vertices.end(), work.inner_vertices.begin(), work.inner_vertices.end());
  work.vertices.push_back(end_vertex);
  work.edges.clear();
  work.edges.push_back(start_edge);
  work.edges.insert(work.edges.end(), work.inner_edges.begin(), work.inner_edges.end());
  work.edges.push_back(end_edge);
  work.edge_novel.clear();
  work.edge_novel.push_back(start_novel);
  work.edge_novel.insert(work.edge_novel.end(), work.inner_edge_novel.begin(), work.inner_edge_novel.end());
  work.edge_novel.push_back(end_novel);
}

// Matches both ends against a gene's boundary maps (or against any annotated
// vertex without a gene) and builds the final chain.
void attach_gene(const ReadContext& ctx, std::optional<int64_t> gene, const ChromosomeGeneBoundaries& start_map,
                 const ChromosomeGeneBoundaries& end_map, ChainClassification& result) {
  const ChainEndMatch start = match_start_vertex(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus,
                                                 ctx.work.inner_vertices, ctx.work.inner_positions, gene, start_map,
                                                 ctx.outputs);
  const ChainEndMatch end = match_end_vertex(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus,
                                             ctx.work.inner_vertices, ctx.work.inner_positions, gene, end_map,
                                             ctx.outputs);
  result.start_match = start.offset;
  result.end_match = end.offset;
  // Completes the chain, which is why callers attach the gene before they ask for a new
  // transcript.
  set_chain(ctx.work, start.vertex, start.edge, start.edge_novel, end.vertex, end.edge, end.edge_novel);
}

// How far `read_end` lies downstream of `boundary` along a transcript of the
// given strand (negative when upstream).
int64_t downstream_of(int64_t read_end, int64_t boundary, bool minus) {
  // On the minus strand, a read end at 480 against a boundary at 500 gives 20, since transcription
  // runs towards lower coordinates.
  return minus ? boundary - read_end : read_end - boundary;
}

// Reads needle.size() items from the offset without a bounds check; the caller must make sure they
// exist.
bool matches_at(std::span<const int64_t> haystack, size_t offset, std::span<const int64_t> needle) {
  return std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The first offset at which `needle` appears in `haystack`.
std::optional<size_t> find_run(std::span<const int64_t> haystack, std::span<const int64_t> needle) {
  if (needle.size() > haystack.size()) return std::nullopt;
  for (size_t t = 0; t + needle.size() <= haystack.size(); ++t)
    if (matches_at(haystack, t, needle)) return t;
  return std::nullopt;
}

// A full match V is ambiguous when V's introns sit inside a longer
// annotated transcript W and the read's ends reach into W's exons well away
// from V's own ends.
bool nested_fsm_is_ambiguous(const ReadContext& ctx, const AnnotatedTranscript& v, int32_t read_exons) {
  const ConsistencyIndex& consistency = ctx.index.consistency_index;
  const ConsistencyEntry* v_entry = find_consistency_entry(consistency, v.transcript_id);
  // Without an entry for V there are no edges to place inside W, so the match stays unambiguous.
  if (v_entry == nullptr) return false;
  const std::span<const int64_t> v_edges = v_entry->edges;
  const int64_t window = ctx.config.nested_fsm_end_window;
  for (uint32_t index : ctx.work.candidates) {
    const AnnotatedTranscript& w = ctx.index.hypergraph.entries[index].transcript;
    // Only a transcript with more exons than the read can contain V's introns as a part of its
    // own.
    if (w.n_exons <= read_exons) continue;
    const ConsistencyEntry* w_entry = find_consistency_entry(consistency, w.transcript_id);
    if (w_entry == nullptr) continue;
    const std::optional<size_t> t = find_run(w_entry->edges, v_edges);
    if (!t) continue;
    if (*t > 1) {
      // Positions here are inner ones: 0 ends the first exon, 1 starts the second. With V's first
      // intron at edge 2, position 1 is the start of the W exon in which the read must begin.
      const int64_t b = w_entry->positions[*t - 1];
      // The read may start up to 25 bases before that exon. It must also start further from V's
      // own 5' end than the window, or V explains the start well enough.
      if (downstream_of(ctx.first(), b, w_entry->minus) >= -kParentEndSlack &&
          std::llabs(ctx.first() - v_entry->five_prime_pos) > window)
        return true;
    }
    // Index of the W exon after V's last intron. With V's single intron at edge 2 this is (2 + 1 -
    // 1) / 2 + 1 = 2, the third exon, and position 4 is its end.
    const size_t j = (*t + v_edges.size() - 1) / 2 + 1;
    // W has (edges + 1) / 2 introns, which is also the index of its last exon. A read ending in
    // that last exon gives no evidence from the 3' side.
    if (j < (w_entry->edges.size() + 1) / 2) {
      const int64_t e = w_entry->positions[2 * j];
      // Running past the exon's end means that W does not hold the read's 3' end, so the next
      // transcript is tried.
      if (downstream_of(ctx.last(), e, w_entry->minus) > kParentEndSlack) continue;
      if (std::llabs(ctx.last() - v_entry->three_prime_pos) > window) return true;
    }
  }
  return false;
}

bool assign_full_match(const ReadContext& ctx, int32_t read_exons, ChainClassification& result) {
  const AnnotationHypergraph& hypergraph = ctx.index.hypergraph;
  const AnnotatedTranscript* v = nullptr;
  int64_t best = 0;
  for (uint32_t index : ctx.work.candidates) {
    const AnnotatedTranscript& t = hypergraph.entries[index].transcript;
    // A candidate holds all of the read's inner edges, so an equal exon count means that it has no
    // further ones.
    if (t.n_exons != read_exons) continue;
    const int64_t distance = std::llabs(three_prime_of(t, ctx.minus) - ctx.last());
    // Only the 3' end decides between full matches. At equal distance the first candidate stays,
    // which is the lowest entry index.
    if (v == nullptr || distance < best) {
      v = &t;
      best = distance;
    }
  }
  if (v == nullptr) return false;

  result.category_flags = kCategoryFsm;
  // The test needs consistency entries; with an empty index each full match keeps the plain
  // category.
  if (ctx.config.nested_fsm_ambiguous && !ctx.index.consistency_index.entries.empty() &&
      nested_fsm_is_ambiguous(ctx, *v, read_exons))
    result.category_flags = kCategoryFsm | kCategorySeveralParents;

  const int64_t five_prime = five_prime_of(*v, ctx.minus);
  const int64_t three_prime = three_prime_of(*v, ctx.minus);
  const int64_t d5 = std::llabs(ctx.first() - five_prime);
  const int64_t d3 = std::llabs(ctx.last() - three_prime);
  // A distance exactly at the limit still counts as the annotated end. These two flags decide both
  // the chain's ends and the rows added below.
  const bool novel_5p = d5 > ctx.config.max_5p_dist;
  const bool novel_3p = d3 > ctx.config.max_3p_dist;

  int64_t start_vertex = v->start_vertex, start_edge = v->start_exon;
  bool start_novel = false;
  // The end is too far from V's, so it is matched against the ends of V's gene, which may give
  // another vertex and a novel exon.
  if (novel_5p) {
    const ChainEndMatch start = match_start_vertex(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus,
                                                   ctx.work.inner_vertices, ctx.work.inner_positions, v->gene_id,
                                                   ctx.index.gene_starts, ctx.outputs);
    start_vertex = start.vertex;
    start_edge = start.edge;
    start_novel = start.edge_novel;
    result.start_match = start.offset;
  } else {
    // Signed: positive when the read starts downstream of the annotated 5' end on either strand.
    result.start_match = ctx.minus ? five_prime - ctx.first() : ctx.first() - five_prime;
  }
  int64_t end_vertex = v->end_vertex, end_edge = v->end_exon;
  bool end_novel = false;
  if (novel_3p) {
    const ChainEndMatch end = match_end_vertex(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus,
                                               ctx.work.inner_vertices, ctx.work.inner_positions, v->gene_id,
                                               ctx.index.gene_ends, ctx.outputs);
    end_vertex = end.vertex;
    end_edge = end.edge;
    end_novel = end.edge_novel;
    result.end_match = end.offset;
  } else {
    result.end_match = ctx.minus ? three_prime - ctx.last() : ctx.last() - three_prime;
  }
  set_chain(ctx.work, start_vertex, start_edge, start_novel, end_vertex, end_edge, end_novel);

  result.gene_id = v->gene_id;
  result.transcript_id = v->transcript_id;
  if (novel_5p || novel_3p) {
    // By default the annotated id is kept and the rows describe it. With the option set, a new id
    // is taken, and FSM_to_IDs below still points back to the annotated transcript. This must
    // follow set_chain.
    if (ctx.config.fsm_terminal_new_id) result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "FSM_transcript", "TRUE");
    add_row(result.transcript_rows, result.transcript_id, ctx, "FSM_to_IDs", decimal(v->transcript_id));
    if (novel_5p) add_row(result.transcript_rows, result.transcript_id, ctx, "FSM_novel_5p", "TRUE");
    if (novel_3p) add_row(result.transcript_rows, result.transcript_id, ctx, "FSM_novel_3p", "TRUE");
  }
  return true;
}

struct PathEnds {
  bool prefix = false;
  bool suffix = false;
};

// Whether the comma-separated items of `path` begin or end with `items`,
// item by item: "12" never matches a read edge "2".
PathEnds path_begins_or_ends_with(std::string_view path, std::span<const std::string> items,
                                  std::vector<std::string_view>& pieces) {
  // Splits the path into whole items in a reused list. The comparison is then by item, and an
  // empty path yields one empty item.
  pieces.clear();
  size_t from = 0;
  while (true) {
    const size_t comma = path.find(',', from);
    pieces.push_back(path.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  PathEnds ends;
  // Guards the iterator arithmetic below, which would step in front of the list if the path had
  // fewer items than the read.
  if (pieces.size() < items.size()) return ends;
  // Both answers can be true at once, for instance when the read's items make up the entire path.
  ends.prefix = std::equal(items.begin(), items.end(), pieces.begin());
  ends.suffix = std::equal(items.begin(), items.end(), pieces.end() - static_cast<std::ptrdiff_t>(items.size()));
  return ends;
}

// The read's inner chain sits inside W's chain, starting at an intron, with
// its ends inside W's exons that hold them (25 bp slack).
struct ParentFit {
  bool consistent = false;
  // Set when the read starts in W's first exon, that is, when its first intron is W's first.
  bool first = false;
  bool last = false;
};

ParentFit fit_parent(const ReadContext& ctx, const ConsistencyEntry& w) {
  const std::span<const int64_t> read_edges = ctx.work.inner_edges;
  const size_t c = read_edges.size();
  ParentFit fit;
  if (w.edges.size() < c) return fit;
  const std::optional<size_t> offset = find_run(w.edges, read_edges);
  // W's edges begin with an intron, so an odd offset would line up the read's first intron with an
  // exon.
  if (!offset || *offset % 2 == 1) return fit;
  const size_t at = *offset;
  // With the exon starting at 1000 on the plus strand, a read from 980 still fits and one from 970
  // does not. A read starting in W's first exon skips this test, so it may reach any distance
  // upstream.
  if (at > 0 && downstream_of(ctx.first(), w.positions[at - 1], w.minus) < -kParentEndSlack) return fit;
  // Suppose W has 7 edges and the read 3, found at offset 2. Then j is (2 + 3 - 1) / 2 + 1 = 3,
  // while W's last exon is (7 + 1) / 2 = 4, so the read ends in an inner exon, whose end is
  // position 6.
  const size_t j = (at + c - 1) / 2 + 1;
  fit.last = j == (w.edges.size() + 1) / 2;
  // As at the 5' end, a read that reaches W's last exon may run on past it without losing the
  // parent.
  if (!fit.last && downstream_of(ctx.last(), w.positions[2 * j], w.minus) > kParentEndSlack) return fit;
  fit.consistent = true;
  fit.first = at == 0;
  return fit;
}

bool assign_incomplete_match(const ReadContext& ctx, ChainClassification& result) {
  const AnnotationHypergraph& hypergraph = ctx.index.hypergraph;
  std::vector<int64_t>& genes = ctx.work.genes;
  genes.clear();
  for (uint32_t index : ctx.work.candidates) genes.push_back(hypergraph.entries[index].transcript.gene_id);
  std::sort(genes.begin(), genes.end());
  genes.erase(std::unique(genes.begin(), genes.end()), genes.end());
  // There is at least one gene because the caller comes here only with candidates.
  int64_t gene = genes.front();
  if (genes.size() > 1) {
    const std::optional<OverlappingGene> nearest =
        nearest_overlapping_gene(ctx.index, ctx.chromosome.name, ctx.first(), ctx.last(), ctx.minus, &genes);
    // Declining here leaves the result as it was, so the fallback starts from a clean state.
    if (!nearest) return false;
    gene = nearest->gene_id;
  }
  // Has to precede novel_transcript, which reads the chain that this call stores.
  attach_gene(ctx, gene, ctx.index.gene_starts, ctx.index.gene_ends, result);
  result.gene_id = gene;
  result.transcript_id = novel_transcript(ctx, gene);
  const int64_t id = result.transcript_id;

  std::vector<int64_t>& candidate_ids = ctx.work.candidate_ids;
  candidate_ids.clear();
  for (uint32_t index : ctx.work.candidates) candidate_ids.push_back(hypergraph.entries[index].transcript.transcript_id);
  add_row(result.transcript_rows, id, ctx, "ISM_transcript", "TRUE");
  add_row(result.transcript_rows, id, ctx, "ISM_to_IDs", join_numbers(candidate_ids));

  std::vector<std::string>& read_items = ctx.work.read_items;
  read_items.resize(ctx.work.inner_edges.size());
  for (size_t k = 0; k < read_items.size(); ++k) {
    // Room for any 64-bit number in decimal, which needs at most 20 characters including the sign,
    // so the conversion cannot run out of space.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, ctx.work.inner_edges[k]);
    read_items[k].assign(digits, end);
  }
  std::vector<int64_t>& prefix_ids = ctx.work.prefix_ids;
  std::vector<int64_t>& suffix_ids = ctx.work.suffix_ids;
  prefix_ids.clear();
  suffix_ids.clear();
  for (uint32_t index : ctx.work.candidates) {
    const AnnotatedTranscript& t = hypergraph.entries[index].transcript;
    // Transcripts without a path text take no part in the prefix and suffix test but remain in
    // ISM_to_IDs.
    if (!t.jn_path) continue;
    const PathEnds ends = path_begins_or_ends_with(*t.jn_path, read_items, ctx.work.pieces);
    if (ends.prefix) prefix_ids.push_back(t.transcript_id);
    if (ends.suffix) suffix_ids.push_back(t.transcript_id);
  }
  // A chain from the middle of a transcript, touching neither end of a path, keeps the bare
  // category without the prefix or suffix bit.
  uint8_t flags = kCategoryIsm;
  if (!prefix_ids.empty()) {
    add_row(result.transcript_rows, id, ctx, "ISM-prefix_transcript", "TRUE");
    add_row(result.transcript_rows, id, ctx, "ISM-prefix_to_IDs", join_numbers(prefix_ids));
    flags |= kCategoryPrefix;
  }
  if (!suffix_ids.empty()) {
    add_row(result.transcript_rows, id, ctx, "ISM-suffix_transcript", "TRUE");
    add_row(result.transcript_rows, id, ctx, "ISM-suffix_to_IDs", join_numbers(suffix_ids));
    flags |= kCategorySuffix;
  }

  const ConsistencyIndex& consistency = ctx.index.consistency_index;
  if (!consistency.entries.empty()) {
    size_t consistent = 0;
    int64_t parent = 0;
    ParentFit parent_fit;
    // Holding the edges made a transcript a candidate; here the read's ends must fit its exons as
    // well, so fewer may remain.
    for (int64_t transcript_id : candidate_ids) {
      const ConsistencyEntry* entry = find_consistency_entry(consistency, transcript_id);
      if (entry == nullptr) continue;
      const ParentFit fit = fit_parent(ctx, *entry);
      if (!fit.consistent) continue;
      // Only the first fitting parent is remembered, which is enough because it is used only when
      // the count ends at one.
      if (consistent++ == 0) {
        parent = transcript_id;
        parent_fit = fit;
      }
    }
    if (consistent == 1) {
      add_row(result.transcript_rows, id, ctx, "ISM_unique_parent", decimal(parent));
      flags |= kCategoryUniqueParent;
      if (parent_fit.first) flags |= kCategoryFirstExon;
      if (parent_fit.last) flags |= kCategoryLastExon;
      result.ism_parent = parent;
    } else if (consistent > 1) {
      // With several parents only their number is recorded; ism_parent is left unset and no exon
      // bits are added.
      add_row(result.transcript_rows, id, ctx, "ISM_consistent_parents", decimal(static_cast<int64_t>(consistent)));
      flags |= kCategorySeveralParents;
    }
  }
  result.category_flags = flags;
  return true;
}

// ---------------------------------------------------------------------------
// Spliced reads: the fallback
// ---------------------------------------------------------------------------

bool assign_approximately(const ReadContext& ctx, std::string_view stage, ChainClassification& result) {
  std::optional<ApproximateChainMatch> match =
      assign_approximate_chain(ctx.index, ctx.registry, ctx.chromosome, ctx.positions, ctx.minus, stage, ctx.outputs,
                               ctx.read.settled_mask, ctx.read.realigned_mask);
  if (!match) return false;
  Scratch& work = ctx.work;
  // Replaces the final chain as a whole. The inner lists keep the read's own sites, which may
  // differ from the annotated ones taken here.
  work.vertices = match->vertices;
  work.edges = match->edges;
  // Inner edges come from the annotated chain and are known. Only the two terminal exons can be
  // novel, and the match holds at least those two, so front and back exist.
  work.edge_novel.assign(work.edges.size(), 0);
  work.edge_novel.front() = match->start_edge_novel;
  work.edge_novel.back() = match->end_edge_novel;
  result.gene_id = match->gene_id;
  result.transcript_id = match->transcript_id;
  result.start_match = match->five_prime_offset;
  result.end_match = match->three_prime_offset;
  // These rows already carry the annotated transcript's id, so that finish adds to them under the
  // same id.
  result.transcript_rows = std::move(match->rows);
  result.category_flags = kCategoryFsm;
  return true;
}

// When the chain's vertices name one gene, makes the read a new transcript of
// it marked with `category`; returns the lookup either way.
ChainGene assign_novel_in_chain_gene(const ReadContext& ctx, std::string_view category, ChainClassification& result) {
  const AnnotationIndex& index = ctx.index;
  const ChainGene gene = assign_chain_gene(index, ctx.work.inner_vertices, ctx.minus, ctx.chromosome.name,
                                           ctx.first(), ctx.last());
  if (gene.gene) {
    // Stores the chain with the gene's own ends, which the new transcript id below is then based
    // on.
    attach_gene(ctx, gene.gene, index.gene_starts, index.gene_ends, result);
    result.gene_id = *gene.gene;
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, category, "TRUE");
  }
  return gene;
}

// Tries its options in a fixed order and stops at the first that holds: approximate match if
// configured first, NIC, approximate match otherwise, then NNC or antisense by shared sites, and
// last the nearest gene. Moving a step changes which label a read gets when several would apply.
void classify_fallback(const ReadContext& ctx, const SpliceChain& chain, ChainClassification& result) {
  const EngineConfig& config = ctx.config;
  const AnnotationIndex& index = ctx.index;
  const bool approximate = config.approx_chain_tolerance > 0;
  if (config.chain_first && approximate && assign_approximately(ctx, kStageChainFirst, result)) return;

  bool several_genes = false;
  // Meant for chains built from known parts: either all introns are annotated, or all sites are
  // and only their pairing is new.
  if (chain.all_introns_known || !chain.novel_vertex_present) {
    const ChainGene gene = assign_novel_in_chain_gene(ctx, "NIC_transcript", result);
    if (gene.gene) return;
    several_genes = gene.several_genes;
  }
  // Vertices that name several genes hint at a read across genes, so it is not pulled onto one
  // annotated chain. If the NIC step was skipped, several_genes is still false and the attempt
  // goes ahead.
  if (!config.chain_first && approximate && !several_genes && assign_approximately(ctx, kStagePostNic, result)) return;

  if (chain.novel_vertex_present) {
    // When every inner exon is novel, the chain's vertices are not used to pick a gene, and the
    // read goes on to the nearest-gene step.
    if (!several_genes && !chain.all_inner_exons_novel) {
      const ChainGene gene = assign_novel_in_chain_gene(ctx, "NNC_transcript", result);
      if (gene.gene) return;
      several_genes = gene.several_genes;
    }
  } else if (!several_genes) {
    // Known splice sites of an opposite-strand gene: antisense to it, with
    // that gene's ends matched at the read's opposite ends.
    const GeneVote vote = vote_chain_genes(index, ctx.work.inner_vertices, !ctx.minus);
    std::optional<int64_t> antisense_to;
    // One gene on the other strand settles it; several are narrowed to the one nearest to the
    // read, and if none is found the last step decides.
    if (vote.kind == GeneVoteKind::Single) {
      antisense_to = vote.gene;
    } else if (vote.kind == GeneVoteKind::Candidates) {
      if (auto nearest = nearest_overlapping_gene(index, ctx.chromosome.name, ctx.first(), ctx.last(), ctx.minus,
                                                  &vote.candidates))
        antisense_to = nearest->gene_id;
    }
    if (antisense_to) {
      // The start and end maps change places because transcription of the two strands runs in
      // opposite directions: the read's 5' end lies towards the gene's 3' end.
      attach_gene(ctx, antisense_to, index.gene_ends, index.gene_starts, result);
      result.gene_id = antisense_gene(ctx, *antisense_to);
      add_row(result.gene_rows, result.gene_id, ctx, "antisense_gene", "TRUE");
      add_row(result.gene_rows, result.gene_id, ctx, "gene_antisense_to_IDs", decimal(*antisense_to));
      result.transcript_id = novel_transcript(ctx, result.gene_id);
      add_row(result.transcript_rows, result.transcript_id, ctx, "antisense_transcript", "TRUE");
      return;
    }
  }

  std::optional<OverlappingGene> gene;
  // With the option set, a read across several genes is denied the nearest one on purpose, so that
  // it becomes a new fusion gene below.
  if (!(config.create_novel_spliced_genes && several_genes))
    gene = nearest_overlapping_gene(index, ctx.chromosome.name, ctx.first(), ctx.last(), ctx.minus, nullptr);
  attach_gene(ctx, gene ? std::optional<int64_t>(gene->gene_id) : std::nullopt, index.gene_starts, index.gene_ends,
              result);
  if (!gene) {
    result.gene_id = locus_gene(ctx);
    // The fusion label depends on several_genes alone, so it also applies when the option is off
    // but no overlapping gene was found.
    add_row(result.gene_rows, result.gene_id, ctx, several_genes ? "fusion_novel" : "intergenic_novel", "TRUE");
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx,
            several_genes ? "fusion_transcript" : "intergenic_transcript", "TRUE");
  } else if (gene->minus != ctx.minus) {
    // Here the antisense gene comes from position alone, not from shared splice sites, but it gets
    // the same key and rows as above.
    result.gene_id = antisense_gene(ctx, gene->gene_id);
    add_row(result.gene_rows, result.gene_id, ctx, "antisense_gene", "TRUE");
    add_row(result.gene_rows, result.gene_id, ctx, "gene_antisense_to_IDs", decimal(gene->gene_id));
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "antisense_transcript", "TRUE");
  } else {
    result.gene_id = gene->gene_id;
    result.transcript_id = novel_transcript(ctx, result.gene_id);
    add_row(result.transcript_rows, result.transcript_id, ctx, "genomic_transcript", "TRUE");
  }
}

void classify_spliced(const ReadContext& ctx, ChainClassification& result) {
  const SpliceChain chain = build_splice_chain(ctx);
  result.max_site_shift = chain.max_site_shift;
  // A transcript that holds the whole chain must hold each of its introns, so one novel intron
  // makes the search pointless.
  if (chain.all_introns_known) {
    find_chain_candidates(ctx);
    if (!ctx.work.candidates.empty()) {
      const int32_t read_exons = static_cast<int32_t>(ctx.positions.size() / 2);
      // A full match is tried first, since a transcript with the read's exon count explains it
      // better than a longer one. Both calls leave the result alone when they return false.
      if (assign_full_match(ctx, read_exons, result)) return;
      if (assign_incomplete_match(ctx, result)) return;
    }
  }
  classify_fallback(ctx, chain, result);
}

// ---------------------------------------------------------------------------
// The common tail
// ---------------------------------------------------------------------------

void finish(const ReadContext& ctx, ChainClassification& result) {
  const Scratch& work = ctx.work;
  // Each vertex of the final chain is linked to the chosen gene, whether that gene is annotated or
  // new.
  for (int64_t vertex : work.vertices) ctx.outputs.vertex_gene_links.push_back({vertex, result.gene_id, ctx.minus});

  // Rows added by a route are the sign that the gene or transcript needs id and status rows; a
  // plain match to an annotated transcript skips the text formatting.
  if (!result.gene_rows.empty() || !result.transcript_rows.empty()) {
    auto [gene_text, transcript_text] =
        format_novel_ids(ctx.config.id_prefix, result.gene_id, result.transcript_id, ctx.config.n_places);
    // The name and id rows of one object carry the same text: one copy for both.
    auto add_id_rows = [&](std::vector<AnnotationRow>& rows, int64_t id, const char* status, const char* name,
                           const char* id_key, std::string text) {
      // Both rows hold this one pointer, which is why they are built directly instead of through
      // add_row.
      const SharedText shared = std::make_shared<const std::string>(std::move(text));
      add_row(rows, id, ctx, status, "NOVEL");
      rows.push_back({id, ctx.interner.id_prefix_text, ctx.interner.source_text, interned_text(ctx.interner, name), shared});
      rows.push_back({id, ctx.interner.id_prefix_text, ctx.interner.source_text, interned_text(ctx.interner, id_key),
                      shared});
    };
    if (!result.gene_rows.empty())
      add_id_rows(result.gene_rows, result.gene_id, "gene_status", "gene_name", "gene_id", std::move(gene_text));
    if (!result.transcript_rows.empty())
      add_id_rows(result.transcript_rows, result.transcript_id, "transcript_status", "transcript_name",
                  "transcript_id", std::move(transcript_text));
  }
  // Steps over the introns, which sit at odd indices. A one-exon read has just edge 0.
  for (size_t i = 0; i < work.edges.size(); i += 2)
    if (work.edge_novel[i]) add_row(result.exon_rows, work.edges[i], ctx, "exon_status", "NOVEL");

  // Front and back need a non-empty chain; each route above stores one before it returns.
  result.start_vertex = work.vertices.front();
  result.end_vertex = work.vertices.back();
  result.start_edge = work.edges.front();
  result.end_edge = work.edges.back();
}

}  // namespace

std::vector<const MonoExonSpan*> filter_overlap_candidates(std::span<const MonoExonSpan* const> candidates,
                                                           const SmallRnaTable& table, int64_t lo, int64_t hi) {
  // Built as a separate list because the caller assigns the result to the very vector that the
  // candidates view.
  std::vector<const MonoExonSpan*> kept;
  for (const MonoExonSpan* candidate : candidates) {
    auto it = table.by_transcript.find(candidate->transcript_id);
    // Transcripts absent from the small RNA table are dropped, not kept by default.
    if (it == table.by_transcript.end()) continue;
    const SmallRna& rna = it->second;
    // How far the read reaches beyond the small RNA's 5' and 3' ends.
    const int64_t e5 = rna.minus ? hi - rna.hi : rna.lo - lo;
    const int64_t e3 = rna.minus ? rna.lo - lo : hi - rna.hi;
    // The limits are uneven: the read may run up to 100 bases past the 3' end but only 15 past the
    // 5' end.
    const bool ends_fit = e3 <= 100 && e5 <= 15;
    // Closed intervals: this asks that at least half of the read overlap the RNA. A read at 100 to
    // 199 and an RNA at 150 to 250 give 2 * 49 + 2 = 100, which just meets the read's length of
    // 100.
    const bool mostly_inside = 2 * (std::min(rna.hi, hi) - std::max(rna.lo, lo)) + 2 >= hi - lo + 1;
    // A small RNA inside another gene's exon needs the read to start at it.
    const bool starts_at_it = e5 >= -5 || !rna.nested;
    if (ends_fit && mostly_inside && starts_at_it) kept.push_back(candidate);
  }
  return kept;
}

ChainClassification classify_read_chain(const ReadChain& read, const AnnotationIndex& index,
                                        NovelRegistry& registry, ClassificationOutputs& outputs) {
  ChainClassification result;
  const size_t n = read.positions.size();
  result.minus = read.minus ? 1 : 0;
  // The caller gets a result with only the strand filled in, and neither the registry nor the
  // outputs are touched.
  if (n < 2 || n % 2 != 0) return result;  // a chain always holds both ends of every exon

  result.five_prime_pos = read.positions.front();
  result.three_prime_pos = read.positions.back();
  // These are the read's own sites as passed in, not the annotated positions they may be matched
  // to.
  result.inner_positions.assign(read.positions.begin() + 1, read.positions.end() - 1);
  result.n_exons = static_cast<int32_t>(n / 2);

  // The interner pointer is dereferenced here, so the index's config must have one set before any
  // read is classified.
  const ReadContext ctx{index,          index.config, *index.config.interner, chromosome_view(index, read.chromosome),
                        read.positions, read.minus,   read,                   outputs,
                        registry, scratch()};
  if (n == 2)
    classify_mono_exon(ctx, result);
  else
    classify_spliced(ctx, result);
  // Runs after either route, and depends on the ids, rows and final chain they leave behind.
  finish(ctx, result);
  return result;
}

}  // namespace quilvane
