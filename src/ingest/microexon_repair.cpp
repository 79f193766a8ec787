/*
 * Finds short annotated exons that a read's alignment has jumped over and splits the intron across
 * them in two. The index is built first, from runs of three exons with a short middle one, and
 * keeps four boundaries per site under chromosome, strand and upstream exon end. For a read, the
 * sites near an intron are looked up and the read's bases around it are compared with the
 * reference joined with and without the short exon. The split is made when the exon explains the
 * bases clearly better; otherwise the intron stays.
 */
#include "ingest/microexon_repair.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/intron_list.h"
#include "index/annotation_index.h"

namespace quilvane {

namespace {
// Both limits bound the work per intron: one with more sites nearby, or with a longer read segment
// around it, is kept as it is. An edit distance costs the product of its two lengths.
constexpr int64_t kMaxCandidates = 32;
constexpr int64_t kMaxSegment = 128;

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

uint64_t edit_distance(std::string_view first, std::string_view second) {
  if (first.empty()) return second.size();
  if (second.empty()) return first.size();
  // The two rows keep their memory between calls on a thread. Old contents do no harm: `previous`
  // is filled first and `current` is written from the left before it is read.
  thread_local std::vector<uint64_t> previous, current;
  previous.resize(second.size() + 1);
  current.resize(second.size() + 1);
  for (size_t j = 0; j <= second.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= first.size(); ++i) {
    current[0] = i;
    const char a = fold(first[i - 1]);
    for (size_t j = 1; j <= second.size(); ++j) {
      const uint64_t substitution = previous[j - 1] + (a == fold(second[j - 1]) ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[second.size()];
}

std::optional<int64_t> aligned_read_offset(CigarView cigar, int64_t pos0, int64_t position) {
  int64_t reference = pos0, offset = 0;
  for (uint32_t entry : cigar) {
    const uint32_t op = cigar_op(entry);
    const int64_t len = cigar_len(entry);
    if (cigar_is_aligned_match(op)) {
      // `position` is a 0-based boundary, so the end of a match run counts too. With `pos0` 1000
      // and 10S50M100N50M, both 1050 and 1150 give offset 60, while 1100 lies inside the skip and
      // gives none.
      if (position >= reference && position <= reference + len) return offset + position - reference;
      reference += len;
      offset += len;
    } else if (op == kCigarDel || op == kCigarRefSkip) {
      reference += len;
    } else if (op == kCigarIns || op == kCigarSoftClip) {
      offset += len;
    }
  }
  return std::nullopt;
}

MicroexonRepairIndex build_microexon_repair_index(std::span<const AnnotatedChain> chains) {
  MicroexonRepairIndex index;
  std::set<std::tuple<std::string_view, bool, int64_t, int64_t, int64_t, int64_t>> seen;
  for (const AnnotatedChain& chain : chains) {
    const std::span<const int64_t> p = chain.positions;
    const size_t n = p.size();
    if (n < 6) continue;
    for (size_t i = 0; i + 3 <= n / 2; ++i) {
      // Exons 101-200, 301-310 and 401-500 give a = 200, b = 300, c = 310, d = 400, that is
      // introns 201-300 and 311-400. The minima and maxima give the same for a chain listed in
      // descending order.
      const int64_t e0 = p[2 * i + 1], s1 = p[2 * i + 2], e1 = p[2 * i + 3], s2 = p[2 * i + 4];
      const int64_t lo = std::min(s1, e1), hi = std::max(s1, e1);
      if (hi - lo + 1 > kMicroexonMaxLength) continue;
      const int64_t a = std::min({e0, s1, e1, s2});
      const int64_t b = lo - 1;
      const int64_t c = hi;
      const int64_t d = std::max({e0, s1, e1, s2}) - 1;
      // Both introns around the short exon must have at least one base.
      if (!(a < b && c < d)) continue;
      // Transcripts often share a site. Stored twice, it would tie with itself during repair and
      // no clear winner could be found.
      if (!seen.emplace(chain.chromosome, chain.minus, a, b, c, d).second) continue;
      auto found = index.by_chromosome.find(chain.chromosome);
      if (found == index.by_chromosome.end())
        found = index.by_chromosome.emplace(std::string(chain.chromosome), std::array<MicroexonRepairIndex::SitesByStart, 2>{}).first;
      found->second[chain.minus ? 1 : 0][a].push_back({a, b, c, d});
      ++index.site_count;
    }
  }
  return index;
}

std::vector<int64_t> repair_read_microexons(const MicroexonRepairIndex& index, const AlignmentView& alignment,
                                            std::string_view chromosome, uint8_t minus, IndexedFasta& genome,
                                            std::span<const int64_t> introns) {
  std::vector<int64_t> input(introns.begin(), introns.end());
  auto entry = index.by_chromosome.find(chromosome);
  if (entry == index.by_chromosome.end() || minus > 1) return input;
  const MicroexonRepairIndex::SitesByStart& sites = entry->second[minus];
  if (sites.empty()) return input;

  const int64_t pos0 = alignment.pos0;
  const int64_t ref_end = pos0 + cigar_reference_span(alignment.cigar);
  std::vector<int64_t> output;
  output.reserve(input.size() + 4);
  std::vector<const MicroexonSite*> candidates;
  struct Scored {
    uint64_t distance;
    const MicroexonSite* site;
  };
  std::vector<Scored> scored;
  std::string segment, joined, up, micro, down;

  for (size_t t = 0; t + 1 < input.size(); t += 2) {
    const int64_t u = input[t], v = input[t + 1];
    auto keep = [&] {
      output.push_back(u);
      output.push_back(v);
    };
    // Up to 24 reference bases on either side: intron 1001-2000 gives 976 to 1000 and 2000 to 2024
    // as half-open ranges, cut at the read's aligned ends.
    const int64_t lo = std::max(u - 25, pos0);
    const int64_t hi = std::min(v + 24, ref_end);

    candidates.clear();
    // Sites are keyed by the upstream exon's last base, which is u - 1 for an exact fit, so this
    // range allows 15 bases either way, as the test on the other end does.
    for (auto it = sites.lower_bound(u - 16); it != sites.end() && it->first <= u + 14; ++it)
      for (const MicroexonSite& site : it->second)
        if (std::abs(site.downstream_intron_end - v) <= 15) candidates.push_back(&site);
    if (candidates.empty() || static_cast<int64_t>(candidates.size()) > kMaxCandidates) {
      keep();
      continue;
    }
    if (!((u - 1) - lo >= 12 && hi - v >= 12)) {
      keep();
      continue;
    }
    const std::optional<int64_t> lo_offset = aligned_read_offset(alignment.cigar, pos0, lo);
    const std::optional<int64_t> hi_offset = aligned_read_offset(alignment.cigar, pos0, hi);
    // Refuses a flank edge inside a deletion or skip, an empty or overlong segment, and a record
    // without enough stored bases.
    if (!lo_offset || !hi_offset || *hi_offset <= *lo_offset || *hi_offset - *lo_offset > kMaxSegment ||
        *hi_offset > alignment.sequence.length) {
      keep();
      continue;
    }
    segment.clear();
    alignment.sequence.append(*lo_offset, *hi_offset, segment);

    auto left = fetch_reference_region(genome, chromosome, lo, u - 1);
    auto right = fetch_reference_region(genome, chromosome, v, hi);
    if (!left.ok() || !right.ok() || holds_unknown_base(left.value()) || holds_unknown_base(right.value())) {
      keep();
      continue;
    }
    joined = left.value();
    joined += right.value();
    uint64_t best_without = edit_distance(segment, joined);

    scored.clear();
    for (const MicroexonSite* site : candidates) {
      const int64_t a = site->upstream_exon_end, b = site->upstream_intron_end;
      const int64_t c = site->microexon_end, d = site->downstream_intron_end;
      if (!(a - lo >= 8 && hi - d >= 8)) continue;
      auto up_bases = fetch_reference_region(genome, chromosome, lo, a);
      auto micro_bases = fetch_reference_region(genome, chromosome, b, c);
      auto down_bases = fetch_reference_region(genome, chromosome, d, hi);
      if (!up_bases.ok() || !micro_bases.ok() || !down_bases.ok()) continue;
      if (holds_unknown_base(up_bases.value()) || holds_unknown_base(micro_bases.value()) ||
          holds_unknown_base(down_bases.value()))
        continue;
      joined = up_bases.value();
      joined += down_bases.value();
      // The candidate's own ends are also scored without the short exon, so a gain that comes from
      // merely shifting the junction is not credited to the exon.
      best_without = std::min(best_without, edit_distance(segment, joined));
      joined = up_bases.value();
      joined += micro_bases.value();
      joined += down_bases.value();
      scored.push_back({edit_distance(segment, joined), site});
    }
    if (scored.empty()) {
      keep();
      continue;
    }
    // Ties in distance are ordered by the coordinates, which makes the order independent of how
    // the candidates were gathered.
    std::sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
      return std::tie(x.distance, x.site->upstream_exon_end, x.site->upstream_intron_end, x.site->microexon_end,
                      x.site->downstream_intron_end) < std::tie(y.distance, y.site->upstream_exon_end,
                                                                y.site->upstream_intron_end, y.site->microexon_end,
                                                                y.site->downstream_intron_end);
    });
    const uint64_t d1 = scored[0].distance;
    const bool clear_winner = scored.size() < 2 || scored[1].distance >= d1 + 2;
    // The exon must save at least 2 edits, leave at most one edit per 4 segment bases and beat the
    // next site by 2. With 58 bases and 10 edits without it, a site at 1 edit passes if the
    // runner-up has 3 or more.
    if (d1 + 2 <= best_without && 4 * d1 <= segment.size() && clear_winner) {
      const MicroexonSite& site = *scored[0].site;
      output.push_back(site.upstream_exon_end + 1);
      output.push_back(site.upstream_intron_end);
      output.push_back(site.microexon_end + 1);
      output.push_back(site.downstream_intron_end);
    } else {
      keep();
    }
  }
  // If the exon check refuses the new list, all repairs of this read are given up together.
  if (!introns_keep_exons(output, pos0 + 1, ref_end)) return input;
  return output;
}

}  // namespace quilvane

namespace quilvane {

MicroexonRepairIndex build_microexon_repair_index(const AnnotationIndex& index) {
  if (index.transcript_table.empty() || index.hypergraph.entries.empty()) return {};
  std::vector<AnnotatedChain> chains;
  chains.reserve(index.transcript_table.size());
  for (const auto& [key, transcript] : index.transcript_table) {
    const HypergraphEntry* entry = find_hypergraph_entry(index.hypergraph, transcript.transcript_id);
    // Transcripts without a hyperedge have no exon chain to offer and add no sites.
    if (entry == nullptr || !entry->hyperedge) continue;
    chains.push_back({transcript.chromosome, entry->hyperedge->minus, entry->hyperedge->positions});
  }
  return build_microexon_repair_index(chains);
}

}  // namespace quilvane
