// Read classes and fits: the candidate models of the run, the reads grouped
// into classes, and every class fitted to the candidates that hold its whole
// intron chain with room for its two ends.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/logger.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/stopwatch.h"
#include "core/strfmt.h"
#include "quant/hyper_core.h"

namespace quilvane {

namespace {

int32_t clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? quotient - 1 : quotient;
}

uint32_t intern_chromosome(FitIndex& index, std::string_view chromosome) {
  auto found = index.chromosome_ids.find(chromosome);
  if (found != index.chromosome_ids.end()) return found->second;
  const auto id = static_cast<uint32_t>(index.chromosomes.size());
  index.chromosomes.emplace_back(chromosome);
  index.chromosome_ids.emplace(std::string(chromosome), id);
  return id;
}

size_t key_of(uint32_t chromosome, bool plus) { return 2 * static_cast<size_t>(chromosome) + (plus ? 1 : 0); }

// The rounded mean of a sum of positions, inside the int64 range even for a
// sum held at its bounds (2^63 itself does not round back into it).
int64_t mean_position(int64_t sum, double weight) {
  return std::llround(std::clamp(static_cast<double>(sum) / weight, -0x1p63, 0x1p63 - 0x1p10));
}

int64_t exon_length(const Intron& exon) { return static_cast<int64_t>(abs_diff(exon.first, exon.second)) + 1; }

// off5 and off3 of a class whose 5' end lies on exon a and 3' end on exon b.
void place_ends(const CandidateModel& model, size_t a, size_t b, int64_t five, int64_t three, ClassFit& fit) {
  const Intron& first = model.exons[a];
  const Intron& last = model.exons[b];
  const int64_t into5 = model.plus ? five - first.first : first.first - five;
  const int64_t into3 = model.plus ? last.second - three : three - last.second;
  fit.off5 = clamp32(model.exon_offsets[a] + into5);
  fit.off3 = clamp32(model.length - model.exon_offsets[b] - exon_length(last) + into3);
}

void add_fit(std::vector<ClassFit>& out, size_t first_of_class, const ClassFit& fit, bool replace_on_smaller) {
  for (size_t i = first_of_class; i < out.size(); ++i) {
    if (out[i].model != fit.model) continue;
    if (replace_on_smaller && fit.shift < out[i].shift) out[i] = fit;
    return;
  }
  out.push_back(fit);
}

void fit_spliced(const FitIndex& index, const FitParams& params, const std::vector<CandidateModel>& models, size_t key,
                 std::span<const Intron> introns, int64_t five, int64_t three, std::vector<ClassFit>& out) {
  if (key >= index.intron_starts.size()) return;
  const std::vector<IntronStart>& starts = index.intron_starts[key];
  const size_t first_of_class = out.size();
  const size_t n = introns.size();
  const int64_t q = introns[0].first;
  const int64_t low = sat_sub(q, params.tol);
  const int64_t high = sat_add(q, params.tol);
  auto it = std::lower_bound(starts.begin(), starts.end(), low,
                             [](const IntronStart& entry, int64_t value) { return entry.position < value; });
  const uint64_t tolerance = params.tol >= 0 ? static_cast<uint64_t>(params.tol) : 0;
  for (; it != starts.end() && it->position <= high; ++it) {
    if (params.tol < 0 || abs_diff(introns[0].second, it->second) > tolerance) continue;
    const CandidateModel& model = models[it->model];
    const auto h = static_cast<size_t>(it->intron);
    if (model.introns.size() < h + n) continue;
    uint64_t shift = 0;
    bool matched = params.tol >= 0;
    for (size_t i = 0; i < n && matched; ++i) {
      const Intron& read_intron = introns[i];
      const Intron& model_intron = model.introns[h + i];
      const uint64_t difference =
          std::max(abs_diff(read_intron.first, model_intron.first), abs_diff(read_intron.second, model_intron.second));
      if (difference > static_cast<uint64_t>(params.tol)) matched = false;
      shift = std::max(shift, difference);
    }
    if (!matched) continue;
    const size_t a = h;
    const size_t b = h + n;
    const Intron& exon_a = model.exons[a];
    const Intron& exon_b = model.exons[b];
    const int64_t allow5 = a == 0 ? params.end_slack : params.slack;
    const int64_t allow3 = b + 1 == model.exons.size() ? params.end_slack : params.slack;
    const bool fits_ends =
        model.plus ? (sat_sub(exon_a.first, allow5) <= five && five <= exon_a.second && exon_b.first <= three &&
                      three <= sat_add(exon_b.second, allow3))
                   : (exon_a.second <= five && five <= sat_add(exon_a.first, allow5) &&
                      sat_sub(exon_b.second, allow3) <= three && three <= exon_b.first);
    if (!fits_ends) continue;
    ClassFit fit;
    fit.model = it->model;
    fit.shift = static_cast<uint16_t>(std::min<uint64_t>(shift, 65535));
    place_ends(model, a, b, five, three, fit);
    add_fit(out, first_of_class, fit, true);
  }
}

void fit_unspliced(const FitIndex& index, const FitParams& params, const std::vector<CandidateModel>& models,
                   size_t key, int64_t five, int64_t three, std::vector<ClassFit>& out) {
  if (key >= index.exon_trees.size()) return;
  const int64_t low = std::min(five, three);
  const int64_t high = std::max(five, three);
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (high < kMin || low > kMax) return;
  const size_t first_of_class = out.size();
  const std::vector<ExonLabel>& labels = index.exon_labels[key];
  visit_overlaps(index.exon_trees[key], static_cast<int32_t>(std::max(low, kMin)),
                 static_cast<int32_t>(std::min(high, kMax)), [&](uint32_t payload) {
                   const ExonLabel& label = labels[payload];
                   const CandidateModel& model = models[label.model];
                   const Intron& exon = model.exons[label.exon];
                   const int64_t lo = std::min(exon.first, exon.second);
                   const int64_t hi = std::max(exon.first, exon.second);
                   const int64_t allow5 = label.exon == 0 ? params.end_slack : params.slack;
                   const int64_t allow3 = label.exon + 1 == model.exons.size() ? params.end_slack : params.slack;
                   const int64_t allow_low = model.plus ? allow5 : allow3;
                   const int64_t allow_high = model.plus ? allow3 : allow5;
                   if (low < sat_sub(lo, allow_low) || high > sat_add(hi, allow_high)) return;
                   ClassFit fit;
                   fit.model = label.model;
                   place_ends(model, label.exon, label.exon, five, three, fit);
                   add_fit(out, first_of_class, fit, false);
                 });
}

// The candidate of one transcript row, or nothing.
std::optional<CandidateModel> candidate_model(const PostDB& db, const PostTranscript& transcript,
                                              const EdgeEnds& edge_map, const IntMap<bool>& edge_plus,
                                              const AlternativeEndMap& ends, const FitParams& params) {
  auto strand = edge_plus.find(transcript.start_exon);
  if (strand == edge_plus.end()) return std::nullopt;
  std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, transcript, edge_map);
  // A chain of an odd count cannot be cut into exons.
  if (!chain || chain->empty() || chain->size() % 2 != 0) return std::nullopt;
  std::vector<int64_t>& positions = *chain;
  auto override_ends = db.split_records.find(transcript.transcript_id);
  if (override_ends != db.split_records.end() && positions.size() >= 2) {
    if (override_ends->second.start) positions.front() = *override_ends->second.start;
    if (override_ends->second.end) positions.back() = *override_ends->second.end;
  }
  CandidateModel model;
  model.plus = strand->second;
  model.transcript_id = transcript.transcript_id;
  model.gene_id = transcript.gene_id;
  model.use_alternative_ends = params.use_alternative_ends;
  for (size_t i = 0; i + 1 < positions.size(); i += 2) {
    model.exon_offsets.push_back(model.length);
    model.exons.emplace_back(positions[i], positions[i + 1]);
    model.length += exon_length(model.exons.back());
  }
  for (size_t k = 0; k + 1 < model.exons.size(); ++k)
    model.introns.emplace_back(model.exons[k].second, model.exons[k + 1].first);
  if (params.use_alternative_ends) set_alternative_ends(model, ends);
  return model;
}

}  // namespace

void set_alternative_ends(CandidateModel& model, const AlternativeEndMap& ends) {
  model.use_alternative_ends = true;
  auto alternative = ends.find(model.transcript_id);
  if (alternative == ends.end()) return;
  const Intron& first = model.exons.front();
  const Intron& last = model.exons.back();
  // A site taken from tampered reads may lie at the ends of the 64-bit range.
  if (alternative->second.use_tss) {
    const int64_t o = model.plus ? sat_sub(alternative->second.tss_site, first.first)
                                 : sat_sub(first.first, alternative->second.tss_site);
    if (o <= static_cast<int64_t>(abs_diff(first.second, first.first))) model.five_site = clamp32(o);
  }
  if (alternative->second.use_polya) {
    const int64_t o = model.plus ? sat_sub(last.second, alternative->second.polya_site)
                                 : sat_sub(alternative->second.polya_site, last.second);
    if (o <= static_cast<int64_t>(abs_diff(last.first, last.second))) model.three_site = clamp32(o);
  }
}

namespace {

struct ClassKey {
  uint32_t chromosome;
  uint32_t chain;
  int64_t start_bin;
  int64_t end_bin;
  uint8_t flags;  // plus, tail, cap
  bool operator==(const ClassKey&) const = default;
};
uint64_t hash_class_key(const ClassKey& key) {
  uint64_t h = hash_combine(key.chromosome, key.chain);
  h = hash_combine(h, static_cast<uint64_t>(key.start_bin));
  h = hash_combine(h, static_cast<uint64_t>(key.end_bin));
  return hash_combine(h, key.flags);
}

// Class index by key: open addressing over 32-bit class numbers, the keys
// kept once in a list beside them. Tens of millions of reads make millions
// of classes, where a node per class would cost several times more.
class ClassIndexTable {
 public:
  // The class of `key`, and whether it is new (numbered keys().size() − 1).
  std::pair<uint32_t, bool> find_or_add(const ClassKey& key) { return find_or_add(key, hash_class_key(key)); }
  // The same with the key's hash_class_key already computed.
  std::pair<uint32_t, bool> find_or_add(const ClassKey& key, uint64_t hash) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t k = slots_[slot];
      if (k == kEmpty) {
        slots_[slot] = static_cast<uint32_t>(keys_.size());
        keys_.push_back(key);
        return {slots_[slot], true};
      }
      if (keys_[k] == key) return {k, false};
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  void grow() {
    std::vector<uint32_t> slots(std::max<size_t>(64, 2 * slots_.size()), kEmpty);
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < keys_.size(); ++k) {
      size_t slot = hash_class_key(keys_[k]) & mask;
      while (slots[slot] != kEmpty) slot = (slot + 1) & mask;
      slots[slot] = k;
    }
    slots_ = std::move(slots);
  }

  std::vector<uint32_t> slots_;
  std::vector<ClassKey> keys_;
};

// Reads per block of the class pass: fixed, so the blocks never depend on
// the number of workers.
constexpr size_t kReadsPerBlock = 1 << 16;
// The class pass's shards: the top bits of a key's (mixed) hash pick its
// shard, and until the classes are numbered a read names its class by shard
// (high bits) and entry (low bits); 2^32 reads at most fill 64 × 2^26 entries.
constexpr size_t kClassShards = 64;
constexpr uint32_t kClassShardShift = 26;
size_t class_shard(uint64_t key_hash) { return static_cast<size_t>((key_hash * 0x9E3779B97F4A7C15ull) >> 58); }

// Classes per fitting task: fixed, so that the result never depends on the
// number of workers, and large enough that a task's fit list is one
// allocation rather than one per class.
constexpr size_t kClassesPerTask = 2048;

}  // namespace

Result<std::vector<uint32_t>> fit_offsets_from_counts(std::span<const uint32_t> counts, uint64_t limit) {
  std::vector<uint32_t> offsets;
  offsets.reserve(counts.size() + 1);
  offsets.push_back(0);
  uint64_t total = 0;
  for (uint32_t count : counts) {
    total += count;
    if (total > limit)
      return CoreError::make(ErrorKind::DatabaseIntegrity,
                             strfmt("the read classes have more than {} fits, beyond the 32-bit fit offsets", limit));
    offsets.push_back(static_cast<uint32_t>(total));
  }
  return offsets;
}

void fit_class_into(const FitIndex& index, const FitParams& params, const std::vector<CandidateModel>& models,
                    uint32_t chromosome, bool plus, std::span<const Intron> introns, int64_t five, int64_t three,
                    std::vector<ClassFit>& out) {
  const size_t key = key_of(chromosome, plus);
  if (introns.empty()) fit_unspliced(index, params, models, key, five, three, out);
  else fit_spliced(index, params, models, key, introns, five, three, out);
}

std::vector<ClassFit> fit_class(const ReadHypergraph& hypergraph, std::string_view chromosome, bool plus,
                                std::span<const Intron> introns, int64_t five, int64_t three) {
  std::vector<ClassFit> out;
  const std::optional<uint32_t> id = hypergraph.index.chromosome_id(chromosome);
  if (id) fit_class_into(hypergraph.index, hypergraph.params, hypergraph.models, *id, plus, introns, five, three, out);
  return out;
}

Result<ReadHypergraph> fit_read_classes(const PostDB& db, const ReadChains& chains, const AlternativeEndMap& ends,
                                        const FitParams& params) {
  const auto started = std::chrono::steady_clock::now();
  ReadHypergraph hypergraph;
  hypergraph.params = params;
  FitIndex& index = hypergraph.index;

  // 1-3: read counts, edge strands, candidate models.
  // Reads per transcript in a flat table: one probe per read of tens of millions.
  FlatTable<int64_t, uint32_t, std::equal_to<>> read_counts;
  for (const PostObservedRead& read : db.observed_reads) {
    const uint64_t hash = hash_mix(static_cast<uint64_t>(read.transcript_id));
    if (auto* found = read_counts.find(read.transcript_id, hash)) ++found->second;
    else read_counts.insert(read.transcript_id, 1, hash);
  }
  IntMap<bool> edge_plus;
  for (const PostEdge& edge : db.edges) edge_plus[edge.edge_id] = edge.strand == "+";
  const EdgeEnds edge_map = build_edge_map(db.edges);
  for (const PostTranscript& transcript : db.transcripts) {
    const auto* count = read_counts.find(transcript.transcript_id, hash_mix(static_cast<uint64_t>(transcript.transcript_id)));
    if (count == nullptr) continue;
    std::optional<CandidateModel> model = candidate_model(db, transcript, edge_map, edge_plus, ends, params);
    if (!model) continue;
    model->chromosome = intern_chromosome(index, transcript.chromosome);
    model->reads = count->second;
    hypergraph.models.push_back(std::move(*model));
  }

  const int64_t models_ms = milliseconds_since(started);
  // 4: the intron-start lists and exon trees per (chromosome, strand).
  const size_t model_keys = 2 * index.chromosomes.size();
  index.intron_starts.resize(model_keys);
  index.exon_labels.resize(model_keys);
  std::vector<std::vector<TreeInterval>> exon_intervals(model_keys);
  for (size_t m = 0; m < hypergraph.models.size(); ++m) {
    const CandidateModel& model = hypergraph.models[m];
    const size_t key = key_of(model.chromosome, model.plus);
    for (size_t k = 0; k < model.introns.size(); ++k)
      index.intron_starts[key].push_back(
          {model.introns[k].first, model.introns[k].second, static_cast<uint32_t>(m), static_cast<int32_t>(k)});
    for (size_t k = 0; k < model.exons.size(); ++k) {
      const Intron& exon = model.exons[k];
      const auto payload = static_cast<uint32_t>(index.exon_labels[key].size());
      index.exon_labels[key].push_back({static_cast<uint32_t>(m), static_cast<uint32_t>(k)});
      exon_intervals[key].push_back({clamp32(std::min(exon.first, exon.second)),
                                     clamp32(std::max(exon.first, exon.second)), payload});
    }
  }
  for (std::vector<IntronStart>& starts : index.intron_starts)
    std::sort(starts.begin(), starts.end(), [](const IntronStart& a, const IntronStart& b) {
      if (a.position != b.position) return a.position < b.position;
      if (a.model != b.model) return a.model < b.model;
      return a.intron < b.intron;
    });
  index.exon_trees.reserve(model_keys);
  for (std::vector<TreeInterval>& intervals : exon_intervals)
    index.exon_trees.push_back(build_interval_tree(std::move(intervals)));

  const int64_t index_ms = milliseconds_since(started);
  // 5-6: read classes. Read chromosomes map to the shared ids through their
  // text numbers, so each read costs one table read rather than a hash.
  // Chromosome ids continue in the order the reads first name them: each
  // block lists its texts in first-use order and the lists are interned in
  // block order.
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  const size_t n_reads = reads.size();
  const size_t n_blocks = (n_reads + kReadsPerBlock - 1) / kReadsPerBlock;
  constexpr uint32_t kUnnamed = UINT32_MAX - 1;  // a read without a chromosome text
  std::vector<std::vector<uint32_t>> block_texts(n_blocks);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    std::vector<uint8_t> seen(db.observed_texts.size() + 1, 0);
    for (size_t b = begin; b < end; ++b) {
      std::fill(seen.begin(), seen.end(), 0);
      const size_t last = std::min(n_reads, (b + 1) * kReadsPerBlock);
      for (size_t j = b * kReadsPerBlock; j < last; ++j) {
        const uint32_t text = reads[j].chromosome;
        const size_t slot = text == kNoText ? db.observed_texts.size() : text;
        if (seen[slot] != 0) continue;
        seen[slot] = 1;
        block_texts[b].push_back(text == kNoText ? kUnnamed : text);
      }
    }
  });
  std::vector<uint32_t> chromosome_of_text(db.observed_texts.size(), UINT32_MAX);
  uint32_t unnamed = UINT32_MAX;
  for (const std::vector<uint32_t>& texts : block_texts)
    for (const uint32_t text : texts) {
      if (text == kUnnamed) {
        if (unnamed == UINT32_MAX) unnamed = intern_chromosome(index, "");
      } else if (chromosome_of_text[text] == UINT32_MAX) {
        chromosome_of_text[text] = intern_chromosome(index, db.text(text));
      }
    }
  block_texts = {};

  // The classes, sharded by key: each shard takes the reads whose key hashes
  // to it, in read order, so an entry's first read is where a single pass
  // over the reads would first meet its key. Numbering the entries by their
  // first reads then gives the single pass's class numbers. The sums are of
  // integers (weights count whole reads), so their order does not matter.
  const auto key_of_read = [&](size_t j) {
    const PostObservedRead& read = reads[j];
    const uint32_t chromosome = read.chromosome == kNoText ? unnamed : chromosome_of_text[read.chromosome];
    const bool plus = db.text(read.strand) == "+";
    const uint32_t chain = j < chains.read_chain.size() ? chains.read_chain[j] : 0;
    const bool tail = read.polya_length().value_or(0) > 10 || read.polya_softclip().value_or(0) > 10;
    const bool cap = read.cap_signature().value_or(false);
    return ClassKey{chromosome, chain, floor_div(read.start_pos, params.end_bin),
                    floor_div(read.end_pos, params.end_bin),
                    static_cast<uint8_t>((plus ? 1 : 0) | (tail ? 2 : 0) | (cap ? 4 : 0))};
  };
  // Each block lists its reads by shard (with their keys' hashes), so a
  // shard reads only its own reads. The shard builds each key again rather
  // than keep 32 bytes per read between the two passes.
  struct ShardReads {
    std::vector<uint32_t> reads;
    std::vector<uint64_t> hashes;
  };
  std::vector<std::array<ShardReads, kClassShards>> by_shard(n_blocks);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b)
      for (size_t j = b * kReadsPerBlock; j < std::min(n_reads, (b + 1) * kReadsPerBlock); ++j) {
        const uint64_t hash = hash_class_key(key_of_read(j));
        ShardReads& list = by_shard[b][class_shard(hash)];
        list.reads.push_back(static_cast<uint32_t>(j));
        list.hashes.push_back(hash);
      }
  });
  const int64_t blocks_ms = milliseconds_since(started);
  struct Shard {
    ClassIndexTable ids;
    std::vector<ReadClass> classes;
    std::vector<uint32_t> first;   // the entry's first read
    std::vector<uint32_t> number;  // the entry's class number
  };
  std::vector<Shard> shards(kClassShards);
  hypergraph.class_of_read.resize(n_reads);
  global_pool().parallel_for(0, kClassShards, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards[s];
      for (size_t b = 0; b < n_blocks; ++b) {
        const ShardReads& list = by_shard[b][s];
        for (size_t i = 0; i < list.reads.size(); ++i) {
          const size_t j = list.reads[i];
          const ClassKey key = key_of_read(j);
          const auto [e, inserted] = shard.ids.find_or_add(key, list.hashes[i]);
          if (inserted) {
            ReadClass read_class;
            read_class.chromosome = key.chromosome;
            read_class.chain = key.chain;
            read_class.plus = (key.flags & 1) != 0;
            read_class.tail = (key.flags & 2) != 0;
            read_class.cap = (key.flags & 4) != 0;
            shard.classes.push_back(read_class);
            shard.first.push_back(static_cast<uint32_t>(j));
          }
          ReadClass& read_class = shard.classes[e];
          read_class.weight += 1.0;
          // held at the int64 bounds: the positions of a database are not checked
          read_class.five = sat_add(read_class.five, reads[j].start_pos);
          read_class.three = sat_add(read_class.three, reads[j].end_pos);
          hypergraph.class_of_read[j] = static_cast<uint32_t>(s << kClassShardShift) | e;  // shard and entry
        }
      }
      shard.ids = {};
      shard.number.assign(shard.classes.size(), 0);
    }
  });
  by_shard = {};
  const auto entry_of = [](uint32_t packed) { return packed & ((uint32_t{1} << kClassShardShift) - 1); };
  const auto is_first = [&](size_t j) {
    const uint32_t packed = hypergraph.class_of_read[j];
    return shards[packed >> kClassShardShift].first[entry_of(packed)] == j;
  };
  std::vector<uint64_t> new_before(n_blocks + 1, 0);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b)
      for (size_t j = b * kReadsPerBlock; j < std::min(n_reads, (b + 1) * kReadsPerBlock); ++j)
        new_before[b + 1] += is_first(j) ? 1 : 0;
  });
  for (size_t b = 0; b < n_blocks; ++b) new_before[b + 1] += new_before[b];
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      uint64_t next = new_before[b];
      for (size_t j = b * kReadsPerBlock; j < std::min(n_reads, (b + 1) * kReadsPerBlock); ++j) {
        if (!is_first(j)) continue;
        const uint32_t packed = hypergraph.class_of_read[j];
        shards[packed >> kClassShardShift].number[entry_of(packed)] = static_cast<uint32_t>(next++);
      }
    }
  });
  hypergraph.classes.resize(new_before[n_blocks]);
  global_pool().parallel_for(0, kClassShards, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards[s];
      for (size_t e = 0; e < shard.classes.size(); ++e) hypergraph.classes[shard.number[e]] = shard.classes[e];
      shard.classes = {};
      shard.first = {};
    }
  });
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t j = begin * kReadsPerBlock; j < std::min(n_reads, end * kReadsPerBlock); ++j) {
      uint32_t& packed = hypergraph.class_of_read[j];
      packed = shards[packed >> kClassShardShift].number[entry_of(packed)];
    }
  });
  shards = {};
  log_debug("[Post] Read hypergraph: models at {} ms, index at {} ms, block classes at {} ms, merged at {} ms",
            models_ms, index_ms, blocks_ms, milliseconds_since(started));
  for (ReadClass& read_class : hypergraph.classes) {
    read_class.five = mean_position(read_class.five, read_class.weight);
    read_class.three = mean_position(read_class.three, read_class.weight);
  }
  hypergraph.classes.shrink_to_fit();

  const int64_t classes_ms = milliseconds_since(started);
  const auto fitting = std::chrono::steady_clock::now();

  // 7: fits, one task per block of classes; each task writes its own slot
  // and the per-class counts of its classes.
  const size_t n_classes = hypergraph.classes.size();
  const size_t n_tasks = (n_classes + kClassesPerTask - 1) / kClassesPerTask;
  std::vector<std::vector<ClassFit>> task_fits(n_tasks);
  std::vector<uint32_t> counts(n_classes, 0);
  global_pool().parallel_for(0, n_tasks, 1, [&](size_t begin, size_t end) {
    for (size_t task = begin; task < end; ++task) {
      std::vector<ClassFit>& out = task_fits[task];
      const size_t last = std::min(n_classes, (task + 1) * kClassesPerTask);
      for (size_t k = task * kClassesPerTask; k < last; ++k) {
        const ReadClass& read_class = hypergraph.classes[k];
        const size_t before = out.size();
        fit_class_into(index, params, hypergraph.models, read_class.chromosome, read_class.plus,
                       chains.chain(read_class.chain), read_class.five, read_class.three, out);
        counts[k] = static_cast<uint32_t>(out.size() - before);
      }
    }
  });
  QV_ASSIGN_OR_RETURN(hypergraph.fit_offsets, fit_offsets_from_counts(counts));
  counts = {};
  hypergraph.fits.reserve(hypergraph.fit_offsets.back());
  for (std::vector<ClassFit>& fits : task_fits) {
    hypergraph.fits.insert(hypergraph.fits.end(), fits.begin(), fits.end());
    fits = {};
  }
  log_debug("[Post] Read hypergraph: {} candidate models and {} read classes in {} ms, {} fits in {} ms",
            hypergraph.models.size(), hypergraph.classes.size(), classes_ms, hypergraph.fits.size(),
            milliseconds_since(fitting));
  return hypergraph;
}

}  // namespace quilvane
