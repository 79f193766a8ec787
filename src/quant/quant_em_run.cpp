// The EM over equivalence classes: every leftover read matched to the set of
// reported models it is compatible with, reads of one set forming a class,
// and per dataset the classes of several models split in proportion to the
// models' current estimates.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/saturating.h"
#include "quant/quant_em.h"

namespace quilvane {

namespace {

// Limit on the change in shares between two rounds, in reads, summed over all models that take
// shares in one dataset.
constexpr double kEmTolerance = 0.001;

// The sign is tested first because a negative tolerance cast to unsigned would accept almost any
// distance.
bool within(int64_t a, int64_t b, int64_t tolerance) {
  return tolerance >= 0 && abs_diff(a, b) <= static_cast<uint64_t>(tolerance);
}
// Negating INT64_MIN overflows, so it saturates to INT64_MAX.
int64_t sat_mul_sign(int64_t sign, int64_t value) {
  if (sign > 0) return value;
  return value == INT64_MIN ? INT64_MAX : -value;
}

// The hash depends on the order of the members, as does vector equality: {1, 2} and {2, 1} would
// be two classes. Lists must therefore be sorted before they are looked up.
struct ClassHash {
  size_t operator()(const std::vector<uint32_t>& members) const {
    uint64_t h = members.size();
    for (uint32_t m : members) h = hash_combine(h, m);
    return static_cast<size_t>(h);
  }
};

// A transcript's row, the strand of its first exon edge and its model chain.
struct ModelChain {
  // Points into `db.transcripts` and is valid as long as the database is.
  const PostTranscript* transcript = nullptr;
  bool plus = true;
  std::vector<int64_t> positions;
};

// A read's own model as the observed reads meet it: its snapped candidates,
// chromosome and strand, or the mark that it has no chain.
struct ChainEntry {
  bool has_chain = false;
  std::vector<std::pair<uint32_t, uint32_t>> candidates;
  std::string_view chromosome;  // the transcript row's
  bool plus = true;
  // Zero together with has_chain means an unspliced model, whose reads go to the interval query.
  size_t introns = 0;
};

// The models of `candidates` that hold the read [a, b] by the compatibility rules.
void spliced_compatible(const EmModelIndex& index, const QuantEmParams& params,
                        std::span<const std::pair<uint32_t, uint32_t>> candidates, size_t n, int64_t a, int64_t b,
                        std::vector<uint32_t>& out) {
  for (const auto& [m, k] : candidates) {
    const std::vector<Intron>& exons = index.model_exons[m];
    // n introns from intron k on join the exons k to k + n: with k = 1 and n = 2 the read ends in
    // exon 3.
    const size_t last = size_t{k} + n;
    if (last >= exons.size()) continue;
    if (params.partial_reads) {
      // A partial read may begin and end inside the model, so only its outer limits are tested. An
      // end in the model's outermost exon gets the larger end slack, one at an inner boundary the
      // small slack.
      const int64_t pad_low = k == 0 ? params.end_slack : params.slack;
      const int64_t pad_high = last + 1 == exons.size() ? params.end_slack : params.slack;
      if (a >= sat_sub(exons[k].first, pad_low) && b <= sat_add(exons[last].second, pad_high)) out.push_back(m);
    } else if (k == 0 && exons.size() == n + 1 && within(a, exons[0].first, params.end_tol) &&
               within(b, exons[n].second, params.end_tol)) {
      out.push_back(m);
    }
  }
}

}  // namespace

// The datasets are solved independently of each other. The estimates contain the fixed counts as
// well as the shared reads, so a caller must not add `fixed` to them again. A read that finds no
// model raises its read counter but not the matching fit counter.
QuantEmResult run_quant_em(const PostDB& db, std::span<const int64_t> reported, const DatasetCounts& fixed,
                           const IntMap<int64_t>& siblings, const FracAGate& gate, const QuantReads& quant_reads,
                           const QuantEmParams& params) {
  QuantEmResult result;
  const size_t n_datasets = db.datasets.size();

  // Step 1: the reported models with their signed exons.
  std::vector<int64_t> model_ids;
  std::vector<EmModelInput> inputs;
  const EdgeEnds edge_map = build_edge_map(db.edges);
  // The strand of every transcript's first exon edge, the only edges asked
  // (-1 while no edge row names it).
  IntMap<int8_t> edge_plus;
  edge_plus.reserve(db.transcripts.size());
  // Seeding the map with the start exons lets the loop over all edges store only the strands that
  // will be asked for.
  for (const PostTranscript& transcript : db.transcripts) edge_plus.emplace(transcript.start_exon, int8_t{-1});
  for (const PostEdge& edge : db.edges)
    if (auto found = edge_plus.find(edge.edge_id); found != edge_plus.end()) found->second = edge.strand == "+" ? 1 : 0;
  // Serves the reported models and, later, the own models of the observed reads. It gives nullopt
  // when the id has no row, no edge row tells the strand, or the chain cannot be looked up.
  const auto model_chain = [&](int64_t id) -> std::optional<ModelChain> {
    const auto row = db.transcript_index.find(id);
    if (row == db.transcript_index.end()) return std::nullopt;
    const PostTranscript& transcript = db.transcripts[row->second];
    const auto plus = edge_plus.find(transcript.start_exon);
    if (plus == edge_plus.end() || plus->second < 0) return std::nullopt;
    std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, transcript, edge_map);
    if (!chain) return std::nullopt;
    return ModelChain{&transcript, plus->second == 1, std::move(*chain)};
  };
  if (!reported.empty() && !db.transcript_index.empty()) {
    for (const int64_t id : reported) {
      auto found = model_chain(id);
      // A reported model without a chain gets no number. Its fixed counts are then passed over in
      // step 2, and its reads are treated like those of an unreported model.
      if (!found) continue;
      const std::vector<int64_t>& positions = found->positions;
      const int64_t sign = found->plus ? 1 : -1;
      EmModelInput input;
      input.chromosome = found->transcript->chromosome;
      input.plus = found->plus;
      for (size_t i = 0; i + 1 < positions.size(); i += 2) {
        const int64_t x = sat_mul_sign(sign, positions[i]);
        const int64_t y = sat_mul_sign(sign, positions[i + 1]);
        // The sign turns each pair round on the minus strand: 900, 800, 600, 500 becomes (-900,
        // -800), (-600, -500), ascending as the index needs it.
        input.exons.emplace_back(std::min(x, y), std::max(x, y));
      }
      // Ids and inputs grow together, so number m means the same model in `model_ids`, in the
      // index and in every vector below.
      model_ids.push_back(id);
      inputs.push_back(std::move(input));
    }
  }
  EmIndexParams index_params;
  index_params.junction_tolerance = params.tol;
  index_params.slack = params.slack;
  index_params.end_slack = params.end_slack;
  index_params.end_tolerance = params.end_tol;
  // With partial reads on, an unspliced read fits any model with a padded exon holding it; off, it
  // needs a one-exon model with matching ends.
  index_params.accept_all = params.partial_reads;
  const EmModelIndex index = build_em_model_index(inputs, index_params);
  inputs = {};
  const size_t n_models = model_ids.size();
  IntMap<uint32_t> model_of;
  for (size_t m = 0; m < n_models; ++m) model_of.emplace(model_ids[m], static_cast<uint32_t>(m));
  TextMap<uint32_t> dataset_index;
  for (size_t d = 0; d < n_datasets; ++d) dataset_index.emplace(db.datasets[d], static_cast<uint32_t>(d));

  // Step 2: the fixed counts.
  std::vector<std::vector<double>> base(n_datasets, std::vector<double>(n_models, 0.0));
  for (const auto& [id, counts] : fixed) {
    const auto m = model_of.find(id);
    if (m == model_of.end()) continue;
    for (size_t d = 0; d < n_datasets && d < counts.size(); ++d) base[d][m->second] += counts[d];
  }

  // Equivalence classes numbered as first met, with their weights per dataset (flat, class-major).
  std::unordered_map<std::vector<uint32_t>, uint32_t, ClassHash> class_ids;
  // Pointers to the keys of the map. They survive later insertions because a rehash of
  // std::unordered_map does not move its elements.
  std::vector<const std::vector<uint32_t>*> class_members;
  std::vector<double> class_weights;
  std::vector<uint32_t> candidates;
  // Takes the shared `candidates` buffer, sorts it and drops duplicates, so that equal sets meet
  // in one class. An empty set means the read fits no model and leaves all counters as they are.
  const auto add_class = [&](uint32_t d, uint64_t& fit_counter) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) return;
    auto found = class_ids.find(candidates);
    if (found == class_ids.end()) {
      found = class_ids.emplace(candidates, static_cast<uint32_t>(class_members.size())).first;
      class_members.push_back(&found->first);
      class_weights.resize(class_weights.size() + n_datasets, 0.0);
    }
    // With three datasets, class 2 in dataset 1 is slot 2 * 3 + 1 = 7.
    class_weights[size_t{found->second} * n_datasets + d] += 1.0;
    ++fit_counter;
    if (candidates.size() >= 2) ++result.multi_fit;
  };

  // Step 3: the observed reads.
  std::vector<uint32_t> observed_dataset(db.observed_texts.size(), UINT32_MAX);
  for (uint32_t t = 0; t < db.observed_texts.size(); ++t) {
    auto found = dataset_index.find(db.observed_texts.text(t));
    if (found != dataset_index.end()) observed_dataset[t] = found->second;
  }
  // Snapping depends on the transcript alone, so it is done once for all of its reads; the ends
  // differ from read to read and are tested each time.
  IntMap<ChainEntry> chain_cache;
  for (const PostObservedRead& read : db.observed_reads) {
    const bool of_reported = model_of.contains(read.transcript_id);
    const bool supported = read.is_cluster_supported();
    // Without partial reads every read of a reported model stops here, and unsupported reads of
    // other models stop below. With partial reads, just the supported reads of reported models are
    // left out.
    if (of_reported && (!params.partial_reads || supported)) continue;
    const uint32_t d = read.dataset < observed_dataset.size() ? observed_dataset[read.dataset] : UINT32_MAX;
    if (d == UINT32_MAX) continue;
    if (!frac_a_gate_passes(gate, db.text(read.chromosome), db.text(read.strand), read.end_pos, read.fraction_as(),
                            read.has_pas_signal()))
      continue;
    if (!params.partial_reads && !supported) continue;
    uint64_t& fit_counter = of_reported ? result.unsupported_fit : result.unreported_fit;
    // Counted after the gate and the support test, so the totals hold only reads that were really
    // offered to the models.
    ++(of_reported ? result.unsupported_reads : result.unreported_reads);
    // A child's read goes straight to its parent when the parent is reported, without any test of
    // junctions or ends.
    if (auto sibling = siblings.find(read.transcript_id); sibling != siblings.end()) {
      if (auto parent = model_of.find(sibling->second); parent != model_of.end()) {
        candidates.assign(1, parent->second);
        add_class(d, fit_counter);
        continue;
      }
    }
    auto cached = chain_cache.find(read.transcript_id);
    if (cached == chain_cache.end()) {
      ChainEntry entry;
      if (auto found = model_chain(read.transcript_id)) {
        entry.has_chain = true;
        entry.plus = found->plus;
        entry.chromosome = found->transcript->chromosome;
        const std::vector<int64_t>& positions = found->positions;
        const std::vector<Intron> introns = positions.size() >= 4 ? signed_read_introns(positions, entry.plus)
                                                                  : std::vector<Intron>();
        entry.introns = introns.size();
        if (!introns.empty())
          entry.candidates = compatible_spliced_models(index, entry.chromosome, entry.plus, introns);
      }
      // An entry without a chain is stored as well, so a failed lookup is not repeated for the
      // transcript's other reads.
      cached = chain_cache.emplace(read.transcript_id, std::move(entry)).first;
    }
    const ChainEntry& entry = cached->second;
    if (!entry.has_chain) continue;
    const int64_t sign = entry.plus ? 1 : -1;
    const int64_t x = sat_mul_sign(sign, read.start_pos);
    const int64_t y = sat_mul_sign(sign, read.end_pos);
    const int64_t a = std::min(x, y);
    const int64_t b = std::max(x, y);
    candidates.clear();
    // The introns are those of the read's own transcript, not of the read; the read itself gives
    // only its two ends.
    if (entry.introns > 0) spliced_compatible(index, params, entry.candidates, entry.introns, a, b, candidates);
    else query_unspliced_models(index, entry.chromosome, entry.plus, a, b, candidates);
    add_class(d, fit_counter);
  }

  // Step 4: the quantification-only reads.
  std::vector<uint32_t> quant_dataset(quant_reads.texts.size(), UINT32_MAX);
  for (uint32_t t = 0; t < quant_reads.texts.size(); ++t) {
    auto found = dataset_index.find(quant_reads.texts.text(t));
    if (found != dataset_index.end()) quant_dataset[t] = found->second;
  }
  for (const QuantRead& q : quant_reads.reads) {
    const uint32_t d = q.dataset < quant_dataset.size() ? quant_dataset[q.dataset] : UINT32_MAX;
    // An empty position list has to go here, because front() and back() are taken below.
    if (d == UINT32_MAX || q.positions.empty()) continue;
    const std::span<const int64_t> p = q.positions;
    const std::string_view chromosome = quant_reads.text(q.chromosome);
    if (!frac_a_gate_passes(gate, chromosome, quant_reads.text(q.strand), p.back(), q.fraction_as,
                            q.has_pas_signal))
      continue;
    const bool plus = quant_reads.text(q.strand) == "+";
    const int64_t sign = plus ? 1 : -1;
    const int64_t x = sat_mul_sign(sign, p.front());
    const int64_t y = sat_mul_sign(sign, p.back());
    // The first position is the 5' end, which is the larger coordinate on the minus strand; after
    // the sign change min and max give an ascending range on either strand.
    const int64_t a = std::min(x, y);
    const int64_t b = std::max(x, y);
    // An odd count leaves its last inner position unpaired; three positions hold no intron.
    const std::vector<Intron> introns =
        p.size() > 2 ? signed_read_introns(p.first(p.size() - p.size() % 2), plus) : std::vector<Intron>();
    ++result.quant_only_reads;
    candidates.clear();
    if (!introns.empty()) {
      // Each of these reads brings its own introns, so there is no transcript to cache the
      // snapping under.
      const auto snapped = compatible_spliced_models(index, chromosome, plus, introns);
      spliced_compatible(index, params, snapped, introns.size(), a, b, candidates);
    } else {
      query_unspliced_models(index, chromosome, plus, a, b, candidates);
    }
    add_class(d, result.quant_only_fit);
  }

  // Step 5: the EM of each dataset, then the positive estimates. Shared
  // classes are visited in ascending order of their member lists.
  std::vector<uint32_t> class_order(class_members.size());
  for (uint32_t c = 0; c < class_order.size(); ++c) class_order[c] = c;
  // Class numbers follow the order in which reads were met. Visiting by member list keeps the
  // order of the floating-point sums independent of that.
  std::sort(class_order.begin(), class_order.end(),
            [&](uint32_t a, uint32_t b) { return *class_members[a] < *class_members[b]; });
  std::vector<double> direct(n_models);
  std::vector<double> theta(n_models);
  std::vector<double> shares(n_models);
  std::vector<double> previous(n_models);
  for (size_t d = 0; d < n_datasets; ++d) {
    std::fill(direct.begin(), direct.end(), 0.0);
    std::vector<std::pair<const std::vector<uint32_t>*, double>> shared;
    for (const uint32_t c : class_order) {
      const double weight = class_weights[size_t{c} * n_datasets + d];
      // A class holds a slot for every dataset, and one seen only in other datasets has nothing to
      // share here.
      if (weight == 0.0) continue;
      const std::vector<uint32_t>& members = *class_members[c];
      // Reads with a single possible model need no iteration and join the fixed part.
      if (members.size() == 1) direct[members[0]] += weight;
      else shared.emplace_back(&members, weight);
    }
    for (size_t m = 0; m < n_models; ++m) direct[m] += base[d][m];
    // The first split thus follows the reads that are already certain.
    theta = direct;
    // Only the models of shared classes take shares; every other model's
    // estimate stays its fixed and direct count and adds nothing to delta.
    std::vector<uint32_t> involved;
    for (const auto& [members, weight] : shared) involved.insert(involved.end(), members->begin(), members->end());
    std::sort(involved.begin(), involved.end());
    involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
    // The vectors are reused from one dataset to the next, so the last shares of the previous
    // dataset must not enter the first delta.
    for (uint32_t m : involved) previous[m] = 0.0;
    for (uint64_t iteration = 0; iteration < params.max_iter && n_models > 0; ++iteration) {
      for (uint32_t m : involved) shares[m] = 0.0;
      for (const auto& [members, weight] : shared) {
        double sum = 0.0;
        for (uint32_t m : *members) sum += theta[m];
        // With direct counts 6 and 2, a shared class of 4 reads gives shares 3 and 1 and estimates
        // 9 and 3. The next round gives 3 and 1 again, delta is 0 and the loop ends.
        if (sum > 0) {
          for (uint32_t m : *members) shares[m] += theta[m] * weight / sum;
        } else {
          // No member has any reads yet, so a division by the sum is impossible; a class of 3
          // reads over two models gives each 1.5.
          for (uint32_t m : *members) shares[m] += weight / static_cast<double>(members->size());
        }
      }
      double delta = 0.0;
      // The estimates change only after all classes are split, so every class of a round sees the
      // same theta and their order does not steer the split.
      for (uint32_t m : involved) {
        delta += std::fabs(shares[m] - previous[m]);
        theta[m] = direct[m] + shares[m];
        previous[m] = shares[m];
      }
      if (delta < kEmTolerance) break;
    }
    for (size_t m = 0; m < n_models; ++m) {
      // Written as a negation so that a NaN is skipped along with zero.
      if (!(theta[m] > 0)) continue;
      std::vector<double>& out = result.estimates[model_ids[m]];
      // The entry is created at the first positive dataset and filled with zeros, so a model found
      // in one dataset still has an amount for each.
      if (out.empty()) out.assign(n_datasets, 0.0);
      out[d] = theta[m];
    }
  }
  return result;
}

}  // namespace quilvane
