// Positions at the ends of the 64-bit range fed straight to the arithmetic of
// the steps that take read ends: the end validation of inner starts, the
// alternative ends and the read-end match, and the read classes' end sums and
// the models' end offsets. A loaded database never holds such positions (the
// load refuses them), so these cases are what keeps the saturating code under
// the sanitizer build.
#include <gtest/gtest.h>

#include <limits>

#include "core/saturating.h"
#include "hyper_fixture.h"
#include "postdb/post_processing.h"
#include "quant/hyper_core.h"

namespace {

using namespace quilvane;
using hyper_fixture::chains_of;
using hyper_fixture::RunDb;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Two of these sum to 2^63, one past kMax, while two of its negatives sum to exactly kMin and
// still fit.
constexpr int64_t kNear = int64_t{1} << 62;

// Positions run in transcription order, so the minus chain is the plus chain reversed and its 5'
// end is 2200.
const std::vector<int64_t> kPlusChain = {1000, 1200, 2000, 2200};
const std::vector<int64_t> kMinusChain = {2200, 2000, 1200, 1000};

TEST(ExtremePositions, SaturatingArithmetic) {
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_add(kMin, -1), kMin);
  EXPECT_EQ(sat_add(kNear, kNear), kMax);
  EXPECT_EQ(sat_sub(kMin, 1), kMin);
  EXPECT_EQ(sat_sub(kMax, -1), kMax);
  // The true result is 2^63, one above kMax. Negating kMin and adding it would overflow before any
  // clamp could act.
  EXPECT_EQ(sat_sub(0, kMin), kMax);
  // The distance across the whole range is 2^64 - 1, which fits only an unsigned result; either
  // order of the arguments must give it.
  EXPECT_EQ(abs_diff(kMin, kMax), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(abs_diff(kMax, kMin), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(abs_diff(-5, 5), 10u);
}

TEST(ExtremePositions, InnerStartCheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> reads;  // start, end
    bool plus;
    // Set on the first read alone, so one extreme site meets reads with ordinary ends.
    std::optional<int64_t> tss_of_first;
  };
  // The third case puts three starts at each end of the range, so the spread between them is 2^64
  // - 1, too wide for int64_t.
  const Case cases[] = {
      {"minus-strand start at INT64_MIN", {{kMin, 1000}, {1000, 2000}, {1000, 2000}, {1000, 2000}}, false, {}},
      {"minus-strand TSS at INT64_MIN", {{2000, 1000}, {2000, 1000}, {2000, 1000}, {2000, 1000}}, false, kMin},
      {"starts over the whole range", {{kMin, kMin}, {kMin, kMin}, {kMin, kMin}, {kMax, kMax}, {kMax, kMax}, {kMax, kMax}},
       true, {}},
      {"plus-strand TSS at INT64_MAX", {{1000, 2000}, {1000, 2000}, {1000, 2000}}, true, kMax},
  };
  for (const Case& c : cases) {
    RunDb run;
    run.model(1, c.plus, c.plus ? kPlusChain : kMinusChain);
    for (const auto& [start, end] : c.reads)
      run.read(1, c.plus, start, end).set_flag(PostObservedRead::kClusterSupported, true);
    if (c.tss_of_first) run.db.observed_reads.front().set_number(PostObservedRead::kTssSite, *c.tss_of_first);
    const size_t withdrawn = unvalidate_inner_starts(run.db.observed_reads, run.db.observed_texts);
    // The bound is loose on purpose of the inputs: what counts is that the arithmetic runs to its
    // end at these positions, and a count above the number of reads could not be right.
    EXPECT_LE(withdrawn, c.reads.size()) << c.name;
  }
}

TEST(ExtremePositions, AlternativeEndsAndReadEndMatch) {
  RunDb run;
  run.model(1, true, kPlusChain);
  run.model(2, false, kMinusChain);
  run.db.dicts.known_tx.insert(1);
  run.db.dicts.known_tx.insert(2);
  // Each extreme serves as both TSS and poly(A) site, on a plus and a minus model, so the
  // differences are taken with either sign.
  for (const int64_t site : {kMin, kMax}) {
    TssTesInfo entry;
    entry.tss_site = site;
    entry.tss_feature = "exon";
    entry.tss_from_cluster = true;
    entry.polya_site = site;
    entry.polya_from_cluster = true;
    const IntMap<AlternativeEnds> ends = alternative_ends(run.db, {{1, entry}, {2, entry}});
    // An extreme site must not drop a transcript: both keep their entry.
    EXPECT_EQ(ends.size(), 2u) << site;
  }
  struct Case {
    const char* name;
    int64_t transcript_id;
    bool plus;
    int64_t start;
    int64_t end;
    std::optional<int64_t> alternative_tss;
  };
  const Case cases[] = {
      {"5' end at INT64_MIN against the model's start", 1, true, kMin, 2200, {}},
      {"3' end at INT64_MAX against the model's end", 1, true, 1000, kMax, {}},
      {"minus 3' end at INT64_MIN against the model's end", 2, false, 2200, kMin, {}},
      {"minus 5' end at INT64_MAX", 2, false, kMax, 1000, {}},
      {"alternative TSS at INT64_MIN against a 5' end at INT64_MAX", 1, true, kMax, 2200, kMin},
      {"alternative TSS at INT64_MAX against a 5' end at INT64_MIN", 1, true, kMin, 2200, kMax},
  };
  for (const Case& c : cases) {
    // The run is shared by the cases, so reads pile up in it; this reference is used only before
    // the next case adds another.
    PostObservedRead& read = run.read(c.transcript_id, c.plus, c.start, c.end);
    read.set_flag(PostObservedRead::kClusterSupported, true);
    IntMap<AlternativeEnds> alternative;
    if (c.alternative_tss) alternative[c.transcript_id] = AlternativeEnds{true, *c.alternative_tss, true, kMin};
    // No case may match. With wrapping, kMax - kMin would come out as -1, and ends at opposite
    // limits would look one base apart.
    EXPECT_FALSE(read_ends_match_model(alternative, run.db, read)) << c.name;
  }
}

TEST(ExtremePositions, ReadClassSumsAndModelEndOffsets) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> reads;
    std::optional<AlternativeEnds> ends;
  };
  // In the first case the first two reads already reach 2^63. In the second they reach exactly
  // -2^63, and it takes the kMin read to go below it. The last two cases keep ordinary reads and
  // move the extremes into the alternative ends, once each way round.
  const Case cases[] = {
      {"read ends summed beyond 2^63", {{kNear, kNear}, {kNear, kNear}, {kMax, kMax}}, {}},
      {"read ends summed below -2^63", {{-kNear, -kNear}, {-kNear, -kNear}, {kMin, kMin}}, {}},
      {"alternative ends at the extremes", {{1000, 2200}}, AlternativeEnds{true, kMin, true, kMax}},
      {"alternative ends the other way", {{1000, 2200}}, AlternativeEnds{true, kMax, true, kMin}},
  };
  for (const Case& c : cases) {
    RunDb run;
    run.model(1, true, kPlusChain);
    for (const auto& [start, end] : c.reads) run.read(1, true, start, end);
    AlternativeEndMap ends;
    if (c.ends) ends[1] = *c.ends;
    FitParams params;
    // The switch follows the map: it is on only for cases that supply ends, so the sum cases run
    // without alternative ends.
    params.use_alternative_ends = c.ends.has_value();
    auto built = fit_read_classes(run.db, chains_of({}, std::vector<uint32_t>(c.reads.size(), 0)), ends, params);
    ASSERT_TRUE(built.ok()) << c.name;
    // Clamped sums or offsets must not lose the one model or split it.
    EXPECT_EQ(built.value().models.size(), 1u) << c.name;
  }
}

}  // namespace
