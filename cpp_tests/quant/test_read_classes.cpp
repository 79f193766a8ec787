// Candidate models, read classes and the fits of a class.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "hyper_fixture.h"
#include "quant/hyper_core.h"

namespace {

using namespace quilvane;
using hyper_fixture::chains_of;
using hyper_fixture::RunDb;

// Plus model 1: exons 1000-1200, 2000-2200, 3000-3200, 4000-4300 (904 bp).
// Minus model 2: exons 8300-8000, 7200-7000, 6300-6000 (803 bp).
// Model 3: exons 1000-1200, 1204-1205, 1209-1300: two introns start within
// ten bases of each other, so one read intron meets the model twice.
const std::vector<int64_t> kPlusChain = {1000, 1200, 2000, 2200, 3000, 3200, 4000, 4300};
// Both chains are listed from the 5' end to the 3' end, so the coordinates of a minus model fall.
// Exon ends are inclusive: 8300 to 8000 is 301 bases, and 301 + 201 + 301 gives the 803.
const std::vector<int64_t> kMinusChain = {8300, 8000, 7200, 7000, 6300, 6000};

// Fits without alternative ends. A failed fit is reported by EXPECT, which does not stop the
// function, since it has to return a value.
ReadHypergraph hypergraph_of(RunDb& run, const ReadChains& chains, const FitParams& params = {}) {
  auto built = fit_read_classes(run.db, chains, {}, params);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// One read class given directly by its strand, introns and two ends, with the fits expected for
// it. A fit lists the model, the offset at the 5' end, the offset at the 3' end and the largest
// boundary shift. An empty list means that no model fits.
struct FitCase {
  const char* name;
  bool plus;
  std::vector<Intron> introns;
  int64_t five;
  int64_t three;
  std::vector<ClassFit> fits;  // model given as transcript id
};

TEST(ReadClasses, FitClassCases) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, false, kMinusChain);
  run.model(3, true, {1000, 1200, 1204, 1205, 1209, 1300}, "chr2");
  // A model without reads is no candidate, so each gets one read. Where these reads lie does not
  // matter here, since the cases below call fit_class with their own ends.
  for (int64_t id : {1, 2, 3}) run.read(id, true, 0, 0);
  ReadHypergraph hypergraph = hypergraph_of(run, chains_of({}, {}));
  ASSERT_EQ(hypergraph.models.size(), 3u);

  const std::vector<Intron> all = {{1200, 2000}, {2200, 3000}, {3200, 4000}};
  // Offsets count spliced bases from the model's ends and are negative beyond them. A start at
  // 1980 lies 20 before the second exon, which begins at offset 201, so off5 is 181. An end at
  // 2220 lies 20 past the second exon, with 201 + 301 bases still to come, so off3 is 482. The
  // minus read from 6250 to 6050 has 301 + 201 bases before its exon and 50 within it, which gives
  // 552, and 50 bases left.
  const FitCase cases[] = {
      {"whole chain", true, all, 1000, 4300, {{1, 0, 0, 0}}},
      {"boundaries 10 off", true, {{1210, 1990}, {2200, 3000}, {3200, 4000}}, 1000, 4300, {{1, 0, 0, 10}}},
      {"first boundary 11 off", true, {{1211, 2000}, {2200, 3000}, {3200, 4000}}, 1000, 4300, {}},
      {"second boundary 11 off", true, {{1200, 2011}, {2200, 3000}, {3200, 4000}}, 1000, 4300, {}},
      {"100 upstream of the model", true, all, 900, 4300, {{1, -100, 0, 0}}},
      {"101 upstream of the model", true, all, 899, 4300, {}},
      {"100 downstream of the model", true, all, 1000, 4400, {{1, 0, -100, 0}}},
      {"20 past an inner exon", true, {{2200, 3000}, {3200, 4000}}, 1980, 4300, {{1, 181, 0, 0}}},
      {"21 past an inner exon", true, {{2200, 3000}, {3200, 4000}}, 1979, 4300, {}},
      {"20 past an inner 3' boundary", true, {{1200, 2000}}, 1000, 2220, {{1, 0, 482, 0}}},
      {"5' end inside the intron", true, all, 1201, 4300, {}},
      {"more introns than the model", true, {{2200, 3000}, {3200, 4000}, {4300, 5000}}, 2000, 5100, {}},
      {"other strand", false, all, 1000, 4300, {}},
      {"minus whole chain", false, {{8000, 7200}, {7000, 6300}}, 8300, 6000, {{2, 0, 0, 0}}},
      {"minus 100 beyond both ends", false, {{8000, 7200}, {7000, 6300}}, 8400, 5900, {{2, -100, -100, 0}}},
      {"minus 101 beyond the 5' end", false, {{8000, 7200}, {7000, 6300}}, 8401, 6000, {}},
      {"unspliced inside an exon", true, {}, 1050, 1150, {{1, 50, 753, 0}}},
      {"unspliced inside an intron", true, {}, 1300, 1900, {}},
      {"unspliced minus in the last exon", false, {}, 6250, 6050, {{2, 552, 50, 0}}},
      {"unspliced 21 past an inner exon", true, {}, 2000, 2221, {}},
  };
  for (const FitCase& c : cases) {
    std::vector<ClassFit> fits = fit_class(hypergraph, "chr1", c.plus, c.introns, c.five, c.three);
    // A fit names its model by index into the hypergraph's models. Turning it into the transcript
    // id keeps the expected values free of the order of the models.
    for (ClassFit& fit : fits) fit.model = static_cast<uint32_t>(hypergraph.models[fit.model].transcript_id);
    EXPECT_EQ(fits, c.fits) << c.name;
  }

  // Two entries for model 3: shifts 4 then 1 keep the second; 3 and 3 the first.
  const std::vector<ClassFit> better = fit_class(hypergraph, "chr2", true, {{{1204, 1208}}}, 1190, 1220);
  // Model 3 has the introns 1200-1204 and 1205-1209. The read intron 1204-1208 is 4 off the first
  // and 1 off the second, yet the model may appear just once in the result.
  ASSERT_EQ(better.size(), 1u);
  EXPECT_EQ(better[0].shift, 1);
  // The second exon starts at 1204, at offset 201, and the read starts 14 bases before it at 1190.
  EXPECT_EQ(better[0].off5, 201 - 14);  // placed on the second exon
  // The intron 1203-1206 is off by 3 and 2 against the first model intron and by 2 and 3 against
  // the second. The larger of each pair is 3, so the shifts tie. With the first exon kept, the
  // offset is 1190 - 1000 = 190.
  const std::vector<ClassFit> equal = fit_class(hypergraph, "chr2", true, {{{1203, 1206}}}, 1190, 1220);
  ASSERT_EQ(equal.size(), 1u);
  EXPECT_EQ(equal[0].shift, 3);
  EXPECT_EQ(equal[0].off5, 190);  // placed on the first exon
  EXPECT_TRUE(fit_class(hypergraph, "chrX", true, all, 1000, 4300).empty());
}

TEST(ReadClasses, CandidatesAndClasses) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, true, {5000, 5100});                  // no read
  run.model(3, true, {5000, 5100});                  // start edge unknown (below)
  run.model(4, true, {});                            // no chain
  run.model(5, true, {5000, 5100, 5200});            // odd chain
  run.db.edges[2].edge_id = 99;
  // The starts probe the edges of the position bins used to group reads: 39 and 40 fall into
  // different bins of 20, while 100 and 101 share one. The last three reads have equal ends but
  // different models.
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> reads = {
      // (model, start, end)
      {1, 39, 4300}, {1, 40, 4300}, {1, -1, 4300}, {1, 100, 4300}, {1, 101, 4300},
      {3, 5000, 5100}, {4, 5000, 5100}, {5, 5000, 5100},
  };
  for (const auto& [model, start, end] : reads) run.read(model, true, start, end);
  // Reads 3 and 4, which start at 100 and 101, both get a tail, so they still agree in everything
  // that separates classes. Their class therefore has weight 2 and a mean start of 100.5.
  run.db.observed_reads[3].set_number(PostObservedRead::kPolyaSoftclip, 11);
  run.db.observed_reads[4].set_number(PostObservedRead::kPolyaSoftclip, 11);
  // This read and the next differ in nothing but the tail evidence: a soft clip of 10 is too short
  // to count, a poly(A) length of 11 is enough. They land in classes 5 and 6, so the tail is part
  // of what defines a class.
  run.read(1, true, 1000, 4300).set_number(PostObservedRead::kPolyaSoftclip, 10);
  run.read(1, true, 1000, 4300).set_number(PostObservedRead::kPolyaLength, 11);
  run.read(1, true, 1000, 1150).set_flag(PostObservedRead::kCapSignature, true);
  // The chains cover the first ten reads only: the last one counts as unspliced.
  const ReadChains chains = chains_of({{{1200, 2000}, {2200, 3000}, {3200, 4000}}}, std::vector<uint32_t>(10, 1));
  ReadHypergraph hypergraph = hypergraph_of(run, chains);

  // Models 3, 4 and 5 have a read each but are dropped for their edges or chain, and model 2 is
  // dropped for want of reads. Model 1 counts 5 + 2 + 1 = 8 reads.
  ASSERT_EQ(hypergraph.models.size(), 1u);
  EXPECT_EQ(hypergraph.models[0].transcript_id, 1);
  EXPECT_EQ(hypergraph.models[0].reads, 8u);
  EXPECT_EQ(hypergraph.models[0].length, 904);

  // Reads 5 to 7 share class 4 although they were assigned to three different models: the assigned
  // transcript plays no part in the grouping. Class numbers follow the order in which the reads
  // first need them.
  const std::vector<uint32_t> expected_class = {0, 1, 2, 3, 3, 4, 4, 4, 5, 6, 7};
  EXPECT_EQ(hypergraph.class_of_read, expected_class);
  ASSERT_EQ(hypergraph.classes.size(), 8u);
  EXPECT_EQ(hypergraph.classes[0].five, 39);
  EXPECT_EQ(hypergraph.classes[1].five, 40);
  EXPECT_EQ(hypergraph.classes[2].five, -1);
  EXPECT_EQ(hypergraph.classes[3].five, 101) << "100.5 rounds away from zero";
  EXPECT_EQ(hypergraph.classes[3].weight, 2.0);
  EXPECT_TRUE(hypergraph.classes[3].tail);
  EXPECT_FALSE(hypergraph.classes[5].tail) << "a soft clip of 10 is no tail";
  EXPECT_TRUE(hypergraph.classes[6].tail) << "a poly(A) length of 11";
  EXPECT_TRUE(hypergraph.classes[7].cap);
  EXPECT_EQ(hypergraph.classes[7].chain, 0u) << "beyond the read chains";
  EXPECT_EQ(hypergraph.classes[4].chain, 1u);
  // There is one offset more than there are classes, so the fits of class k lie between entries k
  // and k + 1, for the last class too.
  EXPECT_EQ(hypergraph.fit_offsets.size(), 9u);
  // Classes 0-2 start more than 100 bases upstream; class 3 and on fit.
  EXPECT_EQ(hypergraph.class_fits(0).size(), 0u);
  EXPECT_EQ(hypergraph.class_fits(3).size(), 0u);
  EXPECT_EQ(hypergraph.class_fits(5).size(), 1u);
  EXPECT_EQ(hypergraph.class_fits(7).size(), 1u) << "unspliced, inside the first exon";
}

TEST(ReadClasses, EmptyRunAndLimits) {
  RunDb run;
  run.model(1, true, kPlusChain);
  ReadHypergraph empty = hypergraph_of(run, chains_of({}, {}));
  EXPECT_TRUE(empty.models.empty());
  EXPECT_TRUE(empty.classes.empty());
  // Even with no classes the closing offset is present.
  EXPECT_EQ(empty.fit_offsets, std::vector<uint32_t>{0});

  const std::vector<uint32_t> counts = {2, 0, 3};
  auto offsets = fit_offsets_from_counts(counts);
  ASSERT_TRUE(offsets.ok());
  // Running sums of the counts 2, 0 and 3. The repeated 2 marks the middle class as having no
  // fits.
  EXPECT_EQ(offsets.value(), (std::vector<uint32_t>{0, 2, 2, 5}));
  // The total of 5 passes the given limit of 4, which is reported as an error instead of being cut
  // off.
  auto beyond = fit_offsets_from_counts(counts, 4);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::DatabaseIntegrity);
  const std::vector<uint32_t> huge = {UINT32_MAX, 1};
  EXPECT_FALSE(fit_offsets_from_counts(huge).ok()) << "2^32 fits would wrap the offsets";
}

TEST(ReadClasses, EndOverridesAndAlternativeEnds) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, false, kMinusChain);
  run.read(1, true, 1000, 4300);
  run.read(2, false, 8300, 6000);
  // The record moves the model's start from 1000 to 950 and has no value for the end, which stays
  // at 4300. The first exon grows by 50 bases and the length from 904 to 954.
  run.db.split_records[1] = SplitRecord{950, std::nullopt};
  AlternativeEndMap ends;
  ends[1] = AlternativeEnds{true, 1100, true, 4200};
  ends[2] = AlternativeEnds{true, 8500, false, 0};  // 200 upstream: kept with a negative offset
  FitParams params;
  params.use_alternative_ends = true;
  auto built = fit_read_classes(run.db, chains_of({}, {0, 0}), ends, params);
  ASSERT_TRUE(built.ok());
  const ReadHypergraph& hypergraph = built.value();
  ASSERT_EQ(hypergraph.models.size(), 2u);
  EXPECT_EQ(hypergraph.models[0].exons.front().first, 950);
  EXPECT_EQ(hypergraph.models[0].length, 954);
  // Sites are measured inward from the model's ends after the split record has been applied: 1100
  // - 950 = 150 at the start and 4300 - 4200 = 100 at the end.
  EXPECT_EQ(hypergraph.models[0].five_site, 150);
  EXPECT_EQ(hypergraph.models[0].three_site, 100);
  EXPECT_EQ(hypergraph.models[1].five_site, -200);
  EXPECT_FALSE(hypergraph.models[1].three_site.has_value());
  EXPECT_TRUE(hypergraph.models[1].use_alternative_ends);

  // The first exon ends at 1200, so 1300 falls into the intron. The model itself stays and just
  // loses its site.
  ends[1] = AlternativeEnds{true, 1300, false, 0};  // beyond the first exon: dropped
  auto beyond = fit_read_classes(run.db, chains_of({}, {0, 0}), ends, params);
  ASSERT_TRUE(beyond.ok());
  EXPECT_FALSE(beyond.value().models[0].five_site.has_value());
}

// The ends set on a hypergraph fitted without them give the models, classes
// and fits of fitting with them, and leave nothing behind: a second map
// that names fewer models sees none of the first one's sites.
TEST(ReadClasses, AlternativeEndsSetOnFittedModels) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, false, kMinusChain);
  run.read(1, true, 1000, 4300);
  run.read(1, true, 4050, 4250);
  run.read(2, false, 8300, 6000);
  const ReadChains chains = chains_of({{{1200, 2000}, {2200, 3000}, {3200, 4000}}}, {1, 0, 0});
  AlternativeEndMap first;
  first[1] = AlternativeEnds{true, 1100, true, 4200};
  first[2] = AlternativeEnds{true, 8500, false, 0};
  AlternativeEndMap second;
  second[2] = AlternativeEnds{false, 0, true, 6100};
  FitParams plain;
  ReadHypergraph fitted = hypergraph_of(run, chains, plain);
  // Picks out the fields that alternative ends change, together with the id, so that two
  // hypergraphs can be compared model by model.
  const auto models_of = [](const ReadHypergraph& h) {
    std::vector<std::tuple<int64_t, bool, std::optional<int32_t>, std::optional<int32_t>>> out;
    for (const CandidateModel& m : h.models)
      out.emplace_back(m.transcript_id, m.use_alternative_ends, m.five_site, m.three_site);
    return out;
  };
  const auto unset = models_of(fitted);
  // Without this check the comparison of the fits below would also pass on two empty lists.
  ASSERT_FALSE(fitted.fits.empty());
  // Both rounds use the same fitted hypergraph, so a site left over from the first map would show
  // up in the second, which does not name model 1.
  for (const AlternativeEndMap* ends : {&first, &second}) {
    FitParams with = plain;
    with.use_alternative_ends = true;
    auto direct = fit_read_classes(run.db, chains, *ends, with);
    ASSERT_TRUE(direct.ok());
    {
      // The ends are in force for the life of this object. It changes the hypergraph it is given
      // and puts the old state back on destruction, which is why it sits in a block of its own and
      // the checks for the restored state come after the block.
      const AlternativeEndsSet set(fitted, *ends);
      EXPECT_EQ(models_of(fitted), models_of(direct.value()));
      EXPECT_TRUE(fitted.params.use_alternative_ends);
      EXPECT_EQ(fitted.fits, direct.value().fits);
      EXPECT_EQ(fitted.fit_offsets, direct.value().fit_offsets);
      EXPECT_EQ(fitted.class_of_read, direct.value().class_of_read);
    }
    EXPECT_EQ(models_of(fitted), unset);
    EXPECT_FALSE(fitted.params.use_alternative_ends);
  }
}

}  // namespace

namespace {

// Classes of reads spread over several blocks of the class pass: numbered
// in first-occurrence order over the whole read list, sums over every block,
// chromosomes numbered as the reads first name them (after the models').
TEST(ReadClasses, ClassesAcrossBlocksFollowReadOrder) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, false, kMinusChain, "chr3");
  const std::vector<std::string> chromosomes = {"chr1", "chr3", "chr9", "chrUn"};
  std::vector<uint32_t> read_chain;
  uint64_t state = 12345;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  const size_t n = 300000;  // several blocks
  for (size_t j = 0; j < n; ++j) {
    // A chromosome first named late in the list, and a few reads without one.
    const std::string& chromosome = chromosomes[j < 200000 ? next(2) : next(4)];
    // Starts run from 1000 to 1399, which is 20 bins, and an end lies 3000 further, so its bin is
    // 150 higher. With two strands, three chain ids and five chromosome values, counting the
    // missing one, there are at most 600 classes. Each one can thus collect reads from many
    // blocks.
    const bool plus = next(2) == 0;
    const int64_t start = 1000 + static_cast<int64_t>(next(400));
    PostObservedRead& read = run.read(1, plus, start, start + 3000, chromosome);
    if (next(1000) == 0) read.chromosome = kNoText;
    read_chain.push_back(static_cast<uint32_t>(next(3)));
  }
  const ReadChains chains = chains_of({{{1200, 2000}}, {{2200, 3000}}}, read_chain);
  ReadHypergraph hypergraph = hypergraph_of(run, chains);

  // The single pass the blocks must agree with.
  std::map<std::tuple<std::string, uint32_t, int64_t, int64_t, bool>, uint32_t> ids;
  std::vector<std::pair<int64_t, int64_t>> sums;
  std::vector<double> weights;
  std::vector<std::string> order = {"chr1"};  // model 2 has no read, so chr3 comes from the reads
  for (size_t j = 0; j < n; ++j) {
    const PostObservedRead& read = run.db.observed_reads[j];
    // A read without a chromosome yields an empty text here. It is entered in the order like a
    // name of its own, so such reads form their own classes.
    const std::string chromosome(run.db.text(read.chromosome));
    if (std::find(order.begin(), order.end(), chromosome) == order.end()) order.push_back(chromosome);
    // Positions are divided by 20 as integers, so reads from 1000 to 1019 share a bin. The map
    // hands out ids in the order of first use, which is the numbering the parallel blocks have to
    // reproduce.
    const auto key = std::make_tuple(chromosome, read_chain[j], read.start_pos / 20, read.end_pos / 20,
                                     run.db.text(read.strand) == "+");
    auto [it, added] = ids.emplace(key, static_cast<uint32_t>(ids.size()));
    if (added) {
      sums.emplace_back(0, 0);
      weights.push_back(0.0);
    }
    ASSERT_EQ(hypergraph.class_of_read[j], it->second) << j;
    sums[it->second].first += read.start_pos;
    sums[it->second].second += read.end_pos;
    weights[it->second] += 1.0;
  }
  ASSERT_EQ(hypergraph.classes.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const ReadClass& c = hypergraph.classes[k];
    EXPECT_EQ(c.weight, weights[k]);
    // Positions are summed as integers and divided once at the end. The mean therefore does not
    // depend on how the reads were split into blocks.
    EXPECT_EQ(c.five, std::llround(static_cast<double>(sums[k].first) / weights[k]));
    EXPECT_EQ(c.three, std::llround(static_cast<double>(sums[k].second) / weights[k]));
  }
  EXPECT_EQ(hypergraph.index.chromosomes, order);
}

}  // namespace
