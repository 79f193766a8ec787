// Fusion calling units: block chains, partner keys, intron correction,
// isoform ends and models, the segment rules, the gene table and the
// guarded writers.
#include <gtest/gtest.h>

#include <limits>

#include "core/gtf_values.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "fusion/fusion.h"
#include "io/chimeric_segments.h"
#include "test_support.h"

namespace quilvane {
namespace {

using test_support::TempDir;

// Chains are compared by their introns, not their outer ends. x and x_longer share the intron
// 200-300 and count as one chain with two reads, while y has 200-350 and gets one.
TEST(FusionChains, CollectDistinctChainsPicksTheCommonChain) {
  const FusionBlocks x{{100, 200}, {300, 400}};
  const FusionBlocks x_longer{{90, 200}, {300, 420}};
  const FusionBlocks y{{100, 200}, {350, 400}};
  const FusionBlocks none;
  // The part without blocks adds nothing to the support, which is why the result is 2 of four
  // inputs. With the last argument true the breakpoint sets the end of the last block: 500
  // replaces the observed 420, so it can lengthen a block as well as cut it.
  auto [blocks, support] = collect_distinct_chains({&x, &y, &x_longer, &none}, 500, true);
  // Smallest start and largest end of the chain's parts; clipped at 500 only when past the last start.
  EXPECT_EQ(blocks, (FusionBlocks{{90, 200}, {300, 500}}));
  EXPECT_EQ(support, 2u);

  const FusionBlocks single{{150, 260}};
  // With the last argument false the breakpoint sets the start of the first block instead, here
  // moving 150 back to 120.
  std::tie(blocks, support) = collect_distinct_chains({&x, &single}, 120, false);
  // Equal counts: the chain with fewer introns, its start moved to the breakpoint.
  EXPECT_EQ(blocks, (FusionBlocks{{120, 260}}));
  EXPECT_EQ(support, 1u);

  // 350 lies inside the last block 300-400, so that block is cut short there.
  std::tie(blocks, support) = collect_distinct_chains({&x}, 350, true);
  EXPECT_EQ(blocks, (FusionBlocks{{100, 200}, {300, 350}}));
  std::tie(blocks, support) = collect_distinct_chains({&x}, 250, true);
  EXPECT_EQ(blocks, x) << "a breakpoint before the last block's start leaves it";
  // Input holding only empty parts gives an empty chain with support 0, not a chain without
  // introns that has one read.
  std::tie(blocks, support) = collect_distinct_chains({&none}, 250, true);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(support, 0u);
}

TEST(FusionPartnerKeys, FieldsAndBlocks) {
  // The first key is built by partner_key, which turns the strand flag into + or - and writes it
  // before the start. The other two are written by hand to carry numbers that do not parse
  // cleanly.
  const std::vector<std::string> keys = {partner_key({"G1", "", "chr1", 100, true, 900}), "G2\tB\tchr2\t-\t+12\tx",
                                         "G3\tC\tchr3\t+\t+-5\t99999999999999999999"};
  EXPECT_EQ(keys[0], "G1\t\tchr1\t+\t100\t900");
  // The empty gene name stays as an empty field. Dropping it would shift the chromosome and every
  // later field by one place.
  EXPECT_EQ(split_partner_key(keys, 0), (std::vector<std::string>{"G1", "", "chr1", "+", "100", "900"}));
  EXPECT_EQ(parse_partner_key_field(keys, 0), (std::pair<int64_t, int64_t>{100, 900}));
  // A leading plus sign is accepted, and a field that is not a number reads as 0 without spoiling
  // the other one.
  EXPECT_EQ(parse_partner_key_field(keys, 1), (std::pair<int64_t, int64_t>{12, 0}));
  // Both a double sign and a value too large for 64 bits fall back to 0.
  EXPECT_EQ(parse_partner_key_field(keys, 2), (std::pair<int64_t, int64_t>{0, 0}));
  // Results follow the order of the index list, here key 1 before key 0, and not the order of the
  // keys. Field numbers start at 0, so 2 is the chromosome.
  EXPECT_EQ(collect_partner_fields({1, 0}, keys, 2), (std::vector<std::string>{"chr2", "chr1"}));
  // The second key has fields 0 to 5, so asking for field 6 gives an empty string rather than an
  // error.
  EXPECT_EQ(collect_partner_fields({1}, keys, 6), (std::vector<std::string>{""}));
  EXPECT_EQ(format_blocks({{5, 9}, {12, 20}}), "5-9,12-20");
  EXPECT_EQ(format_blocks({{-5, 7}}), "-5-7");
  EXPECT_EQ(format_blocks({}), "");
}

TEST(FusionLabels, MedianOfCounts) {
  // The input is unsorted: in order it is 2, 4, 10, so the middle value is 4. An even count takes
  // the mean of the two middle values, as in the next check.
  EXPECT_EQ(median_of_counts({10, 2, 4}), 4.0);
  EXPECT_EQ(median_of_counts({2, 4}), 3.0);
  // Adding these two counts as 64-bit integers would wrap and give about half the right answer, so
  // the mean has to be formed in double.
  EXPECT_EQ(median_of_counts({std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()}),
            static_cast<double>(std::numeric_limits<uint64_t>::max()));
}

std::vector<FusionBlocks> repeat(const FusionBlocks& blocks, size_t n) { return std::vector<FusionBlocks>(n, blocks); }

// The pointers refer to elements of reads, so that vector must not change or go away until the
// table is built.
PartIntronTable table_of(const std::vector<FusionBlocks>& reads) {
  std::vector<const FusionBlocks*> pointers;
  for (const FusionBlocks& read : reads) pointers.push_back(&read);
  return build_part_intron_table(pointers);
}

TEST(FusionIntronCorrection, CanonicalIntrons) {
  // Five reads agree on the intron 1000-2000, which makes it the one that nearby, rarer introns
  // are moved to.
  std::vector<FusionBlocks> reads = repeat({{500, 1000}, {2000, 2500}}, 5);
  reads.push_back({{500, 1003}, {2004, 2500}});
  reads.push_back({{500, 1003}, {2006, 2500}});
  const PartIntronTable table = table_of(reads);
  // 1003-2004 is 3 and 4 bases off the common intron and is replaced by it. Both members must be
  // close: in the next check 3 bases at one side do not make up for 6 at the other, and the intron
  // maps to itself.
  EXPECT_EQ(table.canonical.at({1003, 2004}), (FusionBlock{1000, 2000}));
  EXPECT_EQ(table.canonical.at({1003, 2006}), (FusionBlock{1003, 2006})) << "6 bases off in its second member";
}

// For a 40-base gap the share of reads decides: 2 of 10 is 20% and stays, 2 of 11 is about 18% and
// goes. The 500-base intron follows another rule, since 1 of 3 is 33% and is still dropped, while
// 1 of 2 is kept.
TEST(FusionIntronCorrection, DroppedIntrons) {
  struct Case {
    const char* name;
    size_t with_gap;
    size_t without;
    int64_t gap;
    bool dropped;
  };
  const Case cases[] = {
      {"40-base gap in 1 of 10", 1, 9, 40, true},   {"40-base gap in 2 of 10", 2, 8, 40, false},
      {"40-base gap in 2 of 11", 2, 9, 40, true},   {"500-base intron, 3 spanning", 1, 2, 500, true},
      {"500-base intron, 2 spanning", 1, 1, 500, false},
  };
  for (const Case& c : cases) {
    // An intron is keyed by the end of one block and the start of the next, so a 40-base gap is
    // looked up as 200-240. The reads added below cover 100-900 in one block and so count as
    // spanning it without a gap.
    std::vector<FusionBlocks> reads = repeat({{100, 200}, {200 + c.gap, 900}}, c.with_gap);
    for (const FusionBlocks& read : repeat({{100, 900}}, c.without)) reads.push_back(read);
    const PartIntronTable table = table_of(reads);
    EXPECT_EQ(table.dropped.contains({200, 200 + c.gap}), c.dropped) << c.name;
  }
}

TEST(FusionIntronCorrection, CorrectReadPart) {
  // The table is filled by hand, so the intron is both its own canonical form and listed as
  // dropped. Dropping it joins the two blocks but leaves the outer ends 100 and 400 alone.
  PartIntronTable table;
  table.canonical[{200, 300}] = {200, 300};
  table.dropped.insert({200, 300});
  const FusionBlocks read{{100, 200}, {300, 400}};
  std::optional<ReadPartChain> plus = correct_read_part(read, table, true);
  ASSERT_TRUE(plus);
  EXPECT_TRUE(plus->introns.empty());
  EXPECT_EQ(plus->five_prime_end, 100);
  EXPECT_EQ(plus->three_prime_end, 400);
  // The strand only decides which outer end is called 5': on a minus part it is the larger
  // coordinate.
  std::optional<ReadPartChain> minus = correct_read_part(read, table, false);
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->five_prime_end, 400);
  EXPECT_EQ(minus->three_prime_end, 100);
  // A block whose start lies after its end makes the whole part unusable, as does a part without
  // blocks. Callers must check the optional before reading the chain.
  EXPECT_FALSE(correct_read_part({{300, 200}}, table, true));
  EXPECT_FALSE(correct_read_part({}, table, true));
  table.dropped.clear();
  // The table comes from this one read, so both introns are canonical as they stand and only their
  // order changes.
  minus = correct_read_part({{100, 200}, {300, 400}, {500, 600}}, table_of({{{100, 200}, {300, 400}, {500, 600}}}),
                            false);
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->introns, (FusionBlocks{{400, 500}, {200, 300}})) << "transcript order on a minus part";
}

TEST(FusionIsoformEnds, RepresentativeEnds) {
  // 131 has the most reads, three against two for 100, yet a plus part gets 100. The 5' end is
  // chosen near the outermost start for the strand, not as the most common value overall.
  const std::vector<int64_t> starts{100, 100, 101, 130, 131, 131, 131};
  EXPECT_EQ(representative_five_prime_end(starts, true), 100);
  EXPECT_EQ(representative_five_prime_end(starts, false), 131);
  EXPECT_EQ(representative_five_prime_end({77}, true), 77);
  EXPECT_FALSE(representative_five_prime_end({}, true));
  // The ends are evenly spread with no repeated value, and the ninth of ten is taken. The single
  // furthest read therefore does not set the end.
  EXPECT_EQ(representative_three_prime_end({0, 20, 40, 60, 80, 100, 120, 140, 160, 180}, true), 160);
  // 505 is the only end seen twice, so it wins over the lone far end at 540.
  EXPECT_EQ(representative_three_prime_end({500, 505, 505, 510, 540}, true), 505);
  // Only introns lying wholly inside the span cut it. 50-80 comes before the start and 850-950
  // runs past the end, so both are ignored.
  EXPECT_EQ(part_blocks(100, 900, {{300, 400}, {50, 80}, {850, 950}}), (FusionBlocks{{100, 300}, {400, 900}}));
  EXPECT_TRUE(part_blocks(900, 100, {}).empty());
}

TEST(FusionIsoformModels, ReadFitsChainWithFivePrimeSlack) {
  // One list of introns is kept for each part. The second part has none, so the first part alone
  // decides whether a read fits.
  const std::vector<FusionBlocks> plus_chain{{{200, 300}, {400, 500}}, {}};
  auto read = [](FusionBlocks introns, int64_t five) {
    return std::vector<ReadPartChain>{{std::move(introns), five, 0}, {{}, 0, 0}};
  };
  // The read lacks the chain's first intron 200-300, which is allowed for a read cut short at its
  // 5' end. Starting at 290 it covers 300 - 290 = 10 bases of that intron, the most that is
  // accepted.
  EXPECT_TRUE(read_fits_chain(read({{400, 500}}, 290), plus_chain, true)) << "10 bases inside the missed intron";
  EXPECT_FALSE(read_fits_chain(read({{400, 500}}, 289), plus_chain, true)) << "11 bases";
  EXPECT_FALSE(read_fits_chain(read({{200, 300}}, 100), plus_chain, true)) << "not the chain's last introns";
  // A minus chain lists its introns from high to low, so the one a short read misses is 400-500.
  // The slack is counted up from 400: 410 is 10 bases inside and fits, 411 is not.
  const std::vector<FusionBlocks> minus_chain{{{400, 500}, {200, 300}}, {}};
  EXPECT_TRUE(read_fits_chain(read({{200, 300}}, 410), minus_chain, false));
  EXPECT_FALSE(read_fits_chain(read({{200, 300}}, 411), minus_chain, false));
}

// The index becomes the read's key in read_map, so it has to be unique within one call.
IsoformRead two_part_read(uint64_t index, FusionBlocks five, FusionBlocks three) {
  return IsoformRead{{std::move(five), std::move(three)}, index, 0};
}

TEST(FusionIsoformModels, GreedyModelsAndLeftovers) {
  // Chains P (30 reads), Q (8), R (1), S (1); R and S fit neither, so they
  // join the model sharing most introns (none: the larger, P) as leftovers.
  std::vector<IsoformRead> reads;
  uint64_t index = 0;
  const FusionBlocks three{{5000, 5100}};
  // Indexes follow the order of adding: 0-29 are P, 30-37 are Q, 38 is R and 39 is S. The lookups
  // in read_map below depend on this.
  for (int i = 0; i < 30; ++i) reads.push_back(two_part_read(index++, {{100, 200}, {300, 400}}, three));
  for (int i = 0; i < 8; ++i) reads.push_back(two_part_read(index++, {{100, 200}, {500, 600}}, three));
  reads.push_back(two_part_read(index++, {{100, 200}, {1000, 1100}}, three));
  reads.push_back(two_part_read(index++, {{100, 200}, {2000, 2100}}, three));
  // The optionals give fixed ends for each part: the second part starts at 5000 and the first ends
  // at 2100. The open ends have no value and are worked out from the reads.
  FusionIsoformSet set = build_fusion_isoforms(reads, {true, true}, {std::nullopt, 5000}, {2100, std::nullopt});
  ASSERT_EQ(set.isoforms.size(), 2u);
  // 30 reads of P plus the two leftovers R and S. Leftovers are counted in the model they join,
  // not only marked in read_map.
  EXPECT_EQ(set.isoforms[0].reads, 32u);
  EXPECT_EQ(set.isoforms[1].reads, 8u);
  // The P reads stop at 400, but the last block runs to the given end 2100. Only the outer end is
  // replaced, and the intron 200-300 stays.
  EXPECT_EQ(set.isoforms[0].part_blocks[0], (FusionBlocks{{100, 200}, {300, 2100}}));
  EXPECT_EQ(set.read_map.at(0).fit, kFitChain);
  EXPECT_EQ(set.read_map.at(30).isoform, 1u);
  EXPECT_EQ(set.read_map.at(38).isoform, 0u);
  EXPECT_EQ(set.read_map.at(38).fit, kFitLeftover);
  EXPECT_EQ(set.read_map.at(39).fit, kFitLeftover);

  reads.push_back({{{{100, 200}}}, 99, 0});  // one part: left out
  set = build_fusion_isoforms(reads, {true, true}, {std::nullopt, 5000}, {2100, std::nullopt});
  EXPECT_FALSE(set.read_map.contains(99));
  EXPECT_TRUE(build_fusion_isoforms({}, {true, true}, {std::nullopt, 1}, {1, std::nullopt}).isoforms.empty());
}

TEST(FusionIsoformModels, ThreePrimeEndGroups) {
  // Ends 1000, 1200, 1205, 1210, 1400: the cluster at 1200 is the only end
  // group (1000 and 1400 are not merged across it), so one isoform ends at 1200.
  auto build = [](const std::vector<int64_t>& ends) {
    std::vector<IsoformRead> reads;
    // No read has an intron, so all of them share one chain and only their 3' ends could split
    // them into separate isoforms.
    for (size_t i = 0; i < ends.size(); ++i) reads.push_back(two_part_read(i, {{100, 200}}, {{500, ends[i]}}));
    return build_fusion_isoforms(reads, {true, true}, {std::nullopt, 500}, {200, std::nullopt});
  };
  FusionIsoformSet set = build({1000, 1200, 1205, 1210, 1400});
  ASSERT_EQ(set.isoforms.size(), 1u);
  EXPECT_EQ(set.isoforms[0].reads, 5u);
  EXPECT_EQ(set.isoforms[0].part_blocks[1], (FusionBlocks{{500, 1200}}));
  // Without a cluster between them the two ends do merge, although they are 400 bases apart, and
  // the isoform takes the further one.
  set = build({1000, 1400});
  ASSERT_EQ(set.isoforms.size(), 1u);
  EXPECT_EQ(set.isoforms[0].part_blocks[1], (FusionBlocks{{500, 1400}})) << "one merged group of two";
}

TEST(FusionSegments, PseudoautosomalRule) {
  struct Case {
    const char* chromosome;
    int64_t start, end;
    uint8_t mapq;
    const char* renamed;
    int64_t new_start;
    uint8_t new_mapq;
  };
  // The region limits are exact: starting at 10000 or ending at 57217416 is one base outside and
  // changes nothing. The first region has the same coordinates on both chromosomes, while the
  // second moves by 155701383 - 56887903 = 98813480. Parts that already have mapq 20 or more are
  // left as they are, even on chrY.
  const Case cases[] = {
      {"chrY", 10001, 2781479, 3, "chrX", 10001, 20},      {"chrY", 10000, 20000, 3, "chrY", 10000, 3},
      {"chrY", 56887903, 57217415, 3, "chrX", 155701383, 20}, {"chrY", 56887903, 57217416, 3, "chrY", 56887903, 3},
      {"chrX", 155701383, 156030895, 3, "chrX", 155701383, 20}, {"chrX", 155701383, 156030895, 20, "chrX", 155701383, 20},
      {"chrY", 10001, 2781479, 25, "chrY", 10001, 25},
  };
  for (const Case& c : cases) {
    std::vector<ChimericSegment> segments(1);
    segments[0].chromosome = c.chromosome;
    segments[0].ref_start = c.start;
    segments[0].ref_end = c.end;
    // Introns must move by the same offset as the start. The check below on the distance of 10
    // would fail if only ref_start were changed.
    segments[0].introns = {c.start + 10, c.start + 20};
    segments[0].mapq = c.mapq;
    name_pseudoautosomal_parts(segments, 20);
    EXPECT_EQ(segments[0].chromosome, c.renamed) << c.chromosome << ":" << c.start;
    EXPECT_EQ(segments[0].ref_start, c.new_start) << c.chromosome << ":" << c.start;
    EXPECT_EQ(segments[0].introns[0] - segments[0].ref_start, 10);
    EXPECT_EQ(segments[0].mapq, c.new_mapq) << c.chromosome << ":" << c.start;
  }
  // Other assemblies keep their chrY parts; GRCh38 lengths apply the rule.
  std::vector<ChimericSegment> segments(1);
  segments[0].chromosome = "chrY";
  segments[0].ref_start = 20000;
  segments[0].ref_end = 30000;
  segments[0].mapq = 0;
  // The part lies inside the first region and has mapq 0, so only the chromosome lengths keep it
  // from being renamed. The return value of 0, against 1 below, tells whether parts were changed.
  EXPECT_EQ(name_pseudoautosomal_parts(segments, 20, SexChromosomeLengths{171031299, 91744698}), 0u);
  EXPECT_EQ(segments[0].chromosome, "chrY");
  EXPECT_EQ(name_pseudoautosomal_parts(segments, 20, SexChromosomeLengths{156040895, 57227415}), 1u);
  EXPECT_EQ(segments[0].chromosome, "chrX");
}

TEST(FusionSegments, LengthsFromTheFastaIndex) {
  TempDir dir;
  // The genome is opened with its index: it must be there, though only the
  // index's lengths are read.
  test_support::write_text_file(dir.file("g.fa"), ">chr1\nACGT\n");
  // The second column of a .fai line is the sequence length. chrY is given as 5 and is returned as
  // 5: reading the lengths does not judge which assembly they belong to.
  test_support::write_text_file(dir.file("g.fa.fai"), "chr1\t100\t6\t60\t61\nchrX\t156040895\t1\t60\t61\nchrY\t5\t1\t60\t61\n");
  std::optional<SexChromosomeLengths> lengths = read_sex_chromosome_lengths(dir.file("g.fa"));
  ASSERT_TRUE(lengths);
  EXPECT_EQ(lengths->chr_x, 156040895);
  EXPECT_EQ(lengths->chr_y, 5);
  // Having no genome path is a normal case that gives no lengths, not an error.
  EXPECT_FALSE(read_sex_chromosome_lengths(std::nullopt));
}

TEST(FusionSegments, GroupingIsStableAlongTheRead) {
  std::vector<ChimericSegment> segments(4);
  // Segments are ordered by query start, then by query end, so 0-300 comes before 0-500. Segments
  // 1 and 2 are equal in both and keep their input order, giving 1, 2, 0.
  const std::pair<int32_t, int32_t> queries[] = {{0, 500}, {0, 300}, {0, 300}, {10, 20}};
  for (size_t i = 0; i < 4; ++i) {
    segments[i].read_name = "r";
    segments[i].dataset = i == 3 ? "other" : "ds";
    std::tie(segments[i].query_start, segments[i].query_end) = queries[i];
  }
  const auto groups = group_segments_by_read(segments);
  // The key holds the dataset as well as the read name, so reads both called r in two datasets are
  // not mixed.
  EXPECT_EQ(groups.at({"ds", "r"}), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(groups.at({"other", "r"}), (std::vector<size_t>{3}));
}

TEST(FusionSegments, IntronTexts) {
  EXPECT_EQ(parse_intron_positions("100,200,,300,400"), (std::vector<int64_t>{100, 200, 300, 400}));
  // Empty text is a valid row without introns: the result holds an empty list, unlike the cases
  // below that hold no value.
  EXPECT_EQ(parse_intron_positions(""), (std::vector<int64_t>{}));
  EXPECT_EQ(parse_intron_positions("-5,+7"), (std::vector<int64_t>{-5, 7}));
  // A piece that does not parse is skipped; the row goes only when the rest do not pair.
  EXPECT_EQ(parse_intron_positions("100,x,200"), (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(parse_intron_positions("100,200,-,300,1e3,400"), (std::vector<int64_t>{100, 200, 300, 400}));
  // Skipping x leaves three positions, which cannot form start and end pairs, so the row is
  // refused.
  EXPECT_FALSE(parse_intron_positions("100,200,x,300"));
  EXPECT_FALSE(parse_intron_positions("100,200,300"));
  // The number too large for 64 bits is skipped like any other bad piece, and the single position
  // left over has no partner.
  EXPECT_FALSE(parse_intron_positions("99999999999999999999,1"));
}

// The gene is recorded on chr1 only, but its second transcript lies on chr2. Exons must be filed
// under the transcript's chromosome, or a breakpoint in the chr2 exon would find no gene.
TEST(FusionGenes, GeneWithModelsOnTwoChromosomes) {
  PostDB db;
  db.genes.push_back({7, std::string("Seven"), "chr1", 100, 5000, "+"});
  PostTranscript first, second;
  first.transcript_id = 1;
  first.gene_id = 7;
  first.chromosome = "chr1";
  second.transcript_id = 2;
  second.gene_id = 7;
  second.chromosome = "chr2";
  db.transcripts = {first, second};
  db.dicts.known_tx = {1, 2};
  db.dicts.gene_id[7] = "G7";
  db.dicts.gene_type[7] = "protein_coding";
  // A model chain is a flat list of exon starts and ends: these four numbers are the exons 100-200
  // and 300-400.
  db.model_chains[1] = {100, 200, 300, 400};
  db.model_chains[2] = {1000, 1100};
  const FusionGeneTable table = build_gene_partner_table(db);
  auto genes_at = [&](const char* chromosome, int64_t position) {
    std::vector<uint32_t> genes;
    table.exon_trees.visit(chromosome, position, position, [&](const FusionExon& exon) { genes.push_back(exon.gene); });
    return genes;
  };
  EXPECT_EQ(genes_at("chr1", 150), (std::vector<uint32_t>{0}));
  EXPECT_EQ(genes_at("chr2", 1050), (std::vector<uint32_t>{0})) << "each exon under its own transcript's chromosome";
  // 1050 on chr1 is inside the gene's span of 100-5000, but no exon of the chr1 model covers it,
  // so the span alone does not give a hit.
  EXPECT_TRUE(genes_at("chr1", 1050).empty());
  // Known introns are keyed by the end of one exon and the start of the next, the same form used
  // for gaps between read blocks.
  EXPECT_TRUE(table.known_introns.contains({"chr1", 200, 300}));
  EXPECT_EQ(table.genes[0].gene_id, "G7");
  EXPECT_TRUE(table.protein_coding[0]);
}

TEST(FusionWriters, EscapedGtfValues) {
  EXPECT_EQ(gtf_value("plain name"), "plain name");
  // Quotes, semicolons and line breaks would end a GTF value or its line early. The percent sign
  // is escaped too, or a literal %22 in a name could not be told from an escaped quote.
  EXPECT_EQ(gtf_value("a\"b\\c\td\ne\rf;g%h"), "a%22b%5Cc%09d%0Ae%0Df%3Bg%25h");
}

TEST(FusionWriters, FullDeviceIsAnIoError) {
  Result<TextWriter> writer = TextWriter::create("/dev/full");
  ASSERT_TRUE(writer.ok());
  // Writing to /dev/full fails for lack of space, but a short text may sit in a buffer and the
  // write still report success. The error may then appear only on close, so callers have to check
  // both.
  Status written = writer.value().write("header\n");
  Status closed = written.ok() ? writer.value().close() : written;
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, ErrorKind::Io);
}

TEST(FusionWriters, CountsBeyondThirtyTwoBitsAreRefused) {
  TempDir dir;
  FusionCallResult result;
  result.partner_keys = {"G1\tA\tchr1\t+\t1\t10", "G2\tB\tchr2\t-\t1\t10"};
  FusionCandidate candidate;
  candidate.partner_3p = 1;
  // 2147483648 is one more than a signed 32-bit column can hold. The writer must return an error
  // that names the column instead of storing a wrapped, negative count.
  candidate.reads = uint64_t{1} << 31;
  candidate.filter = "PASS";
  result.candidates.push_back(candidate);
  ReplacingFiles failed;
  Status written = write_fusion_parquet(dir.file("out"), 0, result, {}, failed);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, ErrorKind::Arrow);
  EXPECT_NE(written.error().text.find("column reads:"), std::string::npos) << written.error().text;
  // 2147483647 is the largest count that fits, so the same result is now written.
  result.candidates[0].reads = (uint64_t{1} << 31) - 1;
  // A fresh set is used so that nothing left in the one from the failed write can be committed.
  ReplacingFiles staged;
  EXPECT_TRUE(write_fusion_parquet(dir.file("out"), 0, result, {}, staged).ok());
  EXPECT_TRUE(staged.commit().ok());
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// Genes: 0 plus on chr1, 1 minus on chr1, 2 plus on chr2, 3 plus on chrMT,
// 4 a pseudogene on chr2; then one extra partner (the largest read total).
FusionGeneTable label_table() {
  FusionGeneTable table;
  table.genes = {{"G0", "A", "chr1", 1, true, 1000}, {"G1", "B", "chr1", 150000, false, 160000},
                 {"G2", "C", "chr2", 1, true, 1000},  {"G3", "M", "chrMT", 1, true, 100},
                 {"G4", "P", "chr2", 5000, true, 6000}, {"antisense_G2", "antisense_C", "chr2", 1, false, 1000}};
  table.protein_coding = {1, 1, 1, 0, 0, 0};
  table.pseudogene = {0, 0, 0, 0, 1, 0};
  table.annotated = {1, 1, 1, 1, 1, 0};
  table.read_counts = {1000, 1000, 1000, 1000, 1000, std::numeric_limits<uint64_t>::max()};
  // Indexes below 5 are genes of the table, and index 5 is the extra partner, whose annotated flag
  // is 0.
  table.real_genes = 5;
  // This is the known 3' end of gene 0, from which the concatemer distance is measured.
  table.model_last_positions[0] = {1000};
  // Extents are kept by chromosome and strand. This one, 2000-3000 on the plus strand of chr1, is
  // the coding gene that can stand between two breakpoints of a read-through.
  table.protein_coding_extents[{"chr1", true}] = {{2000, 3000}};
  return table;
}

// Both exon boundary flags start as true, so a case about a missing boundary has to clear one
// itself.
FusionCandidate candidate_of(uint32_t p5, uint32_t p3, int64_t bp5, int64_t bp3, uint64_t reads) {
  FusionCandidate c;
  c.partner_5p = p5;
  c.partner_3p = p3;
  c.breakpoint_5p = bp5;
  c.breakpoint_3p = bp3;
  c.reads = reads;
  c.exon_boundary_5p = c.exon_boundary_3p = true;
  return c;
}

TEST(FusionLabels, CategoryTable) {
  const FusionGeneTable table = label_table();
  const FusionParams params;
  struct Case {
    const char* name;
    FusionCandidate candidate;
    int64_t gap;
    const char* category;
  };
  FusionCandidate one_boundary = candidate_of(0, 1, 1000, 101000, 2);
  one_boundary.exon_boundary_3p = false;
  // Limits are inclusive: 101000 - 1000 = 100000 bases apart and a gap of 1000 still count as
  // fold-back. The read-through cases turn on the coding gene at 2000-3000: it blocks only when it
  // lies wholly between the breakpoints, as in 1000 to 5000, and not when one of them falls inside
  // it.
  const Case cases[] = {
      {"other chromosome", candidate_of(0, 2, 500, 500, 2), 0, "inter-chromosomal"},
      {"opposite strands 100000 apart", candidate_of(0, 1, 1000, 101000, 2), 0, "fold-back"},
      {"opposite strands 100001 apart", candidate_of(0, 1, 1000, 101001, 2), 0, "intra-chromosomal"},
      {"fold-back with enough reads", candidate_of(0, 1, 1000, 101000, 5), 0, "intra-chromosomal"},
      {"fold-back gap 1000", candidate_of(0, 1, 1000, 101000, 2), 1000, "fold-back"},
      {"fold-back gap 1001", candidate_of(0, 1, 1000, 101000, 2), 1001, "intra-chromosomal"},
      {"one boundary: reads do not help", one_boundary, 0, "fold-back"},
      {"read-through past no coding gene", candidate_of(0, 0, 100, 1500, 2), 0, "read-through"},
      {"coding gene wholly between", candidate_of(0, 0, 1000, 5000, 2), 0, "intra-chromosomal"},
      {"coding gene reaching past bp3", candidate_of(0, 0, 1000, 2500, 2), 0, "read-through"},
      {"coding gene starting before bp5", candidate_of(0, 0, 2500, 5000, 2), 0, "read-through"},
      {"out of transcription order", candidate_of(0, 0, 5000, 1000, 2), 0, "intra-chromosomal"},
      {"equal breakpoints", candidate_of(0, 0, 1000, 1000, 2), 0, "intra-chromosomal"},
  };
  for (const Case& c : cases) EXPECT_EQ(fusion_category(c.candidate, table, params, c.gap), c.category) << c.name;
  FusionParams short_reach;
  // The breakpoints 100 and 1500 are 1400 bases apart, one more than this limit, so the pair that
  // was a read-through above no longer is.
  short_reach.readthrough_distance = 1399;
  EXPECT_EQ(fusion_category(candidate_of(0, 0, 100, 1500, 2), table, short_reach, 0), "intra-chromosomal");
}

TEST(FusionLabels, FilterLabelOrder) {
  const FusionGeneTable table = label_table();
  FusionParams params;
  // The label depends on the category already stored in the candidate, so fusion_category has to
  // run and be saved first.
  auto label = [&](FusionCandidate c, const char* category = "inter-chromosomal") {
    c.category = category;
    return fusion_filter_label(c, table, params);
  };
  FusionCandidate near_end = candidate_of(0, 2, 950, 500, 2);
  near_end.exon_boundary_5p = false;
  EXPECT_EQ(label(near_end), "concatemer") << "50 bases from a known 3' end";
  near_end.breakpoint_5p = 949;
  EXPECT_EQ(label(near_end), "low_support") << "51 bases; no boundary at the 5' end needs min_reads + 1";
  near_end.reads = 20;
  near_end.breakpoint_5p = 950;
  near_end.exon_boundary_5p = true;
  EXPECT_EQ(label(near_end), "PASS") << "a boundary is never a concatemer";
  params.pseudogene_partners = false;
  // With one read, a chrMT partner and a pseudogene partner, this candidate matches three labels
  // at once, so the result shows which is tested first.
  EXPECT_EQ(label(candidate_of(3, 4, 50, 5000, 1)), "pseudogene") << "before mitochondrial and low_support";
  params.pseudogene_partners = true;
  EXPECT_EQ(label(candidate_of(3, 4, 50, 5000, 1)), "mitochondrial");
  // One read would also be low_support, so the read-through label is tested before the read count.
  EXPECT_EQ(label(candidate_of(0, 0, 100, 1500, 1), "read-through"), "read-through");
  EXPECT_EQ(label(candidate_of(0, 2, 500, 500, 1)), "low_support");
  EXPECT_EQ(label(candidate_of(0, 2, 500, 500, 10)), "background") << "10 / 1010 < 0.01";
  // One more read gives 11 / 1011, about 0.0109, which is above the limit of 0.01.
  EXPECT_EQ(label(candidate_of(0, 2, 500, 500, 11)), "PASS");
  // An extra partner's total is the largest u64: summed in double, never wrapped.
  EXPECT_EQ(label(candidate_of(5, 5, 500, 500, 20)), "background");
  FusionGeneTable empty_counts = label_table();
  empty_counts.read_counts.assign(6, 0);
  FusionCandidate none = candidate_of(0, 2, 500, 500, 0);
  // With a minimum of 0 a candidate without reads gets past low_support and reaches the division
  // with nothing on either side.
  params.min_reads = 0;
  EXPECT_EQ(fusion_filter_label(none, empty_counts, params), "PASS") << "0 / 0 is not below min_fraction";
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

FusionCandidate listed(uint64_t reads, const char* filter, size_t isoforms) {
  FusionCandidate c;
  c.partner_5p = 0;
  c.partner_3p = 1;
  c.breakpoint_5p = 1000;
  c.breakpoint_3p = 2000;
  c.reads = reads;
  c.filter = filter;
  c.category = "inter-chromosomal";
  // All reads belong to dataset b, so the column for dataset a must be filled with 0 rather than
  // left out.
  c.reads_by_dataset["b"] = reads;
  c.example_reads = {"r1"};
  c.isoforms.resize(isoforms);
  return c;
}

TEST(FusionReports, NumbersWithGapsAndIsoformIdentifiers) {
  FusionCallResult result;
  result.partner_keys = {"G1\tA\tchr1\t+\t1\t5000", "G2\tB\tchr2\t-\t1\t5000"};
  result.datasets = {"a", "b"};
  result.candidates = {listed(5, "PASS", 2), listed(1, "PASS", 1), listed(3, "in_multi_segment", 1),
                       listed(4, "low_support", 0)};
  MultiSegmentFusion multi;
  multi.isoforms.resize(2);
  result.multi_segment_fusions.push_back(multi);
  // One counter runs over the candidates and then the multi-segment fusions. The second candidate
  // has 1 read, below the minimum of 2, and uses up no number: the identifiers go 1, 2, then 3,
  // then 4 and 5.
  number_fusion_isoforms(result.candidates, result.multi_segment_fusions, 2);
  EXPECT_EQ(result.candidates[0].isoforms[0].isoform_id, "QUILVAF000000001");
  EXPECT_EQ(result.candidates[0].isoforms[1].isoform_id, "QUILVAF000000002");
  EXPECT_EQ(result.candidates[1].isoforms[0].isoform_id, "") << "below min_reads";
  EXPECT_EQ(result.candidates[2].isoforms[0].isoform_id, "QUILVAF000000003");
  EXPECT_EQ(result.multi_segment_fusions[0].isoforms[1].isoform_id, "QUILVAF000000005");

  result.multi_segment_fusions.clear();
  TempDir dir;
  ReplacingFiles staged;
  // Rows keep the number of their place in the candidate list. The second one is left out for too
  // few reads, so F000002 is missing and the next row is still F000003.
  Result<uint64_t> passing = write_two_part_reports(dir.file("out"), 2, result, staged);
  ASSERT_TRUE(passing.ok());
  // The staged files have to be committed before they are read back under their final names.
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_EQ(passing.value(), 1u) << "in_multi_segment gets a BEDPE line but is not counted";
  Result<std::string> tsv = read_whole_file(dir.file("out_quilvane_fusions.tsv"));
  ASSERT_TRUE(tsv.ok());
  const std::string& text = tsv.value();
  EXPECT_NE(text.find("\treads\treads_a\treads_b\tfilter\t"), std::string::npos);
  // The numbers after the category are the total, then one count for each dataset in the order of
  // result.datasets: 5, 0 for a and 5 for b.
  EXPECT_NE(text.find("F000001\tG1\tA\tchr1\t+\t1000\tfalse\tG2\tB\tchr2\t-\t2000\tfalse\tinter-chromosomal\t5\t0\t5\t"
                      "PASS\tr1\t2\tQUILVAF000000001\t0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("F000002"), std::string::npos);
  EXPECT_NE(text.find("F000003\t"), std::string::npos);
  EXPECT_NE(text.find("low_support\tr1\t0\t\t0\n"), std::string::npos) << "no isoform: an empty top_isoform";
  Result<std::string> bedpe = read_whole_file(dir.file("out_quilvane_fusions.bedpe"));
  ASSERT_TRUE(bedpe.ok());
  // BEDPE positions are zero-based with an open end, so breakpoint 1000 becomes 999-1000. The
  // low_support candidate has a TSV row but no line here.
  EXPECT_EQ(bedpe.value(), "chr1\t999\t1000\tchr2\t1999\t2000\tF000001_A--B\t5\t+\t-\n"
                           "chr1\t999\t1000\tchr2\t1999\t2000\tF000003_A--B\t3\t+\t-\n");
  ReplacingFiles missing;
  // The output directory does not exist, and the writer reports this as an error instead of
  // creating it.
  EXPECT_FALSE(write_two_part_reports(dir.file("missing/out"), 2, result, missing).ok());
}

}  // namespace
}  // namespace quilvane
