// The pair-HMM's two hot spots: banded scoring of read parts against the
// candidate sites of a junction group (every read near a group, every site),
// and training on the sampled pairs of a run.
//
// Usage: bench_junction_hmm [scores (default 2000000)] [training pairs (default 20000)] [thread counts, e.g. 1,8]
//
// Scoring: 60-base read parts (1 % substitutions, an occasional 1-base
// indel) against groups of 2 to 8 sites whose spliced references are 57 to
// 64 bases, on one thread. Training: 40-base pairs (20 exonic bases on each
// side of an intron) with 2 % substitutions and 1 % indels, 5 rounds, at each
// thread count on a pool of that size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pool.h"
#include "junctions/junction_hmm.h"

using namespace quilvane;

namespace {

std::string random_bases(std::mt19937_64& random, size_t length) {
  static constexpr char kBases[] = "ACGT";
  std::string out;
  for (size_t k = 0; k < length; ++k) out.push_back(kBases[random() % 4]);
  return out;
}

std::string noisy_copy(std::mt19937_64& random, const std::string& source, int substitution_per_mille,
                       int indel_per_mille) {
  static constexpr char kBases[] = "ACGT";
  std::string out;
  for (char base : source) {
    const int roll = static_cast<int>(random() % 1000);
    if (roll < indel_per_mille / 2) continue;
    if (roll < indel_per_mille) out.push_back(kBases[random() % 4]);
    out.push_back(roll < indel_per_mille + substitution_per_mille ? kBases[random() % 4] : base);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t scores = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const size_t pair_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  std::vector<size_t> threads = {1, 8};
  if (argc > 3) {
    threads.clear();
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) threads.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  std::mt19937_64 random(42);

  // Groups of 2-8 sites 0-3 bases apart: each site's spliced reference is the
  // shared exonic stretch less a few bases at the junction.
  struct Group {
    std::vector<std::string> seqs;
    std::vector<std::vector<uint8_t>> runs;
  };
  std::vector<Group> groups(512);
  std::vector<std::string> parts(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const size_t sites = 2 + g % 7;
    const std::string left = random_bases(random, 40);
    const std::string right = random_bases(random, 40);
    for (size_t k = 0; k < sites; ++k) {
      const size_t shift = k % 4;
      std::string seq = left.substr(0, 30 + shift) + right.substr(right.size() - 30 + (k % 3));
      groups[g].runs.push_back(run_indices(seq));
      groups[g].seqs.push_back(std::move(seq));
    }
    parts[g] = noisy_copy(random, left.substr(0, 30) + right.substr(10), 10, 4);
  }
  const HmmParams params;
  double checksum = 0.0;
  size_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < scores) {
    for (size_t g = 0; g < groups.size() && done < scores; ++g) {
      for (size_t k = 0; k < groups[g].seqs.size(); ++k, ++done)
        checksum += banded_forward_score(parts[g], groups[g].seqs[k], params, groups[g].runs[k]);
    }
  }
  const double elapsed = seconds_since(start);
  std::printf("banded scoring: %zu read-site scores in %.3f s, %.0f scores/s on one thread (checksum %.17g)\n", done,
              elapsed, static_cast<double>(done) / elapsed, checksum);
  // The same scores a group at a time, as the scoring pass asks for them.
  std::vector<std::vector<std::string_view>> views(groups.size());
  std::vector<std::vector<std::span<const uint8_t>>> run_views(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t k = 0; k < groups[g].seqs.size(); ++k) {
      views[g].push_back(groups[g].seqs[k]);
      run_views[g].push_back(groups[g].runs[k]);
    }
  }
  std::vector<double> lls(8);
  double group_checksum = 0.0;
  size_t group_done = 0;
  const auto group_start = std::chrono::steady_clock::now();
  while (group_done < scores) {
    for (size_t g = 0; g < groups.size() && group_done < scores; ++g) {
      const size_t sites = views[g].size();
      banded_forward_scores(parts[g], views[g], run_views[g], params, std::span<double>(lls.data(), sites));
      for (size_t k = 0; k < sites; ++k) group_checksum += lls[k];
      group_done += sites;
    }
  }
  const double group_elapsed = seconds_since(group_start);
  std::printf("banded scoring by group: %zu read-site scores in %.3f s, %.0f scores/s on one thread (checksum %.17g)\n",
              group_done, group_elapsed, static_cast<double>(group_done) / group_elapsed, group_checksum);

  std::vector<HmmPair> pairs;
  for (size_t p = 0; p < pair_count; ++p) {
    HmmPair pair;
    pair.reference = random_bases(random, 40);
    pair.read = noisy_copy(random, pair.reference, 20, 10);
    pairs.push_back(std::move(pair));
  }
  for (size_t count : threads) {
    WorkerPool pool(count);
    const auto begin = std::chrono::steady_clock::now();
    const std::optional<HmmParams> trained = train_pair_hmm(pairs, pool);
    const double took = seconds_since(begin);
    std::printf("training: %zu pairs, %zu threads: %.3f s (mismatch %.17g, open_ins[0] %.17g, open_del[0] %.17g)\n",
                pairs.size(), count, took, trained ? trained->mismatch : -1.0, trained ? trained->open_ins[0] : -1.0,
                trained ? trained->open_del[0] : -1.0);
  }
  return 0;
}
