// The gene order and the test ranking of the segment-hypergraph step.
#include <gtest/gtest.h>

#include <cmath>

#include "coordination/hypergraph.h"

namespace {

using namespace quilvane;

// Checks two orderings that return positions in the input rather than the values themselves: gene
// ids by ascending value, and tests by p-value with ties kept in input order.
TEST(HypergraphOrders, GenesAscending) {
  const std::vector<int64_t> ids = {7, -3, 12, 0};
  // -3 sits at position 1, 0 at 3, 7 at 0 and 12 at 2.
  EXPECT_EQ(gene_visit_order(ids), (std::vector<size_t>{1, 3, 0, 2}));
  EXPECT_TRUE(gene_visit_order({}).empty());
}

TEST(HypergraphOrders, RankingIsStable) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> p_values;
    std::vector<size_t> ranking;
  };
  const Case cases[] = {
      {"one test has rank 1", {0.3}, {0}},
      {"equal p-values keep their order", {0.5, 0.01, 0.5, 0.01}, {1, 3, 0, 2}},
      {"NaN last, in row order", {nan, 0.2, nan, 0.1}, {3, 1, 0, 2}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rank_tests_by_p_value(c.p_values), c.ranking) << c.name;
}

}  // namespace
