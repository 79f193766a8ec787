// The run's sets of written annotation-row keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/annotation_engine.h"

namespace {

using namespace quilvane;

// The run's set of written annotation-row keys: each key once, through many
// doublings of its table, with the fields' boundaries and the id telling
// keys apart.
TEST(RunTables, AnnotationKeySetHoldsEachKeyOnce) {
  AnnotationKeySet keys;
  constexpr int64_t kKeys = 20000;
  for (int64_t id = 0; id < kKeys; ++id) {
    EXPECT_TRUE(keys.insert(id, "ISM_to_IDs", std::to_string(id * 7)));
    EXPECT_TRUE(keys.insert(id, "FSM_transcript", "TRUE"));
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(2 * kKeys));
  for (int64_t id = 0; id < kKeys; ++id) {
    EXPECT_FALSE(keys.insert(id, "ISM_to_IDs", std::to_string(id * 7)));
    EXPECT_FALSE(keys.insert(id, "FSM_transcript", "TRUE"));
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(2 * kKeys));

  AnnotationKeySet small;
  EXPECT_TRUE(small.insert(1, "ab", "c"));
  EXPECT_TRUE(small.insert(1, "a", "bc"));
  EXPECT_TRUE(small.insert(-1, "ab", "c"));
  EXPECT_TRUE(small.insert(1, "ab", ""));
  EXPECT_TRUE(small.insert(1, "", "ab"));
  EXPECT_FALSE(small.insert(1, "a", "bc"));
  EXPECT_EQ(small.size(), 5u);
}

// The run's written keys, told apart shard by shard on the pool: of several
// rows with one key the first is new, within a call and across calls, and
// the flags follow row order whatever shard a key falls in.
TEST(RunTables, WrittenKeySetFlagsTheFirstRowOfEachKey) {
  auto text = [](std::string value) { return std::make_shared<const std::string>(std::move(value)); };
  auto row = [&](int64_t id, std::string attribute, std::string value) {
    AnnotationRow out;
    out.id = id;
    out.attribute = text(std::move(attribute));
    out.value = text(std::move(value));
    return out;
  };
  WrittenKeySet keys;
  std::vector<AnnotationRow> first;
  std::vector<uint8_t> expected;
  for (int64_t id = 0; id < 30000; ++id) {
    first.push_back(row(id, "gene_name", "G" + std::to_string(id % 1000)));
    expected.push_back(1);
    if (id % 4 == 0) {  // the same key again later in the call
      first.push_back(row(id, "gene_name", "G" + std::to_string(id % 1000)));
      expected.push_back(0);
    }
  }
  first.push_back(row(5, "gene", ""));
  expected.push_back(1);
  first.push_back(row(5, "", "gene"));
  expected.push_back(1);
  EXPECT_EQ(keys.insert_rows(first), expected);
  EXPECT_EQ(keys.size(), 30002u);

  const std::vector<AnnotationRow> second = {row(7, "gene_name", "G7"), row(30000, "gene_name", "G0"),
                                             row(30000, "gene_name", "G0"), row(5, "", "gene")};
  EXPECT_EQ(keys.insert_rows(second), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(keys.size(), 30003u);
  EXPECT_TRUE(keys.insert_rows({}).empty());
}

}  // namespace
