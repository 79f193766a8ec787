// The pair-HMM that scores a read's bases around a splice junction against the
// spliced reference of a candidate site: its parameters and their log table,
// homopolymer run indices, the full and the banded forward pass, the
// forward-backward counts and the training that re-estimates the parameters
// from reads at annotated introns.
//
// Everything here is a pure function of its inputs; only the training and the
// forward-backward task use a worker pool, and their results do not depend on
// its size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

class WorkerPool;

// Run indices 0 (a base alone) to 5 (runs of six or more) index the opening
// probabilities, since gaps open more easily inside homopolymers.
inline constexpr size_t kHmmRunClasses = 6;

struct HmmParams {
  double mismatch = 0.03;
  std::array<double, kHmmRunClasses> open_ins = {0.015, 0.024, 0.033, 0.042, 0.051, 0.060};
  std::array<double, kHmmRunClasses> open_del = {0.020, 0.032, 0.044, 0.056, 0.068, 0.080};
  double extend_ins = 0.3;
  double extend_del = 0.3;

  bool operator==(const HmmParams&) const = default;
};

// Slots of the log table and of the expected counts.
enum HmmSlot : size_t {
  kSlotOpenIns = 0,     // 0..5, by run index
  kSlotOpenDel = 6,     // 6..11
  kSlotMatchStay = 12,  // 12..17
  // Log table only:
  kSlotEmitEqual = 18,
  kSlotEmitDiffer = 19,
  kSlotEmitInsert = 20,
  kSlotInsStay = 21,
  kSlotInsToMatch = 22,
  kSlotDelStay = 23,
  kSlotDelToMatch = 24,
};

// The 25 natural logarithms every pass uses, computed once per parameter set.
// Only the match-stay probability is floored (at 1e-9); a probability of 0
// gives −∞.
struct HmmLogTable {
  std::array<double, 25> slots{};
  double operator[](size_t slot) const { return slots[slot]; }
};
HmmLogTable hmm_log_table(const HmmParams& params);

// Posterior expected counts of one chunk of training pairs.
enum HmmCountSlot : size_t {
  kCountOpenIns = 0,     // 0..5 match → insertion, by run index
  kCountOpenDel = 6,     // 6..11 match → deletion
  kCountMatchStay = 12,  // 12..17 match → match
  kCountMatchEqual = 18,
  kCountMatchDiffer = 19,
  kCountInsStay = 20,
  kCountInsToMatch = 21,
  kCountDelStay = 22,
  kCountDelToMatch = 23,
};
struct HmmCounts {
  std::array<double, 24> expected{};
  uint64_t pairs = 0;  // pairs with a finite forward log-likelihood

  void add(const HmmCounts& other);
};

// One training pair: the read's bases and the spliced reference over the same
// window.
struct HmmPair {
  std::string read;
  std::string reference;
};

// log(exp(a) + exp(b)), exact when either side is −∞.
double log_sum_exp(double a, double b);

// min(L − 1, 5) for every base of a run of L equal bases (ASCII letters
// compared case-insensitively; any other byte only equals itself).
std::vector<uint8_t> run_indices(std::string_view reference);

// The three forward matrices, (n + 1) × (m + 1) row-major (row = read prefix
// length), and the total log-likelihood.
struct HmmForward {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<double> match;
  std::vector<double> insertion;
  std::vector<double> deletion;
  double log_likelihood = 0.0;
};

// Full log-space forward pass. `runs` holds the run indices of `reference`.
// A non-empty read against an empty reference opens its insertions with run
// index 0.
HmmForward pair_hmm_forward(std::string_view read, std::string_view reference, const HmmLogTable& table,
                            std::span<const uint8_t> runs);

// The forward log-likelihood by a scaled probability-space pass confined to a
// band of half-width |m − n| + 12 around the proportional diagonal. Both
// sequences must be non-empty. −∞ when a row holds no probability mass.
double banded_forward_score(std::string_view read, std::string_view reference, const HmmParams& params,
                            std::span<const uint8_t> runs);

// banded_forward_score of `read` against each of `references` (with their
// run indices), into out[k]; the same values, computed together. An empty
// read or reference gives −∞ in its slot.
void banded_forward_scores(std::string_view read, std::span<const std::string_view> references,
                           std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                           std::span<double> out);

// The two kernels behind banded_forward_scores, which give the same bits: the
// plain one, run here whatever the processor, and whether the processor has
// what the vector one needs (AVX2 with fused multiply-adds), which then runs
// in its place.
void banded_forward_scores_plain(std::string_view read, std::span<const std::string_view> references,
                                 std::span<const std::span<const uint8_t>> runs, const HmmParams& params,
                                 std::span<double> out);
bool banded_vector_kernel_available();

// x / total as the scaled passes divide a row by its total: always the
// correctly rounded quotient, by the processor's fused multiply-adds where it
// has them (the reciprocal, then two exact remainder corrections) and the
// division elsewhere.
double row_scaled_quotient(double x, double total);

// One record of expected counts per chunk of `chunk_size` (≥ 1) consecutive
// pairs, in chunk order; chunks run on `pool`. Pairs with an empty side or a
// non-finite likelihood contribute nothing.
std::vector<HmmCounts> pair_hmm_forward_backward(std::span<const HmmPair> pairs, size_t chunk_size,
                                                 const HmmParams& params, WorkerPool& pool);

inline constexpr size_t kMinTrainingPairs = 200;
inline constexpr size_t kTrainingChunk = 64;
inline constexpr int kTrainingIterations = 5;

// Five re-estimation rounds from the default parameters, with the defaults as
// pseudo-counts worth 20 observations and every value clamped to [1e-6, 0.5].
// Nothing when there are fewer than 200 pairs or when no pair contributes to
// the first round: the defaults then stand untrained. `contributing_pairs`,
// when given, receives the number of pairs behind the returned parameters
// (those of the last round counted; 0 when nothing is returned).
std::optional<HmmParams> train_pair_hmm(std::span<const HmmPair> pairs, WorkerPool& pool,
                                        uint64_t* contributing_pairs = nullptr);

// The parameters after one round from `counts` (the sum of all chunks).
HmmParams reestimate_hmm_params(const HmmCounts& counts);

}  // namespace quilvane
