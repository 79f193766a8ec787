/*
 * Turns annotated multi-exon transcripts into buckets of intron chains that can be searched by
 * first splice site, with a tolerance, and keeps the splice site lists for exact lookups. The
 * builder fills and sorts everything once; the query functions below take the index as const and
 * rely on that order for their bisections. A chain lookup hashes chromosome, strand and exon
 * count, then narrows the bucket to a contiguous run. Returned spans point into the index, so it
 * must outlive them and its buckets must not change meanwhile.
 */
#include "index/approximate_chain.h"

#include <algorithm>

namespace quilvane {

ApproximateChainIndex build_approximate_chain_index(const EngineConfig& config,
                                                    const TextMap<IntronSites>& intron_sites,
                                                    const TranscriptTable& transcript_table,
                                                    const AnnotationHypergraph& hypergraph) {
  ApproximateChainIndex index;
  for (const auto& [chromosome, sites] : intron_sites) {
    // A strand without sites gets no key, so is_annotated_site answers false for it at the map
    // lookup.
    if (!sites.plus_first.empty() || !sites.plus_second.empty())
      index.sites[StrandSiteKey{chromosome, false}] = AnnotatedSiteLists{sites.plus_first, sites.plus_second};
    if (!sites.minus_first.empty() || !sites.minus_second.empty())
      index.sites[StrandSiteKey{chromosome, true}] = AnnotatedSiteLists{sites.minus_first, sites.minus_second};
  }

  for (const auto& [key, transcript] : transcript_table) {
    if (transcript.n_exons <= 1) continue;
    std::optional<InnerChain> inner = annotated_inner_chain(hypergraph, transcript.transcript_id);
    if (!inner) continue;
    // n exons have n - 1 introns and so 2(n - 1) inner positions: 3 exons need 4, as 2 * 3 = 4 +
    // 2. Since n is at least 2 here, every stored entry has a positions[0], which the sort and the
    // searches read unchecked.
    if (2 * static_cast<int64_t>(transcript.n_exons) != static_cast<int64_t>(inner->positions.size()) + 2) continue;
    ApproximateChainEntry entry;
    entry.positions = std::move(inner->positions);
    entry.edges = std::move(inner->edges);
    entry.vertices = std::move(inner->vertices);
    entry.transcript_id = transcript.transcript_id;
    entry.gene_id = transcript.gene_id;
    entry.five_prime_pos = inner->minus ? transcript.end_pos : transcript.start_pos;
    entry.three_prime_pos = inner->minus ? transcript.start_pos : transcript.end_pos;
    entry.start_vertex = transcript.start_vertex;
    entry.end_vertex = transcript.end_vertex;
    entry.start_exon = transcript.start_exon;
    entry.end_exon = transcript.end_exon;
    index.chains[ChainBucketKey{transcript.chromosome, inner->minus, transcript.n_exons}].entries.push_back(
        std::move(entry));
  }
  for (auto& [key, bucket] : index.chains) {
    std::vector<ApproximateChainEntry>& list = bucket.entries;
    // The transcript_id tie-break keeps chains that share a first site in an order that doesn't
    // depend on how the transcript table iterates.
    std::sort(list.begin(), list.end(), [](const ApproximateChainEntry& a, const ApproximateChainEntry& b) {
      if (a.positions[0] != b.positions[0]) return a.positions[0] < b.positions[0];
      return a.transcript_id < b.transcript_id;
    });
    // Filled only after the sort, because chains_near applies offsets found in this array directly
    // to entries.
    bucket.first_positions.reserve(list.size());
    for (const ApproximateChainEntry& entry : list) bucket.first_positions.push_back(entry.positions[0]);
  }

  index.lock_annotated = config.approx_chain_lock_annotated;
  return index;
}

std::span<const ApproximateChainEntry> chain_bucket(const ApproximateChainIndex& index, std::string_view chromosome,
                                                    bool minus, int32_t n_exons) {
  auto it = index.chains.find(ChainBucketView{chromosome, minus, n_exons});
  if (it == index.chains.end()) return {};
  return it->second.entries;
}

std::span<const ApproximateChainEntry> chains_near(const ApproximateChainIndex& index, std::string_view chromosome,
                                                   bool minus, int32_t n_exons, int64_t p, int64_t t) {
  auto it = index.chains.find(ChainBucketView{chromosome, minus, n_exons});
  if (it == index.chains.end()) return {};
  const std::vector<int64_t>& firsts = it->second.first_positions;
  // With first positions 100, 105, 120 and p = 103, t = 5, the window 98 to 108 gives offsets 0
  // and 2, hence two entries. Both ends are inclusive.
  const auto begin = std::lower_bound(firsts.begin(), firsts.end(), p - t);
  const auto end = std::upper_bound(begin, firsts.end(), p + t);
  return std::span<const ApproximateChainEntry>(it->second.entries)
      .subspan(static_cast<size_t>(begin - firsts.begin()), static_cast<size_t>(end - begin));
}

std::span<const ApproximateChainEntry> chains_near(std::span<const ApproximateChainEntry> bucket, int64_t p, int64_t t) {
  // Bisects the entries themselves, so the span passed in must still be in the builder's order; a
  // sub-span of a bucket qualifies.
  auto begin = std::partition_point(bucket.begin(), bucket.end(),
                                    [&](const ApproximateChainEntry& entry) { return entry.positions[0] < p - t; });
  auto end = std::partition_point(begin, bucket.end(),
                                  [&](const ApproximateChainEntry& entry) { return entry.positions[0] <= p + t; });
  return {begin, end};
}

bool is_annotated_site(const ApproximateChainIndex& index, std::string_view chromosome, bool minus, int64_t position,
                       size_t k) {
  auto it = index.sites.find(StrandSiteView{chromosome, minus});
  if (it == index.sites.end()) return false;
  const std::vector<int64_t>& list = k % 2 == 0 ? it->second.first_sites : it->second.second_sites;
  return std::binary_search(list.begin(), list.end(), position);
}

}  // namespace quilvane
