// The admission's shared tables on the read hypergraph: annotated junctions,
// junction support, per-model weights, the compatibility EM over the sets of
// candidates that share reads, gene and chain figures, member lists and read
// lists; then one row per candidate on the worker pool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <numeric>

#include "admission/admission.h"
#include "core/logger.h"
#include "core/stopwatch.h"
#include "core/strfmt.h"
#include "postdb/model_hypergraph.h"

namespace quilvane {

namespace {


// Builds the lookup tables that candidate rows are computed from, then has the rows made on the
// worker pool. Introns are first normalised to (low, high) pairs and sorted, and this form serves
// as the key for junction numbers, chain groups and chain comparison. Junctions get dense ids, to
// which annotation marks and read support are attached, while class fits supply per-model weights
// and the sets for the EM. Per-model tables are indexed by model index, and variable-length lists
// use offsets with one entry more than there are models. Order matters: sorted introns come before
// junction numbers, and reported flags before the completeness model and the gene and chain
// tables.
std::vector<Intron> sorted_pairs(std::span<const Intron> introns) {
  std::vector<Intron> out;
  out.reserve(introns.size());
  for (const Intron& intron : introns)
    out.emplace_back(std::min(intron.first, intron.second), std::max(intron.first, intron.second));
  std::sort(out.begin(), out.end());
  return out;
}

// Union-find over candidate models.
struct ModelSets {
  // A root is its own parent. Joins always hang the higher root under the lower one, so a parent
  // never has a higher index than its child, and the root is the lowest model index of its set.
  std::vector<uint32_t> parent;
  explicit ModelSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  uint32_t find(uint32_t x) {
    while (parent[x] != x) {
      // Pointing each visited node at its grandparent shortens the path for later lookups without
      // changing the set.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

// The table takes the hash from its caller, so each find and insert must use this same function
// for a key to be met again.
uint64_t junction_hash(const JunctionKey& key) { return JunctionKeyHash{}(key); }
using JunctionTable = FlatTable<JunctionKey, uint32_t, std::equal_to<>>;

// The distinct introns of the candidates, numbered in candidate order.
JunctionTable number_candidate_junctions(const ReadHypergraph& hypergraph, std::span<const uint32_t> candidates,
                                         AdmissionContext& context) {
  JunctionTable table;
  // Counts are written one slot late and then summed, so model m owns the range from offset m up
  // to offset m + 1. With 2 introns for model 0, none for model 1 and 3 for model 2 the offsets
  // are 0, 2, 2, 5. Models that are not candidates get an empty range.
  context.junction_offsets.assign(hypergraph.models.size() + 1, 0);
  for (uint32_t m : candidates) context.junction_offsets[m + 1] = context.sorted_introns[m].size();
  for (size_t m = 0; m < hypergraph.models.size(); ++m) context.junction_offsets[m + 1] += context.junction_offsets[m];
  context.junction_ids.resize(context.junction_offsets.back());
  uint32_t next = 0;
  for (uint32_t m : candidates) {
    const CandidateModel& model = hypergraph.models[m];
    uint64_t at = context.junction_offsets[m];
    for (const Intron& intron : context.sorted_introns[m]) {
      const JunctionKey key{model.chromosome, model.plus, intron.first, intron.second};
      const uint64_t hash = junction_hash(key);
      const auto* found = table.find(key, hash);
      // The counter advances only when the key is new, so ids run from 0 without gaps and can
      // index the support and annotation arrays. Candidates that share an intron share its id.
      context.junction_ids[at++] = found != nullptr ? found->second : table.insert(key, next++, hash).second;
    }
  }
  context.junction_support.assign(next, 0.0);
  context.annotated_junction.assign(next, 0);
  return table;
}

// 3: which candidate introns annotated transcripts hold. The chains are
// read on the pool, each transcript into its own slot; the marks are set
// afterwards on the calling thread.
void mark_annotated_junctions(const PostDB& db, const ReadHypergraph& hypergraph, const JunctionTable& table,
                              AdmissionContext& context, WorkerPool& pool) {
  // Leaving early is sound because the marks were already set to 0, so every junction then counts
  // as novel.
  if (db.dicts.known_tx.empty() || db.edges.empty()) return;
  // A later row of an edge id wins, as in a map filled row by row.
  FlatTable<int64_t, bool, std::equal_to<>> edge_plus;
  for (const PostEdge& edge : db.edges) {
    const uint64_t hash = hash_mix(static_cast<uint64_t>(edge.edge_id));
    if (auto* entry = edge_plus.find(edge.edge_id, hash)) entry->second = edge.strand == "+";
    else edge_plus.insert(edge.edge_id, edge.strand == "+", hash);
  }
  // The edge map only serves transcripts whose chain the database does not hold.
  bool stored_chains = true;
  for (const PostTranscript& transcript : db.transcripts)
    if (db.dicts.known_tx.contains(transcript.transcript_id) && !db.model_chains.contains(transcript.transcript_id))
      stored_chains = false;
  // Building the map is skipped when each known transcript has a stored chain, since the lookups
  // then do not need it.
  const EdgeEnds edge_map = stored_chains ? EdgeEnds{} : build_edge_map(db.edges);
  // One list per transcript keeps the pool tasks from writing to shared marks, as several
  // transcripts may hold the same intron.
  std::vector<std::vector<uint32_t>> found(db.transcripts.size());
  pool.parallel_for(0, db.transcripts.size(), 256, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const PostTranscript& transcript = db.transcripts[t];
      if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
      const int64_t first_edge = transcript.start_exon;
      // The strand is taken from the transcript's first edge; a transcript whose first edge is not
      // in the table is passed over.
      const auto* strand = edge_plus.find(first_edge, hash_mix(static_cast<uint64_t>(first_edge)));
      if (strand == nullptr) continue;
      // A chromosome without a candidate holds no intron asked for.
      std::optional<uint32_t> chromosome = hypergraph.index.chromosome_id(transcript.chromosome);
      if (!chromosome) continue;
      std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, transcript, edge_map);
      if (!chain || chain->empty()) continue;
      // An odd last position is no exon and is left out.
      const std::vector<Interval> exons = pair_intervals(*chain);
      for (const Interval& intron : model_introns(exons)) {
        const JunctionKey key{*chromosome, strand->second, intron.first, intron.second};
        // The table holds candidate introns only, so other annotated introns drop out here.
        if (const auto* entry = table.find(key, junction_hash(key))) found[t].push_back(entry->second);
      }
    }
  });
  for (const std::vector<uint32_t>& ids : found)
    for (uint32_t id : ids) context.annotated_junction[id] = 1;
}

// 4: the reads whose chains hold each candidate intron. A class holds reads
// of one chromosome, strand and chain, so its weight counts each read's
// introns once; classes are summed per chain first, and the introns of each
// chain looked up once, on the pool, into the chain's own slots.
void add_junction_support(const ReadHypergraph& hypergraph, const ReadChains& chains, const JunctionTable& table,
                          AdmissionContext& context, WorkerPool& pool) {
  const size_t n_chains = chains.chain_count();
  constexpr uint64_t kUnset = UINT64_MAX;
  // The place is packed into one number so that a single comparison covers chromosome and strand:
  // chromosome 3 on plus is 2 × 3 + 1 = 7, and 7 / 2 and 7 % 2 give both back.
  std::vector<uint64_t> place(n_chains, kUnset);  // 2 × chromosome + plus of the chain's first class
  std::vector<double> weight(n_chains, 0.0);
  std::vector<const ReadClass*> elsewhere;  // classes of a chain met on another chromosome or strand
  for (const ReadClass& read_class : hypergraph.classes) {
    // Chain 0 adds no support, and the loops over chains below accordingly start at 1.
    if (read_class.chain == 0) continue;
    const uint64_t key = 2 * uint64_t{read_class.chromosome} + (read_class.plus ? 1 : 0);
    uint64_t& first = place[read_class.chain];
    // The first class met fixes the chain's place, and only classes at that place are summed into
    // its weight. The others are kept aside because their introns form different junction keys.
    if (first == kUnset) first = key;
    if (first == key) weight[read_class.chain] += read_class.weight;
    else elsewhere.push_back(&read_class);
  }
  constexpr uint32_t kNone = UINT32_MAX;
  // Runs parallel to chains.introns, so each chain fills its own stretch and tasks never write to
  // the same slot. Introns that no candidate has keep kNone.
  std::vector<uint32_t> ids(chains.introns.size(), kNone);
  pool.parallel_for(1, n_chains, 1024, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      if (place[c] == kUnset) continue;
      const auto chromosome = static_cast<uint32_t>(place[c] / 2);
      const bool plus = place[c] % 2 == 1;
      for (uint64_t i = chains.chain_starts[c]; i < chains.chain_starts[c + 1]; ++i) {
        const Intron& intron = chains.introns[i];
        // Ends are put low to high as in the candidates' introns, otherwise a reversed pair would
        // miss its key.
        const JunctionKey key{chromosome, plus, std::min(intron.first, intron.second),
                              std::max(intron.first, intron.second)};
        if (const auto* entry = table.find(key, junction_hash(key))) ids[i] = entry->second;
      }
    }
  });
  // The sums are made on the calling thread, since different chains can add to the same junction.
  // The fixed order also keeps the floating-point totals independent of how the pool split the
  // work.
  for (size_t c = 1; c < n_chains; ++c) {
    if (place[c] == kUnset) continue;
    for (uint64_t i = chains.chain_starts[c]; i < chains.chain_starts[c + 1]; ++i)
      if (ids[i] != kNone) context.junction_support[ids[i]] += weight[c];
  }
  // These classes need a lookup of their own, as ids was resolved for the chain's first place
  // only.
  for (const ReadClass* read_class : elsewhere) {
    for (const Intron& intron : chains.chain(read_class->chain)) {
      const JunctionKey key{read_class->chromosome, read_class->plus, std::min(intron.first, intron.second),
                            std::max(intron.first, intron.second)};
      if (const auto* entry = table.find(key, junction_hash(key)))
        context.junction_support[entry->second] += read_class->weight;
    }
  }
}

// 5: the weights of every model from the classes that fit it.
void add_model_weights(const ReadHypergraph& hypergraph, AdmissionContext& context) {
  // A class counts with its full weight for each model it fits and is not divided among them. A
  // class of weight 3 that fits two models adds 3 to w_fit and 6 to fanout_mass of both, and
  // nothing to w_unique.
  for (size_t c = 0; c < hypergraph.classes.size(); ++c) {
    const std::span<const ClassFit> fits = hypergraph.class_fits(c);
    const double w = hypergraph.classes[c].weight;
    for (const ClassFit& fit : fits) {
      AdmissionModelFigures& figures = context.figures[fit.model];
      figures.w_fit += w;
      figures.fanout_mass += w * static_cast<double>(fits.size());
      if (fit.shift == 0) {
        figures.w_exact += w;
        // Nested in the zero-shift case, so w_full takes in only weight that w_exact also has.
        if (fit_ends_whole(hypergraph.models[fit.model], fit)) figures.w_full += w;
      }
      if (fits.size() == 1) figures.w_unique += w;
    }
  }
}

// 8-9: candidate sets joined by shared classes, and their EM.
void run_compatibility_em(const ReadHypergraph& hypergraph, const CompletenessModel& completeness,
                          AdmissionContext& context, WorkerPool& pool, std::chrono::steady_clock::time_point started) {
  const size_t n_models = hypergraph.models.size();
  ModelSets sets(n_models);
  for (size_t c = 0; c < hypergraph.classes.size(); ++c) {
    const std::span<const ClassFit> fits = hypergraph.class_fits(c);
    // Linking each model to the first one is enough to put all models of a class into one set.
    for (size_t i = 1; i < fits.size(); ++i) sets.join(fits[0].model, fits[i].model);
  }
  std::vector<CandidateComponent> components;
  // Both tables use -1 for "not assigned yet". The first maps a set's root to its component, the
  // second maps a model to its position in that component's candidate list.
  std::vector<int32_t> component_of_root(n_models, -1);
  std::vector<int32_t> local_index(n_models, -1);
  // A second pass is needed because roots are final only after the last join; grouping during the
  // first pass could split a set that a later class connects.
  for (size_t c = 0; c < hypergraph.classes.size(); ++c) {
    const std::span<const ClassFit> fits = hypergraph.class_fits(c);
    if (fits.empty()) continue;
    const uint32_t root = sets.find(fits[0].model);
    if (component_of_root[root] < 0) {
      component_of_root[root] = static_cast<int32_t>(components.size());
      components.emplace_back();
    }
    CandidateComponent& component = components[static_cast<size_t>(component_of_root[root])];
    component.classes.push_back(static_cast<uint32_t>(c));
    for (const ClassFit& fit : fits) {
      // A model can appear in many classes but is listed once. One array serves all components
      // because a model belongs to exactly one set.
      if (local_index[fit.model] >= 0) continue;
      local_index[fit.model] = static_cast<int32_t>(component.candidates.size());
      component.candidates.push_back(fit.model);
    }
  }
  const std::vector<std::vector<double>> weights =
      fit_candidate_weights(components, hypergraph, local_index, completeness, pool);
  size_t largest = 0;
  for (size_t s = 0; s < components.size(); ++s) {
    largest = std::max(largest, components[s].classes.size());
    for (size_t k = 0; k < components[s].candidates.size(); ++k) {
      AdmissionModelFigures& figures = context.figures[components[s].candidates[k]];
      // weights[s][k] belongs to the k-th candidate of component s, the same position that
      // local_index recorded.
      figures.em_reads = weights[s][k];
      // Tells a model that took part in the EM from one that no class fits, whose reads the
      // features then give as 0.
      figures.em_taken = true;
    }
  }
  log_debug("[Post] Admission EM: {} sets of candidates, the largest {} classes, done at {}s", components.size(),
            largest, one_decimal(seconds_since(started)));
}

// Must agree with the sort of by_chain below: it compares the same three parts, so equal chains
// are neighbours and one forward scan finds each group.
bool same_chain(const ReadHypergraph& hypergraph, const AdmissionContext& context, uint32_t a, uint32_t b) {
  const CandidateModel& x = hypergraph.models[a];
  const CandidateModel& y = hypergraph.models[b];
  return x.chromosome == y.chromosome && x.plus == y.plus && context.sorted_introns[a] == context.sorted_introns[b];
}

// 10-12: gene, chain and chain-rank tables, member lists. Genes and chain
// keys are grouped by sorting the candidates, which costs no node per key.
void add_gene_and_chain_tables(const ReadHypergraph& hypergraph, std::span<const uint32_t> candidates,
                               AdmissionContext& context) {
  // Indexed by model, like the other tables; models that are not candidates stay at 0 and are
  // never read.
  std::vector<double> reads(hypergraph.models.size(), 0.0);
  for (uint32_t m : candidates) reads[m] = static_cast<double>(context.records[m]->reads);

  std::vector<uint32_t> by_gene(candidates.begin(), candidates.end());
  std::stable_sort(by_gene.begin(), by_gene.end(), [&](uint32_t a, uint32_t b) {
    return hypergraph.models[a].gene_id < hypergraph.models[b].gene_id;
  });
  for (size_t i = 0; i < by_gene.size(); ++i) {
    const uint32_t m = by_gene[i];
    // Candidates are sorted by gene id, so a change from the previous one starts a new gene and
    // genes.back() is the current gene throughout its run.
    if (i == 0 || hypergraph.models[by_gene[i - 1]].gene_id != hypergraph.models[m].gene_id) {
      AdmissionGene& fresh = context.genes.emplace_back();
      // Starting from the lowest double makes the first candidate's reads the maximum, whatever
      // their value.
      fresh.max_reads = std::numeric_limits<double>::lowest();
    }
    context.gene_of[m] = static_cast<uint32_t>(context.genes.size() - 1);
    AdmissionGene& gene = context.genes.back();
    gene.reads += reads[m];
    gene.max_reads = std::max(gene.max_reads, reads[m]);
    gene.candidates += 1.0;
    gene.candidate_reads.push_back(reads[m]);
  }
  // The rank within the gene is found by binary search over these values, which needs them
  // ascending.
  for (AdmissionGene& gene : context.genes) std::sort(gene.candidate_reads.begin(), gene.candidate_reads.end());

  // Within a chain key the candidates keep ascending id order (the stable
  // sort of the id-ordered list), which the rank's tie rule also uses.
  std::vector<uint32_t> by_chain;
  // Single-exon candidates are left out and keep chain index -1 and rank 0, so the features must
  // handle them without the chain table.
  for (uint32_t m : candidates)
    if (hypergraph.models[m].exons.size() >= 2) by_chain.push_back(m);
  std::stable_sort(by_chain.begin(), by_chain.end(), [&](uint32_t a, uint32_t b) {
    const CandidateModel& x = hypergraph.models[a];
    const CandidateModel& y = hypergraph.models[b];
    if (x.chromosome != y.chromosome) return x.chromosome < y.chromosome;
    if (x.plus != y.plus) return x.plus < y.plus;
    return context.sorted_introns[a] < context.sorted_introns[b];
  });
  std::vector<std::pair<double, int64_t>> group;
  for (size_t first = 0; first < by_chain.size();) {
    // [first, last) is one run of equal chains. The run ends at the first candidate that differs,
    // and the next group starts there.
    size_t last = first + 1;
    while (last < by_chain.size() && same_chain(hypergraph, context, by_chain[first], by_chain[last])) ++last;
    const auto c = static_cast<int32_t>(context.chains.size());
    AdmissionChain& chain = context.chains.emplace_back();
    group.clear();
    for (size_t i = first; i < last; ++i) {
      const uint32_t m = by_chain[i];
      context.chain_of[m] = c;
      chain.candidates += 1.0;
      chain.reads += reads[m];
      // Reads the reported flags, which therefore must be set before this function runs.
      chain.reported = chain.reported || context.figures[m].reported;
      group.emplace_back(reads[m], hypergraph.models[m].transcript_id);
    }
    if (last - first == 1) {
      context.chain_rank[by_chain[first]] = 1;
    } else {
      const std::vector<uint32_t> ranks = rank_chain_group(group);
      // Ranks come back in the order of group, which was filled from first onwards, hence the
      // subtraction.
      for (size_t i = first; i < last; ++i) context.chain_rank[by_chain[i]] = ranks[i - first];
    }
    first = last;
  }

  // The report's ids in ascending order that are candidates (a model of the
  // hypergraph in the ledger) with two exons or more: the candidate list is
  // already in ascending id order.
  for (uint32_t m : candidates) {
    const CandidateModel& model = hypergraph.models[m];
    if (model.exons.size() < 2 || !context.figures[m].reported) continue;
    // Uses gene_of from the first part of this function. The features search these members for the
    // closest relative, and their ascending id order decides full ties there.
    context.genes[context.gene_of[m]].members.push_back({context.sorted_introns[m], model.transcript_id, reads[m]});
  }
}

// 13: the observed reads of every candidate, in run-database order.
void add_read_lists(const PostDB& db, const ReadHypergraph& hypergraph, std::span<const uint32_t> candidates,
                    AdmissionContext& context) {
  const size_t n_models = hypergraph.models.size();
  // Leads from a transcript id to its model index, so that each read needs a single lookup.
  FlatTable<int64_t, uint32_t, std::equal_to<>> candidate_of_id;
  for (uint32_t m : candidates) {
    const int64_t id = hypergraph.models[m].transcript_id;
    candidate_of_id.insert(id, m, hash_mix(static_cast<uint64_t>(id)));
  }
  // UINT32_MAX marks a read whose transcript is not a candidate; the second pass skips it.
  std::vector<uint32_t> model_of_read(db.observed_reads.size(), UINT32_MAX);
  std::vector<uint64_t> counts(n_models + 1, 0);
  for (size_t j = 0; j < db.observed_reads.size(); ++j) {
    const int64_t id = db.observed_reads[j].transcript_id;
    const auto* found = candidate_of_id.find(id, hash_mix(static_cast<uint64_t>(id)));
    if (found == nullptr) continue;
    model_of_read[j] = found->second;
    ++counts[found->second + 1];
  }
  std::partial_sum(counts.begin(), counts.end(), counts.begin());
  // The offsets are copied before the fill, because counts is then used up as write positions.
  // With 2 reads for model 0, none for model 1 and 1 for model 2 the offsets are 0, 2, 2, 3.
  context.read_offsets = counts;
  context.read_rows.assign(counts.back(), 0);
  for (size_t j = 0; j < model_of_read.size(); ++j) {
    if (model_of_read[j] == UINT32_MAX) continue;
    // Each write moves the model's position on by one until it reaches the start of the next
    // model's range. Taking j upwards keeps the reads of a model in database order.
    context.read_rows[counts[model_of_read[j]]++] = static_cast<uint32_t>(j);
  }
}

}  // namespace

std::vector<AdmissionRow> admit_on_hypergraph(const PostDB& db, const ReadHypergraph& hypergraph,
                                              const ReadChains& chains, const AdmissionLedger& ledger,
                                              const IntSet& reported, bool dump, WorkerPool& pool) {
  const size_t n_models = hypergraph.models.size();
  AdmissionContext context;
  context.db = &db;
  context.hypergraph = &hypergraph;
  // Records point into the ledger rather than copying it, so the ledger has to stay unchanged
  // while the context is in use. Models the ledger does not hold keep a null pointer and are not
  // candidates.
  context.records.assign(n_models, nullptr);
  for (size_t m = 0; m < n_models; ++m) {
    auto record = ledger.find(hypergraph.models[m].transcript_id);
    if (record != ledger.end()) context.records[m] = &record->second;
  }
  context.dump = dump;
  context.figures.resize(n_models);
  context.sorted_introns.resize(n_models);
  context.gene_of.assign(n_models, 0);
  context.chain_of.assign(n_models, -1);
  context.chain_rank.assign(n_models, 0);

  // 1-2: the candidates by ascending id.
  const std::vector<uint32_t> candidates = order_candidates_by_id(hypergraph, ledger);
  // Filled for candidates only; other models keep an empty intron list, so these lists say nothing
  // about them.
  for (uint32_t m : candidates) context.sorted_introns[m] = sorted_pairs(hypergraph.models[m].introns);

  const JunctionTable junctions = number_candidate_junctions(hypergraph, candidates, context);
  mark_annotated_junctions(db, hypergraph, junctions, context, pool);

  const auto started = std::chrono::steady_clock::now();
  add_junction_support(hypergraph, chains, junctions, context, pool);
  log_debug("[Post] Admission features: guide and junction support {}s", one_decimal(seconds_since(started)));

  add_model_weights(hypergraph, context);
  // 6-7: reported flags; the completeness model learnt from the reported models.
  std::vector<uint8_t> reported_flags(n_models, 0);
  // Flags are set for all models, not only for candidates, since the completeness estimate takes
  // one flag per model.
  for (size_t m = 0; m < n_models; ++m) {
    const bool is_reported = reported.contains(hypergraph.models[m].transcript_id);
    context.figures[m].reported = is_reported;
    reported_flags[m] = is_reported ? 1 : 0;
  }
  const CompletenessModel completeness = estimate_completeness(hypergraph, chains, reported_flags);
  run_compatibility_em(hypergraph, completeness, context, pool, started);

  add_gene_and_chain_tables(hypergraph, candidates, context);
  add_read_lists(db, hypergraph, candidates, context);

  const auto rows_started = std::chrono::steady_clock::now();
  // Comes last because a row reads from all the tables above; the rows follow the candidates'
  // ascending id order.
  std::vector<AdmissionRow> rows = gather_admission_features(context, candidates, pool);
  log_debug("[Post] Admission features: candidate rows {}s", one_decimal(seconds_since(rows_started)));
  return rows;
}

std::vector<AdmissionRow> admit_on_hypergraph(const PostDB& db, const ReadHypergraph& hypergraph,
                                              const ReadChains& chains, const AdmissionLedger& ledger,
                                              const IntSet& reported, bool dump) {
  return admit_on_hypergraph(db, hypergraph, chains, ledger, reported, dump, global_pool());
}

}  // namespace quilvane
