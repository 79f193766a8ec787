// The completeness model, the one fit likelihood of the read hypergraph, the
// class-by-class candidate walk of the quantification and the candidate
// weight fitting of the admission.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/pool.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

// Turns the fits between read classes and candidate models into likelihoods, and those into
// candidate weights. estimate_completeness learns from tailed classes what share reaches a model's
// 5' end and how much the truncated ones cover; fit_likelihood scores a fit against those figures.
// The walk of next_class_candidates and the iterative fit_candidate_weights both score through it.
// Learning and scoring share the same end and bin helpers, so changing one of these shifts both
// sides. The walk keeps pointers to the groups, hypergraph and completeness model, which must
// outlive its state.
int64_t positive_or_zero(const std::optional<int32_t>& site) { return site && *site > 0 ? *site : 0; }

bool within_tolerance(int64_t value) { return std::llabs(value) <= kEndTolerance; }

enum class FiveEnd { Full, Overhang, Truncated };

// Without alternative ends the test is one-sided, so a negative offset is Full however large. With
// them the offset must lie near 0 or near five_site, and Overhang becomes possible.
FiveEnd five_end(const CandidateModel& model, int32_t off5) {
  if (!model.use_alternative_ends) return off5 <= kEndTolerance ? FiveEnd::Full : FiveEnd::Truncated;
  if (within_tolerance(off5) || (model.five_site && within_tolerance(int64_t{off5} - *model.five_site)))
    return FiveEnd::Full;
  // The lower of the two accepted ends sets the limit. If an offset of -120 is near neither end,
  // it is Truncated with five_site -200 but an Overhang with five_site 300, where the limit stays
  // 0.
  const int64_t limit = model.five_site ? std::min<int64_t>(*model.five_site, 0) : 0;
  return off5 < limit ? FiveEnd::Overhang : FiveEnd::Truncated;
}

bool three_end_whole(const CandidateModel& model, int32_t off3) {
  if (!model.use_alternative_ends) return off3 <= kEndTolerance;
  return within_tolerance(off3) || (model.three_site && within_tolerance(int64_t{off3} - *model.three_site));
}

size_t covered_bin(const CandidateModel& model, const ClassFit& fit) {
  const int64_t covered = std::max<int64_t>(model.length - fit.off5 - fit.off3, 0);
  // Bins are 100 wide and the last one takes all greater lengths. A model of 2000 with offsets 700
  // and 50 covers 1250 and falls in bin 12, if there are that many.
  return static_cast<size_t>(std::min<int64_t>(covered / 100, kDensityBins - 1));
}

}  // namespace

size_t length_bin(const CandidateModel& model) {
  // A positive site shortens the model, a negative one is ignored. Length 1500 with five_site 300
  // gives 1200, which passes the ends 500 and 1000 and stops in bin 2.
  const int64_t effective = model.length - positive_or_zero(model.five_site) - positive_or_zero(model.three_site);
  constexpr int64_t kBinEnds[kLengthBins - 1] = {500, 1000, 1500, 2000, 3000, 4000, 6000};
  size_t bin = 0;
  while (bin < kLengthBins - 1 && effective >= kBinEnds[bin]) ++bin;
  return bin;
}

bool fit_ends_whole(const CandidateModel& model, const ClassFit& fit) {
  return five_end(model, fit.off5) == FiveEnd::Full && three_end_whole(model, fit.off3);
}

CompletenessModel estimate_completeness(const ReadHypergraph& hypergraph, const ReadChains& chains,
                                        std::span<const uint8_t> counted) {
  std::array<double, kLengthBins> full{};
  std::array<double, kLengthBins> all{};
  std::array<double, kDensityBins> histogram;
  // Starting each bin at 1 leaves no density at 0, so a truncated fit keeps a positive likelihood
  // even at a covered length that no read showed.
  histogram.fill(1.0);
  for (size_t k = 0; k < hypergraph.classes.size(); ++k) {
    const ReadClass& read_class = hypergraph.classes[k];
    if (!read_class.tail || chains.chain(read_class.chain).empty()) continue;
    const double w = read_class.weight;
    for (const ClassFit& fit : hypergraph.class_fits(k)) {
      if (fit.model >= counted.size() || !counted[fit.model] || fit.shift != 0) continue;
      const CandidateModel& model = hypergraph.models[fit.model];
      if (!three_end_whole(model, fit.off3)) continue;
      const FiveEnd five = five_end(model, fit.off5);
      if (five == FiveEnd::Overhang) continue;
      const size_t bin = length_bin(model);
      all[bin] += w;
      if (five == FiveEnd::Full) full[bin] += w;
      else histogram[covered_bin(model, fit)] += w;
    }
  }
  CompletenessModel model;
  // Weights of 30 full out of 40 give 0.75, while 40 out of 40 is held at 0.98 so that truncated
  // fits stay possible. A bin without data gets 0.5.
  for (size_t b = 0; b < kLengthBins; ++b)
    model.p_full[b] = all[b] > 0 ? std::clamp(full[b] / all[b], 0.02, 0.98) : 0.5;
  double sum = 0.0;
  for (double value : histogram) sum += value;
  // Dividing by the bin width of 100 gives a density per unit of covered length.
  for (size_t i = 0; i < kDensityBins; ++i) model.density[i] = histogram[i] / sum / 100.0;
  return model;
}

double fit_likelihood(const CompletenessModel& completeness, const std::vector<CandidateModel>& models,
                      bool check_three, const ClassFit& fit) {
  const CandidateModel& model = models[fit.model];
  const double p = completeness.p_full[length_bin(model)];
  double likelihood = p / 150.0;
  switch (five_end(model, fit.off5)) {
    case FiveEnd::Full: break;
    case FiveEnd::Overhang: likelihood *= kMissFactor; break;
    case FiveEnd::Truncated: likelihood = (1.0 - p) * completeness.density[covered_bin(model, fit)]; break;
  }
  // Both callers pass the class's tail flag as check_three, so a class without a tail is not
  // penalised for its 3' end. Penalties multiply: a fit that is also shifted gets kMissFactor
  // twice.
  if (check_three && !three_end_whole(model, fit.off3)) likelihood *= kMissFactor;
  if (fit.shift != 0) likelihood *= kMissFactor;
  return likelihood;
}

ClassCandidatesState class_candidates_state(const std::map<uint32_t, std::vector<uint64_t>>& groups,
                                            const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                                            std::span<const uint8_t> reported, std::span<const uint8_t> excluded) {
  ClassCandidatesState state;
  state.groups = &groups;
  state.next = groups.begin();
  state.hypergraph = &hypergraph;
  state.completeness = &completeness;
  state.reported = reported;
  state.excluded = excluded;
  return state;
}

std::optional<ClassCandidates> next_class_candidates(ClassCandidatesState& state) {
  if (state.groups == nullptr || state.next == state.groups->end()) return std::nullopt;
  const auto& [class_index, reads] = *state.next;
  ++state.next;
  ClassCandidates item;
  item.reads = reads;
  append_class_candidates(*state.hypergraph, *state.completeness, state.reported, state.excluded, class_index,
                          item.candidates);
  return item;
}

void append_class_candidates(const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                             std::span<const uint8_t> reported, std::span<const uint8_t> excluded,
                             uint32_t class_index, std::vector<std::pair<uint64_t, double>>& out) {
  const bool tail = hypergraph.classes[class_index].tail;
  for (const ClassFit& fit : hypergraph.class_fits(class_index)) {
    const bool is_reported = fit.model < reported.size() && reported[fit.model];
    // Short spans read as zeros: a model beyond the end of reported is left out, one beyond the
    // end of excluded is not barred.
    const bool is_excluded = fit.model < excluded.size() && excluded[fit.model];
    if (!is_reported || is_excluded) continue;
    out.emplace_back(fit.model, fit_likelihood(completeness, hypergraph.models, tail, fit));
  }
}

bool fit_is_whole(const CandidateModel& model, const ClassFit& fit) {
  return fit.shift == 0 && five_end(model, fit.off5) == FiveEnd::Full && three_end_whole(model, fit.off3);
}

std::vector<std::vector<double>> fit_candidate_weights(const std::vector<CandidateComponent>& components,
                                                       const ReadHypergraph& hypergraph,
                                                       std::span<const int32_t> local_index,
                                                       const CompletenessModel& completeness) {
  return fit_candidate_weights(components, hypergraph, local_index, completeness, global_pool());
}

std::vector<std::vector<double>> fit_candidate_weights(const std::vector<CandidateComponent>& components,
                                                       const ReadHypergraph& hypergraph,
                                                       std::span<const int32_t> local_index,
                                                       const CompletenessModel& completeness, WorkerPool& pool) {
  std::vector<std::vector<double>> weights(components.size());
  // Each component writes its own slot of weights, so the result does not depend on how the pool
  // splits the range.
  pool.parallel_for(0, components.size(), 1, [&](size_t begin, size_t end) {
    // The working lists are cleared, not reallocated, from one component to the next.
    std::vector<const ClassFit*> ordered;
    std::vector<size_t> row_starts;
    std::vector<uint32_t> columns;
    std::vector<double> likelihoods;
    std::vector<double> acc;
    for (size_t c = begin; c < end; ++c) {
      const CandidateComponent& component = components[c];
      // Compressed sparse rows: one row per class, its fits by ascending model id.
      row_starts.assign(1, 0);
      columns.clear();
      likelihoods.clear();
      for (uint32_t k : component.classes) {
        ordered.clear();
        for (const ClassFit& fit : hypergraph.class_fits(k)) ordered.push_back(&fit);
        // The fixed order keeps the floating-point sums below from depending on the order of the
        // fits.
        std::stable_sort(ordered.begin(), ordered.end(), [&](const ClassFit* a, const ClassFit* b) {
          return hypergraph.models[a->model].transcript_id < hypergraph.models[b->model].transcript_id;
        });
        for (const ClassFit* fit : ordered) {
          // This index addresses s and acc unchecked, so every model fitted by these classes must
          // be a candidate of this component.
          columns.push_back(static_cast<uint32_t>(local_index[fit->model]));
          likelihoods.push_back(fit_likelihood(completeness, hypergraph.models, hypergraph.classes[k].tail, *fit));
        }
        row_starts.push_back(columns.size());
      }
      const size_t n = component.candidates.size();
      std::vector<double> s(n, 1.0);
      acc.assign(n, 0.0);
      // Each round splits a class's weight among its models by likelihood times current weight.
      // Weight 10 with likelihoods 0.004 and 0.001 gives 8 and 2 after one round, then about 9.41
      // and 0.59. The number of rounds is fixed, with no convergence test.
      for (int update = 0; update < kWeightUpdates; ++update) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (size_t row = 0; row < component.classes.size(); ++row) {
          const double w = hypergraph.classes[component.classes[row]].weight;
          double sum = 0.0;
          for (size_t e = row_starts[row]; e < row_starts[row + 1]; ++e) sum += likelihoods[e] * s[columns[e]];
          // Keeps the division defined when the terms of a row add up to 0.
          const double denominator = sum <= 0.0 ? 1e-300 : sum;
          for (size_t e = row_starts[row]; e < row_starts[row + 1]; ++e)
            acc[columns[e]] += likelihoods[e] * (w / denominator);
        }
        for (size_t k = 0; k < n; ++k) {
          const double value = s[k] * acc[k];
          // The update multiplies, so a weight of 0 could not recover; hence the floor. NaN needs
          // its own test because std::max returns a NaN given as its first argument.
          s[k] = std::isnan(value) ? kWeightFloor : std::max(value, kWeightFloor);
        }
      }
      weights[c] = std::move(s);
    }
  });
  return weights;
}

}  // namespace quilvane
