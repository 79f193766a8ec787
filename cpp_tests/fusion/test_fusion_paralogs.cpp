// The paralog and partner-paralog tests over candidates whose partners are a
// gene X, its 97 %-identical copy X2 and an unrelated gene B.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/fusion.h"
#include "ingest_support.h"

namespace quilvane {
namespace {

// Plants a near-identical copy of X on chr2, so that the two labelling passes have real sequence
// to align, and checks which fusion candidates lose their "PASS". The fixture writes the genome
// and the gene table, and each candidate names its partners by row in that table: 0 is X, 1 is X2,
// 2 is B. label_paralogs runs first and compares a candidate's own two partners;
// label_partner_paralogs then compares candidates with one another, so their order in the vector
// matters.
const FusionBlocks kX{{5001, 5200}, {6001, 6200}, {7001, 7200}};
const FusionBlocks kX2{{8001, 8200}, {9001, 9200}, {10001, 10200}};
const FusionBlocks kB{{3001, 3300}, {4001, 4300}};

FusionCandidate candidate(uint32_t p5, const FusionBlocks& blocks_5p, uint32_t p3, const FusionBlocks& blocks_3p,
                          uint64_t reads, int64_t bp3) {
  FusionCandidate c;
  c.partner_5p = p5;
  c.partner_3p = p3;
  c.blocks_5p = blocks_5p;
  c.blocks_3p = blocks_3p;
  c.reads = reads;
  // The 5' breakpoint is the end of the last 5' block: 6200 for X's first two exons, 9200 for
  // X2's.
  c.breakpoint_5p = blocks_5p.back().second;
  c.breakpoint_3p = bp3;
  c.filter = "PASS";
  return c;
}

class ParalogTests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string chr1 = ingest_test::random_bases(20000, 11);
    std::string chr2 = ingest_test::random_bases(20000, 12);
    const std::string chr3 = ingest_test::random_bases(20000, 13);
    for (size_t e = 0; e < kX.size(); ++e) {
      std::string copy = ingest_test::bases_at(chr1, kX[e].first, kX[e].second);
      // Changes offsets 4, 37, 70, 103, 136 and 169 of a 200-base exon, six substitutions or 3 %.
      // An A becomes C and any other base becomes A, so each edit really alters the base.
      for (size_t i = 4; i < copy.size(); i += 33) copy[i] = copy[i] == 'A' ? 'C' : 'A';
      ingest_test::plant(chr2, kX2[e].first, copy);
    }
    params.genome_fasta = ingest_test::write_genome(dir, {{"chr1", chr1}, {"chr2", chr2}, {"chr3", chr3}});
    table.genes = {{"GX", "X", "chr1", 5001, true, 7200},
                   {"GX2", "X2", "chr2", 8001, true, 10200},
                   {"GB", "B", "chr3", 3001, true, 4300}};
  }

  ingest_test::ScratchDir dir;
  FusionParams params;
  FusionGeneTable table;
};

TEST_F(ParalogTests, CopiesAreParalogsAndWeakerPartnersSecondary) {
  std::vector<FusionCandidate> candidates{
      candidate(0, {kX[0], kX[1]}, 2, {kB[1]}, 6, 4001),   // X-B, the strongest
      candidate(0, {kX[0], kX[1]}, 1, {kX2[2]}, 4, 10001),  // X-X2: the copy explains it
      candidate(1, {kX2[0], kX2[1]}, 2, {kB[1]}, 3, 4005),  // X2-B: its 5' part aligns inside X
      candidate(2, {kB[0]}, 1, {kX2[2]}, 2, 10001),         // B-X2: nothing similar
  };
  std::vector<FusionCandidate> without_genome = candidates;
  FusionParams no_genome = params;
  // With no genome there is nothing to align, so both passes must leave the labels alone.
  no_genome.genome_fasta.reset();
  label_paralogs(without_genome, table, no_genome);
  label_partner_paralogs(without_genome, table, no_genome);
  for (const FusionCandidate& c : without_genome) EXPECT_EQ(c.filter, "PASS");

  label_paralogs(candidates, table, params);
  EXPECT_EQ(candidates[0].filter, "PASS");
  EXPECT_EQ(candidates[1].filter, "paralog");
  EXPECT_EQ(candidates[2].filter, "PASS");
  label_partner_paralogs(candidates, table, params);
  EXPECT_EQ(candidates[0].filter, "PASS");
  EXPECT_EQ(candidates[2].filter, "secondary");
  EXPECT_EQ(candidates[3].filter, "PASS");

  // 3' breakpoints 11 bases apart share no breakpoint.
  std::vector<FusionCandidate> apart{candidates[0], candidate(1, {kX2[0], kX2[1]}, 2, {kB[1]}, 3, 4012)};
  label_partner_paralogs(apart, table, params);
  EXPECT_EQ(apart[1].filter, "PASS");
  // The first candidate is never labelled by the partner-paralog test.
  std::vector<FusionCandidate> first{candidate(1, {kX2[0], kX2[1]}, 2, {kB[1]}, 3, 4005), candidates[0]};
  // The same pair in reverse order: the X-B candidate has 6 reads against 3 but is now second, so
  // position decides, not support.
  label_partner_paralogs(first, table, params);
  EXPECT_EQ(first[0].filter, "PASS");
  EXPECT_EQ(first[1].filter, "secondary");
}

}  // namespace
}  // namespace quilvane
