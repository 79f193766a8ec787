// A sample of a BAM's records set beside a genome: whether the genome holds
// the bases the reads were aligned to, where the lengths alone cannot tell.
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <string_view>

#include "core/text_io.h"
#include "ingest/bam_reader.h"

namespace quilvane {

namespace {

// Adds the record to `sample` when it is a primary mapped record with its
// bases stored that ends within the genome's `genome_length` bases.
void add_sampled_record(const bam1_t& record, const std::string& name, int64_t genome_length, IndexedFasta& genome,
                        GenomeSample& sample) {
  if ((record.core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0 || record.core.l_qseq <= 0)
    return;
  const int64_t end = static_cast<int64_t>(bam_endpos(&record));
  if (record.core.pos < 0 || end > genome_length) return;
  Result<std::string> reference = fetch_reference_region(genome, name, record.core.pos, end);
  if (!reference.ok()) return;
  add_base_agreement(record_fields(record).alignment(), reference.value(), sample.bases);
  ++sample.records;
}

}  // namespace

std::vector<GenomeSample> sample_genome_agreement(const std::string& path, IndexedFasta& genome,
                                                  std::span<const int32_t> targets,
                                                  std::span<const int64_t> genome_lengths, uint64_t max_records) {
  std::vector<GenomeSample> samples(targets.size());
  htsFile* file = hts_open(path.c_str(), "r");
  if (file == nullptr) return samples;
  sam_hdr_t* header = sam_hdr_read(file);
  bam1_t* record = bam_init1();
  if (header == nullptr || record == nullptr) {
    if (record != nullptr) bam_destroy1(record);
    if (header != nullptr) sam_hdr_destroy(header);
    hts_close(file);
    return samples;
  }
  std::vector<std::string> names(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const char* name = targets[i] >= 0 && targets[i] < sam_hdr_nref(header) ? sam_hdr_tid2name(header, targets[i])
                                                                           : nullptr;
    names[i] = utf8_lossy(name != nullptr ? name : "");
  }
  // A file without an index is no error here: its first records serve.
  if (hts_idx_t* index = sam_index_load3(file, path.c_str(), nullptr, HTS_IDX_SILENT_FAIL)) {
    for (size_t i = 0; i < targets.size(); ++i) {
      hts_itr_t* iterator = sam_itr_queryi(index, targets[i], 0, genome_lengths[i]);
      if (iterator == nullptr) continue;
      while (samples[i].records < max_records && sam_itr_next(file, iterator, record) >= 0)
        add_sampled_record(*record, names[i], genome_lengths[i], genome, samples[i]);
      hts_itr_destroy(iterator);
    }
    hts_idx_destroy(index);
  } else {
    kstring_t order = KS_INITIALIZE;
    const bool sorted = sam_hdr_find_tag_hd(header, "SO", &order) == 0 && order.s != nullptr &&
                        std::string_view(order.s, order.l) == "coordinate";
    ks_free(&order);
    const int32_t last_target = targets.empty() ? -1 : *std::max_element(targets.begin(), targets.end());
    size_t unfilled = targets.size();
    while (unfilled > 0 && sam_read1(file, header, record) >= 0) {
      const int32_t tid = record->core.tid;
      // In coordinate order the unplaced records come last.
      if (sorted && (tid > last_target || tid < 0)) break;
      const auto found = std::find(targets.begin(), targets.end(), tid);
      if (found == targets.end()) continue;
      const size_t i = static_cast<size_t>(found - targets.begin());
      if (samples[i].records >= max_records) continue;
      add_sampled_record(*record, names[i], genome_lengths[i], genome, samples[i]);
      if (samples[i].records >= max_records) --unfilled;
    }
  }
  bam_destroy1(record);
  sam_hdr_destroy(header);
  hts_close(file);
  return samples;
}

}  // namespace quilvane
