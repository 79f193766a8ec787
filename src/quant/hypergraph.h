// The segment hypergraph of the reported models and its coordination tests
// (post_hypergraph). So far: the two orderings the step relies on, the
// order in which genes are visited and the ranking of the tests by p-value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilvane {

// Positions of the gene entries in visiting order: ascending gene id.
std::vector<size_t> gene_visit_order(std::span<const int64_t> gene_ids);

// Row indices by ascending p-value; equal p-values keep their row order,
// and NaN p-values come last, in row order.
std::vector<size_t> rank_tests_by_p_value(std::span<const double> p_values);

}  // namespace quilvane
