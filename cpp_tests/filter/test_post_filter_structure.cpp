// The structure rules' pure helpers: the pruning verdict, the sub-path test
// with its tail fractions, and the one-edit comparison of two models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "filter/post_filter.h"

namespace {

using namespace quilvane;

TEST(JunctionPruning, DecisionTable) {
  // The threshold is about 0.515. A best value of log2(10/8), about 0.322, stays below it and is
  // kept, while log2(10/7) equals it and is pruned, so the comparison has to include equality.
  const double t = std::log2(1.0 / 0.7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double best;
    std::optional<double> runner_up;
    double threshold;
    const char* decision;
  };
  // Rows with a runner-up also need a lead of at least 0.5: 1.2 - 0.9 = 0.3 is a tie although 1.2
  // passes the threshold, while leads of 0.6 and 0.5 prune. NaN compares false with everything, so
  // a NaN threshold must end in "kept" and not fall through to "pruned".
  const std::vector<Case> cases = {
      {std::log2(10.0 / 7.0), std::nullopt, t, "pruned"},  // the same double as T
      {std::log2(10.0 / 8.0), std::nullopt, t, "kept"},
      {1.2, 0.9, t, "kept_tie"},
      {1.6, 1.0, t, "pruned"},
      {1.5, 1.0, t, "pruned"},  // a lead of exactly 0.5
      {1.0, std::nullopt, nan, "kept"},  // a negative ratio
      {1e300, std::nullopt, std::numeric_limits<double>::infinity(), "kept"},  // a ratio of 0
  };
  for (const Case& c : cases)
    EXPECT_STREQ(junction_prune_decision(c.best, c.runner_up, c.threshold), c.decision) << c.best;
}

TEST(SubPath, RunsTailsAndContainers) {
  const std::vector<int64_t> container = {1, 2, 3, 4};
  // Each pair is divisor first: 9 / 16 = 0.5625 for model 7, 8 / 16 = 0.5 for model 8, 3 / 4 =
  // 0.75 for model 9.
  IntMap<double> tails = build_tail_fractions({{7, {16, 9}}, {8, {16, 8}}, {9, {4, 3}}, {10, {0, 0}}});
  EXPECT_DOUBLE_EQ(tails.at(7), 0.5625);
  EXPECT_EQ(tails.at(10), 0.0);  // no reads: divided by 1
  struct Case {
    int64_t model;
    std::vector<int64_t> junctions;
    bool tail_evidence;
    int64_t container_id;
    bool sub_path;
  };
  // With tail evidence a model is spared once its fraction reaches 0.75 of the container's: 0.5625
  // is spared, 0.5 is not. A container with fraction 0 or without an entry spares nothing.
  const std::vector<Case> cases = {
      {7, {2, 3}, false, 9, true},
      {7, {1, 2, 3, 4}, false, 9, false},  // equal chains
      {7, {}, false, 9, false},
      {7, {2, 4}, false, 9, false},  // not contiguous
      {9, {2, 3}, false, 9, false},  // the model itself
      {7, {2, 3}, true, 9, false},  // 0.5625 is 0.75 × 0.75
      {8, {2, 3}, true, 9, true},
      {7, {3, 4}, true, 9, true},  // ends where the container ends
      {7, {2, 3}, true, 10, true},  // a container without tails
      {7, {2, 3}, true, 11, true},  // nor any entry
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_sub_path_of(c.model, c.junctions, c.tail_evidence, tails, c.container_id, container), c.sub_path)
        << c.model << " " << c.junctions.size() << " " << c.tail_evidence << " " << c.container_id;
}

TEST(OneEditSiblings, EditOfTwoModels) {
  const std::vector<Interval> parent = {{1000, 1200}, {2000, 2200}, {3000, 3300}};
  struct Case {
    std::vector<Interval> candidate;
    bool plus;
    std::optional<SiblingEdit> edit;
  };
  // Outer exon ends next to a lost intron may differ by 10 but not by 11. A shifted intron may
  // move by 20 but not by 21. First and last follow the strand, so the same candidate is FirstLost
  // on plus and LastLost on minus.
  const std::vector<Case> cases = {
      {{{2010, 2200}, {3000, 3300}}, true, SiblingEdit::FirstLost},
      {{{1990, 2200}, {3000, 3300}}, true, SiblingEdit::FirstLost},
      {{{2011, 2200}, {3000, 3300}}, true, std::nullopt},
      {{{2010, 2200}, {3000, 3300}}, false, SiblingEdit::LastLost},
      {{{1000, 1200}, {2000, 2210}}, true, SiblingEdit::LastLost},
      {{{1000, 1200}, {2000, 2211}}, false, std::nullopt},
      {{{1000, 1180}, {1980, 2200}, {3000, 3300}}, true, SiblingEdit::Shifted},
      {{{1000, 1179}, {1980, 2200}, {3000, 3300}}, true, std::nullopt},
      {{{800, 1200}, {2000, 2200}, {3000, 3500}}, true, std::nullopt},  // the same introns
      {{{1000, 1200}, {2000, 2200}, {3000, 3100}, {3200, 3300}}, true, SiblingEdit::ExtraIntron},
      {{{1000, 1200}, {1500, 1600}, {2000, 2200}, {3000, 3300}}, true, std::nullopt},  // exon inside an intron
      {{{2000, 2200}}, true, std::nullopt},  // two introns fewer
  };
  for (const Case& c : cases) {
    const SiblingMatch match = sibling_edit(ModelExons{c.plus, c.candidate}, ModelExons{c.plus, parent});
    EXPECT_EQ(match.edit, c.edit) << c.candidate.front().first << " " << c.candidate.size();
  }
  const SiblingMatch extra =
      sibling_edit(ModelExons{true, {{1000, 1200}, {2000, 2200}, {3000, 3100}, {3200, 3300}}}, ModelExons{true, parent});
  // The extra intron is reported by the end of the exon before it and the start of the exon after
  // it.
  EXPECT_EQ(extra.extra, (Interval{3100, 3200}));

  // The limit for a skipped microexon lies between these two parents: end minus start is 29 here
  // and still counts, 30 in `wide` does not.
  const std::vector<Interval> micro = {{1000, 1200}, {2000, 2029}, {3000, 3300}};
  const std::vector<Interval> skip = {{1000, 1200}, {3000, 3300}};
  EXPECT_EQ(sibling_edit(ModelExons{true, skip}, ModelExons{true, micro}).edit, SiblingEdit::MicroexonSkip);
  const std::vector<Interval> wide = {{1000, 1200}, {2000, 2030}, {3000, 3300}};
  EXPECT_EQ(sibling_edit(ModelExons{true, skip}, ModelExons{true, wide}).edit, std::nullopt);
}

}  // namespace
