// The coordination tests of post_hypergraph: one two-sided exact test per
// pair of alternative units, Benjamini-Hochberg q-values, and the two tables.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "coordination/hypergraph.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// The exact test
// ---------------------------------------------------------------------------

double log_factorial(uint64_t n) {
  // Built on the first call and shared by later ones. Entry k is the sum of ln 1 to ln k, and
  // entry 0 stays at 0 because 0! is 1.
  static const std::array<double, 256> exact = [] {
    std::array<double, 256> table{};
    double sum = 0.0;
    for (size_t k = 1; k < table.size(); ++k) {
      sum += std::log(static_cast<double>(k));
      table[k] = sum;
    }
    return table;
  }();
  if (n < exact.size()) return exact[n];
  const double x = static_cast<double>(n);
  // The first term left out of the series, 1 / (1260 x^5), is below 1e-15 at x = 256, so the
  // switch from the table leaves no visible step.
  return x * std::log(x) - x + 0.5 * std::log(2.0 * std::numbers::pi * x) + 1.0 / (12.0 * x) -
         1.0 / (360.0 * x * x * x);
}

// `a` gathers the factorials that depend on the margins alone, so a call needs only the four
// cells. For the table [[3, 1], [1, 3]] all margins are 4 and n is 8, and k = 3 gives ln(16/70). A
// k outside the stated range would wrap one of the unsigned differences.
double hypergeometric_log_probability(uint64_t k, const TableMargins& margins, double a) {
  // k + R1 - C0 written as R1 - (C0 - k): k >= C0 - R1 keeps it non-negative
  // and no sum can wrap.
  return a - log_factorial(k) - log_factorial(margins.r0 - k) - log_factorial(margins.c0 - k) -
         log_factorial(margins.r1 - (margins.c0 - k));
}

namespace {

// Whole reads: halves away from zero; negative (and NaN) gives 0, values
// beyond the range the largest count.
uint64_t whole_reads(double cell) {
  const double rounded = std::round(cell);
  // Written as a negated comparison so that NaN also ends up here.
  if (!(rounded > 0.0)) return 0;
  // 2^64 is the first value that does not fit. Converting it or anything larger would be
  // undefined, so the check comes before the cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

// The same guards as whole_reads, but without rounding: a fraction is cut off.
uint64_t saturating_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

// Adds up the tables that are no more likely than the observed one under the same margins. For
// [[3, 1], [1, 3]] the cell k runs from 0 to 4 with the weights 1, 16, 36, 16, 1 out of 70; the
// observed k = 3 weighs 16, so all but k = 2 count and the p-value is 34/70, about 0.486.
Result<double> exact_test_p_value(double both_skipped, double b_only, double a_only, double both_included) {
  const uint64_t w = whole_reads(both_skipped);
  const uint64_t x = whole_reads(b_only);
  const uint64_t y = whole_reads(a_only);
  const uint64_t z = whole_reads(both_included);
  TableMargins m;
  // The grand total is checked last because it adds the two row sums stored just before. Once it
  // fits, n - c0 below cannot wrap, as c0 is a part of n.
  if (__builtin_add_overflow(w, x, &m.r0) || __builtin_add_overflow(y, z, &m.r1) ||
      __builtin_add_overflow(w, y, &m.c0) || __builtin_add_overflow(m.r0, m.r1, &m.n))
    return CoreError::make(ErrorKind::DatabaseIntegrity,
                           strfmt("2x2 table margins do not fit in 64 bits: {} {} {} {}", w, x, y, z));
  // A table without reads says nothing against independence.
  if (m.n == 0) return 1.0;
  // The a-included row can take at most r1 of the b-skipped reads; the rest must lie in the
  // both-skipped cell. With r0 = 3, r1 = 2 and c0 = 4, k runs from 2 to 3. The comparison comes
  // first because the unsigned difference would wrap.
  const uint64_t kmin = m.c0 > m.r1 ? m.c0 - m.r1 : 0;
  const uint64_t kmax = std::min(m.r0, m.c0);
  if (kmin > kmax)
    return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("min > max. min = {}, max = {}", kmin, kmax));

  const double a = log_factorial(m.r0) + log_factorial(m.r1) + log_factorial(m.c0) + log_factorial(m.n - m.c0) -
                   log_factorial(m.n);
  auto log_p = [&](uint64_t k) { return hypergeometric_log_probability(k, m, a); };
  const double lp = log_p(w);
  // Tables that are equally likely on paper can differ in the last digits of their logarithms. The
  // margin keeps such a mirror image of the observed table in the sum.
  const double t = lp + 1e-7;
  // The most likely k under these margins, computed in doubles because the product may exceed 64
  // bits. The clamp catches an estimate that rounding has pushed outside the range.
  const double mode_estimate = std::floor((static_cast<double>(m.r0) + 1.0) * (static_cast<double>(m.c0) + 1.0) /
                                          (static_cast<double>(m.n) + 2.0));
  const uint64_t mode = std::clamp(saturating_count(mode_estimate), kmin, kmax);
  // If even the peak is no more likely than the observed table, all tables count. Past this line
  // the peak lies strictly above the threshold, so w is not the mode and both bisections have a
  // valid upper side.
  if (log_p(mode) <= t) return 1.0;

  // Terms relative to the observed table, walked outward until the bound or
  // until a term no longer moves the tail's sum.
  auto tail = [&](uint64_t from, uint64_t bound, bool upward) {
    double sum = 0.0;
    uint64_t k = from;
    while (true) {
      // Dividing by the observed probability keeps the terms near or below 1, where the plain
      // probabilities of a large table could underflow to 0. The factor is put back at the end.
      const double term = std::exp(log_p(k) - lp);
      sum += term;
      // The bound is tested before k moves, so k never steps below 0 or out of the valid range.
      // Stopping early is sound because terms only shrink on the way out from the mode.
      if (k == bound || term < 1e-17 * sum) break;
      k = upward ? k + 1 : k - 1;
    }
    return sum;
  };
  double total = 0.0;
  // The observed table lies above the mode, so the near tail runs from w up to kmax.
  if (mode < w) {
    total += tail(w, kmax, true);
    // The far end is the least likely table on its side. If even that one is above the threshold,
    // the far side adds nothing.
    if (log_p(kmin) <= t) {
      uint64_t lo = kmin;
      uint64_t hi = mode;
      while (lo < hi) {
        // Finds the largest k below the mode that is still within the threshold; lo stays within
        // it throughout. Rounding up is needed because lo = mid would otherwise repeat forever
        // once hi = lo + 1. For [[3, 1], [1, 3]] lo = 0 and hi = 2 end at k = 1.
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (log_p(mid) <= t) lo = mid;
        else hi = mid - 1;
      }
      total += tail(lo, kmin, false);
    }
  } else {
    total += tail(w, kmin, false);
    if (log_p(kmax) <= t) {
      uint64_t lo = mode;
      uint64_t hi = kmax;
      while (lo < hi) {
        // The mirror case looks for the smallest k above the mode. Here hi takes mid, so the
        // midpoint must round down for the loop to end.
        const uint64_t mid = lo + (hi - lo) / 2;
        if (log_p(mid) <= t) hi = mid;
        else lo = mid + 1;
      }
      total += tail(lo, kmax, true);
    }
  }
  // In the example each tail sums to 1 + 1/16, and 2.125 * 16/70 gives 34/70. The cap removes an
  // excess left by rounding.
  return std::min(1.0, std::exp(lp) * total);
}

void assign_q_values(std::vector<CoordinationTest>& tests) {
  std::vector<double> p_values;
  p_values.reserve(tests.size());
  for (const CoordinationTest& test : tests) p_values.push_back(test.p_value);
  const std::vector<size_t> order = rank_tests_by_p_value(p_values);
  const double m = static_cast<double>(tests.size());
  double running = 1.0;
  // Runs from the largest p-value down and carries the minimum, so a q-value never exceeds that of
  // a later rank. For 0.01, 0.04 and 0.045 the raw values are 0.03, 0.06 and 0.045, and the middle
  // one drops to 0.045.
  for (size_t rank = order.size(); rank >= 1; --rank) {
    CoordinationTest& test = tests[order[rank - 1]];
    // The argument order matters for NaN: std::min then returns `running`. NaN ranks last, so such
    // a test gets 1.0, yet it still counts in m.
    running = std::min(running, test.p_value * m / static_cast<double>(rank));
    test.q_value = running;
  }
}

// ---------------------------------------------------------------------------
// The tests of every gene
// ---------------------------------------------------------------------------

Result<std::vector<CoordinationTest>> coordination_tests(const SegmentHypergraph& graph, double min_reads) {
  // The order of the map is not relied on; gene_visit_order makes the order of the tests
  // reproducible.
  std::vector<int64_t> gene_ids;
  gene_ids.reserve(graph.genes.size());
  for (const auto& [gene_id, segments] : graph.genes) gene_ids.push_back(gene_id);
  std::vector<CoordinationTest> tests;

  // A hyperedge reduced to what the pair loop asks of it, so that its segment list is translated
  // once per gene and not once per pair.
  struct EdgeView {
    uint32_t first_unit = 0;
    uint32_t last_unit = 0;
    double weight = 0;
    size_t flags = 0;  // offset into `included`
  };
  std::vector<EdgeView> edges;
  std::vector<uint8_t> included;
  std::vector<uint32_t> units;
  for (const size_t position : gene_visit_order(gene_ids)) {
    const int64_t gene_id = gene_ids[position];
    const GeneSegments& gene = graph.genes.at(gene_id);
    const std::vector<uint32_t>& alternative = gene.alternative;
    if (alternative.size() < 2) continue;
    // Both searches need the hyperedges in ascending gene order, as build_segment_hypergraph
    // leaves them.
    const auto first_edge = std::partition_point(graph.hyperedges.begin(), graph.hyperedges.end(),
                                                  [&](const ReadHyperedge& edge) { return edge.gene < gene_id; });
    const auto last_edge = std::partition_point(first_edge, graph.hyperedges.end(),
                                                [&](const ReadHyperedge& edge) { return edge.gene == gene_id; });
    if (first_edge == last_edge) continue;

    edges.clear();
    included.clear();
    for (auto edge = first_edge; edge != last_edge; ++edge) {
      units.clear();
      // Segments ascend and so do their units. Several segments of one unit repeat its id, which
      // the binary search below tolerates.
      for (const uint32_t segment : edge->segments) units.push_back(gene.segment_unit[segment]);
      EdgeView view;
      view.first_unit = units.front();
      view.last_unit = units.back();
      // Datasets are pooled: the test sees the sum of their counts.
      for (const double count : edge->counts) view.weight += count;
      // Taken before the flags are appended. The flag of alternative[i] for this edge is then at
      // flags + i, which the pair loop uses.
      view.flags = included.size();
      for (const uint32_t unit : alternative)
        included.push_back(std::binary_search(units.begin(), units.end(), unit) ? 1 : 0);
      edges.push_back(view);
    }

    for (size_t i = 0; i < alternative.size(); ++i) {
      for (size_t j = i + 1; j < alternative.size(); ++j) {
        const uint32_t a = alternative[i];
        const uint32_t b = alternative[j];
        const SegmentUnit& unit_a = gene.units[a];
        const SegmentUnit& unit_b = gene.units[b];
        // Units of one stretch without a gap are paired only if some exon ends where a ends and
        // some exon starts where b starts. Units of different blocks have a gap between them and
        // need no such sign.
        if (unit_a.block == unit_b.block && !(gene.ends_exon[a] && gene.starts_exon[b])) continue;
        CoordinationTest test;
        for (const EdgeView& edge : edges) {
          // Both comparisons are strict: the read must reach a unit before a and one after b. A
          // read that starts or ends within the pair could miss a unit merely by being short,
          // which would pass for skipping.
          if (!(edge.first_unit < a && edge.last_unit > b)) continue;
          const bool has_a = included[edge.flags + i] != 0;
          const bool has_b = included[edge.flags + j] != 0;
          if (has_a && has_b) test.both_included += edge.weight;
          else if (has_a) test.a_only += edge.weight;
          else if (has_b) test.b_only += edge.weight;
          else test.both_skipped += edge.weight;
        }
        // Together with the checks below, drops tables with an empty row or column. Their margins
        // allow a single table, so the p-value would be 1 and the test would only enlarge the
        // number that the q-values are corrected for.
        if (test.both_skipped + test.a_only == 0) continue;
        if (test.b_only + test.both_included == 0) continue;
        if (test.both_skipped + test.b_only == 0) continue;
        if ((test.both_skipped + test.b_only) + test.a_only + test.both_included < min_reads) continue;
        if (test.a_only + test.both_included == 0) continue;
        test.unit_a = {unit_a.start, unit_a.end};
        test.unit_b = {unit_b.start, unit_b.end};
        test.gene = gene_id;
        // Half a read added to each cell keeps the ratio finite when a cell is 0. Positive values
        // mean that the units tend to be included or skipped together: 10 reads for each of these
        // and none for the mixed cells give ln(10.5 * 10.5 / 0.25), about 6.09.
        test.log_odds_ratio = std::log(((test.both_skipped + 0.5) * (test.both_included + 0.5)) /
                                       ((test.b_only + 0.5) * (test.a_only + 0.5)));
        // A failing table ends the whole call with its error, and no partial list is returned.
        QV_ASSIGN_OR_RETURN(test.p_value,
                            exact_test_p_value(test.both_skipped, test.b_only, test.a_only, test.both_included));
        tests.push_back(test);
      }
    }
  }
  // Runs once, after the last gene, because the correction depends on the number of tests over all
  // genes.
  assign_q_values(tests);
  return tests;
}

// ---------------------------------------------------------------------------
// Number texts and the tables
// ---------------------------------------------------------------------------

std::string shortest_decimal_text(double value) {
  // Wide enough for any finite double in fixed notation: the largest has 309 digits before the
  // point, and the smallest, 5e-324, takes 326 characters.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  // to_chars writes no terminating zero, so the length comes from `end`.
  return std::string(buffer, end);
}

std::string scientific_text(double value) {
  // NaN and infinities have no exponent, and the search for 'e' below depends on one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 3);
  if (error != std::errc()) return std::to_string(value);
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  const size_t e = text.find('e');
  std::string out(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  // to_chars writes a sign and at least two exponent digits. The sign stays only if negative and
  // leading zeros go, but one digit is kept: "2.500e-03" becomes "2.500e-3" and "0.000e+00"
  // becomes "0.000e0".
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

namespace {

constexpr size_t kTableBuffer = 8192;

// A gene by its gene_name, else by its number, which the gene column holds
// as well (an annotated gene without gene_name included).
std::string gene_name_of(const PostDB& db, int64_t gene_id) {
  if (auto name = db.dicts.gene_name.find(gene_id); name != db.dicts.gene_name.end()) return name->second;
  return std::to_string(gene_id);
}

Status write_hyperedge_table(const PostDB& db, const SegmentHypergraph& graph, const std::string& path,
                             ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter out, staged.add_text(path, kTableBuffer));
  std::string line = "gene\tgene_name\tsegments";
  for (const std::string& dataset : graph.datasets) {
    line += '\t';
    line += dataset;
  }
  line += '\n';
  QV_TRY(out.write(line));
  int64_t named_gene = 0;
  std::string name;
  for (size_t e = 0; e < graph.hyperedges.size(); ++e) {
    const ReadHyperedge& edge = graph.hyperedges[e];
    // Hyperedges of a gene are adjacent, so its name is looked up once per gene. The test for e ==
    // 0 is needed because 0, the initial value of named_gene, could itself be a gene id.
    if (e == 0 || edge.gene != named_gene) {
      named_gene = edge.gene;
      name = gene_name_of(db, edge.gene);
    }
    line.clear();
    line += std::to_string(edge.gene);
    line += '\t';
    line += name;
    line += '\t';
    for (size_t s = 0; s < edge.segments.size(); ++s) {
      if (s > 0) line += ',';
      line += std::to_string(edge.segments[s]);
    }
    // Counts are in dataset order, the same order as the header columns.
    for (const double count : edge.counts) {
      line += '\t';
      line += shortest_decimal_text(count);
    }
    line += '\n';
    QV_TRY(out.write(line));
  }
  return out.close();
}

Status write_coordination_table(const PostDB& db, const SegmentHypergraph& graph,
                                const std::vector<CoordinationTest>& tests, const std::string& path,
                                ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter out, staged.add_text(path, kTableBuffer));
  // a_only stands before b_only here, the reverse of the order in CoordinationTest and in the
  // arguments of exact_test_p_value. The field list below must keep to this header.
  QV_TRY(out.write("gene\tgene_name\tchromosome\tstrand\tunit_a\tunit_b\tboth_skipped\ta_only\tb_only\t"
                   "both_included\tlog_odds_ratio\tp_value\tq_value\n"));
  std::string line;
  for (const CoordinationTest& test : tests) {
    const auto row = db.gene_index.find(test.gene);
    const PostGene* gene = row == db.gene_index.end() ? nullptr : &db.genes[row->second];
    // A gene without a row has no strand text: its units go back to genomic
    // order by the orientation its models were cut in.
    const bool as_held = gene != nullptr ? gene->strand == "+" : graph.genes.at(test.gene).plus;
    auto unit_text = [&](const Interval& unit) {
      // Turning back to genomic order negates the ends and swaps them, so the lower position comes
      // first: the held unit -900 to -700 is written as 700-900.
      return as_held ? strfmt("{}-{}", unit.first, unit.second) : strfmt("{}-{}", -unit.second, -unit.first);
    };
    line.clear();
    line += std::to_string(test.gene);
    line += '\t';
    line += gene_name_of(db, test.gene);
    line += '\t';
    // Without a gene row the text stays empty, but the tabs are still written and the later
    // columns keep their places.
    if (gene != nullptr) line += gene->chromosome;
    line += '\t';
    if (gene != nullptr) line += gene->strand;
    for (const std::string& field :
         {unit_text(test.unit_a), unit_text(test.unit_b), shortest_decimal_text(test.both_skipped),
          shortest_decimal_text(test.a_only), shortest_decimal_text(test.b_only),
          shortest_decimal_text(test.both_included), scientific_text(test.log_odds_ratio),
          scientific_text(test.p_value), scientific_text(test.q_value)}) {
      line += '\t';
      line += field;
    }
    line += '\n';
    QV_TRY(out.write(line));
  }
  return out.close();
}

}  // namespace

// The outputs are checked before the costly work starts, and the locks are taken only when there
// are results to write. An error at any step returns at once, so commit is reached only after both
// writers have succeeded.
Result<CoordinationSummary> post_hypergraph(const std::optional<std::string>& whitelist_file, const PostDB& db,
                                            double min_reads, const std::string& output_prefix) {
  const std::string hyperedge_path = output_prefix + "_quilvane_hypergraph.tsv";
  const std::string coordination_path = output_prefix + "_quilvane_coordination.tsv";
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked,
                      check_step_outputs(db, {hyperedge_path, coordination_path},
                                         whitelist_file ? std::vector{*whitelist_file} : std::vector<std::string>()));
  QV_ASSIGN_OR_RETURN(std::optional<IntSet> whitelist, read_optional_whitelist(whitelist_file));
  std::vector<int64_t> ids;
  if (whitelist) {
    ids.assign(whitelist->begin(), whitelist->end());
    // The set's own order is not relied on; sorting gives the models a reproducible order.
    std::sort(ids.begin(), ids.end());
  } else {
    ids.reserve(db.transcripts.size());
    for (const PostTranscript& transcript : db.transcripts) ids.push_back(transcript.transcript_id);
  }
  const SegmentHypergraph graph = build_segment_hypergraph(db, ids);
  // Every test is settled before a file is opened: a failing test leaves no file.
  QV_ASSIGN_OR_RETURN(std::vector<CoordinationTest> tests, coordination_tests(graph, min_reads));

  CoordinationSummary summary;
  summary.path = coordination_path;
  // Both tables are renamed into place together once both are written.
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_TRY(write_hyperedge_table(db, graph, hyperedge_path, staged));
  QV_TRY(write_coordination_table(db, graph, tests, summary.path, staged));
  QV_TRY(staged.commit());
  summary.hyperedges = graph.hyperedges.size();
  summary.tests = tests.size();
  summary.significant = static_cast<uint64_t>(
      std::count_if(tests.begin(), tests.end(), [](const CoordinationTest& test) { return test.q_value < 0.05; }));
  return summary;
}

}  // namespace quilvane
