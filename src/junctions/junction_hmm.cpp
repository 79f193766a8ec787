/*
 * Scores reads against references with a three-state pair hidden Markov model (match, insertion,
 * deletion) and fits the model's parameters to read/reference pairs. Gap-open probabilities depend
 * on the run of equal bases at each reference position, so the passes work from run classes, one
 * per reference base, as run_indices computes them. The forward recurrence comes in three forms:
 * full log-space matrices, a banded scaled pass that advances many references together, and a full
 * scaled pass paired with a backward pass for expected counts. Training repeats the cycle of
 * counting per chunk, adding up in chunk order and re-estimating. Scores are natural logarithms,
 * −∞ where no path keeps any probability.
 */
#include "junctions/junction_hmm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/pool.h"

namespace quilvane {

namespace {

// Log of probability zero. log_sum_exp tests for exactly this value, so it has to be a real
// infinity and not a very negative number.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Re-estimated open probabilities may each reach 0.5, which would leave 1 − 0.5 − 0.5 = 0 for
// staying in match; the floor keeps that logarithm finite.
constexpr double kMatchStayFloor = 1e-9;
// Columns added to the length difference to give the half-width of the band: a read of 100 bases
// against a reference of 110 gets |110 − 100| + 12 = 22 columns on either side of the centre.
constexpr int kBandMargin = 12;

// Lower-cases ASCII letters without consulting the locale. Other bytes stay as they are, so an N
// equals n but counts as a mismatch against a, c, g and t.
inline unsigned char fold_base(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

inline bool same_base(char a, char b) { return fold_base(a) == fold_base(b); }

inline double lse3(double a, double b, double c) { return log_sum_exp(log_sum_exp(a, b), c); }

// Run index of the reference base after a gap at column j (the last base
// when j = m); 0 when the reference is empty.
inline size_t gap_run(std::span<const uint8_t> runs, size_t j, size_t m) {
  // Without this check m − 1 would wrap around and the lookup would read past an empty span.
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

// Adds two probabilities given as logarithms. Factoring out the larger one keeps the exponent at
// or below 0, so exp cannot overflow, and values far below the range of exp still add up: −1000
// and −1000 give −1000 + log 2 ≈ −999.31.
double log_sum_exp(double a, double b) {
  // Beyond saving work, these two returns prevent −∞ − (−∞), which is NaN, when both inputs are
  // zero probabilities.
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const double hi = std::max(a, b);
  const double lo = std::min(a, b);
  return hi + std::log1p(std::exp(lo - hi));
}

// Turns the parameters into logarithms once, so that the recurrences only add. A probability of 0
// becomes −∞, which log_sum_exp handles; one outside 0 to 1 would put NaN in the table.
HmmLogTable hmm_log_table(const HmmParams& params) {
  HmmLogTable table;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    table.slots[kSlotOpenIns + k] = std::log(params.open_ins[k]);
    table.slots[kSlotOpenDel + k] = std::log(params.open_del[k]);
    table.slots[kSlotMatchStay + k] = std::log(match_stay(params, k));
  }
  table.slots[kSlotEmitEqual] = std::log(1.0 - params.mismatch);
  // The mismatch probability is shared equally among the three other bases: 0.03 becomes 0.01 for
  // each.
  table.slots[kSlotEmitDiffer] = std::log(params.mismatch / 3.0);
  // An inserted base is uniform over the four bases, whatever the reference holds there.
  table.slots[kSlotEmitInsert] = std::log(0.25);
  table.slots[kSlotInsStay] = std::log(params.extend_ins);
  table.slots[kSlotInsToMatch] = std::log(1.0 - params.extend_ins);
  table.slots[kSlotDelStay] = std::log(params.extend_del);
  table.slots[kSlotDelToMatch] = std::log(1.0 - params.extend_del);
  return table;
}

// Gives each base the length of its run minus 1, capped at the last class so that the result is a
// valid index into the per-class arrays. "AACCCG" gives 1 1 2 2 2 0; case is ignored, so "Aa" is
// one run.
std::vector<uint8_t> run_indices(std::string_view reference) {
  std::vector<uint8_t> runs(reference.size(), 0);
  size_t start = 0;
  // One iteration handles one whole run, and start then jumps past it, so the work stays linear in
  // the reference length.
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

// Fills row-major (n + 1) × (m + 1) matrices in which cell (i, j) is the log probability of having
// consumed i read bases and j reference bases and being in that state. Time and memory grow with
// the product of the lengths. `runs` needs one entry per reference base. Two empty sequences give
// a log-likelihood of 0.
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
  // Paths start in the match state with probability 1; from here row 0 is reachable by deletions
  // alone and column 0 by insertions alone.
  fm[0] = 0.0;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      if (i == 0 && j == 0) continue;
      if (i >= 1 && j >= 1) {
        const double emit = same_base(read[i - 1], reference[j - 1]) ? t[kSlotEmitEqual] : t[kSlotEmitDiffer];
        const size_t prev = at(i - 1, j - 1);
        // The class is that of the reference base being consumed, the one that follows column j −
        // 1. The backward pass in accumulate_pair uses the same class for steps leaving a column,
        // so the two must change together.
        fm[at(i, j)] = emit + lse3(fm[prev] + t[kSlotMatchStay + runs[j - 1]], fi[prev] + t[kSlotInsToMatch],
                                   fd[prev] + t[kSlotDelToMatch]);
      }
      if (i >= 1) {
        // An insertion consumes a read base and no reference base, so it comes from the row above
        // in the same column, and the class is taken from the base after the gap.
        const size_t up = at(i - 1, j);
        fi[at(i, j)] = t[kSlotEmitInsert] + log_sum_exp(fm[up] + t[kSlotOpenIns + gap_run(runs, j, m)],
                                                        fi[up] + t[kSlotInsStay]);
      }
      if (j >= 1) {
        // A deletion consumes a reference base and emits nothing, hence no emission term. It reads
        // the current row, so columns have to be filled from left to right.
        const size_t left = at(i, j - 1);
        fd[at(i, j)] = log_sum_exp(fm[left] + t[kSlotOpenDel + runs[j - 1]], fd[left] + t[kSlotDelStay]);
      }
    }
  }
  const size_t last = at(n, m);
  // A path may end in any of the three states, with no cost for ending.
  out.log_likelihood = lse3(fm[last], fi[last], fd[last]);
  return out;
}

namespace {

// The lowest bit of a remainder lies roughly 2^-105 below x. Starting from 2^-900 that is about
// 2^-1005, still above the smallest normal double, 2^-1022.
constexpr double kExactQuotientFloor = 0x1p-900;

// A NaN total fails both comparisons and so takes the plain division.
inline bool total_in_fused_range(double total) { return total > 0x1p-60 && total < 0x1p60; }

#if defined(__GNUC__)
// The kernel has to be inlined into banded_lanes_fused to be compiled for that function's avx2 and
// fma target; a separate copy would be built for the default target.
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QV_ALWAYS_INLINE inline
#endif

// x / total from the reciprocal of the total: the product, then two
// remainder corrections by fused multiply-adds. Only for operands where no
// quotient or remainder leaves the normal range (see divide_row).
QV_ALWAYS_INLINE double fused_quotient(double x, double total, double reciprocal) {
  const double q0 = x * reciprocal;
  // The inner multiply-add rounds once, after the subtraction, so it keeps the small remainder x −
  // q0·total that a separately rounded product would lose. Times the reciprocal, that remainder is
  // the error of q0.
  const double q1 = __builtin_fma(__builtin_fma(-q0, total, x), reciprocal, q0);
  return __builtin_fma(__builtin_fma(-q1, total, x), reciprocal, q1);
}

// The three bands of a row divided by the row total. With `Fused` the
// quotients come from the reciprocal, corrected twice with fused
// multiply-adds (the second correction, from a product within one unit in the
// last place, gives the correctly rounded quotient, as the division does),
// wherever neither the quotients nor the remainders can leave the normal
// range: no value between 0 and 2^-900 and a total between 2^-60 and 2^60
// (rows of probabilities scaled to sum 1 stay far inside); elsewhere, and
// without `Fused`, by division.
template <bool Fused>
QV_ALWAYS_INLINE void divide_row(double* __restrict m, double* __restrict ins, double* __restrict del, int64_t count,
                                 double total) {
  if constexpr (Fused) {
    // One flag for the whole row, gathered with bitwise operators so that the scan has no
    // branches. Zeros are allowed through because the fused quotient of 0 is 0; they are common at
    // cells no path reaches.
    int small = !total_in_fused_range(total);
    for (int64_t k = 0; k < count; ++k) {
      small |= (m[k] != 0.0) & (m[k] < kExactQuotientFloor);
      small |= (ins[k] != 0.0) & (ins[k] < kExactQuotientFloor);
      small |= (del[k] != 0.0) & (del[k] < kExactQuotientFloor);
    }
    if (small == 0) {
      const double reciprocal = 1.0 / total;
      for (int64_t k = 0; k < count; ++k) m[k] = fused_quotient(m[k], total, reciprocal);
      for (int64_t k = 0; k < count; ++k) ins[k] = fused_quotient(ins[k], total, reciprocal);
      for (int64_t k = 0; k < count; ++k) del[k] = fused_quotient(del[k], total, reciprocal);
      return;
    }
  }
  for (int64_t k = 0; k < count; ++k) m[k] /= total;
  for (int64_t k = 0; k < count; ++k) ins[k] /= total;
  for (int64_t k = 0; k < count; ++k) del[k] /= total;
}

// One reference of a banded scoring: its columns' probabilities, its two
// generations of rows and where they were last written.
struct BandLane {
  int64_t m = 0;
  // Half-width of the band, in columns on either side of the centre.
  int64_t w = 0;
  const double* folded = nullptr;  // the folded reference bases as doubles, so that the match row vectorises
  // These three tables hold the probability for the run class of base j at index j, looked up once
  // per lane instead of once per cell.
  const double* stay_at = nullptr;
  const double* open_ins_at = nullptr;
  const double* open_del_at = nullptr;
  // The last finished row, scaled to sum 1 from row 1 on. The cur_ pointers are the row being
  // filled, and the two sets swap after each row. They point into the kernel's scratch buffer and
  // own nothing.
  double* prev_m = nullptr;
  double* prev_i = nullptr;
  double* prev_d = nullptr;
  double* cur_m = nullptr;
  double* cur_i = nullptr;
  double* cur_d = nullptr;
  // Columns in which each generation may hold nonzero values. They tell the kernel what to clear
  // before reusing a row; cur_hi = −1 makes the first clearing loop empty.
  int64_t prev_lo = 0, prev_hi = 0, cur_lo = 0, cur_hi = -1;
  int64_t lo = 0, hi = 0, next = 0;  // this row's band; the next column of its deletion recurrence
  double sum = 0.0;
  // Running sum of the logarithms of the row totals divided out so far.
  double log_likelihood = 0.0;
  // Set once a row has no usable total; the lane is then skipped and its output stays −∞.
  bool dead = false;
};

// The deletion recurrence D(j) = D(j−1)·extend + M(j−1)·open(j−1) and the
// row total, in column order from each lane's `next` column to its `hi`,
// for L lanes at once: their serial chains overlap.
template <int L>
QV_ALWAYS_INLINE void deletion_chains(BandLane* const* lanes, double extend_del) {
  double sum[L], d_prev[L];
  double* cur_d[L];
  const double* cur_m[L];
  const double* cur_i[L];
  const double* open_at[L];
  int64_t from[L], last[L];
  int64_t steps = 0;
  for (int l = 0; l < L; ++l) {
    const BandLane& lane = *lanes[l];
    sum[l] = lane.sum;
    cur_d[l] = lane.cur_d;
    cur_m[l] = lane.cur_m;
    cur_i[l] = lane.cur_i;
    open_at[l] = lane.open_del_at;
    from[l] = lane.next;
    last[l] = lane.hi;
    // The column before the band is 0 in the current row, because the row was cleared first, so
    // the chain starts without mass from outside the band. When the band begins at column 0, next
    // is 1 and the seed is column 0's own value.
    d_prev[l] = lane.next <= lane.hi ? cur_d[l][lane.next - 1] : 0.0;
    // The longest lane sets the number of steps. With bands of 5 and 3 columns left to do, the
    // shorter lane idles for the last 2.
    steps = std::max(steps, lane.hi - lane.next + 1);
  }
  // A lane past its band keeps computing its last column into a sink and
  // adds 0 to its (non-negative) total, which leaves both as they were.
  double sink = 0.0;
  for (int64_t step = 0; step < steps; ++step) {
    for (int l = 0; l < L; ++l) {
      const int64_t column = from[l] + step;
      const bool inside = column <= last[l];
      // Clamping the column keeps an idle lane's loads inside its own arrays.
      const int64_t j = inside ? column : last[l];
      const double d = d_prev[l] * extend_del + cur_m[l][j - 1] * open_at[l][j - 1];
      *(inside ? &cur_d[l][j] : &sink) = d;
      d_prev[l] = inside ? d : d_prev[l];
      sum[l] += inside ? cur_m[l][j] + cur_i[l][j] + d : 0.0;
    }
  }
  for (int l = 0; l < L; ++l) lanes[l]->sum = sum[l];
}

// Scores `read` against every non-empty reference at once. The rows of all
// references advance together, so that their serial deletion recurrences and
// row totals interleave; each lane computes exactly what a pass of its own
// would. Empty references (and an empty read) give −∞.
template <bool Fused>
QV_ALWAYS_INLINE void banded_lanes_kernel(std::string_view read, std::span<const std::string_view> references,
                                          std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                                          std::span<double> out) {
  const size_t lanes_total = references.size();
  const int64_t n = static_cast<int64_t>(read.size());
  // Kept per thread, so repeated calls reuse the capacity and threads do not share state.
  thread_local std::vector<BandLane> lanes;
  thread_local std::vector<double> scratch;
  lanes.clear();
  size_t doubles = 0;
  for (size_t k = 0; k < lanes_total; ++k) {
    out[k] = kNegInf;
    if (n < 1 || references[k].empty()) continue;
    // Ten arrays of m + 1 doubles per lane: three states in two generations, three probability
    // tables and the folded bases.
    doubles += 10 * (references[k].size() + 1);
  }
  if (doubles == 0) return;
  // Sized in full before any lane takes a pointer into it, since a later reallocation would leave
  // those pointers dangling. The zeros matter too: cells outside the band are read as probability
  // 0.
  scratch.assign(doubles, 0.0);

  double stay[kHmmRunClasses];
  for (size_t k = 0; k < kHmmRunClasses; ++k) stay[k] = match_stay(params, k);
  const double emit_equal = 1.0 - params.mismatch;
  const double emit_differ = params.mismatch / 3.0;
  const double ins_to_match = 1.0 - params.extend_ins;
  const double del_to_match = 1.0 - params.extend_del;
  const double extend_ins = params.extend_ins;
  const double extend_del = params.extend_del;

  thread_local std::vector<size_t> lane_of;  // output slot of each lane
  lane_of.clear();
  double* free_doubles = scratch.data();
  for (size_t k = 0; k < lanes_total; ++k) {
    if (n < 1 || references[k].empty()) continue;
    BandLane lane;
    const std::string_view reference = references[k];
    const std::span<const uint8_t> lane_runs = runs[k];
    lane.m = static_cast<int64_t>(reference.size());
    lane.w = std::llabs(lane.m - n) + kBandMargin;
    const size_t width = reference.size() + 1;
    lane.prev_m = free_doubles;
    lane.prev_i = lane.prev_m + width;
    lane.prev_d = lane.prev_i + width;
    lane.cur_m = lane.prev_d + width;
    lane.cur_i = lane.cur_m + width;
    lane.cur_d = lane.cur_i + width;
    double* stay_at = lane.cur_d + width;
    double* open_ins_at = stay_at + width;
    double* open_del_at = open_ins_at + width;
    double* lane_folded = open_del_at + width;
    free_doubles += 10 * width;
    for (int64_t j = 0; j < lane.m; ++j) {
      lane_folded[j] = fold_base(reference[static_cast<size_t>(j)]);
      const uint8_t r = lane_runs[static_cast<size_t>(j)];
      stay_at[j] = stay[r];
      open_ins_at[j] = params.open_ins[r];
      open_del_at[j] = params.open_del[r];
    }
    lane.folded = lane_folded;
    lane.stay_at = stay_at;
    lane.open_ins_at = open_ins_at;
    lane.open_del_at = open_del_at;
    lane.prev_m[0] = 1.0;
    const int64_t row0_end = std::min(lane.w, lane.m);
    // Row 0 is reachable only through deletions from the start cell. It is cut at the band limit
    // and left unscaled; the first total divided out is that of row 1.
    for (int64_t j = 0; j < row0_end; ++j)
      lane.prev_d[j + 1] = lane.prev_d[j] * extend_del + lane.prev_m[j] * params.open_del[lane_runs[static_cast<size_t>(j)]];
    lane.prev_lo = 0;
    lane.prev_hi = row0_end;
    lanes.push_back(lane);
    lane_of.push_back(k);
  }

  thread_local std::vector<BandLane*> live;
  for (int64_t i = 1; i <= n; ++i) {
    const double x = fold_base(read[static_cast<size_t>(i - 1)]);
    live.clear();
    for (BandLane& lane : lanes) {
      if (lane.dead) continue;
      live.push_back(&lane);
      const int64_t m = lane.m;
      // The centre follows the straight line from (0, 0) to (n, m). With n = 100, m = 110 and w =
      // 22, row 50 has its centre at 55 and covers columns 33 to 77. In row n the centre is m, so
      // the final cell is always inside the band.
      const int64_t centre = i * m / n;
      const int64_t lo = std::max<int64_t>(centre - lane.w, 0);
      const int64_t hi = std::min(centre + lane.w, m);
      double* __restrict cur_m = lane.cur_m;
      double* __restrict cur_i = lane.cur_i;
      double* __restrict cur_d = lane.cur_d;
      // This buffer still holds the row from two steps back, whose band lay elsewhere. Leftovers
      // outside the new band would be read by the next row as real probability.
      for (int64_t j = lane.cur_lo; j <= lane.cur_hi; ++j) cur_m[j] = cur_i[j] = cur_d[j] = 0.0;
      const double* __restrict prev_m = lane.prev_m;
      const double* __restrict prev_i = lane.prev_i;
      const double* __restrict prev_d = lane.prev_d;
      const double* __restrict ref = lane.folded;
      const double* __restrict stay_at = lane.stay_at;
      // Match and insertion only read the previous row, so they run ahead of
      // the deletion recurrence along the row.
      for (int64_t j = std::max<int64_t>(lo, 1); j <= hi; ++j) {
        const double emit = x == ref[j - 1] ? emit_equal : emit_differ;
        cur_m[j] = emit * (prev_m[j - 1] * stay_at[j - 1] + prev_i[j - 1] * ins_to_match + prev_d[j - 1] * del_to_match);
      }
      const double* __restrict open_ins_at = lane.open_ins_at;
      // Column m has no base after it and takes the class of the last one, as gap_run does.
      // Handling it apart keeps an index clamp out of the loop.
      const int64_t last = std::min(hi, m - 1);
      for (int64_t j = lo; j <= last; ++j) cur_i[j] = (prev_i[j] * extend_ins + prev_m[j] * open_ins_at[j]) * 0.25;
      if (hi == m) cur_i[m] = (prev_i[m] * extend_ins + prev_m[m] * open_ins_at[m - 1]) * 0.25;
      lane.lo = lo;
      lane.hi = hi;
      lane.sum = 0.0;
      lane.next = lo;
      // Column 0 has no left neighbour, so its total is added here and the deletion chain starts
      // at column 1, which keeps the j − 1 lookups in range.
      if (lo == 0) {
        lane.sum += cur_m[0] + cur_i[0] + cur_d[0];
        lane.next = 1;
      }
    }
    // The deletion recurrences and the row totals, each in column order, up
    // to eight lanes interleaved.
    for (size_t first = 0; first < live.size(); first += 8) {
      BandLane* const* block = &live[first];
      // The lane count is a template argument, so each case runs loops of fixed length. Live lanes
      // are regrouped for each row, so dead ones leave no gaps.
      switch (std::min<size_t>(live.size() - first, 8)) {
        case 1: deletion_chains<1>(block, extend_del); break;
        case 2: deletion_chains<2>(block, extend_del); break;
        case 3: deletion_chains<3>(block, extend_del); break;
        case 4: deletion_chains<4>(block, extend_del); break;
        case 5: deletion_chains<5>(block, extend_del); break;
        case 6: deletion_chains<6>(block, extend_del); break;
        case 7: deletion_chains<7>(block, extend_del); break;
        default: deletion_chains<8>(block, extend_del); break;
      }
    }
    for (BandLane* lane : live) {
      const double sum = lane->sum;
      if (!(sum > 0.0)) {  // no mass left in the band, or NaN
        lane->dead = true;
        continue;
      }
      const int64_t lo = lane->lo;
      const int64_t count = lane->hi - lo + 1;
      // Scaling each row to sum 1 keeps long reads from underflowing. The logarithm of the divisor
      // goes into log_likelihood, so nothing is lost from the score.
      divide_row<Fused>(lane->cur_m + lo, lane->cur_i + lo, lane->cur_d + lo, count, sum);
      lane->log_likelihood += std::log(sum);
      lane->cur_lo = lo;
      lane->cur_hi = lane->hi;
      std::swap(lane->prev_m, lane->cur_m);
      std::swap(lane->prev_i, lane->cur_i);
      std::swap(lane->prev_d, lane->cur_d);
      // The column ranges must travel with their buffers, or the next clearing would wipe the
      // wrong columns.
      std::swap(lane->prev_lo, lane->cur_lo);
      std::swap(lane->prev_hi, lane->cur_hi);
    }
  }
  for (size_t index = 0; index < lanes.size(); ++index) {
    const BandLane& lane = lanes[index];
    if (lane.dead) continue;
    const int64_t m = lane.m;
    // After the last swap prev_ is row n. Its three cells in column m are the share of that row's
    // scaled mass that consumed the whole reference; if they are 0, the logarithm gives −∞.
    out[lane_of[index]] = lane.log_likelihood + std::log(lane.prev_m[m] + lane.prev_i[m] + lane.prev_d[m]);
  }
}

void banded_lanes_plain(std::string_view read, std::span<const std::string_view> references,
                        std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                        std::span<double> out) {
  banded_lanes_kernel<false>(read, references, runs, params, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Contains avx2 and fma instructions, so it may be called only when fused_available() returns
// true.
__attribute__((target("avx2,fma"))) void banded_lanes_fused(std::string_view read,
                                                            std::span<const std::string_view> references,
                                                            std::span<const std::span<const uint8_t>> runs,
                                                            const HmmParams& params, std::span<double> out) {
  banded_lanes_kernel<true>(read, references, runs, params, out);
}

bool fused_available() {
  // The processor is queried on the first call only; initialisation of a local static is
  // thread-safe.
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}
#else
void banded_lanes_fused(std::string_view read, std::span<const std::string_view> references,
                        std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                        std::span<double> out) {
  banded_lanes_kernel<false>(read, references, runs, params, out);
}
bool fused_available() { return false; }
#endif

void banded_forward_lanes(std::string_view read, std::span<const std::string_view> references,
                          std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                          std::span<double> out) {
  if (fused_available())
    banded_lanes_fused(read, references, runs, params, out);
  else
    banded_lanes_plain(read, references, runs, params, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) double quotient_fused(double x, double total) {
  // Tests a single value where divide_row tests a whole row, so one tiny value here does not
  // affect how others are divided.
  if (!total_in_fused_range(total) || (x != 0.0 && x < kExactQuotientFloor)) return x / total;
  return fused_quotient(x, total, 1.0 / total);
}
#else
double quotient_fused(double x, double total) { return x / total; }
#endif

}  // namespace

double row_scaled_quotient(double x, double total) { return fused_available() ? quotient_fused(x, total) : x / total; }

double banded_forward_score(std::string_view read, std::string_view reference, const HmmParams& params,
                            std::span<const uint8_t> runs) {
  double out = kNegInf;
  const std::string_view references[1] = {reference};
  const std::span<const uint8_t> lane_runs[1] = {runs};
  banded_forward_lanes(read, references, lane_runs, params, std::span<double>(&out, 1));
  return out;
}

// `runs` and `out` need an entry for each reference, in the same order, and each run span one
// class per base of its reference.
void banded_forward_scores(std::string_view read, std::span<const std::string_view> references,
                           std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                           std::span<double> out) {
  banded_forward_lanes(read, references, runs, params, out);
}

// Uses division whatever the processor offers, which gives a baseline to compare with
// banded_forward_scores.
void banded_forward_scores_plain(std::string_view read, std::span<const std::string_view> references,
                                 std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                                 std::span<double> out) {
  banded_lanes_plain(read, references, runs, params, out);
}

bool banded_vector_kernel_available() { return fused_available(); }

namespace {

// The log table's probabilities (0 for a log of −∞).
struct HmmProbabilities {
  std::array<double, 25> slots{};
  double operator[](size_t slot) const { return slots[slot]; }
};

HmmProbabilities hmm_probabilities(const HmmLogTable& t) {
  HmmProbabilities p;
  // Going through the log table carries over the floor from match_stay and the split emission
  // probabilities. exp(−∞) is exactly 0, so impossible steps stay impossible.
  for (size_t slot = 0; slot < p.slots.size(); ++slot) p.slots[slot] = std::exp(t[slot]);
  return p;
}

// Matrices of one pair, kept between pairs so that a chunk allocates once.
struct PairScratch {
  // Holds the match, insertion and deletion matrices one after another; `backward` has the same
  // layout.
  std::vector<double> forward;
  std::vector<double> backward;
  // Row totals of the forward pass, indexed by read position; entry 0 stays 1 because row 0 is not
  // scaled.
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
  // Both failure exits come before the first write to `counts`, so a rejected pair leaves the
  // chunk's sums untouched.
  if (!(total > 0.0) || !std::isfinite(total)) return false;

  scratch.backward.assign(3 * cells, 0.0);
  double* bm = scratch.backward.data();
  double* bi = bm + cells;
  double* bd = bi + cells;
  // A path may end in any state, so each has weight 1 at the final cell. The loop below skips that
  // cell, since recomputing it would give 0.
  bm[last] = bi[last] = bd[last] = 1.0;
  // S, R, U of a cell: the weight of the next match (diagonal), insertion
  // (next row) and deletion (same row), the next row's scale taken out.
  auto next_match = [&](size_t i, size_t j) {
    return (i < n && j < m) ? emit(i + 1, j + 1) * bm[at(i + 1, j + 1)] / scale[i + 1] : 0.0;
  };
  auto next_insertion = [&](size_t i, size_t j) {
    return i < n ? bi[at(i + 1, j)] * p[kSlotEmitInsert] / scale[i + 1] : 0.0;
  };
  // Rows and columns run backwards because a cell needs its right, lower and diagonal neighbours.
  // The decrement inside the condition lets the unsigned counters visit 0 and then stop.
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      const double s = next_match(i, j);
      const double r = next_insertion(i, j);
      const double u = j < m ? bd[at(i, j + 1)] : 0.0;
      const size_t k = runs[std::min(j, m - 1)];
      const size_t cell = at(i, j);
      bm[cell] = p[kSlotMatchStay + k] * s + p[kSlotOpenIns + k] * r + p[kSlotOpenDel + k] * u;
      // The model has no step between insertion and deletion, so this line has no deletion term
      // and the next no insertion term.
      bi[cell] = p[kSlotInsToMatch] * s + p[kSlotInsStay] * r;
      bd[cell] = p[kSlotDelToMatch] * s + p[kSlotDelStay] * u;
    }
  }

  auto& e = counts.expected;
  // Forward row i lacks the scales of rows 1 to i, backward row i those of rows i + 1 to n. Their
  // product therefore lacks all of them, exactly as `total` does, and dividing by `total` gives a
  // true posterior probability.
  const double inverse = 1.0 / total;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      const size_t cell = at(i, j);
      const double f_match = fm[cell] * inverse;
      const double f_insertion = fi[cell] * inverse;
      const double f_deletion = fd[cell] * inverse;
      if (i >= 1 && j >= 1)
        e[same_base(x[i - 1], y[j - 1]) ? kCountMatchEqual : kCountMatchDiffer] += f_match * bm[cell];
      // Each transition adds the posterior probability of its use: forward weight of the source,
      // step probability, and the weight of what follows. The bounds leave out steps that would
      // run off either sequence.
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
  // A zero would divide by zero in the next line.
  if (chunk_size == 0) chunk_size = 1;
  // Rounds up: 10 pairs in chunks of 4 make 3 chunks, the last with 2 pairs. No pairs give an
  // empty result.
  const size_t chunks = (pairs.size() + chunk_size - 1) / chunk_size;
  std::vector<HmmCounts> out(chunks);
  const HmmProbabilities probabilities = hmm_probabilities(hmm_log_table(params));
  // Each chunk writes only its own element of `out`, so no lock is needed. The lambda refers to
  // locals of this function, so parallel_for must not return before the chunks are done.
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

// Turns expected counts into probabilities, each an event count plus its pseudo-count over the
// count of the alternatives plus 20. Without observations the result is the prior alone, for
// example 0.6 / 20 = 0.03 for the mismatch.
HmmParams reestimate_hmm_params(const HmmCounts& counts) {
  // Pseudo-counts: the defaults weighted as 20 observations.
  constexpr double kPseudo = 20.0;
  constexpr std::array<double, kHmmRunClasses> kInsPseudo = {0.3, 0.48, 0.66, 0.84, 1.02, 1.2};
  constexpr std::array<double, kHmmRunClasses> kDelPseudo = {0.4, 0.64, 0.88, 1.12, 1.36, 1.6};
  // The bounds keep p and 1 − p above 0, so the next round's logarithms stay finite.
  auto clamp = [](double value) { return std::clamp(value, 1e-6, 0.5); };
  const auto& c = counts.expected;
  HmmParams next;
  for (size_t k = 0; k < kHmmRunClasses; ++k) {
    const double ins = c[kCountOpenIns + k];
    const double del = c[kCountOpenDel + k];
    // The three ways to leave a match cell in front of a base of class k. With 10 insertions, 0
    // deletions and 170 stays the total is 200, so open_ins becomes 10.3 / 200 = 0.0515 and
    // open_del 0.4 / 200 = 0.002.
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
  // Set before the first early return, so the caller reads 0 when training gives no result.
  if (contributing_pairs != nullptr) *contributing_pairs = 0;
  if (pairs.size() < kMinTrainingPairs) return std::nullopt;
  HmmParams params;
  for (int iteration = 0; iteration < kTrainingIterations; ++iteration) {
    const std::vector<HmmCounts> chunks = pair_hmm_forward_backward(pairs, kTrainingChunk, params, pool);
    HmmCounts total;
    for (const HmmCounts& chunk : chunks) total.add(chunk);  // chunk order: independent of the pool
    if (total.pairs == 0) {
      // With no usable pair in the first round there is nothing to learn from. In a later round
      // the estimate of the round before is kept, together with its pair count.
      if (iteration == 0) return std::nullopt;
      break;
    }
    params = reestimate_hmm_params(total);
    // Replaced in each round, not added up: the caller gets the number of pairs behind the
    // returned parameters.
    contributing = total.pairs;
  }
  if (contributing_pairs != nullptr) *contributing_pairs = contributing;
  return params;
}

}  // namespace quilvane
