// The exon seed index: windows read outward, boundary words, merged exons,
// the 12-mer table, trees and boundary map.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::bases_at;
using quilvane::BoundaryWindow;
using quilvane::ExonSeedIndex;
using quilvane::GenomeInterval;

// The order of the members matters: the genome file is written by the last initializer, which uses
// the directory and both sequences. The lengths set the valid coordinates, 1 to 6000 on chr1 and 1
// to 3000 on chr2.
struct IndexFixture {
  test_support::TempDir dir{"place_index"};
  std::string chr1 = place_fixture::random_bases(6000, 51);
  std::string chr2 = place_fixture::random_bases(3000, 52);
  std::string genome = place_fixture::write_genome(dir, {{"chr1", chr1}, {"chr2", chr2}});
};

// Finds a window by its first interval and direction alone. Windows of two transcripts can share
// both and differ further on, in which case the first in index order is returned. The pointer
// refers into the index and is valid only as long as that is; null means no match.
const BoundaryWindow* find_window(const ExonSeedIndex& index, GenomeInterval first, bool downstream) {
  for (const BoundaryWindow& window : index.boundary_windows) {
    if (window.downstream == downstream && window.intervals.front() == first) return &window;
  }
  return nullptr;
}

std::string reversed(std::string text) {
  std::reverse(text.begin(), text.end());
  return text;
}

// Each exon gives two windows, so six exons give 12. A downstream window starts at the exon's 5'
// end and follows the transcript; an upstream one starts at the 3' end and goes back. Windows stop
// at 164 bases, cutting the last exon they reach: 100 + 50 leaves 14, so 1401 to 1414 downstream
// and 1087 to 1100 upstream. Intervals are listed in reading order, each with its lower coordinate
// first.
TEST(ExonSeedIndex, WindowsReadOutwardOverFollowingExons) {
  IndexFixture f;
  const auto db = place_fixture::make_database({
      {1, "+", "chr1", {{1001, 1100}, {1201, 1250}, {1401, 1500}}},
      {2, "-", "chr1", {{3001, 3100}, {2801, 2850}}},
      {3, "+", "chr2", {{501, 600}}},
  });
  const ExonSeedIndex index = quilvane::build_exon_seed_index(db, f.genome);
  ASSERT_EQ(index.chromosome_names, (std::vector<std::string>{"chr1", "chr2"}));
  EXPECT_EQ(index.boundary_windows.size(), 12u);

  struct Case {
    const char* name;
    GenomeInterval first;
    bool downstream;
    std::vector<GenomeInterval> intervals;
    std::string sequence;
    // True where the window starts at an outer end of the transcript: downstream from its first
    // exon or upstream from its last. Middle exons have it false in both directions.
    bool transcript_end;
    uint32_t gene;
  };
  const std::string& c1 = f.chr1;
  const std::vector<Case> cases = {
      {"plus, first exon, downstream", {1001, 1100}, true, {{1001, 1100}, {1201, 1250}, {1401, 1414}},
       bases_at(c1, 1001, 1100) + bases_at(c1, 1201, 1250) + bases_at(c1, 1401, 1414), true, 0},
      {"plus, last exon, upstream", {1401, 1500}, false, {{1401, 1500}, {1201, 1250}, {1087, 1100}},
       reversed(bases_at(c1, 1401, 1500)) + reversed(bases_at(c1, 1201, 1250)) + reversed(bases_at(c1, 1087, 1100)),
       true, 0},
      {"plus, middle exon, downstream", {1201, 1250}, true, {{1201, 1250}, {1401, 1500}},
       bases_at(c1, 1201, 1250) + bases_at(c1, 1401, 1500), false, 0},
      {"plus, middle exon, upstream", {1201, 1250}, false, {{1201, 1250}, {1001, 1100}},
       reversed(bases_at(c1, 1201, 1250)) + reversed(bases_at(c1, 1001, 1100)), false, 0},
      {"minus, first exon, downstream", {3001, 3100}, true, {{3001, 3100}, {2801, 2850}},
       quilvane::reverse_complement_bases(bases_at(c1, 3001, 3100)) + quilvane::reverse_complement_bases(bases_at(c1, 2801, 2850)),
       true, 1},
      // Upstream on the minus strand reads toward higher coordinates: the
      // genome's own order, complemented.
      {"minus, last exon, upstream", {2801, 2850}, false, {{2801, 2850}, {3001, 3100}},
       [&] {
         // Complementing works in place, so the expected text needs a named string, built in a
         // lambda that is called at once.
         std::string s = bases_at(c1, 2801, 2850) + bases_at(c1, 3001, 3100);
         quilvane::complement_in_place(s);
         return s;
       }(),
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundaryWindow* window = find_window(index, c.first, c.downstream);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->intervals, c.intervals);
    EXPECT_EQ(window->sequence, c.sequence);
    EXPECT_EQ(window->transcript_end, c.transcript_end);
    EXPECT_EQ(window->gene, c.gene);
  }
  // A single-exon transcript: both windows are transcript ends.
  const BoundaryWindow* single = find_window(index, {501, 600}, true);
  ASSERT_NE(single, nullptr);
  // Chromosomes are stored as positions in chromosome_names, where chr2 is the second entry.
  EXPECT_EQ(single->chromosome, 1u);
  EXPECT_TRUE(single->transcript_end);
  EXPECT_TRUE(find_window(index, {501, 600}, false)->transcript_end);
}

TEST(ExonSeedIndex, SharedWindowsKeepTheFirstGene) {
  IndexFixture f;
  const auto db = place_fixture::make_database({
      {1, "+", "chr1", {{1001, 1100}, {1201, 1250}, {1401, 1500}}},
      {2, "+", "chr1", {{1201, 1250}, {1401, 1500}}},  // starts at exon 2 of the first
  });
  const ExonSeedIndex index = quilvane::build_exon_seed_index(db, f.genome);
  // The second transcript's downstream windows are the first one's; its
  // upstream windows stop where it starts, so they are new.
  EXPECT_EQ(index.boundary_windows.size(), 6u + 2u);
  // Taken from the first transcript alone this window is no transcript end, as the test above
  // shows. Sharing it sets the flag for the second transcript while the gene stays that of the
  // first.
  const BoundaryWindow* shared = find_window(index, {1201, 1250}, true);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->gene, 0u);
  EXPECT_TRUE(shared->transcript_end);  // the second transcript starts there
  // The boundary map lists each (gene, strand, side) once per position.
  const auto* at_1201 = index.boundaries_at("chr1", 1201);
  ASSERT_NE(at_1201, nullptr);
  // Sharing a window does not drop the boundary: both genes are listed at 1201, although only the
  // first is named by the window itself.
  ASSERT_EQ(at_1201->size(), 2u);
  EXPECT_EQ((*at_1201)[0].gene, 0u);
  EXPECT_EQ((*at_1201)[0].side, 1);
  EXPECT_EQ((*at_1201)[1].gene, 1u);
  const auto* at_1100 = index.boundaries_at("chr1", 1100);
  ASSERT_NE(at_1100, nullptr);
  // Only the first transcript has an exon ending at 1100. Side 0 marks a 3' boundary and side 1 a
  // 5' one.
  EXPECT_EQ(at_1100->size(), 1u);
  EXPECT_EQ((*at_1100)[0].side, 0);
  // The lookup is by exact position; one base off gives null, not the nearest boundary.
  EXPECT_EQ(index.boundaries_at("chr1", 1099), nullptr);
}

TEST(ExonSeedIndex, MinusStrandBoundarySides) {
  IndexFixture f;
  const auto db = place_fixture::make_database({{1, "-", "chr1", {{3001, 3100}, {2801, 2850}}}});
  const ExonSeedIndex index = quilvane::build_exon_seed_index(db, f.genome);
  // The 5' boundary of a minus-strand exon is its end.
  const auto* at_3100 = index.boundaries_at("chr1", 3100);
  ASSERT_NE(at_3100, nullptr);
  EXPECT_EQ((*at_3100)[0].side, 1);
  EXPECT_EQ((*at_3100)[0].plus_strand, 0);
  // The lower coordinate is the 3' boundary on this strand, so the sides are swapped compared with
  // a plus-strand exon.
  EXPECT_EQ((*index.boundaries_at("chr1", 3001))[0].side, 0);
  EXPECT_FALSE(index.gene_plus(0));
}

TEST(ExonSeedIndex, MergedExonsAndText) {
  IndexFixture f;
  struct Case {
    const char* name;
    std::vector<place_fixture::KnownTranscript> transcripts;
    std::vector<std::pair<int64_t, int64_t>> merged;  // start, end in text order
    std::vector<uint32_t> chromosomes;
  };
  // Exons of one gene merge when they overlap or touch: 200 and 201 join, while 200 and 202 leave
  // base 201 between them. The strand of the transcripts does not matter, as the third case shows.
  // An exon reaching past base 3000 of chr2 is dropped whole and not trimmed.
  const std::vector<Case> cases = {
      {"adjacent exons merge", {{1, "+", "chr1", {{100, 200}}}, {1, "+", "chr1", {{201, 300}}}}, {{100, 300}}, {0}},
      {"a one-base gap keeps them apart",
       {{1, "+", "chr1", {{100, 200}}}, {1, "+", "chr1", {{202, 300}}}},
       {{100, 200}, {202, 300}},
       {0, 0}},
      {"overlapping exons merge", {{1, "+", "chr1", {{100, 250}}}, {1, "-", "chr1", {{200, 300}}}}, {{100, 300}}, {0}},
      // One gene annotated on two chromosomes keeps one list per chromosome.
      {"a gene on two chromosomes",
       {{1, "+", "chr1", {{1001, 1100}}}, {1, "+", "chr2", {{1001, 1100}}}},
       {{1001, 1100}, {1001, 1100}},
       {0, 1}},
      {"an exon beyond the chromosome end is left out",
       {{1, "+", "chr2", {{2901, 3100}}}, {2, "+", "chr2", {{101, 200}}}},
       {{101, 200}},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExonSeedIndex index = quilvane::build_exon_seed_index(place_fixture::make_database(c.transcripts), f.genome);
    ASSERT_EQ(index.merged_exons.size(), c.merged.size());
    std::string text;
    for (size_t i = 0; i < c.merged.size(); ++i) {
      const auto& exon = index.merged_exons[i];
      EXPECT_EQ(exon.start, c.merged[i].first);
      EXPECT_EQ(exon.end, c.merged[i].second);
      const std::string& chromosome_name = index.chromosome_names[exon.chromosome];
      // The case's 0 and 1 merely stand for chr1 and chr2. Comparing names avoids relying on the
      // number the index gives a chromosome, which matters when only chr2 has transcripts.
      EXPECT_EQ(chromosome_name, c.chromosomes[i] == 0 ? "chr1" : "chr2");
      // Checked before the exon is appended, when the text length is the offset it should have.
      // With exons 100 to 200 and 202 to 300, the first takes 101 bases and an N, so the second
      // starts at 102.
      EXPECT_EQ(exon.text_offset, text.size());
      // The N after each exon breaks the run of bases, so no seed word can span two exons that are
      // not neighbours in the genome.
      text += bases_at(chromosome_name == "chr1" ? f.chr1 : f.chr2, exon.start, exon.end) + "N";
      // The tree of the exon's chromosome finds it by its ordinal.
      auto tree = index.exon_trees.find(chromosome_name);
      ASSERT_NE(tree, index.exon_trees.end());
      std::vector<uint32_t> found;
      quilvane::visit_overlaps(tree->second, static_cast<int32_t>(exon.start), static_cast<int32_t>(exon.start),
                               [&](uint32_t ordinal) { found.push_back(ordinal); });
      // The query covers one base, the exon's start. The test asks only that the ordinal is among
      // those found, so other exons over that base would not fail it.
      EXPECT_NE(std::find(found.begin(), found.end(), i), found.end());
    }
    EXPECT_EQ(index.exon_text, text);
  }
}

TEST(ExonSeedIndex, ExonWordTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> words;
    uint32_t total;
  };
  // Words are 12 bases long, so a run of n bases gives n - 11 of them: 13 give 2 and 14 give 3.
  // The lower-case g leaves two runs of 6 and therefore none. In the last case 14 A's give offsets
  // 0, 1 and 2, and the run after the N starts at 15.
  const std::vector<Case> cases = {
      {"thirteen bases give two words", "ACGTACGTACGTAN", {{"ACGTACGTACGT", {0}}, {"CGTACGTACGTA", {1}}}, 2},
      {"lower case breaks a run", "ACGTACgTACGTAN", {{"ACGTACGTACGT", {}}}, 0},
      {"N breaks a run", "ACGTACNTACGTACGTACGTAN", {{"TACGTACGTACG", {7}}, {"ACGTACGTACGT", {8}}}, 3},
      {"repeated word in ascending offsets", std::string(14, 'A') + "N" + std::string(12, 'A'), {{"AAAAAAAAAAAA", {0, 1, 2, 15}}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quilvane::SeedWordTable table = quilvane::build_exon_word_index(c.text);
    // The total covers words the case does not list too, such as the one at offset 9 in the N
    // case.
    EXPECT_EQ(table.positions.size(), c.total);
    for (const auto& [word, offsets] : c.words) {
      uint32_t code = 0;
      // Two bits per base with the first base highest, 24 bits for a word. The packing must match
      // that of the table, or the lookup would read another bucket.
      for (char base : word) code = (code << 2) | static_cast<uint32_t>(quilvane::base_code(base));
      const auto [first, last] = table.bucket(code);
      EXPECT_EQ(std::vector<uint32_t>(first, last), offsets) << word;
    }
  }
}

// Words of every code range, each bucket in ascending offsets, against a
// word-by-word listing of a random text with breaks.
TEST(ExonSeedIndex, ExonWordTableMatchesAListingOfEveryWord) {
  std::string text;
  uint32_t state = 12345;
  for (size_t i = 0; i < 200000; ++i) {
    // A fixed seed makes the text the same on each run. The unsigned product wraps by definition,
    // and the low 16 bits are dropped before a value from 0 to 63 is taken, so about one base in
    // 64 becomes a break.
    state = state * 1103515245u + 12345u;
    const uint32_t pick = (state >> 16) % 64;
    text.push_back(pick == 0 ? 'N' : "ACGT"[pick % 4]);
  }
  std::map<uint32_t, std::vector<uint32_t>> listed;
  quilvane::for_each_word<quilvane::kExonWordLength>(
      text, [&](uint32_t code, size_t offset) { listed[code].push_back(static_cast<uint32_t>(offset)); });
  const quilvane::SeedWordTable table = quilvane::build_exon_word_index(text);
  size_t total = 0;
  for (const auto& [code, offsets] : listed) {
    const auto [first, last] = table.bucket(code);
    ASSERT_EQ(std::vector<uint32_t>(first, last), offsets) << code;
    total += offsets.size();
  }
  // The loop proves that the listed words are present; equal totals prove that the table holds
  // nothing beyond them.
  EXPECT_EQ(table.positions.size(), total);
  // Guards the test itself: with few distinct words, most of the table would go unexercised.
  EXPECT_GT(listed.size(), 100000u);
}

TEST(ExonSeedIndex, BoundaryWordsCoverTheFirst48Bases) {
  struct Case {
    const char* name;
    size_t length;
    uint32_t words;
  };
  // Boundary words are 10 bases long: 9 bases hold none and 10 hold one. Of 164 bases only the
  // first 48 are used, which gives 48 - 10 + 1 = 39.
  for (const Case& c : std::vector<Case>{{"shorter than a word", 9, 0}, {"one word", 10, 1}, {"full window", 164, 39}}) {
    SCOPED_TRACE(c.name);
    BoundaryWindow upstream;
    upstream.downstream = false;
    // Twenty bases would add 11 words if the upstream window were read as well, so the count below
    // also shows that only the requested direction is indexed.
    upstream.sequence = place_fixture::random_bases(20, 3);
    BoundaryWindow window;
    window.downstream = true;
    window.sequence = place_fixture::random_bases(c.length, 5);
    const std::vector<BoundaryWindow> windows = {upstream, window};
    const quilvane::SeedWordTable table = quilvane::build_boundary_word_index(windows, true);
    ASSERT_EQ(table.positions.size(), c.words);
    uint32_t largest_offset = 0;
    for (const uint32_t position : table.positions) {
      // A position packs the window's index above a 6-bit offset. The largest offset, 38, fits
      // below 64.
      EXPECT_EQ(position >> 6, 1u);  // window index counts both directions
      largest_offset = std::max(largest_offset, position & 63u);
    }
    // Skipped for zero words, where the unsigned c.words - 1 would wrap to a huge value.
    if (c.words > 0) EXPECT_EQ(largest_offset, c.words - 1);
  }
}

TEST(ExonSeedIndex, UnreadableGenomeGivesAnEmptyText) {
  IndexFixture f;
  const auto db = place_fixture::make_database({{1, "+", "chr1", {{1001, 1100}, {1201, 1250}}}});
  const ExonSeedIndex index = quilvane::build_exon_seed_index(db, f.dir.file("missing.fa"));
  // The intervals come from the annotation, so two exons still give four windows; what is lost is
  // their sequence and everything built from genome text.
  EXPECT_EQ(index.boundary_windows.size(), 4u);
  for (const BoundaryWindow& window : index.boundary_windows) EXPECT_TRUE(window.sequence.empty());
  EXPECT_TRUE(index.merged_exons.empty());
  EXPECT_TRUE(index.exon_text.empty());
  EXPECT_TRUE(index.exon_trees.empty());
  EXPECT_EQ(quilvane::exon_seed_index_summary(index),
            "[Fusion] Placing unaligned read parts: 4 annotated exon boundaries read outward, 0 merged exons (0 Mb)");
}

TEST(ExonSeedIndex, OnlyKnownTranscriptsWithChains) {
  IndexFixture f;
  auto db = place_fixture::make_database({{1, "+", "chr1", {{1001, 1100}}}, {2, "+", "chr1", {{2001, 2100}}}});
  // Erases only the dictionary entry; the transcript itself stays in db.transcripts, so the build
  // has to consult the dictionary to leave it out.
  db.dicts.known_tx.erase(db.transcripts[1].transcript_id);  // a novel model
  const ExonSeedIndex index = quilvane::build_exon_seed_index(db, f.genome);
  ASSERT_EQ(index.merged_exons.size(), 1u);
  EXPECT_EQ(index.merged_exons[0].start, 1001);
  db.dicts.known_tx.clear();
  EXPECT_TRUE(quilvane::build_exon_seed_index(db, f.genome).boundary_windows.empty());
}

}  // namespace
