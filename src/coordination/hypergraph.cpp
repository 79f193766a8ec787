// The segment hypergraph: models cut into segments and units per gene, and
// the reads of the models as hyperedges over those segments.
#include "coordination/hypergraph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quilvane {

// Places the requested models on an axis that grows from 5' to 3', cuts the exons of each gene
// into disjoint segments and groups these into units, then counts reads as sets of segments. The
// order is fixed: build_segment_hypergraph places the models first, build_gene_segments cuts one
// gene at a time from all its models, and only then can reads be laid over a model's finished
// segment list. Counts gather per model and segment range, and a last pass merges ranges that name
// the same segments. The result is sorted by gene, which the coordination tests rely on for their
// searches.
std::vector<size_t> gene_visit_order(std::span<const int64_t> gene_ids) {
  std::vector<size_t> order(gene_ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gene_ids[a] < gene_ids[b]; });
  return order;
}

// Sorts row indices and leaves the p-values where they are, so the caller can write results back
// to the original rows. For 0.3, NaN, 0.1 the order is 2, 0, 1.
std::vector<size_t> rank_tests_by_p_value(std::span<const double> p_values) {
  std::vector<size_t> order(p_values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // NaN compares neither below nor above; ordering it last keeps the
  // comparison a strict weak order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const bool a_nan = std::isnan(p_values[a]);
    const bool b_nan = std::isnan(p_values[b]);
    // True only when b alone is NaN. Two NaN values compare as equal, so the stable sort keeps
    // their row order.
    if (a_nan || b_nan) return !a_nan && b_nan;
    return p_values[a] < p_values[b];
  });
  return order;
}

// The end + 1 turns closed exons into half-open ones, so an exon that ends at 199 and one that
// starts at 200 share the boundary 200 and no empty interval arises between them. The list is
// neither sorted nor free of duplicates; build_gene_segments does both.
std::vector<int64_t> exon_boundaries(std::span<const SegmentModel> models) {
  std::vector<int64_t> boundaries;
  for (const SegmentModel& model : models) {
    for (const Interval& exon : model.exons) {
      boundaries.push_back(exon.first);
      boundaries.push_back(exon.second + 1);
    }
  }
  return boundaries;
}

// Marks each unit as held and as skipped in two separate passes over a model's list, and keeps
// those with both marks. For the lists {0, 1, 2} and {0, 2}, unit 1 is alternative. With {0, 1, 2}
// and {0, 1} nothing is, because the second model ends before unit 2 and so does not skip it.
std::vector<uint32_t> alternative_units(std::span<const std::vector<uint32_t>> model_units, size_t unit_count) {
  std::vector<uint8_t> held(unit_count, 0);
  std::vector<uint8_t> skipped(unit_count, 0);
  for (const std::vector<uint32_t>& units : model_units) {
    for (const uint32_t unit : units) held[unit] = 1;
    // An empty list has no front or back to read below.
    if (units.empty()) continue;
    // Only a unit that the model spans without holding it is skipped.
    for (uint32_t unit = units.front() + 1; unit < units.back(); ++unit)
      if (!std::binary_search(units.begin(), units.end(), unit)) skipped[unit] = 1;
  }
  std::vector<uint32_t> alternative;
  for (size_t unit = 0; unit < unit_count; ++unit)
    if (held[unit] && skipped[unit]) alternative.push_back(static_cast<uint32_t>(unit));
  return alternative;
}

// Example: model A has the exons 100-199 and 400-499, model B 100-299 and 400-499. The boundaries
// 100, 200, 300, 400, 500 give the segments 100-199, 200-299 and 400-499. B alone holds the
// second, so each segment becomes its own unit. The first two share block 0, the third opens block
// 1 after the gap, and unit 1 is alternative.
GeneSegments build_gene_segments(std::span<const SegmentModel> models) {
  GeneSegments gene;
  std::vector<int64_t> boundaries = exon_boundaries(models);
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  // Exact only for positions that are in the boundary list, which holds for each exon start and
  // end + 1 passed here.
  auto boundary_index = [&](int64_t position) {
    return static_cast<size_t>(std::lower_bound(boundaries.begin(), boundaries.end(), position) - boundaries.begin());
  };

  // Coverage is constant between consecutive boundaries: one difference
  // array over the boundary list says which intervals some exon covers.
  std::vector<int64_t> delta(boundaries.size() + 1, 0);
  for (const SegmentModel& model : models) {
    for (const Interval& exon : model.exons) {
      ++delta[boundary_index(exon.first)];
      --delta[boundary_index(exon.second + 1)];
    }
  }
  constexpr uint32_t kNoSegment = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> segment_at(boundaries.size(), kNoSegment);
  int64_t covering = 0;
  // The last boundary only closes an interval, so the loop stops one short of it. In the example
  // above the running coverage is 2, 1, 0, 2: the 0 at 300 is the intron, which gets no segment id
  // and leaves kNoSegment in its slot.
  for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
    covering += delta[k];
    if (covering <= 0) continue;
    segment_at[k] = static_cast<uint32_t>(gene.segments.size());
    gene.segments.emplace_back(boundaries[k], boundaries[k + 1] - 1);
  }

  std::vector<const std::vector<uint32_t>*> model_lists;
  model_lists.reserve(models.size());
  for (const SegmentModel& model : models) {
    std::vector<uint32_t> segments;
    for (const Interval& exon : model.exons) {
      const size_t last = boundary_index(exon.second + 1);
      // The exon itself covers each interval between its two boundaries, so the ids read here are
      // real segments and not kNoSegment.
      for (size_t k = boundary_index(exon.first); k < last; ++k) segments.push_back(segment_at[k]);
    }
    // Exons of one model that overlap would name a segment twice. The binary searches below need
    // an ascending list, and reads are later stored as ranges of it.
    std::sort(segments.begin(), segments.end());
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
    auto [entry, inserted] = gene.model_segments.insert_or_assign(model.transcript_id, std::move(segments));
    // The pointer is kept while further lists are inserted, so this relies on the map not moving
    // its values and on each transcript id occurring once.
    model_lists.push_back(&entry->second);
  }

  // Units: runs of contiguous segments that every model holds or lacks alike.
  auto same_pattern = [&](uint32_t a, uint32_t b) {
    for (const std::vector<uint32_t>* list : model_lists)
      if (std::binary_search(list->begin(), list->end(), a) != std::binary_search(list->begin(), list->end(), b))
        return false;
    return true;
  };
  gene.segment_unit.resize(gene.segments.size());
  for (uint32_t s = 0; s < gene.segments.size(); ++s) {
    const Interval& segment = gene.segments[s];
    if (s == 0) {
      gene.units.push_back({segment.first, segment.second, 0});
    } else {
      const bool contiguous = gene.segments[s - 1].second + 1 == segment.first;
      SegmentUnit& last = gene.units.back();
      if (contiguous && same_pattern(s - 1, s)) {
        last.end = segment.second;
      } else {
        // Taken from the previous unit before the push_back below, which may move the units and
        // leave `last` dangling. Only a gap raises the block number; a change of pattern alone
        // starts a new unit in the same block.
        const int32_t block = contiguous ? last.block : last.block + 1;
        gene.units.push_back({segment.first, segment.second, block});
      }
    }
    gene.segment_unit[s] = static_cast<uint32_t>(gene.units.size() - 1);
  }

  std::vector<std::vector<uint32_t>> model_units;
  model_units.reserve(model_lists.size());
  for (const std::vector<uint32_t>* list : model_lists) {
    std::vector<uint32_t> units;
    for (const uint32_t segment : *list) {
      const uint32_t unit = gene.segment_unit[segment];
      // Unit ids never fall along ascending segments, so repeats are neighbours and this one check
      // leaves a strictly ascending list, as alternative_units needs for its binary search.
      if (units.empty() || units.back() != unit) units.push_back(unit);
    }
    model_units.push_back(std::move(units));
  }
  gene.alternative = alternative_units(model_units, gene.units.size());

  // Starts and ends are pooled over the models, so a flag says that some exon begins or ends
  // exactly there, not that one exon does both. In the example above, unit 1 (200-299) ends an
  // exon but starts none.
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  for (const SegmentModel& model : models) {
    for (const Interval& exon : model.exons) {
      starts.push_back(exon.first);
      ends.push_back(exon.second);
    }
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  gene.starts_exon.resize(gene.units.size());
  gene.ends_exon.resize(gene.units.size());
  for (size_t u = 0; u < gene.units.size(); ++u) {
    gene.starts_exon[u] = std::binary_search(starts.begin(), starts.end(), gene.units[u].start);
    gene.ends_exon[u] = std::binary_search(ends.begin(), ends.end(), gene.units[u].end);
  }
  return gene;
}

namespace {

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

// A chain position at either end of the range cannot be negated or given an
// end + 1; such a chain is no model.
std::optional<std::vector<Interval>> oriented_exons(std::vector<int64_t> chain, bool plus) {
  // Negating before the pairing lets minus-strand chains run upwards as well: 900, 700 becomes
  // -900, -700.
  for (int64_t& position : chain) {
    if (position == kLowest || position == kHighest) return std::nullopt;
    if (!plus) position = -position;
  }
  return pair_intervals(chain);
}

struct PlacedModel {
  int64_t gene = 0;
  bool plus = true;
  // Null until the genes are cut, then points into the gene's model_segments; it holds as long as
  // that map is left unchanged.
  const std::vector<uint32_t>* segments = nullptr;
  // The model's segment intervals, copied together so that a read's search
  // touches one place: model_intervals[first_interval, + segments->size()).
  size_t first_interval = 0;
};

// A read's hyperedge before the merge across models: the range
// [first, last) of its model's segment list.
struct RangeKey {
  // Index into `placed`, not a transcript id. `first` and `last` likewise index the model's own
  // list and are not segment ids.
  uint32_t model = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const RangeKey&) const = default;
};

uint64_t range_hash(const RangeKey& key) {
  // Model and `first` fill separate halves of the word, so for an equal `last` two different keys
  // enter the mixer with different values.
  return hash_mix((uint64_t{key.model} << 32 | key.first) ^ (uint64_t{key.last} * 0x9e3779b97f4a7c15ULL));
}

}  // namespace

// Works in passes that build on each other: place the models, cut the genes, index the models for
// the reads, count reads per range, merge equal ranges. Pointers and spans into graph.genes are
// taken only after the last gene has been added.
SegmentHypergraph build_segment_hypergraph(const PostDB& db, std::span<const int64_t> transcript_ids) {
  SegmentHypergraph graph;
  graph.datasets = db.datasets;

  const EdgeEnds edge_map = build_edge_map(db.edges);
  IntMap<bool> edge_plus;
  edge_plus.reserve(db.edges.size());
  for (const PostEdge& edge : db.edges) edge_plus.insert_or_assign(edge.edge_id, edge.strand == "+");

  // Models by gene, each model once.
  IntMap<size_t> model_slot;
  std::vector<PlacedModel> placed;
  IntMap<std::vector<SegmentModel>> gene_models;
  // The id is entered in model_slot only after the last check, so a skipped transcript leaves
  // nothing behind, and each entry of `placed` has a matching model in gene_models.
  for (const int64_t id : transcript_ids) {
    if (model_slot.contains(id)) continue;
    auto row = db.transcript_index.find(id);
    if (row == db.transcript_index.end()) continue;
    const PostTranscript& transcript = db.transcripts[row->second];
    auto strand = edge_plus.find(transcript.start_exon);
    if (strand == edge_plus.end()) continue;
    std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, transcript, edge_map);
    if (!chain) continue;
    std::optional<std::vector<Interval>> exons = oriented_exons(std::move(*chain), strand->second);
    if (!exons) continue;
    model_slot.emplace(id, placed.size());
    placed.push_back({transcript.gene_id, strand->second, nullptr, 0});
    gene_models[transcript.gene_id].push_back({id, std::move(*exons)});
  }

  graph.genes.reserve(gene_models.size());
  for (auto& [gene_id, models] : gene_models) {
    // Sorting by id makes a gene's models independent of the order of `transcript_ids`, and puts
    // the smallest id in front, whose strand becomes the orientation of the gene.
    std::stable_sort(models.begin(), models.end(),
                     [](const SegmentModel& a, const SegmentModel& b) { return a.transcript_id < b.transcript_id; });
    GeneSegments segments = build_gene_segments(models);
    segments.plus = placed[model_slot.at(models.front().transcript_id)].plus;
    graph.genes.emplace(gene_id, std::move(segments));
  }
  // Reads find their model through a flat table, and its segment intervals
  // in one pool: tens of millions of look-ups are mostly cache misses.
  FlatTable<int64_t, uint32_t, std::equal_to<>> model_lookup;
  std::vector<Interval> model_intervals;
  for (auto& [id, slot] : model_slot) {
    PlacedModel& model = placed[slot];
    const GeneSegments& gene = graph.genes.at(model.gene);
    model.segments = &gene.model_segments.at(id);
    model.first_interval = model_intervals.size();
    for (const uint32_t segment : *model.segments) model_intervals.push_back(gene.segments[segment]);
    model_lookup.insert(id, static_cast<uint32_t>(slot), hash_mix(static_cast<uint64_t>(id)));
  }

  // Dataset index of every text of the reads (-1: not a dataset name).
  const size_t dataset_count = graph.datasets.size();
  // Resolving each distinct text once spares the reads a string comparison. The binary search
  // expects the dataset names in ascending order.
  std::vector<int32_t> dataset_of(db.observed_texts.size(), -1);
  for (uint32_t text = 0; text < dataset_of.size(); ++text) {
    auto found = std::lower_bound(graph.datasets.begin(), graph.datasets.end(), db.text(text));
    if (found != graph.datasets.end() && *found == db.text(text))
      dataset_of[text] = static_cast<int32_t>(found - graph.datasets.begin());
  }

  FlatTable<RangeKey, uint32_t, std::equal_to<>> range_slot;
  std::vector<RangeKey> ranges;
  // Row by row: the count of range r in dataset d is at r * dataset_count + d.
  std::vector<double> range_counts;  // dataset_count per range
  for (const PostObservedRead& read : db.observed_reads) {
    if (read.dataset == kNoText || dataset_of[read.dataset] < 0) continue;
    const auto* slot = model_lookup.find(read.transcript_id, hash_mix(static_cast<uint64_t>(read.transcript_id)));
    if (slot == nullptr) continue;
    const PlacedModel& model = placed[slot->second];
    // The model's segments live in its own gene only.
    if (model.gene != read.gene_id) continue;
    // The lowest value cannot be negated for a minus-strand model.
    if (read.start_pos == kLowest || read.end_pos == kLowest) continue;
    const int64_t sign = model.plus ? 1 : -1;
    // Negation swaps the ends: a read over 700-900 on minus becomes lo = -900, hi = -700. Taking
    // min and max also accepts start and end in either order.
    const int64_t lo = std::min(sign * read.start_pos, sign * read.end_pos);
    const int64_t hi = std::max(sign * read.start_pos, sign * read.end_pos);
    // Segments are disjoint and ascending, so the overlapped ones are a range.
    const Interval* begin = model_intervals.data() + model.first_interval;
    const Interval* end = begin + model.segments->size();
    // The first segment that ends at or after lo, then the first that starts after hi. With
    // 100-199, 200-299 and 400-499, a read over 250-420 gives the range [1, 3). A read over
    // 310-390 lies in the gap, gives [2, 2) and is dropped.
    const Interval* first = std::partition_point(begin, end, [&](const Interval& s) { return s.second < lo; });
    const Interval* last = std::partition_point(first, end, [&](const Interval& s) { return s.first <= hi; });
    if (first == last) continue;
    const RangeKey key{slot->second, static_cast<uint32_t>(first - begin), static_cast<uint32_t>(last - begin)};
    const uint64_t hash = range_hash(key);
    auto* entry = range_slot.find(key, hash);
    if (entry == nullptr) {
      // The new slot number is the size of `ranges` before the push_back, so table, key list and
      // count rows must grow together in this order.
      entry = &range_slot.insert(key, static_cast<uint32_t>(ranges.size()), hash);
      ranges.push_back(key);
      range_counts.resize(range_counts.size() + dataset_count, 0.0);
    }
    range_counts[size_t{entry->second} * dataset_count + static_cast<size_t>(dataset_of[read.dataset])] += 1.0;
  }

  // Ranges of different models that name the same segments share a hyperedge.
  struct Pending {
    int64_t gene;
    std::span<const uint32_t> segments;
    uint32_t range;
  };
  // Models with the segment lists {0, 2} and {0, 1, 2} both yield the single segment 0 for a read
  // that touches only that one. Sorting by gene and segments brings such ranges next to each
  // other.
  std::vector<Pending> pending;
  pending.reserve(ranges.size());
  for (uint32_t r = 0; r < ranges.size(); ++r) {
    const PlacedModel& model = placed[ranges[r].model];
    pending.push_back({model.gene,
                       std::span<const uint32_t>(model.segments->data() + ranges[r].first,
                                                 ranges[r].last - ranges[r].first),
                       r});
  }
  auto segments_less = [](std::span<const uint32_t> a, std::span<const uint32_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::sort(pending.begin(), pending.end(), [&](const Pending& a, const Pending& b) {
    if (a.gene != b.gene) return a.gene < b.gene;
    if (segments_less(a.segments, b.segments)) return true;
    if (segments_less(b.segments, a.segments)) return false;
    // The range index settles ties, so the order is fully determined although std::sort is not
    // stable.
    return a.range < b.range;
  });
  // No increment here: the inner loop moves i on by at least one, since the entry that filled
  // `edge` matches itself.
  for (size_t i = 0; i < pending.size();) {
    ReadHyperedge edge;
    edge.gene = pending[i].gene;
    edge.segments.assign(pending[i].segments.begin(), pending[i].segments.end());
    edge.counts.assign(dataset_count, 0.0);
    for (; i < pending.size() && pending[i].gene == edge.gene &&
           std::equal(pending[i].segments.begin(), pending[i].segments.end(), edge.segments.begin(),
                      edge.segments.end());
         ++i) {
      const double* counts = range_counts.data() + size_t{pending[i].range} * dataset_count;
      for (size_t d = 0; d < dataset_count; ++d) edge.counts[d] += counts[d];
    }
    graph.hyperedges.push_back(std::move(edge));
  }
  return graph;
}

}  // namespace quilvane
