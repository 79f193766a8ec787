// post_filter's admission step: the model, the read chains and their fits,
// one feature row per candidate, the decisions (re-taken while a probable
// candidate's new intron fails the junction check) and the two tables.
#include "filter/admission_step.h"

#include <chrono>
#include <optional>

#include "admission/admission.h"
#include "core/engine_config.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Copies only the AdmissionLedgerRecord part of each decision row; the model id is left out of the
// record because it is already the map key.
AdmissionLedger ledger_of(const FilterRun& run) {
  AdmissionLedger ledger;
  ledger.reserve(run.decision_rows.size());
  for (const auto& [id, row] : run.decision_rows) ledger.emplace(id, static_cast<const AdmissionLedgerRecord&>(row));
  return ledger;
}

// Transcript id -> the number of distinct datasets of its validated reads.
CountedDatasets counted_datasets(const PostDB& db, const FilterRun& run) {
  CountedDatasets counted;
  // The pairs are already distinct, so each adds one dataset: (7,0), (7,2), (9,0) count 2 for
  // model 7 and 1 for model 9. A model without validated reads has no entry, not a zero.
  for (const auto& [model, dataset] : collect_validated_pairs(db, run)) ++counted[model];
  return counted;
}

AdmissionThresholds thresholds_of(const FilterParams& params, size_t datasets) {
  AdmissionThresholds thresholds;
  thresholds.by_class.reserve(params.admission_by_class.size());
  for (const AdmissionClassThreshold& entry : params.admission_by_class)
    thresholds.by_class.push_back({entry.name, entry.add, entry.drop});
  thresholds.add = params.admission_add;
  thresholds.drop = params.admission_drop;
  thresholds.guard_tailed = params.admission_guard_tailed;
  thresholds.guard_tes = params.admission_guard_tes;
  thresholds.guard_ip = params.admission_guard_ip;
  thresholds.guard_tss = params.admission_guard_tss;
  thresholds.guard_tss_all = params.admission_guard_tss_all;
  // The one threshold not copied as given: it is settled against the run's dataset count.
  thresholds.min_datasets = effective_admission_min_datasets(params.admission_min_datasets, datasets);
  return thresholds;
}

// Dereferences run.junction_genome, so callers test it first. The introns and tables come from the
// run; an absent score table is handed on as a null pointer.
Result<NovelJunctionVerdicts> check_junctions(const PostDB& db, FilterRun& run, const IntSet& candidates) {
  return check_novel_junctions(db, run.model_introns, run.junction_coords, candidates, *run.junction_genome,
                               run.junction_tables, run.splice_scores.get());
}

// "{}.admission.tsv": each row's p and what the rules and the admission made
// of it, judged against the report as the rules left it.
Status write_admission_table(const std::string& path, std::span<const std::pair<int64_t, double>> scores,
                             const IntSet& reported, const AdmissionOutcome& outcome, ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path, 8192));
  QV_TRY(writer.write("transcript_id\tp\trules\tadmission\n"));
  std::string line;
  for (const auto& [id, p] : scores) {
    const bool rules = reported.contains(id);
    // Only the last two outcomes depend on the rules: a reported id that is not dropped is kept,
    // an unreported one that is not added is rejected. Rows follow the order of `scores`.
    const char* admission = outcome.added.contains(id)     ? "added"
                            : outcome.dropped.contains(id) ? "dropped"
                            : rules                        ? "kept"
                                                           : "rejected";
    line.clear();
    line += std::to_string(id);
    line += '\t';
    line += fixed_decimals(p, 6);
    line += rules ? "\treported\t" : "\trejected\t";
    line += admission;
    line += '\n';
    QV_TRY(writer.write(line));
  }
  return writer.close();
}

}  // namespace

Status post_filter_admission(const PostDB& db, const FilterParams& params, const std::string& output_file,
                             FilterRun& run) {
  const std::optional<std::string> dump_path = read_diagnostics().admission_dump;
  // With neither switch set, no file is staged and the report stays as it is.
  if (!dump_path && !params.admission_model) return ok_status();
  const Clock::time_point started = Clock::now();

  std::optional<AdmissionModel> model;
  if (params.admission_model) {
    // Loaded ahead of the early exits below, so a model that cannot be loaded fails the call even
    // when there is nothing to score.
    QV_ASSIGN_OR_RETURN(model, load_admission_model(*params.admission_model));
  }
  if (run.decision_rows.empty()) {
    log_warn("[Post] Admission: no ledger rows; the rules' report is kept");
    return ok_status();
  }
  QV_ASSIGN_OR_RETURN(KeptReadFits kept, kept_read_fits(db));
  const std::optional<ReadChains>& chains = kept.chains();
  if (!chains) {
    log_warn("[Post] Admission: the run database holds no read chains; the rules' report is kept");
    return ok_status();
  }
  // There must be one chain entry per observed read; with differing counts the two cannot be
  // paired, so the step gives up without changing the report.
  if (chains->read_chain.size() != db.observed_reads.size()) {
    log_warn("[Post] Admission: read chains do not match the observed reads; the rules' report is kept");
    return ok_status();
  }

  FitParams fit_params;
  fit_params.tol = 10;
  fit_params.slack = 20;
  fit_params.end_slack = 100;
  fit_params.end_bin = 20;
  fit_params.use_alternative_ends = false;
  QV_ASSIGN_OR_RETURN(const ReadHypergraph* kept_hypergraph, kept.hypergraph(db, fit_params));
  const ReadHypergraph& hypergraph = *kept_hypergraph;
  const Clock::time_point fitted = Clock::now();

  const bool dump = dump_path.has_value();
  // final_pass is still the rules' report here. The rows are computed once, and every decision
  // round below reuses them.
  const std::vector<AdmissionRow> rows =
      admit_on_hypergraph(db, hypergraph, *chains, ledger_of(run), run.final_pass, dump);
  const Clock::time_point featured = Clock::now();
  const CountedDatasets counted = counted_datasets(db, run);

  // No value means the check was not run for the ledger; an empty set means it ran and found no
  // failing candidate. It covers all candidates, unlike the loop below, which checks just the
  // added ones.
  std::optional<IntSet> junction_failures;
  if (dump && run.junction_genome) {
    IntSet ids;
    ids.reserve(rows.size());
    for (const AdmissionRow& row : rows) ids.insert(row.transcript_id);
    QV_ASSIGN_OR_RETURN(NovelJunctionVerdicts verdicts, check_junctions(db, run, ids));
    junction_failures = std::move(verdicts.failing);
  }

  // The first test of this function guarantees a dump path when there is no model. The ledger gets
  // empty scores, and final_pass is not touched.
  if (!model) {
    QV_TRY(write_admission_ledger(*dump_path, rows, {}, counted, junction_failures, run.outputs));
    log_info("[Post] Admission features of {} candidates written (no model) in {}s", rows.size(),
             fixed_decimals(seconds_between(started, Clock::now()), 1));
    return ok_status();
  }

  const Clock::time_point counted_at = Clock::now();
  const AdmissionThresholds thresholds = thresholds_of(params, db.datasets.size());
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model->feature_names);
  const std::vector<double> p = score_admission_rows(*model, inputs, rows, global_pool());
  const Clock::time_point scored = Clock::now();
  IntSet excluded;
  AdmissionOutcome outcome = decide_scored_admission(rows, p, counted, thresholds, excluded);
  // A candidate whose new intron fails the check frees its chain for the
  // next most probable one; every round excludes at least one more.
  size_t rounds = 0;
  // If 4 and 9 are added and 9 fails, 9 is excluded and the decision is taken again from the same
  // scores; should 12 then be added, the next round checks 4 and 12. The loop ends once none of
  // the added ones fails. Without a genome the first outcome stands unchecked.
  while (run.junction_genome) {
    ++rounds;
    QV_ASSIGN_OR_RETURN(NovelJunctionVerdicts verdicts, check_junctions(db, run, outcome.added));
    if (verdicts.failing.empty()) break;
    // Grown, not replaced: an id that failed in an earlier round must stay out in later ones.
    extend_id_set(excluded, verdicts.failing);
    outcome = decide_scored_admission(rows, p, counted, thresholds, excluded);
  }
  const Clock::time_point decided = Clock::now();
  log_debug("[Post] Admission: counted datasets {}s, trees {}s, decisions with {} junction rounds {}s",
            fixed_decimals(seconds_between(featured, counted_at), 1), fixed_decimals(seconds_between(counted_at, scored), 1),
            rounds, fixed_decimals(seconds_between(scored, decided), 1));

  if (dump) QV_TRY(write_admission_ledger(*dump_path, rows, outcome.scores, counted, junction_failures, run.outputs));
  // Must precede the two loops below: the rules column is read from final_pass, which they change.
  QV_TRY(write_admission_table(output_file + ".admission.tsv", outcome.scores, run.final_pass, outcome, run.outputs));
  for (const int64_t id : outcome.dropped) run.final_pass.erase(id);
  for (const int64_t id : outcome.added) run.final_pass.insert(id);

  if (!excluded.empty())
    log_info("[Post] Admission: {} probable candidates not added, an intron of theirs fails the junction rule",
             excluded.size());
  std::string classes;
  // Gives text such as "; classes with their own thresholds: A 0.7 / 0.4, B never / 0.3".
  if (!params.admission_by_class.empty()) {
    classes = "; classes with their own thresholds: ";
    const std::vector<std::string> texts = format_class_thresholds(params.admission_by_class);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) classes += ", ";
      classes += texts[i];
    }
  }
  const double total = seconds_between(started, Clock::now());
  const double fits = seconds_between(started, fitted);
  const double features = seconds_between(fitted, featured);
  // The trees figure is what remains of the total: 10.0s with 6.0s of fits and 3.0s of features
  // leaves 1.0s, which also takes in dataset counting, junction checks and table writing. The fits
  // figure includes loading the model.
  log_info(
      "[Post] Admission on the read hypergraph: {} candidates scored, {} added (p >= {}), {} dropped (p < {}){} in "
      "{}s (fits {}s, features {}s, trees {}s)",
      rows.size(), outcome.added.size(), shortest_decimal(params.admission_add), outcome.dropped.size(),
      shortest_decimal(params.admission_drop), classes, fixed_decimals(total, 1), fixed_decimals(fits, 1),
      fixed_decimals(features, 1), fixed_decimals(total - fits - features, 1));
  return ok_status();
}

}  // namespace quilvane
