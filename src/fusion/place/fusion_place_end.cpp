// Placing the unaligned part beyond one aligned end of a read: where on the
// aligned gene the part begins (outward shifts), the piece and its tests, the
// chain of up to four windows searched on the exons, the copy and own-locus
// verdicts, the best try, and the segments the best placement changes.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

// Changes only a to z and leaves other characters as they are, so lowercase bases in a read cannot
// cause mismatches in later comparisons.
std::string upper_copy(std::string_view bases) {
  std::string out(bases);
  for (char& base : out) {
    if (base >= 'a' && base <= 'z') base = static_cast<char>(base - 'a' + 'A');
  }
  return out;
}

const char* end_word(uint8_t high) { return high ? "high" : "low"; }

// Both conditions guard work done only for the log, including the repeated searches in
// place_end_candidate.
bool tracing(const ReadView& read) { return read.traced && log_enabled(LogLevel::Info); }

std::string gene_text(const EndSearch& search, uint32_t gene) {
  return gene < search.gene_texts.size() ? search.gene_texts[gene] : std::to_string(gene);
}

// Piece positions are printed from the start of the outward piece, not of the window: a window at
// offset 45 with a match at 2 to 30 prints 47-75.
std::string describe_hits(const EndSearch& search, const std::vector<PieceHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    const PieceHit& hit = hits[i];
    std::string blocks = "[";
    for (size_t b = 0; b < hit.blocks.size(); ++b) {
      blocks += strfmt("{}({}, {})", b == 0 ? "" : ", ", hit.blocks[b].first, hit.blocks[b].second);
    }
    blocks += "]";
    out += strfmt("{}\"{}{}{} score {} piece {}-{} on {}:{}\"", i == 0 ? "" : ", ", hit.own_gene ? "own exon of " : "",
                  gene_text(search, hit.gene), hit.at_exon_boundary ? "" : " (inside an exon)", hit.score,
                  hit.window_offset + hit.match_start, hit.window_offset + hit.match_end,
                  search.index.chromosome_names[hit.chromosome], blocks);
  }
  return out + "]";
}

// A piece cut and oriented for one (strand, shift) try.
struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string bases;    // record orientation, upper-cased
  std::string outward;  // read outward from the aligned end on the tried strand
  // Bases of the outward string that come before a tail. The searches stop there, so tail bases
  // are not placed on a gene.
  uint64_t before_tail = 0;
};

// The shift moves the edge next to the aligned end, leaving the far edge alone. For a part at 100
// to 150 and shift 6, a read-side piece is 106 to 150 and the other kind 100 to 144; a negative
// shift takes in aligned bases instead. Returns nothing when the piece leaves the read or falls
// below the minimum length.
std::optional<Piece> prepare_piece(const EndSearch& search, const ReadView& read, const EndCandidate& candidate,
                                   uint8_t strand, const OutwardShift& shift) {
  const int64_t length = static_cast<int64_t>(read.sequence.size());
  const int64_t start = candidate.read_side ? static_cast<int64_t>(candidate.part_start) + shift.shift
                                            : static_cast<int64_t>(candidate.part_start);
  const int64_t end = candidate.read_side ? static_cast<int64_t>(candidate.part_end)
                                          : static_cast<int64_t>(candidate.part_end) - shift.shift;
  if (start < 0 || end > length || end - start < static_cast<int64_t>(search.params.min_part_length)) {
    return std::nullopt;
  }
  Piece piece;
  piece.start = static_cast<uint64_t>(start);
  piece.end = static_cast<uint64_t>(end);
  piece.bases = upper_copy(read.sequence.substr(piece.start, piece.end - piece.start));
  // Bases are brought to genome orientation first and then turned outward for the tried strand, so
  // both strands need their own piece even at the same shift.
  const std::string genome_sense =
      candidate.same_orientation ? piece.bases : reverse_complement_bases(piece.bases);
  piece.outward = orient_piece(genome_sense, candidate.high == 1, strand == 1);
  piece.before_tail = bases_before_tail(piece.outward);
  return piece;
}

// The piece tests; true when the piece goes on to the searches.
bool piece_passes(const EndSearch& search, const ReadView& read, const EndCandidate& candidate, const Piece& piece) {
  const uint64_t length = piece.end - piece.start;
  // The length that counts is the one before the tail: a long piece that is mostly tail fails here
  // although prepare_piece accepted it.
  if (piece.before_tail < search.params.min_part_length ||
      is_tail_or_simple_repeat(std::string_view(piece.outward).substr(0, piece.before_tail))) {
    if (tracing(read)) {
      log_info("[Place trace] {} {} end: a tail or a simple repeat ({} of {} bases before it)", read.name,
               end_word(candidate.high), piece.before_tail, length);
    }
    return false;
  }
  // Looks at up to 60 bases beside the aligned end, which lie at the front of a read-side piece
  // and at the back of the other kind.
  const size_t near = static_cast<size_t>(std::min<uint64_t>(length, 60));
  const std::string_view next_to_end = candidate.read_side
                                           ? std::string_view(piece.bases).substr(0, near)
                                           : std::string_view(piece.bases).substr(length - near);
  if (holds_recurring_words(next_to_end, search.recurring_words)) {
    count_stat(placement_stats().adapter_pieces);
    if (tracing(read)) {
      log_info("[Place trace] {} {} end: recurring words (an adapter) in the piece's {} bases", read.name,
               end_word(candidate.high), length);
    }
    return false;
  }
  return true;
}

// The up to four stretches of one try, from the aligned end outward.
std::vector<PieceHit> window_chain(const EndSearch& search, JobState& job, const Piece& piece, bool sense,
                                   const std::vector<uint32_t>& aligned_genes, uint8_t at_boundary) {
  const PlacementParams& params = search.params;
  std::vector<PieceHit> hits;
  // Starts as the aligned genes and becomes the last placed gene after each hit. From the second
  // window on, own_gene therefore means the gene of the hit before, not necessarily an aligned
  // one.
  std::vector<uint32_t> listed = aligned_genes;
  bool boundary = at_boundary != 0;
  uint64_t offset = 0;
  // Each window starts where the previous match ended and is cut at the tail. With a window length
  // of 60 and 100 usable bases, a first match ending at 45 makes the second window 45 to 100.
  while (hits.size() < 4 && piece.before_tail >= offset + params.min_part_length) {
    const uint64_t window_end = std::min(offset + params.window_length, piece.before_tail);
    const std::string_view window = std::string_view(piece.outward).substr(offset, window_end - offset);
    PieceHit hit;
    hit.window_offset = offset;
    bool placed = false;
    // Boundary windows are searched only when the chain stands at an exon boundary; otherwise, or
    // when that search places nothing, the exon interiors are tried.
    if (boundary) {
      const BoundarySearchResult found =
          search_boundary_windows(search.index, window, sense, listed, false, 0, params, job.boundary_hits);
      if (found.verdict == SearchVerdict::Placed && found.hit) {
        const WindowHit& window_hit = *found.hit;
        const BoundaryWindow& placed_window = search.index.boundary_windows[window_hit.window];
        hit.match_start = static_cast<uint64_t>(window_hit.query_start);
        hit.match_end = static_cast<uint64_t>(window_hit.query_end);
        hit.blocks = boundary_window_blocks(placed_window, static_cast<uint64_t>(window_hit.window_start),
                                            static_cast<uint64_t>(window_hit.window_end));
        hit.score = window_hit.score;
        hit.gene = placed_window.gene;
        hit.chromosome = placed_window.chromosome;
        hit.plus_strand = placed_window.plus_strand ? 1 : 0;
        hit.own_gene = found.on_listed_gene ? 1 : 0;
        hit.at_exon_boundary = 1;
        // Running sum of interval lengths gives each exon end in window coordinates. For intervals
        // of 50 and 70 bases the ends are 50 and 120, so a match ending at 118 is within 3 bases
        // and lets the next window search boundaries; one ending at 60 is not.
        int64_t interval_end = 0;
        for (const auto& [first, last] : placed_window.intervals) {
          interval_end += last - first + 1;
          const int64_t distance = interval_end - window_hit.window_end;
          if (distance > -4 && distance < 4) hit.next_at_boundary = 1;
        }
        placed = true;
      }
    }
    if (!placed) {
      const ExonSearchResult found =
          search_inside_exons(search.index, window, sense, listed, false, 0, params, job.exon_hits);
      // A match inside an exon of a listed gene ends the chain. Continuing on a listed gene is
      // accepted only through a boundary window.
      if (found.verdict != SearchVerdict::Placed || found.on_listed_gene) break;
      const MergedExon& exon = search.index.merged_exons[found.hit.exon];
      hit.match_start = static_cast<uint64_t>(found.hit.query_start);
      hit.match_end = static_cast<uint64_t>(found.hit.query_end);
      hit.blocks = {{found.hit.genomic_start, found.hit.genomic_end}};
      hit.score = found.hit.score;
      hit.gene = exon.gene;
      hit.chromosome = exon.chromosome;
      hit.plus_strand = search.index.gene_plus(exon.gene) ? 1 : 0;
      hit.next_at_boundary = found.hit.far_edge ? 1 : 0;
    }
    // Tests the matched stretch alone, since a window may pass as a whole while the bases that
    // matched are a repeat. The hit is dropped and earlier hits stay.
    if (is_tail_or_simple_repeat(window.substr(hit.match_start, hit.match_end - hit.match_start))) break;
    // Read before the hit is moved into the list, because the move may leave its blocks empty.
    const bool has_blocks = !hit.blocks.empty();
    // match_end counts from the window's start, so it is added to the offset; unmatched bases
    // before the match are passed over too.
    offset += hit.match_end;
    listed = {hit.gene};
    boundary = hit.next_at_boundary != 0;
    hits.push_back(std::move(hit));
    if (!has_blocks) break;
  }
  return hits;
}

// The read's bases before the placed stretch also lie on the placed gene or
// beside it in the genome: a copy of one gene rather than a fusion.
bool copy_of_one_gene(const EndSearch& search, JobState& job, const ReadView& read, const EndCandidate& candidate,
                      uint8_t strand, const Piece& piece, const PieceHit& first, bool sense) {
  const PlacementParams& params = search.params;
  const uint64_t length = read.sequence.size();
  // Up to 80 bases on the aligned side of the piece, cut short at the read's edge: a piece
  // starting at 30 gives 30 bases.
  std::string flank = candidate.read_side
                          ? upper_copy(read.sequence.substr(piece.start >= 80 ? piece.start - 80 : 0,
                                                            std::min<uint64_t>(piece.start, 80)))
                          : upper_copy(read.sequence.substr(piece.end, std::min<uint64_t>(length - piece.end, 80)));
  if (!candidate.same_orientation) flank = reverse_complement_bases(flank);
  std::string before = orient_piece(flank, candidate.high == 1, strand == 1);
  // Adds the piece's own bases that precede the placed stretch, so the string ends right before
  // it. Reversing then puts the nearest base first, and the cut to 80 drops the farthest ones.
  before += piece.outward.substr(0, first.window_offset + first.match_start);
  std::reverse(before.begin(), before.end());
  if (before.size() > 80) before.resize(80);

  if (before.size() >= params.min_part_length) {
    const BoundarySearchResult boundary =
        search_boundary_windows(search.index, before, !sense, {}, true, first.gene, params, job.boundary_hits);
    if (boundary.verdict == SearchVerdict::Placed) return true;
    const ExonSearchResult inside =
        search_inside_exons(search.index, before, !sense, {}, true, first.gene, params, job.exon_hits);
    if (inside.verdict == SearchVerdict::Placed) return true;
  }
  // Runs even when the bases were too few for the exon searches. Without a genome the verdict
  // rests on those searches alone.
  if (search.genome != nullptr) {
    return genome_beside_test(search.index.chromosome_names, *search.genome, before, sense, first, params,
                              &job.genome_failures);
  }
  return false;
}

}  // namespace

// Lists where a piece may start for one strand. Known boundaries near the end come first; failing
// those, a gene containing the end allows a start at the end itself or at a farther boundary that
// the read's bases reach. No value means the strand has no gene here and is skipped, while a
// returned list has at least one entry.
std::optional<std::vector<OutwardShift>> outward_shifts(const ExonSeedIndex& index, IndexedFasta* genome,
                                                        const EndCandidate& candidate, uint8_t strand,
                                                        std::string_view sequence, const PlacementParams& params) {
  const bool faces_downstream = (candidate.high == 1) == (strand == 1);
  // An entry fits when it is on the tried strand and its side suits the direction: side 0 for an
  // end that faces downstream, side 1 for one that faces upstream.
  auto fits = [&](uint8_t plus_strand, uint8_t side) {
    return plus_strand == strand && (side == 1) != faces_downstream;
  };
  std::vector<OutwardShift> shifts;
  const int64_t slack = static_cast<int64_t>(params.shift_slack);
  for (const BoundaryHit& hit : candidate.boundary_hits) {
    if (!fits(hit.plus_strand, hit.side)) continue;
    // Positive means the boundary lies outward of the aligned end. With the end at 1000 and the
    // boundary at 1004, a high end gives 4 and a low end -4; shifts further inward than the slack
    // are dropped.
    const int64_t shift = candidate.high ? hit.position - candidate.end_position : candidate.end_position - hit.position;
    if (shift >= -slack) shifts.push_back({shift, 1});
  }
  if (!shifts.empty()) {
    // Sorting brings equal shifts together for unique, so a boundary shared by several genes is
    // tried once. The ascending order also matters later, because place_end_candidate keeps the
    // earlier try on a tie.
    std::sort(shifts.begin(), shifts.end(), [](const OutwardShift& x, const OutwardShift& y) {
      return x.shift != y.shift ? x.shift < y.shift : x.at_boundary < y.at_boundary;
    });
    shifts.erase(std::unique(shifts.begin(), shifts.end(),
                             [](const OutwardShift& x, const OutwardShift& y) {
                               return x.shift == y.shift && x.at_boundary == y.at_boundary;
                             }),
                 shifts.end());
    return shifts;
  }
  const bool inside = std::any_of(candidate.containing_genes.begin(), candidate.containing_genes.end(),
                                  [&](const ContainingGene& gene) { return gene.plus_strand == strand; });
  if (!inside) return std::nullopt;
  auto positions = index.boundary_map.find(candidate.chromosome);
  // Without boundary data or a genome the extended check below cannot run, so the piece starts
  // right at the aligned end and counts as inside an exon.
  if (positions == index.boundary_map.end() || genome == nullptr) return std::vector<OutwardShift>{{0, 0}};

  const int64_t length = static_cast<int64_t>(sequence.size());
  // Walks outward past the end window to at most 60 bases, looking for a boundary the aligner
  // stopped short of. The nearest one whose bases match the read is taken.
  for (int64_t k = static_cast<int64_t>(params.end_window) + 1; k <= 60; ++k) {
    const int64_t q = candidate.high ? candidate.end_position + k : candidate.end_position - k;
    auto entries = positions->second.find(q);
    if (entries == positions->second.end()) continue;
    const bool fitting = std::any_of(entries->second.begin(), entries->second.end(),
                                     [&](const BoundaryEntry& entry) { return fits(entry.plus_strand, entry.side); });
    if (!fitting) continue;
    auto fetched = candidate.high
                       ? fetch_reference_region(*genome, candidate.chromosome, candidate.end_position,
                                                candidate.end_position + k)
                       : fetch_reference_region(*genome, candidate.chromosome, candidate.end_position - k - 1,
                                                candidate.end_position - 1);
    if (!fetched) continue;
    std::string genome_bases = std::move(*fetched);
    // Low ends reach outward towards smaller positions, so the genome bases are reversed to begin
    // beside the aligned end. The read bases get the same order below.
    if (!candidate.high) std::reverse(genome_bases.begin(), genome_bases.end());
    std::string read_bases;
    if (candidate.read_side) {
      const int64_t from = static_cast<int64_t>(candidate.part_start);
      if (from + k > length) continue;
      read_bases = upper_copy(sequence.substr(static_cast<size_t>(from), static_cast<size_t>(k)));
    } else {
      const int64_t to = static_cast<int64_t>(candidate.part_end);
      if (to > length || to - k < 0) continue;
      read_bases = upper_copy(sequence.substr(static_cast<size_t>(to - k), static_cast<size_t>(k)));
      std::reverse(read_bases.begin(), read_bases.end());
    }
    // Only the letters change here: both strings already run outward from the aligned end, and a
    // full reverse complement would turn one of them round.
    if (!candidate.same_orientation) complement_in_place(read_bases);
    // A fetch can come back shorter, for example at a chromosome's edge; such a boundary is passed
    // over rather than compared on fewer bases.
    if (static_cast<int64_t>(genome_bases.size()) != k) continue;
    const ExtensionResult extension =
        extend_alignment(read_bases, genome_bases, params.shift_slack, params.shift_slack + 8);
    // The match has to reach within 3 bases of the boundary as well as score at least k. For k of
    // 20 that means a score of 20 and an a_end of 17 or more.
    if (extension.score >= k && static_cast<int64_t>(extension.a_end) + 3 >= k) return std::vector<OutwardShift>{{k, 1}};
  }
  return std::vector<OutwardShift>{{0, 0}};
}

// Tries each strand and shift in turn: cut the piece, test it, search its windows, then discard
// copies and own-locus matches. The best remaining try is returned without touching any segment;
// apply_end_placement does that afterwards. Returns nothing when no try survives.
std::optional<EndPlacement> place_end_candidate(const EndSearch& search, JobState& job, const ReadView& read,
                                                const EndCandidate& candidate,
                                                const std::vector<uint32_t>& aligned_genes) {
  const PlacementParams& params = search.params;
  PlacementStats& stats = placement_stats();
  std::optional<EndPlacement> best;
  int64_t best_first = 0;
  int64_t best_sum = 0;
  bool searched = false;
  for (const uint8_t strand : {uint8_t{1}, uint8_t{0}}) {
    const auto shifts = outward_shifts(search.index, search.genome, candidate, strand, read.sequence, params);
    if (!shifts) continue;
    for (const OutwardShift& shift : *shifts) {
      const std::optional<Piece> piece = prepare_piece(search, read, candidate, strand, shift);
      if (!piece || !piece_passes(search, read, candidate, *piece)) continue;
      count_stat(stats.pieces_read);
      // Notes a source 0 end once, at the first piece that passes the tests, whether or not
      // anything is placed later.
      if (candidate.source == 0 && !searched) {
        job.searched_ends.emplace_back(candidate.high, candidate.end_position);
        searched = true;
      }
      const bool sense = (candidate.high == 1) == (strand == 1);
      const auto chain_start = Clock::now();
      std::vector<PieceHit> hits = window_chain(search, job, *piece, sense, aligned_genes, shift.at_boundary);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - chain_start).count();
      count_stat(stats.search_ns, ns > 0 ? static_cast<uint64_t>(ns) : 0);

      bool copy = false;
      bool own_locus = false;
      // The copy and locus tests concern the first hit off the listed genes. A chain that stays on
      // them skips both and can still win, as an extension of the alignment.
      const auto first = std::find_if(hits.begin(), hits.end(), [](const PieceHit& hit) { return hit.own_gene == 0; });
      if (first != hits.end()) {
        copy = copy_of_one_gene(search, job, read, candidate, strand, *piece, *first, sense);
        if (!copy && search.genome != nullptr) {
          // Starts at the shifted end and moves past the leading own-gene hits, so the genome is
          // tested beyond the last exon already explained. A high end at 1000 with shift 4 and an
          // own hit ending at 2100 gives 2100.
          int64_t position = candidate.high ? candidate.end_position + shift.shift : candidate.end_position - shift.shift;
          for (auto hit = hits.begin(); hit != hits.end() && hit->own_gene == 1; ++hit) {
            if (hit->blocks.empty()) break;
            position = candidate.high ? std::max(position, hit->blocks.back().second)
                                      : std::min(position, hit->blocks.front().first);
          }
          const uint64_t length = piece->end - piece->start;
          const uint64_t offset = std::min<uint64_t>(first->window_offset, length);
          // Drops the bases already explained by earlier windows, from the side next to the
          // aligned end. With 90 bases and offset 30, a read-side piece keeps 30 to 90 and the
          // other kind 0 to 60.
          std::string rest = candidate.read_side ? piece->bases.substr(offset) : piece->bases.substr(0, length - offset);
          if (!candidate.same_orientation) rest = reverse_complement_bases(rest);
          own_locus = own_locus_test(search.index, *search.genome, candidate.chromosome, position, candidate.high == 1,
                                     strand, rest, aligned_genes, first->score, params, &job.genome_failures);
        }
      }
      if (tracing(read)) {
        if (own_locus) {
          log_info("[Place trace] {} the piece lies in the genome beyond the alignment too: an exon of the aligned gene",
                   read.name);
        }
        if (copy) {
          log_info(
              "[Place trace] {} the read's bases before the part placed on {} continue there too: the read lies on a "
              "copy of one gene",
              read.name, gene_text(search, first->gene));
        }
        std::string result;
        std::string rejections;
        if (!hits.empty()) {
          result = describe_hits(search, hits);
        } else {
          result = "[]";
          const std::string_view window = std::string_view(piece->outward).substr(
              0, std::min<uint64_t>(params.window_length, piece->before_tail));
          // Repeats both searches on the first window only to log their verdicts; the results do
          // not affect the placement. None in the log means that this search would place the
          // window.
          const BoundarySearchResult boundary =
              search_boundary_windows(search.index, window, sense, aligned_genes, false, 0, params, job.boundary_hits);
          const ExonSearchResult inside =
              search_inside_exons(search.index, window, sense, aligned_genes, false, 0, params, job.exon_hits);
          const std::string boundary_text =
              boundary.verdict == SearchVerdict::Placed
                  ? std::string("None")
                  : strfmt("Some((\"{}\", {}, {}))", search_verdict_label(boundary.verdict),
                           boundary.hit ? "true" : "false", boundary.hit ? boundary.hit->score : 0);
          const std::string inside_text = inside.verdict == SearchVerdict::Placed
                                              ? std::string("None")
                                              : strfmt("Some(\"{}\")", search_verdict_label(inside.verdict));
          rejections = boundary_text + " / " + inside_text;
        }
        log_info("[Place trace] {} {} end at {}:{}{} gene strand {} shift {} ({}) piece {} bases ({}): {} {}", read.name,
                 end_word(candidate.high), candidate.chromosome, candidate.end_position,
                 candidate.source == 1 ? " (supplementary alignment)" : "", strand == 1 ? "+" : "-", shift.shift,
                 shift.at_boundary ? "exon boundary" : "inside an exon", piece->end - piece->start,
                 utf8_lossy(std::string_view(piece->outward).substr(0, std::min<uint64_t>(piece->before_tail, 40))),
                 result, rejections);
      }
      if (copy || own_locus || hits.empty()) continue;
      // A chain that begins on an aligned gene gets two units extra, since continuing the same
      // gene is the simpler reading. With a unit of 2, an own hit of 40 counts 44 and beats
      // another gene's 43. The sum over the chain decides only between equal first scores.
      const int64_t first_score =
          int64_t{hits.front().score} + (hits.front().own_gene ? 2 * int64_t{params.score_unit} : 0);
      int64_t sum = 0;
      for (const PieceHit& hit : hits) sum += hit.score;
      // Ties keep the earlier try.
      if (!best || first_score > best_first || (first_score == best_first && sum > best_sum)) {
        EndPlacement placement;
        placement.hits = std::move(hits);
        placement.piece_start = piece->start;
        placement.piece_end = piece->end;
        placement.gene_strand = strand;
        placement.shifted_end =
            candidate.high ? candidate.end_position + shift.shift : candidate.end_position - shift.shift;
        best = std::move(placement);
        best_first = first_score;
        best_sum = sum;
      }
    }
  }
  return best;
}

// Walks the hits outward from the aligned end. Leading own-gene hits extend the existing segment
// with introns; hits on other genes become new parts in the sink. The walk stops at the first hit
// that cannot continue, and later hits are then ignored too.
void apply_end_placement(const SegmentSink& sink, const EndPlacement& placement, const EndCandidate& candidate,
                         const ReadView& read, ReadParts& parts) {
  ChimericSegment* target = &parts.own;
  if (candidate.source == 1) {
    // A supplementary segment is copied on its first change, and later changes to the same segment
    // go to that copy. The run's own list stays as it was.
    auto copy = parts.copies.find(candidate.segment_index);
    if (copy == parts.copies.end()) {
      copy = parts.copies.emplace(candidate.segment_index, sink.run_segments[candidate.segment_index]).first;
    }
    target = &copy->second;
  }
  const int64_t read_length = static_cast<int64_t>(read.sequence.size());
  int64_t current_end = placement.shifted_end;
  bool placing = false;
  for (const PieceHit& hit : placement.hits) {
    if (hit.blocks.empty()) break;
    // Stretch on the read, record orientation.
    const uint64_t stretch_start = candidate.read_side
                                       ? placement.piece_start + hit.window_offset + hit.match_start
                                       : placement.piece_end - hit.window_offset - hit.match_end;
    const uint64_t stretch_end = candidate.read_side ? placement.piece_start + hit.window_offset + hit.match_end
                                                     : placement.piece_end - hit.window_offset - hit.match_start;
    // Turns record positions into read positions. On a reverse record of 150 bases, 105 to 135
    // becomes 15 to 45, so the query start comes from the stretch's end.
    const int32_t query_start =
        static_cast<int32_t>(read.reverse ? read_length - static_cast<int64_t>(stretch_end) : static_cast<int64_t>(stretch_start));
    const int32_t query_end =
        static_cast<int32_t>(read.reverse ? read_length - static_cast<int64_t>(stretch_start) : static_cast<int64_t>(stretch_end));
    if (hit.own_gene == 1) {
      // Once a part is placed, own_gene refers to that part's gene, so such a hit must not extend
      // the original segment.
      if (placing) break;
      if (sink.index.chromosome_names[hit.chromosome] != candidate.chromosome) break;
      std::vector<int64_t> introns;
      if (candidate.high) {
        // The next block has to leave at least one base of intron after the current end; a block
        // that touches or overlaps it stops the walk.
        if (hit.blocks.front().first <= current_end + 1) break;
        // Introns are flat pairs of first and last base. From end 1000, blocks 2001-2050 and
        // 3001-3030 give 1001, 2000, 2051, 3000, and the segment then ends at 3030.
        introns.push_back(current_end + 1);
        introns.push_back(hit.blocks.front().first - 1);
        for (size_t b = 0; b + 1 < hit.blocks.size(); ++b) {
          introns.push_back(hit.blocks[b].second + 1);
          introns.push_back(hit.blocks[b + 1].first - 1);
        }
        target->introns.insert(target->introns.end(), introns.begin(), introns.end());
        target->ref_end = hit.blocks.back().second;
        current_end = target->ref_end;
      } else {
        if (hit.blocks.back().second >= current_end - 1) break;
        for (size_t b = 0; b + 1 < hit.blocks.size(); ++b) {
          introns.push_back(hit.blocks[b].second + 1);
          introns.push_back(hit.blocks[b + 1].first - 1);
        }
        introns.push_back(hit.blocks.back().second + 1);
        introns.push_back(current_end - 1);
        // A low end grows towards smaller positions, so its introns go in front to keep the list
        // ascending. From 1000, blocks 100-150 and 301-340 give 151, 300, 341, 999, and the
        // segment then starts at 100.
        target->introns.insert(target->introns.begin(), introns.begin(), introns.end());
        target->ref_start = hit.blocks.front().first;
        current_end = target->ref_start;
      }
      // Only widens the query range, so bases already covered by the segment stay covered.
      target->query_start = std::min(target->query_start, query_start);
      target->query_end = std::max(target->query_end, query_end);
      if (candidate.source == 0) parts.own_changed = true;
      continue;
    }
    placing = true;
    ChimericSegment part;
    part.read_name = std::string(read.name);
    part.dataset = std::string(sink.dataset);
    part.chromosome = sink.index.chromosome_names[hit.chromosome];
    for (size_t b = 0; b + 1 < hit.blocks.size(); ++b) {
      part.introns.push_back(hit.blocks[b].second + 1);
      part.introns.push_back(hit.blocks[b + 1].first - 1);
    }
    part.ref_start = hit.blocks.front().first;
    part.ref_end = hit.blocks.back().second;
    part.query_start = query_start;
    part.query_end = query_end;
    part.read_length = static_cast<int32_t>(read_length);
    // Measured against the floor for the kind of hit, because boundary and inside hits have
    // separate minimum scores. A hit of 42 with a floor of 30 has margin 12.
    part.margin = hit.score - static_cast<int32_t>(hit.at_exon_boundary ? sink.params.min_score_boundary
                                                                         : sink.params.min_score_inside);
    // True when the read runs along the tried gene strand. A forward read with gene strand plus
    // then gives a forward part on a plus gene and a reverse part on a minus gene; a reverse read
    // swaps the two.
    const bool strands_differ = (candidate.reverse == 1) != (placement.gene_strand == 1);
    part.reverse = (hit.plus_strand == 1) != strands_differ;
    part.supplementary = true;
    part.placed = true;
    part.short_part = false;
    part.mapq = 60;
    // For a supplementary end, support is counted now from clipped ends of the same kind within
    // the end window, with a minimum of 1 for the read itself. For the read's own end, the part is
    // listed instead with its end.
    if (candidate.source == 1) {
      uint64_t support = 0;
      auto lists = sink.clipped_ends.find(candidate.chromosome);
      if (lists != sink.clipped_ends.end()) {
        const int64_t window = static_cast<int64_t>(sink.params.end_window);
        const std::vector<int64_t>& list = candidate.high ? lists->second.ends : lists->second.starts;
        support = count_in_range(list, candidate.end_position - window, candidate.end_position + window);
      }
      part.support = static_cast<uint32_t>(std::max<uint64_t>(support, 1));
    } else {
      // The current size is the index the part is about to get, so this has to come before the
      // push below.
      sink.own_end_placements.push_back({sink.output.parts.size(), candidate.high, candidate.end_position});
    }
    sink.output.parts.push_back(std::move(part));
    // Kept in record orientation, unlike the part's query range, which is flipped for reverse
    // reads.
    parts.handled.emplace_back(std::min(stretch_start, stretch_end), std::max(stretch_start, stretch_end));
    parts.part_placed = true;
  }
}

}  // namespace quilvane
