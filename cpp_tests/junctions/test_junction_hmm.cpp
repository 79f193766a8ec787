// The pair-HMM: exact likelihoods of tiny pairs, run indices, the banded pass
// against the full one, expected counts and the training rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pool.h"
#include "junctions/junction_hmm.h"

namespace quilvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double full_ll(const std::string& read, const std::string& reference, const HmmParams& params = {}) {
  const std::vector<uint8_t> runs = run_indices(reference);
  return pair_hmm_forward(read, reference, hmm_log_table(params), runs).log_likelihood;
}

double banded_ll(const std::string& read, const std::string& reference, const HmmParams& params = {}) {
  const std::vector<uint8_t> runs = run_indices(reference);
  return banded_forward_score(read, reference, params, runs);
}

TEST(JunctionHmm, LikelihoodsOfTinyPairs) {
  struct Case {
    const char* read;
    const char* reference;
    double expected;
  };
  const Case cases[] = {
      {"A", "A", std::log(0.97) + std::log(0.965)},  // −0.066086385
      {"", "A", std::log(0.020)},                   // −3.912023
      {"", "AC", std::log(0.020) + std::log(0.3)},  // −5.115996
      {"", "AA", std::log(0.032) + std::log(0.3)},  // −4.645992: the run of two opens at index 1
      {"", "", 0.0},
      // Case folding, and N is a base like any other.
      {"a", "A", std::log(0.97) + std::log(0.965)},
      {"N", "n", std::log(0.97) + std::log(0.965)},
      // A read against an empty reference opens its insertion with run index 0.
      {"A", "", std::log(0.25) + std::log(0.015)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read) + "/" + c.reference);
    EXPECT_NEAR(full_ll(c.read, c.reference), c.expected, 1e-12);
    if (*c.read != 0 && *c.reference != 0) {
      EXPECT_NEAR(banded_ll(c.read, c.reference), c.expected, 1e-12);
    }
  }
  EXPECT_NEAR(full_ll("A", "A"), -0.066086385, 1e-9);
  EXPECT_NEAR(full_ll("", "A"), -3.912023, 1e-6);
  EXPECT_NEAR(full_ll("", "AC"), -5.115996, 1e-6);
  EXPECT_NEAR(full_ll("", "AA"), -4.645992, 1e-6);
  // A mismatch costs mismatch/3 against 1 − mismatch.
  EXPECT_NEAR(full_ll("A", "C") - full_ll("A", "A"), std::log(0.01) - std::log(0.97), 1e-3);
}

TEST(JunctionHmm, RunIndices) {
  EXPECT_EQ(run_indices("AACCCCCCCGT"), (std::vector<uint8_t>{1, 1, 5, 5, 5, 5, 5, 5, 5, 0, 0}));
  EXPECT_EQ(run_indices("aAAcG"), (std::vector<uint8_t>{2, 2, 2, 0, 0}));
  EXPECT_EQ(run_indices("NNn-"), (std::vector<uint8_t>{2, 2, 2, 0}));
  EXPECT_TRUE(run_indices("").empty());
}

TEST(JunctionHmm, GapsUseTheRunIndexOfTheirBase) {
  // A likelihood depends on the opening probabilities of exactly the run
  // indices its reference holds: 0 and 5 for a six-base run, 0 and 1 for two.
  struct Case {
    const char* read;
    const char* reference;
    std::vector<size_t> used;
  };
  const Case cases[] = {
      {"GAAAAAC", "GAAAAAAC", {0, 5}},
      {"GAC", "GAAC", {0, 1}},
      {"GACT", "GAAACT", {0, 2}},
  };
  for (const Case& c : cases) {
    const double base = full_ll(c.read, c.reference);
    for (size_t k = 0; k < kHmmRunClasses; ++k) {
      SCOPED_TRACE(std::string(c.reference) + " index " + std::to_string(k));
      const bool used = std::find(c.used.begin(), c.used.end(), k) != c.used.end();
      HmmParams deletion;
      deletion.open_del[k] *= 2.0;
      HmmParams insertion;
      insertion.open_ins[k] *= 2.0;
      EXPECT_EQ(full_ll(c.read, c.reference, deletion) != base, used);
      EXPECT_EQ(full_ll(c.read, c.reference, insertion) != base, used);
    }
  }
}

TEST(JunctionHmm, MatchStayIsFloored) {
  HmmParams params;
  params.open_ins[0] = 0.6;
  params.open_del[0] = 0.6;
  const HmmLogTable table = hmm_log_table(params);
  EXPECT_DOUBLE_EQ(table[kSlotMatchStay + 0], std::log(1e-9));
  EXPECT_DOUBLE_EQ(table[kSlotMatchStay + 1], std::log(1.0 - 0.024 - 0.032));
  EXPECT_NEAR(full_ll("A", "A", params), std::log(0.97) + std::log(1e-9), 1e-9);
  EXPECT_NEAR(banded_ll("A", "A", params), std::log(0.97) + std::log(1e-9), 1e-9);
}

TEST(JunctionHmm, BandedEqualsFullWhereTheBandHoldsThePaths) {
  std::mt19937_64 random(7);
  const char bases[] = "ACGT";
  for (int trial = 0; trial < 200; ++trial) {
    std::string reference;
    const size_t length = 1 + random() % 10;
    for (size_t k = 0; k < length; ++k) reference.push_back(bases[random() % 4]);
    std::string read;
    for (char base : reference) {
      const uint64_t roll = random() % 20;
      if (roll == 0) continue;                              // deletion
      if (roll == 1) read.push_back(bases[random() % 4]);   // insertion before
      read.push_back(roll == 2 ? bases[random() % 4] : base);  // maybe a mismatch
    }
    if (read.empty()) read = "A";
    SCOPED_TRACE(read + "/" + reference);
    // With at most 11 bases on each side, the band of half-width ≥ 12 holds
    // every cell, so the two passes agree.
    const double full = full_ll(read, reference);
    EXPECT_NEAR(banded_ll(read, reference), full, 1e-9 * std::abs(full) + 1e-12);
  }
}

// The scaled passes' quotients are the division's, bit for bit: random
// values against row totals across the range the passes see and beyond it
// (where the division itself is used), values near the limits of the normal
// range, powers of two and neighbours of 1.
TEST(JunctionHmm, RowQuotientsAreTheDivisionsBitForBit) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-70, 70);
  std::uniform_int_distribution<int> small_exponent(-1074, 0);
  size_t mismatches = 0;
  auto check = [&mismatches](double x, double total) {
    const double got = row_scaled_quotient(x, total);
    const double want = x / total;
    if (std::memcmp(&got, &want, sizeof(double)) != 0 && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << x << " / " << total << ": " << got << " vs " << want;
  };
  for (int trial = 0; trial < 400000; ++trial) {
    const double total = std::ldexp(unit(random), exponent(random));
    check(std::ldexp(unit(random), exponent(random)), total);
    check(std::ldexp(unit(random), small_exponent(random)), total);
    check(total * unit(random) / 2.0, total);  // a share of the total, as in a row
  }
  const double specials[] = {0.0, 1.0, 0x1p-900, 0x1.fffffffffffffp-901, 0x1p-1022, 0x1p-1074, 0x1.fffffffffffffp-1,
                             0x1.0000000000001p0, 3.0, 1.0 / 3.0, 0x1p59, 0x1p61};
  for (double x : specials)
    for (double total : specials)
      if (total > 0.0) check(x, total);
  EXPECT_EQ(mismatches, 0u);
}

// The banded pass written plainly, one reference at a time: every cell of
// the band in column order, each row divided by its total.
double plain_banded(const std::string& read, const std::string& reference, const HmmParams& p) {
  const int64_t n = static_cast<int64_t>(read.size()), m = static_cast<int64_t>(reference.size());
  const std::vector<uint8_t> runs = run_indices(reference);
  const int64_t w = std::llabs(m - n) + 12;
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
  auto stay = [&p](size_t k) { return std::max(1.0 - p.open_ins[k] - p.open_del[k], 1e-9); };
  std::vector<double> pm(m + 1, 0.0), pi(m + 1, 0.0), pd(m + 1, 0.0);
  pm[0] = 1.0;
  for (int64_t j = 0; j < std::min(w, m); ++j) pd[j + 1] = pd[j] * p.extend_del + pm[j] * p.open_del[runs[j]];
  double ll = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    std::vector<double> cm(m + 1, 0.0), ci(m + 1, 0.0), cd(m + 1, 0.0);
    const int64_t c = i * m / n, lo = std::max<int64_t>(c - w, 0), hi = std::min(c + w, m);
    double sum = 0.0;
    for (int64_t j = lo; j <= hi; ++j) {
      if (j >= 1) {
        const double emit = same(read[i - 1], reference[j - 1]) ? 1.0 - p.mismatch : p.mismatch / 3.0;
        cm[j] = emit * (pm[j - 1] * stay(runs[j - 1]) + pi[j - 1] * (1.0 - p.extend_ins) +
                        pd[j - 1] * (1.0 - p.extend_del));
      }
      ci[j] = (pi[j] * p.extend_ins + pm[j] * p.open_ins[runs[std::min(j, m - 1)]]) * 0.25;
      if (j >= 1) cd[j] = cd[j - 1] * p.extend_del + cm[j - 1] * p.open_del[runs[j - 1]];
      sum += cm[j] + ci[j] + cd[j];
    }
    if (!(sum > 0.0)) return kNegInf;
    for (int64_t j = lo; j <= hi; ++j) {
      cm[j] /= sum;
      ci[j] /= sum;
      cd[j] /= sum;
    }
    ll += std::log(sum);
    pm.swap(cm);
    pi.swap(ci);
    pd.swap(cd);
  }
  return ll + std::log(pm[m] + pi[m] + pd[m]);
}

// A read and the references it is scored against together, under one
// parameter set.
struct ScoringGroup {
  HmmParams params;
  std::string read;
  std::vector<std::string> references;
  std::vector<std::vector<uint8_t>> runs;
  std::vector<std::string_view> views;
  std::vector<std::span<const uint8_t>> run_views;
};

// Lengths far apart (bands clipped at both edges), reads full of gaps and
// mismatches, homopolymers, trained-looking parameters, references that lose
// all mass while their neighbours go on, and cells far below the normal range.
std::vector<ScoringGroup> scoring_groups() {
  std::mt19937_64 random(11);
  const char bases[] = "ACGTacgtN";
  HmmParams trained;
  trained.mismatch = 0.0251;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    trained.open_ins[k] = 0.0317 + 0.0049 * static_cast<double>(k);
    trained.open_del[k] = 0.0203 + 0.0113 * static_cast<double>(k);
  }
  trained.extend_ins = 0.4137;
  trained.extend_del = 0.2219;
  HmmParams dead_ends;  // mismatches and gaps impossible: most pairs lose their mass
  dead_ends.mismatch = 0.0;
  dead_ends.open_ins.fill(0.0);
  dead_ends.open_del.fill(0.0);
  HmmParams tiny_gaps;  // gaps so unlikely that band cells fall far below the normal range
  tiny_gaps.open_ins.fill(1e-150);
  tiny_gaps.open_del.fill(1e-150);
  tiny_gaps.extend_ins = 1e-150;
  tiny_gaps.extend_del = 1e-150;
  const HmmParams parameter_sets[] = {HmmParams{}, trained, dead_ends, tiny_gaps};
  auto random_sequence = [&](size_t length, size_t alphabet) {
    std::string out;
    for (size_t k = 0; k < length; ++k) out.push_back(bases[random() % alphabet]);
    return out;
  };
  std::vector<ScoringGroup> groups(600);
  for (size_t trial = 0; trial < groups.size(); ++trial) {
    ScoringGroup& group = groups[trial];
    group.params = parameter_sets[trial % 4];
    const size_t alphabet = trial % 5 == 0 ? 2 : (trial % 7 == 0 ? 9 : 4);  // two letters: long runs
    const std::string core = random_sequence(20 + random() % 60, alphabet);
    std::string& read = group.read;
    for (char base : core) {
      const uint64_t roll = random() % 30;
      if (roll == 0) continue;
      if (roll == 1) read += random_sequence(1 + random() % 4, 4);
      read.push_back(roll == 2 ? bases[random() % 4] : base);
    }
    if (trial % 11 == 0) read = read.substr(0, 1 + read.size() / 5);  // far shorter than the references
    if (read.empty()) read = "A";
    const size_t sites = 1 + random() % 8;
    for (size_t k = 0; k < sites; ++k) {
      const size_t cut = random() % 6;
      std::string reference = core.substr(0, core.size() / 2) + core.substr(core.size() / 2 + cut);
      if (trial % 13 == 0 && k % 2 == 1) reference += random_sequence(40, 4);  // far longer than the read
      if (trial % 17 == 0 && k == 0) reference = random_sequence(1 + random() % 3, 4);
      group.references.push_back(reference);
    }
    for (const std::string& reference : group.references) group.runs.push_back(run_indices(reference));
    for (size_t k = 0; k < group.references.size(); ++k) {
      group.views.push_back(group.references[k]);
      group.run_views.push_back(group.runs[k]);
    }
  }
  return groups;
}

// Bit for bit the plain pass, alone and with the references of a group
// scored together.
TEST(JunctionHmm, BandedScoresMatchThePlainPassBitForBit) {
  for (const ScoringGroup& group : scoring_groups()) {
    const std::string& read = group.read;
    const HmmParams& params = group.params;
    std::vector<double> together(group.references.size());
    banded_forward_scores(read, group.views, group.run_views, params, together);
    for (size_t k = 0; k < group.references.size(); ++k) {
      SCOPED_TRACE(read + "/" + group.references[k]);
      const double expected = plain_banded(read, group.references[k], params);
      const double alone = banded_forward_score(read, group.references[k], params, group.runs[k]);
      EXPECT_EQ(std::memcmp(&alone, &expected, sizeof(double)), 0) << alone << " vs " << expected;
      EXPECT_EQ(std::memcmp(&together[k], &expected, sizeof(double)), 0) << together[k] << " vs " << expected;
    }
  }
  // Empty read or reference: −∞ in that slot, the others scored.
  const std::string_view refs[] = {"ACGT", "", "ACGA"};
  const std::vector<uint8_t> run_a = run_indices("ACGT"), run_c = run_indices("ACGA");
  const std::span<const uint8_t> run_views[] = {run_a, {}, run_c};
  std::vector<double> out(3);
  banded_forward_scores("ACGT", refs, run_views, HmmParams{}, out);
  EXPECT_EQ(out[0], plain_banded("ACGT", "ACGT", HmmParams{}));
  EXPECT_EQ(out[1], kNegInf);
  EXPECT_EQ(out[2], plain_banded("ACGT", "ACGA", HmmParams{}));
  banded_forward_scores("", refs, run_views, HmmParams{}, out);
  EXPECT_EQ(out[0], kNegInf);
}

// The vector kernel, where the processor runs it, gives the plain kernel's
// bits: no product of either may be fused into a sum the other keeps apart.
TEST(JunctionHmm, VectorKernelGivesThePlainKernelsBits) {
  if (!banded_vector_kernel_available()) GTEST_SKIP() << "no AVX2 with fused multiply-adds on this processor";
  size_t scores = 0, differing = 0;
  for (const ScoringGroup& group : scoring_groups()) {
    std::vector<double> plain_scores(group.references.size()), vector_scores(group.references.size());
    banded_forward_scores_plain(group.read, group.views, group.run_views, group.params, plain_scores);
    banded_forward_scores(group.read, group.views, group.run_views, group.params, vector_scores);
    for (size_t k = 0; k < plain_scores.size(); ++k) {
      ++scores;
      if (std::memcmp(&plain_scores[k], &vector_scores[k], sizeof(double)) != 0) {
        if (++differing <= 5)
          ADD_FAILURE() << group.read << "/" << group.references[k] << ": " << std::hexfloat << plain_scores[k]
                        << " vs " << vector_scores[k];
      }
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << scores << " scores";
}

TEST(JunctionHmm, BandedEndsWithoutMass) {
  HmmParams params;
  params.mismatch = 0.0;
  params.open_ins.fill(0.0);
  params.open_del.fill(0.0);
  EXPECT_EQ(banded_ll("A", "C", params), kNegInf);
  EXPECT_EQ(full_ll("A", "C", params), kNegInf);
}

TEST(JunctionHmm, ForwardBackwardCounts) {
  WorkerPool pool(2);
  HmmParams no_gaps;
  no_gaps.mismatch = 0.0;
  no_gaps.open_ins.fill(0.0);
  no_gaps.open_del.fill(0.0);
  // One path through "A"/"A": one match→match step at run index 0 and one
  // match-state cell with equal bases.
  std::vector<HmmPair> pairs = {{"A", "A"}};
  std::vector<HmmCounts> counts = pair_hmm_forward_backward(pairs, 64, HmmParams{}, pool);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].pairs, 1u);
  EXPECT_NEAR(counts[0].expected[kCountMatchStay + 0], 1.0, 1e-12);
  EXPECT_NEAR(counts[0].expected[kCountMatchEqual], 1.0, 1e-12);
  EXPECT_NEAR(counts[0].expected[kCountMatchDiffer], 0.0, 1e-12);

  // Expected occupancies add up: every read base is emitted by the match or
  // the insertion state once.
  pairs = {{"ACGTTGCA", "ACGTGCA"}};
  counts = pair_hmm_forward_backward(pairs, 1, HmmParams{}, pool);
  const auto& e = counts[0].expected;
  double opens = 0.0;
  for (size_t k = 0; k < kHmmRunClasses; ++k) opens += e[kCountOpenIns + k];
  EXPECT_NEAR(e[kCountMatchEqual] + e[kCountMatchDiffer] + opens + e[kCountInsStay], 8.0, 1e-9);

  // Empty sides and impossible pairs contribute nothing; chunks keep order.
  pairs.clear();
  for (int k = 0; k < 130; ++k) pairs.push_back(k % 3 == 0 ? HmmPair{"", "A"} : HmmPair{"A", "A"});
  counts = pair_hmm_forward_backward(pairs, 64, HmmParams{}, pool);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].pairs, 42u);
  EXPECT_EQ(counts[1].pairs, 43u);
  EXPECT_EQ(counts[2].pairs, 1u);
  counts = pair_hmm_forward_backward(std::vector<HmmPair>{{"A", "C"}, {"A", ""}}, 64, no_gaps, pool);
  EXPECT_EQ(counts[0].pairs, 0u);
}

std::vector<HmmPair> noisy_pairs(size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  const char bases[] = "ACGT";
  std::vector<HmmPair> pairs;
  for (size_t p = 0; p < count; ++p) {
    HmmPair pair;
    for (int k = 0; k < 40; ++k) pair.reference.push_back(k % 9 < 3 ? 'A' : bases[random() % 4]);
    for (char base : pair.reference) {
      const uint64_t roll = random() % 50;
      if (roll == 0) continue;
      if (roll == 1) pair.read.push_back('G');
      pair.read.push_back(roll < 4 ? bases[random() % 4] : base);
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

TEST(JunctionHmm, TrainingNeeds200ContributingPairs) {
  WorkerPool pool(2);
  std::vector<HmmPair> pairs = noisy_pairs(200, 3);
  EXPECT_FALSE(train_pair_hmm(std::span(pairs).first(199), pool).has_value());
  std::optional<HmmParams> trained = train_pair_hmm(pairs, pool);
  ASSERT_TRUE(trained.has_value());
  EXPECT_NE(*trained, HmmParams{});

  // 200 pairs of which none contributes: the defaults stay untrained.
  std::vector<HmmPair> empty_reads(200, HmmPair{"", "ACGT"});
  EXPECT_FALSE(train_pair_hmm(empty_reads, pool).has_value());
}

TEST(JunctionHmm, TrainingIsIdenticalAtEveryPoolSize) {
  std::vector<HmmPair> pairs = noisy_pairs(700, 11);
  WorkerPool one(1), eight(8);
  const std::optional<HmmParams> a = train_pair_hmm(pairs, one);
  const std::optional<HmmParams> b = train_pair_hmm(pairs, eight);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(&*a, &*b, sizeof(HmmParams)), 0);
}

TEST(JunctionHmm, ReestimationUsesPseudoCountsAndClamps) {
  HmmCounts counts;
  HmmParams next = reestimate_hmm_params(counts);
  // No events at all: the pseudo-counts give back the defaults.
  const HmmParams defaults;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    EXPECT_NEAR(next.open_ins[k], defaults.open_ins[k], 1e-15);
    EXPECT_NEAR(next.open_del[k], defaults.open_del[k], 1e-15);
  }
  EXPECT_NEAR(next.mismatch, 0.03, 1e-15);

  counts.expected[kCountOpenDel + 2] = 10.0;
  counts.expected[kCountMatchStay + 2] = 70.0;  // no insertion at index 2
  counts.expected[kCountMatchDiffer] = 1000.0;  // (1000.6)/(1020) → cut to 0.5
  counts.expected[kCountInsStay] = 0.0;
  counts.expected[kCountInsToMatch] = 1e12;  // 6/(1e12 + 20) → raised to 1e-6
  next = reestimate_hmm_params(counts);
  EXPECT_DOUBLE_EQ(next.open_ins[2], 0.66 / 100.0);
  EXPECT_DOUBLE_EQ(next.open_del[2], (10.0 + 0.88) / 100.0);
  EXPECT_DOUBLE_EQ(next.mismatch, 0.5);
  EXPECT_DOUBLE_EQ(next.extend_ins, 1e-6);
  EXPECT_DOUBLE_EQ(next.extend_del, 0.3);
}

}  // namespace
}  // namespace quilvane
