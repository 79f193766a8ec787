// end_variants.parquet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_fixture.h"
#include "io/end_variants.h"
#include "io/parquet_io.h"

namespace {

using namespace quilvane;
using index_fixture::TempDir;

// Writes end variants out of order, reads the file back through this helper and checks the schema,
// the row order and the column codecs. A failed read is reported here with its error text and
// yields an empty Table.
Table read_all(const std::string& path) {
  Result<Table> table = read_parquet_table(path);
  EXPECT_TRUE(table.ok()) << (table.ok() ? "" : format_core_error(table.error()));
  return table.ok() ? std::move(table).value() : Table{};
}

TEST(RunTables, EndVariantsSortedAndUncompressed) {
  TempDir dir;
  const std::vector<EndVariant> rows = {{12, 5, true}, {10, 7, false}, {10, 7, true}, {10, 3, true}, {10, 3, true}};
  ASSERT_TRUE(write_end_variants(dir.file("end_variants.parquet"), rows).ok());
  const Table table = read_all(dir.file("end_variants.parquet"));
  EXPECT_EQ(table.schema(), end_variants_schema());
  // Rows sort by the first column, then the second, then with true ahead of false: {10, 7, false}
  // goes in before {10, 7, true} and comes out after it. The repeated {10, 3, true} is kept twice.
  EXPECT_EQ(table[0].int64s, (std::vector<int64_t>{10, 10, 10, 10, 12}));
  EXPECT_EQ(table[1].int64s, (std::vector<int64_t>{3, 3, 7, 7, 5}));
  EXPECT_EQ(table[2].bools, (std::vector<uint8_t>{1, 1, 0, 1, 1}));
  Result<ParquetFileInfo> info = inspect_parquet_file(dir.file("end_variants.parquet"));
  ASSERT_TRUE(info.ok());
  for (const std::string& codec : info->column_codecs) EXPECT_EQ(codec, "UNCOMPRESSED");

  ASSERT_TRUE(write_end_variants(dir.file("empty.parquet"), {}).ok());
  EXPECT_EQ(read_all(dir.file("empty.parquet")).num_rows(), 0);
}

}  // namespace
