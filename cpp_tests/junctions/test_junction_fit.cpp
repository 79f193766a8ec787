// Site weights, candidate elimination, per-read decisions and the fit of a
// whole set with its trace table.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pool.h"
#include "ingest_support.h"
#include "junctions/junction_groups.h"

namespace quilvane {
namespace {

// Builds a group whose two introns share the end 3000 and start three bases apart. Both vectors
// need two entries, one per site. The chromosome index 3 is arbitrary, so that a test can see it
// carried into the fit.
JunctionGroup two_site_group(std::vector<double> priors, std::vector<uint8_t> annotated) {
  JunctionGroup group;
  group.sites = {{1001, 3000}, {1004, 3000}};
  group.priors = std::move(priors);
  group.annotated = std::move(annotated);
  group.seqs = {"ACGT", "ACGA"};
  group.runs = {run_indices("ACGT"), run_indices("ACGA")};
  group.chrom = 3;
  return group;
}

// Makes one score row with a likelihood per site. With an own index, which must lie within the
// group's sites, the read's intron is that site; without one it is 1002-3000, which matches
// neither site of two_site_group, so the read counts as coming from elsewhere.
ReadScore row(uint64_t key, std::vector<float> lls, std::optional<uint8_t> own, const JunctionGroup& group) {
  ReadScore score;
  score.key = key;
  score.lls = std::move(lls);
  if (own) {
    score.own = true;
    score.own_index = *own;
    score.start = group.sites[*own].first;
    score.end = group.sites[*own].second;
  } else {
    score.start = 1002;
    score.end = 3000;
  }
  return score;
}

// Finds a decision by read key alone, ignoring the intron, so it suits tests where a key occurs
// once. The pointer leads into the result and is valid as long as that lives; an unknown key gives
// null.
const IntronSite* decision_of(const GroupDecisions& result, uint64_t key) {
  for (const auto& [decided_key, site] : result.decisions)
    if (decided_key.read_key == key) return &site;
  return nullptr;
}

TEST(JunctionFit, SiteWeightsFollowTheReadsAndPriors) {
  // Rows that can only come from one site each: the weights are the shares of
  // reads plus priors, and the likelihood is the sum of log weights.
  const double inf = std::numeric_limits<double>::infinity();
  // Four reads by two sites, stored read after read. The first three fit site 0 alone and the last
  // fits site 1 alone.
  const std::vector<double> lls = {0, -inf, 0, -inf, 0, -inf, -inf, 0};
  const std::vector<double> priors = {1.0, 1.0};
  SiteWeights fit = fit_site_weights(lls, 2, priors, std::vector<uint8_t>{1, 1});
  // Three reads plus a prior of 1 make 4 for site 0, one read plus 1 makes 2 for site 1, and the
  // total is 6. The priors shape the weights but add no term of their own to the likelihood.
  EXPECT_NEAR(fit.weights[0], 4.0 / 6.0, 1e-9);
  EXPECT_NEAR(fit.weights[1], 2.0 / 6.0, 1e-9);
  EXPECT_NEAR(fit.log_likelihood, 3 * std::log(4.0 / 6.0) + std::log(2.0 / 6.0), 1e-9);
  // Without site 1 its row has no finite likelihood and is left out.
  fit = fit_site_weights(lls, 2, priors, std::vector<uint8_t>{1, 0});
  // A switched-off site gives up its prior as well as its reads, so site 0 gets the full weight of
  // exactly 1.
  EXPECT_EQ(fit.weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_DOUBLE_EQ(fit.log_likelihood, 0.0);
}

TEST(JunctionFit, LowPriorSiteIsDroppedBelowTheCostBoundary) {
  // Site 0 annotated (prior 5), site 1 with prior 0.002: site 1 goes exactly
  // when leaving it out loses less than 3 − ln 0.002 ≈ 9.2146.
  const JunctionGroup group = two_site_group({5.0, 0.002}, {1, 0});
  // One read that scores site 1 higher by x. Without site 1 its log-likelihood is -x; with it the
  // value is about ln(1.002 / 6.002) = -1.79, so the loss is close to x - 1.79 and crosses 9.2146
  // near x = 11.0.
  auto loss_without_site1 = [&](double x) {
    const std::vector<double> lls = {-x, 0.0};
    const double all = fit_site_weights(lls, 2, group.priors, std::vector<uint8_t>{1, 1}).log_likelihood;
    const double without = fit_site_weights(lls, 2, group.priors, std::vector<uint8_t>{1, 0}).log_likelihood;
    return all - without;
  };
  const double boundary = 3.0 - std::log(0.002);
  EXPECT_NEAR(boundary, 9.2146, 1e-4);
  double lo = 0.0, hi = 40.0;  // loss grows with x
  // Bisection keeps the loss below the boundary at lo and not below it at hi, which relies on the
  // loss growing with x and on 40 lying past the crossing. 200 halvings are more than a double can
  // resolve.
  for (int step = 0; step < 200; ++step) {
    const double mid = (lo + hi) / 2;
    (loss_without_site1(mid) < boundary ? lo : hi) = mid;
  }
  for (const auto& [x, dropped] : std::vector<std::pair<double, bool>>{{lo - 1e-3, true}, {hi + 1e-3, false}}) {
    SCOPED_TRACE(x);
    const std::vector<ReadScore> scores = {row(1, {static_cast<float>(-x), 0.0f}, 1, group)};
    // The f32 of the row moves the boundary by far less than 1e-3.
    const GroupDecisions result = fit_group_weights(group, 0, scores, false);
    ASSERT_TRUE(result.fit.has_value());
    // A dropped site's weight is set to exactly 0, so comparing with == is sound here.
    EXPECT_EQ(result.fit->weights[1] == 0.0, dropped);
    EXPECT_EQ(result.dropped_sites, dropped ? 1u : 0u);
    EXPECT_EQ(*decision_of(result, 1), group.sites[dropped ? 0 : 1]);  // a dropped own site moves
  }
}

TEST(JunctionFit, OwnSiteKeepsItsReadWhilePosteriorAtLeastOnePercent) {
  // Both sites annotated (never dropped) and 200 clear reads of each keep the
  // weights near 1/2; the tested read scores site 1 higher.
  const JunctionGroup group = two_site_group({5.0, 5.0}, {1, 1});
  // A read is moved off its own site once that site's posterior falls below 0.01, even if another
  // site is likelier before that: 0.02 stays and 0.009 goes.
  for (const auto& [posterior, stays] : std::vector<std::pair<double, bool>>{{0.02, true}, {0.009, false}}) {
    SCOPED_TRACE(posterior);
    std::vector<ReadScore> scores;
    for (uint64_t k = 0; k < 200; ++k) {
      scores.push_back(row(10 + k, {0.0f, -60.0f}, 0, group));
      scores.push_back(row(1000 + k, {-60.0f, 0.0f}, 1, group));
    }
    // With equal weights the posterior of site 0 depends just on the difference of the two
    // likelihoods, so ln(p / (1 - p)) produces the wanted p: about -3.89 for 0.02 and -4.70 for
    // 0.009.
    scores.push_back(row(5, {static_cast<float>(std::log(posterior / (1 - posterior))), 0.0f}, 0, group));
    std::stable_sort(scores.begin(), scores.end(), score_row_before);
    const GroupDecisions result = fit_group_weights(group, 0, scores, false);
    EXPECT_EQ(*decision_of(result, 5), group.sites[stays ? 0 : 1]);
    ASSERT_TRUE(result.fit.has_value());
    // Aligned counts go by the read's own site, so the tested read stays in the 201 of site 0
    // whatever is decided. The decided counts move with it, from 201 and 200 to 200 and 201.
    EXPECT_EQ(result.fit->reads_aligned, (std::vector<int32_t>{201, 200}));
    EXPECT_EQ(result.fit->reads_decided, (std::vector<int32_t>{stays ? 201 : 200, stays ? 200 : 201}));
    EXPECT_EQ(result.fit->reads_elsewhere, 0u);
  }
}

TEST(JunctionFit, EqualValuesGoToTheLaterSite) {
  const JunctionGroup group = two_site_group({5.0, 5.0}, {1, 1});
  // Neither read has an own site, so the rule that keeps a read at its own site cannot settle the
  // tie. Equal priors and likelihoods leave the order of the sites to do it.
  const std::vector<ReadScore> scores = {row(1, {-2.0f, -2.0f}, std::nullopt, group),
                                         row(2, {-2.0f, -2.0f}, std::nullopt, group)};
  const GroupDecisions result = fit_group_weights(group, 7, scores, false);
  EXPECT_EQ(*decision_of(result, 1), group.sites[1]);
  EXPECT_EQ(*decision_of(result, 2), group.sites[1]);
  // Both reads have the intron 1002-3000, which is none of the sites. The group index 7 is just
  // passed through from the call, and the chromosome comes from the group.
  EXPECT_EQ(result.fit->reads_elsewhere, 2u);
  EXPECT_EQ(result.fit->group, 7u);
  EXPECT_EQ(result.fit->chrom, 3u);
}

TEST(JunctionFit, AnnotatedSitesAreNeverDropped) {
  JunctionGroup group = two_site_group({0.01, 0.01}, {1, 1});
  group.sites.push_back({1007, 3000});
  group.priors.push_back(0.01);
  group.annotated.push_back(1);
  std::vector<ReadScore> scores;
  // All reads favour site 0 by 30 log units, so leaving out either other site loses next to
  // nothing, far below 3 - ln 0.01 = 7.6. Unannotated sites would go; these keep a small weight
  // from their priors, while site 0 gets about 20.01 / 20.03.
  for (uint64_t k = 0; k < 20; ++k) scores.push_back(row(k, {0.0f, -30.0f, -30.0f}, 0, group));
  const GroupDecisions result = fit_group_weights(group, 0, scores, true);
  EXPECT_EQ(result.dropped_sites, 0u);
  for (double weight : result.fit->weights) EXPECT_GT(weight, 0.0);
  EXPECT_GT(result.fit->weights[0], 0.99);
  ASSERT_EQ(result.trace_lines.size(), 20u);
  // The line opens with a tab because row() sets no read name. The weights are formatted from the
  // fit itself, so this comparison covers their layout and not their values.
  EXPECT_EQ(result.trace_lines[0],
            "\t0\t1001\t3000\t1001-3000\t1001-3000,1004-3000,1007-3000\t" +
                [&] {
                  std::string weights;
                  for (size_t k = 0; k < 3; ++k) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%s%.4f", k ? "," : "", result.fit->weights[k]);
                    weights += text;
                  }
                  return weights;
                }() +
                "\t0.0100,0.0100,0.0100\t0.00,-30.00,-30.00");
  // A group without reads gives no fit at all, so callers have to test the optional before using
  // it.
  EXPECT_FALSE(fit_group_weights(group, 0, {}, true).fit.has_value());
}

// A group large enough for its refits to go on the pool: six sites, two of
// them annotated, reads that need only some of the others. The pool changes
// nothing: the same sites dropped, weights, decisions and counts.
TEST(JunctionFit, LargeGroupFitsTheSameOnThePool) {
  JunctionGroup group;
  for (int64_t k = 0; k < 6; ++k) {
    group.sites.push_back({1000 + 2 * k, 3000});
    group.seqs.push_back("ACGT");
    group.runs.push_back(run_indices("ACGT"));
  }
  group.priors = {1.0, 5.0, 0.1, 0.002, 5.0, 0.02};
  group.annotated = {0, 1, 0, 0, 1, 0};
  group.chrom = 1;
  // The fixed seed and the standard's exact definition of this generator give the same reads on
  // each run and platform.
  std::mt19937_64 random(5);
  std::vector<ReadScore> scores;
  for (uint64_t key = 0; key < 6000; ++key) {
    // Out of seven reads, three belong to site 0, two to site 1, one to site 4 and one to site 2.
    // Sites 3 and 5 are the true site of no read, which makes them candidates for dropping.
    const size_t truth = std::array<size_t, 4>{0, 1, 4, 2}[key % 7 < 3 ? 0 : (key % 7 < 5 ? 1 : (key % 7 < 6 ? 2 : 3))];
    ReadScore score;
    score.key = key;
    for (size_t k = 0; k < 6; ++k) {
      const double noise = static_cast<double>(random() % 1000) / 250.0;
      // The noise runs from 0 to 3.996, so the true site scores at least -8.996 and the others at
      // most -9.0: the true site has the best likelihood in each row.
      score.lls.push_back(static_cast<float>(k == truth ? -5.0 - noise : -9.0 - noise));
    }
    // Every 11th read claims site 3, which is not its true site, and every 13th has no own site
    // and starts at 1001, between two sites. This brings moved reads and reads from elsewhere into
    // the comparison.
    const size_t own = (key % 11 == 0) ? 3 : truth;
    score.own = key % 13 != 0;
    score.own_index = static_cast<uint8_t>(own);
    score.start = score.own ? group.sites[own].first : 1001;
    score.end = 3000;
    scores.push_back(std::move(score));
  }
  WorkerPool pool(4);
  const GroupDecisions alone = fit_group_weights(group, 2, scores, false);
  const GroupDecisions pooled = fit_group_weights(group, 2, scores, false, &pool);
  ASSERT_TRUE(alone.fit && pooled.fit);
  // Four sites are unannotated, so one to three must go. The bounds make sure that the elimination
  // both drops something and stops early, and the pooled run is compared over both.
  EXPECT_GT(alone.dropped_sites, 0u);
  EXPECT_LT(alone.dropped_sites, 4u);
  EXPECT_EQ(pooled.dropped_sites, alone.dropped_sites);
  // The weights are compared for exact equality, so splitting the work over the pool must not
  // change the order in which floating-point values are added.
  EXPECT_EQ(pooled.fit->weights, alone.fit->weights);
  EXPECT_EQ(pooled.fit->reads_decided, alone.fit->reads_decided);
  EXPECT_EQ(pooled.fit->reads_aligned, alone.fit->reads_aligned);
  ASSERT_EQ(pooled.decisions.size(), alone.decisions.size());
  for (size_t r = 0; r < alone.decisions.size(); ++r) {
    EXPECT_EQ(pooled.decisions[r].first.read_key, alone.decisions[r].first.read_key);
    EXPECT_EQ(pooled.decisions[r].second, alone.decisions[r].second);
  }
}

class JunctionSetFit : public ::testing::Test {
 protected:
  // Two groups; rows filed in the given order into the score shards.
  std::shared_ptr<JunctionGroupSet> fitted(const std::vector<ReadScore>& rows, bool trace) {
    // Stands in for the scoring phase: it files each row in the shard of its group, then sets the
    // mode and the scored count by hand before the fit runs. The trace path is copied from the
    // member, so a test must set it before calling this.
    auto set = make_junction_group_set(5, 2, {}, trace);
    set->trace_path = trace_path;
    set->chrom_ids["chr1"] = 0;
    set->groups = {two_site_group({5.0, 0.002}, {1, 0}), two_site_group({1.0, 1.0}, {0, 0})};
    set->groups[1].sites = {{5001, 6000}, {5003, 6000}};
    set->mode = kJunctionScore;
    for (const ReadScore& score : rows) set->read_scores[score.group % kJunctionShards].scores.push_back(score);
    set->introns_scored = rows.size();
    fit_junction_groups(*set, pool);
    return set;
  }
  WorkerPool pool{3};
  std::optional<std::string> trace_path;
};

TEST_F(JunctionSetFit, RowOrderDoesNotChangeTheFit) {
  const JunctionGroup group = two_site_group({5.0, 0.002}, {1, 0});
  // Rows of one read key and intron with different likelihoods, in both orders.
  std::vector<ReadScore> rows = {row(9, {-1.0f, -9.0f}, 1, group), row(9, {-9.0f, -1.0f}, 1, group),
                                 row(3, {-1.0f, -2.0f}, 0, group), row(9, {-5.0f, -5.0f}, 1, group)};
  for (ReadScore& score : rows) score.name = "read9";
  testing::internal::CaptureStderr();
  auto forward = fitted(rows, true);
  std::reverse(rows.begin(), rows.end());
  auto backward = fitted(rows, true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(forward->decisions, backward->decisions);
  // The second group of the set received no rows and leaves no entry.
  ASSERT_EQ(forward->group_fits.size(), 1u);
  EXPECT_EQ(forward->group_fits[0].weights, backward->group_fits[0].weights);
  EXPECT_EQ(forward->group_fits[0].reads_decided, backward->group_fits[0].reads_decided);
}

TEST_F(JunctionSetFit, DecisionsTraceAndLines) {
  ingest_test::ScratchDir dir;
  trace_path = dir.file("trace.tsv");
  const JunctionGroup group = two_site_group({5.0, 0.002}, {1, 0});
  // Both reads score site 0 higher by 7, so site 1 is dropped. Read b had its intron there and is
  // the one to move; read a is already at site 0.
  std::vector<ReadScore> rows = {row(2, {-1.0f, -8.0f}, 1, group), row(1, {-1.0f, -8.0f}, 0, group)};
  rows[0].name = "b";
  rows[1].name = "a";
  testing::internal::CaptureStderr();
  auto set = fitted(rows, true);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "[Quilvane] Junction groups fitted: 1 with reads, 2 read introns scored, 1 candidate sites dropped, 1 "
            "read introns to move\n");
  EXPECT_EQ(junction_phase(*set), kJunctionApply);
  // A read that stays gets an entry as well, so there are two decisions although one intron moves.
  // The key holds the read's original intron, and the value holds the site chosen for it.
  EXPECT_EQ(set->decisions.size(), 2u);
  EXPECT_EQ(set->decisions.at(DecisionKey{2, 1004, 3000}), (IntronSite{1001, 3000}));
  EXPECT_EQ(set->decisions.at(DecisionKey{1, 1001, 3000}), (IntronSite{1001, 3000}));
  std::ifstream file(*trace_path);
  std::stringstream text;
  text << file.rdbuf();
  // The rows come out a before b although b was filed first. The first and last columns keep the
  // read's original intron, so b shows 1004 next to its decided 1001-3000.
  EXPECT_EQ(text.str(),
            "read\tgroup\tfirst\tlast\tdecided\tcandidates\tweights\tpriors\tll\n"
            "a\t0\t1001\t3000\t1001-3000\t1001-3000,1004-3000\t1.0000,0.0000\t5.0000,0.0020\t-1.00,-8.00\n"
            "b\t0\t1004\t3000\t1001-3000\t1001-3000,1004-3000\t1.0000,0.0000\t5.0000,0.0020\t-1.00,-8.00\n");

  // An unwritable trace path only warns.
  trace_path = dir.file("missing/trace.tsv");
  testing::internal::CaptureStderr();
  set = fitted(rows, true);
  // Compares just the start of the output, since the fit's summary may follow. The decisions
  // checked next show that the fit completes without its trace.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[Quilvane] junction trace not written: No such file or "
                                                         "directory\n",
                                                         0),
            0u);
  EXPECT_EQ(set->decisions.size(), 2u);
}

}  // namespace
}  // namespace quilvane
