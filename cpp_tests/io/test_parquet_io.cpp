// The Parquet writers and readers: writer settings, the one-shot and streamed
// writers, the readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "io/annotation_rows.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"
#include "table_test_support.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
using test_support::expect_ok;
using test_support::int_table;
using test_support::must;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Writer settings and the one-shot writer
// ---------------------------------------------------------------------------

TEST(ParquetWriter, ZeroRowTableIsAValidFile) {
  TempDir dir;
  const std::string path = dir.file("empty.parquet");
  // No row is appended, so the file's schema has to come from the Table itself; the checks below
  // read it back from the file in two ways.
  expect_ok(write_batch_to_parquet(path, Table(hyperedges_schema())));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 0);
  EXPECT_EQ(info.metadata_keys, std::vector<std::string>{"ARROW:schema"});
  EXPECT_EQ(must(read_parquet_schema(path)), hyperedges_schema());
  // An empty file gives an empty list rather than one zero-row batch, so a caller that needs the
  // schema can't take it from the first batch.
  EXPECT_TRUE(must(read_parquet_batches(path)).empty());
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back.num_rows(), 0);
  EXPECT_EQ(back.schema(), hyperedges_schema());
}

TEST(ParquetWriter, StandardSettingsInTheFooter) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  // Columns are filled by position, so these indexes depend on the order in hyperedges_schema(): 0
  // to 4 hold scalars, 5 to 7 hold lists. Reordering the schema breaks the fill and the leaf
  // checks below.
  Table table(hyperedges_schema());
  for (int i = 0; i < 3000; ++i) {
    table[0].append(i);
    table[1].append(i / 3);
    table[2].append_string("chr1");
    table[3].append_string(i % 2 ? "-" : "+");
    table[4].append_int32(1);
    table[5].append_list(std::vector<int64_t>{i, i + 1});
    table[6].append_list(std::vector<int64_t>{100 * i, 100 * i + 50});
    table[7].append_list(std::vector<int64_t>{i});
  }
  expect_ok(write_batch_to_parquet(path, table));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 3000);
  EXPECT_EQ(info.row_group_rows, std::vector<int64_t>{3000});
  // The comparison is exact: any further key the writer puts in the footer metadata fails here and
  // in the zero-row test.
  EXPECT_EQ(info.metadata_keys, std::vector<std::string>{"ARROW:schema"});
  EXPECT_EQ(info.data_page_version, 1);
  EXPECT_TRUE(info.statistics_present);
  EXPECT_TRUE(info.has_page_index);
  EXPECT_NE(info.created_by.find("parquet-cpp"), std::string::npos) << info.created_by;
  // ASSERT rather than EXPECT, because the lines below index into the leaves. Five scalars and
  // three lists give eight, since a list of integers has a single leaf.
  ASSERT_EQ(info.leaf_paths.size(), 8u);
  EXPECT_EQ(info.leaf_paths[5], "vertices.list.item");
  EXPECT_EQ(info.leaf_paths[6], "positions.list.item");
  EXPECT_EQ(info.leaf_paths[7], "edges.list.item");
  for (size_t c = 0; c < 5; ++c) EXPECT_TRUE(info.leaf_required[c]) << c;
  EXPECT_FALSE(info.leaf_required[5]);  // the list element is declared nullable
  for (const std::string& codec : info.column_codecs) EXPECT_EQ(codec, "ZSTD");
}

TEST(ParquetWriter, UncompressedSettingReportsNoCompression) {
  TempDir dir;
  Table table({{"transcript_id", ColumnType::Int64, false},
               {"parent_id", ColumnType::Int64, false},
               {"compatible", ColumnType::Boolean, false}});
  for (int i = 0; i < 10; ++i) {
    table[0].append(i);
    table[1].append(i + 100);
    table[2].append_bool(i % 3 == 0);
  }
  expect_ok(write_batch_to_parquet(dir.file("end_variants.parquet"), table, Compression::Uncompressed));
  // The same table is written again with the compression argument left out, which shows that the
  // default is ZSTD and that the codec follows the argument.
  expect_ok(write_batch_to_parquet(dir.file("other.parquet"), table));
  ParquetFileInfo plain = must(inspect_parquet_file(dir.file("end_variants.parquet")));
  ParquetFileInfo zstd = must(inspect_parquet_file(dir.file("other.parquet")));
  ASSERT_EQ(plain.column_codecs.size(), 3u);
  for (const std::string& codec : plain.column_codecs) EXPECT_EQ(codec, "UNCOMPRESSED");
  for (const std::string& codec : zstd.column_codecs) EXPECT_EQ(codec, "ZSTD");
  Table back = must(read_parquet_table(dir.file("end_variants.parquet")));
  EXPECT_EQ(back[2].bools, table[2].bools);
}

TEST(ParquetWriter, RowGroupsOfAtMostOneMebiRow) {
  TempDir dir;
  const std::string path = dir.file("big.parquet");
  // 1048577 is 2^20 + 1, the smallest count that spills into a second row group; the spill is a
  // group of one row.
  expect_ok(write_batch_to_parquet(path, int_table(1048577)));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.row_group_rows, (std::vector<int64_t>{1048576, 1}));
  // Read back in batches of at most 1,024 rows, over both row groups, in order.
  ParquetBatchReader reader = must(open_parquet_batch_reader(path));
  EXPECT_EQ(reader.total_rows(), 1048577);
  // int_table numbers its rows from 0, so one counter carried across batches and row groups
  // catches a lost, repeated or reordered row at the first wrong value.
  int64_t expected = 0;
  size_t batches = 0;
  while (true) {
    std::optional<Table> batch = must(reader.next());
    if (!batch) break;
    ++batches;
    EXPECT_LE(batch->num_rows(), kReadBatchSize);
    for (int64_t value : (*batch)[0].int64s) ASSERT_EQ(value, expected++);
  }
  EXPECT_EQ(expected, 1048577);
  // 1,024 full batches of 1,024 rows hold 1,048,576 rows, so the last row needs one more. The
  // check is a lower bound, which leaves a reader free to return shorter batches.
  EXPECT_GE(batches, 1025u);
}

TEST(ParquetWriter, OverwriteReplacesContentsAndModeIs0666) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  // The umask is cleared so that the mode requested at creation shows unmasked; under a usual 022
  // the file would come out as 0644. The mask belongs to the whole process, so it is restored
  // straight after the write.
  const mode_t old_mask = umask(0);
  expect_ok(write_batch_to_parquet(path, int_table(100)));
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  // The second table is deliberately smaller. A Parquet reader starts from the footer at the end
  // of the file, so if the longer first file were not cut, its old footer would still be found
  // there.
  expect_ok(write_batch_to_parquet(path, int_table(3)));
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{0, 1, 2}));
}

TEST(ParquetWriter, MissingDirectoryIsAnIoError) {
  TempDir dir;
  Status status = write_batch_to_parquet(dir.file("no/such/dir/t.parquet"), int_table(1));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(status.error()),
            "IO error: " + dir.file("no/such/dir/t.parquet") + ": No such file or directory");

  // For the streamed writer the failure comes from opening, before any batch is written, so a
  // caller must check this result and not just the later writes.
  Result<StreamedTableWriter> writer = open_table_writer(dir.file("no/dir/t.parquet"), annotations_schema());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind, ErrorKind::Io);

  // An empty gene list is enough, because the missing directory alone must cause the error.
  Status novel = write_novel_genes(dir.file("missing/novel_genes.parquet"), std::vector<NovelGene>{});
  ASSERT_FALSE(novel.ok());
  EXPECT_EQ(novel.error().kind, ErrorKind::Io);
}

TEST(ParquetWriter, NullInNonNullableColumnIsAnArrowErrorAndLeavesNoFile) {
  TempDir dir;
  Table table({{"x", ColumnType::Int64, false}});
  table[0].append(1);
  // Appending a null to a non-nullable column goes through here; it is the write that reports the
  // broken schema rule.
  table[0].append_null();
  const std::string path = dir.file("bad.parquet");
  Status status = write_batch_to_parquet(path, table);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Arrow);
  EXPECT_FALSE(fs::exists(path));

  // Column a gets one row and b none, so the columns disagree on the row count. This too must come
  // back as an Arrow error.
  Table ragged({{"a", ColumnType::Int64, false}, {"b", ColumnType::Int64, false}});
  ragged[0].append(1);
  Status mismatch = write_batch_to_parquet(path, ragged);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Arrow);
}

TEST(ParquetWriter, EveryColumnTypeRoundTripsWithNulls) {
  TempDir dir;
  const std::string path = dir.file("all.parquet");
  Table table({{"i64", ColumnType::Int64, true},
               {"i32", ColumnType::Int32, true},
               {"f64", ColumnType::Float64, true},
               {"flag", ColumnType::Boolean, true},
               {"text", ColumnType::Utf8, true},
               {"list", ColumnType::ListInt64, true},
               {"u32", ColumnType::UInt32, true},
               {"u64", ColumnType::UInt64, false}});
  for (int i = 0; i < 2500; ++i) {
    // This column is non-nullable, so it is filled before the null branch and has a value in each
    // row. The values sit just below 2^64 and would turn negative if they passed through a signed
    // type.
    table[7].append_uint64(18446744073709551615ULL - static_cast<uint64_t>(i));
    // Rows 0, 7, 14 and so on are null in the seven nullable columns. The continue skips the
    // appends below, which would otherwise give those columns a second entry for the row.
    if (i % 7 == 0) {
      for (size_t c = 0; c < 7; ++c) table[c].append_null();
      continue;
    }
    table[0].append(-i * 1000000007LL);
    table[1].append_int32(-i);
    // Multiples of a quarter are exact in binary, so the doubles can be compared with plain
    // equality afterwards.
    table[2].append_float64(i * 0.25);
    table[3].append_bool(i % 2 == 0);
    table[4].append_string(i % 5 == 0 ? "" : "v" + std::to_string(i));
    // The parentheses pick the count-and-value constructor: row 6 gives {6, 6}, and row 4 gives an
    // empty list, which must stay distinct from a null one.
    std::vector<int64_t> values(static_cast<size_t>(i % 4), i);
    table[5].append_list(values);
    // From 4,000,000,000 up the values exceed the signed 32-bit range, while the largest,
    // 4,000,002,499, still fits in 32 unsigned bits.
    table[6].append_uint32(4000000000u + static_cast<uint32_t>(i));
  }
  expect_ok(write_batch_to_parquet(path, table));
  Table back = must(read_parquet_table(path));
  ASSERT_EQ(back.num_rows(), 2500);
  EXPECT_EQ(back.schema(), table.schema());
  // Whole value vectors are compared, null rows included, so the reader must leave the same filler
  // under a null as append_null does.
  EXPECT_EQ(back[0].int64s, table[0].int64s);
  EXPECT_EQ(back[1].int32s, table[1].int32s);
  EXPECT_EQ(back[2].float64s, table[2].float64s);
  EXPECT_EQ(back[3].bools, table[3].bools);
  EXPECT_EQ(back[4].strings, table[4].strings);
  // The 2,500 rows are more than one read batch holds. Offsets taken from separate batches would
  // each start afresh, so they must be shifted to run on through the whole table.
  EXPECT_EQ(back[5].list_offsets, table[5].list_offsets);
  EXPECT_EQ(back[5].list_values, table[5].list_values);
  EXPECT_EQ(back[6].uint32s, table[6].uint32s);
  EXPECT_EQ(back[7].uint64s, table[7].uint64s);
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(back[c].validity, table[c].validity) << c;
  // Row 5 is divisible by 5 but not by 7, so it holds the empty string; row 7 is one of the null
  // rows.
  EXPECT_TRUE(back[4].is_valid(5));  // "" stays a value, not a null
  EXPECT_TRUE(back[4].is_null(7));
}

// ---------------------------------------------------------------------------
// Streamed writer
// ---------------------------------------------------------------------------

TEST(StreamedWriter, CountsRowsAcrossBatches) {
  TempDir dir;
  const std::string path = dir.file("s.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, {{"x", ColumnType::Int64, false}}));
  EXPECT_TRUE(writer.is_open());
  EXPECT_EQ(writer.rows_written(), 0u);
  expect_ok(writer.write(int_table(700)));
  // An empty batch is accepted and adds nothing to the count: 700 + 0 + 500 = 1200.
  expect_ok(append_table_batch(writer, int_table(0)));
  expect_ok(writer.write(int_table(500)));
  EXPECT_EQ(writer.rows_written(), 1200u);
  // A batch of another schema is refused.
  Status wrong = writer.write(Table(annotations_schema()));
  EXPECT_FALSE(wrong.ok());
  // The refused batch must neither count nor spoil the writer, so closing still succeeds with
  // 1,200 rows. Closing takes the writer by move, so rows_written() has to be read before this
  // point.
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 1200u);
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back.num_rows(), 1200);
  EXPECT_EQ(back[0].int64s[699], 699);
  // Each int_table starts again at 0, so row 700 is the first row of the second non-empty batch.
  EXPECT_EQ(back[0].int64s[700], 0);
  // The batches share one row group; a write call does not end a group by itself.
  EXPECT_EQ(must(inspect_parquet_file(path)).row_group_rows, std::vector<int64_t>{1200});
}

TEST(StreamedWriter, ClosingWithoutBatchesLeavesAValidEmptyTable) {
  TempDir dir;
  const std::string path = dir.file("annotations.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, annotations_schema()));
  EXPECT_EQ(must(close_annotation_writer(std::move(writer))), 0u);
  EXPECT_EQ(must(inspect_parquet_file(path)).num_rows, 0);
  // With no batch written, the schema given at opening is the one that must reach the file.
  EXPECT_EQ(must(read_parquet_schema(path)), annotations_schema());
}

TEST(StreamedWriter, UncompressedStreamedWriter) {
  TempDir dir;
  const std::string path = dir.file("u.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, {{"x", ColumnType::Int64, false}}, Compression::Uncompressed));
  expect_ok(writer.write(int_table(10)));
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 10u);
  EXPECT_EQ(must(inspect_parquet_file(path)).column_codecs, std::vector<std::string>{"UNCOMPRESSED"});
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

TEST(ParquetReader, ErrorsByKind) {
  TempDir dir;
  Result<std::vector<Table>> missing = read_parquet_batches(dir.file("missing.parquet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(missing.error()),
            "IO error: " + dir.file("missing.parquet") + ": No such file or directory");

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read. The file exists and opens, which moves the error from the Io kind to the Parquet kind.
  std::ofstream(dir.file("text.parquet")) << "this is not a parquet file at all";
  Result<std::vector<Table>> not_parquet = read_parquet_batches(dir.file("text.parquet"));
  ASSERT_FALSE(not_parquet.ok());
  EXPECT_EQ(not_parquet.error().kind, ErrorKind::Parquet);
  // rfind with position 0 tests for a prefix; the wording after it is left unpinned.
  EXPECT_EQ(format_core_error(not_parquet.error()).rfind("Parquet IO error: ", 0), 0u);
}

TEST(ParquetReader, DamagedDataPageIsAnArrowError) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  Table table({{"s", ColumnType::Utf8, false}});
  for (int i = 0; i < 5000; ++i) table[0].append_string("value number " + std::to_string(i * 7919));
  // Uncompressed keeps the file large, well over 60 KB of string data, so the bytes from 2000 to
  // 5999 overwritten below lie far from the footer. A compressed file could be small enough for
  // the damage to reach it.
  expect_ok(write_batch_to_parquet(path, table, Compression::Uncompressed));
  // Overwrite the middle of the data pages, leaving the footer intact.
  {
    // Opening for both in and out keeps the existing contents; out alone would truncate the file.
    // The enclosing scope closes the stream, and so flushes the junk, before the read.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2000);
    const std::string junk(4000, '\xff');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Result<std::vector<Table>> read = read_parquet_batches(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Arrow);
}

TEST(ParquetReader, ProjectionOfRootColumns) {
  TempDir dir;
  const std::string path = dir.file("h.parquet");
  Hyperedge record;
  record.chromosome = "chr2";
  record.vertices = {3, 4};
  record.positions = {1000, 1500};
  record.edges = {2};
  record.transcript_id = 9;
  record.gene_id = 4;
  expect_ok(write_hyperedges_table(path, std::vector<Hyperedge>{record}));
  // The result follows the order of the request, not of the file: positions (6) comes first and
  // transcript_id (0) second.
  std::vector<Table> batches = must(read_parquet_batches(path, {6, 0}));
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].num_columns(), 2u);
  EXPECT_EQ(batches[0][0].name, "positions");
  EXPECT_EQ(batches[0][0].list_values, (std::vector<int64_t>{1000, 1500}));
  EXPECT_EQ(batches[0][1].name, "transcript_id");
  EXPECT_EQ(batches[0][1].int64s, std::vector<int64_t>{9});
  // The schema has columns 0 to 7, so 8 is the first index out of range; it must be an error
  // rather than be dropped silently.
  EXPECT_FALSE(read_parquet_batches(path, {8}).ok());
}

// The device opens normally and fails at the writes, so the error has the Parquet kind, unlike the
// Io kind for a path that cannot be opened. The message must still begin with the path.
TEST(ParquetWriter, AFailedWriteNamesTheFile) {
  // Every write to /dev/full fails for want of space.
  Status status = write_batch_to_parquet("/dev/full", int_table(1000));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Parquet);
  EXPECT_EQ(format_core_error(status.error()).rfind("Parquet IO error: /dev/full: ", 0), 0u)
      << format_core_error(status.error());
}

// A list given room batch by batch as the loads give theirs. A true count of
// one or two row groups is reserved at once, of more in two steps, before
// half the rows are in; no reservation reaches past twice the rows of the row
// groups the batches reached, and rows past every count still find room.
TEST(ParquetReader, RowRoomReservesATrueCountAtOnceAndAnUnreachedOneNever) {
  constexpr int64_t kGroup = int64_t{1} << 20;
  struct Case {
    std::vector<int64_t> groups;  // the row groups' counts
    size_t rows;                  // the rows the batches hold
    size_t most_reservations;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{100}, 100, 1},
      {{5000}, 5000, 1},
      {{kGroup, 100000}, static_cast<size_t>(kGroup) + 100000, 1},
      {{kGroup, kGroup}, 2 * static_cast<size_t>(kGroup), 1},
      {{kGroup, kGroup, kGroup, kGroup, kGroup, 300000}, 5 * static_cast<size_t>(kGroup) + 300000, 2},
      // Counts that lie low: the rows past them grow the room twofold.
      {{10}, 100000, 20},
      {{0}, 5000, 20},
  };
  for (const Case& c : cases) {
    RowRoom room("t.parquet", c.groups);
    std::vector<uint64_t> ends;
    // Running totals of the counts: {1048576, 100000} becomes {1048576, 1148576}. They are
    // ascending, as the binary search below requires.
    for (uint64_t end = 0; const int64_t rows : c.groups) ends.push_back(end += static_cast<uint64_t>(rows));
    size_t reservations = 0;
    size_t largest_copy = 0;
    for (size_t held = 0; held < c.rows;) {
      const size_t needed = std::min<size_t>(held + 1024, c.rows);
      const size_t before = room.rows();
      // The callback stands in for a list's reserve and runs when the room has to grow; a call
      // that finds enough room leaves the counter alone.
      expect_ok(room.make_room(needed, [&](size_t rows) {
        ++reservations;
        // The rows already held are what a real list would have to move when it reallocates.
        largest_copy = std::max(largest_copy, held);
        EXPECT_GE(rows, needed);
        // Finds the row group that holds the last needed row: with ends {1048576, 1148576},
        // needing 1,048,577 rows gives the second. Past the last end there is no group, and the
        // limit then rests on doubling the earlier room or on the need itself.
        const auto reached = std::lower_bound(ends.begin(), ends.end(), static_cast<uint64_t>(needed));
        const uint64_t group_end = reached == ends.end() ? 0 : *reached;
        EXPECT_LE(rows, std::max<uint64_t>({2 * group_end, 2 * before, needed})) << c.rows << " rows";
      }));
      held = needed;
    }
    EXPECT_LE(reservations, c.most_reservations) << c.rows << " rows";
    EXPECT_GE(room.rows(), c.rows);
    // Applies where the counts were true. The room must then end at exactly the row count, with no
    // slack left from doubling.
    if (!c.groups.empty() && ends.back() == c.rows) {
      EXPECT_EQ(room.rows(), c.rows);
      // In the six-group case the first reservation may reach 2 x 1,048,576 = 2,097,152 rows.
      // Moving that many at the second one stays under half of the 5,542,880 total.
      EXPECT_LE(largest_copy, c.rows / 2) << c.rows << " rows";
    }
  }
}

// A count that memory cannot hold fails naming the file, whether the list
// refuses it by length or the allocation fails.
TEST(ParquetReader, RowRoomThatMemoryCannotHoldNamesTheFile) {
  // The address sanitizer's allocator ends the process on a request it
  // cannot meet instead of throwing, so under it only a count past what a
  // vector may hold is tried.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<int64_t> claims{int64_t{1} << 62};
#else
  // 2^58 eight-byte rows is a length a vector accepts but no allocation can meet, while 2^62 is
  // beyond its maximum size. The two therefore fail with different exceptions, and both must end
  // in the same error.
  const std::vector<int64_t> claims{int64_t{1} << 58, int64_t{1} << 62};
#endif
  for (const int64_t claimed : claims) {
    RowRoom room("/data/observed.parquet", std::vector<int64_t>{claimed});
    std::vector<int64_t> rows;
    // reserve throws inside the callback, so make_room has to catch the exception and return it as
    // a Status.
    Status status = room.make_room(1024, [&](size_t n) { rows.reserve(n); });
    ASSERT_FALSE(status.ok()) << claimed;
    EXPECT_EQ(status.error().kind, ErrorKind::ParquetIo);
    EXPECT_NE(format_core_error(status.error()).find("/data/observed.parquet: not enough memory for "),
              std::string::npos)
        << format_core_error(status.error());
    // A failed reservation must not be recorded, or a later call would believe the room was there.
    EXPECT_EQ(room.rows(), 0u);
  }
}
