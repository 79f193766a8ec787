// The annotated gene of a chain: from the genes registered at its vertices,
// and from the annotated transcripts overlapping its span.
#include <algorithm>
#include <cstdlib>

#include "classify/transcript_classifier.h"

namespace quilvane {

// Only genes on the read's strand count, so a chain whose vertices carry just opposite-strand
// genes keeps the default vote. One distinct gene wins even if a single vertex names it; with
// more, the outcome depends on whether some vertex carries two at once.
GeneVote vote_chain_genes(const AnnotationIndex& index, std::span<const int64_t> vertex_ids, bool minus) {
  const Strand strand = minus ? Strand::Minus : Strand::Plus;
  // Scratch reused by later calls on the same thread, so it must be cleared first and its contents
  // copied into the vote, not referenced from it.
  thread_local std::vector<int64_t> genes;
  genes.clear();
  size_t most_at_one_vertex = 0;
  for (int64_t vertex : vertex_ids) {
    auto it = index.vertex_genes.find(vertex);
    if (it == index.vertex_genes.end()) continue;
    size_t at_vertex = 0;
    for (const GeneStrand& pair : it->second) {
      if (pair.strand != strand) continue;
      ++at_vertex;
      if (std::find(genes.begin(), genes.end(), pair.gene_id) == genes.end()) genes.push_back(pair.gene_id);
    }
    // Vertices carrying {7} and {7, 9} give 2 here and so Candidates; {7} and {9} give 1 and so
    // Several, although both chains name two genes.
    most_at_one_vertex = std::max(most_at_one_vertex, at_vertex);
  }
  GeneVote vote;
  if (genes.empty()) return vote;
  if (genes.size() == 1) {
    vote.kind = GeneVoteKind::Single;
    vote.gene = genes.front();
    return vote;
  }
  if (most_at_one_vertex >= 2) {
    vote.kind = GeneVoteKind::Candidates;
    vote.candidates.assign(genes.begin(), genes.end());
    std::sort(vote.candidates.begin(), vote.candidates.end());
  } else {
    vote.kind = GeneVoteKind::Several;
  }
  return vote;
}

std::optional<OverlappingGene> nearest_overlapping_gene(const AnnotationIndex& index, std::string_view chromosome,
                                                        int64_t a, int64_t b, bool minus,
                                                        const std::vector<int64_t>* candidates) {
  const int64_t lo = std::min(a, b);
  const int64_t hi = std::max(a, b);
  // Spans of the read's strand win over the others whenever there is one,
  // so the nearest of each strand is kept apart; the first of equally near
  // spans in query order stays.
  const TranscriptSpan* same = nullptr;
  const TranscriptSpan* other = nullptr;
  int64_t same_distance = 0;
  int64_t other_distance = 0;
  index.transcript_trees.visit(chromosome, lo, hi, [&](const TranscriptSpan& span) {
    // A null list admits every span, while an empty one would reject them all.
    if (candidates != nullptr && std::find(candidates->begin(), candidates->end(), span.gene_id) == candidates->end())
      return;
    // Sum of the gaps at both ends: a read of 100 to 500 against a span of 90 to 520 scores 10 +
    // 20 = 30.
    const int64_t distance = std::llabs(span.lo - lo) + std::llabs(span.hi - hi);
    if (span.minus == minus) {
      if (same == nullptr || distance < same_distance) {
        // The pointer is read after the visit ends, so it must refer to a span the index keeps,
        // not to a temporary.
        same = &span;
        same_distance = distance;
      }
    } else if (other == nullptr || distance < other_distance) {
      other = &span;
      other_distance = distance;
    }
  });
  const TranscriptSpan* chosen = same != nullptr ? same : other;
  if (chosen == nullptr) return std::nullopt;
  return OverlappingGene{chosen->gene_id, chosen->minus};
}

ChainGene assign_chain_gene(const AnnotationIndex& index, std::span<const int64_t> vertex_ids, bool minus,
                            std::string_view chromosome, int64_t first_position, int64_t last_position) {
  GeneVote vote = vote_chain_genes(index, vertex_ids, minus);
  switch (vote.kind) {
    case GeneVoteKind::Single:
      return {vote.gene, false};
    case GeneVoteKind::Candidates: {
      // When no candidate has a transcript overlapping the chain, it gets no gene, yet the flag
      // stays false, unlike for Several.
      auto gene = nearest_overlapping_gene(index, chromosome, first_position, last_position, minus, &vote.candidates);
      if (gene) return {gene->gene_id, false};
      return {std::nullopt, false};
    }
    case GeneVoteKind::Several:
      return {std::nullopt, true};
    case GeneVoteKind::None:
      break;
  }
  return {std::nullopt, false};
}

}  // namespace quilvane
