// A sample of a BAM's records set beside a genome: whether the genome holds
// the bases the reads were aligned to, whatever the lengths say.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <string_view>

#include "ingest/bam_reader.h"
#include "io/alignment_input.h"

namespace quilvane {

namespace {

// Records a sequence is sampled with at most. Where its verdict is clear
// (see genome_sample_settled), far fewer.
constexpr uint64_t kSampledRecords = 300;
// Records looked at per sequence with an index, sampled or not (secondary,
// without stored bases, past the genome's end): bounds a sequence whose
// records cannot be compared.
constexpr uint64_t kExaminedRecords = 2000;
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

// The record, when it is a primary mapped record with its bases stored that
// ends within the genome's first `reach` bases, set beside the genome's span.
// `span` is the reused buffer of the fetches.
void add_sampled_record(const bam1_t& record, const std::string& name, int64_t reach, IndexedFasta& genome,
                        std::string& span, GenomeSample& sample) {
  if ((record.core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || record.core.l_qseq <= 0)
    return;
  const int64_t end = static_cast<int64_t>(bam_endpos(&record));
  if (record.core.pos < 0 || end > reach) return;
  if (!fetch_reference_span(genome, name, record.core.pos, end, span).ok()) return;
  add_base_agreement(record_fields(record).alignment(), span, sample.bases);
  ++sample.records;
}

bool is_mapped(const bam1_t& record) { return record.core.tid >= 0 && (record.core.flag & BAM_FUNMAP) == 0; }

}  // namespace

GenomeVerdict genome_sample_verdict(const GenomeSample& sample) {
  if (sample.bases.compared == 0) return GenomeVerdict::Unknown;
  return matching_share(sample.bases) >= kAgreeingBases ? GenomeVerdict::Agrees : GenomeVerdict::Differs;
}

bool genome_sample_settled(const GenomeSample& sample) {
  if (sample.records >= kSampledRecords) return true;
  if (sample.records < kSettlingRecords || sample.bases.compared == 0) return false;
  const double share = matching_share(sample.bases);
  return share >= kClearlyAgreeing || share <= kClearlyDiffering;
}

std::vector<bool> sample_genome_agreement(const std::string& path, IndexedFasta& genome,
                                          std::span<const std::string> names, std::span<const int64_t> reach,
                                          std::span<GenomeSample* const> samples) {
  const size_t targets = names.size();
  std::vector<bool> holds(targets, true);
  Result<htsFile*> opened = open_alignment_input(path, genome.path());
  if (!opened.ok()) return holds;
  htsFile* file = opened.value();
  sam_hdr_t* header = sam_hdr_read(file);
  bam1_t* record = bam_init1();
  if (header == nullptr || record == nullptr) {
    if (record != nullptr) bam_destroy1(record);
    if (header != nullptr) sam_hdr_destroy(header);
    hts_close(file);
    return holds;
  }
  auto wanted = [&](size_t t) {
    return t < samples.size() && samples[t] != nullptr && !genome_sample_settled(*samples[t]);
  };
  std::string span;
  const std::optional<std::string> index_path = current_alignment_index(path);
  hts_idx_t* index = index_path ? load_alignment_index(file, path, *index_path) : nullptr;
  if (index != nullptr) {
    const bool cram = hts_get_format(file)->format == htsExactFormat::cram;
    for (size_t t = 0; t < targets; ++t) {
      uint64_t mapped = 0, unmapped = 0;
      // A BAM index keeps counts for each sequence holding records and none
      // for the others; a CRAM index keeps none and rules nothing out.
      if (hts_idx_get_stat(index, static_cast<int>(t), &mapped, &unmapped) == 0) holds[t] = mapped > 0;
      else if (!cram) holds[t] = false;
      if (!holds[t] || !wanted(t)) continue;
      const int64_t last = std::min<int64_t>(reach[t], HTS_POS_MAX);
      hts_itr_t* iterator = sam_itr_queryi(index, static_cast<int>(t), 0, last);
      if (iterator == nullptr) continue;
      for (uint64_t examined = 0;
           examined < kExaminedRecords && wanted(t) && sam_itr_next(file, iterator, record) >= 0; ++examined)
        add_sampled_record(*record, names[t], reach[t], genome, span, *samples[t]);
      hts_itr_destroy(iterator);
    }
    hts_idx_destroy(index);
  } else {
    // In file order, no further than a bound: an unindexed file is read
    // whole by its pass, not here.
    kstring_t order = KS_INITIALIZE;
    const bool sorted = sam_hdr_find_tag_hd(header, "SO", &order) == 0 && order.s != nullptr &&
                        std::string_view(order.s, order.l) == "coordinate";
    ks_free(&order);
    std::vector<bool> seen(targets, false);
    bool whole = false;  // every record that could lie on a sequence was read
    int64_t last_target = -1;
    uint64_t read = 0;
    while (true) {
      if (read == kUnindexedSampleRecords) break;
      const int result = sam_read1(file, header, record);
      if (result == -1) whole = true;
      if (result < 0) break;
      ++read;
      const int32_t tid = record->core.tid;
      // In coordinate order the records without a place come last.
      if (sorted && tid < 0) {
        whole = true;
        break;
      }
      if (tid < 0 || static_cast<size_t>(tid) >= targets) continue;
      last_target = std::max<int64_t>(last_target, tid);
      const size_t t = static_cast<size_t>(tid);
      if (is_mapped(*record)) seen[t] = true;
      if (wanted(t)) add_sampled_record(*record, names[t], reach[t], genome, span, *samples[t]);
    }
    // Read in part, a sorted file has passed the sequences before its last.
    for (size_t t = 0; t < targets; ++t)
      holds[t] = seen[t] || (!whole && !(sorted && static_cast<int64_t>(t) < last_target));
  }
  bam_destroy1(record);
  sam_hdr_destroy(header);
  hts_close(file);
  return holds;
}

}  // namespace quilvane
