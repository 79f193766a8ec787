// End variants: the kept reads of every transcript grouped by the TSS and
// TES clusters they joined, the upstream exclusion, the cross-parent splice
// merge of novel transcripts, the absorption rules that fold small or
// doubtful groups back into the dominant one and the annotated identities
// (which group keeps an annotated id, which ids their reads contradict).
// The contradicted ids' resolution and the moves of reads and counts onto
// the new transcripts are in annotation_engine_variants_apply.cpp.
//
// Transcripts are visited in ascending id and groups in a total order, so
// that the new ids, the swap list and the contradicted list do not depend on
// map order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "core/attribute_interner.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "index/annotation_hypergraph.h"
#include "run/end_variant_stage.h"

namespace quilvane {

namespace end_variant_detail {

namespace {

// Sorts each transcript's reads into groups by end clusters and decides which groups stay with
// their parent and which become transcripts of their own. run() fixes the order: the upstream
// exclusion marks reads before grouping, the cross-parent merge rewrites groups_ before annotated
// ends are looked up, and only then is each transcript decided. Those decisions collect in
// redirects_, variants_, rows_, swaps_ and contradicted_ and are carried out after the last
// transcript. The exclusion and the merge are different: they change counts and, for the merge,
// read ids and novel records at once.
constexpr int64_t kAbsentPeakDistance = int64_t{1} << 40;

std::string some_text(const std::optional<int64_t>& value) {
  return value ? strfmt("Some({})", *value) : std::string("None");
}

// Either measure alone is enough, and an absent value counts the same as zero.
bool tailed(const CompactRead& read) {
  return (read.polya_length() && *read.polya_length() > 0) || (read.polya_softclip() && *read.polya_softclip() > 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Upstream exclusion and grouping
// ---------------------------------------------------------------------------

void EndVariantStage::exclude_upstream_unclustered() {
  // Sized even when the exclusion is switched off, because build_groups() reads upstream_[i] for
  // every eligible read.
  upstream_.assign(reads_.size(), 0);
  if (!config_.exclude_upstream_unclustered_5p) return;
  // Main TSS: the peak with most eligible reads, ties to the smaller.
  IntMap<std::map<int64_t, uint64_t>> peaks;
  IntMap<uint8_t> strand_of;
  for (size_t i = 0; i < reads_.size(); ++i) {
    const ReadEndSupport* s = support(i);
    if (!eligible(i) || s == nullptr || !s->tss_peak) continue;
    ++peaks[reads_[i].transcript_id][*s->tss_peak];
    strand_of.try_emplace(reads_[i].transcript_id, reads_[i].strand());
  }
  IntMap<int64_t> reference;
  if (!peaks.empty()) {
    IntMap<int64_t> vertex_positions;
    for (const auto& [chromosome, list] : index_.vertex_positions)
      for (const VertexPosition& vertex : list) vertex_positions.emplace(vertex.vertex_id, vertex.position);
    IntMap<int64_t> annotated_start_vertex;
    for (const auto& [key, transcript] : index_.transcript_table)
      annotated_start_vertex.emplace(transcript.transcript_id, transcript.start_vertex);
    for (const auto& [transcript_id, counts] : peaks) {
      std::pair<int64_t, uint64_t> main{0, 0};
      // The map runs in ascending peak order, so the strict comparison leaves a tie with the
      // smaller peak: {100: 5, 140: 5} gives 100.
      for (const auto& [peak, count] : counts)
        if (count > main.second) main = {peak, count};
      int64_t tss = main.first;
      const bool minus = strand_of[transcript_id] == 1;
      // Only ids up to annotated_base_ are looked up in the annotation. The reference moves to the
      // annotated start only if that lies further upstream: on the plus strand a main peak of 1000
      // and an annotated start of 940 give 940, while an annotated start of 1050 leaves 1000.
      if (transcript_id <= annotated_base_) {
        auto vertex = annotated_start_vertex.find(transcript_id);
        if (vertex != annotated_start_vertex.end()) {
          auto position = vertex_positions.find(vertex->second);
          if (position != vertex_positions.end())
            tss = minus ? std::max(tss, position->second) : std::min(tss, position->second);
        }
      }
      reference.emplace(transcript_id, tss);
    }
  }
  uint64_t excluded = 0;
  for (size_t i = 0; i < reads_.size() && !reference.empty(); ++i) {
    ReadEndSupport* s = i < support_.size() ? &support_[i] : nullptr;
    // A read that joined a TSS cluster is never excluded, however far upstream it starts.
    if (!eligible(i) || s == nullptr || s->tss_cluster_id) continue;
    const CompactRead& read = reads_[i];
    auto ref = reference.find(read.transcript_id);
    if (ref == reference.end()) continue;
    const bool minus = read.strand() == 1;
    const int64_t five_prime =
        minus ? std::max(read.start_pos(), read.end_pos()) : std::min(read.start_pos(), read.end_pos());
    // Positive means upstream on both strands. With a plus-strand reference of 940 and distance_
    // 200, a read starting at 700 is 240 upstream and is excluded; one starting at 740 is exactly
    // 200 upstream and stays.
    const int64_t upstream_by = minus ? five_prime - ref->second : ref->second - five_prime;
    if (upstream_by <= distance_) continue;
    upstream_[i] = 1;
    ++excluded;
    s->supported = false;
    s->label = "upstream_unclustered_5p";
    // Only the count and the support label change here. The read stays in reads_ with its
    // transcript id, and upstream_ is what keeps it out of the groups.
    const AbundanceKey key{read.gene_id, read.transcript_id, interned_name_text(read.dataset())};
    auto entry = models_.abundance_counts.find(key);
    // An entry that reaches zero is erased, so the exclusion leaves no empty counts behind.
    if (entry != models_.abundance_counts.end() && --entry->second <= 0) models_.abundance_counts.erase(entry);
  }
  eprintln("[Quilvane] Upstream unclustered 5' ends: {} reads start more than {} bp upstream of their transcript's "
           "reference TSS (main cluster or, if further upstream, the annotated TSS) and joined no TSS cluster; kept "
           "out of its count",
           excluded, distance_);
}

// Sorts the usable reads by transcript, cuts the sorted list into one run per transcript and fills
// the runs in parallel. Each task writes only its own slots of `built`; the shared maps groups_
// and gene_of_ are filled afterwards, outside the parallel part.
void EndVariantStage::build_groups() {
  const SmallRnaTable* small_rna = index_.small_rna_table.get();
  // The reads by transcript, in list order within one, so that each
  // transcript's groups are filled in one stretch.
  std::vector<std::pair<int64_t, uint32_t>> order;
  for (size_t i = 0; i < reads_.size(); ++i) {
    if (!eligible(i) || upstream_[i] != 0) continue;
    // Transcripts in the small-RNA table get no groups, so none of the later steps splits or
    // merges them.
    if (small_rna != nullptr && small_rna->by_transcript.count(reads_[i].transcript_id) != 0) continue;
    order.emplace_back(reads_[i].transcript_id, static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  std::vector<size_t> run_starts;  // where each transcript's reads begin in `order`
  for (size_t k = 0; k < order.size(); ++k)
    if (k == 0 || order[k - 1].first != order[k].first) run_starts.push_back(k);
  // The closing entry gives the last run its end. Transcript ids 5, 5, 8 give run starts 0, 2, 3
  // and so two transcripts; with no reads only the closing 0 is left and the count is zero.
  run_starts.push_back(order.size());
  const size_t transcripts = run_starts.size() - 1;

  // Each transcript's groups on its own, in parallel; then into the map.
  std::vector<TranscriptGroups> built(transcripts);
  global_pool().parallel_for(0, transcripts, 256, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      TranscriptGroups& groups = built[t];
      for (size_t k = run_starts[t]; k < run_starts[t + 1]; ++k) {
        const size_t i = order[k].second;
        const CompactRead& read = reads_[i];
        const PairKey key = pair_of(i);
        EndPairGroup& group = groups[key];
        group.key = key;
        if (const ReadEndSupport* s = support(i)) {
          // The first read in list order that has a peak sets it for the group. The sort on
          // (transcript, read index) makes that choice the same however the work is divided.
          if (!group.tss_peak && s->tss_peak) group.tss_peak = s->tss_peak;
          if (!group.tes_peak && s->tes_peak) group.tes_peak = s->tes_peak;
        }
        ++group.reads;
        group.tailed_reads += tailed(read) ? 1 : 0;
        group.capped_reads += read.cap_signature() ? 1 : 0;
        ++group.dataset_reads[*read.dataset()];
        // This histogram of exon counts is what decide_group() later uses to compare structures
        // and to reject mixed groups.
        ++group.exon_count_reads[read.n_exons()];
      }
    }
  });
  groups_.reserve(transcripts);
  gene_of_.reserve(transcripts);
  for (size_t t = 0; t < transcripts; ++t) {
    // The gene is taken from the transcript's first read. A run is never empty, so that read
    // exists.
    const CompactRead& first = reads_[order[run_starts[t]].second];
    groups_.emplace(first.transcript_id, std::move(built[t]));
    gene_of_.emplace(first.transcript_id, first.gene_id);
  }
}

// ---------------------------------------------------------------------------
// Cross-parent splice merge
// ---------------------------------------------------------------------------

void EndVariantStage::cross_parent_merge() {
  // Puts novel transcripts with the same gene and the same structure key into one bucket, ranks
  // each bucket by grouped reads and folds the rest into the top one. Afterwards the reads, the
  // counts, the novel records and the annotation rows are all brought in line with the surviving
  // ids.
  std::map<std::pair<int64_t, std::string>, std::vector<size_t>> buckets;
  std::vector<std::pair<int64_t, std::string>> bucket_order;
  for (size_t r = 0; r < models_.novel_transcripts.size(); ++r) {
    const NovelTranscript& record = models_.novel_transcripts[r];
    if (record.transcript_id <= annotated_base_) continue;
    auto groups = groups_.find(record.transcript_id);
    if (groups == groups_.end()) continue;
    std::optional<std::string> key;
    // A multi-exon record without a junction path gets no key and is never merged. The same holds
    // for a single-exon record none of whose groups has both a TSS and a TES cluster.
    if (record.n_exons >= 2 && record.jn_path) {
      key = *record.jn_path;
    } else if (record.n_exons == 1) {
      // The fully clustered group with most reads; ties to the smallest pair.
      const EndPairGroup* best = nullptr;
      for (const auto& [pair, group] : groups->second)
        if (pair.tss && pair.tes && (best == nullptr || group.reads > best->reads)) best = &group;
      if (best != nullptr) key = strfmt("mono:{}:{}", *best->key.tss, *best->key.tes);
    }
    if (!key) continue;
    auto [slot, inserted] = buckets.try_emplace({record.gene_id, *key});
    if (inserted) bucket_order.push_back(slot->first);
    slot->second.push_back(r);
  }

  uint64_t minors = 0, minor_reads = 0;
  IdMap merged;
  // Counts grouped reads only, so reads left out by the upstream exclusion do not help a
  // transcript become dominant.
  auto total_reads = [&](int64_t id) {
    uint64_t total = 0;
    if (auto groups = groups_.find(id); groups != groups_.end())
      for (const auto& [pair, group] : groups->second) total += group.reads;
    return total;
  };
  for (const auto& bucket_key : bucket_order) {
    std::vector<size_t>& members = buckets[bucket_key];
    if (members.size() < 2) continue;
    std::vector<std::pair<uint64_t, size_t>> ranked;
    for (size_t r : members) ranked.emplace_back(total_reads(models_.novel_transcripts[r].transcript_id), r);
    // Most reads come first, then the smaller start, end and id. The id settles what is left, so
    // the survivor does not depend on the order within the bucket.
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
      const NovelTranscript& x = models_.novel_transcripts[a.second];
      const NovelTranscript& y = models_.novel_transcripts[b.second];
      if (a.first != b.first) return a.first > b.first;
      if (x.start_pos != y.start_pos) return x.start_pos < y.start_pos;
      if (x.end_pos != y.end_pos) return x.end_pos < y.end_pos;
      return x.transcript_id < y.transcript_id;
    });
    const int64_t dominant = models_.novel_transcripts[ranked[0].second].transcript_id;
    // The dominant transcript already has an entry, since only transcripts found in groups_ enter
    // a bucket. This reference is kept while the loop erases other entries, so groups_ must be a
    // map whose erase leaves the remaining elements in place.
    TranscriptGroups& dominant_groups = groups_[dominant];
    for (size_t k = 1; k < ranked.size(); ++k) {
      const int64_t minor = models_.novel_transcripts[ranked[k].second].transcript_id;
      auto minor_groups = groups_.find(minor);
      for (auto& [pair, group] : minor_groups->second) {
        // A cluster pair the dominant transcript lacks is moved over whole; one it already has is
        // added up, so no pair appears twice.
        auto target = dominant_groups.find(pair);
        if (target == dominant_groups.end())
          dominant_groups.emplace(pair, std::move(group));
        else
          target->second.merge(group);
      }
      groups_.erase(minor_groups);
      merged[minor] = dominant;
      ++minors;
      minor_reads += ranked[k].first;
    }
  }
  if (minors == 0) return;
  // Each record sits in one bucket and folds straight into that bucket's dominant transcript, so
  // the map holds no chains and one lookup per read is enough.
  for (const auto& [minor, dominant] : merged) merged_[minor] = dominant;
  // Runs over all reads, not just the grouped ones, so that reads left out of the groups do not
  // keep an id whose record is about to be removed.
  for (CompactRead& read : reads_)
    if (auto found = merged.find(read.transcript_id); found != merged.end()) read.transcript_id = found->second;
  abundance_.rename(merged);
  std::erase_if(models_.novel_transcripts,
                [&](const NovelTranscript& t) { return merged.count(t.transcript_id) != 0; });
  std::erase_if(models_.annotation_rows[1], [&](const AnnotationRow& row) { return merged.count(row.id) != 0; });
  eprintln("[Quilvane] Cross-parent splice merge: {} minor transcript(s) ({} reads) merged into dominant parents "
           "(same gene + internal splice junctions, different first/last exon endpoints)",
           minors, minor_reads);
}

// ---------------------------------------------------------------------------
// Annotated ends, distinguishing ends and the agreement test
// ---------------------------------------------------------------------------

void EndVariantStage::find_annotated_ends() {
  // With the switch off annotated_ends_ stays empty. ends_agree() then returns true, end_score()
  // returns 0, and decide_transcript() skips the identity step, so no swap or contradiction is
  // recorded.
  if (!config_.annotated_id_follows_ends) return;
  IntMap<const AnnotatedTranscript*> by_id;
  for (const auto& [key, transcript] : index_.transcript_table) by_id.emplace(transcript.transcript_id, &transcript);
  IntMap<int64_t> vertex_positions;
  for (const auto& [chromosome, list] : index_.vertex_positions)
    for (const VertexPosition& vertex : list) vertex_positions.emplace(vertex.vertex_id, vertex.position);
  // Only annotated transcripts that have groups are entered. One without grouped reads therefore
  // also plays no part as a longer container in find_distinguishing_ends().
  for (const auto& [transcript_id, groups] : groups_) {
    if (transcript_id > annotated_base_) continue;
    auto transcript = by_id.find(transcript_id);
    if (transcript == by_id.end()) continue;
    auto tss = vertex_positions.find(transcript->second->start_vertex);
    auto tes = vertex_positions.find(transcript->second->end_vertex);
    // Both ends must resolve to a position; a transcript with only one known end is treated as
    // having none.
    if (tss == vertex_positions.end() || tes == vertex_positions.end()) continue;
    annotated_ends_[transcript_id] = AnnotatedEnds{tss->second, tes->second, transcript->second->gene_id};
  }
  find_distinguishing_ends();
}

// Caches the chain per transcript, an absent one included, so that each is worked out once.
// find_distinguishing_ends() holds the reference for one transcript while chains of others are
// added, so inserting into inner_chains_ must not move existing values.
const std::optional<InnerChain>& EndVariantStage::inner_chain(int64_t transcript_id) {
  auto found = inner_chains_.find(transcript_id);
  if (found == inner_chains_.end())
    found = inner_chains_.emplace(transcript_id, annotated_inner_chain(index_.hypergraph, transcript_id)).first;
  return found->second;
}

// The transcripts of annotated_ends_ per gene, in id order: the per-transcript
// searches below look only at their own gene, not at every annotated end.
IntMap<std::vector<int64_t>> EndVariantStage::annotated_by_gene() const {
  IntMap<std::vector<int64_t>> by_gene;
  for (const auto& [id, ends] : annotated_ends_) by_gene[ends.gene].push_back(id);
  return by_gene;
}

// Finds annotated transcripts whose inner chain is a stretch of longer chains in the same gene
// that carry far more reads. For these it records the container's next site on either side, which
// ends_agree() uses to demand that a group reaches clearly past it before it may count as the
// shorter transcript.
void EndVariantStage::find_distinguishing_ends() {
  const IntMap<std::vector<int64_t>> by_gene = annotated_by_gene();
  auto reads_of = [&](int64_t id) {
    uint64_t total = 0;
    if (auto groups = groups_.find(id); groups != groups_.end())
      for (const auto& [pair, group] : groups->second) total += group.reads;
    return total;
  };
  for (const auto& [t_id, t_ends] : annotated_ends_) {
    const std::optional<InnerChain>& t_chain = inner_chain(t_id);
    if (!t_chain) continue;
    const std::vector<int64_t>& inner = t_chain->positions;
    const bool minus = t_chain->minus;
    uint64_t container_reads = 0;
    std::vector<int64_t> upstream, downstream;
    // The lookup cannot fail, because by_gene was built from the same annotated_ends_ this loop
    // walks.
    for (const int64_t o_id : by_gene.find(t_ends.gene)->second) {
      if (o_id == t_id) continue;
      const std::optional<InnerChain>& o_chain = inner_chain(o_id);
      // A container must be on the same strand and strictly longer, so two transcripts with equal
      // chains do not contain each other.
      if (!o_chain || o_chain->minus != minus || o_chain->positions.size() <= inner.size()) continue;
      const std::vector<int64_t>& outer = o_chain->positions;
      std::optional<size_t> offset;
      // Only even offsets are tried, and the first match is taken. Inner {200, 300} in outer {100,
      // 150, 200, 300, 400, 500} matches at 2, which gives 150 as the site before the stretch and
      // 400 as the one after it.
      for (size_t k = 0; k + inner.size() <= outer.size(); k += 2)
        if (std::equal(inner.begin(), inner.end(), outer.begin() + static_cast<std::ptrdiff_t>(k))) {
          offset = k;
          break;
        }
      if (!offset) continue;
      container_reads += reads_of(o_id);
      if (*offset > 0) upstream.push_back(outer[*offset - 1]);
      if (*offset + inner.size() < outer.size()) downstream.push_back(outer[*offset + inner.size()]);
    }
    // The containers together need at least 100 times the transcript's own reads: with 3 reads of
    // its own, 299 container reads are too few and 300 are enough.
    if (container_reads < 100 * std::max<uint64_t>(reads_of(t_id), 1)) continue;
    DistinguishingEnds ends;
    for (int64_t p : upstream) {
      // A site counts only if it lies downstream of the transcript's own TSS, and the one nearest
      // to the TSS wins. On the plus strand with TSS 100, candidates 90, 150 and 180 leave 150.
      const bool beyond = minus ? t_ends.tss - p >= 1 : p - t_ends.tss >= 1;
      if (!beyond) continue;
      if (!ends.has_upstream || (minus ? p > ends.upstream_position : p < ends.upstream_position))
        ends.upstream_position = p;
      ends.has_upstream = true;
    }
    for (int64_t q : downstream) {
      // The mirror case at the other end: the site must lie upstream of the TES, and the nearest
      // wins. On the plus strand with TES 900, candidates 800, 850 and 920 leave 850.
      const bool beyond = minus ? q - t_ends.tes >= 1 : t_ends.tes - q >= 1;
      if (!beyond) continue;
      if (!ends.has_downstream || (minus ? q < ends.downstream_position : q > ends.downstream_position))
        ends.downstream_position = q;
      ends.has_downstream = true;
    }
    if (ends.has_upstream || ends.has_downstream) distinguishing_[t_id] = ends;
  }
}

// Tests whether a pair of peaks fits an annotated transcript. A transcript without known ends
// agrees with everything, and a missing peak is not held against the group.
bool EndVariantStage::ends_agree(int64_t transcript_id, std::optional<int64_t> tss_peak,
                                 std::optional<int64_t> tes_peak) const {
  auto found = annotated_ends_.find(transcript_id);
  if (found == annotated_ends_.end()) return true;
  const AnnotatedEnds& ends = found->second;
  const bool minus = ends.minus();
  auto distinguishing = distinguishing_.find(transcript_id);
  const DistinguishingEnds* sides = distinguishing == distinguishing_.end() ? nullptr : &distinguishing->second;
  if (tss_peak) {
    // Signed, so only a start too far upstream fails here; one that falls short of the annotated
    // TSS passes this check.
    const int64_t upstream_by = minus ? *tss_peak - ends.tss : ends.tss - *tss_peak;
    if (upstream_by > contradiction_distance_) return false;
    if (sides != nullptr && sides->has_upstream) {
      // The start must lie more than distance_ upstream of the distinguishing site. On the plus
      // strand with the site at 150 and distance_ 50, a peak at 90 reaches 60 and passes, while
      // one at 100 reaches exactly 50 and fails.
      const int64_t reach = minus ? *tss_peak - sides->upstream_position : sides->upstream_position - *tss_peak;
      if (reach <= distance_) return false;
    }
  }
  if (!tes_peak) return true;
  const int64_t downstream_by = minus ? ends.tes - *tes_peak : *tes_peak - ends.tes;
  if (downstream_by > contradiction_distance_) return false;
  // An end well short of the annotated TES is a contradiction only when the run requires poly(A)
  // tails; otherwise it goes on to the test below.
  const bool short_end = downstream_by < -contradiction_distance_ && config_.require_polya_tail;
  // A short end gives false here whatever the sides say, and any other end without a downstream
  // site to test gives true.
  if (sides == nullptr || !sides->has_downstream || short_end) return !short_end;
  const int64_t beyond = minus ? sides->downstream_position - *tes_peak : *tes_peak - sides->downstream_position;
  return beyond > distance_;
}

// The score runs from 0 to 3. A matching TSS weighs 2 and a matching TES 1, so the right start
// alone beats the right end alone. A missing peak adds nothing.
int EndVariantStage::end_score(int64_t transcript_id, std::optional<int64_t> tss_peak,
                               std::optional<int64_t> tes_peak) const {
  auto found = annotated_ends_.find(transcript_id);
  if (found == annotated_ends_.end()) return 0;
  int score = 0;
  if (tss_peak && std::llabs(*tss_peak - found->second.tss) <= distance_) score += 2;
  if (tes_peak && std::llabs(*tes_peak - found->second.tes) <= distance_) score += 1;
  return score;
}

// ---------------------------------------------------------------------------
// Absorption rules and annotated identities
// ---------------------------------------------------------------------------

void EndVariantStage::decide_transcript(int64_t transcript_id, TranscriptGroups& groups) {
  // Ranks the transcript's groups, records the first as dominant, puts every other group through
  // decide_group() and last settles which group keeps the annotated id. That last step needs the
  // finished list of own variants.
  auto ends = annotated_ends_.find(transcript_id);
  const bool has_ends = ends != annotated_ends_.end();
  auto end_distance = [&](const EndPairGroup& g) -> int64_t {
    // Without annotated ends all groups tie here and the order falls through to the key.
    if (!has_ends) return 0;
    // A missing peak costs 2^40, far more than a real distance between positions, so a group with
    // both peaks ranks ahead of one lacking a peak. Two missing peaks add up to 2^41, which still
    // fits in 64 bits.
    const int64_t tss = g.tss_peak ? std::llabs(*g.tss_peak - ends->second.tss) : kAbsentPeakDistance;
    const int64_t tes = g.tes_peak ? std::llabs(*g.tes_peak - ends->second.tes) : kAbsentPeakDistance;
    return tss + tes;
  };
  std::vector<const EndPairGroup*> ordered;
  uint64_t transcript_reads = 0;
  for (const auto& [pair, group] : groups) {
    ordered.push_back(&group);
    transcript_reads += group.reads;
  }
  std::sort(ordered.begin(), ordered.end(), [&](const EndPairGroup* a, const EndPairGroup* b) {
    if (a->reads != b->reads) return a->reads > b->reads;
    if (a->tailed_reads != b->tailed_reads) return a->tailed_reads > b->tailed_reads;
    const int64_t da = end_distance(*a), db = end_distance(*b);
    if (da != db) return da < db;
    return a->key < b->key;
  });
  // Needs at least one group, which holds because build_groups() makes an entry only for a
  // transcript with reads.
  const EndPairGroup& dominant = *ordered[0];
  dominant_pair_[transcript_id] = dominant.key;

  std::vector<size_t> own_variants;
  if (ordered.size() >= 2) {
    std::vector<const EndPairGroup*> others(ordered.begin() + 1, ordered.end());
    // Groups with both clusters are decided first, so that the variants they create already exist
    // when a group with one cluster looks for a shared end. Among equals the larger group goes
    // first.
    std::sort(others.begin(), others.end(), [](const EndPairGroup* a, const EndPairGroup* b) {
      const bool full_a = a->key.tss && a->key.tes, full_b = b->key.tss && b->key.tes;
      if (full_a != full_b) return full_a;
      if (a->reads != b->reads) return a->reads > b->reads;
      return a->key < b->key;
    });
    for (const EndPairGroup* group : others)
      decide_group(transcript_id, dominant, *group, transcript_reads, own_variants);
  }
  if (has_ends) decide_annotated_identity(transcript_id, dominant, ordered.size(), own_variants);
}

// Applies the rules in order and stops at the first that fits. A group that returns without an
// entry in redirects_ stays with the dominant one; an entry sends its cluster pair to a variant.
// Later rules rely on what earlier ones have ruled out, so their order matters.
void EndVariantStage::decide_group(int64_t transcript_id, const EndPairGroup& dominant, const EndPairGroup& group,
                                   uint64_t transcript_reads, std::vector<size_t>& own_variants) {
  const PairKey& d = dominant.key;
  const PairKey& g = group.key;
  // 1. Shared-end join.
  std::optional<size_t> join;
  // Applies to a group with one cluster that differs from the dominant group's. With dominant (1,
  // 5) and a variant (2, 5), the group (2, none) joins the variant, while (1, none) passes on to
  // the none-cluster rule. If several variants share the cluster, the one created first is taken.
  if (g.tss && !g.tes && (!d.tss || *g.tss != *d.tss)) {
    for (size_t v : own_variants)
      if (variants_[v].key.tss == g.tss) {
        join = v;
        break;
      }
  } else if (g.tes && !g.tss && (!d.tes || *g.tes != *d.tes)) {
    for (size_t v : own_variants)
      if (variants_[v].key.tes == g.tes) {
        join = v;
        break;
      }
  }
  if (join) {
    Variant& variant = variants_[*join];
    variant.reads += group.reads;
    for (const auto& [dataset, count] : group.dataset_reads) variant.dataset_reads[dataset] += count;
    redirects_[transcript_id][g] = variant.id;
    counters_.shared_end += group.reads;
    return;
  }
  // 2. Singleton.
  if (group.reads < 2) {
    // Comes after the join, so a lone read can still go to a variant that shares its cluster.
    counters_.singleton += group.reads;
    return;
  }
  // 3. None-cluster absorption.
  if ((!g.tss || !g.tes) && (!g.tss || (d.tss && *g.tss == *d.tss)) && (!g.tes || (d.tes && *g.tes == *d.tes))) {
    // Reached when at least one cluster is missing and the other, if present, is the dominant
    // group's own, as with (none, 5) against (1, 5). Nothing then sets the group apart.
    counters_.none_cluster += group.reads;
    if (log_enabled(LogLevel::Debug))
      log_debug("[Quilvane] Absorbed {} reads into dominant group of tx {} (None-cluster absorption: group=({},{}), "
                "dominant=({},{}))",
                group.reads, transcript_id, some_text(g.tss), some_text(g.tes), some_text(d.tss), some_text(d.tes));
    return;
  }
  // 4. Closeness, structure and capped starts.
  const bool close = (!group.tss_peak || !dominant.tss_peak || std::llabs(*group.tss_peak - *dominant.tss_peak) <= distance_) &&
                     (!group.tes_peak || !dominant.tes_peak || std::llabs(*group.tes_peak - *dominant.tes_peak) <= distance_);
  const auto [group_exons, group_exon_reads] = group.main_exon_count();
  const bool same_structure = group_exons == dominant.main_exon_count().first;
  bool capped = false;
  if (config_.split_capped_tss && group.tss_peak && dominant.tss_peak) {
    const double dominant_capped =
        static_cast<double>(dominant.capped_reads) / static_cast<double>(std::max<uint64_t>(dominant.reads, 1));
    // No guard against zero is needed here, as groups of fewer than 2 reads have already returned.
    const double group_capped = static_cast<double>(group.capped_reads) / static_cast<double>(group.reads);
    // Every condition must hold, among them the same TES cluster as the dominant group. The cap
    // shares are compared as a ratio: with 0.10 in the dominant group and a cap ratio of 2, the
    // group needs 0.20. A dominant share below 0.05 rules the split out, since it is too small a
    // base for a ratio.
    capped = std::llabs(*group.tss_peak - *dominant.tss_peak) >= config_.split_tss_min_distance && g.tes && d.tes &&
             *g.tes == *d.tes && group.reads >= config_.split_tss_min_reads &&
             static_cast<double>(group.reads) >= config_.split_tss_min_share * static_cast<double>(transcript_reads) &&
             dominant_capped >= 0.05 && group_capped >= config_.split_tss_cap_ratio * dominant_capped;
    if (capped) counters_.capped_start += group.reads;
  }
  // 5. Minor-cluster proximity absorption.
  if (close && same_structure && !capped) {
    // A missing peak on either side counts as close, so only two known peaks more than distance_
    // apart keep a group from being absorbed here.
    counters_.minor_cluster += group.reads;
    if (log_enabled(LogLevel::Debug))
      log_debug("[Quilvane] Minor-cluster absorption: {} reads of tx {} (group peaks=({},{}), dom peaks=({},{}), "
                "dist_thresh={}bp)",
                group.reads, transcript_id, some_text(group.tss_peak), some_text(group.tes_peak),
                some_text(dominant.tss_peak), some_text(dominant.tes_peak), distance_);
    return;
  }
  // 6. Annotated-end absorption.
  if (auto ends = annotated_ends_.find(transcript_id); ends != annotated_ends_.end() && same_structure && !capped) {
    // This catches groups too far from each other but both near the annotation. With distance_ 50
    // and a site at 1000, peaks at 960 and 1040 are 80 apart, yet each is only 40 from the site.
    auto near = [&](const std::optional<int64_t>& peak, int64_t site) {
      return !peak || std::llabs(*peak - site) <= distance_;
    };
    if (near(group.tss_peak, ends->second.tss) && near(group.tes_peak, ends->second.tes) &&
        near(dominant.tss_peak, ends->second.tss) && near(dominant.tes_peak, ends->second.tes)) {
      counters_.annotated_end += group.reads;
      return;
    }
  }
  // 7. Structure guard.
  const double consistency =
      group.exon_count_reads.empty() ? 0.0 : static_cast<double>(group_exon_reads) / static_cast<double>(group.reads);
  // Asks that the main exon count cover at least 60% of the group: 5 of 10 reads are rejected, 6
  // of 10 pass.
  if (consistency < 0.6) {
    // Counts groups, whereas the other counters add up reads.
    ++counters_.structure_guard;
    if (log_enabled(LogLevel::Debug))
      log_debug("[Quilvane] Structure guard rejected variant of tx {} ({} reads, {}% n_exons consistency, {} distinct "
                "n_exons values)",
                transcript_id, group.reads, static_cast<int64_t>(std::llround(consistency * 100.0)),
                group.exon_count_reads.size());
    return;
  }
  // 8. Alternative start without tails.
  if (g.tss != d.tss) {
    // The two cases differ: a single-exon group stays whenever the run has tails at all, whatever
    // its own tailed reads, while a spliced one stays only if a tail is needed and it has fewer
    // than 3. A group that differs only in its TES skips this rule.
    const bool stays = group_exons == 1 ? modes_.tails_present : modes_.tss_needs_tail && group.tailed_reads < 3;
    if (stays) {
      counters_.lacking_tails += group.reads;
      return;
    }
  }
  // 9. A new variant.
  Variant variant;
  variant.key = g;
  // The id is drawn only after all rules have passed, so absorbed groups use up no ids.
  variant.id = next_id(engine_.registry->id_counters.transcripts);
  variant.parent = transcript_id;
  variant.gene = gene_of_[transcript_id];
  variant.reads = group.reads;
  variant.dataset_reads = group.dataset_reads;
  variant.tss_peak = group.tss_peak;
  variant.tes_peak = group.tes_peak;
  redirects_[transcript_id][g] = variant.id;
  // The size before the push is the new variant's index. Indices are kept because pointers into
  // variants_ would break when it grows.
  own_variants.push_back(variants_.size());
  variants_.push_back(std::move(variant));
}

// Leaves the annotated id with the dominant group or records a swap with the best variant that
// agrees with the annotated ends. If no group agrees, the dominant one is listed as contradicted.
void EndVariantStage::decide_annotated_identity(int64_t transcript_id, const EndPairGroup& dominant,
                                                size_t group_count, const std::vector<size_t>& own_variants) {
  const bool dominant_agrees = ends_agree(transcript_id, dominant.tss_peak, dominant.tes_peak);
  // With no variant there is nothing to swap with, so all that remains is to note whether the
  // dominant group contradicts the annotation.
  if (group_count == 1 || own_variants.empty()) {
    if (!dominant_agrees) contradicted_.push_back(Contradicted{dominant.key, transcript_id, dominant.reads});
    return;
  }
  const int dominant_score = end_score(transcript_id, dominant.tss_peak, dominant.tes_peak);
  std::optional<size_t> best;
  int best_score = 0;
  for (size_t v : own_variants) {
    const Variant& variant = variants_[v];
    if (!ends_agree(transcript_id, variant.tss_peak, variant.tes_peak)) continue;
    const int score = end_score(transcript_id, variant.tss_peak, variant.tes_peak);
    // The score decides before the reads, so a variant scoring 3 with 4 reads beats one scoring 2
    // with 90. If both are equal, the later variant replaces the earlier.
    if (best && (best_score > score || (best_score == score && variants_[*best].reads > variant.reads))) continue;
    best = v;
    best_score = score;
  }
  std::optional<int64_t> swapped;
  if (!best) {
    if (!dominant_agrees) contradicted_.push_back(Contradicted{dominant.key, transcript_id, dominant.reads});
  } else if (!dominant_agrees || best_score > dominant_score) {
    // A swap needs a dominant group that contradicts the annotation or a variant that scores
    // higher; on equal scores the dominant group keeps the id.
    swapped = variants_[*best].id;
    swaps_.emplace_back(transcript_id, *swapped);
    swap_partner_[transcript_id] = *swapped;
  }
  for (size_t v : own_variants) {
    const Variant& variant = variants_[v];
    // After a swap the variant's id stands for the dominant group's ends, so its row must report
    // whether those agree, not the ends the variant was created with.
    const bool compatible = swapped && *swapped == variant.id
                                ? dominant_agrees
                                : ends_agree(transcript_id, variant.tss_peak, variant.tes_peak);
    rows_.push_back(EndVariant{variant.id, transcript_id, compatible});
  }
}

// Prints only the rules that took effect. The reads held back for lack of tails are reported by
// run(), after the changes are applied.
void EndVariantStage::print_absorption_lines() const {
  const AbsorptionCounters& c = counters_;
  if (c.structure_guard > 0)
    eprintln("[Quilvane] Structure guard: rejected {} inconsistent variant groups", c.structure_guard);
  if (c.shared_end > 0)
    eprintln("[Quilvane] Shared-end joins: {} reads without a cluster at one end joined the end variant sharing their "
             "cluster at the other",
             c.shared_end);
  if (c.none_cluster > 0)
    eprintln("[Quilvane] None-cluster absorption: {} reads absorbed into dominant groups (same structure, missing "
             "TSS/TES cluster assignment)",
             c.none_cluster);
  if (c.annotated_end > 0)
    eprintln("[Quilvane] Annotated-end absorption: {} reads absorbed into annotated transcripts (same structure, every "
             "end peak within {}bp of the annotated TSS/TES)",
             c.annotated_end, distance_);
  if (c.minor_cluster > 0)
    eprintln("[Quilvane] Minor-cluster proximity absorption: {} reads absorbed into dominant groups (same structure, "
             "adjacent TSS/TES cluster peaks within {}bp)",
             c.minor_cluster, distance_);
  if (c.capped_start > 0)
    eprintln("[Quilvane] Capped starts near the dominant start kept apart: {} reads (a distinct capped TSS peak within "
             "{}bp)",
             c.capped_start, distance_);
  if (c.singleton > 0)
    eprintln("[Quilvane] Singleton end-variant absorption: {} reads kept with their dominant group (one read is not "
             "an alternative end pair)",
             c.singleton);
}

uint64_t EndVariantStage::run() {
  exclude_upstream_unclustered();
  build_groups();
  cross_parent_merge();
  find_annotated_ends();
  // Ascending transcript ids: the new ids and the decision lists follow it.
  std::vector<int64_t> transcript_ids;
  transcript_ids.reserve(groups_.size());
  for (const auto& [transcript_id, groups] : groups_) transcript_ids.push_back(transcript_id);
  std::sort(transcript_ids.begin(), transcript_ids.end());
  for (int64_t transcript_id : transcript_ids) decide_transcript(transcript_id, groups_[transcript_id]);
  print_absorption_lines();
  // Must follow the loop, since contradicted_ is complete only once every transcript has been
  // decided.
  resolve_contradicted();
  models_.end_variants.insert(models_.end_variants.end(), rows_.begin(), rows_.end());
  models_.end_variants.insert(models_.end_variants.end(), contradicted_rows_.begin(), contradicted_rows_.end());
  // A swap always involves a variant, so testing variants_ covers swaps_ as well.
  if (!variants_.empty() || !joins_.empty() || !new_transcripts_.empty()) {
    eprintln("[Quilvane] Creating {} TSS/TES transcript variants...", variants_.size());
    apply();
  }
  if (counters_.lacking_tails > 0)
    eprintln("[Quilvane] End variants: {} reads of alternative-start groups without {} tailed reads absorbed into the "
             "dominant model",
             counters_.lacking_tails, 3);
  // Counts newly made transcripts only; novel transcripts merged away are not subtracted.
  return variants_.size() + new_transcripts_.size();
}

}  // namespace end_variant_detail

using end_variant_detail::EndVariantStage;

// Builds one stage for one run, as its lists and counters add up and are not reset. The reads,
// their end support, the models and the merge map are taken by reference and changed in place.
uint64_t create_end_variants(const EngineState& engine, const ClusteringConfig& config, EndRunModes modes,
                             std::vector<CompactRead>& reads, std::span<const uint8_t> full_length_flags,
                             std::vector<ReadEndSupport>& end_support, NovelModelSet& models,
                             IdMap& merged_transcripts) {
  EndVariantStage stage(engine, config, modes, reads, full_length_flags, end_support, models, merged_transcripts);
  return stage.run();
}

}  // namespace quilvane
