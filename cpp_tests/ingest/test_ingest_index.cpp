// The correction indexes and the strand pre-pass built from a loaded
// annotation index.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_support.h"
#include "index_fixture.h"
#include "ingest/bam_reader.h"
#include "ingest/microexon_repair.h"
#include "ingest/splice_realignment.h"
#include "ingest/strand_evidence.h"
#include "ingest/terminal_rescue.h"
#include "ingest_support.h"
#include "run/annotation_engine.h"

using namespace quilvane;

namespace {

// A plus gene with a 20-base micro-exon and a two-exon minus gene.
std::shared_ptr<const AnnotationIndex> load_fixture(const index_fixture::TempDir& dir) {
  // A failed write or load is reported with EXPECT, because gtest's ASSERT macros return without a
  // value and cannot be used in a function that returns one. The failure then surfaces as a null
  // pointer, which both tests assert on before they dereference the index.
  index_fixture::Annotation annotation;
  const int64_t plus = annotation.add_gene("chr1", "+", 1000, 1600);
  // Exon ends are inclusive, so 1301..1320 holds 20 bases and leaves the introns 1101..1300 and
  // 1321..1500 around it. The expected values in the first test derive from these coordinates, so
  // change them together.
  annotation.add_transcript(plus, "chr1", "+", {{1000, 1100}, {1301, 1320}, {1501, 1600}});
  const int64_t minus = annotation.add_gene("chr1", "-", 5000, 5600);
  annotation.add_transcript(minus, "chr1", "-", {{5000, 5100}, {5500, 5600}});
  EXPECT_TRUE(index_fixture::write_directory(annotation, dir.path()).ok());
  Result<EngineState> state = load_engine_state(dir.path(), EngineConfig{}, dir.file("out"));
  EXPECT_TRUE(state.ok());
  return state.ok() ? state.value().index : nullptr;
}

}  // namespace

TEST(IngestIndexes, BuiltFromTheAnnotationIndex) {
  index_fixture::TempDir dir;
  const std::shared_ptr<const AnnotationIndex> index = load_fixture(dir);
  ASSERT_NE(index, nullptr);

  std::vector<AnnotatedIntron> introns = annotated_introns(*index);
  // Sorted by start so that the checks below do not depend on the order in which the introns are
  // listed.
  std::sort(introns.begin(), introns.end(),
            [](const AnnotatedIntron& a, const AnnotatedIntron& b) { return a.first < b.first; });
  // Three exons give two introns and two exons give one.
  ASSERT_EQ(introns.size(), 3u);
  EXPECT_EQ(std::make_tuple(introns[0].first, introns[0].last, introns[0].minus), std::make_tuple(1101, 1300, false));
  EXPECT_EQ(std::make_tuple(introns[1].first, introns[1].last, introns[1].minus), std::make_tuple(1321, 1500, false));
  EXPECT_EQ(std::make_tuple(introns[2].first, introns[2].last, introns[2].minus), std::make_tuple(5101, 5499, true));
  EXPECT_EQ(introns[0].chromosome, "chr1");

  const MicroexonRepairIndex micro = build_microexon_repair_index(*index);
  ASSERT_EQ(micro.site_count, 1u);
  // The subscript after the chromosome is the strand, 0 for plus and 1 for minus. The site is
  // looked up by 1100, the last base of the exon before it. Its four numbers are each the last
  // base of a segment: exon 1100, intron 1300, micro-exon 1320, intron 1500.
  EXPECT_EQ(micro.by_chromosome.at("chr1")[0].at(1100).front(), (MicroexonSite{1100, 1300, 1320, 1500}));

  const TerminalExonIndex rescue = build_terminal_exon_index(*index);
  const auto& plus = rescue.introns->by_chromosome.at("chr1")[0];
  // std::span has no equality operator, so the looked-up values are copied into a vector to be
  // compared.
  auto list = [](std::span<const int64_t> values) { return std::vector<int64_t>(values.begin(), values.end()); };
  EXPECT_EQ(list(plus.starts_by_end.find(1300)), (std::vector<int64_t>{1101}));  // the exon starting at 1301
  EXPECT_EQ(list(plus.ends_by_start.find(1321)), (std::vector<int64_t>{1500}));  // the exon ending at 1320
  EXPECT_EQ(list(rescue.introns->by_chromosome.at("chr1")[1].starts_by_end.find(5499)), (std::vector<int64_t>{5101}));

  const SpliceRealignmentIndex realign = build_splice_realignment_index(*index, 30);
  EXPECT_EQ(realign.window, 30);
  // Only the two plus introns are counted here; the intron of the minus gene sits under strand 1.
  EXPECT_EQ(realign.introns->by_chromosome.at("chr1")[0].ends_by_start.value_count(), 2u);
  EXPECT_TRUE(realign.introns->by_chromosome.at("chr1")[0].ends_by_start.contains(1321, 1500));

  EngineConfig config;
  config.repair_microexons = true;
  ReadSettings settings = build_read_settings(config, "genome.fa", *index, nullptr, nullptr);
  EXPECT_NE(settings.microexon_index, nullptr);
  EXPECT_NE(settings.realign_index, nullptr);
  EXPECT_NE(settings.rescue_index, nullptr);
  // This compares pointers, not contents: two equal but separately built lists would fail.
  EXPECT_EQ(settings.realign_index->introns, settings.rescue_index->introns);  // one list of introns for both
  EXPECT_EQ(settings.sj_window, 6);
  // Each correction is switched off in its own way, two by a flag and the realignment by a window
  // of 0. A disabled correction shows as a null index, so code that uses the settings has to test
  // the pointer.
  config.repair_microexons = false;
  config.terminal_exon_rescue = false;
  config.splice_realign_window = 0;
  config.sj_correction_window = 9;
  settings = build_read_settings(config, "genome.fa", *index, nullptr, nullptr);
  EXPECT_EQ(settings.microexon_index, nullptr);
  EXPECT_EQ(settings.realign_index, nullptr);
  EXPECT_EQ(settings.rescue_index, nullptr);
  EXPECT_EQ(settings.sj_window, 9);
}

TEST(IngestIndexes, StrandPrePassFlagsTheIndexGenes) {
  index_fixture::TempDir dir;
  const std::shared_ptr<const AnnotationIndex> index = load_fixture(dir);
  ASSERT_NE(index, nullptr);
  ingest_test::ScratchDir bams;
  // 2000 tailed unspliced reads, half against their alignment orientation.
  std::string sam = ingest_test::sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 10000}});
  const std::string seq = ingest_test::random_bases(20, 3) + std::string(12, 'A');
  // The same bases are stored for flag 0 and flag 16. SAM keeps bases in reference orientation, so
  // the trailing A run points to the plus strand for all reads, and the 1000 odd ones, aligned in
  // reverse, contradict it.
  for (int i = 0; i < 2000; ++i)
    sam += ingest_test::sam_line("t" + std::to_string(i), i % 2 == 0 ? 0 : 16, "chr1", 8000, 60, "20M12S", seq);
  const std::string bam = ingest_test::write_bam(bams, "reads", sam);
  auto evidence = collect_tail_strand_evidence(bam, 2, 16, *index).value();
  // With 1000 of 2000 tails disagreeing, the alignment strand says nothing about the transcript
  // strand.
  EXPECT_FALSE(evidence->alignment_trusted);
  const StrandBinFlags& flags = evidence->gene_bins.at("chr1");
  // The expected bins fit a width of 250 bases: 1000 / 250 = 4, 1600 / 250 = 6 and 5000 / 250 =
  // 20.
  EXPECT_EQ(flags.plus[4], 1);   // the plus gene covers 1000..1600: bins 4..6
  EXPECT_EQ(flags.plus[6], 1);
  EXPECT_EQ(flags.plus[7], 0);
  EXPECT_EQ(flags.minus[20], 1);  // the minus gene covers 5000..5600: bins 20..22
  EXPECT_EQ(flags.minus[19], 0);
  // Position 8000 falls in bin 32, clear of both genes. All 2000 reads land on the plus side,
  // reverse alignments included, because the tail and not the flag picks the strand.
  EXPECT_EQ(evidence->tail_bins.at("chr1").plus[32], 2000u);
}
