// Alignment segments: read from a record, split at introns between genes,
// and collected by the pass.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include "ingest/bam_reader.h"
#include "ingest_support.h"

using namespace quilvane;
using namespace ingest_test;

// Checks alignment segments at three levels: one record read whole, one record split at introns
// whose flanks share no gene, and the segments a pass collects over a file. The same SAM text
// serves all of them, first as loaded records picked by index and then as BAM files. Reference
// coordinates are 1-based with both ends included, while read coordinates start at 0 and leave the
// end out. In the pass, each chunk's segments are appended to the reader and taken from it once
// the stream has ended.
TEST(IngestSegments, ReadersAndCollection) {
  ScratchDir dir;
  const std::string seq110 = random_bases(110, 12);
  const std::string seq120 = random_bases(120, 13);
  const std::string sam =
      sam_header(plain_contigs()) +
      sam_line("rev", 16, "chr1", 1000, 30, "5S100M5S", seq110) +
      sam_line("hard", 0, "chr1", 1000, 30, "10H20S100M", seq120) +
      sam_line("join", 0, "chr1", 1001, 30, "50M200N50M", seq110.substr(0, 100), "RG:Z:rg") +
      sam_line("joinsa", 0, "chr1", 3001, 30, "50M200N50M", seq110.substr(0, 100), "SA:Z:chr2,1,+,50M,60,0;") +
      sam_line("unmapped", 4, "chr1", 1000, 0, "100M", seq110.substr(0, 100)) +
      sam_line("supp", 2048, "chr1", 1000, 0, "100M", seq110.substr(0, 100)) +
      sam_line("revjoin", 16, "chr1", 1001, 30, "5S50M200N50M", seq110.substr(0, 105));
  Records records = records_from_sam(dir, sam);
  const std::vector<std::string>& names = records.target_names;

  const AlignmentSegment rev = read_alignment_segment(records[0], names, "d").value();
  EXPECT_EQ(rev.ref_start, 1000);
  EXPECT_EQ(rev.ref_end, 1099);
  // The aligned part covers 5 up to 105, 100 bases. With 5 clipped bases on both sides, the
  // numbers are the same from either end of the read.
  EXPECT_EQ(rev.query_start, 5u);
  EXPECT_EQ(rev.query_end, 105u);
  EXPECT_EQ(rev.read_length, 110u);
  EXPECT_TRUE(rev.reverse);
  EXPECT_EQ(rev.dataset, "d");
  const AlignmentSegment hard = read_alignment_segment(records[1], names, "").value();
  // Hard-clipped bases count although they are not stored: the start is 10 + 20 = 30 and the
  // length 10 + 20 + 100 = 130.
  EXPECT_EQ(hard.query_start, 30u);
  EXPECT_EQ(hard.read_length, 130u);
  EXPECT_EQ(hard.dataset, "");
  EXPECT_FALSE(read_alignment_segment(records[4], names, "").has_value());
  EXPECT_TRUE(read_alignment_segment(records[5], names, "").has_value());
  // The header has two contigs, so 2 is the first index past the list. The edit touches only this
  // loaded record; the files below are written from the text again.
  records.at(0).core.tid = 2;
  EXPECT_FALSE(read_alignment_segment(records[0], names, "").has_value());

  // Gene A covers the base before the intron at 1051, gene B the base after it.
  GeneSpanIndex genes;
  genes.add("chr1", 900, 1050, 0);
  genes.add("chr1", 1251, 1400, 1);
  genes.add("chr1", 3000, 3100, 2);
  genes.add("chr1", 3000, 3400, 3);
  genes.add("chr1", 3251, 3400, 4);
  genes.build();
  const std::vector<AlignmentSegment> join = split_alignment_segments(records[2], names, "", genes);
  ASSERT_EQ(join.size(), 2u);
  EXPECT_EQ(join[0].ref_start, 1001);
  EXPECT_EQ(join[0].ref_end, 1050);
  EXPECT_EQ(join[0].query_start, 0u);
  EXPECT_EQ(join[0].query_end, 50u);
  // The cut removes the intron 1051 to 1250 altogether: neither part lists it, and the read
  // coordinates meet at 50.
  EXPECT_TRUE(join[0].introns.empty());
  EXPECT_EQ(join[1].ref_start, 1251);
  EXPECT_EQ(join[1].ref_end, 1300);
  EXPECT_EQ(join[1].query_start, 50u);
  EXPECT_EQ(join[1].query_end, 100u);
  EXPECT_EQ(join[0].dataset, "rg");
  // One flank in genes 2 and 3, the other in 3 and 4: no cut; with SA one segment.
  const std::vector<AlignmentSegment> shared = split_alignment_segments(records[3], names, "", genes);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].introns, (std::vector<int64_t>{3051, 3250}));
  EXPECT_TRUE(split_alignment_segments(records[5], names, "", genes).empty());  // supplementary without SA
  // Reverse: read coordinates counted from the read's own start.
  const std::vector<AlignmentSegment> reverse = split_alignment_segments(records[6], names, "", genes);
  ASSERT_EQ(reverse.size(), 2u);
  // The read has 105 bases and its clip lies at the far end when counted from its own start. The
  // left part is stored at 5 to 55, which becomes 105 - 55 = 50 up to 105 - 5 = 100.
  EXPECT_EQ(reverse[0].query_start, 50u);
  EXPECT_EQ(reverse[0].query_end, 100u);
  EXPECT_EQ(reverse[1].query_start, 0u);
  EXPECT_EQ(reverse[1].query_end, 50u);

  // Records read through a BamFile give the same segments.
  {
    BamFile file = BamFile::open(write_bam(dir, "plain", sam)).value();
    RecordFields fields;
    ASSERT_TRUE(file.next(fields).value());
    const AlignmentSegment first = read_alignment_segment(*file.current_record(), file.target_names(), "d").value();
    EXPECT_EQ(first.read_name, "rev");
    EXPECT_EQ(first.query_end, 105u);
  }

  // The pass's collection: SA records only without gene spans.
  const std::string bam = write_bam(dir, "segments", sam);
  // Default settings carry no gene spans, so the reader starts without them.
  BamPassReader reader = open_bam_reader(bam, ReadSettings{}).value();
  std::vector<AlignmentSegment> collected;
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 5000, 3, [&](RecordChunk& chunk) {
                append_pass_segments(reader, collect_chunk_segments(chunk, reader, "d"));
                return ok_status();
              }).ok());
  collected = take_pass_segments(reader);
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].read_name, "joinsa");
  // Taking the segments also empties the reader's store, so the second pass below does not count
  // joinsa twice.
  EXPECT_TRUE(take_pass_segments(reader).empty());
  // Setting the spans on the same reader is enough to switch the collection over to splitting.
  reader.gene_spans = std::make_shared<const GeneSpanIndex>(genes);
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 5000, 3, [&](RecordChunk& chunk) {
                append_pass_segments(reader, collect_chunk_segments(chunk, reader, "d"));
                return ok_status();
              }).ok());
  EXPECT_EQ(take_pass_segments(reader).size(), 5u);  // join (2), joinsa (1), revjoin (2)
}
