// post_filter's rules on the novel models' junctions, ends and starts: exact
// junction support, single-exon end evidence, new 3' ends, the start model,
// the TSS quality filter, phased ends, the locus fraction and the rule on
// models without a counted read.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "core/logger.h"
#include "core/text_io.h"
#include "filter/post_filter.h"

namespace quilvane {

namespace {

// Returns a pointer into the map, so it holds only while that entry stays in place. A model
// without an entry gives null, and most callers treat null and an empty list alike, as unspliced.
const std::vector<int64_t>* junctions_of(const IntMap<std::vector<int64_t>>& paths, int64_t id) {
  auto found = paths.find(id);
  return found == paths.end() ? nullptr : &found->second;
}

// Goes through transcript_index instead of scanning the rows. Null means the id has no row, so
// each caller has to test the pointer before reading n_exons or gene_id.
const PostTranscript* transcript_row(const PostDB& db, int64_t id) {
  auto found = db.transcript_index.find(id);
  return found == db.transcript_index.end() ? nullptr : &db.transcripts[found->second];
}

// The keys of `model` whose count reaches `needed` (0 for a model without reads).
int64_t keys_reaching(const FilterRun& run, const SlotKeyCounts& counts, int64_t model, int64_t needed) {
  const uint32_t slot = run.slot_of(model);
  return slot == kNoSlot ? 0 : counts.keys_reaching(slot, needed);
}

// The steps gather their rejects in a separate set while looping over the passing models and erase
// them here afterwards, so that a set is not changed under its own loop.
void remove_all(IntSet& from, const IntSet& removed) {
  for (const int64_t id : removed) from.erase(id);
}

// An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// crossed: the minimum plus -150 stays at the minimum.
int64_t saturated_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// sign × position, with the one value that has no negation kept in range.
int64_t signed_position(int sign, int64_t position) {
  // In signed coordinates transcription runs upward on both strands. Minus-strand positions 1000
  // and 900 become -1000 and -900, so the upstream one is the smaller, and the start model needs
  // no separate code per strand.
  if (sign > 0) return position;
  return position == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -position;
}

// The strand is taken from the model's gene row. A model whose gene is not indexed has no strand,
// and new_end_step then leaves it out.
std::optional<std::string> model_strand(const PostDB& db, const PostTranscript& row) {
  auto gene = db.gene_index.find(row.gene_id);
  if (gene == db.gene_index.end()) return std::nullopt;
  return normalize_strand(db.genes[gene->second].strand);
}

struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
};
// The start vertex may lie at the higher coordinate, so the two positions are ordered here and lo
// <= hi holds on either strand. If either vertex has no position there is no span.
std::optional<Span> model_span(const PostDB& db, const PostTranscript& row) {
  auto p1 = db.location_positions.find(row.start_vertex);
  auto p2 = db.location_positions.find(row.end_vertex);
  if (p1 == db.location_positions.end() || p2 == db.location_positions.end()) return std::nullopt;
  return Span{std::min(p1->second, p2->second), std::max(p1->second, p2->second)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact junctions and single-exon ends
// ---------------------------------------------------------------------------

void exact_junction_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // Counts, per model slot and key, the reads whose largest splice shift is within the tolerance.
  // A novel spliced model stays if enough keys each hold enough such reads.
  SlotKeyCounts exact(run.slot_count(), run.key_count(db));
  run.exact_junction_read_counts.assign(run.slot_count(), 0);
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    const std::optional<int32_t> shift = read.max_splice_shift();
    // A read without a shift value gives no exact support. The tolerance is inclusive: with 2
    // allowed, a shift of 2 counts and a shift of 3 does not.
    if (!shift || *shift > params.novel_exact_tol) continue;
    const uint32_t slot = run.read_slot[i];
    ++exact.at(slot, run.key_of(read));
    ++run.exact_junction_read_counts[slot];
  }
  // The return comes after the tally on purpose of order: exact_junction_read_counts is filled
  // even when the rule itself is switched off.
  if (params.novel_exact_support <= 0) return;
  for (const int64_t m : run.novel_pass) {
    if (db.dicts.known_tx.contains(m)) continue;
    const PostTranscript* row = transcript_row(db, m);
    // Single-exon models have no junctions to support and pass through here; single_exon_end_step
    // judges them instead.
    if (row == nullptr || row->n_exons < 2) continue;
    // Support is needed within single keys and is not summed over them. With 3 reads needed in 2
    // keys, counts of 5, 3 and 1 pass, while 5, 2 and 1 fail although they add up to 8.
    if (keys_reaching(run, exact, m, params.novel_exact_support) < run.min_datasets)
      run.exact_support_rejected.insert(m);
  }
  remove_all(run.novel_pass, run.exact_support_rejected);
  log_info("[Post] Novel exact junction support (>= {} reads within {} bp): {} models removed",
           params.novel_exact_support, params.novel_exact_tol, run.exact_support_rejected.size());
}

void single_exon_end_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // The read threshold is shared with the exact junction rule, so zero or less switches off both.
  if (params.novel_exact_support <= 0) return;
  // Only single-exon models of novel_pass can be removed: tally their reads alone.
  std::vector<uint8_t> judged(run.slot_count(), 0);
  for (const int64_t m : run.novel_pass) {
    const uint32_t slot = run.slot_of(m);
    const PostTranscript* row = transcript_row(db, m);
    if (slot != kNoSlot && row != nullptr && row->n_exons == 1) judged[slot] = 1;
  }
  SlotKeyCounts evidence(run.slot_count(), run.key_count(db));
  for (const uint32_t i : run.counted_reads) {
    const uint32_t slot = run.read_slot[i];
    if (!judged[slot]) continue;
    const PostObservedRead& read = db.observed_reads[i];
    const std::optional<std::string_view> signal = db.optional_text(read.polya_signal);
    // Any one of the three kinds of evidence is enough, and a read counts once however many it
    // has. An empty signal text and an unset signal flag both count as no evidence.
    const bool has_evidence = is_promoter_feature(db.optional_text(read.tss_feature)) ||
                              (signal && !signal->empty()) || read.has_pas_signal().value_or(false);
    if (has_evidence) ++evidence.at(slot, run.key_of(read));
  }
  for (const int64_t m : run.novel_pass) {
    // An id listed as known is left alone even if it stands in novel_pass.
    if (db.dicts.known_tx.contains(m)) continue;
    const PostTranscript* row = transcript_row(db, m);
    if (row == nullptr || row->n_exons != 1) continue;
    if (keys_reaching(run, evidence, m, params.novel_exact_support) < run.min_datasets)
      run.single_exon_end_rejected.insert(m);
  }
  remove_all(run.novel_pass, run.single_exon_end_rejected);
  log_info("[Post] Novel single-exon end evidence (>= {} reads on a promoter feature or with a poly(A) signal): {} "
           "models removed",
           params.novel_exact_support, run.single_exon_end_rejected.size());
}

// ---------------------------------------------------------------------------
// New 3' ends without a signal
// ---------------------------------------------------------------------------

void new_end_step(const PostDB& db, FilterRun& run) {
  // Compares the poly(A) site most used by a novel model's reads with the 3' ends of annotated
  // models of the same structure. The model goes if that site is far from all of them and fewer
  // than half of the reads there carry a signal.
  if (!run.full_length_starts) return;
  constexpr int64_t kNear = 50;
  // The keys are views into the vectors of run.model_junctions, not copies, so that map must not
  // change while this one is in use. Annotated models with the same junction list share an entry
  // that collects all their ends.
  std::unordered_map<std::span<const int64_t>, std::vector<int64_t>, IdListHash, IdListEqual> chain_ends;
  struct Triple {
    int64_t lo, hi, end;
  };
  std::unordered_map<std::string, std::vector<Triple>> unspliced;  // chromosome + '\t' + strand
  const std::vector<int64_t> none;
  if (!db.transcripts.empty() && !db.dicts.known_tx.empty()) {
    for (const PostTranscript& row : db.transcripts) {
      if (!db.dicts.known_tx.contains(row.transcript_id)) continue;
      const std::optional<std::string> strand = model_strand(db, row);
      const std::optional<Span> span = model_span(db, row);
      if (!strand || !span) continue;
      // The 3' end is the low coordinate on the minus strand: a span of 100 to 900 ends at 100
      // there and at 900 on the plus strand.
      const int64_t end = *strand == "-" ? span->lo : span->hi;
      const std::vector<int64_t>* list = junctions_of(run.model_junctions, row.transcript_id);
      if (list && !list->empty()) chain_ends[std::span<const int64_t>(*list)].push_back(end);
      else unspliced[row.chromosome + '\t' + *strand].push_back({span->lo, span->hi, end});
    }
  }
  struct SiteReads {
    uint64_t reads = 0;
    uint64_t signal = 0;
  };
  // Only models of novel_pass are judged: the tally keeps their reads alone.
  const std::vector<uint8_t> judged = run.slot_flags(run.novel_pass);
  // The inner map is ordered by position, which makes the choice of the dominant site below
  // independent of read order.
  IntMap<std::map<int64_t, SiteReads>> read_ends;
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    const std::optional<int64_t> site = read.polya_site();
    const uint32_t slot = run.read_slot[i];
    if (!site || !judged[slot] || run.slot_known[slot]) continue;
    SiteReads& tally = read_ends[read.transcript_id][*site];
    ++tally.reads;
    const std::optional<std::string_view> signal = db.optional_text(read.polya_signal);
    if (signal && !signal->empty()) ++tally.signal;
  }
  std::vector<int64_t> annotated;
  for (const int64_t m : run.novel_pass) {
    if (db.dicts.known_tx.contains(m)) continue;
    const PostTranscript* row = transcript_row(db, m);
    if (row == nullptr) continue;
    auto sites = read_ends.find(m);
    // Without a single read that has a poly(A) site there is nothing to compare, and the model is
    // kept.
    if (sites == read_ends.end()) continue;
    const std::optional<std::string> strand = model_strand(db, *row);
    const std::optional<Span> span = model_span(db, *row);
    if (!strand || !span) continue;
    int64_t s = 0;
    SiteReads dominant;
    for (const auto& [position, tally] : sites->second) {
      // The strict comparison settles ties by the lowest coordinate: with 4 reads at 500 and 4 at
      // 520, site 500 is dominant.
      if (tally.reads > dominant.reads) {
        s = position;
        dominant = tally;
      }
    }
    annotated.clear();
    const std::vector<int64_t>* list = junctions_of(run.model_junctions, m);
    if (list && !list->empty()) {
      auto found = chain_ends.find(std::span<const int64_t>(*list));
      // A junction list that no annotated model shares is a new structure, not a new end of an
      // annotated one, so the rule does not apply.
      if (found == chain_ends.end()) continue;
      annotated = found->second;
    } else {
      // Unspliced models have no junction list to match on. They are compared with the annotated
      // unspliced models of the same chromosome and strand whose spans overlap theirs, where one
      // shared position is enough.
      auto found = unspliced.find(row->chromosome + '\t' + *strand);
      if (found != unspliced.end())
        for (const Triple& t : found->second)
          if (t.lo <= span->hi && t.hi >= span->lo) annotated.push_back(t.end);
    }
    if (annotated.empty()) continue;
    // One annotated end near the dominant site is enough to keep the model, even if other
    // annotated ends lie far away.
    if (std::any_of(annotated.begin(), annotated.end(), [&](int64_t e) { return within(e, s, kNear); })) continue;
    // Half is enough to keep the model: 3 signals in 6 reads give 6 >= 6 and it stays, 2 in 5 give
    // 4 < 5 and it goes. Only reads at the dominant site are weighed.
    if (2 * dominant.signal >= dominant.reads) continue;
    run.new_end_rejected.insert(m);
  }
  remove_all(run.novel_pass, run.new_end_rejected);
  log_info("[Post] New 3' ends of annotated structures without a positioned poly(A) signal: {} models removed",
           run.new_end_rejected.size());
}

// ---------------------------------------------------------------------------
// Capped starts and stacked starts
// ---------------------------------------------------------------------------

void tss_rescue_sets_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // Fills the two sets that tss_quality_step consults before it rejects a model, so it has to run
  // first. Capped starts are collected only when the run does not have full-length starts.
  if (params.cap_tss_min_fraction > 0 && !run.full_length_starts) {
    struct Caps {
      uint64_t n = 0;
      uint64_t capped = 0;
    };
    std::vector<Caps> caps(run.slot_count());
    for (const uint32_t i : run.counted_reads) {
      const PostObservedRead& read = db.observed_reads[i];
      const uint32_t slot = run.read_slot[i];
      // The fraction is taken over reads with both cluster support and a start site. Other reads
      // affect neither the numerator nor the denominator.
      if (run.slot_known[slot] || !read.tss_site() || !read.is_cluster_supported()) continue;
      Caps& c = caps[slot];
      ++c.n;
      // A read with no cap information still counts in n, so it lowers the capped fraction.
      if (read.cap_signature().value_or(false)) ++c.capped;
    }
    for (uint32_t slot = 0; slot < caps.size(); ++slot) {
      const Caps& c = caps[slot];
      // Both an absolute and a relative minimum must hold. With at least 3 reads and a fraction of
      // 0.5, 6 capped of 10 pass (6 >= 5), while 2 of 2 fail on the read count.
      if (c.n > 0 && reaches(c.capped, params.cap_tss_min_reads) &&
          static_cast<double>(c.capped) >= static_cast<double>(c.n) * params.cap_tss_min_fraction)
        run.capped_start_models.insert(run.slot_model[slot]);
    }
  }
  if (params.evidence_tss_rescue) {
    // With a junction genome the support is counted anew under the rescue settings. Otherwise
    // run.supported_models is taken as it stands, so it has to be filled before this step.
    if (params.junction_genome)
      run.tss_rescue_models =
          count_novel_support(db, run.counted_reads, true, params.ism_evidence_rescue, 20, params.ism_rescue_min_reads,
                              params.ism_rescue_min_distance, run.model_junctions, run.model_introns);
    else
      run.tss_rescue_models = run.supported_models;
  }
}

// ---------------------------------------------------------------------------
// Start model
// ---------------------------------------------------------------------------

double start_spike_width(std::span<const double> sample) {
  // The width is the mean distance, which is the maximum likelihood scale of a Laplace
  // distribution. Distances 0, 1 and 5 give 2.0. The floor of 0.5 keeps a sample of zeros from
  // giving a zero width, by which start_model_llr would divide.
  if (sample.empty()) return 2.0;
  double sum = 0.0;
  for (const double d : sample) sum += d;
  return std::max(sum / static_cast<double>(sample.size()), 0.5);
}

// Log likelihood ratio of two models for the read ends in a window: a spike at start mixed with a
// uniform background, against the background alone. The spike's share pi is fitted to the ends
// first. No ends give 0, which favours neither.
double start_model_llr(std::span<const int64_t> window_ends, int64_t start, int64_t upper, double width) {
  const size_t n = window_ends.size();
  if (n == 0) return 0.0;
  // The window runs from start - 150 to upper inclusive, hence the 151: upper = start + 150 gives
  // 301 positions and u = 1/301. The number is tied to kWindow in start_model_step, so the two
  // have to change together. The 128-bit difference cannot overflow.
  const double u = 1.0 / static_cast<double>(static_cast<__int128>(upper) - start + 151);
  std::vector<double> spike(n);
  for (size_t i = 0; i < n; ++i) {
    const double distance = std::fabs(static_cast<double>(static_cast<__int128>(window_ends[i]) - start));
    // Laplace density around the start: with a width of 2 it is 0.25 at distance 0 and falls off
    // equally to both sides.
    spike[i] = std::exp(-distance / width) / (2.0 * width);
  }
  double pi = 0.5;
  // Expectation maximisation: each read's probability of belonging to the spike is computed, and
  // their mean becomes the next pi. One read exactly on the start, with width 2 and u = 1/301,
  // moves pi from 0.5 to about 0.987 in the first round.
  for (int iteration = 0; iteration < 200; ++iteration) {
    double sum = 0.0;
    for (const double f : spike) sum += pi * f / (pi * f + (1.0 - pi) * u);
    const double next = sum / static_cast<double>(n);
    const bool settled = std::fabs(next - pi) < 1e-7;
    pi = next;
    if (settled) break;
  }
  double llr = 0.0;
  for (const double f : spike) llr += std::log(pi * f + (1.0 - pi) * u);
  // The background model gives each of the n reads the density u. For the single read above pi
  // tends to 1 and the result to ln(0.25 * 301), about 4.32.
  return llr - static_cast<double>(n) * std::log(u);
}

// Models with the same junction list compete for the same reads, so their reads' 5' ends are
// pooled, and each candidate's start is tested against the pool. A start on the acceptor of a
// longer model removes the candidate; a clear spike puts it in start_spike_models, which
// phased_ends_step reads later.
Status start_model_step(const PostDB& db, const FilterParams& params, const std::string& output_file,
                        FilterRun& run) {
  if (!params.start_model) return ok_status();
  constexpr int64_t kWindow = 150;
  constexpr int64_t kSpikeSample = 10;

  std::vector<int64_t> candidates;
  for (const int64_t m : run.novel_pass) {
    if (db.dicts.known_tx.contains(m)) continue;
    const PostTranscript* row = transcript_row(db, m);
    if (row != nullptr && row->n_exons >= 2) candidates.push_back(m);
  }

  struct StartRecord {
    uint32_t group = 0;
    int sign = 1;
    int64_t start = 0;  // signed
    int64_t donor = 0;  // signed first donor
  };
  // The positions of a listed edge, looked up in the edge table sorted by id
  // (the first row of an id counts), so that only the edges asked about are
  // resolved: the junction lists of a genome name over a million.
  std::vector<std::pair<int64_t, uint32_t>> edge_order;
  edge_order.reserve(db.edges.size());
  for (uint32_t e = 0; e < db.edges.size(); ++e) edge_order.emplace_back(db.edges[e].edge_id, e);
  // The sort has to be stable: rows with the same id keep their table order, so the lower_bound
  // below lands on the first of them.
  std::stable_sort(edge_order.begin(), edge_order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Coordinates already in run.junction_coords take precedence over the edge table. The fallback
  // leaves the first field empty, which is enough here because only the positions and the strand
  // are used.
  const auto coord = [&](int64_t id) -> std::optional<JunctionCoord> {
    if (auto known = run.junction_coords.find(id); known != run.junction_coords.end()) return known->second;
    auto found = std::lower_bound(edge_order.begin(), edge_order.end(), id,
                                  [](const auto& entry, int64_t value) { return entry.first < value; });
    if (found == edge_order.end() || found->first != id) return std::nullopt;
    const PostEdge& edge = db.edges[found->second];
    auto first = db.location_positions.find(edge.v1);
    auto second = db.location_positions.find(edge.v2);
    if (first == db.location_positions.end() || second == db.location_positions.end()) return std::nullopt;
    return JunctionCoord{std::string_view(), first->second, second->second, edge.strand == "-"};
  };

  std::vector<const std::vector<int64_t>*> groups;
  std::unordered_map<std::span<const int64_t>, uint32_t, IdListHash, IdListEqual> group_numbers;
  std::vector<StartRecord> records;
  IntMap<uint32_t> record_of;  // a later row of an id replaces the record
  for (const PostTranscript& row : db.transcripts) {
    const std::vector<int64_t>* list = junctions_of(run.model_junctions, row.transcript_id);
    if (list == nullptr || list->empty()) continue;
    // The first junction supplies both the strand and the donor that limits the window, so a model
    // whose first junction cannot be resolved gets no record.
    const std::optional<JunctionCoord> first = coord(list->front());
    if (!first) continue;
    auto start = db.location_positions.find(row.start_vertex);
    if (start == db.location_positions.end()) continue;
    const int sign = first->minus ? -1 : 1;
    // Equal junction lists get one group number, whichever model comes first. Both the key and the
    // pointer in groups refer to the vector inside run.model_junctions.
    auto [group, added] = group_numbers.try_emplace(std::span<const int64_t>(*list), static_cast<uint32_t>(groups.size()));
    if (added) groups.push_back(list);
    record_of.insert_or_assign(row.transcript_id, static_cast<uint32_t>(records.size()));
    records.push_back(
        StartRecord{group->second, sign, signed_position(sign, start->second), signed_position(sign, first->first)});
  }
  // Resolves each slot's record once, so the loop over the reads needs only an array access.
  // kNoSlot marks a model without a record.
  std::vector<uint32_t> slot_record(run.slot_count(), kNoSlot);
  for (uint32_t slot = 0; slot < run.slot_count(); ++slot)
    if (auto found = record_of.find(run.slot_model[slot]); found != record_of.end()) slot_record[slot] = found->second;

  std::vector<std::vector<int64_t>> group_ends(groups.size());
  std::vector<double> sample;
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    const uint32_t record = slot_record[run.read_slot[i]];
    if (record == kNoSlot) continue;
    const StartRecord& r = records[record];
    // The 5' end is the higher coordinate on the minus strand. Taking the maximum or minimum
    // avoids relying on the order of start_pos and end_pos.
    const int64_t five = r.sign < 0 ? std::max(read.start_pos, read.end_pos) : std::min(read.start_pos, read.end_pos);
    const int64_t signed_five = signed_position(r.sign, five);
    group_ends[r.group].push_back(signed_five);
    // Only reads of known models near their own annotated start teach the spike width. The limit
    // of 10 keeps distant ends, such as those of truncated reads, from widening it, and the mean
    // cannot exceed 10.
    if (run.slot_known[run.read_slot[i]] && within(signed_five, r.start, kSpikeSample))
      sample.push_back(std::fabs(static_cast<double>(static_cast<__int128>(signed_five) - r.start)));
  }
  // The window of each candidate is cut out by binary search below, which needs sorted ends.
  for (std::vector<int64_t>& ends : group_ends) std::sort(ends.begin(), ends.end());
  const double width = start_spike_width(sample);
  log_info("[Post] Start model: spike width {} bp from {} reads at annotated starts", fixed_decimals(width, 2),
           sample.size());

  // The parent search only visits entries under a candidate's first edge:
  // the index keeps those edges alone.
  IntSet first_edges;
  for (const int64_t m : candidates)
    if (auto found = record_of.find(m); found != record_of.end())
      first_edges.insert(groups[records[found->second].group]->front());
  // Maps a junction to the groups that contain it and its index there. Index 0 is left out because
  // a parent needs at least one junction before the shared run.
  IntMap<std::vector<std::pair<uint32_t, uint32_t>>> junction_index;
  for (uint32_t g = 0; g < groups.size(); ++g)
    for (uint32_t i = 1; i < groups[g]->size(); ++i)
      if (first_edges.contains((*groups[g])[i])) junction_index[(*groups[g])[i]].emplace_back(g, i);

  struct ModelRecord {
    int64_t id = 0;
    double llr = 0.0;
    bool on_parent_acceptor = false;
  };
  std::vector<ModelRecord> model_records;
  for (const int64_t m : candidates) {
    auto record = record_of.find(m);
    // A candidate without a record is neither removed nor marked as having a spike, yet it is
    // included in the number checked in the log.
    if (record == record_of.end()) continue;
    const StartRecord& r = records[record->second];
    const int64_t s = r.start;
    const int64_t lower = saturated_add(s, -kWindow);
    // Downstream the window stops one base before the first donor or 150 bases on, whichever is
    // nearer, but reaches at least 2 bases past the start. Start 1000 with donor 1080 gives 850 to
    // 1079; with donor 1001 the upper limit is 1002.
    const int64_t upper = std::max(saturated_add(s, 2), std::min(saturated_add(r.donor, -1), saturated_add(s, kWindow)));
    const std::vector<int64_t>& ends = group_ends[r.group];
    auto begin = std::lower_bound(ends.begin(), ends.end(), lower);
    auto end = std::upper_bound(begin, ends.end(), upper);
    const double llr = start_model_llr(std::span<const int64_t>(ends.data() + (begin - ends.begin()), static_cast<size_t>(end - begin)), s, upper, width);

    bool on_parent_acceptor = false;
    const std::vector<int64_t>& own = *groups[r.group];
    if (!junction_index.empty()) {
      auto entries = junction_index.find(own.front());
      if (entries != junction_index.end()) {
        // Starts are stored with the strand's sign while the parent's acceptor is a plain genome
        // position, so the sign is dropped before the two are compared.
        __int128 unsigned_start = s;
        if (unsigned_start < 0) unsigned_start = -unsigned_start;
        for (const auto& [h, i] : entries->second) {
          const std::vector<int64_t>& parent = *groups[h];
          // The parent must contain the candidate's whole junction list as one unbroken run from
          // index i, and may go on after it: list 7, 8 matches parent 5, 7, 8, 9 at index 1.
          if (parent.size() < i + own.size()) continue;
          if (!std::equal(own.begin(), own.end(), parent.begin() + i)) continue;
          // The parent's junction before the shared run is its last intron
          // there: the inner exon edges between are passed over.
          uint32_t k = i - 1;
          while (k > 0 && run.inner_exon_edges.contains(parent[k])) --k;
          const std::optional<JunctionCoord> before = coord(parent[k]);
          // The walk back can end at index 0 on an inner exon edge. No intron then precedes the
          // shared run, and this parent gives no acceptor to compare.
          if (!before || run.inner_exon_edges.contains(parent[k])) continue;
          __int128 d = static_cast<__int128>(before->second) - unsigned_start;
          if (d < 0) d = -d;
          // Up to 3 bases either way count as the same place: with the acceptor at 1200, a start
          // at 1203 matches and one at 1204 does not. One matching parent settles it.
          if (d < 4) {
            on_parent_acceptor = true;
            break;
          }
        }
      }
    }
    model_records.push_back({m, llr, on_parent_acceptor});
  }

  if (run.trace) {
    // The records follow the iteration order of novel_pass; sorting by id gives the trace a fixed
    // order.
    std::sort(model_records.begin(), model_records.end(),
              [](const ModelRecord& a, const ModelRecord& b) { return a.id < b.id; });
    // The trace is written before any result is applied, so an error returned from here leaves
    // novel_pass as it was.
    QV_ASSIGN_OR_RETURN(TextWriter writer, run.outputs.add_text(output_file + ".start_model.tsv", 8192));
    QV_TRY(writer.write("transcript_id\tllr\ton_parent_acceptor\n"));
    for (const ModelRecord& record : model_records)
      QV_TRY(writer.write(strfmt("{}\t{}\t{}\n", record.id, fixed_decimals(record.llr, 3),
                                 record.on_parent_acceptor ? "true" : "false")));
    QV_TRY(writer.close());
  }

  for (const ModelRecord& record : model_records) {
    // The acceptor test comes first: a model on a parent's acceptor is removed however high its
    // ratio is.
    if (record.on_parent_acceptor) run.start_model_rejected.insert(record.id);
    else if (record.llr >= params.start_min_llr) run.start_spike_models.insert(record.id);
  }
  remove_all(run.novel_pass, run.start_model_rejected);
  log_info("[Post] Start model: {} novel spliced models removed on a parent's acceptor, {} with a start spike (log LR "
           ">= {}) exempt from the phased-end and sub-path rules ({} checked)",
           run.start_model_rejected.size(), run.start_spike_models.size(), shortest_decimal(params.start_min_llr),
           candidates.size());
  return ok_status();
}

// ---------------------------------------------------------------------------
// Novel TSS quality
// ---------------------------------------------------------------------------

std::optional<ModelExons> model_exon_intervals(const IntMap<bool>& edge_plus, const PostDB& db,
                                               const EdgeEnds& edge_map, const PostTranscript& row) {
  // The strand is that of the edge of the start exon. If that edge or the model's chain cannot be
  // resolved there are no intervals, and the model neither gets the first-exon rescue nor serves
  // as a comparison for others.
  auto plus = edge_plus.find(row.start_exon);
  if (plus == edge_plus.end()) return std::nullopt;
  std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, row, edge_map);
  if (!chain) return std::nullopt;
  return ModelExons{plus->second, pair_intervals(*chain)};
}

void tss_quality_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // Written as a negated comparison so that a NaN threshold switches the rule off too.
  if (!(params.min_tss_support > 0)) return;
  IntSet candidates;
  for (const int64_t m : run.novel_pass) {
    // Candidates are chosen by their novelty label here, not by known_tx as in the other rules. A
    // model without a label is not judged.
    auto novelty = db.dicts.tx_novelty.find(m);
    if (novelty != db.dicts.tx_novelty.end() && novelty->second != "Known") candidates.insert(m);
  }
  if (candidates.empty()) return;

  struct Features {
    uint64_t with_feature = 0;
    uint64_t promoter = 0;
  };
  const std::vector<uint8_t> is_candidate = run.slot_flags(candidates);
  std::vector<Features> features(run.slot_count());
  SlotKeyCounts full_length(run.slot_count(), run.key_count(db));
  for (const uint32_t i : run.counted_reads) {
    const uint32_t slot = run.read_slot[i];
    if (!is_candidate[slot]) continue;
    const PostObservedRead& read = db.observed_reads[i];
    const std::optional<std::string_view> feature = db.optional_text(read.tss_feature);
    // Reads without a feature stay out of the denominator, so the promoter share is taken among
    // annotated reads only.
    if (feature) {
      Features& f = features[slot];
      ++f.with_feature;
      if (is_promoter_feature(feature)) ++f.promoter;
    }
    // This tally serves spliced models in runs with full-length starts. A read must show both
    // ends: a cluster-supported start site and a tail.
    if (read.is_cluster_supported() && read.tss_site() && is_tailed(read)) ++full_length.at(slot, run.key_of(read));
  }

  // The edge maps serve the own-first-exon rescue alone: built with its table.
  IntMap<bool> edge_plus;
  EdgeEnds edge_map;
  if (params.tss_upstream_rescue) {
    for (const PostEdge& edge : db.edges) edge_plus.insert_or_assign(edge.edge_id, edge.strand == "+");
    edge_map = build_edge_map(db.edges);
  }
  struct GeneExons {
    int64_t id;
    ModelExons exons;
  };
  IntMap<std::vector<GeneExons>> gene_exons;
  if (params.tss_upstream_rescue && !db.transcripts.empty()) {
    for (const PostTranscript& row : db.transcripts) {
      // A candidate is compared only with models still passing at this point, so models removed by
      // earlier rules cannot deny it the rescue.
      if (!run.novel_pass.contains(row.transcript_id) && !run.known_models.contains(row.transcript_id)) continue;
      if (row.n_exons < 2) continue;
      std::optional<ModelExons> exons = model_exon_intervals(edge_plus, db, edge_map, row);
      if (exons) gene_exons[row.gene_id].push_back({row.transcript_id, std::move(*exons)});
    }
  }

  // True if other models of the gene share the inner boundary of the candidate's first exon, but
  // all of those exons start more than 50 bases further downstream. With no such exon to compare
  // the answer is false.
  const auto own_first_exon = [&](int64_t c, const PostTranscript& row) {
    if (gene_exons.empty()) return false;
    std::optional<ModelExons> own = model_exon_intervals(edge_plus, db, edge_map, row);
    if (!own || own->exons.size() < 2) return false;
    const bool plus = own->plus;
    // The intervals are read in ascending genome order, so the first exon is the front one on the
    // plus strand and the back one on the minus strand.
    const int64_t start = plus ? own->exons.front().first : own->exons.back().second;
    const int64_t inner = plus ? own->exons.front().second : own->exons.back().first;
    auto others = gene_exons.find(row.gene_id);
    if (others == gene_exons.end()) return false;
    bool found = false;
    __int128 largest = 0;
    for (const GeneExons& other : others->second) {
      if (other.id == c || other.exons.plus != plus) continue;
      for (const Interval& j : other.exons.exons) {
        if ((plus ? j.second : j.first) != inner) continue;
        // Positive when the other exon starts further upstream. For a candidate exon 1000 to 1200
        // on the plus strand, another at 1080 to 1200 gives -80 and allows the rescue; one at 960
        // to 1200 gives 40, becomes the largest and prevents it.
        const __int128 d = plus ? static_cast<__int128>(start) - j.first : static_cast<__int128>(j.second) - start;
        if (!found || d > largest) largest = d;
        found = true;
      }
    }
    return found && largest < -50;
  };

  for (const int64_t c : candidates) {
    const PostTranscript* row = transcript_row(db, c);
    const bool spliced = row != nullptr && row->n_exons >= 2;
    const uint32_t slot = run.slot_of(c);
    bool low_quality = false;
    // With full-length starts, spliced models are judged by full-length reads per key. Other
    // models are judged by their promoter share, and one without any read on a feature is not
    // called low quality.
    if (spliced && run.full_length_starts) {
      low_quality = keys_reaching(run, full_length, c, params.novel_exact_support) < run.min_datasets;
    } else if (slot != kNoSlot && features[slot].with_feature > 0) {
      const Features& f = features[slot];
      // With a minimum of 0.3, 2 promoter reads of 10 give 0.2 and the model is low quality.
      low_quality =
          !(static_cast<double>(f.promoter) / static_cast<double>(f.with_feature) >= params.min_tss_support);
    }
    if (!low_quality) continue;
    // The rescues are tried in this order and the first that applies records the model. The order
    // changes only which set and log count it falls under, not whether it stays.
    if (run.capped_start_models.contains(c)) run.cap_tss_passed.insert(c);
    else if (!run.tss_rescue_models.empty() && run.tss_rescue_models.contains(c)) run.evidence_tss_passed.insert(c);
    else if (spliced && params.tss_upstream_rescue && own_first_exon(c, *row)) run.own_first_exon_passed.insert(c);
    else run.tss_feature_rejected.insert(c);
  }
  remove_all(run.novel_pass, run.tss_feature_rejected);
  log_info("[Post] Novel TSS quality filter (≥{}%): {} removed, {} kept on capped starts, {} on a first exon of their "
           "own ({} novel checked)",
           fixed_decimals(params.min_tss_support * 100.0, 0), run.tss_feature_rejected.size(),
           run.cap_tss_passed.size(), run.own_first_exon_passed.size(), candidates.size());
}

// ---------------------------------------------------------------------------
// Phased ends
// ---------------------------------------------------------------------------

void phased_ends_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (!params.require_phased_novel_ends) return;
  // Fixed number of phased reads a key needs, independent of novel_exact_support.
  constexpr uint64_t kPhasedReads = 3;
  SlotKeyCounts phased(run.slot_count(), run.key_count(db));
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    if (is_phased_read(read)) ++phased.at(run.read_slot[i], run.key_of(read));
  }
  for (const int64_t m : run.novel_pass) {
    // The exemption relies on start_model_step having run before; otherwise the set is empty and
    // these models are judged like the rest.
    if (run.start_spike_models.contains(m)) continue;
    // Unless the option extends the rule to spliced models, a model with junctions is passed over
    // and only unspliced ones need phased reads.
    if (!params.phased_ends_spliced) {
      const std::vector<int64_t>* list = junctions_of(run.model_junctions, m);
      if (list && !list->empty()) continue;
    }
    if (db.dicts.known_tx.contains(m)) continue;
    if (keys_reaching(run, phased, m, static_cast<int64_t>(kPhasedReads)) < run.min_datasets)
      run.phased_end_rejected.insert(m);
  }
  remove_all(run.novel_pass, run.phased_end_rejected);
  log_info("[Post] Novel phased end evidence ({}): {} models removed",
           params.phased_ends_spliced ? "all novel models" : "unspliced novel models", run.phased_end_rejected.size());
}

// ---------------------------------------------------------------------------
// Locus fraction and models without a counted read
// ---------------------------------------------------------------------------

int64_t locus_fraction_threshold(double fraction, int64_t gene_maximum) {
  // Rounds up, so the share is met in full: a fraction of 0.05 of 130 reads is 6.5 and asks for 7.
  const double wanted = std::ceil(fraction * static_cast<double>(gene_maximum));
  int64_t threshold = 0;
  // Converting a double outside the range of int64_t, or a NaN, is undefined behaviour in C++, so
  // these cases are settled before the cast.
  if (std::isnan(wanted)) threshold = 0;
  else if (wanted >= 9223372036854775808.0) threshold = std::numeric_limits<int64_t>::max();
  else if (wanted <= -9223372036854775808.0) threshold = std::numeric_limits<int64_t>::min();
  else threshold = static_cast<int64_t>(wanted);
  // At least one read is always asked for. Without this, a key in which the gene has no reads
  // would give threshold 0 and count as passing.
  return std::max<int64_t>(1, threshold);
}

void locus_fraction_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  const double fraction = params.min_novel_locus_fraction;
  if (!(fraction > 0)) return;
  const uint32_t keys = run.key_count(db);
  SlotKeyCounts counts(run.slot_count(), keys);
  for (const uint32_t i : run.counted_reads) ++counts.at(run.read_slot[i], run.key_of(db.observed_reads[i]));
  IntMap<std::vector<uint64_t>> gene_maxima;  // gene id -> per key
  // The maxima are taken over all slots without asking whether the model still passes, so a known
  // model or one already removed can set the level for its gene.
  for (uint32_t slot = 0; slot < run.slot_count(); ++slot) {
    const PostTranscript* row = transcript_row(db, run.slot_model[slot]);
    if (row == nullptr) continue;
    std::vector<uint64_t>* maxima = nullptr;
    for (uint32_t key = 0; key < keys; ++key) {
      const uint64_t n = counts.get(slot, key);
      if (n == 0) continue;
      // The gene's entry is created at the first nonzero count, so a gene whose models have no
      // counted reads gets none and its maxima are read as 0 below.
      if (maxima == nullptr) {
        maxima = &gene_maxima[row->gene_id];
        if (maxima->empty()) maxima->assign(keys, 0);
      }
      (*maxima)[key] = std::max((*maxima)[key], n);
    }
  }
  for (const int64_t m : run.novel_pass) {
    if (db.dicts.known_tx.contains(m)) continue;
    const PostTranscript* row = transcript_row(db, m);
    if (row == nullptr) continue;
    const uint32_t slot = run.slot_of(m);
    auto maxima = gene_maxima.find(row->gene_id);
    int64_t passing = 0;
    for (uint32_t key = 0; key < keys; ++key) {
      const uint64_t n = slot == kNoSlot ? 0 : counts.get(slot, key);
      const int64_t g = maxima == gene_maxima.end() ? 0 : static_cast<int64_t>(maxima->second[key]);
      // Each key is compared with the gene's maximum in that same key. With a fraction of 0.1 and
      // a maximum of 45 the threshold is 5, so a model with 4 reads fails in this key but may pass
      // in another.
      if (reaches(n, locus_fraction_threshold(fraction, g))) ++passing;
    }
    if (passing < run.min_datasets) run.locus_fraction_rejected.insert(m);
  }
  remove_all(run.novel_pass, run.locus_fraction_rejected);
  log_info("[Post] Novel locus fraction {}: {} models removed", shortest_decimal(fraction),
           run.locus_fraction_rejected.size());
}

void counted_read_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // Joins the known and the remaining novel models, so it has to follow the steps that shrink
  // novel_pass. Without quant_requires_end_support this union is the final result.
  run.final_pass = run.known_models;
  run.final_pass.insert(run.novel_pass.begin(), run.novel_pass.end());
  if (!params.quant_requires_end_support) return;
  // Reads carry end support only from a run with clustering; without it this
  // rule empties the report, which must not pass unexplained.
  const bool any_end_support = std::any_of(db.observed_reads.begin(), db.observed_reads.end(),
                                           [](const PostObservedRead& read) { return read.is_cluster_supported(); });
  if (!db.observed_reads.empty() && !any_end_support)
    log_warn("[Post] Warning: no read of the run carries end support (the run had no clustering); every model is "
             "removed. Run with clustering, or call post_filter with quant_requires_end_support=False");
  // The ends are collected for the whole union, before this rule removes anything from it.
  const IntMap<TssTesInfo> info = collect_tss_tes_info(db, run.final_pass);
  const IntMap<AlternativeEnds> ends = alternative_ends(db, info);
  // 0: not judged (outside final_pass, or supported already), 1: judged
  // by its reads' ends, 2: an annotated-novelty model any read supports.
  std::vector<uint8_t> judged = run.slot_flags(run.final_pass);
  for (uint32_t slot = 0; slot < judged.size(); ++slot) {
    if (!judged[slot]) continue;
    auto novelty = db.dicts.tx_novelty.find(run.slot_model[slot]);
    if (novelty != db.dicts.tx_novelty.end() && novelty->second == "Known") judged[slot] = 2;
  }
  // Without datasets no flag is cleared, so every model in final_pass is removed below.
  if (!db.datasets.empty()) {
    for (size_t i = 0; i < db.observed_reads.size(); ++i) {
      const uint32_t slot = run.read_slot[i];
      // One supporting read clears the slot, and later reads of that model are skipped here before
      // the costlier end comparison.
      if (!judged[slot]) continue;
      const PostObservedRead& read = db.observed_reads[i];
      // This loop goes over all observed reads rather than run.counted_reads, so it tests the
      // dataset, the cluster support and the gate itself.
      if (!run.in_run_dataset(read) || !read.is_cluster_supported() || !run.gate_passes[i]) continue;
      // A model labelled Known needs only such a read. For the others the read's ends must also
      // match the model's.
      if (judged[slot] == 2 || read_ends_match_model(ends, db, read)) judged[slot] = 0;
    }
  }
  for (const int64_t id : run.final_pass) {
    // A flag still set means that no read supported the model. A model without a slot has no reads
    // at all and is removed as well.
    const uint32_t slot = run.slot_of(id);
    if (slot == kNoSlot || judged[slot]) run.no_counted_reads_rejected.insert(id);
  }
  remove_all(run.final_pass, run.no_counted_reads_rejected);
  log_info("[Post] Models without a counted read (none with end support; novel models: no whole read): {} removed",
           run.no_counted_reads_rejected.size());
}

}  // namespace quilvane
