// The sequential loader and stream: the records kept, in file order at
// every batch size, and a file cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ingest/bam_reader.h"
#include "ingest_support.h"

using namespace quilvane;
using namespace ingest_test;

TEST(IngestSequential, LoadReadRecords) {
  ScratchDir dir;
  const std::string seq = random_bases(250, 5);
  const std::string sam =
      sam_header(plain_contigs()) +
      sam_line("spliced", 16, "chr1", 51, 16, "50M100N100M", seq.substr(0, 150), "MD:Z:120\tRG:Z:g") +
      sam_line("low", 0, "chr1", 51, 15, "150M", seq.substr(0, 150)) +
      sam_line("hard", 0, "chr1", 51, 60, "150M30H", seq.substr(0, 150)) +
      sam_line("supp", 2048, "chr1", 51, 60, "150M", seq.substr(0, 150)) +
      sam_line("dup", 1024, "chr1", 51, 60, "150M", seq.substr(0, 150)) +
      sam_line("tags", 0, "chr2", 11, 60, "10S140M", seq.substr(0, 150), "fA:f:0.9\tlC:Z:x\tpt:i:7");
  const std::string bam = write_bam(dir, "seq", sam);
  EngineConfig config;
  config.min_length = 100;
  const BamFileTargets targets = open_bam_file(bam).value();
  EXPECT_EQ(targets.target_names, (std::vector<std::string>{"chr1", "chr2"}));
  const std::vector<ReadRecord> reads = load_read_records(targets, config).value();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].read_name, "spliced");
  EXPECT_EQ(reads[0].positions, (std::vector<int64_t>{300, 201, 100, 51}));
  EXPECT_EQ(reads[0].strand, 1);
  EXPECT_DOUBLE_EQ(*reads[0].identity, 0.8);  // exactly min_identity passes
  EXPECT_EQ(reads[0].dataset, "g");
  EXPECT_EQ(reads[0].cigar, "50M100N100M");
  EXPECT_EQ(reads[0].canonical_junctions, 1u);
  EXPECT_EQ(reads[1].read_name, "tags");
  EXPECT_DOUBLE_EQ(*reads[1].end_a_fraction, 0.9f);
  EXPECT_FALSE(reads[1].priming.has_value());
  EXPECT_EQ(reads[1].custom_label, "x");
  EXPECT_EQ(reads[1].pt_length, 7);
  EXPECT_EQ(reads[1].clip5, 0u);

  config.use_cb_tag = true;
  EXPECT_EQ(load_read_records(targets, config).value()[0].dataset, "");

  const std::string empty = write_bam(dir, "empty", sam_header(plain_contigs()));
  EXPECT_TRUE(load_read_records(open_bam_file(empty).value(), config).value().empty());
  auto missing = open_bam_file(dir.file("missing.bam"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(format_core_error(missing.error()), "BAM/SAM I/O error: BAM file does not exist: " + dir.file("missing.bam"));
}

namespace {

// Records of every gate outcome on two references: spliced on both strands,
// low MAPQ, secondary, short, clipped past the limit, with MD tags that pass
// and fail, read groups and labels.
std::string mixed_records(int count) {
  std::string text = sam_header(plain_contigs());
  const std::string seq = random_bases(300, 9);
  for (int i = 0; i < count; ++i) {
    const int kind = i % 9;
    const std::string name = "m" + std::to_string(i);
    const int64_t position = 1 + (i * 7) % 4000;
    if (kind == 0) text += sam_line(name, 0, "chr1", position, 60, "100M400N150M", seq.substr(0, 250), "MD:Z:250");
    if (kind == 1) text += sam_line(name, 16, "chr2", position, 60, "60M50N90M", seq.substr(0, 150), "RG:Z:g1");
    if (kind == 2) text += sam_line(name, 0, "chr1", position, 5, "150M", seq.substr(0, 150));
    if (kind == 3) text += sam_line(name, 256, "chr1", position, 60, "150M", seq.substr(0, 150));
    if (kind == 4) text += sam_line(name, 0, "chr1", position, 60, "30M", seq.substr(0, 30));
    if (kind == 5) text += sam_line(name, 0, "chr1", position, 60, "10M5I135M", seq.substr(0, 150), "MD:Z:50A20A73");
    if (kind == 6) text += sam_line(name, 0, "chr1", position, 60, "150M", seq.substr(0, 150), "MD:Z:60");
    if (kind == 7) text += sam_line(name, 16, "chr1", position, 60, "150M", seq.substr(0, 150), "lC:Z:x\tpt:i:3");
    if (kind == 8) text += sam_line(name, 0, "chr2", position, 60, "20S130M", seq.substr(0, 150), "fA:f:0.5");
  }
  return text;
}

// What the consumer of a stream saw, record by record.
struct SeenRead {
  std::string name;
  int32_t target = 0;
  std::vector<int64_t> positions;
  std::optional<double> identity;
  std::string dataset;
  std::optional<std::string> custom_label;
  std::optional<int64_t> pt_length;
  std::optional<double> end_a_fraction;
  double coverage = 0.0;
  uint8_t strand = 0;
  bool operator==(const SeenRead&) const = default;
};

}  // namespace

TEST(IngestSequential, BatchesGiveTheRecordsInFileOrder) {
  ScratchDir dir;
  const std::string bam = write_bam(dir, "mixed", mixed_records(2000));
  EngineConfig config;
  config.min_length = 100;
  const BamFileTargets targets = open_bam_file(bam).value();
  auto stream = [&](size_t batch, std::vector<SeenRead>& seen, size_t stop_after = 0) {
    return stream_read_records(
        targets, config, false,
        [&](ReadRecord& read, int32_t target) -> Status {
          seen.push_back({read.read_name, target, read.positions, read.identity, read.dataset, read.custom_label,
                          read.pt_length, read.end_a_fraction, read.coverage, read.strand});
          if (stop_after > 0 && seen.size() == stop_after) return CoreError::make(ErrorKind::Io, "enough");
          return ok_status();
        },
        batch);
  };
  std::vector<SeenRead> whole;
  ASSERT_TRUE(stream(kRecordBatch, whole).ok());
  // Five kinds of nine pass: spliced on both strands, the insertion, the
  // labelled reverse read and the clipped one; 40 % identity fails.
  ASSERT_EQ(whole.size(), 1112u);
  EXPECT_EQ(whole[0].name, "m0");
  EXPECT_EQ(whole[1].target, 1);
  EXPECT_EQ(whole[1].dataset, "g1");
  EXPECT_EQ(whole[3].custom_label, "x");
  for (size_t batch : {size_t{1}, size_t{3}, size_t{250}, size_t{5000}}) {
    std::vector<SeenRead> seen;
    ASSERT_TRUE(stream(batch, seen).ok()) << batch;
    EXPECT_TRUE(seen == whole) << batch;
    // A consumer error ends the stream at once, whatever the batch.
    std::vector<SeenRead> stopped;
    Status status = stream(batch, stopped, 17);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "enough");
    EXPECT_EQ(stopped.size(), 17u) << batch;
  }
  std::vector<ReadRecord> loaded = load_read_records(targets, config, true, 7).value();
  ASSERT_EQ(loaded.size(), whole.size());
  EXPECT_EQ(loaded[0].cigar, "100M400N150M");
  EXPECT_EQ(loaded.back().read_name, whole.back().name);

  // A file cut short: the records read before the cut reach the consumer in
  // file order without a gap, then the read error, at every batch size.
  // (htslib's decompression threads notice the cut a varying number of
  // records early, so only the order is compared.)
  const std::string intact = write_bam(dir, "more", mixed_records(30000));
  const std::string truncated = dir.file("truncated.bam");
  std::filesystem::copy_file(intact, truncated);
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) * 2 / 3);
  std::vector<std::string> all_names;
  ASSERT_TRUE(stream_read_records(open_bam_file(intact).value(), config, false, [&](ReadRecord& read, int32_t) {
                all_names.push_back(read.read_name);
                return ok_status();
              }).ok());
  const BamFileTargets cut = open_bam_file(truncated).value();
  for (size_t batch : {size_t{1}, size_t{64}, kRecordBatch}) {
    std::vector<std::string> names;
    Status status = stream_read_records(cut, config, false, [&](ReadRecord& read, int32_t) {
      names.push_back(read.read_name);
      return ok_status();
    }, batch);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(format_core_error(status.error()),
              "HTS error: " + truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");
    EXPECT_GT(names.size(), 5000u) << batch;
    ASSERT_LT(names.size(), all_names.size());
    EXPECT_TRUE(std::equal(names.begin(), names.end(), all_names.begin())) << batch;
  }
}
