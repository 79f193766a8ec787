// post_filter's first rules: the annotated models' evidence, the novel models'
// read counting with its support detector, the weak-source tier, the depth
// and category gates, the full-length start diagnostic and the end-variant
// tier.
#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/logger.h"
#include "filter/post_filter.h"

namespace quilvane {


// ---------------------------------------------------------------------------
// Annotated models
// ---------------------------------------------------------------------------

void known_evidence_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // With min_count_known 3 and min_datasets 2, a model with 3, 3 and 0 reads in three datasets
  // passes, while one with 6, 0 and 0 does not: depth in one dataset cannot make up for spread.
  if (params.filter_known || params.min_count_known < 1 || run.known_models.empty()) return;
  const std::vector<uint8_t> known = run.slot_flags(run.known_models);
  SlotKeyCounts counts(run.slot_count(), static_cast<uint32_t>(db.datasets.size()));
  std::vector<uint64_t> phased(run.slot_count(), 0);
  for (const uint32_t i : run.counted_reads) {
    // The slot is used as an index with no kNoSlot test, so each read in counted_reads must
    // already have a slot.
    const uint32_t slot = run.read_slot[i];
    if (!known[slot]) continue;
    const PostObservedRead& read = db.observed_reads[i];
    ++counts.at(slot, static_cast<uint32_t>(run.dataset_of_text[read.dataset]));
    if (is_phased_read(read)) ++phased[slot];
  }
  IntSet pass;
  for (const int64_t id : run.known_models) {
    const uint32_t slot = run.slot_of(id);
    // A model without reads has no slot and counts as zero datasets, so it can only stay when
    // min_datasets is zero or less.
    const int64_t datasets = slot == kNoSlot ? 0 : counts.keys_reaching(slot, params.min_count_known);
    if (datasets >= run.min_datasets) pass.insert(id);
  }
  std::string suffix;
  // The phased total runs over all datasets together, so this route can admit a model whose reads
  // are too thinly spread for the dataset rule. A setting below 1 turns it off.
  if (params.known_phased_reads >= 1) {
    for (uint32_t slot = 0; slot < phased.size(); ++slot) {
      if (!known[slot] || !reaches(phased[slot], params.known_phased_reads)) continue;
      const int64_t id = run.slot_model[slot];
      // The insert succeeds only for a model that the dataset rule did not already pass, so
      // phased_rescued holds just the models that owe their place to phased reads.
      // annotated_end_evidence_step later spares them.
      if (pass.insert(id).second) run.phased_rescued.insert(id);
    }
    suffix = strfmt(", or ≥{} reads with both ends in clusters: {}", params.known_phased_reads,
                    run.phased_rescued.size());
  }
  // Taken before the move, because pass has no dependable content afterwards.
  const size_t removed = run.known_models.size() - pass.size();
  run.known_models = std::move(pass);
  log_info("[Post] Known evidence filter (≥{} reads in ≥{} datasets{}): {} pass, {} removed", params.min_count_known,
           run.min_datasets, suffix, run.known_models.size(), removed);
}

// Removes a known model that has tailed reads but too few reads anchoring one of its ends. Models
// with no slot, enough phased reads, an earlier phased rescue or no tailed read are left alone. It
// reads phased_rescued, so it has to run after known_evidence_step.
void annotated_end_evidence_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  const int64_t needed = params.known_end_evidence;
  const int64_t window = params.known_end_evidence_window;
  if (needed < 1 || params.filter_known || run.known_models.empty()) return;
  struct Ends {
    int64_t start = 0;
    int64_t end = 0;
  };
  // Only models with a read have a slot; the others have no tailed read.
  std::vector<Ends> model_ends(run.slot_count());
  std::vector<uint8_t> has_ends(run.slot_count(), 0);
  for (const PostTranscript& transcript : db.transcripts) {
    const uint32_t slot = run.slot_of(transcript.transcript_id);
    if (slot == kNoSlot || !run.known_models.contains(transcript.transcript_id)) continue;
    auto start = db.location_positions.find(transcript.start_vertex);
    auto end = db.location_positions.find(transcript.end_vertex);
    // Without both positions has_ends stays 0, so no tailed read is counted for the model and the
    // zero-tail test below keeps it.
    if (start == db.location_positions.end() || end == db.location_positions.end()) continue;
    model_ends[slot] = Ends{start->second, end->second};
    has_ends[slot] = 1;
  }
  struct Anchors {
    uint64_t tailed = 0;
    uint64_t five = 0;
    uint64_t three = 0;
    uint64_t phased = 0;
  };
  std::vector<Anchors> anchors(run.slot_count());
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    const uint32_t slot = run.read_slot[i];
    Anchors& a = anchors[slot];
    // Counted before the has_ends test, so phased reads can protect a model even when its end
    // positions are unknown.
    if (is_phased_read(read)) ++a.phased;
    if (!has_ends[slot]) continue;
    const Ends& ends = model_ends[slot];
    if (read.polya_length()) ++a.tailed;
    const std::optional<int64_t> tss = read.tss_site();
    // One read adds at most one to five, whether its own start, its TSS site or both lie within
    // the window.
    if (within(read.start_pos, ends.start, window) || (tss && within(*tss, ends.start, window))) ++a.five;
    // A polyA site is enough for this end whatever its position; the window applies only to the
    // read's own end.
    if (within(read.end_pos, ends.end, window) || read.polya_site()) ++a.three;
  }
  for (const int64_t id : run.known_models) {
    const uint32_t slot = run.slot_of(id);
    if (slot == kNoSlot) continue;
    const Anchors& a = anchors[slot];
    if (reaches(a.phased, needed)) continue;
    if (run.phased_rescued.contains(id)) continue;
    if (a.tailed == 0) continue;
    // Both ends must be anchored, though different reads may do it. With needed at 2, a model with
    // 4 tailed reads, five at 3 and three at 1 falls through and is rejected.
    if (reaches(a.five, needed) && reaches(a.three, needed)) continue;
    run.known_end_rejected.insert(id);
  }
  // Erased in a second pass, since removing ids while looping over known_models would disturb the
  // iteration.
  for (const int64_t id : run.known_end_rejected) run.known_models.erase(id);
  log_info("[Post] Annotated end evidence (≥{} reads anchoring each end, window {} bp): {} models removed", needed,
           window, run.known_end_rejected.size());
}

// ---------------------------------------------------------------------------
// Novel-model read counting
// ---------------------------------------------------------------------------

uint64_t densest_window(std::span<const int64_t> sorted, int64_t window) {
  // Slides two indexes over the values, which must be in ascending order. For 100, 104, 109, 130
  // and a window of 10, the third value still reaches back to 100 and gives 3, while 130 moves low
  // up to itself and gives 1, so the result is 3. The subtraction is done in 128 bits so that
  // distant values cannot overflow, and empty input returns 0.
  uint64_t best = 0;
  size_t low = 0;
  for (size_t high = 0; high < sorted.size(); ++high) {
    while (low <= high && static_cast<__int128>(sorted[high]) - sorted[low] > window) ++low;
    best = std::max<uint64_t>(best, high + 1 - low);
  }
  return best;
}

// The needle must appear as one unbroken stretch: 1, 2, 3, 4 contains 2, 3 but not 2, 4. An empty
// needle is contained in everything.
bool contains_run(std::span<const int64_t> haystack, std::span<const int64_t> needle) {
  if (needle.size() > haystack.size()) return false;
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

namespace {

// Null means that the id has no entry, which differs from an entry with an empty list. The pointer
// refers into the map, so it must not be kept across changes to it.
const std::vector<int64_t>* junctions_of(const IntMap<std::vector<int64_t>>& paths, int64_t id) {
  auto found = paths.find(id);
  return found == paths.end() ? nullptr : &found->second;
}

// The size test comes first because the iterator arithmetic would otherwise step before the start
// of longer.
bool ends_with(std::span<const int64_t> longer, std::span<const int64_t> tail) {
  return longer.size() >= tail.size() && std::equal(tail.begin(), tail.end(), longer.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

}  // namespace

// Returns the models whose reads back them as a distinct structure: enough reads, more than one
// exon, acceptable junctions, not just the tail of a longer well-read model, and phased read
// starts that pile up in one place. Each test that fails drops the model at once, so the cheaper
// ones come first.
IntSet count_novel_support(const PostDB& db, std::span<const uint32_t> reads, bool allow_novel_junctions,
                           bool allow_ism, int64_t start_window, int64_t ism_min_reads, int64_t ism_min_distance,
                           const IntMap<std::vector<int64_t>>& junction_paths,
                           const IntMap<std::vector<int64_t>>& intron_paths) {
  constexpr uint64_t kMinReads = 5;
  // Reads by model, each model's reads in input order: one stable sort of
  // (model, read) pairs instead of a growing list per model.
  std::vector<std::pair<int64_t, uint32_t>> ordered;
  ordered.reserve(reads.size());
  for (const uint32_t i : reads) ordered.emplace_back(db.observed_reads[i].transcript_id, i);
  // Only the model id is compared; stability keeps each model's reads in input order, so
  // list.front() below is its first read in the input.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Given its full size up front because by_model stores spans into its buffer; growing it later
  // would leave them dangling.
  std::vector<uint32_t> read_list(ordered.size());
  for (size_t k = 0; k < ordered.size(); ++k) read_list[k] = ordered[k].second;
  std::vector<std::pair<int64_t, std::span<const uint32_t>>> by_model;
  for (size_t begin = 0; begin < ordered.size();) {
    size_t end = begin;
    while (end < ordered.size() && ordered[end].first == ordered[begin].first) ++end;
    by_model.emplace_back(ordered[begin].first, std::span<const uint32_t>(read_list.data() + begin, end - begin));
    begin = end;
  }
  ordered = {};

  // Sorted and searched: millions of edge ids at genome scale.
  std::vector<int64_t> annotated_junctions;
  for (const PostTranscript& transcript : db.transcripts) {
    if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
    const std::vector<int64_t>* path = junctions_of(intron_paths, transcript.transcript_id);
    if (path) annotated_junctions.insert(annotated_junctions.end(), path->begin(), path->end());
  }
  std::sort(annotated_junctions.begin(), annotated_junctions.end());
  // unique only drops neighbouring duplicates, so it relies on the sort above, as does the binary
  // search further down.
  annotated_junctions.erase(std::unique(annotated_junctions.begin(), annotated_junctions.end()),
                            annotated_junctions.end());
  IntMap<std::vector<int64_t>> well_read;
  for (const auto& [model, list] : by_model)
    if (list.size() >= kMinReads) well_read[db.observed_reads[list.front()].gene_id].push_back(model);

  // Annotated rows per gene, made only when an ISM model needs the distance test.
  IntMap<std::vector<const PostTranscript*>> annotated_by_gene;
  bool annotated_by_gene_built = false;

  IntSet result;
  std::vector<int64_t> starts;
  for (const auto& [model, list] : by_model) {
    if (list.size() < kMinReads) continue;
    const PostObservedRead& first = db.observed_reads[list.front()];
    // The exon count and the gene are taken from the model's first read alone, so the reads of one
    // model are expected to agree on them.
    if (first.n_exons < 2) continue;
    auto novelty = db.dicts.tx_novelty.find(model);
    // A prefix test, so any category text that begins with ISM counts, unlike the exact match used
    // for NIC elsewhere.
    const bool ism = novelty != db.dicts.tx_novelty.end() && novelty->second.size() >= 3 &&
                     novelty->second.compare(0, 3, "ISM") == 0;
    if (ism && !allow_ism) continue;
    const std::vector<int64_t>* path = junctions_of(junction_paths, model);
    if (path == nullptr || path->empty()) continue;
    if (!allow_novel_junctions) {
      if (annotated_junctions.empty()) continue;
      // The intron list is preferred for the comparison, as annotated_junctions was built from the
      // same map; the junction path stands in when the model has no entry there.
      const std::vector<int64_t>* listed = junctions_of(intron_paths, model);
      const std::vector<int64_t>& introns = listed != nullptr ? *listed : *path;
      if (!std::all_of(introns.begin(), introns.end(), [&](int64_t id) {
            return std::binary_search(annotated_junctions.begin(), annotated_junctions.end(), id);
          }))
        continue;
    }
    const int64_t gene = first.gene_id;
    bool fails = false;
    if (auto others = well_read.find(gene); others != well_read.end()) {
      for (const int64_t other : others->second) {
        const std::vector<int64_t>* longer = junctions_of(junction_paths, other);
        // A model with path 7, 8 fails when another model of its gene with at least five reads has
        // path 5, 7, 8. The longer path must have strictly more entries, which also keeps a model
        // from matching itself.
        if (longer == nullptr || longer->size() <= path->size() || !ends_with(*longer, *path)) continue;
        // An ISM model gets this far only when allow_ism is set, and it is then exempt, because
        // being part of a longer model is no ground for dropping it here. The first match settles
        // the matter either way.
        if (!(ism && allow_ism)) fails = true;
        break;
      }
    }
    if (fails) continue;
    starts.clear();
    for (const uint32_t i : list)
      if (is_phased_read(db.observed_reads[i])) starts.push_back(db.observed_reads[i].start_pos);
    if (starts.empty()) continue;
    std::sort(starts.begin(), starts.end());
    // The configured minimum applies to ISM models only and is raised to at least 1; other models
    // need 3 phased starts close together.
    const uint64_t threshold = ism ? static_cast<uint64_t>(std::max<int64_t>(ism_min_reads, 1)) : 3;
    if (ism && ism_min_distance >= 1 && !db.dicts.known_tx.empty()) {
      // The flag, rather than an emptiness test, makes sure that the pass over all transcripts
      // happens at most once per call.
      if (!annotated_by_gene_built) {
        for (const PostTranscript& transcript : db.transcripts)
          if (db.dicts.known_tx.contains(transcript.transcript_id))
            annotated_by_gene[transcript.gene_id].push_back(&transcript);
        annotated_by_gene_built = true;
      }
      // Relies on starts being sorted and non-empty. For an even number it takes the upper middle
      // value, so four starts give the third.
      const int64_t median = starts[starts.size() / 2];
      if (auto rows = annotated_by_gene.find(gene); rows != annotated_by_gene.end()) {
        for (const PostTranscript* row : rows->second) {
          const std::vector<int64_t>* longer = junctions_of(junction_paths, row->transcript_id);
          if (longer == nullptr || longer->size() <= path->size() || !contains_run(*longer, *path)) continue;
          auto position = db.location_positions.find(row->start_vertex);
          if (position == db.location_positions.end()) continue;
          // An ISM model too close to the start of a longer annotated model that contains its path
          // is dropped. The minus one means that a start exactly ism_min_distance away does not
          // count as too close.
          if (within(position->second, median, ism_min_distance - 1)) {
            fails = true;
            break;
          }
        }
      }
      if (fails) continue;
    }
    const uint64_t densest = densest_window(starts, start_window);
    if (densest < threshold) continue;
    // At least 70 percent of all the model's reads, phased or not, must be phased and start in the
    // densest window; integers avoid rounding. With 5 reads, 3 in the window fail (30 < 35) and 4
    // pass (40).
    if (densest * 10 < 7 * static_cast<uint64_t>(list.size())) continue;
    result.insert(model);
  }
  return result;
}

void count_novel_reads_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // Pooling needs at least two datasets, so a run with one keeps the flag off even when it is
  // requested.
  run.pooling = params.pool_datasets && db.datasets.size() >= 2;
  SlotKeyCounts counts(run.slot_count(), run.key_count(db));
  for (const uint32_t i : run.novel_reads) ++counts.at(run.read_slot[i], run.key_of(db.observed_reads[i]));
  // Only non-zero counts are copied from the dense table, so a model without novel reads has no
  // entry in model_dataset_counts and the later tiers and gates never see it.
  for (uint32_t slot = 0; slot < run.slot_count(); ++slot)
    for (uint32_t key = 0; key < counts.keys; ++key)
      if (const uint64_t n = counts.get(slot, key)) run.model_dataset_counts.emplace(ModelKey{run.slot_model[slot], key}, n);
  if (run.pooling)
    log_info("[Post] Novel-model rules count reads over the run's {} datasets (pooled)", db.datasets.size());
  // Run only when a setting asks for its result. ISM models are refused here, so the last two
  // numbers, 5 and 0, have no effect; the window of 10 is the one that matters. It looks at
  // counted_reads, not just novel_reads.
  if (params.evidence_tss_rescue || params.min_count_supported >= 1)
    run.supported_models = count_novel_support(db, run.counted_reads, false, false, 10, 5, 0, run.model_junctions,
                                                run.model_introns);
}

// ---------------------------------------------------------------------------
// Weak-source tier
// ---------------------------------------------------------------------------

NearestModelKey nearest_model_key(std::span<const int64_t> candidate, const IntSet& candidate_edges,
                                  const IntMap<uint64_t>& read_totals, int64_t reported_id,
                                  std::span<const int64_t> reported) {
  // Describes how near a reported model is to the candidate; weak_source_step keeps the smallest
  // key. candidate_edges must hold the same ids as candidate, which is passed separately so that
  // the set is built once per candidate.
  NearestModelKey key;
  // Only a strictly longer reported path can contain the candidate, so an identical path still
  // counts as not contained.
  key.not_contained = !(candidate.size() < reported.size() && contains_run(reported, candidate));
  std::vector<int64_t> reported_edges(reported.begin(), reported.end());
  std::sort(reported_edges.begin(), reported_edges.end());
  reported_edges.erase(std::unique(reported_edges.begin(), reported_edges.end()), reported_edges.end());
  uint64_t shared = 0;
  for (const int64_t id : reported_edges) shared += candidate_edges.contains(id) ? 1 : 0;
  // The number of junctions found in just one of the two sets. For 1, 2, 3 against 2, 3, 4, 5 two
  // are shared, which gives 3 + 4 - 4 = 3.
  key.junction_difference = candidate_edges.size() + reported_edges.size() - 2 * shared;
  auto total = read_totals.find(reported_id);
  // Negated so that more reads give a smaller value; a model without reads gets 0, the largest
  // possible here.
  key.negated_reads = total == read_totals.end() ? 0 : -static_cast<int64_t>(total->second);
  key.model_id = reported_id;
  return key;
}

// Marks NIC models with a few reads whose nearest reported model is itself barely read. It needs
// the counts from count_novel_reads_step and must run before depth_gate_step, which consults
// weak_source_models.
void weak_source_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (!params.weak_source_tier) return;
  // depth_gate_step repeats this limit as a literal 3, so the two must change together.
  constexpr uint64_t kLowest = 3;
  constexpr uint64_t kWeakParent = 5;
  std::vector<uint64_t> slot_totals(run.slot_count(), 0);
  for (const uint32_t i : run.counted_reads) ++slot_totals[run.read_slot[i]];
  IntMap<uint64_t> read_totals;
  read_totals.reserve(run.slot_count());
  for (uint32_t slot = 0; slot < slot_totals.size(); ++slot)
    if (slot_totals[slot] > 0) read_totals.emplace(run.slot_model[slot], slot_totals[slot]);
  // A novel model counts as reported once a single key reaches min_count, without regard to
  // min_datasets.
  IntSet deep;
  for (const auto& [key, n] : run.model_dataset_counts)
    if (reaches(n, params.min_count)) deep.insert(key.model);
  struct Reported {
    int64_t id;
    const std::vector<int64_t>* junctions;
  };
  // Static so that the pointers stored in Reported stay valid; it serves reported models that have
  // no junction entry.
  static const std::vector<int64_t> kNone;
  IntMap<std::vector<Reported>> reported_by_gene;
  for (const PostTranscript& transcript : db.transcripts) {
    const int64_t id = transcript.transcript_id;
    if (!run.known_models.contains(id) && !deep.contains(id)) continue;
    const std::vector<int64_t>* junctions = junctions_of(run.model_junctions, id);
    reported_by_gene[transcript.gene_id].push_back({id, junctions ? junctions : &kNone});
  }
  IntSet judged;
  for (const auto& [key, n] : run.model_dataset_counts) {
    if (n < kLowest || reaches(n, params.min_count)) continue;
    const int64_t m = key.model;
    // Placed after the range test, so a model whose first key is out of range can still be judged
    // through a later one, while the costly search runs at most once per model.
    if (!judged.insert(m).second) continue;
    auto novelty = db.dicts.tx_novelty.find(m);
    if (novelty == db.dicts.tx_novelty.end() || novelty->second != "NIC") continue;
    auto row = db.transcript_index.find(m);
    if (row == db.transcript_index.end()) continue;
    const std::vector<int64_t>* junctions = junctions_of(run.model_junctions, m);
    if (junctions == nullptr || junctions->empty()) continue;
    auto reported = reported_by_gene.find(db.transcripts[row->second].gene_id);
    if (reported == reported_by_gene.end()) continue;
    const IntSet edges(junctions->begin(), junctions->end());
    std::optional<NearestModelKey> nearest;
    for (const Reported& r : reported->second) {
      // A model may be deep in one key and weak in another, and so appear among the reported ones;
      // it must not be its own nearest neighbour.
      if (r.id == m) continue;
      const NearestModelKey k = nearest_model_key(*junctions, edges, read_totals, r.id, *r.junctions);
      if (!nearest || k < *nearest) nearest = k;
    }
    if (!nearest) continue;
    auto total = read_totals.find(nearest->model_id);
    // The total covers all counted reads of the neighbour across datasets, and a neighbour with no
    // reads counts as 0 and therefore qualifies.
    if ((total == read_totals.end() ? 0 : total->second) <= kWeakParent) run.weak_source_models.insert(m);
  }
  // Subtracting 1 from the smallest 64-bit value would overflow, so that one result is written out
  // as text.
  const std::string upper = params.min_count == std::numeric_limits<int64_t>::min()
                                ? std::string("-9223372036854775809")
                                : std::to_string(params.min_count - 1);
  log_info("[Post] Weak-source tier: {} NIC models with {}-{} reads whose nearest reported model has at most {}",
           run.weak_source_models.size(), kLowest, upper, kWeakParent);
}

// ---------------------------------------------------------------------------
// Gates
// ---------------------------------------------------------------------------

void depth_gate_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  const IntMap<std::string>& novelty = db.dicts.tx_novelty;
  IntMap<int64_t> accepted;
  for (const auto& [key, n] : run.model_dataset_counts) {
    // Creates the tally at zero even when no key is accepted, so each counted model is compared
    // with min_datasets below.
    int64_t& tally = accepted[key.model];
    bool nic = false;
    if (params.min_count_nic >= 1 && reaches(n, params.min_count_nic) && !novelty.empty()) {
      auto found = novelty.find(key.model);
      nic = found != novelty.end() && found->second == "NIC";
    }
    // Each key is judged by itself, and any one of the four routes is enough. With min_count 5,
    // min_count_supported 3 and min_datasets 2, counts of 3 and 6 give a supported model a tally
    // of 2, and it passes; without support or another route the tally is 1.
    const bool accept = (n >= 3 && run.weak_source_models.contains(key.model)) || nic || reaches(n, params.min_count) ||
                        (params.min_count_supported >= 1 && reaches(n, params.min_count_supported) &&
                         run.supported_models.contains(key.model));
    if (accept) ++tally;
  }
  for (const auto& [model, tally] : accepted)
    if (tally >= run.min_datasets) run.novel_pass.insert(model);
}

// Works on what depth_gate_step left in novel_pass, so it must follow it. A model with no recorded
// category is kept.
void category_gate_step(const PostDB& db, FilterRun& run) {
  if (run.rejected_categories.empty() || db.dicts.tx_novelty.empty()) return;
  std::vector<int64_t> removed;
  for (const int64_t id : run.novel_pass) {
    auto found = db.dicts.tx_novelty.find(id);
    if (found != db.dicts.tx_novelty.end() && category_contains(run.rejected_categories, found->second))
      removed.push_back(id);
  }
  for (const int64_t id : removed) run.novel_pass.erase(id);
}

// ---------------------------------------------------------------------------
// Full-length starts and the end-variant tier
// ---------------------------------------------------------------------------

void full_length_starts_step(const PostDB& db, FilterRun& run) {
  // chromosome -> the starts on "+" and on "-"
  TextMap<std::array<std::vector<int64_t>, 2>> sites;
  for (const PostTranscript& transcript : db.transcripts) {
    if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
    auto gene = db.gene_index.find(transcript.gene_id);
    if (gene == db.gene_index.end()) continue;
    const bool minus = normalize_strand(db.genes[gene->second].strand) == "-";
    auto ps = db.location_positions.find(transcript.start_vertex);
    auto pe = db.location_positions.find(transcript.end_vertex);
    if (ps == db.location_positions.end() || pe == db.location_positions.end()) continue;
    // The 5' end is the larger coordinate on the minus strand. Vertices at 1000 and 5000 give 5000
    // there and 1000 on plus, whichever of the two is the start vertex.
    const int64_t start = minus ? std::max(ps->second, pe->second) : std::min(ps->second, pe->second);
    auto chromosome = sites.find(transcript.chromosome);
    if (chromosome == sites.end()) chromosome = sites.emplace(transcript.chromosome, std::array<std::vector<int64_t>, 2>()).first;
    chromosome->second[minus ? 1 : 0].push_back(start);
  }
  for (auto& [chromosome, lists] : sites)
    for (std::vector<int64_t>& list : lists) std::sort(list.begin(), list.end());

  // The reads name few (chromosome, strand) texts: look each pair up once,
  // in a small list per chromosome text.
  struct Cached {
    uint32_t strand;
    const std::vector<int64_t>* sites;
  };
  std::vector<std::vector<Cached>> by_texts(db.observed_texts.size());
  // The returned pointers lead into sites, which must not change from here on. A failed lookup is
  // cached as null too, so it is not repeated.
  const auto sites_of = [&](const PostObservedRead& read) -> const std::vector<int64_t>* {
    if (read.chromosome == kNoText) return nullptr;
    std::vector<Cached>& cached = by_texts[read.chromosome];
    for (const Cached& c : cached)
      if (c.strand == read.strand) return c.sites;
    // The read's strand text must be the normalized one exactly.
    const std::string_view strand = db.text(read.strand);
    auto found = sites.find(db.text(read.chromosome));
    const std::vector<int64_t>* list = nullptr;
    if (found != sites.end() && (strand == "+" || strand == "-")) list = &found->second[strand == "-" ? 1 : 0];
    cached.push_back({read.strand, list});
    return cached.back().sites;
  };
  uint64_t tailed = 0, tailed_at_start = 0, tailless = 0, tailless_at_start = 0;
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    if (read.n_exons < 2) continue;
    bool at_start = false;
    if (const std::vector<int64_t>* list = sites_of(read)) {
      // Sites are sorted, so only the first one at or above start - 25 needs testing; if it is too
      // far right, so are the rest. A read at 1000 with sites 900, 980 and 1100 searches from 975
      // and finds 980, 20 away. The checked subtraction clamps at the smallest value.
      int64_t low = 0;
      if (__builtin_sub_overflow(read.start_pos, 25, &low)) low = std::numeric_limits<int64_t>::min();
      auto s = std::lower_bound(list->begin(), list->end(), low);
      at_start = s != list->end() && within(*s, read.start_pos, 25);
    }
    if (is_tailed(read)) {
      ++tailed;
      tailed_at_start += at_start ? 1 : 0;
    } else {
      ++tailless;
      tailless_at_start += at_start ? 1 : 0;
    }
  }
  const double total = static_cast<double>(tailed + tailless);
  const double t = static_cast<double>(tailed);
  // Switched on when tailed reads make up 10 to 90 percent of the spliced reads, so 10 of 100 is
  // enough and 95 is not; no reads at all leaves it off. The at-start tallies are only logged.
  run.full_length_starts = tailed + tailless > 0 && 0.1 * total <= t && t <= 0.9 * total;
  log_info("[Post] Starts from full-length reads: {} (5' ends at an annotated start: {}% of tailed, {}% of tail-less "
           "spliced reads)",
           run.full_length_starts ? "on" : "off",
           fixed_decimals(100.0 * static_cast<double>(tailed_at_start) / static_cast<double>(std::max<uint64_t>(tailed, 1)), 1),
           fixed_decimals(100.0 * static_cast<double>(tailless_at_start) / static_cast<double>(std::max<uint64_t>(tailless, 1)), 1));
}

// Two thirds of the datasets, rounded up and at least 1: 1, 2, 3 and 4 datasets give 1, 2, 2 and
// 3, and zero gives 1.
int64_t end_variant_dataset_count(int64_t datasets) {
  return std::max<int64_t>((2 * datasets + 2) / 3, 1);
}

// Adds models that missed novel_pass but share their whole junction chain with an annotated
// transcript and have enough anchored reads. It reads full_length_starts, so
// full_length_starts_step must come first.
void end_variant_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (params.min_count_end_variant < 1) return;
  SlotKeyCounts anchored(run.slot_count(), static_cast<uint32_t>(db.datasets.size()));
  for (const uint32_t i : run.counted_reads) {
    const PostObservedRead& read = db.observed_reads[i];
    if (!read.is_cluster_supported() || !read.tss_site()) continue;
    const bool counts = run.full_length_starts ? is_tailed(read) : is_promoter_feature(db.optional_text(read.tss_feature));
    // Counted by dataset even when pooling is on, since this tier asks in how many datasets the
    // end recurs.
    if (counts) ++anchored.at(run.read_slot[i], static_cast<uint32_t>(run.dataset_of_text[read.dataset]));
  }
  // Holds views of the lists in run.model_junctions, not copies, so that map must stay unchanged
  // while the set is in use.
  std::unordered_set<std::span<const int64_t>, IdListHash, IdListEqual> annotated_chains;
  if (!db.transcripts.empty() && !db.dicts.known_tx.empty()) {
    for (const PostTranscript& transcript : db.transcripts) {
      if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
      const std::vector<int64_t>* list = junctions_of(run.model_junctions, transcript.transcript_id);
      if (list && !list->empty()) annotated_chains.insert(std::span<const int64_t>(*list));
    }
  }
  const int64_t needed_datasets = params.end_variant_min_datasets >= 1
                                      ? params.end_variant_min_datasets
                                      : end_variant_dataset_count(static_cast<int64_t>(db.datasets.size()));
  std::vector<uint8_t> seen(run.slot_count(), 0);
  for (const uint32_t i : run.novel_reads) {
    const uint32_t slot = run.read_slot[i];
    // Many reads share a slot, and the verdict depends on the model alone, so each slot is judged
    // at its first read.
    if (seen[slot]) continue;
    seen[slot] = 1;
    const int64_t m = run.slot_model[slot];
    // Skipping models that already passed keeps end_variant_models, and the logged number, to
    // those that this tier admits.
    if (run.novel_pass.contains(m) || db.dicts.known_tx.contains(m)) continue;
    if (!db.transcript_index.contains(m)) continue;
    const std::vector<int64_t>* list = junctions_of(run.model_junctions, m);
    if (list == nullptr || list->empty() || !annotated_chains.contains(std::span<const int64_t>(*list))) continue;
    if (anchored.keys_reaching(slot, params.min_count_end_variant) >= needed_datasets) run.end_variant_models.insert(m);
  }
  run.novel_pass.insert(run.end_variant_models.begin(), run.end_variant_models.end());
  log_info("[Post] End-variant tier (>= {} promoter-anchored reads in >= {} datasets, annotated intron chain): {} "
           "models admitted",
           params.min_count_end_variant, needed_datasets, run.end_variant_models.size());
}

}  // namespace quilvane
