// The training's forward-backward counts against the log-space recurrences
// written out cell by cell: the scaled probability-space passes must give
// the same expected counts up to rounding, also on long, gappy and
// impossible pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "junctions/junction_hmm.h"

using namespace quilvane;

namespace {

// Recomputes one read and reference pair's expected HMM counts in log space and holds
// pair_hmm_forward_backward to them. log_space_counts takes its forward cells from
// pair_hmm_forward, fills the three backward tables itself, then turns each cell's forward,
// transition and backward terms into probabilities. The test runs fixed and random pairs under
// three parameter sets, one pair per call, so a difference in one pair cannot be hidden by
// another.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Case is ignored, and N equals N like any other letter. The casts matter because tolower is
// undefined for negative char values.
bool same(char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }

double lse(double a, double b) { return log_sum_exp(a, b); }
double lse(double a, double b, double c) { return log_sum_exp(log_sum_exp(a, b), c); }

// One pair's counts by the log-space backward pass and accumulation.
bool log_space_counts(const HmmPair& pair, const HmmParams& params, HmmCounts& counts) {
  const std::string& x = pair.read;
  const std::string& y = pair.reference;
  if (x.empty() || y.empty()) return false;
  const HmmLogTable t = hmm_log_table(params);
  const std::vector<uint8_t> runs = run_indices(y);
  const HmmForward forward = pair_hmm_forward(x, y, t, runs);
  const double ll = forward.log_likelihood;
  // Without a finite likelihood there is nothing to normalise by, so counts stays untouched and
  // the caller expects a pair count of 0.
  if (!std::isfinite(ll)) return false;
  const size_t n = x.size(), m = y.size(), cols = m + 1, cells = (n + 1) * cols;
  std::vector<double> bm(cells, kNegInf), bi(cells, kNegInf), bd(cells, kNegInf);
  // This row-major layout must match the forward tables, because the accumulation below indexes
  // both with the same cell number.
  auto at = [cols](size_t i, size_t j) { return i * cols + j; };
  auto emit = [&](size_t i, size_t j) { return same(x[i - 1], y[j - 1]) ? t[kSlotEmitEqual] : t[kSlotEmitDiffer]; };
  // An alignment may end in any of the three states, so each has log probability 0 at the final
  // corner.
  bm[at(n, m)] = bi[at(n, m)] = bd[at(n, m)] = 0.0;
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      // The corner has no successors; computing it would overwrite the zeros that seed the
      // recurrence.
      if (i == n && j == m) continue;
      const double s = (i < n && j < m) ? emit(i + 1, j + 1) + bm[at(i + 1, j + 1)] : kNegInf;
      const double r = i < n ? bi[at(i + 1, j)] + t[kSlotEmitInsert] : kNegInf;
      const double u = j < m ? bd[at(i, j + 1)] : kNegInf;
      // At j == m no reference base remains, so the last one's run index is reused; only an
      // insertion can still open there.
      const size_t k = runs[std::min(j, m - 1)];
      bm[at(i, j)] = lse(t[kSlotMatchStay + k] + s, t[kSlotOpenIns + k] + r, t[kSlotOpenDel + k] + u);
      // Insertions and deletions lead only to themselves or to a match, never directly to each
      // other.
      bi[at(i, j)] = lse(t[kSlotInsToMatch] + s, t[kSlotInsStay] + r);
      bd[at(i, j)] = lse(t[kSlotDelToMatch] + s, t[kSlotDelStay] + u);
    }
  }
  auto& e = counts.expected;
  const std::vector<double>& fm = forward.match;
  const std::vector<double>& fi = forward.insertion;
  const std::vector<double>& fd = forward.deletion;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      const size_t c = at(i, j);
      // Row 0 and column 0 are skipped since a match consumes a base of both texts, and i - 1 or j
      // - 1 would wrap.
      if (i >= 1 && j >= 1) e[same(x[i - 1], y[j - 1]) ? kCountMatchEqual : kCountMatchDiffer] += std::exp(fm[c] + bm[c] - ll);
      if (i < n && j < m) {
        const size_t k = runs[j];
        const double s = emit(i + 1, j + 1) + bm[at(i + 1, j + 1)];
        e[kCountMatchStay + k] += std::exp(fm[c] + t[kSlotMatchStay + k] + s - ll);
        e[kCountInsToMatch] += std::exp(fi[c] + t[kSlotInsToMatch] + s - ll);
        e[kCountDelToMatch] += std::exp(fd[c] + t[kSlotDelToMatch] + s - ll);
      }
      if (i < n) {
        const size_t k = runs[std::min(j, m - 1)];
        const double r = bi[at(i + 1, j)] + t[kSlotEmitInsert];
        e[kCountOpenIns + k] += std::exp(fm[c] + t[kSlotOpenIns + k] + r - ll);
        e[kCountInsStay] += std::exp(fi[c] + t[kSlotInsStay] + r - ll);
      }
      if (j < m) {
        const size_t k = runs[j];
        // Unlike the insertion step, a deletion adds no emission term.
        const double u = bd[at(i, j + 1)];
        e[kCountOpenDel + k] += std::exp(fm[c] + t[kSlotOpenDel + k] + u - ll);
        e[kCountDelStay] += std::exp(fd[c] + t[kSlotDelStay] + u - ll);
      }
    }
  }
  return true;
}

std::string random_text(std::mt19937_64& random, size_t length) {
  static const char bases[] = "ACGTacgN";
  std::string text;
  // Only positions 0, 7, 14 and so on draw from all eight letters, including lower case and N; the
  // rest use the first four.
  for (size_t k = 0; k < length; ++k) text.push_back(bases[random() % (k % 7 == 0 ? 8 : 4)]);
  return text;
}

TEST(JunctionHmmTraining, CountsEqualTheLogSpacePasses) {
  // The fixed seed and plain modulo draws give the same texts on every run.
  std::mt19937_64 random(23);
  std::vector<HmmPair> pairs = {{"A", "A"}, {"A", "C"}, {"ACGTTGCA", "ACGTGCA"}, {"AAAAAAAAAA", "AAAAAA"},
                                {"", "ACGT"},  {"ACGT", ""}};
  // Short and long pairs, equal and unequal lengths (a read part may be up
  // to four times its window).
  for (size_t length : {5, 41, 41, 80, 164}) {
    const std::string reference = random_text(random, 41);
    std::string read = random_text(random, length);
    // Copying every third base gives the read some agreement with the reference on the diagonal; a
    // 5-base read gets positions 0 and 3.
    for (size_t k = 0; k < std::min(length, reference.size()); k += 3) read[k] = reference[k];
    pairs.push_back({read, reference});
  }
  HmmParams trained_like;
  trained_like.mismatch = 0.002;
  trained_like.open_ins = {4e-5, 2e-4, 0.033, 8e-4, 0.05, 0.5};
  trained_like.open_del = {6e-5, 2e-4, 1e-6, 1e-3, 0.07, 0.5};
  HmmParams no_gaps;
  // With no gap able to open, unequal lengths such as 8 against 7 bases cover the impossible case.
  no_gaps.open_ins.fill(0.0);
  no_gaps.open_del.fill(0.0);
  WorkerPool pool(2);
  for (const HmmParams& params : {HmmParams{}, trained_like, no_gaps}) {
    for (const HmmPair& pair : pairs) {
      HmmCounts expected;
      const bool contributes = log_space_counts(pair, params, expected);
      const std::vector<HmmCounts> got = pair_hmm_forward_backward(std::vector<HmmPair>{pair}, 1, params, pool);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].pairs, contributes ? 1u : 0u) << pair.read << " / " << pair.reference;
      // The tolerance is absolute up to a count of 1 and relative above it: a count of 40 may
      // differ by 4e-8.
      for (size_t slot = 0; slot < expected.expected.size(); ++slot)
        EXPECT_NEAR(got[0].expected[slot], expected.expected[slot], 1e-9 * std::max(1.0, expected.expected[slot]))
            << "slot " << slot << ", " << pair.read << " / " << pair.reference;
    }
  }
}

}  // namespace
