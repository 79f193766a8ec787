// Classes of parts below the mapping-quality floor: searched together, named
// after the gene that stands out, placed member by member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "place_fixture.h"

namespace {

using place_fixture::random_bases;
using quilvane::FloorPart;

// Copies the first `length` bases of the source but complements those after `matches`, so that
// none of them agrees in place. This sets the score: 32 matches give 64. A flip inside the kept
// part costs 5 more, the lost 2 and the penalty of 3, so 35 matches with a flip give 70 - 5 = 65.
std::string prefix_match(const std::string& source, size_t matches, size_t length, int flip = -1) {
  std::string rest = source.substr(matches, length - matches);
  quilvane::complement_in_place(rest);
  std::string out = source.substr(0, matches) + rest;
  if (flip >= 0) out[static_cast<size_t>(flip)] = place_fixture::other_base(out[static_cast<size_t>(flip)]);
  return out;
}

// With a part start of 100 and a read length of 140, a 40-base part fills the end of its read. The
// segment index selects the entry of the fixture's run that a placement supersedes, and it also
// varies the flank between members.
FloorPart member(std::string bases, std::string name, uint64_t segment, int64_t end_position, bool reverse = false) {
  FloorPart part;
  part.bases = std::move(bases);
  part.read_name = std::move(name);
  part.flank = random_bases(80, 1700 + segment);
  part.segment_index = segment;
  part.part_start = 100;
  part.read_length = 140;
  part.end_position = end_position;
  part.reverse = reverse ? 1 : 0;
  part.in_right_clip = 1;
  return part;
}

struct ClassFixture {
  quilvane::PlacementParams params;
  std::vector<std::string> gene_texts = {"G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7"};
  std::vector<quilvane::ChimericSegment> run;
  std::optional<std::string> trace_prefix;
  quilvane::JobState job;
  quilvane::PlacementOutput output;

  ClassFixture() {
    for (int i = 0; i < 4; ++i) {
      quilvane::ChimericSegment s;
      // Each segment starts at its own query position, so a test can tell from a superseded copy
      // which entry of the run it came from.
      s.query_start = 10 * i;
      s.query_end = 10 * i + 40;
      run.push_back(s);
    }
  }
  void resolve(const quilvane::ExonSeedIndex& index, std::vector<FloorPart> members, std::string_view chromosome) {
    quilvane::FloorClasses classes;
    // The key is computed before push_back moves the part away, so it still sees the whole member.
    for (FloorPart& part : members) classes[quilvane::floor_class_key(part)].push_back(std::move(part));
    const quilvane::ClassJob context{index, params, nullptr, chromosome, "ds", gene_texts, run, trace_prefix, job,
                                     output};
    quilvane::resolve_floor_classes(context, classes);
    EXPECT_TRUE(classes.empty());
  }
};

const std::vector<uint8_t> kAllPlus(8, 1);

// The key takes the end position in steps of ten, so 20 and 29 share a class while 19 and 20 do
// not, although they are neighbours. The strand of the record plays no part, but the side of the
// clip does.
TEST(FloorClasses, KeysFollowTheGenomeSide) {
  FloorPart a = member("", "a", 0, 19);
  FloorPart b = member("", "b", 0, 20);
  FloorPart c = member("", "c", 0, 29);
  FloorPart d = member("", "d", 0, 1000, true);
  FloorPart e = member("", "e", 0, 1005);
  FloorPart f = member("", "f", 0, 1005);
  f.in_right_clip = 0;
  EXPECT_NE(quilvane::floor_class_key(a), quilvane::floor_class_key(b));
  EXPECT_EQ(quilvane::floor_class_key(b), quilvane::floor_class_key(c));
  EXPECT_EQ(quilvane::floor_class_key(d), quilvane::floor_class_key(e));
  EXPECT_NE(quilvane::floor_class_key(e), quilvane::floor_class_key(f));
}

TEST(FloorClasses, NamedClassPlacesItsMembers) {
  const std::string e1 = random_bases(200, 1601);
  const auto index = place_fixture::make_index({}, {{e1, 5001, 1, 1}}, kAllPlus);
  const std::string p1 = e1.substr(20, 40);
  const std::string p2 = e1.substr(100, 40);

  ClassFixture alone;
  alone.resolve(index, {member(p1, "m1", 0, 3000)}, "chr1");
  EXPECT_TRUE(alone.output.parts.empty());  // one member is no class

  ClassFixture f;
  // The counter outlives a single run, so the test compares it with its value just before the
  // call.
  const uint64_t before = quilvane::placement_stats().class_parts.load();
  // Ends 3000 and 3005 fall into the same step of ten, which makes the two members one class
  // despite their different strands.
  f.resolve(index, {member(p1, "m1", 0, 3000), member(p2, "m2", 1, 3005, true)}, "chr1");
  ASSERT_EQ(f.output.parts.size(), 2u);
  ASSERT_EQ(f.output.superseded.size(), 2u);
  EXPECT_EQ(quilvane::placement_stats().class_parts.load(), before + 2);
  const quilvane::ChimericSegment& first = f.output.parts[0];
  EXPECT_EQ(first.read_name, "m1");
  EXPECT_EQ(first.chromosome, "chr2");
  // p1 starts 20 bases into an exon that begins at 5001, and 40 bases with an inclusive end reach
  // 5060.
  EXPECT_EQ(first.ref_start, 5021);
  EXPECT_EQ(first.ref_end, 5060);
  EXPECT_EQ(first.query_start, 100);
  EXPECT_EQ(first.query_end, 140);
  EXPECT_EQ(first.support, 2u);
  // The 160 is the sum over both members, each matching 40 bases at 2 apiece.
  EXPECT_EQ(first.margin, 160 - 30 + 8);
  EXPECT_FALSE(first.reverse);
  EXPECT_TRUE(first.placed);
  EXPECT_EQ(first.mapq, 60);
  // A reverse record mirrors the interval through the read length.
  EXPECT_EQ(f.output.parts[1].query_start, 0);
  // The part at 100 to 140 of a 140-base read becomes 140 - 140 = 0 to 140 - 100 = 40.
  EXPECT_EQ(f.output.parts[1].query_end, 40);
  EXPECT_TRUE(f.output.parts[1].reverse);
  // The second member carries segment index 1, and that entry of the run starts at query 10.
  EXPECT_EQ(f.output.superseded[1].query_start, 10);
  EXPECT_EQ(f.output.superseded[1].read_name, "m2");
  EXPECT_EQ(f.output.superseded[1].dataset, "ds");
}

TEST(FloorClasses, RejectionRules) {
  const std::string e1 = random_bases(200, 1611);
  const std::string p1 = e1.substr(20, 40);
  const std::string p2 = e1.substr(100, 40);
  // An exon of gene 0 on the job's chromosome around the class's end, holding
  // the parts partly: 64 + 66 = 130 = B - 30 over the reads, or 64 + 65.
  auto own_gene_exon = [&](bool reaches_b_minus_30) {
    return random_bases(30, 1) + prefix_match(p1, 32, 40) + random_bases(30, 2) +
           (reaches_b_minus_30 ? prefix_match(p2, 33, 40) : prefix_match(p2, 35, 40, 20)) + random_bases(30, 3);
  };
  // Matches add 2 each, so an odd sum needs a mismatch inside the match. This makes sure that the
  // flipped part scores 34 * 2 - 3 = 65; otherwise the row for B - 31 would not test the limit.
  ASSERT_EQ(quilvane::extend_alignment(p2, prefix_match(p2, 35, 40, 20), 6, 14).score, 65);
  struct Case {
    const char* name;
    std::vector<place_fixture::HandExon> exons;
    int64_t end_position;
    std::string chromosome;
    size_t placed;
  };
  // The best gene sums to B = 160. An exon with 24 of 40 bases matched in both parts gives 48 + 48
  // = 96, exactly six tenths of that. Three such genes reject the class and two do not, as long as
  // no single gene comes close to B.
  const std::vector<Case> cases = {
      {"the best gene holds the end", {{e1, 5001, 1, 1}}, 5010, "chr2", 0},
      {"the own gene reaches B - 30", {{e1, 5001, 1, 1}, {own_gene_exon(true), 1001, 0, 0}}, 1010, "chr1", 0},
      {"the own gene stays at B - 31", {{e1, 5001, 1, 1}, {own_gene_exon(false), 1001, 0, 0}}, 1010, "chr1", 2},
      // Equal sums: gene 7 ranks first and gene 3 is the runner-up.
      {"two genes alike", {{e1, 8001, 3, 1}, {e1, 9001, 7, 1}}, 3000, "chr1", 0},
      {"three other genes at six tenths",
       {{e1, 5001, 1, 1},
        {prefix_match(p1, 24, 40) + prefix_match(p2, 24, 40), 11001, 2, 1},
        {prefix_match(p1, 24, 40) + prefix_match(p2, 24, 40), 12001, 3, 1},
        {prefix_match(p1, 24, 40) + prefix_match(p2, 24, 40), 13001, 4, 1}},
       3000, "chr1", 0},
      {"two other genes at six tenths",
       {{e1, 5001, 1, 1},
        {prefix_match(p1, 24, 40) + prefix_match(p2, 24, 40), 11001, 2, 1},
        {prefix_match(p1, 24, 40) + prefix_match(p2, 24, 40), 12001, 3, 1}},
       3000, "chr1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto index = place_fixture::make_index({}, c.exons, kAllPlus);
    ClassFixture f;
    // Both members get the same end position, so they are sure to form one class.
    f.resolve(index, {member(p1, "m1", 0, c.end_position), member(p2, "m2", 1, c.end_position)}, c.chromosome);
    EXPECT_EQ(f.output.parts.size(), c.placed);
    if (c.placed > 0) EXPECT_EQ(f.output.parts[0].chromosome, "chr2");
  }
}

TEST(FloorClasses, MemberSearchFindsBothOrientations) {
  const std::string plus_exon = random_bases(200, 1621);
  const std::string minus_exon = random_bases(200, 1622);
  std::vector<uint8_t> strands = {1, 0};
  const auto index = place_fixture::make_index({}, {{plus_exon, 1001, 0, 0}, {minus_exon, 2001, 1, 0}}, strands);
  quilvane::PlacementParams params;
  const auto as_is = quilvane::search_member_part(plus_exon.substr(50, 40), index, params);
  ASSERT_EQ(as_is.size(), 1u);
  EXPECT_EQ(as_is[0].orientation, 1);
  EXPECT_EQ(as_is[0].genome_start, 1051);
  EXPECT_EQ(as_is[0].genome_end, 1090);
  EXPECT_EQ(as_is[0].score, 80);
  // The search has to turn the part round to find it, which shows as orientation 0. The genome
  // interval still runs upwards, from 2051 to 2090.
  const auto reversed = quilvane::search_member_part(quilvane::reverse_complement_bases(minus_exon.substr(50, 40)),
                                                     index, params);
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].orientation, 0);
  EXPECT_EQ(reversed[0].gene, 1u);
  EXPECT_EQ(reversed[0].genome_start, 2051);
  EXPECT_EQ(reversed[0].genome_end, 2090);
  // The strand of the gene must fit the orientation.
  EXPECT_TRUE(quilvane::search_member_part(minus_exon.substr(50, 40), index, params).empty());
}

}  // namespace
