// The annotated side of approximate chain assignment: multi-exon chains
// bucketed by chromosome, strand and exon count and ordered by their first
// splice site, and the sorted annotated splice sites per chromosome and strand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "index/annotation_hypergraph.h"
#include "index/annotation_tables.h"

namespace quilvane {

struct ApproximateChainEntry {
  std::vector<int64_t> positions;  // inner positions, transcript order
  std::vector<int64_t> edges;      // inner edge ids
  std::vector<int64_t> vertices;   // inner vertex ids
  int64_t transcript_id = 0;
  int64_t gene_id = 0;
  int64_t five_prime_pos = 0;   // start_pos on plus, end_pos on minus
  int64_t three_prime_pos = 0;  // end_pos on plus, start_pos on minus
  int64_t start_vertex = 0;
  int64_t end_vertex = 0;
  int64_t start_exon = 0;
  int64_t end_exon = 0;
};

struct AnnotatedSiteLists {
  std::vector<int64_t> first_sites;   // positions of v1 of annotated introns, ascending, distinct
  std::vector<int64_t> second_sites;  // positions of v2
};

// (chromosome, minus, n_exons) and (chromosome, minus), looked up by view.
struct ChainBucketKey {
  std::string chromosome;
  bool minus = false;
  int32_t n_exons = 0;
};
struct ChainBucketView {
  std::string_view chromosome;
  bool minus = false;
  int32_t n_exons = 0;
};
struct StrandSiteKey {
  std::string chromosome;
  bool minus = false;
};
struct StrandSiteView {
  std::string_view chromosome;
  bool minus = false;
};
struct ChainKeyHash {
  using is_transparent = void;
  size_t operator()(const ChainBucketView& key) const {
    return static_cast<size_t>(hash_combine(hash_text(key.chromosome),
                                            static_cast<uint64_t>(key.n_exons) * 2 + (key.minus ? 1 : 0)));
  }
  size_t operator()(const ChainBucketKey& key) const { return (*this)(ChainBucketView{key.chromosome, key.minus, key.n_exons}); }
  size_t operator()(const StrandSiteView& key) const {
    return static_cast<size_t>(hash_combine(hash_text(key.chromosome), key.minus ? 1 : 0));
  }
  size_t operator()(const StrandSiteKey& key) const { return (*this)(StrandSiteView{key.chromosome, key.minus}); }
};
struct ChainKeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if constexpr (requires { a.n_exons; b.n_exons; })
      return a.minus == b.minus && a.n_exons == b.n_exons && std::string_view(a.chromosome) == std::string_view(b.chromosome);
    else
      return a.minus == b.minus && std::string_view(a.chromosome) == std::string_view(b.chromosome);
  }
};

// A bucket's chains, ordered by positions[0] then transcript_id, and their
// first inner positions apart: the search for chains near a read's first
// site bisects this plain array instead of reaching into every entry.
struct ApproximateChainBucket {
  std::vector<ApproximateChainEntry> entries;
  std::vector<int64_t> first_positions;  // entries[i].positions[0]
};

struct ApproximateChainIndex {
  std::unordered_map<ChainBucketKey, ApproximateChainBucket, ChainKeyHash, ChainKeyEqual> chains;
  std::unordered_map<StrandSiteKey, AnnotatedSiteLists, ChainKeyHash, ChainKeyEqual> sites;
  bool lock_annotated = true;
};

// The annotated site lists are those of the index's intron sites (the same
// intron edges, placed by the chromosome of v1), so they are taken from there.
ApproximateChainIndex build_approximate_chain_index(const EngineConfig& config,
                                                    const TextMap<IntronSites>& intron_sites,
                                                    const TranscriptTable& transcript_table,
                                                    const AnnotationHypergraph& hypergraph);

// The bucket of (chromosome, strand, exon count), or empty.
std::span<const ApproximateChainEntry> chain_bucket(const ApproximateChainIndex& index, std::string_view chromosome,
                                                    bool minus, int32_t n_exons);

// The run of a bucket whose first inner position lies in [p - t, p + t].
std::span<const ApproximateChainEntry> chains_near(std::span<const ApproximateChainEntry> bucket, int64_t p, int64_t t);

// The chains of the (chromosome, strand, exon count) bucket whose first inner
// position lies in [p - t, p + t]: chains_near of chain_bucket, found with
// one bucket lookup and a bisection of the bucket's first positions.
std::span<const ApproximateChainEntry> chains_near(const ApproximateChainIndex& index, std::string_view chromosome,
                                                   bool minus, int32_t n_exons, int64_t p, int64_t t);

// Whether inner position k (0-based, transcript order) of a read is exactly an
// annotated site: even k among the first sites, odd k among the second.
bool is_annotated_site(const ApproximateChainIndex& index, std::string_view chromosome, bool minus, int64_t position,
                       size_t k);

}  // namespace quilvane
