// The own-locus tests (one piece, a class of pieces) and the genome-beside
// test against a genome whose bases each case plants.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::bases_at;
using place_fixture::random_bases;

const quilvane::PlacementParams kParams;
constexpr int64_t kPosition = 100000;  // the aligned end

std::string complemented(std::string bases) {
  quilvane::complement_in_place(bases);
  return bases;
}

std::string reversed(std::string text) {
  std::reverse(text.begin(), text.end());
  return text;
}

struct GenomeFixture {
  test_support::TempDir dir{"place_genome"};
  std::string chr1 = random_bases(300000, 1201);
  std::string path;
  quilvane::IndexedFasta fasta;

  void write() {
    path = place_fixture::write_genome(dir, {{"chr1", chr1}});
    auto opened = quilvane::open_indexed_fasta(path);
    ASSERT_TRUE(opened.ok());
    fasta = std::move(*opened);
  }
  // Makes the genome from 1-based `position` on disagree with `bases`.
  void disagree(int64_t position, const std::string& bases) {
    for (size_t i = 0; i < bases.size(); ++i) chr1[static_cast<size_t>(position - 1) + i] = quilvane::complement_base(bases[i]);
  }
  std::string at(int64_t first, int64_t last) const { return bases_at(chr1, first, last); }
};

uint64_t own_locus_count() { return quilvane::placement_stats().own_locus_alignments.load(); }

TEST(OwnLocusTest, ScoresAgainstTheOtherGene) {
  // A short chromosome: the window holds only the planted bases and 400
  // more, so that no chance alignment of 200 kb decides a case.
  GenomeFixture g;
  g.chr1 = random_bases(kPosition + 400, 1201);
  const int64_t p = kPosition + 1;  // first base beyond the aligned end
  // Pieces, genome-forward, the base next to the aligned end first.
  auto prefix_then_junk = [&](int64_t matches, int flip, int64_t length) {
    std::string piece = g.at(p, p + matches - 1);
    if (flip >= 0) piece[static_cast<size_t>(flip)] = place_fixture::other_base(piece[static_cast<size_t>(flip)]);
    return piece + complemented(g.at(p + matches, p + length - 1));
  };
  // A piece whose first 12 bases cannot align on the diagonal of the 19 (or
  // 18) that follow: only an alignment starting inside the piece finds them.
  auto junk_then_match = [&](int64_t matches) {
    return complemented(g.at(p + 8, p + 19)) + g.at(p + 20, p + 20 + matches - 1);
  };
  const std::string s28 = prefix_then_junk(14, -1, 30);
  const std::string s27 = prefix_then_junk(16, 8, 30);
  const std::string s44 = prefix_then_junk(22, -1, 40);
  const std::string s43 = prefix_then_junk(24, 10, 40);
  const std::string any38 = junk_then_match(19);
  const std::string any36 = junk_then_match(18);
  g.write();

  struct Case {
    const char* name;
    std::string piece;
    int32_t other_score;
    bool own_locus;
  };
  const std::vector<Case> cases = {
      {"anchored 28 against 40", s28, 40, true},
      {"anchored 27 against 40", s27, 40, false},
      {"any part 38 against 40", any38, 40, true},
      {"any part 36 against 40", any36, 40, false},
      {"anchored 44 against 60", s44, 60, true},
      {"anchored 43 against 60", s43, 60, false},
      {"whole piece", g.at(p, p + 59), 120, true},
      {"poly-A", std::string(40, 'A'), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quilvane::own_locus_test(quilvane::ExonSeedIndex{}, g.fasta, "chr1", kPosition, true, 1, c.piece, {},
                                       c.other_score, kParams),
              c.own_locus);
  }
}

TEST(OwnLocusTest, LengthAndWindowEdges) {
  GenomeFixture g;
  g.write();
  const quilvane::ExonSeedIndex index;
  const uint64_t before = own_locus_count();
  EXPECT_FALSE(quilvane::own_locus_test(index, g.fasta, "chr1", kPosition, true, 1, g.at(kPosition + 1, kPosition + 24),
                                        {}, 0, kParams));
  EXPECT_EQ(own_locus_count(), before);  // too short to be tried
  EXPECT_TRUE(quilvane::own_locus_test(index, g.fasta, "chr1", kPosition, true, 1, g.at(kPosition + 1, kPosition + 25),
                                       {}, 0, kParams));
  EXPECT_EQ(own_locus_count(), before + 1);
  // The low end reads down from the base before the aligned start.
  EXPECT_TRUE(quilvane::own_locus_test(index, g.fasta, "chr1", 150000, false, 1, g.at(149941, 149999), {}, 40, kParams));
  EXPECT_FALSE(quilvane::own_locus_test(index, g.fasta, "chr1", 1, false, 1, g.at(1, 60), {}, 0, kParams));
  // A genome read that fails answers no, and is noted.
  quilvane::PlacementFailures failures;
  EXPECT_FALSE(quilvane::own_locus_test(index, g.fasta, "chrZ", kPosition, true, 1, g.at(kPosition + 1, kPosition + 60),
                                        {}, 0, kParams, &failures));
  EXPECT_EQ(failures.count, 1u);
  EXPECT_NE(failures.first_reason.find("chrZ"), std::string::npos);
}

TEST(OwnLocusTest, TwoPartsAddUp) {
  GenomeFixture g;
  const int64_t p = kPosition + 1;
  struct Case {
    const char* name;
    int64_t first_length;
    int flip;
    bool own_locus;  // against 60: only the sum 52 reaches 44
  };
  for (const Case& c : std::vector<Case>{{"24 then 28", 12, -1, true}, {"23 then 28", 14, 6, false}}) {
    SCOPED_TRACE(c.name);
    // A chromosome ending 400 bases on keeps chance alignments of a 200 kb
    // window from outscoring the planted parts.
    g.chr1 = random_bases(kPosition + 400, 1202);
    std::string first = g.at(p, p + c.first_length - 1);
    if (c.flip >= 0) first[static_cast<size_t>(c.flip)] = place_fixture::other_base(first[static_cast<size_t>(c.flip)]);
    const std::string second = g.at(p + 100, p + 113);
    const std::string junk = complemented(g.at(p + 114, p + 125));
    // Neither part may run on along the other's diagonal.
    g.disagree(p + c.first_length, second.substr(0, 8));
    g.disagree(p + 100 - c.first_length, first);
    const std::string piece = first + second + junk;
    g.write();
    EXPECT_EQ(quilvane::own_locus_test(quilvane::ExonSeedIndex{}, g.fasta, "chr1", kPosition, true, 1, piece, {}, 60,
                                       kParams),
              c.own_locus);
  }
}

TEST(OwnLocusTest, OtherGenesOfTheTriedStrandAreMasked) {
  GenomeFixture g;
  g.write();
  const std::string piece = g.at(kPosition + 1, kPosition + 60);
  // One exon over the piece's own-locus match, of gene 0.
  struct Case {
    const char* name;
    uint8_t gene_strand;
    uint8_t tried_strand;
    std::vector<uint32_t> listed;
    bool own_locus;
  };
  const std::vector<Case> cases = {
      {"plus gene, plus tried", 1, 1, {}, false},
      {"minus gene, plus tried", 0, 1, {}, true},
      {"minus gene, minus tried", 0, 0, {}, false},
      {"listed gene is never masked", 1, 1, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto index = place_fixture::make_index({}, {{g.at(kPosition - 50, kPosition + 200), kPosition - 50, 0, 0}},
                                                  {c.gene_strand});
    EXPECT_EQ(quilvane::own_locus_test(index, g.fasta, "chr1", kPosition, true, c.tried_strand, piece, c.listed, 40,
                                       kParams),
              c.own_locus);
  }
}

TEST(ClassOwnLocusScore, SumsThePiecesAtOneOffset) {
  // The chromosome ends 300 bases beyond the aligned end, which cuts the
  // window short: no chance word of 200 kb competes with the planted one.
  GenomeFixture g;
  g.chr1 = random_bases(kPosition + 300, 1203);
  g.write();
  const int64_t p = kPosition + 1;
  const std::vector<std::string> pieces = {g.at(p, p + 13), g.at(p, p + 19), g.at(p, p + 15)};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool masked_exon;
    uint32_t extra_gene;
    int32_t score;
  };
  const std::vector<Case> cases = {
      {"three pieces", pieces, false, 9, 28 + 40 + 32},
      {"pieces shorter than a word", {g.at(p, p + 6), g.at(p, p + 6)}, false, 9, 0},
      // A minus-strand exon there is masked only as the class's own gene.
      {"class gene masked", pieces, true, 0, 0},
      {"other gene kept", pieces, true, 9, 28 + 40 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<place_fixture::HandExon> exons;
    if (c.masked_exon) exons.push_back({g.at(kPosition - 50, kPosition + 200), kPosition - 50, 0, 0});
    const auto index = place_fixture::make_index({}, exons, {0});
    EXPECT_EQ(quilvane::class_own_locus_score(index, g.fasta, "chr1", kPosition, true, 1, c.pieces, {}, c.extra_gene,
                                              kParams.shift_slack),
              c.score);
  }
}

TEST(GenomeBesideTest, ReadsOnBesideThePlacedPart) {
  GenomeFixture g;
  g.write();
  const std::vector<std::string> names = {"chr1"};
  quilvane::PieceHit hit;
  hit.blocks = {{5001, 5100}, {6001, 6050}};
  struct Case {
    const char* name;
    bool sense;
    uint8_t strand;
    std::string bases;
    bool copy;
  };
  const std::string before = reversed(g.at(4961, 5000));              // read back from the first block
  const std::string after = g.at(6051, 6090);                         // on from the last block
  const std::vector<Case> cases = {
      {"plus, before the part", true, 1, before.substr(0, 25), true},
      {"24 bases", true, 1, before.substr(0, 24), false},
      {"16 bases continue", true, 1, before.substr(0, 16) + complemented(before.substr(16, 14)), false},
      {"minus, before the part", false, 0, complemented(before.substr(0, 30)), true},
      {"plus, after the part", false, 1, after.substr(0, 30), true},
      {"minus, after the part", true, 0, complemented(after.substr(0, 30)), true},
      {"the wrong side", false, 1, before.substr(0, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hit.plus_strand = c.strand;
    EXPECT_EQ(quilvane::genome_beside_test(names, g.fasta, c.bases, c.sense, hit, kParams), c.copy);
  }
  quilvane::PieceHit empty;
  EXPECT_FALSE(quilvane::genome_beside_test(names, g.fasta, before.substr(0, 30), true, empty, kParams));
}

}  // namespace
