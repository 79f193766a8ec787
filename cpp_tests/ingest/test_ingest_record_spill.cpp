// Built records set aside to a file and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "ingest/bam_reader.h"

using namespace quilvane;

// Records set aside come back whole, block by block in the order they went.
TEST(IngestBam, RecordSpillRoundTrip) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quilvane_record_spill";
  std::filesystem::create_directories(dir);
  // The numeric fields get differing values, so two fields swapped on the way through the file
  // would show up.
  ReadRecord full;
  full.end_a_fraction = 0.25;
  full.identity = 0.875;
  full.pt_length = -1;
  full.clip_tail_length = 17;
  full.priming = InternalPrimingCheck{0.5, true, std::string("AATAAA"), int64_t{-21}, true};
  full.read_name = "read/1";
  full.dataset = "alpha";
  full.chromosome = "chrUn_1";
  full.positions = {100, 200, 300, 400};
  full.cigar = "100M100N101M";
  // Present but empty, which has to stay distinct from the unset label of the bare record.
  full.custom_label = "";
  full.allelic_label = "hap2";
  full.start_support = "yes";
  // The explicit length keeps the leading zero byte; without it the string would end there and be
  // empty. Text fields therefore cannot be stored as zero-terminated.
  full.end_support = std::string("\0x", 2);
  full.start = 100;
  full.end = 400;
  full.read_length = 1234;
  full.ambiguous_mask = 0b101;
  // The top bit shows that the full 64 bits of the mask survive.
  full.supported_mask = uint64_t{1} << 63;
  full.coverage = 0.9;
  full.read_index = 77;
  full.n_exons = 2;
  full.corrections = 3;
  full.noncanonical_junctions = 4;
  full.canonical_junctions = 5;
  full.micro_insertions = 6;
  full.micro_deletions = 7;
  full.clip5 = 8;
  full.clip3 = 9;
  full.flag = 2064;
  full.strand = 1;
  full.cap_signature = true;
  full.remote_tail = true;
  full.quant_only = true;
  full.small_rna = true;
  // Apart from its name this record keeps its defaults, which covers the unset optionals and empty
  // lists.
  ReadRecord bare;
  bare.read_name = "bare";

  auto same = [](const ReadRecord& a, const ReadRecord& b) {
    EXPECT_EQ(a.end_a_fraction, b.end_a_fraction);
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.pt_length, b.pt_length);
    EXPECT_EQ(a.clip_tail_length, b.clip_tail_length);
    // The assertion leaves the lambda when only one side has a value, so the block below never
    // reads an absent one. It does not end the test itself.
    ASSERT_EQ(a.priming.has_value(), b.priming.has_value());
    if (a.priming) {
      EXPECT_EQ(a.priming->a_fraction, b.priming->a_fraction);
      EXPECT_EQ(a.priming->has_pas_signal, b.priming->has_pas_signal);
      EXPECT_EQ(a.priming->pas_motif, b.priming->pas_motif);
      EXPECT_EQ(a.priming->pas_distance, b.priming->pas_distance);
      EXPECT_EQ(a.priming->is_internal_priming, b.priming->is_internal_priming);
    }
    EXPECT_EQ(a.read_name, b.read_name);
    EXPECT_EQ(a.dataset, b.dataset);
    EXPECT_EQ(a.chromosome, b.chromosome);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.cigar, b.cigar);
    EXPECT_EQ(a.custom_label, b.custom_label);
    EXPECT_EQ(a.allelic_label, b.allelic_label);
    EXPECT_EQ(a.start_support, b.start_support);
    EXPECT_EQ(a.end_support, b.end_support);
    // The plain fields are compared as one tuple, so a failure does not name the field. A new
    // record field has to be added to both lists to be checked.
    EXPECT_EQ(std::tie(a.start, a.end, a.read_length, a.ambiguous_mask, a.supported_mask, a.coverage, a.read_index,
                       a.n_exons, a.corrections, a.noncanonical_junctions, a.canonical_junctions, a.micro_insertions,
                       a.micro_deletions, a.clip5, a.clip3, a.flag, a.strand, a.cap_signature, a.remote_tail,
                       a.quant_only, a.small_rna),
              std::tie(b.start, b.end, b.read_length, b.ambiguous_mask, b.supported_mask, b.coverage, b.read_index,
                       b.n_exons, b.corrections, b.noncanonical_junctions, b.canonical_junctions, b.micro_insertions,
                       b.micro_deletions, b.clip5, b.clip3, b.flag, b.strand, b.cap_signature, b.remote_tail,
                       b.quant_only, b.small_rna));
  };
  {
    ReadRecordSpill spill;
    std::vector<ReadRecord> first{full, bare};
    std::vector<ReadRecord> second{bare};
    ASSERT_TRUE(spill.push(dir.string(), first).ok());
    // A push empties the caller's vector, so the same vector can be filled again.
    EXPECT_TRUE(first.empty());
    ASSERT_TRUE(spill.push(dir.string(), second).ok());
    // Nothing is left in the directory while the spill is open.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    Result<std::vector<ReadRecord>> back = spill.pop();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 2u);
    same((*back)[0], full);
    same((*back)[1], bare);
    // This block is pushed after a pop, while the second block is still waiting. It has to queue
    // behind that one and must not overwrite it: the next pops give bare, then full.
    std::vector<ReadRecord> third{full};
    ASSERT_TRUE(spill.push(dir.string(), third).ok());
    back = spill.pop();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    same((*back)[0], bare);
    back = spill.pop();
    ASSERT_TRUE(back.ok());
    same((*back)[0], full);
    // Popping with no block left is an error and not an empty vector, so a caller has to keep
    // count of its pushes.
    EXPECT_FALSE(spill.pop().ok());  // nothing left
  }
  ReadRecordSpill nowhere;
  std::vector<ReadRecord> records{bare};
  // A missing directory is reported by the push as an I/O error; creating the spill does not touch
  // the disk path.
  Status refused = nowhere.push((dir / "missing").string(), records);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  std::filesystem::remove_all(dir);
}
