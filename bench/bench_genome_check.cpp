// The genome check a run makes in its passes (every stretch of the
// sequences of the run's BAMs judged by the bases of its first records,
// chunk by chunk, before any record of the chunk is built), timed alone over
// given BAMs and genome, so that its share of a run can be stated: the file
// is streamed in the pass's chunks, judged one chunk at a time as the pass
// does, and only the judging is timed, beside the time the stream takes.
//
//   bench_genome_check <genome.fa> <bam> [bam ...] [--runs N (default 5)] [--threads N (default: every core)]
//                      [--group N (default 1)] [--no-judge]
//
// --group N judges N chunks before the N before them are settled, as a main
// pass does (8); --no-judge streams the chunks alone, so that the process's
// CPU time less that of the same stream judged is the check's.
#include <htslib/sam.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "ingest/alignment_view.h"
#include "ingest/bam_reader.h"
#include "ingest/genome_judge.h"

using namespace quilvane;

namespace {

// The run's pass: chunks of this many records.
constexpr size_t kChunkRecords = kPassChunkRecords;

// Where a record's alignment ends on the reference (0-based, exclusive), as
// its builder reckons it.
int64_t reference_end(const bam1_t& record) {
  return record.core.pos + cigar_reference_span(CigarView(bam_get_cigar(&record), record.core.n_cigar));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_genome_check <genome.fa> <bam> [bam ...] [--runs N] [--threads N]\n");
    return 2;
  }
  const std::string genome = argv[1];
  std::vector<std::string> bams;
  int runs = 5;
  size_t group = 1;
  bool judging_on = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--group" && i + 1 < argc) {
      group = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
      continue;
    }
    if (arg == "--no-judge") {
      judging_on = false;
      continue;
    }
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--threads" && i + 1 < argc) {
      request_global_pool(static_cast<size_t>(std::atoi(argv[++i])));
      continue;
    }
    bams.push_back(arg);
  }
  EngineConfig config;
  WorkerPool& pool = global_pool();
  for (int run = 0; run < runs; ++run) {
    // The run's judgements, by name over every BAM.
    std::unordered_map<std::string, GenomeSequenceJudgement> judgements;
    double judging = 0.0, streaming = 0.0;
    uint64_t records = 0, built_with_genome = 0;
    size_t sequences = 0, differing = 0;
    for (const std::string& bam : bams) {
      Result<BamPassReader> opened = open_bam_reader(bam, default_read_settings(config, genome));
      if (!opened.ok()) {
        std::fprintf(stderr, "%s: %s\n", bam.c_str(), opened.error().text.c_str());
        return 1;
      }
      BamPassReader reader = std::move(opened).value();
      std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
      const size_t targets = reader.target_names.size();
      std::vector<GenomeSequenceJudgement*> held(targets, nullptr);
      for (size_t t = 0; t < targets; ++t) {
        GenomeSequenceJudgement& judgement = judgements[reader.target_names[t]];
        judgement.genome_length = fasta_sequence_length(*reader.genome, reader.target_names[t]);
        if (judgement.genome_length) held[t] = &judgement;
      }
      PassGenomeJudge judge(std::move(held), reader.target_lengths);
      judge.apply(slots);
      const auto started = std::chrono::steady_clock::now();
      // Judged as the run's pass does: one chunk at a time, each chunk's
      // stretches settled once the chunk after it was judged, and every
      // record asked whether it is built with the genome.
      std::vector<RecordChunk> held_chunks, gathered;
      std::vector<int64_t> ends;
      // Unjudged, the chunks are held and let go all the same.
      // A record is asked with the end its builder reckons (the run's cost,
      // not the check's): reckoned here judged or not.
      auto settle_held = [&] {
        for (const RecordChunk& chunk : held_chunks) {
          ends.clear();
          for (size_t i = 0; i < chunk.size(); ++i) ends.push_back(reference_end(chunk[i]));
          if (!judging_on) continue;
          judge.settle(chunk);
          for (size_t i = 0; i < chunk.size(); ++i) built_with_genome += judge.holds(chunk[i], ends[i]) ? 1 : 0;
        }
        held_chunks.clear();
      };
      auto judge_gathered = [&] {
        if (judging_on)
          for (const RecordChunk& chunk : gathered) judge.judge(chunk, reader.target_names, slots, pool);
        settle_held();
        held_chunks = std::move(gathered);
        gathered.clear();
      };
      Status status = stream_record_chunks(open_pass_records(bam, config.threads).value(), kChunkRecords, 3,
                                           [&](RecordChunk& chunk) -> Status {
                                             records += chunk.size();
                                             const auto at = std::chrono::steady_clock::now();
                                             gathered.push_back(std::move(chunk));
                                             if (gathered.size() == group) judge_gathered();
                                             judging += seconds_since(at);
                                             return ok_status();
                                           });
      const auto at = std::chrono::steady_clock::now();
      judge_gathered();
      settle_held();
      judging += seconds_since(at);
      streaming += seconds_since(started);
      if (!status.ok()) {
        std::fprintf(stderr, "%s: %s\n", bam.c_str(), status.error().text.c_str());
        return 1;
      }
    }
    uint64_t compared = 0, aligned = 0, open = 0;
    for (const auto& [name, judgement] : judgements) {
      compared += judgement.sample.bases.compared;
      aligned += judgement.sample.bases.aligned;
      open += judgement.open.size();
      if (!judgement.sample.judged) continue;
      ++sequences;
      differing += genome_sample_verdict(judgement.sample) == GenomeVerdict::Differs ? 1 : 0;
    }
    std::printf("run %d: check %.4f s of a %.4f s stream of %llu records (%zu workers); %zu sequences judged, %zu of "
                "other bases; %llu records built with the genome; %llu bases compared of %llu counted in the "
                "stretches judged, %llu stretches left open\n",
                run + 1, judging, streaming, static_cast<unsigned long long>(records), pool.size(), sequences,
                differing, static_cast<unsigned long long>(built_with_genome), static_cast<unsigned long long>(compared),
                static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(open));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("process CPU time %.3f s (user %.3f s, system %.3f s)\n",
              static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec),
              static_cast<double>(usage.ru_utime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_utime.tv_usec),
              static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec));
  return 0;
}
