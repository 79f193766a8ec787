// The exact tests of post_hypergraph alone: re-runs the two-sided test on the
// cells of a coordination table (the one bench_coordination.py leaves) and
// checks each p-value against the printed one.
//
// Usage: bench_exact_test <prefix>_quilvane_coordination.tsv [repeats (default 5)]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coordination/hypergraph.h"
#include "core/text_io.h"

using namespace quilvane;

namespace {

// Empty fields are kept, so the count of fields is the count of tabs plus one: "a", tab, tab, "b"
// gives "a", "" and "b", and an empty line gives one empty field. The column check in main relies
// on this.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  while (true) {
    const size_t tab = line.find('\t', begin);
    fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) return fields;
    begin = tab + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <coordination.tsv> [repeats]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  Result<LineReader> opened = LineReader::open(argv[1], false);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", format_core_error(opened.error()).c_str());
    return 1;
  }
  struct Row {
    double both_skipped, b_only, a_only, both_included, printed_p;
  };
  std::vector<Row> rows;
  std::string line;
  bool header = true;
  while (true) {
    Result<bool> more = opened.value().next(line);
    if (!more.ok() || !more.value()) break;
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string> f = split_tabs(line);
    // A line with any other number of fields is skipped, which also keeps the indexes up to 11
    // below in range.
    if (f.size() != 13) continue;
    // columns: both_skipped, a_only, b_only, both_included at 6..9, p_value at 11
    rows.push_back({std::stod(f[6]), std::stod(f[8]), std::stod(f[7]), std::stod(f[9]), std::stod(f[11])});
  }
  size_t mismatches = 0;
  // Larger than any real time, so the first repeat replaces it.
  double best = 1e300;
  double checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto began = std::chrono::steady_clock::now();
    double sum = 0;
    for (const Row& row : rows) {
      Result<double> p = exact_test_p_value(row.both_skipped, row.b_only, row.a_only, row.both_included);
      if (!p.ok()) return 1;
      sum += p.value();
      // The tolerance is relative: a printed 0.02 allows a difference of 1e-5. The floor of 1e-300
      // keeps it above zero when the printed value is 0. Only the first repeat counts, so a
      // mismatch isn't counted once per repeat.
      if (r == 0 && std::fabs(p.value() - row.printed_p) > 5e-4 * std::max(row.printed_p, 1e-300)) ++mismatches;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    best = std::min(best, seconds);
    // Printing the sum gives the computed p-values a use; each repeat overwrites it, so it stands
    // for one pass over the rows.
    checksum = sum;
  }
  double cells = 0;
  for (const Row& row : rows) cells += row.both_skipped + row.b_only + row.a_only + row.both_included;
  std::printf("%zu tests (%.1f reads a table on average): best of %d %.4f s, %.0f ns a test; %zu p-values off the "
              "printed ones; checksum %.6g\n",
              rows.size(), rows.empty() ? 0.0 : cells / static_cast<double>(rows.size()), repeats, best,
              rows.empty() ? 0.0 : best * 1e9 / static_cast<double>(rows.size()), mismatches, checksum);
  // The exit status tells a calling script whether the p-values agreed.
  return mismatches == 0 ? 0 : 1;
}
