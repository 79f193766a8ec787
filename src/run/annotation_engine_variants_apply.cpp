// The end-variant stage's last steps: each contradicted annotated id joined
// to a group of its gene or made an end variant of its own, then the
// decisions applied: the new transcripts' models, and the reads and counts
// moved onto the variants, the swapped annotated ids and the contradicted
// ids' destinations.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>

#include "core/logger.h"
#include "run/end_variant_stage.h"

namespace quilvane::end_variant_detail {

namespace {

// Pads with leading zeros up to `places` digits and never shortens: id 42 with six places ends in
// T000042, while an id already longer than `places` keeps all its digits.
std::string padded_id(const std::string& prefix, int64_t id, uint64_t places) {
  std::string digits = std::to_string(id);
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  return prefix + "T" + digits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contradicted annotated ids
// ---------------------------------------------------------------------------

std::optional<std::pair<uint64_t, int64_t>> EndVariantStage::find_join_target(int64_t candidate,
                                                                               const Contradicted& contradicted) {
  // Succeeds only if the candidate has a group on the contradicted transcript's dominant end pair
  // and a matching splice chain. The result pairs that group's read count, used for ranking, with
  // the id its reads will carry once `apply` has finished its redirects and swaps.
  auto groups = groups_.find(candidate);
  if (groups == groups_.end()) return std::nullopt;
  auto group = groups->second.find(contradicted.dominant);
  if (group == groups->second.end()) return std::nullopt;
  const std::optional<InnerChain>& c_chain = inner_chain(contradicted.transcript_id);
  const std::optional<InnerChain>& o_chain = inner_chain(candidate);
  // The sizes must match before the loop below, which indexes both chains with the same k.
  if (!c_chain || !o_chain || c_chain->positions.size() != o_chain->positions.size()) return std::nullopt;
  // A negative `max_splice_dist` counts as 0, which demands identical positions. Each position is
  // checked on its own, so small shifts don't add up: with a tolerance of 3, 1000 against 1003
  // passes and 1000 against 1004 ends the search.
  const int64_t tolerance = std::max<int64_t>(engine_.config.max_splice_dist, 0);
  for (size_t k = 0; k < c_chain->positions.size(); ++k)
    if (std::llabs(c_chain->positions[k] - o_chain->positions[k]) > tolerance) return std::nullopt;
  auto partner = swap_partner_.find(candidate);
  int64_t target = 0;
  // The target must be the id after step 9.5, since step 9.6 writes it last. If candidate 7 is
  // swapped with variant 90, its dominant group ends up as 90, a group redirected to 90 ends up as
  // 7, and one redirected to 91 stays 91.
  if (dominant_pair_[candidate] == contradicted.dominant) {
    target = partner != swap_partner_.end() ? partner->second : candidate;
  } else {
    auto candidate_redirects = redirects_.find(candidate);
    if (candidate_redirects == redirects_.end()) return std::nullopt;
    auto variant = candidate_redirects->second.find(contradicted.dominant);
    if (variant == candidate_redirects->second.end()) return std::nullopt;
    target = partner != swap_partner_.end() && partner->second == variant->second ? candidate : variant->second;
  }
  return std::make_pair(group->second.reads, target);
}

// Needs the groups, redirects and swap partners to be settled already, because the join targets
// are worked out from them. It only records decisions; `apply` carries them out. Each contradicted
// transcript lands in exactly one of `joins_` and `new_transcripts_`.
void EndVariantStage::resolve_contradicted() {
  if (contradicted_.empty()) return;
  std::unordered_set<int64_t> contradicted_ids;
  for (const Contradicted& c : contradicted_) contradicted_ids.insert(c.transcript_id);
  // A contradicted transcript is never a candidate, so the candidates of a
  // gene are the same before and after the look-ups below add entries.
  const IntMap<std::vector<int64_t>> by_gene = annotated_by_gene();
  // A named empty vector lets the loop below bind to a vector in either case, without a copy or a
  // special branch for a gene with no candidates.
  static const std::vector<int64_t> no_candidates;
  for (const Contradicted& c : contradicted_) {
    const int64_t gene = annotated_ends_[c.transcript_id].gene;
    std::optional<std::pair<uint64_t, int64_t>> best;
    auto same_gene = by_gene.find(gene);
    for (const int64_t candidate : same_gene == by_gene.end() ? no_candidates : same_gene->second) {
      // A contradicted id gives up its own reads in step 9.6, which looks up each destination just
      // once and follows no chain, so it can't serve as a target.
      if (contradicted_ids.count(candidate) != 0) continue;
      const auto target = find_join_target(candidate, c);
      if (!target) continue;
      // The group with the most reads wins, and a tie goes to the higher target id, so the order
      // of the candidates doesn't matter. Of (12 reads, id 40), (12, 55) and (9, 80), the second
      // is taken.
      if (!best || target->first > best->first || (target->first == best->first && target->second > best->second))
        best = target;
    }
    if (best) {
      joins_.emplace_back(c.transcript_id, best->second);
    } else {
      const int64_t id = next_id(engine_.registry->id_counters.transcripts);
      new_transcripts_.emplace_back(c.transcript_id, id);
      contradicted_rows_.push_back(EndVariant{id, c.transcript_id, false});
    }
  }
  eprintln("[Quilvane] Annotated IDs contradicted by their reads: {} transcript(s); {} joined a group of the same "
           "gene on the same TSS and TES clusters with a splice chain within {} bp, {} became end variants",
           contradicted_.size(), joins_.size(), std::max<int64_t>(engine_.config.max_splice_dist, 0),
           new_transcripts_.size());
}

// ---------------------------------------------------------------------------
// Applying the decisions
// ---------------------------------------------------------------------------

std::optional<NovelTranscript> EndVariantStage::parent_model(int64_t parent,
                                                             const IntMap<size_t>& novel_records) const {
  // Ids up to `annotated_base_` are looked up in the hypergraph, higher ones among the novel
  // records. Both paths return a copy, so the caller can put a new id on it without altering the
  // parent.
  if (parent <= annotated_base_) {
    const HypergraphEntry* entry = find_hypergraph_entry(index_.hypergraph, parent);
    if (entry == nullptr) return std::nullopt;
    const AnnotatedTranscript& t = entry->transcript;
    // The values are matched by position, so their order must follow the fields of
    // `NovelTranscript`.
    return NovelTranscript{t.transcript_id, t.gene_id,    t.start_exon, t.end_exon, t.start_vertex,
                           t.end_vertex,    t.start_pos,  t.end_pos,    t.n_exons,  t.chromosome,
                           t.jn_path};
  }
  auto found = novel_records.find(parent);
  if (found == novel_records.end()) return std::nullopt;
  return models_.novel_transcripts[found->second];
}

// The order of the steps matters: redirects are keyed by the ids from before the swap, and the
// destinations of step 9.6 assume that redirects and swaps are done. The decision lists aren't
// cleared, so a second call would append the models and shift the counts again.
void EndVariantStage::apply() {
  // 9.1 The new transcripts' models, the variants first.
  IntMap<size_t> novel_records;  // the first record of each id
  for (size_t r = 0; r < models_.novel_transcripts.size(); ++r)
    novel_records.emplace(models_.novel_transcripts[r].transcript_id, r);
  // Gathered apart so that `novel_transcripts` doesn't grow while parents are read from it. A
  // parent without a model adds no record.
  std::vector<NovelTranscript> records;
  for (const Variant& variant : variants_)
    if (std::optional<NovelTranscript> model = parent_model(variant.parent, novel_records)) {
      model->transcript_id = variant.id;
      records.push_back(std::move(*model));
    }
  for (const auto& [contradicted, id] : new_transcripts_)
    if (std::optional<NovelTranscript> model = parent_model(contradicted, novel_records)) {
      model->transcript_id = id;
      records.push_back(std::move(*model));
    }
  models_.novel_transcripts.insert(models_.novel_transcripts.end(), records.begin(), records.end());

  // 9.2 Counts of the variants.
  const EngineConfig& config = engine_.config;
  for (const Variant& variant : variants_) {
    for (const auto& [dataset, count] : variant.dataset_reads) {
      if (count < 1) continue;
      // Moves reads within one gene and dataset, leaving the sum unchanged: a parent with 30 and a
      // variant with 12 become 18 and 12.
      abundance_.at(variant.gene, variant.parent, dataset) -= static_cast<int64_t>(count);
      abundance_.at(variant.gene, variant.id, dataset) += static_cast<int64_t>(count);
    }
    // The check spares building the padded ids when debug output is off.
    if (log_enabled(LogLevel::Debug))
      log_debug("[Quilvane] Created TSS/TES variant {} from {} ({} reads)",
                padded_id(config.id_prefix, variant.id, config.n_places),
                padded_id(config.id_prefix, variant.parent, config.n_places), variant.reads);
  }
  log_info("[Quilvane] Created {} TSS/TES cluster variants", variants_.size());

  // 9.4 Reads onto their variants.
  auto movable = [&](size_t i) { return kept(i) && upstream_[i] == 0; };
  if (!redirects_.empty())
    for (size_t i = 0; i < reads_.size(); ++i) {
      if (!movable(i)) continue;
      auto transcript = redirects_.find(reads_[i].transcript_id);
      if (transcript == redirects_.end()) continue;
      // A read whose end pair has no redirect keeps its transcript id.
      auto found = transcript->second.find(pair_of(i));
      if (found != transcript->second.end()) reads_[i].transcript_id = found->second;
    }

  // 9.5 Annotated ids follow the annotated ends.
  if (!swaps_.empty()) {
    // Holds both directions, so one look-up per read trades the ids. Renaming 7 to 90 and then 90
    // to 7 in two passes would merge both sets of reads.
    IntMap<int64_t> exchange;
    for (const auto& [transcript, variant] : swaps_) {
      exchange[transcript] = variant;
      exchange[variant] = transcript;
    }
    for (size_t i = 0; i < reads_.size(); ++i)
      if (movable(i))
        if (auto found = exchange.find(reads_[i].transcript_id); found != exchange.end())
          reads_[i].transcript_id = found->second;
    // Built as a new map because renaming a key in place would run into the partner's entry, which
    // has yet to be renamed.
    AbundanceCounts swapped;
    for (auto& [key, count] : models_.abundance_counts) {
      auto found = exchange.find(key.transcript_id);
      const int64_t id = found == exchange.end() ? key.transcript_id : found->second;
      swapped[AbundanceKey{key.gene_id, id, key.dataset}] += count;
    }
    models_.abundance_counts = std::move(swapped);
    eprintln("[Quilvane] Annotated IDs follow annotated ends: {} transcript(s) now keep their ID on the reads "
             "matching the annotated TSS/TES; the larger group starting elsewhere is the variant",
             swaps_.size());
  }

  // 9.6 Reads of contradicted annotated ids, unless they reach the
  // transcript's distinguishing terminal sequence.
  if (joins_.empty() && new_transcripts_.empty()) return;
  IntMap<int64_t> destination;
  for (const auto& [contradicted, target] : joins_) destination[contradicted] = target;
  for (const auto& [contradicted, id] : new_transcripts_) destination[contradicted] = id;
  // Keyed by the dataset's text, not its pointer, so that the look-up against the counts below
  // matches by name.
  std::map<std::tuple<std::string, int64_t, int64_t>, int64_t> refused;
  uint64_t refused_total = 0;
  for (size_t i = 0; i < reads_.size(); ++i) {
    if (!movable(i)) continue;
    CompactRead& read = reads_[i];
    auto target = destination.find(read.transcript_id);
    if (target == destination.end()) continue;
    bool refuses = false;
    if (auto sides = distinguishing_.find(read.transcript_id); sides != distinguishing_.end()) {
      const DistinguishingEnds& e = sides->second;
      // A read's start may lie above its end, so the bounds are ordered first.
      const int64_t low = std::min(read.start_pos(), read.end_pos()), high = std::max(read.start_pos(), read.end_pos());
      // On the minus strand upstream means higher coordinates, so the two bounds trade roles. A
      // read must pass the position by more than `distance_` to be refused: on the plus strand
      // with an upstream position of 1000 and a distance of 50, a low end of 949 stays on the id
      // and 950 moves.
      if (annotated_ends_[read.transcript_id].minus())
        refuses = (e.has_upstream && high - e.upstream_position > distance_) ||
                  (e.has_downstream && e.downstream_position - low > distance_);
      else
        refuses = (e.has_upstream && e.upstream_position - low > distance_) ||
                  (e.has_downstream && high - e.downstream_position > distance_);
    }
    if (refuses) {
      ++refused[{*read.dataset(), read.gene_id, read.transcript_id}];
      ++refused_total;
    } else {
      read.transcript_id = target->second;
    }
  }
  // The entries are copied out first, since the loop below inserts into and erases from the map
  // they come from.
  std::vector<std::pair<AbundanceKey, int64_t>> entries;
  for (const auto& [key, count] : models_.abundance_counts)
    if (destination.count(key.transcript_id) != 0) entries.emplace_back(key, count);
  for (const auto& [key, count] : entries) {
    auto stay = refused.find({*key.dataset, key.gene_id, key.transcript_id});
    const int64_t staying = stay == refused.end() ? 0 : stay->second;
    // Of 20 counted reads with 6 refused, 14 move and 6 stay. The floor of 0 keeps a refused tally
    // above the count from moving a negative number.
    const int64_t moving = std::max<int64_t>(count - staying, 0);
    models_.abundance_counts[AbundanceKey{key.gene_id, destination[key.transcript_id], key.dataset}] += moving;
    // Looked up only after the destination entry has been added, so no iterator is held across an
    // insertion. An entry left with nothing is dropped.
    auto own = models_.abundance_counts.find(key);
    own->second -= moving;
    if (own->second < 1) models_.abundance_counts.erase(own);
  }
  if (refused_total > 0)
    eprintln("[Quilvane] Refused annotated IDs: {} reads that reach the transcript's distinguishing terminal sequence "
             "stay on it",
             refused_total);
}

}  // namespace quilvane::end_variant_detail
