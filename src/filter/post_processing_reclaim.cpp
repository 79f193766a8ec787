// The reclaim of annotated records: an annotated transcript that did not pass
// the filter is reported in place of its best passing, compatible end
// variant, which hands it its reads.
#include <utility>

#include "core/logger.h"
#include "filter/post_processing_forms.h"

namespace quilvane {

Result<uint64_t> reclaim_annotated_records(PostDB& db, const std::string& whitelist_file) {
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_step_outputs(db, {whitelist_file}, {}));
  if (db.end_variants.empty()) {
    log_info("[Post] No end-variant table in this run database: annotated IDs are not reclaimed");
    return uint64_t{0};
  }
  QV_ASSIGN_OR_RETURN(IntSet whitelist, read_whitelist(whitelist_file));

  // Passing compatible variants whose annotated transcript has a record and
  // did not pass itself.
  IntMap<int64_t> candidates;  // V -> P
  for (const int64_t id : whitelist) {
    auto variant = db.end_variants.find(id);
    if (variant == db.end_variants.end() || !variant->second.compatible) continue;
    const int64_t parent = variant->second.parent_id;
    if (whitelist.contains(parent) || !db.transcript_index.contains(parent)) continue;
    candidates.emplace(id, parent);
  }
  IdSlots candidate_slot;
  std::vector<int64_t> candidate_ids;
  for (const auto& [variant, parent] : candidates) {
    candidate_slot.insert(variant, static_cast<uint32_t>(candidate_ids.size()));
    candidate_ids.push_back(variant);
  }
  std::vector<uint64_t> read_counts(candidate_ids.size(), 0);
  for (const PostObservedRead& read : db.observed_reads)
    if (const uint32_t* slot = candidate_slot.find(read.transcript_id)) ++read_counts[*slot];
  IntMap<uint64_t> reads_of;
  for (size_t c = 0; c < candidate_ids.size(); ++c) reads_of.emplace(candidate_ids[c], read_counts[c]);

  // Per annotated transcript the variant with the most reads, the smaller id
  // among equals.
  IntMap<std::pair<uint64_t, int64_t>> best;
  for (const auto& [variant, parent] : candidates) {
    auto count = reads_of.find(variant);
    const uint64_t reads = count == reads_of.end() ? 0 : count->second;
    auto [entry, inserted] = best.try_emplace(parent, reads, variant);
    if (inserted) continue;
    if (reads > entry->second.first || (reads == entry->second.first && variant < entry->second.second))
      entry->second = {reads, variant};
  }
  IntMap<std::pair<int64_t, int64_t>> reclaims;  // V -> (P, gene of P)
  IntSet touched;
  IntSet updated = whitelist;
  for (const auto& [parent, choice] : best) {
    const int64_t variant = choice.second;
    const int64_t gene = db.transcripts[db.transcript_index.at(parent)].gene_id;
    reclaims.emplace(variant, std::make_pair(parent, gene));
    touched.insert(variant);
    touched.insert(parent);
    updated.erase(variant);
    updated.insert(parent);
  }

  // The whitelist is replaced before the database changes: a failed write
  // leaves the earlier file and an untouched database, so a retry starts over.
  QV_TRY(write_whitelist_file(db, updated, whitelist_file, std::move(checked)));

  uint64_t own_isoforms = 0;
  for (const int64_t id : updated) {
    auto variant = db.end_variants.find(id);
    if (variant != db.end_variants.end() && !variant->second.compatible && !updated.contains(variant->second.parent_id))
      ++own_isoforms;
  }

  if (!reclaims.empty()) {
    // Reads moved to other models: the read fits kept so far are stale.
    db.derived.clear();
    IdSlots reclaim_slot;
    std::vector<std::pair<int64_t, int64_t>> targets;
    for (const auto& [variant, target] : reclaims) {
      reclaim_slot.insert(variant, static_cast<uint32_t>(targets.size()));
      targets.push_back(target);
    }
    for (PostObservedRead& read : db.observed_reads) {
      const uint32_t* slot = reclaim_slot.find(read.transcript_id);
      if (slot == nullptr) continue;
      read.transcript_id = targets[*slot].first;
      read.gene_id = targets[*slot].second;
    }
  }
  if (!touched.empty()) rebuild_abundance_rows(db, touched);
  const size_t withdrawn = unvalidate_inner_starts(db.observed_reads, db.observed_texts);
  log_info(
      "[Post] After the reclaim, reads starting more than {} bp inside every start of their model no longer "
      "end-validated: {}",
      kInnerStartDistance, withdrawn);
  for (const auto& [variant, target] : reclaims) db.aux_sets[1].insert(target.first);
  log_info(
      "[Post] Annotated records reported in place of their only passing, compatible end variant: {}; end variants "
      "reported as isoforms of their own, their annotated transcript not passing: {}",
      reclaims.size(), own_isoforms);
  return static_cast<uint64_t>(reclaims.size());
}

}  // namespace quilvane
