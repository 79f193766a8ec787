// Growing a set of transcript ids by another; the flat id map.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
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

// The flat map against an ordered map over ids that collide in the low bits,
// extreme values, repeats and growth from empty and from a reservation.
TEST(IdSets, FlatIdMapAgreesWithAnOrderedMap) {
  for (const size_t reserved : {size_t{0}, size_t{70000}}) {
    FlatIdMap<int64_t> flat;
    flat.reserve(reserved);
    std::map<int64_t, int64_t> expected;
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
      const int64_t id = i % 3 == 0 ? static_cast<int64_t>(random() % 5000) << 20 : static_cast<int64_t>(random());
      if (i % 2 == 0) {
        flat[id] += i;
        expected[id] += i;
      } else {
        EXPECT_EQ(flat.insert(id, i), expected.emplace(id, i).second);
      }
    }
    for (const int64_t id : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{0}}) {
      EXPECT_EQ(flat.insert(id, -1), expected.emplace(id, -1).second);
      EXPECT_FALSE(flat.insert(id, -2));
    }
    ASSERT_EQ(flat.size(), expected.size());
    for (const auto& [id, value] : expected) {
      ASSERT_NE(flat.find(id), nullptr) << id;
      EXPECT_EQ(*flat.find(id), value) << id;
    }
    EXPECT_FALSE(flat.contains(12345));
    size_t visited = 0;
    flat.for_each([&](int64_t id, int64_t value) {
      ++visited;
      EXPECT_EQ(expected.at(id), value);
    });
    EXPECT_EQ(visited, expected.size());
  }
}

}  // namespace
