// The strand pre-pass over a BAM's tailed reads and the strand inferred
// for one read.
#include <gtest/gtest.h>

#include "ingest/bam_reader.h"
#include "ingest/strand_evidence.h"
#include "ingest_support.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// Unspliced reads with a 12-base poly(A) trailing clip: `agree` forward and
// `disagree` reverse, interleaved.
std::string tailed_reads(int agree, int disagree, const std::string& chromosome, int first_index = 0) {
  std::string text;
  const std::string seq = random_bases(20, 9) + std::string(12, 'A');
  const int total = agree + disagree;
  int placed_disagree = 0;
  for (int i = 0; i < total; ++i) {
    // Every tenth read is reverse, and once the reads left are no more than the reverse ones still
    // owed, all of them are. With 1799 and 201 the tens give only 200, so read 1998 is turned as
    // well as read 1999.
    const bool reverse = placed_disagree < disagree && (i % 10 == 9 || total - i <= disagree - placed_disagree);
    if (reverse) ++placed_disagree;
    text += sam_line("t" + std::to_string(first_index + i), reverse ? 16 : 0, chromosome, 100 + (i % 5000) * 10, 60,
                     "20M12S", seq);
  }
  return text;
}

// The second gene lies on chr9, which the BAM headers below don't list, so it must not get any
// bins. The trees have to be built after the last insertion.
GeneTrees genes_for_evidence() {
  GeneTrees trees;
  EXPECT_TRUE(insert_named_range(trees, GeneSpan{"chr1", 1, 1000, 1500, Strand::Minus}).ok());
  EXPECT_TRUE(insert_named_range(trees, GeneSpan{"chr9", 2, 1000, 1500, Strand::Plus}).ok());
  trees.build();
  return trees;
}

}  // namespace

TEST(IngestStrandEvidence, Strandedness) {
  ScratchDir dir;
  const std::string header = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 2000}, {"chr2", 100000}});
  const GeneTrees genes = genes_for_evidence();

  // 1800 of the first 2000 agree: stranded, reading stops at the 2000th.
  const std::string stranded = write_bam(dir, "stranded", header + tailed_reads(1800, 200, "chr2") + tailed_reads(100, 0, "chr2", 5000));
  auto evidence = collect_tail_strand_evidence(stranded, 4, 16, genes).value();
  EXPECT_TRUE(evidence->alignment_trusted);
  // The file holds 2100 tailed reads, so a count of 2000 shows that the last 100 were not read.
  // Exactly 0.9 agreement is enough to trust the alignment, and the bins then stay empty.
  EXPECT_EQ(evidence->tailed_unspliced, 2000u);
  EXPECT_DOUBLE_EQ(evidence->agreement, 0.9);
  EXPECT_TRUE(evidence->tail_bins.empty());
  EXPECT_TRUE(evidence->gene_bins.empty());

  // 1799 of 2000: unstranded, the whole file is read and the bins are built.
  const std::string seq = random_bases(20, 9);
  const std::string extra =
      sam_line("span", 0, "chr1", 240, 60, "521M12S", random_bases(521, 3) + std::string(12, 'A')) +
      sam_line("both", 0, "chr1", 240, 60, "12S20M12S", std::string(12, 'T') + seq + std::string(12, 'A')) +
      sam_line("beyond", 0, "chr1", 5001, 60, "20M12S", seq + std::string(12, 'A')) +
      sam_line("lowq", 0, "chr1", 240, 3, "20M12S", seq + std::string(12, 'A'));
  const std::string unstranded = write_bam(dir, "unstranded", header + tailed_reads(1799, 201, "chr2") + extra);
  evidence = collect_tail_strand_evidence(unstranded, 4, 16, genes).value();
  EXPECT_FALSE(evidence->alignment_trusted);
  EXPECT_EQ(evidence->tailed_unspliced, 2002u);  // "span" and "beyond"; not "both" nor "lowq"
  const StrandBinCounts& chr1 = evidence->tail_bins.at("chr1");
  // The expected values fit bins of 250 bases: the read from 240 to 760 fills bins 0 to 3, and the
  // gene from 1000 to 1500 fills 4 to 6. The read placed beyond the 2000 bases is counted at index
  // 8, and index 9 stays empty.
  ASSERT_EQ(chr1.plus.size(), 10u);
  // "span" covers bins 0..3; "beyond" lies past the reference and is clamped to the last bin.
  EXPECT_EQ(chr1.plus, (std::vector<uint32_t>{1, 1, 1, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(chr1.minus, std::vector<uint32_t>(10, 0));
  const StrandBinFlags& flags = evidence->gene_bins.at("chr1");
  EXPECT_EQ(flags.minus, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(flags.plus, std::vector<uint8_t>(10, 0));
  EXPECT_EQ(evidence->gene_bins.count("chr9"), 0u);

  // 1999 tailed unspliced reads in all: trusted whatever their agreement.
  const std::string few = write_bam(dir, "few", header + tailed_reads(1000, 999, "chr2"));
  evidence = collect_tail_strand_evidence(few, 4, 16, genes).value();
  EXPECT_TRUE(evidence->alignment_trusted);
  EXPECT_EQ(evidence->tailed_unspliced, 1999u);

  auto missing = collect_tail_strand_evidence(dir.file("none.bam"), 4, 16, genes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::BamSamIo);
  EXPECT_EQ(missing.error().text.rfind(dir.file("none.bam") + ": ", 0), 0u);
}

TEST(IngestStrandEvidence, Inference) {
  const std::vector<uint8_t> no_bases;
  const SequenceView empty{};
  const Cigar unspliced = parse_cigar_text("100M").value();
  // An empty sequence shows no tail, and a null evidence pointer means that nothing speaks against
  // the alignment. The reverse flag alone then decides, giving 1 for minus.
  EXPECT_EQ(infer_read_strand("r", true, empty, unspliced, "chr1", 101, 200, nullptr, nullptr, false), 1);

  // A tail against the alignment orientation: plus, counted as flipped.
  const std::string tailed = random_bases(100, 7) + std::string(12, 'A');
  const std::vector<uint8_t> packed = pack_sequence(tailed);
  const Cigar clipped = parse_cigar_text("100M12S").value();
  // The counters are shared by the whole process, so the test compares against the value before
  // the call rather than against zero.
  const uint64_t flipped = strand_counters().tail_flipped.load();
  EXPECT_EQ(infer_read_strand("r", true, {packed.data(), 112}, clipped, "chr1", 101, 200, nullptr, nullptr, true), 0);
  EXPECT_EQ(strand_counters().tail_flipped.load(), flipped + 1);

  // Locus evidence.
  TailStrandEvidence evidence;
  evidence.alignment_trusted = false;
  StrandBinCounts& bins = evidence.tail_bins["chr1"];
  bins.plus.assign(10, 0);
  bins.minus.assign(10, 0);
  bins.plus[1] = 10;
  bins.minus[1] = 4;
  // The range 260 to 400 lies in bin 1 alone. There 10 plus tails against 4 decide the strand,
  // while 10 against 5 do not and are counted as ambiguous.
  EXPECT_EQ(locus_strand(evidence, "chr1", 260, 400), std::optional<uint8_t>(0));
  bins.minus[1] = 5;
  EXPECT_EQ(locus_strand(evidence, "chr1", 260, 400), std::nullopt);
  EXPECT_EQ(evidence.locus_ambiguous.load(), 1u);
  // No tailed reads over bins 3..5, a minus gene flag in bin 4 only.
  StrandBinFlags& genes = evidence.gene_bins["chr1"];
  genes.plus.assign(10, 0);
  genes.minus.assign(10, 0);
  genes.minus[4] = 1;
  // The range 760 to 1400 covers bins 3 to 5, where no tails were counted, so the gene flags
  // decide. Once bin 5 also has a plus gene, both strands are present and no strand is given.
  EXPECT_EQ(locus_strand(evidence, "chr1", 760, 1400), std::optional<uint8_t>(1));
  EXPECT_EQ(evidence.stranded_by_genes.load(), 1u);
  genes.plus[5] = 1;
  EXPECT_EQ(locus_strand(evidence, "chr1", 760, 1400), std::nullopt);
  // With an untrusted alignment, a read without evidence gets no strand; its orientation is not
  // used as a fallback. A chromosome without any bins, as in the next check, ends the same way.
  EXPECT_EQ(infer_read_strand("r", false, empty, unspliced, "chr1", 760, 1400, nullptr, &evidence, true), std::nullopt);
  EXPECT_EQ(infer_read_strand("r", true, empty, unspliced, "chrX", 760, 1400, nullptr, &evidence, true), std::nullopt);
}

TEST(IngestStrandEvidenceDeathTest, TraceLine) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when other threads may already be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Cigar cigar = parse_cigar_text("100M").value();
  EXPECT_EXIT(
      {
        infer_read_strand("read1", false, SequenceView{}, cigar, "chr1", 101, 200, nullptr, nullptr, true, nullptr,
                          /*trace=*/true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[strand\\] read1\tchr1:101-200\tintrons=0\taln=\\+\tmotif=None\ttail=None\talignment\tSome\\('\\+'\\)");
}
