// The segment hypergraph: segments, units and alternative units per gene,
// read hyperedges; and the pieces of the coordination test (log factorials,
// the exact test's edge cases, q-values, number texts).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "coordination/hypergraph.h"
#include "hyper_fixture.h"

namespace {

using namespace quilvane;
using Exons = std::vector<std::pair<int64_t, int64_t>>;

// Builds small run databases by hand, turns them into a segment hypergraph and compares segments,
// units, blocks, alternative units and read hyperedges with fixed expectations; the later tests
// call the statistics helpers directly. Gene wraps the fixture's database: model and read add to
// it, and build installs the dataset list and runs the graph builder over the chosen model ids.
// The graph reflects the database at the moment of the build, so models, reads and deliberate
// damage to the tables must come first.
struct Gene {
  hyper_fixture::RunDb run;

  // A model of gene 7 with its exons in genomic order, chained in
  // transcription order.
  void model(int64_t id, bool plus, const Exons& exons, int64_t gene = 7) {
    std::vector<int64_t> chain;
    for (const auto& [lo, hi] : exons) {
      chain.push_back(plus ? lo : hi);
      chain.push_back(plus ? hi : lo);
    }
    if (!plus) {  // minus chains run from the highest exon down
      std::vector<int64_t> reversed;
      // The test i >= 2 keeps the unsigned i - 2 from wrapping below zero and skips the loop for
      // an empty chain.
      for (size_t i = chain.size(); i >= 2; i -= 2) {
        reversed.push_back(chain[i - 1]);
        reversed.push_back(chain[i - 2]);
      }
      chain = reversed;
    }
    run.model(id, plus, chain);
    // Relies on the fixture having just appended this model's transcript, so it must directly
    // follow run.model.
    run.db.transcripts.back().gene_id = gene;
  }
  void read(int64_t transcript, bool plus, int64_t start, int64_t end, const char* dataset = "d1", int64_t gene = 7) {
    PostObservedRead& r = run.read(transcript, plus, start, end);
    r.gene_id = gene;
    r.dataset = intern_text(run.db.observed_texts, dataset);
  }
  SegmentHypergraph build(std::vector<int64_t> ids, std::vector<std::string> datasets = {"d1", "d2"}) {
    // The order of this list fixes the columns of every hyperedge's counts: with the default,
    // counts[0] is d1 and counts[1] is d2.
    run.db.datasets = std::move(datasets);
    return build_segment_hypergraph(run.db, ids);
  }
};

std::vector<Interval> unit_spans(const GeneSegments& gene) {
  std::vector<Interval> spans;
  for (const SegmentUnit& unit : gene.units) spans.emplace_back(unit.start, unit.end);
  return spans;
}

// Positions 199 and 200 touch, so both exons fall in block 0, yet they belong to different models
// and therefore stay separate segments. Neither is alternative, although each model lacks one of
// them.
TEST(SegmentHypergraph, AbuttingExonsAreTwoUnitsOfOneBlock) {
  Gene g;
  g.model(1, true, {{100, 199}});
  g.model(2, true, {{200, 300}});
  const SegmentHypergraph graph = g.build({1, 2});
  const GeneSegments& gene = graph.genes.at(7);
  EXPECT_EQ(gene.segments, (std::vector<Interval>{{100, 199}, {200, 300}}));
  // An ASSERT, because the next lines index units[0] and units[1].
  ASSERT_EQ(gene.units.size(), 2u);
  EXPECT_EQ(gene.units[0].block, 0);
  EXPECT_EQ(gene.units[1].block, 0);
  EXPECT_TRUE(gene.alternative.empty());
  EXPECT_EQ(gene.model_segments.at(1), (std::vector<uint32_t>{0}));
  EXPECT_EQ(gene.model_segments.at(2), (std::vector<uint32_t>{1}));
}

// Model 2 joins 200 to 500 directly where model 1 includes [300,400], so that unit is alternative.
// [0,50] and [601,650] occur in model 3 alone, but at its outer ends, where no other model skips
// over them.
TEST(SegmentHypergraph, CassetteExonIsAlternativeExtraFirstExonIsNot) {
  Gene g;
  g.model(1, true, {{100, 200}, {300, 400}, {500, 600}});
  g.model(2, true, {{100, 200}, {500, 600}});
  g.model(3, true, {{0, 50}, {100, 200}, {500, 650}});
  // The ids are given out of order and the units still come out by position. The result is a copy,
  // since a reference into the temporary graph would dangle after this statement.
  const GeneSegments gene = g.build({3, 1, 2}).genes.at(7);
  // [500,600] and [601,650] differ in pattern: two units of one block.
  EXPECT_EQ(unit_spans(gene), (std::vector<Interval>{{0, 50}, {100, 200}, {300, 400}, {500, 600}, {601, 650}}));
  EXPECT_EQ(gene.units[3].block, gene.units[4].block);
  // Gaps separate the blocks: [0,50] is 0, [100,200] is 1, [300,400] is 2, and the touching units
  // from 500 to 650 share 3.
  EXPECT_EQ(gene.units[2].block, 2);
  EXPECT_EQ(gene.alternative, (std::vector<uint32_t>{2}));
  // An exon starts at 500 in all three models, while 601 only continues model 3's exon. Both units
  // end an exon: 600 in models 1 and 2, 650 in model 3.
  EXPECT_TRUE(gene.starts_exon[3]);
  EXPECT_FALSE(gene.starts_exon[4]);
  EXPECT_TRUE(gene.ends_exon[3]);
  EXPECT_TRUE(gene.ends_exon[4]);
}

TEST(SegmentHypergraph, IdenticalModelsHaveNoAlternative) {
  Gene g;
  g.model(1, true, {{100, 200}, {500, 600}});
  g.model(2, true, {{100, 200}, {500, 600}});
  const GeneSegments gene = g.build({1, 2}).genes.at(7);
  EXPECT_EQ(unit_spans(gene), (std::vector<Interval>{{100, 200}, {500, 600}}));
  // The intron between 200 and 500 puts the second unit in a new block.
  EXPECT_EQ(gene.units[1].block, 1);
  EXPECT_TRUE(gene.alternative.empty());
}

// Negation turns [500,600] into [-600,-500], so ascending order runs from 5' to 3' on this strand
// too and the highest exon becomes segment 0.
TEST(SegmentHypergraph, MinusStrandIsNegatedAndNumberedFromFivePrime) {
  Gene g;
  g.model(1, false, {{100, 200}, {300, 400}, {500, 600}});
  g.model(2, false, {{100, 200}, {500, 600}});
  // A minus read starts at its higher coordinate. Negated, it covers -590 to -350, which overlaps
  // segments 0 and 1 and stops before segment 2 at -200.
  g.read(1, false, 590, 350);
  const SegmentHypergraph graph = g.build({1, 2});
  const GeneSegments& gene = graph.genes.at(7);
  EXPECT_FALSE(gene.plus);
  EXPECT_EQ(gene.segments, (std::vector<Interval>{{-600, -500}, {-400, -300}, {-200, -100}}));
  EXPECT_EQ(gene.alternative, (std::vector<uint32_t>{1}));
  ASSERT_EQ(graph.hyperedges.size(), 1u);
  EXPECT_EQ(graph.hyperedges[0].segments, (std::vector<uint32_t>{0, 1}));
}

TEST(SegmentHypergraph, ReadsBecomeHyperedges) {
  Gene g;
  g.model(1, true, {{100, 200}, {300, 400}, {500, 600}});
  g.model(2, true, {{100, 200}, {500, 600}});
  g.model(3, true, {{100, 200}, {500, 600}});  // not selected
  g.read(1, true, 110, 590);              // whole model 1
  g.read(1, true, 110, 590, "d2");        // same hyperedge, other dataset
  g.read(1, true, 210, 290);              // inside an intron: nothing
  // Position 350 lies inside segment 1, and a partly covered segment counts, so this gives {1, 2}.
  g.read(1, true, 350, 590);              // the 3' half
  // The span also runs over [300,400], but model 2 has no such exon, so the read's own model
  // limits the hyperedge to {0, 2}.
  g.read(2, true, 150, 550);              // skips the cassette
  g.read(1, true, 150, 250);              // first segment only ...
  g.read(2, true, 150, 250);              // ... shared with model 2
  g.read(3, true, 110, 590);              // unselected model
  g.read(1, true, 110, 590, "d9");        // unknown dataset
  g.read(1, true, 110, 590, "d1", 8);     // credited to another gene
  const SegmentHypergraph graph = g.build({1, 2});
  struct Expected {
    std::vector<uint32_t> segments;
    std::vector<double> counts;
  };
  // Hyperedges are ordered by comparing segment lists element by element, hence {0, 1, 2} before
  // {0, 2}. The counts of {0} are {2, 0} because the reads of models 1 and 2 add up in d1.
  const std::vector<Expected> expected = {
      {{0}, {2, 0}}, {{0, 1, 2}, {1, 1}}, {{0, 2}, {1, 0}}, {{1, 2}, {1, 0}}};
  ASSERT_EQ(graph.hyperedges.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(graph.hyperedges[i].gene, 7);
    EXPECT_EQ(graph.hyperedges[i].segments, expected[i].segments) << i;
    EXPECT_EQ(graph.hyperedges[i].counts, expected[i].counts) << i;
  }
}

TEST(SegmentHypergraph, UnplacedModelsContributeNothing) {
  Gene g;
  g.model(1, true, {{100, 200}, {500, 600}});
  g.model(2, true, {{100, 200}, {500, 600}});
  // edges.back() is model 2's edge only until another model is added, so this change has to stay
  // between the two model calls.
  g.run.db.edges.back().edge_id = 99;  // model 2's first exon edge is unknown
  g.model(3, true, {{100, 200}, {500, 600}});
  g.run.db.model_chains.erase(3);      // model 3 has no chain (and no edge path)
  g.read(1, true, 110, 590);
  g.read(2, true, 110, 590);
  g.read(3, true, 110, 590);
  // Id 42 names no model at all and is skipped like the two damaged ones.
  const SegmentHypergraph none = g.build({2, 3, 42});
  EXPECT_TRUE(none.genes.empty());
  EXPECT_TRUE(none.hyperedges.empty());
  // Adding model 1 makes gene 7 appear, but with segments for that model alone; the reads on
  // models 2 and 3 still add nothing to the count.
  const SegmentHypergraph one = g.build({1, 2, 3});
  EXPECT_EQ(one.genes.at(7).model_segments.size(), 1u);
  ASSERT_EQ(one.hyperedges.size(), 1u);
  EXPECT_EQ(one.hyperedges[0].counts, (std::vector<double>{1, 0}));
}

TEST(SegmentHypergraph, OddLastChainPositionIsNoExon) {
  Gene g;
  // Calls the fixture directly because Gene::model pushes positions in pairs. The fifth position,
  // 900, has no partner and forms no segment.
  g.run.model(1, true, {100, 200, 500, 600, 900});
  g.run.db.transcripts.back().gene_id = 7;
  const GeneSegments gene = g.build({1}).genes.at(7);
  EXPECT_EQ(gene.segments, (std::vector<Interval>{{100, 200}, {500, 600}}));
}

// ---------------------------------------------------------------------------

TEST(CoordinationTest, LogFactorialOnBothSidesOf256) {
  // The sum is compared exactly below, so log_factorial must add the same terms in the same
  // ascending order; another order can round differently in the last bits.
  double sum = 0;
  for (uint64_t n = 1; n < 256; ++n) sum += std::log(static_cast<double>(n));
  EXPECT_EQ(log_factorial(0), 0.0);
  EXPECT_EQ(log_factorial(1), 0.0);
  EXPECT_EQ(log_factorial(255), sum);
  for (const uint64_t n : {5ull, 255ull, 256ull, 257ull, 1000ull, 123456789ull}) {
    // lgamma(n + 1) is the natural logarithm of n!, and the tolerance scales with it since the
    // values grow large.
    const double expected = std::lgamma(static_cast<double>(n) + 1.0);
    EXPECT_NEAR(log_factorial(n), expected, 1e-12 * expected) << n;
  }
  // The series at 256 continues the exact sum.
  EXPECT_NEAR(log_factorial(256) - log_factorial(255), std::log(256.0), 1e-10);
}

TEST(CoordinationTest, ExactTestCases) {
  struct Case {
    const char* name;
    double w, x, y, z;
    double p;
  };
  // The extreme table 10, 0, 0, 10 and its mirror image each have probability 1/184756, together
  // 1.0825e-5, so both tails count. The halves become 1, 9, 11, 3, the skewed table again;
  // rounding to even would give 0, 8, 10, 2.
  const Case cases[] = {
      {"empty table", 0, 0, 0, 0, 1.0},
      {"at the mode", 5, 5, 5, 5, 1.0},
      {"skewed", 1, 9, 11, 3, 0.0027594561852200836},
      {"one-sided extreme", 10, 0, 0, 10, 1.0825088224469026e-05},
      {"halves round away from zero", 0.5, 8.5, 10.5, 2.5, 0.0027594561852200836},
  };
  for (const Case& c : cases) {
    Result<double> p = exact_test_p_value(c.w, c.x, c.y, c.z);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_NEAR(p.value(), c.p, 1e-9 * std::max(1.0, c.p)) << c.name;
  }
  // So small a p-value is only bounded: rounding must neither push it below zero nor leave a
  // residue above 1e-100.
  Result<double> big = exact_test_p_value(300, 20, 15, 280);
  ASSERT_TRUE(big.ok());
  EXPECT_GE(big.value(), 0.0);
  EXPECT_LT(big.value(), 1e-100);
}

TEST(CoordinationTest, MarginsThatDoNotFitFailWithoutAborting) {
  // 1e19 fits in 64 unsigned bits, whose limit is about 1.8e19, but two of them sum to 2e19 and do
  // not. 1e30 is too large even as a single cell.
  const double huge = 1e19;
  for (const auto& cells : {std::array<double, 4>{huge, huge, 1, 1}, std::array<double, 4>{1, 1, huge, huge},
                            std::array<double, 4>{1e30, 0, 1, 0}}) {
    Result<double> p = exact_test_p_value(cells[0], cells[1], cells[2], cells[3]);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, ErrorKind::DatabaseIntegrity);
  }
}

TEST(CoordinationTest, QValuesByRank) {
  std::vector<CoordinationTest> tests(4);
  const double p[] = {0.001, 0.2, 0.03, 0.03};
  for (size_t i = 0; i < tests.size(); ++i) tests[i].p_value = p[i];
  assign_q_values(tests);
  // ranks: 0.001 (1), 0.03 (2, 3 in test order), 0.2 (4)
  const double expected[] = {0.004, 0.2, 0.04, 0.04};
  for (size_t i = 0; i < tests.size(); ++i) EXPECT_DOUBLE_EQ(tests[i].q_value, expected[i]) << i;
}

TEST(CoordinationTest, NumberTexts) {
  // Three digits follow the point, rounded (1.23456 becomes 1.235), and the exponent has neither a
  // plus sign nor padding.
  const std::pair<double, const char*> scientific[] = {
      {0.0025, "2.500e-3"}, {1.0, "1.000e0"},   {-12.04, "-1.204e1"}, {0.0, "0.000e0"},
      {1e-300, "1.000e-300"}, {123456.0, "1.235e5"}, {std::nan(""), "NaN"}};
  for (const auto& [value, text] : scientific) EXPECT_EQ(scientific_text(value), text) << text;
  // Whole numbers drop the decimal point, and even 1e21 is written out without an exponent.
  const std::pair<double, const char*> shortest[] = {{12.0, "12"}, {2.5, "2.5"}, {0.0, "0"}, {0.1, "0.1"},
                                                     {1e21, "1000000000000000000000"}};
  for (const auto& [value, text] : shortest) EXPECT_EQ(shortest_decimal_text(value), text) << text;
}

}  // namespace
