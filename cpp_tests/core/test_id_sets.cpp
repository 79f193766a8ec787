// Growing a set of transcript ids by another; the flat id map; the renumbering
// map; keyed lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <unordered_set>

#include "core/dense_id_map.h"
#include "core/hash_maps.h"
#include "core/keyed_lists.h"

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

// The renumbering map against a node map: ids inside the array's range, below
// and above it, at the ends of the 64-bit range, repeats (the first value
// stays), the array's own "no entry" value as a final id, a range reserved
// after entries were added, and ranges too sparse (or too wide) for an array.
TEST(IdSets, RenumberingAgreesWithANodeMap) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t first, last;
    size_t expected;
  };
  for (const Case& range : {Case{1000, 1999, 1000}, Case{1000, 1999, 100}, Case{kMin, kMax, 5}, Case{-5, 5, 11},
                            Case{10, 5, 3}}) {
    DenseIdMap map;
    IdMap expected;
    EXPECT_EQ(map.emplace(1500, 7), expected.emplace(1500, 7).second);  // before the reservation
    map.reserve_range(range.first, range.last, range.expected);
    std::mt19937_64 random(11);
    for (int i = 0; i < 3000; ++i) {
      const int64_t id = i % 4 == 0 ? static_cast<int64_t>(random()) : 900 + static_cast<int64_t>(random() % 1300);
      const int64_t value = i % 5 == 0 ? kMin : static_cast<int64_t>(random());
      EXPECT_EQ(map.emplace(id, value), expected.emplace(id, value).second) << id;
    }
    for (const int64_t id : {kMin, kMax, int64_t{0}, int64_t{-5}, int64_t{5}}) {
      EXPECT_EQ(map.emplace(id, id / 2), expected.emplace(id, id / 2).second) << id;
      EXPECT_FALSE(map.emplace(id, 1)) << id;
    }
    ASSERT_EQ(map.size(), expected.size());
    EXPECT_EQ(map.to_map(), expected);
    for (const auto& [id, value] : expected) {
      ASSERT_NE(map.find(id), nullptr) << id;
      EXPECT_EQ(map_id(map, id), value) << id;
    }
    for (const int64_t id : {int64_t{899}, int64_t{2200}, int64_t{-6}})
      if (expected.count(id) == 0) EXPECT_EQ(map_id(map, id), id);
  }
}

TEST(KeyedLists, ListsKeepTheirFirstOrderWithoutRepeats) {
  KeyedLists lists;
  for (const auto& [key, value] : std::vector<std::pair<int64_t, int64_t>>{
           {50, 7}, {-3, 1}, {50, 2}, {9, 4}, {50, 7}, {-3, 1}, {50, 9}, {9, 3}})
    lists.add(key, value);
  lists.seal();
  auto list = [&](int64_t key) {
    const std::span<const int64_t> values = lists.find(key);
    return std::vector<int64_t>(values.begin(), values.end());
  };
  EXPECT_EQ(list(50), (std::vector<int64_t>{7, 2, 9}));
  EXPECT_EQ(list(-3), (std::vector<int64_t>{1}));
  EXPECT_EQ(list(9), (std::vector<int64_t>{4, 3}));
  EXPECT_TRUE(list(10).empty());
  EXPECT_TRUE(list(51).empty());
  EXPECT_TRUE(list(-4).empty());
  EXPECT_EQ(lists.value_count(), 6u);
  EXPECT_TRUE(lists.contains(50, 9));
  EXPECT_FALSE(lists.contains(9, 7));

  KeyedLists none;
  none.seal();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.find(0).empty());
}

}  // namespace
