// Short clips pooled by class: piece preparation rules, the class call and
// the support of parts placed from reads' own ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::random_bases;
using quilvane::ShortClip;

TEST(ShortPieces, PolyACutAndComplexity) {
  struct Cut {
    const char* bases;
    uint64_t kept;
  };
  // Seven A among eight bases are enough for a cut and six are not: AAAGAAAA cuts the second
  // piece, while AAAGAAA leaves the third whole at 11. The cut falls on the first A, so
  // CGTAAAAAAAGT keeps 3 bases, although the eight bases TAAAAAAA from offset 2 already hold seven
  // A.
  for (const Cut& c : std::vector<Cut>{{"CGTAAAAAAAGT", 3},
                                       {"CGTAAAGAAAAT", 3},
                                       {"CGTAAAGAAAT", 11},
                                       {"CGTAAAAAAGT", 11},
                                       {"AAAAAAAC", 0},
                                       {"CGTAAA", 6}}) {
    EXPECT_EQ(quilvane::poly_a_cut(c.bases), c.kept) << c.bases;
  }
  struct Complexity {
    std::string bases;
    bool low;
  };
  // Repeats of a two- or three-base unit count as low complexity, and so do nine A among twelve
  // bases.
  for (const Complexity& c : std::vector<Complexity>{{"ACACACACACAC", true},
                                                     {"ACGACGACGACG", true},
                                                     {"AAAAAAAAACGT", true},
                                                     {random_bases(12, 1801), false},
                                                     {"ACGTTGCAACGG", false}}) {
    EXPECT_EQ(quilvane::short_piece_low_complexity(c.bases), c.low) << c.bases;
  }
  struct Threshold {
    uint64_t clips;
    uint32_t threshold;
  };
  // The expected values fit one per 500 clips, rounded down and held at 20 or more: 10499 clips
  // still give 20, 10500 give 21 and 15000 give 30.
  for (const Threshold& t : std::vector<Threshold>{{0, 20}, {10499, 20}, {10500, 21}, {15000, 30}}) {
    EXPECT_EQ(quilvane::short_word_threshold(t.clips), t.threshold) << t.clips;
  }
  const std::string word = random_bases(10, 1802);
  // Both strands of a word must give the same set, or clips read from opposite strands could not
  // share words.
  EXPECT_EQ(quilvane::canonical_10mers(word), quilvane::canonical_10mers(quilvane::reverse_complement_bases(word)));
  // The N leaves runs of 4 and 8 bases, both too short for a 10-mer.
  EXPECT_TRUE(quilvane::canonical_10mers("ACGTNACGTACGT").empty());
}

TEST(ShortClasses, SelectionAndCalls) {
  EXPECT_EQ(quilvane::select_class_pieces(24).size(), 24u);
  const auto of25 = quilvane::select_class_pieces(25);
  ASSERT_EQ(of25.size(), 24u);
  // The picks are spread over the class and fit i * n / 24 rounded down: for the last pick, 23 *
  // 25 / 24 gives 23 and 23 * 48 / 24 gives 46.
  EXPECT_EQ(of25.back(), 23u);
  const auto of48 = quilvane::select_class_pieces(48);
  ASSERT_EQ(of48.size(), 24u);
  EXPECT_EQ(of48[1], 2u);
  EXPECT_EQ(of48.back(), 46u);

  EXPECT_FALSE(quilvane::best_class_call({}).has_value());
  const auto call = quilvane::best_class_call({{30, 4, 0, 90}, {30, 7, 1, 95}, {12, 9, 1, 60}});
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->window, 7u);  // the later one on equal margins
}

TEST(ShortClasses, EndSupportCountsSearchedEnds) {
  quilvane::PlacementOutput output;
  output.parts.resize(2);
  // Part 0 asks for ends filed under 1 near 101 and finds 100, 105 and 111, the last exactly 10
  // away and still counted. Part 1 asks under 0 and finds only 104.
  quilvane::count_end_support(output, {{1, 100}, {1, 105}, {1, 111}, {0, 104}}, {{0, 1, 101}, {1, 0, 101}}, 10);
  EXPECT_EQ(output.parts[0].support, 3u);
  EXPECT_EQ(output.parts[1].support, 1u);
}

struct ShortFixture {
  std::string partner = random_bases(164, 1811);  // gene 1's exon read downstream from its 5' boundary
  quilvane::ExonSeedIndex index;
  quilvane::PlacementParams params;
  std::vector<std::string> gene_texts = {"OWN", "PARTNER"};
  std::vector<quilvane::ChimericSegment> run;
  std::optional<std::string> trace_prefix;
  quilvane::JobState job;
  quilvane::PlacementOutput output;

  explicit ShortFixture(uint32_t window_gene = 1) {
    quilvane::BoundaryWindow window;
    // Both ends are inclusive, so 5001 to 5164 covers 164 bases, the length of the partner
    // sequence.
    window.intervals = {{5001, 5164}};
    window.sequence = partner;
    window.gene = window_gene;
    window.chromosome = 1;
    window.plus_strand = true;
    window.downstream = true;
    // Gene 0 is the aligned gene: its exon holds the clips' end positions.
    index = place_fixture::make_index({window}, {{random_bases(300, 1812), 901, 0, 0}}, {1, 1});
  }
  quilvane::ShortPlacements resolve(const std::vector<ShortClip>& clips) {
    const quilvane::ClassJob context{index, params, nullptr, "chr1", "ds", gene_texts, run, trace_prefix, job,
                                     output};
    // A new map for each call keeps the placements of one case out of the next, although the
    // fixture is reused.
    quilvane::ShortPlacements placements;
    quilvane::resolve_short_classes(context, clips, placements);
    return placements;
  }
};

// A right clip holding the partner's first `length` bases, at the end of a
// 120-base read.
ShortClip clip(const std::string& partner, size_t length, int64_t end_position, uint64_t read, int8_t strand = 0) {
  ShortClip c;
  c.bases = partner.substr(0, length);
  c.end_position = end_position;
  // The clip takes the read's last bases in half-open coordinates: a clip of 20 spans 100 to 120,
  // one of 24 starts at 96.
  c.query_start = 120 - length;
  c.query_end = 120;
  c.read_name_hash = read;
  // Together with the read hash this forms the key of a placement: the clip of read 1 that ends at
  // 1100 is found under {1, 1000}.
  c.alignment_start = end_position - 100;
  c.side = 1;
  c.transcript_strand = strand;
  return c;
}

TEST(ShortClasses, PooledClipsPlaceTheirParts) {
  ShortFixture f;
  // The counter is shared by the whole process, so the test compares it with its earlier value and
  // not with a fixed number.
  const uint64_t classes_before = quilvane::placement_stats().short_classes.load();
  const std::vector<ShortClip> clips = {clip(f.partner, 20, 1100, 1), clip(f.partner, 22, 1102, 2),
                                        clip(f.partner, 24, 1104, 3), clip(f.partner, 25, 1105, 4)};
  const quilvane::ShortPlacements placements = f.resolve(clips);
  EXPECT_EQ(quilvane::placement_stats().short_classes.load(), classes_before + 1);
  // The clip of 25 bases helps the class but is not placed by it.
  ASSERT_EQ(placements.size(), 3u);
  const quilvane::ShortPartPlacement& first = placements.at({1, 1000});
  EXPECT_EQ(first.start, 100u);
  EXPECT_EQ(first.end, 120u);
  EXPECT_EQ(first.window, 0u);
  EXPECT_EQ(first.pieces, 4u);
  EXPECT_EQ(first.strand, 1);
  // All 20 bases match the partner, so a score of 40 is two per base.
  EXPECT_EQ(first.alignment.score, 40);
  EXPECT_EQ(placements.at({3, 1004}).start, 96u);

  struct Case {
    const char* name;
    std::vector<ShortClip> clips;
  };
  // Each case changes one condition of the accepted class. Three clips with hashes 1, 2 and 2 are
  // only two reads; a step from 1102 to 1108 leaves groups of two and one; ends from 2100 on lie
  // outside gene 0's exon, which covers 901 to 1200.
  const std::vector<Case> rejected = {
      {"two reads only", {clip(f.partner, 20, 1100, 1), clip(f.partner, 22, 1102, 2), clip(f.partner, 24, 1104, 2)}},
      {"a gap of 6 splits the class",
       {clip(f.partner, 20, 1100, 1), clip(f.partner, 22, 1102, 2), clip(f.partner, 24, 1108, 3)}},
      {"read on the minus strand",
       {clip(f.partner, 20, 1100, 1, -1), clip(f.partner, 22, 1102, 2, -1), clip(f.partner, 24, 1104, 3)}},
      {"no gene holds the end", {clip(f.partner, 20, 2100, 1), clip(f.partner, 22, 2102, 2), clip(f.partner, 24, 2104, 3)}},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(f.resolve(c.clips).empty());
  }
  // The aligned gene's own boundary is no partner.
  ShortFixture own(0);
  // These clips placed three parts when the window belonged to gene 1, so the window's gene alone
  // makes the difference.
  EXPECT_TRUE(own.resolve(clips).empty());
}

}  // namespace
