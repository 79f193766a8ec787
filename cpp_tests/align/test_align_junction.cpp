// The in-memory junction aligner on a genome written by the test: a gene on
// chr1 and copies of its exons elsewhere at chosen identities.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "align/align.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"

namespace quilvane {
namespace {

using ingest_test::Contig;
using ingest_test::ScratchDir;
using Blocks = std::vector<std::pair<int64_t, int64_t>>;

// Three 200-base exons of the gene on chr1.
const Blocks kGene{{5001, 5200}, {6001, 6200}, {7001, 7200}};

std::string changed(std::string bases, size_t i) {
  bases[i] = bases[i] == 'A' ? 'C' : 'A';
  return bases;
}
// About 97 % identity: one base in 33 changed.
std::string diverged_97(std::string bases) {
  for (size_t i = 3; i < bases.size(); i += 33) bases = changed(bases, i);
  return bases;
}
// 85 % identity with exact runs long enough to seed: six changes packed into
// the first 11 bases of every 40.
std::string diverged_85(std::string bases) {
  for (size_t i = 0; i < bases.size(); ++i)
    if (i % 40 <= 10 && i % 2 == 0) bases = changed(bases, i);
  return bases;
}

std::string exon_bases(const std::string& chromosome, const Blocks& blocks) {
  std::string out;
  for (const auto& [first, last] : blocks) out += ingest_test::bases_at(chromosome, first, last);
  return out;
}

// Lays the exons out 800 bases apart from `start` on `chromosome`; returns
// the copy's extent.
std::pair<int64_t, int64_t> plant_copy(std::string& chromosome, int64_t start, const std::string& exons) {
  int64_t at = start;
  for (size_t e = 0; e < exons.size(); e += 200) {
    ingest_test::plant(chromosome, at, exons.substr(e, 200));
    at += 1000;
  }
  return {start, at - 801};
}

class JunctionAligner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string chr1 = ingest_test::random_bases(20000, 1);
    std::string chr2 = ingest_test::random_bases(20000, 2);
    std::string chr3 = ingest_test::random_bases(20000, 3);
    const std::string exons = exon_bases(chr1, kGene);
    // ~97 % identical copies: at 8000 on chr2, and 300 bases from chr3's start.
    copy_97 = plant_copy(chr2, 8001, diverged_97(exons));
    near_start = plant_copy(chr3, 301, diverged_97(exons));
    // The first 480 query bases copied at ~85 % identity on chr3.
    copy_85 = plant_copy(chr3, 12001, diverged_85(exons.substr(0, 480)));
    copy_80_97 = plant_copy(chr2, 14001, diverged_97(exons.substr(0, 480)));
    path = ingest_test::write_genome(dir, {{"chr1", chr1}, {"chr2", chr2}, {"chr3", chr3}});
  }

  bool realign(const std::string& query_chromosome, const Blocks& blocks, const std::string& target_chromosome,
               std::pair<int64_t, int64_t> target, RealignFailures* failures = nullptr) {
    Result<IndexedFasta> fasta = open_indexed_fasta(path);
    EXPECT_TRUE(fasta.ok());
    return realign_junction_sequences(*fasta, query_chromosome, blocks, target_chromosome, target.first,
                                      target.second, RealignSettings{}, failures);
  }

  ScratchDir dir;
  std::string path;
  std::pair<int64_t, int64_t> copy_97, near_start, copy_85, copy_80_97;
};

TEST_F(JunctionAligner, AnswersByCoverageIdentityAndMasking) {
  const std::pair<int64_t, int64_t> gene{5001, 7200};
  struct Case {
    const char* name;
    std::string query_chromosome;
    Blocks blocks;
    std::string target_chromosome;
    std::pair<int64_t, int64_t> target;
    bool expected;
  };
  const std::vector<Case> cases{
      {"copy on another chromosome", "chr1", kGene, "chr2", copy_97, true},
      {"one exon of the copy", "chr1", {kGene[1]}, "chr2", copy_97, true},
      {"49-base query", "chr1", {{5001, 5049}}, "chr1", gene, false},
      {"partners on one chromosome: the query's own bases are masked", "chr1", kGene, "chr1", gene, false},
      {"target within 1000 bases of the chromosome start", "chr1", kGene, "chr3", near_start, true},
      // 480 of 600 bases covered: 80 % coverage passes at 97 % identity...
      {"80 % coverage at 97 % identity", "chr1", kGene, "chr2", copy_80_97, true},
      // ... and fails at 85 %.
      {"80 % coverage at 85 % identity", "chr1", kGene, "chr3", copy_85, false},
      {"a locus without the copy", "chr1", kGene, "chr2", {1001, 3000}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(realign(c.query_chromosome, c.blocks, c.target_chromosome, c.target), c.expected) << c.name;
  // The 85 % copy does align: it is the identity rule that refuses it.
  Result<IndexedFasta> fasta = open_indexed_fasta(path);
  ASSERT_TRUE(fasta.ok());
  EXPECT_TRUE(realign_junction_sequences(*fasta, "chr1", kGene, "chr3", copy_85.first, copy_85.second,
                                         RealignSettings{1000, 0.75, 0.8}));
}

TEST_F(JunctionAligner, FailedFetchesAreCountedAndAnswerFalse) {
  RealignFailures failures;
  EXPECT_FALSE(realign("chrZ", kGene, "chr2", copy_97, &failures));
  EXPECT_EQ(failures.failed_fetches, 3u);
  EXPECT_NE(failures.first.find("chrZ: HTS error: Failed to fetch chrZ"), std::string::npos) << failures.first;
  RealignFailures target_failures;
  EXPECT_FALSE(realign("chr1", kGene, "chrZ", copy_97, &target_failures));
  EXPECT_EQ(target_failures.failed_fetches, 1u);
}

}  // namespace
}  // namespace quilvane
