// The read rescue and the in-memory junction aligner on the inputs of
// bench_fusions.py (run it first): its genome, its coordinate-sorted BAM and
// the fusion pairs listed beside them.
//
// 1. `rescue_reads_from_bams` over the whole BAM with the rescue targets of
//    the fusion pairs (5' gene exons 1-2, 3' gene exons 3-4), against
//    `samtools view -c -@N` of the same BAM, back to back, medians of `runs`.
// 2. `realign_junction_sequences` for 2,000 pairs: the exons 1-2 of a gene of
//    the pairs as query against a random locus of 10-200 kb, on the pool;
//    and the same calls with the query masked inside its own locus, which
//    leave little but the target fetch and the index build.
//
//   bench_fusion_rescue <input dir (bench/out/fusions/<reads>)> [threads (8)] [runs (3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "align/align.h"
#include "core/pool.h"
#include "fusion/fusion_rescue_targets.h"
#include "io/genome_fasta.h"

using namespace quilvane;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// 1, 2, 3, 4 gives 2.5. At least one value is required.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Pair {
  std::string chromosome_5p;
  FusionBlocks blocks_5p;  // exons 1-2
  std::string chromosome_3p;
  FusionBlocks blocks_3p;  // exons 3-4
};

// Each line holds ten fields separated by blanks: a chromosome and two start and end pairs for the
// 5' gene, then the same for the 3' gene.
std::vector<Pair> read_pairs(const std::string& path) {
  std::vector<Pair> pairs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Pair pair;
    int64_t a, b, c, d;
    fields >> pair.chromosome_5p >> a >> b >> c >> d;
    pair.blocks_5p = {{a, b}, {c, d}};
    fields >> pair.chromosome_3p >> a >> b >> c >> d;
    pair.blocks_3p = {{a, b}, {c, d}};
    // A failed extraction leaves the stream failed for the rest of the line, so this one check
    // drops a line that is short or malformed anywhere.
    if (fields) pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Keeps the name and length from each five-column index line; reading ends at the first entry that
// doesn't parse.
std::vector<std::pair<std::string, int64_t>> read_fai(const std::string& path) {
  std::vector<std::pair<std::string, int64_t>> lengths;
  std::ifstream in(path);
  std::string name;
  int64_t length, offset, bases, width;
  while (in >> name >> length >> offset >> bases >> width) lengths.emplace_back(name, length);
  return lengths;
}

// The genome handle of one pool worker, empty until that worker first needs it, so that threads
// don't share an open file.
struct Slot {
  std::optional<IndexedFasta> fasta;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_fusion_rescue <input dir> [threads] [runs]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  request_global_pool(static_cast<size_t>(threads));
  const std::string genome = dir + "/genome.fa";
  const std::string bam = dir + "/reads.bam";
  const std::vector<Pair> pairs = read_pairs(dir + "/fusion_pairs.tsv");
  if (pairs.empty()) {
    std::fprintf(stderr, "no fusion pairs in %s (run bench/bench_fusions.py first)\n", dir.c_str());
    return 1;
  }

  // Targets as fusion calling builds them for these pairs (all plus strand).
  FusionParams params;
  params.genome_fasta = genome;
  params.rescue_bams = std::vector<std::pair<std::string, std::string>>{{"bench", bam}};
  std::vector<RescueTarget> targets;
  for (size_t i = 0; i < pairs.size(); ++i) {
    RescueTarget target;
    target.chromosome_5p = pairs[i].chromosome_5p;
    target.chromosome_3p = pairs[i].chromosome_3p;
    target.chain_5p = pairs[i].blocks_5p;
    target.chain_3p = pairs[i].blocks_3p;
    // The junction joins the last base of the 5' exon 2 to the first base of the 3' exon 3: with
    // 5' blocks 100-200 and 300-400, breakpoint_5p is 400.
    target.breakpoint_5p = pairs[i].blocks_5p.back().second;
    target.breakpoint_3p = pairs[i].blocks_3p.front().first;
    target.plus_5p = target.plus_3p = true;
    // Pair i takes the numbers 2i and 2i + 1, so no two genes share one: pair 3 has 6 and 7.
    target.partner_5p = static_cast<uint32_t>(2 * i);
    target.partner_3p = static_cast<uint32_t>(2 * i + 1);
    targets.push_back(std::move(target));
  }
  const Clock::time_point preparing = Clock::now();
  // The order matters: the site index needs the flanks, and the tasks are collected from the index
  // after thinning, the same one the rescue searches with. This preparation is timed apart from
  // the rescue.
  const auto flanks = fetch_junction_flanks(targets, genome, params);
  SiteIndex sites = build_site_index(targets, flanks, params);
  thin_site_index(sites, params.rescue_max_targets);
  const std::vector<RescueTask> tasks = collect_rescue_tasks(params, sites);
  std::printf("%zu targets, %zu tasks, prepared in %.3f s\n", targets.size(), tasks.size(), seconds_since(preparing));

  std::vector<double> rescue_times, plain_times;
  size_t rescued = 0;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    // Counting makes samtools decode the whole BAM while writing next to nothing. It runs right
    // before the rescue in each round, so that both meet similar conditions.
    const std::string count = "samtools view -c -@" + std::to_string(threads) + " " + bam + " > /dev/null";
    if (std::system(count.c_str()) != 0) {
      std::fprintf(stderr, "samtools failed\n");
      return 1;
    }
    plain_times.push_back(seconds_since(start));
    start = Clock::now();
    // Removing duplicate reads is part of the measured time, and the number reported is that of
    // the unique reads.
    const std::vector<RescuedRead> reads = unique_rescued_reads(rescue_reads_from_bams(tasks, params, sites));
    rescue_times.push_back(seconds_since(start));
    rescued = reads.size();
  }
  const double plain = median(plain_times);
  const double rescue = median(rescue_times);
  std::printf("samtools view -c -@%d: %.2f s; rescue_reads_from_bams: %.2f s (%.2fx plain decoding, aim <= 1.5x), "
              "%zu reads rescued\n",
              threads, plain, rescue, rescue / plain, rescued);

  // Realignments: 2,000 queries against loci of 10-200 kb.
  const auto lengths = read_fai(genome + ".fai");
  struct Call {
    std::string query_chromosome;
    FusionBlocks query;
    std::string target_chromosome;
    int64_t start = 0, end = 0;
  };
  std::vector<Call> calls, masked;
  // A fixed, nonzero seed gives the same list of calls on every execution, so that times can be
  // compared between builds.
  uint64_t state = 26;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t i = 0; i < 2000; ++i) {
    // The pairs are used in turn: with 500 of them, each is the query of four calls.
    const Pair& pair = pairs[i % pairs.size()];
    const auto& [chromosome, length] = lengths[next() % lengths.size()];
    // The remainder runs from 0 to 190,000, so the span lies between 10,000 and 200,000 bases,
    // both included.
    const int64_t span = 10'000 + static_cast<int64_t>(next() % 190'001);
    // On a chromosome of 5,000,000 bases with a span of 100,000, the start lies in 1 to 4,900,000
    // and the end stays on the chromosome. The floor of 1 keeps the modulus valid where the
    // chromosome is no longer than the span; the start is then 1.
    const int64_t start = 1 + static_cast<int64_t>(next() % static_cast<uint64_t>(std::max<int64_t>(length - span, 1)));
    calls.push_back({pair.chromosome_5p, pair.blocks_5p, chromosome, start, start + span - 1});
    // The query's own locus, its bases masked: the index is built, nothing aligns.
    const int64_t own = std::max<int64_t>(pair.blocks_5p.front().first - span / 2, 1);
    // The window opens half a span before the query's first block: a block starting at 50,000 with
    // a span of 20,000 gives 40,000 to 59,999. Using the span of the unmasked call keeps the
    // target sizes of both lists alike.
    masked.push_back({pair.chromosome_5p, pair.blocks_5p, pair.chromosome_5p, own, own + span - 1});
  }
  // Runs one list of calls on the pool and returns the wall time with the number of calls that
  // aligned. The slots are made anew each time, so each pass pays for opening the genome once per
  // worker that takes part.
  auto realign_all = [&](const std::vector<Call>& list) {
    WorkerPool& pool = global_pool();
    std::vector<Slot> slots(pool.size());
    // Bytes and not vector<bool>, whose packed bits would make threads that write neighbouring
    // answers race on the same word.
    std::vector<uint8_t> answers(list.size());
    const Clock::time_point start = Clock::now();
    pool.parallel_for(0, list.size(), 1, [&](size_t begin, size_t end) {
      const int worker = current_worker_slot();
      Slot own;
      // A thread without a slot of its own uses the local one, whose genome is opened for this
      // range alone and closed at its end.
      Slot& slot = worker >= 0 && static_cast<size_t>(worker) < slots.size() ? slots[static_cast<size_t>(worker)] : own;
      if (!slot.fasta) {
        Result<IndexedFasta> fasta = open_indexed_fasta(genome);
        // The answers of this range then stay 0 and count as not aligned.
        if (!fasta.ok()) return;
        slot.fasta.emplace(std::move(*fasta));
      }
      for (size_t i = begin; i < end; ++i)
        answers[i] = realign_junction_sequences(*slot.fasta, list[i].query_chromosome, list[i].query,
                                                list[i].target_chromosome, list[i].start, list[i].end,
                                                RealignSettings{}) ? 1 : 0;
    });
    const double seconds = seconds_since(start);
    return std::pair(seconds, static_cast<size_t>(std::count(answers.begin(), answers.end(), 1)));
  };
  std::vector<double> full_times, masked_times;
  size_t aligned = 0;
  // Full and masked passes alternate, so that a slow drift of the machine affects both medians.
  for (int run = 0; run < runs; ++run) {
    auto [seconds, count] = realign_all(calls);
    full_times.push_back(seconds);
    aligned = count;
    masked_times.push_back(realign_all(masked).first);
  }
  const double full = median(full_times);
  const double index_only = median(masked_times);
  // A full pass of 1.6 s gives 1250 calls/s; a masked pass of 0.4 s beside it gives 25 %, the
  // share that fetching and indexing take.
  std::printf("realign_junction_sequences: 2000 calls in %.2f s = %.0f calls/s at %d threads (aim >= 1000), "
              "%zu aligned; masked calls (target fetch and index build) %.2f s = %.0f %% of a call\n",
              full, 2000 / full, threads, aligned, index_only, 100 * index_only / full);
  return 0;
}
