// The threaded pass: records read in chunks, converted alike by one worker
// or eight, and counted from a BAM's index.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <filesystem>

#include "core/pool.h"
#include "ingest/bam_reader.h"
#include "ingest/splice_realignment.h"
#include "ingest/terminal_rescue.h"
#include "ingest_support.h"

using namespace quilvane;
using namespace ingest_test;

TEST(IngestPass, ChunksAndErrors) {
  ScratchDir dir;
  const std::string bam = write_bam(dir, "ten", many_records(10000));
  std::vector<size_t> sizes;
  Status status = stream_record_chunks(open_pass_records(bam, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
    sizes.push_back(chunk.size());
    return ok_status();
  });
  EXPECT_TRUE(status.ok());
  // An exact multiple of the chunk size does not produce a trailing empty chunk.
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000}));

  const std::string empty = write_bam(dir, "empty", sam_header(plain_contigs()));
  sizes.clear();
  EXPECT_TRUE(stream_record_chunks(open_pass_records(empty, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
                sizes.push_back(chunk.size());
                return ok_status();
              }).ok());
  // A file with a header and no records succeeds without calling the consumer at all.
  EXPECT_TRUE(sizes.empty());

  // A consumer that fails at once: its error comes back and the reader,
  // blocked on a full channel, is released and joined.
  const std::string large = write_bam(dir, "large", many_records(30000));
  int calls = 0;
  Status stopped = stream_record_chunks(open_pass_records(large, 4).value(), 1000, 3, [&](RecordChunk&) {
    ++calls;
    return Status(CoreError::make(ErrorKind::Io, "stop"));
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text, "stop");
  // Many more chunks were waiting, yet the consumer is not called again after its first error.
  EXPECT_EQ(calls, 1);

  // Truncated in the third chunk: two chunks arrive, then the read error.
  const std::string truncated = dir.file("truncated.bam");
  std::filesystem::copy_file(write_bam(dir, "fifteen", many_records(15000)), truncated);
  // Cutting to 97 percent keeps the header and the first 10000 records readable. The cut has to
  // fall after record 10000, or the chunk sizes expected below change.
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) * 97 / 100);
  sizes.clear();
  Status failed = stream_record_chunks(open_pass_records(truncated, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
    sizes.push_back(chunk.size());
    return ok_status();
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()),
            "HTS error: " + truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");
  // Records read before the break in the third chunk are not handed over as a short chunk.
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000}));
  // The sequential loader reports the same error and returns no record.
  auto sequential = load_read_records(open_bam_file(truncated).value(), EngineConfig{});
  ASSERT_FALSE(sequential.ok());
  // The bare text lacks the "HTS error: " prefix, which format_core_error adds from the error
  // kind.
  EXPECT_EQ(sequential.error().text, truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");

  auto missing = open_bam_reader(dir.file("missing.bam"), ReadSettings{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(format_core_error(missing.error()), "BAM/SAM I/O error: BAM/SAM file does not exist: " + dir.file("missing.bam"));
  ReadSettings bad_genome;
  bad_genome.genome_path = dir.file("nothing.fa");
  // The BAM is the valid one from the start of the test, so the failure can only come from the
  // genome path.
  auto no_genome = open_bam_reader(bam, bad_genome);
  ASSERT_FALSE(no_genome.ok());
  EXPECT_EQ(format_core_error(no_genome.error()), "HTS error: Failed to open FASTA: file not found: " + dir.file("nothing.fa"));
}

TEST(IngestPass, SameRecordsFromOneAndEightWorkers) {
  ScratchDir dir;
  std::string chr = random_bases(30000, 44);
  // Starts 2001, 4001 and so on to 26001 give 13 introns, the modulus used to spread the reads
  // below. Each is 500 bases long, so its AG sits at offsets 498 and 499.
  for (int64_t intron = 2001; intron < 28000; intron += 2000) {
    plant(chr, intron, "GT");
    plant(chr, intron + 498, "AG");
  }
  const std::string fasta = write_genome(dir, {{"chr1", chr}});
  std::vector<AnnotatedIntron> annotated;
  for (int64_t intron = 2001; intron < 28000; intron += 2000) annotated.push_back({"chr1", intron, intron + 499, false});

  // Reads of several kinds: spliced (plus and reverse), clipped, tailed, and
  // ones that fail gates.
  std::string sam = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 30000}});
  for (int i = 0; i < 3000; ++i) {
    const int64_t intron = 2001 + 2000 * (i % 13);
    // The shift of 0 to 6 varies the left exon between 150 and 156 bases; the CIGAR is built from
    // the same difference to stay in step with the bases.
    const int64_t start = intron - 150 - (i % 7);
    std::string bases = bases_at(chr, start, intron - 1) + bases_at(chr, intron + 500, intron + 649);
    std::string cigar = std::to_string(intron - start) + "M500N150M";
    if (i % 3 == 1) {
      // The 12 clipped bases are the end of the exon before the intron, while the alignment starts
      // right after it. This is the case the terminal exon index can resolve, by placing the clip
      // across the annotated intron.
      bases = bases_at(chr, intron - 12, intron - 1) + bases_at(chr, intron + 500, intron + 799);
      cigar = "12S300M";
      sam += sam_line("c" + std::to_string(i), 0, "chr1", intron + 500, 60, cigar, bases);
      continue;
    }
    // The comma keeps both changes under the one condition; bases and CIGAR must grow together or
    // the record is inconsistent.
    if (i % 5 == 2) bases += std::string(15, 'A'), cigar += "15S";
    if (i % 11 == 3) bases[40] = bases[40] == 'A' ? 'C' : 'A';
    sam += sam_line("s" + std::to_string(i), i % 2 == 0 ? 0 : 16, "chr1", start, i % 17 == 0 ? 3 : 60, cigar, bases);
  }
  const std::string bam = write_bam(dir, "mixed", sam);

  EngineConfig config;
  config.min_length = 100;
  ReadSettings settings = default_read_settings(config, fasta);
  // Both indexes are built from the same introns that were planted in the genome.
  settings.realign_index = std::make_shared<const SpliceRealignmentIndex>(build_splice_realignment_index(annotated, 30));
  settings.rescue_index = std::make_shared<const TerminalExonIndex>(build_terminal_exon_index(annotated));
  BamPassReader reader = open_bam_reader(bam, settings).value();
  ASSERT_TRUE(reader.genome.has_value());

  auto convert = [&](WorkerPool& pool, PassCounters& counters) {
    // One slot per worker, made anew for each run, so the two runs share no slots.
    std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
    std::vector<std::optional<ReadRecord>> all;
    // Chunks of 700 split 3000 records into four full chunks and one of 200, so the last one is
    // partly filled.
    Status status = stream_record_chunks(open_pass_records(bam, 4).value(), 700, 3, [&](RecordChunk& chunk) {
      // The caller counts the records read; the conversion itself accounts for passed, filtered
      // and failed ones.
      counters.records_read += chunk.size();
      // A dropped read still takes its place as an empty optional, so an index in the result is
      // the index of the record in the BAM. The comparison below depends on that.
      for (auto& read : annotate_record_chunk(chunk, slots, config, "d", counters, pool)) all.push_back(std::move(read));
      return ok_status();
    });
    EXPECT_TRUE(status.ok());
    return all;
  };
  WorkerPool one(1), eight(8);
  PassCounters serial_counts, parallel_counts;
  const auto serial = convert(one, serial_counts);
  const auto parallel = convert(eight, parallel_counts);
  ASSERT_EQ(serial.size(), 3000u);
  ASSERT_EQ(parallel.size(), 3000u);
  size_t kept = 0, rescued = 0;
  for (size_t i = 0; i < serial.size(); ++i) {
    // Checked with ASSERT because both optionals are dereferenced further down.
    ASSERT_EQ(serial[i].has_value(), parallel[i].has_value()) << i;
    if (!serial[i]) continue;
    ++kept;
    const ReadRecord &a = *serial[i], &b = *parallel[i];
    EXPECT_EQ(a.read_name, b.read_name);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.strand, b.strand);
    // Compared exactly and not within a tolerance: the number of workers must not change the
    // arithmetic.
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.clip5, b.clip5);
    EXPECT_EQ(a.clip3, b.clip3);
    EXPECT_EQ(a.clip_tail_length, b.clip_tail_length);
    EXPECT_EQ(a.cap_signature, b.cap_signature);
    EXPECT_EQ(a.corrections, b.corrections);
    EXPECT_EQ(a.ambiguous_mask, b.ambiguous_mask);
    EXPECT_EQ(a.supported_mask, b.supported_mask);
    EXPECT_EQ(a.end_a_fraction, b.end_a_fraction);
    EXPECT_EQ(a.dataset, "d");
    EXPECT_TRUE(a.cigar.empty());
    // Four positions mean two exons. A read named with c was aligned as a single block, so its
    // second exon can only come from the rescue.
    if (a.positions.size() == 4 && a.read_name[0] == 'c') ++rescued;
  }
  EXPECT_GT(kept, 2000u);
  // One in three of the 3000 reads is clipped, so every one of them has to be rescued.
  EXPECT_EQ(rescued, 1000u);
  EXPECT_EQ(serial_counts.records_read.load(), 3000u);
  EXPECT_EQ(serial_counts.passed.load(), kept);
  // Each record ends in exactly one of the three counts.
  EXPECT_EQ(serial_counts.passed.load() + serial_counts.filtered.load() + serial_counts.errors.load(), 3000u);
  EXPECT_EQ(parallel_counts.passed.load(), serial_counts.passed.load());
  EXPECT_EQ(parallel_counts.filtered.load(), serial_counts.filtered.load());
}

TEST(IngestPass, IndexStatisticsCount) {
  ScratchDir dir;
  std::string sam = many_records(40);
  const std::string seq = random_bases(150, 8);
  // Flag 4 with no chromosome makes an unplaced read. The two of them must be included in the
  // total, 40 + 2 = 42.
  sam += sam_line("u1", 4, "*", 0, 0, "*", seq);
  sam += sam_line("u2", 4, "*", 0, 0, "*", seq);
  const std::string bam = write_bam(dir, "stats", sam);
  // A missing index gives 0, not an error, so 0 does not prove that the file is empty.
  EXPECT_EQ(indexed_record_count(bam, 2), 0u);  // no index yet
  // In htslib a positive minimum shift builds a CSI index and 0 builds a BAI.
  ASSERT_EQ(sam_index_build3(bam.c_str(), nullptr, 14, 1), 0);  // CSI
  EXPECT_EQ(indexed_record_count(bam, 2), 42u);
  // The CSI file is removed first, so that the second count can only come from the BAI.
  std::filesystem::remove(bam + ".csi");
  ASSERT_EQ(sam_index_build3(bam.c_str(), nullptr, 0, 1), 0);  // BAI
  EXPECT_EQ(indexed_record_count(bam, 2), 42u);
}
