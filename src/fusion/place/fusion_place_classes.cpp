// Parts placed by their class: supplementary parts below the mapping-quality
// floor that share an aligned end are searched together and named after the
// gene their members fit best.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

// A word found more often than this in the exon text gives no seed hits, since so many places say
// little about where a part belongs. Exactly 400 occurrences still count.
constexpr uint64_t kMaxMemberWordHits = 400;
constexpr size_t kMaxMemberCandidates = 24;
// Keeps the diagonal non-negative while it is packed into an unsigned hit: text position 5 with
// offset 40 gives -35, stored as 1048541. Without the bias the value would wrap and sort after the
// real diagonals.
constexpr int64_t kMemberDiagonalBias = int64_t{1} << 20;

// An unset prefix matches no read, so tracing stays off unless a prefix was given. A name shorter
// than the prefix compares unequal.
bool begins_with(std::string_view name, const std::optional<std::string>& prefix) {
  return prefix && name.substr(0, prefix->size()) == *prefix;
}

// One gene's total over a class. The span and chromosome come from the placement that opened the
// tally and are not widened by later members; only the sum grows, by each member's best score on
// the gene.
struct GeneTally {
  uint32_t gene = 0;
  int64_t genome_start = 0;
  int64_t genome_end = 0;
  uint32_t chromosome = 0;
  int32_t sum = 0;
};

// Both ends are inclusive, so 100-200 and 200-300 on one chromosome overlap. Genes that overlap
// the winner are not counted as rivals, because the same bases can fit both.
bool tallies_overlap(const GeneTally& x, const GeneTally& y) {
  return x.chromosome == y.chromosome && x.genome_start <= y.genome_end && y.genome_start <= x.genome_end;
}

// Each gene's best placement of a member: its highest score, the first on ties.
std::map<uint32_t, MemberPlacement> best_per_gene(const std::vector<MemberPlacement>& placements) {
  std::map<uint32_t, MemberPlacement> best;
  for (const MemberPlacement& placement : placements) {
    auto [slot, fresh] = best.emplace(placement.gene, placement);
    if (!fresh && placement.score > slot->second.score) slot->second = placement;
  }
  return best;
}

std::string gene_name(const ClassJob& context, uint32_t gene) {
  return gene < context.gene_texts.size() ? context.gene_texts[gene] : std::to_string(gene);
}

}  // namespace

// Seeds the first 60 bases of the part on the exon text in both orientations, groups the hits by
// diagonal, and extends the best groups inside their exon. The result can hold several placements
// per gene, with orientation 1 first; best_per_gene reduces them. An index without exons gives an
// empty result.
std::vector<MemberPlacement> search_member_part(std::string_view bases, const ExonSeedIndex& index,
                                                const PlacementParams& params) {
  std::vector<MemberPlacement> placements;
  if (index.merged_exons.empty()) return placements;
  const int64_t length = static_cast<int64_t>(bases.size());
  const int64_t slack = static_cast<int64_t>(params.shift_slack);
  std::vector<SeedHit> hits;
  std::vector<int64_t> offsets;
  for (const uint8_t orientation : {uint8_t{1}, uint8_t{0}}) {
    const std::string oriented = orientation ? std::string(bases) : reverse_complement_bases(bases);
    const int64_t window = std::min<int64_t>(length, 60);
    // The reverse complement holds the part's first bases at its end, so its window is cut there.
    // For 150 bases that is 90 to 150, and both orientations seed the same 60 bases.
    const int64_t window_begin = orientation ? 0 : length - window;
    hits.clear();
    const std::string_view seeded =
        std::string_view(oriented).substr(static_cast<size_t>(window_begin), static_cast<size_t>(window));
    for_each_word<kExonWordLength>(seeded, [&](uint32_t code, size_t start) {
      const int64_t q = window_begin + static_cast<int64_t>(start);
      const auto [first, last] = index.exon_words.bucket(code);
      if (first == last || static_cast<uint64_t>(last - first) > kMaxMemberWordHits) return;
      for (const uint32_t* t = first; t != last; ++t) {
        // The diagonal sits above the low eight bits, so a plain sort orders hits by diagonal
        // first. The window spans at most 60 offsets, so distinct offsets stay distinct in those
        // bits.
        hits.push_back((static_cast<uint64_t>(int64_t{*t} - q + kMemberDiagonalBias) << 8) |
                       static_cast<uint64_t>(q & 0xFF));
      }
    });
    std::sort(hits.begin(), hits.end());
    auto diagonal_of = [](SeedHit hit) { return static_cast<int64_t>(hit >> 8) - kMemberDiagonalBias; };

    struct Candidate {
      uint64_t seeds;
      int64_t diagonal;
      size_t exon;
    };
    std::vector<Candidate> candidates;
    // Neighbouring hits join one group while their diagonals differ by less than 4, which
    // tolerates small indels. Diagonals 100, 103 and 106 form one group although their ends are 6
    // apart; 111 starts another.
    for (size_t begin = 0; begin < hits.size();) {
      size_t end = begin + 1;
      while (end < hits.size() && diagonal_of(hits[end]) - diagonal_of(hits[end - 1]) < 4) ++end;
      offsets.clear();
      for (size_t h = begin; h < end; ++h) offsets.push_back(static_cast<int64_t>(hits[h] & 0xFF));
      std::sort(offsets.begin(), offsets.end());
      // Support is the number of distinct offsets, so one word that hits several close places
      // counts once. A group needs two offsets to go on.
      offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
      const int64_t diagonal = diagonal_of(hits[begin]);
      const int64_t q0 = static_cast<int64_t>(hits[begin] & 0xFF);
      begin = end;
      if (offsets.size() < 2) continue;
      const int64_t p = std::max<int64_t>(diagonal + q0, 0);
      // Finds the first exon that starts after p and steps back one, which needs the exons sorted
      // by text offset. With offsets 0, 101 and 250, a p of 120 gives ordinal 1.
      auto after = std::upper_bound(index.merged_exons.begin(), index.merged_exons.end(), p,
                                    [](int64_t t, const MergedExon& exon) { return t < int64_t{exon.text_offset}; });
      const size_t ordinal = after == index.merged_exons.begin() ? 0 : static_cast<size_t>(after - index.merged_exons.begin()) - 1;
      const MergedExon& exon = index.merged_exons[ordinal];
      // Orientation 1 is kept on plus genes and orientation 0 on minus genes, so the part has to
      // read along the gene's own strand. Hits in the opposite direction are dropped before the
      // costly extension.
      if (index.gene_plus(exon.gene) != (orientation == 1)) continue;
      // Drops a position past the exon's last base; stepping back from the next exon does not
      // prove that p lies inside this one.
      if (p >= int64_t{exon.text_offset} + (exon.end - exon.start) + 1) continue;
      candidates.push_back({offsets.size(), diagonal, ordinal});
    }
    // Most distinct offsets first, then the lower diagonal, so the cut to 24 drops the weakest
    // groups and the outcome is the same on each run.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
      if (x.seeds != y.seeds) return x.seeds > y.seeds;
      return x.diagonal < y.diagonal;
    });
    if (candidates.size() > kMaxMemberCandidates) candidates.resize(kMaxMemberCandidates);

    for (const Candidate& candidate : candidates) {
      const MergedExon& exon = index.merged_exons[candidate.exon];
      const int64_t ts = exon.text_offset;
      const int64_t te = ts + (exon.end - exon.start);
      const int64_t d = candidate.diagonal;
      int64_t first = 0;
      int64_t last = 0;  // inclusive
      // The side where the part begins gets the small slack and the far side gets room for indels,
      // both clamped to the exon. With length 40, slack 5 and diagonal 1000, orientation 1 takes
      // 995 to 1057 and orientation 0 takes 982 to 1044.
      if (orientation) {
        first = std::max(d - slack, ts);
        last = std::min(d + length + 2 * slack + 8, te + 1) - 1;
      } else {
        first = std::max(d - 2 * slack - 8, ts);
        last = std::min(d + length - 1 + slack, te);
      }
      if (last < first) continue;
      std::string target = index.exon_text.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      // Turning the target rather than the part keeps the extension's a coordinates on the bases
      // as given. The b coordinates then count down from the last text position, which the
      // conversion to genome positions has to undo.
      if (!orientation) target = reverse_complement_bases(target);
      const ExtensionResult extension =
          extend_alignment(bases, target, 2 * params.shift_slack, 2 * params.shift_slack + 8);
      if (extension.score < static_cast<int32_t>(params.min_score_boundary) || extension.b_end <= extension.b_start) {
        continue;
      }
      MemberPlacement placement;
      const int64_t b_start = static_cast<int64_t>(extension.b_start);
      const int64_t b_end = static_cast<int64_t>(extension.b_end);
      if (orientation) {
        placement.genome_start = exon.start + (first + b_start - ts);
        placement.genome_end = exon.start + (first + b_end - 1 - ts);
      } else {
        // b_end is exclusive and counts back from the last position: with last 1044 and b 5 to 45,
        // the text span is 1000 to 1039. The start therefore comes from b_end and the end from
        // b_start.
        placement.genome_start = exon.start + (last - b_end + 1 - ts);
        placement.genome_end = exon.start + (last - b_start - ts);
      }
      placement.match_start = extension.a_start;
      placement.match_end = extension.a_end;
      placement.gene = exon.gene;
      placement.chromosome = exon.chromosome;
      placement.score = extension.score;
      placement.orientation = orientation;
      placements.push_back(placement);
    }
  }
  return placements;
}

// Searches every member of a class, sums the best scores per gene, and names the class only if the
// leading gene passes all the tests. Each member that fits that gene is then checked alone for a
// copy or an own-locus match before its segment is replaced. A class with one member is passed
// over, since its reads cannot back each other.
void resolve_floor_classes(const ClassJob& context, FloorClasses& classes) {
  const PlacementParams& params = context.params;
  const int32_t minimum = static_cast<int32_t>(params.min_score_boundary);
  for (auto& [key, members] : classes) {
    const size_t n = members.size();
    if (n < 2) continue;
    const std::vector<ContainingGene> containing =
        containing_genes(context.index, context.chromosome, members.front().end_position);

    std::vector<std::vector<MemberPlacement>> found(n);
    std::vector<std::map<uint32_t, MemberPlacement>> best(n);
    std::vector<GeneTally> tallies;
    std::map<uint32_t, size_t> tally_of;
    for (size_t m = 0; m < n; ++m) {
      found[m] = search_member_part(members[m].bases, context.index, params);
      best[m] = best_per_gene(found[m]);
      for (const auto& [gene, placement] : best[m]) {
        // The map holds positions in tallies, so that vector has to keep its order of first
        // appearance.
        auto [slot, fresh] = tally_of.emplace(gene, tallies.size());
        if (fresh) {
          tallies.push_back({gene, placement.genome_start, placement.genome_end, placement.chromosome, 0});
        }
        tallies[slot->second].sum += placement.score;
      }
    }
    if (tallies.empty()) continue;
    // A copy is sorted because sorting tallies itself would break the positions in tally_of. The
    // reference to the top entry also needs ranked left unchanged from here on.
    std::vector<GeneTally> ranked = tallies;
    std::stable_sort(ranked.begin(), ranked.end(), [](const GeneTally& x, const GeneTally& y) {
      if (x.sum != y.sum) return x.sum > y.sum;
      return x.gene > y.gene;
    });
    const GeneTally& top = ranked.front();
    const int32_t best_sum = top.sum;
    int32_t runner_up = 0;
    // The order is descending, so the first gene clear of the winner is its strongest rival. With
    // sums 180, 170 (overlapping) and 90, the runner-up is 90; with no such gene it stays 0.
    for (size_t i = 1; i < ranked.size(); ++i) {
      if (!tallies_overlap(ranked[i], top)) {
        runner_up = ranked[i].sum;
        break;
      }
    }
    size_t fitting = 0;
    for (size_t m = 0; m < n; ++m) {
      auto on_best = best[m].find(top.gene);
      if (on_best != best[m].end() && on_best->second.score >= minimum) ++fitting;
    }
    size_t repeat_genes = 0;
    for (size_t i = 1; i < ranked.size(); ++i) {
      // Six tenths in whole numbers: against a best sum of 200, a sum of 120 counts and 119 does
      // not.
      if (int64_t{10} * ranked[i].sum >= int64_t{6} * best_sum && !tallies_overlap(ranked[i], top)) ++repeat_genes;
    }
    // The lead required grows with the class, 10 per read but at least 30: two reads need 30, five
    // need 50. A lead equal to the requirement passes.
    const int64_t needed = std::max<int64_t>(10 * static_cast<int64_t>(n), 30);
    const bool own_best = std::any_of(containing.begin(), containing.end(),
                                      [&](const ContainingGene& gene) { return gene.gene == top.gene; });
    // A gene at the confident alignment's end blocks the name even when it is not the winner, if
    // its sum is within 30 of the best. The part may then simply belong to the aligned gene.
    const bool own_close = std::any_of(containing.begin(), containing.end(), [&](const ContainingGene& gene) {
      auto tally = tally_of.find(gene.gene);
      return tally != tally_of.end() && int64_t{tallies[tally->second].sum} >= int64_t{best_sum} - 30;
    });
    // The first reason that holds is the one logged, and any reason leaves the whole class
    // unplaced. A null pointer means the class is named.
    const char* reason = nullptr;
    if (own_best || own_close) {
      reason = "the confident alignment's own gene fits as well";
    } else if (repeat_genes >= 3) {
      reason = "a repeat: three other genes fit it six tenths as well";
    } else if (int64_t{best_sum} - runner_up < needed) {
      reason = "another gene scores alike over the reads";
    } else if (fitting < 2) {
      reason = "too few reads fit it";
    }
    const bool named = reason == nullptr;
    if (context.trace_prefix && log_enabled(LogLevel::Info)) {
      for (const FloorPart& member : members) {
        if (!begins_with(member.read_name, context.trace_prefix)) continue;
        log_info(
            "[Place trace] {} {} end at {}:{}: a part below the mapping-quality floor, {} reads at this end, best {} {} "
            "over the reads, runner-up {}: {}",
            member.read_name, key.first ? "high" : "low", context.chromosome, member.end_position, n,
            gene_name(context, top.gene), best_sum, runner_up, named ? "named by the class" : reason);
      }
    }
    if (!named) continue;

    std::vector<uint32_t> unmasked;
    for (const ContainingGene& gene : containing) unmasked.push_back(gene.gene);
    for (size_t m = 0; m < n; ++m) {
      const FloorPart& member = members[m];
      auto on_best = best[m].find(top.gene);
      // A member without a placement on the winning gene gets no part, though it still counts in
      // the class size and may have added to other sums.
      if (on_best == best[m].end() || on_best->second.score < minimum) continue;
      const MemberPlacement& placement = on_best->second;
      const bool traced = begins_with(member.read_name, context.trace_prefix) && log_enabled(LogLevel::Info);

      bool copy = false;
      if ((placement.orientation == 1) == (member.in_right_clip == 1)) {
        std::string before = member.flank;
        if (placement.orientation == 1) {
          std::reverse(before.begin(), before.end());
        } else {
          // Complementing without reversing equals the reverse complement read backwards: GATT
          // gives CTAA, and its reverse complement AATC reversed is CTAA too.
          complement_in_place(before);
        }
        // The length limit guards only the two exon searches; the genome test below still runs on
        // shorter flanks.
        if (before.size() >= params.min_part_length) {
          copy = search_boundary_windows(context.index, before, false, {}, true, top.gene, params,
                                         context.job.boundary_hits)
                     .verdict == SearchVerdict::Placed;
          if (!copy) {
            copy = search_inside_exons(context.index, before, false, {}, true, top.gene, params,
                                       context.job.exon_hits)
                       .verdict == SearchVerdict::Placed;
          }
        }
        // The last and broadest copy test, run when the exon searches found nothing. The member's
        // placement is repacked as a one-block hit because the test takes a PieceHit.
        if (!copy && context.genome != nullptr) {
          PieceHit hit;
          hit.blocks = {{placement.genome_start, placement.genome_end}};
          hit.match_start = placement.match_start;
          hit.match_end = placement.match_end;
          hit.score = placement.score;
          hit.gene = placement.gene;
          hit.chromosome = placement.chromosome;
          hit.plus_strand = placement.orientation;
          copy = genome_beside_test(context.index.chromosome_names, *context.genome, before, true, hit, params,
                                    &context.job.genome_failures);
        }
      }
      if (copy) {
        if (traced) {
          log_info(
              "[Place trace] {} the read's bases before the part named {} by its class continue there too: the read "
              "lies on a copy of one gene",
              member.read_name, gene_name(context, top.gene));
        }
        continue;
      }
      if (context.genome != nullptr &&
          own_locus_test(context.index, *context.genome, context.chromosome, member.end_position, key.first == 1,
                         member.reverse ? 0 : 1, member.bases, unmasked, placement.score, params,
                         &context.job.genome_failures)) {
        if (traced) {
          log_info(
              "[Place trace] {} the part named {} by its class lies in the genome beside the confident alignment too: "
              "the aligned gene's own",
              member.read_name, gene_name(context, top.gene));
        }
        continue;
      }
      ChimericSegment part;
      part.read_name = member.read_name;
      part.dataset = std::string(context.dataset);
      part.chromosome = context.index.chromosome_names[placement.chromosome];
      part.ref_start = placement.genome_start;
      part.ref_end = placement.genome_end;
      const int64_t start = static_cast<int64_t>(member.part_start + placement.match_start);
      const int64_t end = static_cast<int64_t>(member.part_start + placement.match_end);
      const int64_t read_length = static_cast<int64_t>(member.read_length);
      // Reverse reads count from the other end, so start and end swap roles: with read length 150,
      // 100 to 140 becomes 10 to 50.
      part.query_start = static_cast<int32_t>(member.reverse ? read_length - end : start);
      part.query_end = static_cast<int32_t>(member.reverse ? read_length - start : end);
      part.read_length = static_cast<int32_t>(read_length);
      // Support is the whole class, including members that did not fit the gene or were dropped as
      // copies.
      part.support = static_cast<uint32_t>(n);
      // The lead beyond what was required, plus one unit. With sums 300 and 230 over five reads it
      // is 300 - 280 = 20 plus the unit; the earlier test keeps it from falling below one unit.
      part.margin = static_cast<int32_t>(int64_t{best_sum} - (runner_up + needed) + params.score_unit);
      part.reverse = placement.orientation == member.reverse;
      part.supplementary = true;
      part.placed = true;
      part.mapq = 60;
      const ChimericSegment& replaced = context.run_segments[member.segment_index];
      // Records the read and query range of the segment being replaced, next to the new part. The
      // range comes from the original segment because the placed part usually covers a different
      // one.
      context.output.superseded.push_back(
          {std::string(context.dataset), member.read_name, replaced.query_start, replaced.query_end});
      context.output.parts.push_back(std::move(part));
      count_stat(placement_stats().class_parts);
    }
  }
  // The classes are consumed, so a second call with the same object would add nothing.
  classes.clear();
}

}  // namespace quilvane
