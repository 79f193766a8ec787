// Approximate chain assignment: a spliced read whose splice sites all lie
// within the tolerance of one annotated chain with its exon count (and
// exactly on it where a site is locked) takes that transcript, with the
// annotated inner vertices and edges, unless another chain is equally close.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "classify/vertex_matching.h"
#include "core/types.h"
#include "index/annotation_index.h"

namespace quilvane {

struct ClassificationOutputs;

struct ApproximateChainMatch {
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  std::vector<int64_t> vertices;  // start vertex, the chain's inner vertices, end vertex
  std::vector<int64_t> edges;     // start exon, the chain's inner edges, end exon
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;
  bool start_edge_novel = false;
  bool end_edge_novel = false;
  std::optional<int64_t> five_prime_offset;
  std::optional<int64_t> three_prime_offset;
  std::vector<AnnotationRow> rows;  // for transcript_id
};

// The stage a call is made at, as the trace names it.
inline constexpr std::string_view kStageChainFirst = "chain_first";
inline constexpr std::string_view kStagePostNic = "post_nic";

// Nothing at once (and no trace row) without an approximate-chain index;
// otherwise the decision, with one chain_assignment.tsv row in `outputs`
// when the chain trace is on.
std::optional<ApproximateChainMatch> assign_approximate_chain(const AnnotationIndex& index, NovelRegistry& registry,
                                                              const ChromosomeView& chromosome,
                                                              std::span<const int64_t> positions, bool minus,
                                                              std::string_view stage, ClassificationOutputs& outputs,
                                                              uint64_t settled_mask, uint64_t realigned_mask);

}  // namespace quilvane
