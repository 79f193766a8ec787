// Orderings of the segment-hypergraph step.
#include "quant/hypergraph.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quilvane {

std::vector<size_t> gene_visit_order(std::span<const int64_t> gene_ids) {
  std::vector<size_t> order(gene_ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gene_ids[a] < gene_ids[b]; });
  return order;
}

std::vector<size_t> rank_tests_by_p_value(std::span<const double> p_values) {
  std::vector<size_t> order(p_values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // NaN compares neither below nor above; ordering it last keeps the
  // comparison a strict weak order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const bool a_nan = std::isnan(p_values[a]);
    const bool b_nan = std::isnan(p_values[b]);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return p_values[a] < p_values[b];
  });
  return order;
}

}  // namespace quilvane
