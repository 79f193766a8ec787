// The segment hypergraph of the reported models and its coordination tests
// (post_hypergraph): each gene's exonic territory cut into segments and
// units, every read a hyperedge of the segments it overlaps, and one exact
// test per pair of alternative units on the reads that span both.
//
// Reads the run database (postdb/) by shared reference and changes nothing
// in it; writes the two tables of the step. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/hash_maps.h"
#include "postdb/model_hypergraph.h"
#include "postdb/post_processing.h"

namespace quilvane {

// Every position here is oriented: genomic × +1 on the plus strand and × -1
// otherwise, so that values grow from 5' to 3'. Intervals are closed.

struct SegmentUnit {
  int64_t start = 0;
  int64_t end = 0;
  int32_t block = 0;  // units of one block form a stretch without a gap
};

struct ReadHyperedge {
  std::vector<uint32_t> segments;  // ascending, never empty
  std::vector<double> counts;      // one per dataset, in dataset order
  int64_t gene = 0;
};

struct GeneSegments {
  std::vector<Interval> segments;        // ascending; the index is the segment id
  std::vector<uint32_t> segment_unit;    // one unit id per segment
  std::vector<SegmentUnit> units;        // the index is the unit id
  std::vector<bool> starts_exon;         // per unit: its start is the start of some exon
  std::vector<bool> ends_exon;           // per unit: its end is the end of some exon
  std::vector<uint32_t> alternative;     // ascending unit ids
  IntMap<std::vector<uint32_t>> model_segments;  // transcript id -> ascending segment ids
  // The orientation of the gene's first model (by transcript id): how its
  // units turn back into genomic order when the gene table lacks the gene.
  bool plus = true;
};

struct SegmentHypergraph {
  std::vector<ReadHyperedge> hyperedges;  // by gene id, then segment list
  std::vector<std::string> datasets;      // the run database's dataset names
  IntMap<GeneSegments> genes;
};

// Exons (oriented, sorted) of one model of a gene.
struct SegmentModel {
  int64_t transcript_id = 0;
  std::vector<Interval> exons;
};

// The models of `transcript_ids` (in that order) cut into segments per gene,
// with the hyperedges of their reads. Ids, models or reads that cannot be
// placed are skipped.
SegmentHypergraph build_segment_hypergraph(const PostDB& db, std::span<const int64_t> transcript_ids);

// The segments of one gene from its models (sorted by transcript id).
GeneSegments build_gene_segments(std::span<const SegmentModel> models);

// For every model and exon, the exon's start and then its end + 1.
std::vector<int64_t> exon_boundaries(std::span<const SegmentModel> models);

// The units that some model holds and some other model skips while it has
// units on both sides (ascending). `model_units` holds each model's
// ascending unit ids.
std::vector<uint32_t> alternative_units(std::span<const std::vector<uint32_t>> model_units, size_t unit_count);

// Positions of the gene entries in visiting order: ascending gene id.
std::vector<size_t> gene_visit_order(std::span<const int64_t> gene_ids);

// Row indices by ascending p-value; equal p-values keep their row order,
// and NaN p-values come last, in row order.
std::vector<size_t> rank_tests_by_p_value(std::span<const double> p_values);

// ---------------------------------------------------------------------------
// Coordination tests
// ---------------------------------------------------------------------------

struct CoordinationTest {
  double both_skipped = 0;
  double b_only = 0;
  double a_only = 0;
  double both_included = 0;
  Interval unit_a;  // oriented, as held in the unit
  Interval unit_b;
  int64_t gene = 0;
  double log_odds_ratio = 0;
  double p_value = 1.0;
  double q_value = 1.0;
};

// ln n!: the exact sum below 256, the Stirling series from 256 on.
double log_factorial(uint64_t n);

// The margins of a 2x2 table of whole reads [[w, x], [y, z]]: rows a skipped
// / a included, columns b skipped / b included.
struct TableMargins {
  uint64_t r0 = 0;  // w + x
  uint64_t r1 = 0;  // y + z
  uint64_t c0 = 0;  // w + y
  uint64_t n = 0;   // r0 + r1
};

// ln P(both-skipped cell = k) under fixed margins, `a` being
// L(R0) + L(R1) + L(C0) + L(N - C0) - L(N). Requires kmin <= k <= kmax.
double hypergeometric_log_probability(uint64_t k, const TableMargins& margins, double a);

// Two-sided exact p-value of the table (cells rounded to whole reads). Margins
// that do not fit in 64 bits fail with `DatabaseIntegrity`.
Result<double> exact_test_p_value(double both_skipped, double b_only, double a_only, double both_included);

// Benjamini-Hochberg q-values of `tests`, in place.
void assign_q_values(std::vector<CoordinationTest>& tests);

// The tests of every gene with two alternative units and a hyperedge, genes
// by ascending id, pairs in the order of the alternative list.
Result<std::vector<CoordinationTest>> coordination_tests(const SegmentHypergraph& graph, double min_reads);

// Number texts of the two tables: counts in the shortest decimal that reads
// back ("12", "2.5"); statistics as "2.500e-3", "-1.204e1", "0.000e0".
std::string shortest_decimal_text(double value);
std::string scientific_text(double value);

struct CoordinationSummary {
  std::string path;  // the coordination table
  uint64_t hyperedges = 0;
  uint64_t tests = 0;
  uint64_t significant = 0;  // q < 0.05
};

// The step: selects the models (the whitelist's, or every transcript),
// builds the hypergraph, runs the tests and writes
// "{prefix}_quilvane_hypergraph.tsv" and "{prefix}_quilvane_coordination.tsv".
Result<CoordinationSummary> post_hypergraph(const std::optional<std::string>& whitelist_file, const PostDB& db,
                                            double min_reads, const std::string& output_prefix);

}  // namespace quilvane
