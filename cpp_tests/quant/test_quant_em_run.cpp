// The EM over equivalence classes: which reads take part, which models they
// fit, and how the classes of several models are split.
#include <gtest/gtest.h>

#include <map>

#include "hyper_fixture.h"
#include "quant/quant_em.h"

namespace {

using namespace quilvane;
using hyper_fixture::RunDb;

// chr1 +. Reported candidates: 1 and 2 (one chain), 3 (one exon 5000-5400),
// 4 (inner exon 5000-5400), 13 (one exon 5300-5700). Reads are credited to
// unreported models: 9 (the chain of 1), 10 (the chain of 1 from its second
// exon on) and 14 (one exon).
RunDb em_run() {
  RunDb run;
  run.db.datasets = {"a"};
  run.model(1, true, {1000, 1200, 2000, 2200, 3000, 3200});
  run.model(2, true, {1000, 1200, 2000, 2200, 3000, 3200});
  run.model(3, true, {5000, 5400});
  run.model(4, true, {4000, 4300, 5000, 5400, 6000, 6300});
  run.model(13, true, {5300, 5700});
  run.model(9, true, {1000, 1200, 2000, 2200, 3000, 3200});
  run.model(10, true, {2000, 2200, 3000, 3200});
  // This model's own span is nowhere near the reads credited to it. The cases give those reads
  // their ends directly; the model supplies only the fact that they have no intron.
  run.model(14, true, {1, 2});
  return run;
}

// Only the two ends are given. The introns of a read come from the model it is credited to, so a
// read of 9 has the full chain of model 1 and a read of 10 only its second intron.
struct EmRead {
  int64_t transcript_id;
  int64_t start;
  int64_t end;
  bool supported = true;
  int copies = 1;
};

// The fixed counts go in as weights for the split and are part of the expected totals, so a case
// with fixed counts and no reads returns them unchanged. A model with neither a fixed count nor a
// fitting read must be missing from the result, not 0.
struct EmCase {
  const char* name;
  std::vector<int64_t> reported;
  std::vector<EmRead> reads;
  std::map<int64_t, double> fixed;
  bool partial = false;
  std::map<int64_t, double> expected;
  std::array<uint64_t, 5> counters{};  // unreported reads, fit; unsupported reads, fit; multi
  IntMap<int64_t> siblings = {};
  uint64_t max_iter = 200;
};

TEST(QuantEm, Cases) {
  // In the last two cases the reads 4990-5410 fit models 3 and 4, and the reads 5250-5480 fit 3
  // and 13. With no counts to start from, the first iteration halves both groups of 10: 3 gets 10,
  // 4 and 13 get 5 each. The second splits by those totals, 10 to 5, so 3 gets two thirds of each
  // group, 40/3 in all, and the others 10/3. With the fixed counts 9 and 1, ten shared reads split
  // 9 to 1, giving 18 and 2, and further rounds keep that ratio.
  const EmCase cases[] = {
      {"no reported models", {}, {{9, 1000, 3200}}, {}, false, {}, {1, 0, 0, 0, 0}},
      {"fixed counts only", {1}, {}, {{1, 5}}, false, {{1, 5}}, {}},
      {"S = 0 splits equally", {1, 2}, {{9, 1000, 3200, true, 2}}, {}, false, {{1, 1}, {2, 1}}, {2, 2, 0, 0, 2}},
      {"9 and 1 sharing 10 give 18 and 2", {1, 2}, {{9, 1000, 3200, true, 10}}, {{1, 9}, {2, 1}}, false,
       {{1, 18}, {2, 2}}, {10, 10, 0, 0, 10}},
      {"partial off: the whole chain within 50 of both ends", {1}, {{9, 1050, 3150}, {9, 1051, 3200}}, {}, false,
       {{1, 1}}, {2, 1, 0, 0, 0}},
      {"partial off: a chain from the second exon fits nothing", {1}, {{10, 2000, 3200}}, {}, false, {},
       {1, 0, 0, 0, 0}},
      {"partial off: unsupported reads stay out", {1}, {{9, 1000, 3200, false}}, {}, false, {}, {}},
      {"partial on: 100 beyond the model's ends", {1}, {{9, 900, 3300}, {9, 899, 3200}}, {}, true, {{1, 1}},
       {2, 1, 0, 0, 0}},
      {"partial on: 20 beyond an inner exon", {1}, {{10, 1980, 3200}, {10, 1979, 3200}}, {}, true, {{1, 1}},
       {2, 1, 0, 0, 0}},
      {"partial on: unsupported reads take part", {1}, {{9, 1060, 3100, false}}, {}, true, {{1, 1}},
       {1, 1, 0, 0, 0}},
      {"unspliced, partial off: one-exon models within 50", {3, 4}, {{14, 5040, 5360}, {14, 5060, 5360}}, {}, false,
       {{3, 1}}, {2, 1, 0, 0, 0}},
      {"unspliced, partial on: padded exons that hold the read", {3, 4},
       {{14, 4980, 5420}, {14, 4979, 5420}, {14, 3900, 4320}, {14, 3899, 4320}}, {}, true, {{3, 1.5}, {4, 1.5}},
       {4, 3, 0, 0, 1}},
      {"a sibling goes to its reported parent whole", {1, 2}, {{9, 1000, 3200}}, {}, false, {{2, 1}},
       {1, 1, 0, 0, 0}, IntMap<int64_t>{{9, 2}}},
      {"a sibling of an unreported parent is fitted", {1}, {{9, 1000, 3200}}, {}, false, {{1, 1}}, {1, 1, 0, 0, 0},
       IntMap<int64_t>{{9, 2}}},
      {"supported reads of reported models never enter", {1}, {{1, 1000, 3200}}, {}, true, {}, {}},
      {"unsupported reads of reported models with partial reads", {1}, {{1, 1000, 3200, false}}, {}, true,
       {{1, 1}}, {0, 0, 1, 1, 0}},
      {"one iteration", {3, 4, 13}, {{14, 4990, 5410, true, 10}, {14, 5250, 5480, true, 10}}, {}, true,
       {{3, 10}, {4, 5}, {13, 5}}, {20, 20, 0, 0, 20}, {}, 1},
      {"two iterations", {3, 4, 13}, {{14, 4990, 5410, true, 10}, {14, 5250, 5480, true, 10}}, {}, true,
       {{3, 40.0 / 3}, {4, 10.0 / 3}, {13, 10.0 / 3}}, {20, 20, 0, 0, 20}, {}, 2},
  };
  for (const EmCase& c : cases) {
    // Each case starts from a new run, because its reads are added to the database and would
    // otherwise count in the next case.
    RunDb run = em_run();
    for (const EmRead& row : c.reads)
      for (int k = 0; k < row.copies; ++k) {
        PostObservedRead& read = run.read(row.transcript_id, true, row.start, row.end);
        // The name has to be one of the run's datasets, as reads of other datasets take no part.
        read.dataset = intern_text(run.db.observed_texts, "a");
        read.set_flag(PostObservedRead::kClusterSupported, row.supported);
      }
    DatasetCounts fixed;
    // One value per dataset of the run, here a single one, which is also why the estimates are
    // read with at(0).
    for (const auto& [id, count] : c.fixed) fixed[id] = {count};
    QuantEmParams params;
    params.partial_reads = c.partial;
    params.max_iter = c.max_iter;
    const QuantEmResult result = run_quant_em(run.db, c.reported, fixed, c.siblings, FracAGate{}, QuantReads{}, params);
    std::map<int64_t, double> estimates;
    for (const auto& [id, values] : result.estimates) estimates[id] = values.at(0);
    // The size is compared first because it catches models that should not be there; the loop
    // below looks only at the expected ones.
    ASSERT_EQ(estimates.size(), c.expected.size()) << c.name;
    for (const auto& [id, value] : c.expected) EXPECT_NEAR(estimates[id], value, 1e-9) << c.name << " model " << id;
    const std::array<uint64_t, 5> counters = {result.unreported_reads, result.unreported_fit, result.unsupported_reads,
                                              result.unsupported_fit, result.multi_fit};
    EXPECT_EQ(counters, c.counters) << c.name;
  }
}

TEST(QuantEm, DatasetsGateAndQuantificationOnlyReads) {
  RunDb run = em_run();
  // Each estimate now holds two values, in the order of this list: a, then b.
  run.db.datasets = {"a", "b"};
  const auto add = [&](const char* dataset, int64_t start, int64_t end, std::optional<double> fraction_as) {
    PostObservedRead& read = run.read(9, true, start, end);
    read.dataset = intern_text(run.db.observed_texts, dataset);
    read.set_flag(PostObservedRead::kClusterSupported, true);
    read.set_fraction_as(fraction_as);
  };
  add("a", 1000, 3200, std::nullopt);
  add("b", 1000, 3200, 0.2);
  add("b", 1000, 3200, 0.9);  // refused by the gate
  add("c", 1000, 3200, std::nullopt);  // not a dataset of the run
  // These reads carry their own text table. An id from quant.texts means nothing in the run's
  // observed_texts, so each read's texts must be interned in the table it belongs to.
  QuantReads quant;
  const auto add_quant = [&](const char* dataset, const char* strand, std::vector<int64_t> positions) {
    QuantRead read;
    read.dataset = intern_text(quant.texts, dataset);
    read.chromosome = intern_text(quant.texts, "chr1");
    read.strand = intern_text(quant.texts, strand);
    read.positions = std::move(positions);
    quant.reads.push_back(std::move(read));
  };
  add_quant("b", "+", {1000, 1200, 2000, 2200, 3000, 3200});        // fits 1 and 2
  add_quant("b", "+", {1000, 1200, 2000, 2200, 3000, 9999, 3200});  // odd: 9999 unpaired
  add_quant("b", "+", {5010, 5390});                                 // unspliced: fits 3
  add_quant("b", "+", {5010, 5200, 5390});                           // three positions: no intron, fits 3
  add_quant("b", "-", {5390, 5010});                                 // other strand: nothing
  add_quant("c", "+", {5010, 5390});                                 // not a dataset of the run
  QuantEmParams params;
  const QuantEmResult result = run_quant_em(run.db, std::vector<int64_t>{1, 2, 3}, {}, {}, FracAGate{}, quant, params);
  // Four reads are credited to model 9, but the one refused by the gate and the one of dataset c
  // are left out before counting.
  EXPECT_EQ(result.unreported_reads, 2u);
  // Five of the six count, all but the one of dataset c. The minus-strand read counts as taking
  // part but fits nothing, so the number of fits is 4.
  EXPECT_EQ(result.quant_only_reads, 5u);
  EXPECT_EQ(result.quant_only_fit, 4u);
  // Two observed reads and two quantification-only reads have the chain shared by models 1 and 2,
  // and each fits both.
  EXPECT_EQ(result.multi_fit, 4u);
  // Dataset a has one such read and b has three. Nothing sets the two models apart, so each gets
  // half: 0.5 in a and 1.5 in b.
  EXPECT_EQ(result.estimates.at(1), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(result.estimates.at(2), (std::vector<double>{0.5, 1.5}));
  // Both unspliced reads of b fit model 3 alone and count whole. Dataset a has none, which shows
  // as 0 in its place.
  EXPECT_EQ(result.estimates.at(3), (std::vector<double>{0, 2}));
}

}  // namespace
