// The per-read hook of the three passes: counting and training-pair sampling,
// scoring near groups, and moving decided introns.
#include <algorithm>
#include <array>
#include <cmath>

#include "core/core_error.h"
#include "core/intron_list.h"
#include "core/saturating.h"
#include "core/text_io.h"
#include "io/genome_fasta.h"
#include "junctions/junction_groups.h"

namespace quilvane {

namespace {

// BAM CIGAR operation codes.
constexpr uint32_t kOpMatch = 0, kOpIns = 1, kOpDel = 2, kOpSkip = 3, kOpSoftClip = 4, kOpEqual = 7, kOpDiff = 8;

// A CIGAR entry keeps the operation in its low 4 bits and the length in the upper 28: 0x643 is
// operation 3 with length 100, a skip of 100 bases.
inline uint32_t op_code(uint32_t entry) { return entry & 0xfu; }
inline int64_t op_length(uint32_t entry) { return static_cast<int64_t>(entry >> 4); }
inline bool is_aligned_block(uint32_t op) { return op == kOpMatch || op == kOpEqual || op == kOpDiff; }
inline bool consumes_reference(uint32_t op) { return is_aligned_block(op) || op == kOpDel || op == kOpSkip; }

// The 0-based position after the last reference base, which equals the 1-based position of that
// last base: `pos0` 9 with 50 matches gives 59.
int64_t reference_end(const JunctionRead& read) {
  int64_t end = read.pos0;
  for (uint32_t entry : read.cigar)
    if (consumes_reference(op_code(entry))) end += op_length(entry);
  return end;
}

// Decodes the half-open range [from, to). BAM packs two bases per byte with the first in the high
// half, so an even index shifts by 4 and an odd one by 0. The caller checks the range against the
// read length.
std::string decode_bases(const JunctionRead& read, int64_t from, int64_t to) {
  static constexpr char kLetters[] = "=ACMGRSVTWYHKDBN";
  std::string out;
  out.reserve(static_cast<size_t>(to - from));
  for (int64_t index = from; index < to; ++index)
    out.push_back(kLetters[(read.packed_bases[index >> 1] >> ((~index & 1) << 2)) & 0xf]);
  return out;
}

// Known names need only the shared lock. Ids count up from 0 in order of first sight, so they can
// differ between runs when threads race.
uint32_t chromosome_id(JunctionGroupSet& set, std::string_view chromosome) {
  {
    std::shared_lock lock(set.chrom_ids_lock);
    auto found = set.chrom_ids.find(chromosome);
    if (found != set.chrom_ids.end()) return found->second;
  }
  std::unique_lock lock(set.chrom_ids_lock);
  // Looked up again because another thread may have added the name between the two locks; a second
  // id would split the chromosome's data.
  auto found = set.chrom_ids.find(chromosome);
  if (found != set.chrom_ids.end()) return found->second;
  const auto id = static_cast<uint32_t>(set.chrom_ids.size());
  set.chrom_ids.emplace(std::string(chromosome), id);
  return id;
}

bool is_annotated(const JunctionGroupSet& set, std::string_view chromosome, int64_t start, int64_t end) {
  auto found = set.annotated_introns.find(chromosome);
  return found != set.annotated_introns.end() && found->second.count({start, end}) > 0;
}

// First pass: counts each read intron and keeps a bounded sample of read and reference pairs
// around annotated introns as training data.
void collect_introns(JunctionGroupSet& set, const JunctionRead& read, std::string_view chromosome, uint32_t chrom,
                     IndexedFasta& genome, std::span<const int64_t> introns) {
  for (size_t i = 0; 2 * i + 1 < introns.size(); ++i) {
    const int64_t start = introns[2 * i];
    const int64_t end = introns[2 * i + 1];
    const IntronKey key{start, chrom, end};
    const uint64_t hash = intron_key_hash(key);
    {
      JunctionGroupSet::CountShard& shard = set.intron_counts[hash % kJunctionShards];
      std::lock_guard lock(shard.mutex);
      ++shard.counts[key];
    }

    // The choice depends on the read name and intron start alone, so the same introns are sampled
    // whatever the thread order.
    const uint64_t sample = junction_sample_hash(read.name, start);
    if (sample % kTrainingSampleEvery != 0 || !is_annotated(set, chromosome, start, end)) continue;
    {
      std::lock_guard lock(set.training_pairs_lock);
      // Once the heap is full, a hash not below the one at its front would be removed again, so
      // decoding and the genome fetch are spared. The lock is released before that slow work,
      // which is why the size is checked again after the push.
      if (set.training_pairs.size() >= kMaxTrainingPairs && sample >= set.training_pairs.front().sample_hash)
        continue;
    }
    // The window is 0-based and half-open while introns are 1-based and inclusive, so it takes 20
    // bases on each side: intron 101-200 gives 80 to 220, that is bases 81-100 and 201-220.
    std::optional<std::string> read_part = read_bases_around_intron(read, introns, i, start - 21, end + 20);
    if (!read_part) continue;
    Result<std::string> reference = fetch_site_flanks(genome, chromosome, start - 21, end + 20, start, end);
    // A failed fetch costs only this pair. Failures are counted, but only the first message is
    // kept.
    if (!reference.ok()) {
      set.training_pairs_skipped.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(set.fetch_error_lock);
      if (!set.first_fetch_error) set.first_fetch_error = format_core_error(reference.error());
      continue;
    }
    std::lock_guard lock(set.training_pairs_lock);
    set.training_pairs.push_back({std::move(*read_part), sample, std::move(reference).value()});
    std::push_heap(set.training_pairs.begin(), set.training_pairs.end());
    // Removing the front each time leaves the smallest hashes seen so far, a sample that does not
    // favour early reads.
    if (set.training_pairs.size() > kMaxTrainingPairs) {
      std::pop_heap(set.training_pairs.begin(), set.training_pairs.end());
      set.training_pairs.pop_back();
    }
  }
}

// The group a read intron belongs to: the first site, by start and then in
// stored order, within `window` of both its ends.
std::optional<uint32_t> find_group(const JunctionGroupSet& set, uint32_t chrom, int64_t start, int64_t end) {
  const int64_t window = set.window;
  // A negative window matches nothing, so no group is found.
  if (window < 0) return std::nullopt;
  std::shared_lock lock(set.site_index_lock);
  auto sites = set.site_index.find(chrom);
  if (sites == set.site_index.end()) return std::nullopt;
  // `junction_hmm_window` may be as wide as an int64 holds.
  for (auto it = sites->second.lower_bound(sat_sub(start, window));
       it != sites->second.end() && it->first <= sat_add(start, window);
       ++it) {
    for (const auto& [site_end, group] : it->second) {
      const int64_t gap = site_end - end;
      // With window 10, intron 100-200 matches site 105-195, but not 105-215, whose end is 15
      // away.
      if ((gap < 0 ? -gap : gap) <= window) return group;
    }
  }
  return std::nullopt;
}


// The read part's log-likelihood under each candidate site of the group.
std::vector<float> score_part(std::string_view part, const JunctionGroup& group, const HmmParams& params,
                              std::optional<HmmLogTable>& table) {
  // Sequences and runs are used in pairs, so only indices present in both are scored.
  const size_t candidates = std::min(group.seqs.size(), group.runs.size());
  std::vector<float> out;
  out.reserve(candidates);
  std::array<std::string_view, kMaxGroupSites> seqs;
  std::array<std::span<const uint8_t>, kMaxGroupSites> runs;
  std::array<double, kMaxGroupSites> lls;
  // All candidates of the group at once; more than a group can hold (never
  // built) a group's worth at a time.
  for (size_t first = 0; first < candidates; first += kMaxGroupSites) {
    const size_t count = std::min(candidates - first, kMaxGroupSites);
    for (size_t k = 0; k < count; ++k) {
      seqs[k] = group.seqs[first + k];
      runs[k] = group.runs[first + k];
    }
    banded_forward_scores(part, std::span(seqs.data(), count), std::span(runs.data(), count), params,
                          std::span(lls.data(), count));
    for (size_t k = 0; k < count; ++k) {
      // An empty part or candidate takes its score from `pair_hmm_forward` instead. The log table
      // it needs is built on first use and then shared by the read's other introns.
      if (part.empty() || seqs[k].empty()) {
        if (!table) table = hmm_log_table(params);
        lls[k] = pair_hmm_forward(part, seqs[k], *table, runs[k]).log_likelihood;
      }
      // Narrowed to float for storage; the weight fit widens the values to double again.
      out.push_back(static_cast<float>(lls[k]));
    }
  }
  return out;
}

// Second pass: scores the read's bases against the candidate sites of the group near each intron
// and stores one row per intron for the later fit. Introns without a group, or whose window the
// read does not fully cover, leave no row and so get no decision.
void score_introns(JunctionGroupSet& set, const JunctionRead& read, std::string_view dataset, uint32_t chrom,
                   std::span<const int64_t> introns) {
  HmmParams params;
  {
    std::shared_lock lock(set.params_lock);
    params = set.params;
  }
  std::optional<HmmLogTable> table;  // only for the rare empty sequence
  const uint64_t key = junction_read_key(dataset, read.name);
  for (size_t i = 0; 2 * i + 1 < introns.size(); ++i) {
    const int64_t start = introns[2 * i];
    const int64_t end = introns[2 * i + 1];
    const std::optional<uint32_t> group_index = find_group(set, chrom, start, end);
    if (!group_index) continue;
    ReadScore score;
    std::optional<std::string> part;
    {
      std::shared_lock lock(set.groups_lock);
      if (*group_index >= set.groups.size()) continue;
      const JunctionGroup& group = set.groups[*group_index];
      // The group's window is used, not the intron's own, so all rows of a group cover the same
      // reference stretch and their scores can be compared.
      part = read_bases_around_intron(read, introns, i, group.win_lo, group.win_hi);
      if (!part) continue;
      // Marks the site the read is already aligned to, which the fit favours when it decides.
      // Without an exact match `own` is not set here, and the read counts as aligned elsewhere.
      for (size_t k = 0; k < group.sites.size(); ++k) {
        if (group.sites[k] == IntronSite{start, end}) {
          score.own = true;
          score.own_index = static_cast<uint8_t>(k);
          break;
        }
      }
    }
    // The stored scores of equal read parts are looked up and added with no
    // other lock held; the group list, published before this pass, does not
    // change while it runs.
    JunctionGroupSet::PartShard& remembered = set.part_scores[*group_index % kJunctionShards];
    // The group index belongs to the key because equal bases score differently against another
    // group's candidates.
    JunctionGroupSet::PartKey part_key{*group_index, std::move(*part)};
    bool known = false;
    {
      std::lock_guard part_lock(remembered.mutex);
      auto found = remembered.lls.find(part_key);
      if (found != remembered.lls.end()) {
        score.lls = found->second;
        known = true;
      }
    }
    // Two threads may miss the same part and both score it. The results are equal, `emplace` keeps
    // the first, and only that insertion is counted.
    if (!known) {
      {
        std::shared_lock lock(set.groups_lock);
        score.lls = score_part(part_key.bases, set.groups[*group_index], params, table);
      }
      // Checked without a lock, so threads running together can pass the limit by a few entries.
      if (set.parts_remembered.load(std::memory_order_relaxed) < kMaxRememberedParts) {
        std::lock_guard part_lock(remembered.mutex);
        if (remembered.lls.emplace(std::move(part_key), score.lls).second)
          set.parts_remembered.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Names are needed only for the trace table, so they are not stored otherwise.
    if (set.trace) score.name = utf8_lossy(read.name);
    score.key = key;
    score.start = start;
    score.end = end;
    score.group = *group_index;
    {
      // Sharded by group, so threads working on different groups seldom wait for each other.
      JunctionGroupSet::ScoreShard& shard = set.read_scores[*group_index % kJunctionShards];
      std::lock_guard lock(shard.mutex);
      shard.scores.push_back(std::move(score));
    }
    set.introns_scored.fetch_add(1, std::memory_order_relaxed);
  }
}

// Introns in order, every exon around them holding an aligned base.
bool introns_fit_alignment(const JunctionRead& read, std::span<const int64_t> introns) {
  // `pos0 + 1` and `reference_end` are the first and last covered base, both 1-based like the
  // introns.
  return introns_keep_exons(introns, read.pos0 + 1, reference_end(read));
}

}  // namespace

// Cuts out the read bases aligned to the reference window [lo, hi) around intron `index`. Example:
// `pos0` 50 with CIGAR 50M100N50M and window 80 to 220 starts at read base 30; the second block
// begins at reference 200 and read base 50, so the end is 70 and 40 bases are returned.
std::optional<std::string> read_bases_around_intron(const JunctionRead& read, std::span<const int64_t> introns,
                                                    size_t index, int64_t lo, int64_t hi) {
  if (lo < read.pos0 || hi > reference_end(read)) return std::nullopt;
  // Another intron reaching into the window would add a second gap, so the part could not be
  // compared with the candidates.
  for (size_t j = 0; 2 * j + 1 < introns.size(); ++j)
    if (j != index && introns[2 * j] <= hi && introns[2 * j + 1] >= lo) return std::nullopt;

  std::optional<int64_t> query_lo, query_hi;
  int64_t reference = read.pos0;
  int64_t query = 0;
  for (uint32_t entry : read.cigar) {
    const uint32_t op = op_code(entry);
    const int64_t length = op_length(entry);
    if (is_aligned_block(op)) {
      // Both block ends count, and the first block that fits wins. An edge lying exactly between
      // two blocks is therefore placed at the end of the earlier one, before any insertion that
      // follows it.
      if (!query_lo && lo >= reference && lo <= reference + length) query_lo = query + (lo - reference);
      if (!query_hi && hi >= reference && hi <= reference + length) query_hi = query + (hi - reference);
      reference += length;
      query += length;
    } else if (op == kOpDel || op == kOpSkip) {
      reference += length;
    } else if (op == kOpIns || op == kOpSoftClip) {
      query += length;
    }
  }
  // An edge strictly inside a deletion or skip has no read position, so there is no part.
  if (!query_lo || !query_hi) return std::nullopt;
  // Rejects empty parts and parts inflated by insertions: a window of 140 reference bases allows
  // at most 560 read bases.
  if (*query_hi <= *query_lo || *query_hi - *query_lo > 4 * (hi - lo)) return std::nullopt;
  // A record without stored bases (or a CIGAR longer than them) has no part.
  if (*query_hi > read.length || read.packed_bases == nullptr) return std::nullopt;
  return decode_bases(read, *query_lo, *query_hi);
}

// A quick test of whether the read has an intron end near a group site, without decoding bases. It
// only looks the chromosome up and, unlike `chromosome_id`, does not register it.
bool read_near_junction_group(const JunctionGroupSet& set, std::string_view chromosome, const JunctionRead& read) {
  // Wider than the window of `find_group` by 30, so the test lets through more reads than will
  // match.
  const int64_t margin = sat_add(set.window, 30);
  uint32_t chrom;
  {
    std::shared_lock lock(set.chrom_ids_lock);
    auto found = set.chrom_ids.find(chromosome);
    if (found == set.chrom_ids.end()) return false;
    chrom = found->second;
  }
  std::shared_lock lock(set.site_positions_lock);
  auto found = set.site_positions.find(chrom);
  if (found == set.site_positions.end() || found->second.empty()) return false;
  const std::vector<int64_t>& positions = found->second;
  // Finds the first position not below the lower bound and checks it against the upper one, which
  // requires `positions` to be sorted.
  auto any_within = [&positions, margin](int64_t centre) {
    auto it = std::lower_bound(positions.begin(), positions.end(), sat_sub(centre, margin));
    return it != positions.end() && *it <= sat_add(centre, margin);
  };
  int64_t position = read.pos0 + 1;
  for (uint32_t entry : read.cigar) {
    const uint32_t op = op_code(entry);
    const int64_t length = op_length(entry);
    if (op == kOpSkip) {
      // Tests the first and last base of the intron; either one near a site is enough.
      if (any_within(position) || any_within(position + length - 1)) return true;
      position += length;
    } else if (op == kOpMatch || op == kOpDel || op == kOpEqual || op == kOpDiff) {
      position += length;
    }
  }
  return false;
}

// Entry point for one read in each pass. While collecting and scoring, the introns come back
// unchanged with no decided flags; in the applying pass, decided introns take their new
// coordinates.
JunctionIntrons score_read_junctions(JunctionGroupSet& set, const JunctionRead& read, std::string_view dataset,
                                     std::string_view chromosome, IndexedFasta& genome,
                                     std::span<const int64_t> introns) {
  JunctionIntrons out;
  out.introns.assign(introns.begin(), introns.end());
  out.decided.assign(introns.size() / 2, 0);
  const uint32_t chrom = chromosome_id(set, chromosome);
  switch (junction_phase(set)) {
    case kJunctionCollect:
      collect_introns(set, read, chromosome, chrom, genome, introns);
      return out;
    case kJunctionScore:
      score_introns(set, read, dataset, chrom, introns);
      return out;
    case kJunctionApply:
      break;
  }

  // Must be formed exactly as in `score_introns`, or no stored decision would be found.
  const uint64_t key = junction_read_key(dataset, read.name);
  uint64_t decided = 0, moved = 0;
  {
    std::shared_lock lock(set.decisions_lock);
    if (set.decisions.empty()) return out;
    for (size_t i = 0; 2 * i + 1 < out.introns.size(); ++i) {
      // Looked up by the aligned coordinates, the ones the score was stored under; they are still
      // in place because each pair is overwritten only after its own lookup.
      auto found = set.decisions.find({key, out.introns[2 * i], out.introns[2 * i + 1]});
      if (found == set.decisions.end()) continue;
      const IntronSite site = found->second;
      // Compared before the overwrite below. A read intron that keeps its site is decided but not
      // moved.
      if (site != IntronSite{out.introns[2 * i], out.introns[2 * i + 1]}) ++moved;
      out.introns[2 * i] = site.first;
      out.introns[2 * i + 1] = site.second;
      out.decided[i] = 1;
      ++decided;
    }
  }
  // A decision that breaks the read's intron order or leaves no aligned base
  // outside its introns is not applied, and then not counted either.
  if (decided == 0 || !introns_fit_alignment(read, out.introns)) {
    // The read's decisions stand or fall together: one that does not fit also undoes the others,
    // and the original introns are restored.
    out.introns.assign(introns.begin(), introns.end());
    std::fill(out.decided.begin(), out.decided.end(), 0);
    return out;
  }
  // The totals grow only after the check above. Relaxed ordering is enough for plain counters that
  // publish no other data.
  set.introns_decided.fetch_add(decided, std::memory_order_relaxed);
  set.introns_moved.fetch_add(moved, std::memory_order_relaxed);
  return out;
}

}  // namespace quilvane
