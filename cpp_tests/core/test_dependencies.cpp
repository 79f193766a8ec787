// Each third-party library of the stack, called for real.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <htslib/sam.h>
#include <jemalloc/jemalloc.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/memory_stats.h"
#include "minimap.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the six X characters, so the pattern has to be a writable
// array. The name is copied into an fs::path before the array goes away; a failed call gives an
// empty path.
fs::path temp_dir() {
  char pattern[] = "/tmp/quilvane_deps_XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? fs::path(made) : fs::path();
}

}  // namespace

TEST(Dependencies, ParquetWithZstdRoundTrips) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "t.parquet").string();

  arrow::Int64Builder builder;
  // Row i holds i * 3, so the last row, 999, holds the 2997 that is checked after reading back.
  for (int64_t i = 0; i < 1000; ++i) ASSERT_TRUE(builder.Append(i * 3).ok());
  auto array = builder.Finish().ValueOrDie();
  auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64(), false)}), {array});

  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  // Row groups take up to 1024 rows, so all 1000 rows land in group 0, the one whose codec is
  // checked below.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024, props).ok());
  ASSERT_TRUE(out->Close().ok());

  auto in = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = parquet::arrow::OpenFile(in, arrow::default_memory_pool()).ValueOrDie();
  // The codec is read from the file's own metadata, because the values would come back equal even
  // if the compression setting had been ignored.
  EXPECT_EQ(reader->parquet_reader()->metadata()->RowGroup(0)->ColumnChunk(0)->compression(),
            parquet::Compression::ZSTD);
  std::shared_ptr<arrow::Table> back = reader->ReadTable().ValueOrDie();
  ASSERT_EQ(back->num_rows(), 1000);
  auto column = std::static_pointer_cast<arrow::Int64Array>(back->column(0)->chunk(0));
  EXPECT_EQ(column->Value(999), 2997);
  fs::remove_all(dir);
}

TEST(Dependencies, HtslibReadsSamRecords) {
  const fs::path dir = temp_dir();
  const std::string path = (dir / "t.sam").string();
  {
    // The inner block ends the stream's life, which flushes and closes the file before sam_open
    // reads it.
    std::ofstream sam(path);
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:1000\n"
        << "r1\t0\tchr1\t11\t60\t5M2N5M\t*\t0\t0\tACGTAACGTA\t*\tNM:i:0\n";
  }
  samFile* file = sam_open(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  sam_hdr_t* header = sam_hdr_read(file);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(sam_hdr_nref(header), 1);
  EXPECT_EQ(sam_hdr_tid2len(header, 0), 1000u);
  bam1_t* record = bam_init1();
  ASSERT_GE(sam_read1(file, header, record), 0);
  EXPECT_STREQ(bam_get_qname(record), "r1");
  // SAM text counts positions from 1 and the record from 0, so 11 becomes 10. The end is exclusive
  // and N consumes reference but no read bases: 10 + 5 + 2 + 5 = 22.
  EXPECT_EQ(record->core.pos, 10);
  EXPECT_EQ(bam_endpos(record), 22);
  EXPECT_EQ(record->core.n_cigar, 3u);
  // -1 means a normal end of the file; a malformed record would give a lower value.
  EXPECT_EQ(sam_read1(file, header, record), -1);
  bam_destroy1(record);
  sam_hdr_destroy(header);
  EXPECT_EQ(sam_close(file), 0);
  fs::remove_all(dir);
}

TEST(Dependencies, Minimap2MapsOneRead) {
  // A random reference, and a read copied from its middle.
  std::string reference;
  // The fixed start value gives the same reference on every run; the unsigned arithmetic wraps by
  // definition.
  uint32_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1103515245u + 12345u;
    reference += "ACGT"[(state >> 16) & 3];
  }
  const std::string read = reference.substr(2000, 400);
  const char* seqs[] = {reference.c_str()};
  const char* names[] = {"ref"};

  mm_idxopt_t index_options;
  mm_mapopt_t map_options;
  // The call without a preset fills both structs with defaults. It has to come first, because a
  // preset changes only some of the fields.
  mm_set_opt(nullptr, &index_options, &map_options);
  ASSERT_EQ(mm_set_opt("map-ont", &index_options, &map_options), 0);
  mm_idx_t* index = mm_idx_str(index_options.w, index_options.k, 0, index_options.bucket_bits, 1, seqs, names);
  ASSERT_NE(index, nullptr);
  // With this flag hits are aligned base by base, which allocates the block behind p in each hit.
  map_options.flag |= MM_F_CIGAR;
  // This derives occurrence cutoffs from the index, so it needs the finished index and must
  // precede mapping.
  mm_mapopt_update(&map_options, index);
  mm_tbuf_t* buffer = mm_tbuf_init();
  int n_hits = 0;
  mm_reg1_t* hits = mm_map(index, static_cast<int>(read.size()), read.c_str(), &n_hits, buffer, &map_options, "r1");
  ASSERT_GE(n_hits, 1);
  EXPECT_EQ(hits[0].rid, 0);
  // Coordinates are 0-based with an exclusive end: 400 bases copied from offset 2000 span 2000 to
  // 2400.
  EXPECT_EQ(hits[0].rs, 2000);
  EXPECT_EQ(hits[0].re, 2400);
  EXPECT_EQ(hits[0].rev, 0);
  // The caller owns the hit array and each p block, so the blocks are freed before the array that
  // points to them.
  for (int i = 0; i < n_hits; ++i) std::free(hits[i].p);
  std::free(hits);
  mm_tbuf_destroy(buffer);
  mm_idx_destroy(index);
  EXPECT_STREQ(MM_VERSION, "2.30-r1287");
}

TEST(Dependencies, OneTbbParallelFor) {
  std::atomic<int64_t> sum{0};
  // The range excludes 10000, so the sum is 9999 * 10000 / 2 = 49995000. The bodies may run on
  // several threads, hence the atomic.
  tbb::parallel_for(0, 10000, [&](int i) { sum += i; });
  EXPECT_EQ(sum.load(), 49995000);
}

TEST(Dependencies, JemallocStatisticsSeeAnAllocation) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer serves the allocations of this build";
#endif
  // This program links jemalloc, so it is the process allocator here.
  ASSERT_TRUE(quilvane::allocator_is_jemalloc());
  quilvane::configure_allocator();
  // Starting from 1 shows that the 0 expected below was really written by mallctl.
  size_t dirty_decay = 1, size = sizeof dirty_decay;
  ASSERT_EQ(mallctl("arenas.dirty_decay_ms", &dirty_decay, &size, nullptr, 0), 0);
  EXPECT_EQ(static_cast<ssize_t>(dirty_decay), 0);

  quilvane::AllocatorStats before, after;
  ASSERT_TRUE(quilvane::read_allocator_stats(before));
  void* block = std::malloc(64u << 20);
  ASSERT_NE(block, nullptr);
  static_cast<volatile char*>(block)[0] = 1;
  ASSERT_TRUE(quilvane::read_allocator_stats(after));
  EXPECT_GE(after.allocated, before.allocated + (64u << 20));
  EXPECT_GT(after.resident, 0u);
  std::free(block);
}
