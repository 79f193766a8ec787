/*
 * Builds a lookup of annotated multi-exon transcripts by their inner splice positions and answers
 * range and site queries on it. The build collects intron end positions per chromosome and strand,
 * then files each transcript's inner chain in a bucket keyed by chromosome, strand and exon count.
 * Both kinds of list are sorted before the index is returned, because the query functions use
 * binary searches and never check the order.
 */
#include "approximate_chain.h"

#include <algorithm>

namespace quilvane {

namespace {

// Sorting has to come first, since std::unique drops only neighbouring duplicates;
// is_annotated_site relies on the ascending order.
void sort_distinct(std::vector<int64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

ApproximateChainIndex build_approximate_chain_index(const EngineConfig& config, const VertexPositions& vertex_positions,
                                                    const KnownEdges& known_edges,
                                                    const TranscriptTable& transcript_table,
                                                    const AnnotationHypergraph& hypergraph) {
  ApproximateChainIndex index;

  struct Located {
    int64_t position;
    const std::string* chromosome;
  };
  // Holds pointers to the chromosome keys of vertex_positions, so it is good only while that map
  // stays unchanged.
  IntMap<Located> vertices;
  for (const auto& [chromosome, pairs] : vertex_positions)
    for (const VertexPosition& pair : pairs) vertices.insert_or_assign(pair.vertex_id, Located{pair.position, &chromosome});

  for (const auto& [key, edge] : known_edges) {
    if (edge.edge_type != EdgeKind::Intron) continue;
    auto first = vertices.find(edge.v1);
    auto second = vertices.find(edge.v2);
    // An intron with an end missing from the vertex table adds neither site.
    if (first == vertices.end() || second == vertices.end()) continue;
    AnnotatedSiteLists& lists = index.sites[StrandSiteKey{*first->second.chromosome, edge.strand == Strand::Minus}];
    lists.first_sites.push_back(first->second.position);
    lists.second_sites.push_back(second->second.position);
  }
  for (auto& [key, lists] : index.sites) {
    sort_distinct(lists.first_sites);
    sort_distinct(lists.second_sites);
  }

  for (const auto& [key, transcript] : transcript_table) {
    if (transcript.n_exons <= 1) continue;
    std::optional<InnerChain> inner = annotated_inner_chain(hypergraph, transcript.transcript_id);
    if (!inner) continue;
    // An n-exon chain must have 2n - 2 inner positions, so 3 exons need 4. With one-exon
    // transcripts already skipped, this also guarantees that positions[0] exists for the sort and
    // the searches.
    if (2 * static_cast<int64_t>(transcript.n_exons) != static_cast<int64_t>(inner->positions.size()) + 2) continue;
    ApproximateChainEntry entry;
    entry.positions = std::move(inner->positions);
    entry.edges = std::move(inner->edges);
    entry.vertices = std::move(inner->vertices);
    entry.transcript_id = transcript.transcript_id;
    entry.gene_id = transcript.gene_id;
    // On the minus strand the two ends swap roles, while the vertex and exon fields below are
    // copied unswapped.
    entry.five_prime_pos = inner->minus ? transcript.end_pos : transcript.start_pos;
    entry.three_prime_pos = inner->minus ? transcript.start_pos : transcript.end_pos;
    entry.start_vertex = transcript.start_vertex;
    entry.end_vertex = transcript.end_vertex;
    entry.start_exon = transcript.start_exon;
    entry.end_exon = transcript.end_exon;
    index.chains[ChainBucketKey{transcript.chromosome, inner->minus, transcript.n_exons}].push_back(std::move(entry));
  }
  for (auto& [key, list] : index.chains)
    std::sort(list.begin(), list.end(), [](const ApproximateChainEntry& a, const ApproximateChainEntry& b) {
      // chains_near needs this order; the transcript id settles ties.
      if (a.positions[0] != b.positions[0]) return a.positions[0] < b.positions[0];
      return a.transcript_id < b.transcript_id;
    });

  index.lock_annotated = config.approx_chain_lock_annotated;
  return index;
}

// The span views the index's own list, so the index must outlive it; an unknown key gives an empty
// span.
std::span<const ApproximateChainEntry> chain_bucket(const ApproximateChainIndex& index, std::string_view chromosome,
                                                    bool minus, int32_t n_exons) {
  auto it = index.chains.find(ChainBucketView{chromosome, minus, n_exons});
  if (it == index.chains.end()) return {};
  return it->second;
}

// Both bounds are inclusive: p = 1000 and t = 10 keep first positions 990 to 1010. Only the first
// position is compared.
std::span<const ApproximateChainEntry> chains_near(std::span<const ApproximateChainEntry> bucket, int64_t p, int64_t t) {
  auto begin = std::partition_point(bucket.begin(), bucket.end(),
                                    [&](const ApproximateChainEntry& entry) { return entry.positions[0] < p - t; });
  auto end = std::partition_point(begin, bucket.end(),
                                  [&](const ApproximateChainEntry& entry) { return entry.positions[0] <= p + t; });
  return {begin, end};
}

// Even k searches the v1 ends of introns, odd k the v2 ends.
bool is_annotated_site(const ApproximateChainIndex& index, std::string_view chromosome, bool minus, int64_t position,
                       size_t k) {
  auto it = index.sites.find(StrandSiteView{chromosome, minus});
  if (it == index.sites.end()) return false;
  const std::vector<int64_t>& list = k % 2 == 0 ? it->second.first_sites : it->second.second_sites;
  return std::binary_search(list.begin(), list.end(), position);
}

}  // namespace quilvane
