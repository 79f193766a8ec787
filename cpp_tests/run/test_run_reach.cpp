// How far back a pass with a genome waits for a read's corrected sites: the
// windows of the corrections that are on, never those of the ones that are off.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "run/annotation_engine.h"

namespace {

using namespace quilvane;

// In these cases the expected reach is twice the widest window among the corrections that are on,
// but no less than 256. A window of 1000 gives 2000, while a window of 6 would give only 12 and
// leaves 256.
TEST(CorrectionReach, OnlyTheCorrectionsThatAreOnWidenIt) {
  struct Case {
    const char* name;
    std::function<void(EngineConfig&)> set;
    int64_t reach;
  };
  const Case cases[] = {
      {"defaults", [](EngineConfig&) {}, 256},
      // Junction indel correction is off while junction_indel_min is 0, its default.
      {"junction indel correction off", [](EngineConfig& c) { c.junction_indel_max = UINT32_MAX; }, 256},
      {"junction indel correction on",
       [](EngineConfig& c) {
         c.junction_indel_min = 1;
         c.junction_indel_max = 1000;
       },
       2000},
      {"junction groups off", [](EngineConfig& c) { c.junction_hmm_window = 1000; }, 256},
      {"junction groups on",
       [](EngineConfig& c) {
         c.junction_hmm = true;
         c.junction_hmm_window = 1000;
       },
       2000},
      {"junction correction off",
       [](EngineConfig& c) {
         // Junction correction is on by default, so this case must switch it off for its window of
         // 1000 to be ignored; the next case sets the window alone and gets 2000.
         c.correct_sj = false;
         c.sj_correction_window = 1000;
       },
       256},
      {"junction correction on", [](EngineConfig& c) { c.sj_correction_window = 1000; }, 2000},
      {"max_splice_dist as junction correction's window", [](EngineConfig& c) { c.max_splice_dist = 1000; }, 2000},
      {"max_splice_dist when junction correction has its own",
       [](EngineConfig& c) {
         // max_splice_dist stands in only while junction correction has no window of its own. Here
         // the window of 6 wins, so the 1000 adds nothing.
         c.max_splice_dist = 1000;
         c.sj_correction_window = 6;
       },
       256},
      {"splice realignment off", [](EngineConfig& c) { c.splice_realign_window = -1000; }, 256},
      {"splice realignment on", [](EngineConfig& c) { c.splice_realign_window = 1000; }, 2000},
      {"the widest of those on",
       [](EngineConfig& c) {
         // The windows that count are 300 and 700, and the wider gives 2 * 700 = 1400. The 5000 is
         // left out because junction_indel_min is still 0.
         c.splice_realign_window = 300;
         c.junction_hmm = true;
         c.junction_hmm_window = 700;
         c.junction_indel_max = 5000;
       },
       1400},
      {"saturates",
       [](EngineConfig& c) {
         c.junction_hmm = true;
         // Doubling this window would overflow int64_t, so the reach must stop at the largest
         // value instead of wrapping to a negative one.
         c.junction_hmm_window = std::numeric_limits<int64_t>::max();
       },
       std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EngineConfig config;
    c.set(config);
    EXPECT_EQ(correction_reach(config), c.reach) << c.name;
  }
}

}  // namespace
