// Judging a genome by the records set beside it: whether it holds the bases
// the reads were aligned to, whatever the lengths say, decided for each
// stretch of a sequence from the records over it in a pass over the file.
#include <htslib/hts.h>
#include <htslib/sam.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "core/base_evidence.h"
#include "core/interrupt.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "ingest/genome_judge.h"

namespace quilvane {

namespace {

// Bases compared under which a stretch is judged by nothing: a handful of
// bases, a read error among them, says nothing of the genome.
constexpr uint64_t kJudgingBases = 64;
// Bases aligned beside N alone after which a stretch is settled as masked
// before its records are built.
constexpr uint64_t kMaskedBases = 256;
// Records a stretch is judged by at most; past them its verdict is final.
constexpr uint64_t kSampledRecords = 300;
// The share of compared bases the genome must hold for a stretch to hold
// the reads' bases. Where it holds them, the share is one less the reads'
// substitution rate (0.95 for direct-RNA reads, 0.85 for noisy ones);
// unrelated bases match about a quarter of the time, repeats and
// low-complexity stretches at most half. Over kJudgingBases either side is
// some three standard deviations from it.
constexpr double kAgreeingBases = 0.7;
// A share clear of kAgreeingBases, settling a stretch before its records are
// built.
constexpr double kClearlyDiffering = 0.6;
// Positions under three reads or more under which the shared differences
// are not weighed.
constexpr uint32_t kWeighedPositions = 64;
// The share of those positions where the reads agree with each other and
// not with the genome above which the genome is of a related assembly: a
// right genome's come of the reads' errors meeting in all of them, or of the
// cells' own variants (about 1 % at most on direct-RNA reads), a genome 8 %
// substituted gives 6 % or more. At least kSharedDifferences of them.
constexpr double kSharedDifferenceShare = 0.04;
constexpr uint32_t kSharedDifferences = 6;
// Open stretches holding tallies at once (some 6 kB each): an unsorted file
// keeps many open; past them the share of matching bases alone judges, every
// base compared. A main pass judges a group of chunks ahead of the group it
// builds, which at genome scale keeps some 1,600 stretches open.
constexpr size_t kTalliedStretches = 4096;
// Stretches compared by one worker task: a stretch is mostly a record or
// a few, and a task per stretch spent more in handing out than comparing.
constexpr size_t kStretchesPerTask = 32;
// A stretch is compared on every k-th run of 64 positions (k of 8, 4, 2 or
// 1, the runs at the same places for every read), the largest k that still
// leaves kSampledRuns runs its first records' blocks cover whole (their
// aligned and deleted bases: a noisy read's deletion or insertion every few
// dozen bases leaves a run some 60 bases of it): 128 positions or more,
// twice kJudgingBases and twice kWeighedPositions (the records after the
// first add the sampled runs' other positions they cover). A stretch
// over which a window of other bases could change the verdict holds it on
// more than a third of its compared positions (the genome's share of
// matching bases falls under kAgreeingBases: 0.95 on two thirds and a
// quarter on a third give 0.71), some 1,400 bases of a stretch covered
// throughout: 22 runs, of which every k-th is compared; a smaller window
// changes no verdict, sampled or not.
constexpr int kSampledRuns = 2;
// Runs of 64 positions of a stretch at every k-th place, k of 2, 4 and 8.
constexpr std::array<uint64_t, 3> kSampleMasks{0x0101010101010101ull, 0x1111111111111111ull,
                                                0x5555555555555555ull};
// Chunks judged and not yet settled that a judge keeps their stretches for:
// a pass judges a group of a few chunks ahead of the group it builds.
constexpr size_t kRememberedChunks = 64;
// Room of tallies let go kept for the stretches tallied after (6 kB each,
// and the room their differences took):
// as many as may hold tallies at once, so that the room held never passes
// what the most stretches tallied at once held.
constexpr size_t kSpareTallies = kTalliedStretches;
// The room for differences a spare keeps at most (2 kB): a stretch of other
// bases lists many more, which would stay held past it.
constexpr size_t kKeptDifferences = 1024;
// Judged stretches' evidence kept for those opened after (some 150 bytes
// each, 2.5 MB at most): as many as a main pass's group of chunks opens
// where a stretch holds a record or two (some 10,000 at genome scale and
// 50,000 reads), so that they are mostly not made anew.
constexpr size_t kSpareEvidence = 16384;
// Records per chunk of the judge before the run: what it judges is let go
// once it stops (the passes judge every stretch again), and it stops once a
// chunk after the first was judged and the first settled: small chunks
// judge few records twice. A verdict on few records is weak, but the judge
// only tells whether the genome is of another assembly, whose bases agree
// with a quarter or half of the reads' (a stretch holding the reads' bases
// takes 70 %).
constexpr size_t kBeforeTheRunChunkRecords = 100;

double matching_share(const BaseAgreement& bases) {
  return static_cast<double>(bases.matching) / static_cast<double>(bases.compared);
}

// Per operation: all ones where it takes reference bases, and where it
// takes read bases (a record's operations are many where its read has
// deletions and insertions: looked up, not tested one by one).
struct OperationTakes {
  std::array<int64_t, 16> reference{}, read{};
};
constexpr OperationTakes kTakes = [] {
  OperationTakes takes;
  for (uint32_t op : {kCigarMatch, kCigarDel, kCigarRefSkip, kCigarEqual, kCigarDiff}) takes.reference[op] = -1;
  for (uint32_t op : {kCigarMatch, kCigarIns, kCigarSoftClip, kCigarEqual, kCigarDiff}) takes.read[op] = -1;
  return takes;
}();

// One walk over a record's alignment: `block` gets its blocks, [first, last)
// on the reference (its aligned and deleted bases, split where it skips an
// intron), with the index of the block's first operation and where on the
// read it begins; gives the record's end.
template <typename Block>
int64_t walk_alignment(const bam1_t& record, Block&& block) {
  const uint32_t* const cigar = bam_get_cigar(&record);
  const uint32_t operations = record.core.n_cigar;
  int64_t at = record.core.pos, first = at, on_read = 0, block_read = 0;
  uint32_t block_operation = 0;
  for (uint32_t k = 0; k < operations; ++k) {
    const uint32_t op = cigar_op(cigar[k]);
    const int64_t length = cigar_len(cigar[k]);
    if (op == kCigarRefSkip) {
      if (at > first) block(first, at, block_operation, block_read);
      at += length;
      first = at;
      block_operation = k + 1;
      block_read = on_read;
      continue;
    }
    at += length & kTakes.reference[op];
    on_read += length & kTakes.read[op];
  }
  if (at > first) block(first, at, block_operation, block_read);
  return at;
}

// The blocks of a record's alignment alone, as walk_alignment gives them.
template <typename Block>
int64_t for_each_block(const bam1_t& record, Block&& block) {
  return walk_alignment(record, [&](int64_t first, int64_t last, uint32_t, int64_t) { block(first, last); });
}

// Adds the stretches [first, last) covers to `covered`, each once, in order.
[[gnu::always_inline]] inline void add_covered_stretches(int64_t first, int64_t last, std::vector<int64_t>& covered) {
  for (int64_t s = genome_stretch(first); s <= genome_stretch(last - 1); ++s)
    if (covered.empty() || covered.back() < s) covered.push_back(s);
}

// Where a record's alignment ends on the reference (0-based, exclusive):
// its start and the bases its operations take of the reference (M, D, N, =
// and X), as walk_alignment gives it.
int64_t reference_end(const bam1_t& record) {
  const uint32_t* cigar = bam_get_cigar(&record);
  int64_t taken = 0;
  for (uint32_t k = 0; k < record.core.n_cigar; ++k)
    taken += cigar_len(cigar[k]) & kTakes.reference[cigar_op(cigar[k])];
  return record.core.pos + taken;
}

// Whether some operation of a record makes a block (M, D, = or X of any
// length: skipping an intron alone makes none); mostly the first or second.
bool has_block(const bam1_t& record) {
  const uint32_t* cigar = bam_get_cigar(&record);
  for (uint32_t k = 0; k < record.core.n_cigar; ++k) {
    const uint32_t op = cigar_op(cigar[k]);
    if (op != kCigarRefSkip && (cigar_len(cigar[k]) & kTakes.reference[op]) != 0) return true;
  }
  return false;
}

// The stretches a record's blocks cover, each once, in order, into
// `covered`; gives the record's end.
int64_t covered_stretches(const bam1_t& record, std::vector<int64_t>& covered) {
  covered.clear();
  return for_each_block(record, [&](int64_t first, int64_t last) { add_covered_stretches(first, last, covered); });
}

// The reads' base codes (A 1, C 2, G 4, T 8) set beside the genome's, a
// lane a position of the stretch.
using Lanes = uint8_t __attribute__((vector_size(16)));

// Room for a stretch's read codes unpacked a byte a position
// (unpack_read_codes writes up to 32 bytes past the last, copy_codes 31, zero_codes 15).
constexpr size_t kUnpackedRoom = static_cast<size_t>(kGenomeStretchLength) + 64;

// A bit for each lane of a comparison's result (all ones where it holds).
[[gnu::always_inline]] inline uint64_t lane_bits(Lanes holds) {
#if defined(__SSE2__)
  return static_cast<uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(holds)));
#else
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kGather = 0x0102040810204080ull;  // a byte's low bit a lane, to one bit each
  uint64_t words[2];
  std::memcpy(words, &holds, sizeof(words));
  return (((words[0] & kLowBits) * kGather) >> 56) | ((((words[1] & kLowBits) * kGather) >> 56) << 8);
#endif
}

// The read's codes [from, from + count) (4 bits each, two to a byte, as the
// BAM stores them) a byte each from `to` on, thirty-two at a time; up to 32
// bytes past the last may be written. Nothing past `packed_end` (the end of
// the record's data) is read.
[[gnu::always_inline]] inline void unpack_read_codes(const uint8_t* packed, const uint8_t* packed_end, int64_t from,
                                                     int64_t count, uint8_t* to) {
  if ((from & 1) != 0 && count > 0) {  // a lone low half first
    *to++ = packed[from >> 1] & 0xf;
    ++from;
    --count;
  }
  const uint8_t* bytes = packed + (from >> 1);
  for (; count > 0; count -= 32, bytes += 16, to += 32) {
    Lanes pairs{};
    if (bytes + sizeof(pairs) <= packed_end) {
      std::memcpy(&pairs, bytes, sizeof(pairs));
    } else {
      std::memcpy(&pairs, bytes, static_cast<size_t>((std::min<int64_t>(count, 32) + 1) / 2));
    }
    const Lanes high = pairs >> 4, low = pairs & 0xf;
    const Lanes first = __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Lanes second =
        __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(to, &first, sizeof(first));
    std::memcpy(to + sizeof(first), &second, sizeof(second));
  }
}

// What a run of 64 positions holds, a bit a position: where the read's code
// is one base, where the genome's is no evidence base, and where the two
// are the same.
struct RunBits {
  uint64_t single = 0, unknown = 0, same = 0;
};

// The positions of [begin, end) within run `run` as its bits, less those
// holding their reads where tallied: 0 where none is to be counted.
template <bool kTallied>
[[gnu::always_inline]] inline uint64_t run_range(size_t run, size_t begin, size_t end,
                                                 const StretchEvidence& evidence) {
  const size_t base = run << 6;
  const size_t low = std::max(begin, base) - base, high = std::min(end, base + 64) - base;
  const uint64_t range = (high - low == 64 ? ~uint64_t{0} : ((uint64_t{1} << (high - low)) - 1)) << low;
  if constexpr (kTallied) return range & ~evidence.full[run];
  return range;
}

// Counts run `run`'s positions of `range` by their bits; where tallied,
// raises their depths (three bits a position, a word each per run), marks
// those reaching kCountedDepth full and lists the differences (a few in a
// hundred bases) one by one.
template <bool kTallied>
[[gnu::always_inline]] inline void count_run(size_t run, uint64_t range, const RunBits& bits, const uint8_t* reads,
                                             StretchEvidence& evidence) {
  BaseAgreement& bases = evidence.sample.bases;
  const uint64_t aligned = bits.single & range, compared = aligned & ~bits.unknown, matching = compared & bits.same;
  bases.aligned += static_cast<uint64_t>(std::popcount(aligned));
  bases.compared += static_cast<uint64_t>(std::popcount(compared));
  bases.matching += static_cast<uint64_t>(std::popcount(matching));
  if constexpr (kTallied) {
    if (compared == 0) return;
    uint64_t* planes = evidence.depth.get() + 3 * run;
    const uint64_t one = planes[0], two = planes[1], four = planes[2];
    evidence.covered_thrice += static_cast<uint32_t>(std::popcount(compared & ~one & two & ~four));
    const uint64_t carry = one & compared;
    planes[0] = one ^ compared;
    planes[1] = two ^ carry;
    planes[2] = four ^ (two & carry);
    static_assert(kCountedDepth == 5, "full where the depth's bits read 101");
    const uint64_t reached = compared & planes[0] & ~planes[1] & planes[2];
    if (reached != 0) {
      evidence.full[run] |= reached;
      if (evidence.full[run] == ~uint64_t{0}) evidence.full_runs |= uint64_t{1} << run;
    }
    const size_t base = run << 6;
    for (uint64_t differ = compared & ~bits.same; differ != 0; differ &= differ - 1) {
      const size_t place = base + static_cast<size_t>(std::countr_zero(differ));
      const size_t base_of_read = static_cast<size_t>(std::countr_zero(static_cast<unsigned>(reads[place])));
      evidence.differences.push_back(static_cast<uint16_t>(4 * place + base_of_read));
    }
  }
}

// Adds the read's bases at the stretch's positions [begin, end) to the
// evidence: `reads` and `codes` hold the read's and the genome's codes a
// byte a position of the stretch (0 where the genome holds no evidence
// base), set beside each other sixteen at a time on vector lanes and
// counted a run of 64 positions at a time as bits of a word.
template <bool kTallied>
void add_runs_narrow(const uint8_t* reads, const uint8_t* codes, size_t begin, size_t end, StretchEvidence& evidence) {
  for (size_t run = begin >> 6; run <= (end - 1) >> 6; ++run) {
    const uint64_t range = run_range<kTallied>(run, begin, end, evidence);
    if (range == 0) continue;
    const size_t base = run << 6;
    RunBits bits;
    const size_t past = static_cast<size_t>(64 - std::countl_zero(range));
    for (size_t j = static_cast<size_t>(std::countr_zero(range)) & ~size_t{15}; j < past; j += 16) {
      Lanes read, genome;
      std::memcpy(&read, reads + base + j, sizeof(read));
      std::memcpy(&genome, codes + base + j, sizeof(genome));
      // One bit of the four set: (code - 1) has no bit of the code and no
      // high bit (which it has for 0).
      bits.single |= lane_bits(reinterpret_cast<Lanes>(((read | 0xf0) & (read - 1)) == 0)) << j;
      bits.unknown |= lane_bits(reinterpret_cast<Lanes>(genome == 0)) << j;
      bits.same |= lane_bits(reinterpret_cast<Lanes>(read == genome)) << j;
    }
    count_run<kTallied>(run, range, bits, reads, evidence);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, thirty-two positions at a time, on processors that have the
// lanes (and count a word's bits by one instruction).
template <bool kTallied>
__attribute__((target("avx2,popcnt"))) void add_runs_wide(const uint8_t* reads, const uint8_t* codes, size_t begin,
                                                          size_t end, StretchEvidence& evidence) {
  const __m256i high_bits = _mm256_set1_epi8(static_cast<char>(0xf0)), ones = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t run = begin >> 6; run <= (end - 1) >> 6; ++run) {
    const uint64_t range = run_range<kTallied>(run, begin, end, evidence);
    if (range == 0) continue;
    const size_t base = run << 6;
    RunBits bits;
    const size_t past = static_cast<size_t>(64 - std::countl_zero(range));
    for (size_t j = static_cast<size_t>(std::countr_zero(range)) & ~size_t{31}; j < past; j += 32) {
      const __m256i read = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reads + base + j));
      const __m256i genome = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + base + j));
      const __m256i one_base =
          _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_or_si256(read, high_bits), _mm256_sub_epi8(read, ones)), zero);
      bits.single |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(one_base))} << j;
      bits.unknown |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(genome, zero)))} << j;
      bits.same |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(read, genome)))} << j;
    }
    count_run<kTallied>(run, range, bits, reads, evidence);
  }
}

// add_runs_wide where no depths are kept: [begin, end) counted thirty-two
// positions at a time, its two ends' lanes left out (their masks made
// before the loop), with no run's bits gathered first.
__attribute__((target("avx2,popcnt"))) void count_span_wide(const uint8_t* reads, const uint8_t* codes, size_t begin,
                                                            size_t end, BaseAgreement& bases) {
  const __m256i high_bits = _mm256_set1_epi8(static_cast<char>(0xf0)), ones = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  if (end <= begin) return;
  uint64_t aligned = 0, compared = 0, matching = 0;
  const size_t first = begin & ~size_t{31}, last = (end - 1) & ~size_t{31};  // the first and last steps
  uint32_t range = ~uint32_t{0} << (begin - first);
  const uint32_t last_range = ~uint32_t{0} >> (last + 32 - end);
  for (size_t j = first; j <= last; j += 32) {
    if (j == last) range &= last_range;
    const __m256i read = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reads + j));
    const __m256i genome = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + j));
    const __m256i one_base =
        _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_or_si256(read, high_bits), _mm256_sub_epi8(read, ones)), zero);
    const uint32_t single = static_cast<uint32_t>(_mm256_movemask_epi8(one_base)) & range;
    const uint32_t known = single & ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(genome, zero)));
    const uint32_t same = known & static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(read, genome)));
    aligned += static_cast<uint64_t>(std::popcount(single));
    compared += static_cast<uint64_t>(std::popcount(known));
    matching += static_cast<uint64_t>(std::popcount(same));
    range = ~uint32_t{0};
  }
  bases.aligned += aligned;
  bases.compared += compared;
  bases.matching += matching;
}

bool wide_lanes() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return available;
}
#endif

void add_runs(const uint8_t* reads, const uint8_t* codes, size_t begin, size_t end, StretchEvidence& evidence) {
  const bool tallied = evidence.depth != nullptr;
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide_lanes()) {
    tallied ? add_runs_wide<true>(reads, codes, begin, end, evidence)
            : count_span_wide(reads, codes, begin, end, evidence.sample.bases);
    return;
  }
#endif
  tallied ? add_runs_narrow<true>(reads, codes, begin, end, evidence)
          : add_runs_narrow<false>(reads, codes, begin, end, evidence);
}

// The genome's bases of a stretch as the reads' codes, fetched 64 at a
// time as records need them: a stretch's records mostly cover its exons
// alone.
struct StretchGenome {
  IndexedFasta* genome;
  std::string_view name;
  int64_t first;      // the stretch's first base
  size_t length;      // its bases the genome holds
  uint8_t* codes;     // `length` of them, read only where fetched
  uint64_t* fetched;  // a bit a 64 bases
  uint64_t* depth;    // the stretch's depths (or null), set to 0 where fetched

  // Fetches the runs of 64 bases of `wanted` (a bit each) the stretch
  // lacks, read from the file at once from the first to the last (a
  // block's sampled runs lie a few runs apart, and each read costs more
  // than the bases between; those fetched before are read again as they
  // were); whether it could.
  bool fetch(uint64_t wanted) const {
    uint64_t missing = wanted & ~*fetched;
    if (missing == 0) return true;
    const size_t low = static_cast<size_t>(std::countr_zero(missing));
    const size_t high = 64 - static_cast<size_t>(std::countl_zero(missing));
    const size_t begin = 64 * low, end = std::min(length, 64 * high);
    const Result<size_t> got = fetch_reference_codes(*genome, name, first + static_cast<int64_t>(begin),
                                                     first + static_cast<int64_t>(end), codes + begin);
    if (!got.ok()) return false;
    // Past the sequence's end: no evidence.
    std::fill(codes + begin + std::min(got.value(), end - begin), codes + end, uint8_t{0});
    *fetched |= missing;
    if (depth != nullptr)
      for (; missing != 0; missing &= missing - 1) {
        const size_t run = static_cast<size_t>(std::countr_zero(missing));
        std::fill(depth + 3 * run, depth + 3 * run + 3, uint64_t{0});
      }
    return true;
  }
};

// One pass over a record's alignment: its blocks (appended to `blocks`, each
// with what its comparison asks of its operations) and the stretches they
// cover (each once, in order, into `covered`); gives the record's end.
int64_t record_blocks(const bam1_t& record, std::vector<AlignedBlock>& blocks, std::vector<int64_t>& covered) {
  covered.clear();
  const uint32_t* const cigar = bam_get_cigar(&record);
  const uint32_t operations = record.core.n_cigar;
  int64_t at = record.core.pos, on_read = 0;
  // The block being walked: where it begins, its first operation, its
  // operations taking reference bases and its last aligned one's start on
  // the read (kept in locals: the walk is most of the listing).
  int64_t first = at, read = 0, plain_read = -1;
  uint32_t operation = 0, taking = 0;
  auto close = [&] {
    if (at <= first) return;
    add_covered_stretches(first, at, covered);
    blocks.push_back({first, at, read, taking == 1 ? plain_read : -1, static_cast<uint32_t>(on_read - read),
                      operation});
  };
  for (uint32_t k = 0; k < operations; ++k) {
    const uint32_t op = cigar_op(cigar[k]);
    const int64_t length = cigar_len(cigar[k]);
    if (op == kCigarRefSkip) {
      close();
      at += length;
      first = at;
      read = on_read;
      plain_read = -1;
      operation = k + 1;
      taking = 0;
      continue;
    }
    const int64_t reference = length & kTakes.reference[op], aligned = reference & kTakes.read[op];
    taking += reference != 0 ? 1 : 0;
    plain_read = aligned != 0 ? on_read : plain_read;
    at += reference;
    on_read += length & kTakes.read[op];
  }
  close();
  return at;
}

// Of the stretch's positions [begin, end), the runs of 64 (a bit each) to
// compare: sampled, and not holding their reads (`full`, where tallied)
// throughout their part of [begin, end).
[[gnu::always_inline]] inline uint64_t runs_to_compare(size_t begin, size_t end, uint64_t sampled, const uint64_t* full,
                                                       uint64_t full_runs) {
  const size_t low = begin >> 6, high = (end - 1) >> 6;
  const uint64_t over = (~uint64_t{0} >> (63 - (high - low))) << low;
  const uint64_t candidates = sampled & over;
  if (full == nullptr || candidates == 0) return candidates;
  // The runs between the two ends are wanted unless whole; the two ends by
  // their part.
  const uint64_t ends = (uint64_t{1} << low) | (uint64_t{1} << high);
  uint64_t wanted = candidates & ~ends & ~full_runs;
  const uint64_t first_mask = ~uint64_t{0} << (begin & 63), last_mask = ~uint64_t{0} >> (63 - ((end - 1) & 63));
  if (low == high) {
    const uint64_t mask = first_mask & last_mask;
    return wanted | (((candidates >> low) & 1) != 0 && (~full[low] & mask) != 0 ? uint64_t{1} << low : 0);
  }
  wanted |= ((candidates >> low) & 1) != 0 && (~full[low] & first_mask) != 0 ? uint64_t{1} << low : 0;
  wanted |= ((candidates >> high) & 1) != 0 && (~full[high] & last_mask) != 0 ? uint64_t{1} << high : 0;
  return wanted;
}

// Whether a record's blocks would add nothing to a stretch's evidence: its
// sample chosen and tallied, and every position they cover there passed
// over. Known before it is listed for comparison, so that the records over
// a stretch whose positions hold their reads cost no more.
bool adds_nothing(const StretchEvidence& evidence, int64_t first, int64_t last, std::span<const AlignedBlock> blocks) {
  if (evidence.sampled == 0 || evidence.full.empty()) return false;
  for (const AlignedBlock& block : blocks) {
    const int64_t from = std::max(block.first, first), to = std::min(block.last, last);
    if (to <= from) continue;
    if (runs_to_compare(static_cast<size_t>(from - first), static_cast<size_t>(to - first), evidence.sampled,
                        evidence.full.data(), evidence.full_runs) != 0)
      return false;
  }
  return true;
}

// Sets to[0, count) to 0 sixteen bytes at a time, writing up to 15 past:
// the gaps between a read's pieces are mostly a deletion of a base or two.
[[gnu::always_inline]] inline void zero_codes(uint8_t* to, size_t count) {
  const Lanes zero{};
  for (size_t at = 0; at < count; at += sizeof(zero)) std::memcpy(to + at, &zero, sizeof(zero));
}

// Copies from[0, count) to to[0, count) thirty-two bytes at a time, reading
// and writing up to 31 past: a read's pieces between its deletions and
// insertions are mostly a few dozen bases.
[[gnu::always_inline]] inline void copy_codes(uint8_t* to, const uint8_t* from, size_t count) {
  for (size_t at = 0; at < count; at += 2 * sizeof(Lanes)) {
    Lanes low, high;
    std::memcpy(&low, from + at, sizeof(low));
    std::memcpy(&high, from + at + sizeof(low), sizeof(high));
    std::memcpy(to + at, &low, sizeof(low));
    std::memcpy(to + at + sizeof(low), &high, sizeof(high));
  }
}

// Puts the read's codes of a block over the reference positions [low, high)
// (within it) at reads[position - first], 0 where the read has a deletion
// or no stored base: its operations walked once, and the read's codes
// unpacked at once from where the first operation over [low, high) begins
// on the read to the block's end (into `unpacked`), not piece by piece.
// Writes up to 31 bytes past reads[high - first]. Out of line: within the
// comparison's loop its walk kept its state in memory, not in registers.
[[gnu::noinline]] void decode_block(const bam1_t& record, const AlignedBlock& block, int64_t low, int64_t high,
                                    int64_t first, uint8_t* __restrict reads, std::vector<uint8_t>& unpacked) {
  // All the walk reads held in locals: the codes written may alias anything.
  const uint32_t* const cigar = bam_get_cigar(&record);
  const uint32_t operations = record.core.n_cigar;
  uint32_t k = block.operation;
  int64_t at = block.first, on_read = block.read;
  // The operations before `low` passed over.
  for (; k < operations; ++k) {
    const uint32_t op = cigar_op(cigar[k]);
    const int64_t length = cigar_len(cigar[k]);
    const int64_t past = at + (length & kTakes.reference[op]);
    if (past > low) break;
    at = past;
    on_read += length & kTakes.read[op];
  }
  // The read's codes from here to the block's end, 0 past its stored bases.
  const int64_t origin = on_read;
  const size_t span = static_cast<size_t>(std::max<int64_t>(block.read + block.read_span - origin, 0));
  const size_t held =
      static_cast<size_t>(std::clamp<int64_t>(record.core.l_qseq - origin, 0, static_cast<int64_t>(span)));
  if (unpacked.size() < span + 64) unpacked.resize(span + 64);
  uint8_t* const codes = unpacked.data();
  unpack_read_codes(bam_get_seq(&record), record.data + record.l_data, origin, static_cast<int64_t>(held), codes);
  if (span > held) zero_codes(codes + held, span - held);
  // In an aligned piece the read's code of reference position x lies at
  // codes[x + shift].
  int64_t shift = on_read - origin - at;
  for (const uint32_t* word = cigar + k; word != cigar + operations && at < high; ++word) {
    const uint32_t op = cigar_op(*word);
    const int64_t length = cigar_len(*word);
    const int64_t reference = length & kTakes.reference[op], taken = length & kTakes.read[op];
    const int64_t past = at + reference;
    if (reference != 0) {
      const int64_t a = std::max(at, low), b = std::min(past, high);
      if (taken != 0) {
        copy_codes(reads + (a - first), codes + (a + shift), static_cast<size_t>(b - a));
      } else {
        zero_codes(reads + (a - first), static_cast<size_t>(b - a));  // a deletion
      }
    }
    shift += taken - reference;
    at = past;
  }
}

// Adds a record's blocks over the stretch to the stretch's evidence,
// passing over the runs of 64 positions that hold their reads; `held` is
// set when the record held a base there (a record is counted only then).
// A block's aligned pieces (a deletion or an insertion between them) are
// set beside the genome together, no read base where a deletion lies. False
// where the genome could not be read.
bool add_stretch_bases(const bam1_t& record, std::span<const AlignedBlock> blocks, const StretchGenome& genome,
                       StretchEvidence& evidence, uint8_t* reads, std::vector<uint8_t>& unpacked, bool& held) {
  const uint8_t* packed = bam_get_seq(&record);
  const uint8_t* packed_end = record.data + record.l_data;
  const int64_t first = genome.first;
  const int64_t last = first + static_cast<int64_t>(genome.length);
  const uint64_t* full = evidence.full.empty() ? nullptr : evidence.full.data();
  const uint64_t sampled = evidence.sampled;
  const uint64_t aligned_before = evidence.sample.bases.aligned;
  for (const AlignedBlock& block : blocks) {
    const int64_t from = std::max(block.first, first), to = std::min(block.last, last);
    if (to <= from) continue;
    const size_t begin = static_cast<size_t>(from - first), end = static_cast<size_t>(to - first);
    uint64_t wanted = runs_to_compare(begin, end, sampled, full, evidence.full_runs);
    if (wanted == 0) continue;
    if (!genome.fetch(wanted)) return false;
    // A plain block's bases are read straight from the read, run by run of
    // wanted runs; another's are decoded once from its first wanted run to
    // its last.
    const int64_t plain_read = block.plain_read;
    const int64_t stored_last =
        plain_read < 0 ? 0 : std::min(block.last, block.first + record.core.l_qseq - plain_read) - first;
    if (plain_read < 0) {
      const size_t low = std::max(begin, 64 * static_cast<size_t>(std::countr_zero(wanted)));
      const size_t high = std::min(end, 64 * (64 - static_cast<size_t>(std::countl_zero(wanted))));
      decode_block(record, block, first + static_cast<int64_t>(low), first + static_cast<int64_t>(high), first, reads,
                   unpacked);
    }
    while (wanted != 0) {
      const size_t a = static_cast<size_t>(std::countr_zero(wanted));
      const size_t b = a + static_cast<size_t>(std::countr_one(wanted >> a));
      wanted = b == 64 ? 0 : wanted & (~uint64_t{0} << b);
      const size_t p = std::max(begin, 64 * a), q = std::min(end, 64 * b);
      if (plain_read >= 0) {
        // reads[p, q): the read's codes, 0 past its stored bases.
        const size_t stored = static_cast<size_t>(std::clamp<int64_t>(stored_last, static_cast<int64_t>(p),
                                                                      static_cast<int64_t>(q)));
        if (stored > p)
          unpack_read_codes(packed, packed_end, plain_read + (first + static_cast<int64_t>(p) - block.first),
                            static_cast<int64_t>(stored - p), reads + p);
        if (q > stored) zero_codes(reads + stored, q - stored);
      }
      add_runs(reads, genome.codes, p, q, evidence);
    }
  }
  held = evidence.sample.bases.aligned != aligned_before;
  if (held) ++evidence.sample.records;
  return true;
}

// The room a thread compares a stretch's records in: the genome's codes of a
// stretch without tallies, and a record's codes unpacked. Looked up once a
// call of compare_stretches (see difference_table).
struct ComparingRoom {
  std::array<uint8_t, kGenomeStretchLength> codes{};
  std::array<uint8_t, kUnpackedRoom> reads{};
  std::vector<uint8_t> unpacked;  // a block's read codes (decode_block)
};
[[gnu::noinline]] ComparingRoom& comparing_room() {
  thread_local ComparingRoom room;
  return room;
}

// Of the positions under three reads or more, how many, and where four in
// five of them (three at least) share another base than the genome's: a
// genome's difference is shared by every read over it, where even the
// reads' systematic errors (a context miscalled by one read in three)
// seldom meet in all.
struct SharedDifferences {
  uint32_t positions = 0;
  uint32_t shared = 0;
};
// The calling thread's table of counts by position and base, all 0 between
// uses. Looked up once a verdict: in a shared library every look at a
// thread's own variable is a call.
[[gnu::noinline]] uint8_t* difference_table() {
  thread_local std::array<uint8_t, 4 * kGenomeStretchLength> table{};
  return table.data();
}

SharedDifferences shared_differences(const StretchEvidence& evidence) {
  SharedDifferences found;
  // Too few positions to weigh: not looked at one by one.
  if (evidence.covered_thrice < kWeighedPositions) return found;
  found.positions = evidence.covered_thrice;
  // The differences by position and base: the entries of one are the reads
  // holding that base there (at most one base holds four in five), counted
  // on a table of every position and base, each put back to 0 once read.
  uint8_t* const held = difference_table();
  for (uint16_t entry : evidence.differences) held[entry] = static_cast<uint8_t>(std::min(held[entry] + 1, 255));
  for (uint16_t entry : evidence.differences) {
    const uint32_t other = held[entry];
    if (other == 0) continue;
    held[entry] = 0;
    const size_t place = entry >> 2;
    const uint64_t* planes = evidence.depth.get() + 3 * (place >> 6);
    const size_t bit = place & 63;
    const uint32_t depth = static_cast<uint32_t>(((planes[0] >> bit) & 1) | (((planes[1] >> bit) & 1) << 1) |
                                                 (((planes[2] >> bit) & 1) << 2));
    found.shared += other >= 3 && 5 * other >= 4 * depth ? 1 : 0;
  }
  return found;
}

// The verdict of a stretch's evidence while more records are to come (and
// fewer than kSampledRecords were counted): other bases or N clear from the
// first records settle at once; the reads' bases wait for the records over
// the whole stretch (a window of other bases may lie past its first
// records). Asked after each record a stretch is compared on: kept inline.
[[gnu::always_inline]] inline StretchVerdict verdict_while_open(const BaseAgreement& bases) {
  // N under most of the aligned bases: no evidence either way.
  if (bases.compared < kJudgingBases)
    return bases.aligned - bases.compared >= kMaskedBases ? StretchVerdict::Masked : StretchVerdict::Open;
  return matching_share(bases) <= kClearlyDiffering ? StretchVerdict::Differs : StretchVerdict::Open;
}

}  // namespace

StretchVerdict stretch_evidence_verdict(const StretchEvidence& evidence, bool final) {
  const BaseAgreement& bases = evidence.sample.bases;
  if (!final && evidence.sample.records < kSampledRecords) return verdict_while_open(bases);
  if (bases.compared < kJudgingBases)
    return bases.aligned - bases.compared >= kJudgingBases ? StretchVerdict::Masked : StretchVerdict::Open;
  if (matching_share(bases) < kAgreeingBases) return StretchVerdict::Differs;
  const SharedDifferences found = shared_differences(evidence);
  const bool diverged =
      found.positions >= kWeighedPositions &&
      found.shared >= std::max<uint32_t>(kSharedDifferences,
                                         static_cast<uint32_t>(std::ceil(kSharedDifferenceShare * found.positions)));
  return diverged ? StretchVerdict::Diverged : StretchVerdict::Agrees;
}

namespace {

// stretch_evidence_verdict(evidence, false) without a call.
[[gnu::always_inline]] inline StretchVerdict verdict_so_far(const StretchEvidence& evidence) {
  return evidence.sample.records < kSampledRecords ? verdict_while_open(evidence.sample.bases)
                                                   : stretch_evidence_verdict(evidence, true);
}

}  // namespace

GenomeVerdict genome_sample_verdict(const GenomeSample& sample) {
  // Spans of N alone are no evidence that the genome fits.
  if (sample.bases.compared == 0) return sample.bases.aligned > 0 ? GenomeVerdict::Differs : GenomeVerdict::Unknown;
  return matching_share(sample.bases) >= kAgreeingBases ? GenomeVerdict::Agrees : GenomeVerdict::Differs;
}

GenomeVerdict genome_sequence_verdict(const GenomeSequenceJudgement& sequence) {
  if (std::ranges::find(sequence.stretches, StretchVerdict::Agrees) != sequence.stretches.end())
    return GenomeVerdict::Agrees;
  return genome_sample_verdict(sequence.sample);
}

int64_t genome_reach(std::optional<int64_t> genome_length, int64_t header_length) {
  if (!genome_length) return -1;
  return same_sequence_length(*genome_length, header_length) ? std::numeric_limits<int64_t>::max() : *genome_length;
}

bool genome_holds_span(const GenomeSequenceJudgement& sequence, int64_t first, int64_t last, int64_t reach) {
  if (first < 0 || last > reach) return false;
  bool agrees = false;
  for (int64_t s = genome_stretch(first); s <= genome_stretch(std::max(first, last - 1)); ++s) {
    const StretchVerdict verdict = sequence.at(s);
    if (verdict != StretchVerdict::Agrees && verdict != StretchVerdict::Masked) return false;
    agrees = agrees || verdict == StretchVerdict::Agrees;
  }
  return agrees;
}

StretchEvidence& OpenStretches::add(int64_t stretch, std::unique_ptr<StretchEvidence> evidence, size_t stretches) {
  std::unique_ptr<StretchEvidence>* place = &first_;
  if (stretch > 0) {
    const size_t at = static_cast<size_t>(stretch);
    if (at >= by_stretch_.size())
      by_stretch_.resize(std::max({at + 1, stretches, by_stretch_.size() + by_stretch_.size() / 2}));
    place = &by_stretch_[at];
  }
  if (!*place) ++count_;
  *place = std::move(evidence);
  return **place;
}

std::unique_ptr<StretchEvidence> OpenStretches::take(int64_t stretch) {
  std::unique_ptr<StretchEvidence> taken;
  if (stretch == 0) {
    taken = std::move(first_);
  } else if (stretch > 0 && static_cast<uint64_t>(stretch) < by_stretch_.size()) {
    taken = std::move(by_stretch_[static_cast<size_t>(stretch)]);
  }
  count_ -= taken ? 1 : 0;
  return taken;
}

PassGenomeJudge::PassGenomeJudge(std::vector<GenomeSequenceJudgement*> sequences, std::vector<int64_t> header_lengths)
    : sequences_(std::move(sequences)), reach_(sequences_.size(), -1), mapped_(sequences_.size(), 0) {
  std::vector<const GenomeSequenceJudgement*> counted;
  for (size_t t = 0; t < sequences_.size(); ++t) {
    GenomeSequenceJudgement* sequence = sequences_[t];
    if (sequence == nullptr) continue;
    reach_[t] = genome_reach(sequence->genome_length, t < header_lengths.size() ? header_lengths[t] : -1);
    if (!sequence->open.empty()) counted.push_back(sequence);
  }
  // A name listed twice gives two ids one sequence: its tallies count once.
  std::ranges::sort(counted);
  counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
  for (const GenomeSequenceJudgement* sequence : counted)
    sequence->open.for_each([&](int64_t, const StretchEvidence& evidence) { tallied_ += evidence.depth ? 1 : 0; });
}

void PassGenomeJudge::apply(std::vector<WorkerSlot>& slots) const {
  for (WorkerSlot& slot : slots) slot.genome_judge = this;
}

[[gnu::always_inline]] inline GenomeSequenceJudgement* PassGenomeJudge::sequence_of(int32_t target) const {
  if (target < 0 || static_cast<size_t>(target) >= sequences_.size() || reach_[static_cast<size_t>(target)] < 0)
    return nullptr;
  return sequences_[static_cast<size_t>(target)];
}

bool PassGenomeJudge::holds(int32_t target, int64_t first, int64_t last) const {
  const GenomeSequenceJudgement* sequence = sequence_of(target);
  return sequence != nullptr && genome_holds_span(*sequence, first, last, reach_[static_cast<size_t>(target)]);
}

bool PassGenomeJudge::holds(const bam1_t& record) const { return holds(record, reference_end(record)); }

bool PassGenomeJudge::holds(const bam1_t& record, int64_t end_position) const {
  const GenomeSequenceJudgement* sequence = sequence_of(record.core.tid);
  if (sequence == nullptr || record.core.pos < 0) return false;
  if (end_position > reach_[static_cast<size_t>(record.core.tid)]) return false;
  // Mostly every stretch from the record's start to its end holds the
  // reads' bases, and then so do those its blocks cover, where it has any:
  // its blocks are walked only otherwise.
  if (end_position > record.core.pos) {
    bool all_agree = true;
    for (int64_t s = genome_stretch(record.core.pos); all_agree && s <= genome_stretch(end_position - 1); ++s)
      all_agree = sequence->at(s) == StretchVerdict::Agrees;
    if (all_agree && has_block(record)) return true;
  }
  bool held = true, agrees = false;
  const int64_t end = for_each_block(record, [&](int64_t first, int64_t last) {
    for (int64_t s = genome_stretch(first); held && s <= genome_stretch(last - 1); ++s) {
      const StretchVerdict verdict = sequence->at(s);
      held = verdict == StretchVerdict::Agrees || verdict == StretchVerdict::Masked;
      agrees = agrees || verdict == StretchVerdict::Agrees;
    }
  });
  return held && agrees && end <= reach_[static_cast<size_t>(record.core.tid)];
}

void PassGenomeJudge::judge_stretch(GenomeSequenceJudgement& sequence, int64_t stretch, StretchVerdict verdict) {
  StretchEvidence* const evidence = sequence.open.find(stretch);
  if (static_cast<uint64_t>(stretch) >= sequence.stretches.size())
    sequence.stretches.resize(static_cast<size_t>(stretch) + 1, StretchVerdict::Open);
  sequence.stretches[static_cast<size_t>(stretch)] = verdict;
  if (evidence == nullptr) return;
  const GenomeSample& sample = evidence->sample;
  sequence.sample.records += evidence->starting;
  sequence.sample.bases.compared += sample.bases.compared;
  sequence.sample.bases.matching += sample.bases.matching;
  sequence.sample.bases.aligned += sample.bases.aligned;
  sequence.sample.judged = true;
  if (evidence->depth) {
    --tallied_;
    // Its room kept for the next stretch to be tallied.
    if (spare_tallies_.size() < kSpareTallies) {
      std::vector<uint16_t>& differences = evidence->differences;
      if (differences.capacity() > kKeptDifferences) differences = {};
      spare_tallies_.push_back({std::move(evidence->depth), std::move(evidence->codes), std::move(evidence->full),
                                std::move(differences)});
    }
  }
  std::unique_ptr<StretchEvidence> taken = sequence.open.take(stretch);
  if (spare_evidence_.size() < kSpareEvidence) spare_evidence_.push_back(std::move(taken));
}

StretchEvidence& PassGenomeJudge::open_evidence(GenomeSequenceJudgement& sequence, int64_t stretch) {
  if (StretchEvidence* found = sequence.open.find(stretch)) return *found;
  // No stretch at or past the genome's end is opened.
  const size_t stretches = static_cast<size_t>(genome_stretch(sequence.genome_length.value_or(1) - 1) + 1);
  if (spare_evidence_.empty()) return sequence.open.add(stretch, std::make_unique<StretchEvidence>(), stretches);
  std::unique_ptr<StretchEvidence> room = std::move(spare_evidence_.back());
  spare_evidence_.pop_back();
  *room = StretchEvidence{};
  return sequence.open.add(stretch, std::move(room), stretches);
}

void PassGenomeJudge::judge(const RecordChunk& chunk, std::span<const std::string> target_names,
                            std::vector<WorkerSlot>& slots, WorkerPool& pool) {
  // Each record set beside each open stretch its blocks cover, once: the
  // stretches listed once each (a name listed twice is one sequence). The
  // tables are the judge's, emptied for each chunk and kept for their room.
  std::vector<OpenStretch>& stretches = tables_.stretches;
  std::vector<Visit>& visits = tables_.visits;
  std::vector<int64_t>& covered = tables_.covered;
  std::vector<AlignedBlock>& blocks = tables_.blocks;
  stretches.clear();
  visits.clear();
  blocks.clear();
  std::vector<std::pair<GenomeSequenceJudgement*, int64_t>> settled;
  // Where each stretch lies in `stretches`: open addressing over a table of
  // at least twice the chunk's records.
  constexpr uint32_t kEmpty = 0xffffffffu;
  std::vector<uint32_t>& table = tables_.places;
  table.clear();
  auto place_of = [&](GenomeSequenceJudgement* sequence, int64_t stretch, uint32_t target) {
    if (table.empty()) table.assign(std::bit_ceil(std::max<size_t>(2 * chunk.size(), 16)), kEmpty);
    const uint64_t key = (reinterpret_cast<uintptr_t>(sequence) >> 4) * 0x9e3779b97f4a7c15ull ^
                         static_cast<uint64_t>(stretch) * 0xc2b2ae3d27d4eb4full;
    for (size_t at = (key >> 20) & (table.size() - 1);; at = (at + 1) & (table.size() - 1)) {
      if (table[at] == kEmpty) {
        // Grown before it is half full: a record may cover many stretches.
        if (2 * (stretches.size() + 1) > table.size()) {
          std::vector<uint32_t> grown(table.size() * 2, kEmpty);
          table.swap(grown);
          for (uint32_t i = 0; i < stretches.size(); ++i) {
            const OpenStretch& open = stretches[i];
            const uint64_t k = (reinterpret_cast<uintptr_t>(open.sequence) >> 4) * 0x9e3779b97f4a7c15ull ^
                               static_cast<uint64_t>(open.stretch) * 0xc2b2ae3d27d4eb4full;
            size_t put = (k >> 20) & (table.size() - 1);
            while (table[put] != kEmpty) put = (put + 1) & (table.size() - 1);
            table[put] = i;
          }
          at = (key >> 20) & (table.size() - 1);
          while (table[at] != kEmpty) {
            const OpenStretch& open = stretches[table[at]];
            if (open.sequence == sequence && open.stretch == stretch) return table[at];
            at = (at + 1) & (table.size() - 1);
          }
        }
        table[at] = static_cast<uint32_t>(stretches.size());
        stretches.push_back({sequence, stretch, &open_evidence(*sequence, stretch), target});
        return table[at];
      }
      const OpenStretch& open = stretches[table[at]];
      if (open.sequence == sequence && open.stretch == stretch) return table[at];
    }
  };
  struct RecentPlace {
    GenomeSequenceJudgement* sequence;
    int64_t stretch;
    uint32_t place;
  };
  std::array<RecentPlace, 64> recent_places;
  recent_places.fill({nullptr, -1, 0});
  for (size_t i = 0; i < chunk.size(); ++i) {
    const bam1_t& record = chunk[i];
    const int32_t tid = record.core.tid;
    if (tid < 0 || static_cast<size_t>(tid) >= sequences_.size() || (record.core.flag & BAM_FUNMAP) != 0) continue;
    const size_t t = static_cast<size_t>(tid);
    ++mapped_[t];
    GenomeSequenceJudgement* sequence = sequence_of(tid);
    if (sequence == nullptr || t >= target_names.size() || record.core.pos < 0) continue;
    // A record whose stretches from its start to its end are all judged
    // adds nothing: its blocks are not walked.
    if (sequence->at(genome_stretch(record.core.pos)) != StretchVerdict::Open) {
      const int64_t end_position = reference_end(record);
      bool any_open = false;
      for (int64_t s = genome_stretch(record.core.pos) + 1; !any_open && s <= genome_stretch(end_position - 1); ++s)
        any_open = sequence->at(s) == StretchVerdict::Open;
      if (!any_open) continue;
    }
    // A record without bases (or not primary) is compared nowhere, but its
    // stretches are settled before it is built as well.
    bool compared = (record.core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == 0 && record.core.l_qseq > 0;
    const size_t blocks_before = blocks.size();
    const int64_t end = record_blocks(record, blocks, covered);
    // Past a slice's end the genome lends nothing, and is judged by nothing.
    compared = compared && end <= reach_[t];
    if (!compared) blocks.resize(blocks_before);
    // The record's blocks over each stretch in turn (both in order; a block
    // may reach into the next stretch).
    size_t over = blocks_before, beyond = blocks_before;
    for (int64_t s : covered) {
      if (sequence->at(s) != StretchVerdict::Open) continue;
      if (!compared) {
        if (settled.empty() || settled.back() != std::make_pair(sequence, s)) settled.emplace_back(sequence, s);
        continue;
      }
      // Past the genome's end a stretch holds nothing to compare and is not
      // opened (nor its room made, whatever a record's position): it stays
      // open, its records read without the genome there.
      if ((s << kGenomeStretchShift) >= sequence->genome_length.value_or(0)) continue;
      // A sorted file gives a stretch's records one after another: the
      // stretches met last are looked up first.
      RecentPlace& recent = recent_places[static_cast<size_t>(s) % recent_places.size()];
      if (recent.sequence != sequence || recent.stretch != s)
        recent = {sequence, s, place_of(sequence, s, static_cast<uint32_t>(t))};
      const uint32_t open = recent.place;
      const int64_t first = s << kGenomeStretchShift;
      const int64_t last = std::min(first + kGenomeStretchLength, sequence->genome_length.value_or(first));
      while (over < blocks.size() && blocks[over].last <= first) ++over;
      beyond = std::max(beyond, over);
      while (beyond < blocks.size() && blocks[beyond].first < first + kGenomeStretchLength) ++beyond;
      if (adds_nothing(*stretches[open].evidence, first, last,
                       std::span<const AlignedBlock>(blocks.data() + over, beyond - over)))
        continue;
      visits.push_back({&record, open, static_cast<uint32_t>(over), static_cast<uint32_t>(beyond)});
    }
  }
  // What `settle` fixes before the chunk is built: the stretches its records
  // cover that are still open once it is judged. A chunk judged long ago and
  // never settled (a pass that stopped) is let go.
  auto remember = [&] {
    if (chunk.empty()) return;
    for (const OpenStretch& open : stretches)
      if (open.sequence->at(open.stretch) == StretchVerdict::Open) settled.emplace_back(open.sequence, open.stretch);
    if (to_settle_.size() >= kRememberedChunks) to_settle_.pop_front();
    to_settle_.push_back({&chunk[0], chunk.size(), chunk[0].core.pos, chunk[chunk.size() - 1].core.pos,
                          std::move(settled)});
  };
  if (visits.empty()) {
    remember();
    return;
  }
  // Room for the tallies, in the order the stretches first come.
  for (OpenStretch& open : stretches) {
    if (open.evidence->depth || tallied_ >= kTalliedStretches ||
        verdict_so_far(*open.evidence) != StretchVerdict::Open)
      continue;
    if (open.evidence->sample.records > 0) continue;  // judged by its share alone from the start
    // Neither set to 0 here: each 64 positions are as their genome is fetched.
    if (!spare_tallies_.empty()) {
      SpareTally& spare = spare_tallies_.back();
      open.evidence->depth = std::move(spare.depth);
      open.evidence->codes = std::move(spare.codes);
      open.evidence->full = std::move(spare.full);
      open.evidence->differences = std::move(spare.differences);
      open.evidence->differences.clear();
      spare_tallies_.pop_back();
    } else {
      open.evidence->depth.reset(new uint64_t[kDepthWords]);
      open.evidence->codes.reset(new uint8_t[kGenomeStretchLength]);
    }
    open.evidence->full.assign(static_cast<size_t>(kGenomeStretchLength) / 64, 0);
    open.evidence->full_runs = 0;
    ++tallied_;
  }

  compare_visits(target_names, slots, pool);

  for (const OpenStretch& open : stretches) {
    const StretchVerdict verdict = verdict_so_far(*open.evidence);
    if (verdict != StretchVerdict::Open) judge_stretch(*open.sequence, open.stretch, verdict);
  }
  remember();
}

void PassGenomeJudge::compare_visits(std::span<const std::string> target_names, std::vector<WorkerSlot>& slots,
                                     WorkerPool& pool) {
  const std::vector<Visit>& visits = tables_.visits;
  // The visits by stretch, file order kept within each: counted by
  // stretch, then placed.
  std::vector<uint32_t>& grouped = tables_.grouped;
  std::vector<uint32_t>& groups = tables_.groups;  // where each stretch's visits begin in `grouped`
  const size_t stretch_count = tables_.stretches.size();
  groups.assign(stretch_count + 1, 0);
  for (const Visit& visit : visits) ++groups[visit.stretch + 1];
  for (size_t g = 0; g < stretch_count; ++g) groups[g + 1] += groups[g];
  grouped.resize(visits.size());
  {
    std::vector<uint32_t>& next = tables_.places;  // the hash table's room, done with
    next.assign(groups.begin(), groups.end() - 1);
    for (uint32_t v = 0; v < visits.size(); ++v) grouped[next[visits[v].stretch]++] = v;
  }
  // A stretch's comparisons cost little beside handing them to a worker:
  // the workers get them in runs, and a chunk of one run is compared here.
  const size_t group_count = groups.size() - 1;
  if (group_count <= kStretchesPerTask) {
    compare_stretches(0, group_count, target_names, slots);
  } else {
    pool.parallel_for(0, group_count, kStretchesPerTask,
                      [&](size_t begin, size_t end) { compare_stretches(begin, end, target_names, slots); });
  }
}

void PassGenomeJudge::compare_stretches(size_t begin, size_t end, std::span<const std::string> target_names,
                                        std::vector<WorkerSlot>& slots) {
  const std::vector<OpenStretch>& stretches = tables_.stretches;
  const std::vector<Visit>& visits = tables_.visits;
  const std::vector<uint32_t>& grouped = tables_.grouped;
  const std::vector<uint32_t>& groups = tables_.groups;
  const int worker = current_worker_slot();
  WorkerSlot& slot = slots[worker < 0 ? 0 : static_cast<size_t>(worker) % slots.size()];
  std::lock_guard<std::mutex> lock(*slot.mutex);
  if (!slot.genome) return;
  // The thread's own, zeroed once for all its calls: what lies outside the
  // positions compared is never counted.
  ComparingRoom& room = comparing_room();
  std::array<uint8_t, kGenomeStretchLength>& codes = room.codes;
  std::array<uint8_t, kUnpackedRoom>& reads = room.reads;
  const std::vector<AlignedBlock>& blocks = tables_.blocks;
  // Each stretch's records compared in file order, and no more once its
  // verdict is clear; its genome fetched where they need it.
  for (size_t g = begin; g < end; ++g) {
    const OpenStretch& open = stretches[g];
    StretchEvidence& evidence = *open.evidence;
    if (verdict_so_far(evidence) != StretchVerdict::Open) continue;
    const int64_t first = open.stretch << kGenomeStretchShift;
    const int64_t last = std::min(first + kGenomeStretchLength, open.sequence->genome_length.value_or(first));
    if (last <= first) continue;
    const size_t length = static_cast<size_t>(last - first);
    // The genome's bases as the reads' codes, 0 where no evidence: kept with
    // a stretch's tallies for the chunks after (its records mostly span a
    // few), fetched afresh for one without.
    uint64_t fetched_here = 0;
    StretchGenome genome{&*slot.genome, target_names[open.target], first, length, codes.data(), &fetched_here,
                         nullptr};
    if (evidence.depth) {
      genome.codes = evidence.codes.get();
      genome.fetched = &evidence.fetched;
      genome.depth = evidence.depth.get();
    }
    if (evidence.sampled == 0) evidence.sampled = sampled_runs(first, last, groups[g], groups[g + 1]);
    for (size_t k = groups[g]; k < groups[g + 1]; ++k) {
      const Visit& visit = visits[grouped[k]];
      const bam1_t& record = *visit.record;
      bool held = false;
      if (!add_stretch_bases(record,
                             std::span<const AlignedBlock>(blocks.data() + visit.first_block,
                                                           visit.last_block - visit.first_block),
                             genome, evidence, reads.data(), room.unpacked, held))
        break;
      if (!held) continue;  // nothing added: the verdict stands
      evidence.starting += genome_stretch(record.core.pos) == open.stretch ? 1 : 0;
      if (verdict_so_far(evidence) != StretchVerdict::Open) break;
    }
  }
}

uint64_t PassGenomeJudge::sampled_runs(int64_t first, int64_t last, size_t begin, size_t end) const {
  // The runs of 64 positions that the visits' blocks cover whole (as far
  // as a plain block's read holds bases), looked for until the sparsest
  // sample is reached, over the first kChoosingVisits (fewer runs seen leave
  // a denser sample, never a thinner).
  constexpr size_t kChoosingVisits = 8;
  uint64_t whole = 0;
  // Whether `runs` holds kSampledRuns or more: its lowest cleared one fewer
  // times leaves one (no call where the processor's count is not built in).
  auto enough = [](uint64_t runs) {
    for (int i = 1; i < kSampledRuns; ++i) runs &= runs - 1;
    return runs != 0;
  };
  for (size_t k = begin; k < std::min(end, begin + kChoosingVisits); ++k) {
    if (enough(whole & kSampleMasks.front())) break;
    const Visit& visit = tables_.visits[tables_.grouped[k]];
    for (uint32_t i = visit.first_block; i < visit.last_block; ++i) {
      const AlignedBlock& block = tables_.blocks[i];
      if (block.first >= last) break;  // a record's blocks lie in order
      if (block.last <= first) continue;
      const int64_t block_last = block.plain_read < 0
                                     ? block.last
                                     : std::min(block.last, block.first + visit.record->core.l_qseq - block.plain_read);
      const int64_t from = std::max(block.first, first) - first, to = std::min(block_last, last) - first;
      const int64_t low = (from + 63) >> 6, high = to >> 6;  // [low, high) whole
      if (high <= low) continue;
      whole |= (high - low == 64 ? ~uint64_t{0} : (uint64_t{1} << (high - low)) - 1) << low;
    }
  }
  for (uint64_t mask : kSampleMasks)
    if (enough(whole & mask)) return mask;
  return ~uint64_t{0};
}

void PassGenomeJudge::settle_stretch(GenomeSequenceJudgement& sequence, int64_t stretch) {
  if (sequence.at(stretch) != StretchVerdict::Open) return;
  const StretchEvidence* const evidence = sequence.open.find(stretch);
  if (evidence == nullptr) return;
  const StretchVerdict verdict = stretch_evidence_verdict(*evidence, true);
  if (verdict != StretchVerdict::Open) judge_stretch(sequence, stretch, verdict);
}

void PassGenomeJudge::settle(const RecordChunk& chunk) {
  if (chunk.empty()) return;
  // The stretches the judging of the chunk listed, the latest first (a
  // chunk's room may serve another once it is let go).
  for (auto it = to_settle_.rbegin(); it != to_settle_.rend(); ++it) {
    if (it->records != &chunk[0] || it->size != chunk.size() || it->first_position != chunk[0].core.pos ||
        it->last_position != chunk[chunk.size() - 1].core.pos)
      continue;
    for (const auto& [sequence, stretch] : it->stretches) settle_stretch(*sequence, stretch);
    to_settle_.erase(std::next(it).base());
    return;
  }
  // A chunk this judge did not judge: its records' stretches.
  std::vector<int64_t>& covered = tables_.covered;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const bam1_t& record = chunk[i];
    if ((record.core.flag & BAM_FUNMAP) != 0 || record.core.pos < 0) continue;
    GenomeSequenceJudgement* sequence = sequence_of(record.core.tid);
    if (sequence == nullptr || sequence->open.empty()) continue;
    covered_stretches(record, covered);
    for (int64_t s : covered) settle_stretch(*sequence, s);
  }
}

PassGenomeJudge make_pass_judge(GenomeJudgement& judgement, const BamPassReader& reader) {
  const size_t targets = reader.target_names.size();
  std::vector<GenomeSequenceJudgement*> sequences(targets, nullptr);
  for (size_t t = 0; t < targets; ++t) {
    const std::string& name = reader.target_names[t];
    auto [at, added] = judgement.sequences.try_emplace(name);
    if (added) {
      at->second.genome_length = reader.genome ? fasta_sequence_length(*reader.genome, name) : std::nullopt;
      judgement.order.push_back(name);
    }
    if (at->second.genome_length) sequences[t] = &at->second;
  }
  return PassGenomeJudge(std::move(sequences), reader.target_lengths);
}

namespace {

// "{part} of the {whole} reference sequences", or "the one reference
// sequence" when there is one.
std::string part_of_sequences(size_t part, size_t whole) {
  if (whole == 1) return "the one reference sequence";
  return strfmt("{} of the {} reference sequences", part, whole);
}

// At most kNamed of a list, then how many more there are.
constexpr size_t kNamed = 10;
template <typename NameAt>
std::string name_some(size_t count, NameAt&& name_at) {
  std::string named;
  for (size_t i = 0; i < std::min(count, kNamed); ++i) {
    if (i > 0) named += ", ";
    named += name_at(i);
  }
  if (count > kNamed) named += strfmt(" and {} more", count - kNamed);
  return named;
}

// Where a genome names none of a BAM's sequences: the first of them that the
// genome names with a "chr" prefix the BAM lacks, or without one it has, as
// (BAM's name, genome's name).
std::optional<std::pair<std::string, std::string>> prefixed_otherwise(IndexedFasta& genome,
                                                                      const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string other = name.starts_with("chr") ? name.substr(3) : "chr" + name;
    if (!other.empty() && fasta_sequence_length(genome, other)) return std::make_pair(name, other);
  }
  return std::nullopt;
}

// The stretches of a sequence judged to hold other bases than the reads'
// (or bases the reads over them agree with each other against), runs of
// them as one, each "name:first-last" (1-based).
void append_differing_spans(std::string_view name, const GenomeJudgement::Sequence& sequence,
                            std::vector<std::string>& spans) {
  const std::vector<StretchVerdict>& stretches = sequence.stretches;
  auto differs = [&](size_t s) {
    return stretches[s] == StretchVerdict::Differs || stretches[s] == StretchVerdict::Diverged;
  };
  for (size_t s = 0; s < stretches.size(); ++s) {
    if (!differs(s)) continue;
    const size_t first = s;
    while (s + 1 < stretches.size() && differs(s + 1)) ++s;
    int64_t last = static_cast<int64_t>(s + 1) << kGenomeStretchShift;
    if (sequence.genome_length) last = std::min(last, *sequence.genome_length);
    spans.push_back(strfmt("{}:{}-{}", name, (static_cast<int64_t>(first) << kGenomeStretchShift) + 1, last));
  }
}

}  // namespace

// Once per BAM, after its first pass: the warnings of its sequences holding
// records, and the BAM that judged each sequence it judged first.
void report_genome_pass(GenomeJudgement& judgement, const BamPassReader& reader, const PassGenomeJudge& judge) {
  if (!judgement.reported.insert(reader.bam_path).second) return;
  const std::string& genome_path = judgement.genome_path;
  const std::vector<std::string>& names = reader.target_names;
  const std::vector<uint64_t>& mapped = judge.mapped();
  struct Named {
    std::string_view name;
    int64_t genome_length, bam_length;
  };
  auto with_lengths = [](const Named& named) {
    if (same_sequence_length(named.genome_length, named.bam_length)) return std::string(named.name);
    return strfmt("{} ({} bases in the genome, {} in the BAM)", named.name, named.genome_length, named.bam_length);
  };
  std::vector<std::string_view> missing;
  std::vector<Named> sliced, unknown, other_bases;
  std::vector<std::string> differing_spans;  // "name:first-last" of the stretches of other bases
  size_t holding = 0;
  for (size_t t = 0; t < names.size(); ++t) {
    GenomeJudgement::Sequence& sequence = judgement.sequences.at(names[t]);
    const int64_t bam_length = t < reader.target_lengths.size() ? reader.target_lengths[t] : -1;
    if (sequence.sample.judged && sequence.first_bam.empty()) {
      sequence.first_bam = reader.bam_path;
      sequence.first_bam_length = bam_length;
    }
    const bool holds = t < mapped.size() && mapped[t] > 0;
    if (!holds) continue;
    ++holding;
    if (!sequence.genome_length) {
      missing.push_back(names[t]);
      continue;
    }
    const Named named{names[t], *sequence.genome_length, bam_length};
    const GenomeVerdict verdict = genome_sequence_verdict(sequence);
    const bool other_length = !same_sequence_length(*sequence.genome_length, bam_length);
    if (verdict == GenomeVerdict::Differs) other_bases.push_back(named);
    else if (other_length && verdict == GenomeVerdict::Agrees) sliced.push_back(named);
    else if (other_length) unknown.push_back(named);
    // A sequence of which some stretch holds the reads' bases is named by
    // the stretches that hold others.
    if (verdict == GenomeVerdict::Agrees) append_differing_spans(names[t], sequence, differing_spans);
  }
  const size_t targets = names.size();
  const std::string& bam = reader.bam_path;
  if (!missing.empty())
    log_warn("[Quilvane] Warning: genome {} lacks {} holding records in {}: {}; their records are read without "
             "the genome's corrections",
             genome_path, part_of_sequences(missing.size(), holding), bam,
             name_some(missing.size(), [&](size_t i) { return std::string(missing[i]); }));
  if (!sliced.empty())
    log_warn("[Quilvane] Warning: genome {} gives {} of {} another length than the BAM header, with the bases "
             "of its reads: {}; their records are read with the genome, those past its end without it",
             genome_path, part_of_sequences(sliced.size(), targets), bam,
             name_some(sliced.size(), [&](size_t i) { return with_lengths(sliced[i]); }));
  if (!other_bases.empty())
    log_warn("[Quilvane] Warning: genome {} holds other bases than the reads of {} on {} holding records there: "
             "{}; their records are read without the genome's corrections. To correct them, give `genome_fasta` "
             "the genome the reads were aligned to",
             genome_path, bam, part_of_sequences(other_bases.size(), holding),
             name_some(other_bases.size(), [&](size_t i) { return with_lengths(other_bases[i]); }));
  if (!differing_spans.empty())
    log_warn("[Quilvane] Warning: genome {} holds other bases than the reads of {} on {} of the sequences whose "
             "other stretches hold theirs: {}; the records over them are read without the genome's corrections",
             genome_path, bam, differing_spans.size() == 1 ? "1 span" : strfmt("{} spans", differing_spans.size()),
             name_some(differing_spans.size(), [&](size_t i) { return differing_spans[i]; }));
  if (!unknown.empty())
    log_warn("[Quilvane] Warning: genome {} gives {} of {} another length than the BAM header: {}; their "
             "records are read without the genome's corrections",
             genome_path, part_of_sequences(unknown.size(), targets), bam,
             name_some(unknown.size(), [&](size_t i) { return with_lengths(unknown[i]); }));
}

bool GenomeJudgement::holds(std::string_view name, int64_t first, int64_t last) const {
  const auto at = sequences.find(std::string(name));
  if (at == sequences.end()) return false;
  const Sequence& sequence = at->second;
  // The stages after the passes read places where no record may start (a
  // peak, a splice site): held on a sequence found to hold the reads' bases
  // but in the stretches judged otherwise.
  if (first < 0 || last > sequence.genome_length.value_or(-1)) return false;
  if (genome_sequence_verdict(sequence) != GenomeVerdict::Agrees) return false;
  for (int64_t s = genome_stretch(first); s <= genome_stretch(std::max(first, last - 1)); ++s) {
    const StretchVerdict verdict = sequence.at(s);
    if (verdict == StretchVerdict::Differs || verdict == StretchVerdict::Masked || verdict == StretchVerdict::Diverged)
      return false;
  }
  return true;
}

void GenomeJudgement::forget_open_stretches() {
  for (auto& [name, sequence] : sequences) sequence.open = OpenStretches();
}

void GenomeJudgement::forget_verdicts() {
  for (auto& [name, sequence] : sequences) {
    Sequence fresh;
    fresh.genome_length = sequence.genome_length;
    sequence = std::move(fresh);
  }
}

Result<GenomeJudgement> check_genome_references(const std::string& genome_path,
                                                const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                                std::optional<BamFile>* first_file) {
  QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(genome_path));
  GenomeJudgement judgement;
  judgement.genome_path = genome_path;
  std::set<std::string> checked;
  for (const auto& [bam_path, dataset] : bam_configs) {
    if (!checked.insert(bam_path).second) continue;
    Result<BamFile> file = BamFile::open(bam_path, genome_path);
    if (!file.ok()) continue;
    const BamFile* header = &file.value();
    // Reading a header is much of the check at many sequences: the first
    // BAM's, whose records mostly settle the judging, is read once for both.
    if (first_file != nullptr && checked.size() == 1) {
      *first_file = std::move(file).value();
      header = &**first_file;
    }
    const std::vector<std::string>& names = header->target_names();
    size_t missing = 0;
    for (const std::string& name : names) {
      const auto [at, added] = judgement.sequences.try_emplace(name);
      if (added) {
        at->second.genome_length = fasta_sequence_length(genome, name);
        judgement.order.push_back(name);
      }
      missing += at->second.genome_length ? 0 : 1;
    }
    if (names.empty() || missing < names.size()) continue;
    // Named otherwise: the remedy is the genome named as the reads were.
    std::string remedy;
    if (const auto prefixed = prefixed_otherwise(genome, names))
      remedy = strfmt("; it names {} where the BAM names {}: give `genome_fasta` the genome the reads were aligned "
                      "to, its sequences named as in the BAM header",
                      prefixed->second, prefixed->first);
    if (names.size() == 1)
      return CoreError::make(ErrorKind::Configuration, strfmt("genome {} lacks the one reference sequence of {} ({}){}",
                                                              genome_path, bam_path, names.front(), remedy));
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("genome {} names none of the {} reference sequences of {} (the first: {}){}",
                                  genome_path, names.size(), bam_path, names.front(), remedy));
  }
  return judgement;
}

Status refuse_genome_of_another_assembly(const GenomeJudgement& judgement) {
  // Some sequence of other bases and none of the reads': another assembly,
  // whose bases would be taken for the reads' at every correction.
  std::vector<const std::string*> differing;
  for (const std::string& name : judgement.order) {
    const GenomeVerdict verdict = genome_sequence_verdict(judgement.sequences.at(name));
    if (verdict == GenomeVerdict::Agrees) return ok_status();
    if (verdict == GenomeVerdict::Differs) differing.push_back(&name);
  }
  if (differing.empty()) return ok_status();
  const GenomeJudgement::Sequence& first = judgement.sequences.at(*differing.front());
  const std::string where =
      differing.size() == 1 ? "the one reference sequence where reads could be compared with it ("
                            : strfmt("every one of the {} reference sequences where reads could be compared with "
                                     "it (the first: ",
                                     differing.size());
  const std::string lengths =
      same_sequence_length(*first.genome_length, first.first_bam_length)
          ? std::string()
          : strfmt("; {} bases in the genome, {} in the BAM", *first.genome_length, first.first_bam_length);
  const BaseAgreement& bases = first.sample.bases;
  const std::string evidence =
      bases.compared == 0
          ? strfmt("where the genome holds no base but N beside the {} aligned bases of {} reads of {}", bases.aligned,
                   first.sample.records, first.first_bam)
          : strfmt("where {} of {} aligned bases of {} reads of {} agree", bases.matching, bases.compared,
                   first.sample.records, first.first_bam);
  // N alone where every read lies tells nothing of the assembly: the genome
  // is masked there (or empty of bases), and said to be.
  const bool n_alone = std::all_of(differing.begin(), differing.end(), [&](const std::string* name) {
    return judgement.sequences.at(*name).sample.bases.compared == 0;
  });
  if (n_alone)
    return CoreError::make(
        ErrorKind::Configuration,
        strfmt("genome {} holds only N where the reads lie on {}{}, {}{}): it holds none of their bases to correct "
               "them with. Give `genome_fasta` the genome the reads were aligned to, unmasked, or run without "
               "`genome_fasta`",
               judgement.genome_path, where, *differing.front(), evidence, lengths));
  return CoreError::make(
      ErrorKind::Configuration,
      strfmt("genome {} holds other bases than the reads on {}{}, {}{}): it is of another assembly. Give "
             "`genome_fasta` the genome the reads were aligned to, or run without `genome_fasta`; align the reads to "
             "this genome (`align_reads`) only with an annotation of this genome",
             judgement.genome_path, where, *differing.front(), evidence, lengths));
}

Status judge_genome_before_the_run(const std::string& genome, uint64_t threads,
                                   const std::vector<std::pair<std::string, std::string>>& bam_configs,
                                   GenomeJudgement& judgement, std::optional<BamFile> first_file) {
  WorkerPool& pool = global_pool();
  std::set<std::string> read;
  bool agreed = false;
  for (const auto& [bam_path, dataset] : bam_configs) {
    if (agreed) break;
    if (!read.insert(bam_path).second) continue;
    // The file opened once (the first BAM's by the names check): its header
    // gives the reader its names.
    BamFile file;
    if (first_file && first_file->path() == bam_path) {
      file = std::move(*first_file);
      first_file.reset();
      QV_TRY(set_pass_threads(file, threads));
    } else {
      QV_ASSIGN_OR_RETURN(file, open_pass_records(bam_path, threads, genome));
    }
    BamPassReader reader;
    reader.bam_path = bam_path;
    reader.target_names = file.target_names();
    reader.target_lengths = file.target_lengths();
    QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(genome));
    reader.genome = std::move(opened);
    // A slot per worker with its own genome handle: judging reads no more
    // of a slot (its names and settings are for building records).
    std::vector<WorkerSlot> slots(std::max<size_t>(pool.size(), 1));
    for (WorkerSlot& slot : slots) {
      QV_ASSIGN_OR_RETURN(IndexedFasta handle, open_indexed_fasta(genome));
      slot.genome = std::move(handle);
    }
    PassGenomeJudge judge = make_pass_judge(judgement, reader);
    judge.apply(slots);
    std::vector<GenomeJudgement::Sequence*> sequences(reader.target_names.size());
    for (size_t t = 0; t < sequences.size(); ++t) sequences[t] = &judgement.sequences.at(reader.target_names[t]);
    // As in the passes, a chunk's stretches are settled once the chunk after
    // it was judged.
    std::optional<RecordChunk> held;
    auto settle_held = [&] {
      if (!held) return;
      judge.settle(*held);
      for (size_t i = 0; i < held->size() && !agreed; ++i) {
        const int32_t tid = held->target(i);
        if (tid < 0 || static_cast<size_t>(tid) >= sequences.size()) continue;
        agreed = genome_sequence_verdict(*sequences[static_cast<size_t>(tid)]) == GenomeVerdict::Agrees;
      }
      held.reset();
    };
    Status streamed = stream_record_chunks(
        std::move(file), kBeforeTheRunChunkRecords, kPassChannelChunks, [&](RecordChunk& chunk) -> Status {
          QV_TRY(check_interrupt());
          QV_TRY(check_record_positions(chunk, reader.target_names));
          judge.judge(chunk, reader.target_names, slots, pool);
          settle_held();
          for (size_t i = 0; i < chunk.size() && !agreed; ++i) {
            const int32_t tid = chunk.target(i);
            if (tid < 0 || static_cast<size_t>(tid) >= sequences.size()) continue;
            agreed = genome_sequence_verdict(*sequences[static_cast<size_t>(tid)]) == GenomeVerdict::Agrees;
          }
          held = std::move(chunk);
          // Reading stops here once the verdict is certain.
          return agreed ? CoreError::make(ErrorKind::Interrupted, "the genome holds the reads' bases") : ok_status();
        });
    if (streamed.ok()) settle_held();
    if (!streamed.ok() && !agreed) return streamed;
    // The BAM whose records judged each sequence, as the passes name it.
    for (size_t t = 0; t < sequences.size(); ++t) {
      GenomeJudgement::Sequence& sequence = *sequences[t];
      if (!sequence.sample.judged || !sequence.first_bam.empty()) continue;
      sequence.first_bam = bam_path;
      sequence.first_bam_length = reader.target_lengths[t];
    }
  }
  if (!agreed) return refuse_genome_of_another_assembly(judgement);
  judgement.forget_verdicts();
  return ok_status();
}

}  // namespace quilvane
