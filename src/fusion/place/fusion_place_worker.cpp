// The steps of a placement job that work on plain values: the clipped ends of
// the run's chimeric segments, the recurring words of clipped ends, the read
// end gates' look-ups, and the piece preparation and tests that keep tails,
// simple repeats and adapters away from the exon searches.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

// Gathers the evidence a placement job weighs: sorted genome positions where reads are cut off,
// words that recur across clipped pieces, transcript strands, nearby boundaries, and whether a
// piece is worth searching. The word functions share one unit, a 2-bit packed word made canonical,
// so a piece and its reverse complement meet in the same count. Their order matters:
// count_piece_words runs over the pieces, finish_recurring_words closes the tally once, and
// holds_recurring_words then tests against the finished set. The remaining functions keep no state
// between calls.
constexpr uint32_t kWordBits = 2 * kExonWordLength;
constexpr uint32_t kWordMask = (1u << kWordBits) - 1;

// Calls visit(code) for every 12-mer of A, C, G and T; any other byte breaks a run.
template <typename Visit>
void for_each_word(std::string_view bases, Visit&& visit) {
  uint32_t run = 0;
  uint32_t code = 0;
  for (const char base : bases) {
    const int value = base_code(base);
    if (value < 0) {
      run = 0;
      code = 0;
      continue;
    }
    // Shifting in two bits and masking drops the oldest base, so each step costs the same. The run
    // counter holds back words until enough unbroken bases have arrived, which also covers the
    // stale zeros after a reset.
    code = ((code << 2) | static_cast<uint32_t>(value)) & kWordMask;
    if (++run >= kExonWordLength) visit(code);
  }
}

}  // namespace

// Both bounds are inclusive and duplicates count separately: {5, 5, 9} with 5..8 gives 2. The
// input must be sorted ascending. A reversed range is answered first, since the iterator
// difference could turn negative and wrap to a huge size.
size_t count_in_range(const std::vector<int64_t>& sorted, int64_t low, int64_t high) {
  if (low > high) return 0;
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), low);
  const auto last = std::upper_bound(sorted.begin(), sorted.end(), high);
  return static_cast<size_t>(last - first);
}

ClippedEndIndex build_clipped_end_index(const std::vector<ChimericSegment>& segments, uint64_t min_part_length) {
  // The keys view strings inside `segments`, so the map must not outlive it. The dataset is part
  // of the key because two datasets may use the same read name.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<size_t>> reads;
  for (size_t i = 0; i < segments.size(); ++i) reads[{segments[i].dataset, segments[i].read_name}].push_back(i);
  const int64_t minimum = static_cast<int64_t>(min_part_length);
  ClippedEndIndex index;
  for (auto& [read, members] : reads) {
    std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
      const ChimericSegment& a = segments[x];
      const ChimericSegment& b = segments[y];
      if (a.query_start != b.query_start) return a.query_start < b.query_start;
      return a.query_end < b.query_end;
    });
    for (size_t k = 0; k < members.size(); ++k) {
      const ChimericSegment& s = segments[members[k]];
      // The unaligned stretch before a segment ends at the previous segment, or at the read's
      // start for the first one. Overlapping segments make it negative, which stays below any
      // minimum because the arithmetic is signed. With a read of 100 and one segment at 0 to 60,
      // before is 0 and after is 40.
      const int64_t before = k == 0 ? int64_t{s.query_start} : int64_t{s.query_start} - segments[members[k - 1]].query_end;
      const int64_t after = k + 1 == members.size() ? int64_t{s.read_length} - s.query_end
                                                   : int64_t{segments[members[k + 1]].query_start} - s.query_end;
      // On a reverse segment the read's later bases lie at the genome's left.
      const int64_t left = s.reverse ? after : before;
      const int64_t right = s.reverse ? before : after;
      // Leaving here, before index[] is touched, keeps chromosomes without a qualifying end out of
      // the index.
      if (right < minimum && left < minimum) continue;
      ClippedEnds& lists = index[s.chromosome];
      if (right >= minimum) lists.ends.push_back(s.ref_end);
      if (left >= minimum) lists.starts.push_back(s.ref_start);
    }
  }
  // Positions were added in read order; count_in_range needs them ascending.
  for (auto& [chromosome, lists] : index) {
    std::sort(lists.ends.begin(), lists.ends.end());
    std::sort(lists.starts.begin(), lists.starts.end());
  }
  return index;
}

uint64_t read_name_hash(std::string_view name) {
  // 64-bit FNV-1a: fixed, so that every job and pass agrees on a name.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : name) {
    // The cast stops a byte above 127 from being sign-extended where char is signed, which would
    // change the hash between platforms.
    hash ^= static_cast<uint8_t>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Returns the smaller of a word and its reverse complement. Taking bases from the low end reverses
// the word, and the XOR complements it because A and T, and C and G, have codes that add up to 3.
// Twelve T's reverse to the full mask, which the XOR turns into 0, the code of twelve A's.
uint32_t canonical_word(uint32_t code) {
  uint32_t reversed = 0;
  uint32_t rest = code;
  for (uint32_t i = 0; i < kExonWordLength; ++i) {
    reversed = (reversed << 2) | (rest & 3u);
    rest >>= 2;
  }
  return std::min(code, reversed ^ kWordMask);
}

void count_piece_words(RecurringWords& words, std::string_view piece, std::vector<uint32_t>& scratch) {
  scratch.clear();
  for_each_word(piece, [&](uint32_t code) { scratch.push_back(canonical_word(code)); });
  // Sorting and removing duplicates makes a word count once per piece, so a repeat inside one
  // piece cannot pass for recurrence across pieces. The piece total grows even when a piece yields
  // no word, as the threshold is a share of all pieces.
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  for (const uint32_t word : scratch) ++words.counts[word];
  ++words.pieces;
}

// A word must occur in 0.5% of the pieces, rounded up, and in no fewer than 20. For 1,000 pieces
// the share is 5, so 20 applies; for 10,001 it is 50.005, so 51 applies. The clamp keeps the
// conversion to 32 bits defined.
uint32_t recurring_word_threshold(uint64_t pieces) {
  const double scaled = std::ceil(static_cast<double>(pieces) * 0.005);
  const double clamped = std::clamp(scaled, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max()));
  return std::max<uint32_t>(20, static_cast<uint32_t>(clamped));
}

void finish_recurring_words(RecurringWords& words) {
  const uint32_t threshold = recurring_word_threshold(words.pieces);
  words.recurring.clear();
  for (const auto& [word, count] : words.counts) {
    if (count >= threshold) words.recurring.insert(word);
  }
  // Swapping with an empty map releases the memory, which clear() need not do. With the counts
  // gone, a second call would leave the recurring set empty.
  std::unordered_map<uint32_t, uint32_t>().swap(words.counts);
}

int8_t clip_transcript_strand(std::optional<char> ts_tag, bool reverse, std::string_view right_clip,
                              std::string_view left_clip) {
  // A valid tag is relative to the read's alignment, so a reverse alignment flips it: '-' on a
  // reverse read gives 1. Any other tag value falls through to the tail test.
  if (ts_tag && (*ts_tag == '+' || *ts_tag == '-')) {
    return ((*ts_tag == '+') != reverse) ? int8_t{1} : int8_t{-1};
  }
  auto upper = [](char base) { return (base >= 'a' && base <= 'z') ? static_cast<char>(base - 'a' + 'A') : base; };
  auto rich = [&](std::string_view twelve, char base) {
    return std::count_if(twelve.begin(), twelve.end(), [&](char b) { return upper(b) == base; }) >= 10;
  };
  // Each test looks at the 12 clipped bases that touch the alignment, the start of the right clip
  // and the end of the left one, and tolerates two other bases. When both or neither look like a
  // tail, the strand stays undecided at 0.
  const bool poly_a = right_clip.size() >= 12 && rich(right_clip.substr(0, 12), 'A');
  const bool poly_t = left_clip.size() >= 12 && rich(left_clip.substr(left_clip.size() - 12), 'T');
  if (poly_a == poly_t) return 0;
  return poly_a ? int8_t{1} : int8_t{-1};
}

std::vector<BoundaryHit> boundaries_near(const IntMap<std::vector<BoundaryEntry>>* positions, int64_t window,
                                         int64_t position) {
  std::vector<BoundaryHit> hits;
  if (positions == nullptr) return hits;
  // One look-up per offset yields the hits in ascending position. Each hit carries the boundary's
  // own position rather than the queried one.
  for (int64_t offset = -window; offset <= window; ++offset) {
    auto found = positions->find(position + offset);
    if (found == positions->end()) continue;
    for (const BoundaryEntry& entry : found->second) {
      hits.push_back({entry.gene, entry.plus_strand, entry.side, position + offset});
    }
  }
  return hits;
}

std::vector<ContainingGene> containing_genes(const ExonSeedIndex& index, std::string_view chromosome,
                                             int64_t position) {
  std::vector<ContainingGene> genes;
  auto tree = index.exon_trees.find(chromosome);
  // The range check must come before the casts below, because the tree works in 32-bit
  // coordinates.
  if (tree == index.exon_trees.end() || !fits_tree_coordinate(position)) return genes;
  std::vector<uint32_t> ordinals;
  visit_overlaps(tree->second, static_cast<int32_t>(position), static_cast<int32_t>(position),
                 [&](uint32_t ordinal) { ordinals.push_back(ordinal); });
  // The tree's walk order is not positional; text order is.
  std::sort(ordinals.begin(), ordinals.end());
  for (const uint32_t ordinal : ordinals) {
    const uint32_t gene = index.merged_exons[ordinal].gene;
    const ContainingGene entry{gene, static_cast<uint8_t>(index.gene_plus(gene) ? 1 : 0)};
    // Several merged exons of one gene can cover the position; the gene is listed once, at its
    // first ordinal.
    const bool listed = std::any_of(genes.begin(), genes.end(), [&](const ContainingGene& g) {
      return g.gene == entry.gene && g.plus_strand == entry.plus_strand;
    });
    if (!listed) genes.push_back(entry);
  }
  return genes;
}

// Reversal and complement are independent: `forward` false only reverses, `plus` false only
// complements, and both together give the reverse complement, so AACG becomes CGTT.
std::string orient_piece(std::string_view bases, bool forward, bool plus) {
  std::string out = forward ? std::string(bases) : std::string(bases.rbegin(), bases.rend());
  if (!plus) complement_in_place(out);
  return out;
}

bool is_tail_or_simple_repeat(std::string_view bases) {
  const size_t n = std::min<size_t>(bases.size(), 48);
  if (n < 12) return false;
  const std::string_view head = bases.substr(0, n);
  for (const char tail_base : {'A', 'T'}) {
    size_t count = 0;
    size_t run = 0;
    size_t longest = 0;
    for (const char base : head) {
      if (base == tail_base) {
        ++count;
        longest = std::max(longest, ++run);
      } else {
        run = 0;
      }
    }
    // Integer arithmetic keeps the 70% test exact: with 48 bases, 34 of the tail base are enough
    // and 33 are not. A run of 12 suffices whatever the share.
    if (10 * count >= 7 * n || longest >= 12) return true;
  }
  bool seen[64] = {};
  size_t total = 0;
  size_t distinct = 0;
  uint32_t run = 0;
  uint32_t code = 0;
  for (const char base : head) {
    const int value = base_code(base);
    if (value < 0) {
      run = 0;
      code = 0;
      continue;
    }
    code = ((code << 2) | static_cast<uint32_t>(value)) & 63u;
    if (++run < 3) continue;
    ++total;
    if (!seen[code]) {
      seen[code] = true;
      ++distinct;
    }
  }
  // Few distinct 3-mers mean a short repeat. An unbroken 48 bases hold 46 of them, so up to 15
  // distinct ones count as a repeat and 16 do not. Below 10 readable 3-mers there is too little to
  // judge.
  return total >= 10 && 3 * distinct < total;
}

// Returns how many leading bases to keep: the earliest start of a run of ten A's or T's, or of a
// 24-base window with at least 17 of one of them; without either, the full length. The window may
// begin ahead of the tail itself: after 30 bases without A, 20 A's give 23.
uint64_t bases_before_tail(std::string_view outward) {
  const size_t length = outward.size();
  size_t cut = length;
  for (const char tail_base : {'A', 'T'}) {
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
      run = outward[i] == tail_base ? run + 1 : 0;
      if (run == 10) {
        cut = std::min(cut, i + 1 - 10);
        break;
      }
    }
    if (length < 24) continue;
    size_t count = static_cast<size_t>(std::count(outward.begin(), outward.begin() + 24, tail_base));
    for (size_t start = 0;; ++start) {
      if (count >= 17) {
        cut = std::min(cut, start);
        break;
      }
      if (start + 24 >= length) break;
      // The entering base is added before the leaving one is subtracted, and the leaving base is
      // already in the count, so the unsigned count cannot wrap.
      count += outward[start + 24] == tail_base ? 1 : 0;
      count -= outward[start] == tail_base ? 1 : 0;
    }
  }
  return cut;
}

bool holds_recurring_words(std::string_view bases, const std::unordered_set<uint32_t>& recurring) {
  if (recurring.empty()) return false;
  int hits = 0;
  bool adapter = false;
  for_each_word(bases.substr(0, std::min<size_t>(bases.size(), 60)), [&](uint32_t code) {
    // The walk cannot be stopped early, so the flag spares further look-ups after the second hit.
    // The two hits may be the same word.
    if (!adapter && recurring.count(canonical_word(code)) != 0 && ++hits >= 2) adapter = true;
  });
  return adapter;
}

// Maps the half-open offsets start..end of the window's joined sequence to inclusive genome
// blocks. For the interval 101..110 and offsets 2 to 5, reading along gives 103..105 and reading
// against gives 106..108. Offsets beyond the sequence are cut off, and an empty range gives no
// blocks.
std::vector<GenomeInterval> boundary_window_blocks(const BoundaryWindow& window, uint64_t start, uint64_t end) {
  std::vector<GenomeInterval> blocks;
  // The sequence runs along the genome when the reading direction and the
  // strand agree; otherwise each interval is read from its end.
  const bool along = window.downstream == window.plus_strand;
  uint64_t offset = 0;
  for (const auto& [first, last] : window.intervals) {
    const uint64_t length = static_cast<uint64_t>(last - first + 1);
    const uint64_t low = std::max(start, offset);
    const uint64_t high = std::min(end, offset + length);
    if (low < high) {
      const int64_t from = static_cast<int64_t>(low - offset);
      const int64_t to = static_cast<int64_t>(high - offset);  // exclusive
      if (along) {
        blocks.emplace_back(first + from, first + to - 1);
      } else {
        blocks.emplace_back(last - to + 1, last - from);
      }
    }
    offset += length;
  }
  // Blocks were collected in reading order, which can run against the genome.
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

}  // namespace quilvane
