// The completeness model, the fit likelihood, the class-by-class candidate
// walk and the candidate weight fitting.
#include <gtest/gtest.h>

#include <cstring>

#include "hyper_fixture.h"
#include "quant/hyper_core.h"

namespace {

using namespace quilvane;

// Checks how well read classes fit candidate models, from one fit's likelihood up to the weights
// fitted for whole components. A CompletenessModel is either estimated from classes or filled with
// marked values, and the likelihood, the class walk and the weight fitting all take it as input.
// Graph collects the classes and their fits in flat arrays; a fit names its model by index in
// hypergraph.models, and the counted, reported, excluded and local_index vectors are indexed the
// same way. The last test runs the weight fitting on pools of one and eight workers and demands
// identical bytes.
CandidateModel model_of(int64_t length, bool ends, std::optional<int32_t> five_site = std::nullopt,
                        std::optional<int32_t> three_site = std::nullopt, int64_t transcript_id = 1) {
  CandidateModel model;
  model.length = length;
  model.use_alternative_ends = ends;
  model.five_site = five_site;
  model.three_site = three_site;
  model.transcript_id = transcript_id;
  return model;
}

// p_full of bin b is 0.1 (b + 1); density step k is k + 1, so each value
// names the bin and step it came from.
CompletenessModel marked_model() {
  // A full-length fit reads p_full and a truncated one 1 - p_full, so bin 2 shows up as 0.3 or
  // 0.7, and the step as a whole factor beside it.
  CompletenessModel completeness;
  for (size_t b = 0; b < kLengthBins; ++b) completeness.p_full[b] = 0.1 * static_cast<double>(b + 1);
  for (size_t k = 0; k < kDensityBins; ++k) completeness.density[k] = static_cast<double>(k + 1);
  return completeness;
}

// A full-length fit is worth p_full / 150, a truncated one (1 - p_full) times the density of its
// step. The step is the covered length, model length minus off5 minus off3, in units of 100 bp:
// 1000 - 51 = 949 is step 9, whose marked density is 10, hence 0.7 * 10.
TEST(FitLikelihood, Cases) {
  struct Case {
    const char* name;
    CandidateModel model;
    // Positive lies inside the model, negative upstream of it. With alternative ends on, it is
    // measured from the 5' site if there is one: -70 against a site at -80 is 10 away and full
    // length, -140 is 60 beyond it and overhangs.
    int32_t off5;
    // Positive lies inside the model, negative beyond its end. An end 60 beyond costs the factor
    // 0.02 only when alternative ends are on, while 60 inside costs it either way once the 3' end
    // is judged.
    int32_t off3;
    uint16_t shift;
    // The class walk judges the 3' end for tailed classes only; this flag stands in for the tail
    // here.
    bool check_three;
    double expected;
  };
  const double full_bin2 = 0.3 / 150;
  // Penalties multiply: an overhang, a bad 3' end and a shift cost 0.02 each, and a shift of 2
  // costs no more than a shift of 1. The bin comes from the length left after sites inside the
  // model, 1100 - 200 = 900 giving bin 1, but the covered length starts from the full 1100, so
  // off5 100 leaves 1000 and step 10.
  const Case cases[] = {
      {"off5 50 is full length", model_of(1000, false), 50, 0, 0, false, full_bin2},
      {"off5 51 is truncated", model_of(1000, false), 51, 0, 0, false, 0.7 * 10},
      {"ends off: 80 upstream is full length", model_of(1000, false), -80, 0, 0, false, full_bin2},
      {"ends off: 500 upstream is full length", model_of(1000, false), -500, 0, 0, false, full_bin2},
      {"ends on: 80 upstream overhangs", model_of(1000, true), -80, 0, 0, false, full_bin2 * 0.02},
      {"ends on: 60 upstream overhangs", model_of(1000, true), -60, 0, 0, false, full_bin2 * 0.02},
      {"ends on: 50 upstream is full length", model_of(1000, true), -50, 0, 0, false, full_bin2},
      {"ends on: off5 51 is truncated", model_of(1000, true), 51, 0, 0, false, 0.7 * 10},
      {"site -80: -70 is full length", model_of(1000, true, -80), -70, 0, 0, false, full_bin2},
      {"site -80: -140 overhangs", model_of(1000, true, -80), -140, 0, 0, false, full_bin2 * 0.02},
      {"site -80: 60 is truncated", model_of(1000, true, -80), 60, 0, 0, false, 0.7 * 10},
      {"tailed, 3' end 60 inside", model_of(1000, false), 0, 60, 0, true, full_bin2 * 0.02},
      {"untailed, 3' end 60 inside", model_of(1000, false), 0, 60, 0, false, full_bin2},
      {"ends off: 3' end 60 beyond", model_of(1000, false), 0, -60, 0, true, full_bin2},
      {"ends on: 3' end 60 beyond", model_of(1000, true), 0, -60, 0, true, full_bin2 * 0.02},
      {"ends on: 3' end at the site (bin 1)", model_of(1000, true, std::nullopt, 200), 0, 230, 0, true, 0.2 / 150},
      {"shifted", model_of(1000, false), 0, 0, 1, false, full_bin2 * 0.02},
      {"shifted with a bad 3' end", model_of(1000, false), 0, 60, 2, true, full_bin2 * 0.0004},
      {"overhang, bad 3' end, shifted", model_of(1000, true), -60, 60, 2, true, full_bin2 * 0.02 * 0.02 * 0.02},
      {"length 499 is bin 0", model_of(499, false), 0, 0, 0, false, 0.1 / 150},
      {"length 500 is bin 1", model_of(500, false), 0, 0, 0, false, 0.2 / 150},
      {"length 5999 is bin 6", model_of(5999, false), 0, 0, 0, false, 0.7 / 150},
      {"length 6000 is bin 7", model_of(6000, false), 0, 0, 0, false, 0.8 / 150},
      {"negative effective length is bin 0", model_of(100, false, 150), 0, 0, 0, false, 0.1 / 150},
      {"5' site 200 inside 1100 bp moves to bin 1", model_of(1100, false, 200), 0, 0, 0, false, 0.2 / 150},
      {"5' site outside does not shorten", model_of(1100, false, -200), 0, 0, 0, false, 0.3 / 150},
      {"covered 25,000 is step 199", model_of(30000, false), 5000, 0, 0, false, 0.2 * 200},
      {"covered below 0 is step 0", model_of(1000, false), 900, 200, 0, false, 0.7 * 1},
      {"truncated uses the full length", model_of(1100, false, 200), 100, 0, 0, false, 0.8 * 11},
  };
  const CompletenessModel completeness = marked_model();
  for (const Case& c : cases) {
    const std::vector<CandidateModel> models = {c.model};
    // The index is 0 because each case has a model list of its own with a single entry.
    const ClassFit fit{0, c.off5, c.off3, c.shift};
    // Expected values run from about 1.6e-8 to 40, so the tolerance has a fixed part for the small
    // ones and a part that grows with the large ones.
    EXPECT_NEAR(fit_likelihood(completeness, models, c.check_three, fit), c.expected, 1e-12 * (1 + c.expected))
        << c.name;
  }
}

// A hypergraph of hand-made classes and fits over the given models.
struct Graph {
  ReadHypergraph hypergraph;
  ReadChains chains = hyper_fixture::chains_of({{{1, 2}}}, {});

  // Classes are numbered in the order they are added, and the tests refer to them by that number.
  void add_class(bool spliced, bool tail, double weight, std::vector<ClassFit> fits) {
    ReadClass read_class;
    // Chain 1 is the single chain given to chains_of above; 0 stands for no chain, which makes the
    // class unspliced.
    read_class.chain = spliced ? 1 : 0;
    read_class.tail = tail;
    read_class.weight = weight;
    hypergraph.classes.push_back(read_class);
    hypergraph.fits.insert(hypergraph.fits.end(), fits.begin(), fits.end());
    // Must follow the insertion: the offset pushed is the end of this class's fits, which is also
    // where the next class's fits begin.
    hypergraph.fit_offsets.push_back(static_cast<uint32_t>(hypergraph.fits.size()));
  }
};

TEST(Completeness, Estimate) {
  Graph graph;
  graph.hypergraph.models = {model_of(2000, false), model_of(200, false), model_of(7000, false)};
  // The 7,000 bp model is left uncounted, so fits to it must teach the estimate nothing.
  const std::vector<uint8_t> counted = {1, 1, 0};
  {
    const CompletenessModel empty = estimate_completeness(graph.hypergraph, graph.chains, counted);
    for (double p : empty.p_full) EXPECT_EQ(p, 0.5);
    // With no evidence each of the 200 steps holds one pseudo-count and is 100 bp wide: 1 / 200 /
    // 100 = 0.00005.
    for (double d : empty.density) EXPECT_DOUBLE_EQ(d, 0.00005);
  }
  // Ignored: shifted, uncounted, unspliced, untailed, a bad 3' end.
  graph.add_class(true, true, 5, {{0, 700, 20, 1}, {2, 700, 20, 0}});
  graph.add_class(false, true, 5, {{0, 700, 20, 0}});
  graph.add_class(true, false, 5, {{0, 700, 20, 0}});
  graph.add_class(true, true, 5, {{0, 700, 51, 0}});
  {
    // An offset of 700 means truncated, so a class taken up by mistake would pull p_full of bin 4
    // (bin 7 for the uncounted model) below 0.5 and raise a density step.
    const CompletenessModel ignored = estimate_completeness(graph.hypergraph, graph.chains, counted);
    for (double p : ignored.p_full) EXPECT_EQ(p, 0.5);
    for (double d : ignored.density) EXPECT_DOUBLE_EQ(d, 0.00005);
  }
  // Bin 4 (2,000 bp): a truncated class covering 1,280 bp (step 12) and one
  // crossing its ends (step 0); bin 7: one covering 30,000 bp (step 199);
  // bin 0 (200 bp): full length only.
  graph.hypergraph.models.push_back(model_of(40000, false));
  // The model just added has index 3 and needs a flag of its own.
  const std::vector<uint8_t> counted4 = {1, 1, 0, 1};
  // One class can teach two bins: 2000 - 700 - 20 = 1280 is truncated on model 0, while 10 inside
  // model 1 is full length. The weight 3 is not split between the fits, as step 12 receives all of
  // it.
  graph.add_class(true, true, 3, {{0, 700, 20, 0}, {1, 10, 0, 0}});
  graph.add_class(true, true, 1, {{3, 10000, 0, 0}});
  // The 3' offset of 50 is still accepted, where 51 was refused above. The covered length 2000 -
  // 1990 - 50 = -40 is clamped to step 0.
  graph.add_class(true, true, 1, {{0, 1990, 50, 0}});
  const CompletenessModel model = estimate_completeness(graph.hypergraph, graph.chains, counted4);
  // The observed shares are 1 for bin 0 and 0 for bins 4 and 7; they are held within 0.02 and
  // 0.98, so neither outcome becomes impossible.
  EXPECT_EQ(model.p_full[0], 0.98);
  EXPECT_EQ(model.p_full[4], 0.02);
  EXPECT_EQ(model.p_full[7], 0.02);
  // One pseudo-count for each of the 200 steps plus the truncated weights 3, 1 and 1. Full-length
  // fits add nothing to the density.
  const double sum = 200 + 3 + 1 + 1;
  EXPECT_DOUBLE_EQ(model.density[12], 4.0 / sum / 100);
  EXPECT_DOUBLE_EQ(model.density[0], 2.0 / sum / 100);
  EXPECT_DOUBLE_EQ(model.density[199], 2.0 / sum / 100);
  EXPECT_DOUBLE_EQ(model.density[5], 1.0 / sum / 100);
  for (size_t b : {1, 2, 3, 5, 6}) EXPECT_EQ(model.p_full[b], 0.5) << b;
}

TEST(Completeness, AllTruncatedAndEndAware) {
  Graph graph;
  graph.hypergraph.models = {model_of(2000, true, -80)};
  const std::vector<uint8_t> counted = {1};
  // Truncated at 60; an overhang below the site's limit is skipped; -70 is full.
  graph.add_class(true, true, 2, {{0, 60, 0, 0}});
  // The heavy weight makes a mistake visible: counted as full length, this class would turn 1/3
  // into 10/12.
  graph.add_class(true, true, 9, {{0, -140, 0, 0}});
  graph.add_class(true, true, 1, {{0, -70, 0, 0}});
  const CompletenessModel model = estimate_completeness(graph.hypergraph, graph.chains, counted);
  EXPECT_DOUBLE_EQ(model.p_full[4], 1.0 / 3.0);
  // 2000 - 60 = 1940 is step 19, which holds its pseudo-count and the truncated weight 2; the
  // total is 200 + 2.
  EXPECT_DOUBLE_EQ(model.density[19], 3.0 / 202 / 100);

  // With truncated reads alone the share is 0 and the lower limit 0.02 applies.
  Graph truncated;
  truncated.hypergraph.models = {model_of(2000, false)};
  truncated.add_class(true, true, 2, {{0, 60, 0, 0}});
  EXPECT_EQ(estimate_completeness(truncated.hypergraph, truncated.chains, counted).p_full[4], 0.02);
}

TEST(ClassCandidates, WalkInMapOrder) {
  Graph graph;
  graph.hypergraph.models = {model_of(1000, false), model_of(1000, false), model_of(1000, false)};
  // The fits are deliberately not in model order: the candidates must come out in fit order, 2
  // then 0, with the excluded model 1 dropped.
  graph.add_class(true, true, 1, {{2, 0, 60, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}});
  graph.add_class(true, false, 1, {{1, 0, 0, 0}});
  const CompletenessModel completeness = marked_model();
  const std::vector<uint8_t> reported = {1, 1, 1};
  const std::vector<uint8_t> excluded = {0, 1, 0};
  // Maps a class index to its reads. Class 1 is written first, but std::map iterates by key, so
  // the walk starts with class 0.
  const std::map<uint32_t, std::vector<uint64_t>> groups = {{1, {7}}, {0, {3, 4}}};
  ClassCandidatesState state = class_candidates_state(groups, graph.hypergraph, completeness, reported, excluded);
  auto first = next_class_candidates(state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reads, (std::vector<uint64_t>{3, 4}));
  ASSERT_EQ(first->candidates.size(), 2u);
  EXPECT_EQ(first->candidates[0].first, 2u);
  EXPECT_NEAR(first->candidates[0].second, 0.3 / 150 * 0.02, 1e-15) << "tailed: the 3' end is judged";
  EXPECT_EQ(first->candidates[1].first, 0u);
  auto second = next_class_candidates(state);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reads, (std::vector<uint64_t>{7}));
  // A class left without candidates is still returned with its reads; only the end of the map ends
  // the walk.
  EXPECT_TRUE(second->candidates.empty()) << "its only fit is to an excluded model";
  EXPECT_FALSE(next_class_candidates(state));
}

TEST(CandidateWeights, Updates) {
  Graph graph;
  graph.hypergraph.models = {model_of(1000, false, std::nullopt, std::nullopt, 30),
                             model_of(1000, false, std::nullopt, std::nullopt, 10),
                             model_of(1000, false, std::nullopt, std::nullopt, 20),
                             model_of(1000, false, std::nullopt, std::nullopt, 40)};
  graph.add_class(true, false, 10, {{0, 0, 0, 0}, {1, 0, 0, 1}});
  graph.add_class(true, false, 4, {{1, 0, 0, 0}});
  graph.add_class(true, false, 6, {{2, 0, 0, 0}});
  CompletenessModel completeness = marked_model();
  // A model's place within its component's candidates. The 1 for model 3 is its place in {2, 3};
  // in the first component it is never looked up, since no class there fits it.
  const std::vector<int32_t> local_index = {0, 1, 0, 1};
  const std::vector<CandidateComponent> components = {
      {{0, 1}, {0, 1, 3}},  // model 3 fits no class of its component
      {{2}, {2}},
      {{}, {2, 3}},         // no classes
      {{}, {}},
  };
  const auto weights = fit_candidate_weights(components, graph.hypergraph, local_index, completeness);
  ASSERT_EQ(weights.size(), 4u);
  ASSERT_EQ(weights[0].size(), 3u);
  // Fitting hands out class weight without creating or losing any: the classes of weight 10 and 4
  // together give 14, however the first is divided.
  EXPECT_NEAR(weights[0][0] + weights[0][1], 14.0, 1e-9);
  EXPECT_GT(weights[0][0], weights[0][1]) << "the shifted fit weighs less";
  EXPECT_EQ(weights[0][2], kWeightFloor);
  ASSERT_EQ(weights[1].size(), 1u);
  EXPECT_NEAR(weights[1][0], 6.0, 1e-9);
  EXPECT_EQ(weights[2], (std::vector<double>{kWeightFloor, kWeightFloor}));
  EXPECT_TRUE(weights[3].empty());

  // A class whose likelihoods are all 0 adds nothing.
  completeness.p_full.fill(0.0);
  // With p_full at 0 a full-length fit has likelihood 0, so the class of weight 6 has nothing to
  // be divided by and its model stays at the floor.
  const auto zero = fit_candidate_weights({{{2}, {2}}}, graph.hypergraph, local_index, completeness);
  EXPECT_EQ(zero[0], std::vector<double>{kWeightFloor});
}

// The result must not depend on how components are spread over workers. 300 independent components
// give eight workers plenty to interleave.
TEST(CandidateWeights, SameBitsOnEveryPool) {
  Graph graph;
  std::vector<CandidateComponent> components;
  std::vector<int32_t> local_index;
  for (uint32_t c = 0; c < 300; ++c) {
    CandidateComponent component;
    for (uint32_t m = 0; m < 4; ++m) {
      // The global index is 4 * c + m and the local one m; lengths from 500 to 1,999 bp spread the
      // models over several bins.
      graph.hypergraph.models.push_back(model_of(500 + 400 * m + c, false, std::nullopt, std::nullopt, 4 * c + m));
      local_index.push_back(static_cast<int32_t>(m));
      component.candidates.push_back(4 * c + m);
    }
    for (uint32_t k = 0; k < 20; ++k) {
      std::vector<ClassFit> fits;
      // Of four consecutive sums one or two are divisible by 3, so a class keeps two or three fits
      // and its weight really has to be divided. Offsets, shifts and tails vary as well, which
      // brings different likelihoods into play.
      for (uint32_t m = 0; m < 4; ++m)
        if ((k + m + c) % 3 != 0)
          fits.push_back({4 * c + m, static_cast<int32_t>((k * 37 + m * 11) % 400), static_cast<int32_t>(k % 70),
                          static_cast<uint16_t>((k + m) % 4 == 0)});
      component.classes.push_back(static_cast<uint32_t>(graph.hypergraph.classes.size()));
      graph.add_class(true, k % 2 == 0, 1 + k % 5, fits);
    }
    components.push_back(component);
  }
  const CompletenessModel completeness = marked_model();
  WorkerPool one(1);
  WorkerPool eight(8);
  const auto a = fit_candidate_weights(components, graph.hypergraph, local_index, completeness, one);
  const auto b = fit_candidate_weights(components, graph.hypergraph, local_index, completeness, eight);
  ASSERT_EQ(a.size(), b.size());
  for (size_t c = 0; c < a.size(); ++c) {
    ASSERT_EQ(a[c].size(), b[c].size());
    // Compares bytes, not values within a tolerance: a sum added up in another order could differ
    // in its last bit and must fail here.
    EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(double)), 0) << c;
  }
}

}  // namespace
