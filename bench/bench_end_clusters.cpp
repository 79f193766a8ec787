// The transcript-end clustering stage (`cluster_transcript_ends`) on a
// synthetic run: reads in two datasets whose ends are drawn around the starts
// and ends of 250,000 transcripts on 24 chromosomes of human size, 10 % of
// the ends scattered at random, half the reads with a poly(A) tail. Reports
// the stage's wall time and its peak resident memory beyond the read list.
// With "stages" as the fourth argument the whole of the run's end stages run
// instead (end hints, clustering, the full-length filter, end variants and
// the pruning), each read on one of the transcripts as a novel model.
//
// Usage: bench_end_clusters [reads (default 20000000)] [threads (default 8)] [cutoffs: default|zero]
//                           [clustering|stages]
// One configuration per process, so that the peak belongs to it.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "ends/tss_tes_clustering.h"
#include "index/annotation_index.h"
#include "run/annotation_engine.h"

using namespace quilvane;

namespace {

// GRCh38 primary chromosome lengths.
constexpr int64_t kLengths[24] = {248956422, 242193529, 198295559, 190214555, 181538259, 170805979,
                                  159345973, 145138636, 138394717, 133797422, 135086622, 133275309,
                                  114364328, 107043718, 101991189, 90338345,  83257441,  80373285,
                                  58617616,  64444167,  46709983,  50818468,  156040895, 57227415};

// The second field of statm is the current resident set in pages, hence the multiplication by the
// page size. Unlike the peak below, this figure can fall again.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Linux gives ru_maxrss in KiB; converted to bytes so that it can be subtracted from
// resident_bytes().
uint64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// start is the lower coordinate on either strand; strand 0 is the one whose 5' end lies at start.
struct Transcript {
  uint32_t chromosome;
  int64_t start;
  int64_t end;
  uint8_t strand;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t read_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
  const size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const bool zero_cutoffs = argc > 3 && std::string(argv[3]) == "zero";
  const bool whole_stages = argc > 4 && std::string(argv[4]) == "stages";
  // Sized before any stage runs, since neither stage call below is passed a pool or a thread
  // count.
  request_global_pool(threads);

  // These vectors own the name texts. The reads keep plain pointers into them, so both must stay
  // alive and unchanged for as long as the reads are used.
  std::vector<SharedText> chromosomes;
  for (int c = 0; c < 24; ++c)
    chromosomes.push_back(std::make_shared<const std::string>(c < 22 ? "chr" + std::to_string(c + 1)
                                                                      : std::string(c == 22 ? "chrX" : "chrY")));
  const std::vector<SharedText> datasets = {std::make_shared<const std::string>("sample_a"),
                                            std::make_shared<const std::string>("sample_b")};

  std::mt19937_64 random(20261213);
  std::vector<Transcript> transcripts(250000);
  int64_t genome = 0;
  for (int64_t length : kLengths) genome += length;
  for (Transcript& t : transcripts) {
    // One draw over the joined length of all chromosomes, so each receives transcripts in
    // proportion to its length. The loop then walks to the right one: 250,000,000 is past the
    // first chromosome's 248,956,422, leaving position 1,043,578 on the second.
    int64_t at = static_cast<int64_t>(random() % static_cast<uint64_t>(genome));
    uint32_t c = 0;
    while (at >= kLengths[c]) at -= kLengths[c++];
    t.chromosome = c;
    // The draw can be 0, but positions start at 1.
    t.start = std::max<int64_t>(1, at);
    // Adds 1,000 to 80,999 bases and cuts at the chromosome's end, so a transcript close to that
    // end can be shorter than 1,000.
    t.end = std::min<int64_t>(kLengths[c], t.start + 1000 + static_cast<int64_t>(random() % 80000));
    t.strand = static_cast<uint8_t>(random() % 2);
  }

  // Taken just before the list is allocated; the difference from after_reads is the memory
  // reported for the read list.
  const uint64_t before_reads = resident_bytes();
  std::vector<CompactRead> reads(read_count);
  std::vector<DatasetRange> ranges;
  std::normal_distribution<double> spread(0.0, 4.0);
  for (uint64_t i = 0; i < read_count; ++i) {
    const uint32_t dataset = i < read_count / 2 ? 0 : 1;
    // A new range opens only when the dataset changes, which relies on the reads of a dataset
    // being contiguous. The end is exclusive and moves with each read: the default 20,000,000
    // reads give [0, 10000000) and [10000000, 20000000).
    if (ranges.empty() || ranges.back().dataset != *datasets[dataset])
      ranges.push_back(DatasetRange{*datasets[dataset], i, i});
    ranges.back().end = i + 1;
    const size_t transcript = random() % transcripts.size();
    const Transcript& t = transcripts[transcript];
    CompactRead& read = reads[i];
    read.transcript_id = static_cast<int64_t>(transcript) + 1;
    // Four consecutive transcripts form a gene: transcripts 0 to 3 belong to gene 1, and 4 to 7 to
    // gene 2.
    read.gene_id = static_cast<int64_t>(transcript / 4) + 1;
    read.set_dataset(datasets[dataset].get());  // the vectors outlive the reads
    read.set_chromosome(chromosomes[t.chromosome].get());
    read.set_strand(t.strand);
    // Start and end of a read follow its direction of transcription, so on the other strand the
    // start position is normally the higher one.
    const int64_t five = t.strand == 0 ? t.start : t.end;
    const int64_t three = t.strand == 0 ? t.end : t.start;
    // The offsets have a standard deviation of 4 bases, and the cast cuts them toward zero.
    read.set_start_pos(five + static_cast<int64_t>(spread(random)));
    read.set_end_pos(three + static_cast<int64_t>(spread(random)));
    // Replaces the end drawn above with any position on the same chromosome. The two ends are
    // decided independently, so about one read in a hundred has both scattered.
    if (random() % 10 == 0) read.set_start_pos(1 + static_cast<int64_t>(random() % kLengths[t.chromosome]));
    if (random() % 10 == 0) read.set_end_pos(1 + static_cast<int64_t>(random() % kLengths[t.chromosome]));
    // Tail lengths run from 15 to 114; for the other half of the reads no length is set.
    if (random() % 2 == 0) read.set_polya_length(15 + static_cast<uint32_t>(random() % 100));
    read.set_fraction_as(static_cast<double>(random() % 1000) / 1000.0);
    read.set_n_exons(1 + static_cast<int32_t>(random() % 8));
    read.read_idx = static_cast<uint32_t>(i);
  }
  // Read once the list is filled, because pages count as resident only after they have been
  // touched. It is the baseline for the peak figures below.
  const uint64_t after_reads = resident_bytes();

  ClusteringConfig config;
  if (zero_cutoffs) {
    config.cluster_extent_cutoff = 0;
    config.cluster_ratio_cutoff = 0;
  }
  if (whole_stages) {
    // Starts from an empty index, so all the transcripts come from the reads alone.
    EngineState state = build_engine_state(EngineConfig{}, "/tmp/bench_end_stages_quilvane_db",
                                           std::make_shared<const AnnotationIndex>());
    state.clustering = config;
    // The reads already use ids 1 to 250,000, so the counter is moved to the last of them to keep
    // newly issued ids apart.
    state.registry->id_counters.transcripts = static_cast<int64_t>(transcripts.size());
    PipelineRun run;
    // Moved, not copied: a second list of this size would be counted in the peak. From here on the
    // reads are in run, and this branch returns before the code below that uses the local list.
    run.reads = std::move(reads);
    run.dataset_ranges = ranges;
    run.total_reads = read_count;
    // Counted before the clock starts, so the time covers the end stages alone.
    run.models.abundance_counts = count_reads(run.reads);
    const auto begin = std::chrono::steady_clock::now();
    const Status status = run_end_stages(state, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!status.ok()) {
      std::fprintf(stderr, "end stages failed: %s\n", format_core_error(status.error()).c_str());
      return 1;
    }
    // Read before anything else is allocated for the report. As a process-wide maximum it includes
    // the read list, which is why after_reads is subtracted when printing.
    const uint64_t peak = peak_resident_bytes();
    std::printf("end stages: reads %llu, threads %zu, cutoffs %s: %.2f s, %zu TSS and %zu TES clusters after "
                "pruning, %zu novel transcripts\n",
                static_cast<unsigned long long>(read_count), threads, zero_cutoffs ? "zero" : "default", seconds,
                run.tss_clusters.size(), run.tes_clusters.size(), run.models.novel_transcripts.size());
    std::printf("read list %.0f MiB (%zu bytes a read); peak beyond the read list %.0f MiB\n",
                static_cast<double>(after_reads - before_reads) / 1048576.0, sizeof(CompactRead),
                static_cast<double>(peak - after_reads) / 1048576.0);
    return 0;
  }

  AnnotationIndex index;
  ClusteringEngine engine;
  // The engine only points at the index, so the index must outlive the clustering call.
  engine.index = &index;
  engine.output_dir = "/tmp";
  // Left empty: this mode measures clustering by itself, without the hint stage that the whole run
  // includes.
  const EndHints hints;

  const auto start = std::chrono::steady_clock::now();
  Result<ClusteringResult> result = cluster_transcript_ends(engine, reads, ranges, config, hints, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "stage failed: %s\n", format_core_error(result.error()).c_str());
    return 1;
  }
  const uint64_t peak = peak_resident_bytes();
  std::printf("reads %llu, threads %zu, cutoffs %s: %.2f s, %zu TSS and %zu TES clusters\n",
              static_cast<unsigned long long>(read_count), threads, zero_cutoffs ? "zero" : "default", seconds,
              result->tss_clusters.size(), result->tes_clusters.size());
  std::printf("read list %.0f MiB (%zu bytes a read); peak beyond the read list %.0f MiB\n",
              static_cast<double>(after_reads - before_reads) / 1048576.0, sizeof(CompactRead),
              static_cast<double>(peak - after_reads) / 1048576.0);
  return 0;
}
