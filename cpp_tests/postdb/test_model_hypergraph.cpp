/*
 * Turns flat lists of chain positions into exon intervals and feeds that result into the intron
 * step, so a pairing error can fail both expectations.
 */
#include <gtest/gtest.h>

#include <vector>

#include "postdb/model_hypergraph.h"

namespace {

using namespace quilvane;

TEST(ModelHypergraph, ChainsPairIntoSortedExonsAndIntrons) {
  struct Case {
    std::vector<int64_t> chain;
    std::vector<Interval> exons;
    std::vector<Interval> introns;
  };
  // Five positions leave 500 without a partner, so it is dropped; the reversed chain yields the
  // same ascending pairs as its forward form.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{7}, {}, {}},                                           // a lone position is no exon
      {{100, 200}, {{100, 200}}, {}},
      {{100, 200, 300, 400}, {{100, 200}, {300, 400}}, {{200, 300}}},
      {{400, 300, 200, 100}, {{100, 200}, {300, 400}}, {{200, 300}}},  // minus-strand order
      {{100, 200, 300, 400, 500}, {{100, 200}, {300, 400}}, {{200, 300}}},
      {{-50, -10, -200, -100}, {{-200, -100}, {-50, -10}}, {{-100, -50}}},
  };
  for (const Case& c : cases) {
    const std::vector<Interval> exons = pair_intervals(c.chain);
    EXPECT_EQ(exons, c.exons);
    EXPECT_EQ(model_introns(exons), c.introns);
  }
}

}  // namespace
