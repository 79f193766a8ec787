// The plain-value steps of a placement job: clipped ends of the run's
// segments, recurring words, gate look-ups and the piece tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using quilvane::ChimericSegment;

// Query coordinates are half-open and reference coordinates are inclusive and 1-based, so 0 to 100
// on the read matches 1001 to 1100 on the genome.
ChimericSegment segment(std::string read, std::string chromosome, int32_t query_start, int32_t query_end,
                        int32_t read_length, int64_t ref_start, int64_t ref_end, bool reverse) {
  ChimericSegment s;
  s.read_name = std::move(read);
  s.dataset = "d";
  s.chromosome = std::move(chromosome);
  s.query_start = query_start;
  s.query_end = query_end;
  s.read_length = read_length;
  s.ref_start = ref_start;
  s.ref_end = ref_end;
  s.reverse = reverse;
  return s;
}

TEST(ClippedEndIndex, UnalignedBasesBeyondASegment) {
  const std::vector<ChimericSegment> segments = {
      // 30 bases after it on the read, forward: its end is clipped.
      segment("r1", "chr1", 0, 100, 130, 1001, 1100, false),
      // 24 bases after it: not.
      segment("r2", "chr1", 0, 100, 124, 2001, 2100, false),
      // Reverse: the read's later bases lie at the genome's left.
      segment("r3", "chr1", 0, 100, 130, 3001, 3100, true),
      // Two parts of one read, listed out of order: 40 bases before the
      // first, a gap of 25 between them, 5 after the second.
      segment("r4", "chr2", 165, 260, 265, 7001, 7095, false),
      segment("r4", "chr2", 40, 140, 265, 5001, 5100, false),
  };
  // An overhang of exactly 25 bases counts. The gap in r4 runs from 140 to 165 on the read, so it
  // files the end of the first part, 5100, and the start of the second, 7001. Finding it requires
  // ordering a read's parts by query position, since the list gives them the other way round.
  const quilvane::ClippedEndIndex index = quilvane::build_clipped_end_index(segments, 25);
  // Stops the test here if the chromosome is absent, because at() below would throw.
  ASSERT_EQ(index.count("chr1"), 1u);
  EXPECT_EQ(index.at("chr1").ends, (std::vector<int64_t>{1100}));
  EXPECT_EQ(index.at("chr1").starts, (std::vector<int64_t>{3001}));
  EXPECT_EQ(index.at("chr2").ends, (std::vector<int64_t>{5100}));
  // Starts come out in ascending order although the segment at 7001 was listed first.
  EXPECT_EQ(index.at("chr2").starts, (std::vector<int64_t>{5001, 7001}));
}

TEST(ClippedEndIndex, CountsWithinTheEndWindow) {
  struct Case {
    std::vector<int64_t> ends;
    int64_t at;
    size_t count;
  };
  // Both limits are inclusive and duplicates count separately. Around 100 the range is 90 to 110,
  // which takes 110 and leaves out 111; three ends at 90 count as 3. Each list is in ascending
  // order.
  for (const Case& c : std::vector<Case>{{{100, 110}, 100, 2}, {{100, 110}, 110, 2}, {{100, 111}, 100, 1},
                                         {{100, 111}, 111, 1}, {{}, 5, 0}, {{90, 90, 90}, 100, 3}}) {
    EXPECT_EQ(quilvane::count_in_range(c.ends, c.at - 10, c.at + 10), c.count) << c.at;
  }
}

TEST(ReadNameHash, OneFixedFunctionOfTheBytes) {
  // Literal values pin the function itself. std::hash would not do here, because its results may
  // differ between standard libraries.
  EXPECT_EQ(quilvane::read_name_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(quilvane::read_name_hash("a"), 0xaf63dc4c8601ec8cULL);
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, so a
  // 1 written directly after it would become part of the escape.
  EXPECT_EQ(quilvane::read_name_hash("r\xff" "1"), quilvane::read_name_hash(std::string("r\xff" "1")));
  // A byte above 127 must neither end the hash nor hide the bytes after it.
  EXPECT_NE(quilvane::read_name_hash("r\xff" "1"), quilvane::read_name_hash("r\xff" "2"));
}

// Packs two bits per base with the first base highest, so twelve bases fill the low 24 bits. The
// function keeps no check on length: beyond 16 bases the first ones would be shifted out.
uint32_t word_code(std::string_view word) {
  uint32_t code = 0;
  for (char base : word) code = (code << 2) | static_cast<uint32_t>(quilvane::base_code(base));
  return code;
}

TEST(RecurringWords, CountsEachWordOncePerPiece) {
  // The counter lives across all the cases below, so their order matters and words_after is a
  // running total, not a count per piece.
  quilvane::RecurringWords words;
  std::vector<uint32_t> scratch;
  struct Case {
    const char* name;
    std::string piece;
    size_t words_after;  // distinct words counted so far
  };
  // ACGTACGTACGT is its own reverse complement. The last piece, ACGT six times, has 13 windows but
  // four different 12-mers; CGTACGTACGTA and TACGTACGTACG are one word on two strands, which
  // leaves three.
  const std::vector<Case> cases = {
      {"twelve bases and N", "ACGTACGTACGTN", 1},
      {"no twelve valid bases", "ACGTACGTACGNACGTACGTACG", 1},
      {"the reverse complement is the same word", "ACGTACGTACGT", 1},
      // Four 12-mers, of which two are each other's reverse complements.
      {"a repeat inside the piece counts once", "ACGTACGTACGTACGTACGTACGT", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quilvane::count_piece_words(words, c.piece, scratch);
    EXPECT_EQ(words.counts.size(), c.words_after);
  }
  // The piece without any valid word is counted too, so the total is the number of pieces offered.
  EXPECT_EQ(words.pieces, 4u);
  const uint32_t first = quilvane::canonical_word(word_code("ACGTACGTACGT"));
  // The word occurs in three of the four pieces. In the last it stands at offsets 0, 4, 8 and 12
  // but adds only one.
  EXPECT_EQ(words.counts[first], 3u);
  EXPECT_EQ(quilvane::canonical_word(word_code("AAAAAAAAAAAC")), quilvane::canonical_word(word_code("GTTTTTTTTTTT")));

  struct Threshold {
    uint64_t pieces;
    uint32_t threshold;
  };
  // The expected values fit half a percent of the pieces, rounded up and held at 20 or more: 4000
  // gives exactly 20, 4001 gives 20.005 and so 21, and 10000 gives 50.
  for (const Threshold& t : std::vector<Threshold>{{0, 20}, {3000, 20}, {4000, 20}, {4001, 21}, {10000, 50}}) {
    EXPECT_EQ(quilvane::recurring_word_threshold(t.pieces), t.threshold) << t.pieces;
  }
  quilvane::RecurringWords counted;
  counted.pieces = 100;
  // For 100 pieces the minimum of 20 applies, so a count of 19 is dropped and one of 20 is kept.
  counted.counts = {{1, 19}, {2, 20}, {3, 50}};
  quilvane::finish_recurring_words(counted);
  EXPECT_EQ(counted.recurring, (std::unordered_set<uint32_t>{2, 3}));
  // The counts are gone after this step, so counting has to be complete before it.
  EXPECT_TRUE(counted.counts.empty());
}

TEST(ClipTranscriptStrand, TagThenTails) {
  // A right clip is judged by its first 12 bases and a left clip by its last 12, in both cases the
  // bases next to the alignment. The GGG lies outside those 12.
  const std::string poly_a = "AAAAAAAAAACG" "GGG";      // 10 A among the first 12
  const std::string nine_a = "AAAAAAAAACCG" "GGG";      // 9
  const std::string poly_t = "GGG" "CTTTTTTTTTTG";      // 10 T among the last 12
  struct Case {
    const char* name;
    std::optional<char> tag;
    bool reverse;
    std::string right;
    std::string left;
    int8_t strand;
  };
  // The tag is relative to the read, so a reverse record flips it: '+' becomes -1 and '-' becomes
  // 1. A valid tag also outranks a tail. Tails are not flipped, as the poly(T) case on a reverse
  // record shows. Tails on both sides give 0, and eleven A are too few bases to judge although
  // they hold more than ten.
  const std::vector<Case> cases = {
      {"tag + on a reverse record", '+', true, poly_a, "", -1},
      {"tag + forward", '+', false, "", "", 1},
      {"tag - reverse", '-', true, "", poly_t, 1},
      {"poly(A) right clip", std::nullopt, false, poly_a, "", 1},
      {"nine A", std::nullopt, false, nine_a, "", 0},
      {"poly(T) left clip", std::nullopt, true, "", poly_t, -1},
      {"both", std::nullopt, false, poly_a, poly_t, 0},
      {"another tag value", '.', false, poly_a, "", 1},
      {"clip shorter than 12", std::nullopt, false, "AAAAAAAAAAA", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quilvane::clip_transcript_strand(c.tag, c.reverse, c.right, c.left), c.strand);
  }
}

TEST(ReadEndGates, BoundariesAndContainingGenes) {
  quilvane::IntMap<std::vector<quilvane::BoundaryEntry>> positions;
  // Two genes share the boundary at 1010, so one position can return several hits.
  positions[1010] = {{4, 1, 1}, {5, 1, 0}};
  positions[995] = {{6, 0, 1}};
  struct Case {
    int64_t position;
    std::vector<int64_t> found;  // positions in order
  };
  // The window includes both limits: 1020 and 985 still reach 1010 and 995 at a distance of 10,
  // while 1021 reaches nothing.
  for (const Case& c : std::vector<Case>{{1000, {995, 1010, 1010}}, {999, {995}}, {1020, {1010, 1010}},
                                         {1021, {}}, {985, {995}}}) {
    std::vector<int64_t> found;
    for (const auto& hit : quilvane::boundaries_near(&positions, 10, c.position)) found.push_back(hit.position);
    EXPECT_EQ(found, c.found) << c.position;
  }
  // Hits are ordered by position and then as they were filed: index 0 is gene 6 at 995, index 1
  // the first entry at 1010.
  EXPECT_EQ(quilvane::boundaries_near(&positions, 10, 1000)[1].gene, 4u);
  // A null table is accepted and means no boundaries.
  EXPECT_TRUE(quilvane::boundaries_near(nullptr, 10, 1000).empty());

  const auto index = place_fixture::make_index(
      {}, {{std::string(100, 'A'), 1001, 0, 0}, {std::string(50, 'C'), 1051, 1, 0}, {std::string(20, 'G'), 1061, 0, 0}},
      {1, 0});
  // Position 1070 lies in all three exons. Gene 0 owns two of them, 1001 to 1100 and 1061 to 1080,
  // but must be returned once.
  const auto genes = quilvane::containing_genes(index, "chr1", 1070);
  ASSERT_EQ(genes.size(), 2u);
  EXPECT_EQ(genes[0].gene, 0u);
  EXPECT_EQ(genes[0].plus_strand, 1);
  EXPECT_EQ(genes[1].gene, 1u);
  EXPECT_EQ(genes[1].plus_strand, 0);
  EXPECT_TRUE(quilvane::containing_genes(index, "chr1", 1200).empty());
  // An unknown chromosome gives an empty result, just like a position outside all exons.
  EXPECT_TRUE(quilvane::containing_genes(index, "chr9", 1070).empty());
}

TEST(PieceTests, OrientTailAndRepeat) {
  // The two flags act separately: the first being false reverses the piece, the second being false
  // complements it, and both together give the reverse complement. N stays N.
  EXPECT_EQ(quilvane::orient_piece("AACGN", true, true), "AACGN");
  EXPECT_EQ(quilvane::orient_piece("AACGN", false, true), "NGCAA");
  EXPECT_EQ(quilvane::orient_piece("AACGN", true, false), "TTGCN");
  EXPECT_EQ(quilvane::orient_piece("AACGN", false, false), "NCGTT");

  const std::string random = place_fixture::random_bases(60, 1301);
  // 16 or 17 A within 24 bases, no run of 10; with 17 the first window
  // holding them all starts 2 bases into the CG prefix.
  const std::string sixteen_a = "CGCGCGCG" "AAAAAAAACAAAAAAAACGTCGTC" "CG";
  // 17 of 24 is about 71 % and 16 of 24 about 67 %, so the two strings lie on either side of a 70
  // % share. Both are 34 bases long, which is why the uncut one reports 34.
  const std::string seventeen_a = "CGCGCGCG" "AAAAAAAACAAAAAAAAACGTCGT" "CG";
  struct Tail {
    const char* name;
    std::string outward;
    uint64_t before;
  };
  // The single C or G before a planted run fixes where the run starts. Without it, a random base
  // equal to the run's base would lengthen the run and move the expected cut.
  const std::vector<Tail> tails = {
      {"last 10 of 25 are A", random.substr(0, 14) + "C" + std::string(10, 'A'), 15},
      {"a run of 10 T", random.substr(0, 6) + "G" + std::string(10, 'T') + random.substr(7, 20), 7},
      {"16 A in 24", sixteen_a, 34},
      {"17 A in 24", seventeen_a, 2},
      {"short and clean", "ACGTACG", 7},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(quilvane::bases_before_tail(t.outward), t.before);
  }

  std::string ca;
  // The 30 bases hold 28 3-mers but only two different ones, CAC and ACA.
  for (int i = 0; i < 15; ++i) ca += "CA";
  std::string ca_broken = ca;
  for (size_t i = 2; i < ca_broken.size(); i += 3) ca_broken[i] = 'N';  // no 3-mer survives
  struct Repeat {
    const char* name;
    std::string bases;
    bool repeat;
  };
  // Eleven bases are too few to judge, even when all are A. Fourteen A among 20 bases reach 70 %
  // whatever the random six add. The same run of 12 T counts from offset 20 in a piece of 42 bases
  // but not from offset 48 in one of 60.
  const std::vector<Repeat> repeats = {
      {"CA repeat", ca, true},
      {"N breaks every 3-mer", ca_broken, false},
      {"random", random, false},
      {"eleven bases", "AAAAAAAAAAA", false},
      {"70 % A", std::string(14, 'A') + random.substr(0, 6), true},
      {"a run of 12 T after 48 bases", random.substr(0, 48) + std::string(12, 'T'), false},
      {"a run of 12 T", random.substr(0, 20) + std::string(12, 'T') + random.substr(20, 10), true},
  };
  for (const Repeat& r : repeats) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(quilvane::is_tail_or_simple_repeat(r.bases), r.repeat);
  }
}

TEST(PieceTests, RecurringWordsMarkAnAdapter) {
  // Thirteen bases hold exactly two 12-mers, one base apart, so a full copy of the adapter gives
  // two hits and its first 12 bases give one.
  const std::string adapter = place_fixture::random_bases(13, 1401);
  const std::string filler = place_fixture::random_bases(40, 1402);
  const std::unordered_set<uint32_t> one_word = {quilvane::canonical_word(word_code(adapter.substr(0, 12)))};
  const std::unordered_set<uint32_t> two_words = {quilvane::canonical_word(word_code(adapter.substr(0, 12))),
                                                  quilvane::canonical_word(word_code(adapter.substr(1, 12)))};
  struct Case {
    const char* name;
    std::string bases;
    const std::unordered_set<uint32_t>* recurring;
    bool adapter;
  };
  std::string broken = adapter;
  // Index 6 lies in both 12-mers, at 0 to 11 and at 1 to 12, so a single N removes both hits.
  broken[6] = 'N';
  const std::unordered_set<uint32_t> none;
  // Two hits are needed, and the same word at two places supplies them. In the case beyond 60
  // bases, 40 bases of filler and 20 of ACGT put the whole adapter after the searched part.
  const std::vector<Case> cases = {
      {"one recurring word", filler + adapter.substr(0, 12), &one_word, false},
      {"two overlapping recurring words", filler + adapter, &two_words, true},
      {"the word twice", adapter.substr(0, 12) + "T" + adapter.substr(0, 12), &one_word, true},
      {"beyond the first 60 bases", filler + "ACGTACGTACGTACGTACGT" + adapter, &two_words, false},
      {"N breaks the words", filler + broken, &two_words, false},
      {"no recurring words", filler + adapter, &none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quilvane::holds_recurring_words(c.bases, *c.recurring), c.adapter);
  }
}

TEST(BoundaryWindowBlocks, CutTheIntervalsInReadingOrder) {
  quilvane::BoundaryWindow plus;
  plus.plus_strand = true;
  plus.downstream = true;
  // The intervals hold 100, 50 and 14 bases, 164 together, so the range 0 to 164 below takes in
  // the whole window.
  plus.intervals = {{1001, 1100}, {1201, 1250}, {1401, 1414}};
  quilvane::BoundaryWindow minus;
  minus.plus_strand = false;
  minus.downstream = true;
  // Intervals are listed in reading order. On the minus strand that starts with the highest one,
  // and each is read from its high end down.
  minus.intervals = {{3001, 3100}, {2801, 2850}};
  quilvane::BoundaryWindow plus_upstream;
  plus_upstream.plus_strand = true;
  plus_upstream.downstream = false;
  plus_upstream.intervals = {{1401, 1500}, {1201, 1250}};
  struct Case {
    const char* name;
    const quilvane::BoundaryWindow* window;
    uint64_t start, end;
    std::vector<quilvane::GenomeInterval> blocks;
  };
  // Offsets are half-open. On plus, 90 to 120 takes the last 10 bases of the first interval and 20
  // of the second. On minus, the last 10 bases read of the first interval are 3001 to 3010, and
  // the next 20 run down from 2850 to 2831. Blocks come back in ascending genome order in each
  // case, whichever way the window is read.
  const std::vector<Case> cases = {
      {"plus, over an intron", &plus, 90, 120, {{1091, 1100}, {1201, 1220}}},
      {"plus, three intervals", &plus, 0, 164, {{1001, 1100}, {1201, 1250}, {1401, 1414}}},
      {"minus, from the exon ends", &minus, 90, 120, {{2831, 2850}, {3001, 3010}}},
      {"plus upstream, backward", &plus_upstream, 0, 10, {{1491, 1500}}},
      {"empty range", &plus, 50, 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quilvane::boundary_window_blocks(*c.window, c.start, c.end), c.blocks);
  }
}

}  // namespace
