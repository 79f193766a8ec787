// Hypergraph quantification: the decisions on observed reads, the small-RNA
// rule, the quantification-only reads, the sharing EM and the trace's forms.
#include <gtest/gtest.h>

#include <map>

#include "core/logger.h"
#include "hyper_fixture.h"
#include "quant/hyper_core.h"
#include "quant/quant_em.h"

namespace {

using namespace quilvane;
using hyper_fixture::chains_of;
using hyper_fixture::RunDb;

// Follows reads from their decision to the counts per model and dataset. An observed read is kept
// with a model, shared among several or dropped, and quantification-only reads join afterwards;
// share_entries then divides the shared weight by theta and likelihood and adds it to the kept
// counts. The first tests call share_entries directly, while the others build a small run with
// quant_run, give each read a chain through chains_of and call quantify_on_hypergraph. The trace
// tests check the list parser, the number forms and the logged text, and that tracing leaves the
// counts unchanged.
ShareEntry entry_of(std::vector<double> weights, std::vector<std::pair<uint64_t, double>> pairs) {
  return ShareEntry{std::move(weights), std::move(pairs)};
}

// The kept counts are stored model by model with one slot per dataset, so with two datasets
// kept[2] is model 1 in dataset 0. An entry holds one weight per dataset and the likelihood of
// each model it may go to.
TEST(ShareEntries, SplitsByThetaAndLikelihood) {
  const std::vector<uint8_t> reported = {1, 1, 0};
  {
    // No entries: the kept reads alone.
    std::vector<double> kept = {3, 0, 1, 0, 0, 0};
    std::vector<uint8_t> received(3, 0);
    const SharedCounts shared = share_entries({}, reported, kept, received, 2);
    EXPECT_EQ(kept, (std::vector<double>{3, 0, 1, 0, 0, 0}));
    EXPECT_EQ(received, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(shared.theta[0], 3.0);
    EXPECT_DOUBLE_EQ(shared.theta[1], 1.0);
  }
  {
    // Kept 3 and 1 share one entry of 4 reads: about 3 and 1 added, not 2 and 2.
    std::vector<double> kept = {3, 1, 0};
    std::vector<uint8_t> received(3, 0);
    const std::vector<ShareEntry> entries = {entry_of({4}, {{0, 0.5}, {1, 0.5}})};
    // The split settles where theta repeats itself: 3 + 4 * 3/4 = 6 and 1 + 4 * 1/4 = 2 keep the
    // ratio 3 to 1.
    const SharedCounts shared = share_entries(entries, reported, kept, received, 1);
    EXPECT_NEAR(kept[0], 6.0, 0.01);
    EXPECT_NEAR(kept[1], 2.0, 0.01);
    EXPECT_NEAR(shared.theta[0] / shared.theta[1], 3.0, 0.01);
    EXPECT_EQ(received, (std::vector<uint8_t>{1, 1, 0}));
  }
  {
    // A model without kept reads, only in shared entries, shrinks towards the
    // floor yet still receives its share; a quantification-only entry stays
    // in its dataset.
    std::vector<double> kept = {10, 0, 0, 0, 0, 0};
    std::vector<uint8_t> received(3, 0);
    // One read in dataset 0 and one in dataset 1, both torn between models 0 and 1.
    const std::vector<ShareEntry> entries = {entry_of({1, 0}, {{0, 1.0}, {1, 1.0}}),
                                             entry_of({0, 1}, {{0, 1.0}, {1, 1.0}})};
    const SharedCounts shared = share_entries(entries, reported, kept, received, 2);
    // Theta is pooled over datasets: of 12 reads in total, 2 are shared, so each round leaves
    // model 1 about 2/12 of its previous theta until the floor stops it.
    EXPECT_LT(shared.theta[1], 0.01);
    EXPECT_GE(shared.theta[1], 1e-9);
    EXPECT_EQ(received[1], 1);
    EXPECT_GT(kept[2], 0.0);
    EXPECT_LT(kept[2], 0.01);
    // Each dataset keeps its own total: 10 kept reads and 1 shared one here, whatever the split.
    EXPECT_NEAR(kept[0] + kept[2], 11.0, 1e-9);  // dataset 0
    EXPECT_NEAR(kept[1] + kept[3], 1.0, 1e-9);   // dataset 1: the second entry only
    EXPECT_EQ(kept[4] + kept[5], 0.0);
  }
}

TEST(ShareEntries, IterationCap) {
  // Near-equal likelihoods move theta by about one percent an iteration: far
  // from converged after 200 iterations.
  const std::vector<uint8_t> reported = {1, 1};
  // Each round multiplies the ratio of the two thetas by 1.01, which is only about 7 after 200
  // rounds and still growing.
  const std::vector<ShareEntry> entries = {entry_of({1e6}, {{0, 1.0}, {1, 1.01}})};
  std::vector<double> kept = {0, 0};
  std::vector<uint8_t> received(2, 0);
  EXPECT_EQ(share_entries(entries, reported, kept, received, 1).iterations, 200);
  // share_entries adds the shares to kept in place, so it has to be cleared before each further
  // call.
  kept = {0, 0};
  EXPECT_EQ(share_entries(entries, reported, kept, received, 1, 3).iterations, 3);
  // Equal likelihoods settle at once.
  const std::vector<ShareEntry> even = {entry_of({10}, {{0, 1.0}, {1, 1.0}})};
  kept = {0, 0};
  EXPECT_LT(share_entries(even, reported, kept, received, 1).iterations, 5);
}

// Models on chr1 +: 1 and 3 share the chain (1200,2000),(2200,3000), 3 with
// a longer last exon; 2 has an extra exon; 4 is a small RNA inside host 5.
RunDb quant_run() {
  RunDb run;
  // Their order fixes the slots of each count vector: a is slot 0 and b slot 1.
  run.db.datasets = {"a", "b"};
  run.model(1, true, {1000, 1200, 2000, 2200, 3000, 3200});
  run.model(2, true, {1000, 1200, 2000, 2200, 2500, 2600, 3000, 3200});
  run.model(3, true, {1000, 1200, 2000, 2200, 3000, 3600});
  run.model(4, true, {5100, 5400});
  run.model(5, true, {5050, 5700});
  return run;
}

// The transcript id is the read's own model, the one it was assigned to before quantification. It
// need not be reported, nor agree with the read's chain.
struct ReadRow {
  int64_t transcript_id;
  uint32_t chain;  // 0 none, 1 the shared chain, 2 the same shifted by one base
  int64_t start;
  int64_t end;
};

// Each case is a complete run over the models of quant_run; all its reads belong to dataset a.
struct DecisionCase {
  const char* name;
  std::vector<ReadRow> reads;
  std::vector<int64_t> reported;
  std::optional<SmallRna> small_rna;  // of model 4
  // Lists exactly the models that must appear in the result. A model that only received a
  // vanishing share is listed with 0, while one that got nothing is left out, like model 4 when
  // its read goes to the host.
  std::map<int64_t, double> totals;   // over datasets
  uint64_t shared_classes;
  std::array<uint64_t, 3> kept;  // validated, no other, by chain and ends
};

TEST(HyperQuant, ObservedReadDecisions) {
  const ReadRow m1_whole{1, 1, 1000, 3200};
  const ReadRow m3_whole{3, 1, 1000, 3600};
  const SmallRna rna{5100, 5400, false, false};
  const SmallRna nested{5100, 5400, false, true};
  // Models 1 and 3 share their chain, so a read ending at 3200 fits both, but one ending at 3600
  // runs 400 past model 1 and fits model 3 alone. That is why, with both reported, m3_whole counts
  // as fitting no other model and m1_whole is kept by chain and ends. A read kept by the small-RNA
  // rule appears in none of the three kept counters.
  const DecisionCase cases[] = {
      {"own model kept when its class fits one other model", {m1_whole, {2, 1, 1000, 3200}}, {1, 2}, {},
       {{1, 1}, {2, 1}}, 0, {0, 2, 0}},
      {"an unreported own model's single fit", {m1_whole, {2, 1, 1000, 3200}}, {1}, {}, {{1, 2}}, 0, {0, 1, 0}},
      {"whole by chain and ends", {m1_whole, m3_whole}, {1, 3}, {}, {{1, 1}, {3, 1}}, 0, {0, 1, 1}},
      // The shared read goes where the kept one is: model 1 shrinks towards the floor.
      {"shift 1 is never whole: shared", {{1, 2, 1000, 3200}, m3_whole}, {1, 3}, {}, {{1, 0}, {3, 2}}, 1,
       {0, 1, 0}},
      {"unreported own model fitting two: shared", {{2, 1, 1000, 3200}, m1_whole, m3_whole}, {1, 3}, {},
       {{1, 1.5}, {3, 1.5}}, 1, {0, 1, 1}},
      {"empty reported set", {m1_whole, m3_whole}, {}, {}, {}, 0, {0, 0, 0}},
      {"small RNA read 5090..5410 stays whole", {{4, 0, 5090, 5410}, {5, 0, 5060, 5690}}, {4, 5}, rna,
       {{4, 1}, {5, 1}}, 0, {0, 1, 0}},
      {"nested small RNA read 5110..5410 goes to its host", {{4, 0, 5110, 5410}, {5, 0, 5060, 5690}}, {4, 5}, nested,
       {{5, 2}}, 0, {0, 1, 0}},
      {"small RNA not reported: its read goes to the host", {{4, 0, 5090, 5410}, {5, 0, 5060, 5690}}, {5}, rna,
       {{5, 2}}, 0, {0, 1, 0}},
  };
  for (const DecisionCase& c : cases) {
    RunDb run = quant_run();
    std::vector<uint32_t> read_chain;
    for (const ReadRow& row : c.reads) {
      PostObservedRead& read = run.read(row.transcript_id, true, row.start, row.end);
      read.dataset = intern_text(run.db.observed_texts, "a");
      // Runs parallel to the reads: entry i is the chain of the i-th read added.
      read_chain.push_back(row.chain);
    }
    if (c.small_rna) run.db.small_rnas[4] = *c.small_rna;
    // Chain ids start at 1, so id 2 is the second list, whose first junction begins at 1201
    // instead of 1200.
    const ReadChains chains =
        chains_of({{{1200, 2000}, {2200, 3000}}, {{1201, 2000}, {2200, 3000}}}, std::move(read_chain));
    const IntSet reported(c.reported.begin(), c.reported.end());
    auto result = quantify_on_hypergraph(run.db, chains, reported, FracAGate{}, {}, QuantReads{},
                                         abundance_fit_params(), {});
    ASSERT_TRUE(result.ok()) << c.name;
    std::map<int64_t, double> totals;
    for (const auto& [id, counts] : result->counts) {
      ASSERT_EQ(counts.size(), 2u) << c.name;
      // No read belongs to dataset b, so its slot must stay exactly 0.
      EXPECT_EQ(counts[1], 0.0) << c.name;
      totals[id] = counts[0];
    }
    ASSERT_EQ(totals.size(), c.totals.size()) << c.name;
    // The tolerance is for shared reads: a model shrinking towards the floor ends near 0, not at
    // it.
    for (const auto& [id, total] : c.totals) EXPECT_NEAR(totals[id], total, 0.05) << c.name << " model " << id;
    EXPECT_EQ(result->shared_classes, c.shared_classes) << c.name;
    const std::array<uint64_t, 3> kept = {result->validated, result->no_other, result->by_chain_and_ends};
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(HyperQuant, GateDatasetsAndValidatedEnds) {
  RunDb run = quant_run();
  // The run has no dataset zz, so its read must not show up in any slot.
  for (const char* dataset : {"a", "b", "zz"}) {
    PostObservedRead& read = run.read(1, true, 1000, 3200);
    read.dataset = intern_text(run.db.observed_texts, dataset);
  }
  // Refused by the gate: A-rich beyond its end, no signal, no annotated end.
  PostObservedRead& primed = run.read(1, true, 1000, 3200);
  primed.dataset = intern_text(run.db.observed_texts, "a");
  primed.set_fraction_as(0.9);
  // Validated: end-supported and at its model's ends (tested before the fits).
  PostObservedRead& validated = run.read(3, true, 1000, 3600);
  // The read in dataset b counts as validated because of two things together: the flag set below,
  // and ends equal to those of model 3.
  validated.dataset = intern_text(run.db.observed_texts, "b");
  validated.set_flag(PostObservedRead::kClusterSupported, true);
  const ReadChains chains = chains_of({{{1200, 2000}, {2200, 3000}}}, {1, 1, 1, 1, 1});
  auto result = quantify_on_hypergraph(run.db, chains, IntSet{1, 3}, FracAGate{}, {}, QuantReads{},
                                       abundance_fit_params(), {});
  ASSERT_TRUE(result.ok());
  // Dataset a has two reads of model 1, but the refused one is not counted; dataset b has one.
  EXPECT_EQ(result->counts.at(1), (std::vector<double>{1, 1}));
  EXPECT_EQ(result->counts.at(3), (std::vector<double>{0, 1}));
  EXPECT_EQ(result->validated, 1u);
}

TEST(HyperQuant, QuantificationOnlyReads) {
  RunDb run = quant_run();
  run.read(1, true, 1000, 3200).dataset = intern_text(run.db.observed_texts, "a");
  run.read(3, true, 1000, 3600).dataset = intern_text(run.db.observed_texts, "a");
  QuantReads quant;
  // Reads get their texts from quant.texts, a table separate from the one of the observed reads.
  // Positions alternate exon start and exon end.
  const auto add = [&](const char* dataset, std::vector<int64_t> positions) {
    QuantRead read;
    read.dataset = intern_text(quant.texts, dataset);
    read.chromosome = intern_text(quant.texts, "chr1");
    read.strand = intern_text(quant.texts, "+");
    read.positions = std::move(positions);
    quant.reads.push_back(std::move(read));
  };
  add("b", {1000, 1200, 2000, 2200, 3000, 3250});        // fits 1 and 3: shared within dataset b
  // The last position is still the read's end: at 3600 it lies far beyond model 1, which leaves
  // model 3 as the only fit.
  add("b", {1000, 1200, 2000, 2200, 3000, 9999, 3600});  // odd count: 9999 stays unpaired; fits 3
  add("b", {5060, 5690});                                // unspliced inside 5, which has no reads: no candidate
  add("c", {1000, 1200, 2000, 2200, 3000, 3250});        // a dataset without observed reads
  const ReadChains chains = chains_of({{{1200, 2000}, {2200, 3000}}}, {1, 1});
  // Model 5 is reported but has no observed read, so it is no candidate and cannot take the
  // unspliced read.
  auto result = quantify_on_hypergraph(run.db, chains, IntSet{1, 3, 5}, FracAGate{}, {}, quant,
                                       abundance_fit_params(), {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->quant_only_shared, 1u);
  // Exactly 1: reads of dataset b may not move anything in dataset a.
  EXPECT_EQ(result->counts.at(1)[0], 1.0);
  EXPECT_EQ(result->counts.at(3)[0], 1.0);
  // Two of the four reads can be counted in b, the shared one and the one fitting model 3; the
  // others have no candidate or no known dataset.
  EXPECT_NEAR(result->counts.at(1)[1] + result->counts.at(3)[1], 2.0, 1e-9);
  // Model 3 has one read of its own in b plus part of the shared one.
  EXPECT_GT(result->counts.at(3)[1], 1.0);
  EXPECT_FALSE(result->counts.contains(5));
}

// o5 and o3 tell how far the read reaches past the small RNA at its 5' and 3' end, negative when
// it stops short. The limits are 15 and 100, and at least half of the read must lie on the small
// RNA.
TEST(HyperQuant, SmallRnaMatch) {
  struct Case {
    const char* name;
    SmallRna rna;
    int64_t start;
    int64_t end;
    bool matched;
  };
  const SmallRna plus{100, 200, false, false};
  const SmallRna nested{100, 200, false, true};
  const SmallRna minus{100, 200, true, false};
  // Counted inclusively, 150..249 has 51 of its 100 bases on 100..200 and passes, while 160..280
  // has 41 of 121 and does not. Only a nested small RNA limits how far the 5' end may fall short:
  // -5 passes and -10 fails, yet the plain one accepts a read starting 50 inside. On the minus
  // strand the 5' end is the higher coordinate, so 216 is an o5 of 16.
  const Case cases[] = {
      {"90..210", plus, 90, 210, true},
      {"ends given the other way", plus, 210, 90, true},
      {"nested 110..210: o5 -10", nested, 110, 210, false},
      {"nested 105..210: o5 -5", nested, 105, 210, true},
      {"o3 100", plus, 100, 300, true},
      {"o3 101", plus, 100, 301, false},
      {"o5 15", plus, 85, 200, true},
      {"o5 16", plus, 84, 200, false},
      {"half of the read covered", plus, 150, 249, true},
      {"less than half covered", plus, 160, 280, false},
      {"minus: 5' overhang beyond hi", minus, 100, 216, false},
      {"minus: 3' overhang below lo", minus, 0, 200, true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_matches_small_rna(c.rna, c.start, c.end), c.matched) << c.name;
}

TEST(HyperQuant, TraceListAndValueForms) {
  // A bad item drops only itself, and a leading space already makes 5 bad.
  EXPECT_EQ(parse_trace_list(std::string("12,abc,,-7, 5")), (std::vector<int64_t>{12, -7}));
  // A plus sign is accepted, duplicates are kept and a number too large for 64 bits is dropped.
  EXPECT_EQ(parse_trace_list(std::string("+3,3,99999999999999999999")), (std::vector<int64_t>{3, 3}));
  EXPECT_TRUE(parse_trace_list(std::nullopt).empty());
  // The byte 0xff never occurs in UTF-8 text; it voids the whole list, including the valid 1
  // before it.
  EXPECT_TRUE(parse_trace_list(std::string("1,\xff")).empty());
  // Whole numbers keep a trailing .0, and the exponent form takes over from 1e16 upwards and below
  // 0.0001.
  const std::pair<double, const char*> inner[] = {
      {3.0, "3.0"}, {1e-7, "1e-7"}, {0.5, "0.5"}, {0.0, "0.0"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {-2.25, "-2.25"}, {0.1, "0.1"},
  };
  for (const auto& [value, text] : inner) EXPECT_EQ(trace_number(value), text) << text;
  EXPECT_EQ(trace_plain_number(3.0), "3");
  EXPECT_EQ(trace_plain_number(2.5), "2.5");
}

TEST(HyperQuant, TraceBlocks) {
  RunDb run = quant_run();
  // Starts run from 1000 to 1125 in steps of 25. Those at 1000, 1025 and 1050 lie within the 50
  // bases allowed for full length, which gives the 3 under whole by fit.
  for (int k = 0; k < 6; ++k) run.read(1, true, 1000 + 25 * k, 3200).dataset = intern_text(run.db.observed_texts, "a");
  // Has the same chain and ends as the first read, so it joins class 0 and raises its weight to 2,
  // though the gate refuses it: 7 reads in all, 6 eligible.
  PostObservedRead& primed = run.read(1, true, 1000, 3200);
  primed.dataset = intern_text(run.db.observed_texts, "a");
  primed.set_fraction_as(0.9);
  const ReadChains chains = chains_of({{{1200, 2000}, {2200, 3000}}}, {1, 1, 1, 1, 1, 1, 1});
  // No model has the id 77; the trace must still print a line for it, with None in the open
  // places.
  const std::vector<int64_t> trace = {1, 77};
  // The level is global to the process, so it is saved here and put back before the first
  // assertion that could leave the test early.
  const LogLevel before = log_level();
  init_logger();
  set_log_level(LogLevel::Info);
  testing::internal::CaptureStderr();
  auto result = quantify_on_hypergraph(run.db, chains, IntSet{1}, FracAGate{}, {}, QuantReads{},
                                       abundance_fit_params(), trace);
  const std::string info = testing::internal::GetCapturedStderr();
  set_log_level(LogLevel::Warn);
  testing::internal::CaptureStderr();
  // The same run and trace list at Warn: nothing may be printed, and the counts must equal those
  // of the traced run.
  auto quiet = quantify_on_hypergraph(run.db, chains, IntSet{1}, FracAGate{}, {}, QuantReads{},
                                      abundance_fit_params(), trace);
  const std::string warn = testing::internal::GetCapturedStderr();
  set_log_level(before);
  ASSERT_TRUE(result.ok() && quiet.ok());
  EXPECT_EQ(result->counts, quiet->counts);
  EXPECT_EQ(warn, "");
  EXPECT_NE(info.find("[HQ trace] model 1: candidate Some(0), reported true, slot Some(0), reads [all, eligible, "
                      "fit 0, fit 1, fit several, whole by fit, validated whole] Some([7, 6, 0, 6, 0, 3, 0]), theta "
                      "Some(6.0), out Some({\"a\": 6.0})"),
            std::string::npos)
      << info;
  // Both ends of an exon count, so each of the three is 201 long and the model 603.
  EXPECT_NE(info.find("[HQ trace]   model exons [(1000, 1200), (2000, 2200), (3000, 3200)] len 603 sites None None"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("[HQ trace] model 77: candidate None, reported false, slot None, reads [all, eligible, fit 0, "
                      "fit 1, fit several, whole by fit, validated whole] None, theta None, out None"),
            std::string::npos);
  // Six classes met (the 5' ends fall into six bins), four printed, each with its fit.
  size_t classes = 0;
  // The three spaces matter: fit lines are indented further and the model lines less, so neither
  // is counted as a class.
  for (size_t at = info.find("[HQ trace]   class "); at != std::string::npos;
       at = info.find("[HQ trace]   class ", at + 1))
    ++classes;
  EXPECT_EQ(classes, 4u);
  EXPECT_NE(info.find("[HQ trace]   class 0 weight 2 five 1000 three 3200 tail false chain [(1200, 2000), "
                      "(2200, 3000)]"),
            std::string::npos)
      << info;
  // With untailed reads the completeness keeps its default of 0.5, and 0.5 / 150 prints as 0.003.
  // Theta is 6 because six reads are kept and none are shared.
  EXPECT_NE(info.find("[HQ trace]     fit model 1 reported true shift 0 off5 0 off3 0 lik 0.003 theta Some(6.0)"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("[Post] Hypergraph quantification: 6 read classes, 0 shared among several reported models, "
                      "0 quantification-only reads shared"),
            std::string::npos);
  EXPECT_NE(info.find("[Post] Hypergraph quantification: reads kept with their reported model: 0 whole reads with "
                      "validated ends, 6 that fit no other model, 0 whole by their chain and ends"),
            std::string::npos);
}

}  // namespace
