// What the model does with the rows: the thresholds, the decisions (drops of
// improbable reported models, additions of probable ones, one per intron
// chain) and the ledger table of every row with its p.
#include <algorithm>
#include <cmath>
#include <limits>

#include "admission/admission.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"

namespace quilvane {

namespace {

// NaN counts as 0 in the guards.
double or_zero(double value) { return std::isnan(value) ? 0.0 : value; }

// Rows of any other novelty must also pass the exon count and the stricter start guard in
// `may_add`.
bool is_listed_novelty(std::string_view novelty) {
  return novelty == "Known" || novelty == "ISM" || novelty == "NIC" || novelty == "NNC";
}

// Every test an unreported row must pass before it competes for its chain.
bool may_add(const AdmissionRow& row, double p, double add, const CountedDatasets& counted,
             const AdmissionThresholds& thresholds, const IntSet& excluded) {
  const auto& f = row.features;
  // The comparisons are written negated so that a NaN fails them: a row without a usable p is not
  // added.
  if (!(p >= add)) return false;
  if (f[kFeatureChainReported] > 0) return false;
  if (excluded.contains(row.transcript_id)) return false;
  // Without dataset counts nothing can be added, though reported rows may still be dropped.
  if (counted.empty()) return false;
  auto found = counted.find(row.transcript_id);
  if (found == counted.end() || found->second < thresholds.min_datasets) return false;
  const double tss = or_zero(f[kFeatureTssCl]);
  if (!(tss >= thresholds.guard_tss_all)) return false;
  // NIC rows skip these three guards. A NaN turned into 0 fails the two lower bounds when they are
  // positive, but passes the upper bound on `kFeatureIp`.
  if (row.novelty != "NIC") {
    if (!(or_zero(f[kFeatureTailed]) >= thresholds.guard_tailed)) return false;
    if (!(or_zero(f[kFeatureTesCl]) >= thresholds.guard_tes)) return false;
    if (!(or_zero(f[kFeatureIp]) <= thresholds.guard_ip)) return false;
  }
  if (!is_listed_novelty(row.novelty)) {
    if (!(f[kFeatureNExons] >= 2)) return false;
    // With the default thresholds a start value of 0.7 clears the 0.6 asked of every row but not
    // the 0.8 asked here.
    if (!(tss >= thresholds.guard_tss)) return false;
  }
  return true;
}

void append_number(std::string& line, double value) {
  if (std::isnan(value)) line += "nan";
  else line += shortest_decimal(value);
}

}  // namespace

uint64_t effective_admission_min_datasets(int64_t admission_min_datasets, size_t datasets) {
  // Handled before the cast below, which would turn a negative setting into a huge unsigned
  // number. A setting of 3 with 2 datasets gives 2, and 5 with no datasets gives 1.
  if (admission_min_datasets < 1) return 1;
  return std::min(static_cast<uint64_t>(admission_min_datasets), static_cast<uint64_t>(std::max<size_t>(datasets, 1)));
}

AdmissionOutcome decide_admission(const AdmissionModel& model, std::span<const AdmissionRow> rows,
                                  const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                  const IntSet& excluded, WorkerPool& pool) {
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model.feature_names);
  const std::vector<double> p = score_admission_rows(model, inputs, rows, pool);
  return decide_scored_admission(rows, p, counted, thresholds, excluded);
}

// `p` must hold a value for each row, matched by position. One pass settles the drops and collects
// the rows that may be added; a second picks one of these per chain.
AdmissionOutcome decide_scored_admission(std::span<const AdmissionRow> rows, std::span<const double> p,
                                         const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                         const IntSet& excluded) {
  AdmissionOutcome outcome;
  outcome.scores.reserve(rows.size());
  std::vector<std::pair<size_t, double>> passing;  // (row, p)
  for (size_t i = 0; i < rows.size(); ++i) {
    const AdmissionRow& row = rows[i];
    outcome.scores.emplace_back(row.transcript_id, p[i]);
    double add = thresholds.add;
    double drop = thresholds.drop;
    for (const ClassThresholds& entry : thresholds.by_class) {
      if (entry.novelty == row.novelty) {
        add = entry.add;
        drop = entry.drop;
        break;
      }
    }
    if (row.reported) {
      // Strictly below: with a threshold of 0.5, a p of 0.5 stays and 0.49 is dropped. `excluded`
      // has no say here, as it only blocks additions.
      if (p[i] < drop) outcome.dropped.insert(row.transcript_id);
      continue;
    }
    if (may_add(row, p[i], add, counted, thresholds, excluded)) passing.emplace_back(i, p[i]);
  }
  // One addition per intron chain: the most probable row, the earlier on a tie.
  std::vector<size_t> order(passing.size());
  // Sorts positions in `passing` rather than the entries, which still lead back to their rows.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto chain_less = [&](size_t a, size_t b) {
    const AdmissionRow& x = rows[passing[a].first];
    const AdmissionRow& y = rows[passing[b].first];
    if (x.chromosome != y.chromosome) return x.chromosome < y.chromosome;
    if (x.plus != y.plus) return x.plus < y.plus;
    if (x.introns != y.introns) return x.introns < y.introns;
    // Rows without introns would all compare equal on a chromosome and strand, so their transcript
    // id keeps them in separate groups. Rows with introns get 0 on both sides and group by chain
    // alone.
    const int64_t xid = x.introns.empty() ? x.transcript_id : 0;
    const int64_t yid = y.introns.empty() ? y.transcript_id : 0;
    return xid < yid;
  };
  // Stability keeps row order inside a chain, which the tie rule below relies on.
  std::stable_sort(order.begin(), order.end(), chain_less);
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    size_t best = order[i];
    // After sorting, "not less than the group's first" means the same chain. The first pass
    // compares an entry with itself, so `j` moves on by at least one and the outer loop ends.
    while (j < order.size() && !chain_less(order[i], order[j])) {
      // A strict comparison leaves the earlier row in place on a tie: p values 0.7, 0.9, 0.9 pick
      // the second.
      if (passing[order[j]].second > passing[best].second) best = order[j];
      ++j;
    }
    outcome.added.insert(rows[passing[best].first].transcript_id);
    i = j;
  }
  return outcome;
}

AdmissionOutcome decide_admission(const AdmissionModel& model, std::span<const AdmissionRow> rows,
                                  const CountedDatasets& counted, const AdmissionThresholds& thresholds,
                                  const IntSet& excluded) {
  return decide_admission(model, rows, counted, thresholds, excluded, global_pool());
}

Status write_admission_ledger(const std::string& path, std::span<const AdmissionRow> rows,
                              std::span<const std::pair<int64_t, double>> scores, const CountedDatasets& counted,
                              const std::optional<IntSet>& junction_failures, ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path, 8192));
  // Nine columns here, the 43 features and the two at the end make 54; the row loop below must
  // append its fields in the same order.
  std::string line = "transcript_id\tchrom\tstrand\texons\tnovelty\tdecision\trel_kind\treported\tcounted";
  for (std::string_view name : kAdmissionFeatureNames) {
    line += '\t';
    line += name;
  }
  line += "\tp\tjunction_ok\n";
  QV_TRY(writer.write(line));
  for (size_t i = 0; i < rows.size(); ++i) {
    const AdmissionRow& row = rows[i];
    line.clear();
    line += std::to_string(row.transcript_id);
    line += '\t';
    line += row.chromosome;
    line += row.plus ? "\t+\t" : "\t-\t";
    // Leaves the column empty when the row carries no exon list.
    for (size_t e = 0; e < row.exons.size(); ++e) {
      if (e > 0) line += ',';
      const Intron& exon = row.exons[e];
      // An exon may be held with its higher position first, so (600, 500) is written as 500-600.
      line += std::to_string(std::min(exon.first, exon.second));
      line += '-';
      line += std::to_string(std::max(exon.first, exon.second));
    }
    line += '\t';
    line += row.novelty;
    line += '\t';
    line += row.decision;
    line += '\t';
    line += row.rel_kind;
    line += row.reported ? "\ttrue\t" : "\tfalse\t";
    auto found = counted.find(row.transcript_id);
    line += std::to_string(found == counted.end() ? uint64_t{0} : found->second);
    for (double value : row.features) {
      line += '\t';
      append_number(line, value);
    }
    line += '\t';
    // Scores are matched by position and not by transcript id, so they must be in the order of
    // `rows`.
    append_number(line, i < scores.size() ? scores[i].second : std::numeric_limits<double>::quiet_NaN());
    line += '\t';
    // An absent set means no junction results were given and yields "nan"; an empty set means no
    // failures and yields "true" for each row.
    if (!junction_failures) line += "nan";
    else line += junction_failures->contains(row.transcript_id) ? "false" : "true";
    line += '\n';
    QV_TRY(writer.write(line));
  }
  // The status of closing is the result, so an error reported only at that point still reaches the
  // caller.
  return writer.close();
}

}  // namespace quilvane
