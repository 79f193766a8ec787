// Judging a genome by the records set beside it: whether it holds the bases
// the reads were aligned to, whatever the lengths say, decided for each
// sequence from its first records in a pass over the file.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/pool.h"
#include "ingest/bam_reader.h"

namespace quilvane {

namespace {

// Records a sequence is sampled with at most. Where its verdict is clear
// (see genome_sample_settled), far fewer.
constexpr uint64_t kSampledRecords = 300;
// The widest stretch of a sequence fetched at once for the records of a
// chunk on it; records further apart fetch their own spans.
constexpr int64_t kSharedSpan = 1 << 16;
// Records after which a share far from kAgreeingBases settles the verdict.
constexpr uint64_t kSettlingRecords = 16;
// The share of sampled aligned bases the genome must hold for its sequence
// to hold the reads' bases. Where it holds them, the share is one less the
// reads' substitution rate (0.95 for direct-RNA reads, above 0.85 for noisy
// ones); unrelated bases match about a quarter of the time, repeats and
// low-complexity stretches at most half.
constexpr double kAgreeingBases = 0.8;
// Shares clear of kAgreeingBases either way once kSettlingRecords are in.
constexpr double kClearlyAgreeing = 0.88;
constexpr double kClearlyDiffering = 0.6;

double matching_share(const BaseAgreement& bases) {
  return static_cast<double>(bases.matching) / static_cast<double>(bases.compared);
}

// The record's alignment: its place, operations and bases.
AlignmentView aligned_view(const bam1_t& record) {
  return {record.core.pos, CigarView(bam_get_cigar(&record), record.core.n_cigar),
          SequenceView{bam_get_seq(&record), record.core.l_qseq}};
}

}  // namespace

GenomeVerdict genome_sample_verdict(const GenomeSample& sample) {
  // Spans of N alone are no evidence that the genome fits.
  if (sample.bases.compared == 0) return sample.bases.aligned > 0 ? GenomeVerdict::Differs : GenomeVerdict::Unknown;
  return matching_share(sample.bases) >= kAgreeingBases ? GenomeVerdict::Agrees : GenomeVerdict::Differs;
}

bool genome_sample_settled(const GenomeSample& sample) {
  if (sample.records >= kSampledRecords) return true;
  if (sample.records < kSettlingRecords || sample.bases.compared == 0) return false;
  const double share = matching_share(sample.bases);
  return share >= kClearlyAgreeing || share <= kClearlyDiffering;
}

int64_t genome_reach(const GenomeSample* sample, std::optional<int64_t> genome_length, int64_t header_length) {
  if (!genome_length) return -1;
  const bool same_length = same_sequence_length(*genome_length, header_length);
  const GenomeVerdict verdict = sample != nullptr ? genome_sample_verdict(*sample) : GenomeVerdict::Unknown;
  switch (verdict) {
    case GenomeVerdict::Differs:
      return -1;
    case GenomeVerdict::Agrees:
      return same_length ? std::numeric_limits<int64_t>::max() : *genome_length;
    case GenomeVerdict::Unknown:
      break;
  }
  // Nothing to tell the bases by: the lengths decide.
  return same_length ? std::numeric_limits<int64_t>::max() : -1;
}

PassGenomeJudge::PassGenomeJudge(std::vector<GenomeSample*> samples,
                                 std::vector<std::optional<int64_t>> genome_lengths,
                                 std::vector<int64_t> header_lengths)
    : samples_(std::move(samples)),
      genome_lengths_(std::move(genome_lengths)),
      header_lengths_(std::move(header_lengths)),
      mapped_(samples_.size(), 0),
      picked_(samples_.size(), 0),
      chunk_of_(samples_.size(), kNoChunk),
      from_chunk_(samples_.size(), 0),
      open_reach_(samples_.size(), -1) {
  genome_lengths_.resize(samples_.size());
  header_lengths_.resize(samples_.size(), -1);
  for (size_t t = 0; t < samples_.size(); ++t)
    if (samples_[t] != nullptr && !samples_[t]->judged) open_reach_[t] = compared_reach(t);
}

int64_t PassGenomeJudge::reach(size_t target) const {
  return genome_reach(samples_[target], genome_lengths_[target], header_lengths_[target]);
}

int64_t PassGenomeJudge::compared_reach(size_t target) const {
  if (!genome_lengths_[target]) return -1;
  return same_sequence_length(*genome_lengths_[target], header_lengths_[target]) ? std::numeric_limits<int64_t>::max()
                                                                                   : *genome_lengths_[target];
}

void PassGenomeJudge::apply(std::vector<WorkerSlot>& slots) const {
  for (WorkerSlot& slot : slots) {
    if (!slot.genome) continue;
    slot.genome_targets.resize(samples_.size());
    for (size_t t = 0; t < samples_.size(); ++t) slot.genome_targets[t] = reach(t);
  }
}

void PassGenomeJudge::judge(std::span<const RecordChunk> chunks, std::span<const std::string> target_names,
                            std::vector<WorkerSlot>& slots, WorkerPool& pool) {
  const size_t targets = std::min(samples_.size(), target_names.size());
  // A sequence is judged from the records of the first chunk that holds any
  // it can use, as if the chunks came one by one; where none of them had a
  // base to set beside the genome, from the next such chunk, in a further
  // round.
  std::vector<uint32_t> moved_on;  // sequences whose first usable chunk moved on
  std::vector<Candidate> candidates;
  std::vector<uint32_t> touched;  // the candidates' reference ids, each once
  for (bool first_round = true;; first_round = false) {
    candidates.clear();
    touched.clear();
    for (size_t c = 0; c < chunks.size(); ++c) {
      const RecordChunk& chunk = chunks[c];
      for (size_t i = 0; i < chunk.size(); ++i) {
        const bam1_t& record = chunk[i];
        const int32_t tid = record.core.tid;
        if (tid < 0 || static_cast<size_t>(tid) >= samples_.size() || (record.core.flag & BAM_FUNMAP) != 0) continue;
        const size_t t = static_cast<size_t>(tid);
        if (first_round) ++mapped_[t];
        // A primary record with its bases stored, ending within the bases
        // compared, of a sequence still open, from the chunk it is judged by.
        const int64_t reach = open_reach_[t];
        if (reach < 0 || t >= targets || c < from_chunk_[t] || (chunk_of_[t] != kNoChunk && chunk_of_[t] != c)) continue;
        if ((record.core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || record.core.l_qseq <= 0 ||
            record.core.pos < 0)
          continue;
        // The end is found on the workers, unless the bases compared end
        // before the sequence's.
        int64_t end = -1;
        if (reach != std::numeric_limits<int64_t>::max()) {
          end = bam_endpos(&record);
          if (end > reach) continue;
        }
        if (chunk_of_[t] == kNoChunk) {
          chunk_of_[t] = static_cast<uint32_t>(c);
          touched.push_back(static_cast<uint32_t>(t));
        }
        candidates.push_back({&record, static_cast<uint32_t>(t), record.core.pos, end});
      }
    }
    if (candidates.empty()) break;
    compare_candidates(candidates, touched, target_names, slots, pool);
    bool again = false;
    for (uint32_t t : touched) {
      GenomeSample& sample = *samples_[t];
      const uint32_t chunk = std::exchange(chunk_of_[t], kNoChunk);
      if (sample.bases.aligned == 0) {
        // Nothing could be compared yet: the next chunk that holds some.
        if (from_chunk_[t] == 0) moved_on.push_back(t);
        from_chunk_[t] = chunk + 1;
        again = again || chunk + 1 < chunks.size();
        continue;
      }
      sample.judged = true;
      open_reach_[t] = -1;
      const int64_t held = reach(t);
      for (WorkerSlot& slot : slots)
        if (slot.genome && t < slot.genome_targets.size()) slot.genome_targets[t] = held;
    }
    if (!again) break;
  }
  for (uint32_t t : moved_on) from_chunk_[t] = 0;
}

void PassGenomeJudge::compare_candidates(std::span<Candidate> candidates, std::span<const uint32_t> touched,
                                         std::span<const std::string> target_names, std::vector<WorkerSlot>& slots,
                                         WorkerPool& pool) {
  std::vector<std::optional<BaseAgreement>> agreements(candidates.size());
  std::vector<uint8_t> computed(candidates.size(), 0);
  // Records set beside the genome in waves: the few that settle a clear
  // verdict, then, for the sequences still unclear, up to the whole sample.
  // Each wave compares on the workers and adds in file order.
  for (const uint64_t limit : {kSettlingRecords, kSampledRecords}) {
    for (uint32_t t : touched) picked_[t] = 0;
    std::vector<size_t> wave;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (computed[c] != 0) continue;
      const uint32_t t = candidates[c].target;
      const GenomeSample& sample = *samples_[t];
      if (genome_sample_settled(sample) || sample.records + picked_[t] >= limit) continue;
      ++picked_[t];
      wave.push_back(c);
    }
    // None for this wave (a sequence whose first records held no base may
    // still want the next).
    if (wave.empty()) continue;
    // The wave's records by sequence, file order kept within each (a sorted
    // file gives them so): those of a sequence lying close share one fetch.
    std::vector<size_t> grouped(wave);
    auto by_target = [&](size_t a, size_t b) { return candidates[a].target < candidates[b].target; };
    if (!std::is_sorted(grouped.begin(), grouped.end(), by_target))
      std::stable_sort(grouped.begin(), grouped.end(), by_target);
    std::vector<size_t> groups{0};  // where each sequence's records begin in `grouped`
    for (size_t g = 1; g < grouped.size(); ++g)
      if (candidates[grouped[g]].target != candidates[grouped[g - 1]].target) groups.push_back(g);
    groups.push_back(grouped.size());
    pool.parallel_for(0, groups.size() - 1, 1, [&](size_t begin, size_t end) {
      const int worker = current_worker_slot();
      WorkerSlot& slot = slots[worker < 0 ? 0 : static_cast<size_t>(worker) % slots.size()];
      std::lock_guard<std::mutex> lock(*slot.mutex);
      if (!slot.genome) return;
      std::string& span = slot.genome_span;
      for (size_t g = begin; g < end; ++g) {
        // The operations and bases of the records two sequences on, asked
        // for ahead of their turn.
        if (g + 2 < end)
          for (size_t k = groups[g + 2]; k < groups[g + 3]; ++k) __builtin_prefetch(candidates[grouped[k]].record->data);
        const std::span<const size_t> records(grouped.data() + groups[g], groups[g + 1] - groups[g]);
        int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
        for (size_t c : records) {
          Candidate& candidate = candidates[c];
          if (candidate.last < 0) candidate.last = bam_endpos(candidate.record);
          first = std::min(first, candidate.first);
          last = std::max(last, candidate.last);
        }
        const std::string& name = target_names[candidates[records.front()].target];
        if (records.size() > 1 && last - first <= kSharedSpan) {
          if (!fetch_reference_span(*slot.genome, name, first, last, span).ok()) continue;
          for (size_t c : records) {
            const size_t offset = static_cast<size_t>(candidates[c].first - first);
            BaseAgreement agreement;
            add_base_agreement(aligned_view(*candidates[c].record),
                               std::string_view(span).substr(std::min(offset, span.size())), agreement);
            agreements[c] = agreement;
          }
          continue;
        }
        for (size_t c : records) {
          if (!fetch_reference_span(*slot.genome, name, candidates[c].first, candidates[c].last, span).ok()) continue;
          BaseAgreement agreement;
          add_base_agreement(aligned_view(*candidates[c].record), span, agreement);
          agreements[c] = agreement;
        }
      }
    });
    for (size_t c : wave) {
      computed[c] = 1;
      GenomeSample& sample = *samples_[candidates[c].target];
      if (!agreements[c] || genome_sample_settled(sample)) continue;
      sample.bases.compared += agreements[c]->compared;
      sample.bases.matching += agreements[c]->matching;
      sample.bases.aligned += agreements[c]->aligned;
      ++sample.records;
    }
  }
  for (uint32_t t : touched) picked_[t] = 0;
}

}  // namespace quilvane
