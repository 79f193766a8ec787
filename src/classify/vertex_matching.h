// Vertex matching: turns the positions of a read chain into vertices of the
// annotation graph. Inner positions (splice sites) match an annotated or an
// already registered novel vertex within small tolerances, in three layers;
// the two ends match annotated vertices (preferably the gene's own starts or
// ends) inside wide, strand-dependent windows. What matches nothing comes
// back as a position, or is registered as a novel vertex by the end matchers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "index/annotation_index.h"
#include "index/annotation_tables.h"

namespace quilvane {

struct ClassificationOutputs;

// A read's chromosome with its annotated vertices, found once per read. A
// view belongs to one thread: its searches move the hint.
struct ChromosomeView {
  std::string_view name;
  std::span<const VertexPosition> vertices;  // ascending by position, one per position
  // Where the last search landed: a chain's positions lie close together,
  // so the next search gallops from here instead of bisecting the whole list.
  // kNoHint until the first search.
  mutable size_t hint = 0;
};
inline constexpr size_t kNoHint = static_cast<size_t>(-1);
ChromosomeView chromosome_view(const AnnotationIndex& index, std::string_view chromosome);

// The batch's consensus for one splice position: where the reads near it
// agree the site lies, and how many reads sit at that consensus position.
struct SiteConsensusHit {
  int64_t position = 0;
  uint32_t count = 0;
};

// A read chromosome's consensus-map entry seen through one lookup, so that
// matching does not depend on how the batch driver stores the map. Any map
// from position to a record with `position` and `count` fields will do.
class SiteConsensusLookup {
 public:
  SiteConsensusLookup() = default;
  template <typename Map>
  explicit SiteConsensusLookup(const Map* entry)
      : entry_(entry), find_(entry == nullptr ? nullptr : &find_in<Map>) {}

  bool present() const { return find_ != nullptr; }
  std::optional<SiteConsensusHit> find(int64_t position) const {
    return find_ == nullptr ? std::nullopt : find_(entry_, position);
  }

 private:
  template <typename Map>
  static std::optional<SiteConsensusHit> find_in(const void* entry, int64_t position) {
    const Map& map = *static_cast<const Map*>(entry);
    auto it = map.find(position);
    if (it == map.end()) return std::nullopt;
    return SiteConsensusHit{static_cast<int64_t>(it->second.position), static_cast<uint32_t>(it->second.count)};
  }

  const void* entry_ = nullptr;
  std::optional<SiteConsensusHit> (*find_)(const void*, int64_t) = nullptr;
};

enum class VertexMatchKind : uint8_t { Vertex = 0, Position = 1 };

struct VertexMatch {
  VertexMatchKind kind = VertexMatchKind::Position;
  bool novel = false;    // for a vertex: not an annotated vertex
  int64_t value = 0;     // the vertex id, or the position to register
  int64_t distance = 0;  // |read position - matched position|
  int64_t position = 0;  // the matched position: where the vertex lies, or the position to register
};

// Which end of a chain is matched ("start" = 5' end, "end" = 3' end).
enum class ChainEnd : uint8_t { Start = 0, End = 1 };

struct TerminalMatch {
  std::optional<int64_t> vertex;
  // Read end minus vertex position on plus, vertex minus read end on minus;
  // present exactly when `vertex` is.
  std::optional<int64_t> offset;
  bool gene_end = false;  // one of the given gene's annotated starts or ends
};

struct ChainEndMatch {
  int64_t vertex = 0;
  int64_t edge = 0;  // the exon edge joining the end vertex to the chain
  bool gene_end = false;
  bool edge_novel = false;
  std::optional<int64_t> offset;  // absent when the vertex was newly registered
};

// The annotated vertex of [low, high] nearest to p (the lower position on a
// tie), or nothing.
std::optional<VertexPosition> nearest_vertex_in_window(const ChromosomeView& chromosome, int64_t p, int64_t low,
                                                       int64_t high);

// Positions a site's match must lie strictly between (both excluded): where
// its two neighbours in the chain stand.
struct SiteBounds {
  int64_t low = 0;
  int64_t high = 0;
  bool holds(int64_t position) const { return low < position && position < high; }
};

// Matches inner site `site_index` at position p. Only reads the novel
// vertices, and only those not above the index's novel vertex limit.
// With `bounds`, a vertex or consensus position outside them is passed over.
VertexMatch match_splice_vertex(const AnnotationIndex& index, const NovelRegistry& registry, const ChromosomeView& chromosome, int64_t p,
                                size_t site_index, uint64_t settled_mask, const SiteConsensusLookup& consensus,
                                std::optional<SiteBounds> bounds = std::nullopt);

// Matches every inner site of a chain (positions in transcript order, ends
// included) into `matches`, so that each matched position lies strictly
// between its neighbours': a snap onto or past the neighbouring site or the
// read's end is not made, unless that neighbour moves along past it.
void match_splice_sites(const AnnotationIndex& index, const NovelRegistry& registry, const ChromosomeView& chromosome,
                        std::span<const int64_t> positions, bool minus, uint64_t settled_mask,
                        const SiteConsensusLookup& consensus, std::vector<VertexMatch>& matches);

// The best annotated vertex for a read end: outward up to the kind's largest
// distance, inward up to the base before the other position; outward wins
// at equal distance.
// With `neighbour` (where the chain's vertex next to this end lies) a vertex
// must lie beyond that position as well.
TerminalMatch match_terminal_vertex(const ChromosomeView& chromosome, int64_t p, bool minus, int64_t other, ChainEnd kind, int64_t max_5p_dist,
                                    int64_t max_3p_dist, std::optional<int64_t> neighbour = std::nullopt);

// As match_terminal_vertex, but the gene's own ends in `gene_end_map` (its
// starts for the 5' end, its ends for the 3' end, those filed under the
// chromosome's name) are tried first, within the kind's largest distance on
// both sides; a gene end whose vertex lies on or past the other position is
// passed over.
TerminalMatch match_read_end_to_gene(const ChromosomeView& chromosome, int64_t p, bool minus, int64_t other, ChainEnd kind, std::optional<int64_t> gene_id,
                                     const ChromosomeGeneBoundaries& gene_end_map, int64_t max_5p_dist, int64_t max_3p_dist,
                                     std::optional<int64_t> neighbour = std::nullopt);

// Matches the chain's 5' end (against the boundaries `gene_end_map` files
// under the chromosome's name, normally gene_starts)
// or registers it as a novel vertex, then finds or adds the exon edge to the
// first inner vertex. `inner_vertices` must not be empty; `inner_positions`
// says where each lies.
ChainEndMatch match_start_vertex(const AnnotationIndex& index, NovelRegistry& registry, const ChromosomeView& chromosome,
                                 std::span<const int64_t> positions, bool minus,
                                 std::span<const int64_t> inner_vertices, std::span<const int64_t> inner_positions,
                                 std::optional<int64_t> gene_id, const ChromosomeGeneBoundaries& gene_end_map,
                                 ClassificationOutputs& outputs);

// The same for the 3' end (normally against gene_ends), with the exon edge
// from the last inner vertex.
ChainEndMatch match_end_vertex(const AnnotationIndex& index, NovelRegistry& registry, const ChromosomeView& chromosome,
                               std::span<const int64_t> positions, bool minus, std::span<const int64_t> inner_vertices,
                               std::span<const int64_t> inner_positions, std::optional<int64_t> gene_id,
                               const ChromosomeGeneBoundaries& gene_end_map, ClassificationOutputs& outputs);

}  // namespace quilvane
