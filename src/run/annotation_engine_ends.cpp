// The run's end stages: CAGE peaks, the poly(A) requirement and the start
// mode decided from the reads, end hints, clustering with the read join, the
// full-length filter with 3' confirmation, the abundance recount, end
// variants and the pruning of clusters that no kept read joins.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "index/annotation_hypergraph.h"
#include "run/annotation_engine.h"

namespace quilvane {

namespace {

// A zero whole is raised to 1 before the division, so an empty run or an empty read group prints
// 0% instead of dividing by zero.
double percent(uint64_t part, uint64_t whole) {
  return 100.0 * static_cast<double>(part) / static_cast<double>(std::max<uint64_t>(whole, 1));
}

// Either kind of evidence is enough. A stored tail length of 0 does not settle the matter, because
// the soft clip is still looked at; confirm_three_prime_ends is stricter and lets a stored length
// decide alone.
bool has_tail(const CompactRead& read) {
  return (read.polya_length() && *read.polya_length() > 0) || (read.polya_softclip() && *read.polya_softclip() > 0);
}

// The hint sets and GroupEntry name a read by its position in the run's read list, held in 32
// bits. The list must therefore keep its order while hints are in use, and stay below 2^32 reads.
uint32_t read_position(size_t i) { return static_cast<uint32_t>(i); }

// Vertex id -> position over every chromosome of the index.
IntMap<int64_t> vertex_position_map(const AnnotationIndex& index) {
  IntMap<int64_t> positions;
  for (const auto& [chromosome, list] : index.vertex_positions)
    for (const VertexPosition& vertex : list) positions.emplace(vertex.vertex_id, vertex.position);
  return positions;
}

// The modal end of a list: the position with most entries; ties go to the
// smallest position, or the largest with `largest_on_tie`. Also tells
// whether any position repeats.
struct Mode {
  int64_t position = 0;
  // Stays 0 for an empty list. A count of 1 means that no position repeats, which the modal-end
  // filter takes as having no modal end.
  uint64_t count = 0;
};
// The list is taken by value because it gets sorted here; callers keep their own order and can go
// on using their vector.
Mode modal_position(std::vector<int64_t> positions, bool largest_on_tie) {
  std::sort(positions.begin(), positions.end());
  Mode best;
  for (size_t i = 0; i < positions.size();) {
    size_t j = i;
    while (j < positions.size() && positions[j] == positions[i]) ++j;
    const uint64_t count = j - i;
    // Runs of equal positions come in ascending order, so replacing on a strictly higher count
    // keeps the smallest of tied positions, and replacing on an equal count moves on to the
    // largest. For 100, 100, 105, 105 the result is 100, or 105 with largest_on_tie, with a count
    // of 2 either way.
    if (count > best.count || (count == best.count && largest_on_tie)) best = Mode{positions[i], count};
    i = j;
  }
  return best;
}

// One read's ends as the degradation stages see them: five_prime is the read's start_pos,
// three_prime its end_pos, and read its position in the run's list.
struct GroupEntry {
  int64_t five_prime = 0;
  uint32_t read = 0;
  int64_t three_prime = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Poly(A) and start modes
// ---------------------------------------------------------------------------

uint64_t count_tail_evidence(std::span<const CompactRead> reads) {
  uint64_t count = 0;
  for (const CompactRead& read : reads) count += has_tail(read) ? 1 : 0;
  return count;
}

std::pair<uint64_t, uint64_t> count_spliced_tailed(std::span<const CompactRead> reads) {
  uint64_t spliced = 0, tailed = 0;
  for (const CompactRead& read : reads) {
    // Single-exon reads count in neither figure, so tailed can't exceed spliced and the two can be
    // compared directly in decide_end_run_modes.
    if (read.n_exons() <= 1) continue;
    ++spliced;
    if (has_tail(read)) ++tailed;
  }
  return {spliced, tailed};
}

// Two thresholds on the tailed share of spliced reads. Of 1000 spliced reads, 50 tailed set
// neither flag, 500 set both, and 950 set tails_present alone, since tails on nearly every read no
// longer tell reads apart. Without spliced reads both flags stay false.
EndRunModes decide_end_run_modes(uint64_t spliced, uint64_t tailed) {
  EndRunModes modes;
  modes.tails_present = spliced > 0 && static_cast<double>(tailed) >= 0.1 * static_cast<double>(spliced);
  modes.tss_needs_tail = modes.tails_present && static_cast<double>(tailed) <= 0.9 * static_cast<double>(spliced);
  return modes;
}

// Collects the 5' ends per chromosome and strand. Each transcript of the table is looked up in the
// interval trees at its lower coordinate, because the strand is read from the span found there.
AnnotatedStarts annotated_start_positions(const AnnotationIndex& index) {
  AnnotatedStarts starts;
  // The strand is the one the index's transcript intervals carry.
  for (const auto& [key, transcript] : index.transcript_table) {
    // The table's start and end may come in either order, while the spans are compared by their
    // low end.
    const int64_t lo = std::min(transcript.start_pos, transcript.end_pos);
    index.transcript_trees.visit(transcript.chromosome, lo, lo, [&](const TranscriptSpan& span) {
      // The query point may lie in spans of other transcripts too, so a span is taken only if both
      // its id and its low end match.
      if (span.transcript_id != transcript.transcript_id || span.lo != lo) return;
      // A minus-strand transcript begins at its high coordinate: a span from 1000 to 5000 gives
      // 5000 on the minus strand and 1000 on the plus strand.
      starts[strand_key(span.chromosome, span.minus ? 1 : 0)].push_back(span.minus ? span.hi : span.lo);
    });
  }
  // near_annotated_start runs a binary search on these lists, so they have to be sorted before
  // they are returned. Repeated positions are left in, which doesn't affect that search.
  for (auto& [key, list] : starts) std::sort(list.begin(), list.end());
  return starts;
}

// Tells whether an annotated start of the read's chromosome and strand lies within 25 bases of its
// 5' end, both limits included. The lists must be sorted as annotated_start_positions leaves them.
bool near_annotated_start(const AnnotatedStarts& starts, const CompactRead& read) {
  auto found = starts.find(strand_key(*read.chromosome(), read.strand()));
  if (found == starts.end()) return false;
  const std::vector<int64_t>& list = found->second;
  // The first start at or above the lower limit is the only one to test: if it lies past the upper
  // limit, so do all later ones. For a read starting at 1010 and starts 900 and 1030, the search
  // from 985 finds 1030, which is within 1035.
  auto hit = std::lower_bound(list.begin(), list.end(), read.start_pos() - 25);
  return hit != list.end() && *hit <= read.start_pos() + 25;
}

// ---------------------------------------------------------------------------
// End hints
// ---------------------------------------------------------------------------

EndHints compute_end_hints(const EngineState& engine, std::span<const CompactRead> reads,
                           const ClusteringConfig& config, TerminalExonFigures terminal_exons) {
  const AnnotationIndex& index = *engine.index;
  const int64_t annotated_base = index.annotated_id_counters.transcripts;
  // Transcript ids up to the index's transcript counter count as annotated, and higher ids as
  // novel.
  auto annotated = [&](int64_t id) { return id <= annotated_base; };
  EndHints hints;

  // 1. Annotated 3' ends per (chromosome, strand), sorted and distinct.
  const int64_t window = config.annotated_tes_polya_window;
  TextMap<std::vector<int64_t>> annotated_tes;
  if (window > 0) {
    for (const HypergraphEntry& entry : index.hypergraph.entries) {
      if (!entry.hyperedge || entry.hyperedge->positions.empty()) continue;
      // The last position of the hyperedge serves as the 3' end on both strands, so this relies on
      // positions running from 5' to 3'.
      annotated_tes[strand_key(entry.transcript.chromosome, entry.hyperedge->minus ? 1 : 0)].push_back(
          entry.hyperedge->positions.back());
    }
    for (auto& [key, list] : annotated_tes) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }

  // 2. Per-read hints.
  uint64_t kept_at_annotated_tes = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    const CompactRead& read = reads[i];
    // An internal-priming call is dropped when the read ends close to an annotated 3' end, where a
    // real end is expected. With a window of 20, a read ending at 5000 is spared by an annotated
    // end anywhere from 4980 to 5020.
    if (read.is_internal_priming()) {
      bool at_annotated_end = false;
      if (!annotated_tes.empty()) {
        auto list = annotated_tes.find(strand_key(*read.chromosome(), read.strand()));
        if (list != annotated_tes.end()) {
          auto hit = std::lower_bound(list->second.begin(), list->second.end(), read.end_pos() - window);
          at_annotated_end = hit != list->second.end() && *hit <= read.end_pos() + window;
        }
      }
      if (at_annotated_end)
        ++kept_at_annotated_tes;
      else
        hints.internal_priming.insert(read_position(i));
    }
    // Bits 2 and 4 count as truncation only together with bit 1, and one read can enter both sets.
    // Bit 8, the bypass, is tested on its own.
    if ((read.hint_flags & 1) != 0) {
      if ((read.hint_flags & 2) != 0) hints.three_prime_truncated.insert(read_position(i));
      if ((read.hint_flags & 4) != 0) hints.five_prime_truncated.insert(read_position(i));
    }
    if ((read.hint_flags & 8) != 0) hints.known_bypass.insert(read_position(i));
  }

  // 3. Lines. The terminal-exon figures are this run's own.
  if (engine.config.terminal_exon_rescue)
    eprintln("[Quilvane] Terminal exons placed from soft clips: {} reads at the low genomic end, {} at the high end",
             terminal_exons.low_end, terminal_exons.high_end);
  eprintln("[Quilvane] Filter hints: {} internal-priming ({} more at an annotated TES kept), {} 5prime-truncated "
           "(TSS-excluded), {} 3prime-truncated (TES-excluded), {} Known/FSM (zombie-bypass)",
           hints.internal_priming.count, kept_at_annotated_tes, hints.five_prime_truncated.count,
           hints.three_prime_truncated.count, hints.known_bypass.count);
  // With the degradation filter off, both degraded sets stay empty, while the priming, truncation
  // and bypass hints gathered so far are still returned.
  if (!config.filter_degraded_reads) return hints;

  // 4. Transcript groups, leaving out incomplete matches of annotated
  // transcripts: the entries sorted by transcript, list order within one.
  std::vector<std::pair<int64_t, uint32_t>> order;
  for (size_t i = 0; i < reads.size(); ++i) {
    const CompactRead& read = reads[i];
    // A read with bit 1 set is left out only if its transcript is annotated; the same kind of read
    // on a novel transcript stays in its group.
    if ((read.hint_flags & 1) == 0 || !annotated(read.transcript_id))
      order.emplace_back(read.transcript_id, read_position(i));
  }
  std::sort(order.begin(), order.end());
  std::vector<GroupEntry> entries_of_all(order.size());
  // The spans point into entries_of_all, and the Dispersion records of stage 2 copy those spans.
  // That vector must not be resized or freed before stage 2 is done.
  std::vector<std::pair<int64_t, std::span<const GroupEntry>>> groups;  // (transcript, its entries)
  for (size_t k = 0; k < order.size(); ++k) {
    const CompactRead& read = reads[order[k].second];
    entries_of_all[k] = GroupEntry{read.start_pos(), order[k].second, read.end_pos()};
  }
  for (size_t k = 0; k < order.size();) {
    size_t j = k;
    while (j < order.size() && order[j].first == order[k].first) ++j;
    groups.emplace_back(order[k].first, std::span<const GroupEntry>(entries_of_all.data() + k, j - k));
    k = j;
  }
  order = decltype(order)();  // its room too

  // 5. Annotated (5', 3') ends of the annotated transcripts.
  IntMap<std::pair<int64_t, int64_t>> annotated_ends;
  // With this setting off the map stays empty, so no group finds reference ends below and the
  // exemption never applies.
  if (config.known_ends_not_degraded) {
    const IntMap<int64_t> positions = vertex_position_map(index);
    for (const auto& [key, transcript] : index.transcript_table) {
      auto start = positions.find(transcript.start_vertex);
      auto end = positions.find(transcript.end_vertex);
      // Both vertices must have a position. A transcript with one of them absent gets no entry and
      // so no exemption at either end.
      if (start != positions.end() && end != positions.end())
        annotated_ends[transcript.transcript_id] = {start->second, end->second};
    }
  }

  // 6. Modal-end filter, one transcript group per task; the flags are
  // gathered per group and inserted in group order.
  const int64_t tolerance = config.degradation_tolerance;
  const int64_t reference_window = config.reference_end_window;
  // What one transcript group yields. Tasks write their findings here rather than into the shared
  // hint sets, which are filled later from a single thread.
  struct ModalResult {
    bool scanned = false, no_modal = false;
    uint64_t kept_5p = 0, kept_3p = 0, subclusters_5p = 0, rescued_5p = 0, subclusters_3p = 0, rescued_3p = 0;
    std::vector<uint32_t> flagged_5p, flagged_3p;
  };
  std::vector<ModalResult> modal(groups.size());
  // Each task writes just the slots modal[g] of its own range and reads the other shared data, so
  // no lock is needed. The two scratch vectors belong to the task and are reused from group to
  // group.
  global_pool().parallel_for(0, groups.size(), 512, [&](size_t begin, size_t end) {
    std::vector<int64_t> fives, threes;
    for (size_t g = begin; g < end; ++g) {
      const auto& [transcript_id, entries] = groups[g];
      ModalResult& result = modal[g];
      // Groups of one or two reads are neither scanned nor flagged, and they don't count as
      // skipped for having no modal end.
      if (entries.size() < 3) continue;
      result.scanned = true;
      fives.clear();
      threes.clear();
      for (const GroupEntry& entry : entries) {
        fives.push_back(entry.five_prime);
        threes.push_back(entry.three_prime);
      }
      const Mode mode_5p = modal_position(fives, false);
      const Mode mode_3p = modal_position(threes, true);
      // The group is given up only when no position repeats at either end. If one end has a
      // repeated position, both ends are tested against their modes.
      if (mode_5p.count <= 1 && mode_3p.count <= 1) {
        result.no_modal = true;
        continue;
      }
      auto ends = annotated_ends.find(transcript_id);
      const bool has_ends = ends != annotated_ends.end();
      std::vector<std::pair<uint32_t, int64_t>> candidates_5p, candidates_3p;
      for (const GroupEntry& entry : entries) {
        // The distance must exceed the tolerance. With a mode of 1000 and a tolerance of 10, an
        // end at 1010 passes and one at 1011 becomes a candidate, unless the annotated end lies
        // within the reference window; then it is counted as kept instead.
        if (std::llabs(entry.five_prime - mode_5p.position) > tolerance) {
          if (has_ends && std::llabs(ends->second.first - entry.five_prime) <= reference_window)
            ++result.kept_5p;
          else
            candidates_5p.emplace_back(entry.read, entry.five_prime);
        }
        if (std::llabs(entry.three_prime - mode_3p.position) > tolerance) {
          if (has_ends && std::llabs(ends->second.second - entry.three_prime) <= reference_window)
            ++result.kept_3p;
          else
            candidates_3p.emplace_back(entry.read, entry.three_prime);
        }
      }
      // Turns the candidates of one end into flags. Candidates that find_end_subclusters returns
      // as members of a subcluster are spared, on the view that several reads agreeing on an end
      // mark a real one; the others are flagged.
      auto flag = [](std::vector<std::pair<uint32_t, int64_t>> candidates, std::vector<uint32_t>& flagged,
                     uint64_t& subclusters, uint64_t& rescued) {
        if (candidates.empty()) return;
        // The read positions are copied out first because the candidate list is moved into the
        // call below and can't be used after it.
        std::vector<uint32_t> reads_of;
        reads_of.reserve(candidates.size());
        for (const auto& candidate : candidates) reads_of.push_back(candidate.first);
        const EndSubclusters found = find_end_subclusters(std::move(candidates));
        subclusters += found.subclusters;
        rescued += found.members;
        // The binary search needs found.reads in ascending order.
        for (uint32_t read : reads_of)
          if (!std::binary_search(found.reads.begin(), found.reads.end(), read)) flagged.push_back(read);
      };
      flag(std::move(candidates_5p), result.flagged_5p, result.subclusters_5p, result.rescued_5p);
      flag(std::move(candidates_3p), result.flagged_3p, result.subclusters_3p, result.rescued_3p);
    }
  });
  uint64_t scanned = 0, no_modal = 0, flagged_5p = 0, flagged_3p = 0, kept_5p = 0, kept_3p = 0;
  uint64_t subclusters_5p = 0, rescued_5p = 0, subclusters_3p = 0, rescued_3p = 0;
  // Results are merged by one thread in group order, so the hint sets receive the same insertions
  // in the same order however the tasks were scheduled.
  for (const ModalResult& result : modal) {
    scanned += result.scanned ? 1 : 0;
    no_modal += result.no_modal ? 1 : 0;
    kept_5p += result.kept_5p;
    kept_3p += result.kept_3p;
    subclusters_5p += result.subclusters_5p;
    rescued_5p += result.rescued_5p;
    subclusters_3p += result.subclusters_3p;
    rescued_3p += result.rescued_3p;
    for (uint32_t read : result.flagged_5p) hints.is_degraded_5p.insert(read);
    for (uint32_t read : result.flagged_3p) hints.is_degraded_3p.insert(read);
    flagged_5p += result.flagged_5p.size();
    flagged_3p += result.flagged_3p.size();
  }
  modal = decltype(modal)();
  eprintln("[Quilvane] Degradation filter (tolerance={}bp): {} transcripts scanned, {} skipped for having no modal "
           "end, {} reads flagged 5'-degraded, {} reads flagged 3'-degraded",
           tolerance, scanned, no_modal, flagged_5p, flagged_3p);
  // The gap and the minimum shown here are literals of this message, not values obtained from
  // find_end_subclusters, so they don't follow a change made there.
  eprintln("[Quilvane]   Sub-cluster rescue (gap≤{}bp, min≥{} reads): {} 5'-subclusters rescued {} reads, {} "
           "3'-subclusters rescued {} reads",
           2, 3, subclusters_5p, rescued_5p, subclusters_3p, rescued_3p);
  if (config.known_ends_not_degraded)
    eprintln("[Quilvane]   Annotated-end exemption (window {} bp): {} reads kept at 5', {} at 3'", reference_window,
             kept_5p, kept_3p);

  // 7. Stage 2: 5' ends of a novel transcript inside the body of a larger
  // transcript of its gene.
  IntMap<int64_t> gene_of;
  // If reads of one transcript name different genes, the gene of the first read in the list
  // stands.
  for (const CompactRead& read : reads) gene_of.try_emplace(read.transcript_id, read.gene_id);
  // Here a transcript is annotated if the index's table holds it; the grouping in step 4 goes by
  // the id counter instead.
  std::unordered_set<int64_t> annotated_ids;
  for (const auto& [key, transcript] : index.transcript_table) annotated_ids.insert(transcript.transcript_id);
  // Spread and modal ends of one transcript group. The entries are a view into entries_of_all, not
  // a copy.
  struct Dispersion {
    int64_t transcript_id = 0;
    int64_t modal_5p = 0;
    int64_t modal_3p = 0;
    double iqr = 0.0;
    std::span<const GroupEntry> entries;
  };
  // One slot per group lets the tasks write without a lock. A slot stays empty for a group of
  // fewer than five reads.
  std::vector<std::optional<Dispersion>> dispersions(groups.size());
  global_pool().parallel_for(0, groups.size(), 512, [&](size_t begin, size_t end) {
    std::vector<int64_t> fives, threes;
    for (size_t g = begin; g < end; ++g) {
      const auto& [transcript_id, entries] = groups[g];
      if (entries.size() < 5) continue;
      fives.clear();
      threes.clear();
      for (const GroupEntry& entry : entries) {
        fives.push_back(entry.five_prime);
        threes.push_back(entry.three_prime);
      }
      std::sort(fives.begin(), fives.end());
      const size_t n = fives.size();
      // The quartiles are picked by integer index without interpolation. For five ends 100, 110,
      // 200, 300, 400 the indexes are 3 and 1, giving 300 - 110 = 190.
      const double iqr = static_cast<double>(fives[3 * n / 4] - fives[n / 4]);
      dispersions[g] = Dispersion{transcript_id, modal_position(fives, false).position,
                                  modal_position(threes, true).position, iqr, entries};
    }
  });
  // An ordered map, so that genes are visited by ascending id and the flags go in the same order
  // on each run.
  std::map<int64_t, std::vector<Dispersion>> by_gene;
  for (std::optional<Dispersion>& dispersion : dispersions)
    if (dispersion) by_gene[gene_of[dispersion->transcript_id]].push_back(*dispersion);
  dispersions = decltype(dispersions)();
  uint64_t stage2_transcripts = 0, stage2_reads = 0;
  for (auto& [gene, list] : by_gene) {
    std::sort(list.begin(), list.end(), [](const Dispersion& a, const Dispersion& b) {
      if (a.entries.size() != b.entries.size()) return a.entries.size() > b.entries.size();
      return a.transcript_id < b.transcript_id;
    });
    for (const Dispersion& t : list) {
      // Only novel transcripts whose 5' ends spread over more than 50 bases are judged, though
      // annotated ones still serve as the larger transcript in the inner loop.
      if (annotated_ids.count(t.transcript_id) != 0 || !(t.iqr > 50.0)) continue;
      // A set, because one read can lie inside the body of several larger transcripts. Counting it
      // once keeps the share below from exceeding 1.
      std::unordered_set<uint32_t> inside;
      for (const Dispersion& u : list) {
        // Larger means having more reads, not being longer. A strict comparison also stops a
        // transcript from being compared with itself or with one of equal size.
        if (u.entries.size() <= t.entries.size()) continue;
        // The modal ends are ordered by coordinate, so the body is right whichever of the two ends
        // is the higher one.
        const int64_t low = std::min(u.modal_5p, u.modal_3p);
        const int64_t high = std::max(u.modal_5p, u.modal_3p);
        // The test below cuts 50 bases off both ends of the body, so a short body would leave
        // little to lie in. With modal ends at 1000 and 3000, a 5' end from 1051 to 2949 counts as
        // inside.
        if (high - low < 200) continue;
        for (const GroupEntry& entry : t.entries)
          if (low + 50 < entry.five_prime && entry.five_prime < high - 50) inside.insert(entry.read);
      }
      // At least half of the transcript's reads must start inside larger bodies: 3 of 6 is enough,
      // 2 of 6 is not. Then the inside reads are flagged and the rest of the transcript is left
      // alone.
      if (static_cast<double>(inside.size()) / static_cast<double>(t.entries.size()) >= 0.5) {
        for (uint32_t read : inside) hints.is_degraded_5p.insert(read);
        // Counts the reads of this stage even if the modal-end filter has flagged them already, so
        // the figures of the stages can overlap.
        stage2_reads += inside.size();
        ++stage2_transcripts;
      }
    }
  }
  if (stage2_reads != 0)
    eprintln("[Quilvane] 5' Body-overlap filter (IQR>{}bp, novel only): {} tx, {} reads flagged", 50,
             stage2_transcripts, stage2_reads);

  // 8. Stage 3: ISM-suffix reads of a gene whose 5' ends scatter.
  IntMap<std::vector<std::pair<uint32_t, int64_t>>> suffix_reads;
  for (size_t i = 0; i < reads.size(); ++i) {
    const CompactRead& read = reads[i];
    // Bits 1 and 4 must both be set, so flags 5 and 7 pass and 4 does not. Grouping is by gene,
    // which brings in the reads of annotated transcripts that step 4 left out. A start of 0 is not
    // used.
    if ((read.hint_flags & 5) == 5 && read.start_pos() != 0)
      suffix_reads[read.gene_id].emplace_back(read_position(i), read.start_pos());
  }
  uint64_t stage3_genes = 0, stage3_reads = 0;
  for (const auto& [gene, entries] : suffix_reads) {
    if (entries.size() < 5) continue;
    std::vector<int64_t> fives;
    for (const auto& entry : entries) fives.push_back(entry.second);
    const int64_t mode = modal_position(fives, false).position;
    uint64_t at_mode = 0;
    // At the mode means within 5 bases of it on either side.
    for (int64_t p : fives) at_mode += std::llabs(p - mode) < 6 ? 1 : 0;
    // With 10 suffix reads, 2 near the mode give 0.2 and the gene is flagged, while 3 give exactly
    // 0.3 and it is not. Flagging takes in all suffix reads of the gene, those at the mode
    // included.
    if (static_cast<double>(at_mode) / static_cast<double>(entries.size()) < 0.3) {
      for (const auto& entry : entries) hints.is_degraded_5p.insert(entry.first);
      stage3_reads += entries.size();
      ++stage3_genes;
    }
  }
  if (stage2_reads != 0 || stage3_reads != 0)
    eprintln("[Quilvane] 5' Dispersion filter: Stage 2 (body-overlap): {} tx, {} reads | Stage 3 (ISM-Suffix): {} "
             "genes, {} reads",
             stage2_transcripts, stage2_reads, stage3_genes, stage3_reads);
  eprintln("[Quilvane] Total degradation hints: {} is_degraded_5p, {} is_degraded_3p", hints.is_degraded_5p.count,
           hints.is_degraded_3p.count);
  return hints;
}

// ---------------------------------------------------------------------------
// 3' confirmation and the full-length filter
// ---------------------------------------------------------------------------

std::unordered_set<int64_t> confirm_three_prime_ends(const EngineState& engine, std::span<const CompactRead> reads,
                                                     std::vector<ReadEndSupport>& end_support,
                                                     const std::unordered_set<int64_t>& full_length_set,
                                                     bool require_polya_tail) {
  // Rescues annotated transcripts whose reads stop short of the start but agree on the 3' end. A
  // first pass counts qualifying reads per transcript and dataset, then the counts decide which
  // transcripts are confirmed, and a last pass marks their qualifying reads as supported in
  // end_support.
  const int64_t annotated_base = engine.index->annotated_id_counters.transcripts;
  std::unordered_set<std::string_view> datasets;
  for (const CompactRead& read : reads) datasets.insert(*read.dataset());
  // One dataset has to confirm alone; with two or more, two must agree.
  const uint64_t required = std::min<uint64_t>(datasets.size(), 2);

  IntMap<std::unordered_map<std::string_view, uint64_t>> counts;
  // Positions of the counted reads, kept because the verdict on a transcript is known only after
  // all reads are counted.
  std::vector<size_t> qualifying;
  for (size_t i = 0; i < reads.size(); ++i) {
    const CompactRead& read = reads[i];
    if (read.transcript_id > annotated_base) continue;
    // A transcript that already has a validated read needs no confirmation, and its reads keep
    // their labels.
    if (full_length_set.count(read.transcript_id) != 0) continue;
    // end_support may be shorter than the read list, so this bound has to be checked before the
    // entry is taken below.
    if (i >= end_support.size() || read.is_internal_priming()) continue;
    const ReadEndSupport& support = end_support[i];
    // Only reads set aside for a degraded 5' end qualify; reads with another label or none are
    // passed over.
    if (!support.label || *support.label != "degraded_5p") continue;
    if (!support.tes_cluster_id) continue;
    const uint8_t flags = read.hint_flags;
    // Known means bit 8, or bits 1, 16 and 128 all together: 145 qualifies, 17 does not.
    const bool known = (flags & 8) != 0 || (flags & (1 | 16 | 128)) == (1 | 16 | 128);
    // Bit 32 without bit 1 bars a read even if it is known, so 40 is rejected and 41 passes.
    // full_length_filter applies the same exclusion.
    if (!known || ((flags & 32) != 0 && (flags & 1) == 0)) continue;
    if (require_polya_tail) {
      // A stored tail length decides alone, so a length of 0 rejects the read whatever its soft
      // clip shows. The soft clip counts only when no length is stored.
      const bool tail =
          read.polya_length() ? *read.polya_length() > 0 : (read.polya_softclip() && *read.polya_softclip() > 0);
      if (!tail) continue;
    }
    ++counts[read.transcript_id][*read.dataset()];
    qualifying.push_back(i);
  }

  std::unordered_set<int64_t> confirmed;
  for (const auto& [transcript_id, per_dataset] : counts) {
    uint64_t enough = 0;
    // A dataset supports the transcript with 3 or more qualifying reads. Counts of 3, 2 and 5 in
    // three datasets give two supporters, which confirms; 5 and 2 in two datasets give one, which
    // does not.
    for (const auto& [dataset, count] : per_dataset) enough += count >= 3 ? 1 : 0;
    if (enough >= required) confirmed.insert(transcript_id);
  }
  uint64_t relabelled = 0;
  for (size_t i : qualifying) {
    if (confirmed.count(reads[i].transcript_id) == 0) continue;
    // Reads of a confirmed transcript that did not qualify keep their label and support. Those
    // that qualified are relabelled even if their own dataset had fewer than 3.
    end_support[i].supported = true;
    end_support[i].label.reset();
    ++relabelled;
  }
  eprintln("[Quilvane] 3' ends confirm {} annotated transcripts that no read reaches the start of ({} reads)",
           confirmed.size(), relabelled);
  return confirmed;
}

// Works per transcript, not per read: one validated read keeps all reads of its transcript,
// unsupported ones included. The result holds one 0 or 1 per read in list order. supported_flags
// needs an entry for each read, and end_support may be changed by the confirmation step.
std::vector<uint8_t> full_length_filter(const EngineState& engine, std::span<const CompactRead> reads,
                                        std::vector<ReadEndSupport>& end_support,
                                        std::span<const uint8_t> supported_flags, const ClusteringConfig& config) {
  // Strict mode judges each read by its own flag and returns before the confirmation step, so
  // end_support stays as it was.
  if (engine.config.strict_full_length) return std::vector<uint8_t>(supported_flags.begin(), supported_flags.end());
  std::unordered_set<int64_t> validated;
  for (size_t i = 0; i < reads.size(); ++i) {
    const uint8_t flags = reads[i].hint_flags;
    // A supported read with bit 32 but not bit 1 can't validate its transcript, yet it is kept if
    // another read does.
    if (supported_flags[i] == 1 && !((flags & 32) != 0 && (flags & 1) == 0)) validated.insert(reads[i].transcript_id);
  }
  // The set built so far goes in so that confirmation skips those transcripts, and the confirmed
  // ids then join it before any read is judged.
  for (int64_t id : confirm_three_prime_ends(engine, reads, end_support, validated, config.require_polya_tail))
    validated.insert(id);
  std::vector<uint8_t> keep(reads.size(), 0);
  for (size_t i = 0; i < reads.size(); ++i) keep[i] = validated.count(reads[i].transcript_id) != 0 ? 1 : 0;
  return keep;
}

// A cluster stays if at least one kept read names its id. Start and end clusters are judged apart,
// so one read can hold a cluster of each kind. The support entries are only read, and entries of
// rejected reads may go on naming an erased cluster.
PruneCounts prune_clusters(std::vector<TssTesCluster>& tss_clusters, std::vector<TssTesCluster>& tes_clusters,
                           std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support) {
  std::unordered_set<int64_t> tss_ids, tes_ids;
  for (size_t i = 0; i < end_support.size() && i < full_length_flags.size(); ++i) {
    if (full_length_flags[i] != 1) continue;
    if (end_support[i].tss_cluster_id) tss_ids.insert(*end_support[i].tss_cluster_id);
    if (end_support[i].tes_cluster_id) tes_ids.insert(*end_support[i].tes_cluster_id);
  }
  PruneCounts counts;
  counts.tss_before = tss_clusters.size();
  counts.tes_before = tes_clusters.size();
  std::erase_if(tss_clusters, [&](const TssTesCluster& c) { return tss_ids.count(c.cluster_id) == 0; });
  std::erase_if(tes_clusters, [&](const TssTesCluster& c) { return tes_ids.count(c.cluster_id) == 0; });
  counts.tss_kept = tss_clusters.size();
  counts.tes_kept = tes_clusters.size();
  return counts;
}

// ---------------------------------------------------------------------------
// The stages in order
// ---------------------------------------------------------------------------

Status run_end_stages(const EngineState& engine, PipelineRun& run) {
  // Peaks, tail rule and start mode come first because the clustering takes their results; the
  // filter then needs the read join, and pruning needs the filter's flags. Of these steps, a
  // failed clustering ends the function with an error.
  const ClusteringConfig& clustering = *engine.clustering;
  std::vector<CompactRead>& reads = run.reads;
  const uint64_t n = reads.size();

  // 1. CAGE peaks.
  if (!clustering.cage_peaks_file) {
    eprintln("[Quilvane] CAGE peaks: not provided (5′ validation by cluster-only)");
  } else {
    // A file that can't be loaded costs the run its peaks but does not stop it: a warning is
    // printed, and clustering gets a null pointer when no peaks are held.
    Result<CagePeaks> peaks = load_cage_peaks(*clustering.cage_peaks_file);
    if (peaks.ok()) {
      eprintln("[Quilvane] CAGE peaks loaded: {} peaks from {}", peaks->peak_count, *clustering.cage_peaks_file);
      run.cage_peaks = std::move(*peaks);
    } else {
      eprintln("[Quilvane] WARNING: Failed to load CAGE peaks from {}: {}", *clustering.cage_peaks_file,
               format_core_error(peaks.error()));
    }
  }

  // 2. The poly(A) requirement; the engine's own setting never changes.
  run.end_config = clustering;
  if (!clustering.require_polya_tail) {
    eprintln("[Quilvane] PolyA tail: optional (no enforcement)");
  } else if (const uint64_t tailed = count_tail_evidence(reads); tailed == 0) {
    eprintln("[Quilvane] PolyA tail: no pt:i tags and no soft-clip polyA detected in any of {} reads — polyA "
             "requirement disabled for this run; 3′ ends will be validated by cluster support alone.",
             run.total_reads);
    // Left on, the requirement would reject the whole run, as no read has a tail to show. Only the
    // run's copy of the settings changes, and the later stages are given that copy.
    run.end_config.require_polya_tail = false;
  } else {
    eprintln("[Quilvane] PolyA tail: REQUIRED ({}/{} reads carry polyA evidence; reads without polyA → rejected)",
             tailed, run.total_reads);
  }

  // 3. The start mode.
  const auto [spliced, tailed] = count_spliced_tailed(reads);
  // The mode rests on spliced reads alone, whereas the tail requirement above looked at all reads.
  const EndRunModes modes = decide_end_run_modes(spliced, tailed);
  const char* mode_text = !modes.tails_present ? "off, no tails (every read's 5' end counts)"
                          : modes.tss_needs_tail
                              ? "on (a spliced read places a TSS only with its tail present)"
                              : "off, tails on nearly every read (every read's 5' end counts)";
  {
    // The shares at annotated starts worked out from here are for the log; the mode has been
    // settled from the tail counts already.
    run.annotated_start_positions = annotated_start_positions(*engine.index);
    const AnnotatedStarts& starts = run.annotated_start_positions;
    uint64_t tailed_group = 0, tailed_at_start = 0, tailless_group = 0, tailless_at_start = 0;
    for (const CompactRead& read : reads) {
      if (read.n_exons() <= 1) continue;
      const bool at_start = near_annotated_start(starts, read);
      if (has_tail(read)) {
        ++tailed_group;
        tailed_at_start += at_start ? 1 : 0;
      } else {
        ++tailless_group;
        tailless_at_start += at_start ? 1 : 0;
      }
    }
    eprintln("[Quilvane] Starts from full-length reads: {} — {} of {} spliced reads carry a poly(A) tail ({}%); 5' "
             "ends at an annotated start: {}% of tailed, {}% of tail-less spliced reads",
             mode_text, tailed, spliced, one_decimal(percent(tailed, spliced)),
             one_decimal(percent(tailed_at_start, tailed_group)),
             one_decimal(percent(tailless_at_start, tailless_group)));
  }
  // Has to be set before clustering, which receives end_config with this flag in it.
  run.end_config.tss_needs_tail = modes.tss_needs_tail;

  // 4. End hints.
  const TerminalExonFigures terminal_exons{run.terminal_exon_counts.low_end.load(),
                                           run.terminal_exon_counts.high_end.load()};
  run.end_hints = compute_end_hints(engine, reads, run.end_config, terminal_exons);

  // 5. Clustering and the read join.
  ClusteringEngine clustering_engine;
  clustering_engine.index = engine.index.get();
  clustering_engine.annot_dir = engine.annot_dir;
  clustering_engine.output_dir = run.out_dir;  // the staging directory, like every table of the run
  clustering_engine.genome_path = engine.genome_path;
  // The callback holds a reference to run.genome, so it must not be used after the run is gone.
  clustering_engine.genome_held = [&genome = run.genome](std::string_view chromosome, int64_t first, int64_t last) {
    return genome.holds(chromosome, first, last);
  };
  clustering_engine.max_frac_as = engine.config.max_frac_as;
  clustering_engine.tss_gate_trace = run.diagnostics.tss_gate_trace;
  QV_ASSIGN_OR_RETURN(ClusteringResult clustered,
                      cluster_transcript_ends(clustering_engine, reads, run.dataset_ranges, run.end_config,
                                              run.end_hints, run.cage_peaks ? &*run.cage_peaks : nullptr));
  // The hints have served their purpose once clustering returns, so they are cleared before the
  // results move in.
  run.end_hints = {};
  run.end_support = std::move(clustered.end_support);
  run.tss_clusters = std::move(clustered.tss_clusters);
  run.tes_clusters = std::move(clustered.tes_clusters);

  // 6. Join rates.
  {
    uint64_t tss_joined = 0, tes_joined = 0;
    for (size_t i = 0; i < n && i < run.end_support.size(); ++i) {
      tss_joined += run.end_support[i].tss_peak ? 1 : 0;
      tes_joined += run.end_support[i].tes_peak ? 1 : 0;
    }
    eprintln("[Quilvane] Joined reads: {}/{} TSS ({}%), {}/{} TES ({}%)", tss_joined, n,
             one_decimal(percent(tss_joined, n)), tes_joined, n, one_decimal(percent(tes_joined, n)));
  }

  // 7. The full-length filter.
  run.supported_flags.assign(n, 0);
  // A snapshot taken before the filter, with 0 for reads beyond the end of end_support. Reads
  // confirmed by their 3' end are marked later in end_support but not here, so the log's
  // end-validated count leaves them out.
  for (size_t i = 0; i < n && i < run.end_support.size(); ++i) run.supported_flags[i] = run.end_support[i].supported;
  run.full_length_flags = full_length_filter(engine, reads, run.end_support, run.supported_flags, run.end_config);
  {
    const uint64_t validated = static_cast<uint64_t>(std::count(run.supported_flags.begin(), run.supported_flags.end(), 1));
    const uint64_t kept = static_cast<uint64_t>(std::count(run.full_length_flags.begin(), run.full_length_flags.end(), 1));
    eprintln("[Quilvane] Full-length filter: {} reads end-validated ({}%), {} retained for quantification ({}%), {} "
             "rejected",
             validated, one_decimal(percent(validated, n)), kept, one_decimal(percent(kept, n)), n - kept);
  }

  // 8. Abundance of the kept reads only.
  run.models.abundance_counts = count_reads(reads, run.full_length_flags);

  // 9-10. End variants.
  if (run.diagnostics.end_check) check_novel_model_ends("before the cluster split", run.models, *engine.index);
  // Comes after the filter because it takes the kept-read flags and the end support as the filter
  // left them.
  const uint64_t variants = create_end_variants(engine, run.end_config, modes, reads, run.full_length_flags,
                                                run.end_support, run.models, run.merged_transcripts);
  if (variants > 0) eprintln("[Quilvane] Created {} new TSS/TES transcript variants", variants);

  // 11. Clusters that no kept read joins.
  const PruneCounts pruned = prune_clusters(run.tss_clusters, run.tes_clusters, run.full_length_flags, run.end_support);
  eprintln("[Quilvane] Post-filter cluster pruning: TSS {}/{} retained ({} pruned), TES {}/{} retained ({} pruned)",
           pruned.tss_kept, pruned.tss_before, pruned.tss_before - pruned.tss_kept, pruned.tes_kept, pruned.tes_before,
           pruned.tes_before - pruned.tes_kept);
  return ok_status();
}

}  // namespace quilvane
