// Classifies synthetic read chains against the whole-genome-sized index and
// reports chains per second per thread for 1 thread up to every core, each
// on a freshly loaded index (an empty novel registry).
//
// Usage: bench_classify <annotation directory> [reads (default 3000000)] [seed] [thread counts, e.g. 1,8]
// Build the directory first with
//   PYTHONPATH=<directory of quilvane_core> python3 bench/bench_init_from_gtf.py --keep
// which keeps it as bench/out/init_from_gtf/index.
//
// The reads are drawn from the annotated chains: full chains with jittered
// ends (some splice sites a few bases off as alignment noise, some on a site
// of their own 30-45 bases or 100 bases away from the annotated one), partial chains, skipped exons, one-exon reads inside exons,
// chains read from the other strand, and spliced reads away from any gene.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classify/transcript_classifier.h"
#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/hash_maps.h"
#include "core/pool.h"
#include "run/annotation_engine.h"

using namespace quilvane;

namespace {

struct ChainSet {
  std::vector<int64_t> positions;  // all reads' positions, back to back
  std::vector<size_t> offsets;     // read i is positions[offsets[i] .. offsets[i + 1])
  std::vector<std::string> chromosome_names;  // owned: the reads outlive each loaded index
  std::vector<uint16_t> chromosomes;          // per read, into chromosome_names
  std::vector<uint8_t> minus;
  size_t size() const { return minus.size(); }
};

bool in_transcript_order(const std::vector<int64_t>& positions, bool minus) {
  for (size_t k = 0; k + 1 < positions.size(); ++k)
    if (minus ? positions[k] <= positions[k + 1] : positions[k] >= positions[k + 1]) return false;
  return positions.size() >= 2 && positions.size() % 2 == 0;
}

ChainSet make_reads(const AnnotationIndex& index, size_t count, uint64_t seed) {
  std::vector<const Hyperedge*> chains;
  for (const HypergraphEntry& entry : index.hypergraph.entries)
    if (entry.hyperedge && entry.hyperedge->positions.size() >= 2) chains.push_back(&*entry.hyperedge);
  static const std::string kUnplaced = "chrUn_bench";

  std::mt19937_64 random(seed);
  auto uniform = [&](int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(random() % (hi - lo + 1)); };
  ChainSet reads;
  reads.offsets.push_back(0);
  std::vector<int64_t> chain;
  while (reads.size() < count) {
    const Hyperedge& source = *chains[random() % chains.size()];
    bool minus = source.minus;
    const int64_t along = minus ? -1 : 1;
    chain = source.positions;
    const size_t exons = chain.size() / 2;
    std::string_view chromosome = source.chromosome;
    const int kind = static_cast<int>(random() % 100);

    if (kind >= 60 && kind < 80 && exons >= 3) {  // part of the chain, ends inside its exons
      const size_t first = random() % (exons - 1);
      const size_t last = first + 1 + random() % (exons - first - 1);
      chain.assign(source.positions.begin() + 2 * first, source.positions.begin() + 2 * last + 2);
      chain.front() = chain[1] - along * uniform(30, 150);
      chain.back() = chain[chain.size() - 2] + along * uniform(30, 150);
    } else if (kind >= 80 && kind < 88 && exons >= 3) {  // one internal exon skipped
      const size_t skipped = 1 + random() % (exons - 2);
      chain.erase(chain.begin() + 2 * skipped, chain.begin() + 2 * skipped + 2);
    } else if (kind >= 88 && kind < 95) {  // one exon, inside an annotated exon
      const size_t exon = random() % exons;
      const int64_t a = source.positions[2 * exon];
      const int64_t b = source.positions[2 * exon + 1];
      const int64_t span = (b - a) * along;
      if (span < 40) continue;
      chain = {a + along * uniform(0, span / 4), b - along * uniform(0, span / 4)};
    } else if (kind >= 98) {  // spliced, away from every gene
      const int64_t start = uniform(1, 200000000);
      chain = {start, start + 150, start + 900, start + 1100, start + 2000, start + 2300};
      chromosome = kUnplaced;
      minus = false;
    }
    if (kind < 60 || (kind >= 80 && kind < 88) || kind >= 95) {
      chain.front() -= along * uniform(-150, 150);
      chain.back() += along * uniform(-150, 150);
      for (size_t k = 1; k + 1 < chain.size(); ++k) {
        const int roll = static_cast<int>(random() % 1000);
        if (roll < 50)
          chain[k] += uniform(-4, 4);
        else if (roll < 80)  // a site of its own near the annotated one, the same for every read using it
          chain[k] += ((chain[k] >> 3) % 2 ? 1 : -1) * (30 + (chain[k] >> 4) % 16);
        else if (roll < 100)
          chain[k] += 100;
      }
    }
    if (kind >= 95 && kind < 98) {  // the same exons from the other strand
      std::reverse(chain.begin(), chain.end());
      minus = !minus;
    }
    if (!in_transcript_order(chain, minus)) continue;
    reads.positions.insert(reads.positions.end(), chain.begin(), chain.end());
    reads.offsets.push_back(reads.positions.size());
    auto name = std::find(reads.chromosome_names.begin(), reads.chromosome_names.end(), chromosome);
    if (name == reads.chromosome_names.end()) name = reads.chromosome_names.emplace(name, chromosome);
    reads.chromosomes.push_back(static_cast<uint16_t>(name - reads.chromosome_names.begin()));
    reads.minus.push_back(minus ? 1 : 0);
  }
  return reads;
}

struct RunFigures {
  double seconds = 0;
  std::array<size_t, 256> flags{};
  size_t novel_transcripts = 0;
  // Sums of per-read hashes of the whole result, so the order in which
  // workers finish does not matter. `exact` covers every id as issued and
  // only repeats with one thread; `stable` counts every novel id (above the
  // loaded counters) as the same value, which no scheduling can change.
  uint64_t exact = 0;
  uint64_t stable = 0;
  size_t new_locations = 0;
  size_t new_edges = 0;
  size_t new_transcripts = 0;
};

// One read's result hashed; with `stable`, novel ids and the texts that
// spell them count as one value.
uint64_t result_hash(const ChainClassification& r, const IndexCounters& annotated, size_t read, bool stable) {
  auto id = [&](int64_t value, int64_t limit) { return stable && value > limit ? int64_t{-1} : value; };
  uint64_t h = hash_mix(read + 1);
  auto add = [&](int64_t value) { h = hash_combine(h, static_cast<uint64_t>(value)); };
  auto add_optional = [&](const std::optional<int64_t>& value) { add(value ? *value : std::numeric_limits<int64_t>::min()); };
  add(r.category_flags);
  add(r.minus);
  add(r.n_exons);
  add(r.max_site_shift);
  add(id(r.gene_id, annotated.genes));
  add(id(r.transcript_id, annotated.transcripts));
  add(id(r.start_vertex, annotated.vertex));
  add(id(r.end_vertex, annotated.vertex));
  add(id(r.start_edge, annotated.edge));
  add(id(r.end_edge, annotated.edge));
  add(r.five_prime_pos);
  add(r.three_prime_pos);
  add_optional(r.start_match);
  add_optional(r.end_match);
  add_optional(r.ism_parent);
  for (int64_t p : r.inner_positions) add(p);
  for (const auto* rows : {&r.gene_rows, &r.transcript_rows, &r.exon_rows}) {
    add(static_cast<int64_t>(rows->size()));
    for (const AnnotationRow& row : *rows) {
      add(id(row.id, rows == &r.exon_rows ? annotated.edge : rows == &r.gene_rows ? annotated.genes : annotated.transcripts));
      add(static_cast<int64_t>(hash_text(*row.attribute)));
      const bool spells_id = *row.attribute == "gene_name" || *row.attribute == "gene_id" ||
                             *row.attribute == "transcript_name" || *row.attribute == "transcript_id";
      if (!(stable && spells_id)) add(static_cast<int64_t>(hash_text(*row.value)));
    }
  }
  return h;
}

RunFigures classify_all(const EngineState& state, const ChainSet& reads, size_t threads) {
  const AnnotationIndex& index = *state.index;
  WorkerPool pool(threads);
  std::array<std::atomic<size_t>, 256> flags{};
  std::atomic<size_t> novel{0};
  std::atomic<uint64_t> exact{0}, stable{0};
  std::atomic<size_t> new_locations{0}, new_edges{0}, new_transcripts{0};
  const int64_t annotated_transcripts = index.annotated_id_counters.transcripts;
  const auto start = std::chrono::steady_clock::now();
  // Batches as the run driver classifies them: novel vertices of earlier
  // batches are visible to splice matching.
  constexpr size_t kBatch = 100000;
  for (size_t batch = 0; batch < reads.size(); batch += kBatch) {
  NovelRegistry& registry = *state.registry;
  registry.novel_vertex_id_limit.store(registry.id_counters.vertex.load());
  pool.parallel_for(batch, std::min(reads.size(), batch + kBatch), 1000, [&](size_t begin, size_t end) {
    ClassificationOutputs outputs;
    std::array<size_t, 256> local{};
    size_t local_novel = 0;
    uint64_t local_exact = 0, local_stable = 0;
    for (size_t i = begin; i < end; ++i) {
      outputs.read_ordinal = static_cast<uint32_t>(i);
      ReadChain read;
      read.chromosome = reads.chromosome_names[reads.chromosomes[i]];
      read.positions = std::span<const int64_t>(reads.positions.data() + reads.offsets[i],
                                                reads.offsets[i + 1] - reads.offsets[i]);
      read.minus = reads.minus[i] != 0;
      const ChainClassification result = classify_read_chain(read, index, registry, outputs);
      ++local[result.category_flags];
      local_novel += result.transcript_id > annotated_transcripts;
      local_exact += result_hash(result, index.annotated_id_counters, i, false);
      local_stable += result_hash(result, index.annotated_id_counters, i, true);
    }
    exact.fetch_add(local_exact, std::memory_order_relaxed);
    stable.fetch_add(local_stable, std::memory_order_relaxed);
    new_locations.fetch_add(outputs.new_locations.size(), std::memory_order_relaxed);
    new_edges.fetch_add(outputs.new_edges.size(), std::memory_order_relaxed);
    new_transcripts.fetch_add(outputs.new_transcripts.size(), std::memory_order_relaxed);
    for (size_t f = 0; f < 256; ++f)
      if (local[f] != 0) flags[f].fetch_add(local[f], std::memory_order_relaxed);
    novel.fetch_add(local_novel, std::memory_order_relaxed);
  });
  }
  RunFigures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t f = 0; f < 256; ++f) figures.flags[f] = flags[f].load();
  figures.novel_transcripts = novel.load();
  figures.exact = exact.load();
  figures.stable = stable.load();
  figures.new_locations = new_locations.load();
  figures.new_edges = new_edges.load();
  figures.new_transcripts = new_transcripts.load();
  return figures;
}

Result<EngineState> load(const char* annot_dir) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<AnnotationIndex> index, load_annotation_index(annot_dir, EngineConfig{}, false));
  EngineConfig config = index->config;
  return build_engine_state(std::move(config), "/tmp", std::move(index));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <annotation directory> [reads] [seed]\n", argv[0]);
    return 2;
  }
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000000;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20240611;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());

  std::vector<size_t> thread_counts;
  if (argc > 4) {
    for (const char* at = argv[4]; *at != '\0';) {
      char* end = nullptr;
      thread_counts.push_back(std::max<size_t>(1, std::strtoull(at, &end, 10)));
      at = *end == ',' ? end + 1 : end;
      if (end == at && *at != '\0') break;
    }
  } else {
    for (size_t t = 1; t < cores; t *= 2) thread_counts.push_back(t);
    thread_counts.push_back(cores);
  }

  ChainSet reads;
  for (size_t t : thread_counts) {
    Result<EngineState> state = load(argv[1]);
    if (!state.ok()) {
      std::fprintf(stderr, "load failed: %s\n", format_core_error(state.error()).c_str());
      return 1;
    }
    if (reads.size() == 0) {
      reads = make_reads(*state->index, count, seed);
      std::printf("%zu chains, %.1f positions on average\n", reads.size(),
                  static_cast<double>(reads.positions.size()) / static_cast<double>(reads.size()));
    }
    const RunFigures figures = classify_all(state.value(), reads, t);
    const double rate = static_cast<double>(reads.size()) / figures.seconds;
    static double single = 0;
    if (single == 0) single = rate / static_cast<double>(t);
    std::printf("%2zu threads: %.2f s, %.0f chains/s, %.0f chains/s per thread, scaling %.2f of linear\n", t,
                figures.seconds, rate, rate / static_cast<double>(t), single > 0 ? rate / (single * t) : 0.0);
    std::printf("   results: stable checksum %016llx, exact checksum %016llx%s; registered %zu vertices, %zu edges, %zu transcripts\n",
                static_cast<unsigned long long>(figures.stable), static_cast<unsigned long long>(figures.exact),
                t == 1 ? "" : " (ids vary with scheduling)", figures.new_locations, figures.new_edges,
                figures.new_transcripts);
    if (t == thread_counts.back()) {
      std::printf("novel transcripts: %.1f %% of reads; category flags:", 100.0 * figures.novel_transcripts / reads.size());
      for (size_t f = 0; f < 256; ++f)
        if (figures.flags[f] != 0) std::printf(" %zu:%.1f%%", f, 100.0 * figures.flags[f] / reads.size());
      std::printf("\n");
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
