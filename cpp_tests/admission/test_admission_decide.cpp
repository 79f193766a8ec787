// The admission decisions: drops and additions at their thresholds, the
// guards, one addition per intron chain, per-class thresholds, the counted
// datasets, exclusion, and the effective minimum of datasets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "admission/admission.h"

namespace {

using namespace quilvane;

// A row that passes every guard at the default thresholds.
AdmissionRow candidate(int64_t id, std::vector<Intron> introns = {{100, 200}}, const std::string& novelty = "NNC") {
  // The zero fill also leaves kFeatureChainReported at 0, so the chain does not count as reported
  // elsewhere. Every test row starts from here and changes only the feature its case is about.
  AdmissionRow row;
  row.transcript_id = id;
  row.chromosome = "chr1";
  row.introns = std::move(introns);
  row.novelty = novelty;
  row.features.fill(0.0);
  // The count is introns plus one: the default chain {{100, 200}} gives 2.0, an empty chain 1.0.
  // It is set here only, so a case that overrides the feature later leaves row.introns as it was.
  row.features[kFeatureNExons] = row.introns.empty() ? 1.0 : static_cast<double>(row.introns.size() + 1);
  row.features[kFeatureTssCl] = 1.0;
  row.features[kFeatureTesCl] = 1.0;
  row.features[kFeatureTailed] = 1.0;
  row.features[kFeatureIp] = 0.0;
  row.features[2] = 10.0;  // reads
  return row;
}

// Differs from candidate(id) only in the flag, which decides the question asked of the row: a
// reported row can be dropped, an unreported one can be added.
AdmissionRow reported(int64_t id) {
  AdmissionRow row = candidate(id);
  row.reported = true;
  return row;
}

// p = logistic(baseline) for every row, or by reads with a stump at 9.5.
AdmissionModel constant_model(double baseline) {
  // Without trees the margin is the baseline alone, so a baseline of 0 gives 1 / (1 + e^0) = 0.5
  // whatever the row holds.
  AdmissionModel model;
  model.baseline = baseline;
  return model;
}
AdmissionModel reads_model(double low_margin, double high_margin) {
  AdmissionModel model;
  model.feature_names = {"reads"};
  AdmissionTree& tree = model.trees.emplace_back();
  // The initializers run threshold, value, feature, left, right, missing_left, leaf. Node 0 tests
  // input 0, the name "reads", and sends 9.5 and below to node 1, more to node 2.
  tree.nodes = {{9.5, 0, 0, 1, 2, false, false}, {0, low_margin, 0, 0, 0, false, true},
                {0, high_margin, 0, 0, 0, false, true}};
  return model;
}

CountedDatasets counted_for(std::initializer_list<int64_t> ids, uint64_t datasets = 2) {
  // Gives all the ids the same number of datasets. An id that is left out has no entry, which is
  // how the "not counted" case is made.
  CountedDatasets counted;
  for (int64_t id : ids) counted[id] = datasets;
  return counted;
}

// Each case decides on a single row with id 1 whose p is 0.5, so the outcome depends on the
// thresholds, the guards and the counted datasets, not on the model.
TEST(AdmissionDecisions, ThresholdsAndGuards) {
  const AdmissionModel half = constant_model(0.0);  // p = 0.5 exactly
  AdmissionThresholds at_half;
  at_half.add = 0.5;
  at_half.drop = 0.5;
  AdmissionThresholds above_half = at_half;
  // The next double above 0.5 is the smallest step that puts p below a threshold. The pair shows
  // both comparisons: p equal to add is added, p equal to drop is kept.
  above_half.drop = std::nextafter(0.5, 1.0);
  above_half.add = std::nextafter(0.5, 1.0);

  struct Case {
    const char* name;
    AdmissionRow row;
    AdmissionThresholds thresholds;
    CountedDatasets counted;
    IntSet excluded;
    // Expected membership of id 1 in the two result sets. Both false means that the decision
    // leaves the row as it is.
    bool added;
    bool dropped;
  };
  // Takes the row by value, so calls can be nested with novelty() and no case shares a row with
  // another.
  auto with = [](AdmissionRow row, size_t feature, double value) {
    row.features[feature] = value;
    return row;
  };
  auto novelty = [](AdmissionRow row, const std::string& text) {
    row.novelty = text;
    return row;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  AdmissionThresholds min3 = at_half;
  min3.min_datasets = 3;
  AdmissionThresholds frozen_nnc = at_half;
  // Two entries for one class with opposite effects: the first puts add out of reach and drop at
  // 0, the second would add and drop at p = 0.5. The frozen cases hold only if the first entry
  // decides.
  frozen_nnc.by_class = {{"NNC", std::numeric_limits<double>::infinity(), 0.0}, {"NNC", 0.0, 1.0}};
  // Guards refuse values on the wrong side, not at the limit: ip 0.1 passes and 0.11 fails, and
  // Antisense passes at tss_cl 0.8 and fails at 0.79. A NaN fails a guard that needs a minimum,
  // yet passes as chain_reported. Tailed 0 stops NNC but not NIC, and one exon stops Antisense but
  // not ISM.
  const Case cases[] = {
      {"reported at p = drop is kept", reported(1), at_half, counted_for({1}), {}, false, false},
      {"reported just below drop is dropped", reported(1), above_half, counted_for({1}), {}, false, true},
      {"an empty counted map still drops", reported(1), above_half, {}, {}, false, true},
      {"unreported at p = add is added", candidate(1), at_half, counted_for({1}), {}, true, false},
      {"unreported just below add", candidate(1), above_half, counted_for({1}), {}, false, false},
      {"an empty counted map blocks additions", candidate(1), at_half, {}, {}, false, false},
      {"not counted", candidate(1), at_half, counted_for({2}), {}, false, false},
      {"counted in fewer datasets than the minimum", candidate(1), min3, counted_for({1}, 2), {}, false, false},
      {"counted in the minimum", candidate(1), min3, counted_for({1}, 3), {}, true, false},
      {"excluded", candidate(1), at_half, counted_for({1}), {1}, false, false},
      {"its chain is reported elsewhere", with(candidate(1), kFeatureChainReported, 1), at_half, counted_for({1}), {},
       false, false},
      {"NaN chain_reported passes", with(candidate(1), kFeatureChainReported, nan), at_half, counted_for({1}), {}, true,
       false},
      {"tss_cl below guard_tss_all", with(candidate(1), kFeatureTssCl, 0.59), at_half, counted_for({1}), {}, false,
       false},
      {"NaN tss_cl counts as 0", with(candidate(1), kFeatureTssCl, nan), at_half, counted_for({1}), {}, false, false},
      {"NNC with tailed 0", with(candidate(1), kFeatureTailed, 0), at_half, counted_for({1}), {}, false, false},
      {"NIC with tailed 0", novelty(with(candidate(1), kFeatureTailed, 0), "NIC"), at_half, counted_for({1}), {}, true,
       false},
      {"NNC with tes_cl NaN", with(candidate(1), kFeatureTesCl, nan), at_half, counted_for({1}), {}, false, false},
      {"NNC with ip above guard", with(candidate(1), kFeatureIp, 0.11), at_half, counted_for({1}), {}, false, false},
      {"NNC with ip at the guard", with(candidate(1), kFeatureIp, 0.1), at_half, counted_for({1}), {}, true, false},
      {"Antisense with two exons and tss_cl 0.8", novelty(with(candidate(1), kFeatureTssCl, 0.8), "Antisense"), at_half,
       counted_for({1}), {}, true, false},
      {"Antisense below guard_tss", novelty(with(candidate(1), kFeatureTssCl, 0.79), "Antisense"), at_half,
       counted_for({1}), {}, false, false},
      {"Antisense with one exon", novelty(with(candidate(1), kFeatureNExons, 1), "Antisense"), at_half,
       counted_for({1}), {}, false, false},
      {"Antisense with NaN exons", novelty(with(candidate(1), kFeatureNExons, nan), "Antisense"), at_half,
       counted_for({1}), {}, false, false},
      {"ISM with one exon", novelty(with(candidate(1), kFeatureNExons, 1), "ISM"), at_half, counted_for({1}), {}, true,
       false},
      {"NNC frozen: never added", candidate(1), frozen_nnc, counted_for({1}), {}, false, false},
      {"NNC frozen: never dropped", reported(1), frozen_nnc, counted_for({1}), {}, false, false},
      {"NIC keeps the global thresholds", novelty(candidate(1), "NIC"), frozen_nnc, counted_for({1}), {}, true, false},
  };
  for (const Case& c : cases) {
    const std::vector<AdmissionRow> rows = {c.row};
    const AdmissionOutcome outcome = decide_admission(half, rows, c.counted, c.thresholds, c.excluded);
    EXPECT_EQ(outcome.added.contains(1), c.added) << c.name;
    EXPECT_EQ(outcome.dropped.contains(1), c.dropped) << c.name;
    // A score is due for every row, also for one that a guard, the counted map or the exclusion
    // refused.
    ASSERT_EQ(outcome.scores.size(), 1u) << c.name;
    EXPECT_EQ(outcome.scores[0], (std::pair<int64_t, double>{1, 0.5})) << c.name;
  }
}

TEST(AdmissionDecisions, OneAdditionPerIntronChain) {
  // The default add threshold has to lie at or below 0.73, since rows with one read are expected
  // among the additions.
  AdmissionThresholds thresholds;
  const AdmissionModel by_reads = reads_model(1.0, 2.0);  // reads ≤ 9.5: p 0.73, above: 0.88
  auto with_reads = [](AdmissionRow row, double reads) {
    row.features[2] = reads;
    return row;
  };
  const CountedDatasets counted = counted_for({1, 2, 3, 4, 5, 6, 7, 8});
  {
    // Equal p: the earlier row wins; a later, more probable row replaces it.
    const std::vector<AdmissionRow> tie = {with_reads(candidate(5), 1), with_reads(candidate(3), 1)};
    // 5 stands before 3 in the input, so the order of the rows settles the tie, not the smaller
    // id.
    EXPECT_EQ(decide_admission(by_reads, tie, counted, thresholds, {}).added, IntSet{5});
    const std::vector<AdmissionRow> better = {with_reads(candidate(5), 1), with_reads(candidate(3), 20),
                                              with_reads(candidate(4), 20)};
    // 3 displaces 5 with 0.88 over 0.73. 4 has the same 0.88 but comes later, so only a strictly
    // higher p may replace the holder of a chain.
    EXPECT_EQ(decide_admission(by_reads, better, counted, thresholds, {}).added, IntSet{3});
  }
  {
    // Other chains, the other strand and single-exon models do not compete.
    AdmissionRow minus = candidate(2);
    minus.plus = false;
    // One base is enough for another chain: {100, 201} does not compete with {100, 200}. 4 and 6
    // both have no introns, and an empty chain must not act as a shared key.
    const std::vector<AdmissionRow> rows = {candidate(1), minus, candidate(3, {{100, 201}}), candidate(4, {}),
                                            candidate(6, {})};
    EXPECT_EQ(decide_admission(by_reads, rows, counted, thresholds, {}).added, (IntSet{1, 2, 3, 4, 6}));
  }
  {
    // Excluding the most probable candidate frees its chain for the next one.
    const std::vector<AdmissionRow> rows = {with_reads(candidate(7), 20), with_reads(candidate(8), 1)};
    EXPECT_EQ(decide_admission(by_reads, rows, counted, thresholds, {}).added, IntSet{7});
    IntSet excluded;
    // Exclusion has to come before the best row of a chain is chosen. Applied afterwards, 7 would
    // win the chain, then be removed, and nothing would be added.
    excluded.insert(7);
    EXPECT_EQ(decide_admission(by_reads, rows, counted, thresholds, excluded).added, IntSet{8});
  }
}

TEST(AdmissionDecisions, EffectiveMinimumOfDatasets) {
  struct Case {
    int64_t setting;
    size_t datasets;
    uint64_t expected;
  };
  // The setting is held between 1 and the number of datasets: 5 with two datasets gives 2, -5
  // gives 1. With no datasets the lower bound wins, so 3 gives 1, and the largest int64_t must not
  // wrap on the way to 7.
  for (const Case& c : {Case{0, 3, 1}, Case{-5, 3, 1}, Case{5, 2, 2}, Case{2, 4, 2}, Case{3, 0, 1},
                        Case{std::numeric_limits<int64_t>::max(), 7, 7}}) {
    EXPECT_EQ(effective_admission_min_datasets(c.setting, c.datasets), c.expected) << c.setting << " " << c.datasets;
  }
}

}  // namespace
