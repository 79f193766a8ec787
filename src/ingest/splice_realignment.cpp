/*
 * Moves the introns of a read to annotated introns that share one of their ends, when the read's
 * bases fit those about as well. Annotated introns are taken from the index's edges and listed by
 * start and by end for each chromosome and strand; the lists must be built before reads are
 * realigned. For each read intron the lists give the alternatives, and the read's bases around the
 * junction are compared with the reference spliced at each. The moved introns are finally checked
 * as a chain, and a chain that fails is put back whole.
 */
#include "ingest/splice_realignment.h"

#include <algorithm>
#include <tuple>

#include "core/intron_list.h"
#include "index/annotation_index.h"
#include "ingest/microexon_repair.h"

namespace quilvane {

namespace {
// An intron with more alternatives than this is left as it is, which bounds the fetches and edit
// distances spent on it.
constexpr size_t kMaxCandidates = 8;
}

std::vector<AnnotatedIntron> annotated_introns(const AnnotationIndex& index) {
  struct Place {
    int64_t position;
    const std::string* chromosome;
  };
  // The places point at the chromosome names inside the index, so they hold only while the index
  // is unchanged; the introns returned own their copies.
  IntMap<Place> places;
  for (const auto& [chromosome, pairs] : index.vertex_positions)
    for (const VertexPosition& pair : pairs) places[pair.vertex_id] = {pair.position, &chromosome};
  std::vector<AnnotatedIntron> introns;
  for (const auto& [key, edge] : index.known_edges) {
    if (edge.edge_type != EdgeKind::Intron) continue;
    auto first = places.find(edge.v1);
    auto second = places.find(edge.v2);
    if (first == places.end() || second == places.end()) continue;
    const int64_t lo = std::min(first->second.position, second->second.position);
    const int64_t hi = std::max(first->second.position, second->second.position);
    // The vertices are the exonic bases beside the intron: 100 and 201 give the intron 101 to 200,
    // while the neighbours 100 and 101 leave no base between them.
    if (lo + 1 > hi - 1) continue;
    introns.push_back({*first->second.chromosome, lo + 1, hi - 1, edge.strand == Strand::Minus});
  }
  return introns;
}

SpliceRealignmentIndex build_splice_realignment_index(const AnnotationIndex& index, int64_t window) {
  return build_splice_realignment_index(annotated_introns(index), window);
}

// Each intron is entered twice, so that a read intron can be looked up by whichever end it shares.
// The lists are sealed after the last one is in; introns that end before they start are passed
// over.
std::shared_ptr<const AnnotatedIntronLists> build_annotated_intron_lists(std::span<const AnnotatedIntron> introns) {
  auto lists = std::make_shared<AnnotatedIntronLists>();
  for (const AnnotatedIntron& intron : introns) {
    if (intron.first > intron.last) continue;
    auto& strand = lists->by_chromosome[intron.chromosome][intron.minus ? 1 : 0];
    strand.ends_by_start.add(intron.first, intron.last);
    strand.starts_by_end.add(intron.last, intron.first);
  }
  for (auto& [chromosome, strands] : lists->by_chromosome)
    for (AnnotatedIntronLists::Strand& strand : strands) {
      strand.ends_by_start.seal();
      strand.starts_by_end.seal();
    }
  return lists;
}

SpliceRealignmentIndex build_splice_realignment_index(std::span<const AnnotatedIntron> introns, int64_t window) {
  return SpliceRealignmentIndex{build_annotated_intron_lists(introns), window};
}

// Introns are 1-based and inclusive, lo and hi 0-based and half-open. For the intron 101 to 200
// with lo 80 and hi 220, the bases 80 to 99 are joined to 200 to 219.
std::optional<std::string> spliced_reference_sequence(IndexedFasta& genome, std::string_view chromosome, int64_t lo,
                                                      int64_t hi, int64_t start, int64_t end) {
  auto left = fetch_reference_region(genome, chromosome, lo, start - 1);
  if (!left.ok()) return std::nullopt;
  auto right = fetch_reference_region(genome, chromosome, end, hi);
  if (!right.ok()) return std::nullopt;
  std::string joined = std::move(left).value();
  joined += right.value();
  return joined;
}

// A candidate whose fetch fails is dropped alone, but an unknown base in one empties the whole
// result, which the caller takes as nothing to compare.
std::vector<ScoredIntron> score_candidate_introns(std::string_view segment,
                                                  std::span<const std::pair<int64_t, int64_t>> candidates,
                                                  IndexedFasta& genome, std::string_view chromosome, int64_t lo,
                                                  int64_t hi) {
  std::vector<ScoredIntron> scored;
  scored.reserve(candidates.size());
  for (const auto& [start, end] : candidates) {
    const std::optional<std::string> reference = spliced_reference_sequence(genome, chromosome, lo, hi, start, end);
    if (!reference) continue;
    // Candidates over an N cannot be weighed against each other: none is.
    if (holds_unknown_base(*reference)) return {};
    scored.push_back({edit_distance(segment, *reference), start, end});
  }
  return scored;
}

RealignedIntrons realign_read_splice_sites(const SpliceRealignmentIndex& index, const AlignmentView& alignment,
                                           std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                           std::span<const int64_t> introns) {
  RealignedIntrons result;
  result.introns.assign(introns.begin(), introns.end());
  // The introns come as flat pairs of first and last base, so there are half as many flags as
  // numbers. The early returns below hand back the read's introns unchanged with all flags zero.
  result.ambiguous.assign(introns.size() / 2, 0);
  result.sequence_supported.assign(introns.size() / 2, 0);
  if (!index.introns) return result;
  auto entry = index.introns->by_chromosome.find(chromosome);
  if (entry == index.introns->by_chromosome.end() || index.window <= 0 || minus > 1) return result;
  const AnnotatedIntronLists::Strand& strand = entry->second[minus];
  if (strand.ends_by_start.empty()) return result;

  const int64_t pos0 = alignment.pos0;
  const int64_t ref_end = pos0 + cigar_reference_span(alignment.cigar);
  const int64_t window = index.window;
  std::vector<std::pair<int64_t, int64_t>> candidates;
  std::string segment;

  for (size_t t = 0; t < introns.size() / 2; ++t) {
    const int64_t u = introns[2 * t], v = introns[2 * t + 1];
    candidates.clear();
    // The first loop keeps the start and varies the end, the second does the reverse. The read's
    // own intron is left out, since it is scored apart.
    for (int64_t e : strand.ends_by_start.find(u))
      if (e != v && std::abs(e - v) <= window) candidates.emplace_back(u, e);
    for (int64_t s : strand.starts_by_end.find(v))
      if (s != u && std::abs(s - u) <= window) candidates.emplace_back(s, v);
    if (candidates.empty() || candidates.size() > kMaxCandidates) continue;

    int64_t lowest = u, highest = v;
    for (const auto& [s, e] : candidates) {
      lowest = std::min(lowest, s);
      highest = std::max(highest, e);
    }
    // All alternatives and the read's own intron are compared over one frame, reaching 20 exonic
    // bases beyond the outermost ends, so their distances can be weighed against each other.
    const int64_t lo = lowest - 21, hi = highest + 20;
    // The frame must lie within the alignment, or the read would have no bases for part of it.
    if (!(pos0 <= lo && hi <= ref_end)) continue;
    const std::optional<int64_t> lo_offset = aligned_read_offset(alignment.cigar, pos0, lo);
    const std::optional<int64_t> hi_offset = aligned_read_offset(alignment.cigar, pos0, hi);
    // Frames with no read bases, or with more than four times the reference span, are passed over
    // before the edit distance is spent on them.
    if (!lo_offset || !hi_offset || *hi_offset <= *lo_offset || *hi_offset - *lo_offset > 4 * (hi - lo) ||
        *hi_offset > alignment.sequence.length)
      continue;
    segment.clear();
    alignment.sequence.append(*lo_offset, *hi_offset, segment);

    const std::optional<std::string> own_reference = spliced_reference_sequence(genome, chromosome, lo, hi, u, v);
    if (!own_reference || holds_unknown_base(*own_reference)) continue;
    const uint64_t own = edit_distance(segment, *own_reference);
    std::vector<ScoredIntron> scored = score_candidate_introns(segment, candidates, genome, chromosome, lo, hi);
    if (scored.empty()) continue;
    // Ties in distance are ordered by start and end, so the result does not depend on the order of
    // the lists.
    std::sort(scored.begin(), scored.end(), [](const ScoredIntron& a, const ScoredIntron& b) {
      return std::tie(a.distance, a.start, a.end) < std::tie(b.distance, b.start, b.end);
    });
    const uint64_t d1 = scored[0].distance;
    const bool has_d2 = scored.size() > 1;
    const uint64_t d2 = has_d2 ? scored[1].distance : 0;

    // An intron that is itself annotated stays in place; it is only flagged when an alternative
    // fits at most one edit worse.
    if (strand.ends_by_start.contains(u, v)) {
      result.ambiguous[t] = d1 <= own + 1 ? 1 : 0;
    } else if (has_d2 && d2 == d1) {
      // two equally good alternatives: no basis to move or flag
    } else if (d1 <= own + 1 && 4 * d1 <= segment.size()) {
      // The move needs a fit at most one edit worse than the read's own and at most one edit in
      // four bases: with own 3 and d1 4, the segment must hold at least 16 bases.
      result.introns[2 * t] = scored[0].start;
      result.introns[2 * t + 1] = scored[0].end;
      ++result.moved;
      // A tie was handled above, so this flags a runner-up exactly one edit behind.
      result.ambiguous[t] = has_d2 && d2 <= d1 + 1 ? 1 : 0;
    } else {
      // The read's own junction counts as supported when the best alternative is at least three
      // edits worse, such as 1 against 4; a gap of two sets no flag.
      result.sequence_supported[t] = d1 >= own + 3 ? 1 : 0;
    }
  }

  // Each intron moved without regard to its neighbours, so two moves can spoil the exon between
  // them. One failure undoes every move and flag of the read, since the flags describe the moved
  // chain.
  if (!introns_keep_exons(result.introns, pos0 + 1, ref_end)) {
    result.introns.assign(introns.begin(), introns.end());
    std::fill(result.ambiguous.begin(), result.ambiguous.end(), 0);
    std::fill(result.sequence_supported.begin(), result.sequence_supported.end(), 0);
    result.moved = 0;
  }
  return result;
}

}  // namespace quilvane
