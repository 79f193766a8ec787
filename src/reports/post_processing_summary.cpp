// The dataset summary: reads, genes and transcript models per dataset, by
// novelty and structural category.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "core/logger.h"
#include "core/pool.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "reports/post_processing_reports.h"

namespace quilvane {

namespace {

constexpr std::string_view kSummaryHeader =
    "dataset\treads_annotated\tknown_genes\tantisense_genes\tother_novel_genes\tknown_transcripts\t"
    "novel_transcripts\tISMs\tprefix_ISMs\tsuffix_ISMs\tNICs\tNNCs\tantisense_transcripts\tgenomic_transcripts\n";

const std::string* find_text(const IntMap<std::string>& table, int64_t id) {
  auto found = table.find(id);
  return found == table.end() ? nullptr : &found->second;
}

void append_number(std::string& out, uint64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

Result<std::string> post_summarize(const PostDB& db, const std::string& output_prefix) {
  const std::string path = output_prefix + "_quilvane_summary.tsv";
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_step_outputs(db, {path}, {}));
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path));
  QV_TRY(writer.write(kSummaryHeader));

  // One pass over the reads fills every dataset's sets: the dataset of a
  // read is a text id, mapped once to its position in the sorted list.
  std::vector<int32_t> dataset_slot(db.observed_texts.size(), -1);
  for (uint32_t id = 0; id < db.observed_texts.size(); ++id) {
    auto found = std::lower_bound(db.datasets.begin(), db.datasets.end(), db.text(id));
    if (found != db.datasets.end() && *found == db.text(id))
      dataset_slot[id] = static_cast<int32_t>(found - db.datasets.begin());
  }
  // Per dataset, a mark per row of the gene and transcript tables stands in
  // for the set of ids: the reads are marked block by block on the pool,
  // and the few ids no table row holds are gathered in sorted lists.
  const size_t n_datasets = db.datasets.size();
  const size_t n_genes = db.genes.size();
  const size_t n_transcripts = db.transcripts.size();
  std::vector<uint8_t> gene_marks(n_datasets * n_genes, 0);
  std::vector<uint8_t> transcript_marks(n_datasets * n_transcripts, 0);
  const auto row_of = [](const IntMap<size_t>& index, int64_t id) -> size_t {
    auto found = index.find(id);
    return found == index.end() ? SIZE_MAX : found->second;
  };
  struct BlockTally {
    std::vector<uint64_t> reads;
    std::vector<std::pair<size_t, int64_t>> other_genes;        // (dataset, id) without a gene row
    std::vector<std::pair<size_t, int64_t>> other_transcripts;  // the same for transcripts
  };
  constexpr size_t kReadsPerBlock = 1 << 16;
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  const size_t n_blocks = (reads.size() + kReadsPerBlock - 1) / kReadsPerBlock;
  std::vector<BlockTally> tallies(n_blocks);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      BlockTally& tally = tallies[b];
      tally.reads.assign(n_datasets, 0);
      for (size_t j = b * kReadsPerBlock; j < std::min(reads.size(), (b + 1) * kReadsPerBlock); ++j) {
        const PostObservedRead& read = reads[j];
        if (read.dataset == kNoText || dataset_slot[read.dataset] < 0) continue;
        const auto d = static_cast<size_t>(dataset_slot[read.dataset]);
        ++tally.reads[d];
        // Several blocks may mark one row: the same value, stored atomically.
        if (const size_t row = row_of(db.gene_index, read.gene_id); row < n_genes)
          std::atomic_ref<uint8_t>(gene_marks[d * n_genes + row]).store(1, std::memory_order_relaxed);
        else
          tally.other_genes.emplace_back(d, read.gene_id);
        if (const size_t row = row_of(db.transcript_index, read.transcript_id); row < n_transcripts)
          std::atomic_ref<uint8_t>(transcript_marks[d * n_transcripts + row]).store(1, std::memory_order_relaxed);
        else
          tally.other_transcripts.emplace_back(d, read.transcript_id);
      }
    }
  });
  struct DatasetSets {
    uint64_t reads = 0;
    std::vector<int64_t> genes;
    std::vector<int64_t> transcripts;
  };
  std::vector<DatasetSets> sets(n_datasets);
  for (const BlockTally& tally : tallies) {
    for (size_t d = 0; d < n_datasets; ++d) sets[d].reads += tally.reads[d];
    for (const auto& [d, id] : tally.other_genes) sets[d].genes.push_back(id);
    for (const auto& [d, id] : tally.other_transcripts) sets[d].transcripts.push_back(id);
  }
  tallies = {};
  for (size_t d = 0; d < n_datasets; ++d) {
    DatasetSets& dataset = sets[d];
    // A row whose id the index gives to another row (a repeated id) counts
    // once, through the row the index names.
    for (size_t row = 0; row < n_genes; ++row)
      if (gene_marks[d * n_genes + row]) dataset.genes.push_back(db.genes[row].gene_id);
    for (size_t row = 0; row < n_transcripts; ++row)
      if (transcript_marks[d * n_transcripts + row]) dataset.transcripts.push_back(db.transcripts[row].transcript_id);
    for (std::vector<int64_t>* ids : {&dataset.genes, &dataset.transcripts}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
  }

  static constexpr std::array<std::string_view, 6> kTranscriptKinds = {"Known", "ISM", "NIC",
                                                                       "NNC", "Antisense", "Genomic"};
  std::string line;
  for (size_t d = 0; d < db.datasets.size(); ++d) {
    const DatasetSets& dataset = sets[d];
    uint64_t known_genes = 0;
    uint64_t antisense_genes = 0;
    if (!db.dicts.gene_novelty.empty()) {
      for (int64_t gene : dataset.genes) {
        const std::string* novelty = find_text(db.dicts.gene_novelty, gene);
        if (novelty == nullptr) continue;
        if (*novelty == "Known") ++known_genes;
        else if (*novelty == "Antisense") ++antisense_genes;
      }
    }
    std::array<uint64_t, kTranscriptKinds.size()> kinds{};
    uint64_t prefix = 0;
    uint64_t suffix = 0;
    for (int64_t transcript : dataset.transcripts) {
      if (const std::string* novelty = find_text(db.dicts.tx_novelty, transcript)) {
        for (size_t k = 0; k < kTranscriptKinds.size(); ++k)
          if (*novelty == kTranscriptKinds[k]) ++kinds[k];
      }
      if (db.dicts.ism_prefix.contains(transcript)) ++prefix;
      if (db.dicts.ism_suffix.contains(transcript)) ++suffix;
    }
    const uint64_t genes = dataset.genes.size();
    const uint64_t transcripts = dataset.transcripts.size();
    const uint64_t values[] = {dataset.reads, known_genes, antisense_genes, genes - known_genes - antisense_genes,
                               kinds[0], transcripts - kinds[0], kinds[1], prefix, suffix, kinds[2], kinds[3],
                               kinds[4], kinds[5]};
    line = db.datasets[d];
    for (uint64_t value : values) {
      line += '\t';
      append_number(line, value);
    }
    line += '\n';
    QV_TRY(writer.write(line));
  }
  // A failed final flush is a failed summary: no path and no log line.
  QV_TRY(writer.close());
  QV_TRY(staged.commit());
  log_info("[Post] Summary written to {}", path);
  return path;
}

}  // namespace quilvane
