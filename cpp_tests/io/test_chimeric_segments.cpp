// chimeric_segments.parquet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_fixture.h"
#include "io/chimeric_segments.h"
#include "io/parquet_io.h"

namespace {

using namespace quilvane;
using index_fixture::TempDir;

// Writes two segments to a Parquet file, reads the file back and checks selected columns by name,
// row order included. The two segments differ in introns, flags and mapping quality, so a column
// filled from the wrong field shows up. A second write, of no segments, must still leave a
// readable file with its columns.
TEST(RunOwnTables, ChimericSegments) {
  TempDir dir;
  ChimericSegment spliced{"r1", "ds", "chr1", {101, 200, 301, 400}, 51, 500, 0, 350, 400, 0, 0, false, false, false, false, 60};
  ChimericSegment reverse{"r1", "ds", "chr2", {}, 1000, 1100, 300, 400, 400, 0, 0, true, true, false, false, 7};
  Result<uint64_t> written = write_chimeric_segments(dir.file("c.parquet"), std::vector{spliced, reverse});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 2u);
  Result<Table> table = read_parquet_table(dir.file("c.parquet"));
  ASSERT_TRUE(table.ok());
  // The intron coordinates become one comma-joined string; a segment without introns gives an
  // empty string.
  EXPECT_EQ(table->find("introns")->strings, (std::vector<std::string>{"101,200,301,400", ""}));
  EXPECT_EQ(table->find("reverse")->bools, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(table->find("supplementary")->bools, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(table->find("mapq")->int32s, (std::vector<int32_t>{60, 7}));
  EXPECT_EQ(table->find("query_start")->int32s, (std::vector<int32_t>{0, 300}));
  Result<uint64_t> none = write_chimeric_segments(dir.file("none.parquet"), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);
  Result<Table> empty = read_parquet_table(dir.file("none.parquet"));
  ASSERT_TRUE(empty.ok());
  // The table has 12 columns, fewer than the 16 values each segment is built from.
  EXPECT_EQ(empty->num_columns(), 12u);
  EXPECT_EQ(empty->num_rows(), 0);
}

}  // namespace
