// The four read-hypergraph tables and their names.
#include <gtest/gtest.h>

#include "hyper_fixture.h"
#include "io/parquet_io.h"
#include "quant/hyper_core.h"
#include "test_support.h"

namespace {

using namespace quilvane;

// Only the last extension of the file name gives way to the companion suffix: a.b.c loses .c and
// keeps a.b. A dot in a directory, as in /d.x/fits, or at the start of the name, as in /d/.hidden,
// begins no extension, so those names are kept whole.
TEST(HyperTables, CompanionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"fits.parquet", "fits.classes.parquet"},
      {"fits", "fits.classes.parquet"},
      {"/d/result.tsv", "/d/result.classes.parquet"},
      {"/d.x/fits", "/d.x/fits.classes.parquet"},
      {"/d/.hidden", "/d/.hidden.classes.parquet"},
      {"a.b.c", "a.b.classes.parquet"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(companion_path(path, "classes.parquet"), expected) << path;
}

// Ranges are half-open and follow each other without a gap. With 300000 entries the first takes
// 262144 and the second the remaining 37856. Zero entries give no range, and exactly 262144 give
// one, with no empty range after it.
TEST(HyperTables, FitBatchesCutAtClassBoundaries) {
  const auto ranges = fit_batch_ranges(300000);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (std::pair<size_t, size_t>{0, 262144}));
  EXPECT_EQ(ranges[1], (std::pair<size_t, size_t>{262144, 300000}));
  EXPECT_EQ(ranges[1].second - ranges[1].first, 37856u);
  EXPECT_TRUE(fit_batch_ranges(0).empty());
  EXPECT_EQ(fit_batch_ranges(262144).size(), 1u);
}

TEST(HyperTables, WritesFourUncompressedTables) {
  hyper_fixture::RunDb run;
  run.model(7, true, {1000, 1200, 2000, 2200});
  run.model(8, true, {1000, 1200, 2000, 2300});
  run.read(7, true, 1000, 2200);
  run.read(8, true, 1000, 2200);
  run.read(8, true, 5000, 5100);  // fits nothing
  // The second argument holds a chain number for each read, in the order of the run.read calls:
  // the first two reads have chain 1, the intron from 1200 to 2000, and the third has 0, no
  // intron. Reordering the calls alone would pair reads with the wrong chains.
  const ReadChains chains = hyper_fixture::chains_of({{{1200, 2000}}}, {1, 1, 0});
  auto built = fit_read_classes(run.db, chains, {}, FitParams{});
  ASSERT_TRUE(built.ok());
  test_support::TempDir dir("hyper_tables");
  const std::string out = dir.file("fits.parquet");
  auto written = write_hyper_fits(built.value(), out, chains);
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(written.value(), 2u);

  struct Expected {
    std::string path;
    TableSchema schema;
    int64_t rows;
  };
  const Expected tables[] = {
      {out,
       {{"class", ColumnType::UInt32},
        {"model", ColumnType::Int64},
        {"shift", ColumnType::Int32},
        {"off5", ColumnType::Int32},
        {"off3", ColumnType::Int32}},
       2},
      {dir.file("fits.classes.parquet"),
       {{"class", ColumnType::UInt32},
        {"chrom", ColumnType::Utf8},
        {"plus", ColumnType::Boolean},
        {"n_introns", ColumnType::Int32},
        {"chain", ColumnType::UInt32},
        {"five", ColumnType::Int64},
        {"three", ColumnType::Int64},
        {"tail", ColumnType::Boolean},
        {"cap", ColumnType::Boolean},
        {"weight", ColumnType::Float64}},
       2},
      {dir.file("fits.reads.parquet"), {{"class", ColumnType::UInt32}}, 3},
      {dir.file("fits.models.parquet"),
       {{"model", ColumnType::Int64},
        {"gene", ColumnType::Int64},
        {"n_exons", ColumnType::Int32},
        {"length", ColumnType::Int64},
        {"reads", ColumnType::UInt32}},
       2},
  };
  for (const Expected& expected : tables) {
    auto table = read_parquet_table(expected.path);
    ASSERT_TRUE(table.ok()) << expected.path;
    EXPECT_EQ(table->schema(), expected.schema) << expected.path;
    EXPECT_EQ(table->num_rows(), expected.rows) << expected.path;
    auto info = inspect_parquet_file(expected.path);
    ASSERT_TRUE(info.ok());
    for (const std::string& codec : info->column_codecs) EXPECT_EQ(codec, "UNCOMPRESSED") << expected.path;
  }
  auto fits = read_parquet_table(out);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->columns[0].uint32s, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(fits->columns[1].int64s, (std::vector<int64_t>{7, 8}));
  // Both models share the reads' start and intron, so only the last offset tells them apart: model
  // 7 ends at 2200 with the reads, model 8 at 2300, 100 further on.
  EXPECT_EQ(fits->columns[4].int32s, (std::vector<int32_t>{0, 100}));
  auto reads = read_parquet_table(dir.file("fits.reads.parquet"));
  ASSERT_TRUE(reads.ok());
  // One row per read, in the order the reads were added. The two equal reads share class 0. The
  // read that fits no model still gets class 1, so the classes table has two rows although both
  // fits are of class 0.
  EXPECT_EQ(reads->columns[0].uint32s, (std::vector<uint32_t>{0, 0, 1}));

  // A table that cannot be created ends the writing with `Io`.
  auto failed = write_hyper_fits(built.value(), dir.file("missing/fits.parquet"), chains);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
}

}  // namespace
