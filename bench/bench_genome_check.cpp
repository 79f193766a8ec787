// The genome check a run makes before it reads a BAM (every sequence of the
// run's BAMs judged by the bases of a sample of its records), timed alone
// over given BAMs and genome, so that its share of a run can be stated.
//
//   bench_genome_check <genome.fa> <bam> [bam ...] [--runs N (default 5)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "run/annotation_engine.h"

using namespace quilvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_genome_check <genome.fa> <bam> [bam ...] [--runs N]\n");
    return 2;
  }
  const std::string genome = argv[1];
  std::vector<std::pair<std::string, std::string>> bams;
  int runs = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      continue;
    }
    std::string dataset = "d";
    dataset += std::to_string(bams.size());
    bams.emplace_back(arg, std::move(dataset));
  }
  for (int run = 0; run < runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto withheld = check_genome_references(genome, bams);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!withheld.ok()) {
      std::printf("run %d: %.4f s, refused: %s\n", run + 1, seconds, withheld.error().text.c_str());
      continue;
    }
    size_t count = 0;
    for (const auto& [path, names] : withheld.value()) count += names.size();
    std::printf("run %d: %.4f s, %zu sequences withheld\n", run + 1, seconds, count);
  }
  return 0;
}
