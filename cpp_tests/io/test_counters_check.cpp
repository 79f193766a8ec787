// The check of loaded id counters against the tables they continue: one case
// a row, each counter below its table's largest id, below zero, at and past
// the overflow bound.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "io/json_io.h"

namespace quilvane {
namespace {

// The counters of a build with 3 genes, 5 transcripts, 14 vertices, 11 edges.
IndexCounters built() {
  IndexCounters counters;
  // The same numbers serve as the loaded counters and as the largest ids of the tables, so each
  // case starts from counters exactly level with the tables. Counters not set here, such as
  // observed and dataset, keep their defaults.
  counters.genes = 3;
  counters.transcripts = 5;
  counters.vertex = 14;
  counters.edge = 11;
  return counters;
}

// The change gets both sets, so a case can move a counter, the largest id it is compared with, or
// both at once.
struct CounterCase {
  const char* name;
  std::function<void(IndexCounters& counters, IndexCounters& largest)> change;
  std::optional<std::string> message;  // none: accepted
};

// A counter is accepted from the largest id of its table up to kLargestLoadedCounter, both ends
// included: vertex 14 against 14 passes, 13 is refused. The upper bound holds even where the
// tables agree, as with edge at INT64_MAX in both sets. Negative counters need no message of their
// own: -1 is refused as below the largest id 0 of an empty table.
TEST(CheckCounters, RefusesCountersARunCouldNotContinueFrom) {
  const std::string path = "annot/counters.json";
  // Taken from the constant, so the expected messages follow it if the bound changes.
  const std::string limit = std::to_string(kLargestLoadedCounter);
  const CounterCase cases[] = {
      {"as built", [](IndexCounters&, IndexCounters&) {}, std::nullopt},
      {"above the tables (an extended build)", [](IndexCounters& c, IndexCounters&) { c.vertex = 500; }, std::nullopt},
      {"empty tables, zero counters", [](IndexCounters& c, IndexCounters& l) { c = l = IndexCounters{}; },
       std::nullopt},
      {"vertex behind the locations", [](IndexCounters& c, IndexCounters&) { c.vertex = 13; },
       "annot/counters.json: vertex is 13, below the largest id 14 of the tables: new ids would repeat it"},
      {"genes behind", [](IndexCounters& c, IndexCounters&) { c.genes = 0; },
       "annot/counters.json: genes is 0, below the largest id 3 of the tables: new ids would repeat it"},
      {"transcripts behind", [](IndexCounters& c, IndexCounters&) { c.transcripts = 4; },
       "annot/counters.json: transcripts is 4, below the largest id 5 of the tables: new ids would repeat it"},
      {"edge behind", [](IndexCounters& c, IndexCounters&) { c.edge = -11; },
       "annot/counters.json: edge is -11, below the largest id 11 of the tables: new ids would repeat it"},
      {"negative with empty tables", [](IndexCounters& c, IndexCounters&) { c.observed = -1; },
       "annot/counters.json: observed is -1, below the largest id 0 of the tables: new ids would repeat it"},
      {"at the bound", [](IndexCounters& c, IndexCounters&) { c.dataset = kLargestLoadedCounter; }, std::nullopt},
      {"past the bound", [](IndexCounters& c, IndexCounters&) { c.dataset = kLargestLoadedCounter + 1; },
       "annot/counters.json: dataset is " + std::to_string(kLargestLoadedCounter + 1) + ", above " +
           std::to_string(kLargestLoadedCounter) + ": a run could overflow it"},
      {"at the 64-bit limit", [](IndexCounters& c, IndexCounters&) { c.transcripts = INT64_MAX; },
       "annot/counters.json: transcripts is 9223372036854775807, above " + limit + ": a run could overflow it"},
      {"tables whose ids reach the limit", [](IndexCounters& c, IndexCounters& l) { c.edge = l.edge = INT64_MAX; },
       "annot/counters.json: edge is 9223372036854775807, above " + limit + ": a run could overflow it"},
  };
  for (const CounterCase& test : cases) {
    // Both sets are built anew for each case, so that one case's change does not reach the next.
    IndexCounters counters = built();
    IndexCounters largest = built();
    test.change(counters, largest);
    const Status checked = check_counters(path, counters, largest);
    if (!test.message) {
      EXPECT_TRUE(checked.ok()) << test.name << ": " << (checked.ok() ? "" : checked.error().text);
      // An accepted case has no error to look at, so the checks below are skipped.
      continue;
    }
    // Must be an ASSERT, because the next lines read the error. A case wrongly accepted therefore
    // ends the test, and later cases do not run.
    ASSERT_FALSE(checked.ok()) << test.name;
    EXPECT_EQ(checked.error().kind, ErrorKind::Configuration) << test.name;
    // The whole text is compared, so the path prefix, the name of the counter, its value and the
    // bound it broke are all fixed by the cases.
    EXPECT_EQ(checked.error().text, *test.message) << test.name;
  }
}

}  // namespace
}  // namespace quilvane
