// Junction groups: site sequences and priors, grouping of contested sites,
// the per-read hook in its three phases, and one locus taken through them
// all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "ingest/bam_reader.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"
#include "junction_fixture.h"
#include "junctions/junction_groups.h"

namespace quilvane {
namespace {

using junction_test::hook_reads;
using junction_test::make_read;
using junction_test::misaligned_read;
using junction_test::OwnedRead;
using junction_test::spliced_read;

// chr1 with planted splice motifs, chr2 and chr10 plain.
class JunctionGenome : public ::testing::Test {
 protected:
  // Runs before each test. The seeds 1, 2 and 10 are fixed, so the unplanted bases are the same in
  // every test and expected sequences can be cut straight from the strings.
  void SetUp() override {
    chr1 = ingest_test::random_bases(6000, 1);
    // Dinucleotides for the prior table: sites (s, s + 199) at s = 101 + 300·k.
    const char* motifs[][2] = {{"GT", "AG"}, {"CT", "AC"}, {"GC", "AG"}, {"CT", "GC"},
                               {"AT", "AC"}, {"GT", "AT"}, {"GT", "AC"}, {"GT", "AG"}};
    // Each planted site is an intron of 200 bases with 1-based inclusive ends. For k = 1 the donor
    // goes to 401-402 and the acceptor to 401 + 198 = 599-600, the last two bases of intron (401,
    // 600).
    for (size_t k = 0; k < std::size(motifs); ++k) {
      const int64_t start = 101 + 300 * static_cast<int64_t>(k);
      ingest_test::plant(chr1, start, motifs[k][0]);
      ingest_test::plant(chr1, start + 198, motifs[k][1]);
    }
    chr2 = ingest_test::random_bases(6000, 2);
    chr10 = ingest_test::random_bases(6000, 10);
    write();
  }

  // Writes the genome with the 8th site's intron soft-masked (lower case).
  void write() {
    // The masking is done on a copy, so chr1 stays upper case and tests can compare fetched
    // sequences with it directly. Setting bit 0x20 turns an ASCII capital into its lower-case
    // letter; the range 2201-2400 is 1-based, hence p - 1.
    std::string masked = chr1;
    for (int64_t p = 2201; p <= 2400; ++p) masked[static_cast<size_t>(p - 1)] |= 0x20;
    // Each call writes to a new file name, so a rewrite does not touch the file the current genome
    // handle was opened on.
    path = ingest_test::write_genome(dir, {{"chr1", masked}, {"chr2", chr2}, {"chr10", chr10}},
                                     "genome" + std::to_string(++written) + ".fa");
    Result<IndexedFasta> opened = open_indexed_fasta(path);
    // ASSERT_TRUE returns from the enclosing function, which has to return void; that is why
    // write() hands its result over through the members path and genome.
    ASSERT_TRUE(opened.ok());
    genome = std::move(opened).value();
  }

  // A name other than chr2 or chr10 yields chr1, so a case with a misspelt chromosome would
  // quietly get bases of chr1.
  const std::string& text(const std::string& chromosome) const {
    return chromosome == "chr2" ? chr2 : chromosome == "chr10" ? chr10 : chr1;
  }

  // Members are destroyed in reverse order, so dir goes last, after the genome handle that reads a
  // file inside it.
  ingest_test::ScratchDir dir;
  std::string chr1, chr2, chr10, path;
  int written = 0;
  IndexedFasta genome;
  WorkerPool pool{2};
};

// ---------------------------------------------------------------------------
// Site sequences and priors

TEST_F(JunctionGenome, SitePriorsOnBothStrands) {
  struct Case {
    // Only the start is stored; the loop derives the end as start + 199, matching the 200-base
    // introns planted in SetUp. A site of another length would need its own end here.
    int64_t start;
    bool annotated;
    double prior;
  };
  const Case cases[] = {
      {101, false, 1.0},    // GT … AG
      {401, false, 1.0},    // CT … AC: GT … AG on the minus strand
      {701, false, 0.1},    // GC … AG
      {1001, false, 0.1},   // CT … GC
      {1301, false, 0.02},  // AT … AC
      {1601, false, 0.02},  // GT … AT
      {1901, false, 0.002}, // GT … AC: no rule on either strand
      {2201, false, 1.0},   // soft-masked gt … ag
      {101, true, 5.0},
      {1901, true, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_DOUBLE_EQ(site_prior(genome, "chr1", c.start, c.start + 199, c.annotated), c.prior);
  }
  // An acceptor past the chromosome's end cannot be read.
  EXPECT_DOUBLE_EQ(site_prior(genome, "chr1", 5900, 6100, true), 0.01);
  // Without readable bases the prior is the lowest one for its kind: 0.002 for an unannotated
  // site, and 0.01, five times as much, for the annotated site above.
  EXPECT_DOUBLE_EQ(site_prior(genome, "chrMissing", 101, 300, false), 0.002);
  EXPECT_DOUBLE_EQ(splice_motif_prior("gt", "ag", false), 1.0);
  // A donor of three letters matches no motif and falls to the lowest prior, even though its first
  // two letters are GT.
  EXPECT_DOUBLE_EQ(splice_motif_prior("GTA", "AG", false), 0.002);
  // Covers case, order and symbols with no complement at once: the input is read from its end,
  // letters come out in upper case, and N and - stand for themselves.
  EXPECT_EQ(reverse_complement_upper("acGTn-"), "-NACGT");
}

// A site whose dinucleotides the genome holds as N, or as any ambiguity code
// in either case, keeps the prior of the best motif they may hold: the
// group's priors stay those of the plain genome (1, 1 and 5 here), where a
// base read as a letter would drop them to 0.002. Only the bases that are
// evidence can rule a motif out.
TEST_F(JunctionGenome, SitePriorsOverBasesThatAreNoEvidence) {
  // Kept because the loop overwrites bases of chr1 in place; restoring it for each code keeps one
  // code's changes from mixing with the next.
  const std::string plain = chr1;
  for (const char code : std::string("NnRYKMSWBDHVrv")) {
    SCOPED_TRACE(std::string(1, code));
    chr1 = plain;
    // Three loci are changed together: the plus-strand motif at 101, its minus-strand form at 401
    // and the soft-masked one at 2201, where write() also lowers the case of the code.
    for (const int64_t start : {101, 401, 2201})
      for (const int64_t at : {start, start + 1, start + 197, start + 198}) chr1[static_cast<size_t>(at - 1)] = code;
    // site_prior reads the FASTA file and not the string, so the changed chr1 has no effect until
    // it is written and opened again.
    write();
    EXPECT_DOUBLE_EQ(site_prior(genome, "chr1", 101, 300, false), 1.0);
    EXPECT_DOUBLE_EQ(site_prior(genome, "chr1", 401, 600, false), 1.0);
    // The annotated site expects 5 and not 1: annotation multiplies the motif's prior by five,
    // here 1.0 × 5.
    EXPECT_DOUBLE_EQ(site_prior(genome, "chr1", 2201, 2400, true), 5.0);
  }
  EXPECT_DOUBLE_EQ(splice_motif_prior("GN", "AG", false), 1.0);
  // On the genome CT … AC scores 1.0 as a minus-strand GT … AG, yet NN with AC gives just 0.02
  // here: this function rates the pair as written, on one strand.
  EXPECT_DOUBLE_EQ(splice_motif_prior("NN", "AC", false), 0.02);  // AT-AC at best
  EXPECT_DOUBLE_EQ(splice_motif_prior("GN", "AC", false), 0.002); // G and AC rule every motif out
  EXPECT_DOUBLE_EQ(splice_motif_prior("GN", "AC", true), 0.01);
}

TEST_F(JunctionGenome, SiteFlanksJoinTheExonsOfTheWindow) {
  // Cuts [from0, to0) out of chr1, 0-based and half-open like the window arguments, while the
  // intron's two ends are 1-based and inclusive.
  auto at = [this](int64_t from0, int64_t to0) { return chr1.substr(static_cast<size_t>(from0), to0 - from0); };
  Result<std::string> first = fetch_site_flanks(genome, "chr1", 79, 520, 100, 500);
  ASSERT_TRUE(first.ok());
  // Intron (100, 500) covers 0-based [99, 500). Taking it out of the window [79, 520) leaves [79,
  // 99) and [500, 520), 20 bases on each side.
  EXPECT_EQ(*first, at(79, 99) + at(500, 520));
  EXPECT_EQ(first->size(), 40u);
  Result<std::string> second = fetch_site_flanks(genome, "chr1", 79, 520, 104, 500);
  ASSERT_TRUE(second.ok());
  // The window is the same but the intron starts 4 bases later, so the left part grows to [79,
  // 103) and the result to 44 bases. Within one window, sites with shorter introns get longer
  // sequences.
  EXPECT_EQ(*second, at(79, 103) + at(500, 520));
  EXPECT_EQ(second->size(), 44u);
  // A window starting before the chromosome keeps only the downstream part.
  Result<std::string> clipped = fetch_site_flanks(genome, "chr1", -10, 320, 11, 300);
  ASSERT_TRUE(clipped.ok());
  // The left part would be [-10, 10). Its ten existing bases are left out as well, so the result
  // is the 20 bases on the right and not 30.
  EXPECT_EQ(*clipped, at(300, 320));
  // An unknown chromosome is reported as an error, which callers can tell apart from a window that
  // yields few bases.
  EXPECT_FALSE(fetch_site_flanks(genome, "chrMissing", 79, 520, 100, 500).ok());
}

// ---------------------------------------------------------------------------
// Grouping

struct ReadIntron {
  std::string chromosome;
  // Start and end are the intron's first and last base, 1-based and inclusive, the same convention
  // as IntronSite and the annotation.
  int64_t start;
  int64_t end;
  // How many reads with this intron are passed through the hook, and so the support the grouping
  // sees for it.
  int reads;
};

// One table row: the reads and annotation that go in, and the groups expected out. The lists
// groups and chromosomes run in parallel, so a row needs as many entries in one as in the other.
struct GroupingCase {
  const char* name;
  std::vector<ReadIntron> introns;
  std::vector<AnnotatedIntronSite> annotated;
  std::vector<std::vector<IntronSite>> groups;  // expected sites per group, in group order
  std::vector<std::string> chromosomes;         // expected chromosome of each group
};

TEST_F(JunctionGenome, GroupsFormFromContestedLinkedSites) {
  // Builds introns that share the end 3000 and start one base apart, so neighbours lie well within
  // the window of 5 and the whole run links into one set.
  auto chain = [](int count, int64_t first_start, int reads) {
    std::vector<ReadIntron> introns;
    for (int k = 0; k < count; ++k) introns.push_back({"chr1", first_start + k, 3000, reads});
    return introns;
  };
  // The rows pin the rules with a window of 5 and a minimum of 2 reads. Distance 6 at either end
  // breaks a link, but links carry on: 1001 and 1009 join through 1005. A set is cut to eight
  // sites, the annotated one kept first: 1010 stays while 1008 and 1009 go. An annotated site
  // needs no reads of its own, and 3 reads against 1000 are no contest.
  const std::vector<GroupingCase> cases = {
      {"30 and 3 reads", {{"chr1", 1001, 3000, 30}, {"chr1", 1004, 3000, 3}}, {},
       {{{1001, 3000}, {1004, 3000}}}, {"chr1"}},
      {"1000 and 3 reads", {{"chr1", 1001, 3000, 1000}, {"chr1", 1004, 3000, 3}}, {}, {}, {}},
      {"starts 6 apart", {{"chr1", 1001, 3000, 10}, {"chr1", 1007, 3000, 10}}, {}, {}, {}},
      {"ends 6 apart", {{"chr1", 1001, 3000, 10}, {"chr1", 1005, 3006, 10}}, {}, {}, {}},
      {"chain 0/4/8", {{"chr1", 1001, 3000, 10}, {"chr1", 1005, 3000, 10}, {"chr1", 1009, 3000, 10}}, {},
       {{{1001, 3000}, {1005, 3000}, {1009, 3000}}}, {"chr1"}},
      {"ten linked keep eight", chain(10, 1001, 5), {{"chr1", 1010, 3000}},
       {{{1001, 3000}, {1002, 3000}, {1003, 3000}, {1004, 3000}, {1005, 3000}, {1006, 3000}, {1007, 3000},
         {1010, 3000}}},
       {"chr1"}},
      {"annotated site without reads", {{"chr1", 1001, 3000, 10}, {"chr1", 1004, 3000, 10}},
       {{"chr1", 1007, 3000}, {"chr2", 1001, 3000}},
       {{{1001, 3000}, {1004, 3000}, {1007, 3000}}}, {"chr1"}},
      {"one read, not annotated", {{"chr1", 1001, 3000, 30}, {"chr1", 1003, 3000, 3}, {"chr1", 1005, 3000, 1}}, {},
       {{{1001, 3000}, {1003, 3000}}}, {"chr1"}},
      {"one read, annotated", {{"chr1", 1001, 3000, 30}, {"chr1", 1003, 3000, 3}, {"chr1", 1005, 3000, 1}},
       {{"chr1", 1005, 3000}}, {{{1001, 3000}, {1003, 3000}, {1005, 3000}}}, {"chr1"}},
      {"chr10 before chr2",
       {{"chr2", 2001, 4000, 10}, {"chr2", 2003, 4000, 10}, {"chr10", 1001, 3000, 10}, {"chr10", 1002, 3000, 10}},
       {}, {{{1001, 3000}, {1002, 3000}}, {{2001, 4000}, {2003, 4000}}}, {"chr10", "chr2"}},
  };
  // Each row gets a fresh set, so counts, groups and the phase never carry over from one case to
  // the next.
  for (const GroupingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5 is the window in bases and the 2 the reads an unannotated intron needs to be a
    // candidate; false turns tracing off.
    auto set = make_junction_group_set(5, 2, c.annotated, false);
    for (const ReadIntron& intron : c.introns)
      hook_reads(*set, genome, "d", intron.chromosome,
                 spliced_read(text(intron.chromosome), "r" + std::to_string(intron.start), intron.start, intron.end),
                 intron.reads);
    testing::internal::CaptureStderr();
    // The reads hooked so far have only been counted. This call turns the counts into groups,
    // prints the summary line and moves the set on to the score phase, so counting has to be
    // finished before it.
    build_junction_groups(*set, genome, pool);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(junction_phase(*set), kJunctionScore);
    // A wrong number of groups ends the test here, because the loop below uses g as an index into
    // both lists.
    ASSERT_EQ(set->groups.size(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const JunctionGroup& group = set->groups[g];
      EXPECT_EQ(group.sites, c.groups[g]);
      ASSERT_EQ(group.seqs.size(), group.sites.size());
      EXPECT_EQ(set->chrom_ids.at(c.chromosomes[g]), group.chrom);
      // Sites are sorted, so the front one has the smallest start. Its first base is 0-based start
      // - 1, and 20 flanking bases before that give start - 21: 980 for a start of 1001.
      EXPECT_EQ(group.win_lo, group.sites.front().first - 21);
      for (size_t k = 0; k < group.sites.size(); ++k) {
        // The chromosome has to match as well as the ends: one row annotates (1001, 3000) on chr2
        // only, and the chr1 site with the same ends must stay unmarked.
        const bool annotated = std::any_of(c.annotated.begin(), c.annotated.end(), [&](const AnnotatedIntronSite& a) {
          return a.chromosome == c.chromosomes[g] && IntronSite{a.start, a.end} == group.sites[k];
        });
        EXPECT_EQ(group.annotated[k] != 0, annotated);
        // A site's sequence is the group's window without that site's intron. With window [980,
        // 3020), site (1001, 3000) leaves 2040 - 2000 = 40 bases and (1004, 3000) leaves 2040 -
        // 1997 = 43.
        EXPECT_EQ(group.seqs[k].size(), static_cast<size_t>(group.win_hi - group.win_lo) -
                                            static_cast<size_t>(group.sites[k].second - group.sites[k].first + 1));
        // The run indices are kept beside each sequence for scoring and have to belong to exactly
        // that sequence, as they are passed together to banded_forward_score.
        EXPECT_EQ(group.runs[k], run_indices(group.seqs[k]));
      }
    }
    // The total counts introns seen in reads, including those too weak to be candidates. An
    // annotated site without reads is not part of it, although it can be in a group.
    const size_t distinct = c.introns.size();
    EXPECT_NE(line.find(std::to_string(c.groups.size()) + " contested of " + std::to_string(distinct) +
                        " distinct introns"),
              std::string::npos)
        << line;
  }
}

// A window as wide as the spread of the intron ends links every intron to
// those whose starts lie within it, which linking each to the next gives at
// once; the groups are those a narrower window finds where the starts keep
// the same clusters apart.
TEST_F(JunctionGenome, AWindowSpanningEveryEndGroupsAsThePairwiseLinking) {
  // Two clusters of starts 1,000 apart, whose ends lie 4 bases apart.
  const std::vector<ReadIntron> introns = {{"chr1", 1001, 3000, 30}, {"chr1", 1003, 3000, 3},
                                           {"chr1", 2001, 3004, 30}, {"chr1", 2003, 3004, 3}};
  // Repeats the whole counting and grouping with another window and returns just the sites, so
  // that results for different windows can be compared directly.
  auto groups = [&](int64_t window) {
    auto set = make_junction_group_set(window, 2, {}, false);
    for (const ReadIntron& intron : introns)
      hook_reads(*set, genome, "d", intron.chromosome,
                 spliced_read(chr1, "r" + std::to_string(intron.start), intron.start, intron.end), intron.reads);
    testing::internal::CaptureStderr();
    build_junction_groups(*set, genome, pool);
    testing::internal::GetCapturedStderr();
    std::vector<std::vector<IntronSite>> sites;
    for (const JunctionGroup& group : set->groups) sites.push_back(group.sites);
    return sites;
  };
  // With window 3 the starts 1001 and 1003 link, while the two clusters stay apart on both counts:
  // their ends differ by 4 and their starts by 1,000.
  const std::vector<std::vector<IntronSite>> pairwise = groups(3);  // narrower than the ends' spread
  ASSERT_EQ(pairwise.size(), 2u);
  // Window 500 covers the 4 bases between the ends, so only the starts still separate the
  // clusters, being 1,000 apart.
  EXPECT_EQ(groups(500), pairwise);  // spans every end: each intron linked to the next
  // Chromosome-wide, the clusters join.
  const std::vector<std::vector<IntronSite>> whole = groups(std::numeric_limits<int64_t>::max());
  // A position plus this window does not fit an int64, so the call also tests grouping at that
  // limit. The four introns are fewer than the cap of eight, so none is cut from the joined group.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), introns.size());
  EXPECT_EQ(groups(6000), whole);
  // Even two sites at distance 0 are farther apart than -1, so no link forms and no group is left.
  EXPECT_TRUE(groups(-1).empty());  // a negative window links nothing
}

TEST_F(JunctionGenome, GroupingLineAndWindowBeforeTheChromosome) {
  auto set = make_junction_group_set(5, 2, {}, false);
  // Only ten bases lie before position 11, so these reads are built with a flank of 8 instead of
  // the default.
  hook_reads(*set, genome, "d", "chr1", spliced_read(chr1, "a", 11, 500, 8), 10);
  hook_reads(*set, genome, "d", "chr1", spliced_read(chr1, "b", 14, 500, 8), 10);
  testing::internal::CaptureStderr();
  build_junction_groups(*set, genome, pool);
  // The line is compared in full, so a change to its wording, its number format or a default
  // parameter has to be repeated here. No site is annotated, which explains the 0 reads.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Quilvane] Junction groups: 1 contested of 2 distinct introns; pair-HMM default (0 reads at annotated "
            "introns, 200 needed): mismatch 0.030, insertion/deletion opening 0.015/0.020 (no run) to 0.060/0.080 "
            "(runs of 6+)\n");
  ASSERT_EQ(set->groups.size(), 1u);
  // 11 - 21 = -10: the window's start is not clamped to the chromosome, and code that uses win_lo
  // must expect negative values.
  EXPECT_EQ(set->groups[0].win_lo, -10);
  // As the window starts before the chromosome, the sequence holds just the 20 bases after the
  // intron.
  EXPECT_EQ(set->groups[0].seqs[0], chr1.substr(500, 20));
  // The sorted boundaries serve the position lookups. The end 500, shared by both sites, appears
  // once.
  EXPECT_EQ(set->site_positions.at(set->groups[0].chrom), (std::vector<int64_t>{11, 14, 500}));
}

TEST_F(JunctionGenome, UnreadableContigDropsItsSetsWithOneWarning) {
  // The annotation is what makes the reads at (1001, 3000) training candidates; without it no
  // reference would be wanted for them and no training read could be skipped.
  auto set = make_junction_group_set(5, 2, {{"chrMissing", 1001, 3000}}, false);
  OwnedRead read = spliced_read(chr1, "x", 1001, 3000);
  // The bases come from chr1 although the chromosome name is unknown. Counting and sampling accept
  // that, and the failure surfaces when the groups are built.
  hook_reads(*set, genome, "d", "chrMissing", read, 400);  // about 11 sampled training reads
  hook_reads(*set, genome, "d", "chrMissing", spliced_read(chr1, "y", 1004, 3000), 30);
  testing::internal::CaptureStderr();
  build_junction_groups(*set, genome, pool);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set->groups.empty());
  // The number is taken from the set because it depends on which read names the hash samples; the
  // test then requires that the warning reports the same number.
  const uint64_t skipped = set->training_pairs_skipped.load();
  EXPECT_GT(skipped, 0u);
  // One warning, then the summary line; htslib, never asked for a name its
  // index lacks, adds no line of its own.
  EXPECT_EQ(lines.find("was not found"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[Quilvane] Junction groups: warning: 1 contested site sets dropped and " +
                       std::to_string(skipped) + " training reads skipped, the genome could not be read: HTS error: "
                                                 "Failed to fetch chrMissing:"),
            std::string::npos)
      << lines;
  size_t ours = 0;
  // Counts the program's own prefix instead of line breaks, which gives one hit for each message
  // it prints.
  for (size_t at = lines.find("[Quilvane]"); at != std::string::npos; at = lines.find("[Quilvane]", at + 1)) ++ours;
  EXPECT_EQ(ours, 2u);
}

// `count` pairs of 40 bases, the first `empty_reads` of them without read
// bases (no alignment: they cannot contribute to training).
std::vector<TrainingPair> training_heap(size_t count, size_t empty_reads) {
  // A fixed seed makes the pairs, and so the trained parameters, the same on each run.
  std::mt19937_64 random(5);
  const char bases[] = "ACGT";
  std::vector<TrainingPair> heap;
  for (size_t p = 0; p < count; ++p) {
    TrainingPair pair;
    for (int k = 0; k < 40; ++k) pair.reference.push_back(bases[random() % 4]);
    // About one base in 30 is redrawn from all four letters, and a quarter of those draws repeat
    // the old base, so the real mismatch rate is near 1/30 × 3/4 = 1/40.
    if (p >= empty_reads)
      for (char base : pair.reference) pair.read.push_back(random() % 30 == 0 ? bases[random() % 4] : base);
    pair.sample_hash = random();
    heap.push_back(std::move(pair));
    // Pushing after each append keeps the vector a heap, the form in which the set holds its
    // training pairs, so the result can be assigned to training_pairs as it is.
    std::push_heap(heap.begin(), heap.end());
  }
  return heap;
}

TEST_F(JunctionGenome, TrainingSourceInTheGroupingLine) {
  struct Case {
    const char* name;
    size_t pairs;
    size_t empty_reads;
    bool given;
    std::string source;
    uint64_t training_pairs;
  };
  // The threshold of 200 applies to the pairs held, not to those that contribute: 250 pairs with
  // 60 empty ones still train, on 190. If none contributes, the defaults stay and the count is 0.
  // A given model rules out training however many pairs there are.
  const Case cases[] = {
      {"199 pairs", 199, 0, false, "default (199 reads at annotated introns, 200 needed)", 0},
      {"200 pairs", 200, 0, false, "from 200 reads at annotated introns", 200},
      {"no pair contributes", 200, 200, false, "default (none of 200 reads at annotated introns contributes)", 0},
      {"some pairs do not contribute", 250, 60, false, "from 190 of 250 reads at annotated introns", 250},
      {"model given", 250, 0, true, "given", 0},
  };
  HmmParams model;
  // Differs from the default of 0.030, so the later comparison can tell the given model from an
  // untouched default.
  model.mismatch = 0.05;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = make_junction_group_set(5, 2, {}, false);
    if (c.given) set_hmm_params(*set, model);
    // Puts the pairs straight into the set, which bypasses the hook's sampling and lets each case
    // choose its exact count.
    set->training_pairs = training_heap(c.pairs, c.empty_reads);
    testing::internal::CaptureStderr();
    build_junction_groups(*set, genome, pool);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("pair-HMM " + c.source + ": mismatch"), std::string::npos) << line;
    EXPECT_EQ(set->training_pair_count, c.training_pairs);
    // The pairs are released in every case, also when they were not used; a caller that needs them
    // has to copy them before the groups are built.
    EXPECT_TRUE(set->training_pairs.empty());
    if (c.given) {
      EXPECT_EQ(set->params, model);
    } else if (c.training_pairs == 0) {
      EXPECT_EQ(set->params, HmmParams{});
    } else {
      // The synthetic reads have mismatches but no gaps, so trained parameters cannot end up equal
      // to the defaults by accident.
      EXPECT_NE(set->params, HmmParams{});
    }
  }
}

// ---------------------------------------------------------------------------
// Per-read hook

TEST(JunctionHook, ReadKeysSeparateDatasetsAndFields) {
  EXPECT_EQ(junction_read_key("d1", "read"), junction_read_key("d1", "read"));
  EXPECT_NE(junction_read_key("d1", "read"), junction_read_key("d2", "read"));
  // Both pairs join to the same text, abc. The key therefore has to mark where the dataset ends
  // and the read name begins.
  EXPECT_NE(junction_read_key("ab", "c"), junction_read_key("a", "bc"));
  // The intron's start is part of the hash, so one read with several annotated introns is sampled
  // for each of them separately.
  EXPECT_NE(junction_sample_hash("read", 100), junction_sample_hash("read", 101));
  // Fixed values: the same in every process, so passes and runs agree.
  EXPECT_EQ(junction_read_key("d1", "read"), junction_read_key(std::string("d1"), std::string("read")));
}

TEST(JunctionHook, ReadBasesAroundIntron) {
  // The longest CIGAR below consumes 100 + 10 + 250 + 90 = 450 read bases.
  const std::string bases = ingest_test::random_bases(450, 9);
  struct Case {
    const char* name;
    const char* cigar;
    // The window is 0-based and half-open. For 100M1000N100M the blocks are [900, 1000) and [2000,
    // 2100), so window [980, 2020) takes read bases 80-100 and 100-120, giving the range {80,
    // 120}.
    int64_t lo, hi;
    // No value means that the read has no usable part: a window end outside the alignment or in a
    // deletion, a second intron inside it, or too many bases. The limit counts the window with its
    // intron: 4 × 60 = 240 bases still pass, 290 do not.
    std::optional<std::pair<int64_t, int64_t>> query;  // expected query range
  };
  // Read at 0-based 900: intron 0 is (1001, 2000) in every CIGAR.
  const Case cases[] = {
      {"plain", "100M1000N100M", 980, 2020, std::pair<int64_t, int64_t>{80, 120}},
      {"block ends are inside", "100M1000N100M", 900, 2100, std::pair<int64_t, int64_t>{0, 200}},
      {"left of the alignment", "100M1000N100M", 899, 2020, std::nullopt},
      {"beyond its end", "100M1000N100M", 980, 2101, std::nullopt},
      {"another intron inside", "100M1000N10M50N90M", 980, 2020, std::nullopt},
      {"window end in a deletion", "50M30D20M1000N100M", 970, 2020, std::nullopt},
      {"insertion of 40", "100M1000N10M40I90M", 980, 2020, std::pair<int64_t, int64_t>{80, 160}},
      // Intron (1001, 1020): a window of 60, and a part of 290 bases.
      {"part over 4x the window", "100M20N10M250I90M", 980, 1040, std::nullopt},
      {"part at 4x the window", "100M20N10M200I90M", 980, 1040, std::pair<int64_t, int64_t>{80, 320}},
      {"soft clip shifts the query", "20S100M1000N100M", 980, 2020, std::pair<int64_t, int64_t>{100, 140}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedRead read = make_read("r", 900, c.cigar, bases);
    // The 0 picks the first intron of the list, which holds start and end of each intron one after
    // the other.
    const std::optional<std::string> part = read_bases_around_intron(read.view(), read.introns(), 0, c.lo, c.hi);
    ASSERT_EQ(part.has_value(), c.query.has_value());
    if (part) {
      EXPECT_EQ(*part, bases.substr(c.query->first, c.query->second - c.query->first));
    }
  }
  // A record without stored bases has no part.
  OwnedRead bare = make_read("r", 900, "100M1000N100M", "");
  EXPECT_FALSE(read_bases_around_intron(bare.view(), bare.introns(), 0, 980, 2020).has_value());
}

// Starts a test at the score phase: build_group counts two kinds of reads and forms the single
// group, and scored() then passes one read at a time through the hook. build_group has to be
// called first, since set is null until then.
class JunctionLocus : public JunctionGenome {
 protected:
  // One group {(1001, 3000), (1004, 3000)} on chr1, in the score phase.
  void build_group(bool trace = false) {
    // 20 and 5 reads at starts 3 bases apart are enough for a contest under the window of 5 and
    // the minimum of 2.
    set = make_junction_group_set(5, 2, {}, trace);
    hook_reads(*set, genome, "d", "chr1", spliced_read(chr1, "a", 1001, 3000), 20);
    hook_reads(*set, genome, "d", "chr1", spliced_read(chr1, "b", 1004, 3000), 5);
    testing::internal::CaptureStderr();
    build_junction_groups(*set, genome, pool);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(set->groups.size(), 1u);
  }
  // Returns how many introns this one read had scored, as the growth of the set's running counter,
  // so earlier reads in the same test do not disturb the result.
  uint64_t scored(const OwnedRead& read) {
    const uint64_t before = set->introns_scored.load();
    (void)score_read_junctions(*set, read.view(), "d", "chr1", genome, read.introns());
    return set->introns_scored.load() - before;
  }
  std::shared_ptr<JunctionGroupSet> set;
};

TEST_F(JunctionLocus, PreFilterReachesWindowPlus30) {
  build_group();
  const std::string bases = ingest_test::random_bases(200, 4);
  // Places 100 aligned bases directly before the intron: 0-based start - 101 plus 100 is start -
  // 1, the intron's first base.
  auto read_with_intron = [&](int64_t start, int64_t end) {
    return make_read("p", start - 101, "100M" + std::to_string(end - start + 1) + "N100M", bases);
  };
  // Site boundaries 1001, 1004 and 3000; margin 5 + 30.
  EXPECT_TRUE(read_near_junction_group(*set, "chr1", read_with_intron(1039, 1500).view()));
  // 1004 + 35 = 1039 is the last start within reach; 1040 is one too far, and the end 1500 is near
  // no boundary.
  EXPECT_FALSE(read_near_junction_group(*set, "chr1", read_with_intron(1040, 1500).view()));
  // The same limit from the other side: 3000 - 35 = 2965 passes and 2964 does not. One end within
  // reach is enough for this filter, which makes it wider than the scoring rule.
  EXPECT_TRUE(read_near_junction_group(*set, "chr1", read_with_intron(1200, 2965).view()));
  EXPECT_FALSE(read_near_junction_group(*set, "chr1", read_with_intron(1200, 2964).view()));
  EXPECT_FALSE(read_near_junction_group(*set, "chr2", read_with_intron(1001, 3000).view()));
  EXPECT_FALSE(read_near_junction_group(*set, "chrUnknown", read_with_intron(1001, 3000).view()));
  // This read is aligned across 1001 and 1004 but has no intron, so there is nothing in it to
  // score.
  EXPECT_FALSE(read_near_junction_group(*set, "chr1", make_read("u", 990, "200M", bases).view()));
}

TEST_F(JunctionLocus, ScoringNeedsBothEndsNearOneSiteAndNoOtherIntron) {
  build_group();
  EXPECT_EQ(scored(spliced_read(chr1, "own", 1004, 3000)), 1u);
  // The intron is none of the group's sites, but it lies 1 and 4 bases from (1001, 3000), so it is
  // scored as a read of the group.
  EXPECT_EQ(scored(spliced_read(chr1, "near", 1002, 3004)), 1u);     // both ends within 5
  EXPECT_EQ(scored(spliced_read(chr1, "far end", 1002, 3010)), 0u);  // start matches, end 10 away
  // Another intron inside the group's window [980, 3020).
  const std::string bases = chr1.substr(940, 60) + chr1.substr(3000, 10) + chr1.substr(3060, 50);
  // The first intron matches site (1001, 3000) exactly. The read is refused because its second
  // intron, 0-based [3010, 3060), starts inside the window.
  EXPECT_EQ(scored(make_read("two", 940, "60M2000N10M50N50M", bases)), 0u);
  size_t scores = 0;
  for (auto& shard : set->read_scores) scores += shard.scores.size();
  EXPECT_EQ(scores, 2u);
  // All the calls come from the test's own thread, and their rows are expected together in shard
  // 0, in call order.
  const std::vector<ReadScore>& shard = set->read_scores[0].scores;
  ASSERT_EQ(shard.size(), 2u);
  EXPECT_TRUE(shard[0].own);
  // Index 1 is (1004, 3000), the second of the group's sorted sites; for a read whose intron is no
  // site, own is false.
  EXPECT_EQ(shard[0].own_index, 1u);
  EXPECT_FALSE(shard[1].own);
  EXPECT_EQ(shard[0].lls.size(), 2u);
  EXPECT_GT(shard[0].lls[1], shard[0].lls[0]);  // its bases match its own site best
  // Names are kept only when tracing is on; without it the key alone identifies the read.
  EXPECT_FALSE(shard[0].name.has_value());
  EXPECT_EQ(shard[0].key, junction_read_key("d", "own"));
}

// The configuration refuses a window past 100 bases; the unit's own callers
// may give any, and the lookups saturate at the ends of the int64 range.
TEST_F(JunctionLocus, AWindowAsWideAsAnInt64HoldsReachesEverySite) {
  build_group();
  // Set after the group was built, so the sites stay the same and only the lookups of the hook see
  // the wider window.
  set->window = std::numeric_limits<int64_t>::max();
  const std::string bases = ingest_test::random_bases(200, 4);
  // This intron starts at 9000, past the end of the 6,000-base chr1 and thousands of bases from
  // each boundary, and must still count as near.
  EXPECT_TRUE(read_near_junction_group(*set, "chr1", make_read("p", 8899, "100M1000N100M", bases).view()));
  // The same intron was refused with window 5 because its end lies 10 bases away.
  EXPECT_EQ(scored(spliced_read(chr1, "far end", 1002, 3010)), 1u);
}

TEST_F(JunctionLocus, TracedScoresCarryTheReadNameAsText) {
  build_group(true);
  // The byte 0xFF cannot occur in UTF-8 text. The stored name gets U+FFFD in its place, the bytes
  // EF BF BD, while the key is still computed from the original bytes.
  EXPECT_EQ(scored(spliced_read(chr1, "r\xff", 1004, 3000)), 1u);
  ASSERT_EQ(set->read_scores[0].scores.size(), 1u);
  EXPECT_EQ(set->read_scores[0].scores[0].name, std::optional<std::string>("r\xEF\xBF\xBD"));
  EXPECT_EQ(set->read_scores[0].scores[0].key, junction_read_key("d", "r\xff"));
}

// Reads with the same bases around the junction are scored once and get the
// same likelihoods; a read differing by one base is scored on its own bases.
// The fit lets the remembered scores go.
TEST_F(JunctionLocus, EqualReadPartsAreScoredOnce) {
  build_group();
  // 60 bases on each side of intron (1004, 3000), whose length of 1997 is the N of the CIGAR
  // below.
  const std::string bases = chr1.substr(1004 - 61, 60) + chr1.substr(3000, 60);
  std::string changed_bases = bases;
  // Index 55 lies at 0-based 943 + 55 = 998, inside the group's window from 980 on. A change
  // before index 37 would fall outside the part and leave it equal to the others.
  changed_bases[55] = changed_bases[55] == 'A' ? 'C' : 'A';
  const OwnedRead first = make_read("first", 1004 - 61, "60M1997N60M", bases);
  const OwnedRead second = make_read("second", 1004 - 61, "60M1997N60M", bases);
  const OwnedRead changed = make_read("changed", 1004 - 61, "60M1997N60M", changed_bases);
  for (const OwnedRead* read : {&first, &second, &changed}) EXPECT_EQ(scored(*read), 1u);
  // Three reads but two different parts: the second read found the scores of the first.
  EXPECT_EQ(set->parts_remembered.load(), 2u);
  const JunctionGroup& group = set->groups[0];
  const std::vector<ReadScore>& rows = set->read_scores[0].scores;
  ASSERT_EQ(rows.size(), 3u);
  for (size_t r = 0; r < rows.size(); ++r) {
    const OwnedRead& read = r == 0 ? first : (r == 1 ? second : changed);
    const std::optional<std::string> part =
        read_bases_around_intron(read.view(), read.introns(), 0, group.win_lo, group.win_hi);
    ASSERT_TRUE(part.has_value());
    ASSERT_EQ(rows[r].lls.size(), group.seqs.size());
    // Recomputes each likelihood without the remembered scores. Exact equality works because the
    // same function is used and the result is narrowed to float, the type the rows store.
    for (size_t k = 0; k < group.seqs.size(); ++k)
      EXPECT_EQ(rows[r].lls[k], static_cast<float>(banded_forward_score(*part, group.seqs[k], set->params, group.runs[k])));
  }
  EXPECT_NE(rows[2].lls, rows[0].lls);
  testing::internal::CaptureStderr();
  fit_junction_groups(*set, pool);
  testing::internal::GetCapturedStderr();
  // The remembered scores matter only while reads are being scored, so both the counter and the
  // shards must be empty after the fit.
  EXPECT_EQ(set->parts_remembered.load(), 0u);
  for (const auto& shard : set->part_scores) EXPECT_TRUE(shard.lls.empty());
}

TEST_F(JunctionGenome, TrainingPairsAreOneIn37AnnotatedReadIntrons) {
  auto set = make_junction_group_set(5, 2, {{"chr1", 1001, 3000}}, false);
  const OwnedRead annotated = spliced_read(chr1, "a", 1001, 3000);
  const OwnedRead other = spliced_read(chr1, "o", 1004, 3000);
  hook_reads(*set, genome, "d", "chr1", annotated, 740);
  hook_reads(*set, genome, "d", "chr1", other, 740);
  size_t expected = 0;
  // Repeats the sampling rule on the names hook_reads gives, a_0 to a_739. About 740 / 37 = 20
  // reads are expected, and none from the reads at 1004, which is not annotated.
  for (int k = 0; k < 740; ++k) expected += junction_sample_hash("a_" + std::to_string(k), 1001) % 37 == 0 ? 1 : 0;
  // Guards against a test that passes with no pairs at all, in which case the loop below would
  // check nothing.
  EXPECT_GT(expected, 5u);
  ASSERT_EQ(set->training_pairs.size(), expected);
  Result<std::string> reference = fetch_site_flanks(genome, "chr1", 980, 3020, 1001, 3000);
  for (const TrainingPair& pair : set->training_pairs) {
    EXPECT_EQ(pair.sample_hash % 37, 0u);
    EXPECT_EQ(pair.read, *reference);  // the read's 20 + 20 bases equal the spliced reference
    EXPECT_EQ(pair.reference, *reference);
  }

  // The heap holds at most 20,000 pairs: the largest hashes leave first.
  std::vector<std::string> sampled_names;
  // Only about one name in 37 passes the sampling, so names are tried until two do; any other read
  // would leave the heap alone and prove nothing.
  for (int k = 0; sampled_names.size() < 2; ++k) {
    const std::string name = "h_" + std::to_string(k);
    if (junction_sample_hash(name, 1001) % 37 == 0) sampled_names.push_back(name);
  }
  const uint64_t max_hash = std::numeric_limits<uint64_t>::max();
  // Fills the heap to its limit with the largest possible hash, so a sampled read must push one
  // filler out. The fillers have no read bases, which makes the new pair easy to count.
  set->training_pairs.assign(kMaxTrainingPairs, TrainingPair{"", max_hash, ""});
  OwnedRead read = annotated;
  read.name = sampled_names[0];
  (void)score_read_junctions(*set, read.view(), "d", "chr1", genome, read.introns());
  EXPECT_EQ(set->training_pairs.size(), kMaxTrainingPairs);
  EXPECT_EQ(std::count_if(set->training_pairs.begin(), set->training_pairs.end(),
                          [](const TrainingPair& pair) { return !pair.read.empty(); }),
            1);
  // Now the fillers have the smallest hash, so the new pair is the largest and must not enter the
  // full heap.
  set->training_pairs.assign(kMaxTrainingPairs, TrainingPair{"", 0, ""});
  read.name = sampled_names[1];
  (void)score_read_junctions(*set, read.view(), "d", "chr1", genome, read.introns());
  EXPECT_EQ(std::count_if(set->training_pairs.begin(), set->training_pairs.end(),
                          [](const TrainingPair& pair) { return !pair.read.empty(); }),
            0);
}

TEST(JunctionHook, ApplyMovesOnlyWhenTheIntronsStayInOrder) {
  // Introns (1001, 2000) and (2101, 2200) of a read aligned from 0-based 900
  // to 2300.
  const OwnedRead read = make_read("r", 900, "100M1000N100M100N100M", ingest_test::random_bases(300, 3));
  const std::vector<int64_t> introns = read.introns();
  ASSERT_EQ(introns, (std::vector<int64_t>{1001, 2000, 2101, 2200}));
  struct Case {
    const char* name;
    // The intron as the read's CIGAR has it, together with the read's key; site is where the
    // decision sends it.
    DecisionKey key;
    IntronSite site;
    std::vector<int64_t> introns;
    // One flag for each intron. It is set when a decision was found and accepted, also if that
    // decision keeps the intron where it is; moved counts only the changed ones.
    std::vector<uint8_t> decided;
    uint64_t moved;
  };
  const uint64_t key = junction_read_key("d", "r");
  // A decision is refused when the new intron would start at 1990, before the previous one ends at
  // 2000, or leave no aligned base: the alignment spans 901 to 2300, so a start of 901 or an end
  // of 2300 is too far. A refused intron stays as it was and counts as undecided.
  const Case cases[] = {
      {"moves", {key, 1001, 2000}, {1004, 2003}, {1004, 2003, 2101, 2200}, {1, 0}, 1},
      {"stays", {key, 2101, 2200}, {2101, 2200}, {1001, 2000, 2101, 2200}, {0, 1}, 0},
      {"would overlap", {key, 2101, 2200}, {1990, 2200}, {1001, 2000, 2101, 2200}, {0, 0}, 0},
      {"no aligned base before", {key, 1001, 2000}, {901, 2000}, {1001, 2000, 2101, 2200}, {0, 0}, 0},
      {"no aligned base after", {key, 2101, 2200}, {2101, 2300}, {1001, 2000, 2101, 2200}, {0, 0}, 0},
      {"another dataset", {junction_read_key("e", "r"), 1001, 2000}, {1004, 2003}, {1001, 2000, 2101, 2200},
       {0, 0}, 0},
  };
  // Never opened: applying decisions takes the new sites from the set's map and needs no bases.
  IndexedFasta no_genome;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = make_junction_group_set(5, 2, {}, false);
    // Switching the mode by hand skips counting, scoring and fitting, so the decision below is the
    // only thing the hook can act on.
    set->mode = kJunctionApply;
    set->decisions[c.key] = c.site;
    const JunctionIntrons out = score_read_junctions(*set, read.view(), "d", "chr1", no_genome, introns);
    EXPECT_EQ(out.introns, c.introns);
    EXPECT_EQ(out.decided, c.decided);
    const uint64_t decided = static_cast<uint64_t>(std::count(c.decided.begin(), c.decided.end(), 1));
    EXPECT_EQ(set->introns_decided.load(), decided);
    EXPECT_EQ(set->introns_moved.load(), c.moved);
  }
}

// ---------------------------------------------------------------------------
// One locus through all phases

TEST_F(JunctionGenome, MisalignedReadsMoveToTheSiteTheirBasesSupport) {
  // Annotated (1001, 3000) carries GT-AG; reads whose bases are its spliced
  // sequence but whose CIGAR splices 3 bases later go back to it. At a second
  // locus, reads truly spliced at the other site stay there.
  ingest_test::plant(chr1, 1001, "GT");
  ingest_test::plant(chr1, 2999, "AG");
  // Both sites of the second locus get GT … AG, so the motif cannot separate them; what favours
  // 4001 is its annotation, and what supports 4004 is the bases of its reads.
  ingest_test::plant(chr1, 4001, "GT");
  ingest_test::plant(chr1, 4799, "AG");
  ingest_test::plant(chr1, 4004, "GT");
  ingest_test::plant(chr1, 4802, "AG");
  // SetUp already wrote the genome without these motifs, so it has to be written again before
  // priors are read from it.
  write();

  auto set = make_junction_group_set(5, 2, {{"chr1", 1001, 3000}, {"chr1", 4001, 4800}}, false);
  const OwnedRead good = spliced_read(chr1, "good", 1001, 3000);
  // The bases are those of a read spliced at (1001, 3000), and the CIGAR claims (1004, 3003).
  const OwnedRead shifted = misaligned_read(chr1, "shifted", 1001, 3000, 1004, 3003);
  const OwnedRead left = spliced_read(chr1, "left", 4001, 4800);
  const OwnedRead right = spliced_read(chr1, "right", 4004, 4803);
  // The same reads with the same names go through twice. The set's phase decides what a pass does:
  // the first counts introns, the second scores them.
  auto pass = [&] {
    hook_reads(*set, genome, "d", "chr1", good, 20);
    hook_reads(*set, genome, "d", "chr1", shifted, 6);
    hook_reads(*set, genome, "d", "chr1", left, 20);
    hook_reads(*set, genome, "d", "chr1", right, 15);
  };
  pass();
  testing::internal::CaptureStderr();
  build_junction_groups(*set, genome, pool);
  ASSERT_EQ(set->groups.size(), 2u);
  pass();
  // 20 + 6 + 20 + 15: each read of the second pass has one intron, and all of them are near a
  // group.
  EXPECT_EQ(set->introns_scored.load(), 61u);
  // Turns the scores into decisions and moves the set to the apply phase. The 6 introns to move
  // are those of the shifted reads.
  fit_junction_groups(*set, pool);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("[Quilvane] Junction groups fitted: 2 with reads, 61 read introns scored, 1 candidate "
                       "sites dropped, 6 read introns to move\n"),
            std::string::npos)
      << lines;
  ASSERT_EQ(junction_phase(*set), kJunctionApply);

  OwnedRead copy = shifted;
  // Decisions are found by read key, so the copy needs a name that hook_reads gave in the scoring
  // pass, with its number after an underscore.
  copy.name = "shifted_3";
  JunctionIntrons out = score_read_junctions(*set, copy.view(), "d", "chr1", genome, copy.introns());
  EXPECT_EQ(out.introns, (std::vector<int64_t>{1001, 3000}));
  EXPECT_EQ(out.decided, (std::vector<uint8_t>{1}));
  copy = right;
  copy.name = "right_0";
  out = score_read_junctions(*set, copy.view(), "d", "chr1", genome, copy.introns());
  // The read stays at 4004 against the annotated neighbour: the decision is made, and it confirms
  // the read's own site.
  EXPECT_EQ(out.introns, (std::vector<int64_t>{4004, 4803}));
  EXPECT_EQ(out.decided, (std::vector<uint8_t>{1}));
  // A read the scoring pass never saw keeps its introns undecided.
  copy.name = "unseen";
  out = score_read_junctions(*set, copy.view(), "d", "chr1", genome, copy.introns());
  EXPECT_EQ(out.decided, (std::vector<uint8_t>{0}));
  // Two of the three calls in the apply phase found a decision, shifted_3 and right_0, and only
  // the first changed its intron.
  EXPECT_EQ(set->introns_decided.load(), 2u);
  EXPECT_EQ(set->introns_moved.load(), 1u);

  testing::internal::CaptureStderr();
  report_junction_decisions(*set);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Quilvane] Junction groups: 2 read introns decided, 1 moved to another site of their group\n");
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// Everything a run keeps from the junction groups: the sampled pairs, the
// parameters, the decisions and both files.
struct JunctionRunResult {
  std::vector<TrainingPair> pairs;
  HmmParams params;
  uint64_t training_pairs = 0;
  // Held as a list sorted by key, so that two runs compare equal whatever order their maps iterate
  // in.
  std::vector<std::pair<DecisionKey, IntronSite>> decisions;
  std::string model;
  std::string table;
};

// Runs the same reads through all phases with 1, 2 and 8 threads and in different orders, and
// requires identical results down to the bytes of both files. Any dependence on arrival order or
// on which thread handled a read would show up here.
TEST_F(JunctionGenome, PassesOnManyThreadsDecideAsOnOne) {
  ingest_test::plant(chr1, 1001, "GT");
  ingest_test::plant(chr1, 2999, "AG");
  write();
  // Reads with 1 % substitutions: 8,000 at the annotated site (enough
  // sampled pairs to train), 600 misaligned by 3 bases, 500 at a site 2 off.
  std::mt19937_64 random(17);
  std::vector<OwnedRead> reads;
  // Start and end say where the bases are spliced, cigar_start and cigar_end what the alignment
  // claims; they differ only for the misaligned reads.
  auto add = [&](const std::string& name, int64_t start, int64_t end, int64_t cigar_start, int64_t cigar_end) {
    OwnedRead read = misaligned_read(chr1, name, start, end, cigar_start, cigar_end);
    // Builds the 60 + 60 spliced bases again so that substitutions can be drawn on them; the
    // result then replaces the read's packed bases.
    std::string bases = chr1.substr(static_cast<size_t>(start - 61), 60) + chr1.substr(static_cast<size_t>(end), 60);
    for (char& base : bases)
      if (random() % 100 == 0) base = "ACGT"[random() % 4];
    read.packed = pack_sequence(bases);
    reads.push_back(std::move(read));
  };
  // One read in 37 is sampled, so 8,000 reads give about 216 training pairs, just above the 200
  // needed.
  for (int k = 0; k < 8000; ++k) add("g" + std::to_string(k), 1001, 3000, 1001, 3000);
  for (int k = 0; k < 600; ++k) add("m" + std::to_string(k), 1001, 3000, 1004, 3003);
  for (int k = 0; k < 500; ++k) add("o" + std::to_string(k), 1003, 3002, 1003, 3002);

  ingest_test::ScratchDir out;
  auto run = [&](size_t threads, bool shuffled) {
    WorkerPool workers(threads);
    std::vector<size_t> order(reads.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The shuffle is seeded with the thread count, so each run has its own order and still repeats
    // exactly.
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(threads));
    // One FASTA handle per worker slot.
    std::vector<IndexedFasta> handles;
    // One handle more than there are workers: the slot number plus one is the index, so a slot of
    // -1 takes handle 0. Threads that shared a handle would disturb each other's reads of the
    // file.
    for (size_t k = 0; k <= workers.size(); ++k) handles.push_back(std::move(open_indexed_fasta(path)).value());
    auto set = make_junction_group_set(5, 2, {{"chr1", 1001, 3000}}, true);
    auto pass = [&] {
      workers.parallel_for(0, order.size(), 64, [&](size_t first, size_t last) {
        IndexedFasta& handle = handles[static_cast<size_t>(current_worker_slot() + 1)];
        for (size_t k = first; k < last; ++k) {
          const OwnedRead& read = reads[order[k]];
          const std::vector<int64_t> introns = read.introns();
          // The filter may be used only in the score phase, when groups exist. In the counting
          // pass every read has to reach the hook, or introns would go uncounted.
          if (junction_phase(*set) == kJunctionScore && !read_near_junction_group(*set, "chr1", read.view()))
            continue;
          (void)score_read_junctions(*set, read.view(), "d", "chr1", handle, introns);
        }
      });
    };
    JunctionRunResult result;
    testing::internal::CaptureStderr();
    pass();
    // Copied here because building the groups empties the set's list. The sort removes the heap's
    // layout, which depends on the order in which the pairs arrived.
    result.pairs = set->training_pairs;
    std::sort(result.pairs.begin(), result.pairs.end());
    build_junction_groups(*set, genome, workers);
    pass();
    fit_junction_groups(*set, workers);
    testing::internal::GetCapturedStderr();
    result.params = set->params;
    result.training_pairs = set->training_pair_count;
    result.decisions.assign(set->decisions.begin(), set->decisions.end());
    std::sort(result.decisions.begin(), result.decisions.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.read_key, a.first.start, a.first.end) <
             std::tie(b.first.read_key, b.first.start, b.first.end);
    });
    const std::string json = out.file("run" + std::to_string(threads) + ".json");
    const std::string tsv = out.file("run" + std::to_string(threads) + ".tsv");
    EXPECT_TRUE(write_junction_outputs(*set, json, tsv).ok());
    std::ifstream json_file(json), tsv_file(tsv);
    std::stringstream json_text, tsv_text;
    json_text << json_file.rdbuf();
    tsv_text << tsv_file.rdbuf();
    result.model = json_text.str();
    result.table = tsv_text.str();
    return result;
  };
  const JunctionRunResult one = run(1, false);
  EXPECT_GE(one.training_pairs, 200u);
  // All sampled pairs were used: their number stays far below the limit of 20,000, so none was
  // pushed out.
  EXPECT_EQ(one.training_pairs, one.pairs.size());
  EXPECT_NE(one.model.find("\"source\": \"trained\""), std::string::npos);
  // Each of the 9,100 reads has one intron near the group and a name of its own, so each ends up
  // with exactly one decision.
  EXPECT_EQ(one.decisions.size(), reads.size());
  for (size_t threads : {2, 8}) {
    SCOPED_TRACE(threads);
    const JunctionRunResult many = run(threads, true);
    ASSERT_EQ(many.pairs.size(), one.pairs.size());
    for (size_t k = 0; k < one.pairs.size(); ++k) {
      EXPECT_EQ(many.pairs[k].sample_hash, one.pairs[k].sample_hash);
      EXPECT_EQ(many.pairs[k].read, one.pairs[k].read);
    }
    // Compares the parameters bit by bit, which is stricter than comparing them as numbers: a sum
    // formed in another order may differ in its last bit, and that must not happen.
    EXPECT_EQ(std::memcmp(&many.params, &one.params, sizeof(HmmParams)), 0);
    EXPECT_TRUE(many.decisions == one.decisions);
    EXPECT_EQ(many.model, one.model);
    EXPECT_EQ(many.table, one.table);
  }
}

}  // namespace
}  // namespace quilvane
