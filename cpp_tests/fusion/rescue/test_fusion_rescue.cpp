// The read rescue and its preparation: rescue targets from junction
// clusters, junction flanks and their words, the site index and its
// thinning, and the search of rescue BAMs written by the tests.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fusion/fusion_rescue_targets.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"

namespace quilvane {
namespace {

using ingest_test::ScratchDir;

// ---------------------------------------------------------------------------
// Rescue targets

FusionJunction junction(int64_t bp5, int64_t bp3, bool plus_3p = false, bool both_aligned = true,
                        uint32_t partner_3p = 1, bool unnamed = false) {
  // The block of each side ends at its breakpoint, so the expected chains follow directly: 1000
  // gives 900 to 1000, which is 101 bases with both ends included.
  FusionJunction j;
  j.blocks_5p = {{bp5 - 100, bp5}};
  j.blocks_3p = {{bp3 - 100, bp3}};
  j.breakpoint_5p = bp5;
  j.breakpoint_3p = bp3;
  j.chrom_id_5p = 0;
  j.chrom_id_3p = 1;
  j.plus_5p = true;
  j.plus_3p = plus_3p;
  j.partner_5p = 0;
  j.partner_3p = partner_3p;
  j.both_aligned = both_aligned;
  j.unnamed = unnamed;
  return j;
}

TEST(RescueTargets, ClustersBreakpointsAndPartners) {
  // G1 and G2 lie on the same chromosome and strand, so junctions can differ in their 3' partner
  // alone and still fall into one cluster.
  const std::vector<FusionGene> partners{{"G0", "A", "chrA", 1, true, 100000},
                                         {"G1", "B", "chrB", 1, false, 100000},
                                         {"G2", "B2", "chrB", 1, false, 100000}};
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  // Reduces each target to its pair of breakpoints. The 10 is the largest distance at which a
  // junction still joins a cluster.
  auto targets_of = [&](const std::vector<FusionJunction>& junctions, bool unnamed = false) {
    Pairs pairs;
    for (const RescueTarget& t : collect_rescue_targets(junctions, partners, 10, unnamed))
      pairs.emplace_back(t.breakpoint_5p, t.breakpoint_3p);
    return pairs;
  };
  struct Case {
    const char* name;
    std::vector<FusionJunction> junctions;
    Pairs expected;
  };
  // Distance is measured from the first junction of a cluster: 1012 is only 6 from 1006 but 12
  // from 1000, so it opens a second one. In the tie, both pairs occur twice and (100, 200) wins
  // although (101, 201) is listed first.
  const std::vector<Case> cases{
      {"a cluster is bounded by its first junction",
       {junction(1000, 5000), junction(1006, 5000), junction(1012, 5000)}, {{1000, 5000}, {1012, 5000}}},
      {"10 apart at both ends: one cluster", {junction(1000, 5000), junction(1010, 5010)}, {{1000, 5000}}},
      {"11 apart at the 5' end", {junction(1000, 5000), junction(1011, 5000)}, {{1000, 5000}, {1011, 5000}}},
      {"11 apart at the 3' end", {junction(1000, 5000), junction(1000, 5011)}, {{1000, 5000}, {1000, 5011}}},
      {"opposite 3' strands never share", {junction(1000, 5000, false), junction(1000, 5000, true)},
       {{1000, 5000}, {1000, 5000}}},
      {"placed parts only: no target", {junction(1000, 5000, false, false), junction(1002, 5000, false, false)}, {}},
      {"the tie goes to the smaller pair",
       {junction(101, 201), junction(100, 200), junction(101, 201), junction(100, 200)}, {{100, 200}}},
      {"unnamed junctions wait for the unnamed call", {junction(1000, 5000, false, true, 1, true)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(targets_of(c.junctions), c.expected) << c.name;
  // The same junction that gave nothing above becomes a target once the flag asks for unnamed
  // ones.
  EXPECT_EQ(targets_of({junction(1000, 5000, false, true, 1, true)}, true), (Pairs{{1000, 5000}}));

  // The most frequent partner pair names the target; chains come from the blocks.
  const std::vector<RescueTarget> targets = collect_rescue_targets(
      {junction(1000, 5000, false, true, 2), junction(1000, 5000, false, true, 1), junction(1000, 5000, false, true, 2)},
      partners, 10, false);
  // The entries below are read by index, so a wrong number of targets has to stop the test here.
  ASSERT_EQ(targets.size(), 1u);
  // Partner 2 occurs in two of the three junctions and partner 1 in one.
  EXPECT_EQ(targets[0].partner_3p, 2u);
  EXPECT_EQ(targets[0].chromosome_3p, "chrB");
  EXPECT_FALSE(targets[0].plus_3p);
  EXPECT_EQ(targets[0].chain_5p, (FusionBlocks{{900, 1000}}));
  EXPECT_EQ(targets[0].chain_3p, (FusionBlocks{{4900, 5000}}));
}

// ---------------------------------------------------------------------------
// Words, flanks and the site index

TEST(RescueWords, CodesAndWindows) {
  EXPECT_EQ(word_code("AAAAAAAAAAAA"), 0u);
  // Twelve bases at two bits each reach at most 2^24 - 1. Zero is the valid code of a word of A,
  // so an invalid word has to be an empty optional and not a special number.
  EXPECT_EQ(word_code("TTTTTTTTTTTT"), 16777215u);
  EXPECT_EQ(word_code("AAAAAAAAAAAC"), 1u);
  // The first base takes the highest two bits, so C in front sets bit 22.
  EXPECT_EQ(word_code("CAAAAAAAAAAA"), 1u << 22);
  EXPECT_FALSE(word_code("AAAAANAAAAAA"));
  // Lower-case bases are refused like N, so soft-masked sequence gives no words unless it is
  // raised to upper case first.
  EXPECT_FALSE(word_code("aaaaaaaaaaaa"));

  const FusionParams params;
  // Bases 6 to 17 are the only window without the N at base 5.
  const std::string seventeen = "ACGTNCCGGTTAACCGG";
  EXPECT_EQ(flank_word_set(seventeen, true, params), (WordSet{*word_code(seventeen.substr(5))}));
  // Eleven bases hold no 12-mer, so the set is empty.
  EXPECT_TRUE(flank_word_set("ACGTACGTACG", true, params).empty());
  // 70 bases of the 100 are read: from the start or from the end.
  const std::string hundred = ingest_test::random_bases(100, 4);
  const WordSet first = flank_word_set(hundred, true, params);
  const WordSet last = flank_word_set(hundred, false, params);
  // Offset 58 is the last word within the first 70 bases, covering 58 to 69; the word at 59 would
  // need base 70. From the other end the searched part is 30 to 99, so 30 is the first offset
  // taken and 29 is out.
  EXPECT_TRUE(first.contains(*word_code(hundred.substr(58, 12))));
  EXPECT_FALSE(first.contains(*word_code(hundred.substr(59, 12))));
  EXPECT_TRUE(last.contains(*word_code(hundred.substr(30, 12))));
  EXPECT_FALSE(last.contains(*word_code(hundred.substr(29, 12))));
}

TEST(RescueFlanks, FollowTheChainsInTranscriptSense) {
  ScratchDir dir;
  // Random sequence makes a flank taken from a wrong place or strand differ from the expected
  // text.
  const std::string chr = ingest_test::random_bases(5000, 9);
  const std::string path = ingest_test::write_genome(dir, {{"chrA", chr}});
  auto at = [&](int64_t first, int64_t last) { return ingest_test::bases_at(chr, first, last); };
  // Blocks of 100 and 80 bases around an intron.
  const FusionBlocks chain{{1001, 1100}, {2001, 2080}};
  RescueTarget target;
  target.chromosome_5p = target.chromosome_3p = "chrA";
  // Both sides use the same chain, so the differences between the flanks come only from side and
  // strand.
  target.chain_5p = target.chain_3p = chain;
  FusionParams params;
  // Each side must follow its own strand flag, so all four combinations are tried.
  for (bool plus_5p : {true, false})
    for (bool plus_3p : {true, false}) {
      target.plus_5p = plus_5p;
      target.plus_3p = plus_3p;
      const auto flanks = fetch_junction_flanks({target}, path, params);
      // A missing flank is an empty optional, and the lines below dereference it.
      ASSERT_TRUE(flanks[0]);
      // A plus 5' partner ends at the chain's high end; a minus one at its low end, reverse-complemented.
      EXPECT_EQ(flanks[0]->sequence_5p, plus_5p ? at(1061, 1100) + at(2001, 2080)
                                                : ingest_test::reverse_complement_text(at(1001, 1100) + at(2001, 2020)));
      // The 3' flank starts at the junction, so it takes the other end of the chain than the 5'
      // flank does: on plus, the lowest 120 bases, 100 from the first block and 20 from the
      // second; on minus, the highest 120, reverse-complemented.
      EXPECT_EQ(flanks[0]->sequence_3p, plus_3p ? at(1001, 1100) + at(2001, 2020)
                                                : ingest_test::reverse_complement_text(at(1061, 1100) + at(2001, 2080)));
    }
  // A chain shorter than 120 bases gives a shorter flank; an unknown chromosome none.
  target.chain_5p = {{1001, 1030}};
  // The flank is cut to the bases the chain has and is not extended into the neighbouring genome.
  EXPECT_EQ(fetch_junction_flanks({target}, path, params)[0]->sequence_5p.size(), 30u);
  target.chromosome_3p = "chrZ";
  FailureTally opens, fetches;
  // The 5' chromosome is still valid, but one side that cannot be fetched leaves the target
  // without either flank.
  EXPECT_FALSE(fetch_junction_flanks({target}, path, params, &opens, &fetches)[0]);
  EXPECT_EQ(fetches.count, 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix of the message and
  // leaves the rest of the HTS text open.
  EXPECT_EQ(fetches.first.rfind("chrZ: HTS error", 0), 0u) << fetches.first;
  // A genome that cannot be opened: no flanks, the open counted.
  EXPECT_FALSE(fetch_junction_flanks({target}, dir.file("missing.fa"), params, &opens)[0]);
  // The same tally was passed to the call with the unknown chromosome, so a count of 1 also shows
  // that the failed fetch was not booked as a failed open.
  EXPECT_EQ(opens.count, 1u);
}

// Builds an entry for the thinning test, where only the index, the flag and the number of entries
// matter. The pointers refer to empty values and are not null.
SiteEntry entry(uint64_t target, bool unnamed) {
  SiteEntry e;
  e.target_index = target;
  e.unnamed = unnamed;
  e.partner_sequence = std::make_shared<const std::string>();
  e.partner_words = std::make_shared<const WordSet>();
  return e;
}

TEST(RescueSites, FiledAtBothBreakpointsAndThinned) {
  RescueTarget target;
  target.chromosome_5p = "chrA";
  target.chromosome_3p = "chrB";
  target.breakpoint_5p = 1000;
  target.breakpoint_3p = 5000;
  target.plus_5p = true;
  target.plus_3p = false;
  const FusionParams params;
  // Flanks are matched to targets by position. The second target has none, so it must not be
  // filed, and each site below holds one entry instead of two.
  const SiteIndex sites = build_site_index({target, target}, {JunctionFlanks{"AAAA", "CCCC"}, std::nullopt}, params);
  ASSERT_EQ(sites.size(), 2u);
  const std::vector<SiteEntry>& five = sites.at("chrA").at({true, 1000});
  // The key is true here as well: a 3' partner on the minus strand meets the junction at its high
  // end, so its reads run out to the right, like those of a 5' partner on plus.
  const std::vector<SiteEntry>& three = sites.at("chrB").at({true, 5000});
  ASSERT_EQ(five.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  // An entry holds the sequence of the opposite side, because that is what a read leaving this
  // site continues into.
  EXPECT_EQ(*five[0].partner_sequence, "CCCC");
  // The 3' sequence begins at the junction, so clips at the 5' site are compared from its start.
  // The 5' sequence ends there, so the other entry has window_at_start false.
  EXPECT_TRUE(five[0].five_prime_side && five[0].window_at_start && !five[0].site_minus_strand);
  EXPECT_EQ(*three[0].partner_sequence, "AAAA");
  EXPECT_TRUE(!three[0].five_prime_side && !three[0].window_at_start && three[0].site_minus_strand);

  struct Case {
    const char* name;
    size_t named, unnamed;
    std::optional<size_t> kept;  // entries left, none when the site goes
  };
  // The limit of 20 is applied in two steps. Up to 20 entries stay as they are; above that the
  // unnamed ones go, so 15 and 10 leave 15. If the named ones alone exceed 20, the whole site is
  // removed.
  for (const Case& c : std::vector<Case>{{"21 named", 21, 0, std::nullopt},
                                         {"15 named and 10 unnamed", 15, 10, 15},
                                         {"20 entries", 12, 8, 20},
                                         {"20 named and 1 unnamed", 20, 1, 20}}) {
    SiteIndex crowded;
    std::vector<SiteEntry>& list = crowded["chrA"][{true, 1000}];
    // Puts the unnamed entries at odd positions, mixed with the named ones, so removal has to work
    // in the middle of the list. With 15 named and 10 unnamed, they are at 1, 3 and so on up to
    // 19.
    for (size_t i = 0; i < c.named + c.unnamed; ++i) list.push_back(entry(i, i % 2 == 1 && i / 2 < c.unnamed));
    thin_site_index(crowded, 20);
    // operator[] gives an empty map if the chromosome itself was removed, so the check below holds
    // whether or not thinning drops empty chromosomes.
    const auto& by_site = crowded["chrA"];
    if (!c.kept) {
      EXPECT_TRUE(by_site.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(by_site.size(), 1u) << c.name;
    const std::vector<SiteEntry>& kept = by_site.begin()->second;
    EXPECT_EQ(kept.size(), *c.kept) << c.name;
    // Targets were filed in rising order, and removing entries must not disturb it.
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(),
                               [](const SiteEntry& a, const SiteEntry& b) { return a.target_index < b.target_index; }))
        << c.name;
  }
}

TEST(RescueSites, ReadsAreTakenOnceAtTheirFirstTarget) {
  auto read = [](std::string dataset, std::string name, uint64_t target) {
    return RescuedRead{std::move(dataset), std::move(name), {{1, 10}}, target, true};
  };
  // A read is identified by dataset and name together. r1 of s1 appears in both lists and keeps
  // target 4 from the first; r1 of s2 is another read and stays. The order of first appearance is
  // kept.
  const std::vector<RescuedRead> unique =
      unique_rescued_reads({{read("s1", "r1", 4), read("s1", "r2", 4)}, {read("s1", "r1", 7), read("s2", "r1", 7)}});
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0].target_index, 4u);
  EXPECT_EQ(unique[1].read_name, "r2");
  EXPECT_EQ(unique[2].dataset, "s2");
}

// ---------------------------------------------------------------------------
// The search of rescue BAMs

constexpr int64_t kRightSite = 1000;  // reads end here and clip the 3' partner's bases
constexpr int64_t kLeftSite = 3001;   // reads start here and clip the 5' partner's bases

struct Read {
  std::string name;
  int64_t pos = 0;  // 1-based first aligned base
  std::string cigar;
  std::string sequence;
  int flag = 0;
  std::string extra;
};

// A read aligned over 200 bases that ends at `end` and clips `clip` after it.
Read right_clipped(std::string name, int64_t end, const std::string& clip, std::string clip_op = "S") {
  // The position is that of the first aligned base, so 200 aligned bases ending at 1000 start at
  // 801.
  Read r{std::move(name), end - 199, "200M" + std::to_string(clip.size()) + clip_op, "", 0, ""};
  // SAM keeps soft-clipped bases in the sequence and leaves hard-clipped ones out, so with "H" the
  // record has only its 200 aligned bases.
  r.sequence = ingest_test::random_bases(200, static_cast<uint64_t>(end)) + (clip_op == "S" ? clip : "");
  return r;
}
// Aligns 200 bases from `start` on. SAM positions do not count a leading soft clip, so `start` is
// used as it is, although the sequence begins with the clip.
Read left_clipped(std::string name, int64_t start, const std::string& clip) {
  Read r{std::move(name), start, std::to_string(clip.size()) + "S200M", "", 0, ""};
  r.sequence = clip + ingest_test::random_bases(200, static_cast<uint64_t>(start));
  return r;
}

std::string write_indexed_bam(const ScratchDir& dir, const std::string& name, std::vector<Read> reads) {
  // Indexing needs records in coordinate order. The stable sort keeps reads at the same position
  // in the order the test gave them.
  std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.pos < b.pos; });
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:10000\n";
  // Each read gets mapping quality 60, the value the quality test at the end of
  // RecordAndTargetTests relies on.
  for (const Read& r : reads) sam += ingest_test::sam_line(r.name, r.flag, "chrA", r.pos, 60, r.cigar, r.sequence, r.extra);
  const std::string path = ingest_test::write_bam(dir, name, sam);
  // A minimum shift of 0 asks htslib for a BAI index, and 0 is its result on success.
  EXPECT_EQ(sam_index_build(path.c_str(), 0), 0);
  return path;
}

// The substitution of base i.
std::string substituted(std::string bases, std::initializer_list<size_t> positions) {
  // The new base always differs from the old one, so each listed position is a real mismatch.
  for (size_t i : positions) bases[i] = bases[i] == 'A' ? 'C' : 'A';
  return bases;
}

// Bases without A, so that a planted run of A is counted exactly.
std::string without_a(size_t length, uint64_t seed) {
  std::string bases = ingest_test::random_bases(length, seed);
  for (char& base : bases)
    if (base == 'A') base = 'G';
  return bases;
}

// Gives each test two sites far apart on chrA, target 0 for right clips at 1000 and target 1 for
// left clips at 3001. rescue() writes the given reads to BAMs, runs the search and returns the
// target indices per BAM. Changes to params last until the end of a test.
class ReadRescue : public ::testing::Test {
 protected:
  // The 3' partner's sequence, starting at the junction, at the right site;
  // the 5' partner's, ending at it, at the left site.
  void SetUp() override {
    partner_3p = ingest_test::random_bases(120, 21);
    partner_5p = ingest_test::random_bases(120, 22);
    file(sites, true, kRightSite, 0, partner_3p, false);
    file(sites, false, kLeftSite, 1, partner_5p, false);
  }

  void file(SiteIndex& index, bool look_right, int64_t position, uint64_t target, const std::string& partner,
            bool unnamed) {
    SiteEntry e;
    e.target_index = target;
    e.partner_sequence = std::make_shared<const std::string>(partner);
    // Words are taken from the partner's end next to the junction: its start for a right clip, its
    // end for a left clip.
    e.partner_words = std::make_shared<const WordSet>(flank_word_set(partner, look_right, params));
    e.unnamed = unnamed;
    e.five_prime_side = look_right;
    e.window_at_start = look_right;
    // Appends, so several targets can share a site. To replace an entry, the key has to be erased
    // first.
    index["chrA"][{look_right, position}].push_back(e);
  }

  // target_index of every rescued read per BAM.
  std::vector<std::vector<uint64_t>> rescue(const std::vector<std::vector<Read>>& bams, const SiteIndex& index,
                                            RescueFailures* failures = nullptr) {
    // emplace() starts with an empty list, so BAMs of an earlier call in the same test do not
    // shift the indices used by the tasks.
    params.rescue_bams.emplace();
    std::vector<RescueTask> tasks;
    for (size_t b = 0; b < bams.size(); ++b) {
      // File names repeat from call to call, so a later call writes its BAM and index over the
      // earlier ones.
      params.rescue_bams->emplace_back("s1", write_indexed_bam(dir, "bam" + std::to_string(b), bams[b]));
      tasks.push_back({b, "chrA"});
    }
    std::vector<std::vector<uint64_t>> out;
    for (const auto& list : rescue_reads_from_bams(tasks, params, index, failures)) {
      // Adds a list even when nothing was rescued, so index b in the result always belongs to BAM
      // b.
      out.emplace_back();
      for (const RescuedRead& read : list) out.back().push_back(read.target_index);
    }
    return out;
  }

  ScratchDir dir;
  FusionParams params;
  SiteIndex sites;
  std::string partner_3p, partner_5p;
};

TEST_F(ReadRescue, RecordAndTargetTests) {
  const std::string clip40 = partner_3p.substr(0, 40);
  Read with_sa = right_clipped("sa", kRightSite, clip40);
  // Differs from the accepted reads only by the SA tag, so the tag alone has to rule it out.
  with_sa.extra = "SA:Z:chrB,5000,-,200S40M,60,0;";
  Read low_mapq = right_clipped("q", kRightSite, clip40);
  Read secondary = right_clipped("sec", kRightSite, clip40);
  secondary.flag = 0x100;
  // 42 A of 60 pass the low-complexity test, 43 do not.
  const std::string a42 = without_a(18, 31) + std::string(42, 'A') + without_a(60, 32);
  const std::string a43 = without_a(17, 33) + std::string(43, 'A') + without_a(60, 34);
  struct Case {
    const char* name;
    Read read;
    std::string partner;  // replaces the right site's partner when set
    bool rescued;
  };
  // Most cases sit next to a limit: 30 clipped bases, 10 bases from the site, 6 edits on 30 bases,
  // 20 bases into the partner. Substitutions start at base 14, which leaves the first 14 bases and
  // thus three whole 12-mers intact, so the edit count decides and not a lack of shared words. In
  // the last pair of A-rich clips, 42 of 60 is exactly 70 % and still passes.
  const std::vector<Case> cases{
      {"29-base clip", right_clipped("c29", kRightSite, partner_3p.substr(0, 29)), "", false},
      {"30-base clip", right_clipped("c30", kRightSite, partner_3p.substr(0, 30)), "", true},
      {"end 10 from the site", right_clipped("e10", kRightSite + 10, clip40), "", true},
      {"end 11 from the site", right_clipped("e11", kRightSite + 11, clip40), "", false},
      {"end 10 before the site", right_clipped("e-10", kRightSite - 10, clip40), "", true},
      {"SA tag", with_sa, "", false},
      {"40-base hard clip", right_clipped("h40", kRightSite, clip40, "H"), "", false},
      {"secondary record", secondary, "", false},
      {"6 edits on a 30-base clip", right_clipped("x6", kRightSite, substituted(partner_3p.substr(0, 30),
                                                                                 {14, 16, 18, 20, 22, 24})), "", true},
      {"7 edits on a 30-base clip",
       right_clipped("x7", kRightSite, substituted(partner_3p.substr(0, 30), {14, 16, 18, 20, 22, 24, 26})), "",
       false},
      {"clip 20 bases further into the partner", right_clipped("s20", kRightSite, partner_3p.substr(20, 30)), "",
       true},
      {"20 further with 6 edits", right_clipped("s20x6", kRightSite, substituted(partner_3p.substr(20, 30),
                                                                                  {14, 16, 18, 20, 22, 24})), "",
       true},
      {"21 further with 5 edits",
       right_clipped("s21x5", kRightSite, substituted(partner_3p.substr(21, 30), {14, 16, 18, 20, 22})), "", false},
      {"one shared word only",
       right_clipped("w1", kRightSite, partner_3p.substr(0, 12) + ingest_test::random_bases(28, 77)), "", false},
      {"42 A of 60", right_clipped("a42", kRightSite, a42.substr(0, 60)), a42, true},
      {"43 A of 60", right_clipped("a43", kRightSite, a43.substr(0, 60)), a43, false},
      {"left clip from the 5' partner's end", left_clipped("l40", kLeftSite, partner_5p.substr(80)), "", true},
      {"left clip of other bases", left_clipped("l-other", kLeftSite, ingest_test::random_bases(40, 78)), "",
       false},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so a replaced partner does not reach the next case.
    SiteIndex index = sites;
    if (!c.partner.empty()) {
      // Without this the standard partner would stay as a second entry at the site, since file()
      // only appends.
      index["chrA"].erase({true, kRightSite});
      file(index, true, kRightSite, 0, c.partner, false);
    }
    const auto found = rescue({{c.read}}, index);
    // The BAM holds a single read, so the list has either one entry or none.
    EXPECT_EQ(found[0].size(), c.rescued ? 1u : 0u) << c.name;
  }
  // Below the mapping-quality floor.
  params.rescue_min_mapq = 61;
  // The read is an ordinary one of quality 60; it is the floor that moves. This check comes last
  // because the raised floor would reject the other reads too.
  EXPECT_TRUE(rescue({{low_mapq}}, sites)[0].empty());
}

TEST_F(ReadRescue, EditDistanceSkipsUpToTwentyPartnerBasesFree) {
  const std::string p = partner_3p.substr(0, 50);
  // Skipping 20 partner bases costs nothing, so a clip taken from offset 20 matches without an
  // edit.
  EXPECT_EQ(rescue_edit_distance(p.substr(20, 30), p, 20), 0u);
  // One base further costs one edit, because only 20 skipped bases are free.
  EXPECT_EQ(rescue_edit_distance(p.substr(21, 29), p, 20), 1u);
  // Partner bases left over after the clip are free too: here 20 of the 50 remain unused.
  EXPECT_EQ(rescue_edit_distance(p.substr(0, 30), p, 20), 0u);
  EXPECT_EQ(rescue_edit_distance(substituted(p.substr(0, 30), {3, 9}), p, 20), 2u);
  // With no partner to match, each of the four clip bases costs one edit.
  EXPECT_EQ(rescue_edit_distance("ACGT", "", 20), 4u);
}

TEST_F(ReadRescue, CapPerTargetAndJob) {
  std::vector<Read> first, second;
  // One read more than the 50 allowed.
  for (int i = 0; i < 51; ++i) first.push_back(right_clipped("a" + std::to_string(i), kRightSite, partner_3p.substr(0, 40)));
  for (int i = 0; i < 50; ++i) second.push_back(right_clipped("b" + std::to_string(i), kRightSite, partner_3p.substr(0, 40)));
  const auto found = rescue({first, second}, sites);
  EXPECT_EQ(found[0].size(), 50u);
  // The limit is counted per target within each job. If the jobs shared it, the first BAM would
  // use it up and this list would be empty.
  EXPECT_EQ(found[1].size(), 50u);
}

TEST_F(ReadRescue, RightClipFirstAndNamedEntriesFirst) {
  // Both clips of one read pass: the right clip's target takes it.
  Read both{"both", kLeftSite, "", "", 0, ""};
  const std::string left = partner_5p.substr(80);
  const std::string right = partner_3p.substr(0, 40);
  SiteIndex index = sites;
  index["chrA"].erase({true, kRightSite});
  // The read aligns to 3001 to 3200, so its right end is at kLeftSite + 199. The right-hand target
  // is moved there to let both clips of one read meet a site.
  file(index, true, kLeftSite + 199, 0, partner_3p, false);
  both.cigar = "40S200M40S";
  both.sequence = left + ingest_test::random_bases(200, 5) + right;
  // One entry, not two: a read that fits both targets is reported once.
  EXPECT_EQ(rescue({{both}}, index)[0], (std::vector<uint64_t>{0}));
  // The right clip fails: the left clip is tried.
  both.sequence = left + ingest_test::random_bases(200, 5) + ingest_test::random_bases(40, 6);
  EXPECT_EQ(rescue({{both}}, index)[0], (std::vector<uint64_t>{1}));

  // A named entry 10 bases off wins over an unnamed one at the site itself.
  SiteIndex orders;
  file(orders, true, kRightSite, 5, partner_3p, true);
  file(orders, true, kRightSite + 10, 6, partner_3p, false);
  // The unnamed entry is filed first and has shift 0, yet target 6 wins, so the named flag is
  // compared before the distance.
  EXPECT_EQ(rescue({{right_clipped("o", kRightSite, right)}}, orders)[0], (std::vector<uint64_t>{6}));
  // Among named entries the smaller shift first.
  SiteIndex shifts;
  file(shifts, true, kRightSite + 3, 7, partner_3p, false);
  file(shifts, true, kRightSite - 2, 8, partner_3p, false);
  // Target 8 is 2 bases away and target 7 is 3, although 7 was filed first.
  EXPECT_EQ(rescue({{right_clipped("s", kRightSite, right)}}, shifts)[0], (std::vector<uint64_t>{8}));
}

TEST_F(ReadRescue, BlocksDatasetAndFailures) {
  // The CIGAR has each operation that could break or move a block. The 200N splits the alignment,
  // the 2D uses two reference bases without read bases, and the 2I does the reverse.
  Read spliced{"sp", 701, "100M200N50M2D48M2I40S", "", 0, ""};
  // The sequence counts 100 + 50 + 48 aligned and 2 inserted bases. Deleted and skipped ones are
  // not in the read.
  spliced.sequence = ingest_test::random_bases(100 + 50 + 48 + 2, 3) + partner_3p.substr(0, 40);
  // Ends at 701 + 100 + 200 + 50 + 2 + 48 - 1 = 1100.
  SiteIndex index;
  file(index, true, 1100, 3, partner_3p, false);
  params.rescue_bams.emplace();
  params.rescue_bams->emplace_back("s7", write_indexed_bam(dir, "blocks", {spliced}));
  // The second job points to a BAM that does not exist, to show that a failing job leaves the
  // other one's result in place.
  params.rescue_bams->emplace_back("s8", dir.file("missing.bam"));
  RescueFailures failures;
  const auto lists = rescue_reads_from_bams({{0, "chrA"}, {1, "chrA"}}, params, index, &failures);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].dataset, "s7");
  EXPECT_EQ(lists[0][0].read_name, "sp");
  // Only the intron separates blocks. The deletion is bridged, so 1001 to 1050 and 1053 to 1100
  // come back as a single block.
  EXPECT_EQ(lists[0][0].blocks, (FusionBlocks{{701, 800}, {1001, 1100}}));
  EXPECT_EQ(lists[0][0].target_index, 3u);
  EXPECT_TRUE(lists[0][0].five_prime_side);
  // The failed job still has its own, empty list, so the lists stay in line with the tasks.
  EXPECT_TRUE(lists[1].empty());
  EXPECT_EQ(failures.jobs.count, 1u);
  // The tally keeps the first message, which must name the BAM.
  EXPECT_NE(failures.jobs.first.find("missing.bam"), std::string::npos);

  // A BAM cut short ends its job with the reads found so far, counted.
  std::vector<Read> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(right_clipped("m" + std::to_string(i), kRightSite, partner_3p.substr(0, 40)));
  // The limit per target is set far above 3000, or the search could stop on it before it reaches
  // the damaged part.
  params.rescue_max_reads = 100000;
  const std::string path = write_indexed_bam(dir, "cut", many);
  // The file is cut after its index was built, so the index still points beyond the new end and
  // the error shows up while reading.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  // Replaces the two BAMs used above, so task index 0 now means the cut file.
  params.rescue_bams->assign({{"s1", path}});
  RescueFailures cut;
  const auto partial = rescue_reads_from_bams({{0, "chrA"}}, params, sites, &cut);
  // How many reads come before the cut depends on compression, so only the upper bound is fixed.
  EXPECT_LT(partial[0].size(), 3000u);
  // Damage found while reading has a tally of its own, apart from the one for jobs that the
  // missing BAM raised.
  EXPECT_EQ(cut.read_errors.count, 1u);
}

}  // namespace
}  // namespace quilvane
