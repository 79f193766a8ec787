// Growing a set of transcript ids by another.
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/hash_maps.h"

namespace {

using namespace quilvane;

TEST(IdSets, ExtendAddsEverySourceId) {
  std::unordered_set<int64_t, IntHash> target = {1, -4};
  extend_id_set(target, {-4, 7, INT64_MIN});
  EXPECT_EQ(target, (std::unordered_set<int64_t, IntHash>{1, -4, 7, INT64_MIN}));
  extend_id_set(target, {});
  EXPECT_EQ(target.size(), 4u);
}

}  // namespace
