// Fusion isoforms: the reads of one fusion path cleaned of intron noise,
// collapsed to corrected chains, selected greedily into chain models, split
// by 3' end and cut into exon blocks per part.
#include <algorithm>
#include <cmath>

#include "fusion/fusion.h"

namespace quilvane {

namespace {

using Chain = std::vector<FusionBlocks>;  // intron list per covered part

// Collapses the reads of one fusion path into isoforms. build_fusion_isoforms makes an intron
// table per part, corrects each read against it, groups reads by the parts they cover and picks
// chain models greedily; isoforms_of_model then splits each model by 3' end and cuts the blocks.
// Indices link the stages: a ModelRead points into the corrected list, and a CorrectedRead points
// into the input. Chains hold introns in transcription order, which the fit test relies on, and
// part_blocks sorts them back to ascending. Size thresholds are fractions rounded up, with a floor
// of two reads.
uint64_t at_least_two(double fraction, size_t n) {
  return std::max<uint64_t>(static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(n))), 2);
}

// An intron is the end of one block paired with the start of the next: 100-200 and 300-400 give
// 200-300. Fewer than two blocks give an empty list.
FusionBlocks introns_of(const FusionBlocks& blocks) {
  FusionBlocks introns;
  for (size_t i = 0; i + 1 < blocks.size(); ++i) introns.emplace_back(blocks[i].second, blocks[i + 1].first);
  return introns;
}

// The value of the longest run of equal values in [begin, end); the earlier run on ties.
int64_t mode_of_run(const std::vector<int64_t>& values, size_t begin, size_t end) {
  // The range must not be empty, and equal values must be adjacent, so callers sort first. The
  // sort direction settles ties: in descending order the higher value wins.
  int64_t best = values[begin];
  size_t best_length = 0;
  for (size_t i = begin; i < end;) {
    size_t j = i;
    while (j < end && values[j] == values[i]) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      best = values[i];
    }
    i = j;
  }
  return best;
}

// Here first and last are inclusive part numbers on the path, and parts[j] and chain[j] belong to
// part first + j. The chain repeats the introns of parts so that it can serve as a map key.
struct CorrectedRead {
  size_t position = 0;  // in the input list
  uint64_t read_index = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  std::vector<ReadPartChain> parts;
  Chain chain;
};

// A read has fits set to false when it matched no chosen chain and was attached by shared introns
// instead.
struct ModelRead {
  size_t read = 0;  // into the corrected list
  bool fits = true;
};

struct ChainModel {
  Chain chain;
  std::vector<ModelRead> reads;
};

// One 3' end group of a model; blocks[i] belongs to part first + i of the span.
struct Outline {
  std::vector<FusionBlocks> blocks;
  std::vector<ModelRead> reads;
};

// Where an outline's blocks of part k are cut towards a junction: where most
// of its reads cross it (each at its own junction, the path's when it has
// none of its own), the path's junction on ties; absent when the path has no
// junction there.
std::optional<int64_t> outline_junction(const std::vector<ModelRead>& outline_reads,
                                        const std::vector<CorrectedRead>& reads, const std::vector<IsoformRead>& input,
                                        const std::vector<std::optional<int64_t>> IsoformRead::*own, uint64_t k,
                                        const std::optional<int64_t>& path_junction) {
  if (!path_junction) return std::nullopt;
  std::map<int64_t, size_t> crossings;
  for (const ModelRead& r : outline_reads) {
    // The member pointer selects junction_in or junction_out, so one function serves both sides of
    // a part.
    const std::vector<std::optional<int64_t>>& junctions = input[reads[r.read].position].*own;
    ++crossings[k < junctions.size() && junctions[k] ? *junctions[k] : *path_junction];
  }
  int64_t chosen = *path_junction;
  // The lookup adds a zero count if no read crosses at the path's junction. As only a strictly
  // larger count replaces the choice, the lowest position wins among equal rivals: with 500 (path)
  // seen twice and 510 and 520 three times each, 510 is chosen.
  size_t most = crossings[chosen];
  for (const auto& [position, count] : crossings)
    if (count > most) {
      chosen = position;
      most = count;
    }
  return chosen;
}

size_t intron_total(const Chain& chain) {
  size_t total = 0;
  for (const FusionBlocks& part : chain) total += part.size();
  return total;
}

// Finds the 3' end groups among the model's reads, gives each read to one group, then derives a 5'
// end and part blocks per group. The model must hold at least one read, since the fallback without
// groups indexes into the list of ends.
std::vector<Outline> isoforms_of_model(const ChainModel& model, const std::vector<CorrectedRead>& reads,
                                       const std::vector<IsoformRead>& input, uint64_t first, uint64_t last,
                                       const std::vector<bool>& part_plus,
                                       const std::vector<std::optional<int64_t>>& junction_in,
                                       const std::vector<std::optional<int64_t>>& junction_out) {
  const size_t span = last - first;
  const bool plus_first = part_plus[first];
  const bool plus_last = part_plus[last];
  std::vector<ModelRead> ordered = model.reads;
  // Leftover reads were appended after the fitting ones, so input order is restored here.
  std::sort(ordered.begin(), ordered.end(), [&](const ModelRead& a, const ModelRead& b) {
    return reads[a.read].position < reads[b.read].position;
  });
  // Only the number of introns is compared. Fitting reads pass anyway, because parts after the
  // first must match the chain exactly; the test therefore matters for leftovers.
  auto three_complete = [&](const ModelRead& r) {
    return reads[r.read].parts[span].introns.size() == model.chain[span].size();
  };
  // A fitting read may still lack leading introns of the first part. Its 5' end then lies inside
  // the transcript and says little about the true start.
  auto five_complete = [&](const ModelRead& r) {
    return reads[r.read].parts[0].introns.size() == model.chain[0].size();
  };
  struct EndPoint {
    int64_t position;
    size_t order;  // read position
  };
  std::vector<EndPoint> ends;
  for (const ModelRead& r : ordered)
    if (three_complete(r)) ends.push_back({reads[r.read].parts[span].three_prime_end, reads[r.read].position});
  std::sort(ends.begin(), ends.end(), [](const EndPoint& a, const EndPoint& b) {
    return a.position != b.position ? a.position < b.position : a.order < b.order;
  });
  const size_t m = ends.size();
  std::vector<std::vector<int64_t>> clusters;
  for (const EndPoint& end : ends) {
    // The gap is measured from the previous end, not from the cluster's first: 100, 140 and 185
    // form one cluster, and 240 opens another.
    if (!clusters.empty() && end.position - clusters.back().back() <= 50) clusters.back().push_back(end.position);
    else clusters.push_back({end.position});
  }
  std::vector<std::vector<int64_t>> groups;
  std::vector<std::vector<int64_t>> minor;
  // With 35 usable ends a major cluster needs 4, since 3.5 is rounded up.
  const uint64_t major_size = at_least_two(0.1, m);
  for (auto& cluster : clusters) (cluster.size() >= major_size ? groups : minor).push_back(cluster);
  std::vector<int64_t> major_firsts;
  for (const auto& group : groups) major_firsts.push_back(group.front());
  std::vector<std::vector<int64_t>> merged;
  for (const auto& cluster : minor)
    for (int64_t position : cluster) {
      bool joins = false;
      if (!merged.empty() && position - merged.back().back() <= 500) {
        const int64_t from = merged.back().back();
        // Ends of minor clusters are chained again with a wider gap of 500, but never across the
        // start of a major cluster. So 1000 and 1300 join unless a major cluster begins between
        // them, say at 1100.
        joins = std::none_of(major_firsts.begin(), major_firsts.end(),
                             [&](int64_t first_position) { return first_position > from && first_position < position; });
      }
      if (joins) merged.back().push_back(position);
      else merged.push_back({position});
    }
  const uint64_t kept_size = at_least_two(0.05, m);
  for (auto& group : merged)
    if (group.size() >= kept_size) groups.push_back(group);
  // The largest group comes first, which matters below: slot 0 takes the reads without a usable 3'
  // end, and ties in distance go to the earlier group.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });

  std::vector<std::pair<int64_t, std::vector<ModelRead>>> outlines;
  if (groups.size() >= 2) {
    for (const auto& group : groups) outlines.emplace_back(representative_three_prime_end(group, plus_last),
                                                           std::vector<ModelRead>());
    for (const ModelRead& r : ordered) {
      size_t chosen = 0;
      if (three_complete(r)) {
        const int64_t end = reads[r.read].parts[span].three_prime_end;
        int64_t best = -1;
        for (size_t g = 0; g < groups.size(); ++g) {
          const int64_t lo = groups[g].front();
          const int64_t hi = groups[g].back();
          // The distance is zero inside a group's range, otherwise the gap to its nearer edge.
          // Ends from groups that were too small find their home this way.
          const int64_t distance = end < lo ? lo - end : end > hi ? end - hi : 0;
          if (best < 0 || distance < best) {
            best = distance;
            chosen = g;
          }
        }
      }
      outlines[chosen].second.push_back(r);
    }
  } else if (groups.size() == 1) {
    outlines.emplace_back(representative_three_prime_end(groups[0], plus_last), ordered);
  } else {
    // No group was large enough, so all reads share one outline. Ends are ordered from the most
    // downstream, and a tenth of them is skipped: 20 reads use index 2, fewer than 10 use the
    // outermost end.
    std::vector<int64_t> values;
    for (const ModelRead& r : ordered) values.push_back(reads[r.read].parts[span].three_prime_end);
    if (plus_last) std::sort(values.begin(), values.end(), std::greater<>());
    else std::sort(values.begin(), values.end());
    outlines.emplace_back(values[values.size() / 10], ordered);
  }

  std::vector<Outline> out;
  for (auto& [three_end, outline_reads] : outlines) {
    std::vector<int64_t> starts;
    for (const ModelRead& r : outline_reads)
      if (five_complete(r)) starts.push_back(reads[r.read].parts[0].five_prime_end);
    std::optional<int64_t> five_end = representative_five_prime_end(starts, plus_first);
    // If no read has all introns of the first part, the starts of all reads are used. An outline
    // without reads still has no 5' end and is skipped.
    if (!five_end) {
      starts.clear();
      for (const ModelRead& r : outline_reads) starts.push_back(reads[r.read].parts[0].five_prime_end);
      five_end = representative_five_prime_end(starts, plus_first);
    }
    if (!five_end) continue;
    Outline outline;
    bool empty_part = false;
    for (uint64_t k = first; k <= last; ++k) {
      // The span's outer ends come from the reads, its inner ends from junctions. If the path has
      // no junction at an inner edge, the outline's own 5' or 3' end stands in.
      const std::optional<int64_t> entered =
          k == first ? std::nullopt
                     : outline_junction(outline_reads, reads, input, &IsoformRead::junction_in, k, junction_in[k]);
      const std::optional<int64_t> left =
          k == last ? std::nullopt
                    : outline_junction(outline_reads, reads, input, &IsoformRead::junction_out, k, junction_out[k]);
      const int64_t five = entered.value_or(*five_end);
      const int64_t three = left.value_or(three_end);
      // On the minus strand the 5' end is the higher coordinate, so the two swap.
      const int64_t low = part_plus[k] ? five : three;
      const int64_t high = part_plus[k] ? three : five;
      FusionBlocks blocks = part_blocks(low, high, model.chain[k - first]);
      if (blocks.empty()) empty_part = true;
      outline.blocks.push_back(std::move(blocks));
    }
    // One part without blocks discards the whole outline, and its reads get no entry in the read
    // map.
    if (empty_part) continue;
    outline.reads = std::move(outline_reads);
    out.push_back(std::move(outline));
  }
  return out;
}

}  // namespace

// Counts each intron once per read, maps near-identical introns to the best supported one, then
// marks weakly supported canonical introns as dropped. The result holds a canonical entry for each
// intron seen, itself included, which the later at() lookup needs.
PartIntronTable build_part_intron_table(const std::vector<const FusionBlocks*>& covering_reads) {
  PartIntronTable table;
  std::map<FusionBlock, uint64_t> support;
  std::vector<std::set<FusionBlock>> read_introns;
  for (const FusionBlocks* blocks : covering_reads) {
    const FusionBlocks introns = introns_of(*blocks);
    read_introns.emplace_back(introns.begin(), introns.end());
    for (const FusionBlock& intron : read_introns.back()) ++support[intron];
  }
  std::vector<FusionBlock> ascending;
  for (const auto& [intron, count] : support) ascending.push_back(intron);
  std::vector<FusionBlock> by_support = ascending;
  // Sorting the ascending list stably makes the lower position win when support is equal.
  std::stable_sort(by_support.begin(), by_support.end(),
                   [&](const FusionBlock& a, const FusionBlock& b) { return support[a] > support[b]; });
  for (const FusionBlock& intron : by_support) {
    // An intron already claimed by a stronger one does not start a group of its own, so shifts do
    // not chain.
    if (table.canonical.contains(intron)) continue;
    // INT64_MIN as the second value places the search at the first intron starting no more than 5
    // bases earlier. Both ends must agree within 5: 1000-2000 claims 1004-1997 but not 1006-2000.
    auto it = std::lower_bound(ascending.begin(), ascending.end(), FusionBlock(intron.first - 5, INT64_MIN));
    for (; it != ascending.end() && it->first <= intron.first + 5; ++it)
      if (std::llabs(it->second - intron.second) <= 5 && !table.canonical.contains(*it))
        table.canonical.emplace(*it, intron);
  }
  std::map<FusionBlock, uint64_t> canonical_support;
  for (const auto& introns : read_introns) {
    // Two introns of one read may share a canonical form; the set counts that read once.
    std::set<FusionBlock> canonical;
    for (const FusionBlock& intron : introns) canonical.insert(table.canonical.at(intron));
    for (const FusionBlock& intron : canonical) ++canonical_support[intron];
  }
  for (const auto& [intron, s] : canonical_support) {
    // Counts the reads whose outer extent encloses the intron, whether or not they splice it.
    uint64_t spanning = 0;
    for (const FusionBlocks* blocks : covering_reads)
      if (!blocks->empty() && blocks->front().first <= intron.first && blocks->back().second >= intron.second)
        ++spanning;
    const int64_t length = intron.second - intron.first;
    // An intron longer than 60 is dropped only when a single read has it and at least three span
    // it. A shorter one needs two reads and a fifth of the spanning reads: 2 of 11 is dropped
    // because 2.2 exceeds 2, while 2 of 9 stays.
    const bool dropped = length > 60 ? s == 1 && spanning > 2
                                     : s < 2 || 0.2 * static_cast<double>(spanning) > static_cast<double>(s);
    if (dropped) table.dropped.insert(intron);
  }
  return table;
}

// Rebuilds the blocks from canonical introns, skipping dropped ones. No result means no usable
// block remains, and the caller then gives up the whole read.
std::optional<ReadPartChain> correct_read_part(const FusionBlocks& blocks, const PartIntronTable& table, bool plus) {
  if (blocks.empty()) return std::nullopt;
  FusionBlocks corrected;
  if (blocks.size() == 1) {
    if (blocks[0].second < blocks[0].first) return std::nullopt;
    corrected = blocks;
  } else {
    int64_t start = blocks.front().first;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
      FusionBlock intron(blocks[i].second, blocks[i + 1].first);
      auto canonical = table.canonical.find(intron);
      if (canonical != table.canonical.end()) intron = canonical->second;
      // Leaving start unchanged bridges the gap: 100-200 and 210-300 with 200-210 dropped become
      // 100-300.
      if (table.dropped.contains(intron)) continue;
      // Canonical ends can move an intron's start before the current block's start. No block is
      // written then, which keeps blocks from running backwards.
      if (intron.first >= start) corrected.emplace_back(start, intron.first);
      start = intron.second;
    }
    // A shifted intron can also end beyond the read's last base. The previous block is then kept
    // and reaches at least that base.
    const int64_t last = blocks.back().second;
    if (last >= start) corrected.emplace_back(start, last);
    else if (!corrected.empty()) corrected.back().second = std::max(corrected.back().second, last);
    else return std::nullopt;
  }
  ReadPartChain chain;
  chain.introns = introns_of(corrected);
  // On the minus strand the list is reversed so that the 5'-most intron comes first; each pair
  // stays low-high.
  if (!plus) std::reverse(chain.introns.begin(), chain.introns.end());
  chain.five_prime_end = plus ? corrected.front().first : corrected.back().second;
  chain.three_prime_end = plus ? corrected.back().second : corrected.front().first;
  return chain;
}

// Orders the ends from upstream and returns whichever lies further upstream: the end after
// skipping a tenth, or the mode of the first dense window.
std::optional<int64_t> representative_five_prime_end(std::vector<int64_t> positions, bool plus) {
  if (positions.empty()) return std::nullopt;
  if (plus) std::sort(positions.begin(), positions.end());
  else std::sort(positions.begin(), positions.end(), std::greater<>());
  const size_t n = positions.size();
  const uint64_t min_cluster = at_least_two(0.1, n);
  const int64_t tenth = positions[n / 10];
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    // Because the list is sorted, end never has to move back. The first window of 20 bases with
    // enough reads wins, even if a later one is larger.
    end = std::max(end, i);
    while (end < n && std::llabs(positions[end] - positions[i]) <= 20) ++end;
    if (end - i >= min_cluster) {
      const int64_t mode = mode_of_run(positions, i, end);
      return plus ? std::min(tenth, mode) : std::max(tenth, mode);
    }
  }
  return tenth;
}

// Needs at least one position, because the rank calculation subtracts one from a count limited by
// n.
int64_t representative_three_prime_end(std::vector<int64_t> positions, bool plus) {
  if (plus) std::sort(positions.begin(), positions.end());
  else std::sort(positions.begin(), positions.end(), std::greater<>());
  const size_t n = positions.size();
  const auto rank = [&](double fraction) {
    // Nearest rank as a zero-based index: for 15 ends, 0.9 gives 14 and so index 13, and 0.1 gives
    // index 1.
    return std::min<size_t>(static_cast<size_t>(std::ceil(fraction * static_cast<double>(n))), n) - 1;
  };
  const int64_t p90 = positions[rank(0.9)];
  const int64_t p10 = positions[rank(0.1)];
  // Widely spread ends have no common site, so the downstream rank is taken as it is.
  if (std::llabs(p90 - p10) > 50) return p90;
  // The window search needs ascending order on both strands. It keeps the fullest window of 20
  // bases, the lowest one on ties.
  std::sort(positions.begin(), positions.end());
  size_t best_begin = 0, best_end = 0, k = 0;
  for (size_t j = 0; j < n; ++j) {
    while (positions[j] - positions[k] > 20) ++k;
    if (j + 1 - k > best_end - best_begin) {
      best_begin = k;
      best_end = j + 1;
    }
  }
  return mode_of_run(positions, best_begin, best_end);
}

// Cuts low to high at the introns that lie inside it, skipping those that cross an edge or overlap
// one already used. For 100 to 500 with intron 200-300 it returns 100-200 and 300-500. A low above
// high yields no blocks, which callers treat as an empty part.
FusionBlocks part_blocks(int64_t low, int64_t high, FusionBlocks introns) {
  std::sort(introns.begin(), introns.end());
  FusionBlocks blocks;
  int64_t cursor = low;
  for (const FusionBlock& intron : introns) {
    if (intron.first < cursor || intron.second > high) continue;
    blocks.emplace_back(cursor, intron.first);
    cursor = intron.second;
  }
  if (high >= cursor) blocks.emplace_back(cursor, high);
  return blocks;
}

// A read may lack introns only at its 5' side: in the first part its introns must equal the tail
// of the model's. For a model A, B, C a read with B, C fits and one with A, B does not. Later
// parts must match exactly.
bool read_fits_chain(const std::vector<ReadPartChain>& read, const std::vector<FusionBlocks>& chain, bool plus_first) {
  const size_t n = std::min(read.size(), chain.size());
  if (n == 0) return true;
  const FusionBlocks& own = read[0].introns;
  const FusionBlocks& model = chain[0];
  const size_t j = own.size();
  const size_t f = model.size();
  if (j > f || !std::equal(own.begin(), own.end(), model.end() - static_cast<std::ptrdiff_t>(j))) return false;
  if (j < f) {
    // The read may start at most 10 bases inside the last intron it misses.
    const FusionBlock& before = model[f - j - 1];
    // On the plus strand with missed intron 200-300, a start at 290 passes and 289 fails. The
    // minus strand mirrors this from the intron's lower end.
    if (plus_first ? read[0].five_prime_end < before.second - 10 : read[0].five_prime_end > before.first + 10)
      return false;
  }
  for (size_t p = 1; p < n; ++p)
    if (read[p].introns != chain[p]) return false;
  return true;
}

// The strand and junction vectors are indexed by path part. Reads that cannot be corrected, or
// whose outline is discarded, have no entry in the returned map.
FusionIsoformSet build_fusion_isoforms(const std::vector<IsoformRead>& reads, const std::vector<bool>& part_plus,
                                       const std::vector<std::optional<int64_t>>& junction_in,
                                       const std::vector<std::optional<int64_t>>& junction_out) {
  FusionIsoformSet result;
  const size_t parts = part_plus.size();
  std::vector<PartIntronTable> tables(parts);
  for (size_t k = 0; k < parts; ++k) {
    std::vector<const FusionBlocks*> covering;
    for (const IsoformRead& read : reads)
      if (read.first_part <= k && k < read.first_part + read.parts.size() && !read.parts[k - read.first_part].empty())
        covering.push_back(&read.parts[k - read.first_part]);
    tables[k] = build_part_intron_table(covering);
  }
  std::vector<CorrectedRead> corrected;
  for (size_t r = 0; r < reads.size(); ++r) {
    const IsoformRead& read = reads[r];
    // A read must cover two parts to cross a junction, and must not run past the path. Reads
    // skipped here have already counted towards the intron tables.
    if (read.parts.size() < 2 || read.first_part + read.parts.size() > parts) continue;
    CorrectedRead entry{r, read.read_index, read.first_part, read.first_part + read.parts.size() - 1, {}, {}};
    bool whole = true;
    for (size_t j = 0; j < read.parts.size() && whole; ++j) {
      const size_t k = read.first_part + j;
      std::optional<ReadPartChain> chain = correct_read_part(read.parts[j], tables[k], part_plus[k]);
      if (!chain) whole = false;
      else {
        // The introns are copied before the chain is moved into parts; swapping these lines would
        // store an empty list.
        entry.chain.push_back(chain->introns);
        entry.parts.push_back(std::move(*chain));
      }
    }
    if (whole) corrected.push_back(std::move(entry));
  }
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> by_span;
  for (size_t i = 0; i < corrected.size(); ++i) by_span[{corrected[i].first, corrected[i].last}].push_back(i);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& [span, members] : by_span) spans.push_back(span);
  // Longer spans come first, then the lower first part. The final stable sort keeps this order
  // among equals.
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
    return a.second - a.first != b.second - b.first ? a.second - a.first > b.second - b.first : a.first < b.first;
  });

  struct Built {
    FusionIsoform isoform;
    std::vector<ModelRead> reads;
  };
  std::vector<Built> built;
  for (const auto& span : spans) {
    const std::vector<size_t>& members = by_span[span];
    const bool plus_first = part_plus[span.first];
    std::map<Chain, uint64_t> chain_counts;
    for (size_t i : members) ++chain_counts[corrected[i].chain];
    std::vector<const Chain*> candidates;
    // Chains seen at least twice are candidates; single ones are used only if none repeats. The
    // pointers refer to map keys, which stay in place while the map lives.
    for (const auto& [chain, count] : chain_counts)
      if (count >= 2) candidates.push_back(&chain);
    if (candidates.empty())
      for (const auto& [chain, count] : chain_counts) candidates.push_back(&chain);
    const uint64_t min_model_reads = at_least_two(0.05, members.size());
    std::vector<size_t> remaining = members;
    std::vector<ChainModel> models;
    while (!remaining.empty()) {
      const Chain* best = nullptr;
      std::vector<size_t> best_reads;
      for (const Chain* chain : candidates) {
        std::vector<size_t> fitting;
        for (size_t i : remaining)
          if (read_fits_chain(corrected[i].parts, *chain, plus_first)) fitting.push_back(i);
        // The chain that explains most of the remaining reads wins. On ties more introns win, so a
        // full chain beats its shortened form.
        const bool better = best == nullptr || fitting.size() > best_reads.size() ||
                            (fitting.size() == best_reads.size() && intron_total(*chain) > intron_total(*best));
        if (better) {
          best = chain;
          best_reads = std::move(fitting);
        }
      }
      if (best == nullptr || best_reads.empty()) break;
      // The first model is accepted at any size, so each span gets at least one. Later ones need
      // the minimum: with 50 reads that is 3.
      if (best_reads.size() < min_model_reads && !models.empty()) break;
      ChainModel model{*best, {}};
      for (size_t i : best_reads) model.reads.push_back({i, true});
      models.push_back(std::move(model));
      std::set<size_t> taken(best_reads.begin(), best_reads.end());
      // Taken reads leave the pool, so no read supports two models and the loop must end.
      std::erase_if(remaining, [&](size_t i) { return taken.contains(i); });
    }
    if (!models.empty())
      for (size_t i : remaining) {
        size_t chosen = 0;
        size_t best_shared = 0;
        for (size_t mi = 0; mi < models.size(); ++mi) {
          const Chain& chain = models[mi].chain;
          size_t shared = 0;
          for (size_t p = 0; p < std::min(chain.size(), corrected[i].chain.size()); ++p)
            for (const FusionBlock& intron : chain[p])
              if (std::find(corrected[i].chain[p].begin(), corrected[i].chain[p].end(), intron) !=
                  corrected[i].chain[p].end())
                ++shared;
          // Leftovers go to the model sharing the most exact introns, part by part. On ties the
          // model with more reads wins, counting leftovers already added, and the later one if
          // those are equal too.
          const bool better = mi == 0 || shared > best_shared ||
                              (shared == best_shared && models[mi].reads.size() >= models[chosen].reads.size());
          if (better) {
            chosen = mi;
            best_shared = shared;
          }
        }
        models[chosen].reads.push_back({i, false});
      }
    for (const ChainModel& model : models)
      for (Outline& outline :
           isoforms_of_model(model, corrected, reads, span.first, span.second, part_plus, junction_in, junction_out)) {
        Built entry;
        entry.isoform.part_blocks = std::move(outline.blocks);
        entry.isoform.first_part = static_cast<uint32_t>(span.first);
        entry.isoform.reads = outline.reads.size();
        entry.reads = std::move(outline.reads);
        built.push_back(std::move(entry));
      }
  }
  auto complete = [&](const FusionIsoform& isoform) {
    return isoform.first_part == 0 && isoform.part_blocks.size() == parts;
  };
  // Isoforms covering the whole path come first, then those with more reads, then the lower first
  // part.
  std::stable_sort(built.begin(), built.end(), [&](const Built& a, const Built& b) {
    if (complete(a.isoform) != complete(b.isoform)) return complete(a.isoform);
    if (a.isoform.reads != b.isoform.reads) return a.isoform.reads > b.isoform.reads;
    return a.isoform.first_part < b.isoform.first_part;
  });
  for (size_t i = 0; i < built.size(); ++i) {
    // Isoform numbers are final only after the sort, so the read map is filled here.
    for (const ModelRead& read : built[i].reads)
      result.read_map[corrected[read.read].read_index] =
          ReadIsoform{static_cast<uint32_t>(i), read.fits ? kFitChain : kFitLeftover};
    result.isoforms.push_back(std::move(built[i].isoform));
  }
  return result;
}

}  // namespace quilvane
