// Judging a genome by the records set beside it: whether it holds the bases
// the reads were aligned to, whatever the lengths say, decided for each
// stretch of a sequence from its first records in a pass over the file.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <bit>
#include <utility>

#include "core/pool.h"
#include "ingest/bam_reader.h"

namespace quilvane {

namespace {

// Records a sequence is sampled with at most. Where its verdict is clear
// (see genome_sample_settled), far fewer.
constexpr uint64_t kSampledRecords = 300;
// The widest span of a sequence fetched at once for the records of a
// stretch; records further apart fetch their own spans.
constexpr int64_t kSharedSpan = 1 << 16;
// Records after which a share far from kAgreeingBases settles the verdict.
constexpr uint64_t kSettlingRecords = 16;
// Bases compared after which a share clearly of the reads' settles the
// verdict from fewer records: other bases hold so many in common by chance
// almost never, so a right genome is mostly judged by one record a stretch.
constexpr uint64_t kSettlingBases = 200;
// The share of sampled aligned bases the genome must hold for its sequence
// to hold the reads' bases. Where it holds them, the share is one less the
// reads' substitution rate (0.95 for direct-RNA reads, above 0.85 for noisy
// ones); unrelated bases match about a quarter of the time, repeats and
// low-complexity stretches at most half.
constexpr double kAgreeingBases = 0.8;
// Shares clear of kAgreeingBases either way once kSettlingRecords are in.
constexpr double kClearlyAgreeing = 0.88;
constexpr double kClearlyDiffering = 0.6;
// Stretches compared by one worker task: a stretch is mostly a record or
// two, and a task per stretch spent more in handing out than comparing.
constexpr size_t kGroupsPerTask = 32;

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
  if (sample.bases.compared == 0) return false;
  const double share = matching_share(sample.bases);
  if (share >= kClearlyAgreeing && sample.bases.compared >= kSettlingBases) return true;
  // Other bases are settled on more records: a stretch read without the
  // genome loses its corrections.
  return sample.records >= kSettlingRecords && share <= kClearlyDiffering;
}

GenomeVerdict genome_sequence_verdict(const GenomeSequenceJudgement& sequence) {
  if (std::ranges::find(sequence.stretches, StretchVerdict::Agrees) != sequence.stretches.end())
    return GenomeVerdict::Agrees;
  return genome_sample_verdict(sequence.sample);
}

int64_t genome_reach(std::optional<int64_t> genome_length, int64_t header_length) {
  if (!genome_length) return -1;
  return same_sequence_length(*genome_length, header_length) ? std::numeric_limits<int64_t>::max() : *genome_length;
}

bool genome_holds_span(const GenomeSequenceJudgement& sequence, int64_t first, int64_t last, int64_t reach) {
  if (first < 0 || last > reach) return false;
  const int64_t start = genome_stretch(first), end = genome_stretch(std::max(first, last - 1));
  if (sequence.at(start) != StretchVerdict::Agrees) return false;
  for (int64_t s = start + 1; s <= end; ++s)
    if (sequence.at(s) == StretchVerdict::Differs) return false;
  return true;
}

PassGenomeJudge::PassGenomeJudge(std::vector<GenomeSequenceJudgement*> sequences, std::vector<int64_t> header_lengths)
    : sequences_(std::move(sequences)), reach_(sequences_.size(), -1), mapped_(sequences_.size(), 0) {
  for (size_t t = 0; t < sequences_.size(); ++t)
    if (sequences_[t] != nullptr)
      reach_[t] = genome_reach(sequences_[t]->genome_length, t < header_lengths.size() ? header_lengths[t] : -1);
}

void PassGenomeJudge::apply(std::vector<WorkerSlot>& slots) const {
  for (WorkerSlot& slot : slots) slot.genome_judge = this;
}

bool PassGenomeJudge::holds(int32_t target, int64_t first, int64_t last) const {
  if (target < 0 || static_cast<size_t>(target) >= sequences_.size()) return false;
  const GenomeSequenceJudgement* sequence = sequences_[static_cast<size_t>(target)];
  return sequence != nullptr && genome_holds_span(*sequence, first, last, reach_[static_cast<size_t>(target)]);
}

void PassGenomeJudge::judge(const RecordChunk& chunk, std::span<const std::string> target_names,
                            std::vector<WorkerSlot>& slots, WorkerPool& pool) {
  // The records that may judge a stretch: primary, with their bases stored,
  // ending within the bases compared, starting in a stretch not yet judged;
  // and those stretches, each once (a name listed twice is one sequence).
  // The tables are the judge's, emptied for each chunk and kept for their
  // room: a chunk allocates nothing once the first has sized them.
  std::vector<Candidate>& candidates = tables_.candidates;
  std::vector<OpenStretch>& stretches = tables_.stretches;
  candidates.clear();
  stretches.clear();
  // Where each stretch lies in `stretches`: open addressing over a table of
  // at least twice the chunk's records.
  constexpr uint32_t kEmpty = 0xffffffffu;
  std::vector<uint32_t>& table = tables_.places;
  table.clear();
  auto place_of = [&](GenomeSequenceJudgement* sequence, int64_t stretch) {
    if (table.empty()) table.assign(std::bit_ceil(std::max<size_t>(2 * chunk.size(), 16)), kEmpty);
    const uint64_t key = (reinterpret_cast<uintptr_t>(sequence) >> 4) * 0x9e3779b97f4a7c15ull ^
                         static_cast<uint64_t>(stretch) * 0xc2b2ae3d27d4eb4full;
    for (size_t at = (key >> 20) & (table.size() - 1);; at = (at + 1) & (table.size() - 1)) {
      if (table[at] == kEmpty) {
        table[at] = static_cast<uint32_t>(stretches.size());
        stretches.push_back({sequence, stretch, {}});
        return table[at];
      }
      const OpenStretch& open = stretches[table[at]];
      if (open.sequence == sequence && open.stretch == stretch) return table[at];
    }
  };
  for (size_t i = 0; i < chunk.size(); ++i) {
    const bam1_t& record = chunk[i];
    const int32_t tid = record.core.tid;
    if (tid < 0 || static_cast<size_t>(tid) >= sequences_.size() || (record.core.flag & BAM_FUNMAP) != 0) continue;
    const size_t t = static_cast<size_t>(tid);
    ++mapped_[t];
    GenomeSequenceJudgement* sequence = sequences_[t];
    if (sequence == nullptr || t >= target_names.size() || reach_[t] < 0) continue;
    if ((record.core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || record.core.l_qseq <= 0 ||
        record.core.pos < 0)
      continue;
    const int64_t stretch = genome_stretch(record.core.pos);
    if (sequence->at(stretch) != StretchVerdict::Open) continue;
    // The end is found on the workers, unless the bases compared end before
    // the sequence's.
    int64_t end = -1;
    if (reach_[t] != std::numeric_limits<int64_t>::max()) {
      end = bam_endpos(&record);
      if (end > reach_[t]) continue;
    }
    // A sorted file gives a stretch's records one after another.
    const bool same_as_last =
        !stretches.empty() && stretches.back().sequence == sequence && stretches.back().stretch == stretch;
    const uint32_t open = same_as_last ? static_cast<uint32_t>(stretches.size() - 1) : place_of(sequence, stretch);
    candidates.push_back({&record, static_cast<uint32_t>(t), open, record.core.pos, end});
  }
  if (candidates.empty()) return;

  compare_candidates(candidates, stretches, target_names, slots, pool);

  // A stretch whose records held a base is judged; one whose records held
  // none waits for the next chunk.
  for (OpenStretch& open : stretches) {
    const GenomeSample& sample = open.sample;
    if (sample.bases.aligned == 0) continue;
    GenomeSequenceJudgement& sequence = *open.sequence;
    const GenomeVerdict verdict = genome_sample_verdict(sample);
    StretchVerdict judged = StretchVerdict::Differs;
    if (sample.bases.compared == 0) judged = StretchVerdict::Masked;
    else if (verdict == GenomeVerdict::Agrees) judged = StretchVerdict::Agrees;
    if (static_cast<uint64_t>(open.stretch) >= sequence.stretches.size())
      sequence.stretches.resize(static_cast<size_t>(open.stretch) + 1, StretchVerdict::Open);
    sequence.stretches[static_cast<size_t>(open.stretch)] = judged;
    sequence.sample.records += sample.records;
    sequence.sample.bases.compared += sample.bases.compared;
    sequence.sample.bases.matching += sample.bases.matching;
    sequence.sample.bases.aligned += sample.bases.aligned;
    sequence.sample.judged = true;
  }
}

void PassGenomeJudge::compare_candidates(std::span<Candidate> candidates, std::span<OpenStretch> stretches,
                                         std::span<const std::string> target_names, std::vector<WorkerSlot>& slots,
                                         WorkerPool& pool) {
  std::vector<std::optional<BaseAgreement>>& agreements = tables_.agreements;
  std::vector<uint8_t>& computed = tables_.computed;
  std::vector<uint64_t>& picked = tables_.picked;
  agreements.assign(candidates.size(), std::nullopt);
  computed.assign(candidates.size(), 0);
  picked.resize(stretches.size());
  // Records set beside the genome in waves: the first of each stretch (all
  // a stretch of the reads' bases mostly needs), the few that settle a clear
  // verdict, then, for the stretches still unclear, up to the whole sample.
  // Each wave compares on the workers and adds in file order.
  for (const uint64_t limit : {uint64_t{1}, kSettlingRecords, kSampledRecords}) {
    std::fill(picked.begin(), picked.end(), 0);
    std::vector<size_t>& wave = tables_.wave;
    wave.clear();
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (computed[c] != 0) continue;
      const uint32_t s = candidates[c].stretch;
      const GenomeSample& sample = stretches[s].sample;
      if (genome_sample_settled(sample) || sample.records + picked[s] >= limit) continue;
      ++picked[s];
      wave.push_back(c);
    }
    // None for this wave (a stretch whose first records held no base may
    // still want the next).
    if (wave.empty()) continue;
    // The wave's records by stretch, file order kept within each (a sorted
    // file gives them so): those of a stretch lying close share one fetch.
    std::vector<size_t>& grouped = tables_.grouped;
    grouped.assign(wave.begin(), wave.end());
    auto by_stretch = [&](size_t a, size_t b) { return candidates[a].stretch < candidates[b].stretch; };
    if (!std::is_sorted(grouped.begin(), grouped.end(), by_stretch))
      std::stable_sort(grouped.begin(), grouped.end(), by_stretch);
    std::vector<size_t>& groups = tables_.groups;  // where each stretch's records begin in `grouped`
    groups.assign(1, 0);
    for (size_t g = 1; g < grouped.size(); ++g)
      if (candidates[grouped[g]].stretch != candidates[grouped[g - 1]].stretch) groups.push_back(g);
    groups.push_back(grouped.size());
    auto compare_groups = [&](size_t begin, size_t end) {
      const int worker = current_worker_slot();
      WorkerSlot& slot = slots[worker < 0 ? 0 : static_cast<size_t>(worker) % slots.size()];
      std::lock_guard<std::mutex> lock(*slot.mutex);
      if (!slot.genome) return;
      std::string& span = slot.genome_span;
      for (size_t g = begin; g < end; ++g) {
        // The operations and bases of the records two stretches on, asked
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
    };
    // A stretch's comparisons cost little beside handing them to a worker:
    // the workers get them in runs, and a wave of one run is compared here.
    const size_t group_count = groups.size() - 1;
    if (group_count <= kGroupsPerTask) compare_groups(0, group_count);
    else pool.parallel_for(0, group_count, kGroupsPerTask, compare_groups);
    for (size_t c : wave) {
      computed[c] = 1;
      GenomeSample& sample = stretches[candidates[c].stretch].sample;
      if (!agreements[c] || genome_sample_settled(sample)) continue;
      sample.bases.compared += agreements[c]->compared;
      sample.bases.matching += agreements[c]->matching;
      sample.bases.aligned += agreements[c]->aligned;
      ++sample.records;
    }
  }
}

}  // namespace quilvane
