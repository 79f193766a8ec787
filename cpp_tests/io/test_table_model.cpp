// The table model: appenders, validity.
#include <gtest/gtest.h>

#include "io/model_tables.h"
#include "io/table_model.h"

using namespace quilvane;

// ---------------------------------------------------------------------------
// Table model
// ---------------------------------------------------------------------------

TEST(TableModel, AppendersAndValidity) {
  TableColumn names("name", ColumnType::Utf8, true);
  names.append_string("a");
  names.append_null();
  // An empty string is a value, not a null, so row 2 stays valid while row 1 does not.
  names.append_string("");
  EXPECT_EQ(names.length(), 3u);
  EXPECT_TRUE(names.is_valid(0));
  EXPECT_TRUE(names.is_null(1));
  EXPECT_TRUE(names.is_valid(2));
  EXPECT_TRUE(names.has_nulls());

  TableColumn lists("l", ColumnType::ListInt64);
  EXPECT_EQ(lists.length(), 0u);
  lists.append_list(std::vector<int64_t>{1, 2});
  // An empty list still takes a row: the 7 appended after it must be found at index 2, not 1.
  lists.append_list(std::vector<int64_t>{});
  lists.append_list(std::vector<int64_t>{7});
  ASSERT_EQ(lists.length(), 3u);
  EXPECT_EQ(lists.list_at(0).size(), 2u);
  EXPECT_EQ(lists.list_at(1).size(), 0u);
  EXPECT_EQ(lists.list_at(2)[0], 7);
  EXPECT_FALSE(lists.has_nulls());

  Table a(genes_schema());
  EXPECT_EQ(a.num_columns(), 6u);
  EXPECT_EQ(a.num_rows(), 0);
  EXPECT_EQ(a.schema(), genes_schema());
  EXPECT_NE(a.find("strand"), nullptr);
  // An unknown name gives a null pointer instead of an error, so a caller must test the result
  // before using it.
  EXPECT_EQ(a.find("nothing"), nullptr);
}
