// Banded extension, anchored local score, record pairing and junction repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using quilvane::AlignedPair;
using quilvane::AlignedRecord;
using quilvane::ChimericSegment;
using quilvane::RefineOutcome;
using place_fixture::random_bases;

// Start and end are zero-based and half-open in each string, so ten aligned bases from the start
// read 0 to 10. Only the expected score is signed.
struct ExtensionCase {
  const char* name;
  std::string a;
  std::string b;
  uint64_t slack;
  uint64_t band;
  uint64_t a_start, a_end, b_start, b_end;
  int32_t score;
};

TEST(ExtendAlignment, Cases) {
  const std::string twenty = random_bases(20, 7);
  std::string one_off = twenty;
  // One changed base leaves 19 matches at 2 each and costs 3, so the expected score is 38 - 3 =
  // 35. It sits mid-sequence, where carrying on past it pays: the 9 matches behind it add 18.
  one_off[10] = place_fixture::other_base(one_off[10]);
  // 20 matches, 16 bases that cannot match, then 40 matches again: without
  // the drop-off the later stretch would lift the score to 72.
  const std::string prefix = random_bases(20, 8);
  const std::string suffix = random_bases(40, 9);
  // The 16 A against C pairs cost 48, so the score would fall from 40 to -8 before the suffix adds
  // 80. The extension has to give up inside that stretch and report the end of the prefix, 20, in
  // both strings.
  const std::string dropped_a = prefix + std::string(16, 'A') + suffix;
  const std::string dropped_b = prefix + std::string(16, 'C') + suffix;
  // The two leading G in the free-start rows fit within the slack of 3 and cost nothing: the score
  // stays 20 and only the start of that string moves to 2. When no pair scores above zero, the
  // result is empty at position 0 and not a negative score.
  const std::vector<ExtensionCase> cases = {
      {"itself", "ACGTACGTAC", "ACGTACGTAC", 3, 16, 0, 10, 0, 10, 20},
      {"free start in b", "ACGTACGTAC", "GGACGTACGTAC", 3, 16, 0, 10, 2, 12, 20},
      {"free start in a", "GGACGTACGTAC", "ACGTACGTAC", 3, 16, 2, 12, 0, 10, 20},
      {"one mismatch in 20", twenty, one_off, 3, 16, 0, 20, 0, 20, 35},
      {"drop-off", dropped_a, dropped_b, 3, 16, 0, 20, 0, 20, 40},
      {"empty a", "", "ACGT", 3, 16, 0, 0, 0, 0, 0},
      {"nothing above zero", "AAAA", "CCCC", 3, 16, 0, 0, 0, 0, 0},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const quilvane::ExtensionResult result = quilvane::extend_alignment(c.a, c.b, c.slack, c.band);
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.a_start, c.a_start);
    EXPECT_EQ(result.a_end, c.a_end);
    EXPECT_EQ(result.b_start, c.b_start);
    EXPECT_EQ(result.b_end, c.b_end);
  }
}

TEST(ExtendAlignment, GapCostsFourPerBase) {
  // 15 matches, one base deleted from b, 15 matches: 60 - 4 = 56.
  const std::string a = random_bases(31, 11);
  // Leaves out a[15]. The gap uses up a base of a only, which is why the ends differ, 31 against
  // 30. If the neighbouring base is the same letter the gap can sit on either one with an equal
  // score, so its place is not checked.
  const std::string b = a.substr(0, 15) + a.substr(16);
  const auto result = quilvane::extend_alignment(a, b, 3, 16);
  EXPECT_EQ(result.score, 56);
  EXPECT_EQ(result.a_end, 31u);
  EXPECT_EQ(result.b_end, 30u);
}

// The anchor limits where a path may begin in the first string, while the start in the second is
// free: the leading TTT costs nothing. The reported end is exclusive and counts in the first
// string, so a 20-base match three bases in ends at 23. An anchor of 25 covers the whole 25-base
// string and lifts the limit.
TEST(AnchoredLocalScore, StartsOnlyInTheAnchor) {
  const std::string word = random_bases(20, 21);
  struct Case {
    const char* name;
    std::string anchored;
    std::string other;
    uint64_t anchor;
    uint32_t score;
    uint64_t end;
  };
  const std::vector<Case> cases = {
      {"match at the anchor", word, "TTT" + word + "TTT", 3, 40, 20},
      {"match three bases in", "GGG" + word, word, 3, 40, 23},
      // Starting five bases in costs the anchored start: only what a path
      // from the first three columns reaches.
      {"match beyond the anchor, free anchor", "GGGGG" + word, word, 25, 40, 25},
      {"empty", "", word, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = quilvane::anchored_local_score(c.anchored, c.other, c.anchor);
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.end, c.end);
  }
  // The word begins at 10, well past the anchor of 3, so the full 40 is out of reach. What remains
  // depends on how the ten G happen to pair with the word, hence an upper bound and no exact
  // score.
  const auto late = quilvane::anchored_local_score("GGGGGGGGGG" + word, word, 3);
  EXPECT_LT(late.score, 40u);
}

// Packs an operation as BAM does, with the length above the low four bits that hold the code: 0 is
// M, 1 is I, 3 is N, 4 is S and 5 is H. cigar(5, 0) is 80.
uint32_t cigar(uint32_t length, uint32_t op) { return length << 4 | op; }

TEST(AlignedReadPairs, WalksTheCigarInReadOrder) {
  test_support::TempDir dir("place_pairs");
  std::string chromosome = random_bases(400, 31);
  const std::string genome = place_fixture::write_genome(dir, {{"chr1", chromosome}});
  auto fasta = quilvane::open_indexed_fasta(genome);
  ASSERT_TRUE(fasta.ok());

  // 2H 3S 5M 2I 4M 3N 4M 1S at position 101.
  AlignedRecord record;
  record.position = 101;
  record.cigar = {cigar(2, 5), cigar(3, 4), cigar(5, 0), cigar(2, 1), cigar(4, 0), cigar(3, 3), cigar(4, 0),
                  cigar(1, 4)};
  const std::string m1 = place_fixture::bases_at(chromosome, 101, 105);
  std::string m2 = place_fixture::bases_at(chromosome, 106, 109);
  m2[1] = place_fixture::other_base(m2[1]);  // reference 107 mismatches
  const std::string m3 = place_fixture::bases_at(chromosome, 113, 116);
  std::string lower_m1 = m1;
  for (char& base : lower_m1) base = static_cast<char>(base - 'A' + 'a');
  // The stored sequence holds soft-clipped and inserted bases but not the two hard-clipped ones,
  // so it is 3 + 5 + 2 + 4 + 4 + 1 = 19 long.
  record.sequence = "NNN" + lower_m1 + "GG" + m2 + m3 + "N";

  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    // Only the flag changes between the two rounds. The sequence stays in genome orientation, so
    // reference positions and matches have to be the same both times and the query positions alone
    // turn round.
    record.reverse = reverse;
    const std::vector<AlignedPair> pairs = quilvane::aligned_read_pairs(record, &*fasta, "chr1");
    ASSERT_EQ(pairs.size(), 15u);
    // Query positions count along the whole read, hard clip included. Forward, the 2H comes first,
    // so stored base 3 is at 5. Reversed, that clip lies at the far end of the read and adds
    // nothing: stored base 3 is at 19 - 1 - 3 = 15.
    auto query = [&](int32_t stored) { return reverse ? 19 - 1 - stored : 2 + stored; };
    EXPECT_EQ(pairs[0].reference_position, 101);
    EXPECT_EQ(pairs[0].query_position, query(3));
    EXPECT_EQ(pairs[0].matches, 1);  // lower-case read bases compare upper-cased
    // An inserted base has no place on the genome: its reference position is -1 and it never
    // counts as a match, yet it keeps its query position.
    EXPECT_EQ(pairs[5].reference_position, -1);
    EXPECT_EQ(pairs[5].query_position, query(8));
    EXPECT_EQ(pairs[5].matches, 0);
    // Five M pairs and two inserted ones come first, so index 8 is the second base of the next
    // block, the one changed above.
    EXPECT_EQ(pairs[8].reference_position, 107);
    EXPECT_EQ(pairs[8].matches, 0);
    EXPECT_EQ(pairs[11].reference_position, 113);  // after the 3-base skip
    EXPECT_EQ(pairs[11].query_position, query(14));
    EXPECT_EQ(pairs[14].reference_position, 116);
    int matched = 0;
    for (const AlignedPair& pair : pairs) matched += pair.matches;
    // There are 13 bases under M, and the one changed base leaves 12.
    EXPECT_EQ(matched, 12);
  }
  // Without a genome the walk still gives all 15 pairs, since positions need only the cigar. The
  // matches stay 0 because nothing can be compared.
  const auto blind = quilvane::aligned_read_pairs(record, nullptr, "chr1");
  ASSERT_EQ(blind.size(), 15u);
  for (const AlignedPair& pair : blind) EXPECT_EQ(pair.matches, 0);
}

// A genome base that is no evidence (N, an ambiguity code, either case)
// matches no read base, not even the same letter.
TEST(AlignedReadPairs, AGenomeBaseThatIsNoEvidenceMatchesNothing) {
  test_support::TempDir dir("place_pairs_codes");
  std::string chromosome = random_bases(400, 32);
  // Offset 100 in the string is position 101, where the record starts.
  chromosome.replace(100, 4, "NnRy");
  const std::string genome = place_fixture::write_genome(dir, {{"chr1", chromosome}});
  auto fasta = quilvane::open_indexed_fasta(genome);
  ASSERT_TRUE(fasta.ok());
  AlignedRecord record;
  record.position = 101;
  record.cigar = {cigar(8, 0)};
  // The read repeats the genome's own letters in upper case, so a plain comparison of letters
  // would report four matches. The four real bases behind them show that matching still works in
  // the same record.
  record.sequence = "NNRY" + place_fixture::bases_at(chromosome, 105, 108);
  std::vector<int> matches;
  for (const AlignedPair& pair : quilvane::aligned_read_pairs(record, &*fasta, "chr1")) matches.push_back(pair.matches);
  EXPECT_EQ(matches, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
}

// Pairs of a forward alignment over read [query_start, query_end) from
// reference `ref_start`, matched except at the listed query positions.
std::vector<AlignedPair> straight_pairs(int32_t query_start, int32_t query_end, int64_t ref_start,
                                        const std::vector<int32_t>& unmatched) {
  std::vector<AlignedPair> pairs;
  for (int32_t q = query_start; q < query_end; ++q) {
    const bool miss = std::find(unmatched.begin(), unmatched.end(), q) != unmatched.end();
    // The reference advances in step with the read: from query 60 and reference 5001, query 80 is
    // paired with 5021.
    pairs.push_back({ref_start + (q - query_start), q, static_cast<uint8_t>(miss ? 0 : 1)});
  }
  return pairs;
}

ChimericSegment segment(int32_t query_start, int32_t query_end, int64_t ref_start, bool reverse = false) {
  ChimericSegment s;
  s.chromosome = "chr1";
  s.query_start = query_start;
  s.query_end = query_end;
  s.ref_start = ref_start;
  // The query interval is half-open but the reference interval includes its end, hence the -1: a
  // segment over [0, 100) from 1001 ends at 1100.
  s.ref_end = ref_start + (query_end - query_start) - 1;
  s.reverse = reverse;
  return s;
}

std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> out;
  for (int32_t q = from; q < to; ++q) out.push_back(q);
  return out;
}

// The last two arguments of the call set the limits: an overlap must be longer than 30 bases, and
// each part must keep at least 25 pairs. A cut also needs one part that fits the overlap well and
// one that does not. With 38 of 40 matched on both sides, or 20 of 40 on both, the segments stay
// as they are.
TEST(RefineJunction, OverlapCuts) {
  struct Case {
    const char* name;
    int32_t b_start;                // A covers [0, 100)
    int32_t b_end;
    std::vector<int32_t> a_misses;  // query positions A does not match
    std::vector<int32_t> b_misses;
    RefineOutcome outcome;
    int32_t cut;
  };
  // In the first row a cut at 80 counts A's matches over 60 to 80 and B's over 80 to 100, 20 + 20
  // = 40. Moving the cut on to 98 only trades one part's matches for the other's, so ties go to
  // the smallest cut.
  const std::vector<Case> cases = {
      // Overlap 40 (60..100): A matches 38, B only the last 20; every cut
      // from 20 to 38 bases in explains 40, the first of them wins.
      {"best split", 60, 160, {98, 99}, range(60, 80), RefineOutcome::OverlapCut, 80},
      {"overlap of 30 is left", 70, 160, {98, 99}, range(70, 80), RefineOutcome::None, 0},
      {"both fit well", 60, 160, {98, 99}, {60, 61}, RefineOutcome::None, 0},
      {"neither fits well", 60, 160, range(60, 80), range(80, 100), RefineOutcome::None, 0},
      // B would keep 20 pairs, fewer than 25.
      {"too short a rest", 60, 100, {98, 99}, range(60, 80), RefineOutcome::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChimericSegment a = segment(0, 100, 1001);
    // After the cut at 80, A ends at reference 1080. The entries 1085 and 1090 lie beyond that and
    // must go, while 1040 and 1041 stay.
    a.introns = {1040, 1041, 1085, 1090};
    ChimericSegment b = segment(c.b_start, c.b_end, 5001);
    const auto pairs_a = straight_pairs(0, 100, 1001, c.a_misses);
    const auto pairs_b = straight_pairs(c.b_start, c.b_end, 5001, c.b_misses);
    // refine_junction changes both segments in place, so copies are needed to show that a refusal
    // leaves them untouched.
    const ChimericSegment a_before = a;
    const ChimericSegment b_before = b;
    // An empty read and no genome are enough here, because an overlap is judged from the two pair
    // lists alone.
    const RefineOutcome outcome = quilvane::refine_junction(a, &pairs_a, b, &pairs_b, "", nullptr, 30, 25);
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == RefineOutcome::None) {
      EXPECT_EQ(a.query_end, a_before.query_end);
      EXPECT_EQ(a.introns, a_before.introns);
      EXPECT_EQ(b.query_start, b_before.query_start);
      EXPECT_EQ(b.ref_start, b_before.ref_start);
      continue;
    }
    EXPECT_STREQ(quilvane::refine_outcome_label(outcome), "overlap cut");
    EXPECT_EQ(a.query_start, 0);
    EXPECT_EQ(a.query_end, c.cut);
    EXPECT_EQ(a.ref_start, 1001);
    EXPECT_EQ(a.ref_end, 1001 + c.cut - 1);
    EXPECT_EQ(a.introns, (std::vector<int64_t>{1040, 1041}));
    EXPECT_EQ(b.query_start, c.cut);
    EXPECT_EQ(b.query_end, c.b_end);
    // B loses the bases in front of the cut, so its reference start moves along by the same
    // number: 5001 + (80 - 60) = 5021. Its far end stays at 5100.
    EXPECT_EQ(b.ref_start, 5001 + (c.cut - c.b_start));
    EXPECT_EQ(b.ref_end, 5001 + (c.b_end - c.b_start) - 1);
  }
  // Without the pairs of one side nothing is cut.
  ChimericSegment a = segment(0, 100, 1001);
  // The overlap is again 40, long enough for a cut, so the missing pairs are what stops it.
  ChimericSegment b = segment(60, 160, 5001);
  const auto pairs_a = straight_pairs(0, 100, 1001, {});
  EXPECT_EQ(quilvane::refine_junction(a, &pairs_a, b, nullptr, "", nullptr, 30, 25), RefineOutcome::None);
}

// A read whose gap between A (read [0, 100)) and B is explained by `from_a`
// bases continuing A's genome and `from_b` bases continuing B's, with
// unrelated bases between; the genome beyond each explained stretch is made
// to disagree so that the extensions stop exactly there.
struct GapCase {
  const char* name;
  bool a_reverse;
  bool b_reverse;
  int64_t gap;
  // Counted from A's side of the gap inwards, and from_b from B's side. Where the gap is closed
  // the two add up to its length, such as 30 + 20 = 50.
  int64_t from_a;
  int64_t from_b;
  // Set when either genome explains the whole gap. The place of the junction is then undecided,
  // and the gap has to stay open.
  bool both_explain_all;
  RefineOutcome outcome;
};

TEST(RefineJunction, GapClosing) {
  // The length limits are tested at their edges: 300 is still tried and 301 is not, and 30 is too
  // short. In "unexplained middle" A covers 30 of 50 bases and B none, so 20 bases have no source.
  const std::vector<GapCase> cases = {
      {"forward parts", false, false, 50, 30, 20, false, RefineOutcome::GapClosed},
      {"reverse parts", true, true, 50, 30, 20, false, RefineOutcome::GapClosed},
      {"mixed strands", false, true, 60, 25, 35, false, RefineOutcome::GapClosed},
      {"gap of 300 is tried", false, false, 300, 150, 150, false, RefineOutcome::GapClosed},
      {"gap of 301 is left", false, false, 301, 150, 151, false, RefineOutcome::None},
      {"gap of 30 is left", false, false, 30, 15, 15, false, RefineOutcome::None},
      {"unexplained middle", false, false, 50, 30, 0, false, RefineOutcome::None},
      {"either side alone", false, false, 50, 50, 50, true, RefineOutcome::None},
  };
  test_support::TempDir dir("place_gap");
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, because the lambdas below write into it.
    std::string g = random_bases(12000, 41);
    // Turns a 1-based genome position into a reference into g, so that the lambdas built on it can
    // both read and change the genome.
    auto at = [&](int64_t position) -> char& { return g[static_cast<size_t>(position - 1)]; };
    const int64_t a_first = 3001, a_last = 3100, b_first = 7001, b_last = 7100;
    std::string gap = random_bases(static_cast<size_t>(c.gap), 43);
    // A's side: read base i of the gap continues A in read direction.
    auto a_genome = [&](int64_t i) -> char& { return c.a_reverse ? at(a_first - 1 - i) : at(a_last + 1 + i); };
    // Counts backwards from B's start in the read. For a forward part that is 7000, 6999 and so on
    // down the genome, for a reverse part 7101 and upwards.
    auto b_genome = [&](int64_t i) -> char& { return c.b_reverse ? at(b_last + 1 + i) : at(b_first - 1 - i); };
    // A reverse part reads the other strand, so its read base is the complement of the genome base
    // at that place.
    auto a_read_base = [&](int64_t i) { return c.a_reverse ? quilvane::complement_base(a_genome(i)) : a_genome(i); };
    auto b_read_base = [&](int64_t i) { return c.b_reverse ? quilvane::complement_base(b_genome(i)) : b_genome(i); };
    for (int64_t i = 0; i < c.from_a; ++i) gap[static_cast<size_t>(i)] = a_read_base(i);
    for (int64_t i = 0; i < c.from_b; ++i) {
      char& read_base = gap[static_cast<size_t>(c.gap - 1 - i)];
      // Here A's bases already fill the whole gap. Writing B's into it as well would destroy A's
      // explanation, so the genome on B's side is changed to fit the gap instead.
      if (c.both_explain_all) {
        // B's genome is made to read as the gap does.
        b_genome(i) = c.b_reverse ? quilvane::complement_base(read_base) : read_base;
      } else {
        read_base = b_read_base(i);
      }
    }
    // Disagreement right beyond each explained stretch.
    for (int64_t t = 0; t < 6; ++t) {
      const int64_t i = c.from_a + t;
      if (i < c.gap) {
        const char want_not = gap[static_cast<size_t>(i)];
        // A base never equals its own complement. On the forward strand the complement is
        // therefore stored; on the reverse strand the gap base itself is, since it is complemented
        // when read.
        a_genome(i) = c.a_reverse ? want_not : quilvane::complement_base(want_not);
      }
      const int64_t j = c.from_b + t;
      if (j < c.gap && !c.both_explain_all) {
        const char want_not = gap[static_cast<size_t>(c.gap - 1 - j)];
        b_genome(j) = c.b_reverse ? want_not : quilvane::complement_base(want_not);
      }
    }
    const std::string path = place_fixture::write_genome(dir, {{"chr1", g}});
    auto fasta = quilvane::open_indexed_fasta(path);
    ASSERT_TRUE(fasta.ok());
    // The read is N under both parts, so only the bases of the gap can speak for closing it.
    const std::string read = std::string(100, 'N') + gap + std::string(100, 'N');
    ChimericSegment a = segment(0, 100, a_first, c.a_reverse);
    ChimericSegment b = segment(static_cast<int32_t>(100 + c.gap), static_cast<int32_t>(200 + c.gap), b_first,
                                c.b_reverse);
    const ChimericSegment a_before = a;
    const ChimericSegment b_before = b;
    const RefineOutcome outcome = quilvane::refine_junction(a, nullptr, b, nullptr, read, &*fasta, 30, 25);
    // Stops the case here on a wrong outcome, because the coordinates checked below differ between
    // a closed gap and one left open.
    ASSERT_EQ(outcome, c.outcome);
    if (outcome == RefineOutcome::None) {
      EXPECT_EQ(a.query_end, a_before.query_end);
      EXPECT_EQ(a.ref_end, a_before.ref_end);
      EXPECT_EQ(b.query_start, b_before.query_start);
      EXPECT_EQ(b.ref_start, b_before.ref_start);
      continue;
    }
    EXPECT_EQ(a.query_end, 100 + c.from_a);
    // Both parts meet at the same query position without gap or overlap: 100 + 30 = 130 in the
    // first row.
    EXPECT_EQ(b.query_start, 100 + c.from_a);
    // The end that grows depends on the strand. With 30 bases, a forward A moves its reference end
    // from 3100 to 3130, while a reverse A moves its reference start from 3001 to 2971.
    EXPECT_EQ(c.a_reverse ? a.ref_start : a.ref_end, c.a_reverse ? a_first - c.from_a : a_last + c.from_a);
    EXPECT_EQ(c.b_reverse ? b.ref_end : b.ref_start, c.b_reverse ? b_last + c.from_b : b_first - c.from_b);
    EXPECT_EQ(c.a_reverse ? a.ref_end : a.ref_start, c.a_reverse ? a_last : a_first);
  }
}

TEST(RefineJunction, NeedsTheGenomeToCloseAGap) {
  ChimericSegment a = segment(0, 100, 1001);
  // The gap of 50 is within the lengths that are tried, so only the missing genome can be the
  // reason for leaving it.
  ChimericSegment b = segment(150, 250, 5001);
  EXPECT_EQ(quilvane::refine_junction(a, nullptr, b, nullptr, std::string(250, 'A'), nullptr, 30, 25),
            RefineOutcome::None);
  EXPECT_EQ(a.query_end, 100);
}

}  // namespace
