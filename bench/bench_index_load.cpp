// Times loading an annotation directory into the engine's index and reports
// the process's peak memory.
//
// Usage: bench_index_load <annotation directory> [small_rna]
// Build the whole-genome-sized directory first with
//   PYTHONPATH=<directory of quilvane_core> python3 bench/bench_init_from_gtf.py --keep
// which keeps it as bench/out/init_from_gtf/index.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "index/annotation_index.h"

using namespace quilvane;

namespace {

double peak_rss_mib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <annotation directory> [small_rna]\n", argv[0]);
    return 2;
  }
  EngineConfig config;
  config.small_rna = argc > 2 && std::strcmp(argv[2], "small_rna") == 0;

  const double rss_before = peak_rss_mib();
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<AnnotationIndex>> loaded = load_annotation_index(argv[1], config, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", format_core_error(loaded.error()).c_str());
    return 1;
  }
  const AnnotationIndex& index = *loaded.value();
  size_t vertices = 0;
  for (const auto& [chromosome, pairs] : index.vertex_positions) vertices += pairs.size();
  std::printf("loaded %zu transcripts, %zu vertices, %zu edges, %zu hyperedges (%zu from the file)\n",
              index.transcript_table.size(), vertices, index.known_edges.size(), index.hypergraph.entries.size(),
              index.hypergraph.chains_from_file);
  std::printf("load time: %.2f s\n", seconds);
  std::printf("peak RSS: %.0f MiB (%.0f MiB before the load)\n", peak_rss_mib(), rss_before);
  return 0;
}
