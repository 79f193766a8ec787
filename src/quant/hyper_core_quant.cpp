// Hypergraph quantification: each observed read kept whole with one reported
// model or shared among the reported models its class fits, the
// quantification-only reads fitted on the fly, the shares estimated by an EM
// over the fit likelihoods, and the trace of chosen models.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/logger.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "quant/hyper_core.h"
#include "quant/quant_em.h"

namespace quilvane {

namespace {

// Marks an absent index: a text that names no dataset, a class with no shared slot yet, or a read
// without a target.
constexpr uint32_t kNone = UINT32_MAX;
// Keeps the theta of every reported model above zero. The update multiplies by theta, so a model
// that once reached zero could never gain a share again.
constexpr double kThetaFloor = 1e-9;
// Head start added to every reported model's kept reads. With equal likelihoods, a model with 9
// kept reads (9.5) and one with none (0.5) split an entry 95% to 5% in the first round.
constexpr double kThetaStart = 0.5;
// Relative to the summed theta, taken as at least 1: with 10,000 reads the rounds stop once the
// absolute changes add up to less than one read.
constexpr double kShareTolerance = 1e-4;


// How the reads of one traced id fared.
struct TraceCounters {
  // The three fit counts split the eligible reads, so they add up to the second number. The last
  // two are counted only for a reported id, and one read can raise both.
  std::array<uint32_t, 7> counts{};  // all, eligible, fit 0, fit 1, fit several, whole by fit, validated whole
  std::vector<uint32_t> classes;     // the first four classes met
};
constexpr size_t kTraceClasses = 4;

template <typename Item, typename Show>
std::string list_text(const std::vector<Item>& items, Show&& show) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}
std::string some(const std::string& value) { return "Some(" + value + ")"; }
std::string pairs_text(const std::vector<Intron>& pairs) {
  return list_text(pairs, [](const Intron& pair) { return strfmt("({}, {})", pair.first, pair.second); });
}
std::string optional_site(const std::optional<int32_t>& site) {
  return site ? some(std::to_string(*site)) : std::string("None");
}

// Holds references only, so it must not outlive the locals of quantify_fitted. The flags and theta
// are indexed by model, while the maps lead from transcript id to that index.
struct TraceContext {
  const PostDB& db;
  const ReadHypergraph& hypergraph;
  const ReadChains& chains;
  const CompletenessModel& completeness;
  const IntSet& reported;
  const std::vector<uint8_t>& reported_flags;
  const IntMap<uint32_t>& candidate_of;
  const IntMap<uint32_t>& reported_index;
  const std::vector<double>& theta;
  const DatasetCounts& counts;
};

// An unreported model shows None because its theta stays at the initial 0 and takes no part in the
// estimate.
std::string optional_theta(const TraceContext& context, uint32_t candidate) {
  if (candidate >= context.reported_flags.size() || !context.reported_flags[candidate]) return "None";
  return some(trace_number(context.theta[candidate]));
}

// Writes one summary per traced id, then its model, the classes recorded for it and each fit of
// those classes. An id without a candidate model or without counted reads stops early, with None
// in the summary for what is lacking.
void print_trace(const TraceContext& context, std::span<const int64_t> trace, const IntMap<TraceCounters>& book) {
  if (!log_enabled(LogLevel::Info)) return;
  const ReadHypergraph& hypergraph = context.hypergraph;
  for (const int64_t id : trace) {
    const auto candidate = context.candidate_of.find(id);
    const auto slot = context.reported_index.find(id);
    const auto counters = book.find(id);
    const auto out = context.counts.find(id);
    std::string out_text = "None";
    if (out != context.counts.end()) {
      std::string map = "{";
      bool first = true;
      for (size_t d = 0; d < out->second.size(); ++d) {
        if (!(out->second[d] > 0)) continue;
        if (!first) map += ", ";
        first = false;
        map += strfmt("\"{}\": {}", context.db.datasets[d], trace_number(out->second[d]));
      }
      out_text = some(map + "}");
    }
    std::string reads_text = "None";
    if (counters != book.end()) {
      const std::vector<uint32_t> counts(counters->second.counts.begin(), counters->second.counts.end());
      reads_text = some(list_text(counts, [](uint32_t value) { return std::to_string(value); }));
    }
    log_info("[HQ trace] model {}: candidate {}, reported {}, slot {}, reads [all, eligible, fit 0, fit 1, fit several, "
             "whole by fit, validated whole] {}, theta {}, out {}",
             id, candidate == context.candidate_of.end() ? "None" : some(std::to_string(candidate->second)),
             context.reported.contains(id) ? "true" : "false",
             slot == context.reported_index.end() ? "None" : some(std::to_string(slot->second)), reads_text,
             candidate == context.candidate_of.end() ? "None" : optional_theta(context, candidate->second), out_text);
    if (candidate == context.candidate_of.end()) continue;
    const CandidateModel& model = hypergraph.models[candidate->second];
    log_info("[HQ trace]   model exons {} len {} sites {} {}", pairs_text(model.exons), model.length,
             optional_site(model.five_site), optional_site(model.three_site));
    if (counters == book.end()) continue;
    for (const uint32_t c : counters->second.classes) {
      const ReadClass& read_class = hypergraph.classes[c];
      const std::span<const Intron> chain = context.chains.chain(read_class.chain);
      log_info("[HQ trace]   class {} weight {} five {} three {} tail {} chain {}", c,
               trace_plain_number(read_class.weight), read_class.five, read_class.three,
               read_class.tail ? "true" : "false", pairs_text(std::vector<Intron>(chain.begin(), chain.end())));
      for (const ClassFit& fit : hypergraph.class_fits(c)) {
        char likelihood[64];
        // The likelihood is not stored with the fit, so it is computed again here from the same
        // completeness model and the tail flag of the class.
        std::snprintf(likelihood, sizeof(likelihood), "%.3f",
                      fit_likelihood(context.completeness, hypergraph.models, read_class.tail, fit));
        log_info("[HQ trace]     fit model {} reported {} shift {} off5 {} off3 {} lik {} theta {}",
                 hypergraph.models[fit.model].transcript_id,
                 context.reported_flags[fit.model] ? "true" : "false", fit.shift, fit.off5, fit.off3, likelihood,
                 optional_theta(context, fit.model));
      }
    }
  }
}

}  // namespace

// Works on strand-aware overhangs: o5 and o3 say how far the read runs past the RNA's 5' and 3'
// ends, negative when it stops inside. Plus RNA 1000-1080 with read 990-1150 gives o5 = 10 and o3
// = 70, both within the limits; the overlap is 80 and the span 161, and 80 + 80 + 2 = 162 reaches
// it, so the read matches.
bool read_matches_small_rna(const SmallRna& rna, int64_t start_pos, int64_t end_pos) {
  const int64_t a = std::min(start_pos, end_pos);
  const int64_t b = std::max(start_pos, end_pos);
  // On the minus strand the 5' end is the higher coordinate, so the two overhangs swap sides.
  // Saturating arithmetic keeps extreme positions from overflowing.
  const int64_t o5 = rna.minus ? sat_sub(b, rna.hi) : sat_sub(rna.lo, a);
  const int64_t o3 = rna.minus ? sat_sub(rna.lo, a) : sat_sub(b, rna.hi);
  if (o3 > 100 || o5 > 15) return false;
  // A nested RNA also bounds how far inside it the read may begin: more than 5 positions past its
  // 5' end is refused.
  if (rna.nested && o5 < -5) return false;
  // The small RNA covers at least half of the read.
  const int64_t overlap = sat_sub(std::min(rna.hi, b), std::max(rna.lo, a));
  const int64_t span = sat_add(sat_sub(b, a), 1);
  // The overlap is a plain difference, one less than the number of shared positions, so doubling
  // that number gives twice the overlap plus 2. Intervals that do not touch give at most 0 here
  // and fail, as the span is at least 1.
  return sat_add(sat_add(overlap, overlap), 2) >= span;
}

// The entry takes its own copy of the per-dataset counts, so the caller may release its buffer
// before the entries are shared out.
ShareEntry shared_class_entry(const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                              std::span<const uint8_t> reported, std::span<const uint8_t> small,
                              uint32_t class_index, std::span<const double> counts) {
  ShareEntry entry;
  entry.weights.assign(counts.begin(), counts.end());
  append_class_candidates(hypergraph, completeness, reported, small, class_index, entry.pairs);
  return entry;
}

// An EM over entries that each list candidate models with likelihoods. The rounds settle theta,
// the expected reads per model, and a last pass adds every entry's reads to `kept`, row by model
// and column by dataset. `kept` must already hold the whole reads, since they anchor the estimate,
// and `received` needs one flag per model.
SharedCounts share_entries(std::span<const ShareEntry> entries, std::span<const uint8_t> reported,
                           std::vector<double>& kept, std::vector<uint8_t>& received, size_t datasets,
                           int max_iterations) {
  const size_t models = reported.size();
  std::vector<double> kept_total(models, 0.0);
  for (size_t m = 0; m < models; ++m)
    for (size_t d = 0; d < datasets; ++d) kept_total[m] += kept[m * datasets + d];
  // The rounds need only an entry's total over the datasets, because one theta serves them all.
  // The split by dataset returns in the last pass.
  std::vector<double> entry_weight(entries.size(), 0.0);
  for (size_t e = 0; e < entries.size(); ++e)
    for (double w : entries[e].weights) entry_weight[e] += w;

  SharedCounts shared;
  shared.theta.assign(models, 0.0);
  for (size_t m = 0; m < models; ++m)
    if (reported[m]) shared.theta[m] = kept_total[m] + kThetaStart;
  std::vector<double> dist(models, 0.0);
  std::vector<double>& theta = shared.theta;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    std::fill(dist.begin(), dist.end(), 0.0);
    for (size_t e = 0; e < entries.size(); ++e) {
      double z = 0.0;
      for (const auto& [m, likelihood] : entries[e].pairs) z += likelihood * theta[m];
      // An entry without a positive likelihood-weighted theta has nothing to be divided by, so it
      // adds to no model. The negated test also catches NaN.
      if (!(z > 0.0)) continue;
      // An entry of weight 10 with equal likelihoods and thetas 30 and 10 gives 7.5 to the first
      // model and 2.5 to the second.
      for (const auto& [m, likelihood] : entries[e].pairs) dist[m] += entry_weight[e] * theta[m] * likelihood / z;
    }
    double change = 0.0;
    double total = 0.0;
    for (size_t m = 0; m < models; ++m) {
      if (!reported[m]) continue;
      // Theta becomes the kept reads plus the expected shared ones. It needs no scaling to
      // fractions, since only ratios within an entry matter, and the head start is gone after this
      // first update.
      const double updated = kept_total[m] + dist[m];
      // Must precede the assignment to theta below, which overwrites the value of the previous
      // round.
      change += std::fabs(updated - theta[m]);
      total += updated;
      theta[m] = std::max(updated, kThetaFloor);
    }
    shared.iterations = iteration + 1;
    if (change < std::max(total, 1.0) * kShareTolerance) break;
  }
  // Applies the settled theta. The shares of an entry add up to 1, so its reads are spread without
  // gain or loss: weights {4, 0} with shares 0.75 and 0.25 add 3 and 1 to the first dataset.
  for (const ShareEntry& entry : entries) {
    double z = 0.0;
    for (const auto& [m, likelihood] : entry.pairs) z += likelihood * theta[m];
    if (!(z > 0.0)) continue;
    for (const auto& [m, likelihood] : entry.pairs) {
      const double share = likelihood * theta[m] / z;
      received[m] = 1;
      for (size_t d = 0; d < datasets && d < entry.weights.size(); ++d)
        if (entry.weights[d] > 0) kept[m * datasets + d] += entry.weights[d] * share;
    }
  }
  return shared;
}

// Builds a hypergraph for this call alone, with the alternative ends already set on its models,
// and drops it on return.
Result<HyperQuantResult> quantify_on_hypergraph(const PostDB& db, const ReadChains& chains, const IntSet& reported,
                                                const FracAGate& gate, const AlternativeEndMap& ends,
                                                const QuantReads& quant_reads, const FitParams& params,
                                                std::span<const int64_t> trace) {
  QV_ASSIGN_OR_RETURN(ReadHypergraph hypergraph, fit_read_classes(db, chains, ends, params));
  return quantify_fitted(db, chains, hypergraph, reported, gate, ends, quant_reads, trace);
}

// Settles each read as kept whole, shared or skipped, then lets share_entries divide the shared
// ones on top of the whole counts. The hypergraph must come from the same database and chains,
// because class_of_read is indexed by observed row. `ends` serves only the check of a read's ends
// here; sites that the fits should use must already be on the models.
Result<HyperQuantResult> quantify_fitted(const PostDB& db, const ReadChains& chains, const ReadHypergraph& hypergraph,
                                         const IntSet& reported, const FracAGate& gate, const AlternativeEndMap& ends,
                                         const QuantReads& quant_reads, std::span<const int64_t> trace) {
  const size_t n_models = hypergraph.models.size();
  const size_t n_datasets = db.datasets.size();

  std::vector<uint8_t> reported_flags(n_models, 0);
  std::vector<uint8_t> small_flags(n_models, 0);
  IntMap<uint32_t> candidate_of;
  IntMap<uint32_t> reported_index;
  for (size_t k = 0; k < n_models; ++k) {
    const int64_t id = hypergraph.models[k].transcript_id;
    reported_flags[k] = reported.contains(id) ? 1 : 0;
    small_flags[k] = db.small_rnas.contains(id) ? 1 : 0;
    // emplace keeps the first model if an id occurs twice, whereas the flags above are set for
    // each model.
    candidate_of.emplace(id, static_cast<uint32_t>(k));
    if (reported_flags[k]) reported_index.emplace(id, static_cast<uint32_t>(k));
  }
  const CompletenessModel completeness = estimate_completeness(hypergraph, chains, reported_flags);

  TextMap<uint32_t> dataset_index;
  for (size_t d = 0; d < n_datasets; ++d) dataset_index.emplace(db.datasets[d], static_cast<uint32_t>(d));
  // Resolves each distinct text once, so a read costs an array access instead of a hash. Observed
  // and quantification-only reads number their texts separately and need a table each.
  const auto dataset_lookup = [&](const TextTable& texts) {
    std::vector<uint32_t> by_text(texts.size(), kNone);
    for (uint32_t t = 0; t < texts.size(); ++t) {
      auto found = dataset_index.find(texts.text(t));
      if (found != dataset_index.end()) by_text[t] = found->second;
    }
    return by_text;
  };
  const std::vector<uint32_t> observed_dataset = dataset_lookup(db.observed_texts);
  IntMap<TraceCounters> book;
  IntSet traced(trace.begin(), trace.end());

  HyperQuantResult result;
  result.classes = hypergraph.classes.size();
  std::vector<double> kept(n_models * n_datasets, 0.0);
  // Tells a model that took part from one that did not; only flagged models get a row in the
  // result.
  std::vector<uint8_t> has_entry(n_models, 0);
  // Row of each class in shared_counts, given on first use, so classes that share nothing take no
  // row of dataset counts.
  std::vector<uint32_t> shared_slot(hypergraph.classes.size(), kNone);
  std::vector<double> shared_counts;
  const auto keep = [&](uint32_t k, uint32_t d) {
    kept[size_t{k} * n_datasets + d] += 1.0;
    has_entry[k] = 1;
  };

  // Observed reads: each read's outcome is decided on the pool (reading
  // shared data only), then applied in row order.
  enum Outcome : uint8_t { kSkip, kKeep, kKeepValidated, kKeepNoOther, kKeepByChain, kShare };
  const auto dataset_of = [&](const PostObservedRead& read) {
    return read.dataset < observed_dataset.size() ? observed_dataset[read.dataset] : kNone;
  };
  const auto passes_gate = [&](const PostObservedRead& read) {
    return frac_a_gate_passes(gate, db.text(read.chromosome), db.text(read.strand), read.end_pos, read.fraction_as(),
                              read.has_pas_signal());
  };
  // F: the fits of the class to reported models that are not small RNAs.
  const auto count_fits = [&](std::span<const ClassFit> fits, uint32_t& single) {
    size_t n = 0;
    for (const ClassFit& fit : fits) {
      if (!reported_flags[fit.model] || small_flags[fit.model]) continue;
      ++n;
      // Meaningful to the caller only when the count is 1; with several fits it is just the last
      // one.
      single = fit.model;
    }
    return n;
  };
  const auto whole_fit_to = [&](std::span<const ClassFit> fits, uint32_t own) {
    return std::any_of(fits.begin(), fits.end(), [&](const ClassFit& fit) {
      return fit.model == own && !small_flags[fit.model] && fit_is_whole(hypergraph.models[fit.model], fit);
    });
  };
  // The meaning of `target` follows the outcome: a model index for the keep outcomes, a class
  // index for kShare. The tests run from the strongest evidence for the read's own model to the
  // weakest, and the first that holds decides.
  const auto decide = [&](size_t r, uint32_t& target) -> Outcome {
    const PostObservedRead& read = db.observed_reads[r];
    if (dataset_of(read) == kNone || !passes_gate(read)) return kSkip;
    const uint32_t c = hypergraph.class_of_read[r];
    const std::span<const ClassFit> fits = hypergraph.class_fits(c);
    uint32_t single = kNone;
    const size_t n = count_fits(fits, single);
    bool own_usable = true;
    bool matched_small = false;
    if (auto rna = db.small_rnas.find(read.transcript_id); rna != db.small_rnas.end()) {
      matched_small = read_matches_small_rna(rna->second, read.start_pos, read.end_pos);
      // A read assigned to a small RNA that its coordinates do not match loses the claim to that
      // model and is treated below like a read whose model is not reported.
      own_usable = matched_small;
    }
    const auto own = reported_index.find(read.transcript_id);
    if (own != reported_index.end() && own_usable) {
      target = own->second;
      // Decided before the fits are looked at, because count_fits and whole_fit_to both leave
      // small RNAs out.
      if (matched_small) return kKeep;
      if (read_ends_match_model(ends, db, read)) return kKeepValidated;
      if (n <= 1) return kKeepNoOther;
      if (whole_fit_to(fits, own->second)) return kKeepByChain;
      // Replaces the model index set above, since a shared read is booked under its class.
      target = c;
      return kShare;
    }
    // The read's own model is unreported or unusable, so the class decides: no fit drops the read,
    // one takes it whole, several share it.
    if (n == 0) return kSkip;
    target = n == 1 ? single : c;
    return n == 1 ? kKeep : kShare;
  };
  const size_t n_reads = db.observed_reads.size();
  std::vector<uint32_t> targets(n_reads, kNone);
  std::vector<uint8_t> outcomes(n_reads, kSkip);
  // A fixed number of reads per task, so the work never depends on the pool.
  constexpr size_t kReadsPerTask = 65536;
  // Tasks cover disjoint rows and write only the outcome and target of those rows, so they need no
  // lock.
  global_pool().parallel_for(0, (n_reads + kReadsPerTask - 1) / kReadsPerTask, 1, [&](size_t begin, size_t end) {
    for (size_t task = begin; task < end; ++task)
      for (size_t r = task * kReadsPerTask; r < std::min(n_reads, (task + 1) * kReadsPerTask); ++r)
        outcomes[r] = decide(r, targets[r]);
  });
  // Runs on one thread because `keep` and the slot numbering change shared state; row order also
  // fixes which class gets which slot.
  for (size_t r = 0; r < n_reads; ++r) {
    const PostObservedRead& read = db.observed_reads[r];
    const uint32_t d = dataset_of(read);
    if (d == kNone) continue;
    if (traced.contains(read.transcript_id)) {
      TraceCounters& counters = book[read.transcript_id];
      ++counters.counts[0];
      // decide returns only the outcome, so the fit counts of a traced read are worked out again
      // here.
      if (passes_gate(read)) {
        const uint32_t c = hypergraph.class_of_read[r];
        const std::span<const ClassFit> fits = hypergraph.class_fits(c);
        uint32_t single = kNone;
        const size_t n = count_fits(fits, single);
        ++counters.counts[1];
        ++counters.counts[n == 0 ? 2 : n == 1 ? 3 : 4];
        if (auto own = reported_index.find(read.transcript_id); own != reported_index.end()) {
          if (whole_fit_to(fits, own->second)) ++counters.counts[5];
          if (read_ends_match_model(ends, db, read)) ++counters.counts[6];
        }
        if (counters.classes.size() < kTraceClasses &&
            std::find(counters.classes.begin(), counters.classes.end(), c) == counters.classes.end())
          counters.classes.push_back(c);
      }
    }
    const uint32_t target = targets[r];
    switch (outcomes[r]) {
      case kSkip: break;
      case kKeepValidated: ++result.validated; keep(target, d); break;
      case kKeepNoOther: ++result.no_other; keep(target, d); break;
      case kKeepByChain: ++result.by_chain_and_ends; keep(target, d); break;
      case kKeep: keep(target, d); break;
      case kShare:
        if (shared_slot[target] == kNone) {
          // The next free row: with 3 datasets and two classes already shared the size is 6, so
          // this class gets slot 2 and the vector grows to 9.
          shared_slot[target] = static_cast<uint32_t>(shared_counts.size() / std::max<size_t>(n_datasets, 1));
          shared_counts.resize(shared_counts.size() + n_datasets, 0.0);
        }
        shared_counts[size_t{shared_slot[target]} * n_datasets + d] += 1.0;
        break;
    }
  }
  targets = {};
  outcomes = {};

  // Quantification-only reads, in file order.
  std::vector<ShareEntry> quant_entries;
  const std::vector<uint32_t> quant_dataset = dataset_lookup(quant_reads.texts);
  std::vector<Intron> introns;
  for (const QuantRead& q : quant_reads.reads) {
    const uint32_t d = q.dataset < quant_dataset.size() ? quant_dataset[q.dataset] : kNone;
    if (d == kNone || q.positions.empty()) continue;
    const std::span<const int64_t> p = q.positions;
    if (!frac_a_gate_passes(gate, quant_reads.text(q.chromosome), quant_reads.text(q.strand), p.back(),
                            q.fraction_as, q.has_pas_signal))
      continue;
    // A lone position bounds no exon, so there is nothing to fit.
    if (p.size() == 1) continue;
    // An odd count leaves its last inner position unpaired.
    introns.clear();
    const size_t even = p.size() - p.size() % 2;
    // Positions {100, 200, 300, 400} give the intron (200, 300), with 100 and 400 as the read's
    // ends. With a fifth position 500, `even` stays 4, the intron is the same, 400 is passed over
    // and 500 becomes the end.
    for (size_t i = 1; i + 1 < even; i += 2) introns.emplace_back(p[i], p[i + 1]);
    // Fitted with the read's own ends, not the mean ends of a class, and with the settings stored
    // in the hypergraph.
    std::vector<ClassFit> fits = fit_class(hypergraph, quant_reads.text(q.chromosome),
                                           quant_reads.text(q.strand) == "+", introns, p.front(), p.back());
    // The same filter as count_fits, so both kinds of read compete for the same models.
    std::erase_if(fits, [&](const ClassFit& fit) { return !reported_flags[fit.model] || small_flags[fit.model]; });
    if (fits.empty()) continue;
    if (fits.size() == 1) {
      keep(fits.front().model, d);
      continue;
    }
    ShareEntry entry;
    // Each such read is an entry of its own, with weight 1 in its dataset; they are not grouped
    // into classes.
    entry.weights.assign(n_datasets, 0.0);
    entry.weights[d] = 1.0;
    // The likelihood is taken as for a class without a tail.
    for (const ClassFit& fit : fits)
      entry.pairs.emplace_back(fit.model, fit_likelihood(completeness, hypergraph.models, false, fit));
    quant_entries.push_back(std::move(entry));
  }

  // Shared classes in ascending class order, then the quantification-only reads.
  std::vector<ShareEntry> entries;
  // A fixed order of entries keeps the floating-point sums of the EM the same from run to run.
  for (uint32_t c = 0; c < shared_slot.size(); ++c) {
    if (shared_slot[c] == kNone) continue;
    const std::span<const double> counts(shared_counts.data() + size_t{shared_slot[c]} * n_datasets, n_datasets);
    entries.push_back(shared_class_entry(hypergraph, completeness, reported_flags, small_flags, c, counts));
  }
  // Both sizes are read before the two lists are joined, or the classes and the single reads could
  // no longer be told apart.
  result.shared_classes = entries.size();
  result.quant_only_shared = quant_entries.size();
  std::move(quant_entries.begin(), quant_entries.end(), std::back_inserter(entries));
  shared_counts = {};
  // Comes after the last call of `keep`: whole reads added later would be missing from the theta
  // that divides the shared ones.
  const SharedCounts shared = share_entries(entries, reported_flags, kept, has_entry, n_datasets);
  entries = {};

  for (size_t k = 0; k < n_models; ++k) {
    if (!has_entry[k]) continue;
    result.counts.emplace(hypergraph.models[k].transcript_id,
                          std::vector<double>(kept.begin() + static_cast<ptrdiff_t>(k * n_datasets),
                                              kept.begin() + static_cast<ptrdiff_t>((k + 1) * n_datasets)));
  }
  // Printed last, since it shows the final theta and the finished counts.
  if (!trace.empty()) {
    const TraceContext context{db,           hypergraph,    chains,         completeness, reported,
                               reported_flags, candidate_of, reported_index, shared.theta, result.counts};
    print_trace(context, trace, book);
  }
  log_info("[Post] Hypergraph quantification: {} read classes, {} shared among several reported models, {} "
           "quantification-only reads shared",
           result.classes, result.shared_classes, result.quant_only_shared);
  log_info("[Post] Hypergraph quantification: reads kept with their reported model: {} whole reads with validated "
           "ends, {} that fit no other model, {} whole by their chain and ends",
           result.validated, result.no_other, result.by_chain_and_ends);
  return result;
}

}  // namespace quilvane
