// Site-weight fitting, candidate elimination and the decision of every scored
// read intron, with the trace table and the decision lines.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/logger.h"
#include "core/pool.h"
#include "junctions/junction_groups.h"
#include "junctions/junction_groups_internal.h"

namespace quilvane {

namespace {

// The log of a zero probability. It fills scores a read does not have and is the starting value
// for maxima and log-sums.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr int kMaxEmIterations = 100;
// Compared with the absolute weight changes summed over the sites, not with the change of one
// site.
constexpr double kEmTolerance = 1e-7;
// A site is dropped when the reads lose less than this much log-likelihood
// without it (after its prior's penalty).
constexpr double kDropCost = 3.0;
// Groups with at least this many scores (rows × sites) refit their droppable
// sites in parallel.
constexpr size_t kParallelRefitCells = 20000;
// The aligned site keeps a read while its posterior is at least this.
constexpr double kKeepOwnPosterior = 0.01;

double log_weight(double weight) { return weight > 0.0 ? std::log(weight) : kNegInf; }

std::string join_fixed(std::span<const double> values, int decimals) {
  std::string out;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) out.push_back(',');
    out += junction_detail::fixed_decimals(values[k], decimals);
  }
  return out;
}

}  // namespace

// Expectation-maximization for a mixture whose components are the sites. `lls` holds one row of
// `sites` values per read, and each prior is added to its site's expected read count. Example: one
// read scoring -1 and -3 with both priors 1 starts at weights 0.5 and 0.5, is shared 0.881 to
// 0.119, and gives new weights 1.881/3 = 0.627 and 0.373. The returned log-likelihood covers the
// reads alone, without a prior term.
SiteWeights fit_site_weights(std::span<const double> lls, size_t sites, std::span<const double> priors,
                             std::span<const uint8_t> active) {
  const size_t rows = sites == 0 ? 0 : lls.size() / sites;
  size_t active_count = 0;
  for (size_t k = 0; k < sites; ++k) active_count += active[k] ? 1 : 0;
  SiteWeights out;
  out.weights.assign(sites, 0.0);
  // A site's expected count is multiplied by its current weight, so every active site has to start
  // above 0 to receive reads at all.
  for (size_t k = 0; k < sites; ++k)
    if (active[k]) out.weights[k] = 1.0 / static_cast<double>(std::max<size_t>(active_count, 1));

  // Each row's likelihoods relative to its best active site, exponentiated
  // once: an iteration then takes one weighted sum and one division per row
  // instead of a log-sum-exp per site.
  std::vector<double> scaled(rows * sites, 0.0), row_best(rows, kNegInf);
  for (size_t r = 0; r < rows; ++r) {
    const double* row = &lls[r * sites];
    double best = kNegInf;
    for (size_t k = 0; k < sites; ++k)
      if (active[k] && row[k] > best) best = row[k];
    row_best[r] = best;
    // A row without a finite score stays all zero and is skipped in both later loops; subtracting
    // an infinite best here would give NaN.
    if (!std::isfinite(best)) continue;
    // The best site becomes exactly 1 and the others lie below it, so a row of scores near -800
    // does not underflow to zero everywhere.
    for (size_t k = 0; k < sites; ++k)
      if (active[k]) scaled[r * sites + k] = std::exp(row[k] - best);
  }
  std::vector<double> expected(sites), next(sites);
  auto row_sum = [&](size_t r) {
    double sum = 0.0;
    for (size_t k = 0; k < sites; ++k) sum += out.weights[k] * scaled[r * sites + k];
    return sum;
  };
  for (int iteration = 0; iteration < kMaxEmIterations; ++iteration) {
    std::fill(expected.begin(), expected.end(), 0.0);
    for (size_t r = 0; r < rows; ++r) {
      if (!std::isfinite(row_best[r])) continue;
      const double sum = row_sum(r);
      // Written as a negation so that a NaN sum is skipped as well as a zero one.
      if (!(sum > 0.0)) continue;
      for (size_t k = 0; k < sites; ++k)
        if (active[k]) expected[k] += out.weights[k] * scaled[r * sites + k] / sum;
    }
    // The expected counts plus the priors of the active sites; dividing by it makes the new
    // weights add up to 1.
    double z = 0.0;
    for (size_t k = 0; k < sites; ++k)
      if (active[k]) z += expected[k] + priors[k];
    double delta = 0.0;
    for (size_t k = 0; k < sites; ++k) {
      next[k] = active[k] ? (expected[k] + priors[k]) / z : 0.0;
      delta += std::abs(next[k] - out.weights[k]);
    }
    // Stored before the convergence test, so the newest weights are the ones returned.
    out.weights = next;
    if (delta < kEmTolerance) break;
  }
  // Evaluated again because the weights changed after the last row sums. Adding `row_best` undoes
  // the scaling: scores -1 and -3 with weights 0.627 and 0.373 give -1 + log(0.677) = -1.39.
  for (size_t r = 0; r < rows; ++r) {
    if (!std::isfinite(row_best[r])) continue;
    const double sum = row_sum(r);
    if (sum > 0.0) out.log_likelihood += row_best[r] + std::log(sum);
  }
  return out;
}

// Orders the rows by content, because worker threads deliver them in varying order and
// floating-point sums depend on the order of addition. `std::strong_order` also ranks NaN and
// signed zeros, which plain `<` cannot do consistently, so the sort's ordering requirement holds.
bool score_row_before(const ReadScore& a, const ReadScore& b) {
  if (a.key != b.key) return a.key < b.key;
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  const size_t common = std::min(a.lls.size(), b.lls.size());
  for (size_t k = 0; k < common; ++k) {
    const std::strong_ordering order = std::strong_order(a.lls[k], b.lls[k]);
    if (order != 0) return order < 0;
  }
  if (a.lls.size() != b.lls.size()) return a.lls.size() < b.lls.size();
  return a.own_index < b.own_index;
}

// Fits the weights with all sites, removes weakly supported sites one at a time, then picks a site
// for each read from the final weights. A group without scores returns an empty result with no
// `fit`, which the caller uses to count groups with reads.
GroupDecisions fit_group_weights(const JunctionGroup& group, uint32_t group_index, std::span<const ReadScore> scores,
                                 bool trace, WorkerPool* pool) {
  GroupDecisions out;
  if (scores.empty()) return out;
  const size_t sites = group.sites.size();
  const size_t rows = scores.size();
  std::vector<double> lls(rows * sites, kNegInf);
  // Missing scores stay at minus infinity, so such a site gets no share of that read; scores
  // beyond the group's sites are ignored.
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < sites && k < scores[r].lls.size(); ++k) lls[r * sites + k] = scores[r].lls[k];

  std::vector<uint8_t> mask(sites, 1);
  SiteWeights fit = fit_site_weights(lls, sites, group.priors, mask);
  // Needs two remaining sites, so the last one cannot be dropped. One site goes per round, because
  // its reads shift to the others and change what those would cost.
  while (std::count(mask.begin(), mask.end(), uint8_t{1}) >= 2) {
    // The fits without each droppable site, in ascending site order; a large
    // group's refits run side by side on the pool.
    std::vector<size_t> droppable;
    for (size_t c = 0; c < sites; ++c)
      if (mask[c] && !group.annotated[c]) droppable.push_back(c);
    if (droppable.empty()) break;
    std::vector<SiteWeights> without(droppable.size());
    // Each call works on its own copy of the mask and writes only its own slots of `without`, so
    // ranges can run at the same time. The mask bit is restored before the next trial.
    auto refit = [&](size_t first, size_t last) {
      std::vector<uint8_t> trial = mask;
      for (size_t d = first; d < last; ++d) {
        trial[droppable[d]] = 0;
        without[d] = fit_site_weights(lls, sites, group.priors, trial);
        trial[droppable[d]] = 1;
      }
    };
    // `fit_junction_groups` calls this from inside a `parallel_for` on the same pool, so the pool
    // must support nested calls. The threshold is met by 5000 reads over 4 sites, for example.
    if (pool != nullptr && droppable.size() >= 2 && rows * sites >= kParallelRefitCells)
      pool->parallel_for(0, droppable.size(), 1, refit);
    else
      refit(0, droppable.size());
    std::optional<size_t> drop;
    double drop_cost = 0.0;
    for (size_t d = 0; d < droppable.size(); ++d) {
      const size_t c = droppable[d];
      // A prior below 1 makes a site cheaper to drop: a loss of 5 with prior 0.05 costs 5 - 3.0 =
      // 2.0, which is under the limit. Priors of 1 or more change nothing, and the floor of 1e-9
      // keeps the logarithm finite.
      const double cost = (fit.log_likelihood - without[d].log_likelihood) +
                          std::min(std::log(std::max(group.priors[c], 1e-9)), 0.0);
      // Strict comparison: of equally cheap sites the first one goes.
      if (cost < kDropCost && (!drop || cost < drop_cost)) {
        drop = d;
        drop_cost = cost;
      }
    }
    if (!drop) break;
    mask[droppable[*drop]] = 0;
    // This refit used exactly the mask just set, so it need not be computed again.
    fit = std::move(without[*drop]);
  }

  std::vector<size_t> alive;
  for (size_t k = 0; k < sites; ++k)
    if (fit.weights[k] > 0.0) alive.push_back(k);
  std::vector<double> lw(sites);
  for (size_t k = 0; k < sites; ++k) lw[k] = log_weight(fit.weights[k]);

  GroupFit summary;
  summary.reads_aligned.assign(sites, 0);
  summary.reads_decided.assign(sites, 0);
  summary.weights = fit.weights;
  summary.group = group_index;
  summary.chrom = group.chrom;
  out.decisions.reserve(rows);
  // Positive priors keep a weight above 0 on every active site; without one
  // (non-finite input) there is nothing to decide.
  for (size_t r = 0; r < rows && !alive.empty(); ++r) {
    const ReadScore& score = scores[r];
    const double* row = &lls[r * sites];
    size_t best = alive.front();
    double best_value = lw[best] + row[best];
    for (size_t a = 1; a < alive.size(); ++a) {
      const double value = lw[alive[a]] + row[alive[a]];
      if (value >= best_value) {  // equal values: the later site
        best = alive[a];
        best_value = value;
      }
    }
    size_t decision = best;
    const size_t own = score.own_index;
    // A read moves only when its aligned site is clearly worse. If the aligned site's value is 4
    // below a single rival, its posterior is about 0.018 and the read stays; 5 below gives about
    // 0.007 and it moves. A dropped site has weight 0 and cannot keep its reads.
    if (score.own && own < sites && fit.weights[own] > 0.0 && own != best) {
      double total = kNegInf;
      for (size_t k : alive) total = log_sum_exp(total, lw[k] + row[k]);
      const double posterior = std::exp(lw[own] + row[own] - total);
      if (posterior >= kKeepOwnPosterior) decision = own;
    }
    const IntronSite decided = group.sites[decision];
    out.decisions.push_back({DecisionKey{score.key, score.start, score.end}, decided});

    if (score.own && own < sites) ++summary.reads_aligned[own];
    else ++summary.reads_elsewhere;
    // Matches by coordinates and stops at the first hit, so a decision is counted once.
    for (size_t k = 0; k < sites; ++k) {
      if (group.sites[k] == decided) {
        ++summary.reads_decided[k];
        break;
      }
    }

    if (trace) {
      std::string candidates;
      for (size_t k = 0; k < sites; ++k) {
        if (k > 0) candidates.push_back(',');
        candidates += std::to_string(group.sites[k].first) + "-" + std::to_string(group.sites[k].second);
      }
      // Takes the scores as the read delivered them, without the padding of `lls`.
      std::vector<double> row_lls(score.lls.begin(), score.lls.end());
      out.trace_lines.push_back(strfmt("{}\t{}\t{}\t{}\t{}-{}\t{}\t{}\t{}\t{}", score.name ? *score.name : "",
                                       group_index, score.start, score.end, decided.first, decided.second,
                                       candidates, join_fixed(fit.weights, 4), join_fixed(group.priors, 4),
                                       join_fixed(row_lls, 2)));
    }
  }
  for (double weight : fit.weights)
    if (!(weight > 0.0)) ++out.dropped_sites;
  out.fit = std::move(summary);
  return out;
}

// Runs between the scoring and the applying pass: it consumes the collected scores, publishes the
// decisions and switches the phase. The group list stays locked for reading throughout, since the
// workers refer to its entries.
void fit_junction_groups(JunctionGroupSet& set, WorkerPool& pool) {
  std::shared_lock groups_lock(set.groups_lock);
  const std::vector<JunctionGroup>& groups = set.groups;
  const size_t group_count = groups.size();

  // The scoring pass is over: its remembered part scores go.
  for (JunctionGroupSet::PartShard& shard : set.part_scores) {
    std::lock_guard lock(shard.mutex);
    // Swapping with an empty map also releases the bucket memory, which `clear()` may keep.
    decltype(shard.lls)().swap(shard.lls);
  }
  set.parts_remembered.store(0, std::memory_order_relaxed);
  std::vector<std::vector<ReadScore>> per_group(group_count);
  for (JunctionGroupSet::ScoreShard& shard : set.read_scores) {
    std::vector<ReadScore> taken;
    {
      // The scores are taken out in one swap, so the regrouping below runs without the shard's
      // lock.
      std::lock_guard lock(shard.mutex);
      taken.swap(shard.scores);
    }
    for (ReadScore& score : taken)
      if (score.group < group_count) per_group[score.group].push_back(std::move(score));
  }
  std::vector<GroupDecisions> results(group_count);
  // Each group reads and writes only the slots with its own index, so no lock is needed.
  pool.parallel_for(0, group_count, 1, [&](size_t first, size_t last) {
    for (size_t g = first; g < last; ++g) {
      std::vector<ReadScore>& scores = per_group[g];
      if (scores.size() >= 2) std::stable_sort(scores.begin(), scores.end(), score_row_before);
      results[g] = fit_group_weights(groups[g], static_cast<uint32_t>(g), scores, set.trace, &pool);
    }
  });
  per_group.clear();

  size_t decision_count = 0;
  for (const GroupDecisions& result : results) decision_count += result.decisions.size();
  std::unordered_map<DecisionKey, IntronSite, DecisionKeyHash> decisions;
  decisions.reserve(decision_count);
  std::vector<GroupFit> fits;
  std::string trace_text;
  uint64_t to_move = 0, dropped = 0;
  bool first_line = true;
  // Merged in group order, so the trace does not depend on which worker finished first.
  for (GroupDecisions& result : results) {
    for (const auto& [key, site] : result.decisions) {
      // If a key occurs more than once, the last decision in this order stands.
      decisions[key] = site;
      if (site != IntronSite{key.start, key.end}) ++to_move;
    }
    for (const std::string& line : result.trace_lines) {
      if (!first_line) trace_text.push_back('\n');
      trace_text += line;
      first_line = false;
    }
    dropped += result.dropped_sites;
    if (result.fit) fits.push_back(std::move(*result.fit));
  }
  // Read before the move below, which leaves `fits` without a usable size.
  const size_t with_reads = fits.size();
  {
    std::lock_guard lock(set.group_fits_lock);
    set.group_fits = std::move(fits);
  }

  if (set.trace_path) {
    const std::string text = "read\tgroup\tfirst\tlast\tdecided\tcandidates\tweights\tpriors\tll\n" + trace_text + "\n";
    std::FILE* file = std::fopen(set.trace_path->c_str(), "wb");
    // A failed trace is only logged; the decisions are still published.
    int error = file == nullptr ? errno : 0;
    if (file != nullptr) {
      if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno != 0 ? errno : EIO;
      // Closing flushes buffered data and can fail by itself. An earlier write error is kept in
      // preference.
      if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    }
    if (error != 0) eprintln("[Quilvane] junction trace not written: {}", std::strerror(error));
  }

  eprintln("[Quilvane] Junction groups fitted: {} with reads, {} read introns scored, {} candidate sites dropped, {} "
           "read introns to move",
           with_reads, set.introns_scored.load(), dropped, to_move);
  {
    std::unique_lock lock(set.decisions_lock);
    set.decisions = std::move(decisions);
  }
  // Stored last and with release ordering, so a thread that acquires this value also sees the
  // finished decision table.
  set.mode.store(kJunctionApply, std::memory_order_release);
}

// These totals grow during the applying pass, so they are complete only after it.
void report_junction_decisions(const JunctionGroupSet& set) {
  eprintln("[Quilvane] Junction groups: {} read introns decided, {} moved to another site of their group",
           set.introns_decided.load(), set.introns_moved.load());
}

}  // namespace quilvane
