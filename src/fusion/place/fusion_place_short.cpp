// Short clips pooled by class: clips of 8 to 40 bases that end together are
// too short to place one by one, so their anchors are searched together on
// the annotated exon boundaries and a clear winner places them all.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/strfmt.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

// An anchor is at most this many bases, counted from whichever end of the kept bases it starts at.
constexpr size_t kAnchorLength = 26;
// Words listed more often than this are ignored when seeding; a bucket of exactly 1500 entries
// still counts.
constexpr uint64_t kMaxWindowWordHits = 1500;
constexpr size_t kMaxPooledCandidates = 4000;

// One clip's usable bases in transcript direction, as two anchors. outward starts at the base next
// to the alignment, inward at the far end of the kept bases. Whichever runs against the transcript
// is only reversed, not complemented. kept is the length before the cut to kAnchorLength, needed
// later to turn anchor offsets back into read positions. clip is borrowed from the caller's
// vector.
struct ClassPiece {
  std::string outward;
  std::string inward;
  uint64_t kept = 0;
  const ShortClip* clip = nullptr;
};

const char* side_word(uint8_t side) { return side ? "high" : "low"; }
const char* strand_word(uint8_t strand) { return strand ? "+" : "-"; }

// Falls back to the gene number when the gene has no text.
std::string gene_name(const ClassJob& context, uint32_t gene) {
  return gene < context.gene_texts.size() ? context.gene_texts[gene] : std::to_string(gene);
}

// Clips on one side whose ends chain together. reads counts distinct read-name hashes, position is
// the median end, and traced is set as soon as one clip asks for tracing.
struct ShortClass {
  std::vector<const ShortClip*> clips;
  uint8_t side = 0;
  size_t reads = 0;
  int64_t position = 0;
  std::vector<ContainingGene> containing;
  bool traced = false;
};

// Turns the clips into pieces for one assumed strand, keeping clip order. A clip is dropped when
// too little is left before the poly-A tail, when it is low in complexity, or when it holds a
// recurring word, so the result can be shorter than the class or empty.
std::vector<ClassPiece> class_pieces(const ShortClass& group, uint8_t strand, bool three_prime,
                                     const std::unordered_set<uint32_t>& recurring) {
  std::vector<ClassPiece> pieces;
  for (const ShortClip* clip : group.clips) {
    const std::string transcript = strand ? clip->bases : reverse_complement_bases(clip->bases);
    // Only a clip that continues the transcript past its 3' side can run into the tail; at the
    // other side the whole clip is kept.
    const uint64_t kept = three_prime ? poly_a_cut(transcript) : transcript.size();
    if (kept < 8) continue;
    std::string outward = transcript.substr(0, kept);
    std::string inward = outward;
    if (three_prime) {
      std::reverse(inward.begin(), inward.end());
    } else {
      std::reverse(outward.begin(), outward.end());
    }
    // Tested on all kept bases, before the cut to the anchor length.
    if (short_piece_low_complexity(outward)) continue;
    // The words are canonical, so they match those counted on the unturned clip bases whichever
    // strand is assumed here. One recurring word discards the whole piece.
    const std::vector<uint32_t> words = canonical_10mers(std::string_view(transcript).substr(0, kept));
    if (std::any_of(words.begin(), words.end(), [&](uint32_t word) { return recurring.count(word) != 0; })) continue;
    ClassPiece piece;
    piece.outward = outward.substr(0, std::min<size_t>(kept, kAnchorLength));
    piece.inward = inward.substr(0, std::min<size_t>(kept, kAnchorLength));
    piece.kept = kept;
    piece.clip = clip;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

const std::string& anchor_of(const ClassPiece& piece, uint8_t mode) { return mode == 0 ? piece.outward : piece.inward; }

// The genome bases a piece would continue with beyond the alignment, in
// genome orientation, read away from the aligned end.
std::vector<std::string> genome_side_pieces(const std::vector<ClassPiece>& pieces, const std::vector<size_t>& selected,
                                            uint8_t strand, uint8_t side) {
  std::vector<std::string> out;
  for (const size_t i : selected) {
    const ClassPiece& piece = pieces[i];
    const std::string& bases = piece.clip->bases;
    // kept counts from the transcript's start. On the minus strand that start is the last base of
    // the genome-oriented clip, so the kept bases are then the final n.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.kept, bases.size()));
    std::string part = strand ? bases.substr(0, n) : bases.substr(bases.size() - n);
    // At a low end the clip lies left of the alignment, so walking away from it means reading
    // backwards.
    if (!side) std::reverse(part.begin(), part.end());
    part.resize(std::min<size_t>(n, kAnchorLength));
    out.push_back(std::move(part));
  }
  return out;
}

// One class and strand: the calls of both reading modes.
std::vector<ClassCall> class_calls(const ClassJob& context, const ShortClass& group, uint8_t strand, bool three_prime,
                                   const std::vector<ClassPiece>& pieces, const std::vector<size_t>& selected) {
  const ExonSeedIndex& index = context.index;
  const PlacementParams& params = context.params;
  const uint64_t slack = params.shift_slack;
  const int64_t max_diagonal = static_cast<int64_t>(slack) + 4;
  std::vector<ClassCall> calls;
  // Must be at least 1, or the median lookup below would read an empty list; the caller passes no
  // fewer than 3 pieces.
  const size_t k = pieces.size();
  const bool trace = group.traced && log_enabled(LogLevel::Info);
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    const char* mode_name = mode == 0 ? "outward" : "from the read's end";
    std::vector<size_t> lengths;
    for (const ClassPiece& piece : pieces) lengths.push_back(anchor_of(piece, mode).size());
    std::sort(lengths.begin(), lengths.end());
    // Taken over all pieces, not just the selected ones; for an even count it is the upper middle
    // value. Both anchors of a piece have equal length, so a median under 14 skips both modes.
    const size_t median = lengths[k / 2];
    if (median < 14) continue;
    // Anchors that run against the transcript are looked up in the upstream table, those that run
    // along it in the downstream table. This is the same test that decides on flipping offsets in
    // resolve_short_classes.
    const SeedWordTable& words =
        (mode == (three_prime ? 1 : 0)) ? index.boundary_words_upstream : index.boundary_words_downstream;

    // Seed hits per boundary window, summed over the selected pieces. The ordered map makes the
    // walk below go by ascending window index.
    std::map<uint32_t, uint32_t> window_hits;
    for (const size_t i : selected) {
      const std::string& anchor = anchor_of(pieces[i], mode);
      const size_t span = std::min<size_t>(anchor.size(), slack + 48);
      for_each_word<kBoundaryWordLength>(std::string_view(anchor).substr(0, span), [&](uint32_t code, size_t start) {
        const auto a = static_cast<int64_t>(start);
        const auto [first, last] = words.bucket(code);
        if (first == last || static_cast<uint64_t>(last - first) > kMaxWindowWordHits) return;
        for (const uint32_t* entry = first; entry != last; ++entry) {
          // An entry packs the word's offset in the window into its low 6 bits and the window
          // index above them: 325 is window 5, offset 5.
          const int64_t offset = static_cast<int64_t>(*entry & 63u);
          // The word must sit at nearly the same distance from both starts. With a slack of 6 the
          // limit is 10, so an anchor position of 3 matches offset 13 but not 14.
          if (a - offset > max_diagonal || offset - a > max_diagonal) continue;
          ++window_hits[*entry >> 6];
        }
      });
    }
    // Windows of one gene that share their first 40 bases are one target: the lowest window index
    // stands for them and their hits are added up. Otherwise the same sequence would be scored
    // repeatedly.
    std::map<std::pair<uint32_t, std::string>, std::pair<uint32_t, uint32_t>> pooled_targets;
    for (const auto& [window_index, hits] : window_hits) {
      const BoundaryWindow& window = index.boundary_windows[window_index];
      // An anchor read from the far end can only start where a transcript ends, so other windows
      // are no target in this mode.
      if (mode == 1 && !window.transcript_end) continue;
      auto [slot, fresh] = pooled_targets.emplace(
          std::make_pair(window.gene, window.sequence.substr(0, 40)), std::make_pair(window_index, 0u));
      slot->second.first = std::min(slot->second.first, window_index);
      slot->second.second += hits;
    }
    if (pooled_targets.empty()) {
      if (trace) {
        log_info("[Place trace] short class at {}:{} ({} end, {} strand) read {}: {} pieces, no candidate target",
                 context.chromosome, group.position, side_word(group.side), strand_word(strand), mode_name, k);
      }
      continue;
    }
    std::vector<std::pair<uint32_t, uint32_t>> candidates;  // (window, hits)
    for (const auto& [key, target] : pooled_targets) candidates.push_back(target);
    if (candidates.size() > 1) {
      // Ranks by hits, ties by window index, so that the cut keeps the best-seeded targets. The
      // second sort restores window order, which lets equal pooled scores below go to the lowest
      // window index.
      std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
      });
      if (candidates.size() > kMaxPooledCandidates) candidates.resize(kMaxPooledCandidates);
      std::sort(candidates.begin(), candidates.end());
    }
    std::vector<int32_t> pooled(candidates.size(), 0);
    for (size_t c = 0; c < candidates.size(); ++c) {
      const std::string& sequence = index.boundary_windows[candidates[c].first].sequence;
      int64_t sum = 0;
      // Every selected piece is aligned to every candidate, including those it shared no seed word
      // with, so the sums are comparable.
      for (const size_t i : selected) sum += extend_alignment(anchor_of(pieces[i], mode), sequence, slack, slack + 8).score;
      pooled[c] = static_cast<int32_t>(sum);
    }
    size_t top = 0;
    for (size_t c = 1; c < candidates.size(); ++c) {
      if (pooled[c] > pooled[top]) top = c;
    }
    const BoundaryWindow& best = index.boundary_windows[candidates[top].first];
    const std::string_view best_head = std::string_view(best.sequence).substr(0, 16);
    // Stays 0 when there is no rival, and the margin is then the whole pooled score. Windows of
    // the same gene, or with the same first 16 bases as the best one, do not count as rivals
    // because they do not contradict the call.
    int32_t runner_up = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
      const BoundaryWindow& other = index.boundary_windows[candidates[c].first];
      if (other.gene == best.gene || std::string_view(other.sequence).substr(0, 16) == best_head) continue;
      runner_up = std::max(runner_up, pooled[c]);
    }
    size_t fitting = 0;
    for (const size_t i : selected) {
      const std::string& anchor = anchor_of(pieces[i], mode);
      const int32_t score = extend_alignment(anchor, best.sequence, slack, slack + 8).score;
      // A piece fits at 1.4 points per anchor base: a 26-base anchor needs a score of 37, a
      // 14-base anchor 20.
      if (static_cast<double>(score) >= 1.4 * static_cast<double>(anchor.size())) ++fitting;
    }
    const int32_t margin = pooled[top] - runner_up;
    const bool own_exon = std::any_of(group.containing.begin(), group.containing.end(),
                                      [&](const ContainingGene& gene) { return gene.gene == best.gene; });
    // At least 3 pieces and 80 percent of those selected must fit: 3 of 3, 8 of 10, 20 of 24. If
    // the winner belongs to a gene containing the class, the mode gives no call; the second-best
    // window is not tried instead.
    const bool accepted = !own_exon && fitting >= 3 &&
                          static_cast<double>(fitting) >= 0.8 * static_cast<double>(selected.size()) && margin >= 24;
    if (trace) {
      const std::string interval = best.intervals.empty()
                                       ? std::string("None")
                                       : strfmt("Some(({}, {}))", best.intervals.front().first,
                                                best.intervals.front().second);
      log_info(
          "[Place trace] short class at {}:{} ({} end, {} strand) read {}: {} pieces ({} scored, median {} bases), {} "
          "candidates ({} scored), top {} {}:{} pooled {}, runner-up {}, {} fitting: {}",
          context.chromosome, group.position, side_word(group.side), strand_word(strand), mode_name, k,
          selected.size(), median, pooled_targets.size(), candidates.size(), gene_name(context, best.gene),
          index.chromosome_names[best.chromosome], interval, pooled[top], runner_up, fitting,
          own_exon ? "rejected, the aligned gene's own exon" : (accepted ? "accepted" : "rejected"));
    }
    // The cast cannot meet a negative score: the margin is at least 24 and the runner-up at least
    // 0. The outward call, if there is one, comes first in the list.
    if (accepted) calls.push_back({margin, candidates[top].first, mode, static_cast<uint32_t>(pooled[top])});
  }
  return calls;
}

}  // namespace

// Gives each word as the smaller of its code and its reverse complement's code, so both strands
// yield the same value. Order follows the bases and repeats are kept.
std::vector<uint32_t> canonical_10mers(std::string_view bases) {
  std::vector<uint32_t> codes;
  for_each_word<kBoundaryWordLength>(bases, [&](uint32_t code, size_t) {
    uint32_t reversed = 0;
    uint32_t rest = code;
    for (uint32_t i = 0; i < kBoundaryWordLength; ++i) {
      // Takes bases from the last to the first, complementing each 2-bit code with the XOR. For a
      // two-base word, code 1 (0, 1) would become 11 (2, 3), and the smaller, 1, is stored.
      reversed = (reversed << 2) | ((rest & 3u) ^ 3u);
      rest >>= 2;
    }
    codes.push_back(std::min(code, reversed));
  });
  return codes;
}

// A word recurs when it is in 0.2 percent of the clips, but never below 20: 10,000 clips give 20
// and 25,000 give 50. Inputs under 20 clips therefore have no recurring words.
uint32_t short_word_threshold(uint64_t clips) {
  const double scaled = std::floor(0.002 * static_cast<double>(clips));
  const double clamped = std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max()));
  return std::max<uint32_t>(20, static_cast<uint32_t>(clamped));
}

// Returns where the tail starts, which is also the number of bases to keep, or the full length if
// there is none. The tail need not reach the end; whatever follows it is cut off too. Only capital
// A counts.
uint64_t poly_a_cut(std::string_view bases) {
  const size_t length = bases.size();
  size_t i = 0;
  while (i < length) {
    if (bases[i] != 'A') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < length && bases[j] == 'A') ++j;
    const size_t run = j - i;
    // Seven or more A in a row are a tail by themselves.
    if (run > 6) return i;
    // A shorter run also counts if a single other base separates it from at least four more A. In
    // CGAAAGAAAAT the run at 2 has three A, then G, then four A, so the cut is at 2.
    if (run >= 3 && j < length) {
      size_t next = j + 1;
      while (next < length && bases[next] == 'A') ++next;
      if (next > j + 1 && next - (j + 1) > 3) return i;
    }
    i = j;
  }
  return length;
}

// True for bases too repetitive to place: one base makes up three quarters or more, fewer than
// three different bases occur, or at most half of the triplets are distinct. Empty input also
// counts as low complexity.
bool short_piece_low_complexity(std::string_view bases) {
  const size_t length = bases.size();
  std::unordered_map<char, size_t> counts;
  for (const char base : bases) ++counts[base];
  size_t most = 0;
  for (const auto& [base, count] : counts) most = std::max(most, count);
  if (4 * most >= 3 * length || counts.size() < 3) return true;
  if (length < 3) return true;
  std::set<std::string_view> words;
  for (size_t i = 0; i + 3 <= length; ++i) words.insert(bases.substr(i, 3));
  // There are length - 2 triplet positions. Ten bases have 8, so 4 distinct triplets fail and 5
  // pass.
  return 2 * words.size() <= length - 2;
}

// On equal margins the later call wins, which is the reading from the read's end. Returns nothing
// for an empty list.
std::optional<ClassCall> best_class_call(const std::vector<ClassCall>& calls) {
  std::optional<ClassCall> best;
  for (const ClassCall& call : calls) {
    if (!best || call.margin >= best->margin) best = call;
  }
  return best;
}

// Caps the pieces used for scoring at 24, spread evenly over the list. For 100 pieces the picks
// are 0, 4, 8 and so on, with 25 as the seventh and 95 as the last. Pieces are in order of end
// position, so the sample covers the whole class.
std::vector<size_t> select_class_pieces(size_t pieces) {
  std::vector<size_t> selected;
  if (pieces >= 25) {
    for (size_t i = 0; i < 24; ++i) selected.push_back(i * pieces / 24);
  } else {
    for (size_t i = 0; i < pieces; ++i) selected.push_back(i);
  }
  return selected;
}

// Counts recurring words over all clips, chains the clips into classes, then tries each plausible
// strand of a class: build pieces, pool their scores in class_calls, check the winner against the
// class's own locus, and write a placement for each piece that fits by itself.
void resolve_short_classes(const ClassJob& context, const std::vector<ShortClip>& clips, ShortPlacements& placements) {
  if (clips.empty()) return;
  const PlacementParams& params = context.params;
  std::unordered_map<uint32_t, uint32_t> word_counts;
  for (const ShortClip& clip : clips) {
    std::vector<uint32_t> words = canonical_10mers(clip.bases);
    // Repeats within a clip are removed so that the count is the number of clips holding the word,
    // not its occurrences.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (const uint32_t word : words) ++word_counts[word];
  }
  const uint32_t threshold = short_word_threshold(clips.size());
  std::unordered_set<uint32_t> recurring;
  for (const auto& [word, count] : word_counts) {
    if (count >= threshold) recurring.insert(word);
  }

  std::vector<const ShortClip*> sorted;
  for (const ShortClip& clip : clips) sorted.push_back(&clip);
  // Grouping needs clips of one side together in order of position. The stable sort keeps input
  // order for equal ends, so sampling does not vary between runs.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ShortClip* x, const ShortClip* y) {
    return x->side != y->side ? x->side < y->side : x->end_position < y->end_position;
  });
  for (size_t begin = 0; begin < sorted.size();) {
    size_t end = begin + 1;
    // Each end is compared with its neighbour, not with the first of the class, so a class can be
    // wider than the limit: 100, 105 and 110 chain together, while 116 starts a new one.
    while (end < sorted.size() && sorted[end]->side == sorted[end - 1]->side &&
           sorted[end]->end_position - sorted[end - 1]->end_position < 6) {
      ++end;
    }
    ShortClass group;
    group.clips.assign(sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                       sorted.begin() + static_cast<std::ptrdiff_t>(end));
    // Must advance before the checks below, since their continue would otherwise repeat the same
    // class forever.
    begin = end;
    if (group.clips.size() < 2) continue;
    std::set<uint64_t> reads;
    std::vector<int64_t> ends;
    int64_t plus_reads = 0;
    int64_t minus_reads = 0;
    for (const ShortClip* clip : group.clips) {
      reads.insert(clip->read_name_hash);
      ends.push_back(clip->end_position);
      plus_reads += clip->transcript_strand == 1 ? 1 : 0;
      minus_reads += clip->transcript_strand == -1 ? 1 : 0;
      group.traced = group.traced || clip->trace != 0;
    }
    // Clips of one read count once, so at least three different reads must support the class.
    if (reads.size() < 3) continue;
    group.reads = reads.size();
    group.side = group.clips.front()->side;
    std::sort(ends.begin(), ends.end());
    group.position = ends[ends.size() / 2];
    group.containing = containing_genes(context.index, context.chromosome, group.position);
    // The strands to try come from the containing genes, so a class outside every gene has none.
    if (group.containing.empty()) continue;
    std::vector<uint8_t> strands;
    for (const uint8_t strand : {uint8_t{0}, uint8_t{1}}) {
      if (std::any_of(group.containing.begin(), group.containing.end(),
                      [&](const ContainingGene& gene) { return gene.plus_strand == strand; })) {
        strands.push_back(strand);
      }
    }
    // The reads settle the strand with at least two clips on one side and three times the other: 6
    // to 2 decides, 5 to 2 does not. While undecided, every strand of the containing genes is
    // tried.
    int reads_strand = -1;  // undecided
    if (plus_reads >= 2 && plus_reads >= 3 * minus_reads) {
      reads_strand = 1;
    } else if (minus_reads >= 2 && minus_reads >= 3 * plus_reads) {
      reads_strand = 0;
    }
    const bool trace = group.traced && log_enabled(LogLevel::Info);
    for (const uint8_t strand : strands) {
      if (reads_strand >= 0 && reads_strand != strand) {
        if (trace) {
          log_info("[Place trace] short class at {}:{} ({} end) not read on the {} strand: {} of its reads are plus, {} "
                   "minus",
                   context.chromosome, group.position, side_word(group.side), strand_word(strand), plus_reads,
                   minus_reads);
        }
        continue;
      }
      // The clip continues past the transcript's 3' side at a high end on plus or a low end on
      // minus.
      const bool three_prime = group.side == strand;
      const std::vector<ClassPiece> pieces = class_pieces(group, strand, three_prime, recurring);
      // class_calls accepts nothing with fewer than three fitting pieces, so a smaller set could
      // not win.
      if (pieces.size() < 3) {
        if (trace) {
          log_info(
              "[Place trace] short class at {}:{} ({} end, {} strand): {} reads, {} pieces left after the tail, "
              "complexity and adapter tests",
              context.chromosome, group.position, side_word(group.side), strand_word(strand), group.reads,
              pieces.size());
        }
        continue;
      }
      const std::vector<size_t> selected = select_class_pieces(pieces.size());
      const std::vector<ClassCall> calls = class_calls(context, group, strand, three_prime, pieces, selected);
      // When both reading modes are accepted but name different genes, the evidence conflicts and
      // neither is used.
      if (calls.size() == 2 && context.index.boundary_windows[calls[0].window].gene !=
                                   context.index.boundary_windows[calls[1].window].gene) {
        continue;
      }
      const std::optional<ClassCall> call = best_class_call(calls);
      if (!call) continue;
      const BoundaryWindow& window = context.index.boundary_windows[call->window];
      if (context.genome != nullptr) {
        std::vector<uint32_t> unmasked;
        for (const ContainingGene& gene : group.containing) unmasked.push_back(gene.gene);
        const int32_t own = class_own_locus_score(
            context.index, *context.genome, context.chromosome, group.position, group.side == 1, strand,
            genome_side_pieces(pieces, selected, strand, group.side), unmasked, window.gene, params.shift_slack,
            &context.job.genome_failures);
        // The target must beat the class's own locus by the same 24 points asked over the
        // runner-up. Widening to 64 bits matters because pooled is unsigned and the difference can
        // be negative.
        const bool holds = int64_t{call->pooled} - own >= 24;
        if (trace) {
          log_info("[Place trace] short class at {}:{} ({} end, {} strand): pooled {} on {}, {} on the genome beyond "
                   "the alignment: {}",
                   context.chromosome, group.position, side_word(group.side), strand_word(strand), call->pooled,
                   gene_name(context, window.gene), own,
                   holds ? "placed" : "the aligned gene's own sequence, no call");
        }
        if (!holds) continue;
      }
      count_stat(placement_stats().short_classes);
      // All pieces are placed here, not just the scored sample, but each must reach the 1.4 points
      // per base itself.
      for (const ClassPiece& piece : pieces) {
        const std::string& anchor = anchor_of(piece, call->mode);
        const ExtensionResult extension =
            extend_alignment(anchor, window.sequence, params.shift_slack, params.shift_slack + 8);
        if (static_cast<double>(extension.score) < 1.4 * static_cast<double>(anchor.size())) continue;
        const ShortClip& clip = *piece.clip;
        if (clip.query_end - clip.query_start >= params.min_part_length) continue;
        int64_t u = static_cast<int64_t>(extension.a_start);
        // v is the last aligned anchor base. The guard for zero stops the unsigned end from
        // wrapping, and the max keeps an empty alignment from ending before it starts.
        int64_t v = std::max<int64_t>(u, extension.a_end == 0 ? 0 : static_cast<int64_t>(extension.a_end) - 1);
        // These anchors ran against the transcript, so their offsets are flipped into transcript
        // offsets. With kept 30, offsets 0 and 25 become 29 and 4.
        if (call->mode == (three_prime ? 1 : 0)) {
          u = static_cast<int64_t>(piece.kept) - 1 - u;
          v = static_cast<int64_t>(piece.kept) - 1 - v;
        }
        const int64_t qs = static_cast<int64_t>(clip.query_start);
        const int64_t qe = static_cast<int64_t>(clip.query_end);
        // Transcript offsets count up from the clip's start on plus and down from its end on
        // minus. For a clip at 100 to 130 with offsets 29 and 4, plus gives 129 and 104, stored as
        // 104 to 130; minus gives 100 and 125, stored as 100 to 126.
        const int64_t x = strand ? qs + u : qe - 1 - u;
        const int64_t y = strand ? qs + v : qe - 1 - v;
        ShortPartPlacement placement;
        placement.alignment = extension;
        placement.start = static_cast<uint64_t>(std::min(x, y));
        placement.end = static_cast<uint64_t>(std::max(x, y) + 1);
        placement.window = call->window;
        placement.pieces = static_cast<uint32_t>(pieces.size());
        // Shifts the scale so that the smallest accepted margin, 24, becomes exactly one score
        // unit.
        placement.margin = call->margin - 24 + static_cast<int32_t>(params.score_unit);
        placement.strand = strand;
        placements.emplace(std::make_pair(clip.read_name_hash, clip.alignment_start), placement);
      }
    }
  }
}

// Sets each placed part's support to the number of searched ends on the same side within
// end_window of its end. searched_ends is taken by value because it is sorted here for the binary
// searches; repeated ends each count.
void count_end_support(PlacementOutput& output, std::vector<std::pair<uint8_t, int64_t>> searched_ends,
                       const std::vector<OwnEndPlacement>& own_end_placements, uint64_t end_window) {
  std::sort(searched_ends.begin(), searched_ends.end());
  const int64_t window = static_cast<int64_t>(end_window);
  for (const OwnEndPlacement& placement : own_end_placements) {
    // Pairs compare side first, so the range cannot spill over to the other side. Both limits are
    // included: an end at 1000 with a window of 5 counts 995 to 1005.
    const auto first = std::lower_bound(searched_ends.begin(), searched_ends.end(),
                                        std::make_pair(placement.high, placement.end_position - window));
    const auto last = std::upper_bound(searched_ends.begin(), searched_ends.end(),
                                       std::make_pair(placement.high, placement.end_position + window));
    output.parts[placement.part].support = static_cast<uint32_t>(last - first);
  }
}

}  // namespace quilvane
