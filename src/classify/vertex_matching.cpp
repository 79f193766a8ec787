#include "classify/vertex_matching.h"

#include <algorithm>
#include <cstdlib>

#include "classify/transcript_classifier.h"
#include "core/saturating.h"

namespace quilvane {

namespace {

// The index of the first vertex at or after `position`, searched outward
// from the view's hint by doubling steps and then bisected.
size_t first_at_or_after(const ChromosomeView& chromosome, int64_t position) {
  const std::span<const VertexPosition> vertices = chromosome.vertices;
  const size_t n = vertices.size();
  size_t lo = 0;
  size_t hi = n;
  size_t hint = std::min(chromosome.hint, n);
  if (chromosome.hint == kNoHint && n > 0) {
    // A view's first search: vertices spread roughly evenly along a
    // chromosome, so start the gallop where the position would fall.
    const int64_t first = vertices.front().position;
    const int64_t last = vertices.back().position;
    if (position <= first) {
      hint = 0;
    } else if (position > last) {
      hint = n;
    } else {
      const double fraction = static_cast<double>(position - first) / static_cast<double>(last - first);
      hint = std::min(n - 1, static_cast<size_t>(fraction * static_cast<double>(n - 1)));
    }
  }
  if (hint < n && vertices[hint].position < position) {
    lo = hint + 1;
    for (size_t step = 1; lo + step < n && vertices[lo + step - 1].position < position; step *= 2) lo += step;
    hi = n;
    for (size_t step = 1; lo + step <= n; step *= 2)
      if (vertices[lo + step - 1].position >= position) {
        hi = lo + step;
        break;
      }
  } else if (hint > 0) {
    hi = hint;
    for (size_t step = 1; step <= hi; step *= 2)
      if (vertices[hi - step].position < position) {
        lo = hi - step + 1;
        break;
      }
  }
  auto it = std::lower_bound(vertices.begin() + static_cast<std::ptrdiff_t>(lo),
                             vertices.begin() + static_cast<std::ptrdiff_t>(hi), position,
                             [](const VertexPosition& pair, int64_t p) { return pair.position < p; });
  chromosome.hint = static_cast<size_t>(it - vertices.begin());
  return chromosome.hint;
}

const VertexPosition* exact_vertex(const ChromosomeView& chromosome, int64_t p) {
  const size_t at = first_at_or_after(chromosome, p);
  if (at == chromosome.vertices.size() || chromosome.vertices[at].position != p) return nullptr;
  return &chromosome.vertices[at];
}

// The vertices of [low, high].
std::span<const VertexPosition> vertices_in(const ChromosomeView& chromosome, int64_t low, int64_t high) {
  const size_t begin = first_at_or_after(chromosome, low);
  size_t end = begin;
  while (end < chromosome.vertices.size() && chromosome.vertices[end].position <= high) ++end;
  return chromosome.vertices.subspan(begin, end - begin);
}

// A registered novel vertex at p that existed before the current batch.
std::optional<int64_t> visible_novel_vertex(const AnnotationIndex& index, const NovelRegistry& registry, std::string_view chromosome, int64_t p,
                                            int64_t id_limit) {
  // Novel ids follow the annotated ones: below that limit none is visible.
  const bool window_vertices = registry.window_vertices_visible.load(std::memory_order_relaxed);
  if (id_limit <= index.annotated_id_counters.vertex && !window_vertices) return std::nullopt;
  std::optional<int64_t> id = registry.novel_vertices.find(VertexSiteView{chromosome, p});
  if (id && (*id <= id_limit || (window_vertices && registry.window_vertices.contains(*id)))) return id;
  return std::nullopt;
}

// Looking up each distance in turn is cheap for near windows; past this many
// the registry's vertices are looked through once instead, so a window as
// wide as an int64 costs one pass over them.
constexpr int64_t kNovelProbeDistance = 64;

struct NearNovelVertex {
  int64_t id = 0;
  int64_t distance = 0;
  int64_t position = 0;
};

// The visible novel vertex nearest p within 1 to `max_distance` bases, the
// lower of two equally near, with its distance and position.
std::optional<NearNovelVertex> nearest_visible_novel_vertex(const AnnotationIndex& index, const NovelRegistry& registry,
                                                            std::string_view chromosome, int64_t p,
                                                            int64_t max_distance, int64_t id_limit,
                                                            const std::optional<SiteBounds>& bounds) {
  const auto allowed = [&](int64_t position) { return !bounds || bounds->holds(position); };
  const int64_t probed = std::min(max_distance, kNovelProbeDistance);
  for (int64_t d = 1; d <= probed; ++d) {
    if (allowed(p - d))
      if (std::optional<int64_t> novel = visible_novel_vertex(index, registry, chromosome, p - d, id_limit))
        return NearNovelVertex{*novel, d, p - d};
    if (allowed(p + d))
      if (std::optional<int64_t> novel = visible_novel_vertex(index, registry, chromosome, p + d, id_limit))
        return NearNovelVertex{*novel, d, p + d};
  }
  if (max_distance <= probed) return std::nullopt;
  const bool window_vertices = registry.window_vertices_visible.load(std::memory_order_relaxed);
  if (id_limit <= index.annotated_id_counters.vertex && !window_vertices) return std::nullopt;
  std::optional<NearNovelVertex> best;
  registry.novel_vertices.for_each([&](const VertexSiteKey& key, int64_t id) {
    if (*key.chromosome != chromosome) return;
    const uint64_t distance = abs_diff(key.position, p);
    if (distance <= static_cast<uint64_t>(probed) || distance > static_cast<uint64_t>(max_distance)) return;
    if (!allowed(key.position)) return;
    if (!(id <= id_limit || (window_vertices && registry.window_vertices.contains(id)))) return;
    const auto d = static_cast<int64_t>(distance);
    if (!best || d < best->distance || (d == best->distance && key.position < best->position))
      best = NearNovelVertex{id, d, key.position};
  });
  return best;
}

// The window of a read end, both bounds inclusive: outward by the kind's
// largest distance, inward up to the other position.
std::pair<int64_t, int64_t> end_window(int64_t p, bool minus, int64_t other, ChainEnd kind, int64_t max_5p_dist,
                                       int64_t max_3p_dist) {
  if (kind == ChainEnd::Start) return minus ? std::pair{other, p + max_5p_dist} : std::pair{p - max_5p_dist, other};
  return minus ? std::pair{p - max_3p_dist, other} : std::pair{other, p + max_3p_dist};
}

// Whether position v lies beyond the other position, on the outer side of
// the terminal exon: only an end vertex there keeps that exon two vertices
// (on the other position's own vertex it would be an exon of no length).
bool outward_of_other(int64_t v, int64_t other, bool minus, ChainEnd kind) {
  const bool upstream_end = (kind == ChainEnd::Start) != minus;  // plus start or minus end: lower positions
  return upstream_end ? v < other : v > other;
}

bool lies_inward(int64_t v, int64_t p, bool minus, ChainEnd kind) {
  // Inward = towards the rest of the chain: downstream of a 5' end, upstream of a 3' end.
  const bool downstream = minus ? v < p : v > p;
  return kind == ChainEnd::Start ? downstream : !downstream;
}

int64_t end_offset(int64_t read_position, int64_t vertex_position, bool minus) {
  return minus ? vertex_position - read_position : read_position - vertex_position;
}

}  // namespace

ChromosomeView chromosome_view(const AnnotationIndex& index, std::string_view chromosome) {
  auto it = index.vertex_positions.find(chromosome);
  if (it == index.vertex_positions.end()) return {chromosome, {}, kNoHint};
  return {chromosome, it->second, kNoHint};
}

std::optional<VertexPosition> nearest_vertex_in_window(const ChromosomeView& chromosome, int64_t p, int64_t low,
                                                       int64_t high) {
  // The nearest in the window on each side of p is the window's vertex next
  // to p on that side, so two searches answer for a window of any width.
  const std::span<const VertexPosition> vertices = chromosome.vertices;
  if (low > high) return std::nullopt;
  std::optional<VertexPosition> below;  // the first vertex at the highest position < p, in the window
  const size_t under = first_at_or_after(chromosome, p <= high ? p : sat_add(high, 1));
  if (under > 0 && vertices[under - 1].position >= low)
    below = vertices[first_at_or_after(chromosome, vertices[under - 1].position)];
  std::optional<VertexPosition> above;  // the first vertex at or after p, in the window
  const size_t over = first_at_or_after(chromosome, std::max(p, low));
  if (over < vertices.size() && vertices[over].position <= high) above = vertices[over];
  if (!below) return above;
  if (!above) return below;
  // Equally near: the lower one, as an ascending scan keeps it.
  return abs_diff(above->position, p) < abs_diff(below->position, p) ? above : below;
}

VertexMatch match_splice_vertex(const AnnotationIndex& index, const NovelRegistry& registry, const ChromosomeView& chromosome, int64_t p,
                                size_t site_index, uint64_t settled_mask, const SiteConsensusLookup& consensus,
                                std::optional<SiteBounds> bounds) {
  if (const VertexPosition* exact = exact_vertex(chromosome, p))
    return {VertexMatchKind::Vertex, false, exact->vertex_id, 0, p};
  const int64_t id_limit = registry.novel_vertex_id_limit.load(std::memory_order_relaxed);
  if (auto novel = visible_novel_vertex(index, registry, chromosome.name, p, id_limit))
    return {VertexMatchKind::Vertex, true, *novel, 0, p};
  if (site_index < 64 && (settled_mask >> site_index) & 1) return {VertexMatchKind::Position, false, p, 0, p};

  const int64_t max_splice_dist = index.config.max_splice_dist;
  const int64_t max_extended_snap = index.config.max_extended_snap;
  // A window of p, cut to the bounds.
  const auto window = [&](int64_t distance) {
    std::pair<int64_t, int64_t> range{sat_sub(p, distance), sat_add(p, distance)};
    if (bounds) range = {std::max(range.first, sat_add(bounds->low, 1)), std::min(range.second, sat_sub(bounds->high, 1))};
    return range;
  };
  if (max_splice_dist > 0) {
    const auto [low, high] = window(max_splice_dist);
    if (auto near = nearest_vertex_in_window(chromosome, p, low, high))
      return {VertexMatchKind::Vertex, false, near->vertex_id, std::llabs(near->position - p), near->position};
    if (auto novel = nearest_visible_novel_vertex(index, registry, chromosome.name, p, max_splice_dist, id_limit, bounds)) {
      // A site that well-read in this batch stays where its reads put it
      // rather than joining a neighbouring novel vertex.
      const std::optional<SiteConsensusHit> hit = consensus.find(p);
      if (!(hit && hit->position == p && hit->count > 2))
        return {VertexMatchKind::Vertex, true, novel->id, novel->distance, novel->position};
    }
  }
  if (max_extended_snap > max_splice_dist) {
    const auto [low, high] = window(max_extended_snap);
    if (auto far = nearest_vertex_in_window(chromosome, p, low, high)) {
      const int64_t distance = std::llabs(far->position - p);
      if (distance > max_splice_dist && distance <= max_extended_snap) {
        const bool short_read_site = index.short_read_splice_sites &&
                                     has_short_read_splice_site(*index.short_read_splice_sites, chromosome.name, p);
        if (!short_read_site) return {VertexMatchKind::Vertex, false, far->vertex_id, distance, far->position};
      }
    }
  }
  const std::optional<SiteConsensusHit> hit = consensus.find(p);
  const int64_t position = hit && (!bounds || bounds->holds(hit->position)) ? hit->position : p;
  return {VertexMatchKind::Position, false, position, std::llabs(position - p), position};
}

void match_splice_sites(const AnnotationIndex& index, const NovelRegistry& registry, const ChromosomeView& chromosome,
                        std::span<const int64_t> positions, bool minus, uint64_t settled_mask,
                        const SiteConsensusLookup& consensus, std::vector<VertexMatch>& matches) {
  matches.clear();
  const size_t n = positions.size();
  if (n < 3) return;
  // Strictly after `a` and before `b` in transcript order.
  const auto between = [minus](int64_t a, int64_t x, int64_t b) { return minus ? a > x && x > b : a < x && x < b; };
  const auto match = [&](size_t k, std::optional<SiteBounds> bounds = std::nullopt) {
    return match_splice_vertex(index, registry, chromosome, positions[k + 1], k, settled_mask, consensus, bounds);
  };
  int64_t previous = positions[0];
  for (size_t k = 0; k + 2 < n; ++k) {
    const int64_t next = positions[k + 2];
    VertexMatch found = match(k);
    if (!between(previous, found.position, next)) {
      // The site may pass its neighbour's read position when that neighbour
      // moves along past it, still short of the position after it.
      bool kept = false;
      if (k + 3 < n && between(previous, found.position, positions[k + 3])) {
        const VertexMatch following = match(k + 1);
        kept = between(found.position, following.position, positions[k + 3]);
      }
      // Otherwise only what lies between the previous site's match and the
      // next site's read position; the read's own position always does.
      if (!kept) found = match(k, minus ? SiteBounds{next, previous} : SiteBounds{previous, next});
    }
    previous = found.position;
    matches.push_back(found);
  }
}

TerminalMatch match_terminal_vertex(const ChromosomeView& chromosome, int64_t p, bool minus, int64_t other, ChainEnd kind, int64_t max_5p_dist,
                                    int64_t max_3p_dist, std::optional<int64_t> neighbour) {
  if (const VertexPosition* exact = exact_vertex(chromosome, p)) return {exact->vertex_id, 0, false};
  const auto [low, high] = end_window(p, minus, other, kind, max_5p_dist, max_3p_dist);
  const VertexPosition* best = nullptr;
  int64_t best_score = 0;
  for (const VertexPosition& pair : vertices_in(chromosome, low, high)) {
    if (!outward_of_other(pair.position, other, minus, kind)) continue;
    if (neighbour && !outward_of_other(pair.position, *neighbour, minus, kind)) continue;
    const int64_t score = 2 * std::llabs(pair.position - p) + (lies_inward(pair.position, p, minus, kind) ? 1 : 0);
    if (best == nullptr || score < best_score) {
      best = &pair;
      best_score = score;
    }
  }
  if (best == nullptr) return {};
  return {best->vertex_id, end_offset(p, best->position, minus), false};
}

TerminalMatch match_read_end_to_gene(const ChromosomeView& chromosome, int64_t p, bool minus, int64_t other, ChainEnd kind, std::optional<int64_t> gene_id,
                                     const ChromosomeGeneBoundaries& gene_end_map, int64_t max_5p_dist, int64_t max_3p_dist,
                                     std::optional<int64_t> neighbour) {
  const std::map<int64_t, int64_t>* gene_ends = nullptr;
  if (gene_id) {
    const GeneBoundaries& on_chromosome = gene_end_map.on(chromosome.name);
    auto it = on_chromosome.find(*gene_id);
    if (it != on_chromosome.end()) gene_ends = &it->second;
  }
  if (const VertexPosition* exact = exact_vertex(chromosome, p))
    return {exact->vertex_id, 0, gene_ends != nullptr && gene_ends->contains(p)};
  if (gene_ends != nullptr) {
    const auto [low, high] = end_window(p, minus, other, kind, max_5p_dist, max_3p_dist);
    const int64_t largest = kind == ChainEnd::Start ? max_5p_dist : max_3p_dist;
    // Ascending positions with strict improvement: the lower of two equally
    // near gene ends wins.
    std::optional<std::pair<int64_t, int64_t>> best;  // (position, vertex id)
    int64_t best_distance = 0;
    for (auto it = gene_ends->lower_bound(low); it != gene_ends->end() && it->first <= high; ++it) {
      const int64_t distance = std::llabs(it->first - p);
      if (distance > largest) continue;
      // A gene end is found by its position, but its vertex may lie elsewhere
      // (the other end of a '-' transcript): one on or past the other
      // position would turn the terminal exon inside out.
      const std::optional<int64_t> vertex_position = gene_end_map.position_of(it->second);
      if (!vertex_position || !outward_of_other(*vertex_position, other, minus, kind)) continue;
      if (neighbour && !outward_of_other(*vertex_position, *neighbour, minus, kind)) continue;
      if (!best || distance < best_distance) {
        best = *it;
        best_distance = distance;
      }
    }
    if (best) return {best->second, end_offset(p, best->first, minus), true};
  }
  return match_terminal_vertex(chromosome, p, minus, other, kind, max_5p_dist, max_3p_dist, neighbour);
}

namespace {

ChainEndMatch match_chain_end(const AnnotationIndex& index, NovelRegistry& registry, const ChromosomeView& chromosome, int64_t p, int64_t other,
                              bool minus, ChainEnd kind, int64_t inner_vertex, int64_t inner_position,
                              std::optional<int64_t> gene_id, const ChromosomeGeneBoundaries& gene_end_map,
                              ClassificationOutputs& outputs) {
  // The splice site may have been matched to a vertex nearer the read end
  // than the read's own site: the end keeps clear of that vertex too, where
  // the read end itself lies beyond it.
  const std::optional<int64_t> neighbour =
      outward_of_other(p, inner_position, minus, kind) ? std::optional<int64_t>(inner_position) : std::nullopt;
  const TerminalMatch match = match_read_end_to_gene(chromosome, p, minus, other, kind, gene_id, gene_end_map,
                                                     index.config.max_5p_dist, index.config.max_3p_dist, neighbour);
  ChainEndMatch result;
  result.gene_end = match.gene_end;
  if (match.vertex) {
    result.vertex = *match.vertex;
    result.offset = match.offset;
  } else {
    result.vertex = register_novel_vertex(registry, chromosome.name, p, outputs);
  }
  const EdgeRegistration edge =
      kind == ChainEnd::Start ? lookup_or_add_edge(index, registry, result.vertex, inner_vertex, EdgeKind::Exon, minus, outputs)
                              : lookup_or_add_edge(index, registry, inner_vertex, result.vertex, EdgeKind::Exon, minus, outputs);
  result.edge = edge.edge_id;
  result.edge_novel = edge.novel;
  return result;
}

}  // namespace

ChainEndMatch match_start_vertex(const AnnotationIndex& index, NovelRegistry& registry, const ChromosomeView& chromosome,
                                 std::span<const int64_t> positions, bool minus,
                                 std::span<const int64_t> inner_vertices, std::span<const int64_t> inner_positions,
                                 std::optional<int64_t> gene_id, const ChromosomeGeneBoundaries& gene_end_map,
                                 ClassificationOutputs& outputs) {
  return match_chain_end(index, registry, chromosome, positions[0], positions[1], minus, ChainEnd::Start,
                         inner_vertices.front(), inner_positions.front(), gene_id, gene_end_map, outputs);
}

ChainEndMatch match_end_vertex(const AnnotationIndex& index, NovelRegistry& registry, const ChromosomeView& chromosome,
                               std::span<const int64_t> positions, bool minus, std::span<const int64_t> inner_vertices,
                               std::span<const int64_t> inner_positions, std::optional<int64_t> gene_id,
                               const ChromosomeGeneBoundaries& gene_end_map, ClassificationOutputs& outputs) {
  const size_t n = positions.size();
  return match_chain_end(index, registry, chromosome, positions[n - 1], positions[n - 2], minus, ChainEnd::End,
                         inner_vertices.back(), inner_positions.back(), gene_id, gene_end_map, outputs);
}

}  // namespace quilvane
