// The filter's pure helpers: junction lists, the stacked-start detector, the
// nearest reported model, the start spike and the derived thresholds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filter/post_filter.h"

namespace {

using namespace quilvane;

TEST(PostFilter, JunctionListKeepsWholeSignedIntegers) {
  // Empty and non-numeric pieces are dropped one by one, and the good numbers around them keep
  // their order.
  EXPECT_EQ(parse_junction_list(std::string("12,,x,-7")), (std::vector<int64_t>{12, -7}));
  // A single leading sign is accepted, so "+5" gives 5 and "-0" gives 0. A trailing space, a
  // double sign or a trailing letter rejects the piece, as does the last number, which is one
  // above the int64_t maximum.
  EXPECT_EQ(parse_junction_list(std::string("+5,1 ,+-3,9x,-0,9223372036854775808")), (std::vector<int64_t>{5, 0}));
  EXPECT_TRUE(parse_junction_list(std::nullopt).empty());
  EXPECT_TRUE(parse_junction_list(std::string()).empty());
}

// A database of one gene: model 1 with path [20] (the candidate), model 2 with
// [10, 11, 20] and the annotated model 3 with [10, 11, 20, 30] whose start
// vertex is at `annotated_start`.
struct SupportDb {
  PostDB db;
  // Derived from the jn_path texts in the constructor, so a test that edits a path must build it
  // again before asking for support.
  IntMap<std::vector<int64_t>> paths;
  // Indices into db.observed_reads, not read ids.
  std::vector<uint32_t> reads;

  // Only the annotated model's vertex, 77, gets a position; the other two models use vertex 0,
  // which has none.
  explicit SupportDb(int64_t annotated_start = 0) {
    const std::tuple<int64_t, const char*, int64_t> rows[] = {{1, "20", 0}, {2, "10,11,20", 0}, {3, "10,11,20,30", 77}};
    for (const auto& [id, path, vertex] : rows) {
      PostTranscript t;
      t.transcript_id = id;
      t.gene_id = 9;
      t.jn_path = path;
      t.start_vertex = vertex;
      t.n_exons = 3;
      db.transcripts.push_back(t);
    }
    db.dicts.known_tx.insert(3);
    db.location_positions[77] = annotated_start;
    paths = build_model_junctions(db);
  }

  // An unphased read lacks the support flag and both end sites, but still belongs to the model and
  // so counts toward its total reads.
  void add(int64_t model, int64_t start, bool phased = true) {
    PostObservedRead read;
    read.transcript_id = model;
    read.gene_id = 9;
    read.n_exons = 2;
    read.start_pos = start;
    if (phased) {
      read.set_flag(PostObservedRead::kClusterSupported, true);
      read.set_number(PostObservedRead::kTssSite, start);
      read.set_number(PostObservedRead::kPolyaSite, start + 900);
    }
    // The index is taken before the push, while the size still equals the position the new read
    // will get.
    reads.push_back(static_cast<uint32_t>(db.observed_reads.size()));
    db.observed_reads.push_back(read);
  }

  // Asks only whether model 1 is among the supported ones, with a start window of 10.
  bool supported(bool allow_ism = false, int64_t ism_min_distance = 0) const {
    return count_novel_support(db, reads, false, allow_ism, 10, 1, ism_min_distance, paths, paths).contains(1);
  }
};

TEST(PostFilter, NovelSupportNeedsStackedStarts) {
  struct Case {
    std::vector<int64_t> phased;
    size_t unphased;
    bool supported;
  };
  // Support takes at least five phased reads here, and a large enough share of all reads starting
  // within one window. In the second case 100 to 110 holds four of five, enough; in the third no
  // window holds more than two.
  const Case cases[] = {
      {{100, 104, 106, 108, 110}, 0, true},
      {{100, 102, 104, 110, 200}, 0, true},
      {{100, 104, 115, 130, 200}, 0, false},
      {{100, 101, 102, 103, 104, 105, 110}, 3, true},  // 7 of 10 in the window
      {{100, 101, 102, 103, 104, 110}, 4, false},      // 6 of 10
      {{100, 100, 100, 100}, 0, false},                // 4 reads never
      {{}, 5, false},                                  // no phased read
  };
  for (const Case& c : cases) {
    SupportDb s;
    for (const int64_t start : c.phased) s.add(1, start);
    // All unphased reads start at 5000, so they would form a perfect stack if they were allowed
    // to. They only enlarge the total, which is why six stacked reads out of ten fail.
    for (size_t i = 0; i < c.unphased; ++i) s.add(1, 5000, false);
    EXPECT_EQ(s.supported(), c.supported) << c.phased.size() << " phased, " << c.unphased << " not";
  }
}

TEST(PostFilter, NovelSupportLongerPathsAndIsmDistance) {
  SupportDb alone;
  for (int i = 0; i < 5; ++i) alone.add(1, 100);
  EXPECT_TRUE(alone.supported());

  // A well-read model of the gene whose path ends with the candidate's.
  SupportDb longer;
  // The candidate has the same five stacked starts that passed alone, so the refusal below comes
  // from model 2's reads.
  for (int i = 0; i < 5; ++i) longer.add(1, 100);
  for (int i = 0; i < 5; ++i) longer.add(2, 300);
  EXPECT_FALSE(longer.supported());
  // The label changes the outcome only together with allow_ism; with both, the longer model no
  // longer blocks the candidate.
  longer.db.dicts.tx_novelty[1] = "ISM";
  EXPECT_FALSE(longer.supported(false)) << "ISM without allow_ism";
  EXPECT_TRUE(longer.supported(true));
  SupportDb four;  // four reads do not make the longer model well read
  for (int i = 0; i < 5; ++i) four.add(1, 100);
  for (int i = 0; i < 4; ++i) four.add(2, 300);
  EXPECT_TRUE(four.supported());

  // The annotated model holding the ISM's path starts 30 or 50 bp from its median start.
  for (const auto& [start, supported] : {std::pair<int64_t, bool>{1030, false}, {1050, true}, {950, true}, {951, false}}) {
    SupportDb ism(start);
    ism.db.dicts.tx_novelty[1] = "ISM";
    // The median start is 1000 and all five starts fit in one window, so only the distance can
    // decide. A distance of exactly 50 passes on either side, as with 950, while 951 is 49 away
    // and fails.
    for (const int64_t s : {995, 998, 1000, 1002, 1004}) ism.add(1, s);
    EXPECT_EQ(ism.supported(true, 50), supported) << start;
    EXPECT_TRUE(ism.supported(true, 0)) << "distance test off";
  }

  // Junctions no annotated model uses.
  SupportDb novel;
  // Edge 99 is on no other model's path. The constructor has already derived the paths from "20",
  // hence the rebuild on the next line.
  novel.db.transcripts[0].jn_path = "20,99";
  novel.paths = build_model_junctions(novel.db);
  for (int i = 0; i < 5; ++i) novel.add(1, 100);
  EXPECT_FALSE(novel.supported());
  // The same reads are accepted once the third argument is true, even with the sixth raised from 1
  // to 5.
  EXPECT_TRUE(count_novel_support(novel.db, novel.reads, true, false, 10, 5, 0, novel.paths, novel.paths).contains(1));
}

TEST(PostFilter, DensestWindow) {
  const std::vector<int64_t> starts{100, 102, 104, 110, 200};
  // Both ends of the window count: 100 to 110 is a width of 10 and holds four starts.
  EXPECT_EQ(densest_window(starts, 10), 4u);
  // Width 0 still holds a start itself, while a negative width holds nothing.
  EXPECT_EQ(densest_window(starts, 0), 1u);
  EXPECT_EQ(densest_window(starts, -1), 0u);
  EXPECT_EQ(densest_window({}, 10), 0u);
  // The gap between these two values does not fit in int64_t, so a plain subtraction would
  // overflow and could make them look close.
  const std::vector<int64_t> extremes{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(densest_window(extremes, 10), 1u);
}

TEST(PostFilter, NearestModelKeyOrder) {
  const std::vector<int64_t> candidate{2, 3};
  const IntSet edges(candidate.begin(), candidate.end());
  const IntMap<uint64_t> totals{{10, 6}, {11, 1}, {12, 9}};
  const std::vector<int64_t> holds{1, 2, 3, 4, 5};  // contains the run, 3 edges differ
  const std::vector<int64_t> close{2, 7};           // 2 edges differ, not containing
  const std::vector<int64_t> same{2, 3};            // no difference, but as long as the candidate
  // Edges 1, 4 and 5 are the three that differ. Reads are stored negated, 6 as -6, so that an
  // ordinary ascending comparison puts the better-read model first.
  const NearestModelKey a = nearest_model_key(candidate, edges, totals, 10, holds);
  const NearestModelKey b = nearest_model_key(candidate, edges, totals, 11, close);
  const NearestModelKey c = nearest_model_key(candidate, edges, totals, 12, same);
  EXPECT_FALSE(a.not_contained);
  EXPECT_EQ(a.junction_difference, 3u);
  EXPECT_EQ(a.negated_reads, -6);
  EXPECT_TRUE(b.not_contained);
  EXPECT_EQ(b.junction_difference, 2u);
  EXPECT_TRUE(c.not_contained);
  EXPECT_EQ(c.junction_difference, 0u);
  // Containment outranks the difference: a wins with three differing edges against none. Between
  // two models that do not contain the run, the smaller difference wins.
  EXPECT_LT(a, c);
  EXPECT_LT(c, b);
  // Equal containment and difference: more reads first, then the smaller id.
  const NearestModelKey d = nearest_model_key(candidate, edges, totals, 12, close);
  const NearestModelKey e = nearest_model_key(candidate, edges, totals, 13, close);
  // The keys hold -9, -1 and 0 reads in turn, so model 12 comes before 11 despite its larger id.
  EXPECT_LT(d, b);
  EXPECT_LT(b, e) << "a model without reads counts 0";
}

TEST(PostFilter, StartSpike) {
  // No values give the default of 2.0, all zeros are held at a floor of 0.5, and 1, 2, 6 give
  // their mean, 9 / 3, rather than the median 2.
  EXPECT_EQ(start_spike_width({}), 2.0);
  const std::vector<double> zeros{0, 0, 0};
  EXPECT_EQ(start_spike_width(zeros), 0.5);
  const std::vector<double> spread{1, 2, 6};
  EXPECT_EQ(start_spike_width(spread), 3.0);

  EXPECT_EQ(start_model_llr({}, 1000, 1150, 2.0), 0.0);
  // Every 5' end at the start: the mixture is all spike, ln(f / u) per read.
  const std::vector<int64_t> stacked(10, 1000);
  // The spike's peak for width 2.0 is 1 / (2 * 2.0), and the flat density is 1 / 301 over the
  // positions 850 to 1150. Each read adds ln(75.25), about 4.32, so ten give about 43.2.
  EXPECT_NEAR(start_model_llr(stacked, 1000, 1150, 2.0), 10 * std::log((1.0 / 4.0) * 301.0), 1e-4);
  // Ends spread over the window leave little to gain.
  std::vector<int64_t> flat;
  // 31 evenly spaced ends, symmetric about 1000; the gain stays under 3 although there are three
  // times as many reads as in the stack.
  for (int64_t x = 850; x <= 1150; x += 10) flat.push_back(x);
  const double llr = start_model_llr(flat, 1000, 1150, 2.0);
  EXPECT_GE(llr, 0.0);
  EXPECT_LT(llr, 3.0);
}

TEST(PostFilter, DerivedThresholds) {
  // The pairs follow n / 2 + 1 in integer division, a strict majority of the datasets, and never
  // fall below 1 even for none.
  const std::pair<int64_t, int64_t> datasets[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {6, 4}};
  for (const auto& [n, needed] : datasets) EXPECT_EQ(end_variant_dataset_count(n), needed) << n;

  // The product is rounded up and held to at least 1: 0.005 * 100 is 0.5 and gives 1, while 0.005
  // * 1001 is 5.005 and gives 6.
  const std::pair<int64_t, int64_t> maxima[] = {{0, 1}, {100, 1}, {1000, 5}, {1001, 6}};
  for (const auto& [g, needed] : maxima) EXPECT_EQ(locus_fraction_threshold(0.005, g), needed) << g;
  // A product beyond int64_t saturates at the maximum instead of being converted, which would be
  // undefined. Infinity times 0 is not a number and falls back to 1.
  EXPECT_EQ(locus_fraction_threshold(1e300, 10), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(locus_fraction_threshold(std::numeric_limits<double>::infinity(), 0), 1);
}

TEST(PostFilter, ReadPredicates) {
  PostObservedRead read;
  EXPECT_FALSE(is_tailed(read));
  // With no tail length recorded, the soft clip alone makes the read tailed.
  read.set_number(PostObservedRead::kPolyaSoftclip, 12);
  EXPECT_TRUE(is_tailed(read));
  read.set_number(PostObservedRead::kPolyaLength, 0);
  EXPECT_FALSE(is_tailed(read)) << "a present length of 0 decides";

  EXPECT_FALSE(is_phased_read(read));
  // The flag and both sites are set together here; internal priming rules a read out only when it
  // is present and true.
  read.set_flag(PostObservedRead::kClusterSupported, true);
  read.set_number(PostObservedRead::kTssSite, 1);
  read.set_number(PostObservedRead::kPolyaSite, 2);
  EXPECT_TRUE(is_phased_read(read)) << "internal priming missing";
  read.set_flag(PostObservedRead::kIsInternalPriming, false);
  EXPECT_TRUE(is_phased_read(read));
  read.set_flag(PostObservedRead::kIsInternalPriming, true);
  EXPECT_FALSE(is_phased_read(read));

  EXPECT_TRUE(is_promoter_feature(std::string_view("intergenic")));
  EXPECT_TRUE(is_promoter_feature(std::string_view("five_prime_utr")));
  EXPECT_FALSE(is_promoter_feature(std::string_view("three_prime_utr")));
  EXPECT_FALSE(is_promoter_feature(std::nullopt));

  TextSet categories;
  EXPECT_FALSE(category_contains(categories, "Genomic"));
  categories.insert("Genomic");
  EXPECT_TRUE(category_contains(categories, "Genomic"));
  EXPECT_FALSE(category_contains(categories, "genomic"));
}

}  // namespace

namespace {

TEST(PostFilter, JunctionCoordsOfListedEdges) {
  PostDB db;
  PostTranscript a;
  a.transcript_id = 1;
  a.chromosome = "chr1";
  a.jn_path = "5,6,7";
  PostTranscript b = a;
  b.transcript_id = 2;
  b.chromosome = "chr2";
  b.jn_path = "5,8";
  db.transcripts = {a, b};
  // Edge 5 is on both transcripts' paths, so its chromosome shows which one was used. Vertex 99
  // has no position, which leaves edge 6 without a complete pair.
  db.edges = {{5, 50, 51, "junction", "-"}, {6, 60, 99, "exon", "+"}, {8, 80, 81, "junction", "Minus"}};
  db.location_positions = {{50, 1000}, {51, 900}, {60, 5}, {80, 1}, {81, 2}};
  FilterRun run;
  build_junction_coords(db, run);
  ASSERT_EQ(run.junction_coords.size(), 2u) << "6 lacks a location, 7 is no edge";
  const JunctionCoord& five = run.junction_coords.at(5);
  EXPECT_EQ(five.chromosome, "chr1") << "the first transcript listing the edge";
  // The coordinates follow the edge's vertex order and are not sorted, so on the minus strand the
  // first may be the larger.
  EXPECT_EQ(five.first, 1000);
  EXPECT_EQ(five.second, 900);
  EXPECT_TRUE(five.minus);
  EXPECT_FALSE(run.junction_coords.at(8).minus) << "only the text \"-\" is minus";
}

}  // namespace
