// Judging a genome by the records set beside it: whether it holds the bases
// the reads were aligned to, whatever the lengths say, decided for each
// stretch of a sequence from its first records in a pass over the file.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "ingest/genome_judge.h"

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

PassGenomeJudge make_pass_judge(GenomeJudgement& judgement, const BamPassReader& reader) {
  const size_t targets = reader.target_names.size();
  std::vector<GenomeSequenceJudgement*> sequences(targets, nullptr);
  for (size_t t = 0; t < targets; ++t) {
    const std::string& name = reader.target_names[t];
    auto [at, added] = judgement.sequences.try_emplace(name);
    if (added) {
      at->second.genome_length = reader.genome ? fasta_sequence_length(*reader.genome, name) : std::nullopt;
      judgement.order.push_back(name);
    }
    if (at->second.genome_length) sequences[t] = &at->second;
  }
  return PassGenomeJudge(std::move(sequences), reader.target_lengths);
}

namespace {

// "{part} of the {whole} reference sequences", or "the one reference
// sequence" when there is one.
std::string part_of_sequences(size_t part, size_t whole) {
  if (whole == 1) return "the one reference sequence";
  return strfmt("{} of the {} reference sequences", part, whole);
}

// At most kNamed of a list, then how many more there are.
constexpr size_t kNamed = 10;
template <typename NameAt>
std::string name_some(size_t count, NameAt&& name_at) {
  std::string named;
  for (size_t i = 0; i < std::min(count, kNamed); ++i) {
    if (i > 0) named += ", ";
    named += name_at(i);
  }
  if (count > kNamed) named += strfmt(" and {} more", count - kNamed);
  return named;
}

// Where a genome names none of a BAM's sequences: the first of them that the
// genome names with a "chr" prefix the BAM lacks, or without one it has, as
// (BAM's name, genome's name).
std::optional<std::pair<std::string, std::string>> prefixed_otherwise(IndexedFasta& genome,
                                                                      const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string other = name.starts_with("chr") ? name.substr(3) : "chr" + name;
    if (!other.empty() && fasta_sequence_length(genome, other)) return std::make_pair(name, other);
  }
  return std::nullopt;
}

// The stretches of a sequence judged to hold other bases than the reads',
// runs of them as one, each "name:first-last" (1-based).
void append_differing_spans(std::string_view name, const GenomeJudgement::Sequence& sequence,
                            std::vector<std::string>& spans) {
  const std::vector<StretchVerdict>& stretches = sequence.stretches;
  for (size_t s = 0; s < stretches.size(); ++s) {
    if (stretches[s] != StretchVerdict::Differs) continue;
    const size_t first = s;
    while (s + 1 < stretches.size() && stretches[s + 1] == StretchVerdict::Differs) ++s;
    int64_t last = static_cast<int64_t>(s + 1) << kGenomeStretchShift;
    if (sequence.genome_length) last = std::min(last, *sequence.genome_length);
    spans.push_back(strfmt("{}:{}-{}", name, (static_cast<int64_t>(first) << kGenomeStretchShift) + 1, last));
  }
}

}  // namespace

// Once per BAM, after its first pass: the warnings of its sequences holding
// records, and the BAM that judged each sequence it judged first.
void report_genome_pass(GenomeJudgement& judgement, const BamPassReader& reader, const PassGenomeJudge& judge) {
  if (!judgement.reported.insert(reader.bam_path).second) return;
  const std::string& genome_path = judgement.genome_path;
  const std::vector<std::string>& names = reader.target_names;
  const std::vector<uint64_t>& mapped = judge.mapped();
  struct Named {
    std::string_view name;
    int64_t genome_length, bam_length;
  };
  auto with_lengths = [](const Named& named) {
    if (same_sequence_length(named.genome_length, named.bam_length)) return std::string(named.name);
    return strfmt("{} ({} bases in the genome, {} in the BAM)", named.name, named.genome_length, named.bam_length);
  };
  std::vector<std::string_view> missing;
  std::vector<Named> sliced, unknown, other_bases;
  std::vector<std::string> differing_spans;  // "name:first-last" of the stretches of other bases
  size_t holding = 0;
  for (size_t t = 0; t < names.size(); ++t) {
    GenomeJudgement::Sequence& sequence = judgement.sequences.at(names[t]);
    const int64_t bam_length = t < reader.target_lengths.size() ? reader.target_lengths[t] : -1;
    if (sequence.sample.judged && sequence.first_bam.empty()) {
      sequence.first_bam = reader.bam_path;
      sequence.first_bam_length = bam_length;
    }
    const bool holds = t < mapped.size() && mapped[t] > 0;
    if (!holds) continue;
    ++holding;
    if (!sequence.genome_length) {
      missing.push_back(names[t]);
      continue;
    }
    const Named named{names[t], *sequence.genome_length, bam_length};
    const GenomeVerdict verdict = genome_sequence_verdict(sequence);
    const bool other_length = !same_sequence_length(*sequence.genome_length, bam_length);
    if (verdict == GenomeVerdict::Differs) other_bases.push_back(named);
    else if (other_length && verdict == GenomeVerdict::Agrees) sliced.push_back(named);
    else if (other_length) unknown.push_back(named);
    // A sequence of which some stretch holds the reads' bases is named by
    // the stretches that hold others.
    if (verdict == GenomeVerdict::Agrees) append_differing_spans(names[t], sequence, differing_spans);
  }
  const size_t targets = names.size();
  const std::string& bam = reader.bam_path;
  if (!missing.empty())
    log_warn("[Quilvane] Warning: genome {} lacks {} holding records in {}: {}; their records are read without "
             "the genome's corrections",
             genome_path, part_of_sequences(missing.size(), holding), bam,
             name_some(missing.size(), [&](size_t i) { return std::string(missing[i]); }));
  if (!sliced.empty())
    log_warn("[Quilvane] Warning: genome {} gives {} of {} another length than the BAM header, with the bases "
             "of its reads: {}; their records are read with the genome, those past its end without it",
             genome_path, part_of_sequences(sliced.size(), targets), bam,
             name_some(sliced.size(), [&](size_t i) { return with_lengths(sliced[i]); }));
  if (!other_bases.empty())
    log_warn("[Quilvane] Warning: genome {} holds other bases than the reads of {} on {} holding records there: "
             "{}; their records are read without the genome's corrections. To correct them, give `genome_fasta` "
             "the genome the reads were aligned to",
             genome_path, bam, part_of_sequences(other_bases.size(), holding),
             name_some(other_bases.size(), [&](size_t i) { return with_lengths(other_bases[i]); }));
  if (!differing_spans.empty())
    log_warn("[Quilvane] Warning: genome {} holds other bases than the reads of {} on {} of the sequences whose "
             "other stretches hold theirs: {}; the records starting there are read without the genome's corrections",
             genome_path, bam, differing_spans.size() == 1 ? "1 stretch" : strfmt("{} stretches", differing_spans.size()),
             name_some(differing_spans.size(), [&](size_t i) { return differing_spans[i]; }));
  if (!unknown.empty())
    log_warn("[Quilvane] Warning: genome {} gives {} of {} another length than the BAM header: {}; their "
             "records are read without the genome's corrections",
             genome_path, part_of_sequences(unknown.size(), targets), bam,
             name_some(unknown.size(), [&](size_t i) { return with_lengths(unknown[i]); }));
}

bool GenomeJudgement::holds(std::string_view name, int64_t first, int64_t last) const {
  const auto at = sequences.find(std::string(name));
  if (at == sequences.end()) return false;
  const Sequence& sequence = at->second;
  // The stages after the passes read places where no record may start (a
  // peak, a splice site): held on a sequence found to hold the reads' bases
  // but in the stretches judged otherwise.
  if (first < 0 || last > sequence.genome_length.value_or(-1)) return false;
  if (genome_sequence_verdict(sequence) != GenomeVerdict::Agrees) return false;
  for (int64_t s = genome_stretch(first); s <= genome_stretch(std::max(first, last - 1)); ++s) {
    const StretchVerdict verdict = sequence.at(s);
    if (verdict == StretchVerdict::Differs || verdict == StretchVerdict::Masked) return false;
  }
  return true;
}

Result<GenomeJudgement> check_genome_references(const std::string& genome_path,
                                                const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                                std::optional<BamFile>* first_file) {
  QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(genome_path));
  GenomeJudgement judgement;
  judgement.genome_path = genome_path;
  std::set<std::string> checked;
  for (const auto& [bam_path, dataset] : bam_configs) {
    if (!checked.insert(bam_path).second) continue;
    Result<BamFile> file = BamFile::open(bam_path, genome_path);
    if (!file.ok()) continue;
    const BamFile* header = &file.value();
    // Reading a header is much of the check at many sequences: the first
    // BAM's, whose records mostly settle the judging, is read once for both.
    if (first_file != nullptr && checked.size() == 1) {
      *first_file = std::move(file).value();
      header = &**first_file;
    }
    const std::vector<std::string>& names = header->target_names();
    size_t missing = 0;
    for (const std::string& name : names) {
      const auto [at, added] = judgement.sequences.try_emplace(name);
      if (added) {
        at->second.genome_length = fasta_sequence_length(genome, name);
        judgement.order.push_back(name);
      }
      missing += at->second.genome_length ? 0 : 1;
    }
    if (names.empty() || missing < names.size()) continue;
    // Named otherwise: the remedy is the genome named as the reads were.
    std::string remedy;
    if (const auto prefixed = prefixed_otherwise(genome, names))
      remedy = strfmt("; it names {} where the BAM names {}: give `genome_fasta` the genome the reads were aligned "
                      "to, its sequences named as in the BAM header",
                      prefixed->second, prefixed->first);
    if (names.size() == 1)
      return CoreError::make(ErrorKind::Configuration, strfmt("genome {} lacks the one reference sequence of {} ({}){}",
                                                              genome_path, bam_path, names.front(), remedy));
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("genome {} names none of the {} reference sequences of {} (the first: {}){}",
                                  genome_path, names.size(), bam_path, names.front(), remedy));
  }
  return judgement;
}

Status refuse_genome_of_another_assembly(const GenomeJudgement& judgement) {
  // Some sequence of other bases and none of the reads': another assembly,
  // whose bases would be taken for the reads' at every correction.
  std::vector<const std::string*> differing;
  for (const std::string& name : judgement.order) {
    const GenomeVerdict verdict = genome_sequence_verdict(judgement.sequences.at(name));
    if (verdict == GenomeVerdict::Agrees) return ok_status();
    if (verdict == GenomeVerdict::Differs) differing.push_back(&name);
  }
  if (differing.empty()) return ok_status();
  const GenomeJudgement::Sequence& first = judgement.sequences.at(*differing.front());
  const std::string where =
      differing.size() == 1 ? "the one reference sequence where reads could be compared with it ("
                            : strfmt("every one of the {} reference sequences where reads could be compared with "
                                     "it (the first: ",
                                     differing.size());
  const std::string lengths =
      same_sequence_length(*first.genome_length, first.first_bam_length)
          ? std::string()
          : strfmt("; {} bases in the genome, {} in the BAM", *first.genome_length, first.first_bam_length);
  const BaseAgreement& bases = first.sample.bases;
  const std::string evidence =
      bases.compared == 0
          ? strfmt("where the genome holds no base but N beside the {} aligned bases of {} reads of {}", bases.aligned,
                   first.sample.records, first.first_bam)
          : strfmt("where {} of {} aligned bases of {} reads of {} agree", bases.matching, bases.compared,
                   first.sample.records, first.first_bam);
  // N alone where every read lies tells nothing of the assembly: the genome
  // is masked there (or empty of bases), and said to be.
  const bool n_alone = std::all_of(differing.begin(), differing.end(), [&](const std::string* name) {
    return judgement.sequences.at(*name).sample.bases.compared == 0;
  });
  if (n_alone)
    return CoreError::make(
        ErrorKind::Configuration,
        strfmt("genome {} holds only N where the reads lie on {}{}, {}{}): it holds none of their bases to correct "
               "them with. Give `genome_fasta` the genome the reads were aligned to, unmasked, or run without "
               "`genome_fasta`",
               judgement.genome_path, where, *differing.front(), evidence, lengths));
  return CoreError::make(
      ErrorKind::Configuration,
      strfmt("genome {} holds other bases than the reads on {}{}, {}{}): it is of another assembly. Give "
             "`genome_fasta` the genome the reads were aligned to, or run without `genome_fasta`; align the reads to "
             "this genome (`align_reads`) only with an annotation of this genome",
             judgement.genome_path, where, *differing.front(), evidence, lengths));
}

Status judge_genome_before_the_run(const std::string& genome, uint64_t threads,
                                   const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                   GenomeJudgement& judgement, std::optional<BamFile> first_file) {
  WorkerPool& pool = global_pool();
  std::set<std::string> read;
  bool agreed = false;
  for (const auto& [bam_path, dataset] : bam_configs) {
    if (agreed) break;
    if (!read.insert(bam_path).second) continue;
    // The file opened once (the first BAM's by the names check): its header
    // gives the reader its names.
    BamFile file;
    if (first_file && first_file->path() == bam_path) {
      file = std::move(*first_file);
      first_file.reset();
      QV_TRY(set_pass_threads(file, threads));
    } else {
      QV_ASSIGN_OR_RETURN(file, open_pass_records(bam_path, threads, genome));
    }
    BamPassReader reader;
    reader.bam_path = bam_path;
    reader.target_names = file.target_names();
    reader.target_lengths = file.target_lengths();
    reader.read_settings.genome_path = genome;
    QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(genome));
    reader.genome = std::move(opened);
    QV_ASSIGN_OR_RETURN(std::vector<WorkerSlot> slots, make_worker_slots(reader, pool.size()));
    PassGenomeJudge judge = make_pass_judge(judgement, reader);
    judge.apply(slots);
    std::vector<GenomeJudgement::Sequence*> sequences(reader.target_names.size());
    for (size_t t = 0; t < sequences.size(); ++t) sequences[t] = &judgement.sequences.at(reader.target_names[t]);
    const Status streamed =
        stream_record_chunks(std::move(file), kPassChunkRecords, kPassChannelChunks, [&](RecordChunk& chunk) -> Status {
          QV_TRY(check_interrupt());
          QV_TRY(check_record_positions(chunk, reader.target_names));
          judge.judge(chunk, reader.target_names, slots, pool);
          for (size_t i = 0; i < chunk.size() && !agreed; ++i) {
            const int32_t tid = chunk.target(i);
            if (tid < 0 || static_cast<size_t>(tid) >= sequences.size()) continue;
            agreed = genome_sequence_verdict(*sequences[static_cast<size_t>(tid)]) == GenomeVerdict::Agrees;
          }
          // Reading stops here once the verdict is certain.
          return agreed ? CoreError::make(ErrorKind::Interrupted, "the genome holds the reads' bases") : ok_status();
        });
    if (!streamed.ok() && !agreed) return streamed;
    // The BAM whose records judged each sequence, as the passes name it.
    for (size_t t = 0; t < sequences.size(); ++t) {
      GenomeJudgement::Sequence& sequence = *sequences[t];
      if (!sequence.sample.judged || !sequence.first_bam.empty()) continue;
      sequence.first_bam = bam_path;
      sequence.first_bam_length = reader.target_lengths[t];
    }
  }
  return agreed ? ok_status() : refuse_genome_of_another_assembly(judgement);
}

}  // namespace quilvane
