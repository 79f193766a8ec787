// Alignment measures, tail scans and the micro-indel count.
#include <gtest/gtest.h>

#include <random>

#include "ingest/bam_reader.h"
#include "ingest/strand_evidence.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// Text that does not parse fails the test but yields an empty CIGAR, so the calling test runs on.
Cigar cigar_of(std::string_view text) {
  auto cigar = parse_cigar_text(text);
  EXPECT_TRUE(cigar.has_value()) << text;
  return cigar.value_or(Cigar{});
}

// A sequence and the packed bytes behind its view.
struct Bases {
  // The parameter has been moved from by the time the bases are packed, hence this->text. It also
  // relies on text being declared before packed, since members are initialised in declaration
  // order.
  explicit Bases(std::string text) : text(std::move(text)), packed(pack_sequence(this->text)) {}
  // The view points into packed, so the Bases object must outlive it.
  SequenceView view() const { return {packed.data(), static_cast<int64_t>(text.size())}; }
  std::string text;
  std::vector<uint8_t> packed;
};

}  // namespace

TEST(IngestMeasures, ClipsCoverageAndIntrons) {
  EXPECT_EQ(soft_clip_lengths(cigar_of("100M")).leading, 0u);
  EXPECT_EQ(soft_clip_lengths(cigar_of("100M")).trailing, 0u);
  EXPECT_EQ(soft_clip_lengths(cigar_of("5H10S80M3S")).leading, 0u);  // the hard clip hides the soft one
  EXPECT_EQ(soft_clip_lengths(cigar_of("5H10S80M3S")).trailing, 3u);
  // A CIGAR that is a single soft clip must not have that clip reported at the trailing end.
  EXPECT_EQ(soft_clip_lengths(cigar_of("7S")).trailing, 0u);

  EXPECT_DOUBLE_EQ(aligned_coverage(cigar_of("100M"), 0), 1.0);
  // Hard-clipped bases count in the total, 80 / 100. The second argument is taken out of the
  // total, so 20 clipped bases leave 80 / 80 in the next line.
  EXPECT_DOUBLE_EQ(aligned_coverage(cigar_of("20H80M"), 0), 0.8);
  EXPECT_DOUBLE_EQ(aligned_coverage(cigar_of("20S80M"), 20), 1.0);
  // Nothing is left to divide by here, and the result is 0 rather than NaN.
  EXPECT_DOUBLE_EQ(aligned_coverage(cigar_of("10S"), 10), 0.0);

  // The soft clip uses no reference, so 50M covers 1001..1050 and the intron runs from 1051 to
  // 1550. The exon boundaries are the bases just outside it, 1050 and 1551.
  const std::vector<int64_t> introns = cigar_introns(cigar_of("5S50M500N45M"), 1001);
  EXPECT_EQ(introns, (std::vector<int64_t>{1051, 1550}));
  EXPECT_EQ(exon_boundaries(introns), (std::vector<int64_t>{1050, 1551}));
  // 50 + 500 + 45; the intron counts, the clip does not.
  EXPECT_EQ(cigar_reference_span(cigar_of("5S50M500N45M")), 595);
  EXPECT_EQ(cigar_text(cigar_of("10S90M500N40M2I3D1=1X2P4H")), "10S90M500N40M2I3D1=1X2P4H");
}

TEST(IngestMeasures, MdIdentity) {
  // A deletion adds one to the denominator however long it is: two deleted bases give 101, and two
  // separate deletions in the next line give 102.
  EXPECT_DOUBLE_EQ(md_identity("50^AC50", 100), 100.0 / 101.0);
  EXPECT_DOUBLE_EQ(md_identity("25^A25^CCC50", 100), 100.0 / 102.0);
  EXPECT_DOUBLE_EQ(md_identity("0", 0), 0.0);
  // Matches are the sum of the numbers, 10 + 5 + 0 + 3 = 18. The denominator starts from the
  // second argument, not from a length worked out from the MD text.
  EXPECT_DOUBLE_EQ(md_identity("10A5C0T3", 20), 18.0 / 20.0);
  EXPECT_DOUBLE_EQ(md_identity("0A0C0", 3), 0.0);
}

TEST(IngestMeasures, IntronBoundaryMask) {
  const std::vector<uint8_t> flags{1, 0, 1};
  // Each intron owns two neighbouring bits, the first intron the lowest pair, so introns 0 and 2
  // set bits 0-1 and 4-5. Passing true reverses the order, which this symmetric input cannot show;
  // the {1, 0} case does, as its flag moves to bits 2-3.
  EXPECT_EQ(intron_boundary_mask(flags, false), 0b110011u);
  EXPECT_EQ(intron_boundary_mask(flags, true), 0b110011u);
  EXPECT_EQ(intron_boundary_mask(std::vector<uint8_t>{1, 0}, true), 0b1100u);
  EXPECT_EQ(intron_boundary_mask(std::vector<uint8_t>{2, 1}, false), 0b1100u);  // only a 1 flags
  const std::vector<uint8_t> forty(40, 1);
  // Forty introns would need 80 bits, more than the mask holds; all 64 bits come out set in either
  // order.
  EXPECT_EQ(intron_boundary_mask(forty, false), ~uint64_t{0});
  EXPECT_EQ(intron_boundary_mask(forty, true), ~uint64_t{0});
}

TEST(IngestMeasures, MicroindelCount) {
  // The limit of 5 is inclusive: 3I, 5D and 2D are counted, while 6I is too long and stays in the
  // CIGAR.
  const MicroindelCount count = count_microindels(cigar_of("10M3I20M6I5M5D10M200N30M2D5S"), 5);
  EXPECT_EQ(count.insertions, 1u);
  EXPECT_EQ(count.deletions, 2u);
  // Counted insertions vanish and counted deletions become matches: 10M + 20M = 30M, 5M + 5D + 10M
  // = 20M, 30M + 2D = 32M. The reference span is unchanged, which is why the introns keep their
  // positions in the check below.
  EXPECT_EQ(cigar_text(count.simplified), "30M6I20M200N32M5S");
  EXPECT_EQ(cigar_introns(count.simplified, 1), cigar_introns(cigar_of("10M3I20M6I5M5D10M200N30M2D5S"), 1));
}

TEST(IngestTails, ScanVerdictsAndLengths) {
  // The aligned part is all C, so that only the clips can supply tail bases.
  const std::string core(40, 'C');
  struct Case {
    std::string leading, trailing;
    TailVerdict verdict;
  };
  // A trailing A run gives plus and a leading T run gives minus, in either letter case.
  const Case cases[] = {
      {"GCA", std::string(12, 'A'), kTailPlus},
      {"", std::string(9, 'A'), kTailNone},
      {std::string(12, 't'), "", kTailMinus},
      {std::string(12, 'T'), std::string(12, 'A'), kTailNone},   // both clips: no verdict
      {"", "AAAAAAAAAACGTCGTCG", kTailPlus},                       // 10 A then others: qualifies
      {"", "AAAAAAAAACGTCGTCG", kTailNone},                        // 9 A only
  };
  for (const Case& c : cases) {
    const Bases read(c.leading + core + c.trailing);
    const uint32_t leading = static_cast<uint32_t>(c.leading.size());
    const uint32_t trailing = static_cast<uint32_t>(c.trailing.size());
    EXPECT_EQ(scan_polya_tail(read.view(), leading, trailing), c.verdict) << c.leading << " " << c.trailing;
  }

  const Bases twelve(core + std::string(12, 'A'));
  EXPECT_TRUE(measure_clip_tail(twelve.view(), false, 0, 12).found);
  EXPECT_EQ(measure_clip_tail(twelve.view(), false, 0, 12).length, 12u);
  // For a minus read the tail is sought in the leading clip, which has length 0 here.
  EXPECT_FALSE(measure_clip_tail(twelve.view(), true, 0, 12).found);
  // A clip longer than the stored sequence is not scanned.
  EXPECT_EQ(scan_polya_tail(SequenceView{}, 0, 12), kTailNone);
}

TEST(IngestTails, WindowOffsetAndSoftClipGate) {
  // The first window with 9 tail bases starts one base before the tail.
  const Bases remote(std::string(40, 'C') + std::string(31, 'G') + std::string(20, 'A'));
  // The offset counts from the aligned end of the clip. The tail starts 31 bases in, so the
  // 10-base window at 30 holds one G and nine A, which is enough.
  EXPECT_EQ(tail_window_offset(remote.view(), false, 0, 51), 30u);
  const Bases closer(std::string(40, 'C') + std::string(30, 'G') + std::string(20, 'A'));
  EXPECT_EQ(tail_window_offset(closer.view(), false, 0, 50), 29u);
  const Bases near(std::string(40, 'C') + std::string(20, 'A'));
  EXPECT_EQ(tail_window_offset(near.view(), false, 0, 20), 0u);
  const Bases minus_tail(std::string(20, 'T') + std::string(5, 'G') + std::string(40, 'C'));
  // In a leading clip the scan runs outwards from the alignment, towards the read start: five G
  // come first, so the offset is 5 - 1 = 4.
  EXPECT_EQ(tail_window_offset(minus_tail.view(), true, 25, 0), 4u);

  // 400-base trailing clip whose first 120 bases are a poly(A) run: 280 left.
  const std::string clip = std::string(120, 'A') + random_bases(280, 3);
  const Bases read(random_bases(100, 4) + clip);
  const Cigar cigar = cigar_of("100M400S");
  // With the last argument true the tail is taken off before the limit of 300 applies, and 280
  // passes; without it all 400 bases count and the read fails. The reported clip total stays 400
  // even when the tail is discounted.
  EXPECT_TRUE(check_soft_clips(read.view(), cigar, 300, true).verdict);
  EXPECT_FALSE(check_soft_clips(read.view(), cigar, 300, false).verdict);
  EXPECT_EQ(check_soft_clips(read.view(), cigar, 300, true).clip_total, 400u);
}

TEST(IngestMeasures, CapSignatureAndMdRebuild) {
  ScratchDir dir;
  std::string chr = random_bases(400, 11);
  plant(chr, 99, "CA");   // the two bases before position 101
  plant(chr, 199, "GG");  // before position 201
  plant(chr, 300, "CC");  // after the minus read ending at 299 (GG on its strand)
  IndexedFasta genome = open_indexed_fasta(write_genome(dir, {{"chr1", chr}})).value();

  auto cap = [&](std::string_view cigar_text_, const std::string& bases, int64_t pos0, bool minus, bool with_genome) {
    const Cigar cigar = cigar_of(cigar_text_);
    const Bases read(bases);
    // Positions in the view are 0-based, so 100 stands for the planted sequence's position 101.
    const AlignmentView view{pos0, cigar, read.view()};
    return detect_cap_signature(view, minus, with_genome ? &genome : nullptr, "chr1");
  };
  const std::string body = bases_at(chr, 101, 150);
  EXPECT_TRUE(cap("4S50M", "TTGG" + body, 100, false, true));   // genome has CA before the start
  EXPECT_FALSE(cap("4S50M", "TTGG" + bases_at(chr, 201, 250), 200, false, true));  // templated GG
  // The same read as above, but without a genome there is nothing to show that the GG is
  // templated, so the clip is accepted.
  EXPECT_TRUE(cap("4S50M", "TTGG" + bases_at(chr, 201, 250), 200, false, false));
  EXPECT_FALSE(cap("4S50M", "TTGA" + body, 100, false, true));
  EXPECT_FALSE(cap("1S50M", "G" + body, 100, false, true));
  // Minus read ending at 299 with trailing clip CCAA (reverse complement TTGG).
  EXPECT_FALSE(cap("50M4S", bases_at(chr, 250, 299) + "CCAA", 249, true, true));
  // Only the string changes; the genome already opened still has CC at 300. A second FASTA is
  // therefore written, in which the bases after the read no longer explain the clip.
  plant(chr, 300, "AT");
  ScratchDir other;
  IndexedFasta genome2 = open_indexed_fasta(write_genome(other, {{"chr1", chr}})).value();
  {
    const Cigar cigar = cigar_of("50M4S");
    const Bases read(bases_at(chr, 250, 299) + "CCAA");
    EXPECT_TRUE(detect_cap_signature({249, cigar, read.view()}, true, &genome2, "chr1"));
  }
  // A record without stored bases never shows a cap.
  {
    const Cigar cigar = cigar_of("4S50M");
    EXPECT_FALSE(detect_cap_signature({100, cigar, SequenceView{}}, false, nullptr, "chr1"));
  }

  // MD from the reference: one mismatch, a deletion and an intron.
  std::string read_bases = bases_at(chr, 11, 30) + bases_at(chr, 34, 43) + bases_at(chr, 144, 153);
  // Index 5 lies at reference position 11 + 5 = 16, the base expected in the MD text.
  read_bases[5] = read_bases[5] == 'A' ? 'C' : 'A';
  const Bases read(read_bases);
  const std::string md = rebuild_md_tag(genome, "chr1", 11, cigar_of("20M3D10M100N10M"), read.view()).value();
  // After the mismatch 14 matches remain of the 20M. The deletion is spelled out from the
  // reference, and the intron leaves no trace, so the 10M on each side of it merge into 20.
  const std::string expected = "5" + bases_at(chr, 16, 16) + "14^" + bases_at(chr, 31, 33) + "20";
  EXPECT_EQ(md, expected);
  // An unknown chromosome is an error, not an empty tag.
  EXPECT_FALSE(rebuild_md_tag(genome, "chrX", 11, cigar_of("20M"), read.view()).ok());
}
