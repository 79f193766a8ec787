// The shape every correction keeps: no exon or intron of no length.
#include <gtest/gtest.h>

#include <vector>

#include "core/intron_list.h"

using namespace quilvane;

TEST(IntronList, EveryExonAndIntronKeepsABase) {
  // A read over 101..300 with introns; the exons between hold 3, 1 or no base.
  struct Case {
    const char* what;
    std::vector<int64_t> introns;
    bool keeps;
  };
  const Case cases[] = {
      {"no intron", {}, true},
      {"a 3-base exon", {151, 200, 204, 250}, true},
      {"a 1-base exon", {151, 200, 202, 250}, true},
      {"an exon of no length", {151, 200, 201, 250}, false},
      {"sites moved past each other", {151, 200, 199, 250}, false},
      {"a 1-base intron", {151, 151}, true},
      {"an intron inside out", {151, 150}, false},
      {"a 1-base first exon", {102, 200}, true},
      {"no first exon", {101, 200}, false},
      {"a 1-base last exon", {151, 299}, true},
      {"no last exon", {151, 300}, false},
      {"an odd list", {151, 200, 204}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(introns_keep_exons(c.introns, 101, 300), c.keeps) << c.what;
    // Moving the last intron to where it stands in the case asks the same.
    if (c.introns.size() == 4) {
      const std::vector<int64_t> before{c.introns[0], c.introns[1], 260, 270};
      EXPECT_EQ(intron_move_keeps_exons(before, 1, c.introns[2], c.introns[3], 101, 300), c.keeps) << c.what;
    }
    if (c.introns.size() == 2) {
      const std::vector<int64_t> before{150, 160};
      EXPECT_EQ(intron_move_keeps_exons(before, 0, c.introns[0], c.introns[1], 101, 300), c.keeps) << c.what;
    }
  }
}
