// The two exon searches: at annotated exon boundaries and inside merged
// exons, over indexes made by hand so that every window and exon is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::random_bases;
using quilvane::BoundarySearchResult;
using quilvane::BoundaryWindow;
using quilvane::ExonSearchResult;
using quilvane::SearchVerdict;

// Both search helpers pass these default limits, so a changed default can move the borderline
// cases below.
const quilvane::PlacementParams kParams;

// The first interval spans 100 bases and the optional second one 64, together the 164 bases of the
// usual window sequence. Nothing ties the two together: the sequence decides the score, the
// intervals decide which windows count as the same place. A second_start of 0 means no second
// interval.
BoundaryWindow make_window(std::string sequence, uint32_t gene, uint32_t chromosome, int64_t start,
                           int64_t second_start = 0) {
  BoundaryWindow window;
  window.intervals.emplace_back(start, start + 99);
  if (second_start > 0) window.intervals.emplace_back(second_start, second_start + 63);
  window.sequence = std::move(sequence);
  window.gene = gene;
  window.chromosome = chromosome;
  window.plus_strand = true;
  window.downstream = true;
  return window;
}

// Complements without reversing, so each base differs from the one it replaces. The tests use this
// both for stretches that must not match and for pieces of a minus gene read backward.
std::string complemented(std::string bases) {
  quilvane::complement_in_place(bases);
  return bases;
}

// `source` with its bases flipped where `layout` says X; as long as the layout.
std::string with_mismatches(const std::string& source, const std::string& layout) {
  // The source must be at least as long as the layout. A shorter one would be cut silently by
  // substr, and the loop would then index past its end.
  std::string out = source.substr(0, layout.size());
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == 'X') out[i] = place_fixture::other_base(out[i]);
  }
  return out;
}

// `matches` leading bases of `source`, then the complement of the rest of a
// `length`-base stretch, so that nothing beyond the prefix can match; one
// base at `flip` (when not negative) is changed.
std::string prefix_match(const std::string& source, size_t matches, size_t length, int flip = -1) {
  // A match scores 2, and a flipped base costs 5: the 2 it no longer earns and 3 for the mismatch.
  // With 58 matches and a flip at 30 that gives 116 - 5 = 111. The flip must lie inside the prefix
  // for this sum to hold.
  std::string out = source.substr(0, matches) + complemented(source.substr(matches, length - matches));
  if (flip >= 0) out[static_cast<size_t>(flip)] = place_fixture::other_base(out[static_cast<size_t>(flip)]);
  return out;
}

// Builds a pattern whose score can be tuned point by point. Each XMM block adds 3 bases and 1
// point (-3 + 4), and the closing X with its tail sets the rest. For layout(11, 3, 5) there are 22
// matches and 4 mismatches over 26 bases, so 44 - 12 = 32.
std::string layout(size_t head, size_t blocks, size_t tail_matches) {
  std::string text(head, 'M');
  for (size_t b = 0; b < blocks; ++b) text += "XMM";
  text += "X" + std::string(tail_matches, 'M');
  return text;
}

BoundarySearchResult boundary_search(const quilvane::ExonSeedIndex& index, const std::string& piece,
                                     const std::vector<uint32_t>& listed = {}, bool partner_only = false,
                                     uint32_t partner_gene = 0) {
  // The search takes a buffer for its seed hits from the caller. A fresh one for each call keeps
  // one case from reaching into the next.
  std::vector<quilvane::BoundarySeedHit> hits;
  return quilvane::search_boundary_windows(index, piece, true, listed, partner_only, partner_gene, kParams, hits);
}

// Starts from a perfect match and then moves one limit at a time: the shortest piece, the shift
// against the window, the lowest score and the score per base.
TEST(BoundarySearch, PlacesAPieceReadFromABoundary) {
  const std::string w0 = random_bases(164, 101);
  const auto index = place_fixture::make_index({make_window(w0, 0, 0, 1000)}, {}, {1});
  const std::string piece = w0.substr(0, 60);
  const BoundarySearchResult placed = boundary_search(index, piece);
  ASSERT_EQ(placed.verdict, SearchVerdict::Placed);
  ASSERT_TRUE(placed.hit.has_value());
  EXPECT_EQ(placed.hit->window, 0u);
  // Sixty matches at 2 points each. The query and window ends are exclusive, so both are 60.
  EXPECT_EQ(placed.hit->score, 120);
  EXPECT_EQ(placed.hit->query_start, 0);
  EXPECT_EQ(placed.hit->query_end, 60);
  EXPECT_EQ(placed.hit->window_end, 60);
  EXPECT_FALSE(placed.on_listed_gene);
  // The piece and the index are the same as before. Naming gene 0 in the list changes the flag,
  // not the placement.
  EXPECT_TRUE(boundary_search(index, piece, {0}).on_listed_gene);

  // The upstream words hold nothing of a downstream window.
  std::vector<quilvane::BoundarySeedHit> hits;
  EXPECT_EQ(quilvane::search_boundary_windows(index, piece, false, {}, false, 0, kParams, hits).verdict,
            SearchVerdict::NoExon);

  struct Case {
    const char* name;
    std::string piece;
    SearchVerdict verdict;
  };
  // Seed words are 10 bases long, so nine bases hold none. The last two cases show that points
  // alone do not suffice: 32 points over 36 bases (0.89 per base) is weak although 32 over 26 is
  // placed, and 34 over 37 (0.92 per base) passes again.
  const std::vector<Case> cases = {
      {"nine bases", w0.substr(0, 9), SearchVerdict::NoExon},
      // The piece's words sit 7 (kept) or 8 (dropped) bases further from
      // the junction than in the window.
      {"diagonal 7", random_bases(7, 102) + w0.substr(0, 60), SearchVerdict::Placed},
      {"diagonal 8", random_bases(8, 102) + w0.substr(0, 60), SearchVerdict::NoExon},
      {"score 32 over 26", with_mismatches(w0, layout(11, 3, 5)), SearchVerdict::Placed},
      {"score 31 over 28", with_mismatches(w0, layout(11, 4, 4)), SearchVerdict::Weak},
      {"score 32 over 36", with_mismatches(w0, layout(11, 7, 3)), SearchVerdict::Weak},
      {"score 34 over 37", with_mismatches(w0, layout(11, 7, 4)), SearchVerdict::Placed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundary_search(index, c.piece).verdict, c.verdict);
  }
  // The layouts score what their names say.
  EXPECT_EQ(quilvane::extend_alignment(with_mismatches(w0, layout(11, 7, 3)), w0, 3, 11).score, 32);
  // Four blocks give 23 matches and 5 mismatches, 46 - 15 = 31, one point short of the lowest
  // score that is placed above.
  EXPECT_EQ(quilvane::extend_alignment(with_mismatches(w0, layout(11, 4, 4)), w0, 3, 11).score, 31);
}

TEST(BoundarySearch, FrequentWordsMakeAnEarlyRepeat) {
  // 1,501 windows share their first 13 bases: the four words there are too
  // frequent to expand.
  const std::string shared = random_bases(13, 201);
  std::vector<BoundaryWindow> windows;
  // The random tails differ by seed, so that the windows share the first 13 bases and not the
  // rest. Starts lie 200 apart, which keeps the 100-base intervals from overlapping.
  for (uint32_t i = 0; i < 1501; ++i) windows.push_back(make_window(shared + random_bases(60, 300 + i), 0, 0, 1000 + 200 * i));
  const auto index = place_fixture::make_index(std::move(windows), {}, {1});
  const std::string tail = random_bases(40, 202);
  struct Case {
    const char* name;
    std::string piece;
    bool partner_only;
    bool repeat;
  };
  // A piece of n bases makes n - 9 lookups, so 13 + 16 bases make 20. Four frequent words are a
  // repeat when they are a fifth of the lookups, but not at 4 of 21. Three of 15 is a fifth as
  // well and still no repeat, so the number of frequent words has a minimum of its own.
  const std::vector<Case> cases = {
      {"4 of 20 lookups", shared + tail.substr(0, 16), false, true},
      {"4 of 21 lookups", shared + tail.substr(0, 17), false, false},
      // The word after the shared ones must not be shared too.
      {"3 of 15 lookups", shared.substr(0, 12) + place_fixture::other_base(shared[12]) + tail.substr(0, 11), false,
       false},
      {"partner search", shared + tail.substr(0, 16), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundarySearchResult result = boundary_search(index, c.piece, {}, c.partner_only, 0);
    // Only repeat or no repeat is checked. What else the search answers for the random tails is
    // left open.
    EXPECT_EQ(result.verdict == SearchVerdict::Repeat, c.repeat);
    // The search gives up before it has aligned anything, so there is no hit to report, unlike the
    // repeats found by comparing loci in the next test.
    if (c.repeat) EXPECT_FALSE(result.hit.has_value());
  }
}

// Puts one window that matches the piece perfectly, for 120 points, against rivals of known score,
// and checks when a rival is ignored, wins, or makes the answer ambiguous.
TEST(BoundarySearch, AmbiguityRules) {
  const std::string w0 = random_bases(164, 401);
  const std::string piece = w0.substr(0, 60);
  auto filler = [](uint64_t seed) { return random_bases(104, seed); };
  // Scores against the piece: 80 (six tenths of 120 or more), 104 and 103
  // (best - 16 and - 17), 112 and 111 (best - 8 and - 9).
  const std::string s80 = prefix_match(piece, 40, 60) + filler(1);
  const std::string s104 = prefix_match(piece, 52, 60) + filler(2);
  // Uneven scores need a flipped base: 54 matches give 108, less 5 for the flip, so 103. The flip
  // sits at 30, far enough in to leave seed words on both sides of it.
  const std::string s103 = prefix_match(piece, 54, 60, 30) + filler(3);
  const std::string s112 = prefix_match(piece, 56, 60) + filler(4);
  const std::string s111 = prefix_match(piece, 58, 60, 30) + filler(5);
  // The cases below rest on these exact scores. Checking them first makes a change in the scoring
  // show up here and not as a puzzling verdict.
  for (const auto& [sequence, score] : std::vector<std::pair<std::string, int32_t>>{
           {s80, 80}, {s104, 104}, {s103, 103}, {s112, 112}, {s111, 111}}) {
    ASSERT_EQ(quilvane::extend_alignment(piece, sequence, 3, 11).score, score);
  }
  // Its first interval runs from 1000 to 1099, so a rival starting at 1050 overlaps it while those
  // at 5000, 7000 and 9000 do not.
  const BoundaryWindow best = make_window(w0, 0, 0, 1000);
  struct Case {
    const char* name;
    std::vector<BoundaryWindow> others;
    std::vector<uint32_t> listed;
    SearchVerdict verdict;
    uint32_t window;
    bool on_listed;
  };
  // Loci are told apart by chromosome and first start: 5000 on chromosome 0, 5000 on chromosome 1
  // and 7000 are three, but two windows that both start at 5000 on one chromosome are one. A
  // listed gene may win with 104 against 120, and then its window, not the best one, is the
  // answer.
  const std::vector<Case> cases = {
      {"two alternative loci", {make_window(s80, 0, 0, 5000), make_window(s80, 0, 1, 5000)}, {},
       SearchVerdict::Placed, 0, false},
      {"three alternative loci",
       {make_window(s80, 0, 0, 5000), make_window(s80, 0, 1, 5000), make_window(s80, 0, 0, 7000)},
       {},
       SearchVerdict::Repeat, 0, false},
      {"a shared first start counts once",
       {make_window(s80, 0, 0, 5000), make_window(s80, 0, 0, 5000, 6000), make_window(s80, 0, 0, 7000)},
       {},
       SearchVerdict::Placed, 0, false},
      {"overlapping the best does not count",
       {make_window(s80, 0, 0, 5000), make_window(s80, 0, 0, 7000), make_window(s80, 0, 0, 1050)},
       {},
       SearchVerdict::Placed, 0, false},
      {"listed gene at best - 16", {make_window(s104, 1, 0, 5000)}, {1}, SearchVerdict::Placed, 1, true},
      {"listed gene at best - 17", {make_window(s103, 1, 0, 5000)}, {1}, SearchVerdict::Placed, 0, false},
      {"another gene at best - 8", {make_window(s112, 2, 0, 9000)}, {}, SearchVerdict::TwoGenes, 0, false},
      {"another gene at best - 9", {make_window(s111, 2, 0, 9000)}, {}, SearchVerdict::Placed, 0, false},
      {"another gene over the best's place", {make_window(s112, 2, 0, 1050)}, {}, SearchVerdict::Placed, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The best window goes in first and so has number 0, and the rivals count from 1. The expected
    // window numbers rely on this.
    std::vector<BoundaryWindow> windows = {best};
    windows.insert(windows.end(), c.others.begin(), c.others.end());
    const auto index = place_fixture::make_index(std::move(windows), {}, {1, 1, 1});
    const BoundarySearchResult result = boundary_search(index, piece, c.listed);
    EXPECT_EQ(result.verdict, c.verdict);
    // These verdicts are reached after alignment, so even a repeat or a tie between two genes
    // carries a hit.
    ASSERT_TRUE(result.hit.has_value());
    if (c.verdict != SearchVerdict::Placed) continue;
    EXPECT_EQ(result.hit->window, c.window);
    EXPECT_EQ(result.on_listed_gene, c.on_listed);
  }
  // A partner search never answers "two genes".
  const auto index = place_fixture::make_index({best, make_window(s112, 2, 0, 9000)}, {}, {1, 1, 1});
  const BoundarySearchResult partner = boundary_search(index, piece, {}, true, 2);
  EXPECT_EQ(partner.verdict, SearchVerdict::Placed);
  // Gene 2's window scores 112 against 120 and is still chosen, because the partner search looks
  // at that gene alone. The same pair gave "two genes" in the open search above.
  EXPECT_EQ(partner.hit->window, 1u);
}

// ---------------------------------------------------------------------------

ExonSearchResult exon_search(const quilvane::ExonSeedIndex& index, const std::string& piece, bool sense_order = true,
                             const std::vector<uint32_t>& listed = {}, bool partner_only = false,
                             uint32_t partner_gene = 0) {
  std::vector<quilvane::SeedHit> hits;
  return quilvane::search_inside_exons(index, piece, sense_order, listed, partner_only, partner_gene, kParams, hits);
}

// Turns the text round without complementing it, which is how a piece looks when it is read away
// from the junction against the sense of the gene.
std::string reversed(std::string text) {
  std::reverse(text.begin(), text.end());
  return text;
}

TEST(InsideExonSearch, PlacesOnEitherStrand) {
  const std::string e0 = random_bases(300, 501);  // gene 0, plus
  const std::string e1 = random_bases(300, 502);  // gene 1, minus
  // Each exon is given as sequence, first position, gene and chromosome. Its bases are those of
  // the plus strand even for the minus gene, so a piece in that gene's sense is the reverse
  // complement of a stretch of e1.
  const auto index = place_fixture::make_index({}, {{e0, 10001, 0, 0}, {e1, 20001, 1, 0}}, {1, 0});
  struct Case {
    const char* name;
    std::string piece;
    bool sense_order;
    SearchVerdict verdict;
    int64_t genomic_start;
    int64_t genomic_end;
    bool far_edge;
  };
  // Offset 100 in an exon that starts at 10001 gives 10101, and 60 bases end at 10160, inclusive.
  // The far edge is reached when the last base is the exon's last, 10300. The final case has 35
  // matches and 10 mismatches, 70 - 30 = 40 points, which is enough for an open search, but 0.89
  // points per base is too few.
  const std::vector<Case> cases = {
      {"plus gene, in sense", e0.substr(100, 60), true, SearchVerdict::Placed, 10101, 10160, false},
      {"plus gene, read backward", reversed(e0.substr(100, 60)), false, SearchVerdict::Placed, 10101, 10160, false},
      {"minus gene, in sense", quilvane::reverse_complement_bases(e1.substr(100, 60)), true, SearchVerdict::Placed, 20101,
       20160, false},
      {"minus gene, read backward", complemented(e1.substr(100, 60)), false, SearchVerdict::Placed, 20101, 20160,
       false},
      {"up to the exon's far edge", e0.substr(240, 60), true, SearchVerdict::Placed, 10241, 10300, true},
      {"the strand of no gene there", e1.substr(100, 60), true, SearchVerdict::NoExon, 0, 0, false},
      {"eleven bases", e0.substr(100, 11), true, SearchVerdict::NoExon, 0, 0, false},
      {"score 40 over 45", with_mismatches(e0.substr(100), layout(13, 8, 3).substr(0, 37) + "XMMMXMMM"),
       true, SearchVerdict::Weak, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExonSearchResult result = exon_search(index, c.piece, c.sense_order);
    EXPECT_EQ(result.verdict, c.verdict);
    // Positions and edges are meaningful for a placed piece only, so the other cases end here.
    if (c.verdict != SearchVerdict::Placed) continue;
    EXPECT_EQ(result.hit.score, 120);
    EXPECT_EQ(result.hit.query_start, 0);
    EXPECT_EQ(result.hit.query_end, 60);
    EXPECT_EQ(result.hit.genomic_start, c.genomic_start);
    EXPECT_EQ(result.hit.genomic_end, c.genomic_end);
    EXPECT_EQ(result.hit.far_edge, c.far_edge);
  }
}

TEST(InsideExonSearch, PartnerSearchNeeds32Over25) {
  const std::string e0 = random_bases(300, 601);
  const std::string e2 = random_bases(300, 602);
  // Gene 2 has an exon of its own in the index, so the NoExon answer below comes from the sequence
  // and not from a partner without exons.
  const auto index = place_fixture::make_index({}, {{e0, 10001, 0, 0}, {e2, 30001, 2, 1}}, {1, 1, 1});
  // Three blocks give 22 matches and 4 mismatches, 44 - 12 = 32. One block more and one tail base
  // fewer give 46 - 15 = 31.
  const std::string score32 = with_mismatches(e0.substr(100), layout(13, 3, 3));
  const std::string score31 = with_mismatches(e0.substr(100), layout(13, 4, 2));
  ASSERT_EQ(quilvane::extend_alignment(score32, e0.substr(100, 40), 6, 14).score, 32);
  ASSERT_EQ(quilvane::extend_alignment(score31, e0.substr(100, 40), 6, 14).score, 31);
  EXPECT_EQ(exon_search(index, score32, true, {}, true, 0).verdict, SearchVerdict::Placed);
  EXPECT_EQ(exon_search(index, score31, true, {}, true, 0).verdict, SearchVerdict::Weak);
  // Only the partner's exons count.
  EXPECT_EQ(exon_search(index, e0.substr(100, 60), true, {}, true, 2).verdict, SearchVerdict::NoExon);
  // An open search needs 40.
  EXPECT_EQ(exon_search(index, score32).verdict, SearchVerdict::Weak);
}

// Words are 12 bases long here, so the 15 shared bases hold four of them, each found in 401 exons.
TEST(InsideExonSearch, FrequentWordsMakeARepeat) {
  const std::string shared = random_bases(15, 701);
  std::vector<place_fixture::HandExon> exons;
  // Exons are 40 bases long and start 100 apart, so they stay separate places.
  for (uint32_t i = 0; i < 401; ++i) exons.push_back({shared + random_bases(25, 800 + i), 10001 + 100 * i, 0, 0});
  const auto index = place_fixture::make_index({}, exons, {1});
  const std::string tail = random_bases(20, 702);
  // Both strands are looked up: 10 + 10 words with four too frequent.
  EXPECT_EQ(exon_search(index, shared + tail.substr(0, 6)).verdict, SearchVerdict::Repeat);
  // One base more makes 11 words on each strand, and 4 of 22 is less than a fifth. The verdict is
  // not pinned down further, because the random tail decides it.
  EXPECT_NE(exon_search(index, shared + tail.substr(0, 7)).verdict, SearchVerdict::Repeat);
  // The same piece that was a repeat above is not one when a partner gene is given.
  EXPECT_NE(exon_search(index, shared + tail.substr(0, 6), true, {}, true, 0).verdict, SearchVerdict::Repeat);
}

TEST(InsideExonSearch, AmbiguityRules) {
  const std::string e0 = random_bases(300, 901);
  const std::string piece = e0.substr(100, 60);
  // The flanks are random, so that the score comes from the 60 bases in the middle. The call uses
  // seed and seed + 1, one for each flank.
  auto other_exon = [&](size_t matches, int flip, uint64_t seed) {
    return random_bases(50, seed) + prefix_match(piece, matches, 60, flip) + random_bases(50, seed + 1);
  };
  struct Other {
    size_t matches;
    int flip;
    uint32_t gene;
    uint32_t chromosome;
  };
  struct Case {
    const char* name;
    std::vector<Other> others;
    std::vector<uint32_t> listed;
    SearchVerdict verdict;
    bool on_listed;
  };
  // The same margins as for boundary windows, again against a best score of 120. The last case has
  // no rival and shows that the best hit's own gene also counts as listed.
  const std::vector<Case> cases = {
      {"two alternative loci", {{40, -1, 0, 0}, {40, -1, 0, 1}}, {}, SearchVerdict::Placed, false},
      {"three alternative loci", {{40, -1, 0, 0}, {40, -1, 0, 1}, {40, -1, 0, 0}}, {}, SearchVerdict::Repeat, false},
      {"another gene at best - 8", {{56, -1, 2, 1}}, {}, SearchVerdict::TwoGenes, false},
      {"another gene at best - 9", {{58, 30, 2, 1}}, {}, SearchVerdict::Placed, false},
      {"listed gene at best - 16", {{52, -1, 2, 1}}, {2}, SearchVerdict::Placed, true},
      {"listed gene at best - 17", {{54, 30, 2, 1}}, {2}, SearchVerdict::Placed, false},
      {"the best's own gene listed", {}, {0}, SearchVerdict::Placed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<place_fixture::HandExon> exons = {{e0, 10001, 0, 0}};
    uint64_t seed = 950;
    int64_t start = 50001;
    for (const Other& other : c.others) {
      exons.push_back({other_exon(other.matches, other.flip, seed), start, other.gene, other.chromosome});
      // Steps by two because each exon uses up two seeds; a step of one would give neighbouring
      // exons a common flank. The starts move by 1000, so the 160-base exons never overlap.
      seed += 2;
      start += 1000;
    }
    // The expected score follows from the case itself, for example 2 * 54 - 5 = 103, so a new case
    // needs no score written by hand.
    for (const Other& other : c.others) {
      const int32_t expected = static_cast<int32_t>(2 * other.matches) - (other.flip >= 0 ? 5 : 0);
      ASSERT_EQ(quilvane::extend_alignment(piece, prefix_match(piece, other.matches, 60, other.flip), 6, 14).score,
                expected);
    }
    const auto index = place_fixture::make_index({}, exons, {1, 1, 1});
    const ExonSearchResult result = exon_search(index, piece, true, c.listed);
    EXPECT_EQ(result.verdict, c.verdict);
    if (c.verdict != SearchVerdict::Placed) continue;
    // The place stays that of the perfect match, 10001 + 100, even where gene 2 is listed at 104
    // points. Here a listed gene in reach sets the flag but does not take over the hit, unlike in
    // the boundary search, where its window is returned.
    EXPECT_EQ(result.hit.genomic_start, 10101);
    EXPECT_EQ(result.on_listed_gene, c.on_listed);
  }
}

}  // namespace
