// Quantification-only reads and the compatibility questions of the EM.
#include "quant/quant_em.h"

#include <algorithm>
#include <limits>

#include "core/strfmt.h"
#include "core/saturating.h"

namespace quilvane {

namespace {

// Saturates where a plain cast would wrap: 3000000000 becomes 2147483647, not a negative number
// that would put the interval at the wrong end of the tree.
int32_t clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

Result<QuantReads> load_quant_reads(const std::string& path) {
  // The order of this list fixes the indices 0 to 5 into `batch.columns` below; change both
  // together.
  const ColumnSpec columns[] = {
      {"dataset", ColumnType::Utf8, true},     {"chromosome", ColumnType::Utf8, true},
      {"strand", ColumnType::Utf8, true},      {"positions", ColumnType::Utf8, true},
      {"fraction_as", ColumnType::Float64, true}, {"has_pas_signal", ColumnType::Boolean, true},
  };
  QuantReads out;
  std::vector<int64_t> positions;
  QV_ASSIGN_OR_RETURN(NamedColumnsRead read, read_named_columns(path, columns, [&](const NamedColumnBatch& batch) {
    const auto& dataset = batch.columns[0];
    const auto& chromosome = batch.columns[1];
    const auto& strand = batch.columns[2];
    const auto& position_texts = batch.columns[3];
    const auto& fraction_as = batch.columns[4];
    const auto& has_pas_signal = batch.columns[5];
    for (size_t row = 0; row < batch.rows; ++row) {
      // The buffer is shared by all rows. Without the clear, a row with a null text would take
      // over the positions of the row before it.
      positions.clear();
      if (position_texts.valid[row]) parse_position_list(position_texts.texts[row], positions);
      // Both ends are needed later. Testing before the texts are interned also keeps dropped rows
      // out of the text table.
      if (positions.size() < 2) continue;
      QuantRead record;
      record.positions = positions;
      record.dataset = intern_text(out.texts, dataset.texts[row]);
      record.chromosome = intern_text(out.texts, chromosome.texts[row]);
      record.strand = intern_text(out.texts, strand.texts[row]);
      // A null stays an empty optional, so the gate can tell "not known" from a fraction of 0.
      if (fraction_as.valid[row]) record.fraction_as = fraction_as.float64s[row];
      if (has_pas_signal.valid[row]) record.has_pas_signal = has_pas_signal.bools[row] != 0;
      out.reads.push_back(std::move(record));
    }
  }));
  if (read.outcome == NamedColumnsOutcome::ColumnMissing)
    return CoreError::make(ErrorKind::Arrow, strfmt("{}: column {} is missing", path, read.missing_column));
  return out;
}

// On the plus strand 100, 200, 300, 400 gives (200, 300). On the minus strand the same read runs
// 400, 300, 200, 100 and gives (-300, -200), so introns ascend on both strands. Fewer than four
// positions give none.
std::vector<Intron> signed_read_introns(std::span<const int64_t> positions, bool plus) {
  const int64_t sign = plus ? 1 : -1;
  std::vector<Intron> introns;
  // The inner positions p1 .. p(n-2) two at a time; the ends are no boundaries.
  for (size_t i = 1; i + 2 < positions.size(); i += 2) introns.emplace_back(sign * positions[i], sign * positions[i + 1]);
  return introns;
}

// Each chromosome takes two neighbouring keys, minus even and plus odd: number 3 has keys 6 and 7.
// A chromosome that no model lies on gives nullopt.
std::optional<size_t> EmModelIndex::key_of(std::string_view chromosome, bool plus) const {
  auto found = chromosome_ids.find(chromosome);
  if (found == chromosome_ids.end()) return std::nullopt;
  return 2 * static_cast<size_t>(found->second) + (plus ? 1 : 0);
}

// Exons must come in ascending signed order, since introns are read off neighbouring pairs. A
// model's place in `models` becomes its number in every table, so the caller must keep its own ids
// in the same order.
EmModelIndex build_em_model_index(std::span<const EmModelInput> models, const EmIndexParams& params) {
  EmModelIndex index;
  index.junction_tolerance = params.junction_tolerance;
  index.end_tolerance = params.end_tolerance;
  index.accept_all = params.accept_all;
  std::vector<std::vector<TreeInterval>> tree_intervals;
  for (size_t m = 0; m < models.size(); ++m) {
    const EmModelInput& model = models[m];
    auto [id, inserted] = index.chromosome_ids.try_emplace(model.chromosome,
                                                           static_cast<uint32_t>(index.chromosome_ids.size()));
    const size_t key = 2 * static_cast<size_t>(id->second) + (model.plus ? 1 : 0);
    if (key >= index.junctions.size()) {
      // Rounds up to an even size so that both strands of a chromosome get a slot: key 4 and key 5
      // both resize to 6.
      index.junctions.resize(key + 2 - key % 2);
      index.exon_intervals.resize(key + 2 - key % 2);
      tree_intervals.resize(key + 2 - key % 2);
    }
    std::vector<Intron> introns;
    for (size_t k = 0; k + 1 < model.exons.size(); ++k) introns.emplace_back(model.exons[k].second, model.exons[k + 1].first);
    for (size_t k = 0; k < introns.size(); ++k) {
      index.junctions[key].push_back(introns[k]);
      // Every intron of a model is registered as a possible start, not just the first, so that a
      // read beginning inside the model can be found too.
      index.chain_starts[EmChainStartKey{static_cast<uint32_t>(key), introns[k].first, introns[k].second}].emplace_back(
          static_cast<uint32_t>(m), static_cast<uint32_t>(k));
    }
    for (size_t k = 0; k < model.exons.size(); ++k) {
      // With slack 20 and end slack 100, the exons (1000, 1200) and (1500, 1800) are padded to
      // 900..1220 and 1480..1900. A single exon takes the end slack on both sides.
      const int64_t pad_low = k == 0 ? params.end_slack : params.slack;
      const int64_t pad_high = k + 1 == model.exons.size() ? params.end_slack : params.slack;
      EmExonInterval interval{static_cast<uint32_t>(m), static_cast<uint32_t>(k),
                              sat_sub(model.exons[k].first, pad_low), sat_add(model.exons[k].second, pad_high)};
      // Must be taken before the push, as it is the place the interval is about to get; the query
      // uses it to find the whole bounds again.
      const auto payload = static_cast<uint32_t>(index.exon_intervals[key].size());
      index.exon_intervals[key].push_back(interval);
      // Clamping keeps the same answers for reads within the 32-bit range;
      // the containment test reads the whole bounds.
      tree_intervals[key].push_back({clamp32(interval.low), clamp32(interval.high), payload});
    }
    index.model_introns.push_back(std::move(introns));
    index.model_exons.push_back(model.exons);
  }
  // The binary search in compatible_spliced_models needs this order. Models that share a junction
  // would otherwise leave copies of it.
  for (std::vector<Intron>& junctions : index.junctions) {
    std::sort(junctions.begin(), junctions.end());
    junctions.erase(std::unique(junctions.begin(), junctions.end()), junctions.end());
  }
  // One tree is pushed for each key, empty ones included, so that trees and interval lists stay
  // aligned by key.
  for (std::vector<TreeInterval>& intervals : tree_intervals)
    index.unspliced_trees.push_back(build_interval_tree(std::move(intervals)));
  return index;
}

std::vector<std::pair<uint32_t, uint32_t>> compatible_spliced_models(const EmModelIndex& index,
                                                                     std::string_view chromosome, bool plus,
                                                                     std::span<const Intron> introns) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const std::optional<size_t> key = index.key_of(chromosome, plus);
  if (!key || *key >= index.junctions.size() || introns.empty()) return out;
  const std::vector<Intron>& junctions = index.junctions[*key];
  const int64_t tol = index.junction_tolerance;
  // A negative tolerance matches nothing. Cast to unsigned further down, it would turn into a huge
  // one and match far too much.
  if (tol < 0) return out;
  std::vector<Intron> snapped;
  snapped.reserve(introns.size());
  for (const auto& [a, b] : introns) {
    // The list is ordered by first coordinate, so the candidates are one run from a - tol to a +
    // tol; the second coordinate has to be tested one by one.
    auto it = std::lower_bound(junctions.begin(), junctions.end(), sat_sub(a, tol),
                               [](const Intron& junction, int64_t value) { return junction.first < value; });
    const Intron* best = nullptr;
    uint64_t best_distance = 0;
    for (; it != junctions.end() && it->first <= sat_add(a, tol); ++it) {
      const uint64_t second_off = abs_diff(it->second, b);
      if (second_off > static_cast<uint64_t>(tol)) continue;
      const uint64_t distance = second_off + abs_diff(a, it->first);
      // Both sides must be within the tolerance, then the smaller sum wins. For the read intron
      // (1000, 2000), junction (995, 2004) is 9 away and (1003, 2001) is 4 away, so the latter is
      // taken. On a tie the earlier junction stays.
      if (best == nullptr || distance < best_distance) {
        best = &*it;
        best_distance = distance;
      }
    }
    if (best == nullptr) return out;
    snapped.push_back(*best);
  }
  // Snapped introns are exact copies of known junctions, so an exact hash lookup on the first one
  // finds every model position where the chain can begin.
  auto starts = index.chain_starts.find(
      EmChainStartKey{static_cast<uint32_t>(*key), snapped.front().first, snapped.front().second});
  if (starts == index.chain_starts.end()) return out;
  for (const auto& [model, h] : starts->second) {
    const std::vector<Intron>& model_introns = index.model_introns[model];
    // Keeps std::equal inside the model: from intron 2 on, a read with two introns needs a model
    // with at least four.
    if (model_introns.size() < h + snapped.size()) continue;
    if (std::equal(snapped.begin(), snapped.end(), model_introns.begin() + h)) out.emplace_back(model, h);
  }
  return out;
}

void query_unspliced_models(const EmModelIndex& index, std::string_view chromosome, bool plus, int64_t low,
                            int64_t high, std::vector<uint32_t>& out) {
  const std::optional<size_t> key = index.key_of(chromosome, plus);
  if (!key || *key >= index.unspliced_trees.size()) return;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // A read entirely outside the 32-bit range would be clamped onto its edge and could meet
  // intervals it does not touch.
  if (low > high || high < kMin || low > kMax) return;
  const std::vector<EmExonInterval>& intervals = index.exon_intervals[*key];
  visit_overlaps(index.unspliced_trees[*key], clamp32(low), clamp32(high), [&](uint32_t payload) {
    const EmExonInterval& interval = intervals[payload];
    // The tree reports mere overlaps on clamped bounds; the read must lie entirely within the
    // padded exon.
    if (interval.low > low || interval.high < high) return;
    if (index.accept_all) {
      // `out` is appended to, and a model whose padded exons overlap can enter twice; the caller
      // has to remove duplicates.
      out.push_back(interval.model);
      return;
    }
    const std::vector<Intron>& exons = index.model_exons[interval.model];
    if (exons.size() != 1 || index.end_tolerance < 0) return;
    const auto tolerance = static_cast<uint64_t>(index.end_tolerance);
    if (abs_diff(exons[0].first, low) <= tolerance && abs_diff(exons[0].second, high) <= tolerance)
      out.push_back(interval.model);
  });
}

}  // namespace quilvane
