// The junction-group set, the site sequences and priors, and the grouping of
// contested sites after the collect pass.
#include "junctions/junction_groups.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "core/base_evidence.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/strfmt.h"
#include "io/genome_fasta.h"
#include "junctions/junction_groups_internal.h"

namespace quilvane {

namespace {

// Turns the introns counted in reads into groups of nearby, competing sites, each with spliced
// reference sequences and priors, and readies the pair-HMM parameters for scoring. The set is
// created first, and parameters given by the caller must be stored before the build, which
// otherwise trains its own. The build merges the counts, links close introns on each chromosome,
// keeps the contested sets and gathers them in one state object. It then publishes the results
// under their locks, trains if needed, and switches the shared mode last. The hashes at the top
// serve as map keys and as a sampling order that does not depend on arrival.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running hash as input so that calls can be chained. Zero bytes leave it unchanged, and
// the multiplication wraps modulo 2^64 by design of the hash.
uint64_t fnv1a(uint64_t h, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= kFnvPrime;
  }
  return h;
}

// Little-endian bytes, so the hash is the same on every machine.
uint64_t fnv1a_u64(uint64_t h, uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return fnv1a(h, bytes, 8);
}

// The length goes in ahead of the text so that neighbouring fields cannot run together: "ab", "c"
// and "a", "bc" feed different bytes.
uint64_t fnv1a_field(uint64_t h, std::string_view text) {
  h = fnv1a_u64(h, text.size());
  return fnv1a(h, text.data(), text.size());
}

}  // namespace

uint64_t intron_key_hash(const IntronKey& key) {
  uint64_t h = hash_combine(hash_mix(static_cast<uint64_t>(key.start)), key.chrom);
  return hash_combine(h, static_cast<uint64_t>(key.end));
}

size_t DecisionKeyHash::operator()(const DecisionKey& key) const {
  uint64_t h = hash_combine(hash_mix(key.read_key), static_cast<uint64_t>(key.start));
  return static_cast<size_t>(hash_combine(h, static_cast<uint64_t>(key.end)));
}

size_t SitePairHash::operator()(const IntronSite& site) const {
  return static_cast<size_t>(hash_combine(hash_mix(static_cast<uint64_t>(site.first)),
                                          static_cast<uint64_t>(site.second)));
}

// The dataset is part of the key, so the same read name in two datasets is hashed from different
// input.
uint64_t junction_read_key(std::string_view dataset, std::string_view read_name) {
  return hash_mix(fnv1a_field(fnv1a_field(kFnvOffset, dataset), read_name));
}

// Needs no length prefix, because the start always takes the last eight bytes and the name is
// whatever precedes them.
uint64_t junction_sample_hash(std::string_view read_name, int64_t intron_start) {
  return hash_mix(fnv1a_u64(fnv1a(kFnvOffset, read_name.data(), read_name.size()),
                            static_cast<uint64_t>(intron_start)));
}

bool operator<(const TrainingPair& a, const TrainingPair& b) {
  // The two sequences break ties between equal hashes, so only pairs identical in all three fields
  // compare as equal and sorting gives the same sequence of pairs whatever order they came in.
  return std::tie(a.sample_hash, a.read, a.reference) < std::tie(b.sample_hash, b.read, b.reference);
}

std::shared_ptr<JunctionGroupSet> make_junction_group_set(int64_t window, uint32_t min_support,
                                                          const std::vector<AnnotatedIntronSite>& annotated_introns,
                                                          bool trace) {
  auto set = std::make_shared<JunctionGroupSet>();
  set->window = window;
  set->min_support = min_support;
  set->trace = trace;
  // Filed under the chromosome name; build_junction_groups translates names to ids through
  // chrom_ids.
  for (const AnnotatedIntronSite& intron : annotated_introns)
    set->annotated_introns[intron.chromosome].insert({intron.start, intron.end});
  return set;
}

void set_hmm_params(JunctionGroupSet& set, const HmmParams& params) {
  std::unique_lock lock(set.params_lock);
  set.params = params;
  // Makes build_junction_groups skip training, so this call has to come before it to have that
  // effect.
  set.params_given = true;
}

// ---------------------------------------------------------------------------
// Site sequences and priors

Result<std::string> fetch_site_flanks(IndexedFasta& genome, std::string_view chromosome, int64_t lo, int64_t hi,
                                      int64_t start, int64_t end) {
  // Skips the bases of the intron and joins what lies on either side. Ranges are half-open and
  // zero-based while intron positions are one-based and inclusive: for an intron 101 to 200 the
  // left part stops before offset 100 and the right part begins at offset 200.
  QV_ASSIGN_OR_RETURN(std::string spliced, fetch_reference_region(genome, chromosome, lo, start - 1));
  QV_ASSIGN_OR_RETURN(std::string after, fetch_reference_region(genome, chromosome, end, hi));
  spliced += after;
  return spliced;
}

double splice_motif_prior(std::string_view donor, std::string_view acceptor, bool annotated) {
  auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  };
  // A genome base that is no evidence (N, an ambiguity code) fits any letter
  // of a motif: it cannot tell against the site, so the best motif it may
  // hold gives the prior.
  auto fits = [](std::string_view pair, std::string_view motif) {
    for (size_t k = 0; k < 2; ++k)
      if (pair[k] != motif[k] && is_evidence_base(pair[k])) return false;
    return true;
  };
  // The floor for a site that fits no motif. It also covers donors or acceptors that are not two
  // letters long, such as the empty string site_prior passes after a failed fetch.
  double prior = 0.002;
  if (donor.size() == 2 && acceptor.size() == 2) {
    const std::string d = upper(donor);
    const std::string a = upper(acceptor);
    // Tried from the highest prior down, so an uncertain base gets the best reading: donor "GN"
    // with acceptor "AG" fits GT first and yields 1.0, not the 0.1 of GC.
    if (fits(d, "GT") && fits(a, "AG")) prior = 1.0;
    else if (fits(d, "GC") && fits(a, "AG")) prior = 0.1;
    else if (fits(d, "AT") && fits(a, "AC")) prior = 0.02;
  }
  // The result is a weight and not a probability: an annotated GT-AG site gets 5.0, and an
  // annotated AT-AC site about 0.1, level with an unannotated GC-AG one.
  return annotated ? prior * 5.0 : prior;
}

// Reverses first, then complements each letter, so "CT" becomes "AG". Letters other than A, C, G
// and T are only uppercased, so an N stays an N and can still fit a motif.
std::string reverse_complement_upper(std::string_view bases) {
  std::string out(bases.rbegin(), bases.rend());
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      default: break;
    }
  }
  return out;
}

double site_prior(IndexedFasta& genome, std::string_view chromosome, int64_t start, int64_t end, bool annotated) {
  auto fetch = [&](int64_t from, int64_t to) {
    Result<std::string> bases = fetch_reference_region(genome, chromosome, from, to);
    // A failed fetch becomes an empty string, which leads to the floor prior instead of an error.
    return bases.ok() ? std::move(bases).value() : std::string();
  };
  // For an intron 101 to 200 this reads offsets 100 and 101, its first two bases, and the next
  // line reads 198 and 199, its last two.
  const std::string donor = fetch(start - 1, start + 1);
  const std::string acceptor = fetch(end - 2, end);
  // The strand is not known here, so both readings are tried and the better one counts. On the
  // reverse strand the donor sits at the right end: bases "CT" and "AC" score 0.002 as they stand,
  // but turn into "GT" and "AG" and score 1.0.
  return std::max(splice_motif_prior(donor, acceptor, annotated),
                  splice_motif_prior(reverse_complement_upper(acceptor), reverse_complement_upper(donor), annotated));
}

// ---------------------------------------------------------------------------
// Grouping

namespace {

// Disjoint sets over list positions; a find points every visited position
// straight at the representative.
struct DisjointSets {
  // An entry that points to itself marks a representative; at the start each position is its own
  // set.
  std::vector<size_t> parent;
  explicit DisjointSets(size_t size) : parent(size) { std::iota(parent.begin(), parent.end(), size_t{0}); }
  size_t find(size_t at) {
    size_t root = at;
    while (parent[root] != root) root = parent[root];
    // The second pass reads the old parent before overwriting it, as the rest of the path is
    // reachable only through it. A chain 0 to 1 to 2 ends with 0 and 1 both pointing at 2.
    while (parent[at] != root) {
      const size_t next = parent[at];
      parent[at] = root;
      at = next;
    }
    return root;
  }
};

// Collects results across all chromosomes. A group's number is its position in `groups`, so groups
// may only be appended once site_index refers to them.
struct GroupingState {
  std::vector<JunctionGroup> groups;
  // Chromosome id to intron start to a list of (intron end, group number).
  std::unordered_map<uint32_t, std::map<int64_t, std::vector<std::pair<int64_t, uint32_t>>>> site_index;
  uint64_t dropped_sets = 0;
  std::optional<std::string> first_error;
};

// Builds the group of one linked set when it is contested.
void group_linked_set(const JunctionGroupSet& set, IndexedFasta& genome, const std::string& chromosome,
                      uint32_t chrom, std::vector<const IntronSupport*> members, GroupingState& state) {
  size_t supported = 0;
  uint32_t total = 0;  // unsigned 32-bit sum, as the counts are kept
  uint32_t best = 0, second = 0;
  for (const IntronSupport* member : members) {
    // Members below min_support still count towards the total, and so raise the bar for the share
    // test below.
    total += member->reads;
    if (member->reads < set.min_support) continue;
    ++supported;
    // A tie with the best falls through to the other branch, so two members with 10 reads each
    // give a second of 10.
    if (member->reads > best) {
      second = best;
      best = member->reads;
    } else if (member->reads > second) {
      second = member->reads;
    }
  }
  if (supported < 2) return;
  // The runner-up must hold at least 5% of all reads in the set: 95 and 5 reads are contested, 96
  // and 4 are not.
  if (0.05 * static_cast<double>(total) > static_cast<double>(second)) return;

  // Ranks by reads, then annotation, then position. Since equal counts are common, the later keys
  // make the cut below repeatable.
  std::sort(members.begin(), members.end(), [](const IntronSupport* a, const IntronSupport* b) {
    if (a->reads != b->reads) return a->reads > b->reads;
    if (a->annotated != b->annotated) return a->annotated;
    if (a->start != b->start) return a->start < b->start;
    return a->end < b->end;
  });
  if (members.size() > kMaxGroupSites) members.resize(kMaxGroupSites);
  // Back to genome order after the cut. The per-site lists of the group all follow this order.
  std::sort(members.begin(), members.end(), [](const IntronSupport* a, const IntronSupport* b) {
    return std::tie(a->start, a->end) < std::tie(b->start, b->end);
  });

  JunctionGroup group;
  group.chrom = chrom;
  // The window spans the kept members only. The first start is already the lowest, but the highest
  // end may belong to any member, hence the scan.
  int64_t lowest = members.front()->start, highest = members.front()->end;
  for (const IntronSupport* member : members) {
    lowest = std::min(lowest, member->start);
    highest = std::max(highest, member->end);
  }
  // Leaves 20 bases on each side. With a lowest start of 101 and a highest end of 200, the window
  // is offsets 80 to 220, and the intron itself begins at offset 100.
  group.win_lo = lowest - 21;
  group.win_hi = highest + 20;
  for (const IntronSupport* member : members) {
    Result<std::string> spliced =
        fetch_site_flanks(genome, chromosome, group.win_lo, group.win_hi, member->start, member->end);
    // One unreadable sequence drops the whole set. Nothing has been added to the groups or the
    // site index by then, so no entry is left pointing to a missing group. Only the first error
    // text is kept for the warning.
    if (!spliced.ok()) {
      ++state.dropped_sets;
      if (!state.first_error) state.first_error = format_core_error(spliced.error());
      return;
    }
    group.sites.emplace_back(member->start, member->end);
    group.seqs.push_back(std::move(spliced).value());
  }
  // The number the group will get from the push at the end, which must therefore happen in this
  // same call.
  const auto index = static_cast<uint32_t>(state.groups.size());
  for (size_t k = 0; k < members.size(); ++k) {
    group.priors.push_back(site_prior(genome, chromosome, members[k]->start, members[k]->end, members[k]->annotated));
    group.annotated.push_back(members[k]->annotated ? 1 : 0);
    state.site_index[chrom][members[k]->start].emplace_back(members[k]->end, index);
    group.runs.push_back(run_indices(group.seqs[k]));
  }
  state.groups.push_back(std::move(group));
}

void group_chromosome(const JunctionGroupSet& set, IndexedFasta& genome, const std::string& chromosome,
                      uint32_t chrom, std::vector<IntronSupport>& introns, GroupingState& state) {
  // The introns come from an unordered map, so this sort is what fixes the representatives and the
  // group numbers. Both linking loops below also rely on ascending starts.
  std::sort(introns.begin(), introns.end(), [](const IntronSupport& a, const IntronSupport& b) {
    return std::tie(a.start, a.end, a.reads, a.annotated) < std::tie(b.start, b.end, b.reads, b.annotated);
  });
  const size_t count = introns.size();
  DisjointSets sets(count);
  int64_t lowest_end = std::numeric_limits<int64_t>::max(), highest_end = std::numeric_limits<int64_t>::min();
  for (const IntronSupport& intron : introns) {
    lowest_end = std::min(lowest_end, intron.end);
    highest_end = std::max(highest_end, intron.end);
  }
  // A window wider than the spread of the ends links every pair whose starts
  // lie within it, so linking each intron to the next gives the same sets
  // without looking at every pair.
  const bool ends_all_near =
      count > 0 && set.window >= 0 && abs_diff(highest_end, lowest_end) <= static_cast<uint64_t>(set.window);
  // Links neighbours only, which takes one pass instead of a nested loop. With a window of 10 and
  // starts 100, 108 and 116, all three form one set although the outer two are 16 apart.
  for (size_t i = 0; ends_all_near && i + 1 < count; ++i) {
    // Not a break: a wide gap separates two sets, but later neighbours may still be close.
    if (abs_diff(introns[i + 1].start, introns[i].start) > static_cast<uint64_t>(set.window)) continue;
    const size_t root_i = sets.find(i);
    const size_t root_j = sets.find(i + 1);
    if (root_i != root_j) sets.parent[root_i] = root_j;
  }
  for (size_t i = 0; !ends_all_near && i < count; ++i) {
    for (size_t j = i + 1; j < count; ++j) {
      // Starts ascend, so no later intron can come back within the window.
      if (introns[j].start - introns[i].start > set.window) break;
      const int64_t end_gap = introns[j].end - introns[i].end;
      // Ends are not sorted, so the search goes on. With a window of 10, intron (100, 500) skips
      // (105, 900) but still links to (108, 503).
      if ((end_gap < 0 ? -end_gap : end_gap) > set.window) continue;
      const size_t root_i = sets.find(i);
      const size_t root_j = sets.find(j);
      if (root_i != root_j) sets.parent[root_i] = root_j;
    }
  }
  // Sets in ascending position of their representative, members ascending.
  std::vector<std::vector<const IntronSupport*>> by_root(count);
  // The lists hold pointers into `introns`, which must not be reordered or resized until the
  // groups are built.
  for (size_t i = 0; i < count; ++i) by_root[sets.find(i)].push_back(&introns[i]);
  for (size_t root = 0; root < count; ++root)
    if (!by_root[root].empty()) group_linked_set(set, genome, chromosome, chrom, std::move(by_root[root]), state);
}

}  // namespace

// Meant to run once, after collecting: it empties the count shards and the training pairs.
// Grouping runs on the calling thread, and the pool is used for training only.
void build_junction_groups(JunctionGroupSet& set, IndexedFasta& genome, WorkerPool& pool) {
  // 1. Merge the count shards.
  std::unordered_map<IntronKey, uint32_t, IntronKeyHash> merged;
  for (JunctionGroupSet::CountShard& shard : set.intron_counts) {
    std::unordered_map<IntronKey, uint32_t, IntronKeyHash> taken;
    {
      std::lock_guard lock(shard.mutex);
      // Swapping keeps the lock short; the merge then works on a private map.
      taken.swap(shard.counts);
    }
    // Keeps the count already present for a repeated key and does not add to it, so it relies on
    // each intron being counted in a single shard.
    merged.insert(taken.begin(), taken.end());
  }
  const size_t distinct_introns = merged.size();

  // 2. Chromosome names by id.
  TextMap<uint32_t> chrom_ids;
  {
    std::shared_lock lock(set.chrom_ids_lock);
    chrom_ids = set.chrom_ids;
  }
  // Turns the name-to-id map around. Ids are expected to run from 0 without gaps; one beyond the
  // range gets no name, and its introns are passed over below.
  std::vector<std::string> names(chrom_ids.size());
  for (const auto& [name, id] : chrom_ids)
    if (id < names.size()) names[id] = name;

  // 3. Read introns with enough reads, or annotated.
  std::unordered_map<uint32_t, std::vector<IntronSupport>> per_chrom;
  auto is_annotated = [&set](std::string_view chromosome, int64_t start, int64_t end) {
    auto found = set.annotated_introns.find(chromosome);
    return found != set.annotated_introns.end() && found->second.count({start, end}) > 0;
  };
  for (const auto& [key, reads] : merged) {
    if (key.chrom >= names.size()) continue;  // the hook names every chromosome before counting
    const bool annotated = is_annotated(names[key.chrom], key.start, key.end);
    // Annotated introns stay in with any read count. They can join a set and add to its total, but
    // do not count as supported below min_support.
    if (reads < set.min_support && !annotated) continue;
    per_chrom[key.chrom].push_back({key.start, key.end, reads, annotated});
  }

  // 4. Annotated introns no read showed join chromosomes that kept some.
  for (const auto& [chromosome, sites] : set.annotated_introns) {
    auto id = chrom_ids.find(chromosome);
    if (id == chrom_ids.end()) continue;
    auto list = per_chrom.find(id->second);
    // Without a kept intron from reads a chromosome could never reach two supported sites through
    // annotation alone, so no list is created for it.
    if (list == per_chrom.end()) continue;
    for (const IntronSite& site : sites)
      if (!merged.contains(IntronKey{site.first, id->second, site.second}))
        list->second.push_back({site.first, site.second, 0, true});
  }

  // 5-7. Chromosomes by name, bytewise; groups numbered in that order.
  std::vector<uint32_t> chromosomes;
  for (const auto& entry : per_chrom) chromosomes.push_back(entry.first);
  // Sorting by name makes group numbers independent of how ids were handed out and of the map's
  // iteration order.
  std::sort(chromosomes.begin(), chromosomes.end(), [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  GroupingState state;
  for (uint32_t chrom : chromosomes) group_chromosome(set, genome, names[chrom], chrom, per_chrom[chrom], state);

  // 8. Every site boundary per chromosome, sorted and distinct.
  std::unordered_map<uint32_t, std::vector<int64_t>> positions;
  for (const auto& [chrom, starts] : state.site_index) {
    std::vector<int64_t>& list = positions[chrom];
    for (const auto& [start, ends] : starts) {
      // Sites (100, 500), (100, 520) and (110, 500) give 100, 110, 500, 520.
      list.push_back(start);
      for (const auto& entry : ends) list.push_back(entry.first);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  // 9. Publish before the phase changes.
  const size_t group_count = state.groups.size();
  {
    // Each structure has its own lock, and no two are held together. The index can be moved only
    // now, after the positions were derived from it.
    std::unique_lock lock(set.site_positions_lock);
    set.site_positions = std::move(positions);
  }
  {
    std::unique_lock lock(set.site_index_lock);
    set.site_index = std::move(state.site_index);
  }
  {
    std::unique_lock lock(set.groups_lock);
    set.groups = std::move(state.groups);
  }

  const uint64_t skipped_pairs = set.training_pairs_skipped.load();
  if (state.dropped_sets > 0 || skipped_pairs > 0) {
    // An error from grouping takes precedence; otherwise the first one noted during collecting
    // explains the skipped reads.
    std::optional<std::string> error = state.first_error;
    if (!error) {
      std::lock_guard lock(set.fetch_error_lock);
      error = set.first_fetch_error;
    }
    eprintln("[Quilvane] Junction groups: warning: {} contested site sets dropped and {} training reads skipped, "
             "the genome could not be read: {}",
             state.dropped_sets, skipped_pairs, error ? *error : std::string());
  }

  // 10. Training on the sampled pairs in sample-hash order.
  std::vector<TrainingPair> heap;
  {
    std::lock_guard lock(set.training_pairs_lock);
    heap.swap(set.training_pairs);
  }
  // Pairs arrive in no fixed order, so sorting gives training the same input each time.
  std::sort(heap.begin(), heap.end());
  std::vector<HmmPair> pairs;
  pairs.reserve(heap.size());
  for (TrainingPair& pair : heap) pairs.push_back({std::move(pair.read), std::move(pair.reference)});
  heap.clear();
  heap.shrink_to_fit();
  uint64_t contributing_pairs = 0;
  if (!set.params_given) {
    // Without a result the parameters keep their present values and training_pair_count is not
    // set, which the summary below reads as "default".
    if (std::optional<HmmParams> trained = train_pair_hmm(pairs, pool, &contributing_pairs)) {
      std::unique_lock lock(set.params_lock);
      set.params = *trained;
      set.training_pair_count = pairs.size();
    }
  }

  // 11. Score phase and the summary line.
  set.mode.store(kJunctionScore, std::memory_order_release);
  std::string source;
  HmmParams params;
  {
    std::shared_lock lock(set.params_lock);
    params = set.params;
    // The pairs that count are those the training could align (a finite
    // likelihood), which may be fewer than the pairs taken.
    const std::string taken = std::to_string(pairs.size());
    // Given parameters come first, as no training ran. If 48 of 50 pairs could be aligned, the
    // text reads "from 48 of 50 reads"; having enough pairs but no trained result is told apart
    // from having too few.
    if (set.params_given) source = "given";
    else if (set.training_pair_count > 0 && contributing_pairs == pairs.size())
      source = "from " + taken + " reads at annotated introns";
    else if (set.training_pair_count > 0)
      source = "from " + std::to_string(contributing_pairs) + " of " + taken + " reads at annotated introns";
    else if (pairs.size() >= kMinTrainingPairs)
      source = "default (none of " + taken + " reads at annotated introns contributes)";
    else
      source = "default (" + taken + " reads at annotated introns, " + std::to_string(kMinTrainingPairs) + " needed)";
  }
  using junction_detail::fixed_decimals;
  // Prints the copy taken under the lock, so the lock is not held while writing.
  eprintln("[Quilvane] Junction groups: {} contested of {} distinct introns; pair-HMM {}: mismatch {}, "
           "insertion/deletion opening {}/{} (no run) to {}/{} (runs of 6+)",
           group_count, distinct_introns, source, fixed_decimals(params.mismatch, 3),
           fixed_decimals(params.open_ins[0], 3), fixed_decimals(params.open_del[0], 3),
           fixed_decimals(params.open_ins[5], 3), fixed_decimals(params.open_del[5], 3));
}

}  // namespace quilvane
