#include "junctions/junction_hmm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/pool.h"

namespace quilvane {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kMatchStayFloor = 1e-9;
constexpr int kBandMargin = 12;

inline unsigned char fold_base(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

inline bool same_base(char a, char b) { return fold_base(a) == fold_base(b); }

inline double lse3(double a, double b, double c) { return log_sum_exp(log_sum_exp(a, b), c); }

// Run index of the reference base after a gap at column j (the last base
// when j = m); 0 when the reference is empty.
inline size_t gap_run(std::span<const uint8_t> runs, size_t j, size_t m) {
  if (m == 0) return 0;
  return runs[std::min(j, m - 1)];
}

double match_stay(const HmmParams& params, size_t k) {
  return std::max(1.0 - params.open_ins[k] - params.open_del[k], kMatchStayFloor);
}

}  // namespace

void HmmCounts::add(const HmmCounts& other) {
  for (size_t slot = 0; slot < expected.size(); ++slot) expected[slot] += other.expected[slot];
  pairs += other.pairs;
}

double log_sum_exp(double a, double b) {
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const double hi = std::max(a, b);
  const double lo = std::min(a, b);
  return hi + std::log1p(std::exp(lo - hi));
}

HmmLogTable hmm_log_table(const HmmParams& params) {
  HmmLogTable table;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    table.slots[kSlotOpenIns + k] = std::log(params.open_ins[k]);
    table.slots[kSlotOpenDel + k] = std::log(params.open_del[k]);
    table.slots[kSlotMatchStay + k] = std::log(match_stay(params, k));
  }
  table.slots[kSlotEmitEqual] = std::log(1.0 - params.mismatch);
  table.slots[kSlotEmitDiffer] = std::log(params.mismatch / 3.0);
  table.slots[kSlotEmitInsert] = std::log(0.25);
  table.slots[kSlotInsStay] = std::log(params.extend_ins);
  table.slots[kSlotInsToMatch] = std::log(1.0 - params.extend_ins);
  table.slots[kSlotDelStay] = std::log(params.extend_del);
  table.slots[kSlotDelToMatch] = std::log(1.0 - params.extend_del);
  return table;
}

std::vector<uint8_t> run_indices(std::string_view reference) {
  std::vector<uint8_t> runs(reference.size(), 0);
  size_t start = 0;
  while (start < reference.size()) {
    size_t stop = start + 1;
    while (stop < reference.size() && same_base(reference[stop], reference[start])) ++stop;
    const auto index = static_cast<uint8_t>(std::min<size_t>(stop - start - 1, kHmmRunClasses - 1));
    std::fill(runs.begin() + static_cast<std::ptrdiff_t>(start), runs.begin() + static_cast<std::ptrdiff_t>(stop),
              index);
    start = stop;
  }
  return runs;
}

HmmForward pair_hmm_forward(std::string_view read, std::string_view reference, const HmmLogTable& t,
                            std::span<const uint8_t> runs) {
  const size_t n = read.size();
  const size_t m = reference.size();
  HmmForward out;
  out.rows = n + 1;
  out.cols = m + 1;
  const size_t cells = out.rows * out.cols;
  out.match.assign(cells, kNegInf);
  out.insertion.assign(cells, kNegInf);
  out.deletion.assign(cells, kNegInf);
  auto at = [cols = out.cols](size_t i, size_t j) { return i * cols + j; };
  double* fm = out.match.data();
  double* fi = out.insertion.data();
  double* fd = out.deletion.data();
  fm[0] = 0.0;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      if (i == 0 && j == 0) continue;
      if (i >= 1 && j >= 1) {
        const double emit = same_base(read[i - 1], reference[j - 1]) ? t[kSlotEmitEqual] : t[kSlotEmitDiffer];
        const size_t prev = at(i - 1, j - 1);
        fm[at(i, j)] = emit + lse3(fm[prev] + t[kSlotMatchStay + runs[j - 1]], fi[prev] + t[kSlotInsToMatch],
                                   fd[prev] + t[kSlotDelToMatch]);
      }
      if (i >= 1) {
        const size_t up = at(i - 1, j);
        fi[at(i, j)] = t[kSlotEmitInsert] + log_sum_exp(fm[up] + t[kSlotOpenIns + gap_run(runs, j, m)],
                                                        fi[up] + t[kSlotInsStay]);
      }
      if (j >= 1) {
        const size_t left = at(i, j - 1);
        fd[at(i, j)] = log_sum_exp(fm[left] + t[kSlotOpenDel + runs[j - 1]], fd[left] + t[kSlotDelStay]);
      }
    }
  }
  const size_t last = at(n, m);
  out.log_likelihood = lse3(fm[last], fi[last], fd[last]);
  return out;
}

double banded_forward_score(std::string_view read, std::string_view reference, const HmmParams& params,
                            std::span<const uint8_t> runs) {
  const int64_t n = static_cast<int64_t>(read.size());
  const int64_t m = static_cast<int64_t>(reference.size());
  if (n < 1 || m < 1) return kNegInf;
  const int64_t w = std::llabs(m - n) + kBandMargin;
  const size_t width = static_cast<size_t>(m) + 1;

  // Two generations of the three rows and the per-column probabilities;
  // reused across calls on the thread, since scoring runs for every read near
  // a group.
  thread_local std::vector<double> scratch;
  thread_local std::vector<unsigned char> folded;
  scratch.assign(9 * width, 0.0);
  folded.resize(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) folded[static_cast<size_t>(j)] = fold_base(reference[static_cast<size_t>(j)]);
  double* prev_m = scratch.data();
  double* prev_i = prev_m + width;
  double* prev_d = prev_i + width;
  double* cur_m = prev_d + width;
  double* cur_i = cur_m + width;
  double* cur_d = cur_i + width;
  double* stay_at = cur_d + width;  // by reference position
  double* open_ins_at = stay_at + width;
  double* open_del_at = open_ins_at + width;

  double stay[kHmmRunClasses];
  for (size_t k = 0; k < kHmmRunClasses; ++k) stay[k] = match_stay(params, k);
  for (int64_t j = 0; j < m; ++j) {
    const uint8_t r = runs[static_cast<size_t>(j)];
    stay_at[j] = stay[r];
    open_ins_at[j] = params.open_ins[r];
    open_del_at[j] = params.open_del[r];
  }
  const double emit_equal = 1.0 - params.mismatch;
  const double emit_differ = params.mismatch / 3.0;
  const double ins_to_match = 1.0 - params.extend_ins;
  const double del_to_match = 1.0 - params.extend_del;

  prev_m[0] = 1.0;
  const int64_t row0_end = std::min(w, m);
  for (int64_t j = 0; j < row0_end; ++j)
    prev_d[j + 1] = prev_d[j] * params.extend_del + prev_m[j] * params.open_del[runs[static_cast<size_t>(j)]];
  // The columns each generation last wrote; everything else in it is 0.
  int64_t prev_lo = 0, prev_hi = row0_end;
  int64_t cur_lo = 0, cur_hi = -1;

  double log_likelihood = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t centre = i * m / n;
    const int64_t lo = std::max<int64_t>(centre - w, 0);
    const int64_t hi = std::min(centre + w, m);
    for (int64_t j = cur_lo; j <= cur_hi; ++j) cur_m[j] = cur_i[j] = cur_d[j] = 0.0;
    const unsigned char x = fold_base(read[static_cast<size_t>(i - 1)]);
    // Match and insertion only read the previous row, so they run ahead of
    // the deletion recurrence along the row; the sums keep column order.
    for (int64_t j = std::max<int64_t>(lo, 1); j <= hi; ++j) {
      const double emit = x == folded[j - 1] ? emit_equal : emit_differ;
      cur_m[j] = emit * (prev_m[j - 1] * stay_at[j - 1] + prev_i[j - 1] * ins_to_match + prev_d[j - 1] * del_to_match);
    }
    for (int64_t j = lo; j <= hi; ++j)
      cur_i[j] = (prev_i[j] * params.extend_ins + prev_m[j] * open_ins_at[std::min(j, m - 1)]) * 0.25;
    // The deletion recurrence and the row total, both in column order.
    double sum = 0.0;
    int64_t j = lo;
    if (j == 0) {
      sum += cur_m[0] + cur_i[0] + cur_d[0];
      j = 1;
    }
    for (; j <= hi; ++j) {
      cur_d[j] = cur_d[j - 1] * params.extend_del + cur_m[j - 1] * open_del_at[j - 1];
      sum += cur_m[j] + cur_i[j] + cur_d[j];
    }
    if (!(sum > 0.0)) return kNegInf;  // no mass left in the band, or NaN
    for (int64_t k = lo; k <= hi; ++k) {
      cur_m[k] /= sum;
      cur_i[k] /= sum;
      cur_d[k] /= sum;
    }
    log_likelihood += std::log(sum);
    cur_lo = lo;
    cur_hi = hi;
    std::swap(prev_m, cur_m);
    std::swap(prev_i, cur_i);
    std::swap(prev_d, cur_d);
    std::swap(prev_lo, cur_lo);
    std::swap(prev_hi, cur_hi);
  }
  return log_likelihood + std::log(prev_m[m] + prev_i[m] + prev_d[m]);
}

namespace {

// The log table's probabilities (0 for a log of −∞).
struct HmmProbabilities {
  std::array<double, 25> slots{};
  double operator[](size_t slot) const { return slots[slot]; }
};

HmmProbabilities hmm_probabilities(const HmmLogTable& t) {
  HmmProbabilities p;
  for (size_t slot = 0; slot < p.slots.size(); ++slot) p.slots[slot] = std::exp(t[slot]);
  return p;
}

// Matrices of one pair, kept between pairs so that a chunk allocates once.
struct PairScratch {
  std::vector<double> forward;
  std::vector<double> backward;
  std::vector<double> scale;
};

// Adds one pair's expected counts; false when the pair contributes nothing.
// Forward and backward run in probability space, each forward row scaled to
// sum 1 and the backward rows by the same factors, so that no cell takes a
// logarithm or an exponential: the counts are those of the log-space passes
// up to rounding.
bool accumulate_pair(const HmmPair& pair, const HmmProbabilities& p, PairScratch& scratch, HmmCounts& counts) {
  const std::string_view x = pair.read;
  const std::string_view y = pair.reference;
  if (x.empty() || y.empty()) return false;
  const std::vector<uint8_t> runs = run_indices(y);
  const size_t n = x.size();
  const size_t m = y.size();
  const size_t cols = m + 1;
  const size_t cells = (n + 1) * cols;
  auto at = [cols](size_t i, size_t j) { return i * cols + j; };
  auto emit = [&](size_t i, size_t j) {  // bases x_i, y_j, 1-based
    return same_base(x[i - 1], y[j - 1]) ? p[kSlotEmitEqual] : p[kSlotEmitDiffer];
  };

  scratch.forward.assign(3 * cells, 0.0);
  scratch.scale.assign(n + 1, 1.0);
  double* fm = scratch.forward.data();
  double* fi = fm + cells;
  double* fd = fi + cells;
  double* scale = scratch.scale.data();
  fm[0] = 1.0;
  for (size_t j = 1; j <= m; ++j) fd[j] = fm[j - 1] * p[kSlotOpenDel + runs[j - 1]] + fd[j - 1] * p[kSlotDelStay];
  for (size_t i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (size_t j = 0; j <= m; ++j) {
      const size_t cell = at(i, j);
      if (j >= 1) {
        const size_t prev = at(i - 1, j - 1);
        fm[cell] = emit(i, j) * (fm[prev] * p[kSlotMatchStay + runs[j - 1]] + fi[prev] * p[kSlotInsToMatch] +
                                 fd[prev] * p[kSlotDelToMatch]);
        fd[cell] = fm[cell - 1] * p[kSlotOpenDel + runs[j - 1]] + fd[cell - 1] * p[kSlotDelStay];
      }
      const size_t up = at(i - 1, j);
      fi[cell] = p[kSlotEmitInsert] * (fm[up] * p[kSlotOpenIns + gap_run(runs, j, m)] + fi[up] * p[kSlotInsStay]);
      sum += fm[cell] + fi[cell] + fd[cell];
    }
    // No probability left (or none representable): the log-likelihood is −∞.
    if (!(sum > 0.0) || !std::isfinite(sum)) return false;
    scale[i] = sum;
    for (size_t j = 0; j <= m; ++j) {
      const size_t cell = at(i, j);
      fm[cell] /= sum;
      fi[cell] /= sum;
      fd[cell] /= sum;
    }
  }
  const size_t last = at(n, m);
  const double total = fm[last] + fi[last] + fd[last];
  if (!(total > 0.0) || !std::isfinite(total)) return false;

  scratch.backward.assign(3 * cells, 0.0);
  double* bm = scratch.backward.data();
  double* bi = bm + cells;
  double* bd = bi + cells;
  bm[last] = bi[last] = bd[last] = 1.0;
  // S, R, U of a cell: the weight of the next match (diagonal), insertion
  // (next row) and deletion (same row), the next row's scale taken out.
  auto next_match = [&](size_t i, size_t j) {
    return (i < n && j < m) ? emit(i + 1, j + 1) * bm[at(i + 1, j + 1)] / scale[i + 1] : 0.0;
  };
  auto next_insertion = [&](size_t i, size_t j) {
    return i < n ? bi[at(i + 1, j)] * p[kSlotEmitInsert] / scale[i + 1] : 0.0;
  };
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      const double s = next_match(i, j);
      const double r = next_insertion(i, j);
      const double u = j < m ? bd[at(i, j + 1)] : 0.0;
      const size_t k = runs[std::min(j, m - 1)];
      const size_t cell = at(i, j);
      bm[cell] = p[kSlotMatchStay + k] * s + p[kSlotOpenIns + k] * r + p[kSlotOpenDel + k] * u;
      bi[cell] = p[kSlotInsToMatch] * s + p[kSlotInsStay] * r;
      bd[cell] = p[kSlotDelToMatch] * s + p[kSlotDelStay] * u;
    }
  }

  auto& e = counts.expected;
  const double inverse = 1.0 / total;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      const size_t cell = at(i, j);
      const double f_match = fm[cell] * inverse;
      const double f_insertion = fi[cell] * inverse;
      const double f_deletion = fd[cell] * inverse;
      if (i >= 1 && j >= 1)
        e[same_base(x[i - 1], y[j - 1]) ? kCountMatchEqual : kCountMatchDiffer] += f_match * bm[cell];
      if (i < n && j < m) {
        const size_t k = runs[j];
        const double s = next_match(i, j);
        e[kCountMatchStay + k] += f_match * p[kSlotMatchStay + k] * s;
        e[kCountInsToMatch] += f_insertion * p[kSlotInsToMatch] * s;
        e[kCountDelToMatch] += f_deletion * p[kSlotDelToMatch] * s;
      }
      if (i < n) {
        const size_t k = runs[std::min(j, m - 1)];
        const double r = next_insertion(i, j);
        e[kCountOpenIns + k] += f_match * p[kSlotOpenIns + k] * r;
        e[kCountInsStay] += f_insertion * p[kSlotInsStay] * r;
      }
      if (j < m) {
        const size_t k = runs[j];
        const double u = bd[at(i, j + 1)];
        e[kCountOpenDel + k] += f_match * p[kSlotOpenDel + k] * u;
        e[kCountDelStay] += f_deletion * p[kSlotDelStay] * u;
      }
    }
  }
  return true;
}

}  // namespace

std::vector<HmmCounts> pair_hmm_forward_backward(std::span<const HmmPair> pairs, size_t chunk_size,
                                                 const HmmParams& params, WorkerPool& pool) {
  if (chunk_size == 0) chunk_size = 1;
  const size_t chunks = (pairs.size() + chunk_size - 1) / chunk_size;
  std::vector<HmmCounts> out(chunks);
  const HmmProbabilities probabilities = hmm_probabilities(hmm_log_table(params));
  pool.parallel_for(0, chunks, 1, [&](size_t first, size_t last) {
    PairScratch scratch;
    for (size_t chunk = first; chunk < last; ++chunk) {
      const size_t begin = chunk * chunk_size;
      const size_t end = std::min(begin + chunk_size, pairs.size());
      HmmCounts& counts = out[chunk];
      for (size_t p = begin; p < end; ++p)
        if (accumulate_pair(pairs[p], probabilities, scratch, counts)) ++counts.pairs;
    }
  });
  return out;
}

HmmParams reestimate_hmm_params(const HmmCounts& counts) {
  // Pseudo-counts: the defaults weighted as 20 observations.
  constexpr double kPseudo = 20.0;
  constexpr std::array<double, kHmmRunClasses> kInsPseudo = {0.3, 0.48, 0.66, 0.84, 1.02, 1.2};
  constexpr std::array<double, kHmmRunClasses> kDelPseudo = {0.4, 0.64, 0.88, 1.12, 1.36, 1.6};
  auto clamp = [](double value) { return std::clamp(value, 1e-6, 0.5); };
  const auto& c = counts.expected;
  HmmParams next;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    const double ins = c[kCountOpenIns + k];
    const double del = c[kCountOpenDel + k];
    const double total = ins + del + c[kCountMatchStay + k] + kPseudo;
    next.open_ins[k] = clamp((ins + kInsPseudo[k]) / total);
    next.open_del[k] = clamp((del + kDelPseudo[k]) / total);
  }
  next.mismatch = clamp((c[kCountMatchDiffer] + 0.6) / (c[kCountMatchEqual] + c[kCountMatchDiffer] + kPseudo));
  next.extend_ins = clamp((c[kCountInsStay] + 6.0) / (c[kCountInsStay] + c[kCountInsToMatch] + kPseudo));
  next.extend_del = clamp((c[kCountDelStay] + 6.0) / (c[kCountDelStay] + c[kCountDelToMatch] + kPseudo));
  return next;
}

std::optional<HmmParams> train_pair_hmm(std::span<const HmmPair> pairs, WorkerPool& pool,
                                        uint64_t* contributing_pairs) {
  uint64_t contributing = 0;
  if (contributing_pairs != nullptr) *contributing_pairs = 0;
  if (pairs.size() < kMinTrainingPairs) return std::nullopt;
  HmmParams params;
  for (int iteration = 0; iteration < kTrainingIterations; ++iteration) {
    const std::vector<HmmCounts> chunks = pair_hmm_forward_backward(pairs, kTrainingChunk, params, pool);
    HmmCounts total;
    for (const HmmCounts& chunk : chunks) total.add(chunk);  // chunk order: independent of the pool
    if (total.pairs == 0) {
      if (iteration == 0) return std::nullopt;
      break;
    }
    params = reestimate_hmm_params(total);
    contributing = total.pairs;
  }
  if (contributing_pairs != nullptr) *contributing_pairs = contributing;
  return params;
}

}  // namespace quilvane
