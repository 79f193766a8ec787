// Judging a genome by the records set beside it: whether it holds the bases
// the reads were aligned to, whatever the lengths say, decided for each
// sequence from its first records in a pass over the file.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <limits>
#include <string_view>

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

// Whether the record is a primary mapped record with its bases stored that
// ends within the genome's first `reach` bases: one a sample can use.
bool comparable_record(const bam1_t& record, int64_t reach) {
  if ((record.core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || record.core.l_qseq <= 0)
    return false;
  return record.core.pos >= 0 && static_cast<int64_t>(bam_endpos(&record)) <= reach;
}

// The record's aligned bases set beside the genome's span; nothing when the
// span cannot be fetched. `span` is the reused buffer of the fetches.
std::optional<BaseAgreement> record_agreement(const bam1_t& record, const std::string& name, IndexedFasta& genome,
                                              std::string& span) {
  if (!fetch_reference_span(genome, name, record.core.pos, static_cast<int64_t>(bam_endpos(&record)), span).ok())
    return std::nullopt;
  BaseAgreement agreement;
  add_base_agreement(record_fields(record).alignment(), span, agreement);
  return agreement;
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
      picked_(samples_.size(), 0) {
  genome_lengths_.resize(samples_.size());
  header_lengths_.resize(samples_.size(), -1);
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

void PassGenomeJudge::judge(const RecordChunk& chunk, std::span<const std::string> target_names,
                            std::vector<WorkerSlot>& slots, WorkerPool& pool) {
  const size_t targets = samples_.size();
  // The chunk's records that could judge a sequence not judged yet, in file
  // order.
  std::vector<uint32_t> candidates;
  std::vector<uint32_t> touched;  // reference ids of the candidates, each once
  for (size_t i = 0; i < chunk.size(); ++i) {
    const bam1_t& record = chunk[i];
    const int32_t tid = record.core.tid;
    if (tid < 0 || static_cast<size_t>(tid) >= targets || (record.core.flag & BAM_FUNMAP) != 0) continue;
    const size_t t = static_cast<size_t>(tid);
    ++mapped_[t];
    GenomeSample* sample = samples_[t];
    if (sample == nullptr || sample->judged || t >= target_names.size()) continue;
    if (!comparable_record(record, compared_reach(t))) continue;
    if (picked_[t] == 0) touched.push_back(static_cast<uint32_t>(t));
    picked_[t] = 1;
    candidates.push_back(static_cast<uint32_t>(i));
  }
  if (candidates.empty()) return;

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
      const size_t t = static_cast<size_t>(chunk.target(candidates[c]));
      const GenomeSample& sample = *samples_[t];
      if (genome_sample_settled(sample) || sample.records + picked_[t] >= limit) continue;
      ++picked_[t];
      wave.push_back(c);
    }
    if (wave.empty()) break;
    // The wave's records by sequence, file order kept within each: those of
    // a sequence lying close share one fetch.
    std::vector<size_t> grouped(wave);
    std::stable_sort(grouped.begin(), grouped.end(), [&](size_t a, size_t b) {
      return chunk.target(candidates[a]) < chunk.target(candidates[b]);
    });
    std::vector<size_t> groups{0};  // where each sequence's records begin in `grouped`
    for (size_t g = 1; g < grouped.size(); ++g)
      if (chunk.target(candidates[grouped[g]]) != chunk.target(candidates[grouped[g - 1]])) groups.push_back(g);
    groups.push_back(grouped.size());
    pool.parallel_for(0, groups.size() - 1, 1, [&](size_t begin, size_t end) {
      const int worker = current_worker_slot();
      WorkerSlot& slot = slots[worker < 0 ? 0 : static_cast<size_t>(worker) % slots.size()];
      std::lock_guard<std::mutex> lock(*slot.mutex);
      if (!slot.genome) return;
      std::string span;
      for (size_t g = begin; g < end; ++g) {
        const std::span<const size_t> records(grouped.data() + groups[g], groups[g + 1] - groups[g]);
        int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
        for (size_t c : records) {
          const bam1_t& record = chunk[candidates[c]];
          first = std::min<int64_t>(first, record.core.pos);
          last = std::max<int64_t>(last, static_cast<int64_t>(bam_endpos(&record)));
        }
        const std::string& name = target_names[static_cast<size_t>(chunk.target(candidates[records.front()]))];
        if (records.size() > 1 && last - first <= kSharedSpan) {
          if (!fetch_reference_span(*slot.genome, name, first, last, span).ok()) continue;
          for (size_t c : records) {
            const bam1_t& record = chunk[candidates[c]];
            const size_t offset = static_cast<size_t>(record.core.pos - first);
            BaseAgreement agreement;
            add_base_agreement(record_fields(record).alignment(),
                               std::string_view(span).substr(std::min(offset, span.size())), agreement);
            agreements[c] = agreement;
          }
          continue;
        }
        for (size_t c : records) agreements[c] = record_agreement(chunk[candidates[c]], name, *slot.genome, span);
      }
    });
    for (size_t c : wave) {
      computed[c] = 1;
      GenomeSample& sample = *samples_[static_cast<size_t>(chunk.target(candidates[c]))];
      if (!agreements[c] || genome_sample_settled(sample)) continue;
      sample.bases.compared += agreements[c]->compared;
      sample.bases.matching += agreements[c]->matching;
      sample.bases.aligned += agreements[c]->aligned;
      ++sample.records;
    }
  }
  for (uint32_t t : touched) {
    picked_[t] = 0;
    GenomeSample& sample = *samples_[t];
    if (sample.bases.aligned == 0) continue;  // nothing could be compared yet
    sample.judged = true;
    const int64_t held = reach(t);
    for (WorkerSlot& slot : slots)
      if (slot.genome && t < slot.genome_targets.size()) slot.genome_targets[t] = held;
  }
}

}  // namespace quilvane
