// One admission row per candidate: the 43 features from the shared tables of
// the admission, and the orderings the rows rely on (candidates by id, rank
// within an intron-chain group, read values for the quantiles).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "admission/admission.h"
#include "core/saturating.h"

namespace quilvane {

namespace {

// Turns the shared tables of an admission context into one row of 43 features per candidate and
// supplies the orderings those tables are built with. A row starts with every feature at NaN, and
// each block fills what it can, so NaN means the figure does not exist for that candidate. The
// context must be complete before rows are computed: ledger records, sorted introns, gene and
// chain tables, and read lists are all looked up by model index. Rows only read the context and
// write to their own slot, which is what lets the pool build them in parallel.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kShiftLimit = 31;  // a moved splice site below this many bases is a shift

// Introns of A that are not in B (both sorted).
std::vector<Intron> difference(std::span<const Intron> a, std::span<const Intron> b) {
  std::vector<Intron> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Merge walk that counts equal introns. Both spans must be sorted in the same order, or matches
// are passed over.
size_t shared_count(std::span<const Intron> a, std::span<const Intron> b) {
  size_t shared = 0;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return shared;
}

// Where A runs contiguously inside the longer B, or nothing.
std::optional<size_t> contiguous_offset(std::span<const Intron> a, std::span<const Intron> b) {
  // Only a strictly longer B counts, so equal chains give nothing, and an empty A is not treated
  // as contained.
  if (b.size() <= a.size() || a.empty()) return std::nullopt;
  for (size_t o = 0; o + a.size() <= b.size(); ++o)
    if (std::equal(a.begin(), a.end(), b.begin() + static_cast<std::ptrdiff_t>(o))) return o;
  return std::nullopt;
}


double share(size_t count, size_t n) { return static_cast<double>(count) / static_cast<double>(n); }

}  // namespace

// Names how chain A differs from chain B, testing contiguous containment before the set
// differences. Both chains must be sorted by position, since the differences and the offset depend
// on it.
std::string_view admission_relation_kind(std::span<const Intron> a, std::span<const Intron> b, bool plus) {
  if (std::optional<size_t> offset = contiguous_offset(a, b)) {
    const bool starts = *offset == 0;
    const bool ends = *offset + a.size() == b.size();
    // Introns ascend by coordinate, so on the plus strand an A that begins where B begins lacks
    // B's last introns, those at the 3' end. On the minus strand the same loss shows when A ends
    // where B ends.
    if (plus ? starts : ends) return "sub3";
    if (plus ? ends : starts) return "sub5";
    return "submid";
  }
  const std::vector<Intron> only_a = difference(a, b);
  const std::vector<Intron> only_b = difference(b, a);
  // Identical chains end here as "other", because containment needs a longer B.
  if (only_a.empty() && only_b.empty()) return "other";
  // A's introns are all in B but not side by side, as with the first and third of three. An empty
  // A against a non-empty B also lands here.
  if (only_a.empty()) return "subset";
  // Two introns of A stand against one of B, as when an additional exon splits an intron; "skip"
  // is the mirror case.
  if (only_a.size() == 2 && only_b.size() == 1) return "extra";
  if (only_a.size() == 1 && only_b.size() == 2) return "skip";
  if (only_a.size() == 1 && only_b.size() == 1) {
    const Intron& x = only_a[0];
    const Intron& y = only_b[0];
    if (x.first != y.first && x.second != y.second) return "swap";
    // At least one end is equal here, so the sum is just the distance of the moved end. (100,200)
    // against (100,212) gives 12, a "shift"; against (100,250) it gives 50, an "altsite".
    const uint64_t moved = abs_diff(x.first, y.first) + abs_diff(x.second, y.second);
    return moved < static_cast<uint64_t>(kShiftLimit) ? "shift" : "altsite";
  }
  if (only_b.empty()) return "superset";
  return "other";
}

void sort_read_values(std::vector<double>& values) { std::sort(values.begin(), values.end()); }

// Linear interpolation between the two nearest values, for ascending input and p from 0 to 1. For
// 10, 20, 30, 40 and p = 0.25, h is 0.75 and j is 0, so the result is 10 + 10 × 0.75 = 17.5.
double sorted_quantile(std::span<const double> sorted, double p) {
  if (sorted.empty()) return kNaN;
  const size_t n = sorted.size();
  const double h = static_cast<double>(n - 1) * p;
  const auto j = static_cast<size_t>(std::floor(h));
  const double low = sorted[j];
  // The clamp keeps the upper neighbour inside the span when p is 1 or there is a single value.
  const double high = sorted[std::min(j + 1, n - 1)];
  return low + (high - low) * (h - static_cast<double>(j));
}

// Members are (reads, id) pairs; more reads rank first and the lower id wins a tie. The result
// follows the input order: (5,7), (9,3), (5,2) gives ranks 3, 1, 2.
std::vector<uint32_t> rank_chain_group(std::span<const std::pair<double, int64_t>> members) {
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (members[a].first != members[b].first) return members[a].first > members[b].first;
    return members[a].second < members[b].second;
  });
  std::vector<uint32_t> ranks(members.size());
  for (size_t position = 0; position < order.size(); ++position)
    ranks[order[position]] = static_cast<uint32_t>(position + 1);
  return ranks;
}

std::vector<uint32_t> order_candidates_by_id(const ReadHypergraph& hypergraph, const AdmissionLedger& ids) {
  std::vector<uint32_t> candidates;
  for (size_t m = 0; m < hypergraph.models.size(); ++m)
    if (ids.contains(hypergraph.models[m].transcript_id)) candidates.push_back(static_cast<uint32_t>(m));
  std::stable_sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
    return hypergraph.models[a].transcript_id < hypergraph.models[b].transcript_id;
  });
  return candidates;
}

AdmissionRow compute_admission_features(const AdmissionContext& context, uint32_t m) {
  const ReadHypergraph& hypergraph = *context.hypergraph;
  const CandidateModel& model = hypergraph.models[m];
  // The record pointer is dereferenced unchecked, so m must be a model that the ledger holds.
  const AdmissionLedgerRecord& ledger = *context.records[m];
  const AdmissionModelFigures& figures = context.figures[m];
  const std::vector<Intron>& chain = context.sorted_introns[m];
  const bool multi_exon = model.exons.size() >= 2;
  const double r = static_cast<double>(ledger.reads);

  AdmissionRow row;
  auto& f = row.features;
  f.fill(kNaN);
  // 1-2: size and ledger copies.
  f[0] = static_cast<double>(model.exons.size());
  f[1] = static_cast<double>(model.length);
  f[2] = r;
  f[3] = static_cast<double>(ledger.frac_a_eligible);
  f[4] = static_cast<double>(ledger.passes_read_gates);
  f[5] = static_cast<double>(ledger.utr_or_intergenic_tss);
  f[6] = static_cast<double>(ledger.phased_end_reads);
  f[7] = static_cast<double>(ledger.exact_junction_reads);

  // 3: junctions.
  f[10] = 0.0;
  if (!chain.empty()) {
    double min_support = kNaN;
    double min_novel = kNaN;
    size_t novel = 0;
    for (uint64_t i = context.junction_offsets[m]; i < context.junction_offsets[m + 1]; ++i) {
      const uint32_t junction = context.junction_ids[i];
      const double support = context.junction_support[junction];
      // NaN marks that no intron has been seen yet, so the first support replaces it. If every
      // intron is annotated, min_novel stays NaN while the novel count is 0.
      min_support = std::isnan(min_support) ? support : std::min(min_support, support);
      if (!context.annotated_junction[junction]) {
        ++novel;
        min_novel = std::isnan(min_novel) ? support : std::min(min_novel, support);
      }
    }
    f[8] = min_support;
    f[9] = min_novel;
    f[10] = static_cast<double>(novel);
  }

  // 4: weights.
  const double w_fit = figures.w_fit;
  const double d = std::max(w_fit, 1e-9);
  f[11] = w_fit;
  f[12] = figures.w_exact;
  f[13] = figures.w_full;
  f[14] = figures.w_unique;
  // Weighted mean of how many models the fitting classes fit. Weight 4 fitting one model and
  // weight 2 fitting three give (4 + 6) / 6, about 1.67.
  f[15] = w_fit > 0 ? figures.fanout_mass / w_fit : kNaN;
  f[16] = figures.em_taken ? figures.em_reads : 0.0;
  f[17] = w_fit > 0 ? f[16] / d : kNaN;
  // Without any fitting class these three shares come out as 0 through the floor in d, whereas
  // features 15 and 17 stay NaN.
  f[18] = figures.w_full / d;
  f[19] = figures.w_exact / d;
  f[20] = figures.w_unique / d;

  // 5: the closest relative among the gene's reported members.
  const AdmissionGene& gene = context.genes[context.gene_of[m]];
  f[24] = 0.0;
  if (!multi_exon) {
    row.rel_kind = "single";
  } else {
    const AdmissionMember* relative = nullptr;
    bool relative_contains = false;
    size_t relative_difference = 0;
    size_t containers = 0;
    const size_t k = chain.size();
    for (const AdmissionMember& member : gene.members) {
      if (member.transcript_id == model.transcript_id) continue;
      const bool contains = contiguous_offset(chain, member.introns).has_value();
      if (contains) ++containers;
      // Size of the symmetric difference: chains of 5 and 4 introns that share 3 give 5 + 4 - 6 =
      // 3.
      const size_t diff = k + member.introns.size() - 2 * shared_count(chain, member.introns);
      bool better = relative == nullptr;
      // A member that contains the chain beats one that does not, then the smaller difference
      // wins, then more reads. On a full tie the earlier member stays, which is the lower id
      // because members are listed by ascending id.
      if (!better && contains != relative_contains) better = contains;
      else if (!better && diff != relative_difference) better = diff < relative_difference;
      else if (!better) better = member.reads > relative->reads;
      if (better) {
        relative = &member;
        relative_contains = contains;
        relative_difference = diff;
      }
    }
    f[24] = static_cast<double>(containers);
    if (relative == nullptr) {
      row.rel_kind = "none";
      // With no relative the reads are a true 0, but the share and the difference stay NaN.
      f[22] = 0.0;
    } else {
      f[22] = relative->reads;
      f[23] = static_cast<double>(relative_difference);
      f[21] = relative->reads + r > 0 ? r / (relative->reads + r) : kNaN;
      row.rel_kind = admission_relation_kind(chain, relative->introns, model.plus);
    }
  }

  // 6: the candidate's reads.
  const uint64_t first_read = context.read_offsets[m];
  const uint64_t last_read = context.read_offsets[m + 1];
  // A candidate without observed reads keeps NaN in features 25 to 33, which also avoids dividing
  // by zero in the shares.
  if (last_read > first_read) {
    const size_t n = static_cast<size_t>(last_read - first_read);
    size_t tss = 0, tes = 0, supported = 0, ip = 0, tailed = 0, shifted = 0;
    std::vector<double> lengths, fives, threes;
    lengths.reserve(n);
    fives.reserve(n);
    threes.reserve(n);
    const PostDB& db = *context.db;
    for (uint64_t i = first_read; i < last_read; ++i) {
      const PostObservedRead& read = db.observed_reads[context.read_rows[i]];
      tss += read.tss_site().has_value();
      tes += read.polya_site().has_value();
      supported += read.is_cluster_supported();
      ip += read.is_internal_priming().value_or(false);
      // Either measure above 10 is enough, and a missing one counts as 0.
      tailed += read.polya_length().value_or(0) > 10 || read.polya_softclip().value_or(0) > 10;
      shifted += read.max_splice_shift().value_or(0) > 0;
      lengths.push_back(static_cast<double>(read.read_length));
      // The run writes start_pos as the read's 5' end on both strands, so
      // off "+" these two measure the other end from what their names say:
      // five_iqr spreads the 3' ends and three_iqr the 5' ends. Trained
      // models expect the features exactly so.
      const bool forward = db.text(read.strand) == "+";
      // Negation mirrors the values and leaves their interquartile range unchanged.
      fives.push_back(forward ? static_cast<double>(read.start_pos) : -static_cast<double>(read.end_pos));
      threes.push_back(forward ? static_cast<double>(read.end_pos) : -static_cast<double>(read.start_pos));
    }
    f[25] = share(tss, n);
    f[26] = share(tes, n);
    f[27] = share(supported, n);
    f[28] = share(ip, n);
    f[29] = share(tailed, n);
    f[30] = share(shifted, n);
    sort_read_values(lengths);
    sort_read_values(fives);
    sort_read_values(threes);
    f[31] = sorted_quantile(lengths, 0.5);
    f[32] = sorted_quantile(fives, 0.75) - sorted_quantile(fives, 0.25);
    f[33] = sorted_quantile(threes, 0.75) - sorted_quantile(threes, 0.25);
  }

  // 7: gene.
  f[34] = gene.reads;
  f[35] = gene.max_reads;
  f[36] = gene.candidates;
  f[37] = r / std::max(gene.reads, 1.0);
  const std::vector<double>& gene_reads = gene.candidate_reads;
  // Counts the gene's candidates with strictly more reads, so ties share a rank: for 3, 5, 5, 9
  // and r = 5 one value is above and the rank is 2. This needs candidate_reads sorted ascending.
  const auto above = gene_reads.end() - std::upper_bound(gene_reads.begin(), gene_reads.end(), r);
  f[38] = 1.0 + static_cast<double>(above);

  // 8: chain.
  if (!multi_exon) {
    // A single-exon candidate has no entry in the chain table and is treated as a group of its
    // own, ranked first.
    f[39] = 1.0;
    f[40] = 1.0;
    f[41] = r / std::max(r, 1.0);
    f[42] = 0.0;
  } else {
    const AdmissionChain& group = context.chains[static_cast<size_t>(context.chain_of[m])];
    f[39] = group.candidates;
    f[40] = static_cast<double>(context.chain_rank[m]);
    f[41] = r / std::max(group.reads, 1.0);
    // Set when another model with the same chain is reported but this one is not.
    f[42] = group.reported && !figures.reported ? 1.0 : 0.0;
  }

  // 9: the row.
  row.novelty = ledger.novelty;
  row.decision = ledger.decision;
  if (multi_exon) row.introns = chain;
  row.chromosome = hypergraph.index.chromosomes[model.chromosome];
  if (context.dump) row.exons = model.exons;
  row.transcript_id = model.transcript_id;
  row.plus = model.plus;
  row.reported = figures.reported;
  return row;
}

std::vector<AdmissionRow> gather_admission_features(const AdmissionContext& context,
                                                    std::span<const uint32_t> candidates, WorkerPool& pool) {
  std::vector<AdmissionRow> rows(candidates.size());
  // Each task writes only rows[i] for its own range, so no lock is needed and the rows keep the
  // order of the candidates.
  pool.parallel_for(0, candidates.size(), 64, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) rows[i] = compute_admission_features(context, candidates[i]);
  });
  return rows;
}

}  // namespace quilvane
